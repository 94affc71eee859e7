#include "runtime/platform/platform.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "runtime/heap.hpp"
#include "runtime/platform/console_out.hpp"
#include "runtime/platform/faults.hpp"

namespace zem::platform {

// Only the console output needs starting on Linux: there is no imaging or COM start-up, and the
// standard streams carry UTF-8 bytes as they are.
void init() { console_init_output(); }

char* get_current_dir(int32_t* length) {
    size_t size = 256;
    char* buf = static_cast<char*>(runtime::alloc(size));
    while (!getcwd(buf, size)) {
        if (errno != ERANGE || size >= (size_t{1} << 30)) {
            runtime::free(buf);
            *length = 0;
            return nullptr;
        }
        size *= 2;
        buf = static_cast<char*>(runtime::realloc(buf, size));
    }
    *length = static_cast<int32_t>(std::strlen(buf));
    return buf;
}

bool set_current_dir(const char* path) { return chdir(path) == 0; }

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool set_env(const char* name, const char* value) {
    if (!value) return unsetenv(name) == 0;
    return setenv(name, value, 1) == 0;
}

uint32_t sleep_milliseconds(double seconds) {
    constexpr double longest = 4294967294.0;
    double ms = seconds * 1000.0;
    if (!(ms >= 1.0)) return 1;  // also NaN
    if (ms > longest) return static_cast<uint32_t>(longest);
    return static_cast<uint32_t>(ms);
}

void sleep(double seconds) {
    const uint32_t ms = sleep_milliseconds(seconds);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(ms / 1000);
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    // The interrupt is held back between the look at its flag and the wait, which lets it in:
    // one that comes just before the wait still ends it. Other signals (a window resize) cut
    // the wait short and it goes on to the deadline.
    sigset_t interrupt, others;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &others);
    while (!interrupt_requested) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) break;
        if (ppoll(nullptr, 0, &left, &others) == 0) break;
    }
    pthread_sigmask(SIG_SETMASK, &others, nullptr);
}

timespec system_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

Clock clock_source = system_clock;

double time_of_day(bool precise) { return time_of_day_at(clock_source(), precise); }

double time_of_day_at(const timespec& now, bool precise) {
    tm t{};
    gmtime_r(&now.tv_sec, &t);
    double secs = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
    if (!precise) return secs;
    return secs + static_cast<double>(now.tv_nsec / 100 * 100) / 1e9;
}

uint32_t pack_zone(int32_t offset_minutes) {
    uint32_t magnitude = offset_minutes < 0 ? 0u - static_cast<uint32_t>(offset_minutes)
                                            : static_cast<uint32_t>(offset_minutes);
    uint32_t hours = (magnitude / 60) & 0xF;
    // The sign comes from the offset itself, so a zone less than an hour west keeps it.
    if (offset_minutes < 0) hours |= 0x10;
    return hours << 2 | ((magnitude % 60) / 15 & 3);
}

uint32_t get_date(bool utc) { return date_at(clock_source(), utc); }

uint32_t date_at(const timespec& now, bool utc) {
    tm t{};
    uint32_t zone = 0;
    if (utc) {
        gmtime_r(&now.tv_sec, &t);
    } else {
        tzset();  // a TZ changed since the last call takes effect
        localtime_r(&now.tv_sec, &t);
        zone = pack_zone(static_cast<int32_t>(t.tm_gmtoff / 60));  // tm_gmtoff includes summer time
    }
    uint32_t year = static_cast<uint32_t>(t.tm_year + 1900);
    return year << 17 | static_cast<uint32_t>(t.tm_mon + 1) << 12 |
           static_cast<uint32_t>(t.tm_mday) << 7 | zone;
}

}  // namespace zem::platform
