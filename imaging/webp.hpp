// Our own WebP: the RIFF container with its VP8X, ALPH, VP8 and VP8L chunks, the alpha plane and
// the lossless bitstream. Pixels are 0xAARRGGBB words, rows packed, as in os_image.
// Working memory comes from the C++ heap; running out of it throws std::bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem::webp {

struct Container {
    const uint8_t* image = nullptr;  // payload of the first VP8 or VP8L chunk
    size_t image_size = 0;           // from there to the end of the input
    const uint8_t* alpha = nullptr;  // payload of the last ALPH chunk before the image
    size_t alpha_size = 0;
    int32_t width = 0, height = 0;
    bool lossless = false;
};

// RIFF....WEBP in at least 20 bytes.
bool is_webp(const uint8_t* data, size_t size);
bool parse_container(const uint8_t* data, size_t size, Container& out);
bool info(const uint8_t* data, size_t size, int32_t& width, int32_t& height);
// Decodes into width × height pixels (the size info gives).
bool decode(const uint8_t* data, size_t size, uint32_t* pixels);
// The alpha plane of an ALPH chunk into the top byte of each pixel (colour bytes left 0).
bool decode_alpha(const uint8_t* data, size_t size, int32_t width, int32_t height, uint32_t* pixels);
// A lossless bitstream; with_header for a VP8L chunk (its 5-byte header must match the size),
// without for an alpha plane.
bool decode_lossless(const uint8_t* data, size_t size, uint32_t* pixels, int32_t width,
                     int32_t height, bool with_header);

// A lossy (VP8 key frame) payload into width × height pixels: R, G and B are written, the alpha
// byte of every pixel is kept.
bool decode_lossy(const uint8_t* data, size_t size, uint32_t* pixels, int32_t width, int32_t height);
// A lossy payload after `room` zero bytes left for the container, quality 0 to 100; the whole
// buffer has an even length. Empty when declined (a side of 16384 or more, or a first partition
// of 2^19 bytes or more).
std::vector<uint8_t> encode_lossy(const uint32_t* pixels, int32_t width, int32_t height, int quality, size_t room);

// A lossless bitstream with its 5-byte header, after `room` zero bytes left for the container;
// the whole buffer has an even length.
std::vector<uint8_t> encode_lossless(const uint32_t* pixels, int32_t width, int32_t height, size_t room);
// A whole file: lossless when quality is negative, else lossy (with a lossless alpha plane when
// any pixel is not opaque), falling back to lossless when the lossy encoder declines.
// Sides must be 1 to 16384.
std::vector<uint8_t> encode(const uint32_t* pixels, int32_t width, int32_t height, int quality);

}  // namespace zem::webp
