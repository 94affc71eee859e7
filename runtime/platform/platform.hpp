// Platform services that are not files, memory or console writing: start-up, the current
// directory, environment variables, sleeping and the clock.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace zem::platform {

// Platform start-up, run once by the runtime start-up.
void init();

// The current directory as a new tracked block (runtime::alloc) holding NUL-terminated UTF-8;
// its length in bytes without the NUL goes to *length. The caller frees the block. Null (and a
// length of 0) when the directory cannot be read.
char* get_current_dir(int32_t* length);
// Changes the current directory; answers whether it did.
bool set_current_dir(const char* path);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);
// Sets a variable, or removes it when value is null; answers whether it did.
bool set_env(const char* name, const char* value);

// The milliseconds slept for a duration in seconds: at least 1, at most the longest finite
// sleep (0xFFFFFFFE ms); NaN sleeps 1 ms.
uint32_t sleep_milliseconds(double seconds);
void sleep(double seconds);

// The clock read by time_of_day and get_date (CLOCK_REALTIME); tests put their own in.
using Clock = timespec (*)();
timespec system_clock();
extern Clock clock_source;

// UTC time of day in seconds; with precise, the fraction down to 100 ns.
double time_of_day(bool precise);
double time_of_day_at(const timespec& now, bool precise);

// Today as a packed date: year << 17 | month << 12 | day << 7 | zone, in UTC (zone 0) or in
// local time with the local zone.
uint32_t get_date(bool utc);
// The same for an instant already read, so that a date and its time of day come from one
// reading of the clock and cannot straddle midnight.
uint32_t date_at(const timespec& now, bool utc);
// The 7-bit zone of an offset east of UTC in minutes: sign and whole hours in bits 2-6 (0x10 before
// the shift marks a zone west of UTC), quarter hours in bits 0-1.
uint32_t pack_zone(int32_t offset_minutes);

}  // namespace zem::platform
