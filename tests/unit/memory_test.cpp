/*
 * Checks the memory manager from the outside, through the offsets it returns and the fields of its
 * frames and buffers. An allocation returns a node, a 4-byte slot holding the offset of a buffer;
 * the buffer lies in a series frame, in a big frame of its own, or in the fixed region, and its
 * header points back to the node. The tests follow that chain through allocation, growth, copying,
 * sweeping and the statistics. They share the global `memory::record`, which the fixture saves,
 * replaces by an empty manager and puts back, so exact placements and sizes can be expected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "runtime/cell.hpp"
#include "runtime/collector.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/throw.hpp"

using namespace zem;

namespace {

constexpr uint32_t MB = 0x100000;

// Each test starts from a manager with no frame and leaves everything it made behind it freed,
// so other suites' frames are untouched. Runs given back go straight back to first fit: these
// tests place blocks exactly.
class Memory : public testing::Test {
protected:
    memory::Record saved{};
    uint32_t saved_quarantine = 0;
    // The record is copied before `init` starts an empty manager over it. The quarantine is set to
    // zero and emptied, since a run held back there could not be reused at once and the address
    // checks below would fail.
    void SetUp() override {
        saved = memory::record;
        saved_quarantine = collector::stress.quarantine;
        collector::stress.quarantine = 0;
        memory::release_quarantine();
        memory::init();
    }
    // `free_all` works on the test's own record, so it and the check on `used` must come before
    // the saved record returns. Restoring first would free the frames of other suites.
    void TearDown() override {
        memory::free_all();
        EXPECT_EQ(memory::record.used, 0u) << "every frame given back lowers `used` by what it raised";
        memory::record = saved;
        collector::stress.quarantine = saved_quarantine;
    }
    // Gives a table row its own empty manager, because the size of the next frame depends on the
    // frames already made. The saved record is not touched.
    void fresh() {
        memory::free_all();
        memory::init();
    }
};

// The error the body raised, or internal not-done when it raised nothing.
ErrorId raised(const std::function<void()>& body) {
    // A known value goes in first, so that an error left from an earlier call cannot pass for one
    // raised by this body.
    runtime::fired = ErrorId::internal_not_done;
    uint32_t code = catch_region(THROW_ANY, body);
    // Clears the caught throw so that the next body starts without one pending.
    runtime::thrown = 0;
    return code == THROW_ERROR ? runtime::fired : ErrorId::internal_not_done;
}
constexpr ErrorId NO_MEMORY = ErrorId::internal_no_memory;
constexpr ErrorId WRONG_MEM = ErrorId::internal_wrong_mem;

SeriesFrame* frame(Off f) { return at<SeriesFrame>(f); }
// Bytes a frame can hand out, its own header excluded.
uint32_t payload(Off f) { return frame(f)->end - (f + sizeof(SeriesFrame)); }

// The series frame holding buffer b, or 0.
Off frame_of(Off b) {
    // Only the list of series frames is walked, so a buffer in a big frame or in the fixed region
    // gives 0.
    for (Off f = memory::record.series_frames; f; f = frame(f)->next)
        if (b > f && b < frame(f)->end) return f;
    return 0;
}

}  // namespace

// Capacities round up to 16 bytes, and the byte and unit allocators give at least 16: 9 units of 2
// are 18 bytes and become 32. `alloc_series` with a count of 0 really has capacity 0.
TEST_F(Memory, BuffersAreSizedInSixteens) {
    struct Case {
        const char* what;
        std::function<Off()> make;
        uint32_t unit, size;
    } cases[] = {
        {"bytes 0", [] { return memory::alloc_bytes(0); }, 1, 16},
        {"bytes 1", [] { return memory::alloc_bytes(1); }, 1, 16},
        {"bytes 17", [] { return memory::alloc_bytes(17); }, 1, 32},
        {"units 0 of 2", [] { return memory::alloc_units(0, 2); }, 2, 16},
        {"units 0 of 4", [] { return memory::alloc_units(0, 4); }, 4, 16},
        {"units 9 of 2", [] { return memory::alloc_units(9, 2); }, 2, 32},
        {"cells 3", [] { return memory::alloc_cells(3); }, 16, 48},
        {"series 0 of 16", [] { return memory::alloc_series(0, 16, 0); }, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Off node = c.make();
        Off b = *at<Off>(node);
        const SeriesBuffer* h = at<SeriesBuffer>(b);
        EXPECT_EQ(h->size, c.size);
        // The unit size shares the flags word with the flag bits, so one comparison covers both.
        EXPECT_EQ(h->flags, c.unit | SERIES_IN_USE | SERIES_MADE);
        EXPECT_EQ(h->node, node);
        EXPECT_EQ(h->head, data_of(b));
        EXPECT_EQ(h->tail, h->head);
    }
    // Buffers follow each other with a 4-byte gap.
    Off a = *at<Off>(memory::alloc_bytes(40));
    Off b = *at<Off>(memory::alloc_bytes(1));
    // 40 bytes round up to 48, and the overhead of 24 is the 20-byte header plus the gap, so the
    // second buffer starts 72 bytes after the first.
    EXPECT_EQ(b, a + 48 + SERIES_OVERHEAD);

    // Five cells of 16 bytes make 80. The cells are initialised, yet the tail stays at the head:
    // the series has length 0 and the cells are only prepared capacity.
    Off unset = memory::alloc_unset_cells(5);
    const SeriesBuffer* h = buffer_of(unset);
    EXPECT_EQ(h->size, 80u);
    EXPECT_EQ(h->tail, h->head);
    for (uint32_t i = 0; i < 5; i++) {
        const Cell& c = at<Cell>(h->head)[i];
        EXPECT_EQ(c.header, uint32_t(TYPE_UNSET));
        EXPECT_EQ(c.w1 | c.w2 | c.w3, 0u);
    }
}

// What counts is the need, the capacity plus 24. A capacity of 2 MB - 16 needs 2 MB + 8, more than
// the largest series frame, and so gets a big frame.
TEST_F(Memory, SeriesFrameOrBigFrameByNeed) {
    struct Case {
        uint32_t size;
        bool big;
        uint32_t frame_payload;
    } cases[] = {
        {2 * MB - 32, false, 2 * MB},  // need 2 MB - 8: an empty 2 MB frame holds it
        {2 * MB - 16, true, 0},        // need 2 MB + 8
        {MB - 24, false, 2 * MB},      // a need of 1 MB while the next frame would be 1 MB
        {MB - 40, false, MB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Without this, rows would find the frames of earlier rows and the expected 1 MB or 2 MB
        // payloads would not hold.
        fresh();
        Off b = *at<Off>(memory::alloc_bytes(c.size));
        EXPECT_EQ(bool(at<SeriesBuffer>(b)->flags & SERIES_BIG), c.big);
        if (c.big) {
            // The big frame's header lies directly before its buffer. This is an assertion that
            // stops the test, since the next line reads through the same offset.
            ASSERT_EQ(memory::record.big_frames, b - sizeof(BigFrame));
            EXPECT_EQ(at<BigFrame>(memory::record.big_frames)->size, c.size + SERIES_OVERHEAD);
            // A big buffer must not create a series frame as a side effect.
            EXPECT_EQ(memory::record.series_frames, 0u);
        } else {
            ASSERT_EQ(frame_of(b), memory::record.series_frames);
            EXPECT_EQ(payload(frame_of(b)), c.frame_payload);
        }
    }
}

TEST_F(Memory, FirstFrameIsOneMegabyteAndFitIsStrict) {
    // After a 16-byte buffer (need 40) the first frame has 1 MB - 40 left.
    struct Case {
        // The first row rounds to itself and needs MB - 40, exactly what is left, and is still
        // refused. The second needs MB - 56, leaves 16 bytes over and stays in the first frame.
        uint32_t second;
        bool same_frame;
    } cases[] = {
        {MB - 40 - 24, false},  // would end exactly at the frame's end
        {MB - 40 - 24 - 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        fresh();
        Off a = *at<Off>(memory::alloc_bytes(16));
        Off first = frame_of(a);
        EXPECT_EQ(payload(first), MB);
        Off b = *at<Off>(memory::alloc_bytes(c.second));
        EXPECT_EQ(frame_of(b) == first, c.same_frame);
        if (!c.same_frame) {
            EXPECT_EQ(payload(frame_of(b)), 2 * MB);
            // The frame made for the refused request becomes the current one, so later allocations
            // start there.
            EXPECT_EQ(memory::record.current_series_frame, frame_of(b));
        }
    }
}

TEST_F(Memory, SeriesFramesStaySortedByAddress) {
    // A hole below every frame: the next frame lands there and becomes the first of the list.
    uint8_t* hole = memory::alloc_virtual(3 * MB);
    Off a = memory::alloc_series_frame();
    Off b = memory::alloc_series_frame();
    // Giving the low run back after a and b exist makes first fit choose it for the next frame,
    // which is what puts c below them.
    memory::free_virtual(hole);
    Off c = memory::alloc_series_frame();
    ASSERT_LT(c, a);
    EXPECT_EQ(memory::record.series_frames, c);
    EXPECT_EQ(memory::record.series_frames_tail, b);
    EXPECT_EQ(memory::record.current_series_frame, a);  // linking never changes the current frame
    Off prev = 0;
    // Checks the back links along with the order: every frame must name the one just visited, and
    // the first must name 0.
    for (Off f = memory::record.series_frames; f; f = frame(f)->next) {
        EXPECT_EQ(frame(f)->previous, prev);
        EXPECT_GT(f, prev);
        prev = f;
    }
    EXPECT_EQ(payload(a), MB);
    EXPECT_EQ(payload(b), 2 * MB);
    // Frame sizes go 1 MB, 2 MB and then stay at 2 MB.
    EXPECT_EQ(payload(c), 2 * MB);
}

TEST_F(Memory, ExpansionKeepsContentAndRetiresTheOldBuffer) {
    // 0 doubles; a size below the present one keeps the present one (the content is copied whole).
    struct Case {
        int64_t new_size;
        uint32_t expect_size;
        bool big;
    } cases[] = {{0, 64, false}, {100, 112, false}, {8, 32, false}, {2 * MB, 2 * MB, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.new_size);
        // 20 bytes give a capacity of 32, the base for the table: doubling gives 64, 100 rounds to
        // 112, and 8 keeps 32.
        Off node = memory::alloc_bytes(20);
        // Set by hand to show that expansion carries flags over to the new buffer.
        memory::set_series_flags(node, SERIES_OWNED);
        Off old = *at<Off>(node);
        SeriesBuffer* h = at<SeriesBuffer>(old);
        for (int i = 0; i < 20; i++) at(h->head)[i] = uint8_t(i + 1);
        h->tail = h->head + 20;

        Off nb = memory::expand_series_filled(old, c.new_size, 0xAB);
        const SeriesBuffer* n = at<SeriesBuffer>(nb);
        // The node keeps its place and now leads to the new buffer. Code holding the node stays
        // correct across an expansion, while a kept buffer offset such as `old` does not.
        EXPECT_EQ(*at<Off>(node), nb);
        EXPECT_EQ(n->node, node);
        EXPECT_EQ(n->size, c.expect_size);
        EXPECT_EQ(n->flags, 1 | SERIES_IN_USE | SERIES_MADE | SERIES_OWNED | (c.big ? uint32_t(SERIES_BIG) : 0u));
        EXPECT_EQ(n->tail - n->head, 20u);
        for (int i = 0; i < 20; i++) EXPECT_EQ(at(n->head)[i], i + 1);
        // The fill covers what lies beyond the old capacity of 32. When the size stays at 32 there
        // is nothing to fill and the loop does not run.
        for (uint32_t i = 32; i < n->size; i++) ASSERT_EQ(at(n->head)[i], 0xAB) << i;
        // The old buffer stays in place but is cut off from its node and no longer in use, so two
        // buffers never claim the same node.
        EXPECT_EQ(h->node, 0u);
        EXPECT_FALSE(h->flags & SERIES_IN_USE);
    }
}

TEST_F(Memory, CopyGivesAnIndependentBufferWithTheSameFlags) {
    Off empty = memory::alloc_units(0, 4);
    Off copy = memory::copy_series(*at<Off>(empty));
    EXPECT_EQ(buffer_of(copy)->flags, buffer_of(empty)->flags);
    EXPECT_EQ(buffer_of(copy)->size, 16u);
    EXPECT_EQ(buffer_of(copy)->tail, buffer_of(copy)->head);

    Off big = memory::alloc_bytes(2 * MB);
    std::memset(at(buffer_of(big)->head), 7, 10);
    // The tail is moved by hand because writing bytes does not change the length, and the copy's
    // length is checked against it.
    buffer_of(big)->tail += 10;
    Off twin = memory::copy_series(*at<Off>(big));
    EXPECT_EQ(buffer_of(twin)->flags, buffer_of(big)->flags);
    EXPECT_EQ(buffer_of(twin)->tail - buffer_of(twin)->head, 10u);
    // A write to the copy must not show in the original.
    at(buffer_of(twin)->head)[0] = 9;
    EXPECT_EQ(at(buffer_of(big)->head)[0], 7);

    // A fixed buffer's copy lives in a frame like any other.
    Off fixed = memory::alloc_fixed_series(4, 16, 0);
    Off moved = memory::copy_series(*at<Off>(fixed));
    EXPECT_FALSE(buffer_of(moved)->flags & SERIES_FIXED);
    EXPECT_NE(frame_of(*at<Off>(moved)), 0u);
}

// Sizes are 64-bit so that absurd requests can be recognised. INT64_MAX units of 4 would wrap to
// -4, and 2^62 units of 16 would wrap to 0 and look like an empty request.
TEST_F(Memory, ImpossibleSizesRaiseInsteadOfWrapping) {
    Off node = memory::alloc_bytes(16);
    Off f = memory::record.current_series_frame;
    Off free_before = frame(f)->free;
    uint64_t used_before = memory::record.used;
    std::function<void()> cases[] = {
        [] { memory::alloc_bytes(-1); },
        [] { memory::alloc_cells((int64_t(1) << 27) + 1); },  // 2 GiB + 16 bytes
        [] { memory::alloc_units(INT64_MAX, 4); },
        [] { memory::alloc_series(int64_t(1) << 62, 16, 0); },
        [&] { memory::expand_buffer(*at<Off>(node), -5); },
        [] { memory::alloc_virtual(-1); },
        [] { memory::alloc_virtual(int64_t(8) << 30); },
    };
    for (auto& c : cases) EXPECT_EQ(raised(c), NO_MEMORY);
    // A refused request must leave no trace: neither the frame's free position nor `used` may have
    // moved.
    EXPECT_EQ(frame(f)->free, free_before);
    EXPECT_EQ(memory::record.used, used_before);
}

TEST_F(Memory, VirtualBlocks) {
    uint64_t before = memory::record.used;
    uint8_t* p = memory::alloc_virtual(5000);
    uint32_t word;
    // The word before the block holds the length of the whole run. 5000 bytes plus that word round
    // up to two pages, 8192, and `used` grows by the same amount.
    std::memcpy(&word, p - 4, 4);
    EXPECT_EQ(word, 8192u);
    EXPECT_EQ(memory::record.used, before + 8192);
    // Dirties the pages, so that finding zeros after the reuse proves they were cleared.
    std::memset(p, 0x5A, 5000);
    memory::free_virtual(p);
    EXPECT_EQ(memory::record.used, before);
    uint8_t* q = memory::alloc_virtual(5000);
    EXPECT_EQ(q, p) << "first fit takes the run back";
    for (int i = 0; i < 5000; i++) ASSERT_EQ(q[i], 0) << "reused pages come back zero-filled";
    memory::free_virtual(q);

    int local = 0;
    // A pointer the manager never gave out and one already freed both raise an error instead of
    // changing the record.
    EXPECT_EQ(raised([&] { memory::free_virtual(&local); }), WRONG_MEM);
    EXPECT_EQ(raised([&] { memory::free_virtual(q); }), WRONG_MEM) << "already freed";

    // With the 4-byte length word the request is exactly three pages. The first is usable at once,
    // as the write to r[0] shows.
    uint8_t* r = memory::reserve_virtual(3 * 4096 - 4);
    r[0] = 1;
    // Because r lies 4 bytes into the run, r + 4092 is the start of the second page. The range
    // reaches into the third page, which is committed whole: the write that follows goes to its
    // last byte.
    memory::commit_virtual(r + 4092, 2 * 4096 - 8);
    r[3 * 4096 - 5] = 2;
    EXPECT_EQ(raised([&] { memory::commit_virtual(r, 4 * 4096); }), NO_MEMORY) << "past the reservation";
    memory::free_virtual(r);
    EXPECT_EQ(memory::record.used, before);
}

// A new frame hands out its slots from the lowest address up. A freed node goes to the front of
// the free list and is therefore the next one given out.
TEST_F(Memory, NodesComeInAddressOrderAndReturnToTheFront) {
    Off f = memory::alloc_node_frame(NODE_FRAME_NODES);
    const NodeFrame* nf = at<NodeFrame>(f);
    EXPECT_EQ(memory::record.current_node_frame, f);
    EXPECT_EQ(nf->cycle_stamp, collector::cycles);
    Off n1 = memory::alloc_node(), n2 = memory::alloc_node(), n3 = memory::alloc_node();
    EXPECT_EQ(n1, f + sizeof(NodeFrame));
    EXPECT_EQ(n2, n1 + 4);
    EXPECT_EQ(n3, n2 + 4);
    EXPECT_EQ(*at<Off>(n1), 0u);
    EXPECT_EQ(nf->used, 3u);
    memory::free_node(f, n2);
    EXPECT_EQ(nf->used, 2u);
    EXPECT_EQ(memory::alloc_node(), n2);
    // The last node ends the free list; a full frame sends the next request to a new frame.
    for (uint32_t i = 3; i < NODE_FRAME_NODES; i++) memory::alloc_node();
    EXPECT_EQ(nf->free_list, 0u);
    Off next = memory::alloc_node();
    EXPECT_NE(memory::record.current_node_frame, f);
    EXPECT_EQ(next, memory::record.current_node_frame + sizeof(NodeFrame));
}

TEST_F(Memory, HousekeepingDropsEmptyFramesAndPicksTheFirstWithRoom) {
    Off f[4];
    for (Off& x : f) x = memory::alloc_node_frame(NODE_FRAME_NODES);
    // `alloc_node` takes from the current frame, so selecting a frame first decides which one is
    // filled.
    auto fill = [](Off frame, uint32_t n) {
        memory::record.current_node_frame = frame;
        for (uint32_t i = 0; i < n; i++) memory::alloc_node();
    };
    fill(f[1], NODE_FRAME_NODES);  // full
    fill(f[2], 1);
    // Points the manager at the full frame, so that the pass has to move the current frame to one
    // with room.
    memory::record.current_node_frame = f[1];

    // The untouched f[0] and f[3] go, and the links of the two survivors must close over the gaps.
    memory::release_node_frames();
    EXPECT_EQ(memory::record.node_frames, f[1]);
    EXPECT_EQ(memory::record.node_frames_tail, f[2]);
    EXPECT_EQ(at<NodeFrame>(f[1])->next, f[2]);
    EXPECT_EQ(at<NodeFrame>(f[2])->previous, f[1]);
    EXPECT_EQ(memory::record.current_node_frame, f[2]);
    EXPECT_EQ(at<NodeFrame>(f[1])->history, 0u);  // used changed since the frame was made

    memory::release_node_frames();
    // Each pass that finds `used` unchanged shifts a 1 into the history, so a quiet frame goes
    // from 0 to 1 to 3.
    EXPECT_EQ(at<NodeFrame>(f[1])->history, 1u);
    EXPECT_EQ(at<NodeFrame>(f[2])->history, 1u);
    EXPECT_EQ(at<NodeFrame>(f[2])->used_at_check, 1u);

    // A frame emptied by node compaction goes at the next pass even though it counts nodes.
    at<NodeFrame>(f[2])->release = 1;
    memory::release_node_frames();
    EXPECT_EQ(memory::record.node_frames, f[1]);
    EXPECT_EQ(memory::record.node_frames_tail, f[1]);
    // The frame left over is full, but it still becomes the current one; the record must not point
    // at a released frame.
    EXPECT_EQ(memory::record.current_node_frame, f[1]);
    EXPECT_EQ(at<NodeFrame>(f[1])->history, 3u);
}

TEST_F(Memory, BigFrameSweepKeepsMarkedBuffersOnly) {
    Off keep = memory::alloc_bytes(2 * MB);
    Off drop = memory::alloc_bytes(3 * MB);
    Off nodes = memory::record.current_node_frame;
    // Stands in for the collector's marking: `keep` counts as reachable and `drop` does not.
    buffer_of(keep)->flags |= SERIES_MARK;
    uint32_t used = at<NodeFrame>(nodes)->used;

    memory::sweep_big_frames();
    EXPECT_EQ(memory::record.big_frames + sizeof(BigFrame), *at<Off>(keep));
    EXPECT_EQ(at<BigFrame>(memory::record.big_frames)->next, 0u);
    // The sweep clears the mark of a survivor, or the next cycle would take it for reachable
    // without having reached it.
    EXPECT_FALSE(buffer_of(keep)->flags & SERIES_MARK);
    collector::free_dead_nodes();
    EXPECT_EQ(at<NodeFrame>(nodes)->used, used - 1);
    // Once dead nodes are freed, the slot of the dropped buffer is the first on the free list.
    EXPECT_EQ(at<NodeFrame>(nodes)->free_list, drop);
}

TEST_F(Memory, StatsCountWhatFramesHold) {
    memory::alloc_bytes(100);      // 112 + 24 in the first frame
    memory::alloc_bytes(3 * MB);   // a big frame of 3 MB + 24
    // Two nodes of 4 bytes, 112 + 24 for the small buffer and 3 MB + 24 for the big one. Frame
    // headers and unused room are left out.
    EXPECT_EQ(memory::stats_in_use(), 2 * 4 + 136 + 3 * MB + 24);

    memory::StatsDetail d = memory::stats_detail();
    ASSERT_EQ(d.node_frames.size(), 1u);
    // Each row reads free, used, total, counted in nodes here and in bytes for series frames.
    EXPECT_EQ(d.node_frames[0], (std::array<uint32_t, 3>{NODE_FRAME_NODES - 2, 2, NODE_FRAME_NODES}));
    ASSERT_EQ(d.series_frames.size(), 1u);
    EXPECT_EQ(d.series_frames[0], (std::array<uint32_t, 3>{MB - 136, 136, MB}));
    EXPECT_EQ(d.big_frames, std::vector<uint32_t>{3 * MB + 24});
    // The difference is the frames at full size with their headers: 40036 for the node frame, 20
    // bytes above the payload for the series frame and 12 above it for the big one.
    EXPECT_EQ(d.reserved_total - d.heap_total, 40036.0 + (MB + 20) + (3 * MB + 24 + 12));

    // A fixed buffer is counted with the heap, as the tracked block it stands for.
    memory::alloc_fixed_series(10, 16, 0);
    // Ten cells of 16 bytes, the 20-byte buffer header and 16 bytes more.
    EXPECT_EQ(memory::stats_detail().heap_total - d.heap_total, 160 + 20 + 16);
    EXPECT_FALSE(collector::active);
}

TEST_F(Memory, FixedBuffersNeverMove) {
    Off node = memory::alloc_fixed_series(1000, 16, 0);
    Off b = *at<Off>(node);
    const SeriesBuffer* h = at<SeriesBuffer>(b);
    EXPECT_EQ(h->flags, 16 | SERIES_IN_USE | SERIES_FIXED | SERIES_MADE);
    EXPECT_EQ(h->node, node);
    EXPECT_EQ(h->size, 16000u);
    EXPECT_GE(b, platform::FIXED_REGION);
    EXPECT_LT(b, platform::RUNS_START);
    EXPECT_EQ(memory::fixed_buffers().back(), b);
    std::memset(at(h->head), 0x11, h->size);  // the whole capacity is writable
    // These allocations force further series frames into being, and the fixed buffer must keep its
    // address throughout.
    for (int i = 0; i < 3; i++) memory::alloc_bytes(MB);
    EXPECT_EQ(*at<Off>(node), b);
    Off next = *at<Off>(memory::alloc_fixed_series(1, 1, 0));
    // The next fixed buffer starts beyond the header and all 16000 bytes of the first, rounded to
    // a multiple of 16.
    EXPECT_GE(next, b + 20 + 16000);
    EXPECT_EQ(next % 16, 0u);
}

TEST_F(Memory, PoisonedRangesReadAsFill) {
    Off node = memory::alloc_bytes(64);
    uint8_t* p = at(buffer_of(node)->head);
    memory::poison(p, p + 64);
#ifdef ZEM_ASAN
    // The death check runs the read in a child process, so the test goes on afterwards. `volatile`
    // keeps the unused read from being optimised away.
    EXPECT_DEATH({ volatile uint8_t x = p[32]; (void)x; }, "use-after-poison");
#endif
    // Access has to be restored before the loop, since under the sanitizer a read of the poisoned
    // range ends the process. The fill bytes remain.
    memory::unpoison(p, p + 64);
    for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0xDB);
}
