// unset!: the value of a word that has none and the result of expressions that give nothing.
// The cell carries nothing beyond its header.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem {

// A shared unset! cell, read and never written.
extern Cell unset_value;

namespace unset {

Cell* set_result();  // the result slot becomes unset
Cell* push();
Cell* make_in(const Cell* block);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);  // make and to
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

void init();

}  // namespace unset
}  // namespace zem
