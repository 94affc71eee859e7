// The memory manager: node frames, series frames, big frames and series buffers, all inside the
// arena (runtime/platform/vmem.hpp) and reached through 32-bit offsets.
//
// A series value holds a node; the node holds the offset of its buffer's header; the header holds
// the offsets of the elements. Buffers move at any allocation (the collector slides them
// together), so never keep a pointer into one across anything that may allocate: keep the node
// and re-derive. Fixed buffers (data stack, call frames, root block) never move.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "runtime/platform/vmem.hpp"

namespace zem {

extern uint8_t* arena_base;

template <class T = uint8_t>
inline T* at(Off o) {
    return reinterpret_cast<T*>(arena_base + o);
}
inline Off off_of(const void* p) {
    return static_cast<Off>(static_cast<const uint8_t*>(p) - arena_base);
}

// Series buffer header (20 bytes); the elements follow, then a 4-byte gap.
struct SeriesBuffer {
    uint32_t flags;
    Off node;       // 0 once an expansion replaced this buffer
    uint32_t size;  // capacity in bytes, a multiple of 16
    Off head;       // first element
    Off tail;       // just past the last element in use
};
static_assert(sizeof(SeriesBuffer) == 20);

enum SeriesFlags : uint32_t {
    SERIES_UNIT_MASK = 0x1Fu,  // element width in bytes: 1, 2, 4 or 16
    SERIES_IN_USE = 0x80000000u,
    SERIES_MADE = 0x20000000u,  // set on every buffer when it is made
    SERIES_MARK = 0x08000000u,  // collector mark
    SERIES_BIG = 0x01000000u,
    SERIES_FIXED = 0x00100000u,
    SERIES_OWNED = 0x00020000u,
    SERIES_LIBRARY = 0x00040000u,  // a block of a library function's body (kept by moves, not copies)
};

// Node frame: 36-byte header, then `node_count` 4-byte nodes.
struct NodeFrame {
    Off next;
    Off previous;
    uint32_t node_count;
    Off free_list;  // first free node, 0 when full
    uint32_t used;
    uint32_t cycle_stamp;
    uint32_t used_at_check;
    uint32_t history;  // newest housekeeping pass in bit 0: 1 when `used` had not changed
    uint32_t release;  // emptied by node compaction, to be returned at the next housekeeping
};
static_assert(sizeof(NodeFrame) == 36);

// Series frame: 20-byte header, then buffers packed one after another.
struct SeriesFrame {
    Off next;  // address order
    Off previous;
    uint32_t size;  // payload + 20
    Off free;       // first free byte
    Off end;        // just past the payload
};
static_assert(sizeof(SeriesFrame) == 20);

// Big frame: 12-byte header, then one buffer.
struct BigFrame {
    Off next;
    uint32_t zero;
    uint32_t size;  // the buffer's size + 24
};
static_assert(sizeof(BigFrame) == 12);

constexpr uint32_t NODE_FRAME_NODES = 10000;
constexpr uint32_t SERIES_OVERHEAD = 24;  // header + gap
constexpr uint32_t FRAME_ROOM_RULE = 52428;  // a frame with less free room is passed over after a collection

inline SeriesBuffer* buffer_of(Off node) { return at<SeriesBuffer>(*at<Off>(node)); }
inline uint32_t unit_of(const SeriesBuffer* b) { return b->flags & SERIES_UNIT_MASK; }
// First byte after the header: where the elements start when the head offset is 0.
inline Off data_of(Off buffer) { return buffer + sizeof(SeriesBuffer); }

namespace memory {

// The manager's one record.
struct Record {
    uint64_t used;  // bytes of virtual memory held through this layer, size words included
    Off node_frames;
    Off node_frames_tail;
    Off current_node_frame;
    Off series_frames;  // sorted by address
    Off current_series_frame;
    Off series_frames_tail;
    uint32_t initial_frame_size;
    uint32_t frame_size;  // payload of the next series frame
    uint32_t max_frame_size;  // also the need from which a buffer gets a big frame
    Off big_frames;
};
extern Record record;

// Start-up: reserves the arena (once per process) and resets the record. Makes no frame.
void init();

// Virtual-memory blocks inside the arena, with the page-rounded size in the word before the
// address. Work buffers that no cell refers to use these too. Fresh blocks are zero-filled.
uint8_t* alloc_virtual(int64_t size);
uint8_t* reserve_virtual(int64_t size);  // only the first page committed
void commit_virtual(uint8_t* address, int64_t size);
void free_virtual(void* address);
// As alloc_virtual, but null when the arena has no room: a collection takes its frames this way,
// since it must never raise.
uint8_t* try_alloc_virtual(int64_t size);

// Quarantine (ZEM_GC_QUARANTINE=N): a block given back stays out of reuse, its pages unreadable,
// through the next N collections, so a stale pointer into it faults instead of reading whatever
// was put there next. Without it a freed run goes straight back to first fit, and a buffer moved
// twice is back at its old address. Called at the end of every collection; the arena running out
// releases every quarantined block at once.
void age_quarantine();
void release_quarantine();  // every quarantined block back at once

// Nodes and frames. The try_ forms answer 0 when the arena has no room.
Off alloc_node_frame(uint32_t node_count);
Off try_alloc_node_frame(uint32_t node_count);
Off alloc_node();
void free_node(Off frame, Off node);
void release_node_frames();  // housekeeping at the end of a collection
Off alloc_series_frame();
Off try_alloc_series_frame(uint32_t payload);
Off find_series_frame(uint32_t bytes);  // first frame, in address order, with free + bytes < end
void unlink_series_frame(Off frame);     // unlinks and returns a frame (the collector's compaction)
Off alloc_big(uint64_t need);            // answers the buffer
Off try_alloc_big(uint64_t need);
void sweep_big_frames();
void free_all();

// Series. Counts and units are checked in 64 bits: a negative count or a size above 2^31 bytes
// raises internal no-memory.
Off alloc_series_buffer(int64_t count, uint32_t unit, uint32_t head_offset);  // buffer, no node
Off alloc_series(int64_t count, uint32_t unit, uint32_t head_offset);         // node
Off alloc_fixed_series(int64_t count, uint32_t unit, uint32_t head_offset);   // node
Off alloc_cells(int64_t count);
Off alloc_unset_cells(int64_t count);
Off alloc_bytes(int64_t count);
Off alloc_units(int64_t count, uint32_t unit);
Off alloc_bytes_filled(int64_t count, uint8_t byte);
void set_series_flags(Off node, uint32_t bits);
// New size in bytes, 0 for twice the present size. Answer the new buffer.
Off expand_buffer(Off buffer, int64_t new_size);
Off expand_series(Off buffer, int64_t new_size);
Off expand_series_filled(Off buffer, int64_t new_size, uint8_t byte);
Off copy_series(Off buffer);  // node
void fill(uint8_t* begin, uint8_t* end, uint8_t byte);

// Every fixed buffer made so far (the collector clears their marks; none is ever freed).
const std::vector<Off>& fixed_buffers();

// Vacated memory: filled with 0xDB and, in the sanitizer build, made unreadable until reused.
void poison(uint8_t* begin, uint8_t* end);
void unpoison(uint8_t* begin, uint8_t* end);

// Statistics. Collection is suspended while they are gathered.
double stats_in_use();  // bytes in use
struct StatsDetail {
    std::vector<std::array<uint32_t, 3>> node_frames;    // free nodes, used nodes, node count
    std::vector<std::array<uint32_t, 3>> series_frames;  // free bytes, used bytes, payload bytes
    std::vector<uint32_t> big_frames;                    // size words
    double reserved_total;  // frames and tracked heap, headers included
    double heap_total;      // tracked heap alone
};
StatsDetail stats_detail();

}  // namespace memory
}  // namespace zem
