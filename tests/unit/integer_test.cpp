/*
 * Checks integer arithmetic, rounding, conversion, number scanning, comparison and text output at
 * the edges of the 32-bit range. The tests are mainly tables: each row holds operands and an
 * expected cell or error, and a loop feeds the rows to the function under test. Operators and
 * conversions run through the fixture's call and math helpers, which yield a value or an error for
 * check to compare. Functions that work on plain cells or buffers are called directly. Text and
 * binary inputs are first built as series by the two helpers of the test class.
 */
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/integer.hpp"
#include "scalar_fixture.hpp"
#include "scanner/scan_number.hpp"

namespace zem::test {
namespace {

constexpr int32_t MIN = INT32_MIN;
constexpr int32_t MAX = INT32_MAX;

class IntegerTest : public Scalars {
protected:
    // A binary! with the given bytes, on the data stack.
    static Cell* binary(std::vector<uint8_t> bytes) {
        // The new buffer is filled by hand: the bytes are copied to its head, then the tail is
        // moved past them. The tail is what gives the series its length, so without that step the
        // bytes would be there but not counted.
        Off node = memory::alloc_bytes(int64_t(bytes.size()));
        SeriesBuffer* b = buffer_of(node);
        // An empty vector may return a null data pointer, which memcpy must not receive even for
        // zero bytes. The empty binary! in the conversion test takes this path.
        if (!bytes.empty()) std::memcpy(at(b->head), bytes.data(), bytes.size());
        b->tail = b->head + uint32_t(bytes.size());
        Cell c{TYPE_BINARY, 0, node, 0};
        return stack::push(&c);
    }
    static Cell* text(const std::string& s) {
        return string::from_text(s.data(), uint32_t(s.size()), string::ENCODING_UTF8);
    }
};

TEST_F(IntegerTest, ArithmeticOverflowsToFloatAndRaisesTheMathErrors) {
    using integer::add, integer::subtract, integer::multiply, integer::divide, integer::remainder;
    struct Case {
        // A slot takes no parameters, so both operands reach it through math; the left one is
        // always an integer! and the right one may have another type.
        void (*slot)();
        int32_t left;
        Cell right;
        Expect want;
    } cases[] = {
        {add, 2, integer(3), integer(5)},
        {add, MAX, integer(1), flt(2147483648.0)},
        {subtract, MIN, integer(1), flt(-2147483649.0)},
        {multiply, MIN, integer(-1), flt(2147483648.0)},
        {multiply, 65536, integer(65536), flt(4294967296.0)},
        {add, 1, chr('a'), integer(98)},
        {add, 1, flt(1.5), flt(2.5)},
        {divide, 6, integer(3), integer(2)},
        {divide, 7, integer(2), flt(3.5)},
        {divide, -6, integer(3), integer(-2)},
        {divide, 1, integer(0), ErrorId::math_zero_divide},
        {divide, MIN, integer(-1), ErrorId::math_overflow},
        {remainder, -7, integer(2), integer(-1)},
        {remainder, 7, integer(-2), integer(1)},
        {remainder, 1, integer(0), ErrorId::math_zero_divide},
        {remainder, MIN, integer(-1), ErrorId::math_overflow},
        {integer::and_, 12, integer(10), integer(8)},
        {integer::or_, 12, integer(10), integer(14)},
        {integer::xor_, 12, integer(10), integer(6)},
        {add, 1, of_type(TYPE_NONE), ErrorId::script_invalid_type},
        {divide, 1, of_type(TYPE_PAIR), ErrorId::script_not_related},
    };
    // Results that leave the 32-bit range are expected as floats, as in MAX + 1 = 2147483648.0,
    // and an inexact quotient also becomes a float: 7 / 2 = 3.5. Dividing MIN by -1 raises an
    // overflow error instead, although multiplying MIN by -1 gives a float. Remainders take the
    // sign of the left operand: -7 by 2 leaves -1, 7 by -2 leaves 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " with " << describe(c.right));
        check(math(c.slot, integer(c.left), c.right), c.want);
    }
}

TEST_F(IntegerTest, CoreWithoutResultCellTruncatesAndKeepsTheCellHeader) {
    // With a null result cell there is nowhere to put 3.5, so the quotient is cut toward zero: 7 /
    // 2 gives 3 and -7 / 2 gives -3, not -4.
    EXPECT_EQ(integer::do_math_op(7, 2, integer::OP_DIVIDE, nullptr), 3);
    EXPECT_EQ(integer::do_math_op(-7, 2, integer::OP_DIVIDE, nullptr), -3);
    // An integer result writes word 2 only: a char! left operand stays a char!.
    Cell c = chr('a');
    // The flag shares the header word with the type, so a core that rebuilt the header, even with
    // the right type, would lose it and fail the comparison below.
    c.header |= CELL_NEW_LINE;
    EXPECT_EQ(integer::do_math_op(97, 1, integer::OP_ADD, &c), 98);
    EXPECT_EQ(c.header, TYPE_CHAR | CELL_NEW_LINE);
    EXPECT_EQ(c.w2, 98u);
}

// Shows where a power stops being an integer!. 2 ** 31 is one above MAX and becomes a float, while
// -2 ** 31 is exactly MIN and stays an integer!. A negative exponent gives a float too, 2 ** -1 =
// 0.5. The exponent MAX is practical because squaring needs about 31 rounds, where one
// multiplication per step would need two billion.
TEST_F(IntegerTest, PowerSquaresAndFallsBackToFloat) {
    struct Case {
        int32_t base;
        Cell exponent;
        Expect want;
    } cases[] = {
        {2, integer(10), integer(1024)},
        {2, integer(31), flt(2147483648.0)},
        {-2, integer(31), integer(MIN)},
        {3, integer(20), flt(3486784401.0)},
        {-1, integer(MAX), integer(-1)},
        {2, integer(-1), flt(0.5)},
        {0, integer(0), integer(1)},
        {2, flt(0.5), flt(std::pow(2.0, 0.5))},
        {2, chr('a'), ErrorId::script_expect_arg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " ** " << describe(c.exponent));
        check(math(integer::power, integer(c.base), c.exponent), c.want);
    }
    // The last row raises an error, and even after it no throw may be left pending.
    EXPECT_EQ(runtime::thrown, 0u);
}

TEST_F(IntegerTest, SignChangesOfTheMinimumOverflow) {
    // MIN has no positive counterpart in 32 bits, so both absolute and negate must raise an
    // overflow for it rather than hand back MIN.
    check(call({integer(-5)}, integer::absolute), integer(5));
    check(call({integer(MIN)}, integer::absolute), ErrorId::math_overflow);
    // negate takes the cell to change as a parameter, unlike absolute, so a lambda passes it the
    // first argument.
    check(call({integer(5)}, [] { integer::negate(stack::arguments); }), integer(-5));
    check(call({integer(MIN)}, [] { integer::negate(stack::arguments); }), ErrorId::math_overflow);
    Cell v = integer(0);
    EXPECT_EQ(int32_t(integer::complement(&v)->w2), -1);
    // Negative operands matter here: in C++ -3 % 2 is -1, so a parity test that compared the
    // remainder with 1 would call -3 even.
    Cell odd = integer(-3), even = integer(-4);
    EXPECT_TRUE(integer::odd_q(&odd));
    EXPECT_FALSE(integer::even_q(&odd));
    EXPECT_TRUE(integer::even_q(&even));
}

TEST_F(IntegerTest, RoundToScalesAndModes) {
    // A row picks at most one mode, which the call below spreads over six flags; NONE leaves all
    // of them false and selects the default rounding.
    enum Mode { NONE, EVEN, DOWN, HALF_DOWN, FLOOR, CEILING, HALF_CEILING };
    // By default ties go away from zero, so -15 to a scale of 10 gives -20, and the sign of the
    // scale is ignored: 15 to -10 gives 20. EVEN sends 25 to 20 but 35 to 40. HALF_CEILING moves
    // ties upward, so -25 gives -20 and 25 gives 30. A zero scale returns the number unchanged,
    // and a scale of MIN overflows because its absolute value does not fit. A float scale makes
    // the result a float.
    struct Case {
        int32_t n;
        std::optional<Cell> scale;
        Mode mode;
        Expect want;
    } cases[] = {
        {17, integer(5), NONE, integer(15)},
        {18, integer(5), NONE, integer(20)},
        {-15, integer(10), NONE, integer(-20)},
        {15, integer(-10), NONE, integer(20)},
        {25, integer(10), EVEN, integer(20)},
        {35, integer(10), EVEN, integer(40)},
        {25, integer(10), HALF_DOWN, integer(20)},
        {-25, integer(10), HALF_CEILING, integer(-20)},
        {25, integer(10), HALF_CEILING, integer(30)},
        {-17, integer(5), DOWN, integer(-15)},
        {-11, integer(5), FLOOR, integer(-15)},
        {11, integer(5), FLOOR, integer(10)},
        {-11, integer(5), CEILING, integer(-10)},
        {11, integer(5), CEILING, integer(15)},
        {MAX, integer(10), FLOOR, ErrorId::math_overflow},
        {MAX, integer(10), NONE, ErrorId::math_overflow},
        {MIN, integer(10), NONE, integer(MIN)},
        {5, integer(0), NONE, integer(5)},
        {5, integer(MIN), NONE, ErrorId::math_overflow},
        {7, std::nullopt, NONE, integer(7)},
        {5, flt(0.5), NONE, flt(5.0)},
        {5, of_type(TYPE_MONEY), NONE, ErrorId::script_not_related},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " mode " << c.mode);
        // Both lists are built for every row, so a missing scale needs a filler cell here; that
        // list is then not chosen.
        std::initializer_list<Cell> with = {integer(c.n), c.scale.value_or(Cell{})};
        std::initializer_list<Cell> without = {integer(c.n)};
        Outcome got = call(c.scale ? with : without, [&] {
            // A null scale pointer means that no scale was given, which differs from a scale of
            // zero.
            Cell* to = c.scale ? stack::arguments + 1 : nullptr;
            integer::round(stack::arguments, to, c.mode == EVEN, c.mode == DOWN,
                           c.mode == HALF_DOWN, c.mode == FLOOR, c.mode == CEILING,
                           c.mode == HALF_CEILING);
        });
        check(got, c.want);
    }
}

