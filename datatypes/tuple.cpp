/*
 * Implements construction, byte access, arithmetic, comparison and text output for a value that
 * lives wholly in one cell. Construction goes through make, which picks a converter by the type of
 * the spec; the converters collect bytes in a local array and hand them to store, which sets
 * length and payload together. The operator actions are thin wrappers that pass an operation code
 * to do_math, which reads its operands from stack::arguments and the cell after it and leaves the
 * result in the first. Code that shortens a tuple must zero the bytes it cuts off, because do_math
 * reads the full payload of its right operand.
 */
#include "datatypes/tuple.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "datatypes/field_set.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/loader.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "evaluator/random.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"
#include "runtime/words.hpp"

namespace zem::tuple {

namespace {

constexpr Cell datatype_cell(uint32_t type) { return Cell{TYPE_DATATYPE, type, 0, 0}; }

[[noreturn]] void invalid_type(const Cell* value) {
    const Cell t = datatype_cell(type_of(*value));
    fire(ErrorId::script_invalid_type, &t);
}

[[noreturn]] void bad_to_arg(const Cell* spec) {
    const Cell t = datatype_cell(TYPE_TUPLE);
    fire(ErrorId::script_bad_to_arg, &t, spec);
}

// A refinement counts as given only if its pointer is not null and lies above stack::arguments;
// reverse checks this before it reads the cell.
bool present(const Cell* refinement) { return refinement && refinement > stack::arguments; }

bool text_type(uint32_t t) {
    return t == TYPE_STRING || t == TYPE_FILE || t == TYPE_URL || t == TYPE_TAG ||
           t == TYPE_EMAIL || t == TYPE_REF;
}

// The sign and upper bound are tested at 64 bits, before narrowing, so 300 gives 255 and -5 gives
// 0 instead of wrapping.
uint8_t clip(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Clipped before the conversion: NaN gives 0, infinities the bounds.
uint8_t clip(double d) {
    // Written as a negated test so that NaN, for which each comparison is false, leaves here and
    // never reaches the cast.
    if (!(d > 0)) return 0;
    if (d >= 255) return 255;
    return uint8_t(d);
}

// Changes only the length bits, keeping type and flags. The payload is untouched, so a caller that
// shortens the tuple has to clear the dropped bytes itself.
void set_length(Cell* c, int32_t n) {
    c->header = (c->header & ~LENGTH_MASK) | (uint32_t(n) << LENGTH_SHIFT);
}

// Bytes from a block, at most 12, each an integer!, char! or float! in 0..255.
Cell* from_block(Cell* proto, Cell* spec) {
    const SeriesBuffer* b = buffer_of(spec->w2);
    // Computed in 64 bits so a large index cannot wrap round to a place before the tail. An index
    // at or past the tail gives a count of 0, and the result is then 0.0.0.
    const uint64_t from = uint64_t{b->head} + uint64_t{spec->w1} * sizeof(Cell);
    const uint32_t count = from < b->tail ? uint32_t((b->tail - from) / sizeof(Cell)) : 0;
    if (count > uint32_t(MAX_LENGTH)) bad_to_arg(spec);
    uint8_t out[MAX_LENGTH] = {};
    const Cell* cells = count ? at<Cell>(Off(from)) : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const Cell& e = cells[i];
        double v;
        switch (type_of(e)) {
            case TYPE_INTEGER:
            case TYPE_CHAR: v = int32_t(e.w2); break;
            // Truncation comes before the range check, so 255.7 is accepted as 255 and -0.5 as 0.
            case TYPE_FLOAT: v = std::trunc(float_::get(&e)); break;
            default: bad_to_arg(spec);
        }
        // The negated form also rejects NaN, which would pass a test for v < 0 or v > 255.
        if (!(v >= 0 && v <= 255)) bad_to_arg(spec);
        out[i] = uint8_t(v);
    }
    Cell made{TYPE_TUPLE, 0, 0, 0};
    // One or two values are padded with the zeros already in out: [7 8] becomes 7.8.0. The target
    // is assigned only after each element has passed, so a failed conversion leaves proto as it
    // was.
    store(&made, out, std::max<int32_t>(int32_t(count), 3));
    *proto = made;
    return proto;
}

// Takes bytes from the binary's current index. Unlike from_block, more than 12 bytes is no error:
// the rest is ignored. Fewer than 3 are padded with zeros.
Cell* from_binary(Cell* proto, Cell* spec) {
    const SeriesBuffer* b = buffer_of(spec->w2);
    const uint64_t from = uint64_t{b->head} + spec->w1;
    const uint32_t count = from < b->tail ? uint32_t(std::min<uint64_t>(b->tail - from, MAX_LENGTH)) : 0;
    uint8_t out[MAX_LENGTH] = {};
    if (count) std::memcpy(out, at<uint8_t>(Off(from)), count);
    Cell made{TYPE_TUPLE, 0, 0, 0};
    store(&made, out, std::max<int32_t>(int32_t(count), 3));
    *proto = made;
    return proto;
}

// #F80 is 255.136.0: three digits are doubled, six give three bytes, eight four.
Cell* from_issue(Cell* proto, Cell* spec) {
    const std::string name = symbol::utf8(int32_t(spec->w2));
    std::vector<uint8_t> digits;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name.data());
    const uint8_t* end = p + name.size();
    while (p < end) {
        int32_t cp;
        p = unicode::fast_decode_utf8_char(p, end, &cp);
        const uint32_t low = uint32_t(cp) & 0x7F;
        // A table entry above 15 marks a character that is not a hex digit; the whole issue is
        // then refused.
        if (cp < 0 || integer::hex_digits[low] > 15) fire(ErrorId::script_invalid_data, spec);
        digits.push_back(integer::hex_digits[low]);
    }
    uint8_t out[4] = {};
    int32_t n;
    if (digits.size() == 3) {
        // Multiplying by 17 repeats the digit in both halves of the byte: 8 * 17 = 136 = 0x88.
        for (int i = 0; i < 3; ++i) out[i] = uint8_t(digits[i] * 17);
        n = 3;
    } else if (digits.size() == 6 || digits.size() == 8) {
        n = int32_t(digits.size() / 2);
        // Each pair is high digit first, so 1A2B3C gives 26.43.60. At most 8 digits get here, so
        // out needs no more than 4 bytes.
        for (int i = 0; i < n; ++i) out[i] = uint8_t(digits[2 * i] << 4 | digits[2 * i + 1]);
    } else {
        fire(ErrorId::script_invalid_data, spec);
    }
    Cell made{TYPE_TUPLE, 0, 0, 0};
    store(&made, out, n);
    *proto = made;
    return proto;
}

// Runs the text through the loader and accepts the outcome only if it is a tuple. Two scratch
// cells on the stack hold the source and the destination; the result is copied to proto before
// resetting the top gives them up.
Cell* from_text(Cell* proto, Cell* spec) {
    Cell* base = stack::top;
    Cell* text = stack::push(spec);
    Cell* destination = stack::push(&none_value);
    const Cell* loaded = loader::one(text, destination);
    if (type_of(*loaded) != TYPE_TUPLE) bad_to_arg(spec);
    *proto = *loaded;
    // The loaded cell was copied whole, header flags included, so the new-line flag is removed
    // from the result.
    cell::clear_new_line(proto);
    stack::top = base;
    return proto;
}

void add() { tuple::do_math(integer::OP_ADD); }
void subtract() { tuple::do_math(integer::OP_SUBTRACT); }
void multiply() { tuple::do_math(integer::OP_MULTIPLY); }
void divide() { tuple::do_math(integer::OP_DIVIDE); }
void remainder() { tuple::do_math(integer::OP_REMAINDER); }
void and_() { tuple::do_math(integer::OP_AND); }
void or_() { tuple::do_math(integer::OP_OR); }
void xor_() { tuple::do_math(integer::OP_XOR); }

// The byte index of a path or pick element.
int32_t byte_index(const Cell* value, const Cell* element) {
    if (type_of(*element) != TYPE_INTEGER) invalid_type(element);
    const int32_t n = integer::get(element);
    if (n < 1 || n > length(value)) fire(ErrorId::script_out_of_range, element);
    return n;
}

Cell* pick(Cell* value, int32_t, Cell* index_cell) {
    const int32_t n = byte_index(value, index_cell);
    return integer::push(bytes(value)[n - 1]);
}

// A null value means a read and goes to pick; otherwise the byte is changed in the parent cell
// itself. An integer is clipped and stored, while none cuts the tuple off at that index.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell*, Cell* holder, Cell* reached_by,
                int32_t, bool, bool, bool, bool notify) {
    if (!value) return pick(parent, 0, element);
    const uint32_t vt = type_of(*value);
    if (vt != TYPE_INTEGER && vt != TYPE_NONE) invalid_type(value);
    const int32_t n = byte_index(parent, element);
    Cell* base = stack::top;
    // Pushed ahead of the write, since the notification takes the tuple from before the change as
    // well as the changed one.
    Cell* old = notify ? stack::push(parent) : nullptr;
    if (vt == TYPE_INTEGER) {
        bytes(parent)[n - 1] = clip(int64_t(integer::get(value)));
    } else {
        const int32_t len = length(parent);
        // Clears from byte n to the old end, then shortens to n - 1 bytes but never below 3. On
        // 1.2.3.4.5, none at index 4 leaves 1.2.3, and none at index 2 leaves 1.0.0.
        std::memset(bytes(parent) + n - 1, 0, size_t(len - n + 1));
        set_length(parent, std::max(n - 1, 3));
    }
    if (notify) field_set::notify(holder, reached_by, old, stack::push(parent), n);
    // Drops the cells pushed for the notification.
    stack::top = base;
    return value;
}

