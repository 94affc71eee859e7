/*
 * Implements pairs of two 32-bit integers and points of two or three 32-bit floats, all stored
 * directly in their cells. Binary math finds its operands in the first two argument cells and
 * leaves the result in the left one. Pair math hands the work to point math when the other operand
 * is a 2D point or when the integer core answers with a float, so a pair can come out as a point.
 * Making, path access and comparison share the helpers at the top, and the point functions read
 * the number of coordinates from the cell's type.
 */
#include "datatypes/pair.hpp"

#include <cmath>
#include <cstring>

#include "datatypes/field_set.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/loader.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "evaluator/random.hpp"
#include "runtime/convert.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem {

namespace {

constexpr Cell datatype_cell(uint32_t type) { return Cell{TYPE_DATATYPE, type, 0, 0}; }

[[noreturn]] void invalid_type(const Cell* value) {
    const Cell t = datatype_cell(type_of(*value));
    fire(ErrorId::script_invalid_type, &t);
}

[[noreturn]] void bad_to_arg(uint32_t type, const Cell* spec) {
    const Cell t = datatype_cell(type);
    fire(ErrorId::script_bad_to_arg, &t, spec);
}

// A refinement counts as given when its pointer is not null and lies above the first argument
// cell; both round functions ask this before they read the scale.
bool present(const Cell* refinement) { return refinement && refinement > stack::arguments; }

bool text_type(uint32_t t) {
    return t == TYPE_STRING || t == TYPE_FILE || t == TYPE_URL || t == TYPE_TAG ||
           t == TYPE_EMAIL || t == TYPE_REF;
}

// The double of a float!-like cell truncated into an int32; NaN, infinities and values beyond
// the range raise invalid-arg with the value rather than converting out of range.
int32_t truncated(double d, const Cell* reported) {
    int32_t out;
    // The cell reported is the value as the user gave it, not the double taken from it.
    if (!convert::to_int32(d, out)) fire(ErrorId::script_invalid_arg, reported);
    return out;
}

// percent! is left out on purpose of the test's callers: a percent is refused as a block element
// and as a new point coordinate set through a path.
bool number(uint32_t t) { return t == TYPE_INTEGER || t == TYPE_FLOAT; }
double number_of(const Cell* c) {
    return type_of(*c) == TYPE_INTEGER ? double(integer::get(c)) : float_::get(c);
}

// Elements of a block value from its head index to its tail.
struct Span {
    // Null when the count is 0, so the count has to be looked at first.
    const Cell* first;
    uint32_t count;
};
Span span_of(const Cell* block) {
    const SeriesBuffer* b = buffer_of(block->w2);
    // The start is computed in 64 bits, so a large index cannot wrap around to a low offset. An
    // index at or past the tail gives a count of 0; index 3 in a series of 5 gives 2.
    const uint64_t from = uint64_t{b->head} + uint64_t{block->w1} * sizeof(Cell);
    const uint32_t count = from < b->tail ? uint32_t((b->tail - from) / sizeof(Cell)) : 0;
    return {count ? at<Cell>(Off(from)) : nullptr, count};
}

// The first n elements of a block spec as doubles (integers exactly); too few elements or a
// non-number raise syntax malconstruct with the spec.
void block_numbers(const Cell* spec, int n, double* out, Cell* kept) {
    const Span s = span_of(spec);
    // Surplus elements are ignored: with n = 2 the block [1 2 3] gives 1 and 2.
    if (s.count < uint32_t(n)) fire(ErrorId::syntax_malconstruct, spec);
    for (int i = 0; i < n; ++i) {
        if (!number(type_of(s.first[i]))) fire(ErrorId::syntax_malconstruct, spec);
        // The cell is copied next to its double so that the caller can name this very element when
        // the number later turns out not to fit.
        kept[i] = s.first[i];
        out[i] = number_of(&s.first[i]);
    }
}

// A text spec loaded as one value of the type; anything else is refused.
Cell* from_text(Cell* proto, Cell* spec, uint32_t type) {
    // Both scratch cells lie above this mark and are dropped together once the loaded value has
    // been copied out.
    Cell* base = stack::top;
    Cell* text = stack::push(spec);
    Cell* destination = stack::push(&none_value);
    const Cell* loaded = loader::one(text, destination);
    // The loaded value has to be of exactly the wanted type; a string holding an integer is not
    // widened to a pair here, although an integer cell is accepted by make.
    if (type_of(*loaded) != type) bad_to_arg(type, spec);
    *proto = *loaded;
    // The copied header is replaced by the bare type, so no flag of the loaded cell reaches the
    // result.
    proto->header = type;
    stack::top = base;
    return proto;
}

// Path protocol shared by the three types: the field number (1-based) an element names, or 0.
int32_t field_of(const Cell* element, int32_t fields) {
    // The answer 0 leaves the choice of error to the caller: pick and path access report the same
    // bad element differently. Index 3 is valid for a 3D point and gives 0 for a pair.
    const uint32_t t = type_of(*element);
    if (t == TYPE_INTEGER) {
        const int32_t n = integer::get(element);
        return n >= 1 && n <= fields ? n : 0;
    }
    if (t != TYPE_WORD) return 0;
    // Both sides are resolved before they are compared, so spellings that share a resolved symbol
    // name the same field.
    const int32_t sym = symbol::resolve(int32_t(element->w2));
    if (sym == symbol::resolve(words::x)) return 1;
    if (sym == symbol::resolve(words::y)) return 2;
    // The word z is known only when there are three fields; for a pair or a 2D point it falls
    // through to 0.
    if (fields == 3 && sym == symbol::resolve(words::z)) return 3;
    return 0;
}

// The field a pick names: out-of-range for a bad index, cannot-use for a bad word.
int32_t pick_field(Cell* value, Cell* index_cell, int32_t fields) {
    const int32_t n = field_of(index_cell, fields);
    if (n) return n;
    if (type_of(*index_cell) == TYPE_WORD) fire(ErrorId::script_cannot_use, index_cell, value);
    // Reached by integers outside 1..fields and by elements that are neither integer nor word.
    fire(ErrorId::script_out_of_range, index_cell);
}

// --- point helpers

int32_t point_fields(uint32_t type) { return type == TYPE_POINT3D ? 3 : 2; }

// The exact comparison of the point codes, or the ordering by coordinates in turn.
int32_t compare_points(const Cell* a, const Cell* b, int32_t fields, int32_t op) {
    // The listed codes answer just 0 for a match and 1 for a mismatch, which says nothing about
    // order; the default branch alone can answer -1.
    switch (op) {
        case 0:
        case 1:
        case 12:
            for (int i = 0; i < fields; ++i)
                if (!float_::almost_equal32(point::get(a, i), point::get(b, i))) return 1;
            return 0;
        // Plain float equality without tolerance: 0.0 matches -0.0, and a NaN matches nothing,
        // itself included.
        case 2:
            for (int i = 0; i < fields; ++i)
                if (!(point::get(a, i) == point::get(b, i))) return 1;
            return 0;
        case 9:
            // Compares bit patterns, so 0.0 and -0.0 differ while two NaNs with the same bits
            // match. The third word counts only for three fields.
            return a->w1 == b->w1 && a->w2 == b->w2 && (fields == 2 || a->w3 == b->w3) ? 0 : 1;
        default:
            // The first coordinate that differs by more than the tolerance decides: (1, 5) against
            // (1, 3) passes over the equal first coordinates and answers 1. If that coordinate is
            // NaN on either side, neither test holds and the answer is 0 without a look at the
            // rest.
            for (int i = 0; i < fields; ++i) {
                const float p = point::get(a, i), q = point::get(b, i);
                if (float_::almost_equal32(p, q)) continue;
                return p < q ? -1 : p > q ? 1 : 0;
            }
            return 0;
    }
}

}  // namespace

