/*
 * Computes on doubles held in cells, largely in place: the binary slots read two neighbouring
 * cells at stack::arguments and leave the result in the first. do_math picks the route from the
 * right operand's type, handing money, pairs, points, tuples and vectors to their own modules and
 * passing plain numbers through do_math_op. Texts for form are printed, checked for rounding
 * noise, given a short exponent and then an ending, in that order, while mold takes its text
 * straight from to_text. Comparison chooses tolerant, exact, bitwise or ordering tests by operator
 * code. init registers the slots, and cells keep their percent! or time! type where only the
 * double is replaced.
 */
#include "datatypes/float.hpp"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "datatypes/loader.hpp"
#include "datatypes/money.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/series.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/string.hpp"
#include "datatypes/vector.hpp"
#include "evaluator/random.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/float_text.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "scanner/scan_number.hpp"

namespace zem::float_ {

bool pretty_print = true;
bool full_support = false;

namespace {

// Wraps a type number as a datatype! value so that an error can carry it as an argument.
Cell datatype_cell(uint32_t type) { return Cell{TYPE_DATATYPE, type, 0, 0}; }

[[noreturn]] void fire_invalid_type(const Cell* value) {
    Cell type = datatype_cell(type_of(*value));
    fire(ErrorId::script_invalid_type, &type);
}

// The error carries the wanted type first and then the value that could not be converted.
[[noreturn]] void fire_bad_to_arg(uint32_t target, const Cell* spec) {
    Cell type = datatype_cell(target);
    fire(ErrorId::script_bad_to_arg, &type, spec);
}

// A refinement argument is present when its cell lies above the arguments base.
bool given(const Cell* refinement) { return refinement && refinement > stack::arguments; }

// Retypes a cell in place, keeping its flags, and stores the double.
void store(Cell* c, uint32_t type, double d) {
    cell::set_type(c, type);
    set_double(c, d);
}

// The types number_of can read. do_math tests the right operand with this before reading it,
// because number_of itself checks nothing and would take other cells' words as a double.
bool is_number(uint32_t type) {
    return type == TYPE_INTEGER || type == TYPE_CHAR || type == TYPE_FLOAT ||
           type == TYPE_PERCENT || type == TYPE_TIME;
}

// The double of an integer!, char!, float!, percent! or time! cell.
double number_of(const Cell* c) {
    // integer! and char! hold a signed 32-bit number in w2 alone; the other types spread a double
    // over w2 and w3.
    uint32_t t = type_of(*c);
    if (t == TYPE_INTEGER || t == TYPE_CHAR) return static_cast<int32_t>(c->w2);
    return get(c);
}

// Elements of a series value from its head index to the tail (0 when the index lies past it).
struct Span {
    // Null when count is 0, so test the count before reading through it.
    const uint8_t* first;
    uint32_t count;
    uint32_t unit;
};
Span span_of(const Cell* series) {
    const SeriesBuffer* b = buffer_of(series->w2);
    uint32_t unit = unit_of(b);
    // The sum is made in 64 bits so that a large index cannot wrap round. With head 100, tail 120
    // and unit 4, index 3 gives 112 and two elements; index 5 gives 120 and none.
    uint64_t from = uint64_t{b->head} + uint64_t{series->w1} * unit;
    uint32_t count = from < b->tail ? static_cast<uint32_t>((b->tail - from) / unit) : 0;
    return {count ? at<uint8_t>(static_cast<Off>(from)) : nullptr, count, unit};
}

// Up to the first 8 bytes, big-endian, as the bits of a double; fewer fill the low end.
double from_binary(const Cell* binary) {
    // The eight bytes 3F F0 00 00 00 00 00 00 give 1.0, but 3F F0 alone gives the bits 0x3FF0, a
    // tiny denormal. An empty binary gives 0.0.
    Span s = span_of(binary);
    uint64_t bits = 0;
    for (uint32_t i = 0; i < s.count && i < 8; ++i) bits = bits << 8 | s.first[i];
    return std::bit_cast<double>(bits);
}

// [mantissa exponent]: the mantissa times 10 to the exponent truncated toward zero. The
// truncation stays in doubles, so an exponent beyond any int32 still gives 0 or infinity.
double from_block(const Cell* block) {
    // Needs two cells from the head index on, since the copy below does not look at the count;
    // make checks that before calling.
    Span s = span_of(block);
    Cell values[2];
    std::memcpy(values, s.first, sizeof values);
    for (const Cell& v : values) {
        uint32_t t = type_of(v);
        // A percent!, char! or nested block is refused here, and the error shows the element
        // rather than the whole block.
        if (t != TYPE_INTEGER && t != TYPE_FLOAT) fire_bad_to_arg(TYPE_FLOAT, &v);
    }
    // [1.5 2.9] gives 1.5 * 10^2 = 150, and [2 -1.7] gives 2 * 10^-1 = 0.2.
    return number_of(&values[0]) * std::pow(10.0, std::trunc(number_of(&values[1])));
}

bool is_text(uint32_t t) {
    return t == TYPE_STRING || t == TYPE_FILE || t == TYPE_URL || t == TYPE_TAG ||
           t == TYPE_EMAIL || t == TYPE_REF;
}

// A percent! from text: the text loaded as one value, whose number is the fraction (so "50%"
// and "0.5" both give 50%, and "5" gives 500%).
double percent_from_text(const Cell* spec, uint32_t target) {
    Cell* base = stack::top;
    Cell* text = stack::push(spec);
    const Cell none{TYPE_NONE, 0, 0, 0};
    const Cell* loaded = loader::one(text, stack::push(&none));
    const uint32_t t = type_of(*loaded);
    // Text can load as a value of another type, such as a word, and number_of would misread its
    // cell.
    if (t != TYPE_INTEGER && t != TYPE_FLOAT && t != TYPE_PERCENT) fire_bad_to_arg(target, text);
    const double d = number_of(loaded);
    // The number has been copied into d, so the cells pushed for loading can go.
    stack::top = base;
    return d;
}

// The formats of each text kind: first printing, text of a hidden value, reprint format, and
// what ends the text ('.' for ".0" when there is no point, '%', or nothing).
struct KindFormat {
    const char* first;  // null: the shortest text with 6 digits
    const char* hidden;
    const char* reprint;
    char ending;
};
// Rows follow the order of TextKind and are indexed by it, so a new kind needs a row in the same
// place and a higher bound in the assert of form_by_kind. Thirteen digits for percent! absorb the
// error of scaling by 100: 0.07 * 100 is 7.000000000000001, printed as 7.
constexpr KindFormat kind_formats[6] = {
    {"%.7g", "0.0", "%.5g", '.'},   {"%.16g", "0.0", "%.14g", '.'},
    {"%.7g", "0%", "%.14g", '%'},   {"%.13g", "0%", "%.14g", '%'},
    {nullptr, "0.0", "%.5g", '\0'}, {"%.7g", "0", "%.5g", '\0'},
};

// Copies the terminator too; s must fit in chars with it, as the short literals passed here do.
KindText text_of(const char* s) {
    KindText t;
    t.length = static_cast<uint32_t>(std::strlen(s));
    std::memcpy(t.chars, s, t.length + 1);
    return t;
}

// The formats ask for at most 16 digits, so a long text such as -1.234567890123456e-308 has 23
// characters and leaves room for what add_ending inserts.
void print(KindText& t, const char* format, double v) {
    int n = std::snprintf(t.chars, sizeof t.chars, format, v);
    t.length = static_cast<uint32_t>(n);
}

// Printing at 16 or 13 digits can expose the binary error of a decimal fraction as a trailing
// ...01 or ...99; such texts are printed again with fewer digits.
bool ends_in_noise(const KindText& t) {
    const char* e = static_cast<const char*>(std::memchr(t.chars, 'e', t.length));
    const char* pair = nullptr;
    if (!e) {
        char first = t.chars[0] == '-' ? t.chars[1] : t.chars[0];
        // A leading 0 is not a significant digit, so such a text needs one more character to count
        // as full length: 1.000000000000001 has 17 characters, 0.1000000000000001 has 18.
        if (t.length > 16 && (first != '0' || t.length > 17)) pair = t.chars + t.length - 2;
    } else if (e - t.chars > 16) {
        // With an exponent the last mantissa digits stand just before the e, and the length that
        // matters is the part up to it.
        pair = e - 2;
    }
    return pair && ((pair[0] == '0' && pair[1] == '1') || (pair[0] == '9' && pair[1] == '9'));
}

// "1e+20" becomes "1e20", "1.5e-07" becomes "1.5e-7".
void tidy_exponent(KindText& t) {
    char* e = static_cast<char*>(std::memchr(t.chars, 'e', t.length));
    if (!e) return;
    // The text is rewritten within the same array, which works because out never gets ahead of in.
    // Skipping zeros stops before the last character, so one exponent digit remains.
    char* out = e + 1;
    const char* in = e + 1;
    const char* end = t.chars + t.length;
    if (in < end && (*in == '+' || *in == '-')) {
        if (*in == '-') *out++ = '-';
        ++in;
    }
    while (in + 1 < end && *in == '0') ++in;
    while (in < end) *out++ = *in++;
    *out = '\0';
    t.length = static_cast<uint32_t>(out - t.chars);
}

// For '.', "3" becomes "3.0" and "1e20" becomes "1.0e20"; a text that already has a point is left
// alone. The move does not carry the terminator along, so it is written anew at the end.
void add_ending(KindText& t, char ending) {
    if (ending == '%') {
        t.chars[t.length++] = '%';
    } else if (ending == '.' && !std::memchr(t.chars, '.', t.length)) {
        char* e = static_cast<char*>(std::memchr(t.chars, 'e', t.length));
        char* at_ = e ? e : t.chars + t.length;
        std::memmove(at_ + 2, at_, static_cast<size_t>(t.chars + t.length - at_));
        at_[0] = '.';
        at_[1] = '0';
        t.length += 2;
    }
    t.chars[t.length] = '\0';
}

// The whole text is appended even when it is longer than the budget, so the answer can be
// negative.
int32_t append_text(Cell* buffer, std::string_view text, int32_t budget) {
    string::append_cstring_part(buffer, text.data(), static_cast<uint32_t>(text.size()));
    return budget - static_cast<int32_t>(text.size());
}

// Ordinals of doubles: neighbouring doubles differ by 1, both zeros map to 2^63.
uint64_t ordinal(double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    // The smallest negative double maps to 2^63 - 1 and the smallest positive one to 2^63 + 1, so
    // distances stay meaningful across zero.
    return bits >> 63 ? uint64_t{0} - bits : bits | uint64_t{1} << 63;
}

// The rounding of round: x's magnitude to a whole number by the mode flags.
double round_whole(double x, bool even, bool down, bool half_down, bool floor, bool ceiling,
                   bool half_ceiling) {
    // Subtracting from 0.0 instead of negating turns a zero magnitude into +0.0, so -0.3 rounds to
    // 0.0 and not to -0.0.
    auto sgn = [x](double magnitude) { return x < 0 ? 0.0 - magnitude : magnitude; };
    double ax = std::fabs(x);
    double f = std::floor(ax);
    double h = f + 0.5;
    // down, floor and ceiling decide whatever the fraction is, so they come before the test for
    // nearest. The remaining flags matter just for ties: -2.5 gives -2 with even, half_down or
    // half_ceiling, and -3 with none of them.
    if (down) return sgn(f);
    if (floor) return std::floor(x);
    if (ceiling) return std::ceil(x);
    if (ax > h) return sgn(std::ceil(ax));
    if (ax < h) return sgn(f);
    // The remainder by 2 tells whether the lower neighbour is even: 2.5 leaves 0.5 and goes to 2,
    // 3.5 leaves 1.5 and goes to 4.
    if (even) return std::fmod(ax, 2.0) < 1.0 ? sgn(f) : sgn(std::ceil(ax));
    if (half_down) return sgn(f);
    if (half_ceiling) return std::ceil(x);
    return sgn(std::ceil(ax));
}

// The scales round/to takes a double from.
bool is_scale(uint32_t type) {
    return type == TYPE_INTEGER || type == TYPE_FLOAT || type == TYPE_PERCENT || type == TYPE_TIME;
}

}  // namespace

// --- Cell functions

Cell* set_result(double d) { return make_at(stack::arguments, d); }

Cell* make_at(Cell* c, double d) {
    c->header = TYPE_FLOAT;
    set_double(c, d);
    return c;
}

Cell* make_in(const Cell* block, uint32_t high, uint32_t low) {
    Cell* c = series::alloc_tail(block);
    *c = Cell{TYPE_FLOAT, 0, low, high};
    return c;
}

// The halves arrive high first, but the cell keeps the low half first: push64(0x3FF00000, 0)
// pushes 1.0.
Cell* push64(uint32_t high, uint32_t low) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_FLOAT, 0, low, high};
    return c;
}

