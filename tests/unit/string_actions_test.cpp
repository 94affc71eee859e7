/*
 * Runs the string actions on cells of the data stack and compares the outcome as UTF-8 text, as
 * the position kept in the cell's w1 and, where storage matters, as the unit, the bytes taken by
 * one character. Append, insert and change share the Edit table: run_edits builds the series and
 * the value, makes the call through a small closure and checks the same cell afterwards. The other
 * actions have tables or single calls of their own. Calls expected to fail go through error_of,
 * after which runtime::raised still holds the arguments of the error.
 */
#include "datatypes/string_actions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "runtime/case.hpp"
#include "runtime/collector.hpp"
#include "string_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class StringActions : public StringValues {
protected:
    static Cell* block_of_values(std::initializer_list<Cell> cells) { return block_of(cells); }
    // The symbol goes into w2 and the context word stays 0, so the refinement is bound to nothing.
    static Cell refinement(const char* name) {
        return Cell{TYPE_REFINEMENT, 0, uint32_t(sym(name)), 0xFFFFFFFFu};
    }
};

TEST_F(StringActions, MakeSizesAnEmptySeries) {
    struct Case {
        Cell spec;
        uint32_t type;
        uint32_t room;  // at least this many bytes
    } cases[] = {
        {test::integer(0), TYPE_STRING, 1},
        {test::integer(10), TYPE_STRING, 10},
        {Cell{TYPE_FLOAT, 0, 0, 0x40070000}, TYPE_STRING, 2},  // 2.875 truncates to 2
        {test::integer(40), TYPE_TAG, 40},
    };
    for (const Case& c : cases) {
        // Merely a reserved cell, so the type of the result has to come from the last argument.
        Cell* proto = stack::push_reserve();
        Cell* spec = stack::push(&c.spec);
        Cell* made = string::make(proto, spec, int32_t(c.type));
        EXPECT_EQ(type_of(*made), c.type);
        EXPECT_EQ(string::length_from_start(made), 0u);
        EXPECT_EQ(unit(made), 1u);
        // A lower bound, since the buffer may be larger than asked; even a size of 0 must give
        // some room.
        EXPECT_GE(string::buffer_of_value(made)->size, c.room);
    }
    EXPECT_EQ(error_of([&] { string::make(stack::push_reserve(), integer_value(-1), TYPE_STRING); }),
              ErrorId::script_out_of_range);
    // Room is given as asked up to the largest buffer (2 GiB, the limit a block meets too); room
    // the memory cannot give is refused, not made smaller. No collection runs meanwhile: only the
    // room is at stake, not where the first string lies.
    collector::CollectionOff off;
    Cell* largest = string::make(stack::push_reserve(), integer_value(INT32_MAX), TYPE_STRING);
    EXPECT_GE(string::buffer_of_value(largest)->size, uint32_t(INT32_MAX));
    // The first string is still on the stack and holds its room, so a second request of that size
    // cannot be met.
    EXPECT_EQ(error_of([&] { string::make(stack::push_reserve(), integer_value(INT32_MAX), TYPE_STRING); }),
              ErrorId::internal_no_memory);
    // Takes the large string's cell off the stack, so that it no longer holds on to the buffer.
    stack::top = largest;
}

TEST_F(StringActions, ToFormsBlocksAndRefinements) {
    Cell* ab = str("ab");
    Cell* c = ch('c');
    Cell* block = block_of_values({test::integer(1), *ab, *c});
    const Cell r = refinement("abc");
    Cell* slash = stack::push(&r);
    // Block elements are joined with nothing between them: 1, ab and c give 1abc. The same
    // refinement loses its slash as a string but keeps it as a file. A series counts from its
    // position, so xyz at 1 gives yz, and binary is decoded as UTF-8.
    struct Case {
        Cell* spec;
        uint32_t type;
        const char* want;
    } cases[] = {
        {block, TYPE_STRING, "1abc"},
        {slash, TYPE_STRING, "abc"},
        {slash, TYPE_FILE, "/abc"},
        {integer_value(-12), TYPE_TAG, "-12"},
        {ch(0xE9), TYPE_STRING, "\xC3\xA9"},
        {str_at("xyz", 1), TYPE_URL, "yz"},
        {bytes({0x61, 0xC3, 0xA9}), TYPE_STRING, "a\xC3\xA9"},
    };
    for (const Case& k : cases) {
        Cell* proto = stack::push_reserve();
        Cell* made = string::to(proto, k.spec, int32_t(k.type));
        EXPECT_EQ(type_of(*made), k.type) << k.want;
        EXPECT_EQ(utf8(made), k.want);
    }
    // A copy, not the same buffer.
    Cell* original = str("q");
    Cell* copy = string::to(stack::push_reserve(), original, TYPE_STRING);
    // w2 names the buffer: if it were shared, editing the copy would change the original.
    EXPECT_NE(copy->w2, original->w2);
}

