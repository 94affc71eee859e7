/*
 * Implements calendar dates with an optional time and zone, held in one cell: a packed word for
 * year, month, day, zone and has-time flag, and a double for the time. The packed day is the local
 * one, while the double counts seconds from 00:00 UTC of that same day, so it can be negative or
 * pass 86400. Changes go through day numbers: to_days makes the number, the arithmetic is done on
 * it, and from_days packs the result and refuses years out of range. set_time and normalize_time
 * carry surplus time into the day, and they read the zone from the packed word, so a new zone must
 * be stored before the time. Block construction, path assignment, math and random draws all end in
 * these helpers, and init registers the action functions.
 */
#include "datatypes/date.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "datatypes/context.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/time.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/random.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::date {

const char* const MONTH_NAMES[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char* const DAY_NAMES[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                  "Friday", "Saturday", "Sunday"};

namespace {

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};
// Seconds in a day, as a double so that products with day counts are taken in floating point.
constexpr double DAY = 86400;
// Day number of 1 January 1970, the epoch.
constexpr int64_t EPOCH_DAYS = 719468;

Cell datatype_cell(uint32_t type) { return Cell{TYPE_DATATYPE, type, 0, 0}; }

// Raised with date! as the target type and the whole spec as the culprit, whichever element of a
// block was unusable.
[[noreturn]] void fire_bad_to_arg(const Cell* spec) {
    Cell type = datatype_cell(TYPE_DATE);
    fire(ErrorId::script_bad_to_arg, &type, spec);
}

[[noreturn]] void fire_out_of_range(const Cell& value) {
    // Copied to a local cell because fire takes its arguments by non-const pointer.
    Cell v = value;
    fire(ErrorId::script_out_of_range, &v);
}

// Floor division: the calendar works for years before 0 too.
int64_t fdiv(int64_t a, int64_t b) {
    // C++ division truncates toward zero, so a remainder with operands of opposite sign means the
    // quotient is one too high: -1 / 4 gives 0 and is lowered to -1.
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// Follows the sign of b, unlike %: fmod_(-1, 12) is 11, which is what month and weekday wrapping
// need.
int64_t fmod_(int64_t a, int64_t b) { return a - fdiv(a, b) * b; }

// Years beyond the packed word are refused: masking them would give another year silently.
[[noreturn]] void fire_year(int64_t year) {
    // The year is 64-bit here but an integer! cell holds 32 bits, so the value shown in the error
    // is clamped to that range.
    const int64_t shown = std::max<int64_t>(std::min<int64_t>(year, INT32_MAX), INT32_MIN);
    fire_out_of_range(Cell{TYPE_INTEGER, 0, uint32_t(int32_t(shown)), 0});
}

// Days before year y of a calendar whose years begin on 1 March, which puts the leap day at the
// end of its year. The divisions must floor: for y = -1 the sum is -365 - 1 + 1 - 1 = -366, a full
// leap year before year 0.
int64_t leap_days(int64_t y) { return 365 * y + fdiv(y, 4) - fdiv(y, 100) + fdiv(y, 400); }

// Year from bit 17 up, month in bits 12-15, day in bits 7-11, the zone lowest. Month and day are
// masked, not checked, so callers pass values already in range. With the year on top, packed days
// can be compared as signed integers.
uint32_t pack(int32_t year, int32_t month, int32_t day, uint32_t zone, bool timed) {
    return uint32_t(year) << 17 | uint32_t(month & 15) << 12 | uint32_t(day & 31) << 7 |
           (timed ? HAS_TIME : 0) | (zone & ZONE_MASK);
}

// Writes the packed word and the time exactly as given; t must already be in UTC and fit the
// packed day, since nothing is carried here.
void store(Cell* date, uint32_t packed, double t) {
    cell::set_type(date, TYPE_DATE);
    date->w1 = packed;
    float_::set_double(date, t);
}

// Renumbers the date to the day number, keeping zone, has-time and time.
void to_day(Cell* date, int64_t days) {
    // from_days may raise an error, and it does so before the assignment, leaving the date as it
    // was.
    const uint32_t p = date->w1;
    date->w1 = from_days(days, zone_of(p), has_time(p));
}

// Year and month of any sign, carried into whole years, then renumbered through day numbers.
void set_year_month_day(Cell* date, int64_t year, int64_t month, int64_t day) {
    // Month 0 gives fdiv(-1, 12) = -1 and becomes December of the year before; month 14 becomes
    // February of the next year.
    year += fdiv(month - 1, 12);
    month = fmod_(month - 1, 12) + 1;
    // Checked before the narrowing casts below. from_days checks again, because the day can still
    // push the date into another year.
    if (year < YEAR_MIN || year > YEAR_MAX) fire_year(year);
    // The day is added to the number of the month's day 0, so surplus days run on: 31 with
    // February 2023 gives 3 March 2023.
    to_day(date, to_days(int32_t(year), int32_t(month), 0) + day);
}

int64_t days_of_cell(const Cell* date) { return days_of(date->w1); }

// The time of day as a clock in the date's zone shows it: a time word of 28800 with +02:00 reads
// as 36000, or 10:00.
double local_time(const Cell* date) { return to_local(get_time(date), zone_of(date->w1)); }

// Week of the year with weeks starting on Sunday; week 1 starts on 1 January and may be short.
int64_t sunday_week_of(const Cell* date) {
    const int64_t n = days_of_cell(date);
    const int64_t start = year_start(year_of(date->w1));
    // Weekday of 1 January with Sunday as 0. For 1970, a Thursday, it is 4, so week 1 has 7 - 4 =
    // 3 days and 4 January opens week 2: (4 + 4 - 1) / 7 + 1.
    const int64_t w = fmod_(start + 3, 7);
    const int64_t yearday = n - start + 1;
    if (yearday <= 7 - w) return 1;
    return fdiv(yearday + w - 1, 7) + 1;
}

// ISO week, which can belong to a neighbouring year. 1 January 2021 lies before that year's week 1
// (4 January), so it counts from 30 December 2019: 368 / 7 + 1 = 53.
int64_t iso_week_of(const Cell* date) {
    const int64_t n = days_of_cell(date);
    const int32_t year = year_of(date->w1);
    if (year < YEAR_MAX && n >= week_start(year + 1)) return 1;
    const int64_t start = n < week_start(year) ? week_start(year - 1) : week_start(year);
    return fdiv(n - start, 7) + 1;
}

// The field number of a word (1..14), 0 when it names none.
int32_t field_of_word(const Cell* word) {
    // Both sides are resolved to canonical symbols, so the spelling's case does not matter.
    const int32_t s = symbol::resolve(int32_t(word->w2));
    // The position in this table plus one is the field number used by get_field and set_field, so
    // the order must match their cases.
    const int32_t* order[] = {&words::date,    &words::year,     &words::month,   &words::day,
                              &words::zone,    &words::time,     &words::hour,    &words::minute,
                              &words::second,  &words::weekday,  &words::yearday, &words::timezone,
                              &words::week,    &words::isoweek};
    for (int32_t i = 0; i < int32_t(FIELD_COUNT); ++i)
        if (s == symbol::resolve(*order[i])) return i + 1;
    // A second name for yearday, kept out of the table because it has no number of its own.
    if (s == symbol::resolve(words::julian)) return 11;
    return 0;
}

// The zone of an integer! (hours) or time! value. Hours beyond 15 do not fit the packed word:
// a time! is first brought below 16 hours, an integer's hours are taken modulo 16.
uint32_t zone_from(const Cell* v) {
    if (type_of(*v) == TYPE_INTEGER) {
        // % keeps the sign of the dividend: -17 gives -1, and 16 gives 0, which means no offset.
        const int32_t h = integer::get(v) % 16;
        return zone_bits(h < 0 ? -h : h, 0, h < 0);
    }
    // fmod keeps the sign too. The sign is passed to zone_bits apart from the hours, since -0:30
    // has 0 hours and would lose it.
    const double t = std::fmod(float_::get(v), 57600);
    const int32_t h = convert::to_int32_or_min(t / 3600);
    return zone_bits(h < 0 ? -h : h, time_::minute_of(t), t < 0);
}

bool whole(const Cell* v) { return type_of(*v) == TYPE_INTEGER; }

void require(const Cell* v, bool ok) {
    if (!ok) fire(ErrorId::script_invalid_arg, v);
}

// Sets field n of the date in place from v.
void set_field(Cell* d, int32_t n, const Cell* v) {
    const uint32_t p = d->w1;
    const int32_t year = year_of(p), month = month_of(p), day = day_of(p);
    switch (n) {
        case 1: {
            require(v, type_of(*v) == TYPE_DATE);
            const uint32_t q = v->w1;
            // Zone and time word stay those of d; the rest of the packed word comes from v.
            d->w1 = (q & ~(ZONE_MASK)) | zone_of(p);
            break;
        }
        case 2:
            require(v, whole(v));
            // The same day and month are renumbered in the new year, so 29 February 2024 moved to
            // 2023 becomes 1 March 2023.
            set_year_month_day(d, integer::get(v), month, day);
            break;
        case 3:
            require(v, whole(v));
            set_year_month_day(d, year, integer::get(v), day);
            break;
        case 4:
            require(v, whole(v));
            set_year_month_day(d, year, month, integer::get(v));
            break;
        case 5:
        case 12: {
            require(v, whole(v) || type_of(*v) == TYPE_TIME);
            const uint32_t zone = zone_from(v);
            // The two zone fields read alike but are set differently. Starting from 10:00+02:00
            // and setting 5 hours, field 5 gives 10:00+05:00 and field 12 gives 13:00+05:00.
            if (n == 5) {
                // The local time of day stays.
                const double local = local_time(d);
                // The local time was read with the old zone just above, and set_time converts with
                // the new one, so the packed word has to change between the two.
                d->w1 = (p & ~ZONE_MASK) | zone | HAS_TIME;
                set_time(d, local, true);
            } else {
                // The instant stays.
                const double utc = get_time(d);
                d->w1 = (p & ~ZONE_MASK) | zone | HAS_TIME;
                // The day can move although the instant does not: 23:00 UTC set to +02:00 becomes
                // 01:00 of the next day, with a time word of -3600.
                set_time(d, to_local(utc, zone), true);
            }
            break;
        }
        case 6:
            // none! takes the time away: the flag is cleared and the time word zeroed, since
            // compare looks at the time word and not at the flag.
            if (type_of(*v) == TYPE_NONE) {
                d->w1 = p & ~HAS_TIME;
                float_::set_double(d, 0);
            } else {
                require(v, type_of(*v) == TYPE_TIME);
                d->w1 = p | HAS_TIME;
                // The time is taken as local, and one beyond 24 hours moves the date on: 25:00
                // gives 01:00 of the next day.
                set_time(d, float_::get(v), true);
            }
            break;
        case 7:
        case 8:
        case 9: {
            // Computed on the local time of day, so that zones with minutes, and UTC words
            // outside one day, keep the other fields as they read.
            require(v, whole(v) || (n == 9 && type_of(*v) == TYPE_FLOAT));
            const double x = whole(v) ? double(integer::get(v)) : float_::get(v);
            const double local = local_time(d);
            const double changed = n == 7   ? time_::with_hour(local, x)
                                   : n == 8 ? time_::with_minute(local, x)
                                            : time_::with_second(local, x);
            d->w1 = p | HAS_TIME;
            set_time(d, changed, true);
            break;
        }
        case 10: {
            require(v, whole(v));
            const int64_t days = days_of(p);
            // Counts from the Monday of the date's own week, so 1 is that Monday, 7 the Sunday and
            // 8 the Monday after.
            to_day(d, days + integer::get(v) - 1 - (weekday(days) - 1));
            break;
        }
        case 11:
            require(v, whole(v));
            // Day 1 is 1 January; 0 gives 31 December of the year before, and 366 in a common year
            // gives 1 January of the next.
            to_day(d, year_start(year) + integer::get(v) - 1);
            break;
        case 13: {
            require(v, whole(v));
            const int64_t start = year_start(year);
            const int32_t week = integer::get(v);
            // Week 1 starts on 1 January, whatever its weekday, so it cannot use the Sunday
            // formula below.
            if (week <= 1) {
                to_day(d, start);
            } else {
                // Week 2 starts on the first Sunday after 1 January. In 1970 that is start + 7 -
                // 4, which is 4 January; later weeks add 7 days each.
                to_day(d, start + 7 * (int64_t(week) - 2) + 7 - fmod_(start + 3, 7));
            }
            break;
        }
        default:
            require(v, whole(v));
            // Monday of the given ISO week, counted in the calendar year of the date, not in the
            // ISO year it may belong to.
            to_day(d, week_start(year) + 7 * (int64_t(integer::get(v)) - 1));
            break;
    }
}

// The month's name as system/locale/months gives it: the block's entry must be a string!.
struct MonthName {
    uint32_t cps[3];
    uint32_t count;
};
MonthName month_name(int32_t month) {
    // The symbols are made on first use and then kept; 0 marks them as not made yet.
    static int32_t locale_symbol = 0, months_symbol = 0;
    if (!locale_symbol) {
        locale_symbol = symbol::make("locale");
        months_symbol = symbol::make("months");
    }
    // A value that is not an object answers null, which ends in the invalid-months error below.
    auto field = [](const Cell* object, int32_t symbol) -> const Cell* {
        if (type_of(*object) != TYPE_OBJECT) return nullptr;
        const Cell word{TYPE_WORD, 0, uint32_t(symbol), 0xFFFFFFFFu};
        return object::find_value(object, &word);
    };
    const int32_t n = context::find_word(context::global, words::system, true);
    const Cell* system = n < 0 ? nullptr : context::value_cell(context::global, n);
    MonthName out{{0, 0, 0}, 0};
    if (!system || type_of(*system) != TYPE_OBJECT) {
        // Before the system object exists (early start-up) its default names serve.
        if (month >= 1 && month <= 12)
            for (const char* c = MONTH_NAMES[month - 1]; *c && out.count < 3; ++c)
                out.cps[out.count++] = uint8_t(*c);
        return out;
    }
    const Cell* locale = field(system, locale_symbol);
    const Cell* months = locale ? field(locale, months_symbol) : nullptr;
    if (!months || type_of(*months) != TYPE_BLOCK) fire(ErrorId::script_invalid_months);
    const SeriesBuffer* b = buffer_of(months->w2);
    // The block value may start past its buffer's head, so its own index is added. The sums are
    // 64-bit so that a large index cannot wrap round to a valid offset.
    const uint64_t index = uint64_t{months->w1} + uint64_t(month - 1);
    const uint64_t entry = uint64_t{b->head} + index * sizeof(Cell);
    // Also catches an empty or too short months block.
    if (month < 1 || entry >= b->tail) fire(ErrorId::script_invalid_months);
    const Cell* name = at<Cell>(Off(entry));
    if (type_of(*name) != TYPE_STRING) fire(ErrorId::script_invalid_months);
    const SeriesBuffer* s = buffer_of(name->w2);
    const uint32_t unit = unit_of(s);
    const uint64_t from = uint64_t{s->head} + uint64_t{name->w1} * unit;
    for (uint64_t i = from; i < s->tail && out.count < 3; i += unit) {
        uint32_t cp = 0;
        // A unit is one whole code point of the string's width; cp starts at 0 so that narrower
        // units leave its remaining bytes clear.
        std::memcpy(&cp, at<uint8_t>(Off(i)), unit);
        out.cps[out.count++] = cp;
    }
    return out;
}

// The block constructor: a state machine over integer!, time! and float! elements.
Cell* create(Cell* result, Cell* spec, bool check) {
    const SeriesBuffer* b = buffer_of(spec->w2);
    const uint64_t from = uint64_t{b->head} + uint64_t{spec->w1} * sizeof(Cell);
    const uint32_t count = from < b->tail ? uint32_t((b->tail - from) / sizeof(Cell)) : 0;
    // Day, month and year are the least a date needs.
    if (count < 3) fire_bad_to_arg(spec);

    int32_t first = 0, month = 0, third = 0, hour = 0, minute = 0, second_i = 0;
    int32_t zone_hours = 0, zone_minutes = 0;
    double second_f = 0, time = 0, zone_time = 0;
    bool zone_as_time = false;
    // The state names what has been read: 3 the date, 4 a time!, 8 to 10 hour, minute and second
    // as numbers. A zone follows as a time! (5, 11) or as hours (6, 12) and then minutes (7, 13).
    // Once the date is read, the block may end in whatever state it has reached.
    int32_t state = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Cell e = at<Cell>(Off(from))[i];
        const uint32_t t = type_of(e);
        const int32_t k = t == TYPE_INTEGER ? 0 : t == TYPE_TIME ? 1 : t == TYPE_FLOAT ? 2 : -1;
        if (k < 0) fire_bad_to_arg(spec);
        const int32_t iv = k == 0 ? integer::get(&e) : 0;
        const double fv = k > 0 ? float_::get(&e) : 0;
        int32_t next = -1;
        switch (state) {
            case 0: if (k == 0) { first = iv; next = 1; } break;
            case 1: if (k == 0) { month = iv; next = 2; } break;
            case 2: if (k == 0) { third = iv; next = 3; } break;
            case 3:
                if (k == 0) { hour = iv; next = 8; }
                else if (k == 1) { time = fv; next = 4; }
                break;
            case 4:
            case 10:
                if (k == 0) { zone_hours = iv; next = state == 4 ? 6 : 12; }
                else if (k == 1) {
                    zone_time = fv;
                    zone_as_time = true;
                    next = state == 4 ? 5 : 11;
                }
                break;
            case 6:
            case 12:
                if (k == 0) { zone_minutes = iv; next = state + 1; }
                break;
            case 8: if (k == 0) { minute = iv; next = 9; } break;
            case 9:
                if (k == 0) { second_i = iv; next = 10; }
                else if (k == 2) { second_f = fv; next = 10; }
                break;
            default: break;
        }
        // Reached by an element of the wrong type for its place, and by one that follows a
        // complete zone, as states 5, 7, 11 and 13 accept nothing.
        if (next < 0) fire_bad_to_arg(spec);
        state = next;
    }

    int32_t year = third, day = first;
    // Year first or year last: [2024 3 5] and [5 3 2024] both give 5 March 2024. A first number
    // below 100 is taken as the day.
    if (first >= 100 && first > third) {
        year = first;
        day = third;
    }
    bool zone_negative = zone_hours < 0;
    if (zone_as_time) {
        // Written as a negated comparison so that NaN is refused as well.
        if (!(std::fabs(zone_time) < 16 * 3600)) fire_bad_to_arg(spec);
        zone_hours = convert::to_int32_or_min(zone_time / 3600);
        zone_minutes = time_::minute_of(zone_time);
        zone_negative = zone_time < 0;
    }
    // Zones that do not fit the packed word are refused rather than wrapped into its sign.
    if (zone_hours < -15 || zone_hours > 15 || zone_minutes < 0 || zone_minutes > 59)
        fire_bad_to_arg(spec);
    const uint32_t zone = zone_bits(zone_hours < 0 ? -zone_hours : zone_hours, zone_minutes,
                                    zone_negative);

    // States below 8 either hold a time! already in time or no time at all. At most one of the two
    // second values was read, and the other is still 0.
    if (state >= 8) {
        time = double(hour) * 3600 + double(minute) * 60 +
               (second_f != 0 ? second_f : double(second_i));
    }
    // Times and float seconds can be NaN or infinite, which no day could absorb.
    if (!std::isfinite(time)) fire_bad_to_arg(spec);
    if (year < YEAR_MIN || year > YEAR_MAX) fire_bad_to_arg(spec);

    Cell* d = result;
    // 1 January is a placeholder: set_year_month_day takes the zone and has-time flag from the
    // cell, so they must be stored first.
    store(d, pack(year, 1, 1, 0, count > 3), 0);
    set_year_month_day(d, year, month, day);
    // With zone 0 in place this carries surplus hours into the day without any shift.
    set_time(d, time, false);

    if (check) {
        const uint32_t p = d->w1;
        // A carry shows as a changed field: 31 February has become a day in March and no longer
        // matches.
        bool bad = year_of(p) != year || month_of(p) != month || day_of(p) != day;
        // A time given whole, or as an hour alone, brings its own minute.
        const int32_t given_minute = state >= 9 ? minute : time_::minute_of(time);
        if (time != 0) {
            const double h = std::trunc(time / 3600);
            // 75 minutes read back as 15, and 75 seconds raise the minute by one, so both differ
            // from the minute given.
            bad = bad || h < 0 || h > 23 || time_::minute_of(time) != given_minute;
        } else {
            // Parts can cancel out, as hour 1 with minute -60 does; a time of 0 must come from
            // zero parts.
            bad = bad || hour != 0 || minute != 0;
        }
        if (bad) fire_bad_to_arg(spec);
    }
    d->w1 = (d->w1 & ~ZONE_MASK) | zone;
    // The stored time is still local here. Now that the zone is in the packed word, it is turned
    // into UTC and settled against the local day.
    set_time(d, get_time(d), true);
    return d;
}

// Seconds since 1 January 1970 UTC, with zone 0 and a time.
Cell* from_epoch(Cell* result, int32_t v) {
    store(result, from_days(EPOCH_DAYS + v / 86400, 0, true), double(v % 86400));
    // Division truncates toward zero, leaving a negative remainder: -1 is day 0 with time -1,
    // which set_time turns into 31 December 1969, 23:59:59.
    if (v < 0) set_time(result, get_time(result), false);
    return result;
}

void append_ascii(Cell* buffer, const char* text, int32_t& budget) {
    const uint32_t n = uint32_t(std::strlen(text));
    string::append_cstring_part(buffer, text, n);
    budget -= int32_t(n);
}

}  // namespace

