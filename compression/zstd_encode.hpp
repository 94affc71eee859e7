// The Zstandard encoder: a whole buffer into one frame (no checksum, no dictionary).
#pragma once
#include <cstdint>

namespace zem::zstd {

// The worst-case frame size for an input of length bytes.
int64_t compress_bound(int32_t length);

// Coder contract: output may be null. On entry size holds the capacity. Status 0: size becomes
// the frame's length. Status 1 (no output or a capacity below the bound): size becomes the
// bound and nothing is written. Level 1-19; below 1 means 3, above 19 means 19.
int32_t compress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, int32_t level);

}  // namespace zem::zstd
