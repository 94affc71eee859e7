/*
 * Exercises the process-wide datatype registry: registering a type stores its row of action slots
 * and its name under the type id, and slots marked INHERIT are filled from the parent's row at
 * that moment. The order of calls therefore matters, parent before child. The tests write to the
 * shared tables directly and lean on the fixture to put them back. The last test registers nothing
 * and uses the rows already in place to check how datatype values compare and how they are pushed.
 */
#include <gtest/gtest.h>

#include "stack_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

using Registry = Stacks;  // restores the registry after each test

// No test here calls these functions; their addresses are what the checks compare. copy_a and
// copy_b have the same body, so the checks need the two to keep distinct addresses.
Cell* copy_a(Cell*, Cell*, Cell*, bool, Cell*) { return nullptr; }
Cell* copy_b(Cell*, Cell*, Cell*, bool, Cell*) { return nullptr; }
int32_t length_a(Cell*) { return 1; }
int32_t length_b(Cell*) { return 2; }
int32_t compare_a(Cell*, Cell*, int32_t) { return 0; }

}  // namespace

TEST_F(Registry, ChildrenTakeTheirParentsEntriesAtRegistration) {
    datatype::register_(TYPE_SERIES, 0, "series!",
                        Actions{.compare = compare_a, .copy = copy_a, .length_q = length_a});
    // Must follow series!, since compare and length_q are read from that row during this call.
    datatype::register_(TYPE_BLOCK, TYPE_SERIES, "block!",
                        Actions{.compare = INHERIT, .copy = copy_b, .length_q = INHERIT});
    datatype::register_(TYPE_PAREN, TYPE_BLOCK, "paren!",
                        Actions{.copy = INHERIT, .find = INHERIT, .length_q = length_b});
    const Actions& paren = datatype::actions[TYPE_PAREN];
    EXPECT_EQ(paren.copy, copy_b);       // block!'s own entry
    EXPECT_EQ(paren.length_q, length_b);  // its own
    EXPECT_EQ(paren.find, nullptr);       // the parent has none
    EXPECT_EQ(paren.compare, nullptr);    // not marked: unsupported
    EXPECT_EQ(datatype::actions[TYPE_BLOCK].compare, compare_a);  // two levels up
    EXPECT_EQ(datatype::actions[TYPE_BLOCK].length_q, length_a);

    // Resolved once: a parent registered again later does not reach its child.
    datatype::register_(TYPE_BLOCK, TYPE_SERIES, "block!", Actions{.copy = copy_a});
    EXPECT_EQ(datatype::actions[TYPE_PAREN].copy, copy_b);

    // With no parent an inherited slot stays unsupported.
    datatype::register_(TYPE_TRIPLE, 0, "triple!", Actions{.copy = INHERIT});
    EXPECT_EQ(datatype::actions[TYPE_TRIPLE].copy, nullptr);

    EXPECT_STREQ(datatype::names[TYPE_PAREN].name, "paren!");
    // The name has six characters but the stored length is 5: the closing ! is not counted.
    EXPECT_EQ(datatype::names[TYPE_PAREN].length, 5u);
    // A lower bound, because the ids registered above in this test are not the sole ones that can
    // have raised it.
    EXPECT_GE(datatype::top_id, uint32_t(TYPE_SERIES));
}

TEST_F(Registry, TheTopIdOnlyGrows) {
    // Starts from a reset top id, so the exact value checked below comes from the two
    // registrations alone. The higher id goes first; registering the lower one must not pull the
    // top back.
    datatype::init_registry();
    datatype::register_(TYPE_MAP, 0, "map!", Actions{});
    datatype::register_(TYPE_LOGIC, 0, "logic!", Actions{});
    EXPECT_EQ(datatype::top_id, uint32_t(TYPE_MAP));
}

TEST_F(Registry, WrongRegistrationsStopTheProcess) {
    // In this style the child process runs the test again from its start, fixture setup included,
    // instead of continuing from a fork. GoogleTest restores its flags after the test.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    datatype::init_registry();
    EXPECT_DEATH(datatype::register_(57, 0, "x!", Actions{}), "type id out of range");
    EXPECT_DEATH(datatype::register_(0, 0, "x!", Actions{}), "type id out of range");
    // The first test registers this same pair without trouble because block! is already there.
    // Here the reset above has left block! without a row to inherit from.
    EXPECT_DEATH(datatype::register_(TYPE_PAREN, TYPE_BLOCK, "paren!", Actions{}),
                 "parent registered after its child");
}

TEST_F(Registry, DatatypesCompareOnlyForEquality) {
    Cell block = {TYPE_DATATYPE, TYPE_BLOCK, 0, 0};
    Cell block2 = {TYPE_DATATYPE, TYPE_BLOCK, 0, 0};
    Cell string = {TYPE_DATATYPE, TYPE_STRING, 0, 0};
    Cell five = integer(5);
    five.w1 = TYPE_BLOCK;  // a non-datatype whose word 1 happens to match
    // Same type gives 0 and a different one 1, for op 0 and op 1 alike, so op 1 does not invert
    // the answer. Ops 3, 6 and 7 ask for an order, which datatypes lack, and get -2 even when both
    // sides are equal.
    struct Case {
        Cell* other;
        int32_t op;
        int32_t expected;
    } cases[] = {
        {&block2, 0, 0}, {&block2, 2, 0}, {&block2, 9, 0}, {&block2, 12, 0},
        {&string, 0, 1}, {&string, 1, 1}, {&five, 0, 1},   {&block2, 1, 0},
        {&string, 3, -2}, {&block2, 6, -2}, {&string, 7, -2},
    };
    act::Compare compare = datatype::actions[TYPE_DATATYPE].compare;
    ASSERT_NE(compare, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " other type " << c.other->w1);
        EXPECT_EQ(compare(&block, c.other, c.op), c.expected);
    }

    Cell* pushed = datatype::push(TYPE_PAREN);
    EXPECT_EQ(pushed->header, uint32_t(TYPE_DATATYPE));
    EXPECT_EQ(pushed->w1, uint32_t(TYPE_PAREN));
    EXPECT_EQ(pushed, stack::get_top());
}
