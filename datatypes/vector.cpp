/*
 * Gives a packed numeric or char array its behaviour: elements sit as raw bytes in a series buffer
 * and turn into cells or plain numbers only when read. The read_* and write_* helpers convert by
 * width and type, and make, insert and change pass through check_value or an equal type-and-width
 * test before bytes go in. Growth goes through reserve, which can move the buffer, so addresses
 * are taken again from the cell's node after any allocation. Functions that need temporaries push
 * them on the data stack and restore stack::top on a normal return. Slots not defined here are
 * inherited from string!.
 */
#include "datatypes/vector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_mold.hpp"
#include "datatypes/string_sort.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/ownership.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::vector {

namespace {

using ownership::Word;
using series::given;

// The largest buffer size in bytes, the top of a signed 32-bit integer. With 4-byte elements it
// allows 536870911 of them.
constexpr uint64_t MAX_BYTES = 0x7FFFFFFF;

// Goes through the node on each call, so the answer is current, but a pointer kept from an earlier
// call is stale once something allocates.
inline SeriesBuffer* buf(const Cell* v) { return buffer_of(v->w2); }
inline uint32_t width_of(const Cell* v) { return unit_of(buf(v)); }
// Counts from the buffer's head and takes no notice of the cell's own index: 12 bytes of unit 4
// give 3 even when the cell stands at index 2.
inline uint32_t total(const Cell* v) {
    const SeriesBuffer* b = buf(v);
    return (b->tail - b->head) / unit_of(b);
}
// The index counts from the buffer's head, not from the cell's position, and is not checked here;
// callers stay below total().
inline uint8_t* address(const Cell* v, uint32_t index) {
    const SeriesBuffer* b = buf(v);
    return at(b->head) + size_t(index) * unit_of(b);
}
// Pulls a head index past the tail back to it; answers the head index.
uint32_t clamp(Cell* v) {
    // Cells can share a buffer, so an index may lie past a tail that was shortened through another
    // cell. After this step total(v) - v->w1 cannot wrap below zero.
    v->w1 = std::min(v->w1, total(v));
    return v->w1;
}

inline bool is_float_type(uint32_t t) { return t == TYPE_FLOAT || t == TYPE_PERCENT; }
// make uses this width for a plain list of values, and mold leaves the type and width out when the
// vector has it, so the two must agree.
inline uint32_t default_width(uint32_t t) { return is_float_type(t) ? 8 : 4; }
inline Cell datatype_cell(uint32_t t) { return Cell{TYPE_DATATYPE, t, 0, 0}; }

// The type matters only below 4 bytes: the byte 0xFF is 255 as a char! and -1 as an integer!.
// memcpy keeps the reads free of alignment demands.
int32_t read_int(const uint8_t* p, uint32_t width, uint32_t type) {
    switch (width) {
        case 1: return type == TYPE_CHAR ? int32_t(*p) : int32_t(int8_t(*p));
        case 2: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return type == TYPE_CHAR ? int32_t(v) : int32_t(int16_t(v));
        }
        default: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
}

// Widening a 4-byte float to double is exact, so the arithmetic and comparisons above this can
// work in doubles for both widths.
double read_double(const uint8_t* p, uint32_t width) {
    if (width == 4) {
        float f;
        std::memcpy(&f, p, 4);
        return double(f);
    }
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// Only the low bits are kept: 300 written in one byte becomes 44, and 200 in an integer! vector of
// one byte reads back as -56.
void write_int(uint8_t* p, uint32_t width, int32_t v) {
    switch (width) {
        case 1: *p = uint8_t(v); break;
        case 2: {
            const uint16_t s = uint16_t(v);
            std::memcpy(p, &s, 2);
            break;
        }
        default: std::memcpy(p, &v, 4);
    }
}

// In 4 bytes the value is rounded to single precision, so 0.1 does not read back as the same
// double.
void write_double(uint8_t* p, uint32_t width, double d) {
    if (width == 4) {
        const float f = float(d);
        std::memcpy(p, &f, 4);
    } else {
        std::memcpy(p, &d, 8);
    }
}

// A value written into a vector must have exactly the element type.
void check_value(const Cell* vec, const Cell* value) {
    // Nothing is converted: an integer! is refused by a float! vector. set_element picks its
    // encoding from the value's type, so this test is what keeps the stored bytes in the vector's
    // format.
    if (type_of(*value) != vec->w3) fire(ErrorId::script_invalid_arg, value);
}

// Grows the buffer so that `more` elements fit after the tail; sizes in 64 bits.
void reserve(Cell* v, uint64_t more) {
    // This pointer serves only up to the expansion below; callers must fetch the buffer again
    // afterwards.
    const SeriesBuffer* b = buf(v);
    const uint32_t w = unit_of(b);
    const uint64_t used = uint64_t(b->tail - b->head);
    const uint64_t need = used + more * w;
    // The test on `more` alone catches counts so large that the product above could have wrapped
    // in 64 bits.
    if (more > MAX_BYTES || need > MAX_BYTES) fire(ErrorId::internal_no_memory);
    if (need <= b->size) return;
    // Doubling keeps repeated appends from reallocating each time: size 16, used 12 and two more
    // 4-byte elements need 20 bytes and get 32. When doubling would pass the limit, the exact need
    // is taken instead.
    uint64_t size = std::max<uint64_t>(2ull * b->size, need);
    if (size > MAX_BYTES) size = need;
    memory::expand_series(*at<Off>(v->w2), int64_t(size));
}

bool list_like(uint32_t t) { return t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_HASH; }

// The cells a list value brings: from its head, at most `part` when part > 0.
std::vector<Cell> list_cells(const Cell* list, int32_t part) {
    // Copies the cells out, so they stay readable while buffers move. With 5 cells, index 2 and
    // part 2, `from` is 2, the rest is 3 and two cells are copied; a part of 0 or less sets no
    // limit.
    const SeriesBuffer* b = buf(list);
    const uint32_t n = (b->tail - b->head) / sizeof(Cell);
    const uint32_t from = std::min(list->w1, n);
    uint32_t count = n - from;
    if (part > 0) count = std::min(count, uint32_t(part));
    const Cell* c = at<Cell>(b->head) + from;
    return std::vector<Cell>(c, c + count);
}

// Writes `values` at index pos, opening a gap when pos is before the tail, repeated dup times.
// The values are type-checked first, so a refused value leaves the vector as it was.
void write_values(Cell* v, uint32_t pos, uint32_t replaced, const std::vector<Cell>& values,
                  int32_t dup) {
    for (const Cell& c : values) check_value(v, &c);
    const uint64_t n = values.size();
    const uint64_t written = n * uint64_t(dup);
    const uint32_t len = total(v);
    // Only the net growth is reserved: 3 values with dup 2 over 4 replaced elements write 6 and
    // need room for 2. This must come before the raw pointers below are taken, since it may move
    // the buffer.
    if (written > replaced) reserve(v, written - replaced);
    NoGcScope raw;
    SeriesBuffer* b = buf(v);
    const uint32_t w = unit_of(b);
    uint8_t* base = at(b->head);
    // Moves the elements after the replaced ones to their new place; the ranges may overlap, hence
    // memmove. With len 10, pos 3, replaced 2 and written 5, elements 5 to 9 go to 8 to 12 and the
    // tail ends at 13. pos + replaced must not exceed len, or the unsigned length wraps.
    std::memmove(base + (pos + written) * w, base + size_t(pos + replaced) * w,
                 size_t(len - pos - replaced) * w);
    // Only the first run is converted from cells; fill_dup then repeats its finished bytes for the
    // other copies.
    for (uint64_t i = 0; i < n; i++) set_element(base + (pos + i) * w, &values[i], w);
    series::fill_dup(base + size_t(pos) * w, int64_t(n * w), dup);
    b->tail = b->head + uint32_t((len - replaced + written) * w);
}

// Element-wise operation on two element values of a vector of `type`.
int32_t int_op(int32_t a, int32_t b, int32_t op) { return integer::do_math_op(a, b, op, nullptr); }

// Names the running function and float! in the error, for percent! vectors too.
[[noreturn]] void cannot_use_on_floats() {
    const Cell name = stack::running_function_name();
    const Cell type = datatype_cell(TYPE_FLOAT);
    fire(ErrorId::script_cannot_use, &name, &type);
}

// Numbers of a form or mold, written into the text.
void element_text(std::string& text, const uint8_t* p, uint32_t width, uint32_t type) {
    // Chars never come here, as write_elements handles them itself. A percent! is stored as a
    // fraction, so 0.25 is multiplied to 25 before it is formed; 4-byte elements use the 32-bit
    // kinds.
    switch (type) {
        case TYPE_INTEGER: text += integer::to_decimal(read_int(p, width, type)).view(); break;
        case TYPE_FLOAT:
            text += float_::form_by_kind(read_double(p, width),
                                         width == 4 ? float_::KIND_VECTOR_FLOAT32 : float_::KIND_FLOAT)
                        .view();
            break;
        default:
            text += float_::form_by_kind(read_double(p, width) * 100.0,
                                         width == 4 ? float_::KIND_VECTOR_PERCENT32 : float_::KIND_PERCENT)
                        .view();
    }
}

// Writes the elements from the head, separated by spaces, until the budget of a /part runs out;
// chars with the string escapes, in mold as char! literals.
int32_t write_elements(Cell* v, Cell* buffer, bool molded, bool limited, int32_t budget) {
    const uint32_t type = v->w3;
    const uint32_t first = clamp(v);
    const uint32_t n = total(v);
    for (uint32_t i = first; i < n; i++) {
        // The budget is looked at before an element, never inside one, so it can end below zero.
        // With budget 3 and the elements 10 20 30, "10" leaves 1, " 20" leaves -2, and the loop
        // stops.
        if (limited && budget < 1) break;
        const uint32_t before = string::length_from_start(buffer);
        if (i != first) string::append_char(buffer, ' ');
        // Width and address are asked for again at each element, because appending to the text
        // buffer can allocate and move the vector's buffer.
        const uint32_t w = width_of(v);
        if (type == TYPE_CHAR) {
            const uint32_t c = uint32_t(read_int(address(v, i), w, type));
            if (molded) string::append_cstring(buffer, "#\"");
            string::escape_char(buffer, c, false);
            if (molded) string::append_char(buffer, '"');
        } else {
            // The number is formed into its own string first, so no element address is in use
            // while the text buffer grows.
            std::string text;
            element_text(text, address(v, i), w, type);
            string::append_cstring_part(buffer, text.data(), uint32_t(text.size()));
        }
        // The cost is measured from the buffer's growth, since an escaped char may take more than
        // one character.
        budget -= int32_t(string::length_from_start(buffer) - before);
    }
    return budget;
}

// The text is written whole whatever the budget is. Bytes are counted as characters, so it must be
// plain ASCII.
int32_t append_text(Cell* buffer, const char* text, int32_t budget) {
    string::append_cstring(buffer, text);
    return budget - int32_t(std::strlen(text));
}

const char* type_name(uint32_t t) {
    switch (t) {
        case TYPE_CHAR: return "char!";
        case TYPE_INTEGER: return "integer!";
        case TYPE_FLOAT: return "float!";
        default: return "percent!";
    }
}

// The element type a spec word names, 0 for none.
uint32_t type_named(const Cell* word) {
    // Both sides of the comparisons are resolved ids, so the word's raw symbol id is not compared
    // directly.
    const int32_t id = symbol::resolve(int32_t(word->w2));
    if (id == symbol::resolve(words::integer_type)) return TYPE_INTEGER;
    if (id == symbol::resolve(words::char_type)) return TYPE_CHAR;
    if (id == symbol::resolve(words::float_type)) return TYPE_FLOAT;
    if (id == symbol::resolve(words::percent_type)) return TYPE_PERCENT;
    return 0;
}

// In make, a first cell of one of these kinds says that the block is a type spec and not a list of
// values.
bool word_kind(uint32_t t) {
    return t == TYPE_WORD || t == TYPE_SET_WORD || t == TYPE_GET_WORD || t == TYPE_LIT_WORD ||
           t == TYPE_REFINEMENT || t == TYPE_ISSUE;
}

// Compares instead of subtracting, which would overflow for values far apart such as the lowest
// int32 and 1.
template <class T>
int32_t three_way(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// A record's compared elements: the whole record under SORT_ALL, else the one at the offset.
template <class T, class Read>
int32_t compare_records(const uint8_t* a, const uint8_t* b, uint32_t flags, Read read) {
    // The sign is applied to the first difference found, so a reversed sort flips the whole record
    // order and equal records still give 0.
    const int32_t sign = flags & string::SORT_REVERSE ? -1 : 1;
    // The flags carry a number above their two low bits. If it is 3, SORT_ALL compares elements 0,
    // 1 and 2 in turn, and without SORT_ALL only element 3 is compared. The stride is sizeof(T),
    // so T must have the vector's element width.
    uint32_t first = 0, count = 1;
    if (flags & string::SORT_ALL) count = flags >> 2;
    else first = flags >> 2;
    for (uint32_t k = first; k < first + count; k++) {
        const int32_t r = three_way<T>(read(a + size_t(k) * sizeof(T)), read(b + size_t(k) * sizeof(T)));
        if (r) return r * sign;
    }
    return 0;
}

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// The integer comparators use signed types, which fits because comparator() hands them out for
// integer! only.
int32_t sort_compare_int8(const uint8_t* a, const uint8_t* b, uintptr_t, uint32_t flags) {
    return compare_records<int8_t>(a, b, flags, load<int8_t>);
}
int32_t sort_compare_int16(const uint8_t* a, const uint8_t* b, uintptr_t, uint32_t flags) {
    return compare_records<int16_t>(a, b, flags, load<int16_t>);
}
int32_t sort_compare_int32(const uint8_t* a, const uint8_t* b, uintptr_t, uint32_t flags) {
    return compare_records<int32_t>(a, b, flags, load<int32_t>);
}
int32_t sort_compare_float32(const uint8_t* a, const uint8_t* b, uintptr_t, uint32_t flags) {
    return compare_records<float>(a, b, flags, load<float>);
}
int32_t sort_compare_float64(const uint8_t* a, const uint8_t* b, uintptr_t, uint32_t flags) {
    return compare_records<double>(a, b, flags, load<double>);
}

}  // namespace

// --- Elements --------------------------------------------------------------------------------

Cell* push_element(const uint8_t* p, uint32_t width, uint32_t type) {
    Cell* c = stack::push_reserve();
    if (is_float_type(type)) {
        // p is read after the stack slot has been reserved, so it must still be valid at that
        // point.
        const double d = read_double(p, width);
        *c = Cell{type, 0, 0, 0};
        float_::make_at(c, d);
        // Set again after make_at, so that the cell ends with the element's own type and a
        // percent! does not become a float!.
        c->header = type;
    } else {
        *c = Cell{type, 0, uint32_t(read_int(p, width, type)), 0};
    }
    return c;
}

// The value's type decides between integer and float encoding; the vector's type is not known
// here, so callers check it beforehand.
void set_element(uint8_t* p, const Cell* value, uint32_t width) {
    switch (type_of(*value)) {
        case TYPE_INTEGER:
        case TYPE_CHAR: write_int(p, width, int32_t(value->w2)); break;
        case TYPE_FLOAT:
        case TYPE_PERCENT: write_double(p, width, float_::get(value)); break;
        default: {
            const Cell t = datatype_cell(type_of(*value));
            fire(ErrorId::script_invalid_type, &t);
        }
    }
}

Cell* make_at(Cell* cell, int64_t count, uint32_t type, uint32_t width) {
    // The cell may be a fresh data-stack cell: it holds no stale node when the size is refused.
    *cell = Cell{TYPE_UNSET, 0, 0, 0};
    // Must come before the size test: a negative count cast to unsigned would look like a huge one
    // and raise an error instead of giving an empty vector.
    if (count < 0) count = 0;
    if (uint64_t(count) * width > MAX_BYTES) fire(ErrorId::internal_no_memory);
    // Even an empty vector gets one unit of room, so it has a real buffer whose unit records the
    // element width.
    const Off node = memory::alloc_units(std::max<int64_t>(count, 1), width);
    *cell = Cell{TYPE_VECTOR, 0, node, type};
    return cell;
}

Cell* to_block(Cell* vector, Cell* block) {
    // Works on a pushed copy, so clamping does not change the caller's index and the cell stays
    // put during the allocation below.
    Cell* v = stack::push(vector);
    const uint32_t first = clamp(v);
    const uint32_t n = total(v) - first;
    Cell* b = stack::push_reserve();
    *b = Cell{TYPE_UNSET, 0, 0, 0};
    // The allocation comes before any raw pointer is taken; the copy loop then runs in a scope
    // without garbage collection.
    block::make_at(b, int32_t(n));
    {
        NoGcScope raw;
        SeriesBuffer* bb = buf(b);
        Cell* out = at<Cell>(bb->head);
        const uint32_t w = width_of(v);
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t* p = address(v, first + i);
            if (is_float_type(v->w3)) {
                out[i] = Cell{TYPE_FLOAT, 0, 0, 0};
                float_::make_at(&out[i], read_double(p, w));
                out[i].header = v->w3;
            } else {
                out[i] = Cell{v->w3, 0, uint32_t(read_int(p, w, v->w3)), 0};
            }
        }
        // The tail moves only when the cells up to it are filled, so the block does not expose
        // unwritten ones.
        bb->tail = bb->head + n * uint32_t(sizeof(Cell));
    }
    *block = *b;
    stack::top = v;
    return block;
}

// The width must be the buffer's real one, because the chosen comparator steps through a record by
// that size.
sort::Compare comparator(uint32_t type, uint32_t width) {
    if (type == TYPE_CHAR) return nullptr;
    if (is_float_type(type)) return width == 4 ? sort_compare_float32 : sort_compare_float64;
    return width == 1 ? sort_compare_int8 : width == 2 ? sort_compare_int16 : sort_compare_int32;
}

// --- make ------------------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec_arg, int32_t) {
    Cell* spec = stack::push(spec_arg);
    const Cell vector_type = datatype_cell(TYPE_VECTOR);
    const uint32_t st = type_of(*spec);
    // A plain number gives that many zeros as 4-byte integers.
    if (st == TYPE_INTEGER || st == TYPE_FLOAT) {
        int64_t n = integer::get(spec);
        if (st == TYPE_FLOAT) {
            // The fraction is dropped and the value clipped: 3.9 makes 3 elements, -2.5 ends at -1
            // and makes an empty vector, and 1e20 becomes 4294967296, whose 4-byte size make_at
            // refuses. NaN and the infinities are refused first, as they have no integer value to
            // convert to.
            const double d = float_::get(spec);
            if (!std::isfinite(d)) fire(ErrorId::script_out_of_range, spec);
            // Counts beyond any buffer are refused by make_at: clip before converting.
            n = int64_t(std::clamp(std::trunc(d), -1.0, 4294967296.0));
        }
        Cell* made = stack::push_reserve();
        make_at(made, n, TYPE_INTEGER, 4);
        if (n > 0) {
            SeriesBuffer* b = buf(made);
            // make_at leaves the tail at the head, so the zeros are written first and the tail is
            // then moved over them.
            std::memset(at(b->head), 0, size_t(n) * 4);
            b->tail = b->head + uint32_t(n) * 4;
        }
        *proto = *made;
        stack::top = spec;
        return proto;
    }
    if (st != TYPE_BLOCK) fire(ErrorId::internal_not_done);