[[noreturn]] void bad_refine(const char* refinement, const Cell* value) {
    const Cell r{TYPE_REFINEMENT, 0, uint32_t(symbol::make(refinement)), 0xFFFFFFFFu};
    fire(ErrorId::script_invalid_refine_arg, &r, value);
}

// Reverses the first n bytes in place, in records of size bytes whose inner order is kept. With
// part 4 and skip 2, 1.2.3.4.5.6 becomes 3.4.1.2.5.6.
void reverse(Cell* value, Cell* part, Cell* skip) {
    const int32_t len = length(value);
    int32_t n = len;
    if (present(part)) {
        if (type_of(*part) != TYPE_INTEGER) bad_refine("part", part);
        n = integer::get(part);
        if (n < 0) fire(ErrorId::script_out_of_range, part);
        // A part longer than the tuple is cut to its length; a negative one has already been
        // refused.
        n = std::min(n, len);
    }
    int32_t size = 1;
    if (present(skip)) {
        if (type_of(*skip) != TYPE_INTEGER) bad_refine("skip", skip);
        size = integer::get(skip);
        // A single record covering the whole part has nothing to swap with.
        if (present(part) && size == integer::get(part)) return;
        if (size < 1) fire(ErrorId::script_out_of_range, skip);
        if (present(part) && (integer::get(part) < size || integer::get(part) % size != 0))
            bad_refine("skip", skip);
    }
    uint8_t* b = bytes(value);
    // Integer division leaves out an incomplete last record: without part, 1.2.3.4.5 with skip 2
    // gives 3.4.1.2.5.
    const int32_t records = n / size;
    for (int32_t i = 0, j = records - 1; i < j; ++i, --j)
        for (int32_t k = 0; k < size; ++k) std::swap(b[i * size + k], b[j * size + k]);
}

