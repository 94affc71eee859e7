// GIF through giflib (status codes, no jumps). Frame 0 is drawn on the logical screen, whatever
// it leaves uncovered transparent; encoding keeps up to 255 colours exactly and maps more onto
// a fixed colour cube, alpha below 128 becoming the transparent entry.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "imaging/formats.hpp"

namespace zem::os_image::formats {

namespace {

// A read cursor over the caller's bytes, which it does not own. pos stays at or below size, so
// size - pos cannot wrap.
struct GifInput {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

// Hands giflib fewer bytes than it asked for once the data runs out, which giflib treats as a read
// error.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
    auto* in = static_cast<GifInput*>(gif->UserData);
    const size_t take = std::min(size_t(n < 0 ? 0 : n), in->size - in->pos);
    std::memcpy(out, in->data + in->pos, take);
    in->pos += take;
    return int(take);
}

// Appends to the vector given to EGifOpen and reports the full count, since a smaller one would
// mean a failed write.
int gif_write(GifFileType* gif, const GifByteType* bytes, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + n);
    return n;
}

// Decodes up to the first image; answers bad_media on any giflib failure.
Status gif_frame(GifFileType* gif, Image& out) {
    // Set by a graphics control extension ahead of the image; if there are several, the last one
    // that parses counts.
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) != GIF_OK) return Status::bad_media;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return Status::bad_media;
            // ext[0] is the length of the block and its data starts at ext + 1.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // The remaining sub-blocks must be read to the end before the next record can be asked
            // for.
            while (ext)
                if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return Status::bad_media;
            continue;
        }
        // Reaching the end of the file before an image ends up here as well.
        if (type != IMAGE_DESC_RECORD_TYPE) return Status::bad_media;
        if (DGifGetImageDesc(gif) != GIF_OK) return Status::bad_media;
        const GifImageDesc& d = gif->Image;
        // The frame's own colour map takes precedence over the one of the screen.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        if (!map || d.Width < 1 || d.Height < 1) return Status::bad_media;
        int64_t w = gif->SWidth, h = gif->SHeight;
        // Without a usable screen size the frame defines it: Left 10 and Width 20 give a screen 30
        // wide.
        if (w < 1 || h < 1) w = d.Left + d.Width, h = d.Top + d.Height;
        if (check_size(w, h) != Status::ok || check_size(d.Width, d.Height) != Status::ok)
            return Status::bad_media;
        if (Status s = allocate(out, w, h, 0); s != Status::ok) return s;
        uint32_t colours[256];
        for (int i = 0; i < 256; i++) {
            if (i < map->ColorCount) {
                const GifColorType& c = map->Colors[i];
                colours[i] = 0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
            } else {
                // A pixel is a full byte and may exceed the map, so all 256 entries are filled.
                colours[i] = 0xFF000000u;
            }
        }
        // Only alpha is cleared; the colour bits stay in the pixel.
        if (transparent >= 0 && transparent < 256) colours[transparent] &= 0x00FFFFFFu;
        std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
        // Interlaced frames store rows in four passes.
        static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        // In an interlaced frame of 10 rows the passes deliver rows 0 and 8, then 4, then 2 and 6,
        // then 1, 3, 5, 7 and 9.
        const int passes = d.Interlace ? 4 : 1;
        for (int p = 0; p < passes; p++) {
            for (int y = d.Interlace ? start[p] : 0; y < d.Height; y += d.Interlace ? step[p] : 1) {
                if (DGifGetLine(gif, line.data(), d.Width) != GIF_OK) return Status::bad_media;
                const int64_t oy = int64_t(d.Top) + y;
                // The line is read before this test on purpose: skipping the read would put the
                // stream out of step, and a later pass can return to rows that are on the screen.
                if (oy >= h) continue;
                uint32_t* row = out.pixels.data() + size_t(oy) * size_t(w);
                for (int x = 0; x < d.Width; x++) {
                    const int64_t ox = int64_t(d.Left) + x;
                    if (ox < w) row[ox] = colours[line[size_t(x)]];
                }
            }
        }
        return Status::ok;
    }
}

}  // namespace