    // Buffers and nodes move at every allocation: the spec's cells are read by index from the
    // spec on the data stack, and the block of initial values waits there too until the vector
    // is made; only then are the values copied out, to be checked and written.
    auto spec_cell = [spec](uint32_t i) { return *block::zs_abs_at(spec, spec->w1 + i); };
    const int32_t spec_length = std::max(block::zs_length_q(spec), 0);
    const uint32_t cells = uint32_t(spec_length);
    // These defaults stand when the block is empty: the result is an empty integer! vector of
    // 4-byte elements.
    uint32_t type = TYPE_INTEGER, width = 4;
    int64_t count = 0;
    Cell* list = nullptr;  // the initial values, from its position
    // Chooses between two forms. [integer! 16 [1 2 3]] names type, bits and values, and gives
    // width 2 and count 3; [1 2 3] is the values alone.
    if (cells && word_kind(type_of(spec_cell(0)))) {
        const Cell first = spec_cell(0);
        type = type_named(&first);
        if (!type || cells < 2) fire(ErrorId::script_bad_make_arg, &vector_type, spec);
        uint32_t i = 1;
        if (type_of(spec_cell(i)) == TYPE_INTEGER) {
            const Cell c = spec_cell(i);
            const int32_t bits = integer::get(&c);
            // For percent! a number in this place is accepted whatever it is, and the width is 8
            // all the same.
            const bool ok = type == TYPE_PERCENT ||
                            (is_float_type(type) ? bits == 32 || bits == 64
                                                 : bits == 8 || bits == 16 || bits == 32);
            if (!ok) fire(ErrorId::script_bad_make_arg, &vector_type, spec);
            width = type == TYPE_PERCENT ? 8 : uint32_t(bits) / 8;
            i++;
        } else if (type == TYPE_PERCENT) {
            // percent! has a single width, so it may go without a bit size; the other types must
            // state one.
            width = 8;
        } else {
            fire(ErrorId::script_invalid_spec_field, spec);
        }
        // After the type comes either a count, optionally followed by a block of values, or a
        // block alone, whose length is then the count.
        if (i < cells && type_of(spec_cell(i)) == TYPE_INTEGER) {
            const Cell c = spec_cell(i);
            count = integer::get(&c);
            if (i + 1 < cells && type_of(spec_cell(i + 1)) == TYPE_BLOCK) {
                // The cell is copied to a local before the push, so push does not read through a
                // pointer into the block's buffer.
                const Cell values = spec_cell(i + 1);
                list = stack::push(&values);
            }
        } else if (i < cells && type_of(spec_cell(i)) == TYPE_BLOCK) {
            const Cell values = spec_cell(i);
            list = stack::push(&values);
            count = std::max(block::zs_length_q(list), 0);
        } else {
            fire(ErrorId::script_invalid_spec_field, spec);
        }
    } else if (cells) {
        // The first value fixes the element type for all; write_values refuses a later one of
        // another type, so [1 2.0] raises an error.
        type = type_of(spec_cell(0));
        if (type != TYPE_INTEGER && type != TYPE_CHAR && !is_float_type(type)) {
            const Cell t = datatype_cell(type);
            fire(ErrorId::script_invalid_type, &t);
        }
        width = default_width(type);
        list = spec;
        count = cells;
    }
    // The vector takes the larger of the two sizes: count 2 with 3 values makes 3 elements, and
    // count 5 with 3 values makes 5, the last two zero.
    const int64_t given = list ? std::max(block::zs_length_q(list), 0) : 0;
    Cell* made = stack::push_reserve();
    make_at(made, std::max(count, given), type, width);
    // The values are copied out only now, after the allocation in make_at, and the room is already
    // there, so the write does not grow the buffer.
    if (list) write_values(made, 0, 0, list_cells(list, -1), 1);
    if (count > given) {
        SeriesBuffer* b = buf(made);
        std::memset(at(b->tail), 0, size_t(count - given) * width);
        b->tail = b->head + uint32_t(count) * width;
    }
    *proto = *made;
    stack::top = spec;
    return proto;
}

