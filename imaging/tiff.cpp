// TIFF through libtiff over memory. Plain 8-bit RGB, RGBA and grey strips are read row by row so
// that straight alpha comes back exactly; every other layout goes through libtiff's RGBA reader,
// whose premultiplied result is turned back into straight alpha.
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "imaging/formats.hpp"

namespace zem::os_image::formats {

namespace {

// One memory file, used in one direction: data is set for reading and out for writing, with the
// other null, and tiff_read and tiff_write refuse the wrong direction. It lives on the stack of
// tiff_decode or tiff_encode and must outlast the TIFF handle, which keeps a pointer to it.
struct TiffMemory {
    const uint8_t* data;      // reading
    std::vector<uint8_t>* out;  // writing
    uint64_t size;
    uint64_t pos;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<TiffMemory*>(h);
    if (!m->data || n < 0) return -1;
    // At or past the end the answer is 0 bytes, and a request that runs over is cut short, so
    // libtiff sees a short read.
    const uint64_t take = m->pos >= m->size ? 0 : std::min<uint64_t>(uint64_t(n), m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, size_t(take));
    m->pos += take;
    return tmsize_t(take);
}

tmsize_t tiff_write(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<TiffMemory*>(h);
    if (!m->out || n < 0) return -1;
    // libtiff seeks back to patch offsets, so a write may land inside bytes already there; the
    // vector grows only when the end moves, and size remembers the furthest byte written.
    const uint64_t end = m->pos + uint64_t(n);
    if (end > m->out->size()) m->out->resize(size_t(end));
    std::memcpy(m->out->data() + m->pos, buf, size_t(n));
    m->pos = end;
    m->size = std::max(m->size, end);
    return n;
}

toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    // off is unsigned, so a step back arrives as a huge number and the sum wraps round to the
    // right place: from 100, an offset of -4 gives 96.
    uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    const uint64_t target = base + off;
    // Readers may not go past the bytes they were given.
    if (m->data && target > m->size) return toff_t(-1);
    m->pos = target;
    return target;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->size; }
// Answering 0 says that no mapping exists, which keeps the input going through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
// Returning 1 marks the message as handled, so libtiff does not go on to its global handler and
// nothing is printed.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* tiff_open(TiffMemory* m, const char* mode) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_quiet, nullptr);
    // Caps a single allocation inside libtiff at 256 MiB, so a header with absurd sizes fails
    // instead of exhausting memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(256) << 20);
    TIFF* t = TIFFClientOpenExt("memory", mode, m, tiff_read, tiff_write, tiff_seek, tiff_close,
                                tiff_size, tiff_map, tiff_unmap, opts);
    TIFFOpenOptionsFree(opts);
    return t;
}

// Rounds to nearest: c = 64 at a = 128 gives (16320 + 64) / 128 = 128. Colour above alpha would
// exceed 255 and is capped; alpha 0 has no colour to recover and gives 0.
uint8_t unpremultiply(uint32_t c, uint32_t a) { return uint8_t(a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0); }

