// The word kinds: word!, set-word!, lit-word!, get-word! and refinement! (issue! shares the cell).
// Word cell: word 1 the node of the context it is bound to (0 for an unbound refinement made at
// start-up), word 2 the exact symbol id, word 3 the index of its value slot there, or -1 when it is
// bound to `self` or its slot is not known yet.
//
// Makers bind to the global context (the word found or added case-insensitively, a new value
// unset). A cell handed to a maker must not lie in a movable buffer (stack, rooted or root cell):
// the maker allocates before it writes.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem {

namespace word {

constexpr uint32_t NO_INDEX = 0xFFFFFFFFu;

// True for the ids 15 to 20 (the five kinds and issue!).
inline bool any_word_type(uint32_t type) { return type >= TYPE_WORD && type <= TYPE_ISSUE; }

// Makers.
Cell* make_at(int32_t symbol, Cell* cell);  // flags above the type byte kept
Cell* make_result(int32_t symbol);          // into the running call's result slot
Cell* make_in(int32_t symbol, const Cell* parent);
Cell* push_global(int32_t symbol);
Cell* make_in_from_name(const char* name, const Cell* parent);
// The global word of the name (another name of a family gets an entry of its own sharing the
// family's slot). While booting the answer is a copy recorded in the root block.
Cell* make_global(const char* name);
Cell* make_global_from_symbol(int32_t symbol);

// Reading, pushing and assigning.
Cell* push(const Cell* word);
Cell* push_bound(Off context, int32_t n);  // entry n of the context's words block
Cell* get(const Cell* word);               // the value slot in the word's own context
Cell* set(Cell* word, const Cell* value);  // assignment in the word's own context, handler on
// Evaluation of a word by compiled code: pushes its value; script no-value when it is unset.
Cell* zem_get(const Cell* word);
// Value n of a heap context.
Cell* zem_get_in(Off context, int32_t n);
// Pushes value n, from the data stack for a stack context; script not-defined with entry n when
// the context's function is not running.
Cell* push_local(Off context, int32_t n);
// Evaluation of a set-word: the set-word is the result slot and its value the next cell; script
// need-value for an unset value; the value becomes the result.
Cell* set_checked();
// The symbol entry of the word's name (its cached string made).
Cell* symbol_entry(const Cell* word);

// Action slots (make is also to).
Cell* make(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void index_q();

void init();

}  // namespace word

// The other kinds: makers into a block, pushers of a retyped copy, the assignment and reading
// forms used by compiled code (both work on the running call like word::set_checked, without its
// unset check), and their own mold.
namespace set_word {
Cell* make_in_from_name(const char* name, const Cell* parent);
Cell* push(const Cell* word);
Cell* push_bound(Off context, int32_t n);
Cell* set();
Cell* get();
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
void init();
}  // namespace set_word

namespace lit_word {
Cell* make_in_from_name(const char* name, const Cell* parent);
Cell* push(const Cell* word);
Cell* push_bound(Off context, int32_t n);
Cell* set();
Cell* get();
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
void init();
}  // namespace lit_word

namespace get_word {
Cell* make_in_from_name(const char* name, const Cell* parent);
Cell* push(const Cell* word);
Cell* push_bound(Off context, int32_t n);
Cell* set();
// Evaluation of a get-word: pushes the word's value, unset allowed.
Cell* push_value(const Cell* word);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
void init();
}  // namespace get_word

namespace refinement {
// A new root-block cell: a refinement! of the name with context 0.
Cell* make_in_root(const char* name);
Cell* make_in_from_name(const char* name, const Cell* parent);
Cell* push(const Cell* word);
Cell* push_bound(Off context, int32_t n);  // flags cleared
Cell* set();
Cell* get();
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
void init();
}  // namespace refinement

}  // namespace zem
