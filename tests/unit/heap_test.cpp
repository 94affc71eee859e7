/*
 * Compares the runtime's list of live allocations, link by link, with the pointers the tests hold,
 * and checks the angle and rounding helpers against fixed values. The list is global state, so the
 * fixture swaps it around each heap test. After each change a test calls walk, which returns the
 * caller-side pointers in list order and fails on a broken link. The two Math tests use neither
 * the fixture nor the list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/heap.hpp"

using namespace zem;

namespace {

// Each test starts from an empty tracked list and puts the process's own list back afterwards.
class TrackedHeap : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = runtime::tracked;
        runtime::tracked = {nullptr, nullptr};
    }
    void TearDown() override {
        // Must run before the restore: it frees whatever list is installed, and after the next
        // line that would be the process's own blocks.
        runtime::free_tracked();
        runtime::tracked = saved_;
    }

    // The blocks in list order, checked link by link in both directions.
    static std::vector<void*> walk() {
        std::vector<void*> blocks;
        runtime::TrackedBlock* prev = nullptr;
        for (auto* b = runtime::tracked.head; b; b = b->next) {
            EXPECT_EQ(b->prev, prev);
            // The header lies directly in front of the memory handed out, so one header further is
            // the pointer that alloc returned.
            blocks.push_back(b + 1);
            prev = b;
        }
        // For an empty list prev is still null here, so a stale tail is caught too.
        EXPECT_EQ(runtime::tracked.tail, prev);
        return blocks;
    }

    runtime::TrackedList saved_{};
};

}  // namespace

TEST_F(TrackedHeap, FreeUnlinksHeadMiddleTailAndOnlyBlock) {
    for (int which = 0; which < 3; ++which) {
        std::vector<void*> blocks = {runtime::alloc(8), runtime::alloc(16), runtime::alloc(24)};
        ASSERT_EQ(walk(), blocks);
        runtime::free(blocks[which]);
        blocks.erase(blocks.begin() + which);
        EXPECT_EQ(walk(), blocks) << "freeing block " << which;
        // Empties the list so that the next round again starts with three fresh blocks.
        runtime::free_tracked();
    }
    runtime::free(runtime::alloc(4));
    EXPECT_EQ(runtime::tracked.head, nullptr);
    EXPECT_EQ(runtime::tracked.tail, nullptr);
}

TEST_F(TrackedHeap, ReallocKeepsTheListAndTheContents) {
    void* a = runtime::alloc(8);
    void* b = runtime::realloc(nullptr, 10);  // behaves as alloc
    void* c = runtime::alloc(8);
    EXPECT_EQ(walk(), (std::vector<void*>{a, b, c}));
    EXPECT_EQ(runtime::tracked.head->next->size, 10u);

    std::memcpy(b, "0123456789", 10);
    // A moved block has a new header address, so both neighbours' links must be updated; for c
    // below, tail must be as well.
    b = runtime::realloc(b, 1 << 20);  // large enough to move
    EXPECT_EQ(std::memcmp(b, "0123456789", 10), 0);
    EXPECT_EQ(walk(), (std::vector<void*>{a, b, c}));
    c = runtime::realloc(c, 1 << 20);  // the tail
    EXPECT_EQ(walk(), (std::vector<void*>{a, b, c}));

    EXPECT_EQ(runtime::realloc(b, 0), nullptr);  // frees it
    EXPECT_EQ(walk(), (std::vector<void*>{a, c}));
}

TEST_F(TrackedHeap, ForeignPointersAreRefused) {
    void* a = runtime::alloc(8);
    alignas(16) static char foreign[64];
    // The pointer is 16-aligned and has 32 bytes of the array in front of it, so alignment does
    // not give it away.
    runtime::free(foreign + 32);
    EXPECT_EQ(runtime::realloc(foreign + 32, 100), nullptr);
    runtime::free(a);
    runtime::free(a);  // a second free is not a tracked block any more
    EXPECT_TRUE(walk().empty());
}

TEST_F(TrackedHeap, AllocZeroedClearsTheBlock) {
    // Dirty a block, free it, then ask for the same size: malloc tends to hand it back.
    auto* dirty = static_cast<unsigned char*>(runtime::alloc(256));
    std::memset(dirty, 0xAB, 256);
    runtime::free(dirty);
    auto* block = static_cast<unsigned char*>(runtime::alloc_zeroed(256));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(block[i], 0) << i;
}

TEST(Math, DegreesToRadiansReducesPerFunction) {
    struct Case {
        double angle;
        int32_t mode;
        // Sine folds into -90 to 90 (100 becomes 80), tangent drops half turns (200 becomes 20),
        // cosine drops full turns (200 becomes -160).
        double reduced;  // degrees
    } cases[] = {
        {180, math::SINE, 0},       {270, math::TANGENT, -90}, {-190, math::COSINE, 170},
        {360, math::SINE, 0},       {100, math::SINE, 80},     {-100, math::SINE, -80},
        {200, math::TANGENT, 20},   {-200, math::TANGENT, -20}, {200, math::COSINE, -160},
        {725, math::COSINE, 5},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(math::degrees_to_radians(c.angle, c.mode), c.reduced * M_PI / 180)
            << c.angle << " mode " << c.mode;
}

TEST(Math, RoundUpToPowerOfTwo) {
    EXPECT_EQ(runtime::round_up(13, 8), 16u);
    EXPECT_EQ(runtime::round_up(16, 8), 16u);
    EXPECT_EQ(runtime::round_up(0, 16), 0u);
    // Unlike round_up, this moves on from a value that is already a multiple.
    EXPECT_EQ(runtime::next_multiple(16, 8), 24u);
}
