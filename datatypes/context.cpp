/*
 * Manages contexts, which map words to values. A context node holds two cells; the first gives the
 * hash table in word 1 and the values in word 2, and the table's words block has entries whose
 * word 3 is a slot among those values. Makers build this structure, lookups turn a symbol into a
 * slot, and binding stores node and slot in a word so that reading and setting can skip the
 * lookup. Outside on-stack contexts, each added word needs an added value, or the two blocks fall
 * out of step. Allocation moves buffers, so code keeps node numbers and fetches cell addresses
 * again afterwards.
 */
#include "datatypes/context.hpp"

#include "datatypes/series.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/root.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::context {

Off global = 0;
// Hook called by set_in after a store into an object that has a handler. While it is null, such a
// store raises internal not-done.
void (*object_fire_on_set)(Cell*, Cell*, Cell*, Cell*) = nullptr;

namespace {

constexpr Cell UNSET{TYPE_UNSET, 0, 0, 0};

using collector::NodesPinned;

// A cell through which the collector keeps a context node alive (as a word bound to it).
Cell holder(Off node) { return Cell{TYPE_WORD, node, 0, word::NO_INDEX}; }

// Fetched through the node at each use, because the context cell can move when something
// allocates.
Off table_of(Off node) { return cell_of(node)->w1; }

uint32_t cells_in(Off series) {
    const SeriesBuffer* b = buffer_of(series);
    return (b->tail - b->head) / sizeof(Cell);
}

// The position of the symbol's entry in the words block, or -1.
int32_t find_position(Off node, int32_t symbol, bool case_insensitive) {
    // Node 0 and a null out pointer make this a pure lookup: nothing is added for a missing
    // symbol.
    return hashtable::put_word(table_of(node), symbol, 0, nullptr, case_insensitive);
}

// The value is copied after the allocation, so the reference must not point into a buffer; callers
// pass a constant or a rooted copy.
Cell* append_value(Off node, const Cell& value) {
    Cell* c = series::alloc_tail_buffer(*at<Off>(cell_of(node)->w2));
    *c = value;
    return c;
}

Cell* store(Off node, int32_t n, const Cell& value) {
    Cell* slot = value_cell(node, n);
    *slot = value;
    return slot;
}

bool is_object(const Cell* c) {
    uint32_t t = type_of(*c);
    return t == TYPE_OBJECT || t == TYPE_ERROR || t == TYPE_PORT;
}

// Relies on the word types having consecutive type codes from word! to refinement!.
bool is_word_kind(uint32_t t) { return t >= TYPE_WORD && t <= TYPE_REFINEMENT; }

bool is_bindable_series(uint32_t t) {
    switch (t) {
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_PATH: case TYPE_LIT_PATH: case TYPE_SET_PATH:
        case TYPE_GET_PATH: case TYPE_HASH:
            return true;
        default:
            return false;
    }
}

// Nothing here allocates, so the cell pointers stay good; the cycle stack bounds the depth.
void bind_series(Off series, uint32_t head, Off node, bool self) {
    // A series already being walked further up is skipped, which ends the recursion on a block
    // that contains itself. The guard covers only the current descent, so a block met twice side
    // by side is walked twice.
    if (cycles::find(series)) return;
    cycles::Guard guard(series);
    const SeriesBuffer* b = buffer_of(series);
    Cell* end = at<Cell>(b->tail);
    for (Cell* p = at<Cell>(b->head) + head; p < end; ++p) {
        uint32_t t = type_of(*p);
        if (is_word_kind(t)) {
            // Only a plain word! self is treated this way. Without an index, get_value answers the
            // context's owner for it instead of a slot.
            if (self && t == TYPE_WORD && int32_t(p->w2) == words::self) {
                p->w1 = node;
                p->w3 = word::NO_INDEX;
            } else {
                bind_word(node, p);
            }
        } else if (is_bindable_series(t)) {
            // The nested series is bound from its own position, so cells before that position keep
            // their binding.
            bind_series(p->w2, p->w1, node, self);
        }
    }
}

}  // namespace

Off words_node(Off node) { return hashtable::record_of(table_of(node))->block; }
Cell* words(Off node) { return at<Cell>(buffer_of(words_node(node))->head); }
int32_t word_count(Off node) { return int32_t(cells_in(words_node(node))); }

