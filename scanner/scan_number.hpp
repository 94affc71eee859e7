// Reading numbers from the characters of a text (1-, 2- or 4-byte units), for the conversions of
// the number types.
#pragma once
#include <cstdint>

namespace zem::scan_number {

// An optional sign and decimal digits, apostrophes skipped, read as a signed 32-bit value
// ("-2147483648" is exact). A value outside the 32-bit range, no digit at all, or any other
// character sets `failed` and answers 0.
int32_t integer(const void* start, int32_t count, uint32_t unit, bool& failed);

}  // namespace zem::scan_number

namespace zem::scan_number {

// Decimal text read as a double: an optional sign, digits with single apostrophes, an optional
// fraction (a comma reads as a point) and an optional exponent, at most 312 characters. A text
// of another form sets `failed` to -1 and answers NaN; otherwise `failed` receives the count of
// characters left unread (0 when the whole text is the number).
double float_(const void* start, int32_t count, uint32_t unit, int32_t& failed);

}  // namespace zem::scan_number
