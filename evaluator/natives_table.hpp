// The natives table: the entries behind native! values, by index from 1 (`if` is 1, `do-codec`
// 108). A native! cell holds its index, never an address. The interpreter's start-up fills the
// table; until then every entry is null.
#pragma once
#include <cstdint>

namespace zem::natives {

constexpr uint32_t ROOM = 120;   // slots of the table
constexpr uint32_t COUNT = 108;  // natives the system defines: indexes 1 to COUNT
// The comparison natives, in this order: equal? not-equal? strict-equal? lesser? greater?
// lesser-or-equal? greater-or-equal?
constexpr uint32_t INDEX_EQUAL_Q = 25;
constexpr uint32_t INDEX_GREATER_OR_EQUAL_Q = 31;

// A native takes its arguments from the data stack at stack::arguments and leaves its result in
// that first cell; `check` asks it to check its argument types itself; `refinements` holds one
// integer per refinement of its spec, -1 when absent, else the index of its first argument cell.
using Entry = void (*)(bool check, const int32_t* refinements);

extern Entry table[ROOM + 1];  // slot 0 unused

}  // namespace zem::natives
