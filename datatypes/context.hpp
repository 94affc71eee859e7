// context!: what words are bound to. A context is a node whose buffer holds two cells: the
// context cell, then the owner (the object! or function! value that `self` reads; unset until
// the maker stores it).
//
// Context cell: header bits 11-12 the kind (0 global, 1 function, 2 object), bit 22 values on the
// data stack, bit 24 the context has `self`; word 1 the node of its word table (a kind-2 hash
// table keyed by canonical symbol, whose backing block is the words block: entry i a word! bound
// here with index i); word 2 the node of the values block, or for a stack context the arena
// offset of the running call's first argument cell (0 while no call of it runs).
//
// Every operation takes the context's node: the context cell lives in a movable buffer, so it is
// re-read after anything that allocates. Cells answered here (entries, value slots) are good until
// the next allocation. Binding is by canonical symbol, so every name of a case family binds to one
// slot; in the global context each name keeps an entry of its own whose index is the family's
// first entry.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::context {

enum Kind : uint32_t { KIND_GLOBAL = 0, KIND_FUNCTION = 1, KIND_OBJECT = 2 };
constexpr uint32_t KIND_SHIFT = 11;
constexpr uint32_t KIND_MASK = 3u << KIND_SHIFT;
constexpr uint32_t ON_STACK = 0x400000u;
constexpr uint32_t HAS_SELF = 0x1000000u;
// On a words-block entry of an object: assigned since the object was made.
constexpr uint32_t WORD_CHANGED = 0x2000u;

constexpr int32_t GLOBAL_CAPACITY = 4000;

// The global context's node, kept for the whole run.
extern Off global;

// Calls an object's on-change* handler with the owner object, the word, the old and the new
// value. Object values and the evaluator that runs the handler are built later and install it;
// an assignment that needs it before then raises internal not-done.
extern void (*object_fire_on_set)(Cell* owner, Cell* word, Cell* old_value, Cell* new_value);

inline Cell* cell_of(Off node) { return at<Cell>(buffer_of(node)->head); }
inline Cell* owner_of(Off node) { return cell_of(node) + 1; }
inline uint32_t kind_of(Off node) { return (cell_of(node)->header & KIND_MASK) >> KIND_SHIFT; }
inline bool on_stack(Off node) { return (cell_of(node)->header & ON_STACK) != 0; }

// The words block's node, its entries and their number.
Off words_node(Off node);
Cell* words(Off node);
int32_t word_count(Off node);
// Value slot n: on the data stack or in the values block. The caller has checked that a stack
// context is running.
inline Cell* value_cell(Off node, int32_t n) {
    const Cell* c = cell_of(node);
    if (c->header & ON_STACK) return at<Cell>(c->w2) + n;
    return at<Cell>(buffer_of(c->w2)->head) + n;
}

// The value slot a word's assignment may simply overwrite: a bound word of a running function's
// context, or of the global context while no owner's change handler is to be told (its owner,
// system/words, has none); null when the assignment needs set_in (unbound words, objects and
// their change handlers, `self`).
inline Cell* plain_slot(const Cell* word) {
    const Off node = word->w1;
    const int32_t n = int32_t(word->w3);
    if (!node || n < 0) return nullptr;
    const Cell* c = cell_of(node);
    if (!c->w2) return nullptr;
    if (!(c->header & ON_STACK)) {
        if (kind_of(node) != KIND_GLOBAL) return nullptr;
        const Cell* owner = owner_of(node);
        const uint32_t t = owner->header & 0xFFu;
        if ((t == TYPE_OBJECT || t == TYPE_ERROR || t == TYPE_PORT) && owner->w3) return nullptr;
    }
    return value_cell(node, n);
}

// Start-up: the global context (capacity 4000, values in a block, no self).
void make_global();

// Makers. `proto` is a context cell whose word table the new context copies (null: none).
Off create(int32_t capacity, bool stack, bool self, const Cell* proto, uint32_t kind);
// A context holding every word!, get-word!, lit-word! and refinement! of a spec block, one word
// per case family.
Off make_from_spec(const Cell* spec, bool stack, bool self, uint32_t kind);
// A fresh context with the object's words (all unset); the object cell, which must be a stack or
// rooted cell, is re-pointed to it.
Off clone_empty(Cell* object, uint32_t kind);

// Lookups: the index of the symbol's slot, or -1. find_word_raw adds an absent word (answering -1
// and writing the new index to *out).
int32_t find_word(Off node, int32_t symbol, bool case_insensitive);
int32_t find_word_raw(Off node, int32_t symbol, bool case_insensitive, int32_t* out);
// Find or add by the word's symbol, case-insensitively; a new word of a heap context is unset.
int32_t add_word(Off node, const Cell* word);
// Adds the word with a copy of the value: the new value cell, or null when the word was there
// (its value untouched).
Cell* add_word_value(Off node, const Cell* word, const Cell* value);
// Adds the word when absent, then sets its value.
void set_or_add_value(Off node, const Cell* word, const Cell* value);
// Find or add in the global context. With case_insensitive and copy_other, a family member found
// under another name answers a root-block copy of its entry carrying `symbol`.
Cell* add_global(int32_t symbol, bool case_insensitive, bool copy_other);
// The value of the symbol (case-insensitive) in the context, or in the global context when the
// given one keeps its values on the data stack. Script no-value when the word is not there.
Cell* value_of_symbol(int32_t symbol, Off node);

// Assignment: the index of an unresolved word (-1) is looked up, or the word added, and stored in
// the word first. Object words get the changed mark; with fire_handler an object's on-change*
// handler runs. Answers the value slot (re-read after the handler). Script not-defined for a
// function context whose function is not running.
Cell* set_in(Cell* word, const Cell* value, Off node, bool fire_handler);
// Reading: the value slot (unset answered as it is). Index -1 reads the owner for the exact
// symbol `self` and raises script no-value otherwise; script not-in-context for a function
// context whose function is not running.
Cell* get_value(const Cell* word, Off node);

// Binds the word when the context has its symbol (case-insensitive): the index, or -1.
int32_t bind_word(Off node, Cell* word);
// Deep binding of every word of the block and of the blocks, parens and paths in it; with self,
// the word `self` (exactly so) is bound to the owner. A block met again is skipped.
Cell* bind(Cell* block, Off node, bool self);
// Adds every set-word! of the block; answers whether the context grew.
bool collect_set_words(Off node, Cell* block);

// Entry n of the words block.
Cell* word_in(Off node, int32_t n);
// The context's own entry for the symbol (strict), else the global word for it.
Cell* word_or_global(Off node, int32_t symbol);
// Value n of a heap context receives the data stack's top value (an object's entry gets the
// changed mark first; no handler runs). Answer the slot.
Cell* set_value_from_top(Off node, int32_t n);
// The same, after pushing a copy of the old value.
Cell* set_value_push_old(Off node, int32_t n);

// Registers context! (no actions).
void init();

}  // namespace zem::context
