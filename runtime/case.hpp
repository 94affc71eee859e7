// Case folding of code points and the terminal width of characters.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem {

namespace case_ {
// Builds the U+0000-U+FFFF upper and lower tables from their pair lists. Called once at start-up,
// before anything folds case; calling it again rebuilds the same tables.
void init();
// The upper-case (upper set) or lower-case twin of c, or c itself when it has none.
uint32_t change_char(uint32_t c, bool upper);
// Changes the case of a char! value, or in place of a string's characters from its position: all
// of them, or with `part` (null when absent) an integer! count or a position in the same string.
// A string widens where a new code point needs it; its owner hears of the change afterwards.
// Answers the value, which must stay put (data stack, Rooted, root block).
Cell* change_string(Cell* value, const Cell* part, bool upper);
}  // namespace case_

namespace char_width {
// Whether c lies in one of the ranges of `list`: `count` 32-bit numbers, ascending disjoint
// inclusive pairs (low, high).
bool in_ranges(uint32_t c, const uint32_t* list, uint32_t count);
// Terminal columns taken by c: 0, 1 or 2.
int cell_width(uint32_t c);
// The same, with East Asian ambiguous characters taking 2 columns.
int cell_width_cjk(uint32_t c);
}  // namespace char_width

}  // namespace zem