TEST_F(StringActions, ToRefusesNoneAndCutUtf8) {
    Cell* none = stack::push(&none_value);
    EXPECT_EQ(error_of([&] { string::to(stack::push_reserve(), none, TYPE_FILE); }),
              ErrorId::script_bad_to_arg);
    EXPECT_EQ(runtime::raised.args[0].w1, uint32_t(TYPE_STRING));  // names string! whatever the target

    // An a followed by the first byte of a two-byte sequence whose second byte is absent.
    Cell* cut = bytes({0x61, 0xC3});
    EXPECT_EQ(error_of([&] { string::to(stack::push_reserve(), cut, TYPE_STRING); }),
              ErrorId::access_invalid_utf8);
    // The error carries the input from the bad byte onwards, so the valid 0x61 before it is gone
    // and one byte is left.
    const Cell& left = runtime::raised.args[0];
    ASSERT_EQ(type_of(left), uint32_t(TYPE_BINARY));
    const SeriesBuffer* b = buffer_of(left.w2);
    ASSERT_EQ(b->tail - b->head, 1u);
    EXPECT_EQ(*at(b->head), 0xC3);
}

TEST_F(StringActions, EvalPathReadsAndWritesByIndexOrKey) {
    // A new cell for each call, so that whatever one call leaves in it cannot reach the next.
    auto path = [&] { return stack::push(&none_value); };
    Cell* s = str("abc");
    // The third argument is the value to store; null makes the call a read. Indexes count from 1,
    // so 2 answers b.
    Cell* got = string::eval_path(s, integer_value(2), nullptr, path(), nullptr, nullptr, -1, false, false, true, false);
    EXPECT_EQ(got->w2, uint32_t('b'));
    got = string::eval_path(s, ch('b'), nullptr, path(), nullptr, nullptr, -1, false, false, true, false);
    EXPECT_EQ(got->w2, uint32_t('c'));  // the character after the key

    string::eval_path(s, integer_value(2), ch('x'), path(), nullptr, nullptr, -1, false, false, true, false);
    EXPECT_EQ(utf8(s), "axc");
    // Writing by key follows the same rule as reading: x is found and the character after it, c,
    // is replaced, giving axy.
    string::eval_path(s, ch('x'), ch('y'), path(), nullptr, nullptr, -1, false, false, true, false);
    EXPECT_EQ(utf8(s), "axy");

    EXPECT_EQ(error_of([&] {
                  string::eval_path(s, global("abc"), nullptr, path(), nullptr, nullptr, -1, false, false, true, false);
              }),
              ErrorId::script_invalid_path);
    // Writing needs the key to be present; q is not in the string, so there is no place for the z.
    EXPECT_EQ(error_of([&] {
                  string::eval_path(s, ch('q'), ch('z'), path(), nullptr, nullptr, -1, false, false, true, false);
              }),
              ErrorId::script_bad_path_set);
    EXPECT_EQ(type_of(runtime::raised.args[1]), uint32_t(TYPE_CHAR));  // the key
}

TEST_F(StringActions, CompareAcrossTheFamilyOnlyForEquality) {
    Cell* s = str("abc");
    Cell* file = str("ABC", TYPE_FILE);
    // The third argument selects the comparison. With 0, abc equals ABC although one is a string
    // and the other a file, so neither case nor type counts.
    EXPECT_EQ(string::compare(s, file, 0), 0);
    EXPECT_NE(string::compare(s, str("abd", TYPE_FILE), 1), 0);
    // -2 is the answer for a pair that cannot be compared this way. It must not be taken for less
    // than, which is -1 in the last check.
    EXPECT_EQ(string::compare(s, file, 3), -2);
    EXPECT_EQ(string::compare(s, integer_value(1), 0), -2);
    // With 2 the case counts, even between two values of the same type.
    EXPECT_NE(string::compare(s, str("ABC"), 2), 0);
    EXPECT_EQ(string::compare(s, str("abd"), 3), -1);
}

