// The memory statistics as values.
#include "runtime/memory_stats.hpp"

#include <gtest/gtest.h>

#include "block_fixture.hpp"
#include "runtime/collector.hpp"

using namespace zem;
using namespace zem::test;

namespace {

using MemoryStats = Blocks;

// Feeds hand-made figures to `append_stats` to pin the boundary between integers and floats:
// 2147483647 still prints as an integer, while 2147483648 and the big frame of 0x80000018 bytes,
// 2147483672, print as floats.
TEST_F(MemoryStats, DetailIsFiveValuesWithLargeFiguresAsFloats) {
    memory::StatsDetail d{};
    d.node_frames = {{9998, 2, 10000}, {10000, 0, 10000}};
    d.series_frames = {{100, 24, 124}};
    d.big_frames = {2097176, 0x80000018u};
    d.reserved_total = 2147483647.0;
    d.heap_total = 2147483648.0;
    Cell* r = block::push_only(5);
    memory::append_stats(r, d);
    EXPECT_EQ(mold(r),
              "[\n"
              "    [\n        [9998 2 10000]\n        [10000 0 10000]\n    ]\n"
              "    [\n        [100 24 124]\n    ]\n"
              "    [\n        2097176\n        2147483672.0\n    ] 2147483647 2147483648.0\n"
              "]");

    // With no frames at all the three lists still appear, as empty blocks, so the result keeps its
    // five positions.
    d = memory::StatsDetail{};
    d.reserved_total = 0;
    d.heap_total = 1e10;
    Cell* empty = block::push_only(5);
    memory::append_stats(empty, d);
    EXPECT_EQ(mold(empty), "[\n    []\n    []\n    [] 0 10000000000.0\n]");
}

TEST_F(MemoryStats, ModesReportTheFramesWithCollectionOff) {
    string::make_at(stack::push_reserve(), 3 << 20);  // a big frame, live on the data stack
    // Both result blocks are made before the snapshot, because allocating one between the two
    // readings would change the figures being compared.
    Cell* r = block::push_only(5);
    Cell* expected = block::push_only(5);
    const memory::StatsDetail d = memory::stats_detail();
    memory::stats(r, memory::STATS_DETAIL);
    memory::append_stats(expected, d);
    EXPECT_EQ(mold(r), mold(expected));
    // Whatever the calls do to the collector meanwhile, it must be enabled again once they return.
    EXPECT_TRUE(collector::active);

    Cell* in_use = stack::push_reserve();
    memory::stats(in_use, memory::STATS_IN_USE);
    EXPECT_EQ(type_of(*in_use), TYPE_FLOAT);
    EXPECT_EQ(float_::get(in_use), memory::stats_in_use());
    EXPECT_GE(float_::get(in_use), double(3 << 20));
}

}  // namespace