// Must run before add_global or value_of_symbol needs the global context. The collector gets the
// variable's address, which keeps the node alive.
void make_global() {
    global = create(GLOBAL_CAPACITY, false, false, nullptr, KIND_GLOBAL);
    collector::roots.global_context = &global;
}

// --- makers ------------------------------------------------------------------------------------

Off create(int32_t capacity, bool stack, bool self, const Cell* proto, uint32_t kind) {
    if (capacity <= 0) capacity = 1;
    NodesPinned pinned;
    // Copied to a local first, since the allocations below could move the cell that proto points
    // to.
    const Cell model = proto ? *proto : UNSET;
    Off node = memory::alloc_cells(2);
    SeriesBuffer* b = buffer_of(node);
    Cell* c = at<Cell>(b->head);
    // Complete cells before the next allocation: the collector reads both.
    c[0] = Cell{TYPE_CONTEXT | (kind << KIND_SHIFT & KIND_MASK) | (stack ? ON_STACK : 0) |
                    (self ? HAS_SELF : 0),
                0, 0, 0};
    c[1] = UNSET;
    b->tail = b->head + 2 * sizeof(Cell);
    // Until a caller stores the node, this word is what keeps it alive through the table and
    // values allocations.
    Rooted hold(holder(node));

    Off table = proto ? hashtable::init(capacity, &model, hashtable::KIND_SYMBOLS, 2)
                      : hashtable::init(capacity, nullptr, hashtable::KIND_SYMBOLS, 0);
    // The table is created before the context cell's address is taken; an address taken earlier
    // could be stale by now.
    cell_of(node)->w1 = table;
    // An on-stack context gets no values block: word 2 stays 0, which the setters and get_value
    // test for.
    if (!stack) {
        Off values = memory::alloc_unset_cells(capacity);
        cell_of(node)->w2 = values;
    }
    return node;
}

// Collects words from a spec block. Set-words, nested blocks and other values are passed over, and
// a repeated word adds nothing, so the spec [a b a] gives two entries.
Off make_from_spec(const Cell* spec, bool stack, bool self, uint32_t kind) {
    NodesPinned pinned;
    Rooted s(*spec);
    const uint32_t total = cells_in(s->w2);
    Off node = create(int32_t(total > s->w1 ? total - s->w1 : 0), stack, self, nullptr, kind);
    Rooted hold(holder(node));
    for (uint32_t i = 0; i < cells_in(s->w2); ++i) {
        // The item is copied and the buffer looked up on each round, because adding a word can
        // allocate and move the spec's cells.
        const Cell item = at<Cell>(buffer_of(s->w2)->head)[i];
        switch (type_of(item)) {
            case TYPE_WORD: case TYPE_GET_WORD: case TYPE_LIT_WORD: case TYPE_REFINEMENT: {
                int32_t added;
                find_word_raw(node, int32_t(item.w2), true, &added);
                break;
            }
            default:
                break;
        }
    }
    // One value per word, so the words and values blocks keep the same length.
    if (!stack)
        for (int32_t n = word_count(node); n > 0; --n) append_value(node, UNSET);
    return node;
}

// Gives the object a new context with the same words and flags but unset values, and stores it in
// the object's cell. That cell is written after allocations, so it must stay put.
Off clone_empty(Cell* object, uint32_t kind) {
    NodesPinned pinned;
    Off old = object->w1;
    const Cell model = *cell_of(old);
    const int32_t n = word_count(old);
    Off node = create(n, (model.header & ON_STACK) != 0, (model.header & HAS_SELF) != 0, &model,
                      kind);
    Cell* entry = words(node);
    // The copied entries have to name the new context, or words taken from them would lead back to
    // the old one.
    for (int32_t i = 0; i < n; ++i) entry[i].w1 = node;
    if (!on_stack(node)) {
        SeriesBuffer* v = buffer_of(cell_of(node)->w2);  // preset unset, room for n
        // Moving the tail makes the n preset cells count as values, matching the n words.
        v->tail = v->head + uint32_t(n) * sizeof(Cell);
    }
    object->w1 = node;
    return node;
}

// --- lookups -----------------------------------------------------------------------------------

int32_t find_word(Off node, int32_t symbol, bool case_insensitive) {
    // Finding yields a position in the words block, which is not the answer: an entry at position
    // 7 may hold slot 3.
    int32_t pos = find_position(node, symbol, case_insensitive);
    // An entry's own index word: in the global context a family member met first may be an
    // entry added under another name, which shares the first entry's slot.
    return pos < 0 ? -1 : int32_t(words(node)[pos].w3);
}

