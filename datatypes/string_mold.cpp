/*
 * Writes string text into a buffer, either as it stands or as a literal that can be quoted or
 * braced. Molding first scans the part it will write, counting quotes and line feeds to choose the
 * delimiters, then goes through it again character by character. A quoted literal sends every
 * character through the caret escaper, while a braced one handles braces, quotes and carets itself
 * and looks ahead to see whether an opening brace is closed. Forming and molding both return the
 * caller's budget reduced by what they charge to it.
 */
#include "datatypes/string_mold.hpp"

#include <algorithm>

#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"

namespace zem::string {

namespace {

// The letter written after a caret for code points 0 to 0x5E, 0 for none. Code point 30 always
// takes the hexadecimal form, so its entry is never read.
constexpr char caret_letters[0x5F] = {
    '@', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '-', '/', 'K', 'L', 'M', 'N', 'O',
    'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', '[', '\\', ']', '^', '_',
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '^',
};

// A budget less n, kept within 32 bits.
int32_t less(int32_t budget, int64_t n) {
    // The subtraction is done in 64 bits, so a budget already far below zero stops at INT32_MIN
    // instead of wrapping round to a positive one.
    return int32_t(std::max<int64_t>(int64_t(budget) - n, INT32_MIN));
}

// The index counts characters from the start of the buffer, not from the value's own head. The
// pointer holds only until the buffer moves.
const uint8_t* char_pointer(const Cell* value, uint32_t index) {
    const SeriesBuffer* b = buffer_of_value(value);
    return at(b->head) + size_t(index) * unit_of(b);
}

}  // namespace

void escape_char(Cell* buffer, uint32_t c, bool all) {
    // This test must come before the table lookup, as it keeps code point 30 away from its entry
    // there. A tab (9) falls through to the table and becomes "^-".
    if (c == 30 || (c >= 0x80 && c <= 0x9F) || (all && c > 0x7F)) {
        append_cstring(buffer, "^(");
        append_cstring(buffer, int_to_hex(int32_t(c), true).c_str());
        append_char(buffer, ')');
    } else if (c < 0x5F && caret_letters[c]) {
        append_char(buffer, '^');
        append_char(buffer, uint8_t(caret_letters[c]));
    } else if (c == 127) {
        append_cstring(buffer, "^~");
    } else {
        append_char(buffer, c);
    }
}

void count_quotes_and_lines(const uint8_t* start, const uint8_t* end, uint32_t unit,
                            uint32_t* quotes, uint32_t* lines) {
    for (const uint8_t* p = start; p < end; p += unit) {
        const uint32_t c = get_char(p, unit);
        if (c == '"') ++*quotes;
        else if (c == '\n') ++*lines;
    }
}

bool brace_closed(const uint8_t* brace, const uint8_t* end, uint32_t unit) {
    int64_t depth = 0;
    for (const uint8_t* p = brace; p < end; p += unit) {
        const uint32_t c = get_char(p, unit);
        if (c == '{') {
            depth++;
        } else if (c == '}') {
            // The brace at the start is itself counted, so depth returns to 0 only at its own
            // partner: "{a{b}" goes 1, 2, 1 and ends unclosed.
            if (--depth == 0) return true;
        }
    }
    return false;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    const int32_t limit = series::given(part) ? integer::get(part) : -1;
    const uint32_t whole = length_from_head(value);
    concatenate(buffer, value, limit, 0, true, CONCAT_APPEND);
    return less(budget, whole);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell* part, int32_t budget,
             int32_t) {
    const uint32_t whole = length_from_head(value);
    const uint32_t head = value->w1;
    uint32_t count = whole;
    // A negative budget must be caught before the cast, since -1 would turn into 4294967295 and
    // select the whole text.
    if (series::given(part)) count = budget < 0 ? 0 : std::min(whole, uint32_t(budget));

    uint32_t quotes = 0, lines = 0;
    const uint32_t unit = unit_of_value(value);
    count_quotes_and_lines(char_pointer(value, head), char_pointer(value, head + count), unit,
                           &quotes, &lines);
    // Length is judged on the whole text but quotes and lines only on the part written, so 60
    // characters cut to 10 still get braces.
    const bool braces = lines >= 3 || quotes > 0 || whole >= 50;

    append_char(buffer, braces ? '{' : '"');
    uint32_t nest = 0;
    bool balanced = true;
    // Characters are read by index: appending to the buffer may move the value's buffer.
    for (uint32_t i = head; i < head + count; i++) {
        const uint32_t c = char_at(value, i);
        if (!braces) {
            escape_char(buffer, c, all);
            continue;
        }
        switch (c) {
            case '{':
                // Once a brace is found unclosed, every later one is escaped.
                if (balanced) {
                    const uint8_t* end = char_pointer(value, head + count);
                    // The search stops at the end of the written part, so a closing brace cut off
                    // by the limit doesn't count.
                    balanced = brace_closed(char_pointer(value, i), end, unit_of_value(value));
                }
                if (balanced) {
                    append_char(buffer, '{');
                    nest++;
                } else {
                    append_cstring(buffer, "^{");
                }
                break;
            case '}':
                // nest holds the unescaped braces still open; at 0, a bare closing brace would end
                // the literal early.
                if (nest > 0) {
                    append_char(buffer, '}');
                    nest--;
                } else {
                    append_cstring(buffer, "^}");
                }
                break;
            // Written directly because escape_char would put a caret before it, which braces make
            // unnecessary.
            case '"': append_char(buffer, '"'); break;
            case '^': append_cstring(buffer, "^^"); break;
            default: escape_char(buffer, c, all); break;
        }
    }
    append_char(buffer, braces ? '}' : '"');
    return less(budget, int64_t(count) + 2);
}

}  // namespace zem::string