// --- Zones and the calendar

double zone_offset(uint32_t zone) {
    // Zone bits 0-1 count quarter hours and bits 2-5 hours: 23 is 5 hours and 3 quarters, or 20700
    // seconds.
    const double s = double((zone >> 2) & 15) * 3600 + double(zone & 3) * 900;
    return (zone & ZONE_NEGATIVE) ? -s : s;
}

// Minutes are cut down to a quarter hour and hours kept to four bits. The sign is dropped when
// both are 0, so that UTC has one form.
uint32_t zone_bits(int32_t hours, int32_t minutes, bool negative) {
    const uint32_t bits = uint32_t(hours & 15) << 2 | uint32_t(minutes / 15 & 3);
    return bits && negative ? bits | ZONE_NEGATIVE : bits;
}

bool leap_year(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t to_days(int32_t year, int32_t month, int32_t day) {
    // March becomes month 0 and February 11. January and February then belong to the year before,
    // which m / 10 subtracts.
    const int64_t m = (int64_t(month) + 9) % 12;
    const int64_t y = int64_t(year) - m / 10;
    // (306 * m + 5) / 10 is the number of days before month m, 31 for April. 1 January 1970 gives
    // 719162 + 306 + 1 - 1 = 719468.
    return leap_days(y) + (306 * m + 5) / 10 + day - 1;
}

uint32_t from_days(int64_t days, uint32_t zone, bool timed) {
    // An estimate from the mean year of 365.2425 days; it can be one too high, which shows as a
    // negative remainder and is stepped back below.
    int64_t y = int64_t(std::floor((10000.0 * double(days) + 14780) / 3652425));
    int64_t r = days - leap_days(y);
    if (r < 0) {
        --y;
        r = days - leap_days(y);
    }
    // The inverse of the month formula in to_days. For day 719468, r is 306 and mi 10, giving
    // January, one year up from 1969, and day 306 - 306 + 1 = 1.
    const int64_t mi = (100 * r + 52) / 3060;
    const int64_t month = (mi + 2) % 12 + 1;
    const int64_t year = y + (mi + 2) / 12;
    const int64_t day = r - (306 * mi + 5) / 10 + 1;
    // The test comes before packing, which has no room for a larger year and would not notice.
    if (year < YEAR_MIN || year > YEAR_MAX) fire_year(year);
    return pack(int32_t(year), int32_t(month), int32_t(day), zone, timed);
}

// Monday is 1 and Sunday 7. Day 719468, a Thursday, gives (719470 mod 7) + 1 = 4.
int32_t weekday(int64_t days) { return int32_t(fmod_(days + 2, 7)) + 1; }

int64_t year_start(int32_t year) { return to_days(year, 1, 1); }

// Monday of ISO week 1, the week that holds the year's first Thursday. If 1 January is a Thursday
// or earlier in the week, that is the Monday on or before it, else the next one.
int64_t week_start(int32_t year) {
    const int64_t s = year_start(year);
    const int32_t w = weekday(s);
    return w <= 4 ? s + 1 - w : s + 8 - w;
}

double get_time(const Cell* date) { return float_::get(date); }
double to_local(double t, uint32_t zone) { return t + zone_offset(zone); }
double to_utc(double t, uint32_t zone) { return t - zone_offset(zone); }

// Moves whole days from t to the day number until t plus the zone offset lies within one local
// day. t stays in UTC and is changed in place; the new day number is returned.
int64_t normalize_time(int64_t days, double& t, uint32_t zone) {
    const double o = zone_offset(zone) / 3600;
    // Truncation leaves a negative local time short of a day for the step below: -3600 in UTC
    // gives k = 0, then one day less and t = 82800.
    const double k = std::trunc((o + t / 3600) / 24);
    // Beyond a few million days no year fits; NaN and infinities are refused the same way.
    if (!(std::fabs(k) < 1e9)) {
        Cell shown{TYPE_TIME, 0, 0, 0};
        float_::set_double(&shown, t);
        fire_out_of_range(shown);
    }
    days += int64_t(k);
    t -= DAY * k;
    // The test is on local time: with +02:00 a t of -3600 is 01:00 local, so the day stays and t
    // remains negative.
    if (t + 3600 * o < 0) {
        --days;
        t += DAY;
    }
    return days;
}

// Stores t, local or UTC, and carries its surplus into the day. The has-time flag is passed on as
// it stands, so a caller that adds a time must set it beforehand.
void set_time(Cell* date, double t, bool local) {
    const uint32_t p = date->w1;
    const uint32_t zone = zone_of(p);
    if (local) t = to_utc(t, zone);
    const int64_t days = normalize_time(days_of(p), t, zone);
    date->w1 = from_days(days, zone, has_time(p));
    float_::set_double(date, t);
}

// --- Constructors

Cell* make_at(Cell* c, int32_t year, int32_t month, int32_t day, double time, int32_t zone_hours,
              int32_t zone_minutes, bool timed) {
    // A zone west of UTC by less than an hour carries its sign on the minutes.
    const bool negative = zone_hours < 0 || zone_minutes < 0;
    const int32_t h = zone_hours < 0 ? -zone_hours : zone_hours;
    const int32_t m = zone_minutes < 0 ? -zone_minutes : zone_minutes;
    const uint32_t zone = timed ? zone_bits(h, m, negative) : 0;
    // Nothing is carried: year, month and day are packed as given and the time is local. An
    // untimed date gets zone and time 0, whatever was passed.
    store(c, pack(year, month, day, zone, timed), timed ? to_utc(time, zone) : 0);
    return c;
}

Cell* make_at_parts(Cell* c, int32_t year, int32_t month, int32_t day, int32_t hour,
                    int32_t minute, int32_t second, int32_t nanoseconds) {
    // The parts are taken as UTC, with zone 0, and must already be in range.
    const double t = double(hour) * 3600 + double(minute) * 60 + second + nanoseconds * 1e-9;
    store(c, pack(year, month, day, 0, true), t);
    return c;
}

Cell* make_in(const Cell* block, uint32_t packed, double time) {
    Cell* c = series::alloc_tail(block);
    c->header = TYPE_DATE;
    store(c, packed, time);
    return c;
}

Cell* push(uint32_t packed, double time) {
    Cell* c = stack::push_reserve();
    c->header = TYPE_DATE;
    store(c, packed, time);
    return c;
}

void set_isoweek(Cell* date, int32_t week) {
    to_day(date, week_start(year_of(date->w1)) + 7 * (int64_t(week) - 1));
}

void set_weekday(Cell* date, int32_t day) {
    const int64_t n = days_of(date->w1);
    // The arithmetic of field 10 in set_field: the result stays in the date's week for days 1 to
    // 7.
    to_day(date, n + day - 1 - (weekday(n) - 1));
}

void set_yearday(Cell* date, int32_t day) {
    // Day 60 is 1 March in a common year and 29 February in a leap year.
    to_day(date, year_start(year_of(date->w1)) + day - 1);
}

// --- Fields

Cell* get_field(const Cell* date, int32_t n) {
    // Packed word and local time are read before any push; the result goes on the data stack and
    // the date is not changed.
    const uint32_t p = date->w1;
    const bool timed = has_time(p);
    const double local = local_time(date);
    switch (n) {
        // The bare day, with zone, flag and time removed.
        case 1: return push(p & ~(ZONE_MASK | HAS_TIME), 0);
        case 2: return integer::push(year_of(p));
        case 3: return integer::push(month_of(p));
        case 4: return integer::push(day_of(p));
        // Both zone fields answer the signed offset as a time!; a date without a time has none.
        case 5:
        case 12: return timed ? time_::push(zone_offset(zone_of(p))) : none::push();
        case 6: return timed ? time_::push(local) : none::push();
        case 7: return integer::push(time_::hour_of(local));
        case 8: return integer::push(time_::minute_of(local));
        case 9: return float_::push(time_::second_of(local));
        case 10: return integer::push(weekday(days_of(p)));
        case 11: return integer::push(int32_t(days_of(p) - year_start(year_of(p)) + 1));
        case 13: return integer::push(int32_t(sunday_week_of(date)));
        default: return integer::push(int32_t(iso_week_of(date)));
    }
}

int32_t to_epoch(const Cell* date) {
    // Rounded half up: a time word below 0 (local early morning east of UTC) must not round
    // toward zero.
    const double seconds = double(days_of(date->w1) - EPOCH_DAYS) * DAY +
                           std::floor(get_time(date) + 0.5);
    int32_t out;
    // An integer! has 32 bits, so an instant after 19 January 2038, 03:14:07 UTC raises type-limit
    // instead of wrapping.
    if (!convert::to_int32(seconds, out)) {
        Cell type = datatype_cell(TYPE_INTEGER);
        fire(ErrorId::script_type_limit, &type);
    }
    return out;
}

void difference(Cell* date1, const Cell* date2) {
    // Both time words are in UTC, so differing zones need no correction: 10:00+02:00 and 08:00 UTC
    // of one day differ by 0. The sum is taken before date1 is overwritten with the answer.
    const double t = (get_time(date1) - get_time(date2)) +
                     DAY * double(days_of(date1->w1) - days_of(date2->w1));
    date1->header = TYPE_TIME;
    time_::make_at(date1, t);
}

// --- Arithmetic

void do_math(int32_t op) {
    // The operands lie side by side on the data stack, and the result replaces the left one.
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    const uint32_t p = left->w1;
    const uint32_t zone = zone_of(p);
    int64_t days = days_of(p);
    double t = get_time(left);
    bool timed = has_time(p);
    const bool add = op == float_::OP_ADD;
    switch (type_of(*right)) {
        case TYPE_INTEGER:
            // Widened before the negation, as the lowest 32-bit integer has no positive
            // counterpart in 32 bits.
            days += add ? int64_t(integer::get(right)) : -int64_t(integer::get(right));
            break;
        case TYPE_TIME:
            t = add ? t + float_::get(right) : t - float_::get(right);
            // Adding or subtracting a time gives an untimed date a time.
            timed = true;
            break;
        case TYPE_DATE: {
            if (add) {
                Cell type = datatype_cell(TYPE_DATE);
                fire(ErrorId::script_not_related, words::_add, &type);
            }
            int64_t d = days - days_of(right->w1);
            double dt = t - get_time(right);
            // The surplus time borrows from the days, so a part of a day is dropped. In UTC, 2
            // January 06:00 minus 1 January 12:00 starts as 1 day and -21600 seconds and ends as 0
            // days.
            d = normalize_time(d, dt, zone);
            if (d < INT32_MIN || d > INT32_MAX) fire_out_of_range(*right);
            *left = Cell{TYPE_INTEGER, 0, uint32_t(int32_t(d)), 0};
            return;
        }
        default: {
            Cell type = datatype_cell(type_of(*right));
            fire(ErrorId::script_invalid_type, &type);
        }
    }
    // Settled in the left date's zone, so the day that comes out is again the local one.
    days = normalize_time(days, t, zone);
    left->w1 = from_days(days, zone, timed);
    float_::set_double(left, t);
}

void integer_left_math(int32_t op) {
    // An integer can be added to a date from the left, but a date cannot be taken from an integer.
    if (op != float_::OP_ADD) {
        Cell type = datatype_cell(TYPE_INTEGER);
        fire(ErrorId::script_not_related, words::_subtract, &type);
    }
    Cell* left = stack::arguments;
    const Cell days = *left;
    *left = left[1];
    // The operands are swapped through a copy, so do_math finds the date on the left: 5 + date is
    // worked out as date + 5.
    left[1] = days;
    do_math(op);
}

void add() { date::do_math(float_::OP_ADD); }
void subtract() { date::do_math(float_::OP_SUBTRACT); }

// --- Action slots

Cell* make(Cell* proto, Cell* spec, int32_t) {
    switch (type_of(*spec)) {
        // A date is answered as it is, without a new cell.
        case TYPE_DATE: return spec;
        case TYPE_BLOCK:
        case TYPE_PAREN:
        // make checks the fields: a block for 31 February is refused here, while to turns it into
        // a day in March.
        case TYPE_HASH: return create(proto, spec, true);
        default: fire_bad_to_arg(spec);
    }
}

Cell* to(Cell* proto, Cell* spec, int32_t) {
    switch (type_of(*spec)) {
        case TYPE_DATE: return spec;
        case TYPE_BLOCK:
        case TYPE_PAREN:
        case TYPE_HASH: return create(proto, spec, false);
        // The integer is read as epoch seconds, a conversion that make does not offer.
        case TYPE_INTEGER: return from_epoch(proto, integer::get(spec));
        default: fire_bad_to_arg(spec);
    }
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t budget, int32_t) {
    // Read before the month name's first lookup, which may allocate and move the value.
    const uint32_t p = value->w1;
    const int32_t year = year_of(p);
    const double local = local_time(value);
    const MonthName name = month_name(month_of(p));
    // A year before 0 prints its own minus, so slashes part the fields, as in 5/Mar/-0044.
    const char* separator = year < 0 ? "/" : "-";
    char text[32];
    std::snprintf(text, sizeof text, "%d", day_of(p));
    append_ascii(buffer, text, budget);
    append_ascii(buffer, separator, budget);
    for (uint32_t i = 0; i < name.count; ++i) string::append_char(buffer, name.cps[i]);
    budget -= int32_t(name.count);
    append_ascii(buffer, separator, budget);
    const int32_t magnitude = year < 0 ? -year : year;
    // Years below 100 are padded to four digits, so 44 prints as 0044 while 150 stays 150.
    std::snprintf(text, sizeof text, magnitude < 100 ? "%s%04d" : "%s%d", year < 0 ? "-" : "",
                  magnitude);
    append_ascii(buffer, text, budget);
    if (has_time(p)) {
        append_ascii(buffer, "/", budget);
        const std::string t = time_::form_text(local);
        append_ascii(buffer, t.c_str(), budget);
        const uint32_t zone = zone_of(p);
        // A zero zone prints nothing; zone bits 23 print as +05:45.
        if (zone) {
            std::snprintf(text, sizeof text, "%c%02u:%02u", (zone & ZONE_NEGATIVE) ? '-' : '+',
                          (zone >> 2) & 15, (zone & 3) * 15);
            append_ascii(buffer, text, budget);
        }
    }
    return budget;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    // form and mold give the same text for a date.
    return mold(value, buffer, false, false, false, part, budget, 0);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t, bool, bool, bool, bool notify) {
    const int32_t field = time_::path_field(element, path, int32_t(FIELD_COUNT), field_of_word);
    // Without a value the path is a read.
    if (!value) return get_field(parent, field);

    // The cells pushed from here on are scratch and are dropped together at the end.
    Cell* base = stack::top;
    Cell* assigned = stack::push(value);
    Cell* old = notify ? stack::push(parent) : nullptr;
    // Worked on a copy: an error half-way leaves the value as it was.
    Cell* work = stack::push(parent);
    set_field(work, field, assigned);
    *parent = *work;
    // The holder is told after the new date is in place, and gets both the old and the new one.
    if (notify) {
        Cell* h = stack::push(holder);
        Cell* by = stack::push(reached_by);
        time_::notify_holder(h, by, old, work, field);
    }
    stack::top = base;
    // The answer of a path assignment is the value assigned, not the changed date.
    return value;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_DATE) return -2;
    // Zone and has-time flag are masked out, so 10:00+02:00 equals 08:00 UTC of the same day, and
    // a date without a time equals that day at 00:00 UTC. The signed cast puts negative years
    // before positive ones.
    const int32_t c1 = int32_t(value1->w1 & ~(ZONE_MASK | HAS_TIME));
    const int32_t c2 = int32_t(value2->w1 & ~(ZONE_MASK | HAS_TIME));
    const double t1 = get_time(value1), t2 = get_time(value2);
    switch (op) {
        case actions::EQUAL:
        case actions::NOT_EQUAL:
        case actions::STRICT_EQUAL:
        case actions::FIND:
        case actions::FIND_CASE:
        case actions::KEY_EQUAL:
            // Equality tolerates small rounding differences in the time, which sums of fractions
            // can leave.
            return c1 == c2 && float_::almost_equal(t1, t2) ? 0 : 1;
        case actions::SAME:
            // same? wants the time word equal bit for bit, but still ignores the zone.
            return c1 == c2 && value1->w2 == value2->w2 && value1->w3 == value2->w3 ? 0 : 1;
        default:
            if (c1 != c2) return c1 < c2 ? -1 : 1;
            return t1 < t2 ? -1 : t1 > t2 ? 1 : 0;
    }
}

