// routine!: a function written in the systems dialect, run by C++ code registered under its
// qualified name in the routine table. Cell as function! (datatypes/function.hpp) with type 29,
// the number of word! items of its spec in header bits 25-29 and 0x8000 for a routine that
// takes its arguments as cells and gives back a cell. Extension block: the body or none, unset,
// the routine table index as an integer!, unset (or the routine once an op! is made from it),
// the return type id as an integer! (-1: none). Its context's owner cell stays unset.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::routine {

constexpr uint32_t FLAG_CELLS = 0x8000;
constexpr uint32_t ARG_COUNT_SHIFT = 25;
constexpr uint32_t ARG_COUNT_MASK = 0x1Fu << ARG_COUNT_SHIFT;

// The routine table: C++ entries by qualified name, indexes from 1. An entry takes its arguments
// from the data stack at stack::arguments and leaves its result in that first cell.
using Code = void (*)();
struct Entry {
    const char* name;
    Code code;
};
// Adds an entry and answers its index.
int32_t register_(const char* name, Code code);
// The index of the entry of that name, 0 when there is none.
int32_t find(const char* name);
// The entry at an index, null when there is none.
const Entry* entry(int32_t index);

// The builder of routine! values (the spec is neither copied nor validated, the body not bound);
// answers the value pushed on the data stack.
Cell* build(const Cell* spec, const Cell* body, int32_t entry, int32_t return_type, bool cells);

uint32_t arg_count(const Cell* value);
// Counts the word! items of the spec series from its start into bits 25-29 (at most 31).
void set_arg_count(Cell* value);

// Action slots (reflect comes from function!).
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

// Registers routine! (after function!).
void init();

}  // namespace zem::routine
