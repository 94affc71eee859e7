// triple!: an internal record of three signed 32-bit integers in words 1, 2 and 3. Nothing makes
// one but the runtime; it only has a text form.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::triple {

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);

void init();

}  // namespace zem::triple
