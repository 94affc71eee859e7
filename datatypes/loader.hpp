// Text to values is the scanner's work, which sits above the datatypes: the datatypes that
// convert text reach it through these two hooks, which the scanner sets when it starts.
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

Cell* one(Cell* string, Cell* destination);
void all(Cell* string, Cell* target);

}  // namespace zem::loader