// =============================================================================================
// pair!

namespace pair {

namespace {

// Exchanges the pair for the point2D! of its coordinates, keeping the flags.
void to_point(Cell* c) { point::make_at_2d(c, float(x(c)), float(y(c))); }

}  // namespace

// The coordinates arrive by value, so a caller may compute them from the very cell that is being
// rewritten, as reverse does. The type is set through set_type, not by assigning the header, to
// keep the cell's flags.
Cell* make_at(Cell* c, int32_t x_, int32_t y_) {
    cell::set_type(c, TYPE_PAIR);
    c->w1 = 0;
    c->w2 = uint32_t(x_);
    c->w3 = uint32_t(y_);
    return c;
}

Cell* make_in(const Cell* block, int32_t x_, int32_t y_) {
    // The new tail cell is assigned whole, header included, because it has no earlier flags worth
    // keeping.
    Cell* c = series::alloc_tail(block);
    *c = Cell{TYPE_PAIR, 0, uint32_t(x_), uint32_t(y_)};
    return c;
}

Cell* push(int32_t x_, int32_t y_) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_PAIR, 0, uint32_t(x_), uint32_t(y_)};
    return c;
}

// Takes one of three routes: integer math on each coordinate, direct float scaling, or a handover
// to point math after conversion. The last two leave a point2D! in the left cell.
void do_math(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    int32_t x2, y2;
    switch (type_of(*right)) {
        case TYPE_PAIR:
            x2 = x(right);
            y2 = y(right);
            break;
        case TYPE_INTEGER:
            // A single number acts on both coordinates: 3x4 plus 2 gives 5x6.
            x2 = y2 = integer::get(right);
            break;
        case TYPE_POINT2D:
            if (op > float_::OP_REMAINDER) invalid_type(right);
            // Only the left side needs converting; point math then sees two 2D points.
            to_point(left);
            point::do_math(op);
            return;
        case TYPE_FLOAT:
        case TYPE_PERCENT: {
            const double f = float_::get(right);
            // Scaling by a float gives a point even when the result is whole: 3x4 times 2.0
            // becomes (6, 8).
            if (op == float_::OP_MULTIPLY || op == float_::OP_DIVIDE) {
                // NaN is refused for both operations, infinity only as a factor; dividing by
                // infinity is allowed and gives zeros.
                if (std::isnan(f) || (op == float_::OP_MULTIPLY && std::isinf(f)))
                    fire(ErrorId::script_invalid_arg, right);
                const float fx = float(x(left)), fy = float(y(left));
                const float ff = float(f);
                if (op == float_::OP_MULTIPLY)
                    point::make_at_2d(left, fx * ff, fy * ff);
                else
                    point::make_at_2d(left, fx / ff, fy / ff);
                return;
            }
            // For the remaining operations the number loses its fraction first: 3x4 plus 1.9 adds
            // 1 and gives 4x5.
            x2 = y2 = truncated(f, right);
            break;
        }
        default:
            invalid_type(right);
    }
    // The integer core turns a result that cannot be exact into a float!: then both
    // coordinates are done again as floats.
    Cell rx{TYPE_INTEGER, 0, 0, 0}, ry{TYPE_INTEGER, 0, 0, 0};
    // Results go to separate cells, so the left operand is still whole if the second coordinate
    // raises an error or forces the float route.
    const int32_t x1 = x(left), y1 = y(left);
    integer::do_math_op(x1, x2, op, &rx);
    integer::do_math_op(y1, y2, op, &ry);
    // One float result is enough to redo both coordinates, since a point cannot mix integer and
    // float parts.
    if (type_of(rx) != TYPE_INTEGER || type_of(ry) != TYPE_INTEGER) {
        if (op > float_::OP_REMAINDER) invalid_type(right);
        point::make_at_2d(left, float(x1), float(y1));
        // The right argument cell is overwritten too, whether it held a pair, an integer or a
        // float, so that point math finds two operands of the same type.
        point::make_at_2d(right, float(x2), float(y2));
        point::do_math(op);
        return;
    }
    left->w2 = rx.w2;
    // An integer cell keeps its value in w2, hence the y result moves from w2 into the pair's w3.
    // The left header is untouched and keeps its flags.
    left->w3 = ry.w2;
}