// --- form, mold ------------------------------------------------------------------------------

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    // The pushed copy takes the clamping done in write_elements, so the caller's cell keeps its
    // index.
    Cell* v = stack::push(value);
    budget = write_elements(v, buffer, false, given(part), budget);
    stack::top = v;
    return budget;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool, bool, Cell* part, int32_t budget,
             int32_t) {
    Cell* v = stack::push(value);
    // Plain means the values alone are enough to rebuild the vector: "make vector! [1 2 3]".
    // Another width needs the longer "make vector! [integer! 16 [1 2 3]]", and so does a buffer
    // with no elements, as no value is there to show the type.
    const bool plain = total(v) > 0 && width_of(v) == default_width(v->w3);
    // `only` drops just this outer wrapper; a type and width that must be shown are still written.
    if (!only) budget = append_text(buffer, "make vector! [", budget);
    if (!plain) {
        const std::string head = std::string(type_name(v->w3)) + " " +
                                 std::to_string(width_of(v) * 8) + " [";
        budget = append_text(buffer, head.c_str(), budget);
    }
    budget = write_elements(v, buffer, true, given(part), budget);
    // The closing brackets are written even when the budget is used up, so what is opened is also
    // closed.
    if (!plain) budget = append_text(buffer, "]", budget);
    if (!only) budget = append_text(buffer, "]", budget);
    stack::top = v;
    return budget;
}

