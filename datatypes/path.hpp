// The path kinds: path! (a/b), lit-path! ('a/b), set-path! (a/b:) and get-path! (:a/b). Blocks
// underneath (cell and buffer as block!), taking almost every action from block!; what differs
// is making, converting, forming and molding. Sort, random and trim are not supported.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem {

namespace path {

// The block-like cell is retyped to the kind, then a copy of it is pushed and answered.
Cell* push(Cell* value);
// The cell becomes an empty path! with room for n values (below 1 means 1).
Cell* make_at(Cell* cell, int32_t n);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);

// Registers path! (after block!).
void init();

}  // namespace path

namespace lit_path {
Cell* push(Cell* value);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
void init();
}  // namespace lit_path

namespace set_path {
Cell* push(Cell* value);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
void init();
}  // namespace set_path

namespace get_path {
Cell* push(Cell* value);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
void init();
}  // namespace get_path

}  // namespace zem
