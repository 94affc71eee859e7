// bitset!: a set of non-negative integers (in practice code points) kept as a bit array.
//
// Cell: word 1 the head index (always 0), word 2 the node of a unit-1 byte buffer. Bit n lives in
// byte n >> 3 under the mask 0x80 >> (n & 7). The stored bytes run from the buffer's head to its
// tail. The complement flag (COMPLEMENT in the buffer's flags) makes every bit beyond the stored
// bytes a member; inside them a bit is a member exactly when it is 1.
//
// Bitset values passed by address must stay put across allocations (data stack, Rooted, root
// block): the functions re-read their buffers through the node after each allocation.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::bitset {

constexpr uint32_t COMPLEMENT = 0x80000;  // in the buffer's flags
// Growing a bitset to hold a bit at or above this number raises internal no-memory: a single
// large number in a spec must not reserve hundreds of megabytes.
constexpr int64_t MAX_BITS = int64_t{1} << 27;

// Modes of process_spec.
enum Mode : int32_t { MEASURE = 0, SET = 1, TEST = 2, CLEAR = 3 };
// Which errors a spec value of a foreign type raises.
enum ErrorMode : int32_t { FOR_MAKE = 0, FOR_TO = 1, FOR_OTHER = 2 };

bool complemented(const Cell* bits);
uint8_t* bits_start(const Cell* bits);
uint8_t* bits_end(const Cell* bits);
// Stored bytes x 8.
int32_t length_q(Cell* bits);

// The spec dialect walker: chars, integers, floats, strings, blocks with `a - b` ranges. Measure
// answers the largest bit number met (-1 for none); test answers 1 or 0; at the top level (not
// nested) set answers the bytes needed and moves the tail there when it was shorter.
int64_t process_spec(Cell* spec, Cell* bits, int32_t mode, bool nested, int32_t error_mode);
// make and to (to_: refuse numbers, to's error ids); the new bitset is pushed.
Cell* make_from_spec(Cell* proto, Cell* spec, bool to_);

// The bitwise actions and the set natives on the bitset at stack::arguments and the operand after
// it: 5 or~, 6 and~, 7 xor~, 8 unique (the left operand unchanged), 9 union, 10 intersect,
// 11 exclude, 12 difference. The result replaces the first argument and is answered.
Cell* do_bitwise(int32_t op);

// Pushes a copy of the cell.
Cell* push(const Cell* bits);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* reflect(Cell* value, int32_t field);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void negate(Cell* value);
void and_();
Cell* complement(Cell* value);
void or_();
void xor_();
void insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append);
void clear(Cell* series);
Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
           Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match);
Cell* pick(Cell* series, int32_t index, Cell* index_cell);
Cell* poke(Cell* series, int32_t index, Cell* value, Cell* index_cell);
void remove(Cell* series, Cell* part, Cell* key);
void modify(Cell* target, Cell* field, Cell* value, bool case_);

// Registers bitset! (after object!).
void init();

}  // namespace zem::bitset