// Answers the slot of a known word. Otherwise it adds the word, stores the new position in out and
// answers -1; the caller must then append a value itself.
int32_t find_word_raw(Off node, int32_t symbol, bool case_insensitive, int32_t* out) {
    NodesPinned pinned;
    int32_t pos = hashtable::put_word(table_of(node), symbol, node, out, case_insensitive);
    return pos < 0 ? -1 : int32_t(words(node)[pos].w3);
}

// Answers the index whether the word was there or not. The symbol is read before anything
// allocates, so the word may lie in a buffer.
int32_t add_word(Off node, const Cell* word) {
    NodesPinned pinned;
    int32_t added = -1;
    int32_t found = find_word_raw(node, int32_t(word->w2), true, &added);
    if (found >= 0) return found;
    if (!on_stack(node)) append_value(node, UNSET);
    return added;
}

// An existing word keeps its value and null is answered. Null also comes back for an on-stack
// context, where the word is added but no value stored.
Cell* add_word_value(Off node, const Cell* word, const Cell* value) {
    NodesPinned pinned;
    Rooted v(*value);
    int32_t added = -1;
    if (find_word_raw(node, int32_t(word->w2), true, &added) >= 0) return nullptr;
    if (on_stack(node)) return nullptr;
    return append_value(node, *v);
}

void set_or_add_value(Off node, const Cell* word, const Cell* value) {
    NodesPinned pinned;
    Rooted v(*value);
    Rooted w(*word);
    int32_t n = add_word(node, w.get());
    // Word 2 at 0 means the on-stack context has no values at the moment, so there is no slot to
    // write.
    if (on_stack(node) && cell_of(node)->w2 == 0) fire(ErrorId::script_not_defined, w.get());
    *value_cell(node, n) = *v;
}

Cell* add_global(int32_t symbol, bool case_insensitive, bool copy_other) {
    NodesPinned pinned;
    int32_t pos = -1;
    int32_t found = hashtable::put_word(table_of(global), symbol, global, &pos, case_insensitive);
    if (found >= 0) {
        Cell* entry = words(global) + found;
        // With copy_other, a match under another spelling is not answered directly: the caller
        // gets a root block copy that carries the requested symbol but the same slot.
        if (!case_insensitive || !copy_other || int32_t(entry->w2) == symbol) return entry;
        // Taken before root::append, which may allocate and move the words block.
        Cell copy = *entry;
        copy.w2 = uint32_t(symbol);
        Cell* c = root::append();
        *c = copy;
        return c;
    }
    // Every name of a family shares the slot of the family's first entry (the new entry's own
    // when it is the first), whichever name that entry was added under.
    const int32_t first = find_position(global, symbol, true);
    // The first entry's slot is copied, not its position. If the first entry has slot 3 and the
    // new one lands at 7, both use slot 3.
    words(global)[pos].w3 = words(global)[first].w3;
    // Appended even when the slot is shared, so that later positions still match the length of the
    // values block.
    append_value(global, UNSET);
    return words(global) + pos;
}

Cell* value_of_symbol(int32_t symbol, Off node) {
    // An on-stack context is not searched at all; the symbol is looked up in the global context.
    if (on_stack(node)) node = global;
    int32_t n = find_word(node, symbol, true);
    if (n < 0) {
        const Cell w{TYPE_WORD, node, uint32_t(symbol), word::NO_INDEX};
        fire(ErrorId::script_no_value, &w);
    }
    return value_cell(node, n);
}

// --- assignment and reading --------------------------------------------------------------------