// --- compare ---------------------------------------------------------------------------------

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    // Tested first, because word 3 is an element type only in a vector cell.
    if (type_of(*value2) != TYPE_VECTOR) return -2;
    if (value1->w3 != value2->w3) fire(ErrorId::script_not_same_type);
    // The same buffer at the same position is equal without reading an element.
    if (value1->w2 == value2->w2 && value1->w1 == value2->w1) return 0;
    if (op == 9) return -1;  // same? asks for the very same series and position
    // The indexes are limited in locals and not with clamp, so comparing leaves both cells
    // unchanged.
    const uint32_t h1 = std::min(value1->w1, total(value1));
    const uint32_t h2 = std::min(value2->w1, total(value2));
    const uint32_t n1 = total(value1) - h1, n2 = total(value2) - h2;
    if (n1 == 0 && n2 == 0) return 0;
    // For these operations a difference in length settles the answer at once. The others go on to
    // the common elements, where the shorter vector comes first if those are equal: [1 2] against
    // [1 2 3] gives -1.
    if (n1 != n2 && (op == 0 || op == 1 || op == 2 || op == 12)) return 1;
    // Widths may differ, since elements are compared after reading: a 1-byte 5 equals a 4-byte 5.
    const uint32_t w1 = width_of(value1), w2 = width_of(value2), type = value1->w3;
    for (uint32_t i = 0; i < std::min(n1, n2); i++) {
        const uint8_t* p1 = address(value1, h1 + i);
        const uint8_t* p2 = address(value2, h2 + i);
        const int32_t r = is_float_type(type)
                              ? three_way(read_double(p1, w1), read_double(p2, w2))
                              : three_way(read_int(p1, w1, type), read_int(p2, w2, type));
        if (r) return r;
    }
    return three_way(n1, n2);
}

