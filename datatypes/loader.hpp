// Text to values is the scanner's work, which sits above the datatypes: the datatypes that
// convert text reach it through these hooks, which the scanner sets when it starts.
#pragma once
#include "runtime/cell.hpp"

namespace zem::loader {

// One value loaded from the whole text of a string-like value from its position: the value
// (good until the next allocation), none when text is left after it, or the destination made
// unset! when the text holds no value. The destination must stay put (data stack, Rooted).
extern Cell* (*load_one)(Cell* string, Cell* destination);
// Every value of the text from the position, as a block! written into target (which must stay
// put). Syntax errors are raised as the scanner raises them.
extern void (*load_all)(Cell* string, Cell* target);
// The type id of the first token the text from the position scans as (no value is made), or
// error! for text that does not scan. The string must stay put.
extern int32_t (*scan_type)(Cell* string);

Cell* one(Cell* string, Cell* destination);
void all(Cell* string, Cell* target);
int32_t type_of_text(Cell* string);

}  // namespace zem::loader