Cell* push(double d) { return make_at(stack::push_reserve(), d); }

// --- Tolerant equality

bool almost_equal(double a, double b) {
    // NaN equals nothing, itself included; without this test two NaNs with close bits would pass
    // the ordinal comparison.
    if (nan_q(a) || nan_q(b)) return false;
    if (a == b) return true;
    // Near zero the ordinals spread far apart, so 1e-17 and 0.0 are matched by this absolute test
    // and not by the next one.
    if (std::fabs(a - b) < EPSILON) return true;
    uint64_t oa = ordinal(a), ob = ordinal(b);
    // Covers larger values, where neighbours lie further apart than the epsilon: 1000.0 and the
    // next double differ by about 1.1e-13 but by 1 in ordinal. The larger is reduced by the
    // smaller because the ordinals are unsigned.
    return (oa > ob ? oa - ob : ob - oa) <= 10;
}

// There is no absolute tolerance here, unlike in almost_equal, so 1e-20f and 0.0f are unequal.
bool almost_equal32(float a, float b) {
    if (nan32_q(a) || nan32_q(b)) return false;
    if (a == b) return true;
    uint32_t ia = std::bit_cast<uint32_t>(a), ib = std::bit_cast<uint32_t>(b);
    uint32_t ma = ia & 0x7FFFFFFFu, mb = ib & 0x7FFFFFFFu;
    // From the largest finite float upwards a wider gap is allowed, provided the signs agree:
    // infinity and that largest float are 1 apart and count as equal.
    if (ma >= 0x7F7FFFFFu || mb >= 0x7F7FFFFFu) {
        uint32_t gap = ma > mb ? ma - mb : mb - ma;
        return (ia >> 31) == (ib >> 31) && gap < 0x100000u;
    }
    if (ma == 0 && mb == 0) return true;
    // Sign and magnitude to two's complement, so that neighbours differ by 1 across zero.
    auto ordinal32 = [](uint32_t bits) -> int64_t {
        return static_cast<int32_t>(bits >> 31 ? 0x80000000u - bits : bits);
    };
    // Taken in 64 bits, since two ordinals of opposite sign can differ by more than an int32
    // holds.
    int64_t gap = ordinal32(ia) - ordinal32(ib);
    return gap >= -10 && gap <= 10;
}

