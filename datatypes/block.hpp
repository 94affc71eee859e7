// block! helpers.
#pragma once
#include "runtime/cell.hpp"

namespace zem::block {

// Looks the key (the cell at stack::arguments) up in the block (the cell after it). With `push`
// the block is walked cell by cell and the answer is pushed; without it only even offsets hold
// keys and the answer goes into the result slot. The answer is the cell after the match (the
// match itself when it is the last cell) or, with `skip_to_block`, the first block! after the
// match; none without a match or when no block follows.
Cell* select_key(bool push, bool skip_to_block);

}  // namespace zem::block
