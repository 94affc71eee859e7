/*
 * Turns the bytes of a date or time literal into a cell on the value buffer, or refuses the whole
 * token. load_date walks a Reader over the token, picks one of four layouts by what follows the
 * first number and gathers the parts in Fields; valid() then checks their ranges. load_time parses
 * by itself and accepts apostrophes, a decimal comma and large counts. Both finish their checks
 * before looking at the load flag, so validating and loading refuse the same texts.
 */
#include "scanner/loaders_date.hpp"

#include <cstring>

#include "datatypes/date.hpp"
#include "datatypes/time.hpp"
#include "runtime/float_text.hpp"

namespace zem::lexer {

namespace {

constexpr int32_t MONTH_DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool digit(int32_t b) { return b >= '0' && b <= '9'; }
uint8_t lower(uint8_t b) { return b >= 'A' && b <= 'Z' ? uint8_t(b + 32) : b; }

// Field readers over the token; every reader stops at its end.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;

    // The -1 at the end equals no byte and is no digit, so take() and the digit loops stop there
    // without a bounds test of their own.
    int32_t peek() const { return p < end ? *p : -1; }
    bool take(int32_t b) {
        if (peek() != b) return false;
        ++p;
        return true;
    }
    // At most n digits (exactly n when exact); fails when there are none or too few.
    bool digits(int32_t n, bool exact, int32_t& out) {
        int32_t v = 0, k = 0;
        while (k < n && digit(peek())) {
            v = v * 10 + (*p++ - '0');
            ++k;
        }
        if (k == 0 || (exact && k != n)) return false;
        out = v;
        return true;
    }
    // The longest run of digits and points, as a decimal float.
    bool seconds(double& out) {
        const uint8_t* from = p;
        while (digit(peek()) || peek() == '.') ++p;
        if (from == p) return false;
        const float_::FromText r = float_::from_text(reinterpret_cast<const char*>(from),
                                                     reinterpret_cast<const char*>(p), 0);
        if (r.unparsed) return false;
        out = r.value;
        return true;
    }
};

// The defaults matter: a date without a clock keeps 0:00 and no zone, and the week and ordinal
// forms keep 1 January as the day load_date moves from.
struct Fields {
    int32_t year = 0, month = 1, day = 1;
    int32_t hour = 0, minute = 0;
    double second = 0;
    int32_t zone_hours = 0, zone_minutes = 0;
    bool zone_negative = false;
    bool timed = false;
};

// hh:mm[:ss] then Z, or a signed zone of hours, an optional colon and minutes.
bool read_time(Reader& r, Fields& f) {
    f.timed = true;
    if (!r.digits(2, false, f.hour) || !r.take(':') || !r.digits(2, false, f.minute)) return false;
    if (r.take(':') && !r.seconds(f.second)) return false;
    if (r.take('Z')) return true;
    if (r.peek() == '+' || r.peek() == '-') {
        f.zone_negative = *r.p++ == '-';
        // Two digits are taken greedily: +5:30 and +0530 both give 5 and 30, but +530 gives 53 and
        // 0, which valid() refuses. Minutes are required once a sign is there.
        if (!r.digits(2, false, f.zone_hours)) return false;
        r.take(':');
        if (!r.digits(2, false, f.zone_minutes)) return false;
    }
    return true;
}

// YYYYMMDDThhmm then Z, or seconds and an optional Z or ±hhmm zone.
bool read_compact(Reader& r, Fields& f) {
    // Demands a byte after the two digits as well, so 20240131T1030 is refused while
    // 20240131T1030Z is read.
    auto two = [&r](int32_t& out) { return r.digits(2, true, out) && r.p < r.end; };
    if (!two(f.month) || !two(f.day) || !r.take('T') || !two(f.hour) || !two(f.minute))
        return false;
    f.timed = true;
    if (r.take('Z')) return true;
    if (!r.seconds(f.second)) return false;
    if (r.take('Z')) return true;
    if (r.peek() == '+' || r.peek() == '-') {
        f.zone_negative = *r.p++ == '-';
        return r.digits(2, true, f.zone_hours) && r.digits(2, true, f.zone_minutes);
    }
    return true;
}

// The month name up to the separator: 3 to 9 letters, the first month it begins.
int32_t month_by_name(Reader& r, uint8_t separator) {
    const uint8_t* from = r.p;
    while (r.p < r.end && *r.p != separator) ++r.p;
    const size_t n = size_t(r.p - from);
    if (n < 3 || n > 9) return 0;
    for (int32_t m = 0; m < 12; ++m) {
        const char* name = date::MONTH_NAMES[m];
        // Names shorter than the text cannot match, and skipping them keeps name[i] inside the
        // string.
        if (std::strlen(name) < n) continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i) same = lower(from[i]) == lower(uint8_t(name[i]));
        if (same) return m + 1;
    }
    return 0;
}