// --- Texts

KindText form_by_kind(double v, int32_t kind) {
    assert(kind >= 0 && kind < 6);
    const KindFormat& k = kind_formats[kind];
    // Infinities and NaN leave before the formatting steps, so they get no ".0" or "%" ending.
    if (std::isinf(v)) return text_of(v > 0 ? "1.#INF" : "-1.#INF");
    if (std::isnan(v)) return text_of("1.#NaN");
    // Zero itself takes this way out too, as does 1e-17, so both read "0.0" or the kind's own zero
    // text.
    if (pretty_print && std::fabs(v) < EPSILON) return text_of(k.hidden);

    KindText t;
    if (k.first) {
        print(t, k.first, v);
    } else {
        std::string s = to_text(v, 6, false);
        t.length = static_cast<uint32_t>(s.size());
        std::memcpy(t.chars, s.c_str(), s.size() + 1);
    }
    // Must precede add_ending, because the test looks at the final digits. 1.000000000000001 is
    // recognised as noise, printed again with 14 digits as 1, and ends up as "1.0".
    if (pretty_print && ends_in_noise(t)) print(t, k.reprint, v);
    tidy_exponent(t);
    add_ending(t, k.ending);
    return t;
}

// --- Arithmetic

double do_math_op(double a, double b, int32_t op) {
    switch (op) {
        case OP_ADD: return a + b;
        case OP_SUBTRACT: return a - b;
        case OP_MULTIPLY: return a * b;
        case OP_DIVIDE: return a / b;
        case OP_REMAINDER:
            if (std::isnan(b)) return QUIET_NAN;
            // fmod is bypassed for an infinite divisor: a finite a is its own remainder, and an
            // infinite or NaN a has none.
            if (std::isinf(b)) return std::isfinite(a) ? a : QUIET_NAN;
            // The result takes the sign of a, so -7 by 3 gives -1.
            return std::fmod(a, b);
        default: {
            Cell name = stack::running_function_name();
            Cell type = datatype_cell(TYPE_FLOAT);
            fire(ErrorId::script_cannot_use, &name, &type);
        }
    }
}

