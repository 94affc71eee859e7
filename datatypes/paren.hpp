// paren!: an expression group; a block underneath, which molds between parentheses.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::paren {

// The block-like cell is retyped to paren!, then a copy of it is pushed and answered.
Cell* push(Cell* value);

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);

// Registers paren! (after block!).
void init();

}  // namespace zem::paren
