/*
 * Implements money! as exact decimal arithmetic. A cell packs a sign flag, a one-byte currency
 * index and 22 decimal digits, five of them after the point; amount() unpacks the digits into one
 * integer of hundred-thousandths, the sums are done on such magnitudes with the sign kept apart,
 * and store() packs the result again. Other types are converted to money before they meet one, on
 * the data stack, which is then cut back. Currency names come from the system object's list if it
 * has one and from a built-in table if not, so a stored index has meaning only together with the
 * list in force.
 */
#include "datatypes/money.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datatypes/context.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/random.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/float_text.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::money {

namespace {

// The currency list as it stands at start-up. Until the system object carries
// system/locale/currencies/list, this list serves in its place.
constexpr const char* default_currencies[] = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT",
    "BTC", "BGN", "BHD", "BIF", "BMD", "BND", "BOB", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD",
    "CAD", "CDF", "CHF", "CKD", "CLP", "CNY", "COP", "CRC", "CUC", "CUP", "CVE", "CZK", "DJF",
    "DKK", "DOP", "DZD", "EGP", "ERN", "ETB", "ETH", "EUR", "FJD", "FKP", "FOK", "GBP", "GEL",
    "GGP", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG", "HUF", "IDR",
    "ILS", "IMP", "INR", "IQD", "IRR", "ISK", "JEP", "JMD", "JOD", "JPY", "KES", "KGS", "KHR",
    "KID", "KMF", "KPW", "KRW", "KWD", "KYD", "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LYD",
    "MAD", "MDL", "MGA", "MKD", "MMK", "MNT", "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MYR",
    "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN", "PGK", "PHP", "PKR",
    "PLN", "PND", "PRB", "PYG", "QAR", "ZEM", "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR",
    "SDG", "SEK", "SGD", "SHP", "SLL", "SLS", "SOS", "SRD", "SSP", "STN", "SYP", "SZL", "THB",
    "TJS", "TMT", "TND", "TOP", "TRY", "TTD", "TVD", "TWD", "TZS", "UAH", "UGX", "USD", "UYU",
    "UZS", "VES", "VND", "VUV", "WST", "CFA", "XAF", "XCD", "XOF", "CFP", "XPF", "YER", "ZAR",
    "ZMW",
};
constexpr int32_t DEFAULT_COUNT = int32_t(sizeof default_currencies / sizeof *default_currencies);
// A cell stores the position in the table plus one in a single byte, 0 meaning no currency.
// Reordering the table therefore changes what stored values mean, and its length must not pass
// 255.
static_assert(DEFAULT_COUNT == 170);

constexpr Amount pow10(int n) {
    Amount r = 1;
    while (n-- > 0) r *= 10;
    return r;
}
constexpr Amount LIMIT = pow10(DIGITS);       // every amount lies below
constexpr Amount UNIT = pow10(FRACTION_DIGITS);  // 1.00000

constexpr Cell datatype_cell(uint32_t type) { return Cell{TYPE_DATATYPE, type, 0, 0}; }

[[noreturn]] void type_limit(uint32_t type = TYPE_MONEY) {
    const Cell t = datatype_cell(type);
    fire(ErrorId::script_type_limit, &t);
}

[[noreturn]] void invalid_type(uint32_t type) {
    const Cell t = datatype_cell(type);
    fire(ErrorId::script_invalid_type, &t);
}

[[noreturn]] void bad_make_arg(const Cell* spec) {
    const Cell t = datatype_cell(TYPE_MONEY);
    fire(ErrorId::script_bad_make_arg, &t, spec);
}

[[noreturn]] void bad_to_arg(const Cell* spec) {
    const Cell t = datatype_cell(TYPE_MONEY);
    fire(ErrorId::script_bad_to_arg, &t, spec);
}

[[noreturn]] void not_related(uint32_t type) {
    const Cell name = stack::running_function_name();
    const Cell t = datatype_cell(type);
    fire(ErrorId::script_not_related, &name, &t);
}

// A refinement counts as given only if its address is not null and lies above the first argument
// of the running call.
bool present(const Cell* refinement) { return refinement && refinement > stack::arguments; }

// Byte 4 of the cell is the currency index; the digits fill the 11 bytes after it, two to a byte.
uint8_t* digit_bytes(Cell* c) { return reinterpret_cast<uint8_t*>(c) + 5; }
const uint8_t* digit_bytes(const Cell* c) { return reinterpret_cast<const uint8_t*>(c) + 5; }

// Digit n (1..22) of an amount.
int32_t digit_of(Amount a, int32_t n) { return int32_t(a / pow10(DIGITS - n) % 10); }

// Significant digits: 22 minus the leading zeros, at least 1.
int32_t significant(Amount a) {
    // $12.34 is held as 1234000 and gives 7. Zero gives 1.
    int32_t n = 1;
    while (n < DIGITS && a >= pow10(n)) ++n;
    return n;
}

// --- the system object's fields