// append, insert and change through one table: the series as text and position, the call, and
// the whole text, position and unit afterwards.
struct Edit {
    const char* what;
    const char* text;
    // Counts characters from 0, unlike a path index.
    uint32_t position;
    // A function and not a cell, because the table is written before the series exists and the
    // value has to be pushed after it.
    std::function<Cell*()> value;
    std::function<void(Cell* series, Cell* value)> call;
    const char* want;
    uint32_t want_position;
    uint32_t want_unit;
};

void run_edits(const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        // Restored at the end of the row, which drops the series, the value and the copy, so that
        // rows do not pile up on the stack.
        Cell* mark = stack::top;
        // The length comes from strlen, so a text in these tables cannot contain a NUL.
        Cell* s = string::from_text(e.text, uint32_t(std::strlen(e.text)), string::ENCODING_UTF8);
        s->w1 = e.position;
        Cell* v = e.value();
        e.call(s, v);
        // A copy of the cell on the same buffer: moving its position to 0 shows the whole text
        // while s keeps the position to be checked.
        Cell* whole = stack::push(s);
        whole->w1 = 0;
        EXPECT_EQ(string::to_utf8(whole), e.want);
        // The closures discard what the action returns, so the new position has to be found in the
        // series cell itself.
        EXPECT_EQ(s->w1, e.want_position);
        EXPECT_EQ(string::unit_of_value(s), e.want_unit);
        stack::top = mark;
    }
}

// A part of -1 means no limit. The last flag is true here and false in inserting(), and it decides
// where the position ends: at the head or after the new text.
auto appending(int32_t part, bool only, int32_t dup) {
    return [=](Cell* s, Cell* v) { string::append(s, v, part, only, dup, true); };
}
auto inserting(int32_t part, int32_t dup) {
    return [=](Cell* s, Cell* v) { string::insert(s, v, part, false, dup, false); };
}
// For change, part counts the characters of the series to replace, not how much of the value to
// use: XY with part 4 turns abcdef into XYef.
auto changing(int32_t part, int32_t dup) {
    return [=](Cell* s, Cell* v) { string::change(s, v, part, false, dup); };
}

TEST_F(StringActions, Append) {
    auto text = [](const char* t) { return [=] { return str(t); }; };
    auto block = [] { return load("[12 34 56]"); };
    // Without only, part 3 takes three block elements, 123456; with only, it cuts the formed text
    // to three characters, 123. A tag is formed with its brackets before the cut, so part 2 of
    // <bc> is <b. The char 0xE9 ends at unit 2, though strings with characters below 0x100 can
    // stay at 1. An empty value leaves the position at 1 and does not move it to the head.
    run_edits({
        {"char widens by its size", "ab", 0, [] { return ch(0xE9); }, appending(-1, false, 1), "ab\xC3\xA9", 0, 2},
        {"dup doubles", "", 0, text("ab"), appending(-1, false, 3), "ababab", 0, 1},
        {"part of text", "x", 0, text("abcdef"), appending(2, false, 1), "xab", 0, 1},
        {"part counts block elements", "", 0, block, appending(3, false, 1), "123456", 0, 1},
        {"part counts characters with only", "", 0, block, appending(3, true, 1), "123", 0, 1},
        {"tag keeps its brackets", "a", 0, [] { return str("b", TYPE_TAG); }, appending(-1, false, 1), "a<b>", 0, 1},
        {"tag cut by part", "a", 0, [] { return str("bc", TYPE_TAG); }, appending(2, false, 1), "a<b", 0, 1},
        {"formed value repeated", "x", 0, [] { return integer_value(12); }, appending(-1, false, 2), "x1212", 0, 1},
        {"wider text widens", "a", 0, text("\xE2\x82\xAC"), appending(-1, false, 2), "a\xE2\x82\xAC\xE2\x82\xAC", 0, 2},
        {"answers the head", "ab", 2, text("c"), appending(-1, false, 1), "abc", 0, 1},
        {"empty value changes nothing", "ab", 1, text(""), appending(-1, false, 1), "ab", 1, 1},
    });
    // Appending a string to itself, many times over its capacity.
    Cell* s = str("ab");
    string::append(s, s, -1, false, 1, true);
    EXPECT_EQ(whole_text(s), "abab");
    // The source is the four characters present at the start, not the growing text: 4 + 4 * 300 =
    // 1204.
    string::append(s, s, -1, false, 300, true);
    EXPECT_EQ(string::length_from_start(s), 4u + 4u * 300u);
    // Two characters times 0x40000000 is 2147483648, one more than INT32_MAX, so the size has to
    // be refused and not wrapped.
    EXPECT_EQ(error_of([&] { string::append(s, str("xy"), -1, false, 0x40000000, true); }),
              ErrorId::internal_no_memory);
}

