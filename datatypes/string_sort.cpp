/*
 * Sorts the elements of a text, binary! or vector series from its position on, one by one or in
 * fixed-size records. The sort action checks the refinements, packs direction, unit and record
 * layout into one flags word, tells the owner, and picks merge or quick sort. Built-in comparators
 * run directly on the series buffer; a script function runs through user_compare on a private copy
 * that is written back afterwards. The action and the comparators here must agree on the bit
 * layout of flags, which differs between the two kinds.
 */
#include "datatypes/string_sort.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/vector.hpp"
#include "runtime/case.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/ownership.hpp"
#include "runtime/rooted.hpp"
#include "runtime/sort.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"

namespace zem::string {

namespace {

using series::given;

// Reads one character, zero-extended to 32 bits so that values of different units compare alike.
// memcpy keeps the read valid at an address not aligned for the wider type.
uint32_t load(const uint8_t* p, uint32_t unit) {
    switch (unit) {
        case 1: return *p;
        case 2: {
            uint16_t c;
            std::memcpy(&c, p, 2);
            return c;
        }
        default: {
            uint32_t c;
            std::memcpy(&c, p, 4);
            return c;
        }
    }
}

// Keeps the low bytes of c that fit the unit. write_back widens a series narrower than its copy
// before it calls this, so no character is cut there.
void store(uint8_t* p, uint32_t unit, uint32_t c) {
    switch (unit) {
        case 1: *p = uint8_t(c); break;
        case 2: {
            const uint16_t v = uint16_t(c);
            std::memcpy(p, &v, 2);
            break;
        }
        default: std::memcpy(p, &c, 4);
    }
}

template <uint32_t Unit>
int32_t compare_chars(const uint8_t* a, const uint8_t* b, uintptr_t case_, uint32_t flags) {
    const int32_t sign = flags & SORT_REVERSE ? -1 : 1;
    // Without SORT_ALL, flags 8 compares the one character at offset 2 of each record; with it,
    // flags 14 (3 << 2 plus the bit) compares characters 0 to 2.
    uint32_t first = 0, count = 1;
    if (flags & SORT_ALL) count = flags >> 2;
    else first = flags >> 2;
    for (uint32_t k = first; k < first + count; k++) {
        uint32_t c1 = load(a + size_t(k) * Unit, Unit);
        uint32_t c2 = load(b + size_t(k) * Unit, Unit);
        if (!case_) {
            // Folding changes the loaded values and not the records. In unit 1, 'B' (0x42) becomes
            // 0x62, while accented letters keep their two cases apart.
            if constexpr (Unit == 1) {
                if (c1 >= 'A' && c1 <= 'Z') c1 += 0x20;
                if (c2 >= 'A' && c2 <= 'Z') c2 += 0x20;
            } else {
                c1 = case_::change_char(c1, true);
                c2 = case_::change_char(c2, true);
            }
        }
        // The first difference decides, and reverse only flips the sign. The codes are unsigned,
        // so bytes from 0x80 up sort after ASCII.
        if (c1 != c2) return c1 < c2 ? -sign : sign;
    }
    return 0;
}

sort::Compare builtin_for(uint32_t unit) {
    return unit == 1 ? sort_compare_1 : unit == 2 ? sort_compare_2 : sort_compare_4;
}

// The address of the element at the series position: index 3 in a unit 2 buffer lies 6 bytes past
// the head. It points into the buffer itself, so it must be taken again after anything that may
// move or widen it.
uint8_t* head_address(const Cell* s) {
    const SeriesBuffer* b = buffer_of(s->w2);
    return at(b->head) + size_t(s->w1) * unit_of(b);
}

// A comparison argument: the record's first element, or a new series holding the whole record.
Cell* push_record(const uint8_t* record, uint32_t unit, uint32_t element, uint32_t size,
                  bool whole) {
    if (!whole || size <= 1) return push_element(record, unit, element);
    // The cell is set to unset at once, so the stack holds a complete value while the allocations
    // below run.
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_UNSET, 0, 0, 0};
    if (element != TYPE_BINARY && element != 0) {
        vector::make_at(c, size, element, unit);
    } else if (element == TYPE_BINARY) {
        const Off node = memory::alloc_bytes(size);
        *c = Cell{TYPE_BINARY, 0, node, 0};
    } else {
        make_at_unit(c, size, unit);
    }
    // The record lies in the sort's own copy, which allocation does not move.
    SeriesBuffer* b = buffer_of(c->w2);
    std::memcpy(at(b->head), record, size_t(size) * unit);
    // The tail counts bytes: 3 elements of unit 2 end 6 past the head.
    b->tail = b->head + size * unit;
    return c;
}

}  // namespace

