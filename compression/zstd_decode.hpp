// Zstandard decoding of data held whole in memory, under the coder contract shared by every coder:
// status 0 done, 1 output too small (the size word then holds the size needed), 2 bad data.
//
// Nothing is trusted: every header field, table description, bit read, offset and length is
// checked against the input and the output, and the output never grows past the caller's capacity
// (a size query answers at most 2 GiB - 1; beyond that is bad data). Dictionaries are not
// supported: a frame naming one is refused.
#pragma once
#include <cstdint>

namespace zem::zstd {

enum Status : int32_t { DONE = 0, TOO_SMALL = 1, BAD_DATA = 2 };

// Decodes every frame of the input into output (skippable frames are skipped, the outputs of the
// frames are concatenated). On entry size holds the output's capacity; on return the bytes
// produced (status 0) or the bytes needed (status 1). An output of nullptr with capacity 0 is a
// size query: status 1 and the decoded size, or status 0 and 0 when the content is empty.
int32_t decompress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length);

// The same, always through the decoder built for the baseline instruction set, which decompress
// passes over on machines that have wider instructions; tests run both.
int32_t decompress_baseline(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length);

}  // namespace zem::zstd
