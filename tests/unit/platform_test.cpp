/*
 * Checks sleep lengths, time of day, packed dates and zones, the current directory and environment
 * variables. The time tests replace platform::clock_source with a function returning a fixed
 * instant and set TZ, and a guard object undoes both at the end of its scope. The directory and
 * environment tests also change state of the whole process, so they put it back before they
 * finish.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "runtime/heap.hpp"
#include "runtime/platform/platform.hpp"

using namespace zem;

namespace {

// The replacement clock takes no arguments, so the instant it reports has to live outside it.
timespec fixed_now;
timespec fixed_clock() { return fixed_now; }

// Puts a fixed clock and a time zone in place for one test.
struct FixedTime {
    // Member initialisers run before the constructor body, so this captures the old zone before TZ
    // is overwritten.
    std::optional<std::string> saved_tz = platform::get_env("TZ");
    FixedTime(time_t secs, long nsec, const char* tz) {
        fixed_now = {secs, nsec};
        platform::clock_source = fixed_clock;
        platform::set_env("TZ", tz);
    }
    ~FixedTime() {
        platform::clock_source = platform::system_clock;
        // A null value removes the variable, so a TZ that was unset becomes unset again instead of
        // empty.
        platform::set_env("TZ", saved_tz ? saved_tz->c_str() : nullptr);
        // The C library caches the zone, so it has to reread TZ for the restored value to take
        // effect.
        tzset();
    }
};

// The zone takes the low 7 bits, the day starts at bit 7, the month at bit 12 and the year at bit
// 17.
constexpr uint32_t packed(uint32_t y, uint32_t m, uint32_t d, uint32_t zone) {
    return y << 17 | m << 12 | d << 7 | zone;
}

}  // namespace

TEST(Platform, SleepMilliseconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Anything under a millisecond, negative or NaN becomes 1, and large values stop at
    // 0xFFFFFFFE. Fractions of a millisecond are cut off: 0.0015 s is 1.5 ms and gives 1.
    std::pair<double, uint32_t> cases[] = {
        {0.0, 1},     {0.0004, 1},    {-3.0, 1},           {-inf, 1},          {nan, 1},
        {1.5, 1500},  {0.0015, 1},    {0.0025, 2},         {2.0, 2000},
        {1e12, 0xFFFFFFFEu},          {inf, 0xFFFFFFFEu},  {4294967.294, 4294967294u},
    };
    for (auto [secs, ms] : cases) EXPECT_EQ(platform::sleep_milliseconds(secs), ms) << secs;
}

TEST(Platform, TimeOfDay) {
    // 2021-03-14 13:05:07 UTC.
    const time_t at = 1615727107;
    struct Case {
        long nsec;
        double whole, precise;
    } cases[] = {
        {250000000, 47107, 47107.25},
        {123456789, 47107, 47107 + 0.1234567},  // 100-ns resolution
        {0, 47107, 47107},
    };
    // The zone is 5:30 east, yet the result stays in UTC: 13 * 3600 + 5 * 60 + 7 = 47107.
    for (const Case& c : cases) {
        FixedTime t(at, c.nsec, "XXX-5:30");
        EXPECT_EQ(platform::time_of_day(false), c.whole);
        EXPECT_DOUBLE_EQ(platform::time_of_day(true), c.precise);
    }
}

TEST(Platform, PackZone) {
    struct Case {
        int32_t minutes;
        uint32_t zone;
    } cases[] = {
        {0, 0},
        {330, 5 << 2 | 2},
        {-330, (5 | 0x10) << 2 | 2},
        {-225, (3 | 0x10) << 2 | 3},
        {-120, (2 | 0x10) << 2},  // 3 h west in summer time
        {345, 5 << 2 | 3},
        {840, 14 << 2},
        {-30, 0x10 << 2 | 2},  // less than an hour west keeps its sign
    };
    // The low two bits count quarter hours, the next four hold hours, and 0x10 before the shift
    // marks west. The magnitude is split, not the signed value: -225 is 3 hours and 3 quarters
    // with the sign bit set.
    for (const Case& c : cases) EXPECT_EQ(platform::pack_zone(c.minutes), c.zone) << c.minutes;
}

TEST(Platform, GetDate) {
    // 2021-07-14 22:30:00 UTC.
    const time_t at = 1626301800;
    // In a TZ string a positive offset means west. XXX-5:30 is therefore east, and 22:30 UTC
    // becomes 04:00 on the 15th.
    struct Case {
        const char* tz;
        uint32_t local;
    } cases[] = {
        {"UTC0", packed(2021, 7, 14, 0)},
        {"XXX-5:30", packed(2021, 7, 15, 5 << 2 | 2)},
        {"XXX3:45", packed(2021, 7, 14, (3 | 0x10) << 2 | 3)},
        // 3 h west, summer time in force in July: 2 h west.
        {"AAA3BBB,M3.2.0,M11.1.0", packed(2021, 7, 14, (2 | 0x10) << 2)},
    };
    for (const Case& c : cases) {
        FixedTime t(at, 0, c.tz);
        EXPECT_EQ(platform::get_date(false), c.local) << c.tz;
        EXPECT_EQ(platform::get_date(true), packed(2021, 7, 14, 0)) << c.tz;
    }
}

TEST(Platform, CurrentDirectory) {
    namespace fs = std::filesystem;
    fs::path before = fs::current_path();
    // The name holds a two-byte UTF-8 character, and the process id keeps parallel runs apart.
    fs::path dir = fs::temp_directory_path() / ("zem-cwd-\xC3\xA9-" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(platform::set_current_dir(dir.c_str()));
    int32_t len = -1;
    char* got = platform::get_current_dir(&len);
    ASSERT_NE(got, nullptr);
    // The temporary directory may be reached through a symbolic link, so the comparison uses the
    // resolved path.
    EXPECT_EQ(std::string(got), fs::canonical(dir).string());
    EXPECT_EQ(len, int32_t(std::strlen(got)));
    runtime::free(got);
    EXPECT_FALSE(platform::set_current_dir((dir / "missing").c_str()));
    // Going back comes before the removal; otherwise the process would be left in a directory that
    // no longer exists.
    ASSERT_TRUE(platform::set_current_dir(before.c_str()));
    fs::remove(dir);
}

TEST(Platform, Environment) {
    const char* name = "ZEM_PLATFORM_TEST";
    EXPECT_FALSE(platform::get_env(name).has_value());
    EXPECT_TRUE(platform::set_env(name, "caf\xC3\xA9"));
    EXPECT_EQ(platform::get_env(name), "caf\xC3\xA9");
    EXPECT_TRUE(platform::set_env(name, ""));
    EXPECT_EQ(platform::get_env(name), "");  // set but empty is not unset
    EXPECT_TRUE(platform::set_env(name, nullptr));
    EXPECT_FALSE(platform::get_env(name).has_value());
    // An equals sign separates name from value in the environment, so a name cannot contain one,
    // nor be empty.
    EXPECT_FALSE(platform::set_env("A=B", "x"));
    EXPECT_FALSE(platform::set_env("", "x"));
}
