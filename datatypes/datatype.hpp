// datatype!: a cell whose word 1 holds the type id it stands for.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::datatype {

Cell* push(uint32_t type);
Cell* make_at_tail(const Cell* block, uint32_t type);

// Registers datatype! itself.
void init();

int32_t compare(Cell* value1, Cell* value2, int32_t op);

}  // namespace zem::datatype