// A field reached from the global `system` through objects, or null when any step is missing.
// The answer lies in a context buffer: good until the next allocation.
const Cell* system_field(std::initializer_list<int32_t> symbols) {
    static int32_t system_symbol = 0;
    // Made on the first call and kept, with 0 standing for not made yet.
    if (!system_symbol) system_symbol = symbol::make("system");
    const int32_t n = context::find_word(context::global, system_symbol, true);
    if (n < 0) return nullptr;
    const Cell* v = context::value_cell(context::global, n);
    for (int32_t sym : symbols) {
        // Every step has to start from an object, because the next word is looked up in its
        // context.
        if (type_of(*v) != TYPE_OBJECT) return nullptr;
        const int32_t k = context::find_word(v->w1, sym, true);
        if (k < 0) return nullptr;
        v = context::value_cell(v->w1, k);
    }
    return v;
}

struct Symbols {
    int32_t locale, currencies, list, options, money_digits;
};
const Symbols& symbols() {
    static Symbols s{};
    if (!s.locale) {
        s.locale = symbol::make("locale");
        s.currencies = symbol::make("currencies");
        s.list = symbol::make("list");
        s.options = symbol::make("options");
        s.money_digits = symbol::make("money-digits");
    }
    return s;
}

// The words of system/locale/currencies/list, when the system object has the list.
struct ListView {
    const Cell* first;
    int32_t count;
};
bool system_list(ListView& out) {
    const Symbols& s = symbols();
    const Cell* list = system_field({s.locale, s.currencies, s.list});
    if (!list || type_of(*list) != TYPE_BLOCK) return false;
    const SeriesBuffer* b = buffer_of(list->w2);
    // Counting starts at the block's own index, so a list that stands past its first entry is
    // numbered from where it stands.
    const uint64_t from = uint64_t{b->head} + uint64_t{list->w1} * sizeof(Cell);
    // An index at or past the tail gives a count of 0 and a null pointer, yet the answer stays
    // true: an empty list still takes the place of the built-in table.
    out.count = from < b->tail ? int32_t((b->tail - from) / sizeof(Cell)) : 0;
    out.first = out.count ? at<Cell>(Off(from)) : nullptr;
    return true;
}

uint8_t upper(uint8_t b) { return b >= 'a' && b <= 'z' ? uint8_t(b - 32) : b; }

// The index of a currency given by its canonical symbol, or -1.
int32_t index_of_symbol(int32_t sym) {
    const int32_t canon = symbol::resolve(sym);
    ListView l;
    // When the system object has a list it alone decides, and a word it lacks gives -1. This also
    // keeps two functions from calling each other without end: currency_index_of comes here only
    // when there is a list, and this one goes there only when there is none.
    if (system_list(l)) {
        for (int32_t i = 0; i < l.count; ++i)
            if (word::any_word_type(type_of(l.first[i])) &&
                symbol::resolve(int32_t(l.first[i].w2)) == canon)
                return i + 1;
        return -1;
    }
    const std::string name = symbol::utf8(sym);
    if (name.size() != 3) return -1;
    return currency_index_of(reinterpret_cast<const uint8_t*>(name.data()));
}

// The spelling of currency index i (1-based).
std::string currency_name(int32_t i) {
    ListView l;
    if (system_list(l)) {
        if (i <= l.count && word::any_word_type(type_of(l.first[i - 1])))
            return symbol::utf8(int32_t(l.first[i - 1].w2));
        // Covers an index beyond the end of the present list as well as an entry that is not a
        // word, so that forming a value still yields text.
        return "???";
    }
    return i <= DEFAULT_COUNT ? default_currencies[i - 1] : "???";
}

int32_t money_digits_option() {
    const Symbols& s = symbols();
    const Cell* v = system_field({s.options, s.money_digits});
    return v && type_of(*v) == TYPE_INTEGER ? integer::get(v) : 2;
}

// --- arithmetic on magnitudes

Amount add_amounts(Amount a, Amount b) {
    // Both amounts are below 10^22, so the sum cannot wrap before it is tested.
    const Amount r = a + b;
    if (r >= LIMIT) type_limit();
    return r;
}

Amount multiply_amounts(Amount a, Amount b) {
    if (a == 0 || b == 0) return 0;
    // Factors of m and n digits have a product below 10^(m+n), so the size is bounded before
    // multiplying.
    if (significant(a) + significant(b) > 28) type_limit();
    const Amount product = a * b;  // below 10^28
    // Both factors carry the scale of 100000, so it is divided out once: $2.50 times 3 is 250000 *
    // 300000 / 100000 = 750000, which is $7.50. Digits beyond the fifth decimal are cut.
    const Amount r = product / UNIT;
    // Zero here means that two non-zero factors gave less than 0.00001, as $0.00001 times 0.5
    // does; that raises just as an overflow does.
    if (r >= LIMIT || r == 0) type_limit();
    return r;
}

