// JPEG through libjpeg. Its error handler must not return, so it longjmps back to the function
// that armed it; those functions hold no C++ objects and the pixel vector lives in the caller.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "imaging/formats.hpp"

namespace zem::os_image::formats {

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}
// The library pads a file that ends early with grey and goes on with a warning: such a file is
// broken, not a picture. Other warnings (stray bytes between markers) leave the picture whole.
void jpeg_warning(j_common_ptr c, int level) {
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// Progressive files can hold endless scans; a real one needs far fewer than this.
constexpr int MAX_SCANS = 1000;
void jpeg_progress(j_common_ptr c) {
    if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > MAX_SCANS)
        jpeg_fail(c);
}

void jpeg_errors(JpegError* err) {
    jpeg_std_error(&err->mgr);
    err->mgr.error_exit = jpeg_fail;
    err->mgr.output_message = jpeg_quiet;
    err->mgr.emit_message = jpeg_warning;
}

int jpeg_begin(j_decompress_ptr c, JpegError* err, const uint8_t* data, size_t size,
               uint32_t* width, uint32_t* height, int* cmyk) {
    if (setjmp(err->jump)) return -1;
    jpeg_mem_src(c, data, (unsigned long)size);
    jpeg_read_header(c, TRUE);
    *cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
    c->out_color_space = *cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    *width = c->image_width;
    *height = c->image_height;
    return 0;
}

// Decodes every row into `pixels`; CMYK rows are turned into BGRA in place.
int jpeg_rows(j_decompress_ptr c, JpegError* err, uint8_t* pixels, uint32_t width, uint32_t height,
              int cmyk) {
    if (setjmp(err->jump)) return -1;
    jpeg_start_decompress(c);
    if (c->output_width != width || c->output_height != height || c->output_components != 4) return -1;
    while (c->output_scanline < height) {
        JSAMPROW row = pixels + size_t(c->output_scanline) * width * 4;
        if (jpeg_read_scanlines(c, &row, 1) != 1) return -1;
        if (cmyk) {
            // Such files store inverted inks, so each channel is (ink × black) / 255.
            for (uint32_t x = 0; x < width; x++) {
                uint8_t* p = row + 4 * x;
                const unsigned cc = p[0], m = p[1], y = p[2], k = p[3];
                p[0] = uint8_t(y * k / 255), p[1] = uint8_t(m * k / 255), p[2] = uint8_t(cc * k / 255);
                p[3] = 255;
            }
        }
    }
    jpeg_finish_decompress(c);
    return 0;
}

int jpeg_write(j_compress_ptr c, JpegError* err, const uint8_t* pixels, uint32_t width,
               uint32_t height, unsigned char** buffer, unsigned long* size) {
    if (setjmp(err->jump)) return -1;
    jpeg_mem_dest(c, buffer, size);
    c->image_width = width;
    c->image_height = height;
    c->input_components = 4;
    c->in_color_space = JCS_EXT_BGRA;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, JPEG_QUALITY, TRUE);
    jpeg_start_compress(c, TRUE);
    while (c->next_scanline < height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels) + size_t(c->next_scanline) * width * 4;
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    return 0;
}

}  // namespace

Status jpeg_decode(const uint8_t* data, size_t size, Image& out) {
    jpeg_decompress_struct c;
    JpegError err;
    jpeg_errors(&err);
    c.err = &err.mgr;
    jpeg_progress_mgr progress;
    progress.progress_monitor = jpeg_progress;
    if (setjmp(err.jump)) return Status::no_memory;  // creating the struct only fails for memory
    jpeg_create_decompress(&c);
    c.progress = &progress;
    uint32_t width = 0, height = 0;
    int cmyk = 0;
    Status s = Status::bad_media;
    if (jpeg_begin(&c, &err, data, size, &width, &height, &cmyk) == 0 &&
        check_size(width, height) == Status::ok) {
        s = allocate(out, width, height, 0);
        if (s == Status::ok &&
            jpeg_rows(&c, &err, reinterpret_cast<uint8_t*>(out.pixels.data()), width, height, cmyk) != 0)
            s = Status::bad_media;
    }
    jpeg_destroy_decompress(&c);
    return s;
}

Status jpeg_encode(const Image& image, std::vector<uint8_t>& out) {
    jpeg_compress_struct c;
    JpegError err;
    jpeg_errors(&err);
    c.err = &err.mgr;
    if (setjmp(err.jump)) return Status::no_memory;
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int r = jpeg_write(&c, &err, reinterpret_cast<const uint8_t*>(image.pixels.data()),
                             uint32_t(image.width), uint32_t(image.height), &buffer, &size);
    jpeg_destroy_compress(&c);
    Status s = Status::bad_media;
    if (r == 0 && buffer) {
        out.assign(buffer, buffer + size);
        s = Status::ok;
    }
    std::free(buffer);
    return s;
}

}  // namespace zem::os_image::formats