TEST_F(StringActions, Insert) {
    auto text = [](const char* t) { return [=] { return str(t); }; };
    // The position ends after the inserted text: xy twice at 1 gives 1 + 4 = 5. In the last row
    // part 3 limits the characters formed, so the block [12 34] yields 123; append would count
    // block elements instead.
    run_edits({
        {"in the middle", "abc", 1, text("xy"), inserting(-1, 1), "axybc", 3, 1},
        {"with dup", "abc", 1, text("xy"), inserting(-1, 2), "axyxybc", 5, 1},
        {"with part", "abc", 1, text("xyz"), inserting(2, 1), "axybc", 3, 1},
        {"at the tail answers the tail", "abc", 3, text("xy"), inserting(-1, 1), "abcxy", 5, 1},
        {"a char sized as appended", "abc", 1, [] { return ch(0xE9); }, inserting(-1, 1), "a\xC3\xA9" "bc", 2, 2},
        {"tag", "ab", 1, [] { return str("t", TYPE_TAG); }, inserting(-1, 1), "a<t>b", 4, 1},
        {"formed value rotated in", "abc", 1, [] { return integer_value(12); }, inserting(-1, 2), "a1212bc", 5, 1},
        {"formed block limited by part", "abc", 1, [] { return load("[12 34]"); }, inserting(3, 1), "a123bc", 4, 1},
    });
}

TEST_F(StringActions, InsertGrowingAndWideningKeepsTheRest) {
    // Growing and widening in one pass.
    Cell* s = str_at("abc", 1);
    // The string must go from one-byte to two-byte units while 40 characters are opened up before
    // bc, so the rest is moved and widened at once.
    string::insert(s, str("\xE2\x82\xAC"), -1, false, 40, false);
    std::string want = "a";
    for (int i = 0; i < 40; i++) want += "\xE2\x82\xAC";
    EXPECT_EQ(whole_text(s), want + "bc");
    // 1 + 40: the position counts characters, whatever bytes they take.
    EXPECT_EQ(s->w1, 41u);
    // A string inserted into itself reads the text it held before.
    Cell* t = str_at("abc", 1);
    Cell* self = str("");
    *self = *t;
    // The cell now shares t's buffer but starts at its head, so the value is abc while the
    // insertion point is 1. Reading it after the tail had been shifted would pick up moved
    // characters; the right answer is a, abc, bc.
    self->w1 = 0;
    string::insert(t, self, -1, false, 1, false);
    EXPECT_EQ(whole_text(t), "aabcbc");
}