Amount divide_amounts(Amount a, Amount b, bool remainder) {
    // Tested before the zero dividend, so zero divided by zero raises too.
    if (b == 0) fire(ErrorId::math_zero_divide);
    if (a == 0) return 0;
    // Scaling adds five digits to the dividend, and a quotient can have one digit more than the
    // difference of the lengths, hence 6. This is an upper estimate made before the division; q
    // itself is tested below.
    if (significant(a) + 6 - significant(b) > DIGITS) type_limit();
    // Both sides have the same scale, so nothing is rescaled: $10 by 3 leaves 1000000 % 300000 =
    // 100000, which is $1.
    if (remainder) return a % b;
    // The dividend is scaled up first so that the quotient keeps five decimals: $10 by 4 is
    // 1000000 * 100000 / 400000 = 250000, which is $2.50.
    const Amount q = a * UNIT / b;
    if (q >= LIMIT || q == 0) type_limit();
    return q;
}

// A signed amount: the operand of the sign dispatch.
struct Signed {
    bool negative;
    Amount magnitude;
};

// Goes through sign(), so a zero whose flag is set comes out as not negative.
Signed signed_of(const Cell* c) { return {sign(c) < 0, amount(c)}; }

Signed add_signed(Signed a, Signed b) {
    if (b.magnitude == 0) return a;
    if (a.magnitude == 0) return b;
    if (a.negative == b.negative) return {a.negative, add_amounts(a.magnitude, b.magnitude)};
    // With unlike signs the smaller magnitude is taken from the larger, whose sign wins, so the
    // difference never falls below zero: 5 and -8 give -3.
    if (a.magnitude >= b.magnitude) return {a.negative, a.magnitude - b.magnitude};
    return {b.negative, b.magnitude - a.magnitude};
}

// The money operand of an arithmetic or a comparison from another type.
void convert_operand(Cell* c, bool strict) {
    // The conversions push their result. It is taken into a local and the top put back before it
    // replaces the operand in its own slot.
    Cell* base = stack::top;
    Cell made;
    switch (type_of(*c)) {
        case TYPE_MONEY: return;
        case TYPE_INTEGER: made = *from_integer(integer::get(c)); break;
        case TYPE_FLOAT:
        case TYPE_PERCENT: made = *from_float(float_::get(c), strict); break;
        default: invalid_type(type_of(*c));
    }
    stack::top = base;
    *c = made;
}

// The float that money cannot hold.
bool float_out_of_reach(double x) {
    const double m = std::fabs(x);
    // The negated test also catches NaN, which fails every comparison, along with infinity and
    // everything from 1e17 up. Non-zero values under 0.00001 have no digit to stand in; zero
    // itself is within reach.
    return !(m < 1e17) || (m != 0 && m < 1e-5);
}

int32_t compare_amounts(const Cell* a, const Cell* b) {
    const int32_t sa = sign(a), sb = sign(b);
    // The sign decides first, and sign() gives 0 for any zero, so a zero with the flag set equals
    // a plain one. Between two negatives the larger magnitude is the smaller value, hence the
    // reversal below.
    if (sa != sb) return sa < sb ? -1 : 1;
    const Amount x = amount(a), y = amount(b);
    if (x == y) return 0;
    const int32_t r = x < y ? -1 : 1;
    return sa < 0 ? -r : r;
}

void write(Cell* buffer, const std::string& s, int32_t& budget) {
    string::append_cstring_part(buffer, s.data(), uint32_t(s.size()));
    budget -= int32_t(s.size());
}

// The text: sign, currency, "$", integer digits (grouped by "'" when asked), the fraction.
int32_t form_money(const Cell* value, Cell* buffer, int32_t budget, bool all_digits, bool grouping) {
    std::string out;
    if (sign(value) < 0) out += '-';
    if (currency(value)) out += currency_name(currency(value));
    out += '$';
    const Amount a = amount(value);
    const Amount whole = a / UNIT;
    if (whole == 0) {
        out += '0';
    } else {
        // Starts at the first non-zero digit. $1234567.89 has 12 significant digits, so n runs
        // from 11 to 17, and with grouping a mark follows n = 11 and n = 14, giving 1'234'567.
        const int32_t first = DIGITS - significant(a) + 1;
        for (int32_t n = first; n <= INTEGER_DIGITS; ++n) {
            out += char('0' + digit_of(a, n));
            if (grouping && (n + 1) % 3 == 0 && n != INTEGER_DIGITS) out += '\'';
        }
    }
    int32_t n = money_digits_option();
    // The option can show fewer decimals but not more than are stored, and zero or less also drops
    // the point. Digits that are not shown are cut, not rounded: $1.999 with two decimals forms as
    // $1.99.
    if (all_digits || n > FRACTION_DIGITS) n = FRACTION_DIGITS;
    if (n > 0) {
        out += '.';
        for (int32_t k = 0; k < n; ++k) out += char('0' + digit_of(a, INTEGER_DIGITS + 1 + k));
    }
    write(buffer, out, budget);
    return budget;
}