// --- math ------------------------------------------------------------------------------------

Cell* do_math_scalar(int32_t op, Cell* vector, const Cell* scalar, bool scalar_left) {
    const uint32_t type = vector->w3;
    const uint32_t st = type_of(*scalar);
    // Elements before the vector's position are left alone; the loops run from here to the tail.
    const uint32_t first = clamp(vector);
    const uint32_t n = total(vector);
    const uint32_t w = width_of(vector);
    // With the vector on the left these change nothing; with the number on the left only the
    // operations that commute do.
    const bool commutes = op == integer::OP_ADD || op == integer::OP_MULTIPLY;
    // With the scalar on the left, 0 - x and 1 / x do change the elements, so only adding 0 and
    // multiplying by 1 may be skipped there.
    const bool identity_ok = !scalar_left || commutes;
    if (is_float_type(type)) {
        // The operations from OP_OR upward are the bitwise ones; refusing them here comes before
        // any element is changed.
        if (op >= integer::OP_OR) cannot_use_on_floats();
        double s;
        if (st == TYPE_INTEGER) s = double(integer::get(scalar));
        else if (is_float_type(st)) s = float_::get(scalar);
        else fire(ErrorId::internal_not_done);
        const bool identity = ((op == integer::OP_ADD || op == integer::OP_SUBTRACT) && s == 0.0) ||
                              ((op == integer::OP_MULTIPLY || op == integer::OP_DIVIDE) && s == 1.0);
        if (identity && identity_ok) return vector;
        for (uint32_t i = first; i < n; i++) {
            uint8_t* p = address(vector, i);
            const double e = read_double(p, w);
            write_double(p, w, scalar_left ? float_::do_math_op(s, e, op) : float_::do_math_op(e, s, op));
        }
        return vector;
    }
    // A float scalar is converted once, before the identity test and the loop, so the elements are
    // computed wholly in integers.
    int32_t s;
    if (st == TYPE_INTEGER) s = integer::get(scalar);
    else if (is_float_type(st)) s = convert::to_int32_or_min(float_::get(scalar));
    else fire(ErrorId::internal_not_done);
    const bool identity = ((op == integer::OP_ADD || op == integer::OP_SUBTRACT) && s == 0) ||
                          ((op == integer::OP_MULTIPLY || op == integer::OP_DIVIDE) && s == 1);
    if (identity && identity_ok) return vector;
    for (uint32_t i = first; i < n; i++) {
        uint8_t* p = address(vector, i);
        const int32_t e = read_int(p, w, type);
        // The result is computed in 32 bits and cut to the element width: 127 + 1 in a 1-byte
        // integer! vector is stored as 0x80 and reads back as -128.
        write_int(p, w, scalar_left ? int_op(s, e, op) : int_op(e, s, op));
    }
    return vector;
}

