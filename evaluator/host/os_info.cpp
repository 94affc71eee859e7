/*
 * Builds the description of the running system from uname and /etc/os-release. current gathers the
 * raw strings, and describe parses them without touching the system, so its answer depends on its
 * arguments alone. What cannot be read falls back to a plain "Linux", "Unknown" or 0.
 */
#include "evaluator/host/os_info.hpp"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>

namespace zem::os_info {

namespace {

const char* arch_word(const std::string& m) {
    if (m == "x86_64" || m == "amd64") return "x86-64";
    // The exact arm64 test must come before the "arm" prefix test, which would also match it;
    // armv7l reaches that later test and gives ARM.
    if (m == "aarch64" || m == "arm64") return "ARM64";
    if (m == "ia64") return "IA-64";
    if (m.size() == 4 && m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && m.compare(2, 2, "86") == 0)
        return "x86-32";
    if (m.compare(0, 3, "arm") == 0) return "ARM";
    return "Unknown";
}

// The value of a KEY="value" line of /etc/os-release, empty when missing.
std::string os_release(const char* key) {
    std::ifstream in("/etc/os-release");
    const std::string prefix = std::string(key) + "=";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string value = line.substr(prefix.size());
        // Quotes are removed only as a matching pair; escapes inside them stay as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// Digits at i as a number clamped to `most`; i moves past them. -1 when there are none.
int64_t number_at(const std::string& s, size_t& i, int64_t most) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
    int64_t n = 0;
    // Clamping at each digit keeps n from overflowing however long the number is, and i still
    // passes every digit: 300 with a limit of 255 gives 255.
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++)
        n = std::min<int64_t>(n * 10 + (s[i] - '0'), most);
    return n;
}

}  // namespace

Info describe(const std::string& machine, const std::string& release, const std::string& pretty_name) {
    Info info{pretty_name.empty() ? "Linux" : "Linux " + pretty_name, arch_word(machine), {0, 0, 0}, 0};
    size_t i = 0;
    int parts = 0;
    for (; parts < 3; parts++) {
        const int64_t n = number_at(release, i, 255);
        if (n < 0) break;
        info.version[parts] = int32_t(n);
        // The first two numbers need a dot after them. In "6.1-rc3" the second has none, so parts
        // ends at 2 and no build is read.
        if (parts < 2) {
            if (i >= release.size() || release[i] != '.') {
                parts++;
                break;
            }
            i++;
        }
    }
    // The build follows the third number after one separator ("-28", ".28").
    if (parts == 3 && i + 1 < release.size() && (release[i] == '-' || release[i] == '.')) {
        i++;
        const int64_t n = number_at(release, i, 0x7FFFFFFF);
        if (n >= 0) info.build = int32_t(n);
    }
    return info;
}

Info current() {
    struct utsname u {};
    if (uname(&u) != 0) return describe("", "", os_release("PRETTY_NAME"));
    return describe(u.machine, u.release, os_release("PRETTY_NAME"));
}

}  // namespace zem::os_info