// The rounding of a magnitude v by a scale s (both non-zero) in the mode given.
Amount round_amount(Amount v, Amount s, bool negative, bool even, bool down, bool half_down,
                    bool floor, bool ceiling, bool half_ceiling) {
    // r is the distance down to a multiple of the scale and u the distance up to the next. They
    // are magnitudes, so lower() means toward zero, and floor and ceiling have to look at the
    // sign.
    const Amount r = v % s;
    if (r == 0) return v;
    const Amount u = s - r;
    const bool tie = 2 * r == s;
    auto lower = [&] { return v - r; };
    auto upper = [&] { return add_amounts(v, u); };
    auto nearest = [&] { return r < u ? lower() : upper(); };
    if (down) return lower();
    if (floor) return negative ? upper() : lower();
    if (ceiling) return negative ? lower() : upper();
    // On a tie the even multiple wins: $2.50 to a scale of $1 has v / s = 2 and goes down to $2,
    // while $3.50 has 3 and goes up to $4.
    if (even) return tie && (v / s) % 2 == 0 ? lower() : nearest();
    if (half_down) return tie ? lower() : nearest();
    // A tie goes toward the larger value, so -2.50 becomes -2 and 2.50 becomes 3.
    if (half_ceiling) return tie ? (negative ? lower() : upper()) : nearest();
    // Without a mode a tie goes away from zero, since nearest() picks lower() only when r is
    // strictly smaller.
    return nearest();
}

void round(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor, bool ceiling,
           bool half_ceiling) {
    const Amount v = amount(value);
    if (v == 0) return;
    Amount s = UNIT;
    // Without a scale the value is rounded to whole units. Only the magnitude of a given scale
    // counts: its sign and currency are ignored and the value keeps its own.
    if (present(to)) {
        Cell* base = stack::top;
        switch (type_of(*to)) {
            case TYPE_MONEY: s = amount(to); break;
            case TYPE_INTEGER: s = amount(from_integer(integer::get(to))); break;
            case TYPE_FLOAT: s = amount(from_float(float_::get(to), true)); break;
            default: not_related(type_of(*to));
        }
        stack::top = base;
        // A zero scale leaves the value unchanged, and it must not reach the modulo in
        // round_amount.
        if (s == 0) return;
    }
    const bool negative = sign(value) < 0;
    const Amount r =
        round_amount(v, s, negative, even, down, half_down, floor, ceiling, half_ceiling);
    store(value, negative, currency(value), r);
}

// These five share do_math, which works on the two cells at stack::arguments; the number is its
// operation code.
void add() { do_math(0); }
void subtract() { do_math(1); }
void multiply() { do_math(2); }
void divide() { do_math(3); }
void remainder() { do_math(4); }

void absolute() { stack::arguments->header &= ~SIGN_FLAG; }
// Flips the flag for a zero as well, which does no harm because sign() answers 0 for a zero
// amount.
void negate(Cell* value) { value->header ^= SIGN_FLAG; }
// Looks at the units digit and ignores the fraction, so $12.99 is even.
bool even_q(Cell* value) { return digit_of(amount(value), INTEGER_DIGITS) % 2 == 0; }
bool odd_q(Cell* value) { return digit_of(amount(value), INTEGER_DIGITS) % 2 != 0; }

// A uniform amount in 0..bound, in hundred-thousandths. Whole draws of 31 bits are joined until
// they cover the range, and draws beyond its last whole multiple are refused so that every amount
// is equally likely.
Amount draw_amount(Amount bound) {
    const Amount n = bound + 1;
    // An amount is below 10^22, so at most three draws, 93 bits, are joined.
    int32_t draws = 1;
    while (draws * 31 < 128 && (Amount(1) << (draws * 31)) < n) ++draws;
    const Amount space = Amount(1) << (draws * 31);
    // For $1.00 n is 100001 and one draw covers it: 2^31 is 2147483648, the last whole multiple is
    // 2147421474, and draws from there up are repeated.
    const Amount limit = space - space % n;
    Amount r;
    do {
        r = 0;
        for (int32_t i = 0; i < draws; ++i) r = r << 31 | Amount(uint32_t(random::next()));
    } while (r >= limit);
    return r % n;
}