int32_t sort_compare_1(const uint8_t* a, const uint8_t* b, uintptr_t case_, uint32_t flags) {
    return compare_chars<1>(a, b, case_, flags);
}
int32_t sort_compare_2(const uint8_t* a, const uint8_t* b, uintptr_t case_, uint32_t flags) {
    return compare_chars<2>(a, b, case_, flags);
}
int32_t sort_compare_4(const uint8_t* a, const uint8_t* b, uintptr_t case_, uint32_t flags) {
    return compare_chars<4>(a, b, case_, flags);
}

int32_t user_compare(const uint8_t* a, const uint8_t* b, uintptr_t pair, uint32_t flags) {
    const ComparePair* p = reinterpret_cast<const ComparePair*>(pair);
    const uint32_t unit = (flags >> 2) & 0xF;
    const uint32_t element = (flags >> 6) & 0x3F;
    const bool whole = flags & SORT_ALL;
    Cell* mark = stack::top;
    // With a less-than function, a = 3 and b = 5 are passed as 5, 3: false gives -1 and 3 goes
    // first. Under reverse they are passed as 3, 5: true gives 1 and 5 goes first.
    Cell* first = push_record(flags & SORT_REVERSE ? a : b, unit, element, p->skip, whole);
    Cell* second = push_record(flags & SORT_REVERSE ? b : a, unit, element, p->skip, whole);
    const Cell r = sort::call_comparator(p->function, first, second);
    // The answer was copied into r, so both argument cells can be dropped; without this the stack
    // would grow with each comparison.
    stack::top = mark;
    switch (type_of(r)) {
        case TYPE_LOGIC: return r.w1 ? 1 : -1;
        case TYPE_INTEGER: {
            const int32_t n = integer::get(&r);
            // Negating INT32_MIN would overflow; INT32_MAX keeps the intended sign.
            return n == INT32_MIN ? INT32_MAX : -n;
        }
        case TYPE_FLOAT: {
            const double d = float_::get(&r);
            // Only the sign counts, so 0.3 is not lost to truncation; NaN fails both tests and
            // gives 0.
            return d > 0.0 ? -1 : d < 0.0 ? 1 : 0;
        }
        case TYPE_NONE: return -1;
        default: return 1;
    }
}

