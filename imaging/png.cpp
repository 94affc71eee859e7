// PNG through libpng. libpng reports errors by longjmp to the jump buffer of the read struct:
// every setjmp sits in a small function that holds no C++ object, so the jump only crosses
// libpng's C frames and our plain callbacks. The pixel vector lives in the caller.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "imaging/formats.hpp"

namespace zem::os_image::formats {

namespace {

struct PngInput {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void png_read_bytes(png_structp png, png_bytep out, size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (n > in->size - in->pos) png_error(png, "truncated");
    std::memcpy(out, in->data + in->pos, n);
    in->pos += n;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void png_quiet(png_structp, png_const_charp) {}

// Reads the header and sets the transforms to 8-bit BGRA; answers 0 or -1.
int png_begin(png_structp png, png_infop info, PngInput* in, uint32_t* width, uint32_t* height) {
    if (setjmp(png_jmpbuf(png))) return -1;
    png_set_read_fn(png, in, png_read_bytes);
    png_set_user_limits(png, imaging::MAX_SIDE - 1, imaging::MAX_SIDE - 1);
    png_read_info(png, info);
    *width = png_get_image_width(png, info);
    *height = png_get_image_height(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(*width) * 4) return -1;
    return 0;
}

int png_rows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return -1;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return 0;
}

}  // namespace

Status png_decode(const uint8_t* data, size_t size, Image& out) {
    PngInput in{data, size, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    if (!png) return Status::no_memory;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Status::no_memory;
    }
    uint32_t width = 0, height = 0;
    Status s = Status::bad_media;
    if (png_begin(png, info, &in, &width, &height) == 0 && check_size(width, height) == Status::ok) {
        s = allocate(out, width, height, 0);
        std::vector<png_bytep> rows;
        if (s == Status::ok) {
            rows.resize(height);
            for (uint32_t y = 0; y < height; y++)
                rows[y] = reinterpret_cast<png_bytep>(out.pixels.data() + size_t(y) * width);
            if (png_rows(png, info, rows.data()) != 0) s = Status::bad_media;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return s;
}

Status png_encode(const Image& image, std::vector<uint8_t>& out) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = uint32_t(image.width);
    img.height = uint32_t(image.height);
    img.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    // The simplified writer keeps its own jump buffer and answers 0 on any failure.
    if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        return Status::bad_media;
    }
    out.resize(size);
    const bool ok = png_image_write_to_memory(&img, out.data(), &size, 0, image.pixels.data(), 0, nullptr);
    png_image_free(&img);
    if (!ok) return Status::bad_media;
    out.resize(size);
    return Status::ok;
}

}  // namespace zem::os_image::formats