int32_t length_q(Cell* value) { return length(value); }

// Every byte b becomes a draw in 0..b; /only changes nothing.
void random(Cell* value, bool seed, bool secure, bool) {
    if (seed) {
        // The tuple serves only as a seed here, its three payload words folded into one; the cell
        // then becomes unset as the result.
        random::seed(value->w1 ^ value->w2 ^ value->w3);
        *value = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    uint8_t* b = bytes(value);
    for (int32_t i = 0; i < length(value); ++i) b[i] = uint8_t(random::int_(secure, b[i] + 1) - 1);
}

Cell* complement(Cell* value) {
    uint8_t* b = bytes(value);
    // The operand is widened to int before ~, and the cast keeps the low 8 bits, so b becomes 255
    // - b.
    for (int32_t i = 0; i < length(value); ++i) b[i] = uint8_t(~b[i]);
    return value;
}

}  // namespace

// The length and words are taken as given, so the caller must pass a length of 3 to 12 and zeros
// in the bytes past it.
Cell* push(int32_t len, uint32_t w1, uint32_t w2, uint32_t w3) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_TUPLE | (uint32_t(len) << LENGTH_SHIFT), w1, w2, w3};
    return c;
}

Cell* push_from_integers(int32_t count, const int32_t* integers) {
    uint8_t out[MAX_LENGTH] = {};
    const int32_t n = std::min(count, MAX_LENGTH);
    // Keeps the low byte without clipping: 300 becomes 44 here, where arithmetic would give 255.
    for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(integers[i]);
    Cell* c = stack::push_reserve();
    // Set before store, which keeps existing header flags and would otherwise carry over whatever
    // the reserved cell held.
    c->header = TYPE_TUPLE;
    store(c, out, std::max(n, 3));
    return c;
}

Cell* make_at_rgba(Cell* c, int32_t r, int32_t g, int32_t b, int32_t a) {
    const uint8_t out[4] = {uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(a)};
    // With a at -1 the fourth array byte is 255, but a count of 3 keeps it from being copied.
    store(c, out, a == -1 ? 3 : 4);
    return c;
}

bool zero_q(const Cell* c) {
    for (int32_t i = 0; i < length(c); ++i)
        if (bytes(c)[i]) return false;
    return true;
}