void do_math(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    // A scalar operand changes the left vector's own buffer, while two vectors below give a new
    // vector and leave both buffers as they were.
    if (type_of(*right) != TYPE_VECTOR) {
        do_math_scalar(op, left, right, false);
        return;
    }
    if (left->w3 != right->w3) fire(ErrorId::script_not_same_type);
    const uint32_t type = left->w3;
    if (is_float_type(type) && op >= integer::OP_OR) cannot_use_on_floats();
    const uint32_t h1 = clamp(left), h2 = clamp(right);
    // The result is as long as the shorter remainder: 5 elements at index 1 and 3 at index 0 give
    // 3.
    const uint32_t n = std::min(total(left) - h1, total(right) - h2);
    // Widths may be mixed, and the wider one is used for the result, so 1-byte and 4-byte operands
    // give 4-byte elements.
    const uint32_t width = std::max(width_of(left), width_of(right));
    Cell* made = stack::push_reserve();
    make_at(made, n, type, width);
    {
        // Nothing allocates here but the error of an integer division by zero.
        const uint32_t w1 = width_of(left), w2 = width_of(right);
        uint8_t* out = at(buf(made)->head);
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t* a = address(left, h1 + i);
            const uint8_t* b = address(right, h2 + i);
            if (is_float_type(type))
                write_double(out + size_t(i) * width, width,
                             float_::do_math_op(read_double(a, w1), read_double(b, w2), op));
            else
                write_int(out + size_t(i) * width, width,
                          int_op(read_int(a, w1, type), read_int(b, w2, type), op));
        }
        // Set last, so if a division by zero leaves the loop early, the new vector still counts as
        // empty.
        buf(made)->tail = buf(made)->head + n * width;
    }
    *left = *made;
    stack::top = made;
}

