// Series ownership: an object with an `on-deep-change*` handler owns the series it holds, and
// every action that modifies a series in place tells that owner, once before the change with its
// own word and (for most actions) once after it with the past-tense word.
//
// The owner table (a node-keyed hash table of kind 4) maps each owned series' node to an entry of
// three cells: the owned value as it was when bound, the owner object, and the owner's field word
// through which the series is reached (none when bound without a word). The collector holds the
// table weakly: an entry dies with its series or its owner. A series is owned when its buffer
// carries SERIES_OWNED (an image! when its cell header carries IMAGE_OWNED); the flag and the
// entry come and go together, so modifying actions test the flag and look up nothing otherwise.
//
// The notification may run user code, which may allocate, move buffers and even shrink the
// series: callers re-read their buffers through the node and re-clamp every count and position
// after each call.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::ownership {

// The words a notification passes (`put-ed` and `swaped` are spelled so on purpose).
enum class Word : uint8_t {
    append, appended, insert, inserted, change, changed, clear, cleared, move, moved, poke, poked,
    put, put_ed, random, randomized, remove, removed, reverse, reversed, sort, sorted, swap,
    swaped, take, taken, trim, trimmed, uppercase, lowercase, set_path,
};

constexpr uint32_t IMAGE_OWNED = 0x10000u;    // image! cell header: the image is owned
constexpr uint32_t OWNER_CONTEXT = 0x10000u;  // context cell header: the object is an owner
constexpr int32_t TABLE_SIZE = 1000;

// The owner table's node (0 until init); the collector reaches it through its roots.
extern Off table;

// Runs the owner's `on-deep-change*` handler with the owner, the field word, the target, the
// action word, the new value (none when there is none) and the index and part. The object module
// and the evaluator that runs handlers are built later and install it; notifying an owner that
// has change handlers before then raises internal not-done. Every cell passed lives on the data
// stack.
extern void (*object_fire_on_deep_change)(Cell* owner, Cell* word, Cell* target, Cell* action,
                                          Cell* value, int32_t index, int32_t part);

// Start-up: makes the owner table and registers it with the collector.
void init();

// The word! a notification passes for the action word (null until the well-known words exist).
const Cell* word_of(Word action);

// Records the value's series (recursively through blocks, parens, hash!, paths and plain objects)
// as owned by the owner through the word (null: no word). A series already owned keeps its first
// owner, but its values are still walked. An image! met inside a block gets its flag in that
// block's cell.
void bind(Cell* value, const Cell* owner, const Cell* word);
// bind, then marks the owner's context as an owner's: its own series are never taken by others.
void bind_owner(Cell* value, const Cell* owner, const Cell* word);
// Removes the value's series (recursively) from the table and clears their owned flags; an
// owner object met on the way keeps its series.
void unbind(Cell* value);
// `modify value 'owned spec`: none takes the value from its owner; [owner word] binds it to the
// owner through the word (bind_owner with `as_owner`, else bind). Anything else raises script
// invalid-arg: it would record an owner the notifications cannot call.
void modify_owned(Cell* value, Cell* spec, bool as_owner);
// unbind on count cells of the block from index.
void unbind_range(const Cell* block, int32_t index, int32_t count);
// The owner object of an owned series (its entry cell; good until the next allocation), or null.
Cell* find_owner(Off node);

// Whether the target carries the owned flag: bit 0x20000 of its buffer's flags for a series or
// bitset!, bit 0x10000 of the cell's header for an image!.
bool owned(const Cell* target);

// Notifies the owner of the target, if any, of a change described by the action word, the new
// value (null: none), the index and the element count; answers whether an owner was notified
// (false when the target is not owned or its owner has no change handlers).
bool check(const Cell* target, Word action, const Cell* value, int32_t index, int32_t part);

}  // namespace zem::ownership
