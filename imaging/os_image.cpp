/*
 * Creates, decodes, encodes and transforms images held as a vector of 0xAARRGGBB words. Encoded
 * bytes are recognised by their signature and passed to the decoder of that format; encoding picks
 * the encoder by format number. Pixel buffers are sized through allocate, which keeps the sides
 * and the vector length in agreement, and the other functions rely on that. Decoders also apply
 * the stricter check_size first, because their sides come from the file. Resizing and copying
 * build a separate image and move it into the result only when complete.
 */
#include "imaging/os_image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "imaging/formats.hpp"

namespace zem::os_image {

namespace formats {

// A variable rather than a constant so that the cap can be lowered at run time.
uint64_t max_pixels = MAX_PIXELS;

// Unlike allocate, this refuses empty sides and applies the pixel cap.
Status check_size(int64_t width, int64_t height) {
    if (width < 1 || height < 1 || width >= imaging::MAX_SIDE || height >= imaging::MAX_SIDE)
        return Status::bad_media;
    if (uint64_t(width) * uint64_t(height) > max_pixels) return Status::bad_media;
    return Status::ok;
}

}  // namespace formats

// Empty sides are accepted and give an empty vector. Sides out of range leave out as it was, while
// a failed allocation resets it.
Status allocate(Image& out, int64_t width, int64_t height, uint32_t fill) {
    if (width < 0 || height < 0 || width >= imaging::MAX_SIDE || height >= imaging::MAX_SIDE)
        return Status::bad_media;
    // 64-bit product: near 65535 × 65535 the byte count no longer fits 32 bits.
    const uint64_t count = uint64_t(width) * uint64_t(height);
    // Matters where size_t has 32 bits: 65535 × 65535 pixels need 17179344900 bytes, far above the
    // limit of 2147483647.
    if (count * 4 > uint64_t(SIZE_MAX / 2)) return Status::no_memory;
    try {
        out.pixels.assign(size_t(count), fill);
    } catch (const std::bad_alloc&) {
        out = Image{};
        return Status::no_memory;
    }
    // The sides are set only after the pixels exist, so a failure cannot leave sides without a
    // buffer.
    out.width = int32_t(width);
    out.height = int32_t(height);
    return Status::ok;
}

// A colour of at least three bytes fills the image and rgb and alpha are then ignored; otherwise
// those two are merged over opaque white.
Status make_image(int64_t width, int64_t height, const uint8_t* rgb, size_t rgb_size,
                  const uint8_t* alpha, size_t alpha_size, const uint8_t* colour,
                  size_t colour_size, Image& out) {
    if (width == 0 || height == 0) return Status::bad_media;
    if (colour && colour_size >= 3) {
        // The input counts transparency, the pixel opacity, hence the inversion: 64 becomes 191,
        // and a missing fourth byte means opaque.
        const uint32_t a = colour_size >= 4 ? 255u - colour[3] : 255u;
        return allocate(out, width, height,
                        a << 24 | uint32_t(colour[0]) << 16 | uint32_t(colour[1]) << 8 | colour[2]);
    }
    if (Status s = allocate(out, width, height, 0xFFFFFFFF); s != Status::ok) return s;
    // An incomplete last triple is dropped: 10 bytes give 3 pixels.
    const size_t triples = rgb ? rgb_size / 3 : 0;
    const size_t alphas = alpha ? alpha_size : 0;
    const size_t n = out.pixels.size();
    // Runs to the end of the longer input but not past the image. Where one input has ended, its
    // channels fall back to 255.
    for (size_t i = 0; i < n && (i < triples || i < alphas); i++) {
        uint32_t r = 255, g = 255, b = 255, a = 255;
        if (i < triples) r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        if (i < alphas) a = 255u - alpha[i];
        out.pixels[i] = a << 24 | r << 16 | g << 8 | b;
    }
    return Status::ok;
}

// Lengths are passed explicitly because the TIFF signatures contain a zero byte. The length is
// tested before the bytes are compared, so short or empty data simply matches nothing.
int sniff(const uint8_t* d, size_t n) {
    auto starts = [&](const char* sig, size_t len) { return n >= len && !std::memcmp(d, sig, len); };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return IMAGE_PNG;
    if (starts("\xFF\xD8\xFF", 3)) return IMAGE_JPEG;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return IMAGE_GIF;
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return IMAGE_TIFF;
    if (starts("BM", 2)) return IMAGE_BMP;
    return -1;
}

Status decode_memory(const uint8_t* data, size_t size, Image& out) {
    Status s;
    switch (sniff(data, size)) {
        case IMAGE_PNG: s = formats::png_decode(data, size, out); break;
        case IMAGE_JPEG: s = formats::jpeg_decode(data, size, out); break;
        case IMAGE_GIF: s = formats::gif_decode(data, size, out); break;
        case IMAGE_TIFF: s = formats::tiff_decode(data, size, out); break;
        case IMAGE_BMP: s = formats::bmp_decode(data, size, out); break;
        default: return Status::not_image;
    }
    // A decoder can fail after it has allocated and partly filled the image, so the remains are
    // dropped. Data with no known signature returns earlier and leaves out alone.
    if (s != Status::ok) out = Image{};
    return s;
}

Status load_file(const std::string& path, Image& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Status::not_image;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    bool failed = false;
    try {
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    // fread answers 0 both at the end of the file and on an error; only ferror tells them apart,
    // and it needs the file still open.
    if (std::ferror(f)) failed = true;
    std::fclose(f);
    if (failed) return Status::not_image;
    // A file that is no image, or a broken one, is one the image layer cannot open.
    Status s = decode_memory(bytes.data(), bytes.size(), out);
    return s == Status::no_memory ? s : s == Status::ok ? Status::ok : Status::not_image;
}

Status encode(const Image& image, int format, std::vector<uint8_t>& out) {
    out.clear();
    if (format < IMAGE_BMP || format > IMAGE_TIFF) return Status::bad_media;
    // An empty image succeeds with no bytes at all, so ok does not imply that there is a file to
    // write.
    if (image.width == 0 || image.height == 0) return Status::ok;
    // The encoders index rows by width and height, so a shorter vector would be read past its end.
    if (image.pixels.size() != size_t(image.width) * size_t(image.height)) return Status::bad_media;
    Status s;
    try {
        switch (format) {
            case IMAGE_PNG: s = formats::png_encode(image, out); break;
            case IMAGE_JPEG: s = formats::jpeg_encode(image, out); break;
            case IMAGE_GIF: s = formats::gif_encode(image, out); break;
            case IMAGE_TIFF: s = formats::tiff_encode(image, out); break;
            default: s = formats::bmp_encode(image, out); break;
        }
    } catch (const std::bad_alloc&) {
        s = Status::no_memory;
    }
    // Drops what an encoder wrote before it failed.
    if (s != Status::ok) out.clear();
    return s;
}

// The index counts from 0 along the rows, top row first.
Status get_pixel(const Image& image, int64_t index, uint32_t& pixel) {
    if (index < 0 || uint64_t(index) >= image.pixels.size()) return Status::bad_media;
    pixel = image.pixels[size_t(index)];
    return Status::ok;
}

Status set_pixel(Image& image, int64_t index, uint32_t pixel) {
    if (index < 0 || uint64_t(index) >= image.pixels.size()) return Status::bad_media;
    image.pixels[size_t(index)] = pixel;
    return Status::ok;
}

Status resize(const Image& image, int64_t width, int64_t height, Image& out) {
    if (width < 1 || height < 1 || image.width < 1 || image.height < 1) return Status::bad_media;
    // A separate result lets out be the same object as image.
    Image r;
    if (Status s = allocate(r, width, height, 0); s != Status::ok) return s;
    scale(image.pixels.data(), image.width, image.height, r.pixels.data(), int32_t(width), int32_t(height));
    out = std::move(r);
    return Status::ok;
}

// Picks the source pixel under the centre of each new one, without blending. Going from 4 to 2
// columns takes 1 and 3; from 2 to 4 takes 0, 0, 1, 1. The result stays below the old side. Both
// buffers must hold their full size and must not overlap.
void scale(const uint32_t* src, int32_t width, int32_t height, uint32_t* dst, int32_t new_width,
           int32_t new_height) {
    for (int64_t y = 0; y < new_height; y++) {
        // Done in 64 bits, as the product of two sides near 65535 exceeds 32.
        const int64_t sy = (2 * y + 1) * height / (2 * int64_t(new_height));
        const uint32_t* row = src + size_t(sy) * size_t(width);
        uint32_t* out = dst + size_t(y) * size_t(new_width);
        for (int64_t x = 0; x < new_width; x++) out[x] = row[(2 * x + 1) * width / (2 * int64_t(new_width))];
    }
}

Status clone(const Image& image, Image& out) {
    return copy_rect(image, 0, 0, image.width, image.height, out);
}

// The rectangle must lie wholly inside the image; it is not clipped. An empty one is valid and
// gives an empty image.
Status copy_rect(const Image& image, int64_t x, int64_t y, int64_t width, int64_t height,
                 Image& out) {
    if (x < 0 || y < 0 || width < 0 || height < 0 || x + width > image.width ||
        y + height > image.height)
        return Status::bad_media;
    Image r;
    if (Status s = allocate(r, width, height, 0); s != Status::ok) return s;
    for (int64_t row = 0; row < height; row++)
        std::copy_n(image.pixels.data() + size_t(y + row) * size_t(image.width) + size_t(x),
                    size_t(width), r.pixels.data() + size_t(row) * size_t(width));
    out = std::move(r);
    return Status::ok;
}

Status make_from_memory(int64_t width, int64_t height, int64_t stride, const uint8_t* pixels,
                        Image& out) {
    // The stride is in bytes, and 0 stands for packed rows. Padding after each row is skipped, and
    // a negative stride is refused below.
    if (stride == 0) stride = width * 4;
    if (width < 1 || height < 1 || stride < width * 4 || !pixels) return Status::bad_media;
    Image r;
    if (Status s = allocate(r, width, height, 0); s != Status::ok) return s;
    for (int64_t row = 0; row < height; row++)
        std::memcpy(r.pixels.data() + size_t(row) * size_t(width), pixels + size_t(row) * size_t(stride),
                    size_t(width) * 4);
    out = std::move(r);
    return Status::ok;
}

}  // namespace zem::os_image
