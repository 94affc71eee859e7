/*
 * Computes the 64-bit XXH64 hash with seed 0, in one call or over input fed in pieces. Full
 * 32-byte stripes are mixed into four lanes as they arrive, and up to 31 leftover bytes wait in
 * the buffer for the next update. The digest folds lanes, total length and leftovers together, so
 * the way input is split doesn't change the result.
 */
#include "compression/xxhash.hpp"

#include <cstring>

namespace zem::xxhash {

namespace {

constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t P5 = 0x27D4EB2F165667C5ULL;

// r must be 1 to 63: at 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Unaligned little-endian loads; the machine is little-endian.
inline uint64_t read64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t round(uint64_t acc, uint64_t input) {
    acc += input * P2;
    acc = rotl(acc, 31);
    return acc * P1;
}

inline uint64_t merge(uint64_t acc, uint64_t value) {
    acc ^= round(0, value);
    return acc * P1 + P4;
}

}  // namespace

uint64_t xxh64(const uint8_t* data, size_t length) {
    Stream s;
    s.update(data, length);
    return s.digest();
}

Stream::Stream() : v_{P1 + P2, P2, 0, 0 - P1} {}

void Stream::update(const uint8_t* data, size_t length) {
    total_ += length;
    // With 20 bytes held, 11 more are just stored, while 12 complete a stripe and go on below.
    if (buffered_ + length < 32) {
        if (length) std::memcpy(buffer_ + buffered_, data, length);
        buffered_ += length;
        return;
    }
    const uint8_t* p = data;
    const uint8_t* end = data + length;
    if (buffered_) {
        // Never more than length, since the check above ensured at least 32 bytes in total.
        const size_t fill = 32 - buffered_;
        std::memcpy(buffer_ + buffered_, p, fill);
        p += fill;
        for (int i = 0; i < 4; i++) v_[i] = round(v_[i], read64(buffer_ + 8 * i));
        buffered_ = 0;
    }
    uint64_t v1 = v_[0], v2 = v_[1], v3 = v_[2], v4 = v_[3];
    while (end - p >= 32) {
        v1 = round(v1, read64(p));
        v2 = round(v2, read64(p + 8));
        v3 = round(v3, read64(p + 16));
        v4 = round(v4, read64(p + 24));
        p += 32;
    }
    v_[0] = v1;
    v_[1] = v2;
    v_[2] = v3;
    v_[3] = v4;
    buffered_ = static_cast<size_t>(end - p);
    if (buffered_) std::memcpy(buffer_, p, buffered_);
}

// Changes no state, so more updates may follow a digest.
uint64_t Stream::digest() const {
    uint64_t h;
    // Tests the total, not the buffer, which is empty after exactly 32 bytes although the lanes
    // hold data.
    if (total_ >= 32) {
        h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
        for (uint64_t v : v_) h = merge(h, v);
    } else {
        h = P5;  // seed + P5
    }
    h += total_;
    const uint8_t* p = buffer_;
    const uint8_t* end = buffer_ + buffered_;
    // A 15-byte tail is taken as one 8-byte word, one 4-byte word and three single bytes.
    for (; end - p >= 8; p += 8) {
        h ^= round(0, read64(p));
        h = rotl(h, 27) * P1 + P4;
    }
    if (end - p >= 4) {
        h ^= static_cast<uint64_t>(read32(p)) * P1;
        h = rotl(h, 23) * P2 + P3;
        p += 4;
    }
    for (; p < end; ++p) {
        h ^= static_cast<uint64_t>(*p) * P5;
        h = rotl(h, 11) * P1;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

}  // namespace zem::xxhash