void do_math(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    uint32_t lt = type_of(*left);
    uint32_t rt = type_of(*right);

    // These modules receive just the operator; the operands stay in the two argument cells. They
    // must be sorted out before the is_number test, which would reject them.
    switch (rt) {
        case TYPE_MONEY:
            money::do_math(op);
            return;
        case TYPE_PAIR:
        case TYPE_POINT2D:
        case TYPE_POINT3D:
            if (lt == TYPE_TIME) fire_invalid_type(right);
            pair::math_from_number(op);
            return;
        case TYPE_TUPLE:
            // A percent! or time! on the left of a tuple is refused; a plain float! is accepted.
            if (lt != TYPE_FLOAT) fire_invalid_type(right);
            tuple::math_from_number(op);
            return;
        default:
            break;
    }
    if (rt == TYPE_VECTOR) {
        *left = *vector::do_math_scalar(op, right, left, true);
        return;
    }
    if (!is_number(rt)) fire_invalid_type(right);
    // float! with char! is allowed and gives a float!, but percent! and time! do not combine with
    // a character.
    if ((lt == TYPE_PERCENT || lt == TYPE_TIME) && rt == TYPE_CHAR) fire_invalid_type(right);

    double a = number_of(left);
    double b = number_of(right);
    uint32_t result_type;
    // Exactly one time! operand makes the result a time!, on whichever side it stands. Otherwise
    // the left type decides: percent! + integer! is a percent!, float! + percent! a float!, and an
    // integer! on the left gives a float!.
    if ((lt == TYPE_TIME) != (rt == TYPE_TIME))
        result_type = TYPE_TIME;
    else if (lt == TYPE_PERCENT)
        result_type = TYPE_PERCENT;
    else if (lt == TYPE_INTEGER)
        result_type = TYPE_FLOAT;
    else
        result_type = lt;
    double r = do_math_op(a, b, op);
    store(left, result_type, r);
}