// Takes a tuple on the left and a tuple, integer, float or percent on the right; other types fire
// invalid-type. A scalar is applied to each byte, a tuple byte by byte, and the result takes the
// longer length.
void do_math(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    const uint32_t rt = type_of(*right);
    uint8_t* a = bytes(left);
    int32_t len = length(left);
    if (rt == TYPE_FLOAT || rt == TYPE_PERCENT) {
        const double f = float_::get(right);
        // Results are truncated toward zero and then clipped, written directly over the left
        // bytes; the length cannot change here, so the header stays as it is.
        for (int32_t i = 0; i < len; ++i) a[i] = clip(std::trunc(float_::do_math_op(a[i], f, op)));
        return;
    }
    uint8_t other[MAX_LENGTH] = {};
    int64_t scalar = 0;
    const bool with_tuple = rt == TYPE_TUPLE;
    if (with_tuple) {
        std::memcpy(other, bytes(right), MAX_LENGTH);
        len = std::max(len, length(right));
    } else if (rt == TYPE_INTEGER) {
        scalar = integer::get(right);
    } else {
        invalid_type(right);
    }
    uint8_t out[MAX_LENGTH] = {};
    for (int32_t i = 0; i < len; ++i) {
        const int64_t x = a[i];
        const int64_t y = with_tuple ? other[i] : scalar;
        int64_t r;
        switch (op) {
            case integer::OP_ADD: r = x + y; break;
            case integer::OP_SUBTRACT: r = x - y; break;
            case integer::OP_MULTIPLY: r = x * y; break;
            case integer::OP_DIVIDE:
            case integer::OP_REMAINDER:
                if (y == 0) fire(ErrorId::math_zero_divide);
                r = op == integer::OP_DIVIDE ? x / y : x % y;
                break;
            // A negative scalar can make the result negative, which clip turns into 0: any byte or
            // -1 gives 0, while a byte and -1 stays unchanged.
            case integer::OP_OR: r = int32_t(x) | int32_t(y); break;
            case integer::OP_AND: r = int32_t(x) & int32_t(y); break;
            default: r = int32_t(x) ^ int32_t(y); break;
        }
        out[i] = clip(r);
    }
    store(left, out, len);
}

// do_math needs the tuple in the first slot, so the operands are swapped. Subtract and divide are
// refused before that, because exchanging their operands would change the result; the error names
// the operation and the number's type.
void math_from_number(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    if (op == integer::OP_SUBTRACT || op == integer::OP_DIVIDE) {
        const Cell word = *(op == integer::OP_SUBTRACT ? words::_subtract : words::_divide);
        const Cell type = datatype_cell(type_of(*left));
        fire(ErrorId::script_not_related, &word, &type);
    }
    std::swap(*left, *right);
    do_math(op);
}

// A tuple spec is returned as it is, without touching proto, so callers must use the returned
// cell. The same function serves the to action.
Cell* make(Cell* proto, Cell* spec, int32_t) {
    switch (type_of(*spec)) {
        case TYPE_TUPLE: return spec;
        case TYPE_BLOCK:
        case TYPE_PAREN:
        case TYPE_HASH: return from_block(proto, spec);
        case TYPE_BINARY: return from_binary(proto, spec);
        case TYPE_ISSUE: return from_issue(proto, spec);
        default:
            if (text_type(type_of(*spec))) return from_text(proto, spec);
            bad_to_arg(spec);
    }
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    int32_t written = 0;
    for (int32_t i = 0; i < length(value); ++i) {
        if (i) {
            string::append_cstring_part(buffer, ".", 1);
            ++written;
        }
        const integer::Decimal d = integer::to_decimal(bytes(value)[i]);
        string::append_cstring_part(buffer, d.text, d.length);
        written += int32_t(d.length);
    }
    return budget - written;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return form(value, buffer, part, budget);
}

int32_t compare(Cell* value1, Cell* value2, int32_t) {
    if (type_of(*value2) != TYPE_TUPLE) return -2;
    const int32_t n = std::max(length(value1), length(value2));
    const uint8_t* a = bytes(value1);
    const uint8_t* b = bytes(value2);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t x = i < length(value1) ? a[i] : 0;
        const int32_t y = i < length(value2) ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

void init() {
    datatype::register_(TYPE_TUPLE, 0, "tuple!",
                        Actions{.make = make,
                                .random = random,
                                .to = make,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .add = add,
                                .divide = divide,
                                .multiply = multiply,
                                .remainder = remainder,
                                .subtract = subtract,
                                .and_ = and_,
                                .complement = complement,
                                .or_ = or_,
                                .xor_ = xor_,
                                .length_q = length_q,
                                .pick = pick,
                                .reverse = reverse});
}

}  // namespace zem::tuple
