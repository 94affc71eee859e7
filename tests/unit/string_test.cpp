/*
 * Exercises the string primitives directly: character storage in units of 1, 2 or 4 bytes, loading
 * and converting text, comparison, concatenation, range moves and parse matching. Two helpers make
 * the inputs and differ on purpose: one appends code points, which widens for anything above
 * ASCII, and the other loads UTF-8, which picks the narrowest unit. Results are read back as code
 * points from the value's position, so a test that moved the position sets it back to 0 before
 * comparing whole texts. The collector is switched on for the length of a test and its former
 * state restored afterwards.
 */
#include "datatypes/string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/case.hpp"
#include "runtime/collector.hpp"
#include "runtime/heap.hpp"
#include "stack_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// Collections stay on while each test runs, so the stress modes reach these tests too.
class Strings : public Stacks {
protected:
    // What the collector's switch was before the test, put back by TearDown.
    bool saved_active = false;
    void SetUp() override {
        Stacks::SetUp();
        // A static local, so the case tables are set up once for the process, by the first test
        // that gets here.
        static bool cased = (case_::init(), true);
        (void)cased;
        saved_active = collector::active;
        collector::active = true;
    }
    void TearDown() override {
        collector::active = saved_active;
        Stacks::TearDown();
    }

    // A new data-stack string built by appending each code point (the append widening rule).
    static Cell* appended(const std::u32string& text, uint32_t capacity = 1) {
        // The default capacity of 1 makes longer texts outgrow their buffer, so building a value
        // also exercises growth.
        Cell* s = string::make_at(stack::push_reserve(), capacity);
        for (char32_t c : text) string::append_char(s, c);
        return s;
    }
    // Unlike appended, this keeps Latin-1 in one byte per character, which gives equal texts in
    // different units.
    static Cell* loaded(const std::string& utf8) {
        return string::from_text(utf8.data(), uint32_t(utf8.size()), string::ENCODING_UTF8);
    }
    // The characters from the head.
    static std::u32string text(Cell* s) {
        std::u32string out;
        // Must come before w1 is read: taking the length also pulls a position beyond the tail
        // back to it.
        uint32_t n = string::length_from_head(s);
        for (uint32_t i = 0; i < n; i++) out += char32_t(string::char_at(s, s->w1 + i));
        return out;
    }
    static uint32_t unit(const Cell* s) { return string::unit_of_value(s); }
};

TEST_F(Strings, AppendsWidenForAnythingAboveAscii) {
    // 0xE9 would fit in a byte but still widens to 2 when appended. The unit does not shrink
    // again: 'b' after the euro sign stays at 2.
    struct Step {
        char32_t c;
        uint32_t unit;
    } steps[] = {{U'a', 1}, {0xE9, 2}, {0x20AC, 2}, {U'b', 2}, {0x10000, 4}, {0x1F600, 4}};
    Cell* s = appended(U"", 1);
    std::u32string expected;
    for (const Step& step : steps) {
        string::append_char(s, step.c);
        expected += step.c;
        EXPECT_EQ(unit(s), step.unit) << std::hex << uint32_t(step.c);
        EXPECT_EQ(text(s), expected);
    }
    // Latin-1 appended as 8-bit text widens too; pure ASCII does not.
    Cell* t = appended(U"x");
    string::append_cstring(t, "");
    string::append_cstring(t, "yz");
    EXPECT_EQ(unit(t), 1u);
    string::append_cstring(t, "\xE9!");
    EXPECT_EQ(unit(t), 2u);
    EXPECT_EQ(text(t), U"xyz\u00E9!");
    // The length is given, so the NUL in the middle is stored like any other character. The
    // expected text needs its own length of 8 for the same reason.
    string::append_cstring_part(t, "a\0b", 3);
    EXPECT_EQ(text(t), std::u32string(U"xyz\u00E9!a\0b", 8));
}

