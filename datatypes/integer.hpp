// integer!: a signed 32-bit value in word 2 of the cell. Its arithmetic core is shared with
// char! and the composite number types.
#pragma once
#include <cstdint>
#include <string_view>

#include "runtime/cell.hpp"

namespace zem::integer {

// The operation codes of the arithmetic shared by the number types.
enum MathOp : int32_t {
    OP_ADD = 0, OP_SUBTRACT, OP_MULTIPLY, OP_DIVIDE, OP_REMAINDER, OP_OR, OP_AND, OP_XOR,
};

// Cell functions.
Cell* push(int32_t value);      // header exactly integer!
Cell* box(int32_t value);       // the result slot, header exactly integer!
Cell* make_at(Cell* cell, int32_t value);  // keeps the cell's flags
Cell* make_in(const Cell* block, int32_t value);
inline int32_t get(const Cell* c) { return static_cast<int32_t>(c->w2); }
int32_t get_result();
int32_t get_result_or_zero();

// Decimal text of a value, NUL-terminated.
struct Decimal {
    char text[12];
    uint32_t length;
    std::string_view view() const { return {text, length}; }
};
Decimal to_decimal(int32_t value);

// Absolute value; math overflow for -2147483648.
int32_t abs_checked(int32_t value);
int32_t sign_of(int32_t value);
// True when the double of a float!-like cell is above 2147483647.0, below -2147483648.0 or NaN.
bool float_out_of_range(const Cell* c);
// Up to the first 4 bytes of a binary!, big-endian.
int32_t from_binary(const Cell* binary);
// An issue's name read as hexadecimal: at most 8 characters, each reduced to its low 7 bits;
// script invalid-data with the issue otherwise, or for a non-hexadecimal character.
int32_t from_issue(const Cell* issue);
int32_t from_issue_text(const Cell* issue, std::string_view name);  // the name in UTF-8

// Hexadecimal digit values by 7-bit character code: 0-15, or 255 for a non-digit.
extern const uint8_t hex_digits[128];

// The arithmetic core. Add, subtract and multiply overflowing 32 bits, and a divide that is not
// exact, turn `result` into a float! and answer 0; otherwise the answer is the integer result,
// also stored in word 2 of `result` (header untouched). Without a result cell, divide truncates
// and an overflowing add, subtract or multiply wraps.
int32_t do_math_op(int32_t left, int32_t right, int32_t op, Cell* result);
// The math slots' front end: the result slot and the cell after it, by the right operand's type.
void do_math(int32_t op);
// Exponentiation by squaring; throws THROW_INT_POWER when the result leaves 32 bits.
int32_t int_power(int32_t base, int32_t exponent);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
void random(Cell* value, bool seed, bool secure, bool only);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void absolute();
void add();
void divide();
void multiply();
void negate(Cell* value);
void power();
void remainder();
void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor,
           bool ceiling, bool half_ceiling);
void subtract();
bool even_q(Cell* value);
bool odd_q(Cell* value);
void and_();
Cell* complement(Cell* value);
void or_();
void xor_();

void init();

}  // namespace zem::integer