// secure? and /only change nothing: money draws from the plain generator.
void random(Cell* value, bool seed, bool, bool) {
    if (seed) {
        // The three words hold the currency and the digits but not the sign, which is in the
        // header and is therefore mixed in separately.
        random::seed(value->w1 ^ value->w2 ^ value->w3 ^ (negative_flag(value) ? 1u : 0u));
        *value = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    const Amount a = amount(value);
    // Sign and currency stay, so a value of -$5 yields amounts from -$5 to zero. A zero is left as
    // it is.
    if (a != 0) store(value, negative_flag(value), currency(value), draw_amount(a));
}

// The field named by a path element or pick index: 1 code, 2 amount, 0 for anything else.
int32_t field_of(const Cell* element) {
    const uint32_t t = type_of(*element);
    if (t == TYPE_INTEGER) {
        const int32_t n = integer::get(element);
        return n == 1 || n == 2 ? n : 0;
    }
    if (t != TYPE_WORD) return 0;
    const int32_t sym = symbol::resolve(int32_t(element->w2));
    if (sym == symbol::resolve(words::code)) return 1;
    if (sym == symbol::resolve(words::amount)) return 2;
    return 0;
}

Cell* push_field(const Cell* value, int32_t n) {
    // The amount field comes back as money without a currency.
    if (n == 2) return push_raw(sign(value) < 0, 0, amount(value));
    const int32_t c = currency(value);
    // A money without a currency has no code, so the field is none.
    if (!c) return stack::push(&none_value);
    const std::string name = currency_name(c);
    const int32_t sym = symbol::intern_utf8(name.data(), uint32_t(name.size()));
    Cell* w = word::push_global(sym);
    w->header = TYPE_WORD;
    return w;
}

Cell* pick(Cell* value, int32_t, Cell* index_cell) {
    const int32_t n = field_of(index_cell);
    if (!n) fire(ErrorId::script_out_of_range, index_cell);
    Cell* copy = stack::push(value);  // interning may move the value's buffer
    return push_field(copy, n);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int32_t, bool,
                bool, bool, bool) {
    const int32_t n = field_of(element);
    Cell* p = stack::push(path ? path : &none_value);
    // An unknown field is reported before an attempt to set one. The known fields can be read but
    // not written, so a value raises as well.
    if (!n) fire(ErrorId::script_invalid_path, p, element);
    if (value) fire(ErrorId::script_bad_path_set, p, element);
    Cell* copy = stack::push(parent);
    return push_field(copy, n);
}

// A block spec: [currency] amount [hundred-thousandths].
Cell* from_block(Cell* proto, Cell* spec) {
    const SeriesBuffer* b = buffer_of(spec->w2);
    const uint64_t from = uint64_t{b->head} + uint64_t{spec->w1} * sizeof(Cell);
    const int32_t count = from < b->tail ? int32_t((b->tail - from) / sizeof(Cell)) : 0;
    if (count < 1 || count > 3) bad_make_arg(spec);
    Cell e[3];
    // The items are copied out first, because the conversions below push onto the data stack while
    // e is still being read.
    std::memcpy(e, at<Cell>(Off(from)), size_t(count) * sizeof(Cell));
    int32_t i = 0;
    int32_t cur = 0;
    if (type_of(e[0]) == TYPE_WORD) {
        cur = index_of_symbol(int32_t(e[0].w2));
        // A currency word alone is refused here; make accepts it as a bare word instead.
        if (cur < 0 || count < 2) bad_make_arg(spec);
        i = 1;
    }
    Cell* base = stack::top;
    Signed amount_{false, 0};
    if (type_of(e[i]) == TYPE_INTEGER) {
        amount_ = signed_of(from_integer(integer::get(&e[i])));
        ++i;
        if (i < count) {
            if (type_of(e[i]) != TYPE_INTEGER) bad_make_arg(spec);
            const int32_t f = integer::get(&e[i]);
            if (f < 0 || f > 99999) bad_make_arg(spec);
            // The second integer counts hundred-thousandths: [3 50000] is 300000 + 50000, or
            // $3.50, while [3 5] is $3.00005. It is added to the magnitude, so [-3 50000] is
            // -$3.50.
            amount_.magnitude = add_amounts(amount_.magnitude, Amount(f));
            ++i;
        }
    } else if (type_of(e[i]) == TYPE_FLOAT) {
        amount_ = signed_of(from_float(float_::get(&e[i]), true));
        ++i;
    } else {
        bad_make_arg(spec);
    }
    // Refuses leftovers, such as a third number or anything after a float.
    if (i != count) bad_make_arg(spec);
    stack::top = base;
    // store() keeps the header bits other than type and sign, so the old ones of proto are dropped
    // here.
    proto->header = TYPE_MONEY;
    store(proto, amount_.negative, cur, amount_.magnitude);
    return proto;
}

bool text_type(uint32_t t) {
    return t == TYPE_STRING || t == TYPE_FILE || t == TYPE_URL || t == TYPE_TAG ||
           t == TYPE_EMAIL || t == TYPE_REF;
}

}  // namespace

// --- cell functions

Amount amount(const Cell* c) {
    Amount a = 0;
    const uint8_t* b = digit_bytes(c);
    // Each byte holds two decimal digits, the higher in its upper half. $12.34 ends in the bytes
    // 01 23 40 00 in hexadecimal, which read back as 1234000.
    for (int i = 0; i < 11; ++i) a = a * 100 + (b[i] >> 4) * 10 + (b[i] & 15);
    return a;
}

bool negative_flag(const Cell* c) { return (c->header & SIGN_FLAG) != 0; }
int32_t currency(const Cell* c) { return reinterpret_cast<const uint8_t*>(c)[4]; }

