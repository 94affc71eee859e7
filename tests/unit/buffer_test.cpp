/*
 * Exercises the growable buffers through their node, an offset that stays fixed while the buffer
 * behind it may move. Each test runs on a freshly initialised memory record, fills a buffer and
 * reads it back with one-based picks. Growth is checked by the size it leaves and by an append
 * whose source is the buffer itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/buffer.hpp"
#include "runtime/memory.hpp"

using namespace zem;

namespace {

class Buffer : public testing::Test {
protected:
    memory::Record saved{};
    void SetUp() override {
        saved = memory::record;
        memory::init();
    }
    void TearDown() override {
        // Runs before the saved record goes back, while memory::record still describes what this
        // test allocated.
        memory::free_all();
        memory::record = saved;
    }
};

std::vector<uint32_t> words(Off buf) {
    std::vector<uint32_t> out;
    for (uint32_t i = 1; i <= buffer::length(buf); i++) out.push_back(buffer::pick_ptr(buf, i));
    return out;
}

}  // namespace

TEST_F(Buffer, WordOperations) {
    Off buf = buffer::make(2, 4);
    EXPECT_EQ(unit_of(buffer_of(buf)), 4u);
    EXPECT_EQ(buffer::length(buf), 0u);
    for (uint32_t v : {10u, 20u, 30u, 40u, 50u, 60u}) buffer::append_ptr(buf, v);  // grows once
    EXPECT_EQ(words(buf), (std::vector<uint32_t>{10, 20, 30, 40, 50, 60}));

    struct Find {
        uint32_t value;
        int32_t offset;
    } finds[] = {{10, 0}, {40, 12}, {60, 20}, {99, -1}};
    // find_ptr answers a zero-based byte offset: 40, the fourth word, is at 3 * 4 = 12. An absent
    // value gives -1.
    for (const Find& f : finds) EXPECT_EQ(buffer::find_ptr(buf, f.value), f.offset) << f.value;

    // insert_ptr counts its offset in words: 35 at 4 lands after 5, 10, 20 and 30, and 70 at 8,
    // the current length, goes to the end.
    buffer::insert_ptr(buf, 5, 0);
    buffer::insert_ptr(buf, 35, 4);
    buffer::insert_ptr(buf, 70, 8);
    EXPECT_EQ(words(buf), (std::vector<uint32_t>{5, 10, 20, 30, 35, 40, 50, 60, 70}));

    buffer::remove_ptr(buf, 35);
    buffer::remove_ptr(buf, 99);  // absent: nothing changes
    buffer::poke_ptr(buf, 1, 1);
    // Offset and count are bytes here, so 4 and 8 drop the second and third words, 10 and 20.
    buffer::remove_bytes(buf, 4, 8);
    EXPECT_EQ(words(buf), (std::vector<uint32_t>{1, 30, 40, 50, 60, 70}));

    buffer::append_int(buf, -7);
    EXPECT_EQ(buffer::pick_int(buf, 7), -7);
    EXPECT_EQ(buffer::find_int(buf, -7), 24);

    // The argument is one more than the number of words kept: 3 leaves two.
    buffer::set_length(buf, 3);
    EXPECT_EQ(words(buf), (std::vector<uint32_t>{1, 30}));
    Off twin = buffer::copy(buf);
    buffer::clear(buf);
    EXPECT_EQ(buffer::length(buf), 0u);
    EXPECT_EQ(words(twin), (std::vector<uint32_t>{1, 30}));
    EXPECT_EQ(unit_of(buffer_of(twin)), 4u);
}

TEST_F(Buffer, AppendingGrowsByDoublingOrToTwiceTheRequest) {
    struct Case {
        uint32_t first, then;
        uint32_t size_after;
    } cases[] = {
        {10, 6, 16},    // fits exactly
        {10, 7, 32},    // doubles
        {10, 40, 80},   // a request above the size: twice the request
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.then);
        Off buf = buffer::make(16, 1);
        std::vector<uint8_t> bytes(c.first + c.then);
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7);
        buffer::append_bytes(buf, bytes.data(), c.first);
        uint8_t* put = buffer::append_bytes(buf, bytes.data() + c.first, c.then);
        // The head is read after the append, since growing can move the buffer.
        EXPECT_EQ(put, buffer::head(buf) + c.first);
        EXPECT_EQ(buffer_of(buf)->size, c.size_after);
        ASSERT_EQ(buffer::length(buf), bytes.size());
        for (uint32_t i = 0; i < bytes.size(); i++) ASSERT_EQ(buffer::pick_byte(buf, i + 1), bytes[i]);
    }
}

TEST_F(Buffer, AppendingItsOwnBytesSurvivesTheMove) {
    Off buf = buffer::make(16, 1);
    for (uint8_t b = 1; b <= 16; b++) buffer::append_byte(buf, b);
    Off before = *at<Off>(buf);
    // The source lies in the full buffer that has to grow, so its bytes must still be read
    // correctly once the contents move.
    buffer::append_bytes(buf, buffer::head(buf), 16);
    EXPECT_NE(*at<Off>(buf), before);
    ASSERT_EQ(buffer::length(buf), 32u);
    for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(buffer::pick_byte(buf, i + 1), i % 16 + 1);
}