// The month is tested first because it indexes MONTH_DAYS, where February has 29 days until the
// leap year test. Clock and zone numbers need only upper bounds, as their readers take no sign.
bool valid(const Fields& f) {
    if (f.month < 1 || f.month > 12 || f.day < 1) return false;
    if (f.year < -9999 || f.year > 9999) return false;
    if (f.day > MONTH_DAYS[f.month - 1]) return false;
    if (f.month == 2 && f.day == 29 && !date::leap_year(f.year)) return false;
    if (f.zone_hours > 15 || f.zone_minutes > 59) return false;
    return f.hour <= 23 && f.minute <= 59 && f.second < 60;
}

enum class Move { none, week, ordinal };

}  // namespace

void load_date(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    auto refuse = [&] { throw_error(s, start, end, TYPE_DATE); };
    Reader r{start, end};
    Fields f;
    const bool negative = r.take('-');
    int32_t first = 0;
    if (!r.digits(4, false, first)) refuse();
    if (negative) first = -first;
    const bool four = r.p - start == 4;

    Move move = Move::none;
    int32_t week = 0, weekday = 0, yearday = 0;
    const int32_t b = r.peek();
    // digits() stops at four, so a digit here is the fifth in a row and marks the compact form.
    if (digit(b)) {
        f.year = first;
        if (!read_compact(r, f)) refuse();
    } else if (b == '-' && four && r.end - r.p > 1 && r.p[1] == 'W') {
        r.p += 2;
        f.year = first;
        if (!r.digits(2, true, week)) refuse();
        if (r.take('-') && (!r.digits(1, true, weekday) || weekday < 1 || weekday > 7)) refuse();
        if (r.take('T') && !read_time(r, f)) refuse();
        move = Move::week;
    } else if (b == '-' && r.end - r.p >= 4 && digit(r.p[1]) && digit(r.p[2]) && digit(r.p[3]) &&
               !(r.end - r.p > 4 && digit(r.p[4]))) {
        ++r.p;
        f.year = first;
        // The result can be ignored: the branch was chosen on exactly three digits, which sets
        // 2024-060 apart from the forms with a second separator.
        r.digits(3, true, yearday);
        if (r.take('T') && !read_time(r, f)) refuse();
        const int32_t days_in_year = date::leap_year(f.year) ? 366 : 365;
        if (yearday < 1 || yearday > days_in_year) refuse();
        move = Move::ordinal;
    } else if (b == '-' || b == '/') {
        const uint8_t separator = uint8_t(b);
        ++r.p;
        if (digit(r.peek())) {
            if (!r.digits(2, false, f.month)) refuse();
        } else {
            f.month = month_by_name(r, separator);
            if (!f.month) refuse();
        }
        if (!r.take(separator)) refuse();
        const bool third_negative = r.take('-');
        const uint8_t* third_start = r.p;
        int32_t third = 0;
        if (!r.digits(4, false, third)) refuse();
        const int32_t third_digits = int32_t(r.p - third_start);
        if (third_negative) third = -third;
        int32_t year_digits;
        // Decides which end holds the year. 5/3/2024 has first 5, so that is the day; 2024-03-05
        // has first 2024 and third 5, so the year leads. 2024-03-45 goes the first way, making the
        // day 2024, which valid() refuses.
        if (third < 0 || third > 31 || first < 100) {
            f.day = first;
            f.year = third;
            year_digits = third_digits;
        } else {
            f.year = first;
            f.day = third;
            year_digits = 4;
        }
        // Only years written with one or two digits get a century: 49 becomes 2049, 50 becomes
        // 1950, and 0049 stays 49.
        if (f.year >= 0 && f.year <= 99 && year_digits <= 2)
            f.year += f.year < 50 ? 2000 : 1900;
        if ((r.take('/') || r.take('T')) && !read_time(r, f)) refuse();
    } else {
        refuse();
    }
    if (r.p != end || !valid(f)) refuse();
    if (!load) {
        s.pos = end;
        return;
    }

    Cell v{TYPE_DATE, 0, 0, 0};
    const double seconds = double(f.hour) * 3600 + double(f.minute) * 60 + f.second;
    // Hours and minutes share the sign: -03:30 passes -3 and -30. Keeping it apart from the hours
    // lets -00:30 stay negative.
    date::make_at(&v, f.year, f.month, f.day, seconds,
                  f.zone_negative ? -f.zone_hours : f.zone_hours,
                  f.zone_negative ? -f.zone_minutes : f.zone_minutes, f.timed);
    if (move == Move::week) {
        date::set_isoweek(&v, week);
        if (weekday) date::set_weekday(&v, weekday);
    } else if (move == Move::ordinal) {
        date::set_yearday(&v, yearday);
    }
    append_value(s, v);
    s.pos = end;
}

