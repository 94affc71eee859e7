// percent!: a child of float! holding the fraction (50% is 0.5) as a double in words 2 and 3. It
// inherits float!'s arithmetic, rounding and comparison and only changes the text.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::percent {

Cell* make_in(const Cell* block, double fraction);

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);

// Registers percent! (after float!).
void init();

}  // namespace zem::percent
