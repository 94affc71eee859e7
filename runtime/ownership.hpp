// Series ownership: an object with an `on-deep-change*` handler owns the series it holds, and
// every action that modifies a series in place tells that owner, once before the change with its
// own word and (for most actions) once after it with the past-tense word.
//
// The notification may run user code, which may allocate, move buffers and even shrink the
// series: callers re-read their buffers through the node and re-clamp every count and position
// after each call.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::ownership {

// The words a notification passes (`put-ed` and `swaped` are spelled so on purpose).
enum class Word : uint8_t {
    append, appended, insert, inserted, change, changed, clear, cleared, move, moved, poke, poked,
    put, put_ed, random, randomized, remove, removed, reverse, reversed, sort, sorted, swap,
    swaped, take, taken, trim, trimmed, uppercase, lowercase, set_path,
};

// Whether the target carries the owned flag: bit 0x20000 of its buffer's flags for a series or
// bitset!, bit 0x10000 of the cell's header for an image!.
bool owned(const Cell* target);

// Notifies the owner of the target, if any, of a change described by the action word, the new
// value (null: none), the index and the element count; answers whether an owner was notified.
bool check(const Cell* target, Word action, const Cell* value, int32_t index, int32_t part);

}  // namespace zem::ownership
