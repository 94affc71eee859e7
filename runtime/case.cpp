/*
 * Folds case and measures character width from static Unicode lists. Code points up to U+FFFF go
 * through direct tables, which must be filled before the first fold, while higher ones are
 * searched in sorted pair lists. String folding applies the single-character change across a
 * clamped span, then reports that span to the owner. Width lookups share one range search.
 */
#include "runtime/case.hpp"

#include <algorithm>

#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "runtime/ownership.hpp"
#include "runtime/unicode_tables.hpp"

namespace zem {

namespace {
// Indexed by code point; 0 means no twin. Static storage: the tables live as long as the process.
uint32_t upper_table[0x10000];
uint32_t lower_table[0x10000];

// count is the number of entries, two per pair. Clearing first leaves code points without a pair
// at 0.
void fill(uint32_t* table, const uint32_t* pairs, uint32_t count) {
    for (uint32_t i = 0; i < 0x10000; i++) table[i] = 0;
    for (uint32_t i = 0; i + 1 < count; i += 2) table[pairs[i]] = pairs[i + 1];
}
}  // namespace

void case_::init() {
    fill(upper_table, unicode_tables::upper_bmp, unicode_tables::upper_bmp_count);
    fill(lower_table, unicode_tables::lower_bmp, unicode_tables::lower_bmp_count);
}

uint32_t case_::change_char(uint32_t c, bool upper) {
    if (c <= 0xFFFF) {
        uint32_t t = (upper ? upper_table : lower_table)[c];
        return t ? t : c;
    }
    const uint32_t* list = upper ? unicode_tables::upper_supplementary
                                 : unicode_tables::lower_supplementary;
    uint32_t count = upper ? unicode_tables::upper_supplementary_count
                           : unicode_tables::lower_supplementary_count;
    // Pairs ascend by their first number, so list[count - 2] is the highest code point with a
    // twin.
    if (count == 0 || c < list[0] || c > list[count - 2]) return c;
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        if (list[i] > c) break;
        if (list[i] == c) return list[i + 1];
    }
    return c;
}

Cell* case_::change_string(Cell* value, const Cell* part, bool upper) {
    if (type_of(*value) == TYPE_CHAR) {
        value->w2 = change_char(value->w2, upper);
        return value;
    }
    const uint32_t n = string::length_from_head(value);
    int64_t count = n;
    if (part) {
        if (type_of(*part) == TYPE_INTEGER) {
            count = integer::get(part);
        } else {
            // A position counts only if it has the same type and the same series node as the
            // value.
            if (type_of(*part) != type_of(*value) || part->w2 != value->w2)
                series::fire_refine_arg(series::Refinement::part, part);
            count = int64_t(part->w1) - int64_t(value->w1);
        }
        // From index 4, a part at index 7 gives 3 and changes 4, 5 and 6. A part before the value
        // gives a negative count, which becomes 0.
        count = std::clamp<int64_t>(count, 0, n);
    }
    // Written back one by one: a code point that needs a wider unit widens the buffer in place,
    // and the next index is read in the new unit.
    for (uint32_t i = value->w1, end = value->w1 + uint32_t(count); i < end; i++) {
        const uint32_t c = string::char_at(value, i);
        const uint32_t changed = change_char(c, upper);
        if (changed != c) string::write_char_at(value, i, changed);
    }
    // Runs even when no character changed, and after the loop, so the owner sees the finished
    // string.
    ownership::check(value, upper ? ownership::Word::uppercase : ownership::Word::lowercase,
                     nullptr, int32_t(value->w1), int32_t(count));
    return value;
}

// With ranges 10-20 and 30-40, 25 passes the outer bounds, misses the first range and stops at 30.
bool char_width::in_ranges(uint32_t c, const uint32_t* list, uint32_t count) {
    if (count < 2 || c < list[0] || c > list[count - 1]) return false;
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        if (c < list[i]) return false;  // ascending: no later range can hold it
        if (c <= list[i + 1]) return true;
    }
    return false;
}

int char_width::cell_width(uint32_t c) {
    if (c == 0) return 0;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 1;
    // Tested before the wide list, so a code point in both takes no column.
    if (in_ranges(c, unicode_tables::zero_width, unicode_tables::zero_width_count)) return 0;
    if (in_ranges(c, unicode_tables::wide, unicode_tables::wide_count)) return 2;
    return 1;
}

int char_width::cell_width_cjk(uint32_t c) {
    // Tested first, so the ambiguous list overrides the ordinary width, even a width of 0.
    if (in_ranges(c, unicode_tables::ambiguous, unicode_tables::ambiguous_count)) return 2;
    return cell_width(c);
}

}  // namespace zem
