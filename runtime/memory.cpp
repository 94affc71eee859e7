/*
 * Carves the arena into page-rounded blocks, the blocks into node, series and big frames, and the
 * frames into series buffers. A series request tries the frames at hand first, then a collection,
 * and only then asks the platform for a new block through take_block. The frame lists hang on one
 * shared record, which init must set up before the first allocation. A buffer allocation may run a
 * collection that moves buffers, so code that holds an offset across one reads it again through
 * the node. Platform failures turn into language errors, except in the forms that answer 0 or
 * null.
 */
#include "runtime/memory.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include "runtime/cell.hpp"
#include "runtime/collector.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/throw.hpp"

#ifdef ZEM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace zem {

// Null until init has reserved the arena; free_virtual tests for that before it compares
// addresses.
uint8_t* arena_base = nullptr;

namespace memory {

Record record;

namespace {

// The limit itself is allowed. At 2^31 bytes the 24 bytes of overhead still fit, so the 32-bit
// sums made from a checked size cannot wrap.
constexpr uint64_t MAX_SERIES_BYTES = 1ull << 31;
constexpr uint32_t TRACKED_HEADER = 16;  // what a fixed buffer would cost in the tracked heap

// Fixed buffers are bumped from the fixed region and never given back.
Off fixed_next = platform::FIXED_REGION;
std::vector<Off> fixed_list;

// Gives 16 for 1, 16 for 16 and 32 for 17.
uint64_t round16(uint64_t n) { return (n + 15) & ~uint64_t(15); }

// Runs a platform operation; its failure codes become the language error `id`.
template <class F>
void vmem_call(ErrorId id, F&& op) {
    // The answer is 0 when op ran to its end, otherwise the code it threw. Only codes from
    // THROW_VMEM_FREE to THROW_VMEM are turned into `id`; any other is thrown on unchanged.
    uint32_t code = catch_region(THROW_VMEM, op);
    if (code == 0) return;
    if (code >= THROW_VMEM_FREE && code <= THROW_VMEM) {
        runtime::thrown = 0;
        fire(id);
    }
    re_throw();
}

// Bytes of a series of count elements of unit, rounded to 16; refuses what 32 bits cannot hold.
uint32_t series_size(int64_t count, uint32_t unit) {
    assert(unit == 1 || unit == 2 || unit == 4 || unit == 8 || unit == 16);
    // The count is tested alone first, which keeps the 64-bit product from wrapping: at most 2^31
    // times 16. Three elements of 4 bytes make 12 bytes, answered as 16; a count of 0 answers 0.
    if (count < 0 || uint64_t(count) > MAX_SERIES_BYTES || uint64_t(count) * unit > MAX_SERIES_BYTES)
        fire(ErrorId::internal_no_memory);
    return uint32_t(round16(uint64_t(count) * unit));
}

// The comparison is strict, so a frame is never filled to its last byte: with 40 bytes left a need
// of 40 is refused. The sum is taken in 64 bits because free + need may pass 2^32.
bool fits(const SeriesFrame* f, uint32_t need) { return uint64_t(f->free) + need < f->end; }

using collector::NodesPinned;

// Ties buffer and node to each other. Taking a node may add a node frame but starts no collection,
// so the buffer offset passed in is still good afterwards.
Off link_node(Off buffer) {
    Off node = alloc_node();
    *at<Off>(node) = buffer;
    at<SeriesBuffer>(buffer)->node = node;
    return node;
}

// Takes the new buffer for `b`; `b` is updated to where the old buffer lies afterwards, since
// taking memory may move it.
Off expand(Off& b, int64_t new_size) {
    // Moves only the node, the flags and the tail distance to the new buffer. The elements are
    // left to the caller, which needs `b` to find them.
    SeriesBuffer* old = at<SeriesBuffer>(b);
    assert(!(old->flags & SERIES_FIXED));
    uint32_t unit = unit_of(old);
    // With an old size of 64, a new_size of 0 asks for 128 and a new_size of 32 is raised to 64.
    // Doubling an empty buffer gives 0, which raises no-memory just as a negative size does.
    int64_t n = new_size == 0 ? 2 * int64_t(old->size) : new_size;
    if (n <= 0) fire(ErrorId::internal_no_memory);
    // The content is copied whole, so the new buffer is never smaller than the old one.
    if (n < int64_t(old->size)) n = old->size;
    // Read before the allocation: the node is the one way back to the old buffer if a collection
    // moves it.
    Off node = old->node;
    assert(node);
    Off nb;
    {
        // Buffers may move during this allocation, but the local `node` is used after it, so nodes
        // must stay where they are.
        NodesPinned pinned;
        nb = alloc_series_buffer(n / unit, unit, 0);
    }
    b = *at<Off>(node);
    old = at<SeriesBuffer>(b);
    SeriesBuffer* fresh = at<SeriesBuffer>(nb);
    // The element width and the other properties come from the old buffer. SERIES_BIG is added
    // from the new one, since the larger size may have put it in a big frame.
    fresh->flags = old->flags | (fresh->flags & SERIES_BIG);
    fresh->node = node;
    fresh->tail = fresh->head + (old->tail - old->head);
    *at<Off>(node) = nb;
    // From here no node leads to the old buffer, yet its size and head stay valid for the caller's
    // copy.
    old->node = 0;
    old->flags &= ~SERIES_IN_USE;
    return nb;
}

// In the sanitizer build the elements of a buffer an expansion replaced are poisoned at once: a
// pointer kept into it fails at its next use instead of reading the old content until the next
// collection. The header stays readable for the collector's walk.
void retire(Off old) {
#ifdef ZEM_ASAN
    poison(at(data_of(old)), at(data_of(old) + at<SeriesBuffer>(old)->size));
#else
    (void)old;
#endif
}

template <class F>
void with_collection_off(F&& body) {
    collector::CollectionOff off;
    body();
}

// --- quarantine ---

struct Vacated {
    // Offset of the size word, four bytes before the address the user of the block held.
    Off block;
    uint64_t size;
    uint32_t stamp;  // collector::cycles when it was given back
};
std::deque<Vacated> quarantined;  // oldest first
// The same blocks as in the queue, kept for finding a block that is given back twice without a
// walk.
std::set<Off> quarantined_blocks;
uint64_t quarantined_bytes = 0;
// Past this much address space the oldest blocks go back early: the arena is 4 GiB.
constexpr uint64_t QUARANTINE_LIMIT = 1ull << 30;

// Does not touch record.used, which quarantine already reduced when the block went in.
void release_oldest() {
    Vacated v = quarantined.front();
    quarantined.pop_front();
    quarantined_blocks.erase(v.block);
    quarantined_bytes -= v.size;
    vmem_call(ErrorId::internal_wrong_mem, [&] { platform::free_virtual(v.block); });
    unpoison(at(v.block), at(v.block) + v.size);
}

// Answers whether anything was given back, which tells take_block if a second try is worthwhile.
bool release_all() {
    if (quarantined.empty()) return false;
    while (!quarantined.empty()) release_oldest();
    return true;
}

// Decommits the block's pages and keeps its run; the accounting treats it as given back.
void quarantine(Off block) {
    // A length of 0 means that no run starts at this offset. That, and a block already held here,
    // raises wrong-mem before any of the counts change.
    uint64_t size = platform::run_length(block);
    if (!size || quarantined_blocks.count(block)) fire(ErrorId::internal_wrong_mem);
    vmem_call(ErrorId::internal_wrong_mem, [&] { platform::decommit_virtual(block, size); });
    record.used -= size;
    quarantined.push_back(Vacated{block, size, collector::cycles});
    quarantined_blocks.insert(block);
    // The total includes the new block, so a single block larger than the limit pushes out
    // everything older and then itself.
    quarantined_bytes += size;
#ifdef ZEM_ASAN
    ASAN_POISON_MEMORY_REGION(at(block), size_t(size));
#endif
    while (quarantined_bytes > QUARANTINE_LIMIT) release_oldest();
}

// A block of virtual memory with its size word; 0 when `may_fail` and the arena has no room (a
// quarantine holding address space gives it back first).
Off take_block(int64_t size, bool may_fail) {
    // The range check comes before the casts, so a negative or huge size never reaches the
    // platform as a wrapped number.
    if (size < 0 || uint64_t(size) > platform::RUNS_END) {
        if (may_fail) return 0;
        fire(ErrorId::internal_no_memory);
    }
    // Runs at most twice: the second round comes only after an allocation failure for which the
    // quarantine had something to give back.
    for (bool retried = false;; retried = true) {
        Off block = 0;
        uint32_t code = catch_region(THROW_VMEM, [&] { block = platform::alloc_virtual(uint64_t(size) + 4); });
        if (code == 0) {
            // The size word counts towards the pages: with 4096-byte pages, a size of 5000 becomes
            // 5004 and is held as 8192.
            uint32_t rounded = uint32_t((uint64_t(size) + 4 + platform::page_size - 1) / platform::page_size *
                                        platform::page_size);
            record.used += rounded;
            *at<uint32_t>(block) = rounded;
            // The caller's address starts after the size word; free_virtual steps back by the same
            // four bytes.
            return block + 4;
        }
        // Codes below the platform's range are not about memory and pass through, even when
        // may_fail is set.
        if (code < THROW_VMEM_FREE) re_throw();
        runtime::thrown = 0;
        if (!retried && code == THROW_VMEM_ALLOC && release_all()) continue;
        if (may_fail) return 0;
        fire(ErrorId::internal_no_memory);
    }
}

Off link_node_frame(Off f, uint32_t node_count) {
    NodeFrame* nf = at<NodeFrame>(f);
    *nf = NodeFrame{};
    nf->node_count = node_count;
    nf->cycle_stamp = collector::cycles;
    Off first = f + sizeof(NodeFrame);
    Off* nodes = at<Off>(first);
    // Each free node holds the offset of the next, and the last holds 0. Three nodes link as
    // first, first + 4, first + 8, 0. Writing i + 1 on the left keeps a count of 0 from wrapping.
    for (uint32_t i = 0; i + 1 < node_count; i++) nodes[i] = first + 4 * (i + 1);
    if (node_count) nodes[node_count - 1] = 0;
    nf->free_list = node_count ? first : 0;
    // New node frames go to the end of the list; the very first one also becomes the current
    // frame.
    nf->previous = record.node_frames_tail;
    if (record.node_frames_tail)
        at<NodeFrame>(record.node_frames_tail)->next = f;
    else
        record.node_frames = record.current_node_frame = f;
    record.node_frames_tail = f;
    return f;
}

// Keeps the list sorted by address, which is what lets find_series_frame answer the lowest frame
// that fits.
Off link_series_frame(Off f, uint32_t payload) {
    SeriesFrame* sf = at<SeriesFrame>(f);
    sf->size = payload + sizeof(SeriesFrame);
    sf->free = f + sizeof(SeriesFrame);
    sf->end = f + sf->size;
    if (!record.series_frames) {
        sf->next = sf->previous = 0;
        record.series_frames = record.series_frames_tail = record.current_series_frame = f;
    } else if (f < record.series_frames) {
        sf->previous = 0;
        sf->next = record.series_frames;
        at<SeriesFrame>(record.series_frames)->previous = f;
        record.series_frames = f;
    } else {
        // Stops at the last frame below f. With frames at 100 and 300 and f at 200, it stops at
        // 100 and f goes between the two.
        Off after = record.series_frames;
        while (at<SeriesFrame>(after)->next && at<SeriesFrame>(after)->next < f) after = at<SeriesFrame>(after)->next;
        SeriesFrame* a = at<SeriesFrame>(after);
        sf->previous = after;
        sf->next = a->next;
        if (a->next)
            at<SeriesFrame>(a->next)->previous = f;
        else
            record.series_frames_tail = f;
        a->next = f;
    }
    return f;
}

// Appends the frame and answers the offset of the buffer inside it. `need` already includes the
// buffer's header and gap but not the frame's own header.
Off link_big(Off f, uint64_t need) {
    BigFrame* bf = at<BigFrame>(f);
    bf->next = 0;
    bf->zero = 0;
    bf->size = uint32_t(need);
    if (!record.big_frames) {
        record.big_frames = f;
    } else {
        Off last = record.big_frames;
        while (at<BigFrame>(last)->next) last = at<BigFrame>(last)->next;
        at<BigFrame>(last)->next = f;
    }
    return f + sizeof(BigFrame);
}

}  // namespace

void init() {
    // Nothing can run without the arena, and no error can be raised before it exists: a process
    // whose address space is limited below it (ulimit -v) says why in one line and ends.
    if (catch_region(THROW_VMEM, [] { arena_base = platform::reserve_arena(); }) != 0) {
        std::fputs("*** Cannot start: the 4 GiB of address space the runtime needs could not be "
                   "reserved (see ulimit -v)\n", stderr);
        std::exit(1);
    }
    // Every list starts empty, so the first allocation of each kind makes its own frame.
    record = Record{};
    record.initial_frame_size = 0x100000;
    record.max_frame_size = 0x200000;
    record.frame_size = record.initial_frame_size;
    collector::init_dead_node_list();
}

uint8_t* alloc_virtual(int64_t size) { return at(take_block(size, false)); }

uint8_t* try_alloc_virtual(int64_t size) {
    Off block = take_block(size, true);
    // Offset 0 must become a null pointer here, because at(0) would be the arena's base.
    return block ? at(block) : nullptr;
}

uint8_t* reserve_virtual(int64_t size) {
    if (size < 0 || uint64_t(size) > platform::RUNS_END) fire(ErrorId::internal_no_memory);
    Off block = 0;
    vmem_call(ErrorId::internal_no_memory, [&] { block = platform::reserve_virtual(uint64_t(size) + 4); });
    uint32_t rounded = uint32_t((uint64_t(size) + 4 + platform::page_size - 1) / platform::page_size *
                                platform::page_size);
    // The whole reservation counts as used although most of it is not committed yet; for that
    // reason commit_virtual leaves the count alone.
    record.used += rounded;
    *at<uint32_t>(block) = rounded;
    return at(block + 4);
}

void commit_virtual(uint8_t* address, int64_t size) {
    if (size < 0) fire(ErrorId::internal_no_memory);
    vmem_call(ErrorId::internal_no_memory, [&] { platform::commit_virtual(off_of(address), uint64_t(size)); });
}

void free_virtual(void* address) {
    auto* p = static_cast<uint8_t*>(address);
    // Null and addresses outside the run area raise wrong-mem instead of being ignored. The test
    // comes before off_of, which would cut a foreign pointer down to a plausible 32-bit offset.
    if (!arena_base || p < arena_base + platform::RUNS_START || p >= arena_base + platform::RUNS_END)
        fire(ErrorId::internal_wrong_mem);
    Off block = off_of(p) - 4;
    // The setting is both the switch and the number of collections a block is kept for.
    if (collector::stress.quarantine) {
        quarantine(block);
        return;
    }
    uint64_t size = 0;
    vmem_call(ErrorId::internal_wrong_mem, [&] { size = platform::free_virtual(block); });
    // The amount comes from the platform, not from the size word, which the block's user could
    // have overwritten.
    record.used -= size;
    // The pages may come back as any kind of block.
    unpoison(at(block), at(block) + size);
}

void age_quarantine() {
    // With keep at 2, a block stamped 5 goes back once cycles reaches 8. The queue is oldest
    // first, so the walk can stop at the first block that stays, and the unsigned difference holds
    // when the counter wraps.
    const uint32_t keep = collector::stress.quarantine;
    while (!quarantined.empty() && collector::cycles - quarantined.front().stamp > keep) release_oldest();
}

void release_quarantine() { release_all(); }

// --- nodes ---

Off alloc_node_frame(uint32_t node_count) {
    return link_node_frame(take_block(int64_t(node_count) * 4 + sizeof(NodeFrame), false), node_count);
}

Off try_alloc_node_frame(uint32_t node_count) {
    Off f = take_block(int64_t(node_count) * 4 + sizeof(NodeFrame), true);
    return f ? link_node_frame(f, node_count) : 0;
}

Off alloc_node() {
    Off f = record.current_node_frame;
    // The current frame is tried first to avoid a walk; only when it is full is the list searched
    // from its start.
    if (!f || !at<NodeFrame>(f)->free_list) {
        f = 0;
        for (Off g = record.node_frames; g; g = at<NodeFrame>(g)->next) {
            const NodeFrame* nf = at<NodeFrame>(g);
            // A frame marked for release is returned at the next housekeeping whatever its count,
            // so a node taken from it here would be lost.
            if (nf->free_list && !nf->release) {
                f = g;
                break;
            }
        }
        if (!f) f = alloc_node_frame(NODE_FRAME_NODES);
        record.current_node_frame = f;
    }
    NodeFrame* nf = at<NodeFrame>(f);
    Off node = nf->free_list;
    // The node's own word is the link to the next free one, so it must be read before it is
    // cleared.
    nf->free_list = *at<Off>(node);
    *at<Off>(node) = 0;
    nf->used++;
    return node;
}

// The caller must name the frame that holds the node, as nothing here checks it. The node goes to
// the front of the free list and is the next one handed out from that frame.
void free_node(Off frame, Off node) {
    NodeFrame* nf = at<NodeFrame>(frame);
    *at<Off>(node) = nf->free_list;
    nf->free_list = node;
    nf->used--;
}

void release_node_frames() {
    bool current_found = false;
    for (Off f = record.node_frames; f;) {
        NodeFrame* nf = at<NodeFrame>(f);
        // Saved first, because the frame may be gone by the end of this round.
        Off next = nf->next;
        if (nf->used == 0 || nf->release) {
            if (nf->previous)
                at<NodeFrame>(nf->previous)->next = nf->next;
            else
                record.node_frames = nf->next;
            if (nf->next)
                at<NodeFrame>(nf->next)->previous = nf->previous;
            else
                record.node_frames_tail = nf->previous;
            // Runs after the tail is corrected, so the current frame cannot be left pointing at f.
            // It becomes 0 when the list is empty, and alloc_node then makes a frame.
            if (record.current_node_frame == f) record.current_node_frame = record.node_frames_tail;
            free_virtual(at(f));
        } else {
            // The first surviving frame with a free node becomes current, which fills the early
            // frames before later ones.
            if (!current_found && nf->used < nf->node_count) {
                record.current_node_frame = f;
                current_found = true;
            }
            // Starting from 0, two passes without a change and then one with a change give 1, 3
            // and 6.
            nf->history = (nf->history << 1) | (nf->used == nf->used_at_check ? 1u : 0u);
            nf->used_at_check = nf->used;
        }
        f = next;
    }
}

// --- frames ---

namespace {

// The payload of the next series frame; each one doubles it up to the largest.
uint32_t next_frame_payload() {
    // Answers the present value and grows it for the following call: after init the first frame
    // gets 0x100000 bytes and the second 0x200000.
    uint32_t payload = record.frame_size;
    if (payload < record.max_frame_size) {
        uint64_t doubled = uint64_t(record.frame_size) * 2;
        record.frame_size = uint32_t(doubled < record.max_frame_size ? doubled : record.max_frame_size);
    }
    return payload;
}

}  // namespace

Off alloc_series_frame() {
    const uint32_t payload = next_frame_payload();
    return link_series_frame(take_block(int64_t(payload) + sizeof(SeriesFrame), false), payload);
}

// Takes the payload from the caller and leaves record.frame_size alone, so the caller has to step
// it.
Off try_alloc_series_frame(uint32_t payload) {
    Off f = take_block(int64_t(payload) + sizeof(SeriesFrame), true);
    return f ? link_series_frame(f, payload) : 0;
}

Off find_series_frame(uint32_t bytes) {
    for (Off f = record.series_frames; f; f = at<SeriesFrame>(f)->next)
        if (fits(at<SeriesFrame>(f), bytes)) return f;
    return 0;
}

void unlink_series_frame(Off f) {
    SeriesFrame* sf = at<SeriesFrame>(f);
    if (sf->previous)
        at<SeriesFrame>(sf->previous)->next = sf->next;
    else
        record.series_frames = sf->next;
    if (sf->next)
        at<SeriesFrame>(sf->next)->previous = sf->previous;
    else
        record.series_frames_tail = sf->previous;
    // The fallback may be 0, which alloc_series_buffer treats as having no current frame. The
    // block is freed last, since the links are read from inside it.
    if (record.current_series_frame == f) record.current_series_frame = record.series_frames_tail;
    free_virtual(at(f));
}

Off alloc_big(uint64_t need) { return link_big(take_block(int64_t(need) + sizeof(BigFrame), false), need); }

Off try_alloc_big(uint64_t need) {
    Off f = take_block(int64_t(need) + sizeof(BigFrame), true);
    return f ? link_big(f, need) : 0;
}

void sweep_big_frames() {
    // Points at whichever word leads to the present frame, the list head or a `next` field, so
    // removal needs no previous frame.
    Off* link = &record.big_frames;
    while (Off f = *link) {
        BigFrame* bf = at<BigFrame>(f);
        SeriesBuffer* b = at<SeriesBuffer>(f + sizeof(BigFrame));
        // Must run after marking: an unmarked buffer is taken as dead. Clearing the mark readies a
        // survivor for the next collection.
        if (b->flags & SERIES_MARK) {
            b->flags &= ~SERIES_MARK;
            link = &bf->next;
        } else {
            // Queued before the frame is freed, because the node offset is read from the buffer
            // inside it.
            collector::queue_dead_node(b->node);
            *link = bf->next;
            free_virtual(at(f));
        }
    }
}

// Reads each `next` before the frame that holds it goes. Fixed buffers are not on these lists and
// stay.
void free_all() {
    for (Off f = record.node_frames; f;) {
        Off next = at<NodeFrame>(f)->next;
        free_virtual(at(f));
        f = next;
    }
    for (Off f = record.series_frames; f;) {
        Off next = at<SeriesFrame>(f)->next;
        free_virtual(at(f));
        f = next;
    }
    for (Off f = record.big_frames; f;) {
        Off next = at<BigFrame>(f)->next;
        free_virtual(at(f));
        f = next;
    }
    record.node_frames = record.node_frames_tail = record.current_node_frame = 0;
    record.series_frames = record.series_frames_tail = record.current_series_frame = 0;
    record.big_frames = 0;
}

// --- series ---

namespace {

// The arena is full: a collection out of turn may give back enough (what an error just left
// behind, say) before no-memory is raised. False when none may run now.
bool collect_for_room() {
    // The second test keeps an allocation made by the collector itself from starting another
    // collection.
    if (!collector::active || collector::running) return false;
    collector::collect();
    return true;
}

}  // namespace

Off alloc_series_buffer(int64_t count, uint32_t unit, uint32_t head_offset) {
    uint32_t size = series_size(count, unit);
    assert(head_offset <= size);
    uint32_t need = size + SERIES_OVERHEAD;
    collector::allocation_point();
    Off b;
    uint32_t big = 0;
    // With a limit of 0x200000, a size of 2097120 needs 2097144 and still fits an empty largest
    // frame. A size of 2097136 needs 2097160 and gets a big frame.
    if (need >= record.max_frame_size) {
        collector::collect_if_due();
        b = try_alloc_big(need);
        if (!b && collect_for_room()) b = try_alloc_big(need);
        if (!b) b = alloc_big(need);  // raises no-memory
        big = SERIES_BIG;
    } else {
        Off f = record.current_series_frame;
        // The order is the current frame, then the lowest one that fits, then a collection if due
        // and another search, and last a new frame.
        if (!f || !fits(at<SeriesFrame>(f), need)) {
            f = find_series_frame(need);
            if (!f) {
                collector::collect_if_due();
                f = find_series_frame(need);
                // After the collection a fit alone is not enough: a frame with 1000 bytes left is
                // passed over even for a need of 40, so that the next few requests do not search
                // again.
                if (!f || at<SeriesFrame>(f)->end - at<SeriesFrame>(f)->free < FRAME_ROOM_RULE) {
                    // Makes sure the new frame can hold the request: a need of 1500000 would not
                    // fit a payload of 0x100000.
                    if (need >= record.frame_size) record.frame_size = record.max_frame_size;
                    // A frame with little room left still serves when no new one can be had.
                    Off fresh = try_alloc_series_frame(next_frame_payload());
                    // Collects out of turn only when there is neither a new frame nor an old one
                    // that fits.
                    if (!fresh && !f && collect_for_room()) {
                        f = find_series_frame(need);
                        if (!f) fresh = try_alloc_series_frame(next_frame_payload());
                    }
                    if (fresh) f = fresh;
                    if (!f) f = alloc_series_frame();  // raises no-memory
                }
            }
            record.current_series_frame = f;
        }
        SeriesFrame* sf = at<SeriesFrame>(f);
        b = sf->free;
        sf->free += need;
        unpoison(at(b), at(b + need));  // the collector may have poisoned it when it was vacated
    }
    SeriesBuffer* h = at<SeriesBuffer>(b);
    h->flags = unit | SERIES_IN_USE | SERIES_MADE | big;
    // The buffer has no owner until link_node or expand gives it one, and both do so before
    // anything else can start a collection.
    h->node = 0;
    h->size = size;
    // Head and tail are equal, so the series starts empty; head_offset leaves room for elements to
    // be put in front.
    h->head = h->tail = data_of(b) + head_offset;
    collector::allocated += need;
    return b;
}

Off alloc_series(int64_t count, uint32_t unit, uint32_t head_offset) {
    return link_node(alloc_series_buffer(count, unit, head_offset));
}

Off alloc_fixed_series(int64_t count, uint32_t unit, uint32_t head_offset) {
    uint32_t size = series_size(count, unit);
    assert(head_offset <= size);
    uint64_t bytes = uint64_t(size) + sizeof(SeriesBuffer);
    Off b = fixed_next;
    if (uint64_t(b) + bytes > uint64_t(platform::FIXED_REGION) + platform::FIXED_REGION_SIZE)
        fire(ErrorId::internal_no_memory);
    // Committed before fixed_next moves, so a failure leaves the region's position as it was.
    vmem_call(ErrorId::internal_no_memory, [&] { platform::commit_virtual(b, bytes); });
    // A size of 32 takes 52 bytes with its header, and the next buffer starts 64 bytes on.
    fixed_next = Off(round16(b + bytes));
    SeriesBuffer* h = at<SeriesBuffer>(b);
    h->flags = unit | SERIES_IN_USE | SERIES_FIXED | SERIES_MADE;
    h->node = 0;
    h->size = size;
    h->head = h->tail = data_of(b) + head_offset;
    fixed_list.push_back(b);
    return link_node(b);
}

Off alloc_cells(int64_t count) { return alloc_series(count, sizeof(Cell), 0); }

Off alloc_unset_cells(int64_t count) {
    Off node = alloc_cells(count);
    SeriesBuffer* b = buffer_of(node);
    Cell* c = at<Cell>(b->head);
    // Fills the whole capacity but leaves the tail at the head, so the series still counts as
    // empty.
    for (uint32_t i = 0; i < b->size / sizeof(Cell); i++) c[i] = Cell{TYPE_UNSET, 0, 0, 0};
    return node;
}

// At least 16 bytes, because expanding by doubling fails on a capacity of 0.
Off alloc_bytes(int64_t count) { return alloc_series(count == 0 ? 16 : count, 1, 0); }

Off alloc_units(int64_t count, uint32_t unit) {
    return alloc_series(count == 0 ? 16 / unit : count, unit, 0);
}

Off alloc_bytes_filled(int64_t count, uint8_t byte) {
    Off node = alloc_bytes(count);
    SeriesBuffer* b = buffer_of(node);
    // Covers the rounded capacity: a count of 20 gets 32 filled bytes.
    fill(at(b->head), at(b->head + b->size), byte);
    return node;
}

void set_series_flags(Off node, uint32_t bits) { buffer_of(node)->flags |= bits; }

Off expand_buffer(Off buffer, int64_t new_size) {
    Off nb = expand(buffer, new_size);
    retire(buffer);
    return nb;
}

Off expand_series(Off buffer, int64_t new_size) {
    Off nb = expand(buffer, new_size);
    // expand has updated `buffer`, so this is the old buffer's place even if the allocation moved
    // it.
    const SeriesBuffer* old = at<SeriesBuffer>(buffer);
    std::memcpy(at(at<SeriesBuffer>(nb)->head), at(old->head), old->size);
    // Must follow the copy, since in the sanitizer build it makes the old elements unreadable.
    retire(buffer);
    return nb;
}

Off expand_series_filled(Off buffer, int64_t new_size, uint8_t byte) {
    Off nb = expand_series(buffer, new_size);
    const SeriesBuffer* old = at<SeriesBuffer>(buffer);
    const SeriesBuffer* b = at<SeriesBuffer>(nb);
    fill(at(b->head + old->size), at(b->head + b->size), byte);
    return nb;
}

Off copy_series(Off buffer) {
    Off owner = at<SeriesBuffer>(buffer)->node;
    Off node;
    {
        NodesPinned pinned;
        // Made as plain bytes of the same capacity; the flags taken over below bring the real
        // element width.
        node = alloc_bytes(at<SeriesBuffer>(buffer)->size);
    }
    if (owner) buffer = *at<Off>(owner);  // the allocation may have moved it
    const SeriesBuffer* src = at<SeriesBuffer>(buffer);
    SeriesBuffer* dst = buffer_of(node);
    // Where the copy lives is its own: only the other flags are taken over.
    constexpr uint32_t placement = SERIES_BIG | SERIES_FIXED;
    dst->flags = (src->flags & ~placement) | (dst->flags & placement);
    dst->tail = dst->head + (src->tail - src->head);
    if (src->size) std::memcpy(at(dst->head), at(src->head), src->size);
    return node;
}

void fill(uint8_t* begin, uint8_t* end, uint8_t byte) {
    // An empty or reversed range writes nothing.
    if (end > begin) std::memset(begin, byte, size_t(end - begin));
}

const std::vector<Off>& fixed_buffers() { return fixed_list; }

void poison(uint8_t* begin, uint8_t* end) {
    if (end <= begin) return;
    unpoison(begin, end);  // part of it may be poisoned already (an expansion's leftover)
    std::memset(begin, 0xDB, size_t(end - begin));
#ifdef ZEM_ASAN
    ASAN_POISON_MEMORY_REGION(begin, size_t(end - begin));
#endif
}

// Lifts only the access ban: reused memory keeps its 0xDB bytes until someone writes to it.
void unpoison(uint8_t* begin, uint8_t* end) {
#ifdef ZEM_ASAN
    if (end > begin) ASAN_UNPOISON_MEMORY_REGION(begin, size_t(end - begin));
#else
    (void)begin;
    (void)end;
#endif
}

// --- statistics ---

double stats_in_use() {
    // Series frames count up to their free offset, so buffer headers and dead buffers not yet
    // collected are included.
    double total = 0;
    with_collection_off([&] {
        for (Off f = record.node_frames; f; f = at<NodeFrame>(f)->next) total += double(at<NodeFrame>(f)->used) * 4;
        for (Off f = record.series_frames; f; f = at<SeriesFrame>(f)->next)
            total += double(at<SeriesFrame>(f)->free - (f + sizeof(SeriesFrame)));
        for (Off f = record.big_frames; f; f = at<BigFrame>(f)->next) total += double(at<BigFrame>(f)->size);
    });
    return total;
}

StatsDetail stats_detail() {
    StatsDetail d{};
    with_collection_off([&] {
        double frames = 0;
        for (Off f = record.node_frames; f; f = at<NodeFrame>(f)->next) {
            const NodeFrame* nf = at<NodeFrame>(f);
            d.node_frames.push_back({nf->node_count - nf->used, nf->used, nf->node_count});
            frames += double(nf->node_count) * 4 + sizeof(NodeFrame);
        }
        for (Off f = record.series_frames; f; f = at<SeriesFrame>(f)->next) {
            const SeriesFrame* sf = at<SeriesFrame>(f);
            Off data = f + sizeof(SeriesFrame);
            d.series_frames.push_back({sf->end - sf->free, sf->free - data, sf->end - data});
            // This size already includes the frame header, unlike the node and big frames, where
            // it is added.
            frames += sf->size;
        }
        for (Off f = record.big_frames; f; f = at<BigFrame>(f)->next) {
            d.big_frames.push_back(at<BigFrame>(f)->size);
            frames += double(at<BigFrame>(f)->size) + sizeof(BigFrame);
        }
        // Fixed buffers count as the tracked-heap blocks they would otherwise be.
        double heap = 0;
        for (auto* t = runtime::tracked.head; t; t = t->next) heap += double(t->size) + TRACKED_HEADER;
        for (Off b : fixed_list) heap += double(at<SeriesBuffer>(b)->size) + sizeof(SeriesBuffer) + TRACKED_HEADER;
        d.reserved_total = frames + heap;
        d.heap_total = heap;
    });
    return d;
}

}  // namespace memory
}  // namespace zem
