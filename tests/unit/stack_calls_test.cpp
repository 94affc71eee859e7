// The call listings of the frame stack: error-report names and `collect-calls`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixture.hpp"
#include "runtime/stack.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class StackCalls : public Blocks {
protected:
    void SetUp() override {
        Blocks::SetUp();
        stack::set_frame_names(words::_body_tag->w2, words::_anon_tag->w2, *words::_not_found);
    }

    // An object on the data stack whose context holds the words with the values.
    static Cell* object(std::initializer_list<std::pair<const char*, Cell>> entries) {
        const Off node = context::create(int32_t(entries.size()), false, false, nullptr, context::KIND_OBJECT);
        const Cell value{TYPE_OBJECT, node, 0, 0};
        Cell* obj = stack::push(&value);
        for (const auto& [name, v] : entries) {
            const Cell w{TYPE_WORD, 0, uint32_t(sym(name)), word::NO_INDEX};
            context::add_word_value(obj->w1, &w, &v);
        }
        return obj;
    }
    // A word bound in the context, as a frame records it (nothing allocates here).
    static Cell bound(Off context, int32_t symbol) {
        return Cell{TYPE_WORD, context, uint32_t(symbol), uint32_t(context::find_word(context, symbol, true))};
    }
    static int32_t chars(const std::string& utf8) {
        int32_t n = 0;
        for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
        return n;
    }
};

constexpr Cell FUNCTION{TYPE_FUNCTION, 0, 0, 0};
constexpr Cell NATIVE{TYPE_NATIVE, 0, 0, 0};
constexpr Cell FIVE{TYPE_INTEGER, 0, 5, 0};

TEST_F(StackCalls, ListCallsFormsTheNamedCallsUpToTheRecordedTop) {
    Cell* obj = object({{"alpha", FUNCTION}, {"beta", NATIVE}, {"g\xC3\xA4mma", FUNCTION}, {"delta", FIVE}});
    word::set(global("zeta"), &FUNCTION);
    const int32_t alpha = sym("alpha"), beta = sym("beta"), gamma = sym("g\xC3\xA4mma"),
                  delta = sym("delta"), zeta = sym("zeta");
    struct Case {
        int32_t level;
        int64_t end;  // the frame index an integer! names, no call list with it
        const char* names;
    } cases[] = {
        {1, 7, "alpha g\xC3\xA4mma zeta "},
        {2, 7, "alpha beta g\xC3\xA4mma delta zeta "},
        {1, 3, "alpha "},
        {2, 4, "alpha beta g\xC3\xA4mma "},
        {1, 0, ""},
        {2, int64_t(1) << 30, "alpha beta g\xC3\xA4mma delta zeta "},  // past the vector
        {2, -1, ""},
    };
    for (const Case& c : cases) {
        Cell* text = new_buffer();
        string::append_cstring(text, "*** Stack: ");
        Cell* end = integer::push(int32_t(c.end));
        const Off ctx = obj->w1;
        const Cell frames[] = {bound(ctx, alpha), *words::_body_tag, bound(ctx, beta), bound(ctx, gamma),
                               *words::_anon_tag, bound(ctx, delta), bound(context::global, zeta)};
        for (const Cell& w : frames) stack::push_native_frame(&w);
        Cell* top = stack::top;

        const int32_t left = stack::list_calls(c.level, end, text, 40);
        EXPECT_EQ(text_of(text), std::string("*** Stack: ") + c.names) << c.level << " " << c.end;
        EXPECT_EQ(left, 40 - chars(c.names)) << c.level << " " << c.end;
        EXPECT_EQ(stack::top, top);
        stack::set_frame_top(stack::frames_bottom);
        stack::arguments = stack::bottom;
        stack::top = text;
    }
}

// An error is reported after its throw popped the records and later calls reused them (and the
// collector moved or freed what they named): the listing comes from the calls taken at the throw.
TEST_F(StackCalls, ListCallsNamesTheCallsTakenAtTheThrow) {
    Cell* obj = object({{"alpha", FUNCTION}, {"beta", NATIVE}, {"gamma", FUNCTION}});
    const int32_t alpha = sym("alpha"), beta = sym("beta"), gamma = sym("gamma"), other = sym("other");
    const Off ctx = obj->w1;
    const Cell thrown[] = {bound(ctx, alpha), *words::_body_tag, bound(ctx, beta), bound(ctx, gamma)};
    for (const Cell& w : thrown) stack::push_native_frame(&w);
    Cell* end = integer::push(int32_t(stack::frames_top - stack::frames_bottom));
    end->w3 = stack::record_calls(stack::frames_top);

    stack::set_frame_top(stack::frames_bottom);
    stack::arguments = stack::bottom;
    word::set(global("other"), &FUNCTION);
    *context::value_cell(obj->w1, 0) = FIVE;  // alpha no longer holds a function
    const Cell later = bound(context::global, other);
    for (int i = 0; i < 6; i++) stack::push_native_frame(&later);
    stack::set_frame_top(stack::frames_bottom);
    stack::arguments = stack::bottom;

    const char* expected[] = {"", "alpha gamma ", "alpha beta gamma "};
    for (int32_t level : {1, 2}) {
        Cell* text = new_buffer();
        stack::list_calls(level, end, text, 40);
        EXPECT_EQ(text_of(text), expected[level]) << level;
        Cell* names = block::push_only(1);
        stack::list_frames(level, names, end);
        std::string listed = mold(names);
        EXPECT_EQ(listed, level == 1 ? "[alpha gamma]" : "[alpha beta gamma]");
    }
}

