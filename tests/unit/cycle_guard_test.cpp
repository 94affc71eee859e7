/*
 * Exercises a bounded stack of offsets that tells whether a value is already being written further
 * out. Entries go in by push or by a Guard, which takes its own off at the end of its scope, and
 * find and detect look them up. The stack is shared, so each test leaves it empty.
 */
#include "runtime/cycle_guard.hpp"

#include <gtest/gtest.h>

#include "block_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class CycleGuard : public Blocks {};

TEST_F(CycleGuard, HoldsAtMost999Entries) {
    for (Off n = 1; n <= cycles::SLOTS - 1; n++) cycles::push(n * 16);
    EXPECT_TRUE(cycles::find(16));
    EXPECT_TRUE(cycles::find((cycles::SLOTS - 1) * 16));
    // The push that finds the stack full raises the error and also empties it, so earlier entries
    // are gone.
    EXPECT_EQ(error_of([] { cycles::push(1); }), ErrorId::internal_too_deep);
    EXPECT_EQ(cycles::top, cycles::bottom);
    EXPECT_FALSE(cycles::find(16));

    cycles::push(16);
    cycles::pop();
    cycles::pop();  // never below the bottom
    EXPECT_EQ(cycles::top, cycles::bottom);
}

TEST_F(CycleGuard, ScopesPutTheTopBackOnUnwinding) {
    cycles::push(16);
    EXPECT_TRUE(error_of([] {
        cycles::Guard outer(32);
        cycles::Guard inner(48);
        fire(ErrorId::internal_not_done);
    }));
    // Only the entry pushed by hand remains; both guards were undone by the error.
    EXPECT_EQ(cycles::top, cycles::bottom + 1);
    EXPECT_FALSE(cycles::find(32));
    cycles::reset();
}

TEST_F(CycleGuard, PlaceholdersByTypeAndMode) {
    struct Case {
        uint32_t type;
        bool mold;
        const char* want;
    } cases[] = {
        {TYPE_BLOCK, true, "[...]"},  {TYPE_HASH, true, "[...]"},
        {TYPE_PAREN, true, "(...)"},  {TYPE_MAP, true, "#[...]"},
        {TYPE_PATH, true, "..."},     {TYPE_SET_PATH, true, "..."},
        {TYPE_BLOCK, false, "..."},   {TYPE_MAP, false, "..."},
        {TYPE_OBJECT, true, "make object! [...]"},
    };
    for (const Case& c : cases) {
        // Objects are known by their context node (word 1), everything else by word 2.
        const Cell value = c.type == TYPE_OBJECT ? Cell{c.type, 64, 0, 0} : Cell{c.type, 0, 64, 0};
        Cell* buffer = new_buffer();
        int32_t budget = 100;
        EXPECT_FALSE(cycles::detect(&value, buffer, &budget, c.mold));
        // Until 64 is entered, detect must answer false and leave the buffer and budget alone.
        cycles::Guard guard(64);
        EXPECT_TRUE(cycles::detect(&value, buffer, &budget, c.mold));
        EXPECT_EQ(text_of(buffer), c.want);
        // The placeholder is charged once: "[...]" takes 5 from 100, leaving 95.
        EXPECT_EQ(budget, 100 - int32_t(std::strlen(c.want)));
    }
}

}  // namespace
