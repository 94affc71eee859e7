// The platform imaging layer over the Linux libraries: decoding and encoding PNG, JPEG, GIF,
// TIFF and BMP, and the pixel operations behind image! values. Pixels are 32-bit words
// 0xAARRGGBB (bytes B, G, R, A in memory), straight alpha, A 255 opaque, rows packed.
//
// Every operation answers a status instead of raising: the image! layer maps not_image to none
// (or cannot-open for a file), bad_media to access bad-media and no_memory to internal no-memory.
// Decoders take untrusted bytes: any library error, any side of MAX_SIDE or more and any pixel
// count beyond MAX_PIXELS comes back as bad_media, never as a crash or an exit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/bitmap.hpp"

namespace zem::os_image {

enum class Status { ok, not_image, bad_media, no_memory };

// Format codes of the encoder, as the codec objects pass them.
enum Format : int { IMAGE_BMP = 0, IMAGE_PNG = 1, IMAGE_GIF = 2, IMAGE_JPEG = 3, IMAGE_TIFF = 4 };

// Quality of the JPEG encoder (its settings are not consulted).
constexpr int JPEG_QUALITY = 90;

// Decoded images larger than this many pixels are refused (1 GiB of pixels).
constexpr uint64_t MAX_PIXELS = uint64_t(1) << 28;

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> pixels;  // width × height words
};

// Sizes the image and fills it; sides must be below imaging::MAX_SIDE (bad_media otherwise),
// and the pixel buffer must be obtainable (no_memory otherwise). Sides of 0 are allowed here.
Status allocate(Image& out, int64_t width, int64_t height, uint32_t fill);

// The fill rules of make image!: RGB triples (whole triples only) then white, alpha bytes
// inverted (255 - byte) then opaque; or, with a colour of 3 or more bytes, every pixel that colour
// (a fourth byte is the inverted alpha). A side of 0 answers bad_media.
Status make_image(int64_t width, int64_t height, const uint8_t* rgb, size_t rgb_size,
                  const uint8_t* alpha, size_t alpha_size, const uint8_t* colour,
                  size_t colour_size, Image& out);

// The format of the bytes by their signature, or -1.
int sniff(const uint8_t* data, size_t size);
// Frame 0 of any of the five formats; not_image when no signature matches.
Status decode_memory(const uint8_t* data, size_t size, Image& out);
// The file read whole, then decoded; an unreadable file answers not_image.
Status load_file(const std::string& path, Image& out);
// The image encoded into `format`; a side of 0 gives empty bytes. An unknown format answers
// bad_media. GIF quantises to at most 255 colours plus transparency (alpha below 128).
Status encode(const Image& image, int format, std::vector<uint8_t>& out);

// Single pixels by index (row-major); an index of width × height or more answers bad_media.
Status get_pixel(const Image& image, int64_t index, uint32_t& pixel);
Status set_pixel(Image& image, int64_t index, uint32_t pixel);
// Nearest-neighbour scaling to a new size (sides 1 to MAX_SIDE - 1).
Status resize(const Image& image, int64_t width, int64_t height, Image& out);
// The same scaling between raw pixel buffers (sides of at least 1): each target pixel takes the
// source pixel under its centre.
void scale(const uint32_t* src, int32_t width, int32_t height, uint32_t* dst, int32_t new_width,
           int32_t new_height);
Status clone(const Image& image, Image& out);
// The rectangle must lie inside the image.
Status copy_rect(const Image& image, int64_t x, int64_t y, int64_t width, int64_t height,
                 Image& out);
// Copies rows of `stride` bytes (0 means width × 4) starting at `pixels`.
Status make_from_memory(int64_t width, int64_t height, int64_t stride, const uint8_t* pixels,
                        Image& out);

}  // namespace zem::os_image