int32_t sign(const Cell* c) {
    // Arithmetic can leave the flag set on a zero amount, so the digits are looked at first.
    if (amount(c) == 0) return 0;
    return negative_flag(c) ? -1 : 1;
}

void store(Cell* c, bool negative, int32_t currency_index, Amount magnitude) {
    // Other header flags of the cell survive. The magnitude has to be below 10^22, as any digits
    // above that would be lost without notice.
    c->header = (c->header & ~(CELL_TYPE_MASK | SIGN_FLAG)) | TYPE_MONEY |
                (negative ? SIGN_FLAG : 0u);
    c->w1 = c->w2 = c->w3 = 0;
    reinterpret_cast<uint8_t*>(c)[4] = uint8_t(currency_index);
    uint8_t* b = digit_bytes(c);
    // Fills from the last byte back, taking the lowest two digits each time.
    for (int i = 10; i >= 0; --i) {
        const int lo = int(magnitude % 10);
        magnitude /= 10;
        const int hi = int(magnitude % 10);
        magnitude /= 10;
        b[i] = uint8_t(hi << 4 | lo);
    }
}

Cell* push_raw(bool negative, int32_t currency_index, Amount magnitude) {
    Cell* c = stack::push_reserve();
    // The reserved slot may hold an old header, and store() would carry its flags over.
    c->header = TYPE_MONEY;
    store(c, negative, currency_index, magnitude);
    return c;
}

int32_t currency_index_of(const uint8_t* code) {
    ListView l;
    if (system_list(l)) {
        // Interning may move the list's buffer, so the view in l is not used again and
        // index_of_symbol reads the list afresh.
        const int32_t sym = symbol::intern_utf8(reinterpret_cast<const char*>(code), 3);
        return index_of_symbol(sym);
    }
    for (int32_t i = 0; i < DEFAULT_COUNT; ++i) {
        const char* name = default_currencies[i];
        // Compares exactly three bytes, so the code needs no terminator and may stand inside a
        // longer text.
        if (upper(code[0]) == name[0] && upper(code[1]) == name[1] && upper(code[2]) == name[2])
            return i + 1;
    }
    return -1;
}

int32_t currency_index(const Cell* word) { return index_of_symbol(int32_t(word->w2)); }

bool make_at(Cell* c, bool negative, const uint8_t* code, const uint8_t* int_start,
             const uint8_t* point, const uint8_t* end) {
    int32_t cur = 0;
    if (code) {
        cur = currency_index_of(code);
        if (cur < 0) return false;
    }
    Amount whole = 0;
    int32_t int_digits = 0;
    // The integer part runs up to the point, or to the end when there is none. The cell is written
    // only after every test has passed, so a false answer leaves it untouched.
    const uint8_t* int_end = point ? point : end;
    for (const uint8_t* p = int_start; p < int_end; ++p) {
        if (*p == '\'') continue;
        if (*p < '0' || *p > '9') return false;
        whole = whole * 10 + (*p - '0');
        // Leading zeros count for nothing; more significant digits than a money holds refuse.
        if (whole && ++int_digits > INTEGER_DIGITS) return false;
    }
    Amount fraction = 0;
    int32_t fraction_digits = 0;
    if (point) {
        for (const uint8_t* p = point + 1; p < end; ++p) {
            if (*p < '0' || *p > '9') return false;
            // Trailing zeros count here, so 1.000000 is refused although its value would fit.
            if (++fraction_digits > FRACTION_DIGITS) return false;
            fraction = fraction * 10 + (*p - '0');
        }
    }
    // Brings a short fraction to five digits: in 12.5 the 5 becomes 50000, and the amount stored
    // is 1250000.
    fraction *= pow10(FRACTION_DIGITS - fraction_digits);
    c->header = (c->header & ~CELL_TYPE_MASK) | TYPE_MONEY;
    store(c, negative, cur, whole * UNIT + fraction);
    return true;
}

Cell* from_integer(int32_t n) {
    // Widened before the negation, since the lowest int32_t has no positive counterpart in 32
    // bits.
    const int64_t m = n < 0 ? -int64_t(n) : int64_t(n);
    return push_raw(n < 0, 0, Amount(m) * UNIT);
}

Cell* from_float(double x, bool strict) {
    if (std::isnan(x) || float_out_of_reach(x)) {
        Cell* f = float_::push(x);
        bad_make_arg(f);
    }
    if (x == 0) return push_raw(false, 0, 0);
    // Works from the shortest decimal digits of the float, so 0.1 becomes exactly 0.10000 and not
    // its binary approximation.
    const float_::Digits d = float_::shortest_digits(x, 0, false);
    Amount mantissa = 0;
    for (char ch : d.digits) mantissa = mantissa * 10 + Amount(ch - '0');
    // The power of ten that turns the digits into hundred-thousandths: 12.34 has the digits 1234
    // and position 2, so the shift is 2 - 4 + 5 = 3 and the amount 1234000.
    int32_t shift = d.position - int32_t(d.digits.size()) + FRACTION_DIGITS;
    if (shift < 0) {
        if (strict) {
            Cell* f = float_::push(x);
            bad_make_arg(f);
        }
        // Without strict the surplus decimals are cut: 0.123456 has shift -1, and 123456 becomes
        // 12345, which is 0.12345.
        while (shift < 0) {
            mantissa /= 10;
            ++shift;
        }
    }
    const Amount a = mantissa * pow10(shift);
    return push_raw(x < 0, 0, a);
}

