/*
 * Reads and writes the RIFF container of a still WebP image and passes the payload to the lossy or
 * lossless coder. parse_container validates the chunks and hands out pointers into the caller's
 * input, so that input must outlive the Container; info and decode both start from it. For a lossy
 * image decode fills the alpha byte of each pixel first, and the colour decoder then keeps it.
 * encode works the other way round: it has the payload written behind reserved room and fills in
 * the headers afterwards.
 */
#include "imaging/webp.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zem::webp {

namespace {

// Little-endian value of 1 to 4 bytes, built from the highest byte down: 0x34, 0x12 gives 0x12,
// then 0x1234.
uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes; i-- > 0;) v = v << 8 | p[i];
    return v;
}

bool tag(const uint8_t* p, const char* name) { return std::memcmp(p, name, 4) == 0; }

}  // namespace

bool is_webp(const uint8_t* data, size_t size) {
    return size >= 20 && tag(data, "RIFF") && tag(data + 8, "WEBP");
}

bool parse_container(const uint8_t* data, size_t size, Container& out) {
    if (!is_webp(data, size)) return false;
    const uint32_t riff = le(data + 4, 4);
    // The RIFF size counts what follows its own field: at least WEBP and one chunk header, 12
    // bytes. is_webp guarantees 20 bytes, so size - 8 cannot wrap.
    if (riff < 12 || riff > size - 8) return false;
    const uint8_t* end = data + 8 + riff;
    const uint8_t* p = data + 12;
    Container c;
    bool extended = false;
    int32_t canvas_w = 0, canvas_h = 0;
    if (end - p >= 18 && tag(p, "VP8X")) {
        // Animation is refused: only still images are decoded.
        if (le(p + 4, 4) != 10 || (p[8] & 0x02)) return false;
        canvas_w = int32_t(le(p + 12, 3)) + 1;
        canvas_h = int32_t(le(p + 15, 3)) + 1;
        extended = true;
        p += 18;
    }
    while (!c.image && end - p >= 8) {
        const uint32_t chunk = le(p + 4, 4);
        const uint8_t* payload = p + 8;
        // Checked before the pointer is moved, so payload + chunk stays inside the RIFF data.
        if (chunk > uint64_t(end - payload)) return false;
        if (tag(p, "VP8 ") || tag(p, "VP8L")) {
            c.image = payload;
            // The bitstream gets the rest of the input, not just the chunk.
            c.image_size = size_t(data + size - payload);
            c.lossless = tag(p, "VP8L");
        } else if (!extended) {
            return false;
        } else if (tag(p, "ALPH")) {
            c.alpha = payload;
            c.alpha_size = chunk;
        }
        // Odd payloads carry a pad byte; when the last one lacks it, p would land one past end and
        // is pulled back.
        p = payload + chunk + (chunk & 1);
        if (p > end) p = end;
    }
    if (!c.image) return false;
    if (c.lossless) {
        if (c.image_size < 5 || c.image[0] != 0x2F) return false;
        const uint32_t v = le(c.image + 1, 4);
        c.width = int32_t(v & 0x3FFF) + 1;
        c.height = int32_t((v >> 14) & 0x3FFF) + 1;
    } else {
        if (c.image_size < 10) return false;
        // The top 19 bits of the frame tag are the first partition's length, which must fit in the
        // chunk whose size field sits just before the payload.
        const uint32_t chunk = le(c.image - 4, 4);
        if ((le(c.image, 3) >> 5) >= chunk) return false;
        c.width = int32_t(le(c.image + 6, 2) & 0x3FFF);
        c.height = int32_t(le(c.image + 8, 2) & 0x3FFF);
    }
    if (c.width < 1 || c.height < 1) return false;
    if (extended && (c.width != canvas_w || c.height != canvas_h)) return false;
    // out is untouched on every failure.
    out = c;
    return true;
}

bool info(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
    Container c;
    if (!parse_container(data, size, c)) return false;
    width = c.width;
    height = c.height;
    return true;
}

