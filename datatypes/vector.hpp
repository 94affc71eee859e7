// vector!: a packed array of numbers or characters of one element type and one width.
//
// Cell: word 1 the head index (in elements), word 2 the buffer's node, word 3 the element type
// (char!, integer!, float! or percent!). The buffer's unit is the element width in bytes:
// 1, 2 or 4 for integer! and char!, 4 or 8 for float!, 8 for percent!. Integer elements read
// signed, char elements unsigned; every integer or char element is a 32-bit quantity once read.
//
// Vector arguments must be cells that stay put (data stack, Rooted, root block): the functions
// re-read their buffers through the node after each allocation.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/sort.hpp"

namespace zem::vector {

// Pushes the element at p as a value of the element type.
Cell* push_element(const uint8_t* p, uint32_t width, uint32_t type);
// Writes a number or char into the element slot at p (integers and chars keep their low bits,
// floats go to single precision in 4 bytes); script invalid-type for any other value.
void set_element(uint8_t* p, const Cell* value, uint32_t width);
// The cell becomes an empty vector with room for count elements; internal no-memory when the
// size does not fit a buffer.
Cell* make_at(Cell* cell, int64_t count, uint32_t type, uint32_t width);
// The block cell becomes a new block! of the elements from the head.
Cell* to_block(Cell* vector, Cell* block);

// The math slots with a vector on the left (the result slot) and the operand after it.
void do_math(int32_t op);
// Element-wise operation with a scalar, in place; with scalar_left the scalar is the left
// operand of each element operation. Answers the vector cell.
Cell* do_math_scalar(int32_t op, Cell* vector, const Cell* scalar, bool scalar_left);

// The sort comparator of numeric elements (integers by signed value, floats three-way); null
// for char! elements, which sort as text of their unit.
sort::Compare comparator(uint32_t type, uint32_t width);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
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
void insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append);
void change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);

// Registers vector! (after error!; string! first).
void init();

}  // namespace zem::vector
