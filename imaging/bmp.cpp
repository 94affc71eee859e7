// BMP by hand: the libraries at hand give no control over 32-bit alpha. Reads the core and the
// 40- to 124-byte info headers with 1, 4, 8, 16, 24 and 32 bits a pixel (plain and bit fields),
// bottom-up or top-down; writes 24-bit files for opaque images and 32-bit ones with an alpha mask.
#include <algorithm>
#include <bit>
#include <cstring>

#include "imaging/formats.hpp"

namespace zem::os_image::formats {

namespace {

// Built byte by byte, so unaligned addresses and the host's byte order do not matter; the length
// must be checked before the call.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
void put16(std::vector<uint8_t>& o, uint32_t v) { o.push_back(uint8_t(v)), o.push_back(uint8_t(v >> 8)); }
void put32(std::vector<uint8_t>& o, uint32_t v) { put16(o, v), put16(o, v >> 16); }

constexpr uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;

// Run-length coded rows (bottom-up only); pixels the runs skip stay transparent.
Status decode_rle(const uint8_t* d, size_t n, int bpp, const uint32_t* palette, Image& out) {
    const int64_t w = out.width, h = out.height;
    int64_t x = 0, y = 0;  // y counts rows from the bottom
    // x advances even when the pixel falls outside the picture, so an overlong run loses its tail
    // instead of wrapping into the next row.
    auto put = [&](uint32_t index) {
        if (x < w && y < h) out.pixels[size_t(h - 1 - y) * size_t(w) + size_t(x)] = palette[index];
        x++;
    };
    size_t i = 0;
    while (i + 1 < n) {
        const uint8_t count = d[i], value = d[i + 1];
        i += 2;
        if (count) {
            // With 4 bits a pixel the run alternates between the two halves of the byte, high half
            // first: count 3 with value 0x5A gives indexes 5, 10, 5.
            for (int k = 0; k < count; k++) put(bpp == 8 ? value : (k & 1 ? value & 15 : value >> 4));
            continue;
        }
        // A zero count turns the second byte into a command: 0 ends the row, 1 ends the picture, 2
        // moves the position by two further bytes, and 3 or more announces that many literal
        // pixels.
        if (value == 0) {
            x = 0, y++;
        } else if (value == 1) {
            return Status::ok;
        } else if (value == 2) {
            if (i + 1 >= n) return Status::bad_media;
            x += d[i], y += d[i + 1];
            i += 2;
        } else {
            // At 4 bits two pixels share a byte, rounded up: 5 pixels take 3 bytes, and the skip
            // below then moves i by 4.
            const size_t bytes = bpp == 8 ? value : (size_t(value) + 1) / 2;
            if (i + bytes > n) return Status::bad_media;
            for (int k = 0; k < value; k++) put(bpp == 8 ? d[i + size_t(k)] : (k & 1 ? d[i + size_t(k / 2)] & 15 : d[i + size_t(k / 2)] >> 4));
            i += (bytes + 1) & ~size_t(1);  // runs of literal pixels end on a 16-bit boundary
        }
        // y == h is allowed, because an end-of-row after the top row arrives there before the end
        // marker is read.
        if (y > h) return Status::bad_media;
    }
    // A stream without its end marker is still a picture of the rows it gave.
    return Status::ok;
}

// One channel of a bit-field mask, scaled to 8 bits.
struct Field {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;
    // Takes a mask and derives shift and max from it; false means its set bits have a gap. 0x7C00
    // gives shift 10 and max 31, while 0x5 fails since 5 & 6 is not 0. A zero mask is accepted and
    // makes get answer 0.
    bool set(uint32_t m) {
        mask = m;
        if (!m) return true;
        shift = std::countr_zero(m);
        const uint32_t v = m >> shift;
        if (v & (v + 1)) return false;  // not contiguous
        max = v;
        return true;
    }
    uint32_t get(uint32_t p) const {
        if (!mask) return 0;
        const uint32_t v = (p & mask) >> shift;
        // Adding max / 2 rounds to the nearest value: 16 in a 5-bit channel gives (4080 + 15) / 31
        // = 132.
        return max == 255 ? v : (v * 255 + max / 2) / max;
    }
};

}  // namespace

// Works in the order header, masks, palette, pixels, and allocates only once the sizes have
// passed. Run-length files go to decode_rle; the others share the row loop at the end.
Status bmp_decode(const uint8_t* d, size_t n, Image& out) {
    // 26 bytes are the 14-byte file header plus the 12-byte core header, so the reads up to the
    // core fields stay inside the data.
    if (n < 26) return Status::bad_media;
    const uint64_t offset = le32(d + 10);
    const uint32_t header = le32(d + 14);
    int64_t width, height;
    uint32_t bpp, compression = BI_RGB, used = 0;
    size_t entry = 4;
    // The core header has 16-bit sides and 3-byte palette entries; the longer headers have 32-bit
    // sides and 4-byte entries.
    if (header == 12) {
        width = le16(d + 18), height = int16_t(le16(d + 20)), bpp = le16(d + 24);
        entry = 3;
    } else if (header >= 40 && header <= 124) {
        if (n < 14 + uint64_t(header)) return Status::bad_media;
        width = int32_t(le32(d + 18)), height = int32_t(le32(d + 22)), bpp = le16(d + 28);
        compression = le32(d + 30), used = le32(d + 46);
    } else {
        return Status::bad_media;
    }
    const bool top_down = height < 0;
    // The sides are held in 64 bits, so even -2147483648 can be negated; check_size then refuses
    // it.
    if (top_down) height = -height;
    if (check_size(width, height) != Status::ok) return Status::bad_media;
    size_t at = 14 + header;
    Field r, g, b, a;
    bool alpha_from_bytes = false;
    if (bpp == 16 || bpp == 32) {
        if (compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS) {
            // Masks sit inside the larger headers, or follow the 40-byte one.
            const size_t masks = header >= 52 ? 14 + 40 : at;
            // A 52-byte header has room for three masks, one of 56 bytes or more also for alpha.
            // Without an alpha mask, a stays zero and the pixels come out opaque.
            const size_t count = header >= 56 || compression == BI_ALPHABITFIELDS ? 4 : 3;
            if (masks + 4 * count > n) return Status::bad_media;
            if (!r.set(le32(d + masks)) || !g.set(le32(d + masks + 4)) || !b.set(le32(d + masks + 8)) ||
                !a.set(count == 4 ? le32(d + masks + 12) : 0))
                return Status::bad_media;
            if (header < 52) at += 4 * count;
        } else if (compression == BI_RGB) {
            // Plain 16-bit pixels are 5-5-5 with the top bit ignored.
            if (bpp == 16) r.set(0x7C00), g.set(0x3E0), b.set(0x1F);
            else r.set(0xFF0000), g.set(0xFF00), b.set(0xFF), alpha_from_bytes = true;
        } else {
            return Status::bad_media;
        }
    } else if (!((bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24) && compression == BI_RGB) &&
               !(bpp == 8 && compression == BI_RLE8) && !(bpp == 4 && compression == BI_RLE4)) {
        return Status::bad_media;
    }
    uint32_t palette[256];
    // Entries the file does not supply stay opaque black, so an index past a short palette still
    // reads a defined colour.
    std::fill_n(palette, 256, 0xFF000000u);
    if (bpp <= 8) {
        // A count of 0, or one too large for the depth, means the full palette: 4 bits with 0
        // gives 16 entries, with 10 it gives 10.
        const size_t colours = std::min<size_t>(used && used < (1u << bpp) ? used : (1u << bpp), 256);
        // Reading also stops where the pixel data begins, so pixels are not taken for colours.
        // Entries are stored blue, green, red.
        for (size_t i = 0; i < colours && at + entry <= n && at + entry <= offset; i++, at += entry)
            palette[i] = 0xFF000000u | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 1]) << 8 | d[at];
    }
    if (compression == BI_RLE8 || compression == BI_RLE4) {
        if (top_down || offset > n) return Status::bad_media;
        if (Status s = allocate(out, width, height, 0); s != Status::ok) return s;
        return decode_rle(d + offset, size_t(n - offset), int(bpp), palette, out);
    }
    // Rows are padded to 4 bytes: 3 pixels at 24 bits give (72 + 31) / 32 * 4 = 12, of which 9 are
    // used.
    const uint64_t stride = (uint64_t(width) * bpp + 31) / 32 * 4;
    // Dividing avoids a large product, and testing before allocate keeps a short file from
    // claiming a big buffer. The stride is at least 4 here, as the width is at least 1.
    if (offset > n || (n - offset) / stride < uint64_t(height)) return Status::bad_media;
    if (Status s = allocate(out, width, height, 0); s != Status::ok) return s;
    bool any_alpha = false;
    for (int64_t y = 0; y < height; y++) {
        const uint8_t* row = d + offset + stride * uint64_t(top_down ? y : height - 1 - y);
        uint32_t* dst = out.pixels.data() + size_t(y) * size_t(width);
        for (int64_t x = 0; x < width; x++) {
            uint32_t p;
            switch (bpp) {
                // The leftmost pixel sits in the highest bit, so x = 0 shifts by 7 and x = 7 by 0.
                case 1: p = palette[row[x >> 3] >> (7 - (x & 7)) & 1]; break;
                case 4: p = palette[row[x >> 1] >> (x & 1 ? 0 : 4) & 15]; break;
                case 8: p = palette[row[x]]; break;
                case 24: p = 0xFF000000u | uint32_t(row[3 * x + 2]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x]; break;
                default: {
                    const uint32_t v = bpp == 16 ? le16(row + 2 * x) : le32(row + 4 * x);
                    const uint32_t alpha = alpha_from_bytes ? v >> 24 : a.mask ? a.get(v) : 255;
                    // Remembers whether the fourth byte was used at all, which is known only after
                    // the last row.
                    any_alpha |= alpha_from_bytes && alpha != 0;
                    p = alpha << 24 | r.get(v) << 16 | g.get(v) << 8 | b.get(v);
                }
            }
            dst[x] = p;
        }
    }
    // Plain 32-bit files mostly leave the fourth byte 0: such a file is opaque.
    if (alpha_from_bytes && !any_alpha)
        for (uint32_t& p : out.pixels) p |= 0xFF000000u;
    return Status::ok;
}

