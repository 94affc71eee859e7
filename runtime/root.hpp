// The root block: every value decoded from the boot image and the runtime's own blocks (the
// data-stack and call-frame vectors among them). Its buffer is fixed, so root cells keep their
// addresses for the whole run; it is never expanded, so its capacity must cover everything
// recorded in it. The collector marks it first.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::root {

extern Cell block;  // the root block! value
// The cell where the first boot value was decoded; the boot image decoder sets it (and saves
// and restores it around a nested decode).
extern Cell* base;

// Capacity for `expected` cells recorded at start-up, with room to spare.
uint32_t capacity_for(uint32_t expected);
// Makes the root block with capacity_for(expected) cells.
void init(uint32_t expected);
uint32_t capacity();
uint32_t length();

// A new unset! cell at the tail; the internal limit-hit error when the capacity is used up.
Cell* append();

inline Cell* get_cell(uint32_t index) { return base + index; }
// The context node held in boot value #index.
inline Off get_ctx(uint32_t index) { return get_cell(index)->w1; }

}  // namespace zem::root
