// The actions table: the 62 generic action entries in action order, by index from 1, behind
// action! values (which hold the index). Each entry finds the slot of its first argument's type.
// Index 8 (set-path) has no entry. The interpreter's start-up fills the table; until then every
// entry is null.
#pragma once
#include <cstdint>

namespace zem::actions {

constexpr uint32_t COUNT = 62;
constexpr uint32_t NO_ENTRY = 8;  // set-path: no generic entry, never callable
// The math actions the interpreter applies to numbers without a call.
constexpr uint32_t INDEX_ADD = 11;
constexpr uint32_t INDEX_MULTIPLY = 13;
constexpr uint32_t INDEX_SUBTRACT = 18;

// Arguments from the data stack at stack::arguments, the result left in that first cell;
// `refinements` holds one integer per refinement of the action's spec, -1 when absent, else the
// index of its first argument cell.
using Entry = void (*)(const int32_t* refinements);

extern Entry table[COUNT + 1];  // slot 0 unused

}  // namespace zem::actions
