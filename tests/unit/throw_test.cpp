#include <gtest/gtest.h>

#include "runtime/throw.hpp"

using namespace zem;

TEST(Throw, NestedRegionsTakeWhatTheirFilterAdmits) {
    // The inner loop-like region does not admit an error; the enclosing error region does.
    uint32_t inner = 0;
    uint32_t outer = catch_region(THROW_ERROR, [&] {
        inner = catch_region(THROW_BREAK, [] { throw_code(THROW_ERROR); });
    });
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(outer, THROW_ERROR);
    runtime::thrown = 0;

    uint32_t taken = catch_region(THROW_BREAK, [] { throw_code(THROW_RETURN); });
    EXPECT_EQ(taken, THROW_RETURN);  // a loop's region also sees lower codes and must pass them on
    runtime::thrown = 0;
}