Cell* pick(Cell* value, int32_t index, Cell* index_cell) {
    int32_t field = index;
    // A word is looked up by field name and index is not used; otherwise index must be a field
    // number from 1 to 14.
    if (index_cell && type_of(*index_cell) == TYPE_WORD) {
        field = field_of_word(index_cell);
        if (!field) fire(ErrorId::script_cannot_use, index_cell, value);
    } else if (index < 1 || index > int32_t(FIELD_COUNT)) {
        fire(ErrorId::script_out_of_range, index_cell);
    }
    return get_field(value, field);
}

namespace {

// A day drawn in 1..the value's day number becomes the date, one day earlier; a date with a time
// also draws its zone and a local time of day on whole 24-second steps. /only changes nothing.
void random(Cell* value, bool seed, bool secure, bool) {
    if (seed) {
        // The seed mixes the packed day, zone and flag with the whole seconds of the time; the
        // value itself becomes unset.
        random::seed(value->w1 + uint32_t(int32_t(get_time(value))));
        *value = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    const uint32_t p = value->w1;
    const int64_t days = random::int_(secure, int32_t(days_of(p))) - int64_t(1);
    if (!has_time(p)) {
        value->w1 = from_days(days, zone_of(p), false);
        return;
    }
    // The draws run in the order day, zone, time. Changing that order would change the dates a
    // given seed produces.
    uint32_t zone = uint32_t(secure ? random::secure_int() : random::next()) & ZONE_MASK;
    // A sign on a zero offset is a zone no other date carries (it would mold as -00:00).
    if (zone == ZONE_NEGATIVE) zone = 0;
    double r;
    if (secure) {
        const int32_t s1 = random::secure_int();
        const int32_t s2 = random::secure_int();
        // The second draw gives the main part of r and the first a finer fraction below it.
        r = 3600 * (s2 + s1 / 2147483647.0) / 2147483648.0;
    } else {
        r = 3600.0 * random::next() / 2147483647.0;
    }
    // The zone has to be stored before set_time, which reads it to turn the drawn local time into
    // UTC.
    value->w1 = from_days(days, zone, true);
    set_time(value, 24 * std::floor(r), true);
}

}  // namespace

void init() {
    // Designated initializers must follow the order in which Actions declares its members, so a
    // new slot goes in at its declared place.
    datatype::register_(TYPE_DATE, 0, "date!",
                        Actions{.make = make,
                                .random = random,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .add = add,
                                .subtract = subtract,
                                .pick = pick});
}

}  // namespace zem::date
