/*
 * Checks searching, selecting and set operations on string and binary cells by running tables of
 * small cases. Values are made on the data stack, helpers spell out the long positional calls, and
 * the answer is read straight from its cell: the type first, then the index in w1 or the element
 * in w2. Table values that need the stack come from lambdas, so they are made while their case
 * runs and not when the table is built. The longer tables put the stack top back after a case, so
 * its values do not pile up.
 */
#include "datatypes/string_find.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "string_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class StringFind : public StringValues {
protected:
    // The tables fill this with designated initializers, which must follow the order of
    // declaration: part, the flags, then skip. An empty {} is a plain search.
    struct Refinements {
        // A function and not a cell, because a position under part has to refer to the very series
        // that the case has just made.
        std::function<Cell*(Cell* series)> part = nullptr;  // given the series searched
        bool case_ = false, same = false, last = false, reverse = false, tail = false, match = false;
        int32_t skip = 0;  // 0: none
    };
    static Cell* find(Cell* s, Cell* value, const Refinements& r) {
        Cell* part = r.part ? r.part(s) : nullptr;
        // Zero becomes a null step, so a step of 0 cannot be passed through this helper, while a
        // negative one goes through and can be tested.
        Cell* skip = r.skip ? integer_value(r.skip) : nullptr;
        return string::find(s, value, part, false, r.case_, r.same, false, nullptr, skip, r.last,
                            r.reverse, r.tail, r.match);
    }
    // A bitset! holding the code points (its datatype need not be registered).
    static Cell* bitset_of(std::initializer_list<uint32_t> points) {
        // Sixteen bytes hold 128 bits, so the points must stay below 128; a larger one would be
        // written past the list.
        Cell* b = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        b->header = TYPE_BITSET;
        // Bits run from the high end of a byte: 'b' is 98, so byte 98 >> 3 = 12 gets 0x80 >> 2 =
        // 0x20.
        for (uint32_t c : points) at(buffer_of(b->w2)->head)[c >> 3] |= uint8_t(0x80u >> (c & 7));
        return b;
    }
    // Runs a set operation on the two series as a call's arguments; answers the first cell.
    static Cell* set_op(Cell* a, Cell* b, int32_t op, bool case_, int32_t skip = 0) {
        // The two pushes must stay adjacent, with the step after them, since the operation finds
        // its operands from stack::arguments onwards. Pushing copies the cell, so the answer
        // replaces the copy and not the caller's a.
        Cell* first = stack::push(a);
        stack::push(b);
        Cell* step = skip ? integer_value(skip) : nullptr;
        Cell* saved = stack::arguments;
        stack::arguments = first;
        string::do_set_op(case_, step, op);
        stack::arguments = saved;
        return first;
    }
};

