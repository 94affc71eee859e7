// action!: a generic action entry of the actions table (cell as native!, datatypes/native.hpp).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::action {

Cell* make(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

// Registers action! (after native!).
void init();

}  // namespace zem::action
