/*
 * Checks the char datatype by calling its functions directly and comparing each outcome with a
 * table row. Most tests walk such a table, where a row names the input and either the resulting
 * cell or the error id expected. Inputs are cells built by the fixture; those that need a series
 * are allocated and pushed on the data stack first. The last test instead looks at the action
 * table after the integer and char initialisers have run.
 */
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/char.hpp"
#include "datatypes/integer.hpp"
#include "scalar_fixture.hpp"

namespace zem::test {
namespace {

class CharTest : public Scalars {
protected:
    static Cell* binary(std::vector<uint8_t> bytes) {
        Off node = memory::alloc_bytes(int64_t(bytes.size()));
        SeriesBuffer* b = buffer_of(node);
        // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(at(b->head), bytes.data(), bytes.size());
        // The copy does not move tail, so it is set by hand: content runs from head up to tail.
        b->tail = b->head + uint32_t(bytes.size());
        Cell c{TYPE_BINARY, 0, node, 0};
        return stack::push(&c);
    }
    static Cell* text(const std::string& s) {
        return string::from_text(s.data(), uint32_t(s.size()), string::ENCODING_UTF8);
    }
};

TEST_F(CharTest, ArithmeticStaysWithinTheCodeSpace) {
    using namespace char_;
    // Results must land in 0 to 0x10FFFF: 97 - 98 = -1 and 97 * 100000 = 9700000 both overflow.
    // Fractions are cut, so 'a' + 1.9 adds 1, and 'd' / 3 is 100 / 3 = 33, '!'. Surrogates are not
    // refused here: 0xD7FF + 1 gives 0xD800.
    struct Case {
        void (*slot)();
        uint32_t left;
        Cell right;
        // Takes a cell or an error id, so one table can mix results and failures.
        Expect want;
    } cases[] = {
        {add, 'a', integer(1), chr('b')},
        {subtract, 'b', chr('a'), chr(1)},
        {divide, 'd', integer(3), chr('!')},
        {divide, 'd', integer(0), ErrorId::math_zero_divide},
        {remainder, 'a', integer(10), chr(7)},
        {add, 'a', flt(1.9), chr('b')},
        {add, 'a', flt(1e10), ErrorId::math_overflow},
        {subtract, 'a', integer(98), ErrorId::math_overflow},
        {add, 0xD7FF, integer(1), chr(0xD800)},
        {add, 0x10FFFF, integer(1), ErrorId::math_overflow},
        {multiply, 'a', integer(100000), ErrorId::math_overflow},
        {multiply, 'a', integer(INT32_MAX), ErrorId::math_overflow},
        {and_, 'a', integer(0x5F), chr('A')},
        {xor_, 'a', integer(-1), ErrorId::math_overflow},
        {add, 'a', of_type(TYPE_STRING), ErrorId::script_invalid_type},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " with " << describe(c.right));
        check(math(c.slot, chr(c.left), c.right), c.want);
    }
}

TEST_F(CharTest, MakeAndTo) {
    // Reads two cells from the argument area, so each call below passes integer 0 first and the
    // spec second.
    auto make = [] { char_::make(stack::arguments, stack::arguments + 1, TYPE_CHAR); };
    // Stricter than arithmetic: 55296 is 0xD800, a surrogate, and is out of range here. 1114112 is
    // one past the last code point, 0x10FFFF.
    struct Case {
        Cell spec;
        Expect want;
    } cases[] = {
        {flt(65.9), chr('A')},
        {integer(0x10FFFF), chr(0x10FFFF)},
        {chr('x'), chr('x')},
        {integer(-1), ErrorId::script_out_of_range},
        {integer(1114112), ErrorId::script_out_of_range},
        {integer(55296), ErrorId::script_out_of_range},
        {flt(1e10), ErrorId::script_out_of_range},
        {flt(NaN), ErrorId::script_out_of_range},
        {of_type(TYPE_NONE), ErrorId::script_bad_to_arg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.spec));
        check(call({integer(0), c.spec}, make), c.want);
    }
    // C3 A9 decodes to 3 * 64 + 0x29 = 0xE9. A lone C3 lacks its continuation byte and is invalid
    // UTF-8, while no bytes at all is a bad argument.
    struct Bin {
        std::vector<uint8_t> bytes;
        Expect want;
    } bins[] = {
        {{0xC3, 0xA9}, chr(0xE9)},
        {{0xC3}, ErrorId::access_invalid_utf8},
        {{}, ErrorId::script_bad_to_arg},
    };
    for (const Bin& b : bins) {
        SCOPED_TRACE(testing::Message() << b.bytes.size() << " bytes");
        check(call({integer(0), *binary(b.bytes)}, make), b.want);
    }
    // Only the first character counts, and it may span several bytes: E2 82 AC is the single code
    // point 0x20AC.
    struct Text {
        const char* text;
        Expect want;
    } texts[] = {
        {"abc", chr('a')}, {"\xE2\x82\xAC", chr(0x20AC)}, {"", ErrorId::script_bad_to_arg}};
    for (const Text& t : texts) {
        SCOPED_TRACE(t.text);
        check(call({integer(0), *text(t.text)}, make), t.want);
    }
}

