// The operating system as the os-info object shows it on Linux: name "Linux", then a space and
// the distribution's PRETTY_NAME when /etc/os-release tells it; arch the processor word
// (x86-64, ARM64, x86-32, ARM, IA-64 or Unknown); version the kernel release's first three
// numbers, each at most 255; build the number after the third one ("6.1.0-28-amd64" gives 28),
// else 0.
#pragma once
#include <cstdint>
#include <string>

namespace zem::os_info {

struct Info {
    std::string name;
    const char* arch;
    int32_t version[3];
    int32_t build;
};

// From uname's machine and release and the distribution's name (empty when unknown).
Info describe(const std::string& machine, const std::string& release, const std::string& pretty_name);
// The running system's.
Info current();

}  // namespace zem::os_info