// --- Action slots

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    uint32_t target = static_cast<uint32_t>(type);
    Cell* result = proto;
    // The prototype's cell becomes the result, and its header is overwritten before spec is looked
    // at, so the two must be different cells.
    result->header = target;
    double d;
    uint32_t st = type_of(*spec);
    switch (st) {
        case TYPE_CHAR:
        case TYPE_INTEGER:
            // The number is stored unscaled for percent! too: 5 becomes the fraction 5.0, which is
            // 500%.
            d = static_cast<int32_t>(spec->w2);
            break;
        case TYPE_TIME:
            d = get(spec);
            break;
        case TYPE_MONEY:
            d = money::to_float(spec);
            break;
        case TYPE_BINARY:
            d = from_binary(spec);
            break;
        case TYPE_BLOCK:
        case TYPE_PAREN:
        case TYPE_HASH:
            // Counted from the block's index, so [9 1 2] positioned at the 1 qualifies.
            if (span_of(spec).count != 2) fire_bad_to_arg(target, spec);
            d = from_block(spec);
            break;
        case TYPE_FLOAT:
        case TYPE_PERCENT:
            // The double is already right, so spec is retyped and returned in place of proto;
            // callers must use the returned cell. 0.5 becomes 50%.
            cell::set_type(spec, target);
            return spec;
        default:
            if (!is_text(st)) fire_bad_to_arg(target, spec);
            // Percent text goes through the loader, which understands a "%" sign; float text goes
            // directly to the number scanner, which is told the character width.
            if (target == TYPE_PERCENT) {
                d = percent_from_text(spec, target);
            } else {
                Span s = span_of(spec);
                if (!s.count) fire_bad_to_arg(target, spec);
                int32_t failed = 0;
                d = scan_number::float_(s.first, static_cast<int32_t>(s.count), s.unit, failed);
                if (failed) fire_bad_to_arg(target, spec);
            }
            break;
    }
    set_double(result, d);
    return result;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    KindText t = form_by_kind(get(value), KIND_FLOAT);
    return append_text(buffer, t.view(), budget);
}

