// object!: a context of fields with values, a class id naming the object's shape, and optional
// change handlers.
//
// Cell: word 1 the context node (kind 2, values in a block, with `self`), word 2 the class id,
// word 3 the node of the change-handler information or 0. Whenever an object cell is made or
// remade, a copy of it is stored as its context's owner (the cell that `self` reads).
//
// Change-handler information: a block of two pair! cells, one for `on-change*` and one for
// `on-deep-change*`: x = the handler's field index << 16 | its local-slot count (index -1 when the
// handler is absent), y = the node of the spec the count was taken from.
//
// Object cells passed by address must stay put (data stack, Rooted, root block): the functions
// here allocate and re-read them. Handlers run user code: every slot is re-read afterwards.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::object {

// Class ids handed out at run time start above this.
constexpr int32_t FIRST_CLASS_ID = 1000000;
extern int32_t class_counter;

// --- Services of the interpreter, installed when it exists.

// Evaluates a block already bound to its context (the spec of `make object!` and of a
// set-word `make error!`), expression after expression; the result is dropped.
extern void (*eval_body)(Cell* block);
// Runs a function whose arguments are pushed after a function frame (the interpreter's function
// call, which fills the frame's other slots first): the function value, its context node, the
// frame's symbol and the caller's flags (8 for on-change*, 16 for on-deep-change*). The result is
// left in the frame's first argument cell.
extern void (*call_function)(Cell* function, Off context, int32_t frame_symbol, uint32_t flags);

// --- Fields

int32_t next_class_id();
// Number of fields; the field word or value n (good until the next allocation).
int32_t word_count(const Cell* object);
Cell* word_at(const Cell* object, int32_t n);
Cell* value_at(const Cell* object, int32_t n);
// Index of the word's symbol among the fields (case-insensitive), -1 when absent.
int32_t word_index(const Cell* object, const Cell* word);
// The field's value, or the shared none cell.
Cell* find_value(const Cell* object, const Cell* word);
// The field word whose value cell lies at `value`; null when outside the object's values.
Cell* word_of_value(const Cell* object, const Cell* value);

// --- Makers. The destination cell must stay put.

// Pushes an object cell with the given parts and stores it as the context's owner.
Cell* push(Off context, Off info, int32_t class_id);
// The cell becomes an object over a new empty context with room for `capacity` fields, class
// id 0, no information.
Cell* make_empty_at(Cell* cell, int32_t capacity);
// For the runtime's own objects: pushes an empty one with a class id of its own, and sets a
// field by name (added when missing).
Cell* push_new(int32_t capacity);
void set_named(Cell* object, const char* name, const Cell* value);

// --- Change handlers

// The information block for the given handler indexes (-1: absent) and counts.
Off on_set_info_from_counts(Off spec1, Off spec2, int32_t index1, int32_t count1, int32_t index2,
                            int32_t count2);
// Built from the fields found: 0 without handlers; script bad-field-set when a handler field
// holds no function.
Off make_on_set_info(Off context);
// Attaches the information, makes the object the owner of its series when it has an
// on-deep-change* handler, and stores the object as its context's owner.
void set_on_set_info(Cell* object);
bool has_on_deep_change(const Cell* object);
// Calls on-change* with the field word, the old and the new value (all data-stack cells).
void fire_on_set(Cell* object, Cell* word, Cell* old_value, Cell* new_value);
// Calls on-deep-change* (the owner table's notification; every cell on the data stack).
void fire_on_deep_change(Cell* owner, Cell* word, Cell* target, Cell* action, Cell* value,
                         int32_t index, int32_t part);

// --- Building blocks of make, copy and construct

// Writes the fields ("word: value"), separated by line feeds, or by spaces when flat; hidden
// handler fields only with all. With indent the fields are indented 4 spaces a level; with mold
// a line feed opens the body unless only. Answers the budget left.
int32_t mold_body(Cell* object, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                  int32_t budget, bool indent, int32_t level, bool mold);
// Makes `destination` a copy of `source` (same type, class id and words, values copied; deep
// copies series, /types copies the values of those types); function fields are rebound to the
// copy. With new_info the information is rebuilt, else copied.
Cell* copy_context(Cell* source, Cell* destination, bool deep, Cell* types, bool new_info);
// Copies the prototype's series into the new object's first values, binding copied blocks to
// it; with copy_all the other values are copied over too.
void derive_values(Off prototype, Off target, bool copy_all);
// Sets every field of the spec object in the context (adding missing ones), then copies the
// series and rebinds the functions of the result. Answers whether the context grew.
bool merge_object_spec(Off context, const Cell* spec);
// Replaces the function value of field n by one whose body is bound to the context.
void rebind_function(Off context, int32_t n);
// `construct`: a new object (a deep copy of the prototype when given) with the fields of the
// spec block set from the values that follow each run of set-words, unevaluated. Without only,
// the words true/yes/on, false/no/off and none become those values.
Cell* construct(const Cell* spec, const Cell* prototype, bool only);
bool construct_from_spec(Cell* object, const Cell* spec, bool only);
// `set` with an object target.
void set_values(Cell* object, Cell* value, bool any, bool only, bool some);

// --- Action slots
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* reflect(Cell* value, int32_t field);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
Cell* put(Cell* series, Cell* key, Cell* value, bool case_);
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse);
void modify(Cell* target, Cell* field, Cell* value, bool case_);

// The raw three-way comparison of two field values (-2: not comparable).
int32_t compare_dispatch(Cell* value1, Cell* value2, int32_t op);

// Registers object! and installs the change-handler services of contexts and ownership.
void init();

}  // namespace zem::object
