#include "scanner/scan_number.hpp"

#include <cstring>

#include "datatypes/string.hpp"

namespace zem::scan_number {

int32_t integer(const void* start, int32_t count, uint32_t unit, bool& failed) {
    failed = false;
    const uint8_t* p = static_cast<const uint8_t*>(start);
    int32_t i = 0;
    bool negative = false;
    if (count > 0) {
        uint32_t c = string::get_char(p, unit);
        if (c == '-' || c == '+') {
            negative = c == '-';
            i = 1;
        }
    }
    // The magnitude stays at most 2^31 while reading, so it never leaves 64 bits.
    int64_t magnitude = 0;
    bool digits = false;
    for (; i < count; ++i) {
        uint32_t c = string::get_char(p + int64_t(i) * unit, unit);
        if (c == '\'') continue;
        if (c < '0' || c > '9') {
            failed = true;
            return 0;
        }
        digits = true;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > 2147483648LL) {
            failed = true;
            return 0;
        }
    }
    if (!digits || (!negative && magnitude > 2147483647LL)) {
        failed = true;
        return 0;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace zem::scan_number

// --- Floats

#include <cmath>

#include "runtime/float_text.hpp"

namespace zem::scan_number {

namespace {

constexpr int32_t FLOAT_TEXT_MAX = 312;

// The float syntax automaton: rows are states, columns the byte classes other, sign, digit,
// exponent mark, point, apostrophe, and the end of the text. 10 rejects.
constexpr uint8_t FLOAT_REJECT = 10;
constexpr uint8_t float_syntax[11][7] = {
    {10, 0, 1, 10, 4, 10, 10},       // start
    {10, 10, 1, 6, 5, 2, 9},         // integer digits
    {10, 10, 1, 10, 10, 10, 9},      // after an apostrophe
    {10, 10, 3, 6, 10, 4, 9},        // fraction digits
    {10, 10, 3, 10, 10, 10, 9},      // leading point, or an apostrophe in the fraction
    {10, 10, 3, 10, 10, 10, 9},      // after digits and a point
    {10, 7, 8, 10, 10, 10, 10},      // after the exponent mark
    {10, 10, 8, 10, 10, 10, 10},     // after the exponent's sign
    {10, 10, 8, 10, 10, 10, 9},      // exponent digits
    {9, 9, 9, 9, 9, 9, 9},           // accepted
    {10, 10, 10, 10, 10, 10, 10},    // rejected
};

int float_class(char c) {
    if (c == '+' || c == '-') return 1;
    if (c >= '0' && c <= '9') return 2;
    if (c == 'e' || c == 'E') return 3;
    if (c == '.') return 4;
    if (c == '\'') return 5;
    return 0;
}

uint32_t code_point_at(const uint8_t* p, uint32_t unit) {
    if (unit == 1) return *p;
    if (unit == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

double float_(const void* start, int32_t count, uint32_t unit, int32_t& failed) {
    failed = 0;
    const double refused = std::nan("");
    if (count < 0 || count > FLOAT_TEXT_MAX) {
        failed = -1;
        return refused;
    }
    const uint8_t* p = static_cast<const uint8_t*>(start);
    char text[FLOAT_TEXT_MAX];
    int32_t n = 0;
    uint8_t state = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t c = code_point_at(p + int64_t(i) * unit, unit);
        if (c > 0x7F) {  // no byte of a number
            failed = -1;
            return refused;
        }
        char b = c == ',' ? '.' : static_cast<char>(c);
        state = float_syntax[state][float_class(b)];
        if (b != '\'') text[n++] = b;
    }
    if (float_syntax[state][6] == FLOAT_REJECT) {
        failed = -1;
        return refused;
    }
    float_::FromText r = float_::from_text(text, text + n, 0);
    failed = static_cast<int32_t>(r.unparsed);
    return r.value;
}

}  // namespace zem::scan_number