// The slots take no parameters: do_math finds the operands on the data stack and leaves the result
// in the left one's place.
void add() { vector::do_math(integer::OP_ADD); }
void subtract() { vector::do_math(integer::OP_SUBTRACT); }
void multiply() { vector::do_math(integer::OP_MULTIPLY); }
void divide() { vector::do_math(integer::OP_DIVIDE); }
void remainder() { vector::do_math(integer::OP_REMAINDER); }
void or_() { vector::do_math(integer::OP_OR); }
void and_() { vector::do_math(integer::OP_AND); }
void xor_() { vector::do_math(integer::OP_XOR); }

// --- append, insert, change ------------------------------------------------------------------

void insert(Cell* series, Cell* value_arg, int32_t part, bool, int32_t dup, bool append) {
    if (dup <= 0) return;
    Cell* value = stack::push(value_arg);
    std::vector<Cell> values =
        list_like(type_of(*value)) ? list_cells(value, part) : std::vector<Cell>{*value};
    // An empty list returns before the ownership calls, so no change is announced when nothing is
    // written.
    if (values.empty()) {
        stack::top = value;
        return;
    }
    // Checked here although write_values checks again, so that a refused value raises its error
    // before the owner is told of a change.
    for (const Cell& c : values) check_value(series, &c);
    clamp(series);
    const bool owned = ownership::check(series, append ? Word::append : Word::insert, value,
                                        int32_t(append ? total(series) : series->w1), part);
    // Worked out again and not reused from above, because the ownership call may have changed the
    // series.
    const uint32_t pos = append ? total(series) : clamp(series);
    write_values(series, pos, 0, values, dup);
    const uint32_t written = uint32_t(values.size()) * uint32_t(dup);
    if (owned)
        ownership::check(series, append ? Word::appended : Word::inserted, value, int32_t(pos),
                         int32_t(written));
    // insert leaves the cell just past the new elements: index 2 with 3 values and dup 2 ends at
    // 8. append keeps the index.
    if (!append) series->w1 = std::min(pos + written, total(series));
    stack::top = value;
}