TEST_F(CharTest, CompareByCodePointWithoutFolding) {
    // 'A' (65) sorts below 'a' (97) even under op 0. Integer 65 equals 'A' under op 0 but not
    // under ops 2 and 12, and a string gives -2.
    struct Case {
        Cell other;
        int32_t op;
        int32_t want;
    } cases[] = {
        {chr('a'), 3, -1}, {chr('a'), 0, -1}, {chr('A'), 2, 0}, {integer(65), 0, 0},
        {integer(65), 2, 1}, {integer(65), 12, 1}, {of_type(TYPE_STRING), 0, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << describe(c.other) << " op " << c.op);
        Cell a = chr('A'), other = c.other;
        int32_t got = char_::compare(&a, &other, c.op);
        // Reduces the result to its sign, but tests -2 first, as it would otherwise pass for an
        // ordinary "less".
        EXPECT_EQ(got == -2 ? -2 : got < 0 ? -1 : got > 0 ? 1 : 0, c.want);
    }
}

TEST_F(CharTest, FormAndMoldWithCaretEscapes) {
    struct Case {
        uint32_t cp;
        bool all;
        const char* mold;  // between the quotes, UTF-8
    } cases[] = {
        {'a', false, "a"},       {0, false, "^@"},        {9, false, "^-"},
        {10, false, "^/"},       {27, false, "^["},       {'"', false, "^\""},
        {'^', false, "^^"},      {28, false, "^\\"},      {31, false, "^_"},
        {30, false, "^(1E)"},    {127, false, "^~"},      {133, false, "^(85)"},
        {' ', false, " "},       {0xE9, false, "\xC3\xA9"}, {0xE9, true, "^(E9)"},
        {0x20AC, true, "^(20AC)"}, {'a', true, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cp << (c.all ? " all" : ""));
        Cell* buffer = text_buffer();
        Cell value = chr(c.cp);
        // The count falls by 4, the length of #"a", even for rows whose escape is longer.
        EXPECT_EQ(char_::mold(&value, buffer, false, c.all, false, nullptr, 50, 0), 46);
        EXPECT_EQ(string::to_utf8(buffer), std::string("#\"") + c.mold + "\"");
    }
    // Form writes the bare character without quotes or escapes, and the second call appends to the
    // same buffer.
    Cell* buffer = text_buffer();
    Cell lf = chr('\n'), e = chr(0xE9);
    EXPECT_EQ(char_::form(&lf, buffer, nullptr, 10), 9);
    char_::form(&e, buffer, nullptr, 10);
    EXPECT_EQ(string::to_utf8(buffer), "\n\xC3\xA9");
}

TEST_F(CharTest, InheritsFromInteger) {
    integer::init();
    char_::init();
    const Actions& row = datatype::actions[TYPE_CHAR];
    EXPECT_EQ(row.absolute, &integer::absolute);
    EXPECT_EQ(row.even_q, &integer::even_q);
    EXPECT_EQ(row.odd_q, &integer::odd_q);
    // Null entries show that inheritance is chosen slot by slot, not by taking over integer's
    // whole row.
    EXPECT_EQ(row.negate, nullptr);
    EXPECT_EQ(row.power, nullptr);
    EXPECT_EQ(row.round, nullptr);
    // The inherited slots work on the code point and leave the type alone.
    check(call({chr('z')}, row.absolute), chr('z'));
}

}  // namespace
}  // namespace zem::test
