// pair!, point2D! and point3D!: coordinates held in the cell.
//
// pair!: two signed 32-bit integers in words 2 (x) and 3 (y); word 1 carries nothing.
// point2D!: two 32-bit floats in words 1 (x) and 2 (y). point3D!: three, in words 1, 2 and 3.
// Integer pairs fall back to point2D! whenever a result cannot be exact.
#pragma once
#include <bit>
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::pair {

inline int32_t x(const Cell* c) { return static_cast<int32_t>(c->w2); }
inline int32_t y(const Cell* c) { return static_cast<int32_t>(c->w3); }

Cell* make_at(Cell* c, int32_t x, int32_t y);  // keeps the cell's flags
Cell* make_in(const Cell* block, int32_t x, int32_t y);
Cell* push(int32_t x, int32_t y);

// The arithmetic worker on the result slot and the cell after it (integer!'s operation codes).
void do_math(int32_t op);
// A number (integer!, float!, percent!) on the left, a pair or point on the right: the
// operation is done with the operands exchanged, subtract (integer! only) as the negated right
// plus the left; divide, and a float's subtract, raise not-related.
void math_from_number(int32_t op);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

void init();

}  // namespace zem::pair

namespace zem::point {

// Coordinate n (0-based) of a point2D! or point3D! cell.
inline float get(const Cell* c, int n) {
    const uint32_t w = n == 0 ? c->w1 : n == 1 ? c->w2 : c->w3;
    return std::bit_cast<float>(w);
}
inline void set(Cell* c, int n, float f) {
    const uint32_t w = std::bit_cast<uint32_t>(f);
    (n == 0 ? c->w1 : n == 1 ? c->w2 : c->w3) = w;
}

Cell* make_at_2d(Cell* c, float x, float y);  // keep the cell's flags
Cell* make_at_3d(Cell* c, float x, float y, float z);
Cell* push_2d(float x, float y);
Cell* push_3d(float x, float y, float z);
Cell* make_in_2d(const Cell* block, float x, float y);
Cell* make_in_3d(const Cell* block, float x, float y, float z);

// The arithmetic worker of both point types on the result slot and the cell after it.
void do_math(int32_t op);

// Registers point2D! and point3D!.
void init_2d();
void init_3d();

}  // namespace zem::point
