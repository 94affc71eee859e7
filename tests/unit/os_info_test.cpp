/*
 * Checks, from a table of machine, release and distribution strings, how os_info::describe turns
 * them into a name, an architecture, three version numbers and a build number.
 */
#include "evaluator/host/os_info.hpp"

#include <gtest/gtest.h>

using namespace zem;

// The build is the number right after the third version number, behind a dash or a dot: 28 in
// 6.1.0-28-amd64, 71 in 2.6.32.71. Text there, as in -rc1 or +rpt, gives 0, and so does 6-7, where
// the dash comes too early. Missing version numbers are 0 as well.
TEST(OsInfo, LinuxForm) {
    struct Case {
        const char* machine;
        const char* release;
        const char* pretty;
        const char* name;
        const char* arch;
        int32_t version[3];
        int32_t build;
    } cases[] = {
        {"x86_64", "6.1.0-28-amd64", "Debian GNU/Linux 12 (bookworm)", "Linux Debian GNU/Linux 12 (bookworm)",
         "x86-64", {6, 1, 0}, 28},
        {"aarch64", "5.15.0", "", "Linux", "ARM64", {5, 15, 0}, 0},
        {"i686", "4.19.112+", "", "Linux", "x86-32", {4, 19, 112}, 0},
        {"i386", "3.2", "", "Linux", "x86-32", {3, 2, 0}, 0},
        {"armv7l", "6.6.31+rpt-rpi-v7", "", "Linux", "ARM", {6, 6, 31}, 0},
        {"ia64", "2.6.32.71", "", "Linux", "IA-64", {2, 6, 32}, 71},
        {"riscv64", "6.5.0-1025-azure", "", "Linux", "Unknown", {6, 5, 0}, 1025},
        {"ix86", "6.8.0-rc1", "", "Linux", "Unknown", {6, 8, 0}, 0},
        // Each number is clamped to a byte; the build is not.
        {"x86_64", "300.1000.7-99999999999", "", "Linux", "x86-64", {255, 255, 7}, 2147483647},
        {"x86_64", "", "", "Linux", "x86-64", {0, 0, 0}, 0},
        {"x86_64", "6-7", "", "Linux", "x86-64", {6, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        const os_info::Info info = os_info::describe(c.machine, c.release, c.pretty);
        EXPECT_EQ(info.name, c.name) << c.release;
        EXPECT_STREQ(info.arch, c.arch) << c.machine;
        for (int i = 0; i < 3; i++) EXPECT_EQ(info.version[i], c.version[i]) << c.release << " " << i;
        EXPECT_EQ(info.build, c.build) << c.release;
    }
}