TEST_F(StringActions, Change) {
    auto text = [](const char* t) { return [=] { return str(t); }; };
    // Without part, the new text replaces as many characters as it has, up to the tail: XYZ over
    // the b of ab gives aXYZ. With part and dup the two counts are separate: at 1, part 2 removes
    // bc and dup 2 writes 1212, so the position ends at 1 + 4 = 5.
    run_edits({
        {"over its length", "abcdef", 0, text("XY"), changing(-1, 1), "XYcdef", 2, 1},
        {"part replaces that many", "abcdef", 0, text("XY"), changing(4, 1), "XYef", 2, 1},
        {"dup with part", "abcdef", 0, text("XY"), changing(1, 2), "XYXYbcdef", 4, 1},
        {"longer than the rest", "ab", 1, text("XYZ"), changing(-1, 1), "aXYZ", 4, 1},
        {"shorter with part", "abcdef", 1, text("X"), changing(3, 1), "aXef", 2, 1},
        {"at the tail appends", "abc", 3, text("XY"), changing(-1, 1), "abcXY", 5, 1},
        {"char widens", "abc", 1, [] { return ch(0x20AC); }, changing(-1, 1), "a\xE2\x82\xAC" "c", 2, 2},
        {"formed value", "abcdef", 0, [] { return integer_value(123); }, changing(-1, 1), "123def", 3, 1},
        {"formed with part", "abcdef", 0, [] { return integer_value(123); }, changing(1, 1), "123bcdef", 3, 1},
        {"formed with dup", "abcdef", 1, [] { return integer_value(12); }, changing(2, 2), "a1212def", 5, 1},
        {"formed block", "abcdef", 1, [] { return load("[7 8]"); }, changing(-1, 1), "a78def", 3, 1},
    });
    // The text of a value in the same buffer, after the replaced range.
    Cell* s = str("abcdef");
    // Shares the buffer, so the source def is part of the text being changed and must survive
    // until it has been copied over abc.
    Cell* tail_half = stack::push(s);
    tail_half->w1 = 3;
    string::change(s, tail_half, -1, false, 1);
    EXPECT_EQ(whole_text(s), "defdef");
}

TEST_F(StringActions, SwapExchangesFirstCharacters) {
    Cell* a = str("ab");
    Cell* b = str("cd");
    // Only the characters at the two positions change places; the b and the d stay.
    string::swap(a, b);
    EXPECT_EQ(utf8(a), "cb");
    EXPECT_EQ(utf8(b), "ad");

    Cell* wide = str("\xE2\x82\xAC" "x");
    // a holds one-byte units and has to widen to take in the euro sign.
    string::swap(a, wide);
    EXPECT_EQ(utf8(a), "\xE2\x82\xAC" "b");
    EXPECT_EQ(unit(a), 2u);

    Cell* empty = str("");
    // An empty string has no character to give, so the call does nothing and raises no error,
    // unlike a value that is no string.
    string::swap(a, empty);
    EXPECT_EQ(utf8(a), "\xE2\x82\xAC" "b");
    EXPECT_EQ(error_of([&] { string::swap(a, integer_value(1)); }), ErrorId::script_invalid_arg);
}

TEST_F(StringActions, TakeUnwrapsOneCharacter) {
    Cell* s = str("abc");
    // Without a part the result is a bare char; with one it is a string, as the call with part 2
    // below shows.
    Cell* got = string::take(s, nullptr, false, false);
    EXPECT_EQ(type_of(*got), uint32_t(TYPE_CHAR));
    EXPECT_EQ(got->w2, uint32_t('a'));
    EXPECT_EQ(utf8(s), "bc");
    // The last flag takes from the tail: c goes and b stays.
    got = string::take(s, nullptr, false, true);
    EXPECT_EQ(got->w2, uint32_t('c'));
    EXPECT_EQ(utf8(s), "b");

    Cell* t = str("\xC3\xA9xyz");
    // Part counts characters, not bytes: the first one fills two bytes of UTF-8, and x is still
    // included.
    got = string::take(t, integer_value(2), false, false);
    EXPECT_EQ(type_of(*got), uint32_t(TYPE_STRING));
    EXPECT_EQ(utf8(got), "\xC3\xA9x");
    EXPECT_EQ(utf8(t), "yz");

    // Nothing follows the position, so the answer is none, not an error.
    Cell* at_tail = str_at("a", 1);
    EXPECT_EQ(type_of(*string::take(at_tail, nullptr, false, false)), uint32_t(TYPE_NONE));
}