Cell* sort(Cell* series, bool case_, Cell* skip, Cell* compare, Cell* part, bool all, bool reverse,
           bool stable) {
    int64_t len = series::length_from_head(series);
    if (given(part)) {
        int64_t n;
        if (type_of(*part) == TYPE_INTEGER) {
            n = integer::get(part);
        } else {
            // A series given as the limit must share the node of the sorted one; the distance
            // between the two indexes is then the length, negative when it lies before the
            // position.
            if (type_of(*part) != type_of(*series) || part->w2 != series->w2)
                series::fire_refine_arg(series::Refinement::part, part);
            n = int64_t(part->w1) - int64_t(series->w1);
        }
        if (n < len) len = n;
        if (len < 0) {
            // The characters before the position; past the head nothing is sorted.
            if (-len > int64_t(series->w1)) {
                series->w1 = 0;
                return series;
            }
            // Index 5 with a length of -3 becomes index 2 and length 3, so the sorted range ends
            // where the series stood.
            series->w1 -= uint32_t(-len);
            len = -len;
        }
    }
    // An empty range returns before skip is checked and before the owner is told.
    if (len == 0) return series;
    int64_t s = 1;
    if (given(skip)) {
        if (type_of(*skip) != TYPE_INTEGER) series::fire_refine_arg(series::Refinement::skip, skip);
        s = integer::get(skip);
        // Records must fill the range exactly: 6 elements take a skip of 3, but not 4.
        if (s <= 0 || s > len || len % s != 0) series::fire_refine_arg(series::Refinement::skip, skip);
    }
    if (all && !given(skip)) fire(ErrorId::script_bad_refines);

    const bool binary = type_of(*series) == TYPE_BINARY;
    const bool vector = type_of(*series) == TYPE_VECTOR;
    const uint32_t element = binary ? uint32_t(TYPE_BINARY) : vector ? series->w3 : 0u;
    uint32_t unit = series::unit(series);
    // Numbers order by value; only text (char! elements included) folds case.
    const sort::Compare numeric = vector ? vector::comparator(element, unit) : nullptr;
    // Non-zero turns folding off in the built-in comparators.
    const uintptr_t exact = binary || case_ || numeric ? 2 : 0;
    uint32_t flags = reverse ? SORT_REVERSE : 0;
    bool user = false;
    if (given(compare)) {
        switch (type_of(*compare)) {
            case TYPE_FUNCTION:
                user = true;
                flags |= unit << 2 | element << 6 | (all ? SORT_ALL : 0u);
                break;
            case TYPE_INTEGER: flags |= sort::column_flags(compare, given(skip), all, s); break;
            default:
                series::fire_refine_arg(series::Refinement::compare, compare);
        }
    } else if (all) {
        flags |= SORT_ALL | uint32_t(s) << 2;
    }

    // The owner's handler may change the series: its unit, its length.
    const uint32_t index = series->w1;
    const bool owned = ownership::check(series, ownership::Word::sort, nullptr, int32_t(index), 0);
    const uint32_t now_unit = series::unit(series);
    if (now_unit != unit) {
        unit = now_unit;
        // Only the function comparator keeps the unit in these bits; for the built-in ones they
        // hold a record size or offset and must stay.
        if (user) flags = (flags & ~(0xFu << 2)) | unit << 2;
    }
    int64_t records = len / s;
    const int64_t now = int64_t(series::length_from_head(series)) / s;
    // If 12 characters in records of 3 shrink to 7, 2 records are sorted and the seventh character
    // stays put. Without a part limit, a series that has grown is sorted to its new end.
    if (now < records || !given(part)) records = std::max<int64_t>(now, 0);

    // Stability matters only where equal records can still differ: by case, in characters not
    // compared, or by a function's answer. Exact comparison of single characters or whole records
    // makes ties identical, so quick sort does.
    const bool merge = stable && (!case_ || (s > 1 && !all) || given(compare) || vector);
    const uint32_t width = uint32_t(s) * unit;
    const uint32_t n = uint32_t(records);
    if (!user) {
        // Plain comparators never allocate: the buffer is sorted where it lies.
        sort::WorkArea work;
        if (merge && n >= 2) {
            // The merge buffer holds half of the records, rounded down: 7 records of 4 bytes need
            // 12 bytes.
            const int64_t bytes = int64_t(n / 2) * width;
            if (bytes > INT32_MAX) fire(ErrorId::script_too_long);
            work.allocate(size_t(bytes));
        }
        NoGcScope raw;
        uint8_t* base = head_address(series);
        const sort::Compare builtin = numeric ? numeric : builtin_for(unit);
        if (merge) sort::merge_sort(base, n, width, exact, flags, builtin, work.get());
        else sort::quick_sort(base, n, width, exact, flags, builtin);
    } else {
        // The function may change the series and allocate: sort a copy, then write back what
        // still fits, in the unit the series has by then.
        const size_t bytes = size_t(n) * width;
        sort::WorkArea area(bytes);
        uint8_t* copy = area.get();
        std::memcpy(copy, head_address(series), bytes);
        const ComparePair pair{compare, uint32_t(s)};
        const uint32_t copy_unit = unit;
        // A throw out of the comparator rewrites the data stack (the argument cells included)
        // before the handler below runs: the series is written back through a copy of its own.
        Rooted target(*series);
        auto write_back = [&] {
            Cell* t = target.get();
            // The comparator may have shortened the series: of 10 sorted characters, 6 are written
            // back if only 6 places remain.
            const size_t chars = std::min<size_t>(size_t(n) * size_t(s), series::length_from_head(t));
            // A series narrower than the copy must be widened first, or the copied characters
            // would not fit; a wider one takes them one at a time below.
            if (series::unit(t) < copy_unit) widen(t, copy_unit);
            const uint32_t u = series::unit(t);
            uint8_t* to = head_address(t);
            if (u == copy_unit) {
                std::memcpy(to, copy, chars * u);
                return;
            }
            for (size_t i = 0; i < chars; i++) store(to + i * u, u, load(copy + i * copy_unit, copy_unit));
        };
        try {
            if (merge) sort::merge_sort(copy, n, width, uintptr_t(&pair), flags, user_compare, nullptr);
            else sort::quick_sort(copy, n, width, uintptr_t(&pair), flags, user_compare);
        } catch (const Unwind&) {
            write_back();  // an interrupted sort leaves the order reached so far
            throw;
        }
        write_back();
        series->w1 = target->w1;  // pulled back to the tail if the comparator shortened it
    }
    if (owned) ownership::check(series, ownership::Word::sorted, nullptr, int32_t(index), 0);
    return series;
}

}  // namespace zem::string