int32_t to_integer(const Cell* c) {
    const Amount whole = amount(c) / UNIT;
    const bool negative = sign(c) < 0;
    // The fraction is dropped, not rounded. The bound is one higher for negative values, so
    // -2147483648 still converts.
    if (whole > (negative ? Amount(2147483648u) : Amount(2147483647u))) type_limit(TYPE_INTEGER);
    return negative ? int32_t(-int64_t(whole)) : int32_t(whole);
}

double to_float(const Cell* c) {
    const Amount a = amount(c);
    if (a == 0) return 0.0;
    // Goes through decimal text so that strtod rounds once, to the nearest double. Turning a large
    // amount into a double and then dividing it would round twice.
    std::string text;
    Amount whole = a / UNIT;
    do {
        text.insert(text.begin(), char('0' + int(whole % 10)));
        whole /= 10;
    } while (whole);
    text += '.';
    for (int32_t k = 0; k < FRACTION_DIGITS; ++k) text += char('0' + digit_of(a, INTEGER_DIGITS + 1 + k));
    const double d = std::strtod(text.c_str(), nullptr);
    return sign(c) < 0 ? -d : d;
}

bool from_text(Cell* target, Cell* text) {
    // Characters through the string's unit; anything beyond ASCII is refused at once.
    const uint32_t count = string::length_from_head(text);
    const uint8_t* head = string::zs_head(text);
    const uint32_t unit = string::unit_of_value(text);
    std::string s;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t ch = string::get_char(head + i * unit, unit);
        if (ch > 127) return false;
        s += char(ch);
    }
    // These pointers lead into the local copy, not the string's buffer, so they stay good if
    // looking up the currency allocates.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    if (p >= end) return false;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    const uint8_t* code = nullptr;
    auto letter = [](uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); };
    if (p < end && letter(*p)) {
        // The shortest text with a code is three letters, "$" and one digit, hence 5. The sign
        // comes before the code, as in -USD$5.
        if (end - p < 5 || !letter(p[1]) || !letter(p[2]) || p[3] != '$') return false;
        code = p;
        p += 4;
    } else if (p < end && *p == '$') {
        ++p;
        if (p >= end) return false;
    }
    const uint8_t* digits = p;
    const uint8_t* point = nullptr;
    if (p >= end) return false;
    for (const uint8_t* q = p; q < end; ++q) {
        const uint8_t b = *q;
        const bool first = q == digits, last = q + 1 == end;
        if (b == '\'') {
            // A separator must stand between two digits of the integer part. The size of the
            // groups is not checked, so 1'0 is accepted as 10.
            if (first || last || point || q[-1] == '\'') return false;
        } else if (b == '.') {
            // A point needs a digit on both sides, so .5 and 5. are refused.
            if (point || first || last || q[-1] == '\'') return false;
            point = q;
        } else if (b < '0' || b > '9') {
            return false;
        }
    }
    // Built in a local cell, so target changes only on success.
    Cell made{TYPE_MONEY, 0, 0, 0};
    if (!make_at(&made, negative, code, digits, point, end)) return false;
    *target = made;
    return true;
}

// --- arithmetic

void do_math(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    const uint32_t lt = type_of(*left), rt = type_of(*right);
    // These tests use the types as given, because after the conversion below both operands are
    // money. Money times money is refused, and only a money can be divided.
    if (lt == TYPE_MONEY && rt == TYPE_MONEY && op == 2) invalid_type(lt);
    if (lt != TYPE_MONEY && (op == 3 || op == 4)) invalid_type(lt);
    if (op > 4) invalid_type(rt == TYPE_MONEY ? lt : rt);
    convert_operand(left, false);
    convert_operand(right, false);
    const int32_t c1 = currency(left), c2 = currency(right);
    // Only two different currencies clash; a side without one takes on the other's.
    if (c1 && c2 && c1 != c2) fire(ErrorId::script_wrong_denom, left, right);
    const int32_t cur = c2 ? c2 : c1;
    const Signed a = signed_of(left), b = signed_of(right);
    Signed r;
    switch (op) {
        case 0: r = add_signed(a, b); break;
        case 1: r = add_signed(a, Signed{!b.negative, b.magnitude}); break;
        case 2: r = {a.negative != b.negative, multiply_amounts(a.magnitude, b.magnitude)}; break;
        case 3: {
            const Amount q = divide_amounts(a.magnitude, b.magnitude, false);
            // Money by money gives a plain float without a currency. The quotient is still cut to
            // five decimals first, so $10 by $3 gives 3.33333.
            if (lt == TYPE_MONEY && rt == TYPE_MONEY) {
                Cell quotient{TYPE_MONEY, 0, 0, 0};
                store(&quotient, a.negative != b.negative, 0, q);
                float_::make_at(left, to_float(&quotient));
                return;
            }
            r = {a.negative != b.negative, q};
            break;
        }
        // The remainder takes the sign of the dividend.
        default: r = {a.negative, divide_amounts(a.magnitude, b.magnitude, true)}; break;
    }
    const uint32_t flags = left->header & ~(CELL_TYPE_MASK | SIGN_FLAG);
    left->header = flags | TYPE_MONEY;
    store(left, r.negative, cur, r.magnitude);
}