TEST_F(IntegerTest, ToInteger) {
    // Floats are cut toward zero, -1.9 to -1, but the range is tested on the uncut value:
    // 2147483647.5 fails although cutting it would give MAX. A time! is rounded instead, so 90.4
    // gives 90 and 90.5 gives 91. NaN counts as out of range. A logic! is refused here, while make
    // accepts it.
    struct Case {
        Cell spec;
        Expect want;
    } cases[] = {
        {flt(2147483647.0), integer(MAX)},
        {flt(-2147483648.0), integer(MIN)},
        {flt(-1.9), integer(-1)},
        {flt(2147483647.5), ErrorId::script_type_limit},
        {flt(-2147483648.5), ErrorId::script_type_limit},
        {flt(NaN), ErrorId::script_type_limit},
        {flt(0.5, TYPE_PERCENT), integer(0)},
        {flt(90.4, TYPE_TIME), integer(90)},
        {flt(90.5, TYPE_TIME), integer(91)},
        {flt(3e9, TYPE_TIME), ErrorId::script_type_limit},
        {chr('A'), integer(65)},
        {of_type(TYPE_NONE), ErrorId::script_bad_to_arg},
        {logic_cell(true), ErrorId::script_bad_to_arg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.spec));
        // The spec is pushed twice because the conversion takes a prototype and a spec; the first
        // copy only fills the prototype's place.
        Outcome got = call({c.spec, c.spec}, [] {
            stack::set_last(integer::to(stack::arguments, stack::arguments + 1, TYPE_INTEGER));
        });
        check(got, c.want);
    }
    // make takes logic! as 1 or 0; an integer! spec is answered as it is.
    check(call({integer(9), logic_cell(true)},
               [] { integer::make(stack::arguments, stack::arguments + 1, TYPE_INTEGER); }),
          integer(1));
    Cell spec = integer(4), proto = integer(0);
    // Compares addresses, not values: the very cell passed as spec must come back, with no copy
    // made.
    EXPECT_EQ(integer::to(&proto, &spec, TYPE_INTEGER), &spec);
}

