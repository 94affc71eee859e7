// logic!: true and false in word 1 (1 or 0), and the truth tests of the runtime. Only none! and
// false are falsy; every other value, unset! included, is truthy.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem {

// The shared logic! cells, read and never written after start-up.
extern Cell true_value;
extern Cell false_value;

namespace logic {

Cell* box(bool value);  // the result slot
Cell* push(bool value);
Cell* make_in(const Cell* block, bool value);
inline bool get(const Cell* c) { return c->w1 != 0; }

// Truth of a value. With check, an unset! value raises script no-value with `report`.
bool true_q(const Cell* value, bool check, const Cell* report);
// The result slot is falsy; unset! counts as true.
bool result_false_q();
// The result slot is truthy; unset! raises script no-return.
bool result_true_checked_q();
// The last value on the data stack (the result slot when nothing lies above it).
bool stack_top_false_q();
bool stack_top_true_q();

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
void random(Cell* value, bool seed, bool secure, bool only);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
Cell* complement(Cell* value);
// and~ (6), or~ (5), xor~ (7) on the result slot and the cell after it.
void do_bitwise(int32_t op);
void and_();
void or_();
void xor_();

void init();

}  // namespace logic
}  // namespace zem