Status tiff_pixels(TIFF* t, Image& out) {
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h))
        return Status::bad_media;
    if (check_size(w, h) != Status::ok) return Status::bad_media;
    uint16_t bps = 0, spp = 0, photometric = 0, planar = 0, extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) return Status::bad_media;
    const bool associated = extra_count > 0 && extra && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    if (Status s = allocate(out, w, h, 0); s != Status::ok) return s;
    const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
    const bool grey = (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) &&
                      (spp == 1 || spp == 2);
    if (bps == 8 && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(t) && (rgb || grey)) {
        const tmsize_t line = TIFFScanlineSize(t);
        // The pixel loop reads w * spp bytes of the row, so a shorter scanline would take it past
        // the end of the vector.
        if (line < tmsize_t(w) * spp) return Status::bad_media;
        std::vector<uint8_t> row(static_cast<size_t>(line));
        for (uint32_t y = 0; y < h; y++) {
            if (TIFFReadScanline(t, row.data(), y, 0) < 0) return Status::bad_media;
            uint32_t* dst = out.pixels.data() + size_t(y) * w;
            for (uint32_t x = 0; x < w; x++) {
                const uint8_t* p = row.data() + size_t(x) * spp;
                uint32_t r, g, b, a = 255;
                if (rgb) {
                    r = p[0], g = p[1], b = p[2];
                    if (spp == 4) a = p[3];
                } else {
                    r = g = b = photometric == PHOTOMETRIC_MINISWHITE ? 255u - p[0] : p[0];
                    if (spp == 2) a = p[1];
                }
                if (associated && a < 255) r = unpremultiply(r, a), g = unpremultiply(g, a), b = unpremultiply(b, a);
                dst[x] = a << 24 | r << 16 | g << 8 | b;
            }
        }
        return Status::ok;
    }
    // libtiff writes its reason here and expects room for 1024 characters.
    char message[1024];
    if (!TIFFRGBAImageOK(t, message)) return Status::bad_media;
    // The top-left orientation makes libtiff deliver the top row first, which is the row order of
    // Image; the last argument stops at the first read error.
    if (!TIFFReadRGBAImageOriented(t, w, h, out.pixels.data(), ORIENTATION_TOPLEFT, 1)) return Status::bad_media;
    // The reader gives R in the low byte and premultiplied colour when there is alpha.
    for (uint32_t& p : out.pixels) {
        uint32_t r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p), a = TIFFGetA(p);
        if (extra_count > 0 && a < 255) r = unpremultiply(r, a), g = unpremultiply(g, a), b = unpremultiply(b, a);
        p = a << 24 | r << 16 | g << 8 | b;
    }
    return Status::ok;
}

}  // namespace

Status tiff_decode(const uint8_t* data, size_t size, Image& out) {
    TiffMemory m{data, nullptr, size, 0};
    TIFF* t = tiff_open(&m, "rm");
    if (!t) return Status::bad_media;
    Status s;
    // The exception is caught here so that TIFFClose below still runs when the row buffer cannot
    // be had.
    try {
        s = tiff_pixels(t, out);
    } catch (const std::bad_alloc&) {
        s = Status::no_memory;
    }
    TIFFClose(t);
    return s;
}

Status tiff_encode(const Image& image, std::vector<uint8_t>& out) {
    TiffMemory m{nullptr, &out, 0, 0};
    TIFF* t = tiff_open(&m, "wm");
    if (!t) return Status::no_memory;
    const uint32_t w = uint32_t(image.width), h = uint32_t(image.height);
    const bool opaque = std::all_of(image.pixels.begin(), image.pixels.end(), [](uint32_t p) { return p >> 24 == 255; });
    const uint16_t spp = opaque ? 3 : 4;
    // The order counts: TIFFDefaultStripSize works from the width, depth and samples set before
    // it.
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, h) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
              TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    if (ok && !opaque) {
        // Declares the fourth sample as straight alpha, so tiff_pixels reads the colours back
        // without dividing.
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    std::vector<uint8_t> row(size_t(w) * spp);
    for (uint32_t y = 0; ok && y < h; y++) {
        const uint32_t* src = image.pixels.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* d = row.data() + size_t(x) * spp;
            d[0] = uint8_t(src[x] >> 16), d[1] = uint8_t(src[x] >> 8), d[2] = uint8_t(src[x]);
            if (spp == 4) d[3] = uint8_t(src[x] >> 24);
        }
        ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
    // TIFFClose returns nothing, so the pending data is flushed first to learn of a failed write.
    if (ok) ok = TIFFFlush(t) == 1;
    TIFFClose(t);
    // m.size is the furthest byte written, so whatever out held beyond it before the call is cut
    // off.
    if (ok) out.resize(size_t(m.size));
    return ok ? Status::ok : Status::bad_media;
}

}  // namespace zem::os_image::formats
