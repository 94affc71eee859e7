// XXH64, the 64-bit hash that zstd frames carry as their content checksum.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem::xxhash {

// The hash with seed 0.
uint64_t xxh64(const uint8_t* data, size_t length);

// The same hash over data given in pieces (a decoder hashes each block while it is still in
// the cache); the digest equals xxh64 of the pieces joined.
class Stream {
public:
    Stream();
    void update(const uint8_t* data, size_t length);
    uint64_t digest() const;

private:
    uint64_t v_[4];
    uint64_t total_ = 0;
    uint8_t buffer_[32];
    size_t buffered_ = 0;
};

}  // namespace zem::xxhash
