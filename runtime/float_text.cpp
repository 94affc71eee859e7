#include "runtime/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace zem::float_ {

namespace {

// Decimal text of an exponent; stands in for the integer module's own until that exists.
std::string integer_to_decimal(int32_t v) {
    return std::to_string(v);
}

// Splits the library's scientific text "d[.ddd]e(+|-)xx" into digits without trailing zeros
// and the position of the decimal point.
Digits split_scientific(const char* p, const char* end, bool negative) {
    Digits d{std::string(1, *p++), 0, negative};
    if (p < end && *p == '.') {
        for (p++; p < end && *p != 'e'; p++) d.digits += *p;
    }
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    p++;  // the 'e'
    bool exp_negative = *p++ == '-';
    int32_t exponent = 0;
    for (; p < end; p++) exponent = exponent * 10 + (*p - '0');
    d.position = (exp_negative ? -exponent : exponent) + 1;
    return d;
}

constexpr double inf = std::numeric_limits<double>::infinity();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The exponent accumulator stops growing here: far beyond any exponent a double can take, and
// beyond any count of digits a text can hold, so the clamp never changes a result.
constexpr int64_t EXPONENT_CLAMP = int64_t{1} << 40;

// Beyond these decimal exponents of the first digit, the value is certainly out of range:
// above 10^310 overflows and below 10^-324 is under half the smallest subnormal.
constexpr int64_t FIRST_EXPONENT_MAX = 309;
constexpr int64_t FIRST_EXPONENT_MIN = -325;

}  // namespace

Digits shortest_digits(double v, int32_t n, bool zero_with_dot) {
    bool negative = std::signbit(v);
    if (std::isinf(v)) return {negative ? "-1.#INF" : "1.#INF", POSITION_SPECIAL, negative};
    if (std::isnan(v)) return {"1.#NaN", POSITION_SPECIAL, negative};
    if (v == 0) {
        const char* text = zero_with_dot ? (negative ? "-0.0" : "0.0") : (negative ? "-0" : "0");
        return {text, POSITION_ZERO, negative};
    }
    double magnitude = std::fabs(v);
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    Digits d = split_scientific(buf, r.ptr, negative);
    // n digits only when the shortest text needs more; fewer digits that read back stay.
    if (n > 0 && d.digits.size() > size_t(n)) {
        r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, n - 1);
        d = split_scientific(buf, r.ptr, negative);
    }
    return d;
}

std::string to_text(double v, int32_t n, bool dot_zero) {
    Digits d = shortest_digits(v, n, dot_zero);
    if (d.position >= POSITION_ZERO) return d.digits;
    const std::string& digits = d.digits;
    int32_t position = d.position;
    int32_t count = int32_t(digits.size());
    std::string out;
    if (d.negative) out += '-';
    if (position > 17 || position < -6) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits, 1);
        } else if (dot_zero) {
            out += ".0";
        }
        out += 'e';
        out += integer_to_decimal(position - 1);
    } else if (position >= 1) {
        if (count <= position) {
            out += digits;
            out.append(size_t(position - count), '0');
            if (dot_zero) out += ".0";
        } else {
            out.append(digits, 0, size_t(position));
            out += '.';
            out.append(digits, size_t(position));
        }
    } else {
        out += "0.";
        out.append(size_t(-position), '0');
        out += digits;
    }
    return out;
}

FromText from_text(const char* start, const char* end, int32_t offset) {
    const char* p = start;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    while (p < end && *p == '0') p++;
    if (p == end) return {negative ? -0.0 : 0.0, 0};

    const char* int_start = p;
    while (p < end && is_digit(*p)) p++;
    size_t int_count = size_t(p - int_start);
    if (int_count == 1 && end - p >= 3 && p[0] == '.' && p[1] == '#') {
        if (p[2] == 'I' || p[2] == 'i') return {negative ? -inf : inf, 0};
        if (p[2] == 'N' || p[2] == 'n') return {std::numeric_limits<double>::quiet_NaN(), 0};
    }

    const char* frac_start = p;
    const char* frac_end = p;
    if (p < end && *p == '.') {
        frac_start = ++p;
        while (p < end && is_digit(*p)) p++;
        frac_end = p;
    }

    int64_t exponent = 0;
    if (end - p >= 2 && (*p == 'e' || *p == 'E')) {
        p++;
        bool exp_negative = false;
        if (*p == '+' || *p == '-') exp_negative = *p++ == '-';
        // A byte that is no digit ends the number and counts as unparsed, rather than being
        // folded into the exponent.
        for (; p < end && is_digit(*p); p++) {
            if (exponent < EXPONENT_CLAMP) exponent = exponent * 10 + (*p - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    uint32_t unparsed = uint32_t(end - p);

    // Significant digits: the integer digits, then the fraction, whose leading zeros count only
    // when an integer digit stands before them.
    int64_t last_exponent = exponent - int64_t(frac_end - frac_start) + offset;
    const char* frac_digits = frac_start;
    if (int_count == 0) {
        while (frac_digits < frac_end && *frac_digits == '0') frac_digits++;
    }
    size_t frac_count = size_t(frac_end - frac_digits);
    size_t count = int_count + frac_count;
    if (count == 0) return {negative ? -0.0 : 0.0, unparsed};

    int64_t first_exponent = last_exponent + int64_t(count) - 1;
    double value;
    if (first_exponent > FIRST_EXPONENT_MAX) {
        value = inf;
    } else if (first_exponent < FIRST_EXPONENT_MIN) {
        value = 0.0;
    } else {
        // The digits as one integer with the exponent of its last digit, for the library's
        // correctly rounded reader.
        char local[96];
        std::string large;
        char* text = local;
        size_t room = count + 24;
        if (room > sizeof local) {
            large.resize(room);
            text = large.data();
        }
        char* q = text;
        std::memcpy(q, int_start, int_count);
        q += int_count;
        std::memcpy(q, frac_digits, frac_count);
        q += frac_count;
        *q++ = 'e';
        q = std::to_chars(q, text + room, last_exponent).ptr;
        auto r = std::from_chars(text, q, value, std::chars_format::scientific);
        if (r.ec == std::errc::result_out_of_range) value = first_exponent > 0 ? inf : 0.0;
    }
    return {negative ? -value : value, unparsed};
}

}  // namespace zem::float_
