// Helpers shared by every series type.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::series {

// A new unset! cell at the tail of the block's buffer, which may move (the block's node is
// re-pointed); the answer is good until the next allocation.
Cell* alloc_tail(const Cell* block);
// The same on a buffer: a full buffer is first expanded to twice its size.
Cell* alloc_tail_buffer(Off buffer);
// Advances the buffer's tail by n bytes and answers the old tail (in the buffer as it is after
// any expansion). A buffer without room grows to twice its size, or to 2 n bytes when n is
// larger than that.
Off reserve_tail(Off buffer, int64_t n);

// Repeats the first n bytes at p k times in place (n x k bytes in all, which the caller has
// room for) and answers the address after them. Nothing happens for n or k of 0 or less.
uint8_t* fill_dup(uint8_t* p, int64_t n, int64_t k);

}  // namespace zem::series
