// The natives that compute on data: set operations, sign predicates, max and min, shifts,
// hexadecimal and base-N text, trigonometry and logarithms, case changes, the pair, point and
// money constructors, object and word utilities, new-line markers and `as`. Each entry follows the
// natives table's calling convention (evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::natives {

// Registers the entries in the natives table at their fixed indexes.
void init_data();

}  // namespace zem::natives
