// XXH64, the 64-bit hash that zstd frames carry as their content checksum.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem::xxhash {

// The hash with seed 0.
uint64_t xxh64(const uint8_t* data, size_t length);

}  // namespace zem::xxhash
