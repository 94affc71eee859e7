/*
 * Implements char! values: building a code point from other values, arithmetic on it, text output
 * and comparison, all reached through the action table that init registers. The math slots take no
 * parameters; each hands an operator code to do_math, which reads two operands at stack::arguments
 * and leaves the result in the first. make also serves as the to action and picks its conversion
 * by the spec's type. Conversions may yield a negative number for unusable input, because the
 * range checks of make and do_math come after them.
 */
#include "datatypes/char.hpp"

#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_mold.hpp"
#include "datatypes/vector.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::char_ {

namespace {

// Shared refusal for a spec of an unsupported type or with nothing left at its position. It does
// not return, so callers need no result to test.
[[noreturn]] void bad_to_arg(const Cell* spec) {
    Cell type{TYPE_DATATYPE, TYPE_CHAR, 0, 0};
    fire(ErrorId::script_bad_to_arg, &type, spec);
}

bool string_family(uint32_t type) {
    switch (type) {
        case TYPE_STRING: case TYPE_FILE: case TYPE_URL: case TYPE_TAG: case TYPE_EMAIL:
        case TYPE_REF:
            return true;
        default:
            return false;
    }
}

// Decodes the one UTF-8 character at the binary's position; bytes after it are ignored.
int32_t from_binary(Cell* spec) {
    const SeriesBuffer* b = buffer_of(spec->w2);
    // Signed 64-bit arithmetic keeps an index past the tail negative instead of wrapping: 3 bytes
    // in the buffer and index 5 give -2, refused just like an empty binary.
    int64_t available = int64_t(b->tail) - int64_t(b->head) - int64_t(spec->w1);
    if (available <= 0) bad_to_arg(spec);
    uint32_t count = static_cast<uint32_t>(available);
    int32_t cp = unicode::decode_utf8_char(at(b->head) + spec->w1, &count);
    if (cp < 0) fire(ErrorId::access_invalid_utf8, spec);
    return cp;
}

}  // namespace

Cell* push(int32_t code_point) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_CHAR, 0, static_cast<uint32_t>(code_point), 0};
    return c;
}

// The new cell lies inside the block's buffer, so the answered address is good only until the next
// allocation.
Cell* make_in(const Cell* block, int32_t code_point) {
    Cell* c = series::alloc_tail(block);
    *c = Cell{TYPE_CHAR, 0, static_cast<uint32_t>(code_point), 0};
    return c;
}

// Works in place: only word 2 of the left cell changes, so #"a" + 1 turns 97 into 98 and the value
// stays a char!.
void do_math(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    int32_t r;
    switch (type_of(*right)) {
        case TYPE_CHAR:
        case TYPE_INTEGER: r = integer::get(right); break;
        // A double beyond 32 bits, or NaN, counts as -2147483648; the result's range check
        // still applies.
        case TYPE_FLOAT: r = convert::to_int32_or_min(float_::get(right)); break;
        // The operands go over in swapped order, vector first, and the answer replaces the whole
        // left cell; no code point range applies to it.
        case TYPE_VECTOR: *left = *vector::do_math_scalar(op, right, left, true); return;
        default: {
            Cell type{TYPE_DATATYPE, type_of(*right), 0, 0};
            fire(ErrorId::script_invalid_type, &type);
        }
    }
    // Starts unset, so a float! found here afterwards shows that the integer core switched to a
    // float result. Division gets no scratch cell and is judged by range alone.
    Cell scratch{TYPE_UNSET, 0, 0, 0};
    int32_t v = integer::do_math_op(integer::get(left), r, op,
                                    op == integer::OP_DIVIDE ? nullptr : &scratch);
    // The check precedes the write: #"a" - 98 gives -1 and raises overflow with the left cell
    // untouched.
    if (type_of(scratch) == TYPE_FLOAT || v < 0 || v > MAX_CODE_POINT)
        fire(ErrorId::math_overflow);
    left->w2 = static_cast<uint32_t>(v);
}

void add() { char_::do_math(integer::OP_ADD); }
void subtract() { char_::do_math(integer::OP_SUBTRACT); }
void multiply() { char_::do_math(integer::OP_MULTIPLY); }
void divide() { char_::do_math(integer::OP_DIVIDE); }
void remainder() { char_::do_math(integer::OP_REMAINDER); }
void and_() { char_::do_math(integer::OP_AND); }
void or_() { char_::do_math(integer::OP_OR); }
void xor_() { char_::do_math(integer::OP_XOR); }

// The spec is read completely before proto is written, so both may be the same cell.
Cell* make(Cell* proto, Cell* spec, int32_t type) {
    int32_t cp = 0;
    uint32_t t = type_of(*spec);
    switch (t) {
        case TYPE_CHAR:
        case TYPE_INTEGER: cp = integer::get(spec); break;
        case TYPE_FLOAT:
        case TYPE_PERCENT:
            // Out of range or NaN lands on -2147483648, refused below.
            cp = convert::to_int32_or_min(float_::get(spec));
            break;
        case TYPE_BINARY: cp = from_binary(spec); break;
        default:
            // A string-like spec gives the character at its position and ignores the rest; at the
            // tail there is none to take.
            if (!string_family(t) || string::at_tail(spec)) bad_to_arg(spec);
            cp = int32_t(string::get_char(string::zs_head(spec), string::unit_of_value(spec)));
            break;
    }
    // Arithmetic can leave a surrogate such as 0xD800 in a char!, so even a char! spec has to pass
    // this test.
    if (cp < 0 || cp > MAX_CODE_POINT || (cp >= 0xD800 && cp <= 0xDFFF))
        fire(ErrorId::script_out_of_range, spec);
    *proto = Cell{TYPE_CHAR, 0, static_cast<uint32_t>(cp), 0};
    return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    string::append_char(buffer, value->w2);
    return budget - 1;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    string::append_cstring(buffer, "#\"");
    string::escape_char(buffer, value->w2, all);
    string::append_char(buffer, '"');
    // A flat charge of four: two characters to open, one for the code point, one to close.
    return budget - 4;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    uint32_t t2 = type_of(*value2);
    // Under these two operators type counts: #"a" against the integer 97 answers 1, while under
    // the others the pair compares as 0.
    if ((op == 2 || op == 12) && t2 != TYPE_CHAR) return 1;
    // -2 tells the caller that the two values have no common order.
    if (t2 != TYPE_CHAR && t2 != TYPE_INTEGER) return -2;
    int32_t a = integer::get(value1), b = integer::get(value2);
    return a < b ? -1 : a > b ? 1 : 0;
}

void init() {
    // integer! is named as the parent type, which the INHERIT slots fall back on.
    datatype::register_(TYPE_CHAR, TYPE_INTEGER, "char!",
                        Actions{.make = make,
                                .random = INHERIT,
                                .to = make,
                                .form = form,
                                .mold = mold,
                                .compare = compare,
                                .absolute = INHERIT,
                                .add = add,
                                .divide = divide,
                                .multiply = multiply,
                                .remainder = remainder,
                                .subtract = subtract,
                                .even_q = INHERIT,
                                .odd_q = INHERIT,
                                .and_ = and_,
                                .or_ = or_,
                                .xor_ = xor_});
}

}  // namespace zem::char_
