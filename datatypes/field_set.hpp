// The change report after a path sets one field of a value held in a container (a coordinate of
// a pair, a byte of a tuple): the object holding it hears through its on-change*, a block holding
// it tells the block's owner through the owner table.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::field_set {

// Called after the change when the path walk asked for notification. `old_value` is the copy
// taken before the change, `new_value` the changed value, both on the data stack; `holder` is the
// container and `word` the element that reached the value.
void notify(Cell* holder, Cell* word, Cell* old_value, Cell* new_value, int32_t field);

}  // namespace zem::field_set