// In contrast to appending, writing at a position widens only when the character does not fit:
// 0xE9 stays at 1, 0x20AC needs 2 and 0x1F600 needs 4.
TEST_F(Strings, WritesAtAPositionKeepLatin1InOneByte) {
    using Op = void (*)(Cell*);
    struct Case {
        const char* what;
        Op op;
        std::u32string text;
        uint32_t unit;
    } cases[] = {
        {"overwrite E9", [](Cell* s) { string::overwrite_char(s, 1, 0xE9); }, U"a\u00E9c", 1},
        {"overwrite at tail", [](Cell* s) { string::overwrite_char(s, 3, 0xE9); }, U"abc\u00E9", 1},
        {"insert E9", [](Cell* s) { string::insert_char(s, 0, 0xE9); }, U"\u00E9abc", 1},
        {"insert 20AC", [](Cell* s) { string::insert_char(s, 2, 0x20AC); }, U"ab\u20ACc", 2},
        {"write 1F600", [](Cell* s) { string::write_char_at(s, 2, 0x1F600); }, U"ab\U0001F600", 4},
        {"remove", [](Cell* s) { string::remove_char(s, 1); }, U"ac", 1},
        {"remove past tail", [](Cell* s) { string::remove_char(s, 3); }, U"abc", 1},
        {"remove part", [](Cell* s) { string::remove_part(s, 1, 10); }, U"a", 1},
        {"truncate", [](Cell* s) { string::truncate(s, 1); }, U"a", 1},
        {"truncate beyond", [](Cell* s) { string::truncate(s, 5); }, U"abc", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made with room for exactly three characters, so the inserts and the overwrite at the
        // tail have to grow the buffer.
        Cell* s = appended(U"abc", 3);
        c.op(s);
        EXPECT_EQ(text(s), c.text);
        EXPECT_EQ(unit(s), c.unit);
    }

    // Emptying goes back to one byte per character.
    Cell* s = appended(U"\U0001F600x");
    // Moved off the start to show that emptying resets the position as well as the unit.
    s->w1 = 1;
    string::reset_to_empty(s);
    EXPECT_EQ(unit(s), 1u);
    EXPECT_EQ(s->w1, 0u);
    EXPECT_EQ(string::length_from_start(s), 0u);
}

TEST_F(Strings, HeadPositionsClampToTheTail) {
    Cell* s = appended(U"abcd");
    s->w1 = 9;  // the buffer shrank under this value
    // Asked first, while the position is still 9: a position beyond the tail counts as being at
    // the tail.
    EXPECT_TRUE(string::at_tail(s));
    // Has the side effect checked on the next line: the stored position drops from 9 to 4.
    EXPECT_EQ(string::length_from_head(s), 0u);
    EXPECT_EQ(s->w1, 4u);
    // The result tells whether the new position is the tail. From 4, a step of -3 lands on 1, so
    // it is false.
    EXPECT_FALSE(string::skip_head(s, -3));
    EXPECT_EQ(s->w1, 1u);
    EXPECT_FALSE(string::skip_head(s, 5));  // would pass the tail: stays
    EXPECT_EQ(s->w1, 1u);
    EXPECT_TRUE(string::skip_head(s, 3));
    EXPECT_EQ(string::find_char(s, 'a'), -1);
    s->w1 = 1;
    // The answer counts from the position: 'd' is at index 3 and the position is 1, so 2.
    EXPECT_EQ(string::find_char(s, 'd'), 2);
    EXPECT_TRUE(string::contains_char(s, 'D', 2, false));   // b, d
    EXPECT_FALSE(string::contains_char(s, 'D', 2, true));
    EXPECT_FALSE(string::contains_char(s, 'c', 2, false));  // c is skipped
    EXPECT_TRUE(string::match_literal(s, "bc"));
    EXPECT_FALSE(string::match_literal(s, "bcde"));
    // The pointer starts at the position, 1, so the first character read is 'b'. The second
    // argument is the unit in bytes.
    EXPECT_EQ(string::get_char(string::zs_head(s), 1), uint32_t('b'));
}

// The widest character sets the unit for the whole string, so one emoji makes the ASCII 'a' take 4
// bytes too. A leading byte order mark is dropped and leaves an empty string.
TEST_F(Strings, LoadingPicksTheNarrowestUnit) {
    struct Case {
        std::string bytes;
        std::u32string text;
        uint32_t unit;
    } cases[] = {
        {"", U"", 1},
        {"\xEF\xBB\xBF", U"", 1},
        {"\xC3\xA9", U"\u00E9", 1},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600", 4},
        {"\xE2\x82\xAC", U"\u20AC", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Cell* s = loaded(c.bytes);
        EXPECT_EQ(type_of(*s), uint32_t(TYPE_STRING));
        EXPECT_EQ(text(s), c.text);
        EXPECT_EQ(unit(s), c.unit);
    }

    // Streaming: a sequence cut at the end is left for the next chunk; CR LF folding.
    uint32_t rest = 0;
    Cell* s = appended(U"\u20AC old content");
    // Replaces the old content. Both CR LF and a lone CR become one line feed, and the two bytes
    // of the unfinished euro sign are reported through rest.
    string::load_utf8(reinterpret_cast<const uint8_t*>("a\r\nb\rc\xE2\x82"), 8, s, &rest, true);
    EXPECT_EQ(rest, 2u);
    EXPECT_EQ(text(s), U"a\nb\nc");
    EXPECT_EQ(unit(s), 2u);  // a target keeps its unit

    // 0xD83D and 0xDE00 are a surrogate pair for 0x1F600, so five units make four characters.
    // Loading through from_text leaves the CR in place.
    const char16_t utf16[] = {u'a', 0xD83D, 0xDE00, u'\r', u'b'};
    Cell* w = string::from_text(utf16, 5, string::ENCODING_UTF16LE);
    EXPECT_EQ(text(w), U"a\U0001F600\rb");
    EXPECT_EQ(unit(w), 4u);
    // Reads the last two units, CR and 'b', into the same node. Here the lone CR is dropped, not
    // turned into a line feed, and the target goes back to unit 1, where loading UTF-8 kept it.
    Off node = string::load_utf16(utf16 + 3, 2, w, true);
    EXPECT_EQ(node, w->w2);
    EXPECT_EQ(text(w), U"b");
    EXPECT_EQ(unit(w), 1u);
}

TEST_F(Strings, MalformedTextRaisesInvalidUtf8) {
    Cell t = word(1);
    // Three kinds of bad input: a sequence cut off at the end with no rest to report it through, a
    // byte that UTF-8 does not use, and an encoded surrogate, 0xDC80.
    for (const char* bytes : {"ab\xE2\x82", "a\xFF", "\xED\xB2\x80"}) {
        // Gives the raised error a frame to unwind to. The fired id is cleared next, so one left
        // by the previous round cannot pass for this one.
        stack::push_try_frame(&t);
        runtime::fired = ErrorId{};
        EXPECT_EQ(run(THROW_ERROR, [&] { loaded(bytes); }), THROW_ERROR);
        EXPECT_EQ(runtime::fired, ErrorId::access_invalid_utf8) << bytes;
        // The throw unwinds the stack, so it is rebuilt before the next input.
        stack::init(BODY, ANON, word(NOT_FOUND));
    }
}

TEST_F(Strings, UnsupportedEncodingIsACallersBug) {
    // Makes the child process run the test from the beginning instead of continuing from a fork.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(string::from_text("x", 1, 3), "input encoding unsupported");
}

// Folding goes to upper case, which decides where '_' (0x5F) sorts: 'a' becomes 'A' (0x41) and
// comes before it under operator 3, while operator 8 compares 0x61 and puts it after. A shorter
// text sorts first under operator 3, but under operator 0 unequal lengths give 1 whichever way
// they differ in the longer second value's row.
TEST_F(Strings, ComparisonFoldsCaseAndOrdersByUpperCase) {
    struct Case {
        std::u32string a, b;
        int32_t op;
        bool match;
        int32_t expected;
    } cases[] = {
        {U"abc", U"ABC", 0, false, 0},  {U"abc", U"ABC", 2, false, 1},
        {U"abc", U"ABC", 3, false, 0},  {U"abc", U"abd", 3, false, -1},
        {U"ab", U"abc", 3, false, -1},  {U"abc", U"ab", 5, false, 1},
        {U"", U"a", 3, false, -1},      {U"a", U"", 3, false, 1},
        {U"", U"", 0, false, 0},        {U"a", U"_", 3, false, -1},
        {U"a", U"_", 8, false, 1},      {U"abc", U"abcd", 0, false, 1},
        {U"abc", U"abd", 1, false, -1}, {U"\u00E9", U"\u00C9", 0, false, 0},
        {U"\u00E9", U"\u00C9", 2, false, 1},
        // Match mode: the second value is a prefix of the first.
        {U"abcdef", U"ABC", 0, true, 0}, {U"abcdef", U"ABC", 2, true, 1},
        {U"abcdef", U"", 0, true, 0},    {U"abcdef", U"", 12, true, 1},
        {U"abcdef", U"abcdefg", 0, true, 1}, {U"abcdef", U"abx", 0, true, -1},
    };
    for (const Case& c : cases) {
        Cell* a = appended(c.a);
        Cell* b = appended(c.b);
        SCOPED_TRACE(testing::Message() << "op " << c.op << " match " << c.match << " case "
                                        << (&c - cases));
        EXPECT_EQ(string::compare_strings(a, b, c.op, c.match), c.expected);
        // Drops the two operands, so the many rows do not fill the stack.
        stack::pop(2);
    }

    // Units never matter: é loaded (unit 1) and é appended (unit 2) are equal under every
    // operator but same?, which asks for the same series position.
    Cell* one = loaded("\xC3\xA9");
    Cell* two = appended(U"\u00E9");
    // Without different units the loop below would prove nothing about comparing across them.
    ASSERT_NE(unit(one), unit(two));
    for (int32_t op = 0; op <= 12; op++)
        EXPECT_EQ(string::compare_strings(one, two, op, false), op == 9 ? -1 : 0) << "op " << op;
    EXPECT_EQ(string::to_utf8(one), string::to_utf8(two));

    // Same node and head: same?, and equal at once; another head is another position.
    Cell* copy = string::push(one);
    EXPECT_EQ(string::compare_strings(one, copy, 9, false), 0);
    // Same node, other position: no longer the same under operator 9, and under operator 3 "é" is
    // compared with the empty rest, giving 1.
    copy->w1 = 1;
    EXPECT_EQ(string::compare_strings(one, copy, 9, false), -1);
    EXPECT_EQ(string::compare_strings(one, copy, 3, false), 1);
}

TEST_F(Strings, SymbolOperandsReadTheirCachedString) {
    // The symbol cell below borrows this string's node in w2, so it can be compared and
    // concatenated as if it were the string itself.
    Cell* name = appended(U"Print");
    // On the data stack, so the collector keeps its string node current.
    Cell* symbol = stack::push_reserve();
    *symbol = Cell{TYPE_SYMBOL, uint32_t(-1), name->w2, 0};
    Cell* other = appended(U"pRINT");
    EXPECT_EQ(string::compare_strings(symbol, other, 0, false), 0);
    EXPECT_EQ(string::compare_strings(symbol, other, 2, false), -1);  // "P" < "p"
    Cell* out = appended(U"<");
    string::concatenate(out, symbol, -1, 0, true, string::CONCAT_APPEND);
    EXPECT_EQ(text(out), U"<Print");
}

TEST_F(Strings, ConcatenationAppendsInsertsAndOverwrites) {
    struct Case {
        std::u32string destination, source;
        uint32_t destination_head, source_head;
        // A part of -1 takes the rest of the source and 0 takes nothing. The offset counts from
        // the destination's position, so head 1 with offset 1 inserts before index 2 and gives
        // "abxyzc". Appending goes to the tail whatever the head is.
        int32_t part, offset;
        string::ConcatMode mode;
        std::u32string expected;
    } cases[] = {
        {U"abc", U"xyz", 0, 0, -1, 0, string::CONCAT_APPEND, U"abcxyz"},
        {U"abc", U"xyz", 2, 1, -1, 0, string::CONCAT_APPEND, U"abcyz"},
        {U"abc", U"xyz", 0, 0, 2, 0, string::CONCAT_APPEND, U"abcxy"},
        {U"abc", U"xyz", 0, 0, 0, 0, string::CONCAT_APPEND, U"abc"},
        {U"abc", U"xyz", 1, 0, -1, 1, string::CONCAT_INSERT, U"abxyzc"},
        {U"abc", U"xyz", 0, 0, -1, 1, string::CONCAT_OVERWRITE, U"axyz"},
        {U"abcdef", U"xy", 0, 0, -1, 1, string::CONCAT_OVERWRITE, U"axydef"},
        {U"ab", U"\u20AC\U0001F600", 0, 0, -1, 0, string::CONCAT_INSERT, U"\u20AC\U0001F600ab"},
        {U"\u20ACb", U"xy", 0, 0, -1, 1, string::CONCAT_INSERT, U"\u20ACxyb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // Both ways must give the same destination text. They may differ in the unit the source
        // ends up with, which is checked after the table.
        for (bool keep : {true, false}) {
            Cell* d = appended(c.destination);
            Cell* s = appended(c.source);
            d->w1 = c.destination_head;
            s->w1 = c.source_head;
            string::concatenate(d, s, c.part, c.offset, keep, c.mode);
            // Back to the start, because the text is read from the position.
            d->w1 = 0;
            EXPECT_EQ(text(d), c.expected) << "keep " << keep;
            s->w1 = 0;
            EXPECT_EQ(text(s), c.source);
            stack::pop(2);
        }
    }

    // Without keep-source a narrower source is widened in place, its text unchanged.
    Cell* d = appended(U"\u20AC");
    Cell* s = appended(U"abc");
    string::concatenate(d, s, -1, 0, false, string::CONCAT_APPEND);
    EXPECT_EQ(unit(s), 2u);
    EXPECT_EQ(text(s), U"abc");
    // With keep-source the narrow source must stay at unit 1, although its characters are stored
    // in a destination of unit 2.
    Cell* kept = appended(U"xyz");
    string::concatenate(d, kept, -1, 0, true, string::CONCAT_APPEND);
    EXPECT_EQ(unit(kept), 1u);
    EXPECT_EQ(text(d), U"\u20ACabcxyz");

    // A string inserted into itself, before and after its own position.
    struct Self {
        // Source and destination share a buffer, so opening the gap moves part of the source. With
        // source 1 and destination 2, "bcd" goes between "ab" and "cd": 'b' stays put while "cd"
        // has already shifted.
        uint32_t source_head, destination_head;
        std::u32string expected;
    } selves[] = {{2, 0, U"cdabcd"}, {0, 2, U"ababcdcd"}, {1, 2, U"abbcdcd"}};
    for (const Self& c : selves) {
        Cell* str = appended(U"abcd");
        Cell* src = string::push(str);
        src->w1 = c.source_head;
        str->w1 = c.destination_head;
        string::concatenate(str, src, -1, 0, true, string::CONCAT_INSERT);
        str->w1 = 0;
        EXPECT_EQ(text(str), c.expected) << "source head " << c.source_head;
    }
}

TEST_F(Strings, CopyWidenedAndMovePart) {
    Cell* s = appended(U"abc");
    // A null target widens the string in place and gives it room for at least the requested 64.
    string::copy_widened(s, nullptr, 64, 4, 0, 0, 0, false);
    EXPECT_EQ(unit(s), 4u);
    EXPECT_EQ(text(s), U"abc");
    EXPECT_GE(string::buffer_of_value(s)->size, 64u);

    Cell* target = string::make_at_unit(stack::push_reserve(), 8, 2);
    string::append_char(target, U'<');
    Cell* part = appended(U"wxyz");
    // Copies the characters from index 1 up to but not including 3 of "wxyz", that is "xy", behind
    // the '<' and widens them to the target's 2 bytes.
    string::copy_widened(part, target, 0, 2, 1, 1, 3, false);
    EXPECT_EQ(text(target), U"<xy");
    EXPECT_EQ(unit(target), 2u);

    Cell* from = appended(U"12345");
    Cell* to = appended(U"ab\u20AC");
    from->w1 = 1;
    to->w1 = 1;
    // Takes "23" out of the source and inserts it before 'b', widening it on the way. The target's
    // position moves past the inserted text, from 1 to 3, while the source closes up to "145".
    string::move_part(from, to, 2);
    EXPECT_EQ(to->w1, 3u);
    to->w1 = 0;
    from->w1 = 0;
    EXPECT_EQ(text(to), U"a23b\u20AC");
    EXPECT_EQ(text(from), U"145");
}

// The short form drops leading zeros but keeps at least two digits. The long form is eight digits
// of the two's complement bits, so -16 reads FFFFFFF0.
TEST_F(Strings, HexDigits) {
    struct Case {
        int32_t v;
        bool short_form;
        const char* expected;
    } cases[] = {
        {0, true, "00"},       {255, true, "FF"},         {0x1E, true, "1E"},
        {0x20AC, true, "20AC"}, {0x10FFFF, true, "10FFFF"}, {255, false, "000000FF"},
        {-1, false, "FFFFFFFF"}, {0, false, "00000000"},   {-16, false, "FFFFFFF0"},
        {INT32_MIN, false, "80000000"}, {INT32_MAX, false, "7FFFFFFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(string::int_to_hex(c.v, c.short_form), c.expected) << c.v;
    EXPECT_EQ(string::byte_to_hex(10), "0A");
    EXPECT_EQ(string::byte_to_hex(0xF0), "F0");
}

TEST_F(Strings, NumbersAndElements) {
    // Starts as true to show that a successful conversion clears it and does not merely leave it
    // alone.
    bool error = true;
    // The length ends the number: five characters give "1.5e3" and the letters after them are not
    // read. Below, a length of 4 takes in the 'x' and fails.
    EXPECT_EQ(string::to_float("1.5e3xyz", 5, &error), 1500.0);
    EXPECT_FALSE(error);
    string::to_float("1.5x", 4, &error);
    EXPECT_TRUE(error);

    const uint16_t wide[] = {0x20AC};
    Cell* c = string::push_element(reinterpret_cast<const uint8_t*>(wide), 2, TYPE_CHAR);
    EXPECT_EQ(c->header, uint32_t(TYPE_CHAR));
    EXPECT_EQ(c->w2, 0x20ACu);
    const uint8_t byte = 200;
    // The series type picks the kind of cell: a binary yields an integer, and the byte is
    // unsigned, so 200 stays 200.
    Cell* i = string::push_element(&byte, 1, TYPE_BINARY);
    EXPECT_EQ(i->header, uint32_t(TYPE_INTEGER));
    EXPECT_EQ(i->w2, 200u);
}

TEST_F(Strings, SwapPartsRotatesAdjacentRanges) {
    struct Case {
        std::string text;
        // The length of the first range and the free room behind the second. In "abcXY.." the
        // ranges are 3 and 7 - 3 - 2 = 2 long: XY moves to the front, abc to the very end, and the
        // room of 2 ends up between them.
        uint32_t la, gap;
        std::string expected;  // '.' marks the gap left for the caller
    } cases[] = {
        {"abcXY..", 3, 2, "XY..abc"},
        {"aXYZ..", 1, 2, "XYZ..a"},
        {"abXY", 2, 0, "XYab"},
    };
    for (const Case& c : cases) {
        std::string buffer = c.text;
        auto* a = reinterpret_cast<uint8_t*>(buffer.data());
        uint32_t lb = uint32_t(c.text.size()) - c.la - c.gap;
        string::swap_parts(a, c.la, a + c.la, lb, c.gap);
        for (size_t k = 0; k < buffer.size(); k++) {
            // The bytes in the gap are the caller's to fill, so whatever is left there is not
            // compared.
            if (c.expected[k] == '.') continue;
            EXPECT_EQ(buffer[k], c.expected[k]) << c.text << " at " << k;
        }
    }
    // An exchange larger than the scratch block grows it for the time of the call.
    std::vector<uint8_t> big(2 * string::SCRATCH_SIZE + 10);
    // Five marked bytes, then values repeating at 251, so a block that lands a few bytes off shows
    // up in the comparison.
    for (size_t k = 0; k < big.size(); k++) big[k] = uint8_t(k < 5 ? 'h' : k % 251);
    std::vector<uint8_t> expected(big.begin() + 5, big.end());
    expected.insert(expected.end(), 5, 'h');
    string::swap_parts(big.data(), 5, big.data() + 5, uint32_t(big.size() - 5), 0);
    EXPECT_EQ(big, expected);
    std::vector<uint8_t> flipped(expected.end() - 5, expected.end());
    flipped.insert(flipped.end(), expected.begin(), expected.end() - 5);
    // The same exchange with the long range first. It puts the five marked bytes back in front,
    // which restores the original contents.
    string::swap_parts(big.data(), uint32_t(big.size() - 5), big.data() + big.size() - 5, 5, 0);
    EXPECT_EQ(big, flipped);
}

TEST_F(Strings, ParseMatching) {
    Cell* input = appended(U"<ab>cd");
    // The text of a tag is stored without its brackets, so this has to match "<ab>" in the input,
    // with case folded. The shorter input fails for want of the closing bracket.
    Cell* tag = appended(U"AB");
    tag->header = TYPE_TAG;
    Cell* short_input = appended(U"<ab");
    EXPECT_TRUE(string::match_tag(input, tag));
    EXPECT_FALSE(string::match_tag(short_input, tag));

    Cell* rule = appended(U"<AB");
    Cell rule_char{TYPE_CHAR, 0, 'A', 0};
    Cell other_char{TYPE_CHAR, 0, 'x', 0};
    // A rule of a type that a string cannot match gives false and does not raise an error.
    Cell integer_rule = integer(1);
    struct Case {
        Cell* rule;
        int32_t op;
        bool expected;
    } cases[] = {
        {tag, 0, true}, {tag, 2, false}, {rule, 0, true}, {rule, 2, false},
        {&integer_rule, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(string::match_value(input, c.rule, c.op), c.expected)
            << "rule type " << type_of(*c.rule) << " op " << c.op;
    EXPECT_EQ(input->w1, 0u);  // a tag match leaves the input where it was

    input->w1 = 1;
    rule_char.w2 = 'A';
    EXPECT_TRUE(string::match_value(input, &rule_char, 0));
    EXPECT_FALSE(string::match_value(input, &rule_char, 2));
    EXPECT_FALSE(string::match_value(input, &other_char, 0));
    // Position 6 is the tail of "<ab>cd", where no character is left to match.
    input->w1 = 6;
    EXPECT_FALSE(string::match_value(input, &rule_char, 0));

    // A bitset of 8 bytes: code point 63 reads the last bit, 64 and above the complement flag.
    Off node = memory::alloc_bytes(8);
    SeriesBuffer* bits = buffer_of(node);
    for (int k = 0; k < 8; k++) at(bits->head)[k] = 0;
    at(bits->head)[7] = 0x01;  // code point 63
    at(bits->head)[8] = 0xFF;  // beyond the bitset's bytes: never read
    bits->tail = bits->head + 8;
    Cell bitset_cell{TYPE_BITSET, 0, node, 0};
    // Pushed so that the collector sees the bitset's node while the probe is rewritten below.
    Cell* bitset = stack::push(&bitset_cell);
    Cell* probe = appended(U"?");
    struct Bit {
        char32_t c;
        // The flag decides only for code points beyond the stored bytes. 63 is true with it set or
        // clear, because a stored bit is taken as it stands and not inverted.
        bool complemented, expected;
    } table[] = {{63, false, true}, {62, false, false}, {64, false, false},
                 {64, true, true},  {0x1F600, true, true}, {63, true, true}};
    for (const Bit& t : table) {
        string::write_char_at(probe, 0, t.c);
        // Fetched again in each round: writing a wider character may reallocate the probe's
        // buffer, and that can move other buffers too.
        bits = buffer_of(bitset->w2);
        bits->flags = t.complemented ? bits->flags | 0x80000u : bits->flags & ~0x80000u;
        EXPECT_EQ(string::head_char_in_bitset(probe, bitset), t.expected) << uint32_t(t.c);
    }
    // The last row left the complement flag set, so this shows that the tail matches nothing even
    // then.
    probe->w1 = 1;
    EXPECT_FALSE(string::head_char_in_bitset(probe, bitset));
}

TEST_F(Strings, ConversionCacheRoundTrip) {
    Cell* s = appended(U"h\u00E9\u20AC\U0001F600\nz");
    // w3 holds the node of the UTF-8 cache and stays 0 until the first conversion.
    EXPECT_EQ(s->w3, 0u);
    const std::string utf8 = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\nz";
    EXPECT_EQ(string::to_utf8(s), utf8);
    ASSERT_NE(s->w3, 0u);
    const SeriesBuffer* cache = buffer_of(s->w3);
    EXPECT_EQ(std::string(at<char>(cache->head)), utf8);  // kept there, NUL-terminated
    Cell* back = loaded(utf8);
    EXPECT_EQ(string::compare_strings(s, back, 2, false), 0);

    const Off cache_node = s->w3;
    struct Case {
        // Counts characters, not bytes: 2 gives "hé", which is three bytes. -1 converts
        // everything.
        int32_t limit;
        bool crlf;
        std::string expected;
    } cases[] = {
        {-1, true, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\nz"},
        {2, false, "h\xC3\xA9"},
        {0, false, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(string::to_utf8_crlf(s, c.limit, c.crlf), c.expected);
    // The node, not just the text, has to be the same: later conversions write into the buffer
    // that the first one made.
    EXPECT_EQ(s->w3, cache_node);  // the cache is reused

    s->w1 = 1;
    uint8_t room[8] = {};
    // The bound is in bytes and may cut a character: three bytes are é and the first byte of the
    // euro sign. In the call to to_utf8_into below the limit is in characters, so 2 gives 2 + 3 =
    // 5 bytes.
    EXPECT_EQ(string::to_utf8_bounded(s, room, 3, 0, true), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(room)), "\xC3\xA9\xE2");
    uint8_t all[32];
    EXPECT_EQ(string::to_utf8_into(s, all, 2, true), 5u);

    // Three characters make four units, since the emoji needs a surrogate pair.
    auto utf16 = string::to_utf16(s, 3, true);
    ASSERT_TRUE(utf16.has_value());
    EXPECT_EQ(*utf16, std::u16string(u"\u00E9\u20AC\xD83D\xDE00"));
    EXPECT_EQ(*string::to_utf16_crlf(s), std::u16string(u"\u00E9\u20AC\xD83D\xDE00\r\nz"));
    Cell* beyond = appended(U"a");
    // One past the last code point. A string stores it, but UTF-16 has no form for it, so the
    // conversion gives no value.
    string::append_char(beyond, 0x110000);
    EXPECT_FALSE(string::to_utf16(beyond).has_value());
}

// Every allocation collects and moves every live buffer: values must be re-read through their
// nodes after each one.
TEST_F(Strings, SurvivesACollectionAtEveryAllocation) {
    const collector::Stress saved = collector::stress;
    collector::stress = collector::Stress{1, true, false};
    Cell* d = appended(U"start", 1);
    Cell* s = loaded("\xC3\xA9t\xC3\xA9");
    std::u32string expected = U"start";
    for (int i = 0; i < 40; i++) {
        // Appends a letter, or the euro sign in every seventh round, so both ASCII and wider
        // characters go through growth under stress.
        string::append_char(d, i % 7 == 6 ? 0x20AC : U'a' + i % 26);
        expected += i % 7 == 6 ? 0x20AC : U'a' + i % 26;
        // The position of d stays 0, so the source lands in front each time. Odd rounds keep the
        // source's unit and even rounds may widen it.
        string::concatenate(d, s, -1, 0, i % 2, string::CONCAT_INSERT);
        expected.insert(0, U"\u00E9t\u00E9");
        string::append_cstring(d, "\xFF");
        expected += U'\u00FF';
    }
    // Run for the allocations they make while collections are forced; the text of d is compared
    // after the stress mode is off.
    string::to_utf8(d);
    string::to_utf16(d);
    // UTF-8 read straight from a series buffer while the new string is allocated.
    Cell* bytes = loaded("copy \xC3\x83\xC2\xA9");  // the characters of the UTF-8 of "copy é"
    Cell* decoded = string::from_text(string::zs_head(bytes), string::length_from_start(bytes),
                                      string::ENCODING_UTF8);
    collector::stress = saved;
    EXPECT_EQ(text(decoded), U"copy \u00E9");
    EXPECT_EQ(text(d), expected);
    EXPECT_EQ(text(s), U"\u00E9t\u00E9");
}

TEST_F(Strings, StringsRegisterUnderSeries) {
    // The series row must exist before string::init runs, because the string row takes its length
    // action from there. Another test may have registered it already.
    if (!datatype::registered(TYPE_SERIES)) datatype::register_(TYPE_SERIES, 0, "series!", Actions{});
    string::init();
    EXPECT_STREQ(datatype::names[TYPE_STRING].name, "string!");
    EXPECT_EQ(datatype::actions[TYPE_STRING].length_q, datatype::actions[TYPE_SERIES].length_q);
    EXPECT_EQ(datatype::actions[TYPE_STRING].put, nullptr);
}

TEST_F(Strings, DatatypesFormAndMoldTheirNames) {
    Cell* buffer = string::make_at(stack::push_reserve(), 16);
    // The datatype cell describes the datatype type itself, so the expected text is its own name.
    Cell type{TYPE_DATATYPE, TYPE_DATATYPE, 0, 0};
    const Actions& row = datatype::actions[TYPE_DATATYPE];
    struct Case {
        bool mold, all;
        int32_t budget;
        const char32_t* expected;
    } cases[] = {{false, false, 100, U"datatype"}, {true, false, 100, U"datatype!"},
                 {true, true, 5, U"#(datatype!)"}};
    for (const Case& c : cases) {
        string::reset_to_empty(buffer);
        int32_t left = c.mold ? row.mold(&type, buffer, false, c.all, false, nullptr, c.budget, 0)
                              : row.form(&type, buffer, nullptr, c.budget);
        EXPECT_EQ(text(buffer), c.expected);
        // The budget does not cut the name short: "#(datatype!)" is 12 characters, so a budget of
        // 5 comes back as -7.
        EXPECT_EQ(left, c.budget - int32_t(std::char_traits<char32_t>::length(c.expected)));
    }
}

}  // namespace