// Handles a number on the left of a pair or point. Addition and multiplication work by swapping
// the operands; subtraction needs a negation as well, and division has no such rewrite.
void math_from_number(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    const uint32_t lt = type_of(*left);
    const uint32_t rt = type_of(*right);
    const bool from_integer = lt == TYPE_INTEGER;
    // A number cannot be divided by a pair or point, nor (for a float) have one taken from it.
    if (op == float_::OP_DIVIDE || (op == float_::OP_SUBTRACT && !from_integer)) {
        const Cell word = *(op == float_::OP_SUBTRACT ? words::_subtract : words::_divide);
        // An integer on the left is named in the error by its own type; for any other number the
        // type of the right operand is named.
        const Cell type = datatype_cell(from_integer ? uint32_t(TYPE_INTEGER) : rt);
        fire(ErrorId::script_not_related, &word, &type);
    }
    // A point has no bitwise operations.
    if (rt != TYPE_PAIR && op > float_::OP_REMAINDER) invalid_type(right);
    // The operands change places: the pair or point's own math does the work.
    const Cell number = *left;
    *left = *right;
    *right = number;
    // Only an integer on the left gets this far with a subtraction. 10 - 3x4 becomes -3x-4 plus
    // 10, which is 7x6.
    if (op == float_::OP_SUBTRACT) {
        // n - p is -p + n.
        if (rt == TYPE_PAIR) {
            // The minimum integer has no positive counterpart in 32 bits, so the negation below
            // would overflow; the test has to come first.
            if (x(left) == INT32_MIN || y(left) == INT32_MIN) fire(ErrorId::math_overflow);
            make_at(left, -x(left), -y(left));
        } else {
            // Subtracting from zero, rather than flipping the sign, turns a zero coordinate into
            // 0.0 and not -0.0.
            for (int i = 0; i < point_fields(rt); ++i) point::set(left, i, 0.0f - point::get(left, i));
        }
        op = float_::OP_ADD;
    }
    // The type was read before the swap, so it now describes the left cell, and that is the
    // operand whose math has to run.
    if (rt == TYPE_PAIR)
        do_math(op);
    else
        point::do_math(op);
}

