/*
 * Builds, converts, compares and calculates with signed 32-bit values held in word 2 of a cell.
 * The math slots read the left operand from the first argument cell and the right one from the
 * cell after it, and leave the answer in the first. do_math picks the path by the right operand's
 * type: integer! and char! go to do_math_op, other number types to their own modules. Results that
 * do not fit, or a division that is not exact, become float! in the same cell, while negate,
 * absolute and integer rounding raise math overflow instead. init hands the slots to the datatype
 * registry.
 */
#include "datatypes/integer.hpp"

#include "datatypes/date.hpp"
#include "datatypes/float.hpp"
#include "datatypes/money.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/vector.hpp"
#include "evaluator/random.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/quit.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/unicode.hpp"
#include "scanner/scan_number.hpp"

namespace zem::integer {

// clang-format off
const uint8_t hex_digits[128] = {
    255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,
    255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,
    255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,255,255,255,255,255,255,
    255, 10, 11, 12, 13, 14, 15,255,255,255,255,255,255,255,255,255,
    255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,
    255, 10, 11, 12, 13, 14, 15,255,255,255,255,255,255,255,255,255,
    255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,255,
};
// clang-format on

namespace {

constexpr Cell datatype_cell(uint32_t type) { return Cell{TYPE_DATATYPE, type, 0, 0}; }

// Refinement arguments that are absent arrive null or not above the arguments base.
bool present(const Cell* refinement) { return refinement && refinement > stack::arguments; }

// Reports the running function and the type of the refused argument, not its value. Does not
// return, so callers need no code after it.
[[noreturn]] void expect_arg(const Cell* value) {
    Cell name = stack::running_function_name();
    Cell type = datatype_cell(type_of(*value));
    fire(ErrorId::script_expect_arg, &name, &type);
}

[[noreturn]] void bad_to_arg(const Cell* spec) {
    Cell type = datatype_cell(TYPE_INTEGER);
    fire(ErrorId::script_bad_to_arg, &type, spec);
}

// The types whose text from_text scans. to refuses any other type that has no case of its own
// there.
bool string_family(uint32_t type) {
    switch (type) {
        case TYPE_STRING: case TYPE_FILE: case TYPE_URL: case TYPE_TAG: case TYPE_EMAIL:
        case TYPE_REF:
            return true;
        default:
            return false;
    }
}

int32_t from_text(Cell* spec) {
    // The scan reads the buffer in place and allocates nothing.
    uint32_t count = string::length_from_head(spec);
    // The scan starts at the value's position, not at the start of its buffer, and needs the unit
    // size because the count is in units, not bytes.
    const uint8_t* head = string::zs_head(spec);
    bool failed = false;
    int32_t v = scan_number::integer(head, int32_t(count), string::unit_of_value(spec), failed);
    if (failed) bad_to_arg(spec);
    return v;
}

int32_t compare_values(int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cell functions

Cell* push(int32_t value) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_INTEGER, 0, static_cast<uint32_t>(value), 0};
    return c;
}

// Overwrites the first argument cell, so a caller must have read its first argument before
// calling.
Cell* box(int32_t value) {
    Cell* c = stack::arguments;
    *c = Cell{TYPE_INTEGER, 0, static_cast<uint32_t>(value), 0};
    return c;
}

// Words 1 and 3 keep their old contents here; push, box and make_in write all four words.
Cell* make_at(Cell* cell, int32_t value) {
    cell::set_type(cell, TYPE_INTEGER);
    cell->w2 = static_cast<uint32_t>(value);
    return cell;
}

Cell* make_in(const Cell* block, int32_t value) {
    Cell* c = series::alloc_tail(block);
    *c = Cell{TYPE_INTEGER, 0, static_cast<uint32_t>(value), 0};
    return c;
}

int32_t get_result() { return get(stack::arguments); }

int32_t get_result_or_zero() {
    return type_of(*stack::arguments) == TYPE_INTEGER ? get(stack::arguments) : 0;
}

Decimal to_decimal(int32_t value) {
    Decimal d{};
    // Ten digits are the most a magnitude can need (2147483648). With a sign and the closing NUL
    // that makes 12, the exact size of Decimal's text.
    char digits[11];
    // The magnitude in 64 bits, so -2147483648 needs no special text.
    int64_t magnitude = value < 0 ? -int64_t(value) : int64_t(value);
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: -120 collects 0, 2, 1 and
    // yields "-120". The test comes after the body so that 0 still gives one digit.
    do {
        digits[n++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) d.text[d.length++] = '-';
    while (n) d.text[d.length++] = digits[--n];
    d.text[d.length] = 0;
    return d;
}

int32_t abs_checked(int32_t value) {
    if (value == INT32_MIN) fire(ErrorId::math_overflow);
    return value < 0 ? -value : value;
}

int32_t sign_of(int32_t value) { return value > 0 ? 1 : value < 0 ? -1 : 0; }

bool float_out_of_range(const Cell* c) { return !convert::in_int32_range(float_::get(c)); }

// Bytes are taken from the value's position. Fewer than four are not padded on the right, so 01 02
// gives 258. An empty rest, or a position past the tail, gives 0, and bytes after the fourth are
// ignored.
int32_t from_binary(const Cell* binary) {
    const SeriesBuffer* b = buffer_of(binary->w2);
    int64_t available = int64_t(b->tail) - int64_t(b->head) - int64_t(binary->w1);
    const uint8_t* p = at(b->head) + binary->w1;
    uint32_t v = 0;
    for (int64_t i = 0; i < available && i < 4; ++i) v = v << 8 | p[i];
    return static_cast<int32_t>(v);
}

int32_t from_issue(const Cell* issue) {
    return from_issue_text(issue, symbol::utf8(int32_t(issue->w2)));
}

int32_t from_issue_text(const Cell* issue, std::string_view name) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(name.data());
    const uint8_t* end = p + name.size();
    // Eight digits fill 32 bits exactly, so the accumulator below cannot lose high bits. The count
    // is in characters, not bytes.
    if (unicode::count_chars(p, end) > 8) fire(ErrorId::script_invalid_data, issue);
    uint32_t acc = 0;
    while (p < end) {
        int32_t cp;
        p = unicode::fast_decode_utf8_char(p, end, &cp);
        // The mask also keeps the index inside the 128-entry table, whatever the code point.
        uint32_t low = uint32_t(cp) & 0x7F;
        if (low < 32 || hex_digits[low] > 15) fire(ErrorId::script_invalid_data, issue);
        acc = acc * 16 + hex_digits[low];
    }
    // The bits are reinterpreted as signed, so FFFFFFFF becomes -1 and 80000000 becomes
    // -2147483648. An empty name gives 0.
    return static_cast<int32_t>(acc);
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

int32_t do_math_op(int32_t left, int32_t right, int32_t op, Cell* result) {
    int32_t r = 0;
    switch (op) {
        case OP_ADD:
        case OP_SUBTRACT:
        case OP_MULTIPLY: {
            bool overflow = op == OP_ADD        ? __builtin_add_overflow(left, right, &r)
                            : op == OP_SUBTRACT ? __builtin_sub_overflow(left, right, &r)
                                                : __builtin_mul_overflow(left, right, &r);
            // The float is computed afresh from the operands, because r holds only the wrapped
            // bits: 2147483647 + 1 gives 2147483648.0. Returning here keeps the store into word 2
            // below from damaging the new float!.
            if (overflow && result) {
                double a = left, b = right;
                float_::make_at(result, op == OP_ADD ? a + b : op == OP_SUBTRACT ? a - b : a * b);
                return 0;
            }
            break;
        }
        case OP_DIVIDE:
        case OP_REMAINDER:
            // Both checks must come before the operators: C++ leaves division by zero and
            // -2147483648 / -1 undefined, for % as well as for /.
            if (right == 0) fire(ErrorId::math_zero_divide);
            if (left == INT32_MIN && right == -1) fire(ErrorId::math_overflow);
            if (op == OP_REMAINDER) {
                // C++ remainder takes the sign of the left operand: -7 and 3 give -1.
                r = left % right;
            } else if (result && left % right != 0) {
                // With a result cell, 7 / 2 gives 3.5 as a float!, while 6 / 2 falls through to
                // the integer 3.
                float_::make_at(result, double(left) / double(right));
                return 0;
            } else {
                r = left / right;
            }
            break;
        case OP_OR: r = left | right; break;
        case OP_AND: r = left & right; break;
        case OP_XOR: r = left ^ right; break;
        default: runtime::quit(runtime::RT_NO_SWITCH, runtime::caller_address());
    }
    if (result) result->w2 = static_cast<uint32_t>(r);
    return r;
}

// The left cell doubles as the result cell. do_math_op changes its header only when the answer
// becomes a float!, so a left cell of another type that uses this path keeps its type.
void do_math(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    switch (type_of(*right)) {
        case TYPE_INTEGER:
        case TYPE_CHAR:
            do_math_op(get(left), get(right), op, left);
            return;
        case TYPE_FLOAT:
        case TYPE_PERCENT:
        case TYPE_TIME:
            float_::do_math(op);
            return;
        case TYPE_PAIR:
        case TYPE_POINT2D:
        case TYPE_POINT3D:
            pair::math_from_number(op);
            return;
        case TYPE_TUPLE:
            tuple::math_from_number(op);
            return;
        case TYPE_MONEY:
            money::do_math(op);
            return;
        case TYPE_DATE: date::integer_left_math(op); return;
        // The vector code returns a cell, which is copied into the result slot, where callers of
        // the math slots look for the answer.
        case TYPE_VECTOR: *left = *vector::do_math_scalar(op, right, left, true); return;
        default: {
            Cell type = datatype_cell(type_of(*right));
            fire(ErrorId::script_invalid_type, &type);
        }
    }
}

// Each set bit of the exponent multiplies in the current square. For 3 to the 5th (binary 101):
// result 3, base 9, base 81, result 243. An exponent of 0 gives 1, even for base 0.
int32_t int_power(int32_t base, int32_t exponent) {
    int32_t result = 1;
    while (exponent != 0) {
        if (exponent & 1)
            if (__builtin_mul_overflow(result, base, &result)) throw_code(THROW_INT_POWER);
        // Shifted as unsigned so that zeros enter from the left and the loop ends even for a
        // negative exponent.
        exponent = int32_t(uint32_t(exponent) >> 1);
        // The base is squared only while exponent bits remain. Without that test 46341 to the
        // power 1 would throw, since its unneeded square exceeds 2147483647.
        if (exponent > 0 && __builtin_mul_overflow(base, base, &base))
            throw_code(THROW_INT_POWER);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Action slots

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    // Only make accepts logic!, giving 1 or 0. The same value passed straight to `to` is refused
    // with bad-to-arg.
    if (type_of(*spec) == TYPE_LOGIC) {
        *proto = Cell{TYPE_INTEGER, 0, spec->w1 ? 1u : 0u, 0};
        return proto;
    }
    return to(proto, spec, type);
}

// An integer! spec is returned as it is and proto stays untouched, so callers must use the
// returned cell. In the other cases the value is worked out before proto is written.
Cell* to(Cell* proto, Cell* spec, int32_t type) {
    int32_t v = 0;
    switch (type_of(*spec)) {
        case TYPE_INTEGER: return spec;
        case TYPE_CHAR: v = get(spec); break;
        case TYPE_FLOAT:
        case TYPE_PERCENT:
            if (!convert::to_int32(float_::get(spec), v)) {
                Cell t = datatype_cell(TYPE_INTEGER);
                fire(ErrorId::script_type_limit, &t);
            }
            break;
        case TYPE_TIME:
            // Seconds rounded half up; out of range is refused as for a float.
            if (!convert::to_int32(float_::get(spec) + 0.5, v)) {
                Cell t = datatype_cell(TYPE_INTEGER);
                fire(ErrorId::script_type_limit, &t);
            }
            break;
        case TYPE_BINARY: v = from_binary(spec); break;
        case TYPE_DATE: v = date::to_epoch(spec); break;
        case TYPE_ISSUE: v = from_issue(spec); break;
        case TYPE_MONEY: v = money::to_integer(spec); break;
        default:
            if (!string_family(type_of(*spec))) bad_to_arg(spec);
            v = from_text(spec);
            break;
    }
    *proto = Cell{TYPE_INTEGER, 0, static_cast<uint32_t>(v), 0};
    return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    Decimal d = to_decimal(get(value));
    string::append_cstring(buffer, d.text);
    // The budget falls by the characters written, sign included, and may go below zero. The text
    // itself is not cut.
    return budget - int32_t(d.length);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    return form(value, buffer, part, budget);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    uint32_t t2 = type_of(*value2);
    // Operations 2 and 12 demand the same type: any right operand that is not integer! counts as
    // different, so 1 and 1.0 do not match there.
    if ((op == 2 || op == 12) && t2 != TYPE_INTEGER) return 1;
    switch (t2) {
        case TYPE_INTEGER:
        case TYPE_CHAR:
            return compare_values(get(value1), get(value2));
        case TYPE_FLOAT:
        case TYPE_PERCENT:
        case TYPE_TIME: {
            // The float comparison reads value 1's payload as a double; the header stays
            // integer! so that type-sensitive operators still see an integer. A local copy keeps
            // the caller's cell intact.
            Cell as_float = *value1;
            float_::set_double(&as_float, double(get(value1)));
            return float_::compare(&as_float, value2, op);
        }
        case TYPE_MONEY: {
            // The stack top is saved and put back so that nothing pushed while converting the left
            // value stays behind. The answer is a plain integer, so it survives the reset.
            Cell* base = stack::top;
            const int32_t r = money::compare(money::from_integer(get(value1)), value2, op);
            stack::top = base;
            return r;
        }
        default:
            // -2 says that the two types cannot be compared.
            return -2;
    }
}

// Only word 2 is rewritten, so the cell's header stays as it was. -2147483648 raises math
// overflow.
void absolute() {
    Cell* v = stack::arguments;
    v->w2 = static_cast<uint32_t>(abs_checked(get(v)));
}

void add() { do_math(OP_ADD); }
void divide() { do_math(OP_DIVIDE); }
void multiply() { do_math(OP_MULTIPLY); }
void remainder() { do_math(OP_REMAINDER); }
void subtract() { do_math(OP_SUBTRACT); }
void and_() { do_math(OP_AND); }
void or_() { do_math(OP_OR); }
void xor_() { do_math(OP_XOR); }

// /only is ignored. char! takes this slot too: only the code point changes, never the header.
void random(Cell* value, bool seed, bool secure, bool) {
    if (seed) {
        // Seeding uses the raw word and leaves unset! in the cell, not a number.
        random::seed(value->w2);
        *value = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    // Zero stays zero and uses up no draw.
    if (get(value) != 0) value->w2 = static_cast<uint32_t>(random::int_(secure, get(value)));
}

void negate(Cell* value) {
    // -2147483648 has no positive counterpart in 32 bits, so it must be refused before the minus
    // sign is applied.
    if (get(value) == INT32_MIN) fire(ErrorId::math_overflow);
    value->w2 = static_cast<uint32_t>(-get(value));
}

// Tries exact integer powering first and falls back to floats for a float! exponent, a negative
// one, or a result beyond 32 bits: 2 to the 31st comes out as a float!.
void power() {
    Cell* base = stack::arguments;
    Cell* exponent = base + 1;
    uint32_t t = type_of(*exponent);
    if (t != TYPE_INTEGER && t != TYPE_FLOAT) expect_arg(exponent);
    if (t == TYPE_INTEGER && get(exponent) >= 0) {
        int32_t result = 0;
        // int_power works on copies of the operands, so the base cell is still intact for the
        // float path if it throws part way.
        uint32_t code = catch_region(THROW_INT_POWER, [&] {
            result = int_power(get(base), get(exponent));
        });
        if (code == 0) {
            base->w2 = static_cast<uint32_t>(result);
            return;
        }
        // Only the overflow throw belongs to this function, so any other code is passed on. The
        // overflow code is cleared because it has been dealt with and must not look like a pending
        // throw.
        if (code != THROW_INT_POWER) re_throw();
        runtime::thrown = 0;
    }
    float_::make_at(base, double(get(base)));
    float_::power();
}

// Without a scale an integer is already round and comes back unchanged. With an integer! scale the
// work is done on the magnitude and the sign is put back at the end. A money! scale is refused,
// and any other type turns the value into a float! and uses the float rounding.
void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor,
           bool ceiling, bool half_ceiling) {
    bool scaled = present(to);
    if (scaled && type_of(*to) == TYPE_MONEY) {
        Cell name = stack::running_function_name();
        Cell type = datatype_cell(TYPE_MONEY);
        fire(ErrorId::script_not_related, &name, &type);
    }
    const int32_t n = get(value);
    if (n == INT32_MIN) return;
    if (scaled && type_of(*to) != TYPE_INTEGER) {
        float_::make_at(value, double(n));
        float_::round(value, to, even, down, half_down, floor, ceiling, half_ceiling);
        return;
    }
    // A negative scale counts by its magnitude, and a zero scale leaves the value alone. 64-bit
    // arithmetic keeps a + d below from wrapping.
    const int64_t s = scaled ? abs_checked(get(to)) : 1;
    if (s == 0) return;
    const int64_t a = n < 0 ? -int64_t(n) : n;
    const int64_t r = a % s;
    if (r == 0) return;
    // r is the distance down to the nearer multiple towards zero and d the distance up to the next
    // one. For 17 to scale 5: r is 2, d is 3, and the candidates are 15 and 20.
    const int64_t d = s - r;
    const int64_t sign = n < 0 ? -1 : 1;
    // The multiple away from zero may lie outside the range, so it is checked before it is used;
    // the one towards zero, a - r, cannot.
    auto up_tested = [&] {
        if (a + d > INT32_MAX) fire(ErrorId::math_overflow);
        return a + d;
    };
    int64_t result;
    // The first flag that matches in this order wins. down, floor and ceiling settle the direction
    // outright; the even, half_down and half_ceiling flags matter only when r equals d.
    if (down) {
        result = sign * (a - r);
    } else if (floor) {
        int64_t up = up_tested();
        result = n > 0 ? a - r : -up;
    } else if (ceiling) {
        int64_t up = up_tested();
        result = n < 0 ? -(a - r) : up;
    } else if (r < d) {
        result = sign * (a - r);
    } else if (r > d) {
        result = sign * up_tested();
    } else if (even) {
        // Picks the multiple with an even quotient: to scale 10, 15 has quotient 1 and goes up to
        // 20, while 25 has quotient 2 and goes down to 20.
        result = (a / s) % 2 == 0 ? sign * (a - r) : sign * up_tested();
    } else if (half_down) {
        result = sign * (a - r);
    } else if (half_ceiling) {
        int64_t up = up_tested();
        // Ties go towards positive infinity: to scale 10, 15 gives 20 and -15 gives -10.
        result = n < 0 ? -(a - r) : up;
    } else {
        // By default ties go away from zero: to scale 10, -15 gives -20.
        result = sign * up_tested();
    }
    value->w2 = static_cast<uint32_t>(static_cast<int32_t>(result));
}

bool even_q(Cell* value) { return (value->w2 & 1) == 0; }
// Testing the low bit also works for negative values, where value % 2 == 1 would fail: -3 % 2 is
// -1.
bool odd_q(Cell* value) { return (value->w2 & 1) != 0; }

Cell* complement(Cell* value) {
    // Flipping all bits equals -value - 1, so 5 becomes -6.
    value->w2 = ~value->w2;
    return value;
}

void init() {
    datatype::register_(TYPE_INTEGER, 0, "integer!",
                        Actions{.make = make,
                                .random = random,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .compare = compare,
                                .absolute = absolute,
                                .add = add,
                                .divide = divide,
                                .multiply = multiply,
                                .negate = negate,
                                .power = power,
                                .remainder = remainder,
                                .round = round,
                                .subtract = subtract,
                                .even_q = even_q,
                                .odd_q = odd_q,
                                .and_ = and_,
                                .complement = complement,
                                .or_ = or_,
                                .xor_ = xor_});
}

}  // namespace zem::integer
