/*
 * Tests the conversions between doubles and decimal text: to_text writes, shortest_digits gives
 * the digits and the decimal-point position, from_text reads back. Tables of fixed cases pin down
 * the edges, and two sweeps with fixed seeds then check pseudo-random doubles and texts against
 * the C library's snprintf and strtod. Read results are compared by bit pattern rather than by
 * value, so a lost minus sign on zero fails.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/float_text.hpp"

using namespace zem;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The == operator takes -0.0 and 0.0 as equal; their bit patterns differ in the sign bit.
uint64_t bits(double v) {
    return std::bit_cast<uint64_t>(v);
}

// The offset shifts the decimal exponent of the result: "50" with offset -2 reads as 0.5.
float_::FromText read(const std::string& s, int32_t offset = 0) {
    return float_::from_text(s.data(), s.data() + s.size(), offset);
}

// Deterministic 64-bit stream for the sweeps.
struct SplitMix {
    uint64_t state;
    uint64_t next() {
        // The state wraps modulo 2^64 and depends on nothing but the seed, so a failing case comes
        // back on the next run.
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Digits (trailing zeros dropped) and decimal-point position of the C library's "%.*e" text of
// |x| with the given digits after the point.
std::pair<std::string, int32_t> printf_digits(double x, int after_point) {
    // x must be finite: the loop below stops at the 'e', which the text of an infinity or NaN does
    // not have.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", after_point, std::fabs(x));
    std::string digits;
    const char* p = buf;
    for (; *p != 'e'; p++) {
        if (*p != '.') digits += *p;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // %e puts one digit before the point, while position counts from a point in front of all the
    // digits, hence the + 1: 0.001234 prints as 1.234e-03 and gives -3 + 1 = -2.
    return {digits, int32_t(std::atoi(p + 1)) + 1};
}

TEST(FloatText, ToText) {
    struct Case {
        double value;
        // 0 asks for the shortest digits that read back; a positive n is the greatest number of
        // significant digits.
        int32_t n;
        bool dot_zero;
        const char* text;
    };
    // The neighbours 1e16 and 1e17, and 1e-7 and 1e-8, fix where plain notation gives way to an
    // exponent.
    const Case cases[] = {
        {1.0, 0, true, "1.0"},
        {100.0, 0, true, "100.0"},
        {0.1, 0, true, "0.1"},
        {-2.5, 0, true, "-2.5"},
        {123.456, 0, true, "123.456"},
        {1e16, 0, true, "10000000000000000.0"},
        {1e17, 0, true, "1.0e17"},
        {-1.5e17, 0, true, "-1.5e17"},
        {1e-7, 0, true, "0.0000001"},
        {1.25e-7, 0, true, "0.000000125"},
        {1e-8, 0, true, "1.0e-8"},
        {-1.5e-8, 0, true, "-1.5e-8"},
        {5e-324, 0, true, "5.0e-324"},
        {1.7976931348623157e308, 0, true, "1.7976931348623157e308"},
        {0.1 + 0.2, 0, true, "0.30000000000000004"},
        {0.0, 0, true, "0.0"},
        {-0.0, 0, true, "-0.0"},
        {inf, 0, true, "1.#INF"},
        {-inf, 0, true, "-1.#INF"},
        {nan, 0, true, "1.#NaN"},
        {-nan, 0, true, "1.#NaN"},
        // Without the dot-zero ending.
        {1.0, 0, false, "1"},
        {1e17, 0, false, "1e17"},
        {0.0, 0, false, "0"},
        {-0.0, 0, false, "-0"},
        {0.5, 0, false, "0.5"},
        // n significant digits: nearest, a tie to the even digit, fewer when fewer read back.
        {12.3456789, 6, false, "12.3457"},
        {0.125, 2, true, "0.12"},
        {0.375, 2, true, "0.38"},
        {9.9999, 3, true, "10.0"},
        {123456789.0, 3, true, "123000000.0"},
        {0.3, 17, true, "0.3"},
        {2.0 / 3.0, 22, true, "0.6666666666666666"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(float_::to_text(c.value, c.n, c.dot_zero), c.text) << c.text;
    }
}

TEST(FloatText, ShortestDigitsPositionAndSign) {
    struct Case {
        double value;
        const char* digits;
        int32_t position;
        bool negative;
    };
    // For ordinary values the number is 0.DIGITS times 10^position, so 1e16 is 0.1 * 10^17. Zeros
    // and specials carry their whole text in digits and a marker in position; -nan still reports
    // negative although its text shows no sign.
    const Case cases[] = {
        {0.001234, "1234", -2, false},
        {-1e16, "1", 17, true},
        {5e-324, "5", -323, false},
        {-inf, "-1.#INF", float_::POSITION_SPECIAL, true},
        {-nan, "1.#NaN", float_::POSITION_SPECIAL, true},
        {-0.0, "-0.0", float_::POSITION_ZERO, true},
    };
    for (const Case& c : cases) {
        float_::Digits d = float_::shortest_digits(c.value, 0, true);
        EXPECT_EQ(d.digits, c.digits);
        EXPECT_EQ(d.position, c.position) << c.digits;
        EXPECT_EQ(d.negative, c.negative) << c.digits;
    }
}

TEST(FloatText, FromText) {
    struct Case {
        std::string text;
        int32_t offset;
        double value;
        // Characters left over at the end: "12abc" leaves 3, and "1e" leaves the 'e'. After a
        // recognised "1.#INF" the tail is not counted.
        uint32_t unparsed;
    };
    // 1 + 2^-53, exactly halfway between 1.0 and the next double.
    const std::string half = "1.00000000000000011102230246251565404236316680908203125";
    // Fills the text up to 300 characters, so that the digit deciding the tie comes very late: a
    // final 1 must round up, and a 4 followed by nines must round down.
    const std::string pad(300 - half.size(), '0');
    const Case cases[] = {
        {"0.1", 0, 0.1, 0},
        {"+000.00012", 0, 0.00012, 0},
        {"9007199254740993", 0, 9007199254740992.0, 0},  // 2^53 + 1: tie, to even below
        {"9007199254740995", 0, 9007199254740996.0, 0},  // tie, to even above
        {"2.4703282292062328e-324", 0, 5e-324, 0},
        {"2.4703282292062327e-324", 0, 0.0, 0},
        {"2.2250738585072011e-308", 0, 2.2250738585072011e-308, 0},
        {"1.7976931348623157e308", 0, 1.7976931348623157e308, 0},
        {"1.7976931348623159e308", 0, inf, 0},
        {"1e309", 0, inf, 0},
        {"-1e-400", 0, -0.0, 0},
        {"1e99999999999999999999", 0, inf, 0},
        {"-1e-99999999999999999999", 0, -0.0, 0},
        {"0." + std::string(400, '0') + "1e400", 0, 0.1, 0},
        {"-0", 0, -0.0, 0},
        {"-0.000e7", 0, -0.0, 0},
        {"1.#INF", 0, inf, 0},
        {"-1.#inf", 0, -inf, 0},
        {"01.#INFxyz", 0, inf, 0},
        {"1.#X", 0, 1.0, 2},
        {"12.#INF", 0, 12.0, 4},
        {"0.#INF", 0, 0.0, 4},
        {"50", -2, 0.5, 0},
        {"25e1", -2, 2.5, 0},
        {"-1.5E-3", 2, -0.15, 0},
        {"12abc", 0, 12.0, 3},
        {"1e", 0, 1.0, 1},
        {"1.5e5x", 0, 150000.0, 1},
        {half + pad, 0, 1.0, 0},
        {half + pad + "1", 0, std::nextafter(1.0, 2.0), 0},
        {half.substr(0, half.size() - 1) + "4" + std::string(pad.size(), '9'), 0, 1.0, 0},
    };
    for (const Case& c : cases) {
        float_::FromText r = read(c.text, c.offset);
        EXPECT_EQ(bits(r.value), bits(c.value)) << c.text << " read as " << r.value;
        EXPECT_EQ(r.unparsed, c.unparsed) << c.text;
    }
    // NaN has many bit patterns, so it is checked apart from the table; the sign bit must be clear
    // even for "-1.#nan".
    for (const char* text : {"1.#NaN", "-1.#nan"}) {
        float_::FromText r = read(text);
        EXPECT_TRUE(std::isnan(r.value) && !std::signbit(r.value)) << text;
        EXPECT_EQ(r.unparsed, 0u) << text;
    }
}

// Every finite bit pattern: the text reads back bit for bit, no shorter text would, and the
// n-digit form agrees with the C library's correctly rounded printf.
TEST(FloatText, SweepOfDoubles) {
    SplitMix rng{20240611};
    for (int i = 0; i < 20000; i++) {
        uint64_t b = rng.next();
        // The mask clears the 11 exponent bits and keeps the sign and fraction.
        if (i % 4 == 0) b &= 0x800FFFFFFFFFFFFFull;  // subnormals too
        double x = std::bit_cast<double>(b);
        if (!std::isfinite(x)) continue;
        std::string text = float_::to_text(x, 0, i % 2 == 0);
        float_::FromText r = read(text);
        ASSERT_EQ(bits(r.value), b) << text;
        ASSERT_EQ(r.unparsed, 0u) << text;

        float_::Digits d = float_::shortest_digits(x, 0, true);
        // Zero has no digits to shorten or round; its digits field holds text such as "-0.0".
        if (d.position >= float_::POSITION_ZERO) continue;
        size_t count = d.digits.size();
        if (count > 1) {
            char buf[64];
            // One digit stands before the point, so count - 2 after it makes count - 1 in all. For
            // 0.30000000000000004, with 17 digits, the 16-digit text reads as 0.3, a different
            // double.
            std::snprintf(buf, sizeof buf, "%.*e", int(count - 2), x);
            ASSERT_NE(std::strtod(buf, nullptr), x) << text << " is not the shortest";
        }
        int32_t n = int32_t(1 + rng.next() % 17);
        float_::Digits dn = float_::shortest_digits(x, n, true);
        // When the shortest form already fits in n digits it is the expected answer, since printf
        // would go on with digits of the exact value: 5e-324 to 17 digits prints as
        // 4.9406564584124654e-324.
        auto [digits, position] = count <= size_t(n) ? std::pair{d.digits, d.position}
                                                     : printf_digits(x, n - 1);
        ASSERT_EQ(dn.digits, digits) << text << " to " << n << " digits";
        ASSERT_EQ(dn.position, position) << text << " to " << n << " digits";
    }
}

// Decimal texts of many shapes read as the C library's correctly rounded reader reads them.
TEST(FloatText, SweepOfTexts) {
    SplitMix rng{77};
    for (int i = 0; i < 5000; i++) {
        std::string text = rng.next() % 2 ? "-" : "";
        int count = int(1 + rng.next() % (i % 10 == 0 ? 60 : 20));
        // A point equal to count is never reached in the loop, which gives a text without a point;
        // 0 gives one that starts with the point.
        int point = int(rng.next() % (count + 1));
        for (int k = 0; k < count; k++) {
            if (k == point) text += '.';
            text += char('0' + rng.next() % 10);
        }
        // Exponents run from -340 to 319, so some texts overflow to infinity and others underflow
        // to subnormals or a signed zero.
        text += 'e' + std::to_string(int(rng.next() % 660) - 340);
        float_::FromText r = read(text);
        ASSERT_EQ(bits(r.value), bits(std::strtod(text.c_str(), nullptr))) << text;
        ASSERT_EQ(r.unparsed, 0u) << text;
    }
}

}  // namespace
