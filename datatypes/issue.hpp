// issue!: a word kind (a child of word!) whose molded form begins with "#". Its cell is a word
// cell bound to the global context with no slot index (word 3 is -1).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::issue {

// The cell becomes the issue of the name (UTF-8); the cell must not lie in a movable buffer.
Cell* make_at(Cell* cell, const char* name, uint32_t length);
// Pushes a copy of the word cell retyped as issue!.
Cell* push(const Cell* word);

// Action slots (make is also to).
Cell* make(Cell* proto, Cell* spec, int32_t type);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

void init();

}  // namespace zem::issue
