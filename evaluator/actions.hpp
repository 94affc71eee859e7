// The generic action entries: one per action, each finding the slot of its first argument's type
// and handing it the arguments in the slot's own form, plus the comparison routine behind every
// equality and ordering test.
//
// An entry takes its arguments at stack::arguments and one integer per refinement of the
// action's spec (-1 when absent, else the index of its first argument cell from
// stack::arguments); it leaves its result in the result slot (stack::arguments).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/datatype_registry.hpp"

namespace zem::actions {

// Fills actions::table (index 8 stays empty) and installs the hash tables' compare service.
void register_all();

// Comparison codes handed to every compare slot (which answers -1, 0, 1, or -2 when the two
// values cannot be compared).
enum CompareCode : int32_t {
    EQUAL = 0,
    NOT_EQUAL = 1,
    STRICT_EQUAL = 2,
    LESSER = 3,
    LESSER_OR_EQUAL = 4,
    GREATER = 5,
    GREATER_OR_EQUAL = 6,
    SORT = 7,
    CASE_SORT = 8,
    SAME = 9,
    FIND = 10,
    FIND_CASE = 11,
    KEY_EQUAL = 12,
};

// The test of a comparison code: equality codes answer false for values that cannot be compared,
// ordering codes raise script invalid-compare; codes 7 and 8 (sorting only) and unknown codes end
// the process with runtime error 101. value1 and value2 must not lie in movable buffers.
bool compare(Cell* value1, Cell* value2, int32_t code);
// Compares the two values at stack::arguments and leaves a logic! in the result slot.
void compare_op(int32_t code);
// The raw answer (-2: cannot compare). logic! by payload; native!, action! and op! by table
// index; function! and routine! by their extension block (equal only when the same function).
int32_t compare_dispatch(Cell* value1, Cell* value2, int32_t code);

// pick and poke's integer form of an index: integer! its value, char! its code point, true 1,
// false 2, anything else 0 (the slot then reads the index cell itself).
int32_t index_arg(const Cell* index);

// Native port actors: a port whose actor holds a handle takes the actions from append (25) to
// write (62) from the row this hook answers for it (null for a port without such an actor). The
// port module installs it; the handle is mapped to a registered table, never to an address.
extern const Actions* (*native_port_actor)(const Cell* port);

// The row whose slot serves action `index` for the value: the native actor of a port, else the
// registry's row of the type. Raises access no-port-action or script expect-arg when the slot is
// empty.
const Actions& lookup_port_aware(uint32_t type, const Cell* value, uint32_t index);
inline const Actions& lookup_by_value(const Cell* value, uint32_t index) {
    return lookup_port_aware(type_of(*value), value, index);
}
// The eval-path slot of the parent's type; without one, script bad-path-type (during a path
// evaluation: the path, the parent's datatype, the path's first `element_index` values, which
// end with the element that gave the parent) or bad-path-type2 (the element, the parent's
// datatype).
act::EvalPath lookup_path_action(Cell* parent, Cell* path, Cell* element, int32_t element_index);

// Workers that datatype code calls with explicit arguments.
int32_t form_dispatch(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold_dispatch(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                      int32_t budget, int32_t indent);
Cell* copy_dispatch(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
Cell* eval_path_dispatch(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                         Cell* reached_by, int32_t index, bool case_, bool get, bool last,
                         bool owner);

// The generic entries (actions::table holds them).
#define ZEM_ACTION_ENTRY(n, name, type) void name(const int32_t* refinements);
ZEM_ACTION_SLOTS(ZEM_ACTION_ENTRY)
#undef ZEM_ACTION_ENTRY

}  // namespace zem::actions