TEST_F(IntegerTest, ToIntegerFromBinaryTextAndIssue) {
    // The first four bytes are read with the highest first and the fifth is ignored, so 1 2 3 4 5
    // gives 0x01020304. Shorter input is not sign-extended: one 0xFF is 255, and it takes four of
    // them to give -1. Empty input gives 0.
    struct Bin {
        std::vector<uint8_t> bytes;
        int32_t want;
    } bins[] = {
        {{1, 2, 3, 4, 5}, 0x01020304}, {{}, 0}, {{0xFF}, 255}, {{0xFF, 0xFF, 0xFF, 0xFF}, -1}};
    for (const Bin& b : bins) EXPECT_EQ(integer::from_binary(binary(b.bytes)), b.want);

    struct Text {
        const char* text;
        Expect want;
    } texts[] = {
        {"123", integer(123)},
        {"-2147483648", integer(MIN)},
        {"1'000", integer(1000)},
        {"2147483648", ErrorId::script_bad_to_arg},
        {"", ErrorId::script_bad_to_arg},
        {"12a", ErrorId::script_bad_to_arg},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.text);
        Cell* s = text(t.text);
        Cell proto = integer(0);
        check(call({proto, *s}, [] { integer::to(stack::arguments, stack::arguments + 1, 0); }),
              t.want);
    }

    // One issue cell serves every row, so the digits are taken from the name passed beside it, not
    // from the cell.
    Cell issue{TYPE_ISSUE, 0, 1, 0};
    // The text is read as hexadecimal in either letter case, and eight digits fill all 32 bits, so
    // FFFFFFFF is -1. Nine digits or a letter beyond f raise an error; empty text gives 0, unlike
    // the empty string above.
    struct Issue {
        const char* name;
        Expect want;
    } issues[] = {
        {"ff", integer(255)},
        {"FFFFFFFF", integer(-1)},
        {"7fffffff", integer(MAX)},
        {"", integer(0)},
        {"123456789", ErrorId::script_invalid_data},
        {"fg", ErrorId::script_invalid_data},
    };
    for (const Issue& i : issues) {
        SCOPED_TRACE(i.name);
        check(call({}, [&] { integer::box(integer::from_issue_text(&issue, i.name)); }), i.want);
    }
}