bool decode_alpha(const uint8_t* data, size_t size, int32_t width, int32_t height, uint32_t* pixels) {
    // The mask refuses compression values 2 and 3 and any of the top three bits; bit 4 is accepted
    // and ignored.
    if (size < 2 || (data[0] & 0xE2)) return false;
    const int compression = data[0] & 1, filter = (data[0] >> 2) & 3;
    const size_t n = size_t(width) * size_t(height);
    if (compression == 1) {
        if (!decode_lossless(data + 1, size - 1, pixels, width, height, false)) return false;
        // The lossless plane carries alpha in its green channel.
        for (size_t i = 0; i < n; i++) pixels[i] = (pixels[i] >> 8 & 255) << 24;
    } else {
        if (size - 1 < n) return false;
        for (size_t i = 0; i < n; i++) pixels[i] = uint32_t(data[1 + i]) << 24;
    }
    auto at = [&](int32_t x, int32_t y) { return int(pixels[size_t(y) * size_t(width) + size_t(x)] >> 24); };
    // Filters predict from already reconstructed neighbours, in row order.
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            int prediction = 0;
            if (filter == 0 || (x == 0 && y == 0)) prediction = 0;
            else if (y == 0) prediction = at(x - 1, 0);
            else if (x == 0) prediction = at(0, y - 1);
            else if (filter == 1) prediction = at(x - 1, y);
            else if (filter == 2) prediction = at(x, y - 1);
            else prediction = std::clamp(at(x, y - 1) + at(x - 1, y) - at(x - 1, y - 1), 0, 255);
            uint32_t& p = pixels[size_t(y) * size_t(width) + size_t(x)];
            // Residuals add modulo 256: 250 over a prediction of 10 gives 4.
            p = uint32_t(((p >> 24) + prediction) & 0xFF) << 24;
        }
    }
    return true;
}

bool decode(const uint8_t* data, size_t size, uint32_t* pixels) {
    Container c;
    if (!parse_container(data, size, c)) return false;
    if (c.lossless) return decode_lossless(c.image, c.image_size, pixels, c.width, c.height, true);
    if (c.alpha) {
        if (!decode_alpha(c.alpha, c.alpha_size, c.width, c.height, pixels)) return false;
    } else {
        // decode_lossy keeps the alpha byte, so it must be opaque beforehand.
        std::fill_n(pixels, size_t(c.width) * size_t(c.height), 0xFFFFFFFFu);
    }
    return decode_lossy(c.image, c.image_size, pixels, c.width, c.height);
}

}  // namespace zem::webp

namespace zem::webp {

std::vector<uint8_t> encode(const uint32_t* pixels, int32_t width, int32_t height, int quality) {
    auto put = [](std::vector<uint8_t>& out, size_t at, const char* tag4, uint32_t value) {
        std::memcpy(out.data() + at, tag4, 4);
        for (int i = 0; i < 4; i++) out[at + 4 + size_t(i)] = uint8_t(value >> (8 * i));
    };
    std::vector<uint8_t> out;
    if (quality >= 0) {
        // Alpha travels in its own chunk as a lossless plane; the lossy frame holds the colours.
        const size_t n = size_t(width) * size_t(height);
        std::vector<uint8_t> alpha;
        if (std::any_of(pixels, pixels + n, [](uint32_t p) { return (p >> 24) != 255; })) {
            std::vector<uint32_t> plane(n);
            for (size_t i = 0; i < n; i++) plane[i] = 0xFF000000u | (pixels[i] >> 24) * 0x010101u;
            alpha = encode_lossless(plane.data(), width, height, 0);
        }
        // The ALPH payload is one info byte plus the stream without its 5-byte header, hence size
        // - 4.
        const size_t a = alpha.empty() ? 0 : alpha.size() - 4;
        // Without alpha: 12 bytes of RIFF header and 8 of chunk header. With it: 12 + 18 for VP8X
        // + 8 + a + 8 = a + 46. a is even because encode_lossless pads to an even length, so ALPH
        // needs no pad byte.
        const size_t room = alpha.empty() ? 20 : a + 46;
        out = encode_lossy(pixels, width, height, quality, room);
        if (!out.empty()) {
            if (!alpha.empty()) {
                put(out, 12, "VP8X", 10);
                out[20] = 0x10;
                for (int i = 0; i < 3; i++) {
                    out[21 + size_t(i)] = 0;
                    out[24 + size_t(i)] = uint8_t(uint32_t(width - 1) >> (8 * i));
                    out[27 + size_t(i)] = uint8_t(uint32_t(height - 1) >> (8 * i));
                }
                put(out, 30, "ALPH", uint32_t(a));
                out[38] = 1;
                std::memcpy(out.data() + 39, alpha.data() + 5, alpha.size() - 5);
            }
            put(out, room - 8, "VP8 ", uint32_t(out.size() - room));
        }
    }
    if (out.empty()) {
        // Reached for a negative quality and when the lossy encoder declined.
        out = encode_lossless(pixels, width, height, 20);
        put(out, 12, "VP8L", uint32_t(out.size() - 20));
    }
    std::memcpy(out.data(), "RIFF", 4);
    for (int i = 0; i < 4; i++) out[4 + size_t(i)] = uint8_t(uint32_t(out.size() - 8) >> (8 * i));
    std::memcpy(out.data() + 8, "WEBP", 4);
    return out;
}

}  // namespace zem::webp