namespace {

// The action slots for binary math take no parameters; these wrappers only supply the operation
// code, and the operands are found through the stack.
void add() { pair::do_math(float_::OP_ADD); }
void subtract() { pair::do_math(float_::OP_SUBTRACT); }
void multiply() { pair::do_math(float_::OP_MULTIPLY); }
void divide() { pair::do_math(float_::OP_DIVIDE); }
void remainder() { pair::do_math(float_::OP_REMAINDER); }
void and_() { pair::do_math(integer::OP_AND); }
void or_() { pair::do_math(integer::OP_OR); }
void xor_() { pair::do_math(integer::OP_XOR); }

void absolute() {
    Cell* c = stack::arguments;
    make_at(c, integer::abs_checked(x(c)), integer::abs_checked(y(c)));
}

// Negation wraps at the minimum integer, as the integer core's unchecked negation does.
void negate(Cell* c) { make_at(c, int32_t(0u - c->w2), int32_t(0u - c->w3)); }

void reverse(Cell* c, Cell*, Cell*) { make_at(c, y(c), x(c)); }

// Every non-zero coordinate n becomes a draw in 1..n (-1..n when negative); /only changes nothing.
void random(Cell* c, bool seed, bool secure, bool) {
    if (seed) {
        // The two coordinates are folded into one seed by exclusive or, so 3x4 and 4x3 both seed
        // with 7. The cell then becomes unset, as seeding yields no value.
        random::seed(c->w2 ^ c->w3);
        *c = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    if (x(c) != 0) c->w2 = uint32_t(random::int_(secure, x(c)));
    if (y(c) != 0) c->w3 = uint32_t(random::int_(secure, y(c)));
}

// One coordinate rounded by integer!'s round; a float result (a float scale) is truncated.
int32_t round_one(int32_t v, const Cell* scale, bool even, bool down, bool half_down, bool floor,
                  bool ceiling, bool half_ceiling) {
    // Rounding happens in place on scratch copies pushed above this mark; the result is read back
    // before the top is reset.
    Cell* base = stack::top;
    Cell* c = integer::push(v);
    Cell* s = scale ? stack::push(scale) : nullptr;
    integer::round(c, s, even, down, half_down, floor, ceiling, half_ceiling);
    // integer!'s round may have changed the cell's type, so the type is tested before the value is
    // read.
    const int32_t r = type_of(*c) == TYPE_INTEGER ? integer::get(c) : truncated(float_::get(c), c);
    stack::top = base;
    return r;
}

void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor, bool ceiling,
           bool half_ceiling) {
    const bool scaled = present(to);
    if (scaled && type_of(*to) == TYPE_MONEY) {
        const Cell name = stack::running_function_name();
        const Cell type = datatype_cell(TYPE_MONEY);
        fire(ErrorId::script_not_related, &name, &type);
    }
    // Both coordinates start with the same scale; a pair as scale then gives each its own, so
    // 17x23 rounded to 5x10 becomes 15x20.
    Cell sx = scaled ? *to : Cell{}, sy = sx;
    if (scaled && type_of(*to) == TYPE_PAIR) {
        sx = Cell{TYPE_INTEGER, 0, to->w2, 0};
        sy = Cell{TYPE_INTEGER, 0, to->w3, 0};
    }
    const int32_t rx = round_one(x(value), scaled ? &sx : nullptr, even, down, half_down, floor,
                                 ceiling, half_ceiling);
    const int32_t ry = round_one(y(value), scaled ? &sy : nullptr, even, down, half_down, floor,
                                 ceiling, half_ceiling);
    // The value is rewritten only after both coordinates are rounded, so an error in the second
    // leaves it unchanged.
    make_at(value, rx, ry);
}

Cell* pick(Cell* value, int32_t, Cell* index_cell) {
    // The plain integer parameter is ignored; the index cell is used because it may also hold the
    // word x or y.
    const int32_t n = pick_field(value, index_cell, 2);
    return integer::push(n == 1 ? x(value) : y(value));
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t, bool, bool, bool, bool notify) {
    const int32_t n = field_of(element, 2);
    if (!n) {
        // A null path is reported as none, so the error has a real cell for its first argument.
        Cell* p = stack::push(path ? path : &none_value);
        fire(ErrorId::script_invalid_path, p, element);
    }
    // A null value means a read; from here on the call is an assignment.
    if (!value) return integer::push(n == 1 ? x(parent) : y(parent));
    // Checked before anything is pushed or changed, so a refused value leaves the pair as it was.
    // Floats are not truncated here, unlike in make.
    if (type_of(*value) != TYPE_INTEGER) invalid_type(value);
    Cell* base = stack::top;
    // The copy has to be taken before the assignment; the notification receives it together with a
    // second copy made afterwards, plus the 1-based field number.
    Cell* old = notify ? stack::push(parent) : nullptr;
    (n == 1 ? parent->w2 : parent->w3) = value->w2;
    if (notify) field_set::notify(holder, reached_by, old, stack::push(parent), n);
    stack::top = base;
    return value;
}

}  // namespace

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    switch (type_of(*spec)) {
        case TYPE_INTEGER:
            return make_at(proto, integer::get(spec), integer::get(spec));
        case TYPE_FLOAT: {
            const int32_t v = truncated(float_::get(spec), spec);
            return make_at(proto, v, v);
        }
        case TYPE_PAIR:
            // The spec cell itself is returned and the prototype is not written, so callers must
            // use the returned pointer.
            return spec;
        case TYPE_POINT2D: {
            // Both coordinates are converted before the prototype is touched, so one that does not
            // fit raises its error without leaving half a pair.
            const int32_t px = truncated(point::get(spec, 0), spec);
            const int32_t py = truncated(point::get(spec, 1), spec);
            return make_at(proto, px, py);
        }
        case TYPE_BLOCK: {
            double v[2];
            Cell kept[2];
            block_numbers(spec, 2, v, kept);
            // The error names the element that does not fit, not the whole block.
            const int32_t px = truncated(v[0], &kept[0]);
            const int32_t py = truncated(v[1], &kept[1]);
            return make_at(proto, px, py);
        }
        default:
            if (text_type(type_of(*spec))) return from_text(proto, spec, TYPE_PAIR);
            // A percent! ends up here as well, since it has no case of its own.
            bad_to_arg(TYPE_PAIR, spec);
    }
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    const integer::Decimal a = integer::to_decimal(x(value));
    const integer::Decimal b = integer::to_decimal(y(value));
    string::append_cstring_part(buffer, a.text, a.length);
    string::append_cstring_part(buffer, "x", 1);
    string::append_cstring_part(buffer, b.text, b.length);
    // The budget drops by the full length written: -3x12 takes 2 + 2 + 1 = 5.
    return budget - int32_t(a.length + b.length + 1);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return form(value, buffer, part, budget);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    const uint32_t t2 = type_of(*value2);
    if (t2 == TYPE_POINT2D) {
        // The pair is compared as a point, in 32-bit floats, where integers above 16777216 may be
        // rounded: 16777217 becomes 16777216.
        const Cell p{TYPE_POINT2D, std::bit_cast<uint32_t>(float(x(value1))),
                     std::bit_cast<uint32_t>(float(y(value1))), 0};
        return compare_points(&p, value2, 2, op);
    }
    if (t2 != TYPE_PAIR) return -2;
    // x decides first and y only breaks ties, so 1x9 sorts before 2x0. The operation code plays no
    // part between two pairs.
    if (x(value1) != x(value2)) return x(value1) < x(value2) ? -1 : 1;
    if (y(value1) != y(value2)) return y(value1) < y(value2) ? -1 : 1;
    return 0;
}

