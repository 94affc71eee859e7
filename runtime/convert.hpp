// The one checked path from a double to a 32-bit integer. A plain cast of a double outside the
// int32 range (or NaN) is undefined behaviour in C++, so every such conversion goes through here.
#pragma once
#include <cstdint>

namespace zem::convert {

// True when d lies in -2147483648.0 .. 2147483647.0 (NaN does not).
inline bool in_int32_range(double d) {
    return d >= -2147483648.0 && d <= 2147483647.0;
}

// Truncates d toward zero into out and answers true when d is in range; otherwise out receives
// -2147483648 and the answer is false.
inline bool to_int32(double d, int32_t& out) {
    if (in_int32_range(d)) {
        out = static_cast<int32_t>(d);
        return true;
    }
    out = INT32_MIN;
    return false;
}

// Truncation toward zero for the places that leave an out-of-range result open: such a double
// (or NaN) gives -2147483648.
inline int32_t to_int32_or_min(double d) {
    int32_t out;
    to_int32(d, out);
    return out;
}

}  // namespace zem::convert
