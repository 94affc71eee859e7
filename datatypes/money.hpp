// money!: an exact decimal amount with an optional currency.
//
// Cell: header bit 14 the sign (1 negative); byte 4 the currency index (0 none, else the 1-based
// position in the currency list); bytes 5-15 hold 22 packed decimal digits, most significant
// first (17 before the point, 5 after). All digits 0 is zero whatever the sign bit.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::money {

constexpr int32_t DIGITS = 22;
constexpr int32_t INTEGER_DIGITS = 17;
constexpr int32_t FRACTION_DIGITS = 5;
constexpr uint32_t SIGN_FLAG = 1u << 14;

// The magnitude as an integer count of hundred-thousandths (below 10^22).
using Amount = unsigned __int128;

Amount amount(const Cell* c);
bool negative_flag(const Cell* c);
int32_t currency(const Cell* c);
int32_t sign(const Cell* c);  // -1, 0 or 1

// Makes the cell a money! (header flags other than the sign kept).
void store(Cell* c, bool negative, int32_t currency_index, Amount magnitude);
Cell* push_raw(bool negative, int32_t currency_index, Amount magnitude);

// The literal maker: integer digits from int_start up to the point (or end; apostrophes
// skipped), fraction digits after the point up to end, and an optional three-byte currency code.
// Answers false for an unknown currency or more digits than a money holds.
bool make_at(Cell* c, bool negative, const uint8_t* code, const uint8_t* int_start,
             const uint8_t* point, const uint8_t* end);

// The 1-based index of a three-letter code (case-insensitive), or -1.
int32_t currency_index_of(const uint8_t* code);
// The 1-based index of the currency a word names, or -1.
int32_t currency_index(const Cell* word);

// Conversions; the pushes raise as the money rules say.
Cell* from_integer(int32_t n);
Cell* from_float(double x, bool strict);
int32_t to_integer(const Cell* c);
double to_float(const Cell* c);
// The money text of a string-like value from its head; false when it is refused.
bool from_text(Cell* target, Cell* text);

// The arithmetic of money operands (op 0 add ... 4 remainder) on the result slot and the cell
// after it; also the entry of integer!, float!, percent! and time! arithmetic with money on the
// right.
void do_math(int32_t op);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

void init();

}  // namespace zem::money
