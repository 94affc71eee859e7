// series!: the positional and structural actions that every series type shares (blocks,
// strings, binaries, vectors, images), written once for any element unit, and the helpers that
// measure and move series positions everywhere.
//
// A series value holds its head index (word 1, in elements) and its buffer's node (word 2). The
// head index may lie past the tail after the buffer shrank: readers clamp it.
//
// Every action that modifies its series notifies the series' owner (runtime/ownership.hpp); the
// owner's handler may run any code, so each action re-reads its buffer and re-clamps every count
// and position after each notification.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::series {

// --- Kinds of series
inline bool any_block(uint32_t type) {
    return type == TYPE_BLOCK || type == TYPE_PAREN || type == TYPE_HASH ||
           (type >= TYPE_PATH && type <= TYPE_GET_PATH);
}
inline bool any_string(uint32_t type) {
    return type == TYPE_STRING || type == TYPE_FILE || type == TYPE_URL || type == TYPE_TAG ||
           type == TYPE_EMAIL || type == TYPE_REF;
}
inline bool is_series(uint32_t type) {
    return any_block(type) || any_string(type) || type == TYPE_BINARY || type == TYPE_VECTOR ||
           type == TYPE_IMAGE;
}

// A refinement argument cell reached a slot. An absent one is a null pointer, from the generic
// entries as from runtime callers: an address test against the arguments base would take a cell
// of an outer call, passed on by a runtime caller, for an absent one.
inline bool given(const Cell* arg) { return arg != nullptr; }

// The refinements named by invalid-refine-arg.
enum class Refinement : uint8_t { part, skip, compare };
// Raises script invalid-refine-arg with the refinement and its argument.
[[noreturn]] void fire_refine_arg(Refinement which, const Cell* arg);

// --- Storage helpers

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

// --- Positions (no allocation)

// The element width of the value's buffer.
inline uint32_t unit(const Cell* s) { return unit_of(buffer_of(s->w2)); }
// Elements of the whole buffer, head index ignored.
uint32_t length_from_start(const Cell* s);
// True when the head index reaches or passes the tail.
bool at_tail(const Cell* s);
// Moves the head index by n when the new position is still within the tail (at most at it);
// answers true when the new position, moved or not, is at or past the tail.
bool skip_head(Cell* s, int32_t n);
// The new head index for at (mode 1) or skip (mode 0) of the series at the arguments base by the
// offset in the next cell, clamped to 0..length; script invalid-arg when the offset is not an
// integer!.
uint32_t compute_position(int32_t mode);
// Elements from the head index (or, with from_start, from the buffer start) to the tail; a head
// index past the tail is pulled back to it (word 1 rewritten) and 0 answered.
uint32_t length_from_head(Cell* s, bool from_start = false);

// --- Range removal shared by remove, take and the block actions: drops count elements from
// index first (both within the tail), keeping a hash! index in step.
void cut_range(const Cell* s, uint32_t first, uint32_t count);

// --- Actions (slots of series!). Series arguments must be cells that stay put (data stack,
// Rooted, root block): they are re-read after every allocation.
void at();
void back();
void head();
void next();
void skip();
void tail();
void head_q();
void index_q();
void tail_q();
int32_t length_q(Cell* s);
Cell* pick(Cell* s, int32_t index, Cell* index_cell);
// With seed the generator is seeded from the bytes from the position; with only one element
// from the position is picked; otherwise the elements from the position are shuffled in place.
void random(Cell* s, bool seed, bool secure, bool only);
Cell* poke(Cell* s, int32_t index, Cell* value, Cell* index_cell);
void clear(Cell* s);
Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
Cell* move(Cell* origin, Cell* target, Cell* part);
void remove(Cell* s, Cell* part, Cell* key);
void reverse(Cell* s, Cell* part, Cell* skip);
Cell* take(Cell* s, Cell* part, bool deep, bool last);

// The range take works on, worked out and announced to the owner (`take`), re-clamped after the
// notification. `none` when the position holds no element; otherwise count may be 0.
struct TakeRange {
    bool none;
    bool owned;
    uint32_t start;
    uint32_t count;
};
TakeRange take_range(Cell* s, Cell* part, bool last);
// Removes the range from the series and tells the owner (`taken`) when it was notified before.
void take_finish(Cell* s, const TakeRange& r);

// Registers series! (before block!, string! and image!).
void init();

}  // namespace zem::series
