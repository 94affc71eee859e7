/*
 * Implements time! as signed seconds in a double, reusing the float! arithmetic and adding what
 * makes a time differ: hour, minute and second fields, its text form and its operand rules. Reads
 * of a field go through push_field to hour_of, minute_of and second_of. Writes go through
 * eval_path to the with_ functions, which shift the total rather than rebuild it, and then to
 * notify_holder. The arithmetic slots work in place on the two cells at stack::arguments, checking
 * or swapping operand types before the shared math runs.
 */
#include "datatypes/time.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "datatypes/date.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/loader.hpp"
#include "datatypes/object.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/ownership.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::time_ {

namespace {

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

Cell datatype_cell(uint32_t type) { return Cell{TYPE_DATATYPE, type, 0, 0}; }

[[noreturn]] void fire_bad_to_arg(const Cell* spec) {
    Cell type = datatype_cell(TYPE_TIME);
    fire(ErrorId::script_bad_to_arg, &type, spec);
}

[[noreturn]] void fire_not_related(const Cell* word, uint32_t type) {
    Cell t = datatype_cell(type);
    fire(ErrorId::script_not_related, word, &t);
}

bool is_text(uint32_t t) {
    return t == TYPE_STRING || t == TYPE_FILE || t == TYPE_URL || t == TYPE_TAG ||
           t == TYPE_EMAIL || t == TYPE_REF;
}

// [hours minutes seconds], at most three: a negative first element negates the whole.
double from_block(Cell* spec) {
    // A position at or past the tail gives a count of 0, and so a time of zero.
    const SeriesBuffer* b = buffer_of(spec->w2);
    const uint64_t from = uint64_t{b->head} + uint64_t{spec->w1} * sizeof(Cell);
    const uint32_t count = from < b->tail ? uint32_t((b->tail - from) / sizeof(Cell)) : 0;
    if (count > 3) fire_bad_to_arg(spec);
    Cell e[3];
    if (count) std::memcpy(e, at<Cell>(Off(from)), count * sizeof(Cell));
    double parts[3] = {0, 0, 0};
    bool negative = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t t = type_of(e[i]);
        if (t == TYPE_INTEGER) {
            parts[i] = integer::get(&e[i]);
        } else if (t == TYPE_FLOAT && i == 2) {
            parts[i] = float_::get(&e[i]);
        } else {
            // Integers are accepted in all three places, a float only as the seconds.
            fire_bad_to_arg(spec);
        }
        if (parts[i] < 0) {
            // Only the first element may carry a sign, so [1 -30] is refused.
            if (i > 0) fire_bad_to_arg(spec);
            negative = true;
            parts[i] = -parts[i];
        }
    }
    // [1 30 15.5] gives 3600 + 1800 + 15.5 = 5415.5, and [-1 30] gives -5400. Minutes and seconds
    // have no upper limit: [0 90] is also 5400.
    const double seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return negative ? -seconds : seconds;
}

// The field number of a path element or pick index word (1..3), 0 when it names none.
int32_t field_of_word(const Cell* word) {
    // Both sides are resolved to their canonical symbol, so the case of the word does not matter.
    const int32_t s = symbol::resolve(int32_t(word->w2));
    if (s == symbol::resolve(words::hour)) return 1;
    if (s == symbol::resolve(words::minute)) return 2;
    if (s == symbol::resolve(words::second)) return 3;
    return 0;
}

// Expects a field already checked to be 1 to 3, as eval_path and pick do; the default branch is
// the seconds, the one field pushed as a float.
Cell* push_field(double t, int32_t field) {
    switch (field) {
        case 1: return integer::push(hour_of(t));
        case 2: return integer::push(minute_of(t));
        default: return float_::push(second_of(t));
    }
}

bool whole(const Cell* v) { return type_of(*v) == TYPE_INTEGER; }

}  // namespace

int32_t path_field(const Cell* element, const Cell* path, int32_t count,
                   int32_t (*of_word)(const Cell*)) {
    int32_t field = 0;
    if (type_of(*element) == TYPE_INTEGER) {
        const int32_t i = integer::get(element);
        if (i >= 1 && i <= count) field = i;
    } else if (type_of(*element) == TYPE_WORD) {
        field = of_word(element);
    }
    // Field 0 stands for no match: an integer out of range, an unknown word or another type. The
    // error needs a path value, so none takes its place when path is null.
    if (!field) {
        Cell* p = stack::push(path ? path : &NONE);
        fire(ErrorId::script_invalid_path, p, element);
    }
    return field;
}

// --- Cell functions

Cell* make_at(Cell* c, double seconds) {
    cell::set_type(c, TYPE_TIME);
    c->w1 = 0;
    float_::set_double(c, seconds);
    return c;
}

Cell* make_in(const Cell* block, double seconds) {
    Cell* c = series::alloc_tail(block);
    // make_at preserves flags, so the header of the new cell is written whole first; otherwise
    // bits left in the slot could survive.
    c->header = TYPE_TIME;
    return make_at(c, seconds);
}

