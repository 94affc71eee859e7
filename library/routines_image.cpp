/*
 * Connects the image codecs to the routine table. Each entry reads its operands from the current
 * stack frame, converts between an image and encoded bytes, and leaves one value as the frame's
 * result. The platform formats go straight through to the image datatype, while the WebP entries
 * check sizes, run the codec and build the result here. init adds the whole name table at once.
 */
#include "library/routines_image.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/image.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/routine.hpp"
#include "imaging/os_image.hpp"
#include "imaging/webp.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem::library::routines_image {

namespace {

// The WebP codec takes sides up to the largest its bitstreams can describe.
constexpr int32_t WEBP_MAX_SIDE = 16384;

Cell* arg(int32_t n) { return stack::arguments + n; }
void result(const Cell& value) { stack::set_result(&value); }

// The platform codecs: every decoder takes all five formats; settings are not consulted.
template <int Format>
void platform_encode() {
    result(*image::encode(arg(0), Format));
}

void platform_decode() { result(*image::decode(arg(0))); }

void webp_encode() {
    Cell* img = arg(0);
    // Sizes are checked before any pixel is read: 16384 by 1 passes, 16385 by 1 raises the media
    // error.
    const int32_t w = image::width(img), h = image::height(img);
    if (w == 0 || h == 0 || w > WEBP_MAX_SIDE || h > WEBP_MAX_SIDE) fire(ErrorId::access_bad_media);
    const uint32_t* pixels = image::pixels(img, false);
    if (!pixels) fire(ErrorId::access_bad_media);
    // Any negative quality asks for the lossless form.
    const int32_t quality = std::max(integer::get(arg(1)), -1);
    std::vector<uint8_t> file;
    bool no_memory = false;
    try {
        file = webp::encode(pixels, w, h, quality);
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    // The length must fit a signed 32-bit count before it is narrowed for load.
    if (no_memory || file.size() > uint32_t(INT_MAX)) fire(ErrorId::internal_no_memory);
    result(*binary::load(file.data(), uint32_t(file.size())));
}

void webp_decode() {
    Cell* data = arg(0);
    // Data that is no binary, or that is_webp turns down, gives none; data that passes but has an
    // unreadable header is an error.
    if (type_of(*data) != TYPE_BINARY) return result(none_value);
    int32_t w = 0, h = 0;
    {
        const uint8_t* bytes = binary::zs_head(data);
        const uint32_t n = binary::zs_length(data);
        if (!webp::is_webp(bytes, n)) return result(none_value);
        if (!webp::info(bytes, n, w, h)) fire(ErrorId::access_bad_media);
    }
    // Every pixel starts opaque white; the decoder overwrites them all.
    Cell* made = stack::push(&none_value);
    // The image is built in a stack cell and decoded into directly, so info has to supply w and h
    // first.
    image::make_at(made, w, h, 0xFFFFFFFFu, nullptr);
    uint32_t* pixels = image::pixels(made, true);
    bool decoded = false, no_memory = false;
    try {
        // Re-read after the bitmap was made: that allocation may have moved the bytes.
        decoded = pixels && webp::decode(binary::zs_head(data), binary::zs_length(data), pixels);
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    if (no_memory) fire(ErrorId::internal_no_memory);
    if (!decoded) fire(ErrorId::access_bad_media);
    result(*made);
}

struct Named {
    const char* name;
    routine::Code code;
};

// Encoders differ by the format bound at compile time; the platform decoders share one function.
const Named ROUTINES[] = {
    {"PNG/encode", platform_encode<os_image::IMAGE_PNG>},
    {"PNG/decode", platform_decode},
    {"JPEG/encode", platform_encode<os_image::IMAGE_JPEG>},
    {"JPEG/decode", platform_decode},
    {"BMP/encode", platform_encode<os_image::IMAGE_BMP>},
    {"BMP/decode", platform_decode},
    {"GIF/encode", platform_encode<os_image::IMAGE_GIF>},
    {"GIF/decode", platform_decode},
    {"TIFF/encode", platform_encode<os_image::IMAGE_TIFF>},
    {"TIFF/decode", platform_decode},
    {"WEBP/encode*", webp_encode},
    {"WEBP/decode", webp_decode},
};

}  // namespace

void init() {
    // One name stands for the whole table, since the loop adds all entries together.
    if (routine::find("PNG/encode")) return;
    for (const Named& r : ROUTINES) routine::register_(r.name, r.code);
}

}  // namespace zem::library::routines_image