// Here `part` counts the elements to replace, not the values to take as in insert; a negative one
// means as many as are written.
void change(Cell* series, Cell* value_arg, int32_t part, bool, int32_t dup) {
    if (dup <= 0) return;
    Cell* value = stack::push(value_arg);
    const uint32_t vt = type_of(*value);
    std::vector<Cell> values;
    std::vector<uint8_t> raw_elements;  // a vector's elements, copied as they are
    uint32_t n;
    if (vt == TYPE_VECTOR) {
        // Raw bytes only make sense between vectors of one element type and width.
        if (value->w3 != series->w3 || width_of(value) != width_of(series))
            fire(ErrorId::script_not_same_type);
        const uint32_t from = clamp(value);
        n = total(value) - from;
        // The bytes are copied before the series is shifted or grown, so a vector can also be
        // changed with elements of its own buffer.
        raw_elements.assign(address(value, from), address(value, from) + size_t(n) * width_of(value));
    } else {
        values = list_like(vt) || (vt >= TYPE_PATH && vt <= TYPE_GET_PATH)
                     ? list_cells(value, -1)
                     : std::vector<Cell>{*value};
        for (const Cell& c : values) check_value(series, &c);
        n = uint32_t(values.size());
    }
    const uint64_t written = uint64_t(n) * uint32_t(dup);
    // Refused before the ownership calls, and it keeps the later conversions of this count to 32
    // bits exact.
    if (written > MAX_BYTES) fire(ErrorId::internal_no_memory);
    clamp(series);
    auto replaced_count = [&] {
        // Never more than what remains: 10 elements at index 7 with 5 written and no part replace
        // 3 and grow the vector by 2. A part of 0 replaces none, so the values are purely
        // inserted.
        const int64_t rest = int64_t(total(series)) - series->w1;
        return uint32_t(std::min<int64_t>(part >= 0 ? part : int64_t(written), rest));
    };
    const bool owned = ownership::check(series, Word::change, nullptr, int32_t(series->w1),
                                        int32_t(replaced_count()));
    // The handler may have changed the series.
    const uint32_t pos = clamp(series);
    const uint32_t replaced = replaced_count();
    if (vt == TYPE_VECTOR) {
        // Asked again after the ownership call, since the saved bytes fit only a series of the
        // same width.
        if (width_of(series) != width_of(value)) fire(ErrorId::script_not_same_type);
        const uint32_t len = total(series);
        if (written > replaced) reserve(series, written - replaced);
        NoGcScope raw;
        SeriesBuffer* b = buf(series);
        const uint32_t w = unit_of(b);
        uint8_t* base = at(b->head);
        // The same shift as in write_values, for raw bytes. With nothing to write and part 2, it
        // moves the rest down over two elements and so removes them.
        std::memmove(base + (pos + written) * w, base + size_t(pos + replaced) * w,
                     size_t(len - pos - replaced) * w);
        // Guarded because the byte vector may have a null data pointer when it is empty, which
        // memcpy must not be given.
        if (n) std::memcpy(base + size_t(pos) * w, raw_elements.data(), raw_elements.size());
        series::fill_dup(base + size_t(pos) * w, int64_t(n) * w, dup);
        b->tail = b->head + uint32_t((len - replaced + written) * w);
    } else {
        write_values(series, pos, replaced, values, dup);
    }
    if (owned) ownership::check(series, Word::changed, nullptr, int32_t(pos), int32_t(written));
    // The cell ends just past the written elements, limited to the tail in case the last ownership
    // call shortened the series.
    series->w1 = uint32_t(std::min<uint64_t>(pos + written, total(series)));
    stack::top = value;
}

void init() {
    // The INHERIT slots are taken from string!, which must therefore be registered first. append
    // and insert share one function, told apart by its append flag.
    datatype::register_(TYPE_VECTOR, TYPE_STRING, "vector!",
                        Actions{.make = make,
                                .random = INHERIT,
                                .reflect = INHERIT,
                                .form = form,
                                .mold = mold,
                                .eval_path = INHERIT,
                                .compare = compare,
                                .add = add,
                                .divide = divide,
                                .multiply = multiply,
                                .remainder = remainder,
                                .subtract = subtract,
                                .and_ = and_,
                                .or_ = or_,
                                .xor_ = xor_,
                                .append = insert,
                                .at = INHERIT,
                                .back = INHERIT,
                                .change = change,
                                .clear = INHERIT,
                                .copy = INHERIT,
                                .find = INHERIT,
                                .head = INHERIT,
                                .head_q = INHERIT,
                                .index_q = INHERIT,
                                .insert = insert,
                                .length_q = INHERIT,
                                .move = INHERIT,
                                .next = INHERIT,
                                .pick = INHERIT,
                                .poke = INHERIT,
                                .remove = INHERIT,
                                .reverse = INHERIT,
                                .select = INHERIT,
                                .sort = INHERIT,
                                .skip = INHERIT,
                                .tail = INHERIT,
                                .tail_q = INHERIT,
                                .take = INHERIT,
                                .modify = INHERIT});
}

}  // namespace zem::vector
