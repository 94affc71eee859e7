// float!: the 64-bit IEEE double, and the arithmetic, comparison, rounding and texts that
// percent! and time! (which keep their double in the same two words) run through.
//
// The double sits in words 2 (low half) and 3 (high half) of the cell. Float arithmetic never
// traps: division by zero, overflow and invalid operations give infinities and NaN.
#pragma once
#include <bit>
#include <cstdint>
#include <string_view>

#include "runtime/cell.hpp"

namespace zem::float_ {

// Module constants.
inline constexpr double LARGEST = std::bit_cast<double>(uint64_t{0x7FEFFFFFFFFFFFFF});
inline constexpr double INF = std::bit_cast<double>(uint64_t{0x7FF0000000000000});
inline constexpr double NEG_INF = std::bit_cast<double>(uint64_t{0xFFF0000000000000});
inline constexpr double QUIET_NAN = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
inline constexpr double BELOW_HALF = std::bit_cast<double>(uint64_t{0x3FDFFFFFFFFFFFFF});
inline constexpr double EPSILON = 2.220446049250313e-16;

// While on, texts hide values below the epsilon and reprint texts ending in rounding noise.
// Both flags are set by the change handler of system/options/float.
extern bool pretty_print;
extern bool full_support;

// The math-operator codes shared with integer!, char! and the composite types.
enum MathOp : int32_t { OP_ADD, OP_SUBTRACT, OP_MULTIPLY, OP_DIVIDE, OP_REMAINDER };

// Cell functions.
inline double get(const Cell* c) {
    uint64_t bits = uint64_t{c->w3} << 32 | c->w2;
    return std::bit_cast<double>(bits);
}
inline void set_double(Cell* c, double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    c->w2 = static_cast<uint32_t>(bits);
    c->w3 = static_cast<uint32_t>(bits >> 32);
}
Cell* set_result(double d);                              // the result slot, header exactly float!
Cell* make_at(Cell* c, double d);                        // header exactly float!, flags cleared
Cell* make_in(const Cell* block, uint32_t high, uint32_t low);  // appended at the block's tail
Cell* push64(uint32_t high, uint32_t low);
Cell* push(double d);

inline double abs(double d) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(d) & ~(uint64_t{1} << 63));
}
inline bool nan_q(double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    return (bits & 0x7FF0000000000000u) == 0x7FF0000000000000u && (bits & 0x000FFFFFFFFFFFFFu);
}
inline bool nan32_q(float f) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu);
}
inline bool special_q(double d) {
    return (std::bit_cast<uint64_t>(d) & 0x7FF0000000000000u) == 0x7FF0000000000000u;
}

// Tolerant equality: within 10 units in the last place, or closer than the epsilon.
bool almost_equal(double a, double b);
bool almost_equal32(float a, float b);

// Text kinds of form_by_kind.
enum TextKind : int32_t {
    KIND_VECTOR_FLOAT32,    // 32-bit float element of a vector
    KIND_FLOAT,             // float!
    KIND_VECTOR_PERCENT32,  // 32-bit percent element of a vector
    KIND_PERCENT,           // percent! (the caller passes the fraction times 100)
    KIND_SECONDS,           // seconds of a time!
    KIND_POINT,             // coordinate of a point
};

struct KindText {
    char chars[40];
    uint32_t length;
    std::string_view view() const { return {chars, length}; }
};

// The text form gives a double for the kind of value it stands in.
KindText form_by_kind(double v, int32_t kind);

// The arithmetic core: add, subtract, multiply, divide, remainder; another code raises
// cannot-use.
double do_math_op(double a, double b, int32_t op);
// The front end of the math slots, on the result slot and the cell after it; sets the result
// type for percent! and time! operands.
void do_math(int32_t op);

// A random double between 0 and v, from the secure source or the generator.
double draw_random(double v, bool secure);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);  // also to
void random(Cell* value, bool seed, bool secure, bool only);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void absolute();
void add();
void subtract();
void multiply();
void divide();
void remainder();
void negate(Cell* value);
void power();
void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor, bool ceiling,
           bool half_ceiling);
bool even_q(Cell* value);
bool odd_q(Cell* value);

// Registers float! (after object!, before percent! and time!).
void init();

}  // namespace zem::float_
