#include <gtest/gtest.h>
#include <pthread.h>

#include "runtime/entry.hpp"
#include "runtime/throw.hpp"

using namespace zem;

namespace {

[[gnu::noinline]] size_t remaining_deeper(int depth) {
    volatile char frame[1024];
    frame[0] = 0;
    size_t r = depth == 0 ? runtime::c_stack_remaining() : remaining_deeper(depth - 1);
    return r + frame[0];
}

void* measure(void* out) {
    static_cast<size_t*>(out)[0] = runtime::c_stack_remaining();
    static_cast<size_t*>(out)[1] = remaining_deeper(16);
    return nullptr;
}

}  // namespace

// The room left is measured against the running thread's own stack, whatever its size.
TEST(Entry, CStackRemainingTracksTheThreadsStack) {
    constexpr size_t stack_size = 1 << 20;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    size_t seen[2] = {0, 0};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, measure, seen), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_GT(seen[0], stack_size / 2);
    EXPECT_LT(seen[0], stack_size);
    EXPECT_GT(seen[0] - seen[1], 16 * 1024u);  // deeper frames leave less

    EXPECT_GT(runtime::c_stack_remaining(), remaining_deeper(4));  // and the main thread has its own
}

// A region that takes a code it does not handle passes it on unchanged to the enclosing one;
// codes above a region's filter go through it untouched.
TEST(Entry, ReThrowReachesTheEnclosingRegion) {
    uint32_t inner = 0;
    uint32_t outer = catch_region(THROW_ANY, [&] {
        inner = catch_region(THROW_BREAK, [] { throw_code(THROW_RETURN); });
        if (inner != THROW_BREAK) re_throw();
    });
    EXPECT_EQ(inner, THROW_RETURN);
    EXPECT_EQ(outer, THROW_RETURN);

    outer = catch_region(THROW_ANY, [] { catch_region(THROW_SCANNER_STOP, [] { throw_code(THROW_QUIT); }); });
    EXPECT_EQ(outer, THROW_QUIT);
    runtime::thrown = 0;
}
