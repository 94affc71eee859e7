#include "datatypes/string_actions.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_find.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/ownership.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"

namespace zem::string {

namespace {
using ownership::Word;
using series::any_string;
using series::given;

constexpr int32_t NO_LIMIT = 0x7FFFFFFF;
constexpr uint64_t MAX_BYTES = 0x7FFFFFFF;

Off buffer_off(const Cell* v) { return *at<Off>(v->w2); }
SeriesBuffer* buf(const Cell* v) { return buffer_of(v->w2); }
uint32_t unit(const Cell* v) { return unit_of(buf(v)); }
uint32_t total(const Cell* v) { return length_from_start(v); }
uint8_t* address(const Cell* v, uint32_t index) {
    const SeriesBuffer* b = buf(v);
    return at(b->head) + size_t(index) * unit_of(b);
}

void put(uint8_t* p, uint32_t unit, uint32_t cp) {
    switch (unit) {
        case 1: *p = uint8_t(cp); break;
        case 2: {
            const uint16_t v = uint16_t(cp);
            std::memcpy(p, &v, 2);
            break;
        }
        default: std::memcpy(p, &cp, 4); break;
    }
}

// Copies count characters between units (the target at least as wide); no overlap.
void copy_units(uint8_t* to, uint32_t tu, const uint8_t* from, uint32_t fu, uint32_t count) {
    // An empty text saved from the same buffer has no storage to read.
    if (count == 0) return;
    if (tu == fu) {
        std::memcpy(to, from, size_t(count) * tu);
        return;
    }
    for (uint32_t i = 0; i < count; i++, to += tu, from += fu) put(to, tu, get_char(from, fu));
}

// Bytes a char! value takes when it is inserted whole.
uint32_t char_unit(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x10000 ? 2 : 4; }

bool block_like(uint32_t t) { return t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_HASH; }

// Cells of a block from its position (pulled back to the tail when past it).
uint32_t block_total(const Cell* b) {
    const SeriesBuffer* x = buf(b);
    return (x->tail - x->head) / sizeof(Cell);
}
uint32_t block_position(Cell* b) {
    b->w1 = std::min(b->w1, block_total(b));
    return b->w1;
}
Cell* block_cell(const Cell* b, uint32_t i) { return at<Cell>(buf(b)->head) + i; }

[[noreturn]] void unsupported(const Cell* value) {
    const Cell word{TYPE_WORD, 0, uint32_t(symbol::make("value")), 0xFFFFFFFFu};
    const Cell name = stack::running_function_name();
    const Cell type{TYPE_DATATYPE, type_of(*value), 0, 0};
    fire(ErrorId::script_expect_arg, &name, &type, &word);
}

// Room for `chars` characters of unit tu: a buffer without it grows to twice its size (or to the
// need), widening in the same pass; one with room is widened in place when tu is wider.
void reserve_chars(Cell* s, uint64_t chars, uint32_t tu) {
    const uint64_t need = chars * tu;
    if (need > MAX_BYTES) fire(ErrorId::internal_no_memory);
    const SeriesBuffer* b = buf(s);
    const uint32_t u = unit_of(b);
    if (need > b->size) {
        uint64_t size = std::max<uint64_t>(2ull * b->size, need);
        if (size > MAX_BYTES) size = need;
        if (tu > u) copy_widened(s, nullptr, uint32_t(size), tu, 0, 0, 0, false);
        else memory::expand_series(buffer_off(s), int64_t(size));
    } else if (tu > u) {
        widen(s, tu);
    }
}

// Lowers the tail by k characters.
void cut_tail(Cell* s, uint32_t k) {
    const uint32_t len = total(s);
    truncate(s, len - std::min(k, len));
}

// Repeats the last n characters until dup copies stand at the tail (room already made).
void repeat_tail(Cell* s, uint32_t n, int32_t dup) {
    SeriesBuffer* b = buf(s);
    const uint32_t u = unit_of(b);
    const uint64_t bytes = uint64_t(n) * u;
    assert(uint64_t(b->tail - b->head) + bytes * uint64_t(dup - 1) <= b->size);
    series::fill_dup(at(b->tail) - bytes, int64_t(bytes), dup);
    b->tail += uint32_t(bytes * uint64_t(dup - 1));
}

// Forms the value at the series' tail: a block's elements one after another (nothing between
// them), anything else once. With `by_budget` each form is limited by what is left of part and
// the budget left becomes the next limit; otherwise forms are unlimited and part counts block
// elements. Answers the characters added.
uint32_t form_at_tail(Cell* series, const Cell* value, int32_t part, bool by_budget) {
    const uint32_t before = total(series);
    int64_t left = part < 0 ? NO_LIMIT : part;
    auto one = [&](const Cell* v) {
        const int32_t got = form_into(v, series, by_budget ? int32_t(left) : NO_LIMIT);
        if (got < 0) cut_tail(series, std::min<int64_t>(-int64_t(got), total(series) - before));
        left = by_budget ? got : left - 1;
    };
    if (block_like(type_of(*value))) {
        Cell* b = stack::push(value);
        for (uint32_t i = block_position(b); i < block_total(b) && left > 0; i++)
            one(block_cell(b, i));
        stack::top = b;
    } else {
        one(value);
    }
    return total(series) - before;
}

// Characters a char! or string-family value brings: a tag! with its angle brackets.
uint32_t text_length(Cell* value) {
    const uint32_t t = type_of(*value);
    if (t == TYPE_CHAR) return 1;
    return length_from_head(value) + (t == TYPE_TAG ? 2 : 0);
}

// Appends a char! or string-family value (at most part characters, tag brackets included) and
// repeats it dup times; answers the characters of one copy.
uint32_t append_text(Cell* series, Cell* value, int32_t part, int32_t dup) {
    const uint32_t vt = type_of(*value);
    const uint32_t n = text_length(value);
    if (n == 0) return 0;
    const uint32_t su = vt == TYPE_CHAR ? char_unit(value->w2) : unit(value);
    reserve_chars(series, uint64_t(total(series)) + uint64_t(n) * uint32_t(dup),
                  std::max(unit(series), su));
    uint32_t added;
    if (vt == TYPE_CHAR) {
        append_char(series, value->w2);
        added = 1;
    } else {
        const bool tag = vt == TYPE_TAG;
        int64_t left = part < 0 || uint32_t(part) > n ? n : part;
        added = 0;
        if (tag && left > 0) {
            append_char(series, '<');
            left--, added++;
        }
        const uint32_t body = uint32_t(std::min<int64_t>(left, length_from_head(value)));
        if (body > 0) concatenate(series, value, int32_t(body), 0, false, CONCAT_APPEND);
        left -= body, added += body;
        if (tag && left > 0) {
            append_char(series, '>');
            added++;
        }
    }
    if (dup > 1 && added > 0) repeat_tail(series, added, dup);
    return added;
}

// Replaces `replaced` characters at pos by dup copies of a char! or string-family value's text
// (at most limit characters of a string when limit > 0), sizing the buffer once; answers the
// characters of one copy.
uint32_t splice(Cell* series, uint32_t pos, uint32_t replaced, Cell* value, int32_t limit,
                int32_t dup) {
    const uint32_t vt = type_of(*value);
    const bool tag = vt == TYPE_TAG;
    uint32_t body = 0, n, su;
    if (vt == TYPE_CHAR) {
        n = 1;
        su = char_unit(value->w2);
    } else {
        body = length_from_head(value);
        if (!tag && limit > 0 && uint32_t(limit) < body) body = uint32_t(limit);
        n = body + (tag ? 2 : 0);
        su = unit(value);
    }
    const uint32_t len = total(series);
    const uint64_t written = uint64_t(n) * uint32_t(dup);
    reserve_chars(series, uint64_t(len) - replaced + written, std::max(unit(series), su));

    NoGcScope raw;
    SeriesBuffer* b = buf(series);
    const uint32_t u = unit_of(b);
    uint8_t* base = at(b->head);
    // The text read before the rest moves: it may lie in the same buffer.
    std::vector<uint8_t> saved;
    const uint8_t* from = nullptr;
    uint32_t fu = u;
    if (vt != TYPE_CHAR) {
        const SeriesBuffer* vb = buf(value);
        fu = unit_of(vb);
        from = at(vb->head) + size_t(value->w1) * fu;
        if (value->w2 == series->w2) {
            saved.assign(from, from + size_t(body) * fu);
            from = saved.data();
        }
    }
    std::memmove(base + (pos + written) * u, base + size_t(pos + replaced) * u,
                 size_t(len - pos - replaced) * u);
    uint8_t* to = base + size_t(pos) * u;
    if (vt == TYPE_CHAR) {
        put(to, u, value->w2);
    } else {
        if (tag) put(to, u, '<'), to += u;
        copy_units(to, u, from, fu, body);
        if (tag) put(to + size_t(body) * u, u, '>');
    }
    series::fill_dup(base + size_t(pos) * u, int64_t(n) * u, dup);
    b->tail = b->head + uint32_t((len - replaced + written) * u);
    return n;
}

// Moves n characters formed at the tail to pos, over `replaced` characters there, repeated dup
// times: the text is rotated into place rather than copied out.
void rotate_formed(Cell* series, uint32_t pos, uint32_t replaced, uint32_t n, int32_t dup) {
    const uint32_t len = total(series) - n;
    const uint64_t written = uint64_t(n) * uint32_t(dup);
    reserve_chars(series, uint64_t(len) + written, unit(series));

    NoGcScope raw;
    SeriesBuffer* b = buf(series);
    const uint32_t u = unit_of(b);
    uint8_t* base = at(b->head);
    const uint32_t rest = pos + replaced;
    // [pos, rest) replaced | [rest, len) kept | [len, len + n) text  becomes
    // [pos, rest) replaced | text | room for the copies | kept
    swap_parts(base + size_t(rest) * u, (len - rest) * u, base + size_t(len) * u, n * u,
               uint32_t((written - n) * u));
    if (replaced) {
        const size_t moved = size_t(written + len - rest) * u;
        std::memmove(base + size_t(pos) * u, base + size_t(rest) * u, moved);
    }
    series::fill_dup(base + size_t(pos) * u, int64_t(n) * u, dup);
    b->tail = b->head + uint32_t((len - replaced + written) * u);
}

// Stores a code point as swap writes it: binary! keeps its low 8 bits, strings widen.
void store(Cell* s, uint32_t index, uint32_t cp) {
    if (type_of(*s) == TYPE_BINARY) *address(s, index) = uint8_t(cp);
    else write_char_at(s, index, cp);
}

// --- trim ----------------------------------------------------------------------------------

bool wide_space(uint32_t c) {
    return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Whitespace around the text (NUL is not whitespace).
bool whitespace(uint32_t c) { return (c >= 1 && c <= 32) || wide_space(c); }
// Whitespace next to a line feed inside the text.
bool line_space(uint32_t c) { return c == ' ' || c == '\t' || wide_space(c); }

// The characters from the position to the tail, compacted in place by `keep`, which is handed
// each character and the output so far (reading back with out(i), dropping with pop()).
struct Compactor {
    uint8_t* base;
    uint32_t unit;
    uint32_t first;  // the position
    uint32_t w;      // next character written
    uint32_t get(uint32_t i) const { return get_char(base + size_t(i) * unit, unit); }
    void push(uint32_t c) { put(base + size_t(w++) * unit, unit, c); }
    bool empty() const { return w == first; }
    uint32_t last() const { return get(w - 1); }
};

void trim_with_set(Compactor& k, uint32_t end, const std::vector<uint32_t>& set) {
    for (uint32_t i = k.first; i < end; i++) {
        const uint32_t c = k.get(i);
        if (std::find(set.begin(), set.end(), c) == set.end()) k.push(c);
    }
}

// Leading and trailing whitespace removed, inner runs made one space.
void trim_lines(Compactor& k, uint32_t end) {
    bool space = false;
    for (uint32_t i = k.first; i < end; i++) {
        const uint32_t c = k.get(i);
        if (whitespace(c)) {
            space = !k.empty();
            continue;
        }
        if (space) k.push(' ');
        space = false;
        k.push(c);
    }
}

void trim_spaces(Compactor& k, uint32_t end, bool head, bool tail) {
    const bool both = !head && !tail;
    uint32_t from = k.first, to = end;
    if (head || both)
        while (from < to && whitespace(k.get(from))) from++;
    if (tail || both)
        while (to > from && whitespace(k.get(to - 1))) to--;
    bool trailing_line = false;
    if (both)
        for (uint32_t i = to; i < end && !trailing_line; i++) trailing_line = k.get(i) == '\n';
    bool after_line = false;
    for (uint32_t i = from; i < to; i++) {
        const uint32_t c = k.get(i);
        if (both && c == '\n') {
            while (!k.empty() && line_space(k.last())) k.w--;
            after_line = true;
        } else if (both && after_line && line_space(c)) {
            continue;
        } else {
            after_line = false;
        }
        k.push(c);
    }
    if (trailing_line) k.push('\n');
}

// The characters trim/with removes.
std::vector<uint32_t> trim_set(Cell* with) {
    if (!given(with)) return {'\t', '\n', '\r', ' '};
    const uint32_t t = type_of(*with);
    if (t == TYPE_CHAR || t == TYPE_INTEGER) return {with->w2};
    if (!any_string(t) && t != TYPE_BINARY) fire(ErrorId::script_invalid_arg, with);
    std::vector<uint32_t> set;
    const uint32_t n = length_from_head(with);
    for (uint32_t i = 0; i < n; i++) set.push_back(char_at(with, with->w1 + i));
    return set;
}

}  // namespace

Cell* push_element_at(const Cell* s, uint32_t index) {
    const uint32_t t = type_of(*s);
    const uint32_t element = t == TYPE_BINARY   ? uint32_t(TYPE_BINARY)
                             : t == TYPE_VECTOR ? s->w3
                                                : 0;
    return push_element(address(s, index), unit(s), element);
}

int32_t form_into(const Cell* value, Cell* buffer, int32_t budget) {
    Cell* v = stack::push(value);
    act::Form f = datatype::actions[type_of(*v)].form;
    if (!f) unsupported(v);
    const int32_t left = f(v, buffer, nullptr, budget);
    stack::top = v;
    return left;
}

// --- make, to --------------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    const uint32_t st = type_of(*spec);
    if (st == TYPE_INTEGER || st == TYPE_FLOAT) {
        const int32_t n = st == TYPE_INTEGER ? integer::get(spec)
                                             : convert::to_int32_or_min(float_::get(spec));
        if (n < 0) fire(ErrorId::script_out_of_range, spec);
        // The room is given as asked, never less: what the memory cannot give (more than a
        // buffer's 2 GiB, or than is free) raises no-memory, as for blocks.
        make_at_unit(proto, uint32_t(n), 1);
        proto->header = uint32_t(type);
        return proto;
    }
    if (type == TYPE_BINARY) {
        const Cell binary{TYPE_DATATYPE, TYPE_BINARY, 0, 0};
        act::To to_binary = datatype::actions[TYPE_BINARY].to;
        if (st == TYPE_MONEY || !to_binary) fire(ErrorId::script_bad_make_arg, &binary, spec);
        return to_binary(proto, spec, type);
    }
    return to(proto, spec, type);
}

Cell* to(Cell* proto, Cell* spec, int32_t type) {
    const uint32_t st = type_of(*spec);
    if (any_string(st)) {
        series::copy(spec, proto, nullptr, false, nullptr);
    } else if (st == TYPE_BINARY) {
        const SeriesBuffer* b = buf(spec);
        const uint32_t bytes = b->tail - b->head;
        const uint32_t head = std::min(spec->w1, bytes);
        uint32_t rest = 0;
        const Off node = load_utf8(at(b->head) + head, bytes - head, nullptr, &rest, false);
        *proto = Cell{TYPE_STRING, 0, node, 0};
        if (rest) {
            // The bytes of the unfinished sequence, from the end of the input.
            Cell* left = stack::push_reserve();
            *left = Cell{TYPE_UNSET, 0, 0, 0};
            const Off bytes_node = memory::alloc_bytes(rest);
            *left = Cell{TYPE_BINARY, 0, bytes_node, 0};
            SeriesBuffer* lb = buf(left);
            const SeriesBuffer* sb = buf(spec);
            std::memcpy(at(lb->head), at(sb->tail) - rest, rest);
            lb->tail = lb->head + rest;
            fire(ErrorId::access_invalid_utf8, left);
        }
    } else if (block_like(st)) {
        make_at(proto, 16);
        append(proto, spec, -1, false, 1, false);
    } else if (st == TYPE_NONE) {
        const Cell string_type{TYPE_DATATYPE, TYPE_STRING, 0, 0};
        fire(ErrorId::script_bad_to_arg, &string_type, spec);
    } else if (st == TYPE_REFINEMENT && type != TYPE_STRING) {
        // Only a plain string drops the slash.
        make_at(proto, 16);
        Cell* v = stack::push(spec);
        datatype::actions[TYPE_REFINEMENT].mold(v, proto, true, true, true, nullptr, NO_LIMIT, 0);
        stack::top = v;
    } else {
        make_at(proto, 16);
        form_into(spec, proto, NO_LIMIT);
    }
    proto->header = uint32_t(type);
    return proto;
}

// --- eval-path, compare ----------------------------------------------------------------------

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int32_t, bool,
                bool, bool, bool) {
    const uint32_t et = type_of(*element);
    if (et == TYPE_INTEGER) {
        const int32_t i = integer::get(element);
        return value ? series::poke(parent, i, value, element) : series::pick(parent, i, element);
    }
    if (et == TYPE_WORD) fire(ErrorId::script_invalid_path, path, element);
    if (!value)
        return select(parent, element, nullptr, false, false, false, false, nullptr, nullptr,
                      false, false);
    Cell* mark = stack::top;
    Cell* found = find(parent, element, nullptr, false, false, false, false, nullptr, nullptr,
                       false, false, false, false);
    if (type_of(*found) == TYPE_NONE) fire(ErrorId::script_bad_path_set, path, element);
    act::Poke poke = datatype::actions[type_of(*found)].poke;
    if (!poke) unsupported(found);
    poke(found, 2, value, nullptr);
    stack::top = mark;
    return value;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    const uint32_t t2 = type_of(*value2);
    // Across the family only equality holds: a string equals a file of the same text.
    if (type_of(*value1) != t2 && !(any_string(t2) && (op == 0 || op == 1))) return -2;
    return compare_strings(value1, value2, op, false);
}