TEST_F(IntegerTest, ScanNumberReadsEveryUnit) {
    struct Case {
        const char* text;
        std::optional<int32_t> want;  // none: the scan fails
    } cases[] = {
        {"0", 0},           {"+7", 7},          {"-2147483648", MIN}, {"2147483647", MAX},
        {"1'000'000", 1000000},                 {"2147483648", {}},   {"-2147483649", {}},
        {"99999999999999999999", {}},           {"", {}},             {"-", {}},
        {"1 2", {}},        {"1.5", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The texts are plain ASCII, so widening each char gives the same digits in 2-byte and
        // 4-byte units.
        std::string s8 = c.text;
        std::u16string s16(s8.begin(), s8.end());
        std::u32string s32(s8.begin(), s8.end());
        const void* units[] = {s8.data(), s16.data(), s32.data()};
        for (uint32_t unit : {1u, 2u, 4u}) {
            bool failed = false;
            // Halving the unit size gives the array index: 1, 2 and 4 become 0, 1 and 2. The
            // length is counted in units, not bytes, so one size fits all three.
            int32_t v = scan_number::integer(units[unit / 2], int32_t(s8.size()), unit, failed);
            EXPECT_EQ(failed, !c.want) << "unit " << unit;
            if (c.want) {
                EXPECT_EQ(v, *c.want) << "unit " << unit;
            }
        }
    }
}

TEST_F(IntegerTest, CompareLeavesTheCallersCellAlone) {
    // Under op 0 the integer 1 equals the char! 1 and the float 1.0, but under op 2 both answer 1,
    // so that op tells types apart. A string! cannot be compared and answers -2.
    struct Case {
        Cell other;
        int32_t op;
        int32_t want;
    } cases[] = {
        {integer(2), 3, -1}, {integer(1), 0, 0}, {chr(1), 0, 0},   {chr(1), 2, 1},
        {flt(1.0), 0, 0},    {flt(1.0), 2, 1},   {flt(1.0), 9, 1}, {flt(1.5), 3, -1},
        {flt(0.5), 5, 1},    {of_type(TYPE_STRING), 0, -2},        {of_type(TYPE_STRING), 3, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << describe(c.other) << " op " << c.op);
        Cell one = integer(1), before = one, other = c.other;
        int32_t got = integer::compare(&one, &other, c.op);
        // Ordinary answers are reduced to their sign, so only that matters, while -2 is kept apart
        // from a plain "less".
        EXPECT_EQ(got == -2 ? -2 : got < 0 ? -1 : got > 0 ? 1 : 0, c.want);
        // Comparing with a float needs the integer in another form, and this makes sure that form
        // is never written into the caller's cell.
        EXPECT_EQ(std::memcmp(&one, &before, sizeof(Cell)), 0);
    }
}

TEST_F(IntegerTest, FormAndMoldWriteTheDecimalText) {
    for (int32_t v : {0, -5, 42, MAX, MIN}) {
        Cell* buffer = text_buffer();
        Cell value = integer(v);
        // The return value is what is left of the given limit of 100: 42 leaves 98, and MIN with
        // its 11 characters leaves 89.
        EXPECT_EQ(integer::form(&value, buffer, nullptr, 100),
                  100 - int32_t(std::to_string(v).size()));
        integer::mold(&value, buffer, false, true, false, nullptr, 100, 0);
        // mold appends to the buffer that form has already written, so the text is expected twice.
        EXPECT_EQ(string::to_utf8(buffer), std::to_string(v) + std::to_string(v));
    }
}

}  // namespace
}  // namespace zem::test