void load_time(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
    auto refuse = [&] { throw_error(s, start, end, TYPE_TIME); };
    const uint8_t* p = start;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';

    // A signed decimal with apostrophes skipped; answers false on no digits or an overflow.
    auto number = [&](int64_t& out, bool allow_min) {
        bool minus = false;
        if (p < end && (*p == '-' || *p == '+')) minus = *p++ == '-';
        int64_t v = 0;
        int32_t count = 0;
        for (; p < end && (digit(*p) || *p == '\''); ++p) {
            if (*p == '\'') continue;
            v = v * 10 + (*p - '0');
            // Testing after every digit keeps v at or below 2^31 before the next step, far from
            // the 64-bit limit.
            if (v > 2147483648LL) return false;
            ++count;
        }
        // 2147483648 passes only for hours with a minus sign in front, as allow_min is false for
        // minutes.
        if (!count || (v == 2147483648LL && !(allow_min && (minus || negative)))) return false;
        out = minus ? -v : v;
        return true;
    };

    int64_t hours = 0, minutes = 0;
    if (!number(hours, true) || p >= end || *p != ':') refuse();
    ++p;
    const uint8_t* minutes_start = p;
    if (!number(minutes, false) || minutes < 0) refuse();
    double seconds = 0;
    if (p < end) {
        const uint8_t mark = *p;
        if (mark != '.' && mark != ',' && mark != ':') refuse();
        for (const uint8_t* q = start; q < end; ++q)
            if (*q == 'e' || *q == 'E') refuse();
        // A second colon leaves hours and minutes as read: 1:02:03 is 3723 seconds. After a point
        // or comma the reading shifts down: 1:30.5 reads 30.5 again as seconds and takes 1 as
        // minutes, giving 90.5.
        const uint8_t* from = mark == ':' ? p + 1 : minutes_start;
        if (mark != ':') {
            // The number read as minutes was the whole seconds: the hours were the minutes.
            minutes = hours;
            hours = 0;
        }
        if (from >= end) refuse();
        char text[64];
        if (end - from >= int64_t(sizeof text)) refuse();
        size_t n = 0;
        for (const uint8_t* q = from; q < end; ++q) {
            if (*q == '\'') continue;
            text[n++] = *q == ',' ? '.' : char(*q);
        }
        const float_::FromText r = float_::from_text(text, text + n, 0);
        // The negated test refuses NaN as well as values below zero. There is no upper limit of
        // 60: 0:00:75 is 75 seconds, and minutes above 59 are taken likewise.
        if (r.unparsed || !(r.value >= 0)) refuse();
        seconds = r.value;
    }
    if (!load) {
        s.pos = end;
        return;
    }
    if (hours < 0) {
        negative = true;
        hours = -hours;
    }
    if (minutes < 0) {
        negative = true;
        minutes = -minutes;
    }
    // The sign covers the whole sum, so -1:30 is -(3600 + 1800) = -5400.
    double t = double(hours) * 3600 + double(minutes) * 60 + seconds;
    if (negative) t = -t;
    Cell v{TYPE_TIME, 0, 0, 0};
    time_::make_at(&v, t);
    append_value(s, v);
    s.pos = end;
}

}  // namespace zem::lexer
