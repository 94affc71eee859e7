/*
 * Checks the case mapping and display width of single code points, and the order of the tables
 * behind them. The mapping and width tests run code points with known answers through the lookups,
 * many of them at the edge of a range. The order test walks the tables themselves, because a scan
 * that stops early would miss entries in an unsorted list.
 */
#include <gtest/gtest.h>

#include "runtime/case.hpp"
#include "runtime/unicode_tables.hpp"

using namespace zem;

// The flag picks the direction, and a character with no counterpart comes back unchanged, as 0x30
// does. The mapping need not round-trip: 0x1E9E lowers to 0xDF, but 0xDF uppers to 0x53.
TEST(Case, ChangeChar) {
    case_::init();
    struct Case {
        uint32_t c;
        bool upper;
        uint32_t twin;
    } cases[] = {
        {0x61, true, 0x41},     {0x41, false, 0x61},     {0x30, true, 0x30},
        {0x41, true, 0x41},     {0xDF, true, 0x53},      {0x17F, true, 0x53},
        {0x131, true, 0x49},    {0xB5, true, 0x39C},     {0xFF, true, 0x178},
        {0x1C5, true, 0x1C4},   {0x1F80, true, 0x1F08},  {0x1F88, true, 0x1F08},
        {0xFF5A, true, 0xFF3A}, {0x130, false, 0x69},    {0x212A, false, 0x6B},
        {0x2126, false, 0x3C9}, {0x1C5, false, 0x1C6},   {0x1E9E, false, 0xDF},
        {0xFF3A, false, 0xFF5A},
        // Above U+FFFF: the pair lists, scanned in order.
        {0x10428, true, 0x10400}, {0x10400, false, 0x10428}, {0x1E922, true, 0x1E900},
        {0x1E943, true, 0x1E921}, {0x1E921, false, 0x1E943}, {0x1E944, true, 0x1E944},
        {0x10000, true, 0x10000}, {0x1E900, true, 0x1E900},  {0x10FFFF, false, 0x10FFFF},
        {0xFFFFFFFF, true, 0xFFFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(case_::change_char(c.c, c.upper), c.twin) << std::hex << c.c << " " << c.upper;
}

TEST(Case, ListsAreAscending) {
    // The pair scan and the range scan stop early on the order.
    struct List {
        const uint32_t* v;
        // Counts single values, not pairs, so the loop below steps by two.
        uint32_t n;
        bool ranges;
    } lists[] = {
        {unicode_tables::upper_supplementary, unicode_tables::upper_supplementary_count, false},
        {unicode_tables::lower_supplementary, unicode_tables::lower_supplementary_count, false},
        {unicode_tables::zero_width, unicode_tables::zero_width_count, true},
        {unicode_tables::wide, unicode_tables::wide_count, true},
        {unicode_tables::ambiguous, unicode_tables::ambiguous_count, true},
    };
    for (const List& l : lists) {
        ASSERT_GE(l.n, 2u);
        // Adding to i rather than subtracting from n keeps the unsigned comparison from wrapping,
        // and l.v[i + 2] stays inside the list.
        for (uint32_t i = 0; i + 2 < l.n; i += 2) {
            if (l.ranges) {
                ASSERT_LE(l.v[i], l.v[i + 1]);
            }
            // Ranges compare the end of one with the start of the next, so they cannot overlap;
            // case pairs compare only their first values, the second being the counterpart.
            ASSERT_LT(l.v[i + (l.ranges ? 1 : 0)], l.v[i + 2]) << std::hex << l.v[i];
        }
    }
}

TEST(CharWidth, CellWidth) {
    struct Case {
        uint32_t c;
        // The two widths differ only for some characters, such as 0x00A1, which takes one column
        // normally and two in the CJK variant.
        int width, cjk;
    } cases[] = {
        {0x0000, 0, 0}, {0x0009, 1, 1}, {0x0041, 1, 1},   {0x007F, 1, 1},   {0x009F, 1, 1},
        {0x00AD, 1, 2}, {0x0300, 0, 0}, {0x0301, 0, 0},   {0x036F, 0, 0},   {0x0370, 1, 1},
        {0x0600, 0, 0}, {0x1100, 2, 2}, {0x1160, 0, 0},   {0x200B, 0, 0},   {0x231A, 2, 2},
        {0x4E00, 2, 2}, {0x3000, 2, 2}, {0xFF21, 2, 2},   {0x1F600, 2, 2},  {0x20000, 2, 2},
        {0x3FFFD, 2, 2}, {0x3FFFE, 1, 1}, {0xE0100, 0, 0}, {0xE01EF, 0, 0},
        {0x00A1, 1, 2}, {0xE000, 1, 2}, {0xFFFD, 1, 2},   {0x10FFFD, 1, 2}, {0x10FFFF, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(char_width::cell_width(c.c), c.width) << std::hex << c.c;
        EXPECT_EQ(char_width::cell_width_cjk(c.c), c.cjk) << std::hex << c.c;
    }
}

TEST(CharWidth, InRanges) {
    // Three ranges with both ends included; 20, 20 holds a single value. The length passed is the
    // number of values, 6, and a length of 0 matches nothing.
    const uint32_t list[] = {10, 12, 20, 20, 30, 40};
    std::pair<uint32_t, bool> cases[] = {{9, false},  {10, true},  {12, true}, {13, false},
                                         {20, true},  {21, false}, {35, true}, {40, true},
                                         {41, false}, {0, false}};
    for (auto [c, in] : cases) EXPECT_EQ(char_width::in_ranges(c, list, 6), in) << c;
    EXPECT_FALSE(char_width::in_ranges(5, list, 0));
}
