// The coder contract every compressor and decompressor follows, the method words of the
// `compress` and `decompress` natives, and the zlib and gzip framings of deflate data.
//
// A coder takes (output, size, input, length[, level]) and answers a status: 0 done, 1 the output
// buffer is too small, any other value bad data or a refused call. The size word holds the output
// capacity on entry; on return the bytes produced (0), the bytes the whole output needs (1), or a
// coder's own value. Status 1 is the only one after which a caller tries again, once, with a
// buffer of the size answered. A decoder called with no output and capacity 0 answers a size
// query: status 1 and the decoded size (0 and 0 for empty content).
#pragma once
#include <cstdint>

namespace zem::coder {

enum Status : int32_t { DONE = 0, TOO_SMALL = 1, BAD = 2 };

using Encoder = int32_t (*)(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length,
                            int32_t level);
using Decoder = int32_t (*)(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length);

// The method words, in the order they are made.
enum Method : int32_t { M_ZLIB, M_DEFLATE, M_GZIP, M_ZSTD, METHOD_COUNT };

// Start-up: makes the four method words.
void init_method_symbols();
// The method of a symbol id (compared case-folded), or -1 for a word that names none.
int32_t method_of_symbol(int32_t symbol);

}  // namespace zem::coder

namespace zem::zlib {

// 78, the level's FLG byte, the deflate data, the Adler-32 most significant byte first. A capacity
// below 6 is status 2 (the size word set to length + 6).
int32_t compress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, int32_t level);
// Header checks (check bits, method 8, window exponent at most 7, no preset dictionary), a whole
// deflate stream, then the Adler-32. The inflater's statuses pass through.
int32_t decompress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length);

}  // namespace zem::zlib

namespace zem::gzip {

// One member: fixed header (no name, time 0, OS byte 4), deflate data, CRC-32 and length. Input
// that already starts 1F 8B 08 is answered unchanged. A capacity below 18 is status 2.
int32_t compress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, int32_t level);
// One member (the trailer is the input's last 8 bytes); the size query answers from ISIZE.
int32_t decompress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length);

}  // namespace zem::gzip