Cell* push(double seconds) {
    Cell* c = stack::push_reserve();
    c->header = TYPE_TIME;
    return make_at(c, seconds);
}

// --- Fields

int32_t hour_of(double t) {
    // The total may be far beyond what an integer! holds, so the conversion is checked and raises
    // an error instead of wrapping.
    int32_t h;
    if (!convert::to_int32(t / 3600, h)) {
        Cell type = datatype_cell(TYPE_INTEGER);
        fire(ErrorId::script_type_limit, &type);
    }
    return h;
}

int32_t minute_of(double t) {
    // The sign is dropped here, while second_of keeps it: -5415.5 has minute 30 and second -15.5.
    // An infinite time makes fmod return NaN, which cannot be converted to an integer and is read
    // as 0.
    const double m = std::floor(std::fmod(std::fabs(t), 3600) / 60);
    return std::isnan(m) ? 0 : int32_t(m);
}

double second_of(double t) { return std::fmod(t, 60); }

double with_hour(double t, double hour) { return t - 3600 * (std::floor(t / 3600) - hour); }
double with_minute(double t, double minute) {
    // The new value is not limited to 59; the excess carries over. Minute 90 in 5415.5 gives
    // 5415.5 - 60 * (30 - 90) = 9015.5, which is 2:30:15.5.
    return t - 60 * (std::floor(std::fmod(t, 3600) / 60) - minute);
}
double with_second(double t, double second) { return t - (std::fmod(t, 60) - second); }

std::string form_text(double t) {
    std::string out;
    if (t < 0) {
        out += '-';
        t = -t;
    }
    // The hours are printed in full, without an exponent; the largest double has 309 digits, which
    // fits.
    char hours[400];
    std::snprintf(hours, sizeof hours, "%.0f", std::floor(t / 3600));
    out += hours;
    char minutes[8];
    const double m = std::floor(std::fmod(t, 3600) / 60);
    std::snprintf(minutes, sizeof minutes, ":%02d", std::isnan(m) ? 0 : int(m));
    out += minutes;
    out += ':';
    const double s = std::fmod(t, 60);
    // A remainder under a microsecond is taken as rounding noise and shown as zero seconds.
    if (s < 1e-6) {
        out += "00";
    } else {
        const float_::KindText k = float_::form_by_kind(s, float_::KIND_SECONDS);
        const char* point = static_cast<const char*>(std::memchr(k.chars, '.', k.length));
        // Only the digits before the point count for the padding, so 5.25 becomes 05.25 and 15.5
        // stays as it is.
        const uint32_t whole_digits = point ? uint32_t(point - k.chars) : k.length;
        if (whole_digits == 1) out += '0';
        out.append(k.chars, k.length);
    }
    return out;
}

void notify_holder(Cell* holder, Cell* reached_by, Cell* old_value, Cell* new_value,
                   int32_t field) {
    if (!holder) return;
    if (type_of(*holder) == TYPE_OBJECT) {
        object::fire_on_set(holder, reached_by, old_value, new_value);
    } else {
        ownership::check(holder, ownership::Word::set_path, new_value, field, -1);
    }
}

// --- Action slots

Cell* make(Cell* proto, Cell* spec, int32_t) {
    double seconds;
    const uint32_t st = type_of(*spec);
    switch (st) {
        case TYPE_TIME:
            // A time is handed back as it is, leaving proto untouched; the other cases write their
            // result into proto.
            return spec;
        case TYPE_INTEGER:
            seconds = integer::get(spec);
            break;
        case TYPE_FLOAT:
        case TYPE_PERCENT:
            seconds = float_::get(spec);
            break;
        case TYPE_BLOCK:
        case TYPE_PAREN:
        case TYPE_HASH:
            seconds = from_block(spec);
            break;
        default: {
            if (!is_text(st)) fire_bad_to_arg(spec);
            Cell* text = stack::push(spec);
            Cell* loaded = loader::one(text, stack::push(&NONE));
            // The text must load as a time: text that loads as a plain number is refused, although
            // the number itself would be accepted as seconds.
            if (type_of(*loaded) != TYPE_TIME) fire_bad_to_arg(text);
            seconds = float_::get(loaded);
            break;
        }
    }
    *proto = Cell{TYPE_TIME, 0, 0, 0};
    float_::set_double(proto, seconds);
    return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    const std::string text = form_text(float_::get(value));
    string::append_cstring_part(buffer, text.data(), uint32_t(text.size()));
    // The whole text is appended whatever the budget, so the result can be negative.
    return budget - int32_t(text.size());
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return form(value, buffer, part, budget);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t, bool, bool, bool, bool notify) {
    const int32_t field = path_field(element, path, int32_t(FIELD_COUNT), field_of_word);
    if (!value) return push_field(float_::get(parent), field);

    const bool integer_value = whole(value);
    // Hour and minute take integers only; the seconds also take a float.
    if (!integer_value && !(field == 3 && type_of(*value) == TYPE_FLOAT))
        fire(ErrorId::script_invalid_arg, value);
    Cell* base = stack::top;
    Cell* assigned = stack::push(value);
    // The old time must be copied before parent is overwritten below, or the handler would see the
    // new value twice.
    Cell* old = notify ? stack::push(parent) : nullptr;
    const double t = float_::get(parent);
    const double x = integer_value ? double(integer::get(assigned)) : float_::get(assigned);
    const double changed = field == 1 ? with_hour(t, x) : field == 2 ? with_minute(t, x)
                                                                      : with_second(t, x);
    float_::set_double(parent, changed);
    if (notify) {
        Cell* now = stack::push(parent);
        Cell* h = stack::push(holder);
        Cell* by = stack::push(reached_by);
        notify_holder(h, by, old, now, field);
    }
    stack::top = base;
    // A set yields the value assigned to the field, not the changed time.
    return value;
}