// The lists are kept in a table of bounded size that starts again when full: an error taken
// before that lists the live records, never entries the table has since reused.
TEST_F(StackCalls, CallListsOfAFullTableGiveWayToTheLiveRecords) {
    word::set(global("alpha"), &FUNCTION);
    const int32_t alpha = sym("alpha");
    auto record = [](int32_t symbol) {
        const Cell w = bound(context::global, symbol);  // the global context moves with nodes
        stack::push_native_frame(&w);
        Cell* end = integer::push(int32_t(stack::frames_top - stack::frames_bottom));
        end->w3 = stack::record_calls(stack::frames_top);
        stack::set_frame_top(stack::frames_bottom);
        stack::arguments = stack::bottom;
        return end;
    };
    auto listed = [&](const Cell* end) {
        Cell* text = new_buffer();
        stack::list_calls(2, end, text, 100);
        return text_of(text);
    };
    Cell* early = record(alpha);
    EXPECT_EQ(listed(early), "alpha ");
    // Distinct call paths, more than the table holds (the words need no context here).
    for (uint32_t round = 0; round < 1100; round++) {
        for (uint32_t i = 0; i < 1000; i++) {
            const Cell w{TYPE_WORD, 0, 200000 + round * 1000 + i, 0};
            stack::push_native_frame(&w);
        }
        stack::record_calls(stack::frames_top);
        stack::set_frame_top(stack::frames_bottom);
        stack::arguments = stack::bottom;
    }
    EXPECT_EQ(listed(early), "");
    EXPECT_EQ(listed(record(alpha)), "alpha ");
}

TEST_F(StackCalls, ListFramesAppendsGlobalWords) {
    Cell* obj = object({{"alpha", FUNCTION}, {"beta", NATIVE}});
    const int32_t alpha = sym("alpha"), beta = sym("beta");
    Cell* names = block::push_only(1);
    const Cell frames[] = {bound(obj->w1, beta), bound(obj->w1, alpha)};
    for (const Cell& w : frames) stack::push_native_frame(&w);
    stack::list_frames(2, names, stack::frames_top);
    EXPECT_EQ(mold(names), "[beta alpha]");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(cells_of(names)[i].w1, context::global);
}

TEST_F(StackCalls, CollectCallsPairsEachNamedCallWithItsLevel) {
    const int32_t x = sym("x"), y = sym("y"), z = sym("z");
    // A function context holding x (not running: its values pointer is 0).
    const Off made = context::create(2, true, false, nullptr, context::KIND_FUNCTION);
    const Cell holder_value{TYPE_OBJECT, made, 0, 0};
    Cell* holder = stack::push(&holder_value);
    const Cell x_word{TYPE_WORD, 0, uint32_t(x), word::NO_INDEX};
    context::add_word(holder->w1, &x_word);
    Cell* result = block::push_only(1);
    Cell *base = global("base"), *gx = global("x"), *gy = global("y"), *gz = global("z");

    std::vector<int32_t> levels;
    auto level_pushed = [&](auto push) {
        integer::push(0);  // each call sits one value above its caller's
        levels.push_back(int32_t(stack::arguments - stack::bottom));
        push();
    };
    level_pushed([&] { stack::push_native_frame(base); });  // the bottom record is not listed
    level_pushed([&] { stack::push_function_frame(gx, holder->w1); });
    level_pushed([&] { stack::push_native_frame(words::_body_tag); });
    level_pushed([&] { stack::push_function_frame(gy, holder->w1); });  // y is not in it
    level_pushed([&] { stack::push_native_frame(gz); });

    stack::collect_calls(result);
    ASSERT_EQ(block::zs_length_q(result), 6);
    struct Expect {
        int32_t symbol;
        Off context;
        int32_t level;
    } expected[] = {{z, context::global, levels[4]}, {y, context::global, levels[3]}, {x, holder->w1, levels[1]}};
    const Cell* c = cells_of(result);
    for (int i = 0; i < 3; ++i) {
        const Expect& e = expected[i];
        EXPECT_EQ(type_of(c[2 * i]), TYPE_WORD);
        EXPECT_EQ(int32_t(c[2 * i].w2), e.symbol);
        EXPECT_EQ(c[2 * i].w1, e.context) << i;
        EXPECT_EQ(int32_t(c[2 * i].w3), context::find_word(e.context, e.symbol, false)) << i;
        EXPECT_EQ(type_of(c[2 * i + 1]), TYPE_INTEGER);
        EXPECT_EQ(integer::get(&c[2 * i + 1]), e.level) << i;
    }
}

}  // namespace
