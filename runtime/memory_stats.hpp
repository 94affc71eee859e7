// The memory statistics as values, for the `stats` and `recycle` natives.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::memory {

enum StatsMode : int32_t { STATS_IN_USE = 1, STATS_DETAIL = 2 };

// STATS_IN_USE: `out` becomes a float! of the bytes in use. STATS_DETAIL: the detail is appended
// to the block in `out` (see append_stats). Collection is off meanwhile. Answers `out`, which
// must stay put (data stack, Rooted, root block).
Cell* stats(Cell* out, int32_t mode);

// Appends five values to the block: a block of [free used count] per node frame, a block of
// [free used payload] bytes per series frame, a block of the big frames' sizes, the bytes
// reserved in all and the tracked-heap bytes. Every value made inside the block starts a new line
// but the two totals. A figure above 2147483647 is a float!, any other an integer!.
void append_stats(Cell* block, const StatsDetail& detail);

}  // namespace zem::memory
