// The per-format decoders and encoders behind os_image (one file each). Decoders answer ok,
// bad_media or no_memory; they never see bytes whose signature did not match.
#pragma once
#include "imaging/os_image.hpp"

namespace zem::os_image::formats {

// Decoded sides and pixel counts are checked against these caps; a test may lower the pixel cap
// so that mutated headers do not ask for huge buffers.
extern uint64_t max_pixels;
// ok when width and height are 1..MAX_SIDE - 1 and their product is within max_pixels.
Status check_size(int64_t width, int64_t height);

Status png_decode(const uint8_t* data, size_t size, Image& out);
Status png_encode(const Image& image, std::vector<uint8_t>& out);
Status jpeg_decode(const uint8_t* data, size_t size, Image& out);
Status jpeg_encode(const Image& image, std::vector<uint8_t>& out);
Status gif_decode(const uint8_t* data, size_t size, Image& out);
Status gif_encode(const Image& image, std::vector<uint8_t>& out);
Status tiff_decode(const uint8_t* data, size_t size, Image& out);
Status tiff_encode(const Image& image, std::vector<uint8_t>& out);
Status bmp_decode(const uint8_t* data, size_t size, Image& out);
Status bmp_encode(const Image& image, std::vector<uint8_t>& out);

}  // namespace zem::os_image::formats
