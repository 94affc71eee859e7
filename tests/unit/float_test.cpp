/*
 * Checks the float datatype and the number scanner with tables of cases: arithmetic, power,
 * comparison, text forms, rounding, parity and conversion. Most operations go through one helper
 * that rebuilds the interpreter stack, pushes the arguments as a native call would find them, and
 * catches a raised error, so a case ends in either a result cell or an error id. Results are
 * compared bit for bit, which makes the sign of zero and the last digit count. The collector is
 * switched on for these tests, so series that must survive later allocations are held in roots.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include "datatypes/float.hpp"
#include "datatypes/string.hpp"
#include "runtime/collector.hpp"
#include "runtime/rooted.hpp"
#include "scanner/scan_number.hpp"
#include "stack_fixture.hpp"

using namespace zem;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Symbol numbers for the two frames that call pushes. The action's number comes back in error
// arguments, which is how tests check that the right word was blamed.
constexpr uint32_t TRY_WORD = 9101, ACTION_WORD = 9102;
// Marks a call that raised nothing, so a test cannot tell a raised internal_not_done apart from
// success.
constexpr ErrorId NO_ERROR = ErrorId::internal_not_done;

Cell with_double(uint32_t type, double d) {
    Cell c{type, 0, 0, 0};
    float_::set_double(&c, d);
    return c;
}
Cell flt(double d) { return with_double(TYPE_FLOAT, d); }
Cell pct(double d) { return with_double(TYPE_PERCENT, d); }
Cell tim(double d) { return with_double(TYPE_TIME, d); }
Cell chr(uint32_t cp) { return Cell{TYPE_CHAR, 0, cp, 0}; }
// The datatype a value names sits in w1, the same field the tests read from error arguments.
Cell dtype(uint32_t t) { return Cell{TYPE_DATATYPE, t, 0, 0}; }
Cell none() { return Cell{TYPE_NONE, 0, 0, 0}; }

// Comparing bits tells 0.0 from -0.0, which == on doubles does not.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// d moved by n units in the last place.
double ulps(double d, int n) {
    // A negative n moves toward minus infinity, so ulps(-1e300, -10) is larger in magnitude than
    // -1e300.
    for (; n > 0; --n) d = std::nextafter(d, inf);
    for (; n < 0; ++n) d = std::nextafter(d, -inf);
    return d;
}

// A series of the given type over a copy of the bytes (unit-sized elements).
Cell series(uint32_t type, const void* data, uint32_t count, uint32_t unit) {
    // An empty series still gets room for one element; its tail then equals its head, which is
    // what makes it empty.
    Off node = memory::alloc_series(count ? count : 1, unit, 0);
    SeriesBuffer* b = buffer_of(node);
    if (count) std::memcpy(at<uint8_t>(b->head), data, size_t(count) * unit);
    // Head and tail are byte positions, so the element count is scaled by the unit: two 16-byte
    // cells put the tail 32 bytes after the head.
    b->tail = b->head + count * unit;
    return Cell{type, 0, node, 0};
}
Cell bytes(std::initializer_list<uint8_t> b) {
    return series(TYPE_BINARY, std::data(b), uint32_t(b.size()), 1);
}
Cell block(std::initializer_list<Cell> cells) {
    return series(TYPE_BLOCK, std::data(cells), uint32_t(cells.size()), sizeof(Cell));
}
// One byte per character, so each byte of s is taken as a character code of its own.
Cell text(const std::string& s, uint32_t type = TYPE_STRING) {
    return series(type, s.data(), uint32_t(s.size()), 1);
}

struct Outcome {
    Cell result;        // the result slot afterwards (or the returned cell)
    ErrorId error;      // NO_ERROR when nothing was raised
};

// Collections are on, so the stress modes reach the values the tests build.
class FloatTest : public test::Stacks {
protected:
    bool saved_active = false;

    void SetUp() override {
        Stacks::SetUp();
        float_::init();
        float_::pretty_print = true;
        saved_active = collector::active;
        // Switched on after the base set-up; the old setting goes back in TearDown before the base
        // class is torn down.
        collector::active = true;
    }
    void TearDown() override {
        collector::active = saved_active;
        // The text tests change this global, so it is reset for whatever runs next.
        float_::pretty_print = true;
        Stacks::TearDown();
    }

    // Runs an action as the generic entry would: inside a try frame and a frame named by the
    // action's word, with the arguments from the result slot on.
    template <class F>
    static Outcome call(std::initializer_list<Cell> args, F&& slot) {
        // A raised error leaves the stack wherever the throw found it, so each call starts from a
        // freshly initialised one.
        stack::init(test::BODY, test::ANON, test::word(test::NOT_FOUND));
        Cell t = test::word(TRY_WORD), a = test::word(ACTION_WORD);
        stack::push_try_frame(&t);
        // The native frame goes inside the try frame, and the arguments are pushed after it, so
        // that stack::arguments points at the first of them and a raise unwinds to the try frame.
        stack::push_native_frame(&a);
        for (const Cell& c : args) stack::push(&c);
        Outcome o{Cell{}, NO_ERROR};
        runtime::fired = NO_ERROR;
        uint32_t code = run(THROW_ERROR, [&] {
            Cell* returned = slot(stack::arguments);
            // A slot that returns null has left its result in the first argument's place. The copy
            // is made inside the run, so after a raise the result stays an empty cell.
            o.result = returned ? *returned : *stack::arguments;
        });
        // run gives 0 when the body finished normally, so the raised error is read only after a
        // throw.
        if (code) o.error = runtime::raised.id;
        return o;
    }

    static Outcome math(Cell left, Cell right, int32_t op) {
        return call({left, right}, [op](Cell*) -> Cell* {
            float_::do_math(op);
            return nullptr;
        });
    }
};

void expect_double(const Cell& c, uint32_t type, double expected, const char* what) {
    EXPECT_EQ(type_of(c), type) << what;
    double got = float_::get(&c);
    // NaN has many bit patterns, so being NaN is enough here; any other value must match exactly.
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(got)) << what;
    else
        EXPECT_EQ(bits(got), bits(expected)) << what << ": got " << got << ", expected " << expected;
}

// --- Arithmetic and the typing of percent! and time! results

TEST_F(FloatTest, MathResultsAndTypes) {
    using namespace float_;
    struct Case {
        const char* what;
        Cell left, right;
        int32_t op;
        uint32_t type;
        double value;
    };
    // The left operand decides for percent!: 10% + 1 is a percent, 1 + 10% a float. A time! makes
    // the result a time! on either side, even for time / time, which gives 2.0 as a time. The
    // remainder takes the sign of the dividend, so -5.5 // 2 is -1.5, and a char counts by its
    // code: 1.5 * 65 is 97.5.
    const Case cases[] = {
        {"1.0 / 0", flt(1.0), test::integer(0), OP_DIVIDE, TYPE_FLOAT, inf},
        {"-1.0 / 0.0", flt(-1.0), flt(0.0), OP_DIVIDE, TYPE_FLOAT, -inf},
        {"0.0 / 0.0", flt(0.0), flt(0.0), OP_DIVIDE, TYPE_FLOAT, nan},
        {"5.5 // 2", flt(5.5), test::integer(2), OP_REMAINDER, TYPE_FLOAT, 1.5},
        {"-5.5 // 2", flt(-5.5), test::integer(2), OP_REMAINDER, TYPE_FLOAT, -1.5},
        {"5.0 // 0.0", flt(5.0), flt(0.0), OP_REMAINDER, TYPE_FLOAT, nan},
        {"5.0 // inf", flt(5.0), flt(inf), OP_REMAINDER, TYPE_FLOAT, 5.0},
        {"5.0 // -inf", flt(5.0), flt(-inf), OP_REMAINDER, TYPE_FLOAT, 5.0},
        {"inf // inf", flt(inf), flt(inf), OP_REMAINDER, TYPE_FLOAT, nan},
        {"5.0 // nan", flt(5.0), flt(nan), OP_REMAINDER, TYPE_FLOAT, nan},
        {"0.1 + 0.2", flt(0.1), flt(0.2), OP_ADD, TYPE_FLOAT, 0.30000000000000004},
        {"max * 2", flt(LARGEST), test::integer(2), OP_MULTIPLY, TYPE_FLOAT, inf},
        {"3 + 0.5", test::integer(3), flt(0.5), OP_ADD, TYPE_FLOAT, 3.5},
        {"3 - 50%", test::integer(3), pct(0.5), OP_SUBTRACT, TYPE_FLOAT, 2.5},
        {"1.5 * #\"A\"", flt(1.5), chr(65), OP_MULTIPLY, TYPE_FLOAT, 97.5},
        {"10% + 1", pct(0.1), test::integer(1), OP_ADD, TYPE_PERCENT, 1.1},
        {"1 + 10%", test::integer(1), pct(0.1), OP_ADD, TYPE_FLOAT, 1.1},
        {"1.5 + 10%", flt(1.5), pct(0.1), OP_ADD, TYPE_FLOAT, 1.6},
        {"10% + 10%", pct(0.1), pct(0.1), OP_ADD, TYPE_PERCENT, 0.2},
        {"10% * 2.5", pct(0.1), flt(2.5), OP_MULTIPLY, TYPE_PERCENT, 0.25},
        {"time + 1.5", tim(60.0), flt(1.5), OP_ADD, TYPE_TIME, 61.5},
        {"1.5 + time", flt(1.5), tim(60.0), OP_ADD, TYPE_TIME, 61.5},
        {"2 * time", test::integer(2), tim(60.0), OP_MULTIPLY, TYPE_TIME, 120.0},
        {"time / time", tim(60.0), tim(30.0), OP_DIVIDE, TYPE_TIME, 2.0},
        {"50% * time", pct(0.5), tim(60.0), OP_MULTIPLY, TYPE_TIME, 30.0},
        {"time * 50%", tim(60.0), pct(0.5), OP_MULTIPLY, TYPE_TIME, 30.0},
    };
    for (const Case& c : cases) {
        Outcome o = math(c.left, c.right, c.op);
        EXPECT_EQ(o.error, NO_ERROR) << c.what;
        expect_double(o.result, c.type, c.value, c.what);
    }
}

TEST_F(FloatTest, MathRejectsOperands) {
    using namespace float_;
    struct Case {
        const char* what;
        Cell left, right;
        int32_t op;
        ErrorId error;
        uint32_t reported_type;  // the datatype named first or second in the error
    };
    // A char works with a float! but not with a percent! or time!, and a pair is reported as
    // not-related for a float! but as an invalid type for a time!. The cannot-use case has to stay
    // last, because the check after the loop reads the error it leaves behind.
    const Case cases[] = {
        {"10% + char", pct(0.1), chr(65), OP_ADD, ErrorId::script_invalid_type, TYPE_CHAR},
        {"time * char", tim(1.0), chr(65), OP_MULTIPLY, ErrorId::script_invalid_type, TYPE_CHAR},
        {"1.0 + none", flt(1.0), none(), OP_ADD, ErrorId::script_invalid_type, TYPE_NONE},
        {"1.0 - pair", flt(1.0), Cell{TYPE_PAIR, 1, 2, 0}, OP_SUBTRACT,
         ErrorId::script_not_related, TYPE_PAIR},
        {"time + pair", tim(1.0), Cell{TYPE_PAIR, 1, 2, 0}, OP_ADD, ErrorId::script_invalid_type,
         TYPE_PAIR},
        {"1.0 or 2.0", flt(1.0), flt(2.0), 5, ErrorId::script_cannot_use, TYPE_FLOAT},
    };
    for (const Case& c : cases) {
        Outcome o = math(c.left, c.right, c.op);
        EXPECT_EQ(o.error, c.error) << c.what;
        // cannot-use and not-related name the operation first, then the datatype.
        const bool second = c.error == ErrorId::script_cannot_use ||
                            c.error == ErrorId::script_not_related;
        // The datatype's position depends on the error, so blaming the wrong argument would show
        // up as a wrong type here.
        const Cell& named = second ? runtime::raised.args[1] : runtime::raised.args[0];
        EXPECT_EQ(type_of(named), TYPE_DATATYPE) << c.what;
        EXPECT_EQ(named.w1, c.reported_type) << c.what;
    }
    // cannot-use names the running action first.
    EXPECT_EQ(runtime::raised.args[0].w2, ACTION_WORD);
}

TEST_F(FloatTest, PowerKeepsTheBaseTypeAndChecksTheExponent) {
    // power takes no parameters; it finds base and exponent in the argument slots and leaves the
    // answer in the first.
    auto power = [](Cell base, Cell exponent) {
        return call({base, exponent}, [](Cell*) -> Cell* {
            float_::power();
            return nullptr;
        });
    };
    Outcome o = power(flt(2.0), test::integer(10));
    expect_double(o.result, TYPE_FLOAT, 1024.0, "2.0 ** 10");
    o = power(pct(0.5), flt(2.0));
    expect_double(o.result, TYPE_PERCENT, 0.25, "50% ** 2.0");
    // Zero to a negative power is infinity rather than a raised error.
    o = power(flt(0.0), test::integer(-1));
    expect_double(o.result, TYPE_FLOAT, inf, "0.0 ** -1");
    // 1.0 / 3 is not exactly a third, so this is a negative base with a fractional exponent and
    // gives NaN, not the cube root -2.
    o = power(flt(-8.0), flt(1.0 / 3));
    expect_double(o.result, TYPE_FLOAT, nan, "-8.0 ** (1 / 3)");

    // A percent! may be the base but not the exponent. The error names the running action first
    // and the rejected value's datatype second.
    for (Cell bad : {pct(0.5), chr(65), none()}) {
        o = power(flt(2.0), bad);
        EXPECT_EQ(o.error, ErrorId::script_expect_arg);
        EXPECT_EQ(runtime::raised.args[0].w2, ACTION_WORD);
        EXPECT_EQ(runtime::raised.args[1].w1, type_of(bad));
    }
}

TEST_F(FloatTest, AbsoluteAndNegateGiveNoNegativeZero) {
    struct Case {
        double value, absolute, negated;
    };
    // Flipping the sign of 0.0 would give -0.0, which the bitwise check in expect_double rejects;
    // both zeros must come out as 0.0.
    const Case cases[] = {{0.0, 0.0, 0.0}, {-0.0, 0.0, 0.0}, {-2.5, 2.5, 2.5}, {1.5, 1.5, -1.5},
                          {-inf, inf, inf}};
    for (const Case& c : cases) {
        Outcome o = call({pct(c.value)}, [](Cell*) -> Cell* {
            float_::absolute();
            return nullptr;
        });
        expect_double(o.result, TYPE_PERCENT, c.absolute, "absolute");
        // negate is handed the slot it works on, while absolute above finds its operand on the
        // stack by itself.
        o = call({flt(c.value)}, [](Cell* v) -> Cell* {
            float_::negate(v);
            return nullptr;
        });
        expect_double(o.result, TYPE_FLOAT, c.negated, "negate");
    }
}

// --- Comparison

// How the generic comparison reads a slot's answer under each operator.
bool holds(int32_t answer, int32_t op) {
    // The answer is an order: negative, zero or positive. Codes without a case of their own, such
    // as strict, sort, same and key, ask whether it is zero.
    switch (op) {
        case 1: return answer != 0;
        case 3: return answer < 0;
        case 4: return answer <= 0;
        case 5: return answer > 0;
        case 6: return answer >= 0;
        default: return answer == 0;
    }
}

// The values up to GREATER_EQ must match the case numbers in holds, since the same code goes to
// compare and to the reading of its answer.
enum Op : int32_t { EQUAL, NOT_EQUAL, STRICT, LESSER, LESSER_EQ, GREATER, GREATER_EQ, SORT = 7,
                    SAME = 9, KEY = 12 };

TEST_F(FloatTest, ComparisonIsTolerantOnlyForEquality) {
    struct Case {
        const char* what;
        Cell a, b;
        int32_t op;
        bool holds;
    };
    // This is 0.30000000000000004, one step above the double nearest 0.3.
    double sum = 0.1 + 0.2;
    // Plain equality forgives up to 10 units in the last place, and also 1e-17 against 2e-17,
    // which are far more units apart but both close to zero. Ordering has no tolerance, so 0.1 +
    // 0.2 is equal to 0.3 and greater than it as well. For NaN no single answer would do: a false
    // <= needs a positive one and a false >= a negative one, so compare has to take the operator
    // into account.
    const Case cases[] = {
        {"0.1 + 0.2 = 0.3", flt(sum), flt(0.3), EQUAL, true},
        {"0.1 + 0.2 <> 0.3", flt(sum), flt(0.3), NOT_EQUAL, false},
        {"0.1 + 0.2 == 0.3", flt(sum), flt(0.3), STRICT, false},
        {"0.1 + 0.2 > 0.3", flt(sum), flt(0.3), GREATER, true},
        {"1.0 = 1.0 + 10 ulp", flt(1.0), flt(ulps(1.0, 10)), EQUAL, true},
        {"1.0 = 1.0 + 11 ulp", flt(1.0), flt(ulps(1.0, 11)), EQUAL, false},
        {"-1e300 = -1e300 - 10 ulp", flt(-1e300), flt(ulps(-1e300, -10)), EQUAL, true},
        {"1e300 = 1e300 + 11 ulp", flt(1e300), flt(ulps(1e300, 11)), EQUAL, false},
        {"1e-17 = 2e-17", flt(1e-17), flt(2e-17), EQUAL, true},
        {"1e-17 == 2e-17", flt(1e-17), flt(2e-17), STRICT, false},
        {"1e-17 < 2e-17", flt(1e-17), flt(2e-17), LESSER, true},
        {"nan < 1.0", flt(nan), flt(1.0), LESSER, false},
        {"nan <= 1.0", flt(nan), flt(1.0), LESSER_EQ, false},
        {"nan > 1.0", flt(nan), flt(1.0), GREATER, false},
        {"1.0 >= nan", flt(1.0), flt(nan), GREATER_EQ, false},
        {"nan = nan", flt(nan), flt(nan), EQUAL, false},
        {"nan == nan", flt(nan), flt(nan), STRICT, false},
        {"same? nan nan", flt(nan), flt(nan), SAME, true},
        {"nan sorts as equal", flt(nan), flt(1.0), SORT, true},
        {"same? 0.0 -0.0", flt(0.0), flt(-0.0), SAME, false},
        {"0.0 = -0.0", flt(0.0), flt(-0.0), EQUAL, true},
        {"0.0 == -0.0", flt(0.0), flt(-0.0), STRICT, true},
        {"1.0 = 1", flt(1.0), test::integer(1), EQUAL, true},
        {"1.0 == 1", flt(1.0), test::integer(1), STRICT, false},
        {"1.0 key= 1", flt(1.0), test::integer(1), KEY, false},
        {"1.5 < 2", flt(1.5), test::integer(2), LESSER, true},
        {"50% = 0.5", pct(0.5), flt(0.5), EQUAL, true},
        {"50% == 0.5", pct(0.5), flt(0.5), STRICT, false},
        {"same? 50% 50%", pct(0.5), pct(0.5), SAME, true},
        {"time < 2.0", tim(1.0), flt(2.0), LESSER, true},
    };
    for (const Case& c : cases) {
        Cell a = c.a, b = c.b;
        // The operator is passed twice: compare may answer differently for it, and holds needs it
        // to read that answer.
        EXPECT_EQ(holds(float_::compare(&a, &b, c.op), c.op), c.holds) << c.what;
    }

    // Values of other types cannot be compared.
    Cell a = flt(65.0), b = chr(65), s = none();
    // -2 means the two cannot be compared. It is checked directly because holds would read it as
    // less than.
    EXPECT_EQ(float_::compare(&a, &b, EQUAL), -2);
    EXPECT_EQ(float_::compare(&a, &s, LESSER), -2);
}

TEST_F(FloatTest, AlmostEqual32) {
    auto f32 = [](uint32_t b) { return std::bit_cast<float>(b); };
    auto up = [](float f, int n) {
        for (; n > 0; --n) f = std::nextafter(f, std::numeric_limits<float>::infinity());
        return f;
    };
    const float finf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float a, b;
        bool equal;
    };
    // Distance is counted in representable steps, also across zero: 0x00000006 is six steps above
    // zero and 0x80000005 five below, so they are 11 apart and differ. The largest float and
    // infinity are neighbours and count as equal, but the two infinities do not, nor does NaN with
    // itself.
    const Case cases[] = {
        {"1 and 1 + 10 ulp", 1.0f, up(1.0f, 10), true},
        {"1 and 1 + 11 ulp", 1.0f, up(1.0f, 11), false},
        {"zeros", 0.0f, -0.0f, true},
        {"smallest of both signs", f32(0x00000001), f32(0x80000001), true},
        {"across zero, 11 apart", f32(0x00000006), f32(0x80000005), false},
        {"largest and infinity", std::numeric_limits<float>::max(), finf, true},
        {"infinities of both signs", finf, -finf, false},
        {"nan", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(float_::almost_equal32(c.a, c.b), c.equal) << c.what;
}

// --- Texts

TEST_F(FloatTest, FormByKind) {
    using namespace float_;
    // A percent value arrives already multiplied by 100, so 50.0 prints as 50%.
    struct Case {
        double value;
        int32_t kind;
        bool pretty;
        const char* text;
    };
    // Pretty printing hides rounding noise, turning 0.7999999999999999 into 0.8 and 1e-20 into
    // 0.0; with it off the digits stay. Exponents begin at 1e16, while 1e15 is still written out.
    // The float32 kinds print the short form of the narrower number, so 0.1f gives 0.1 although as
    // a double it is about 0.100000001. A point drops the trailing .0 that a plain float keeps.
    const Case cases[] = {
        {1.0, KIND_FLOAT, true, "1.0"},
        {100.0, KIND_FLOAT, true, "100.0"},
        {0.1, KIND_FLOAT, true, "0.1"},
        {0.1 + 0.2, KIND_FLOAT, true, "0.3"},
        {1.0 / 3.0, KIND_FLOAT, true, "0.3333333333333333"},
        {1e15, KIND_FLOAT, true, "1000000000000000.0"},
        {1e16, KIND_FLOAT, true, "1.0e16"},
        {1e20, KIND_FLOAT, true, "1.0e20"},
        {1.5e-7, KIND_FLOAT, true, "1.5e-7"},
        {-2.5e-300, KIND_FLOAT, false, "-2.5e-300"},
        {1e-20, KIND_FLOAT, true, "0.0"},
        {1.5e-20, KIND_FLOAT, false, "1.5e-20"},
        {1e-20, KIND_FLOAT, false, "9.999999999999999e-21"},  // no reprint without pretty
        {-0.0, KIND_FLOAT, true, "0.0"},
        {-0.0, KIND_FLOAT, false, "-0.0"},
        {0.7999999999999999, KIND_FLOAT, true, "0.8"},
        {0.7999999999999999, KIND_FLOAT, false, "0.7999999999999999"},
        {434.99999999999994, KIND_FLOAT, true, "435.0"},
        {0.005000000000000001, KIND_FLOAT, true, "0.005"},
        {7.000000000000001e18, KIND_FLOAT, true, "7.0e18"},
        {7.000000000000001e18, KIND_FLOAT, false, "7.000000000000001e18"},
        {inf, KIND_FLOAT, true, "1.#INF"},
        {-inf, KIND_PERCENT, true, "-1.#INF"},
        {nan, KIND_POINT, true, "1.#NaN"},
        {50.0, KIND_PERCENT, true, "50%"},
        {12.5, KIND_PERCENT, true, "12.5%"},
        {0.0, KIND_PERCENT, true, "0%"},
        {1e20, KIND_PERCENT, true, "1e20%"},
        {double(0.1f), KIND_VECTOR_FLOAT32, true, "0.1"},
        {double(0.1f), KIND_VECTOR_PERCENT32, true, "0.1%"},
        {1.5, KIND_SECONDS, true, "1.5"},
        {12.3456789, KIND_SECONDS, true, "12.3457"},
        {0.0, KIND_SECONDS, true, "0.0"},
        {1.0, KIND_POINT, true, "1"},
        {0.0, KIND_POINT, true, "0"},
        {-1.5e-7, KIND_POINT, true, "-1.5e-7"},
    };
    for (const Case& c : cases) {
        // form_by_kind reads this global, so it is set for each case.
        pretty_print = c.pretty;
        EXPECT_EQ(form_by_kind(c.value, c.kind).view(), c.text) << c.value << " kind " << c.kind;
    }
}

TEST_F(FloatTest, FormAndMoldAppendAndSpendTheBudget) {
    struct Case {
        double value;
        const char* formed;
        const char* molded;
    };
    // Molding keeps what forming tidies away: the last digit of 0.30000000000000004, the sign of
    // -0.0 and the tiny 5e-324. It also writes 1e16 in full, where forming already uses an
    // exponent; from 1e17 both use one.
    const Case cases[] = {
        {1.0, "1.0", "1.0"},
        {1e16, "1.0e16", "10000000000000000.0"},
        {1e17, "1.0e17", "1.0e17"},
        {0.1 + 0.2, "0.3", "0.30000000000000004"},
        {-0.0, "0.0", "-0.0"},
        {5e-324, "0.0", "5.0e-324"},
        {inf, "1.#INF", "1.#INF"},
    };
    for (const Case& c : cases) {
        stack::init(test::BODY, test::ANON, test::word(test::NOT_FOUND));
        Cell* value = float_::push(c.value);
        Cell* buffer = string::make_at(stack::push_reserve(), 0);
        // The leading mark shows that form and mold append to the buffer and do not overwrite it.
        string::append_cstring(buffer, ">");
        int32_t left = float_::form(value, buffer, nullptr, 100);
        // What comes back is the budget less the characters written: forming 1.0 with 100 leaves
        // 97, and molding it with 50 leaves 47.
        EXPECT_EQ(left, 100 - int32_t(std::strlen(c.formed))) << c.formed;
        left = float_::mold(value, buffer, false, false, false, nullptr, 50, 0);
        EXPECT_EQ(left, 50 - int32_t(std::strlen(c.molded))) << c.molded;
        EXPECT_EQ(string::to_utf8(buffer), std::string(">") + c.formed + c.molded);
    }
}

// --- Rounding

TEST_F(FloatTest, Round) {
    enum Mode { PLAIN, EVEN, DOWN, HALF_DOWN, FLOOR, CEILING, HALF_CEILING };
    struct Case {
        const char* what;
        Cell value;
        Cell scale;  // none: no /to
        Mode mode;
        uint32_t type;
        double result;  // for an integer! result, its value
    };
    // Halves go away from zero unless a mode says otherwise, and an integer!, percent! or time!
    // scale passes its type on: 17.0 to 5 is 3.4 steps, so the integer 15. A percent! without a
    // scale goes to whole percents, 12.5% to 13%; with a float! scale the scale counts percent
    // points, so 12.34 to 0.5 is 12.5, or 0.125. A negative scale acts like a positive one, and a
    // zero scale leaves the value alone.
    const Case cases[] = {
        {"2.5", flt(2.5), none(), PLAIN, TYPE_FLOAT, 3.0},
        {"-2.5", flt(-2.5), none(), PLAIN, TYPE_FLOAT, -3.0},
        {"/even 2.5", flt(2.5), none(), EVEN, TYPE_FLOAT, 2.0},
        {"/even 3.5", flt(3.5), none(), EVEN, TYPE_FLOAT, 4.0},
        {"/even 2.6", flt(2.6), none(), EVEN, TYPE_FLOAT, 3.0},
        {"/half-down 2.5", flt(2.5), none(), HALF_DOWN, TYPE_FLOAT, 2.0},
        {"/half-down -2.5", flt(-2.5), none(), HALF_DOWN, TYPE_FLOAT, -2.0},
        {"/half-ceiling -2.5", flt(-2.5), none(), HALF_CEILING, TYPE_FLOAT, -2.0},
        {"/half-ceiling 2.5", flt(2.5), none(), HALF_CEILING, TYPE_FLOAT, 3.0},
        {"/down -2.7", flt(-2.7), none(), DOWN, TYPE_FLOAT, -2.0},
        {"/floor -2.1", flt(-2.1), none(), FLOOR, TYPE_FLOAT, -3.0},
        {"/ceiling 2.1", flt(2.1), none(), CEILING, TYPE_FLOAT, 3.0},
        {"-0.3 gives +0.0", flt(-0.3), none(), PLAIN, TYPE_FLOAT, 0.0},
        {"/to 1.26 0.1", flt(1.26), flt(0.1), PLAIN, TYPE_FLOAT, 1.3},
        {"/to 17.0 5", flt(17.0), test::integer(5), PLAIN, TYPE_INTEGER, 15},
        {"/to 1.5 1", flt(1.5), test::integer(1), PLAIN, TYPE_INTEGER, 2},
        {"/to -1.5 -1", flt(-1.5), test::integer(-1), PLAIN, TYPE_INTEGER, -2},
        {"/to 0.127 1%", flt(0.127), pct(0.01), PLAIN, TYPE_PERCENT, 0.13},
        {"/to 7.3 2.5", flt(7.3), flt(2.5), PLAIN, TYPE_FLOAT, 7.5},
        {"/to 100.0 time", flt(100.0), tim(60.0), PLAIN, TYPE_TIME, 120.0},
        {"12.5% to a whole percent", pct(0.125), none(), PLAIN, TYPE_PERCENT, 0.13},
        {"/to 12.34% 0.5 (percent points)", pct(0.1234), flt(0.5), PLAIN, TYPE_FLOAT, 0.125},
        {"/to 5.0 0 unchanged", flt(5.0), test::integer(0), PLAIN, TYPE_FLOAT, 5.0},
        {"/to 0.0 0 unchanged", flt(0.0), test::integer(0), PLAIN, TYPE_FLOAT, 0.0},
        {"/to 0.0 0.0 unchanged", flt(0.0), flt(0.0), PLAIN, TYPE_FLOAT, 0.0},
        {"/to 1e300 1e-300 unchanged", flt(1e300), flt(1e-300), PLAIN, TYPE_FLOAT, 1e300},
        {"infinity unchanged", flt(-inf), none(), PLAIN, TYPE_FLOAT, -inf},
        {"/to with a subnormal scale", flt(std::ldexp(3.25, -1030)), flt(std::ldexp(1.0, -1030)),
         PLAIN, TYPE_FLOAT, std::ldexp(3.0, -1030)},
        {"/to 1e10 1 leaves int32", flt(1e10), test::integer(1), PLAIN, TYPE_INTEGER,
         -2147483648.0},
    };
    for (const Case& c : cases) {
        // A none scale is still pushed as an argument, but round then gets a null pointer, which
        // stands for no /to.
        bool scaled = type_of(c.scale) != TYPE_NONE;
        Mode m = c.mode;
        Outcome o = call({c.value, c.scale}, [&](Cell* v) -> Cell* {
            // Enumerating the modes means at most one flag is true; PLAIN leaves them all false.
            float_::round(v, scaled ? v + 1 : nullptr, m == EVEN, m == DOWN, m == HALF_DOWN,
                          m == FLOOR, m == CEILING, m == HALF_CEILING);
            return nullptr;
        });
        // Stops at an unexpected error, because the result cell is empty then and its checks would
        // only mislead.
        ASSERT_EQ(o.error, NO_ERROR) << c.what;
        if (c.type == TYPE_INTEGER) {
            EXPECT_EQ(type_of(o.result), TYPE_INTEGER) << c.what;
            // An integer! keeps its value in w2, not as a double. For 1e10 the multiple does not
            // fit in 32 bits and the expected value is -2147483648.
            EXPECT_EQ(int32_t(o.result.w2), int32_t(c.result)) << c.what;
        } else {
            expect_double(o.result, c.type, c.result, c.what);
        }
    }
}

TEST_F(FloatTest, RoundRejects) {
    struct Case {
        const char* what;
        Cell value, scale;
        ErrorId error;
    };
    // In the last case 1.7e308 is 1.7 steps of 1e308, which rounds to 2, and 2e308 is above the
    // largest double of about 1.8e308.
    const Case cases[] = {
        {"money scale", flt(1.5), Cell{TYPE_MONEY, 0, 0, 0}, ErrorId::script_not_related},
        {"pair scale", flt(1.5), Cell{TYPE_PAIR, 1, 2, 0}, ErrorId::script_not_related},
        {"multiple beyond the largest double", flt(1.7e308), flt(1e308), ErrorId::math_overflow},
    };
    for (const Case& c : cases) {
        Outcome o = call({c.value, c.scale}, [](Cell* v) -> Cell* {
            // All six mode flags are off, so this is the plain rounding with v + 1 as the scale.
            float_::round(v, v + 1, false, false, false, false, false, false);
            return nullptr;
        });
        EXPECT_EQ(o.error, c.error) << c.what;
    }
}

TEST_F(FloatTest, EvenAndOdd) {
    struct Case {
        double value;
        bool even;
    };
    // Truncated toward zero; beyond the int32 range (and NaN) the value counts as -2147483648.
    const Case cases[] = {{2.0, true}, {3.0, false}, {-3.0, false}, {2.9, true}, {-2.5, true},
                          {3.9, false}, {-0.0, true}, {2147483647.0, false}, {1e10, true},
                          {nan, true}};
    for (const Case& c : cases) {
        Cell v = flt(c.value);
        EXPECT_EQ(float_::even_q(&v), c.even) << c.value;
        EXPECT_EQ(float_::odd_q(&v), !c.even) << c.value;
    }
}

// --- Conversions

TEST_F(FloatTest, MakeAndTo) {
    struct Case {
        const char* what;
        Cell spec;
        double value;
    };
    // Each new series may start a collection, so the ones already built are held in roots until
    // the cases have run.
    Rooted b0(bytes({}));
    Rooted b1(bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    // Two bytes are read as the integer 0x3FF0 and then taken as the bits of a double, which gives
    // a tiny subnormal and not 1.0.
    Rooted b2(bytes({0x3F, 0xF0}));
    // C0 followed by seven zero bytes is -2.0 in big-endian order; the ninth byte must not change
    // that.
    Rooted b3(bytes({0xC0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
    // A block holds a number and a power of ten: 1.5 times 10 to the 3 is 1500.0, and the next
    // one, 2 times 10 to the -1, is 0.2.
    Rooted k1(block({flt(1.5), test::integer(3)}));
    Rooted k2(block({test::integer(2), test::integer(-1)}));
    // Ten to the power 1e300 overflows, and infinity is accepted as the result instead of an
    // error.
    Rooted k3(block({test::integer(1), flt(1e300)}));
    Rooted s1(text("1.5"));
    Rooted s2(text("-1,25e2"));
    Rooted s3(text("1'000.5", TYPE_FILE));
    Rooted s4(text("+.5"));
    Rooted s5(text("x2.5"));
    // Index 1 skips the x, which would otherwise make the text unreadable as a number.
    s5->w1 = 1;  // from its head index on
    const Case cases[] = {
        {"integer", test::integer(-5), -5.0},
        {"char", chr(65), 65.0},
        {"time", tim(3.25), 3.25},
        {"#{}", *b0, 0.0},
        {"#{3FF0000000000000}", *b1, 1.0},
        {"#{3FF0} fills the low end", *b2, std::bit_cast<double>(uint64_t{0x3FF0})},
        {"only the first 8 bytes", *b3, -2.0},
        {"[1.5 3]", *k1, 1500.0},
        {"[2 -1]", *k2, 0.2},
        {"[1 1e300]", *k3, inf},
        {"\"1.5\"", *s1, 1.5},
        {"comma as point", *s2, -125.0},
        {"apostrophes in a file!", *s3, 1000.5},
        {"leading point", *s4, 0.5},
        {"from the head index", *s5, 2.5},
    };
    for (const Case& c : cases) {
        // The arguments lie as the action expects them, the target datatype first and the spec
        // right after it at v + 1. make returns the result cell, which call copies.
        Outcome o = call({dtype(TYPE_FLOAT), c.spec}, [](Cell* v) {
            return float_::make(v, v + 1, TYPE_FLOAT);
        });
        ASSERT_EQ(o.error, NO_ERROR) << c.what;
        expect_double(o.result, TYPE_FLOAT, c.value, c.what);
    }

    // float! and percent! are retyped, value unchanged.
    Outcome o = call({dtype(TYPE_PERCENT), flt(0.5)},
                     [](Cell* v) { return float_::make(v, v + 1, TYPE_PERCENT); });
    expect_double(o.result, TYPE_PERCENT, 0.5, "to percent! 0.5");
    o = call({dtype(TYPE_FLOAT), pct(0.5)},
             [](Cell* v) { return float_::make(v, v + 1, TYPE_FLOAT); });
    expect_double(o.result, TYPE_FLOAT, 0.5, "to float! 50%");
    o = call({dtype(TYPE_PERCENT), test::integer(2)},
             [](Cell* v) { return float_::make(v, v + 1, TYPE_PERCENT); });
    // An integer is taken at face value, so 2 becomes 2.0, which is 200%, not 2%.
    expect_double(o.result, TYPE_PERCENT, 2.0, "to percent! 2");
}

TEST_F(FloatTest, MakeRejects) {
    Rooted k1(block({test::integer(1), test::integer(2), test::integer(3)}));
    // Here the error blames the none inside the block, while a block of the wrong length is blamed
    // as a whole.
    Rooted k2(block({test::integer(1), none()}));
    Rooted k3(block({flt(1.0)}));
    Rooted s1(text(""));
    Rooted s2(text("abc"));
    // Forming infinity writes this text, but it is not accepted back.
    Rooted s3(text("1.#INF"));
    Rooted s4(text("--1"));
    Rooted s5(text("1.5"));
    // The text has three characters, so index 5 lies beyond its end.
    s5->w1 = 5;  // head index past the tail: an empty text
    struct Case {
        const char* what;
        Cell spec;
        uint32_t blamed_type;  // the type of the value named second in the error
    };
    const Case cases[] = {
        {"[1 2 3]", *k1, TYPE_BLOCK}, {"[1 none]", *k2, TYPE_NONE},
        {"[1.0]", *k3, TYPE_BLOCK},   {"\"\"", *s1, TYPE_STRING},
        {"\"abc\"", *s2, TYPE_STRING}, {"\"1.#INF\"", *s3, TYPE_STRING},
        {"\"--1\"", *s4, TYPE_STRING}, {"past the tail", *s5, TYPE_STRING},
        {"none", none(), TYPE_NONE},  {"logic", Cell{TYPE_LOGIC, 1, 0, 0}, TYPE_LOGIC},
    };
    for (const Case& c : cases) {
        Outcome o = call({dtype(TYPE_FLOAT), c.spec},
                         [](Cell* v) { return float_::make(v, v + 1, TYPE_FLOAT); });
        EXPECT_EQ(o.error, ErrorId::script_bad_to_arg) << c.what;
        // The first error argument names the wanted datatype and the second holds the offending
        // value itself, so its type is read from the cell and not from w1.
        EXPECT_EQ(runtime::raised.args[0].w1, uint32_t(TYPE_FLOAT)) << c.what;
        EXPECT_EQ(type_of(runtime::raised.args[1]), c.blamed_type) << c.what;
    }
}

// Uses no fixture, since the scanner works on raw characters and needs no interpreter stack.
TEST(ScanNumberFloat, SyntaxAndUnits) {
    struct Case {
        std::u32string text;
        double value;
        int32_t failed;
    };
    // A digit must follow an exponent mark, and apostrophes may stand only singly and after a
    // digit. Refused texts give NaN and -1, but --1 gives -0.0 and 2, so a caller has to look at
    // failed and cannot rely on NaN. U+012C ends in the byte 2C, a comma, so a scanner that cut
    // characters down to one byte would wrongly accept 1.5.
    const Case cases[] = {
        {U"1.5", 1.5, 0},         {U"-0.25", -0.25, 0},  {U"1e3", 1000.0, 0},
        {U"1E-2", 0.01, 0},       {U"5.", 5.0, 0},       {U"1'000'000", 1e6, 0},
        {U"1,5", 1.5, 0},         {U"1.2'5", 1.25, 0},   {U"", nan, -1},
        {U"1e", nan, -1},         {U"1e+", nan, -1},     {U"1''0", nan, -1},
        {U"'1", nan, -1},         {U"1.5.", nan, -1},    {U"1 ", nan, -1},
        {U"0x10", nan, -1},       {U"1\u00E9", nan, -1}, {U"1\u012C5", nan, -1},
        {U"--1", -0.0, 2},
    };
    for (const Case& c : cases) {
        // The same text in each unit that can hold it.
        for (uint32_t unit : {1u, 2u, 4u}) {
            std::string raw;
            bool fits = true;
            for (char32_t ch : c.text) {
                // A character above 0xFF has no one-byte form, so that text is tried in the wider
                // units only.
                fits = fits && (unit > 1 || ch <= 0xFF);
                // Copies the first unit bytes of the 32-bit character, which are its low bytes on
                // a little-endian machine.
                raw.append(reinterpret_cast<const char*>(&ch), unit);
            }
            if (!fits) continue;
            // An unlikely starting value shows that the scanner sets failed on success too, and
            // does not just leave it alone.
            int32_t failed = 12345;
            // The length is given in characters, so it stays the same for each unit while the byte
            // count grows.
            double v = scan_number::float_(raw.data(), int32_t(c.text.size()), unit, failed);
            EXPECT_EQ(failed, c.failed) << unit;
            if (std::isnan(c.value))
                EXPECT_TRUE(std::isnan(v));
            else
                EXPECT_EQ(bits(v), bits(c.value));
        }
    }

    // Up to 312 characters are read, correctly rounded; more are refused.
    std::string digits = "0." + std::string(309, '0') + "5";
    int32_t failed = 0;
    // Two characters for "0.", 309 zeros and the 5 make exactly 312. The value is subnormal, so
    // the digit at the very end decides the result.
    EXPECT_EQ(scan_number::float_(digits.data(), 312, 1, failed), 5e-310);
    EXPECT_EQ(failed, 0);
    digits += "1";
    // One more digit still spells a valid number, but its length alone gets it refused.
    EXPECT_TRUE(std::isnan(scan_number::float_(digits.data(), 313, 1, failed)));
    EXPECT_EQ(failed, -1);
}

}  // namespace
