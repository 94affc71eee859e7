/*
 * Tests cells and the series built from them: copying and retyping a cell, looking up a key in a
 * block, repeating a byte pattern, growing a series at its tail and filling the root block. The
 * fixture tests use the data stack and memory set up by the stack fixture, and select_key takes
 * its arguments from a native frame there. Growth is observed through the node, whose stored
 * buffer offset changes when the buffer moves, while the root block must keep its address.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/series.hpp"
#include "stack_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

using CellTest = Stacks;

Cell type_value(uint32_t t) { return Cell{TYPE_DATATYPE, t, 0, 0}; }

// Allocates room for exactly the given cells, so the block is full when it returns and the next
// alloc_tail has to grow it.
Cell make_block(std::initializer_list<Cell> cells) {
    Cell b{TYPE_BLOCK, 0, memory::alloc_cells(int64_t(cells.size())), 0};
    for (const Cell& c : cells) *series::alloc_tail(&b) = c;
    return b;
}

// Compares the whole cell, header flags included, not just type and value.
bool same(const Cell& a, const Cell& b) { return std::memcmp(&a, &b, sizeof(Cell)) == 0; }

}  // namespace

// Copying onto itself must leave a cell intact. Retyping replaces only the type bits, so the
// new-line flag and the 0x2000 bit survive; clearing the new-line flag then leaves the other bits
// alone.
TEST(Cell, CopyAndRetypeKeepWhatTheyShould) {
    Cell a{TYPE_WORD | CELL_NEW_LINE | 0x2000u, 1, 2, 3};
    Cell b{};
    EXPECT_EQ(copy_cell(&a, &b), &b);
    EXPECT_TRUE(same(a, b));
    Cell before = a;
    EXPECT_EQ(copy_cell(&a, &a), &a);
    EXPECT_TRUE(same(a, before));

    cell::set_type(&a, TYPE_SET_WORD);
    EXPECT_EQ(a.header, TYPE_SET_WORD | CELL_NEW_LINE | 0x2000u);
    cell::clear_new_line(&a);
    EXPECT_EQ(a.header, TYPE_SET_WORD | 0x2000u);
}

TEST_F(CellTest, SelectKeyFindsTheValueAfterItsKey) {
    const Cell D_INT = type_value(TYPE_INTEGER), D_STR = type_value(TYPE_STRING),
               D_LOGIC = type_value(TYPE_LOGIC), D_CHAR = type_value(TYPE_CHAR),
               D_WORD = type_value(TYPE_WORD), D_NONE = type_value(TYPE_NONE);
    const Cell ONE = integer(1), TWO = integer(2), NINE = integer(9);
    const Cell NONE{TYPE_NONE, 0, 0, 0};
    // Keys at even offsets, one key (logic!) at an odd offset, char! last.
    Cell pairs = make_block({D_INT, ONE, D_STR, TWO, NINE, D_LOGIC, D_CHAR});
    // Several keys before one block, and a key with no block after it.
    Cell inner = make_block({ONE});
    Cell cases_block = make_block({D_INT, D_STR, NINE, inner, D_WORD, TWO});
    Cell block_key = make_block({});

    struct Case {
        const char* name;
        const Cell* block;
        Cell key;
        // Without push the search looks at every second cell, so logic! at offset 5 is missed;
        // with push it looks at each cell. With skip the answer is the next block after the match:
        // integer! at 0 passes over string! and 9 to reach inner.
        bool push, skip;
        Cell expected;
    } cases[] = {
        {"pair", &pairs, D_INT, false, false, ONE},
        {"second pair", &pairs, D_STR, false, false, TWO},
        {"odd offset, stride 2", &pairs, D_LOGIC, false, false, NONE},
        {"odd offset, stride 1", &pairs, D_LOGIC, true, false, D_CHAR},
        {"last cell answers itself", &pairs, D_CHAR, false, false, D_CHAR},
        {"no match", &pairs, D_NONE, false, false, NONE},
        {"first of two keys", &cases_block, D_INT, true, true, inner},
        {"second of two keys", &cases_block, D_STR, true, true, inner},
        {"no block follows", &cases_block, D_WORD, true, true, NONE},
        {"block! key", &cases_block, block_key, true, false, NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cell w = word(1);
        // Every case gets its own frame, with the key as the first argument and the block as the
        // second; popping it at the end keeps cases from affecting each other.
        stack::push_native_frame(&w);
        stack::push(&c.key);
        stack::push(c.block);
        Cell* got = block::select_key(c.push, c.skip);
        EXPECT_TRUE(same(*got, c.expected));
        // With push the result becomes a third cell above the two arguments; otherwise it
        // overwrites the first argument and the top stays put.
        if (c.push) {
            EXPECT_EQ(got, stack::get_top());
            EXPECT_EQ(stack::top, stack::arguments + 3);
        } else {
            EXPECT_EQ(got, stack::arguments);
            EXPECT_EQ(stack::top, stack::arguments + 2);
        }
        stack::pop_frame_drop();
    }
}

// The first n bytes are the pattern and end up present k times in all: n 3 and k 5 fill 15 bytes
// with abcabc and so on. A zero or negative n or k writes nothing and returns the start.
TEST(Series, FillDupRepeatsThePattern) {
    struct Case {
        int64_t n, k;
    } cases[] = {{3, 5}, {1, 7}, {4, 1}, {2, 8}, {5, 3}, {0, 3}, {3, 0}, {-1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " k " << c.k);
        std::vector<uint8_t> buf(64, 0xEE);
        for (int i = 0; i < 8; ++i) buf[i] = uint8_t('a' + i);
        std::vector<uint8_t> before = buf;
        uint8_t* end = series::fill_dup(buf.data(), c.n, c.k);
        const int64_t total = c.n > 0 && c.k > 0 ? c.n * c.k : 0;
        EXPECT_EQ(end, buf.data() + total);
        // Compared with the earlier contents, as the fill overwrites letters past the pattern. A
        // total of 0 skips the loop, so the modulo never sees n as 0.
        for (int64_t i = 0; i < total; ++i) EXPECT_EQ(buf[i], before[i % c.n]) << i;
        for (size_t i = size_t(total); i < buf.size(); ++i) EXPECT_EQ(buf[i], before[i]) << i;
    }
}

TEST_F(CellTest, TailsGrowTheirBuffers) {
    // alloc-tail: a full buffer doubles, keeping its cells; the new cell is unset.
    Cell b = make_block({integer(1)});
    // Taken before the growth, to show afterwards that the node points to another buffer. One
    // 16-byte cell fills the block, so the second doubles it to 32.
    const Off first = *at<Off>(b.w2);
    Cell* c = series::alloc_tail(&b);
    EXPECT_EQ(type_of(*c), TYPE_UNSET);
    const SeriesBuffer* buf = buffer_of(b.w2);
    EXPECT_NE(*at<Off>(b.w2), first);
    EXPECT_EQ(buf->size, 32u);
    EXPECT_EQ(buf->tail - buf->head, 32u);
    EXPECT_EQ(at<Cell>(buf->head)->w2, 1u);

    // reserve-tail: to twice the size, or to twice the request when that is larger.
    struct Case {
        // With 8 of 16 bytes used, 8 more fit exactly, 12 more need 20 and double the size to 32,
        // and 40 exceeds the size itself and gives 80.
        uint32_t size, used;
        int64_t n;
        uint32_t new_size;
    } cases[] = {{16, 8, 8, 16}, {16, 8, 12, 32}, {16, 8, 40, 80}, {32, 0, 32, 32}, {32, 16, 20, 64}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "size " << k.size << " used " << k.used << " n " << k.n);
        Off node = memory::alloc_bytes(k.size);
        Off buffer = *at<Off>(node);
        at<SeriesBuffer>(buffer)->tail += k.used;
        // Takes the buffer offset, not the node. That offset may be stale after the call, so the
        // buffer is looked up again through the node; the result is the old tail position in the
        // current buffer.
        Off old = series::reserve_tail(buffer, k.n);
        const SeriesBuffer* now = buffer_of(node);
        EXPECT_EQ(now->size, k.new_size);
        EXPECT_EQ(old, now->head + k.used);
        EXPECT_EQ(now->tail, now->head + k.used + uint32_t(k.n));
    }
}

TEST_F(CellTest, RootBlockIsFixedAndBounded) {
    const Cell* first = at<Cell>(buffer_of(root::block.w2)->head);
    EXPECT_EQ(root::get_cell(0), first);
    Cell* c = root::get_cell(1);
    c->w1 = 0x4321;
    EXPECT_EQ(root::get_ctx(1), 0x4321u);

    Cell w = word(1);
    // Gives the error thrown below a frame to land in.
    stack::push_try_frame(&w);
    // Starts from the cells already in use and counts only appends that return, so the failing one
    // is left out and the total equals the capacity.
    uint32_t appended = root::length();
    uint32_t code = run(THROW_ERROR, [&] {
        for (;;) {
            root::append();
            ++appended;
        }
    });
    EXPECT_EQ(code, THROW_ERROR);
    EXPECT_EQ(appended, root::capacity());
    EXPECT_EQ(runtime::raised.id, ErrorId::internal_limit_hit);
    // The head has not moved even when full, so pointers to root cells stay valid.
    EXPECT_EQ(at<Cell>(buffer_of(root::block.w2)->head), first);
}
