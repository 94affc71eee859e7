// tuple!: 3 to 12 bytes held in the 12 payload bytes of the cell (byte 1 first, right after the
// header), with the length in header bits 19-22. Bytes past the length are 0. Arithmetic works
// byte by byte, every result clipped to 0..255.
#pragma once
#include <cstdint>
#include <cstring>

#include "runtime/cell.hpp"

namespace zem::tuple {

constexpr int32_t MAX_LENGTH = 12;
constexpr int32_t LENGTH_SHIFT = 19;
constexpr uint32_t LENGTH_MASK = 0xFu << LENGTH_SHIFT;

inline int32_t length(const Cell* c) { return int32_t((c->header & LENGTH_MASK) >> LENGTH_SHIFT); }
inline uint8_t* bytes(Cell* c) { return reinterpret_cast<uint8_t*>(c) + 4; }
inline const uint8_t* bytes(const Cell* c) { return reinterpret_cast<const uint8_t*>(c) + 4; }

// Makes the cell a tuple of the bytes (count 3..12), keeping its other header flags.
inline void store(Cell* c, const uint8_t* from, int32_t count) {
    c->header = (c->header & ~(LENGTH_MASK | CELL_TYPE_MASK)) | TYPE_TUPLE |
                (uint32_t(count) << LENGTH_SHIFT);
    c->w1 = c->w2 = c->w3 = 0;
    std::memcpy(bytes(c), from, size_t(count));
}

// Pushes a tuple from raw payload words.
Cell* push(int32_t length, uint32_t w1, uint32_t w2, uint32_t w3);
// A tuple of max(count, 3) bytes, each the low byte of an integer, missing bytes 0.
Cell* push_from_integers(int32_t count, const int32_t* integers);
// A 3-byte tuple, or 4 bytes when a is not -1.
Cell* make_at_rgba(Cell* c, int32_t r, int32_t g, int32_t b, int32_t a);
bool zero_q(const Cell* c);

// The arithmetic worker on the result slot and the cell after it (integer!'s operation codes).
void do_math(int32_t op);
// A tuple on the right of an integer! or float!.
void math_from_number(int32_t op);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);  // also to
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

void init();

}  // namespace zem::tuple
