// paren!: an expression group; a block underneath, which molds between parentheses.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::paren {

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);

// Registers paren! (after block!).
void init();

}  // namespace zem::paren
