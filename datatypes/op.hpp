// op!: an infix operator. The cell is a copy of the native!, action!, function! or routine! it
// wraps, with header 23 OR (the wrapped type id << 16) and no other flag but a wrapped function's
// library flag (datatypes/function.hpp), so it shares the wrapped value's entry or context, spec
// and extension block. An op made from a function! or routine! is also kept in cell 4 of that
// value's extension block.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::op {

constexpr uint32_t WRAPPED_SHIFT = 16;
inline uint32_t wrapped_type(const Cell* op) { return (op->header >> WRAPPED_SHIFT) & 0xFFu; }

// Whether the spec (read from the start of its series) suits an operator: exactly two
// arguments, and no lit-word or get-word before the first plain word; /local and /extern and
// return: end the arguments, any other refinement makes it unsuitable.
bool valid_spec(Off spec);

Cell* make(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

// Registers op! (after action!).
void init();

}  // namespace zem::op