// --- append, insert, change ------------------------------------------------------------------

void append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append_) {
    if (dup <= 0) return;
    const bool owned =
        append_ && ownership::check(series, Word::append, value, int32_t(total(series)), part);
    const uint32_t len = total(series);
    const uint32_t vt = type_of(*value);
    uint32_t n;
    if (vt == TYPE_CHAR || any_string(vt)) {
        n = append_text(series, value, part, dup);
    } else {
        n = form_at_tail(series, value, part, only);
        if (n > 0 && dup > 1) {
            reserve_chars(series, uint64_t(len) + uint64_t(n) * uint32_t(dup), unit(series));
            repeat_tail(series, n, dup);
        }
    }
    if (n == 0) return;
    if (owned) ownership::check(series, Word::appended, value, int32_t(len), part < 0 ? 1 : part);
    series->w1 = 0;
}

void insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool) {
    if (dup <= 0) return;
    length_from_head(series);
    const bool owned = ownership::check(series, Word::insert, value, int32_t(series->w1), part);
    const int32_t counted = part < 0 ? 1 : part;
    const uint32_t len = total(series);
    const uint32_t pos = std::min(series->w1, len);
    series->w1 = pos;
    if (pos == len) {
        append(series, value, part, only, dup, false);
        if (owned) ownership::check(series, Word::inserted, value, int32_t(pos), counted);
        series->w1 = total(series);
        return;
    }
    const uint32_t vt = type_of(*value);
    uint32_t n;
    if (vt == TYPE_CHAR || any_string(vt)) {
        n = splice(series, pos, 0, value, part, dup);
    } else {
        n = form_at_tail(series, value, part, true);
        rotate_formed(series, pos, 0, n, dup);
    }
    if (owned) ownership::check(series, Word::inserted, value, int32_t(pos), counted);
    series->w1 = uint32_t(std::min<uint64_t>(pos + uint64_t(n) * uint32_t(dup), total(series)));
}