Cell* set_in(Cell* word, const Cell* value, Off node, bool fire_handler) {
    NodesPinned pinned;
    Rooted x(*value);
    Rooted w(*word);
    int32_t n = int32_t(word->w3);
    // An index of -1 means not resolved yet. The exact symbol is tried first, then other
    // spellings, and the index found is stored in the word so that the next call skips the search.
    if (n == -1) {
        const int32_t symbol = int32_t(word->w2);
        n = find_word(node, symbol, false);
        if (n < 0) n = find_word(node, symbol, true);
        if (n < 0) {
            // The word is appended: its index is the present count, stored before the word's cell
            // can move with the allocation.
            n = word_count(node);
            word->w3 = uint32_t(n);
            w->w3 = uint32_t(n);
            add_word(node, w.get());
        } else {
            word->w3 = uint32_t(n);
            w->w3 = uint32_t(n);
        }
    }
    const Cell* c = cell_of(node);
    if (c->w2 == 0) fire(ErrorId::script_not_defined, w.get());
    // Values on the stack are written directly, with no changed flag and no handler.
    if (c->header & ON_STACK) return store(node, n, x.value);

    if (kind_of(node) == KIND_OBJECT) words(node)[n].header |= WORD_CHANGED;
    const Cell* owner = owner_of(node);
    // A nonzero word 3 in the owner marks an object with a handler to call.
    if (fire_handler && is_object(owner) && owner->w3 != 0) {
        if (!object_fire_on_set) fire(ErrorId::internal_not_done);
        Cell* saved = stack::top;
        Cell* object = stack::push(owner);
        // The old value must be saved before the store overwrites it; the handler then runs with
        // the new value already in place.
        Cell* old = stack::push(value_cell(node, n));
        store(node, n, x.value);
        object_fire_on_set(object, w.get(), old, x.get());
        // Drops the object and the old value pushed for the call.
        stack::top = saved;
        // The handler may have allocated and moved the values block.
        return value_cell(node, n);
    }
    return store(node, n, x.value);
}

Cell* get_value(const Cell* word, Off node) {
    int32_t n = int32_t(word->w3);
    if (n == -1) {
        // self has no slot, so the owner itself is the answer; any other word without an index has
        // no value.
        if (int32_t(word->w2) == words::self) return owner_of(node);
        fire(ErrorId::script_no_value, word);
    }
    if (!node || cell_of(node)->w2 == 0) fire(ErrorId::script_not_in_context, word);
    return value_cell(node, n);
}

// --- binding -----------------------------------------------------------------------------------

int32_t bind_word(Off node, Cell* word) {
    // When the symbol is missing, the word is left alone and keeps its earlier binding; otherwise
    // node and index change together, since one is meaningless without the other.
    int32_t n = find_word(node, int32_t(word->w2), true);
    if (n >= 0) {
        word->w1 = node;
        word->w3 = uint32_t(n);
    }
    return n;
}

// Changes the words in place, from the block's position on and through nested series, and answers
// the same cell.
Cell* bind(Cell* block, Off node, bool self) {
    bind_series(block->w2, block->w1, node, self);
    return block;
}

// Adds the set-words found directly in the block, not those in nested blocks, and tells whether
// the context grew. For [a: 1 A: 2] only one word is added.
bool collect_set_words(Off node, Cell* block) {
    NodesPinned pinned;
    const Off series = block->w2;
    // An index past the tail is pulled back in the caller's cell too, not just for this loop.
    if (block->w1 > cells_in(series)) block->w1 = cells_in(series);
    const int32_t before = word_count(node);
    for (uint32_t i = block->w1; i < cells_in(series); ++i) {
        const Cell item = at<Cell>(buffer_of(series)->head)[i];
        if (type_of(item) == TYPE_SET_WORD) add_word(node, &item);
    }
    return word_count(node) > before;
}

// --- slots by index ----------------------------------------------------------------------------

Cell* word_in(Off node, int32_t n) { return words(node) + n; }

// Only the exact spelling counts here. A missing symbol becomes a global word and is not added to
// the given context.
Cell* word_or_global(Off node, int32_t symbol) {
    int32_t pos = find_position(node, symbol, false);
    if (pos >= 0) return words(node) + pos;
    return word::make_global_from_symbol(symbol);
}

// The index comes from the caller, so there is no lookup, and no set handler is called.
Cell* set_value_from_top(Off node, int32_t n) {
    if (kind_of(node) == KIND_OBJECT) words(node)[n].header |= WORD_CHANGED;
    return copy_cell(stack::get_top(), value_cell(node, n));
}

Cell* set_value_push_old(Off node, int32_t n) {
    // Copied first, because the push below puts the old value on top. That old value stays on the
    // stack for the caller.
    const Cell value = *stack::get_top();
    stack::push(value_cell(node, n));
    if (kind_of(node) == KIND_OBJECT) words(node)[n].header |= WORD_CHANGED;
    return copy_cell(&value, value_cell(node, n));
}

// Registered with a name but an empty action table.
void init() { datatype::register_(TYPE_CONTEXT, 0, "context!", Actions{}); }

}  // namespace zem::context
