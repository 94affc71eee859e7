#pragma once
// For tests that run this binary afresh in a child process (after fork, before exec).
#include <cstdlib>

namespace zem::test {

// The child boots the whole library again, which takes a minute in the sanitizer build when the
// collector runs at every allocation or two. Every stress script stresses the boot already, so a
// child collects at every 50th allocation at the most often.
inline void ease_collector_stress() {
    const char* period = std::getenv("ZEM_GC_STRESS");
    if (period && std::atoi(period) < 50) setenv("ZEM_GC_STRESS", "50", 1);
}

}  // namespace zem::test
