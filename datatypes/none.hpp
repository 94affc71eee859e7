// none!: the "no value" that is also falsy, and behaves as an empty series for reading code.
// The cell carries nothing beyond its header.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem {

// The shared none! cell, read and never written after start-up.
extern Cell none_value;

namespace none {

Cell* set_result();  // the result slot becomes none (the common "return none")
Cell* push();
Cell* make_in(const Cell* block);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);  // make and to
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void clear(Cell* series);
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
           Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match);
int32_t length_q(Cell* series);  // -1: reported as none
void remove(Cell* series, Cell* part, Cell* key);
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse);
Cell* take(Cell* series, Cell* part, bool deep, bool last);

void init();

}  // namespace none
}  // namespace zem