void add() {
    Cell* right = stack::arguments + 1;
    if (type_of(*right) == TYPE_DATE) {
        // The date goes to the left and the time to the right.
        const Cell time = *stack::arguments;
        *stack::arguments = *right;
        *right = time;
        date::do_math(float_::OP_ADD);
        return;
    }
    float_::do_math(float_::OP_ADD);
}

void subtract() {
    // Unlike addition, subtraction cannot swap its operands, so a time minus a date is refused.
    if (type_of(stack::arguments[1]) == TYPE_DATE) fire_not_related(words::_subtract, TYPE_TIME);
    float_::do_math(float_::OP_SUBTRACT);
}

void multiply() {
    // Two times cannot be multiplied, as the result would be no duration; scaling by a number goes
    // on to the float math.
    if (type_of(stack::arguments[1]) == TYPE_TIME) fire_not_related(words::_multiply, TYPE_TIME);
    float_::do_math(float_::OP_MULTIPLY);
}

void divide() {
    Cell* left = stack::arguments;
    // The operand type is read before the math runs. A time divided by a time is a plain ratio:
    // 1:30:00 by 0:30:00 is 5400 / 1800 = 3.0, so the result is retyped as a float.
    const bool quotient = type_of(left[1]) == TYPE_TIME;
    float_::do_math(float_::OP_DIVIDE);
    if (quotient) cell::set_type(left, TYPE_FLOAT);
    cell::clear_new_line(left);
}

void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor, bool ceiling,
           bool half_ceiling) {
    float_::round(value, to, even, down, half_down, floor, ceiling, half_ceiling);
    // Rounding may leave an integer or a float in the cell; either is read as seconds and turned
    // back into a time.
    const double seconds =
        type_of(*value) == TYPE_INTEGER ? double(integer::get(value)) : float_::get(value);
    value->header = TYPE_TIME;
    make_at(value, seconds);
}

// The lowest bit of the whole seconds of the minute, read with a microsecond of slack.
namespace {
bool odd_second(const Cell* value) {
    const double t = float_::get(value);
    // The slack moves away from zero, so 2.9999999, a 3 blurred by earlier arithmetic, counts as 3
    // and is odd. Since 60 is even, the second within the minute has the same parity as the whole
    // total.
    const double s = t < 0 ? t - 1e-6 : t + 1e-6;
    const int32_t n = convert::to_int32_or_min(std::fmod(s, 60));
    return (n & 1) != 0;
}
}  // namespace

bool even_q(Cell* value) { return !odd_second(value); }
bool odd_q(Cell* value) { return odd_second(value); }

Cell* pick(Cell* value, int32_t index, Cell* index_cell) {
    int32_t field = index;
    if (index_cell && type_of(*index_cell) == TYPE_WORD) {
        field = field_of_word(index_cell);
        // An unknown word and a number outside 1 to 3 both raise an error, each its own; neither
        // yields none.
        if (!field) fire(ErrorId::script_cannot_use, index_cell, value);
    } else if (index < 1 || index > int32_t(FIELD_COUNT)) {
        fire(ErrorId::script_out_of_range, index_cell);
    }
    return push_field(float_::get(value), field);
}

void init() {
    // Slots marked INHERIT come from float!, the parent named here, which works because a time
    // keeps its double in the same words. The slots given here need time! rules for operands,
    // result type or text.
    datatype::register_(TYPE_TIME, TYPE_FLOAT, "time!",
                        Actions{.make = make,
                                .random = INHERIT,
                                .to = make,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = INHERIT,
                                .absolute = INHERIT,
                                .add = add,
                                .divide = divide,
                                .multiply = multiply,
                                .negate = INHERIT,
                                .remainder = INHERIT,
                                .round = round,
                                .subtract = subtract,
                                .even_q = even_q,
                                .odd_q = odd_q,
                                .pick = pick});
}

}  // namespace zem::time_
