/*
 * Checks the external-resource table and the value slots, both of them process-wide state. Each
 * test stores resources through the externals functions and reads the effect back from the table's
 * own fields and from a list that the release callback appends to. The fixture swaps in a fresh
 * table before a test and puts the earlier one back afterwards, so handles such as 0 and 1 are
 * predictable. The last test does the same for value slots, which it has to initialise itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/externals.hpp"
#include "runtime/heap.hpp"
#include "runtime/value_slots.hpp"
#include "stack_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// Resources are small integers; releasing one records it.
std::vector<intptr_t> released;
void release_image(void* p) { released.push_back(reinterpret_cast<intptr_t>(p)); }
void* res(intptr_t n) { return reinterpret_cast<void*>(n); }

class Externals : public Stacks {
protected:
    externals::Table saved{};
    Cell saved_slots{};
    int32_t saved_free = -1;
    int32_t image = 0;
    void SetUp() override {
        Stacks::SetUp();
        saved = externals::table;
        saved_slots = value_slots::block;
        saved_free = value_slots::free_head;
        // The table is emptied first, so init builds new storage instead of working on the records
        // saved above.
        externals::table = externals::Table{nullptr, 0, nullptr, 0, -1, -1};
        externals::init();
        image = externals::register_kind("image", release_image);
        // The list outlives a test, so releases recorded by an earlier one must not be counted
        // here.
        released.clear();
    }
    void TearDown() override {
        // This test's records and kinds are freed before the saved table overwrites the only
        // pointers to them.
        runtime::free(externals::table.records);
        runtime::free(externals::table.kinds);
        externals::table = saved;
        value_slots::block = saved_slots;
        value_slots::free_head = saved_free;
        Stacks::TearDown();
    }
};

}  // namespace

TEST_F(Externals, TheThousandthStoreDoublesTheRecords) {
    // Resources start at 1 because res(0) would be a null pointer. The handles come back as 0 to
    // 998, with one of the 1000 records still free.
    for (int i = 0; i < 999; i++) EXPECT_EQ(externals::store(res(i + 1), image), i);
    EXPECT_EQ(externals::table.capacity, 1000);
    // Growth happens as the last free record is handed out: handle 999 is taken, the capacity
    // becomes 2000, and the free list already starts at 1000.
    EXPECT_EQ(externals::store(res(1000), image), 999);
    EXPECT_EQ(externals::table.capacity, 2000);
    EXPECT_EQ(externals::table.free, 1000);
    EXPECT_EQ(externals::store(res(1001), image), 1000);
}

TEST_F(Externals, RemoveAndSweepReleaseAsAsked) {
    int32_t a = externals::store(res(1), image), b = externals::store(res(2), image);
    externals::store(res(3), image);
    int32_t d = externals::store(res(4), image);
    EXPECT_EQ(externals::remove(b, false), -1);
    EXPECT_TRUE(released.empty());
    externals::remove(d, true);
    EXPECT_EQ(released, std::vector<intptr_t>{4});
    EXPECT_EQ(externals::table.free, d);  // freed records are taken first

    // A collection releases what nothing marked; a marked record stays, its mark cleared.
    released.clear();
    EXPECT_TRUE(externals::mark(a, nullptr));
    // The second mark answers false because the record is already marked, but it still swaps in
    // resource 11; the second sweep below releases 11, not 1.
    EXPECT_FALSE(externals::mark(a, res(11)));
    externals::sweep();
    EXPECT_EQ(released, std::vector<intptr_t>{3});
    EXPECT_EQ(externals::table.used, a);
    externals::sweep();
    EXPECT_EQ(released, (std::vector<intptr_t>{3, 11}));
    EXPECT_EQ(externals::table.used, -1);
}

TEST_F(Externals, KindsAreBoundedAndReleaseByKind) {
    // Kind 0 and a kind without a function release nothing; replacing releases the old resource.
    int32_t plain = externals::register_kind("plain", nullptr);
    externals::release(0, res(5));
    externals::release(uint32_t(plain), res(5));
    EXPECT_TRUE(released.empty());
    int32_t r = externals::store(res(6), image);
    externals::replace(r, res(6));
    // Replacing 6 with itself released nothing; replacing it with 7 releases 6 once.
    externals::replace(r, res(7));
    EXPECT_EQ(released, std::vector<intptr_t>{6});

    std::vector<intptr_t> seen;
    // A static pointer lets the lambda below reach the list without a capture.
    static std::vector<intptr_t>* sink;
    sink = &seen;
    externals::store(res(8), plain);
    externals::for_each(image, [](void* p) { sink->push_back(reinterpret_cast<intptr_t>(p)); });
    EXPECT_EQ(seen, std::vector<intptr_t>{7});

    for (int k = plain; k < externals::KIND_CAPACITY; k++) externals::register_kind("more", nullptr);
    Cell t = word(1);
    stack::push_try_frame(&t);
    // The try frame pushed above gives the raise a place to land, and run hands back the throw
    // code.
    EXPECT_EQ(run(THROW_ERROR, [] { externals::register_kind("one too many", nullptr); }), THROW_ERROR);
    EXPECT_EQ(runtime::raised.id, ErrorId::internal_limit_hit);
}

TEST_F(Externals, ValueSlotsDoubleAndChainFreeSlots) {
    value_slots::init();
    for (int32_t i = 1; i <= 100; i++) {
        Cell c = integer(i * 10);
        EXPECT_EQ(value_slots::store(&c), i);
    }
    // The size is in bytes and a cell takes 16, so this is 100 slots, all in use.
    EXPECT_EQ(buffer_of(value_slots::block.w2)->size / 16, 100u);
    Cell v = integer(1010);
    EXPECT_EQ(value_slots::store(&v), 101);
    EXPECT_EQ(buffer_of(value_slots::block.w2)->size / 16, 200u);
    for (int32_t i = 1; i <= 101; i++) EXPECT_EQ(value_slots::get(i)->w2, uint32_t(i * 10));

    // Handle 0 changes nothing; a released slot is the next one handed out.
    int32_t head = value_slots::free_head;
    value_slots::release(0);
    EXPECT_EQ(value_slots::free_head, head);
    value_slots::release(7);
    // Slot 7 is reused first, then the chain goes on with 102, the slot after the 101 already
    // taken.
    EXPECT_EQ(value_slots::store(&v), 7);
    EXPECT_EQ(value_slots::store(&v), 102);
}