Status gif_decode(const uint8_t* data, size_t size, Image& out) {
    GifInput in{data, size, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&in, gif_read, &error);
    if (!gif) return error == D_GIF_ERR_NOT_ENOUGH_MEM ? Status::no_memory : Status::bad_media;
    Status s;
    // The line buffer in gif_frame may throw; catching it here lets the close below release the
    // giflib handle on failure too.
    try {
        s = gif_frame(gif, out);
    } catch (const std::bad_alloc&) {
        s = Status::no_memory;
    }
    DGifCloseFile(gif, &error);
    return s;
}

Status gif_encode(const Image& image, std::vector<uint8_t>& out) {
    const size_t n = image.pixels.size();
    // The palette: exact when the opaque colours fit, else a 6 × 7 × 6 cube.
    std::unordered_map<uint32_t, uint8_t> index;
    std::vector<uint32_t> palette;
    bool has_transparent = false, exact = true;
    for (size_t i = 0; i < n; i++) {
        const uint32_t p = image.pixels[i];
        // Same threshold as in the writing loop below; the two must agree, or a transparent pixel
        // would have no entry.
        if ((p >> 24) < 128) {
            has_transparent = true;
            continue;
        }
        const uint32_t rgb = p & 0xFFFFFF;
        if (exact && !index.count(rgb)) {
            // 255 colours leave one of the 256 indexes for transparency. The 256th distinct colour
            // ends exact mode even if nothing is transparent, but the scan goes on to complete
            // has_transparent.
            if (palette.size() == 255) {
                exact = false;
                continue;
            }
            index[rgb] = uint8_t(palette.size());
            palette.push_back(rgb);
        }
    }
    // The cube has 6 * 7 * 6 = 252 colours, so the transparent entry still fits. Green gets the
    // extra level.
    if (!exact) {
        palette.clear();
        for (int r = 0; r < 6; r++)
            for (int g = 0; g < 7; g++)
                for (int b = 0; b < 6; b++)
                    palette.push_back(uint32_t(r * 51) << 16 | uint32_t(g * 255 / 6) << 8 | uint32_t(b * 51));
    }
    // The transparent entry comes right after the last colour.
    const int transparent = has_transparent ? int(palette.size()) : -1;
    int count = int(palette.size()) + (has_transparent ? 1 : 0);
    // A GIF map has a power of two entries, at least 2: 5 used entries need 3 bits, hence 8 slots,
    // and the spare ones become black.
    int bits = 1;
    while ((1 << bits) < count) bits++;
    ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
    if (!map) return Status::no_memory;
    for (int i = 0; i < (1 << bits); i++) {
        const uint32_t c = i < int(palette.size()) ? palette[size_t(i)] : 0;
        map->Colors[i] = GifColorType{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
    }
    std::vector<GifPixelType> line(static_cast<size_t>(image.width));
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &error);
    if (!gif) {
        // The map belongs to this function, so this early exit has to free it as well.
        GifFreeMapObject(map);
        return Status::no_memory;
    }
    // The transparency extension needs the 89a header, which the screen descriptor writes.
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, image.width, image.height, bits, 0, map) == GIF_OK;
    // The control extension applies to the image that follows, so it must be written before the
    // image descriptor.
    if (ok && transparent >= 0) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
    }
    ok = ok && EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < image.height; y++) {
        const uint32_t* row = image.pixels.data() + size_t(y) * size_t(image.width);
        for (int x = 0; x < image.width; x++) {
            const uint32_t p = row[x];
            if ((p >> 24) < 128) {
                line[size_t(x)] = GifPixelType(transparent);
            } else if (exact) {
                // Always found: exact is still true only if the first pass entered every opaque
                // colour.
                line[size_t(x)] = index[p & 0xFFFFFF];
            } else {
                // Rounds each channel to its nearest level: red 128 gives (640 + 127) / 255 = 3,
                // which is 153 in the palette.
                const int r = int((p >> 16 & 255) * 5 + 127) / 255, g = int((p >> 8 & 255) * 6 + 127) / 255,
                          b = int((p & 255) * 5 + 127) / 255;
                // Follows the nesting of the loops that built the cube; white is (5 * 7 + 6) * 6 +
                // 5 = 251, the last entry.
                line[size_t(x)] = GifPixelType((r * 7 + g) * 6 + b);
            }
        }
        ok = EGifPutLine(gif, line.data(), image.width) == GIF_OK;
    }
    // Closing writes the trailer and frees the handle, so it runs after a failure too and its own
    // result counts.
    if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
    GifFreeMapObject(map);
    return ok ? Status::ok : Status::bad_media;
}

}  // namespace zem::os_image::formats
