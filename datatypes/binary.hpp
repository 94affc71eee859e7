// binary!: the byte series (literal form #{...}, two hexadecimal digits a byte). It shares the
// series machinery of string! with an element unit of one byte and adds its own conversion from
// other values, append/insert, change, trim, byte-wise logic, comparison and molding; the
// byte-level primitives that codecs and natives use; parse support for binary input; and the
// base 2, 16, 58 and 64 text codecs behind `enbase` and `debase`.
//
// Cell: word 1 the head index in bytes, word 2 the node of a unit-1 buffer. The bytes from the
// head index to the tail are the value.
//
// Binary values passed by address must stay put across allocations (data stack, Rooted, root
// block): functions re-read them through their nodes. Raw addresses answered here (zs_head,
// tail_pointer) are good only until the next allocation.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::binary {

// --- Byte primitives (no error checks: callers keep within the buffer)

// Bytes from the head index to the tail (0 when the index lies past it).
uint32_t zs_length(const Cell* value);
// Moves the head index by n when it stays within the tail; answers true when at the tail.
bool skip_head(Cell* value, int32_t n);
inline bool next_head(Cell* value) { return skip_head(value, 1); }
uint8_t* zs_head(const Cell* value);
uint8_t* tail_pointer(const Cell* value);
bool at_tail(const Cell* value);
// Byte n counted from the buffer start.
uint8_t byte_at(const Cell* value, uint32_t n);
// The tail moves to the head byte.
void cut_at_head(const Cell* value);
// Appends n bytes at the tail, growing the buffer; the bytes may lie anywhere, a series buffer
// included.
void append_bytes(const Cell* value, const void* bytes, uint32_t n);
// Inserts n bytes at head + offset (at most the tail), moving the rest up.
void insert_bytes(const Cell* value, uint32_t offset, const void* bytes, uint32_t n);
// Writes n bytes at head + offset (at most the tail), growing the buffer when they pass its end;
// the tail only moves forward.
void overwrite_bytes(const Cell* value, uint32_t offset, const void* bytes, uint32_t n);
// Appends the four bytes of v, most significant first.
void append_int32(int32_t v, const Cell* value);
// The cell becomes an empty binary! with room for capacity bytes.
Cell* make_at(Cell* cell, uint32_t capacity);
// A new binary! holding a copy of the n bytes, appended to the block (answered, good until the
// next allocation) or, with no block, pushed on the data stack.
Cell* from_bytes_in(const void* bytes, uint32_t n, const Cell* block);
inline Cell* load(const void* bytes, uint32_t n) { return from_bytes_in(bytes, n, nullptr); }
// The low byte of an integer! or char! (poke); script invalid-arg for any other value.
uint8_t byte_of(const Cell* value);

// --- Parse support (no allocation)

// The bytes at the head against a string-family or binary! value: -1, 0 or 1, -2 when the value
// is of another type. Text compares by its UTF-8 bytes. With match only the value's length is
// compared (0: the bytes at the head begin with it).
int32_t compare_to(const Cell* value1, const Cell* value2, int32_t op, bool match);
// A string-family or binary! value matches when its bytes begin the input at its head; a char!
// when the head byte equals its code.
bool match(const Cell* input, const Cell* value, int32_t op);
// The head byte's bit in the bitset (most significant bit first in each byte); beyond the
// bitset's bits the answer is its complement flag; false at the tail.
bool head_byte_in_bitset(const Cell* input, const Cell* bitset);

// --- Codecs. Encoders write into memory the caller sized and answer the end of what they wrote.
// Decoders read `count` characters of `unit` bytes (1, 2 or 4) wherever they lie, a series buffer
// included, and answer the node of a new unit-1 buffer, or 0 when the text is not valid in that
// base. In every decoder ";" starts a comment running to the next line feed.

uint8_t* encode_2(uint8_t* out, const uint8_t* bytes, uint32_t n);
uint8_t* encode_16(uint8_t* out, const uint8_t* bytes, uint32_t n);
uint8_t* encode_58(uint8_t* out, const uint8_t* bytes, uint32_t n);
uint8_t* encode_64(uint8_t* out, const uint8_t* bytes, uint32_t n);
Off decode_2(const uint8_t* chars, uint32_t count, uint32_t unit);
Off decode_16(const uint8_t* chars, uint32_t count, uint32_t unit);
Off decode_58(const uint8_t* chars, uint32_t count, uint32_t unit);
Off decode_64(const uint8_t* chars, uint32_t count, uint32_t unit);

// --- Action slots
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
// Bitwise actions on stack::arguments and the cell after it; the result replaces the first.
void and_();
void or_();
void xor_();
Cell* complement(Cell* value);
// Slots append and insert alike.
void append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append);
void change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);
void trim(Cell* series, bool head, bool tail, bool auto_, bool lines, bool all, Cell* with);

// Registers binary! (after string!).
void init();

}  // namespace zem::binary
