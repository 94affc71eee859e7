/*
 * Carries out the natives that compute on values already on the stack: set operations, sign and
 * zero tests, trigonometry and logarithms, max and min, base-N and percent text, word and block
 * utilities. An entry reads its operands at stack::arguments and finds its refinements through an
 * array of argument offsets, where -1 means not given. It answers either through result, which
 * hands a cell to the stack, or by changing argument 0 in place and calling stack::keep_first.
 * Types that the code cannot handle end in fire with a script error. init_data puts the entries
 * into the shared natives table, which has to happen before they can be reached by index.
 */
#include "evaluator/natives_data.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "datatypes/binary.hpp"
#include "datatypes/bitset.hpp"
#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/date.hpp"
#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/map.hpp"
#include "datatypes/money.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_find.hpp"
#include "datatypes/string_like.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/unset.hpp"
#include "datatypes/word.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/natives_table.hpp"
#include "runtime/case.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"

namespace zem::natives {

namespace {

// tangent_ compares its angle with PI / 2 by exact equality, so changing these digits also changes
// which angle counts as infinite.
constexpr double PI = 3.141592653589793;

inline Cell* arg(int32_t n) { return stack::arguments + n; }
// An entry of r is the offset of the refinement's argument from stack::arguments, or -1 when it
// was not given. A refinement without an argument of its own is only tested here; ref_arg turns
// the offset of the others into a cell, or nullptr.
inline bool given(const int32_t* r, int i) { return r[i] != -1; }
inline Cell* ref_arg(const int32_t* r, int i) { return given(r, i) ? arg(r[i]) : nullptr; }
inline Cell datatype_of(uint32_t t) { return Cell{TYPE_DATATYPE, t, 0, 0}; }
inline void result(const Cell& v) { stack::set_result(&v); }
inline void logic_result(bool b) { result(Cell{TYPE_LOGIC, b ? 1u : 0u, 0, 0}); }

// A type the native's own code does not handle: the same error as a failed argument check.
[[noreturn]] void fire_expect_arg(int32_t n) {
    const Cell name = stack::running_function_name();
    // The type is read from the slot at this moment, so a native has to call this before it
    // overwrites argument n, or the error would name the wrong type.
    const Cell datatype = datatype_of(type_of(*arg(n)));
    const Cell word = error::get_call_argument(n);
    fire(ErrorId::script_expect_arg, &name, &datatype, &word);
}

[[noreturn]] void type_limit_integer() {
    const Cell t = datatype_of(TYPE_INTEGER);
    fire(ErrorId::script_type_limit, &t);
}

// The types whose cell is read as a double through float_::get. Money is not among them and goes
// through the money functions.
bool float_kind(uint32_t t) { return t == TYPE_FLOAT || t == TYPE_PERCENT || t == TYPE_TIME; }

// --- Set operations ---------------------------------------------------------------------------

void set_op(const int32_t* refs, int32_t op) {
    Cell* set1 = arg(0);
    const uint32_t t1 = type_of(*set1);
    // unique has a single set, so argument 1 is looked at only for the other operations.
    if (op != block::SET_UNIQUE) {
        const uint32_t t2 = type_of(*arg(1));
        // block! and hash! may be mixed freely. Any other pair has to match exactly: a string!
        // with a block! raises expect-val naming both types.
        const bool blocks = (t1 == TYPE_BLOCK || t1 == TYPE_HASH) && (t2 == TYPE_BLOCK || t2 == TYPE_HASH);
        if (!blocks && t1 != t2) {
            const Cell d1 = datatype_of(t1), d2 = datatype_of(t2);
            fire(ErrorId::script_expect_val, &d1, &d2);
        }
    }
    const bool case_ = given(refs, 0);
    Cell* skip = ref_arg(refs, 1);
    switch (t1) {
        // hash! shares the block engine, which already answers a hash! when either side is one.
        case TYPE_BLOCK: case TYPE_HASH: block::do_set_op(case_, skip, op); break;
        case TYPE_STRING: string::do_set_op(case_, skip, op); break;
        case TYPE_BITSET: bitset::do_bitwise(op); break;
        case TYPE_TYPESET: typeset::do_bitwise(op); break;
        case TYPE_DATE:
            // Only the difference of two dates means something: the time between them.
            if (op != block::SET_DIFFERENCE) fire_expect_arg(0);
            date::difference(set1, arg(1));
            break;
        default: fire_expect_arg(0);
    }
    stack::keep_first();
}

// --- Predicates ---------------------------------------------------------------------------------

// -1, 0 or 1 for the number at argument 0 (NaN gives 0); script expect-arg for other types.
int32_t sign_of_number(bool chars) {
    const Cell* v = arg(0);
    const uint32_t t = type_of(*v);
    if (t == TYPE_INTEGER || (chars && t == TYPE_CHAR)) {
        // w2 holds the integer as unsigned bits; the cast brings the sign back. The two
        // comparisons then give 1 - 0, 0 - 1 or 0 - 0.
        const int32_t i = int32_t(v->w2);
        return (i > 0) - (i < 0);
    }
    if (float_kind(t)) {
        const double d = float_::get(v);
        // Both comparisons are false for NaN, which is how it ends up as 0: neither positive? nor
        // negative? holds for it.
        return d > 0.0 ? 1 : d < 0.0 ? -1 : 0;
    }
    if (t == TYPE_MONEY) return money::sign(v);
    fire_expect_arg(0);
}

bool nan_arg() {
    const Cell* v = arg(0);
    return float_kind(type_of(*v)) && std::isnan(float_::get(v));
}

// --- Math -------------------------------------------------------------------------------------

// The argument as a float! in place: an integer converted, a percent retyped.
double arg_to_float(Cell* c) {
    // c must point into the argument area, since the error case derives the argument number from
    // its distance to stack::arguments. The slot itself is rewritten, so the original integer or
    // percent is gone afterwards.
    switch (type_of(*c)) {
        case TYPE_INTEGER: float_::make_at(c, double(int32_t(c->w2))); break;
        case TYPE_PERCENT: c->header = TYPE_FLOAT; break;
        case TYPE_FLOAT: break;
        default: fire_expect_arg(int32_t(c - stack::arguments));
    }
    return float_::get(c);
}

void float_result(double d) {
    // Overwrites argument 0, so the operands must have been read before the call; the callers pass
    // an already computed double.
    float_::make_at(arg(0), d);
    stack::keep_first();
}

// Without refinement 0 the angle is in degrees and is converted according to the function's mode;
// with it the argument is taken as radians unchanged.
double trig_angle(const int32_t* refs, int32_t mode) {
    const double a = arg_to_float(arg(0));
    return given(refs, 0) ? a : math::degrees_to_radians(a, mode);
}

// Sine and cosine of angles where the true value is 0 come out as tiny residues.
double flush(double d) { return std::fabs(d) < 2.220446049250313e-16 ? 0.0 : d; }

// The inverse functions yield radians, turned into degrees unless refinement 0 is given: arcsine
// of 1 is 1.5707963 and becomes 90. An argument outside the domain, such as 2, gives NaN, which
// passes through as the answer.
void arc_trig(const int32_t* refs, double (*f)(double)) {
    double r = f(arg_to_float(arg(0)));
    if (!given(refs, 0)) r = r * 180.0 / PI;
    float_result(r);
}

// --- max and min ------------------------------------------------------------------------------

bool composite(uint32_t t) {
    return t == TYPE_PAIR || t == TYPE_POINT2D || t == TYPE_POINT3D || t == TYPE_TUPLE;
}

// Whether component c is to be replaced by the other value's component o.
template <typename T>
bool replaces(bool max, T c, T o) {
    // The comparisons are strict, so equal components stay as they are, and a NaN on either side
    // answers false.
    return max ? c < o : c > o;
}

// The points' rule: a NaN in the other value always wins.
void point_components(bool max, Cell* p, const float* other) {
    const int n = type_of(*p) == TYPE_POINT3D ? 3 : 2;
    for (int i = 0; i < n; i++) {
        const float c = point::get(p, i);
        // replaces is false for NaN, hence the separate test. A NaN already in the component stays
        // for the same reason, so NaN wins from either side: the max of (1, NaN) and (5, 2) is (5,
        // NaN).
        if (std::isnan(other[i]) || replaces(max, c, other[i])) point::set(p, i, other[i]);
    }
}

// Both coordinates are read before the call writes the cell, so converting in place works. A
// 32-bit float holds 24 significant bits, so coordinates beyond 16777216 may be rounded.
void pair_to_point(Cell* c) { point::make_at_2d(c, float(pair::x(c)), float(pair::y(c))); }

// A float as an integer for the pair and tuple rules.
int32_t whole_scalar(const Cell* c) {
    if (type_of(*c) == TYPE_INTEGER) return integer::get(c);
    int32_t n;
    // Truncates toward zero, 15.9 to 15 and -2.5 to -2. A value that does not convert raises
    // type-limit instead of wrapping.
    if (!convert::to_int32(std::trunc(float_::get(c)), n)) type_limit_integer();
    return n;
}

// A composite against a scalar or a value of its own kind changes component by component, the
// composite first whatever the order of the arguments. False when no such rule applies.
bool composite_rule(bool max) {
    Cell* v1 = arg(0);
    Cell* v2 = arg(1);
    auto scalar = [](uint32_t t) { return t == TYPE_INTEGER || t == TYPE_FLOAT; };
    // Swapping the slots themselves puts the composite in argument 0, where the answer is built
    // and where keep_first picks it up. A swapped pair never reaches a false return, because every
    // composite accepts a scalar, so on false both arguments are still as the caller passed them.
    if (composite(type_of(*v2)) && scalar(type_of(*v1))) std::swap(*v1, *v2);
    const uint32_t t1 = type_of(*v1), t2 = type_of(*v2);
    switch (t1) {
        case TYPE_PAIR:
            if (t2 == TYPE_FLOAT) {
                const double d = float_::get(v2);
                int32_t n;
                // A float that fits is truncated and rewritten as an integer!, so the integer rule
                // below handles it: the max of 3x8 and 5.7 uses 5 and gives 5x8. NaN, infinities
                // and larger floats take the other branch, as a pair could not hold them.
                if (std::isfinite(d) && convert::to_int32(std::trunc(d), n)) {
                    *v2 = Cell{TYPE_INTEGER, 0, uint32_t(n), 0};
                } else {
                    // Beyond the integers: both become points.
                    pair_to_point(v1);
                    const float f[2] = {float(d), float(d)};
                    point_components(max, v1, f);
                    return true;
                }
            }
            // The type is read again from the cell because the float case above may have just
            // turned it into an integer!, while t2 still says float.
            if (type_of(*v2) == TYPE_INTEGER || type_of(*v2) == TYPE_PAIR) {
                const bool pair2 = type_of(*v2) == TYPE_PAIR;
                // A scalar stands for both coordinates, so each one is compared with the same
                // number.
                const int32_t ox = pair2 ? pair::x(v2) : integer::get(v2);
                const int32_t oy = pair2 ? pair::y(v2) : integer::get(v2);
                const int32_t x = replaces(max, pair::x(v1), ox) ? ox : pair::x(v1);
                const int32_t y = replaces(max, pair::y(v1), oy) ? oy : pair::y(v1);
                pair::make_at(v1, x, y);
                return true;
            }
            // This test precedes the conversion so that a pair against an unsupported type is
            // still a pair when max_min falls back to the general comparison.
            if (t2 != TYPE_POINT2D) return false;
            pair_to_point(v1);
            [[fallthrough]];
        case TYPE_POINT2D:
        case TYPE_POINT3D: {
            // Read again, since a pair arriving from the case above has become a 2D point and t1
            // is out of date.
            const uint32_t t = type_of(*v1);
            float other[3];
            if (scalar(t2)) {
                const float f = float(t2 == TYPE_INTEGER ? double(integer::get(v2)) : float_::get(v2));
                other[0] = other[1] = other[2] = f;
            } else if (t == TYPE_POINT2D && t2 == TYPE_PAIR) {
                other[0] = float(pair::x(v2));
                other[1] = float(pair::y(v2));
            } else if (t2 == t) {
                // All three entries are filled, but point_components looks at only two for a 2D
                // point.
                for (int i = 0; i < 3; i++) other[i] = point::get(v2, i);
            } else {
                // Mixing 2D and 3D, or a 3D point with a pair, has no component rule and is left
                // to the general comparison.
                return false;
            }
            point_components(max, v1, other);
            return true;
        }
        case TYPE_TUPLE: {
            uint8_t* b = tuple::bytes(v1);
            const int32_t n = tuple::length(v1);
            if (scalar(t2)) {
                // Clamping before the cast keeps the scalar from wrapping into a byte: 300 counts
                // as 255, not 44, and -5 as 0. So the min of 10.20.30 and 15.9 is 10.15.15.
                const uint8_t o = uint8_t(std::clamp(whole_scalar(v2), 0, 255));
                for (int32_t i = 0; i < n; i++)
                    if (replaces(max, b[i], o)) b[i] = o;
                return true;
            }
            // Tuples are compared byte by byte only when their lengths match; otherwise the
            // general comparison picks one of them whole.
            if (t2 != TYPE_TUPLE || tuple::length(v2) != n) return false;
            const uint8_t* o = tuple::bytes(v2);
            for (int32_t i = 0; i < n; i++)
                if (replaces(max, b[i], o[i])) b[i] = o[i];
            return true;
        }
        default: return false;
    }
}

// Tries three rules in order: a NaN against a number, then the component rules, then the general
// comparison of whole values. The NaN test has to come first because an ordered comparison with
// NaN is false and the outcome would depend on the order of the arguments.
void max_min(bool max) {
    Cell* v1 = arg(0);
    Cell* v2 = arg(1);
    const uint32_t t1 = type_of(*v1), t2 = type_of(*v2);
    auto numeric = [](uint32_t t) { return t == TYPE_INTEGER || t == TYPE_FLOAT || t == TYPE_PERCENT; };
    auto nan = [](const Cell* c) {
        const uint32_t t = type_of(*c);
        return (t == TYPE_FLOAT || t == TYPE_PERCENT) && std::isnan(float_::get(c));
    };
    // A NaN wins whichever argument it is in. The other value has to be an integer, float or
    // percent: a NaN against a pair or point goes on to composite_rule, which spreads it over the
    // components.
    if (nan(v1) && numeric(t2)) {
        stack::keep_first();
        return;
    }
    if (nan(v2) && numeric(t1)) {
        result(*v2);
        return;
    }
    if (composite_rule(max)) {
        stack::keep_first();
        return;
    }
    // lesser means that the first value is below the second. When it is false because the two are
    // equal, max keeps the first and min takes the second, which shows if they differ in type.
    const bool lesser = block::compare_values(v1, v2, actions::LESSER);
    if (max ? lesser : !lesser) result(*v2);
    stack::keep_first();
}

// --- Base-N text ------------------------------------------------------------------------------

int32_t base_arg(const int32_t* refs) {
    const Cell* b = ref_arg(refs, 0);
    return b ? integer::get(b) : 64;
}

// --- Word and block utilities -----------------------------------------------------------------

inline Cell* cells(const Cell* b) { return at<Cell>(buffer_of(b->w2)->head); }
// Counts from the head of the buffer and not from the value's own index in w1, so callers compare
// w1 with it to see whether anything is left.
inline uint32_t cell_count(const Cell* b) {
    const SeriesBuffer* s = buffer_of(b->w2);
    return (s->tail - s->head) / sizeof(Cell);
}

// The path types are tested as a range, so they must stay contiguous in the type numbering. hash!
// is not included: the new-line natives add it themselves, and as_ refuses it.
bool block_class(uint32_t t) {
    return t == TYPE_BLOCK || t == TYPE_PAREN || (t >= TYPE_PATH && t <= TYPE_GET_PATH);
}

}  // namespace

// --- Entries ----------------------------------------------------------------------------------

namespace {

void union_(bool, const int32_t* r) { set_op(r, block::SET_UNION); }
void intersect_(bool, const int32_t* r) { set_op(r, block::SET_INTERSECT); }
void unique_(bool, const int32_t* r) { set_op(r, block::SET_UNIQUE); }
void difference_(bool, const int32_t* r) { set_op(r, block::SET_DIFFERENCE); }
void exclude_(bool, const int32_t* r) { set_op(r, block::SET_EXCLUDE); }

void complement_q(bool, const int32_t*) {
    if (type_of(*arg(0)) != TYPE_BITSET) fire_expect_arg(0);
    logic_result(bitset::complemented(arg(0)));
}

void dehex_(bool, const int32_t*) {
    Cell* text = arg(0);
    if (!series::any_string(type_of(*text))) fire_expect_arg(0);
    // The output cell is pushed above the text, so both are on the stack while the decoder works.
    // The text's length is enough room to start with, since decoding %41 to A only shortens it.
    Cell* out = stack::push_reserve();
    string::make_at(out, string::length_from_head(text));
    url::decode_percent(text, out);
    result(*out);
}

void enhex_(bool, const int32_t*) {
    Cell* text = arg(0);
    const uint32_t t = type_of(*text);
    if (!series::any_string(t)) fire_expect_arg(0);
    Cell* out = stack::push_reserve();
    string::make_at(out, string::length_from_head(text));
    // Only string! itself is encoded strictly; the other string types use the lenient mode.
    url::encode_percent(text, out, t == TYPE_STRING ? url::STRICT : url::LENIENT);
    result(*out);
}

void negative_q(bool, const int32_t*) {
    logic_result(sign_of_number(false) < 0);
}

void positive_q(bool, const int32_t*) {
    logic_result(sign_of_number(false) > 0);
}

void sign_q(bool, const int32_t*) {
    const int32_t s = sign_of_number(false);
    result(Cell{TYPE_INTEGER, 0, uint32_t(s), 0});
}

// Unlike the sign tests, a type with no notion of zero answers false here and raises no error.
void zero_q(bool, const int32_t*) {
    const Cell* v = arg(0);
    bool zero = false;
    switch (type_of(*v)) {
        case TYPE_INTEGER: case TYPE_CHAR: zero = v->w2 == 0; break;
        case TYPE_FLOAT: case TYPE_PERCENT: case TYPE_TIME: zero = float_::get(v) == 0.0; break;
        case TYPE_MONEY: zero = money::sign(v) == 0; break;
        case TYPE_PAIR: zero = v->w2 == 0 && v->w3 == 0; break;
        case TYPE_POINT2D: case TYPE_POINT3D: {
            const int n = type_of(*v) == TYPE_POINT2D ? 2 : 3;
            const uint32_t words[3] = {v->w1, v->w2, v->w3};
            zero = true;
            // The words are compared as floats and not as bits, so -0.0 counts as zero too. A 2D
            // point uses only w1 and w2.
            for (int i = 0; i < n; i++) zero = zero && std::bit_cast<float>(words[i]) == 0.0f;
            break;
        }
        case TYPE_TUPLE: zero = tuple::zero_q(v); break;
        default: break;
    }
    logic_result(zero);
}

void nan_q(bool, const int32_t*) {
    const uint32_t t = type_of(*arg(0));
    // An integer! is accepted and answers false; money! and other types raise expect-arg.
    if (t != TYPE_INTEGER && !float_kind(t)) fire_expect_arg(0);
    logic_result(nan_arg());
}

void max_(bool, const int32_t*) { max_min(true); }
void min_(bool, const int32_t*) { max_min(false); }

void shift_(bool, const int32_t* refs) {
    if (type_of(*arg(0)) != TYPE_INTEGER) fire_expect_arg(0);
    if (type_of(*arg(1)) != TYPE_INTEGER) fire_expect_arg(1);
    const int32_t data = integer::get(arg(0));
    int32_t bits = integer::get(arg(1));
    // A negative count shifts by nothing; it does not shift the other way. Counts above 31 are
    // answered separately below, because C++ leaves shifting a 32-bit value by 32 or more
    // undefined. Refinement 0 shifts left, refinement 1 shifts right filling with zeros, and
    // neither keeps the sign: -8 by 1 gives -4, but 2147483644 with zero fill.
    if (bits < 0) bits = 0;
    int32_t r;
    if (given(refs, 0))
        r = bits > 31 ? 0 : int32_t(uint32_t(data) << bits);
    else if (given(refs, 1))
        r = bits > 31 ? 0 : int32_t(uint32_t(data) >> bits);
    else
        r = bits > 31 ? (data < 0 ? -1 : 0) : data >> bits;
    result(Cell{TYPE_INTEGER, 0, uint32_t(r), 0});
}

void to_hex(bool, const int32_t* refs) {
    if (type_of(*arg(0)) != TYPE_INTEGER) fire_expect_arg(0);
    std::string digits = string::int_to_hex(integer::get(arg(0)), false);
    if (const Cell* size = ref_arg(refs, 0)) {
        const int32_t n = integer::get(size);
        if (n <= 0) fire(ErrorId::script_invalid_arg, size);
        // Keeps the last n digits and counts on int_to_hex giving eight: with size 2, 000000FF
        // loses its first six and leaves FF, and higher digits are dropped without an error. A
        // size of 8 or more changes nothing.
        if (n < 8) digits = digits.substr(size_t(8 - n));
    }
    // An issue! is a word cell of its own type, bound to the global context with no slot index.
    Cell* out = arg(0);
    // make_at writes a complete word cell, so the type and the index must be set after it.
    word::make_at(symbol::make(digits.c_str()), out);
    out->header = TYPE_ISSUE;
    out->w3 = word::NO_INDEX;
    stack::keep_first();
}

// flush zeroes tiny results, which helps at angles such as the cosine of PI / 2, where the library
// gives about 6e-17. It also means that the sine of a truly tiny angle, such as 1e-17 radians, is
// 0.
void sine_(bool, const int32_t* r) { float_result(flush(std::sin(trig_angle(r, math::SINE)))); }
void cosine_(bool, const int32_t* r) { float_result(flush(std::cos(trig_angle(r, math::COSINE)))); }

void tangent_(bool, const int32_t* r) {
    const double a = trig_angle(r, math::TANGENT);
    // No double equals pi / 2 exactly, so std::tan would return a huge finite number here. Only
    // this one double and its negative are caught; neighbouring angles still give large finite
    // results.
    if (a == PI / 2)
        float_result(float_::INF);
    else if (a == PI / -2)
        float_result(float_::NEG_INF);
    else
        float_result(std::tan(a));
}

void arcsine_(bool, const int32_t* r) { arc_trig(r, [](double d) { return std::asin(d); }); }
void arccosine_(bool, const int32_t* r) { arc_trig(r, [](double d) { return std::acos(d); }); }
void arctangent_(bool, const int32_t* r) { arc_trig(r, [](double d) { return std::atan(d); }); }

void arctangent2_(bool, const int32_t* refs) {
    // The first argument is y and the second x, as std::atan2 expects. The signs of both choose
    // the quadrant: y = 1 and x = -1 give 135 degrees, where an arctangent of the quotient would
    // give -45.
    const double y = arg_to_float(arg(0));
    const double x = arg_to_float(arg(1));
    double r = std::atan2(y, x);
    if (!given(refs, 0)) r = r * 180.0 / PI;
    float_result(r);
}

// No domain checks: the math library's infinities and NaNs are the answers.
void log_2(bool, const int32_t*) { float_result(std::log(arg_to_float(arg(0))) / 0.6931471805599453); }
void log_10(bool, const int32_t*) { float_result(std::log10(arg_to_float(arg(0)))); }
void log_e(bool, const int32_t*) { float_result(std::log(arg_to_float(arg(0)))); }
void exp_(bool, const int32_t*) { float_result(std::pow(2.718281828459045, arg_to_float(arg(0)))); }
void square_root(bool, const int32_t*) { float_result(std::sqrt(arg_to_float(arg(0)))); }

void construct_(bool, const int32_t* refs) {
    if (type_of(*arg(0)) != TYPE_BLOCK) fire_expect_arg(0);
    const Cell* proto = ref_arg(refs, 0);
    if (proto && type_of(*proto) != TYPE_OBJECT) fire_expect_arg(refs[0]);
    // Without a prototype object::construct receives none, not a null pointer. Refinement 1 has no
    // argument and is passed as a plain flag.
    Cell* made = object::construct(arg(0), proto ? proto : &none_value, given(refs, 1));
    result(*made);
}

void value_q(bool, const int32_t*) {
    const Cell* v = arg(0);
    const uint32_t t = type_of(*v);
    // A word is replaced by the value it refers to, and any other value is tested as it stands.
    // The range test relies on the word types being numbered contiguously.
    if (t >= TYPE_WORD && t <= TYPE_GET_WORD) v = word::get(v);
    logic_result(type_of(*v) != TYPE_UNSET);
}

void change_case(const int32_t* refs, bool upper) {
    const uint32_t t = type_of(*arg(0));
    if (t != TYPE_CHAR && !series::any_string(t)) fire_expect_arg(0);
    // ref_arg is nullptr without the refinement, so change_string gets either the limit cell or no
    // limit. The answer is argument 0 itself after the change, not a separate copy.
    case_::change_string(arg(0), ref_arg(refs, 0), upper);
    stack::keep_first();
}

void uppercase_(bool, const int32_t* r) { change_case(r, true); }
void lowercase_(bool, const int32_t* r) { change_case(r, false); }

// A coordinate as a 32-bit integer: a float truncated; NaN and infinities refused; a finite
// float beyond the range gives -2147483648, as the processor's truncation does.
int32_t pair_coordinate(int32_t n) {
    const Cell* c = arg(n);
    if (type_of(*c) == TYPE_INTEGER) return integer::get(c);
    if (type_of(*c) != TYPE_FLOAT) fire_expect_arg(n);
    const double d = float_::get(c);
    if (!std::isfinite(d)) fire(ErrorId::script_invalid_arg, c);
    return convert::to_int32_or_min(d);
}

// Returns the bits of a 32-bit float ready for a cell word. Doubles lose precision and integers
// beyond 16777216 may round, 16777217 becoming 16777216. NaN and infinities are accepted here,
// whereas pair_coordinate refuses them.
uint32_t point_coordinate(int32_t n) {
    const Cell* c = arg(n);
    float f;
    if (type_of(*c) == TYPE_INTEGER)
        f = float(integer::get(c));
    else if (type_of(*c) == TYPE_FLOAT)
        f = float(float_::get(c));
    else
        fire_expect_arg(n);
    return std::bit_cast<uint32_t>(f);
}

void as_pair(bool, const int32_t*) {
    const int32_t x = pair_coordinate(0), y = pair_coordinate(1);
    result(Cell{TYPE_PAIR, 0, uint32_t(x), uint32_t(y)});
}

void as_point2d(bool, const int32_t*) {
    const uint32_t x = point_coordinate(0), y = point_coordinate(1);
    result(Cell{TYPE_POINT2D, x, y, 0});
}

void as_point3d(bool, const int32_t*) {
    const uint32_t x = point_coordinate(0), y = point_coordinate(1), z = point_coordinate(2);
    result(Cell{TYPE_POINT3D, x, y, z});
}

void as_money(bool, const int32_t*) {
    if (type_of(*arg(0)) != TYPE_WORD) fire_expect_arg(0);
    const uint32_t t = type_of(*arg(1));
    if (t != TYPE_INTEGER && t != TYPE_FLOAT) fire_expect_arg(1);
    const int32_t index = money::currency_index(arg(0));
    if (index < 0) fire(ErrorId::script_bad_denom, arg(0));
    Cell* m = t == TYPE_INTEGER ? money::from_integer(integer::get(arg(1)))
                                : money::from_float(float_::get(arg(1)), false);
    // Writes the amount back with its own sign and digits and only the currency index replaced.
    money::store(m, money::negative_flag(m), index, money::amount(m));
    result(*m);
}

void extend_(bool, const int32_t* refs) {
    switch (type_of(*arg(0))) {
        case TYPE_OBJECT: fire(ErrorId::internal_not_done);
        case TYPE_MAP: {
            const Cell made = *map::extend_from_block(arg(0), arg(1), given(refs, 0));
            result(made);
            return;
        }
        default: fire_expect_arg(0);
    }
}

void debase_(bool, const int32_t* refs) {
    const int32_t base = base_arg(refs);
    // The copy keeps the text on the stack while argument 0 is set to none as the answer in
    // advance. The type check comes before that overwrite, so its error still sees the original
    // value.
    Cell* text = stack::push(arg(0));
    if (type_of(*text) != TYPE_STRING) fire_expect_arg(0);
    *arg(0) = none_value;
    const uint32_t count = string::length_from_head(text);
    const uint8_t* chars = string::zs_head(text);
    const uint32_t unit = string::unit_of_value(text);
    Off node;
    switch (base) {
        case 16: node = binary::decode_16(chars, count, unit); break;
        case 2: node = binary::decode_2(chars, count, unit); break;
        case 58: node = binary::decode_58(chars, count, unit); break;
        case 64: node = binary::decode_64(chars, count, unit); break;
        default: fire(ErrorId::script_invalid_arg, ref_arg(refs, 0));
    }
    // A zero node means that the decoder produced nothing, and the none stored earlier remains the
    // result instead of an error.
    if (node) *arg(0) = Cell{TYPE_BINARY, 0, node, 0};
    stack::keep_first();
}

void enbase_(bool, const int32_t* refs) {
    const int32_t base = base_arg(refs);
    Cell* value = arg(0);
    // The input is copied out of the heap first, so allocating the output cannot disturb it. A
    // string! is encoded by its UTF-8 bytes, so characters outside ASCII count as several.
    std::string bytes;
    if (type_of(*value) == TYPE_STRING)
        bytes = string::to_utf8(value);
    else if (type_of(*value) == TYPE_BINARY)
        bytes.assign(reinterpret_cast<const char*>(binary::zs_head(value)), binary::zs_length(value));
    else
        fire_expect_arg(0);
    if (base != 64 && base != 58 && base != 16 && base != 2)
        fire(ErrorId::script_invalid_arg, ref_arg(refs, 0));
    if (bytes.size() > size_t(INT32_MAX)) fire(ErrorId::script_too_long);
    const int32_t n = int32_t(bytes.size());
    int32_t capacity = 0;
    // The flag is sticky: either helper can set it and nothing clears it, so one test after the
    // whole formula is enough. The sizes computed after an overflow are meaningless and must not
    // reach the allocation.
    bool over = false;
    auto mul = [&](int32_t a, int32_t b) {
        int32_t r;
        over |= __builtin_mul_overflow(a, b, &r);
        return r;
    };
    auto add = [&](int32_t a, int32_t b) {
        int32_t r;
        over |= __builtin_add_overflow(a, b, &r);
        return r;
    };
    switch (base) {
        // The capacity covers the digits plus room for line breaks and padding. For 100 bytes it
        // is 132 + 1 + 6 + 5 = 144 in base 64, 200 in base 58, 200 + 3 + 32 = 235 in base 16 and
        // 800 + 24 + 4 = 828 in base 2.
        case 64: capacity = add(add(add(mul(n / 3, 4), mul(n % 3, 4) / 3), mul(n / 32, 2)), 5); break;
        case 58: capacity = mul(n, 2); break;
        case 16: capacity = add(add(mul(n, 2), n / 32), 32); break;
        default: capacity = add(add(mul(n, 8), mul(n / 8, 2)), 4); break;
    }
    if (over) fire(ErrorId::script_too_long);
    const Off node = memory::alloc_bytes(capacity);
    // The buffer and head pointers are taken only after the allocation. The encoders write without
    // being told the capacity, so the formulas above must change along with any change to their
    // line layout.
    SeriesBuffer* b = buffer_of(node);
    uint8_t* out = at<uint8_t>(b->head);
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    uint8_t* end;
    switch (base) {
        case 64: end = binary::encode_64(out, in, uint32_t(n)); break;
        case 58: end = binary::encode_58(out, in, uint32_t(n)); break;
        case 16: end = binary::encode_16(out, in, uint32_t(n)); break;
        default: end = binary::encode_2(out, in, uint32_t(n)); break;
    }
    // The encoder returns the position just after its last byte, and that becomes the tail; the
    // capacity is only an upper estimate of the length.
    b->tail = off_of(end);
    result(Cell{TYPE_STRING, 0, node, 0});
}

void unset_(bool, const int32_t*) {
    Cell* target = arg(0);
    if (type_of(*target) == TYPE_WORD) {
        word::set(target, &unset_value);
    } else if (type_of(*target) == TYPE_BLOCK) {
        // Assignments may run change handlers: each word is copied out before it is set.
        for (uint32_t i = target->w1; i < cell_count(target); i++) {
            Cell* w = stack::push(cells(target) + i);
            if (type_of(*w) == TYPE_WORD) word::set(w, &unset_value);
            stack::top = w;
        }
    } else {
        fire_expect_arg(0);
    }
    result(unset_value);
}

void new_line(bool, const int32_t* refs) {
    Cell* position = arg(0);
    if (!block_class(type_of(*position)) && type_of(*position) != TYPE_HASH) fire_expect_arg(0);
    // Only a false logic! switches the marker off; any other value, even none, counts as on.
    const bool on = type_of(*arg(1)) != TYPE_LOGIC || arg(1)->w1 != 0;
    int32_t period = 0;
    // A period given explicitly takes precedence over refinement 0, which stands for a period of
    // 1. With neither, the period stays 0 and only the cell at the current position is changed.
    // Zero or a negative period is refused, which also keeps the remainder below from dividing by
    // zero.
    if (const Cell* size = ref_arg(refs, 1)) {
        period = integer::get(size);
        if (period <= 0) fire(ErrorId::script_out_of_range, size);
    } else if (given(refs, 0)) {
        period = 1;
    }
    const uint32_t n = cell_count(position);
    auto mark = [](Cell* c, bool set) {
        if (set)
            c->header |= CELL_NEW_LINE;
        else
            c->header &= ~CELL_NEW_LINE;
    };
    if (period == 0) {
        if (position->w1 < n) mark(cells(position) + position->w1, on);
    } else {
        for (uint32_t i = position->w1; i < n; i++) {
            // Positions are counted from the value's index, not from the head. Every cell is
            // written, not just those on the period: with period 3 and on, cells 0, 3 and 6 are
            // marked and the others cleared; with off it is the reverse.
            const bool on_period = period == 1 || (i - position->w1) % uint32_t(period) == 0;
            mark(cells(position) + i, on_period == on);
        }
    }
    stack::keep_first();
}

void new_line_q(bool, const int32_t*) {
    const Cell* position = arg(0);
    if (!block_class(type_of(*position)) && type_of(*position) != TYPE_HASH) fire_expect_arg(0);
    const bool marked =
        position->w1 < cell_count(position) && (cells(position)[position->w1].header & CELL_NEW_LINE);
    logic_result(marked);
}

void context_q(bool, const int32_t*) {
    const Cell* w = arg(0);
    if (!word::any_word_type(type_of(*w))) fire_expect_arg(0);
    // A w1 of 0 means that the word has no context, and there is no owner to look up. An owner
    // that is neither an object nor a function is also answered with none.
    if (w->w1 == 0) return result(none_value);
    const Cell owner = *context::owner_of(w->w1);
    const uint32_t t = type_of(owner);
    result(t == TYPE_OBJECT || t == TYPE_FUNCTION ? owner : none_value);
}

void as_(bool, const int32_t*) {
    const Cell* type = arg(0);
    Cell* spec = arg(1);
    // The target may be given as a datatype! or as any example value, whose own type is then used.
    const uint32_t target = type_of(*type) == TYPE_DATATYPE ? type->w1 : type_of(*type);
    const uint32_t from = type_of(*spec);
    const bool same_class = (block_class(target) && block_class(from)) ||
                            (series::any_string(target) && series::any_string(from));
    if (!same_class) {
        const Cell d1 = datatype_of(from), d2 = datatype_of(target);
        fire(ErrorId::script_not_same_class, &d1, &d2);
    }
    // Only the cell is copied and retyped, not the series, so the result shares its content with
    // the argument: a change made through one shows in the other.
    Cell coerced = *spec;
    cell::set_type(&coerced, target);
    result(coerced);
}

struct Registration {
    uint32_t index;
    Entry entry;
};

// The index is what leaves the process (ZEMBIN stores natives by it): never renumber.
constexpr Registration registrations[] = {
    {41, union_},      {42, intersect_},   {43, unique_},      {44, difference_},
    {45, exclude_},    {46, complement_q}, {47, dehex_},       {48, enhex_},
    {49, negative_q},  {50, positive_q},   {51, max_},         {52, min_},
    {53, shift_},      {54, to_hex},       {55, sine_},        {56, cosine_},
    {57, tangent_},    {58, arcsine_},     {59, arccosine_},   {60, arctangent_},
    {61, arctangent2_}, {62, nan_q},       {63, log_2},        {64, log_10},
    {65, log_e},       {66, exp_},         {67, square_root},  {68, construct_},
    {69, value_q},     {71, uppercase_},   {72, lowercase_},   {73, as_pair},
    {74, as_point2d},  {75, as_point3d},   {76, as_money},     {83, extend_},
    {84, debase_},     {88, unset_},       {89, new_line},     {90, new_line_q},
    {91, enbase_},     {92, context_q},    {97, sign_q},       {98, as_},
    {100, zero_q},
};

}  // namespace

void init_data() {
    // Writes only the slots listed above; gaps such as 70 and 77 to 82 are left as they are.
    for (const Registration& r : registrations) table[r.index] = r.entry;
}

}  // namespace zem::natives
