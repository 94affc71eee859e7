// native!: a built-in function of the natives table. action!: one of the generic action entries,
// which dispatch on the type of their first argument. Both cells hold the entry's table index in
// word 1 (never an address), the node of the spec block in word 2, and in word 3 the node of a
// two-cell block: the context made from the spec (a context! value), then the argument cache
// (none until the interpreter's first call builds it).
//
// op! (datatypes/op.hpp) wraps any of these or a function! and shares their reflect.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::native {

// A context! value that carries its context's node in word 3 (words 1 and 2 as in the context
// cell): how callables keep a context in a cell the collector marks.
Cell context_value(Off context);
inline Off context_of(const Cell& context_value) { return context_value.w3; }

// The context made from the value's spec: cell 1 of its two-cell block.
Off context_of_callable(const Cell* value);

// Whether the index names an entry of the table of the type (native! or action!).
bool valid_index(uint32_t type, int32_t index);

// Pushes a native! or action! of the index over the spec block (the boot image's maker and
// `make`'s). The index must be valid.
Cell* push(uint32_t type, uint32_t index, const Cell* spec);

// Pushes the value that defines the entry of the index (the boot image's maker). Its spec fixes
// what the entry reads from its frame: how many arguments, the types each may have and the
// refinements with their arguments. `make` then accepts only specs that keep this layout and
// allow no more types, since the entry trusts the interpreter's checks; an entry never defined
// cannot be made.
Cell* define(uint32_t type, uint32_t index, const Cell* spec);

// Action slots; reflect serves native!, action! and op!.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* reflect(Cell* value, int32_t field);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

// The form and mold of the three kinds share these.
int32_t mold_spec(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                  int32_t budget, int32_t indent);
int32_t compare_entries(Cell* value1, Cell* value2, int32_t op);

// Registers native! (after char!); forgets the entries' definitions.
void init();

}  // namespace zem::native
