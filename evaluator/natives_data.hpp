// The natives that compute on data: set operations, sign predicates, max and min, shifts,
// hexadecimal and base-N text, trigonometry and logarithms, case changes, the pair, point and
// money constructors, object and word utilities, new-line markers and `as`. Each entry follows the
// natives table's calling convention (evaluator/natives_table.hpp).
//
// Types that are not built yet (date!, money!, pair!, point2D!, point3D!, tuple!, map!, file!,
// url!) each have one marked place below where they plug in; until then those branches raise
// internal not-done.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::natives {

// Registers the entries in the natives table at their fixed indexes.
void init_data();

}  // namespace zem::natives