TEST_F(StringFind, FindVariants) {
    using Make = std::function<Cell*()>;
    auto text = [](const char* t) -> Make { return [=] { return str(t); }; };
    auto c = [](uint32_t cp) -> Make { return [=] { return ch(cp); }; };
    // Moves a pushed copy of the series cell, so the searched series keeps its own index.
    auto position = [](uint32_t i) { return [=](Cell* s) { Cell* p = stack::push(s); p->w1 = i; return p; }; };
    auto count = [](int32_t n) { return [=](Cell*) { return integer_value(n); }; };
    struct Case {
        const char* what;
        const char* series;
        uint32_t from;
        Make value;
        Refinements r;
        // Counted from the start of the buffer, not from `from`. With tail it lies after the
        // match: the last "bc" of "abcabc" starts at 4 and answers 6. Reverse looks before `from`:
        // from 4 with a part of 2 it sees indexes 3 and 2, so 'c' is found at 2 but 'b' at 1 is
        // not.
        std::optional<uint32_t> want;  // the index found, none when empty
    } cases[] = {
        {"char", "abc", 0, c('b'), {}, 1},
        {"tail", "abc", 0, c('b'), {.tail = true}, 2},
        {"folded", "abc", 0, c('B'), {}, 1},
        {"case", "abc", 0, c('B'), {.case_ = true}, {}},
        {"same", "abc", 0, text("B"), {.same = true}, {}},
        {"text folded", "xABcd", 0, text("bc"), {}, 2},
        {"last", "abca", 0, c('a'), {.last = true}, 3},
        {"last text", "abcabc", 0, text("bc"), {.last = true}, 4},
        {"last text with tail", "abcabc", 0, text("bc"), {.last = true, .tail = true}, 6},
        {"reverse from the tail", "abca", 4, c('a'), {.reverse = true}, 3},
        {"reverse text", "abcabc", 5, text("bc"), {.reverse = true}, 1},
        {"reverse at the head", "abca", 0, c('a'), {.reverse = true}, {}},
        {"reverse with part", "abcabc", 4, c('b'), {.part = count(2), .reverse = true}, {}},
        {"reverse with part finds", "abcabc", 4, c('c'), {.part = count(2), .reverse = true}, 2},
        {"match", "abc", 0, text("ab"), {.match = true}, 0},
        {"match with tail", "abc", 0, text("ab"), {.tail = true, .match = true}, 2},
        {"match fails", "abc", 0, text("bc"), {.match = true}, {}},
        {"skip", "abcd", 0, c('c'), {.skip = 2}, 2},
        {"skip passes over", "abcd", 0, c('b'), {.skip = 2}, {}},
        {"formed value", "a12b", 0, [] { return integer_value(12); }, {}, 1},
        {"word name", "xabcx", 0, [] { return global("abc"); }, {}, 1},
        {"bitset", "xyzb", 0, [] { return bitset_of({'b', 'z'}); }, {}, 2},
        {"part count", "abcd", 0, c('c'), {.part = count(2)}, {}},
        {"part position", "abcd", 0, c('b'), {.part = position(2)}, 1},
        {"pattern past the range", "abcd", 0, text("bc"), {.part = count(2)}, {}},
        {"empty pattern at the start", "abc", 1, text(""), {}, 1},
        {"wider pattern", "a\xE2\x82\xAC" "b", 0, text("\xE2\x82\xAC"), {}, 1},
        {"at the tail", "abc", 3, c('a'), {}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Cell* mark = stack::top;
        Cell* s = str_at(k.series, k.from);
        Cell* found = find(s, k.value(), k.r);
        if (!k.want) {
            EXPECT_EQ(type_of(*found), uint32_t(TYPE_NONE));
        } else {
            // Stops the test here, since w1 and w2 of a none cell say nothing about a position.
            ASSERT_EQ(type_of(*found), uint32_t(TYPE_STRING));
            EXPECT_EQ(found->w1, *k.want);
            // The answer must share the node of the series: it is a position in the same buffer,
            // not a copy.
            EXPECT_EQ(found->w2, s->w2);
        }
        stack::top = mark;
    }
}

TEST_F(StringFind, FindInBinaryAndErrors) {
    Cell* bin = bytes({1, 2, 3, 0x61});
    Cell* found = find(bin, integer_value(2), {});
    EXPECT_EQ(found->w1, 1u);
    found = find(bin, bytes({3, 0x61}), {});
    EXPECT_EQ(found->w1, 2u);
    found = find(bin, str("A"), {});  // bytes are never folded
    EXPECT_EQ(type_of(*found), uint32_t(TYPE_NONE));
    // A char is matched against a byte by its code point: 'a' is 0x61, the byte at index 3.
    found = find(bin, ch('a'), {});
    EXPECT_EQ(found->w1, 3u);

    Cell* s = str("abc");
    // A binary is refused as a pattern for a string, even though its one byte would spell 'a'.
    EXPECT_EQ(error_of([&] { find(s, bytes({0x61}), {}); }), ErrorId::script_invalid_arg);
    EXPECT_EQ(error_of([&] { find(s, ch('a'), {.skip = -1}); }), ErrorId::script_out_of_range);
    // The part has equal text but is a newly made string with a node of its own, so it marks no
    // position in s.
    EXPECT_EQ(error_of([&] { find(s, ch('a'), {.part = [](Cell*) { return str("abc"); }}); }),
              ErrorId::script_invalid_refine_arg);
    // Called directly because the helper passes false for the seventh argument.
    EXPECT_EQ(error_of([&] {
                  string::find(s, ch('a'), nullptr, false, false, false, true, nullptr, nullptr, false,
                               false, false, false);
              }),
              ErrorId::internal_not_done);
}

// The answer lies past the whole match for text and words: "abc" starts at 1 in "xabcd", so index
// 1 + 3 = 4 gives 'd'. An integer is found by its formed text but counts as one element: 12 starts
// at 1 in "a12b" and index 2 gives '2'.
TEST_F(StringFind, SelectAnswersTheElementAfterTheMatch) {
    struct Case {
        std::function<Cell*()> series, value;
        uint32_t type;  // of the answer; none when not found
        uint32_t element;
    } cases[] = {
        {[] { return str("abc"); }, [] { return ch('b'); }, TYPE_CHAR, 'c'},
        {[] { return str("abc"); }, [] { return ch('c'); }, TYPE_NONE, 0},
        {[] { return str("abcd"); }, [] { return str("bc"); }, TYPE_CHAR, 'd'},
        {[] { return str("a12b"); }, [] { return integer_value(12); }, TYPE_CHAR, '2'},
        {[] { return str("xabcd"); }, [] { return global("abc"); }, TYPE_CHAR, 'd'},
        {[] { return bytes({1, 2, 3}); }, [] { return integer_value(2); }, TYPE_INTEGER, 3},
    };
    for (const Case& c : cases) {
        Cell* found = string::select(c.series(), c.value(), nullptr, false, false, false, false,
                                     nullptr, nullptr, false, false);
        EXPECT_EQ(type_of(*found), c.type);
        if (c.type != TYPE_NONE) {
            EXPECT_EQ(found->w2, c.element);
        }
    }
}

TEST_F(StringFind, SetOperations) {
    using string::SetOp;
    struct Case {
        const char* what;
        const char *a, *b;
        int32_t op;
        bool case_;
        // With 2, "abcdax" is read as the records ab, cd and ax, compared by their first
        // character. ax repeats the key a, as does the second operand's ab, which leaves "abcd".
        int32_t skip;
        // Kept characters retain the spelling of the first series: "aBc" and "bC" intersect to
        // "Bc" when case is folded.
        const char* want;
    } cases[] = {
        {"union", "abc", "bcd", string::SET_UNION, false, 0, "abcd"},
        {"intersect", "abc", "bcd", string::SET_INTERSECT, false, 0, "bc"},
        {"exclude", "abc", "bcd", string::SET_EXCLUDE, false, 0, "a"},
        {"difference", "abc", "bcd", string::SET_DIFFERENCE, false, 0, "ad"},
        {"difference of an empty first", "", "ab", string::SET_DIFFERENCE, false, 0, "ab"},
        {"unique", "aabbc", "", string::SET_UNIQUE, false, 0, "abc"},
        {"unique folded", "aA", "", string::SET_UNIQUE, false, 0, "a"},
        {"unique case", "aA", "", string::SET_UNIQUE, true, 0, "aA"},
        {"intersect folded", "aBc", "bC", string::SET_INTERSECT, false, 0, "Bc"},
        {"intersect case", "aBc", "bC", string::SET_INTERSECT, true, 0, ""},
        {"records by first character", "abcdax", "ab", string::SET_UNION, false, 2, "abcd"},
        {"union of empties", "", "", string::SET_UNION, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cell* mark = stack::top;
        // A file! against a plain string, so the type check below shows that the result takes its
        // type from the first operand.
        Cell* a = str(c.a, TYPE_FILE);
        Cell* result = set_op(a, str(c.b), c.op, c.case_, c.skip);
        EXPECT_EQ(type_of(*result), uint32_t(TYPE_FILE));
        EXPECT_EQ(utf8(result), c.want);
        EXPECT_EQ(utf8(a), c.a);  // the first series itself is left alone
        stack::top = mark;
    }
    // A negative step raises a different error here than in find, which answers
    // script_out_of_range.
    EXPECT_EQ(error_of([&] { set_op(str("a"), str("b"), string::SET_UNION, false, -1); }),
              ErrorId::script_invalid_refine_arg);
}

}  // namespace
