/*
 * Searches a series for a value and combines the characters of two series as sets. A search pushes
 * a copy of the series, narrows the work to a range of indexes, sorts the sought value into a kind
 * and scans the buffer in place; the copy's position then becomes the answer, and select goes on
 * from it to the element behind the match. Whatever may allocate has to happen before the scan
 * takes raw buffer pointers. The set operations read their arguments from the stack frame instead,
 * collect records in a new buffer and store that buffer in the first argument's cell.
 */
#include "datatypes/string_find.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_actions.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/case.hpp"
#include "runtime/fire.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"

namespace zem::string {

namespace {
using series::any_string;
using series::given;

constexpr uint32_t BITSET_COMPLEMENT = 0x80000;  // in a bitset's buffer flags
constexpr uint32_t NO_CODE = 0xFFFFFFFFu;        // an element that is no code point

// Element reader over a series of any unit: code points for the string family and char!
// vectors, bytes for binary!, numbers of the element type for other vectors.
struct Elements {
    // Points into the buffer itself, so a reader is good only until something allocates or changes
    // the series.
    const uint8_t* base;
    uint32_t unit;
    uint32_t series_type;
    uint32_t element_type;  // vector! only

    double number(int64_t i) const {
        const uint8_t* p = base + size_t(i) * unit;
        if (series_type != TYPE_VECTOR || element_type == TYPE_CHAR) return get_char(p, unit);
        if (element_type == TYPE_FLOAT || element_type == TYPE_PERCENT) {
            if (unit == 8) {
                double d;
                std::memcpy(&d, p, 8);
                return d;
            }
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        // Integer elements are signed: a vector byte of FF reads as -1, while the same byte in a
        // binary! takes the branch above and reads as 255.
        switch (unit) {
            case 1: return int8_t(*p);
            case 2: {
                int16_t v;
                std::memcpy(&v, p, 2);
                return v;
            }
            default: {
                int32_t v;
                std::memcpy(&v, p, 4);
                return v;
            }
        }
    }
    // A number counts as a code point only when it is whole and in range: 65.0 gives 65, while
    // 65.5, -1 and NaN give NO_CODE. The upper bound leaves out 4294967295 because that is NO_CODE
    // itself.
    uint32_t code(int64_t i) const {
        if (series_type != TYPE_VECTOR || element_type == TYPE_CHAR)
            return get_char(base + size_t(i) * unit, unit);
        const double d = number(i);
        return d >= 0 && d < 4294967295.0 && d == std::floor(d) ? uint32_t(d) : NO_CODE;
    }
};

Elements elements_of(const Cell* s) {
    const SeriesBuffer* b = buffer_of(s->w2);
    const uint32_t t = type_of(*s);
    return {at(b->head), unit_of(b), t, t == TYPE_VECTOR ? s->w3 : 0};
}

uint32_t fold(uint32_t c, bool folding) { return folding ? case_::change_char(c, true) : c; }

// Bits run from the high end of a byte: code 65 is in byte 8 under the mask 80 >> 1 = 40 hex.
// Codes past the stored bits belong to the set when it is a complement; stored bits are taken as
// they stand. NO_CODE is in no set, complement or not.
bool in_bitset(const Cell* bitset, uint32_t c) {
    if (c == NO_CODE) return false;
    const SeriesBuffer* b = buffer_of(bitset->w2);
    if (uint64_t(c) >= uint64_t(b->tail - b->head) * 8) return (b->flags & BITSET_COMPLEMENT) != 0;
    return (at(b->head)[c >> 3] & (0x80u >> (c & 7))) != 0;
}

// Characters of a series from its position, without moving the position.
uint32_t rest_of(const Cell* s) {
    // A position past the end gives 0 rather than a wrapped difference.
    const uint32_t n = series::length_from_start(s);
    return n - std::min(s->w1, n);
}

double number_of(const Cell* v) {
    return type_of(*v) == TYPE_FLOAT ? float_::get(v) : double(integer::get(v));
}

}  // namespace

Cell* find(Cell* series, Cell* value, Cell* part, bool, bool case_, bool same, bool any, Cell* with,
           Cell* skip, bool last, bool reverse, bool tail, bool match) {
    Cell* result = stack::push(series);
    auto none = [&] {
        *result = none_value;
        stack::top = result + 1;
        return result;
    };
    const int64_t len = series::length_from_start(result);
    int64_t head = result->w1;
    // A backward search may start at the tail; a forward one has nothing to read there.
    if (len == 0 || (!reverse && head >= len)) return none();
    head = std::min(head, len);
    if (any || given(with)) fire(ErrorId::internal_not_done);
    int64_t step = 1;
    if (given(skip)) {
        if (type_of(*skip) != TYPE_INTEGER) series::fire_refine_arg(series::Refinement::skip, skip);
        step = integer::get(skip);
        if (step < 1) fire(ErrorId::script_out_of_range, skip);
    }
    int64_t n = -1;  // no /part
    if (given(part)) {
        if (type_of(*part) == TYPE_INTEGER) {
            n = integer::get(part);
        } else {
            if (type_of(*part) != type_of(*series) || part->w2 != series->w2)
                series::fire_refine_arg(series::Refinement::part, part);
            n = int64_t(part->w1) - head;
        }
        // Counts below 1 end here, which keeps -1 free to mean no limit further down.
        if (n <= 0) return none();
    }
    // The range [lo, hi) and the direction.
    int64_t lo, hi;
    // With the position at 5 and a /part of 3, the range is [2, 5) in reverse and [5, 8) forward,
    // the latter cut at the tail.
    if (reverse) {
        if (head == 0 || match) return none();
        hi = head;
        lo = n < 0 ? 0 : std::max<int64_t>(0, head - n);
    } else {
        lo = head;
        hi = n < 0 ? len : std::min(len, head + n);
    }
    const bool backward = last || reverse;

    const uint32_t st = type_of(*series), vt = type_of(*value);
    const bool folding = any_string(st) && !case_ && !same;
    const bool by_number = st == TYPE_VECTOR || st == TYPE_BINARY;  // elements read as numbers
    enum class Kind { code, bitset, number, text } kind = Kind::text;
    Cell* pattern = nullptr;
    if (vt == TYPE_CHAR) {
        kind = Kind::code;
    } else if (vt == TYPE_BITSET) {
        kind = Kind::bitset;
    } else if (vt == TYPE_WORD) {
        // The reserved cell gets a valid value before the name is fetched, so a collection in
        // between would not meet leftovers in it.
        pattern = stack::push_reserve();
        *pattern = Cell{TYPE_UNSET, 0, 0, 0};
        const Off name = symbol::get_string(int32_t(value->w2));
        *pattern = Cell{TYPE_STRING, 0, name, 0};
    } else if (any_string(vt) || vt == TYPE_BINARY) {
        if (vt == TYPE_BINARY && st != TYPE_BINARY) fire(ErrorId::script_invalid_arg, value);
        pattern = stack::push(value);
    } else if ((vt == TYPE_INTEGER || vt == TYPE_FLOAT) && by_number) {
        kind = Kind::number;
    } else {
        pattern = make_at(stack::push_reserve(), 16);
        form_into(value, pattern, 0x7FFFFFFF);
    }

    // Nothing allocates from here on: raw reads of both buffers.
    NoGcScope raw;
    const Elements s = elements_of(result);
    const uint32_t wanted = fold(value->w2, folding);
    const double wanted_number = kind == Kind::number ? number_of(value)
                                 : kind == Kind::code  ? double(value->w2)
                                                       : 0;
    int64_t plen = 0;
    Elements pat{};
    if (kind == Kind::text) {
        plen = rest_of(pattern);
        pat = elements_of(pattern);
        // Moves the base to the pattern's position, so that index 0 is its first remaining
        // character.
        const uint32_t from = std::min(pattern->w1, uint32_t(series::length_from_start(pattern)));
        pat.base += size_t(from) * pat.unit;
    }
    auto single = [&](int64_t p) {
        switch (kind) {
            case Kind::code:
                if (by_number) return s.number(p) == wanted_number;
                return fold(s.code(p), folding) == wanted;
            case Kind::bitset: return in_bitset(value, s.code(p));
            default: return s.number(p) == wanted_number;  // NaN never matches
        }
    };
    // The caller makes sure that p + plen stays inside the range. An empty pattern matches at
    // once, at lo going forward and at hi going backward.
    auto text_at = [&](int64_t p) {
        for (int64_t j = 0; j < plen; j++)
            if (fold(s.code(p + j), folding) != fold(pat.code(j), folding)) return false;
        return true;
    };

    int64_t found = -1, found_end = -1;
    if (!backward) {
        for (int64_t p = lo; p < hi; p += step) {
            if (kind == Kind::text) {
                if (p + plen > hi) break;  // the pattern would run past the range
                if (text_at(p)) {
                    found = p, found_end = p + plen;
                    break;
                }
            } else if (single(p)) {
                found = p, found_end = p + 1;
                break;
            }
            // /match allows one try, at the first position looked at.
            if (match) break;
        }
    } else {
        for (int64_t p = hi - 1; p >= lo; p -= step) {
            if (kind == Kind::text) {
                // Searching abcabc for bc: p is 5, start is 4 and both characters agree, so the
                // match is [4, 6).
                const int64_t start = p - plen + 1;  // the stretch that ends at p
                if (start < lo) break;
                if (text_at(start)) {
                    found = start, found_end = p + 1;
                    break;
                }
            } else if (single(p)) {
                found = p, found_end = p + 1;
                break;
            }
            if (match) break;
        }
    }
    if (found < 0) return none();
    result->w1 = uint32_t(tail ? found_end : found);
    stack::top = result + 1;
    return result;
}

Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse) {
    // Called without /tail and /match, so the position that comes back is the first element of the
    // match. The value's own length then leads to the element behind it: bc found at 1 in abcd
    // gives 1 + 2 = 3, the d.
    Cell* found = find(series, value, part, only, case_, same, any, with, skip, last, reverse,
                       false, false);
    if (type_of(*found) == TYPE_NONE) return found;
    const uint32_t vt = type_of(*value);
    int64_t after = int64_t(found->w1) + 1;  // a formed value counts as one character here
    if (any_string(vt) || vt == TYPE_BINARY) {
        after = int64_t(found->w1) + rest_of(value);
    } else if (vt == TYPE_WORD) {
        const Cell name{TYPE_STRING, 0, symbol::get_string(int32_t(value->w2)), 0};
        after = int64_t(found->w1) + series::length_from_start(&name);
    }
    if (after >= series::length_from_start(found)) {
        *found = none_value;
        return found;
    }
    // The element is pushed above the found cell and then copied down over it, so one cell is
    // left.
    Cell* element = push_element_at(found, uint32_t(after));
    *found = *element;
    stack::top = found + 1;
    return found;
}

Cell* do_set_op(bool case_, Cell* skip, int32_t op) {
    Cell* first = stack::arguments;
    Cell* second = op == SET_UNIQUE ? nullptr : first + 1;
    int32_t record = 1;
    if (given(skip)) {
        if (type_of(*skip) != TYPE_INTEGER || integer::get(skip) < 1)
            series::fire_refine_arg(series::Refinement::skip, skip);
        record = integer::get(skip);
    }
    // Room for the worst case, summed in 64 bits so that two long series cannot wrap: union and
    // difference may keep records of both sides, the others at most those of the first.
    uint64_t room = length_from_head(first);
    if (second) {
        // The second series' records may all survive a difference too (A empty).
        const uint32_t n = length_from_head(second);
        if (op == SET_UNION || op == SET_DIFFERENCE) room += n;
    }
    if (room > 0x7FFFFFFF) fire(ErrorId::internal_no_memory);
    Cell* result = make_at(stack::push_reserve(), uint32_t(room));

    // Records of `record` characters from the position, each kept or dropped by its first
    // character; a record whose first character the result already holds is dropped.
    auto pass = [&](Cell* walked, Cell* other) {
        const uint32_t len = length_from_start(walked);
        for (uint32_t i = walked->w1; i < len; i += uint32_t(record)) {
            const uint32_t c = char_at(walked, i);
            if (op == SET_INTERSECT || op == SET_EXCLUDE || op == SET_DIFFERENCE) {
                // Intersect keeps records found in the other series, exclude and difference those
                // not found there. For unique, other is null and this branch is not entered.
                const bool in_other = contains_char(other, c, record, case_);
                if (in_other != (op == SET_INTERSECT)) continue;
            }
            if (contains_char(result, c, record, case_)) continue;
            const uint32_t count = std::min<uint32_t>(uint32_t(record), len - i);
            for (uint32_t k = 0; k < count; k++) append_char(result, char_at(walked, i + k));
        }
    };
    if (room > 0) {
        pass(first, second);
        // The difference of abc and bcd takes a from the first pass and d from the second, giving
        // ad.
        if (op == SET_UNION || op == SET_DIFFERENCE) pass(second, first);
    }
    // The first argument keeps its type (a file! stays a file!) and takes the new buffer.
    *first = Cell{first->header, 0, result->w2, 0};
    // The result cell is dropped only now that the first argument holds its buffer.
    stack::top = result;
    return first;
}

}  // namespace zem::string