// --- action slots

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    switch (type_of(*spec)) {
        case TYPE_WORD: {
            const int32_t cur = index_of_symbol(int32_t(spec->w2));
            if (cur < 0) bad_make_arg(spec);
            proto->header = TYPE_MONEY;
            // A bare currency word makes a zero amount in that currency.
            store(proto, false, cur, 0);
            return proto;
        }
        case TYPE_BLOCK: return from_block(proto, spec);
        default: return to(proto, spec, type);
    }
}

Cell* to(Cell* proto, Cell* spec, int32_t) {
    Cell* base = stack::top;
    Cell made;
    const uint32_t t = type_of(*spec);
    switch (t) {
        // A money is answered as it is, and proto is left untouched.
        case TYPE_MONEY: return spec;
        case TYPE_INTEGER: made = *from_integer(integer::get(spec)); break;
        case TYPE_FLOAT: made = *from_float(float_::get(spec), true); break;
        default:
            if (!text_type(t) || !from_text(&made, spec)) bad_to_arg(spec);
            break;
    }
    stack::top = base;
    *proto = made;
    return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    // form groups the integer digits and follows the money-digits option; mold leaves out the
    // grouping and with all writes all five decimals.
    return form_money(value, buffer, budget, false, true);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell*, int32_t budget, int32_t) {
    return form_money(value, buffer, budget, all, false);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    const uint32_t t2 = type_of(*value2);
    // Under these strict operations a number is never equal to a money, so nothing is converted.
    if ((op == 2 || op == 9 || op == 12) && t2 != TYPE_MONEY) return 1;
    Cell* base = stack::top;
    Cell* right;
    switch (t2) {
        case TYPE_MONEY: right = value2; break;
        case TYPE_INTEGER: right = from_integer(integer::get(value2)); break;
        case TYPE_FLOAT:
        case TYPE_PERCENT: {
            const double x = float_::get(value2);
            // Such a float cannot become a money: the equality operations answer unequal, and the
            // others compare as floats instead.
            if (std::isnan(x) || float_out_of_reach(x)) {
                if (op <= 2 || op == 9 || op == 12) return 1;
                const double m = to_float(value1);
                return m < x ? -1 : m > x ? 1 : 0;
            }
            right = from_float(x, true);
            break;
        }
        default: return -2;
    }
    const int32_t c1 = currency(value1), c2 = currency(right);
    int32_t answer;
    if (op == 7 || op == 8) {
        if (c1 != c2) {
            // In sort order values without a currency come first, then the currencies by name, and
            // amounts decide only within one currency.
            if (!c1 || !c2) {
                answer = c1 ? 1 : -1;
            } else {
                const std::string a = currency_name(c1), b = currency_name(c2);
                answer = a < b ? -1 : 1;
            }
        } else {
            answer = compare_amounts(value1, right);
        }
    } else if (op >= 3 && op <= 6) {
        if (c1 && c2 && c1 != c2) {
            Cell* a = stack::push(value1);
            Cell* b = stack::push(right);
            // The raise leaves any enclosing comparison unfinished, so the record of nodes is
            // emptied first.
            cycles::reset();
            fire(ErrorId::script_wrong_denom, a, b);
        }
        answer = compare_amounts(value1, right);
    } else {
        // A strict comparison needs the same currency on both sides, while a loose one lets a
        // missing currency match any, so $1 equals USD$1. Op 12 is strict only when the right side
        // has a currency.
        const bool strict = op == 2 || op == 9 || (op == 12 && c2);
        const bool compatible = strict ? c1 == c2 : (!c1 || !c2 || c1 == c2);
        answer = compatible ? (compare_amounts(value1, right) == 0 ? 0 : 1) : 1;
    }
    // Gives back the slot of a converted right operand.
    stack::top = base;
    return answer;
}

void init() {
    datatype::register_(TYPE_MONEY, 0, "money!",
                        Actions{.make = make,
                                .random = random,
                                .to = to,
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
                                .even_q = even_q,
                                .odd_q = odd_q,
                                .pick = pick});
}

}  // namespace zem::money