// form_by_kind is not used here, so its hiding of tiny values and its reprinting do not apply.
// Apart from the budget, the layout arguments have no effect on a number.
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    std::string t = to_text(get(value), 0, true);
    return append_text(buffer, t, budget);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    uint32_t t1 = type_of(*value1), t2 = type_of(*value2);
    // These three codes demand equal types, so 1.0 against the integer 1 answers 1, unequal,
    // before the numbers are read.
    if ((op == 12 || op == 9 || op == 2) && t1 != t2) return 1;
    double a = get(value1);
    double b;
    switch (t2) {
        case TYPE_INTEGER:
            b = static_cast<int32_t>(value2->w2);
            break;
        case TYPE_FLOAT:
        case TYPE_PERCENT:
        case TYPE_TIME:
            b = get(value2);
            break;
        case TYPE_MONEY: {
            if (std::isnan(a) || !(std::fabs(a) < 1e17) || (a != 0 && std::fabs(a) < 1e-5)) {
                // A float money cannot hold is unequal to every money, and orders truly.
                if (op <= 2 || op == 9 || op == 12) return 1;
                const double m = money::to_float(value2);
                return a < m ? -1 : a > m ? 1 : 0;
            }
            Cell* base = stack::top;
            // The float is converted to money and compared on that side; resetting the stack top
            // afterwards discards whatever the conversion left there.
            const int32_t r = money::compare(money::from_float(a, true), value2, op);
            stack::top = base;
            return r;
        }
        default:
            // Distinct from -1, 0 and 1: the second value's type has no comparison with a float
            // here.
            return -2;
    }
    switch (op) {
        case 0:
        case 1:
            return almost_equal(a, b) ? 0 : 1;
        // Code 2 compares numbers, so 0.0 equals -0.0 and NaN differs from itself. Code 9 compares
        // bits, which reverses both: the zeros differ, and a NaN matches an identical NaN.
        case 2:
            return a == b ? 0 : 1;
        case 9:
            return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b) ? 0 : 1;
        default:
            // NaN has no place in the order, so the answer is fixed by the operator code and not
            // by the values.
            if (std::isnan(a) || std::isnan(b)) {
                if (op == 3 || op == 4) return 1;
                if (op == 5 || op == 6) return -1;
                return 0;
            }
            return a < b ? -1 : a > b ? 1 : 0;
    }
}

// Clears the sign bit alone, so -0.0 becomes 0.0, and the header is untouched, which keeps a
// percent! or time! what it was.
void absolute() {
    Cell* c = stack::arguments;
    set_double(c, abs(get(c)));
}

void add() { do_math(OP_ADD); }
void subtract() { do_math(OP_SUBTRACT); }
void multiply() { do_math(OP_MULTIPLY); }
void divide() { do_math(OP_DIVIDE); }
void remainder() { do_math(OP_REMAINDER); }

double draw_random(double v, bool secure) {
    if (secure) {
        const int32_t s1 = random::secure_int();
        const int32_t s2 = random::secure_int();
        // s2 sets the coarse position and s1 fills in the fraction below one step of it. With v =
        // 1.0, s2 = 1073741824 and s1 = 0 the result is 0.5.
        return v * (s2 + s1 / 2147483647.0) / 2147483648.0;
    }
    return v * random::next() / 2147483647.0;
}

