// Raw deflate streams: the compressor (hash chains with lazy matching at every level, blocks of
// 16384 symbols each coded as dynamic, fixed or stored, whichever is shortest, code lengths by the
// in-place minimum-redundancy method with a length limit) and the inflater.
//
// Both follow the coder contract of compression/coder.hpp: whole buffers in one call, an in/out
// size word, status 0 done, 1 output too small (the size word then holds the size needed), any
// other value bad data.
#pragma once
#include <cstdint>

namespace zem::deflate {

// Inflater statuses beyond the contract's 0 and 1.
enum Status : int32_t {
    DONE = 0,
    TOO_SMALL = 1,
    BAD = 2,             // negative length, a bad header or code, a truncated symbol, too large
    STORED_PAST_END = 3, // a stored block runs past the input
    BLOCK_TYPE_3 = 4,
    FAR_DISTANCE = 5,    // a distance beyond the bytes produced so far
};

// Compresses length bytes at level 1-9 (below 1: level 6). The size word holds the capacity on
// entry and the stream's full length on return; status 1 when that is beyond the capacity
// (nothing past the capacity is written, and a retry with that size gives the same bytes).
// Statuses 0 and 1 only, but 2 for a stream whose size would not fit the size word.
int32_t compress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, int32_t level);

// Inflates a stream. The size word holds the capacity on entry and the bytes produced on return
// (with status 1 the whole decoded size, so no output and capacity 0 is a size query). Output
// beyond 2^31 - 1 bytes is status 2. A stream that stops at a block or symbol boundary before its
// final block gives what it holds with status 0; a symbol cut short by the input's end is status 2.
int32_t decompress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length);

// As decompress, but a stream that ends before its final block is status 2: the framings and the
// natives want whole streams.
int32_t decompress_whole(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length);

// The inflater behind both: complete tells whether the final block was reached.
int32_t inflate(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, bool& complete);

// Optimal code lengths for counts[0..n) limited to `limit` bits (the encoder's builder, shared with
// the other coders). Symbols with count 0 get length 0; there are always at least two codes.
void build_code_lengths(const uint32_t* counts, uint8_t* lengths, int32_t n, int32_t limit);

}  // namespace zem::deflate
