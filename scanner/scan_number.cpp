/*
 * Reads integers and floats from characters of 1, 2 or 4 bytes, reporting failure through a flag
 * instead of raising. integer() accumulates the value itself, while float_() copies the characters
 * to bytes, lets the lexer check the form and hands the digits to from_text.
 */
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
    // 2147483648 gets through the loop for the sake of -2147483648, so without a minus sign it is
    // refused here; so is a text of only a sign or apostrophes.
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
#include "scanner/loaders.hpp"

namespace zem::scan_number {

namespace {
constexpr int32_t FLOAT_TEXT_MAX = 312;
}

double float_(const void* start, int32_t count, uint32_t unit, int32_t& failed) {
    failed = 0;
    const double refused = std::nan("");
    if (count < 0 || count > FLOAT_TEXT_MAX) {
        failed = -1;
        return refused;
    }
    const uint8_t* p = static_cast<const uint8_t*>(start);
    uint8_t raw[FLOAT_TEXT_MAX];
    for (int32_t i = 0; i < count; ++i) {
        uint32_t c = string::get_char(p + int64_t(i) * unit, unit);
        // This has to come before the cast to a byte, which would turn U+0131 into 0x31, the digit
        // 1.
        if (c > 0x7F) {  // no byte of a number
            failed = -1;
            return refused;
        }
        raw[i] = c == ',' ? '.' : static_cast<uint8_t>(c);
    }
    // The apostrophes are still in place here, so that their position can be checked; from_text
    // gets the text without them.
    if (!lexer::float_syntax(raw, raw + count)) {
        failed = -1;
        return refused;
    }
    char text[FLOAT_TEXT_MAX];
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i)
        if (raw[i] != '\'') text[n++] = static_cast<char>(raw[i]);
    float_::FromText r = float_::from_text(text, text + n, 0);
    failed = static_cast<int32_t>(r.unparsed);
    return r.value;
}

}  // namespace zem::scan_number
