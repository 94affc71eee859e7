#include "compression/xxhash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace zem;

namespace {

// Expected values computed with `xxhsum -H1` over bytes (7i + 3) mod 256; the lengths reach
// every tail path (bytes, a 4-byte word, 8-byte words) with and without 32-byte stripes.
TEST(Xxh64, KnownVectors) {
    const struct {
        size_t length;
        uint64_t hash;
    } cases[] = {
        {0, 0xef46db3751d8e999ULL},    {1, 0x1f25c8d0bc1f4bb6ULL},   {3, 0x31d2363f52e564c9ULL},
        {4, 0x9bb64b7d66ee9fdaULL},    {7, 0x9a7b149959ce60d8ULL},   {8, 0xdab99d95c6f90092ULL},
        {11, 0x7a52cc9457cf1a1fULL},   {31, 0xa2aa5f33cc4a6119ULL},  {32, 0x23c3c17ef790fd97ULL},
        {33, 0x50a7cfc7ba588784ULL},   {63, 0x5e3e54b431c7493cULL},  {64, 0x0eb64b3ef6eeb01fULL},
        {100, 0xa61f8d4c170fe531ULL},  {1000, 0x5f235fa033f1a3fbULL},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        EXPECT_EQ(xxhash::xxh64(data.data(), data.size()), c.hash) << "length " << c.length;
        // Fed in pieces of every size from 1 to 40 (pieces that fill, straddle and skip the
        // 32-byte stripe), the stream gives the same hash.
        for (size_t piece = 1; piece <= 40; ++piece) {
            xxhash::Stream s;
            for (size_t at = 0; at < c.length; at += piece) s.update(data.data() + at, std::min(piece, c.length - at));
            EXPECT_EQ(s.digest(), c.hash) << "length " << c.length << " in pieces of " << piece;
        }
    }
}

}  // namespace