void change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
    if (dup <= 0) return;
    const uint32_t vt = type_of(*value);
    length_from_head(series);
    int64_t count = part;
    if (part < 0) {
        Cell* v = stack::push(value);
        count = (series::any_block(vt) ? int64_t(block_total(v) - block_position(v)) : 1) * dup;
        stack::top = v;
    }
    count = std::min<int64_t>(count, total(series) - series->w1);
    const bool owned =
        ownership::check(series, Word::change, nullptr, int32_t(series->w1), int32_t(count));
    // The handler may have changed the series.
    length_from_head(series);
    const uint32_t pos = series->w1, len = total(series);
    if (pos == len) {
        append(series, value, -1, only, dup, false);
        const int32_t added = int32_t(total(series) - len);
        if (owned) ownership::check(series, Word::changed, nullptr, int32_t(pos), added);
        series->w1 = total(series);
        return;
    }
    // Other values are formed at the tail, with no limit.
    const bool text = vt == TYPE_CHAR || any_string(vt);
    const uint32_t n = text ? text_length(value) : form_at_tail(series, value, -1, false);
    const uint64_t written = uint64_t(n) * uint32_t(dup);
    const int64_t rest = len - pos;
    const int64_t wanted = part >= 0 ? part : int64_t(written);
    const uint32_t replaced = uint32_t(std::min<int64_t>(wanted, rest));
    if (text) splice(series, pos, replaced, value, -1, dup);
    else rotate_formed(series, pos, replaced, n, dup);
    if (owned) ownership::check(series, Word::changed, nullptr, int32_t(pos), int32_t(written));
    series->w1 = uint32_t(std::min<uint64_t>(pos + written, total(series)));
}

