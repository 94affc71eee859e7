// char!: one Unicode code point in word 2 of the cell. Arithmetic runs through the integer core
// and keeps the result within 0..0x10FFFF (surrogates included); make and to refuse surrogates.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::char_ {

constexpr int32_t MAX_CODE_POINT = 0x10FFFF;

Cell* push(int32_t code_point);  // header exactly char!
Cell* make_in(const Cell* block, int32_t code_point);

// The math slots' front end on the result slot and the cell after it.
void do_math(int32_t op);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);  // make and to
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void add();
void subtract();
void multiply();
void divide();
void remainder();
void and_();
void or_();
void xor_();

void init();

}  // namespace zem::char_