void init() {
    datatype::register_(TYPE_PAIR, 0, "pair!",
                        Actions{.make = make,
                                .random = random,
                                .to = make,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .absolute = absolute,
                                .add = add,
                                .divide = divide,
                                .multiply = multiply,
                                .negate = negate,
                                .remainder = remainder,
                                .round = round,
                                .subtract = subtract,
                                .and_ = and_,
                                .or_ = or_,
                                .xor_ = xor_,
                                .pick = pick,
                                .reverse = reverse});
}

}  // namespace pair

// =============================================================================================
// point2D! and point3D!

namespace point {

// Point coordinates start at w1, while a pair's start at w2, so converting a pair in place
// overwrites its old x with the new y. That works because both floats were computed before the
// call.
Cell* make_at_2d(Cell* c, float x, float y) {
    cell::set_type(c, TYPE_POINT2D);
    c->w1 = std::bit_cast<uint32_t>(x);
    c->w2 = std::bit_cast<uint32_t>(y);
    // Clears what a pair or 3D point may have left in the third word.
    c->w3 = 0;
    return c;
}

Cell* make_at_3d(Cell* c, float x, float y, float z) {
    cell::set_type(c, TYPE_POINT3D);
    c->w1 = std::bit_cast<uint32_t>(x);
    c->w2 = std::bit_cast<uint32_t>(y);
    c->w3 = std::bit_cast<uint32_t>(z);
    return c;
}

Cell* push_2d(float x, float y) {
    Cell* c = stack::push_reserve();
    // The reserved cell's header is set to the bare type first, because make_at_2d keeps whatever
    // flags it finds there.
    c->header = TYPE_POINT2D;
    return make_at_2d(c, x, y);
}

Cell* push_3d(float x, float y, float z) {
    Cell* c = stack::push_reserve();
    c->header = TYPE_POINT3D;
    return make_at_3d(c, x, y, z);
}

Cell* make_in_2d(const Cell* block, float x, float y) {
    Cell* c = series::alloc_tail(block);
    // As with a pushed cell, the header needs a clean start before the flag-keeping maker runs.
    c->header = TYPE_POINT2D;
    return make_at_2d(c, x, y);
}

Cell* make_in_3d(const Cell* block, float x, float y, float z) {
    Cell* c = series::alloc_tail(block);
    c->header = TYPE_POINT3D;
    return make_at_3d(c, x, y, z);
}

// Gathers the right operand into one double per coordinate, then computes in double and narrows
// each result to 32 bits. The left cell keeps its type throughout.
void do_math(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    const uint32_t lt = type_of(*left);
    const int32_t fields = point_fields(lt);
    if (op > float_::OP_REMAINDER) invalid_type(right);
    double other[3];
    const uint32_t rt = type_of(*right);
    // The dimensions have to agree: 2D with 3D matches no branch below and is refused, and so is a
    // pair with a 3D point.
    if (rt == lt) {
        for (int i = 0; i < fields; ++i) other[i] = point::get(right, i);
    } else if (rt == TYPE_PAIR && lt == TYPE_POINT2D) {
        other[0] = float(pair::x(right));
        other[1] = float(pair::y(right));
    } else if (rt == TYPE_INTEGER) {
        // All three slots are filled regardless of dimension; the loop at the end reads only as
        // many as the left point has.
        other[0] = other[1] = other[2] = float(integer::get(right));
    } else if (rt == TYPE_FLOAT || rt == TYPE_PERCENT) {
        const double f = float_::get(right);
        if (op == float_::OP_MULTIPLY || op == float_::OP_DIVIDE) {
            // Scaling stays in 32-bit floats; a zero divisor gives infinities or NaN.
            const float ff = float(f);
            for (int i = 0; i < fields; ++i) {
                const float c = point::get(left, i);
                point::set(left, i, op == float_::OP_MULTIPLY ? c * ff : c / ff);
            }
            return;
        }
        // A float operand keeps its full double precision here until the result is narrowed,
        // whereas an integer was already rounded to a 32-bit float.
        other[0] = other[1] = other[2] = f;
    } else {
        invalid_type(right);
    }
    for (int i = 0; i < fields; ++i)
        point::set(left, i, float(float_::do_math_op(point::get(left, i), other[i], op)));
}

namespace {

void add() { point::do_math(float_::OP_ADD); }
void subtract() { point::do_math(float_::OP_SUBTRACT); }
void multiply() { point::do_math(float_::OP_MULTIPLY); }
void divide() { point::do_math(float_::OP_DIVIDE); }
void remainder() { point::do_math(float_::OP_REMAINDER); }

void absolute() {
    Cell* c = stack::arguments;
    for (int i = 0; i < point_fields(type_of(*c)); ++i) point::set(c, i, std::fabs(point::get(c, i)));
}

void negate(Cell* c) {
    // Zero minus the coordinate keeps a zero positive; a sign flip would give -0.0.
    for (int i = 0; i < point_fields(type_of(*c)); ++i) point::set(c, i, 0.0f - point::get(c, i));
}

void reverse(Cell* c, Cell*, Cell*) {
    // The raw words are exchanged without conversion. In a 3D point y sits in the middle and
    // stays: (1, 2, 3) becomes (3, 2, 1).
    if (type_of(*c) == TYPE_POINT2D)
        std::swap(c->w1, c->w2);
    else
        std::swap(c->w1, c->w3);
}

// Every non-zero coordinate becomes float!'s draw of it; /only changes nothing.
void random(Cell* c, bool seed, bool secure, bool) {
    const int n = point_fields(type_of(*c));
    if (seed) {
        // The seed is a hash over the coordinate words alone, 8 bytes for 2D and 12 for 3D, which
        // relies on w1 to w3 lying next to each other.
        random::seed(hashtable::murmur3(&c->w1, size_t(n) * 4));
        *c = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    for (int i = 0; i < n; ++i) {
        const float f = get(c, i);
        if (f != 0.0f) set(c, i, float(float_::draw_random(double(f), secure)));
    }
}

void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor, bool ceiling,
           bool half_ceiling) {
    const int32_t fields = point_fields(type_of(*value));
    const bool scaled = present(to);
    Cell scales[3];
    if (scaled) {
        const uint32_t st = type_of(*to);
        if (st == TYPE_MONEY) {
            const Cell name = stack::running_function_name();
            const Cell type = datatype_cell(TYPE_MONEY);
            fire(ErrorId::script_not_related, &name, &type);
        }
        // A single number scales every coordinate alike; a pair or point as scale replaces these
        // entries one by one below.
        for (int i = 0; i < 3; ++i) scales[i] = *to;
        if (st == TYPE_PAIR) {
            scales[0] = Cell{TYPE_INTEGER, 0, to->w2, 0};
            scales[1] = Cell{TYPE_INTEGER, 0, to->w3, 0};
            scales[2] = Cell{TYPE_INTEGER, 0, 0, 0};
        } else if (st == TYPE_POINT2D || st == TYPE_POINT3D) {
            for (int i = 0; i < 3; ++i) {
                scales[i] = Cell{TYPE_FLOAT, 0, 0, 0};
                // A 2D scale has no third coordinate, so that entry is 0.0; it is read only when
                // the value being rounded is 3D.
                const double s = i < point_fields(st) ? double(point::get(to, i)) : 0.0;
                float_::set_double(&scales[i], s);
            }
        }
    }
    // Each coordinate is rounded as a float! on scratch cells, and the stack is reset on every
    // pass so that they do not pile up.
    for (int i = 0; i < fields; ++i) {
        Cell* base = stack::top;
        Cell* c = float_::push(point::get(value, i));
        Cell* s = scaled ? stack::push(&scales[i]) : nullptr;
        float_::round(c, s, even, down, half_down, floor, ceiling, half_ceiling);
        // The rounded cell may hold an integer or a float, so its type decides how it is read
        // back.
        const double r = type_of(*c) == TYPE_INTEGER ? double(integer::get(c)) : float_::get(c);
        point::set(value, i, float(r));
        stack::top = base;
    }
}

Cell* pick(Cell* value, int32_t, Cell* index_cell) {
    const int32_t n = pick_field(value, index_cell, point_fields(type_of(*value)));
    // Field numbers start at 1 and coordinate indexes at 0. The result is a float!, whatever the
    // coordinate's value.
    return float_::push(point::get(value, n - 1));
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t, bool, bool, bool, bool notify) {
    const int32_t n = field_of(element, point_fields(type_of(*parent)));
    if (!n) {
        Cell* p = stack::push(path ? path : &none_value);
        fire(ErrorId::script_invalid_path, p, element);
    }
    if (!value) return float_::push(point::get(parent, n - 1));
    // Integers are accepted along with floats, in contrast to a pair, which takes integers only.
    if (!number(type_of(*value))) invalid_type(value);
    Cell* base = stack::top;
    Cell* old = notify ? stack::push(parent) : nullptr;
    // The number is narrowed to 32 bits, so reading the field back can differ slightly from what
    // was assigned.
    point::set(parent, n - 1, float(number_of(value)));
    if (notify) field_set::notify(holder, reached_by, old, stack::push(parent), n);
    stack::top = base;
    return value;
}

void append_coordinate(Cell* buffer, float f, int32_t& written) {
    const float_::KindText t = float_::form_by_kind(double(f), float_::KIND_POINT);
    string::append_cstring_part(buffer, t.chars, t.length);
    written += int32_t(t.length);
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    // Starts at 2 for the parentheses. With two one-character coordinates and one separator the
    // total is 2 + 1 + 2 + 1 = 6.
    int32_t written = 2;
    string::append_cstring_part(buffer, "(", 1);
    for (int i = 0; i < point_fields(type_of(*value)); ++i) {
        if (i) {
            string::append_cstring_part(buffer, ", ", 2);
            written += 2;
        }
        append_coordinate(buffer, point::get(value, i), written);
    }
    string::append_cstring_part(buffer, ")", 1);
    return budget - written;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return form(value, buffer, part, budget);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    const uint32_t t1 = type_of(*value1), t2 = type_of(*value2);
    // Covers a pair on the right of a 2D point; the opposite order is handled by the pair's own
    // comparison. A 3D point is comparable only with another 3D point.
    if (t1 == TYPE_POINT2D && t2 == TYPE_PAIR) {
        const Cell p{TYPE_POINT2D, std::bit_cast<uint32_t>(float(pair::x(value2))),
                     std::bit_cast<uint32_t>(float(pair::y(value2))), 0};
        return compare_points(value1, &p, 2, op);
    }
    if (t1 != t2) return -2;
    return compare_points(value1, value2, point_fields(t1), op);
}

Cell* make_point(Cell* proto, Cell* spec, uint32_t type) {
    const bool three = type == TYPE_POINT3D;
    // Writes the bare type before the coordinates, which drops any flags of the prototype, and
    // ignores the third number for a 2D point.
    auto made = [&](float a, float b, float c) {
        proto->header = type;
        return three ? make_at_3d(proto, a, b, c) : make_at_2d(proto, a, b);
    };
    switch (type_of(*spec)) {
        case TYPE_INTEGER: {
            const float f = float(integer::get(spec));
            // One number fills every coordinate: 5 gives (5, 5) or (5, 5, 5).
            return made(f, f, f);
        }
        case TYPE_FLOAT: {
            const float f = float(float_::get(spec));
            return made(f, f, f);
        }
        case TYPE_PAIR:
            return made(float(pair::x(spec)), float(pair::y(spec)), 0.0f);
        case TYPE_POINT2D:
            // A point that already has the wanted type is returned as it is and the prototype
            // stays unwritten; a 2D point widened to 3D gets z = 0.
            if (!three) return spec;
            return made(get(spec, 0), get(spec, 1), 0.0f);
        case TYPE_POINT3D:
            if (three) return spec;
            // Going from 3D to 2D is refused rather than silently losing z. The call does not
            // return, so control cannot run on into the block case.
            bad_to_arg(type, spec);
        case TYPE_BLOCK: {
            // The third entry stays 0 when only two elements are read, so the call below never
            // passes an unset number.
            double v[3] = {0, 0, 0};
            Cell kept[3];
            block_numbers(spec, three ? 3 : 2, v, kept);
            return made(float(v[0]), float(v[1]), float(v[2]));
        }
        default:
            if (text_type(type_of(*spec))) return from_text(proto, spec, type);
            bad_to_arg(type, spec);
    }
}

Cell* make(Cell* proto, Cell* spec, int32_t type) { return make_point(proto, spec, uint32_t(type)); }

// One table serves both point types, because its functions take the dimension from the cell or, in
// make, from the type argument. It has no entries for the bitwise operations.
Actions row() {
    return Actions{.make = make,
                   .random = random,
                   .to = make,
                   .form = form,
                   .mold = mold,
                   .eval_path = eval_path,
                   .compare = compare,
                   .absolute = absolute,
                   .add = add,
                   .divide = divide,
                   .multiply = multiply,
                   .negate = negate,
                   .remainder = remainder,
                   .round = round,
                   .subtract = subtract,
                   .pick = pick,
                   .reverse = reverse};
}

}  // namespace

void init_2d() { datatype::register_(TYPE_POINT2D, 0, "point2D!", row()); }
void init_3d() { datatype::register_(TYPE_POINT3D, 0, "point3D!", row()); }

}  // namespace point

}  // namespace zem
