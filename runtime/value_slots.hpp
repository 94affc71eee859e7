// Value slots: a block the collector marks, from which native code borrows a cell by handle
// (index + 1, so 0 is never a handle) to keep a value alive without a data-stack slot. A free
// slot is an integer! cell holding the index of the next free one, -1 ending the chain.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::value_slots {

constexpr int32_t INITIAL_SLOTS = 100;

extern Cell block;  // block! of the slots, every cell in use
extern int32_t free_head;

void init();
// Copies the value into a free slot (doubling the block when none is free); answers its handle.
int32_t store(const Cell* value);
// The slot's cell: valid until the next allocation may move the block.
Cell* get(int32_t handle);
// Handle 0 does nothing.
void release(int32_t handle);

}  // namespace zem::value_slots
