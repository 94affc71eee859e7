/*
 * Puts the zlib and gzip wrappers around raw deflate data, and turns method symbols into method
 * numbers. Compression writes a header, lets the deflate coder fill the buffer behind it, then
 * appends a checksum trailer once everything is known to fit. Decompression checks the header,
 * inflates the bytes between header and trailer, and compares the trailer's checksum with the
 * output. Symbol lookup depends on the table filled at start-up.
 */
#include "compression/coder.hpp"

#include <cstring>

#include "compression/deflate.hpp"
#include "datatypes/symbol.hpp"
#include "evaluator/checksum.hpp"

namespace zem::coder {

namespace {
// The order must match the Method enum, because a name's index here is the method number handed
// out.
constexpr const char* method_names[METHOD_COUNT] = {"zlib", "deflate", "gzip", "zstd"};
int32_t method_symbols[METHOD_COUNT] = {};
}  // namespace

void init_method_symbols() {
    for (int32_t m = 0; m < METHOD_COUNT; ++m) method_symbols[m] = symbol::resolve(symbol::make(method_names[m]));
}

int32_t method_of_symbol(int32_t symbol) {
    // The table holds resolved ids, so the argument must be resolved too before the two can be
    // equal.
    const int32_t canonical = symbol::resolve(symbol);
    for (int32_t m = 0; m < METHOD_COUNT; ++m)
        if (method_symbols[m] == canonical) return m;
    return -1;
}

}  // namespace zem::coder

namespace zem {

namespace {

constexpr int64_t SIZE_LIMIT = 0x7FFFFFFF;

// The top byte is widened to unsigned first: shifted by 24 as a plain int, it could reach the sign
// bit.
inline uint32_t get_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline uint32_t get_le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }
inline void put_be32(uint8_t* p, uint32_t v) {
    for (int32_t k = 0; k < 4; ++k) p[k] = uint8_t(v >> (24 - 8 * k));
}
inline void put_le32(uint8_t* p, uint32_t v) {
    for (int32_t k = 0; k < 4; ++k) p[k] = uint8_t(v >> (8 * k));
}

// The size word after a framing adds its overhead; a sum past the size word's range is refused.
inline int32_t framed(int32_t& size, int32_t inner, int32_t overhead, int32_t status) {
    // Summed in 64 bits, since 2147483643 + 6 would overflow an int32_t before it could be
    // compared.
    if (int64_t(inner) + overhead > SIZE_LIMIT) {
        size = int32_t(SIZE_LIMIT);
        return coder::BAD;
    }
    size = inner + overhead;
    return status;
}

}  // namespace

namespace zlib {

int32_t compress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, int32_t level) {
    const int32_t capacity = output ? size : 0;
    if (capacity < 6) return framed(size, length < 0 ? 0 : length, 6, coder::BAD);
    output[0] = 0x78;
    // Each second byte makes the 16-bit header a multiple of 31, as decompress demands: 0x789C is
    // 30876 = 31 * 996. Levels outside 1 to 9 share level 6's byte, just as deflate treats them as
    // 6.
    output[1] = level == 1 ? 0x01 : level >= 2 && level <= 5 ? 0x5E : level >= 7 && level <= 9 ? 0xDA : 0x9C;
    int32_t inner = capacity - 2;
    const int32_t status = deflate::compress(output + 2, inner, input, length, level);
    if (status != coder::DONE) return framed(size, inner, 6, status);
    if (framed(size, inner, 6, coder::DONE) != coder::DONE) return coder::BAD;
    // Deflate was offered all but the two header bytes, so it can succeed and leave no room for
    // the trailer. With capacity 20 and 16 deflate bytes, size is 22 and nothing may be written
    // past the end.
    if (size > capacity) return coder::TOO_SMALL;
    put_be32(output + 2 + inner, uint32_t(checksum::adler32(input, size_t(length))));
    return coder::DONE;
}

int32_t decompress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length) {
    if (length < 6) {
        size = 0;
        return coder::BAD;
    }
    const uint32_t cmf = input[0], flg = input[1];
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20)) {
        size = 0;
        return coder::BAD;
    }
    int32_t produced = output ? size : 0;
    const int32_t status = deflate::decompress_whole(output, produced, input + 2, length - 6);
    // Set before the status is examined, so that a too-small answer carries the size needed for
    // the retry.
    size = produced;
    if (status != coder::DONE) return status;
    if (uint32_t(checksum::adler32(output, size_t(produced))) != get_be32(input + length - 4)) return coder::BAD;
    return coder::DONE;
}

}  // namespace zlib

