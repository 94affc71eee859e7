// date!: a calendar date with an optional time of day and zone.
//
// Word 1 is the packed date (least significant first): zone quarter hours in bits 0-1, zone
// hours in bits 2-5, the zone's sign in bit 6, the day in bits 7-11, the month in bits 12-15,
// has-time in bit 16 and the signed year in bits 17-31. Words 2 and 3 hold the time of day in
// UTC as a 64-bit float: local time of day = time + zone offset, in [0, 86400), so the stored
// time may lie below 0 or beyond a day by up to the offset. Year, month and day are the local
// calendar date.
//
// The calendar counts day numbers from 1 March of year 0 (proleptic Gregorian; day 0 is a
// Wednesday).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::date {

inline constexpr uint32_t HAS_TIME = 1u << 16;
inline constexpr uint32_t ZONE_MASK = 0x7Fu;
inline constexpr uint32_t ZONE_NEGATIVE = 0x40u;
inline constexpr int32_t YEAR_MIN = -16384;
inline constexpr int32_t YEAR_MAX = 16383;
inline constexpr uint32_t FIELD_COUNT = 14;

// The English month and day names: the scanner's month names, and the boot-time contents of
// system/locale/months and days.
extern const char* const MONTH_NAMES[12];
extern const char* const DAY_NAMES[7];

inline int32_t year_of(uint32_t packed) { return int32_t(packed) >> 17; }
inline int32_t month_of(uint32_t packed) { return int32_t(packed >> 12 & 15); }
inline int32_t day_of(uint32_t packed) { return int32_t(packed >> 7 & 31); }
inline uint32_t zone_of(uint32_t packed) { return packed & ZONE_MASK; }
inline bool has_time(uint32_t packed) { return (packed & HAS_TIME) != 0; }

// The zone's offset from UTC in seconds.
double zone_offset(uint32_t zone);
// Zone bits of hours and minutes: hours beyond 15 are refused by the caller, never masked into
// the sign; minutes become quarters. `negative` marks a zone west of UTC (also when hours is 0).
uint32_t zone_bits(int32_t hours, int32_t minutes, bool negative);

bool leap_year(int32_t year);
int64_t to_days(int32_t year, int32_t month, int32_t day);
inline int64_t days_of(uint32_t packed) {
    return to_days(year_of(packed), month_of(packed), day_of(packed));
}
// The packed word of a day number with the zone and has-time; a year beyond the packed range
// raises script out-of-range.
uint32_t from_days(int64_t days, uint32_t zone, bool has_time);
int32_t weekday(int64_t days);  // 1 Monday .. 7 Sunday
int64_t year_start(int32_t year);
int64_t week_start(int32_t year);  // the Monday of ISO week 1

// The time of day: UTC word and local time.
double get_time(const Cell* date);
double to_local(double t, uint32_t zone);
double to_utc(double t, uint32_t zone);
// Moves whole days between the day number and the time so that the local time of day lies in
// [0, 86400); answers the new day number.
int64_t normalize_time(int64_t days, double& t, uint32_t zone);
// Stores t (local when `local`, converted to UTC first), renumbering the date as needed.
void set_time(Cell* date, double t, bool local);

// Constructors. make_at: the fields as given (the scanner checked them), time the local time
// of day converted to UTC with the zone (negative when either zone part is); without a time,
// time and zone are 0.
Cell* make_at(Cell* c, int32_t year, int32_t month, int32_t day, double time, int32_t zone_hours,
              int32_t zone_minutes, bool has_time);
Cell* make_at_parts(Cell* c, int32_t year, int32_t month, int32_t day, int32_t hour,
                    int32_t minute, int32_t second, int32_t nanoseconds);
Cell* make_in(const Cell* block, uint32_t packed, double time);
Cell* push(uint32_t packed, double time);
// Renumber the calendar date, keeping the zone and has-time.
void set_isoweek(Cell* date, int32_t week);
void set_weekday(Cell* date, int32_t day);
void set_yearday(Cell* date, int32_t day);

// Pushes field n (1..14).
Cell* get_field(const Cell* date, int32_t n);
// Seconds since 1-Jan-1970 UTC; script type-limit beyond integer!.
int32_t to_epoch(const Cell* date);
// The first cell becomes the time! between the two instants.
void difference(Cell* date1, const Cell* date2);

// The arithmetic worker (add or subtract) on the date in the result slot and the cell after.
void do_math(int32_t op);
// integer! on the left: add swaps the operands and goes on as above; another operation is
// script not-related.
void integer_left_math(int32_t op);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void add();
void subtract();
Cell* pick(Cell* value, int32_t index, Cell* index_cell);

// Registers date!.
void init();

}  // namespace zem::date