// /only is ignored.
void random(Cell* value, bool seed, bool secure, bool) {
    if (seed) {
        // Both halves are mixed because small whole numbers have a zero low half: 1.0 is 0 and
        // 0x3FF00000, and its low half alone could not tell it from 2.0.
        random::seed(value->w2 ^ value->w3);
        *value = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    set_double(value, draw_random(get(value), secure));
}

// Subtracting from 0.0 keeps zero positive: negating 0.0 gives 0.0, not -0.0.
void negate(Cell* value) { set_double(value, 0.0 - get(value)); }

void power() {
    Cell* base = stack::arguments;
    Cell* exponent = base + 1;
    uint32_t et = type_of(*exponent);
    if (et != TYPE_INTEGER && et != TYPE_FLOAT) {
        Cell name = stack::running_function_name();
        Cell type = datatype_cell(et);
        // The argument's word takes this place once words exist.
        fire(ErrorId::script_expect_arg, &name, &type);
    }
    // The base keeps its header and therefore its type. A negative base with a fractional exponent
    // gives NaN.
    set_double(base, std::pow(get(base), number_of(exponent)));
}

// Divides the value by the scale, rounds that quotient to a whole number with round_whole, and
// scales back, all in place. Rounding 7.0 to 2.0 goes through 3.5 and 4 to 8.0.
void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor, bool ceiling,
           bool half_ceiling) {
    bool scaled = given(to);
    uint32_t scale_type = scaled ? type_of(*to) : 0;
    if (scaled && !is_scale(scale_type)) {
        // money! is never a rounding scale; pair! and points hold no single scale.
        Cell name = stack::running_function_name();
        Cell type = datatype_cell(scale_type);
        fire(ErrorId::script_not_related, &name, &type);
    }
    bool percent = type_of(*value) == TYPE_PERCENT;
    double d = get(value);
    // A percent! is stored as a fraction, so one whole percent is 0.01: 25.6% is 0.256 and rounds
    // to 0.26.
    double s = percent ? 0.01 : 1.0;
    if (scaled) {
        s = std::fabs(number_of(to));
        // The scale counts percents as well: 5.0 becomes 0.05, and 0.256 rounds to 0.25.
        if (percent) s /= 100;
    }
    // A scale below the value's precision leaves it as it is (infinities too); so does a zero
    // scale, which for a zero value would otherwise divide 0 by 0.
    if (s < std::ldexp(std::fabs(d), -53) || s == 0) return;

    double x, m = s;
    int e = 0;
    if (s >= 1.0) {
        x = d / s;
    } else {
        m = std::frexp(s, &e);
        // Above this exponent 1 / s is finite. Resetting e and m lets the scaling back at the end
        // serve both cases with one formula.
        if (e > -1022) {
            x = d * (1 / s);
            e = 0;
            m = s;
        } else {
            // For a smaller scale 1 / s could overflow, so its power of two is applied to d
            // separately and just the mantissa, from 0.5 up to 1, is inverted.
            x = std::ldexp(d, -e) * (1 / m);
        }
    }
    double r = round_whole(x, even, down, half_down, floor, ceiling, half_ceiling);
    if (s >= 1.0) {
        r *= s;
        // A multiple beyond the largest double is an overflow, not infinity.
        if (std::fabs(r) >= LARGEST) fire(ErrorId::math_overflow);
    } else {
        // Divides by the reciprocal instead of multiplying by the scale, which gives cleaner
        // decimals: for scale 0.1 and r = 3, 3 / 10 is 0.3, while 3 * 0.1 is 0.30000000000000004.
        r = std::ldexp(r / (1 / m), e);
    }

    // An integer scale gives an integer! result: 7.6 to 5 goes through 1.52 and 2 to 10. The high
    // word still holds half of the old double and is cleared.
    if (scaled && scale_type == TYPE_INTEGER) {
        cell::set_type(value, TYPE_INTEGER);
        value->w2 = static_cast<uint32_t>(convert::to_int32_or_min(r));
        value->w3 = 0;
        return;
    }
    // With a scale the result takes the scale's type, so 0.256 rounded to 5% becomes 25%.
    store(value, scaled ? scale_type : type_of(*value), r);
}

// Parity is the low bit of the int32 conversion, which in two's complement also holds for
// negatives: -3 is odd.
bool even_q(Cell* value) { return (convert::to_int32_or_min(get(value)) & 1) == 0; }
bool odd_q(Cell* value) { return (convert::to_int32_or_min(get(value)) & 1) != 0; }

// make fills both the make and the to slot, so the two convert alike, with the target type passed
// as an argument.
void init() {
    datatype::register_(TYPE_FLOAT, 0, "float!",
                        Actions{.make = make,
                                .random = random,
                                .to = make,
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
                                .odd_q = odd_q});
}

}  // namespace zem::float_