namespace gzip {

int32_t compress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, int32_t level) {
    const int32_t capacity = output ? size : 0;
    // Data that already is a gzip member is answered as it is: callers rely on compressing twice
    // being harmless. The price: such bytes do not come back from a round trip through gzip.
    if (length > 2 && input[0] == 0x1F && input[1] == 0x8B && input[2] == 0x08) {
        size = length;
        if (capacity < length) return coder::TOO_SMALL;
        std::memcpy(output, input, size_t(length));
        return coder::DONE;
    }
    if (capacity < 18) return framed(size, length < 0 ? 0 : length, 18, coder::BAD);
    const uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, uint8_t(level == 1 ? 4 : level == 9 ? 2 : 0), 4};
    std::memcpy(output, header, 10);
    // The 8 trailer bytes are not held back here; the size check after compression covers them.
    int32_t inner = capacity - 10;
    const int32_t status = deflate::compress(output + 10, inner, input, length, level);
    if (status != coder::DONE) return framed(size, inner, 18, status);
    if (framed(size, inner, 18, coder::DONE) != coder::DONE) return coder::BAD;
    if (size > capacity) return coder::TOO_SMALL;
    put_le32(output + 10 + inner, uint32_t(checksum::crc32(input, size_t(length))));
    put_le32(output + 14 + inner, uint32_t(length));
    return coder::DONE;
}

int32_t decompress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length) {
    const int32_t capacity = output ? size : 0;
    // Cleared only after the capacity is read; early refusals then report 0 bytes.
    size = 0;
    if (length < 18 || input[0] != 0x1F || input[1] != 0x8B || input[2] != 8 || input[3] >= 32) return coder::BAD;
    const uint8_t flags = input[3];
    int32_t pos = 10;
    if (flags & 4) {
        const int32_t xlen = input[10] | input[11] << 8;
        // 12 is the fixed header plus the two length bytes, so pos cannot pass the input's end.
        if (xlen > length - 12) return coder::BAD;
        pos += 2 + xlen;
    }
    for (const uint8_t field : {uint8_t(8), uint8_t(16)}) {  // the name, then the comment
        if (!(flags & field)) continue;
        while (pos < length && input[pos] != 0) ++pos;
        if (pos >= length) return coder::BAD;
        ++pos;
    }
    if (flags & 2) {
        if (length - pos <= 2) return coder::BAD;
        const uint32_t stored = input[pos] | input[pos + 1] << 8;
        // The stored value is the low half of a CRC-32 over all header bytes before it.
        if (stored != (uint32_t(checksum::crc32(input, size_t(pos))) & 0xFFFF)) return coder::BAD;
        pos += 2;
    }
    const int64_t payload = int64_t(length) - 8 - pos;
    // ISIZE decides the buffer a caller makes: a negative one, or one larger than deflate data of
    // this length can expand to (1032 bytes a byte), is refused rather than trusted.
    const int32_t isize = int32_t(get_le32(input + length - 4));
    // A negative payload means the header ran into the trailer. With 3 payload bytes the limit is
    // 3097, so an ISIZE of 4000 is refused.
    if (payload < 0 || isize < 0 || int64_t(isize) > 1032 * payload + 1) return coder::BAD;
    // A size query ends here without inflating, unless ISIZE is 0: then the data is still decoded
    // and checked.
    if (capacity < isize) {
        size = isize;
        return coder::TOO_SMALL;
    }
    int32_t produced = capacity;
    const int32_t status = deflate::decompress_whole(output, produced, input + pos, int32_t(payload));
    // The buffer already holds ISIZE bytes, so passing the status on would invite a pointless
    // retry.
    if (status == coder::TOO_SMALL) return coder::BAD;  // more bytes than ISIZE says
    size = produced;
    if (status != coder::DONE) return status;
    if (produced != isize) return coder::BAD;
    if (uint32_t(checksum::crc32(output, size_t(isize))) != get_le32(input + length - 8)) return coder::BAD;
    return coder::DONE;
}

}  // namespace gzip

}  // namespace zem
