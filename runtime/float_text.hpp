// Exact conversions between doubles and decimal text: the digits of a double (shortest round
// trip, or n correctly rounded significant digits), the language's float text built from them,
// and reading decimal text into the nearest double.
#pragma once
#include <cstdint>
#include <string>

namespace zem::float_ {

// Positions that mark a special value instead of a decimal point.
inline constexpr int32_t POSITION_SPECIAL = 9999;  // infinity or NaN
inline constexpr int32_t POSITION_ZERO = 9998;

struct Digits {
    // The decimal digits, the last one never 0; for a special position the special text itself:
    // "1.#INF", "-1.#INF", "1.#NaN", "0.0"/"-0.0" (zero_with_dot) or "0"/"-0".
    std::string digits;
    // The value is 0.d1d2d3... x 10^position, unless it is one of the two codes above.
    int32_t position;
    // The sign bit of the double (set for -0.0 and for a negative NaN too).
    bool negative;
};

// n <= 0: the shortest digits that read back to v, the nearest to v among those.
// n > 0: at most n significant digits, rounded to nearest (a tie to the even digit); the
// shortest digits instead whenever they have no more than n.
Digits shortest_digits(double v, int32_t n, bool zero_with_dot);

// The float text: plain notation when the decimal exponent lies in -7..16, otherwise
// d.ddd"e"exponent; dot_zero writes "1.0" and "1.0e17" where the digits end at the point.
std::string to_text(double v, int32_t n, bool dot_zero);

struct FromText {
    double value;
    // Bytes left unread at the end; callers take anything but 0 as a malformed number.
    uint32_t unparsed;
};

// Reads ASCII decimal text in [start, end) into the nearest double (a tie to the even one):
// optional sign, digits with an optional fraction and exponent, or the specials "1.#INF",
// "-1.#INF", "1.#NaN". offset is added to the decimal exponent (-2 reads 50 as 0.5). Values
// beyond the largest double give infinity, below the smallest subnormal a signed zero.
FromText from_text(const char* start, const char* end, int32_t offset);

}  // namespace zem::float_