// Expects non-empty sides that match the pixel vector. A single pixel with alpha below 255
// switches the whole file to 32 bits and the 124-byte header.
Status bmp_encode(const Image& image, std::vector<uint8_t>& out) {
    const uint32_t w = uint32_t(image.width), h = uint32_t(image.height);
    const bool opaque = std::all_of(image.pixels.begin(), image.pixels.end(), [](uint32_t p) { return p >> 24 == 255; });
    const uint32_t bpp = opaque ? 24 : 32, header = opaque ? 40 : 124;
    const uint64_t stride = (uint64_t(w) * bpp + 31) / 32 * 4;
    const uint64_t total = 14 + header + stride * h;
    // The size field in the file header has 32 bits, so a larger total cannot be written.
    if (total > 0xFFFFFFFFu) return Status::bad_media;
    out.clear();
    out.reserve(size_t(total));
    out.push_back('B'), out.push_back('M');
    put32(out, uint32_t(total)), put32(out, 0), put32(out, 14 + header);
    put32(out, header), put32(out, w), put32(out, h), put16(out, 1), put16(out, bpp);
    put32(out, opaque ? BI_RGB : BI_BITFIELDS), put32(out, uint32_t(stride * h));
    put32(out, 2835), put32(out, 2835), put32(out, 0), put32(out, 0);  // 72 dpi
    if (!opaque) {
        put32(out, 0x00FF0000), put32(out, 0x0000FF00), put32(out, 0x000000FF), put32(out, 0xFF000000);
        put32(out, 0x73524742);  // sRGB colour space
        // Fills the header to its declared length: 40 + 16 bytes of masks + 4 of colour space + 64
        // here = 124.
        out.resize(out.size() + 36 + 12 + 16, 0);  // end points, gamma, intent and profile fields
    }
    // The height was written as positive, which means bottom-up, so the last row goes first.
    for (uint32_t y = h; y-- > 0;) {
        const uint32_t* src = image.pixels.data() + size_t(y) * w;
        const size_t start = out.size();
        for (uint32_t x = 0; x < w; x++) {
            out.push_back(uint8_t(src[x])), out.push_back(uint8_t(src[x] >> 8)), out.push_back(uint8_t(src[x] >> 16));
            if (!opaque) out.push_back(uint8_t(src[x] >> 24));
        }
        // Zero bytes pad the row to the stride declared above.
        out.resize(start + size_t(stride), 0);
    }
    return Status::ok;
}

}  // namespace zem::os_image::formats