TEST_F(StringActions, Trim) {
    const std::string sample = "  a \n  b\n";
    struct Case {
        const char* what;
        // A std::string and not a plain pointer, so that the row with a leading NUL can give its
        // length.
        std::string text;
        uint32_t position;
        bool head, tail, lines, all;
        // Null when the row does not use it. The value is a set of characters, not a text to
        // search for: na removes each n and each a from banana.
        std::function<Cell*()> with;
        std::string want;
    } cases[] = {
        {"default", sample, 0, false, false, false, false, nullptr, "a\nb\n"},
        {"head", sample, 0, true, false, false, false, nullptr, "a \n  b\n"},
        {"tail", sample, 0, false, true, false, false, nullptr, "  a \n  b"},
        {"head and tail", sample, 0, true, true, false, false, nullptr, "a \n  b"},
        {"lines", sample, 0, false, false, true, false, nullptr, "a b"},
        {"all", " a\t\r\nb ", 0, false, false, false, true, nullptr, "ab"},
        {"with char", "banana", 0, false, false, false, false, [] { return ch('a'); }, "bnn"},
        {"with string", "banana", 0, false, false, false, false, [] { return str("na"); }, "b"},
        {"with empty string", "banana", 0, false, false, false, false, [] { return str(""); }, "banana"},
        {"from the position", "x  y ", 1, false, false, false, false, nullptr, "xy"},
        {"no line feed kept when none trailed", "a \t", 0, false, false, false, false, nullptr, "a"},
        {"spaces around inner line feeds", "a\t \n\t b", 0, false, false, false, false, nullptr, "a\nb"},
        {"wide whitespace", "\xE3\x80\x80" "a\xC2\xA0", 0, false, false, false, false, nullptr, "a"},
        {"NUL is no whitespace", std::string("\0a ", 3), 0, false, false, false, false, nullptr, std::string("\0a", 2)},
        {"CR stays next to a line feed", "a \r\nb", 0, false, false, false, false, nullptr, "a \r\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cell* s = str_at(c.text, c.position);
        Cell* with = c.with ? c.with() : nullptr;
        // The fourth argument is held at false because true is refused, as the check after the
        // loop shows.
        string::trim(s, c.head, c.tail, false, c.lines, c.all, with);
        EXPECT_EQ(whole_text(s), c.want);
        // Trimming begins at the position and leaves it alone: x at 0 is untouched when the
        // position is 1.
        EXPECT_EQ(s->w1, c.position);
    }
    EXPECT_EQ(error_of([&] { string::trim(str("a"), false, false, true, false, false, nullptr); }),
              ErrorId::internal_not_done);
}

TEST_F(StringActions, ChangeCaseInPlace) {
    struct Case {
        const char* what;
        std::string text;
        uint32_t position;
        // Empty means that no part is passed at all, which differs from a part that covers
        // nothing, such as -2.
        std::optional<int32_t> part;
        bool upper;
        std::string want;
        uint32_t want_unit;
    } cases[] = {
        {"sharp s", "stra\xC3\x9F" "e", 0, {}, true, "STRASE", 1},
        {"kelvin sign", "\xE2\x84\xAA", 0, {}, false, "k", 2},
        {"widens for y with diaeresis", "\xC3\xBF" "a", 0, {}, true, "\xC5\xB8" "A", 2},
        {"lower never widens", "\xC3\x80" "B", 0, {}, false, "\xC3\xA0" "b", 1},
        {"part beyond the tail", "abc", 1, 10, true, "aBC", 1},
        {"negative part", "abc", 1, -2, true, "abc", 1},
        {"part", "abcd", 1, 2, true, "aBCd", 1},
        {"supplementary", "\xF0\x9E\xA4\xA2", 0, {}, true, "\xF0\x9E\xA4\x80", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cell* s = str_at(c.text, c.position);
        Cell* part = c.part ? integer_value(*c.part) : nullptr;
        case_::change_string(s, part, c.upper);
        EXPECT_EQ(whole_text(s), c.want);
        EXPECT_EQ(unit(s), c.want_unit);
    }
    // /part as a position in the same string, or (refused) in another.
    Cell* s = str("abcd");
    Cell* end = stack::push(s);
    // The part ends where this cell stands, so characters 0 and 1 are changed and cd is not.
    end->w1 = 2;
    case_::change_string(s, end, true);
    EXPECT_EQ(whole_text(s), "ABcd");
    // What counts is the buffer, not the text: a position in another string gives no range in this
    // one.
    EXPECT_EQ(error_of([&] { case_::change_string(s, str("abcd"), true); }),
              ErrorId::script_invalid_refine_arg);
    Cell* c = ch('q');
    // A char has no buffer, so the new code is written into the cell that was passed in.
    case_::change_string(c, nullptr, true);
    EXPECT_EQ(c->w2, uint32_t('Q'));
}

}  // namespace