// --- swap, take, trim ------------------------------------------------------------------------

void swap(Cell* series1, Cell* series2) {
    const uint32_t t2 = type_of(*series2);
    if (!any_string(t2) && t2 != TYPE_BINARY) fire(ErrorId::script_invalid_arg, series2);
    if (at_tail(series1) || at_tail(series2)) return;
    const bool owned1 = ownership::check(series1, Word::swap, nullptr, int32_t(series1->w1), 1);
    const bool owned2 = ownership::check(series2, Word::swap, nullptr, int32_t(series2->w1), 1);
    if (at_tail(series1) || at_tail(series2)) return;
    const uint32_t i = series1->w1, j = series2->w1;
    const uint32_t c1 = char_at(series1, i), c2 = char_at(series2, j);
    store(series1, i, c2);
    store(series2, j, c1);
    if (owned1) ownership::check(series1, Word::swaped, nullptr, int32_t(i), 1);
    if (owned2) ownership::check(series2, Word::swaped, nullptr, int32_t(j), 1);
}

Cell* take(Cell* series, Cell* part, bool deep, bool last) {
    Cell* taken = series::take(series, part, deep, last);
    if (type_of(*taken) == TYPE_NONE || given(part)) return taken;
    // One element taken without /part: the element itself (none when a handler left nothing).
    if (series::length_from_start(taken) == 0) {
        *taken = none_value;
        return taken;
    }
    Cell* element = push_element_at(taken, 0);
    *taken = *element;
    stack::top = taken + 1;
    return taken;
}

void trim(Cell* series, bool head, bool tail, bool auto_, bool lines, bool all, Cell* with) {
    length_from_head(series);
    const bool owned = ownership::check(series, Word::trim, nullptr, int32_t(series->w1), 0);
    length_from_head(series);
    const bool by_set = all || given(with);
    if (!by_set && auto_) fire(ErrorId::internal_not_done);
    const std::vector<uint32_t> set = by_set ? trim_set(with) : std::vector<uint32_t>{};
    {
        NoGcScope raw;
        SeriesBuffer* b = buf(series);
        const uint32_t end = length_from_start(series);
        Compactor k{at(b->head), unit_of(b), series->w1, series->w1};
        if (by_set) trim_with_set(k, end, set);
        else if (lines) trim_lines(k, end);
        else trim_spaces(k, end, head, tail);
        b->tail = b->head + k.w * k.unit;
    }
    if (owned) ownership::check(series, Word::trimmed, nullptr, int32_t(series->w1), 0);
}

}  // namespace zem::string
