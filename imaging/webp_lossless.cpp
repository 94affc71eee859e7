// The lossless WebP bitstream decoder: prefix codes, colour cache, meta codes, backward
// references and the four transforms. Strict: any malformed stream, and any stream that needs a
// bit past its input, is refused.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/webp.hpp"

namespace zem::webp {

namespace {

// LSB-first reader. Past the input it appends zero bytes and counts them, so a stream is valid at
// the end only while the held bits still cover every appended byte.
struct BitReader {
    const uint8_t* p;
    const uint8_t* end;
    uint64_t acc = 0;
    int held = 0;
    uint32_t overrun = 0;

    void refill() {
        // Whole bytes are added until 57 to 64 bits are held; with held at most 56 the shift stays
        // below 64.
        while (held <= 56) {
            uint64_t byte = 0;
            if (p < end) byte = *p++;
            else overrun++;
            acc |= byte << held;
            held += 8;
        }
    }
    uint32_t read(int n) {  // n ≤ 32
        if (held < n) refill();
        const uint32_t v = uint32_t(acc & ((uint64_t(1) << n) - 1));
        acc >>= n;
        held -= n;
        return v;
    }
    // Appended bytes sit above all real bits, so once fewer bits are held than were appended, some
    // of them have been consumed. With 2 appended bytes, 20 held bits are fine and 12 are an
    // overrun.
    bool overrun_past() const { return int64_t(held) < int64_t(overrun) * 8; }
    // Bits left before the end of the input.
    int64_t left() const { return int64_t(end - p) * 8 + held - int64_t(overrun) * 8; }
};

constexpr int MAX_CODE_LENGTH = 15;

// A canonical prefix code: codes of up to 8 bits in one lookup, longer ones bit by bit.
struct PrefixCode {
    int32_t fast[256];  // symbol << 4 | length, or -1
    uint16_t counts[MAX_CODE_LENGTH + 1];
    std::vector<uint16_t> sorted;

    // Builds the tables from one code length per symbol. Two or more symbols must use up the code
    // space exactly; a lone symbol is accepted at whatever length it has.
    bool build(const uint8_t* lengths, int n) {
        std::fill_n(counts, MAX_CODE_LENGTH + 1, 0);
        int used = 0, only = 0;
        for (int s = 0; s < n; s++)
            if (lengths[s]) counts[lengths[s]]++, used++, only = s;
        if (used == 0) return false;
        if (used == 1) {
            // One symbol costs no bits.
            std::fill_n(fast, 256, only << 4);
            sorted.assign(1, uint16_t(only));
            return true;
        }
        // left is the number of codes still free at each length. Lengths 1, 2, 2 give 1, then 0,
        // and stay there: complete. Lengths 1, 1, 2 give 0, then -1: too many codes.
        int left = 1;
        for (int len = 1; len <= MAX_CODE_LENGTH; len++) {
            left = 2 * left - counts[len];
            if (left < 0) return false;
        }
        if (left != 0) return false;
        uint16_t offsets[MAX_CODE_LENGTH + 2];
        offsets[1] = 0;
        for (int len = 1; len <= MAX_CODE_LENGTH; len++) offsets[len + 1] = uint16_t(offsets[len] + counts[len]);
        sorted.assign(size_t(used), 0);
        for (int s = 0; s < n; s++)
            if (lengths[s]) sorted[offsets[lengths[s]]++] = uint16_t(s);
        std::fill_n(fast, 256, -1);
        uint32_t code = 0;
        size_t index = 0;
        for (int len = 1; len <= 8; len++) {
            for (int k = 0; k < counts[len]; k++, index++, code++) {
                // Codes are numbered with their first bit highest, but the reader holds the first
                // bit lowest, so the code is reversed and repeated for every value of the bits
                // above it. Code 01 of length 2 becomes 10 and fills entries 2, 6, 10 and so on to
                // 254.
                uint32_t reversed = 0;
                for (int b = 0; b < len; b++) reversed |= (code >> b & 1) << (len - 1 - b);
                for (uint32_t j = reversed; j < 256; j += 1u << len) fast[j] = int32_t(sorted[index]) << 4 | len;
            }
            code <<= 1;
        }
        return true;
    }

    uint32_t read(BitReader& br) const {
        if (br.held < MAX_CODE_LENGTH) br.refill();
        const int32_t e = fast[br.acc & 255];
        if (e >= 0) {
            const int len = e & 15;
            br.acc >>= len;
            br.held -= len;
            return uint32_t(e >> 4);
        }
        // The lookup consumed nothing, so the walk restarts at the first bit. first is the lowest
        // code of the current length, index the number of shorter symbols. As a small example,
        // with one code of length 1 and two of length 2, the bits 1, 1 fail at length 1; then code
        // is 3, first 2 and index 1, giving sorted[2].
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= MAX_CODE_LENGTH; len++) {
            code |= int(br.acc & 1);
            br.acc >>= 1;
            br.held--;
            const int count = counts[len];
            if (code - first < count) return sorted[size_t(index + code - first)];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return 0;  // unreachable for a complete code
    }
};

// The codes of a group in stream order. The green alphabet also holds the length prefixes from 256
// and, after them, the colour cache indexes.
enum { GREEN, RED, BLUE, ALPHA, DIST, CODES_PER_GROUP };
constexpr int NUM_LENGTH_CODES = 24, NUM_DISTANCE_CODES = 40;

// Neighbourhood offsets of the first 120 distance codes as (dx, dy).
constexpr int8_t DISTANCE_MAP[120][2] = {
    {0, 1}, {1, 0}, {1, 1}, {-1, 1}, {0, 2}, {2, 0}, {1, 2}, {-1, 2}, {2, 1}, {-2, 1}, {2, 2}, {-2, 2},
    {0, 3}, {3, 0}, {1, 3}, {-1, 3}, {3, 1}, {-3, 1}, {2, 3}, {-2, 3}, {3, 2}, {-3, 2}, {0, 4}, {4, 0},
    {1, 4}, {-1, 4}, {4, 1}, {-4, 1}, {3, 3}, {-3, 3}, {2, 4}, {-2, 4}, {4, 2}, {-4, 2}, {0, 5}, {3, 4},
    {-3, 4}, {4, 3}, {-4, 3}, {5, 0}, {1, 5}, {-1, 5}, {5, 1}, {-5, 1}, {2, 5}, {-2, 5}, {5, 2}, {-5, 2},
    {4, 4}, {-4, 4}, {3, 5}, {-3, 5}, {5, 3}, {-5, 3}, {0, 6}, {6, 0}, {1, 6}, {-1, 6}, {6, 1}, {-6, 1},
    {2, 6}, {-2, 6}, {6, 2}, {-6, 2}, {4, 5}, {-4, 5}, {5, 4}, {-5, 4}, {3, 6}, {-3, 6}, {6, 3}, {-6, 3},
    {0, 7}, {7, 0}, {1, 7}, {-1, 7}, {5, 5}, {-5, 5}, {7, 1}, {-7, 1}, {4, 6}, {-4, 6}, {6, 4}, {-6, 4},
    {2, 7}, {-2, 7}, {7, 2}, {-7, 2}, {3, 7}, {-3, 7}, {7, 3}, {-7, 3}, {5, 6}, {-5, 6}, {6, 5}, {-6, 5},
    {8, 0}, {4, 7}, {-4, 7}, {7, 4}, {-7, 4}, {8, 1}, {8, 2}, {6, 6}, {-6, 6}, {8, 3}, {5, 7}, {-5, 7},
    {7, 5}, {-7, 5}, {8, 4}, {6, 7}, {-6, 7}, {7, 6}, {-7, 6}, {8, 5}, {7, 7}, {-7, 7}, {8, 6}, {8, 7},
};

constexpr uint8_t CODE_LENGTH_ORDER[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

uint32_t div_round_up(uint32_t n, int bits) { return (n + (1u << bits) - 1) >> bits; }

bool read_code(BitReader& br, int n, PrefixCode& code) {
    std::vector<uint8_t> lengths(static_cast<size_t>(n), 0);
    if (br.read(1)) {
        const int symbols = int(br.read(1)) + 1;
        // The inner read picks the width, 1 or 8 bits. A symbol outside the alphabet, possible for
        // the 40 distance codes, is dropped, and build refuses the code if nothing is left.
        const int first = int(br.read(br.read(1) ? 8 : 1));
        if (first < n) lengths[size_t(first)] = 1;
        if (symbols == 2) {
            const int second = int(br.read(8));
            if (second < n) lengths[size_t(second)] = 1;
        }
    } else {
        uint8_t cl_lengths[19] = {};
        const int count = int(br.read(4)) + 4;
        for (int i = 0; i < count; i++) cl_lengths[CODE_LENGTH_ORDER[i]] = uint8_t(br.read(3));
        PrefixCode cl;
        if (!cl.build(cl_lengths, 19)) return false;
        int budget = n;
        if (br.read(1)) {
            // The optional limit counts tokens, not symbols: a repeat token uses up one. When it
            // runs out, the remaining lengths stay 0.
            const int bits = 2 + 2 * int(br.read(3));
            budget = 2 + int(br.read(bits));
            if (budget > n) return false;
        }
        // What token 16 repeats before any non-zero length was read; zeros do not replace it.
        int previous = 8;
        for (int i = 0; i < n;) {
            if (budget-- == 0) break;
            const uint32_t s = cl.read(br);
            if (s < 16) {
                lengths[size_t(i++)] = uint8_t(s);
                if (s) previous = int(s);
                continue;
            }
            int repeat, value = 0;
            if (s == 16) repeat = 3 + int(br.read(2)), value = previous;
            else if (s == 17) repeat = 3 + int(br.read(3));
            else repeat = 11 + int(br.read(7));
            if (i + repeat > n) return false;
            std::fill_n(lengths.begin() + i, repeat, uint8_t(value));
            i += repeat;
        }
    }
    if (br.overrun_past()) return false;
    return code.build(lengths.data(), n);
}

// Turns a prefix symbol and its extra bits into a value from 1 up. Symbol 6 has 2 extra bits and
// offset 2 << 2 = 8, so it covers 9 to 12. prefix_encode is the inverse.
uint32_t prefix_value(BitReader& br, uint32_t symbol) {
    if (symbol < 4) return symbol + 1;
    const int extra = int(symbol - 2) >> 1;
    const uint32_t offset = (2 + (symbol & 1)) << extra;
    return offset + br.read(extra) + 1;
}

// Declared early because the two decoders call each other. Sub-images pass main as false and read
// no meta codes, which keeps the nesting to one level.
bool decode_image_stream(BitReader& br, uint32_t w, uint32_t h, bool main, uint32_t* out);

// Decodes a sub-image of the given size into `image`.
bool decode_sub_image(BitReader& br, uint32_t w, uint32_t h, std::vector<uint32_t>& image) {
    image.assign(size_t(w) * h, 0);
    return decode_image_stream(br, w, h, false, image.data());
}

// Reads the cache size, the optional meta image and the code groups, then w × h pixels. Each step
// starts with a green symbol that decides between a literal, a copy and a cache entry.
bool decode_image_stream(BitReader& br, uint32_t w, uint32_t h, bool main, uint32_t* out) {
    int cache_bits = 0;
    if (br.read(1)) {
        cache_bits = int(br.read(4));
        if (cache_bits < 1 || cache_bits > 11) return false;
    }
    const uint32_t cache_size = cache_bits ? 1u << cache_bits : 0;
    int meta_bits = 0;
    uint32_t meta_w = 0;
    std::vector<uint32_t> meta;  // group index of each block, renumbered densely
    size_t groups = 1, read_groups = 1;
    std::vector<int32_t> renumber;
    if (main && br.read(1)) {
        meta_bits = int(br.read(3)) + 2;
        meta_w = div_round_up(w, meta_bits);
        if (!decode_sub_image(br, meta_w, div_round_up(h, meta_bits), meta)) return false;
        uint32_t highest = 0;
        for (uint32_t& m : meta) m = (m >> 8) & 0xFFFF, highest = std::max(highest, m);
        // The indexes may be sparse. If the blocks name only groups 5 and 900, two sets of tables
        // are kept, yet all 901 descriptions must be read because they follow one another in the
        // stream; the unnamed ones go to spare.
        renumber.assign(size_t(highest) + 1, -1);
        groups = 0;
        for (uint32_t& m : meta) {
            if (renumber[m] < 0) renumber[m] = int32_t(groups++);
            m = uint32_t(renumber[m]);
        }
        read_groups = size_t(highest) + 1;
    }
    // Every group costs at least 20 bits: refuse before making tables for more than could follow.
    if (int64_t(read_groups) * 20 > br.left()) return false;
    const int sizes[CODES_PER_GROUP] = {256 + NUM_LENGTH_CODES + int(cache_size), 256, 256, 256, NUM_DISTANCE_CODES};
    std::vector<PrefixCode> codes(groups * CODES_PER_GROUP);
    PrefixCode spare;
    for (size_t g = 0; g < read_groups; g++) {
        const int32_t target = renumber.empty() ? int32_t(g) : renumber[g];
        for (int c = 0; c < CODES_PER_GROUP; c++) {
            PrefixCode& code = target < 0 ? spare : codes[size_t(target) * CODES_PER_GROUP + size_t(c)];
            if (!read_code(br, sizes[c], code)) return false;
        }
    }
    std::vector<uint32_t> cache(cache_size, 0);
    // 32 without a cache, a shift C++ does not define for a 32-bit value, so remember tests
    // cache_bits first.
    const int cache_shift = 32 - cache_bits;
    const size_t total = size_t(w) * h;
    size_t pos = 0;
    uint32_t x = 0, y = 0;
    auto remember = [&](uint32_t pixel) {
        if (cache_bits) cache[(pixel * 0x1E35A7BDu) >> cache_shift] = pixel;
    };
    while (pos < total) {
        const PrefixCode* group = codes.data();
        // The block of the current pixel selects the group; a copy that runs into other blocks
        // still takes its length and distance from the group where it starts.
        if (meta_bits) group += size_t(meta[size_t(y >> meta_bits) * meta_w + (x >> meta_bits)]) * CODES_PER_GROUP;
        const uint32_t g = group[GREEN].read(br);
        if (g < 256) {
            const uint32_t r = group[RED].read(br);
            const uint32_t b = group[BLUE].read(br);
            const uint32_t a = group[ALPHA].read(br);
            const uint32_t pixel = a << 24 | r << 16 | g << 8 | b;
            out[pos++] = pixel;
            remember(pixel);
            if (++x == w) x = 0, y++;
        } else if (g < 256 + NUM_LENGTH_CODES) {
            const uint32_t length = prefix_value(br, g - 256);
            const uint32_t code = prefix_value(br, group[DIST].read(br));
            int64_t distance;
            if (code > 120) {
                // Codes above 120 are plain distances in scan order: 121 means the previous pixel.
                distance = int64_t(code) - 120;
            } else {
                // Nearby pixels are named by column and row offset: code 1 is the pixel above
                // (distance w), code 2 the one to the left. In narrow images the result can drop
                // below 1, as (-1, 1) does at width 1, and then counts as 1.
                distance = int64_t(DISTANCE_MAP[code - 1][1]) * w + DISTANCE_MAP[code - 1][0];
                if (distance < 1) distance = 1;
            }
            if (uint64_t(distance) > pos || length > total - pos) return false;
            // One pixel at a time, since source and target may overlap: distance 1 repeats the
            // last pixel.
            for (uint32_t i = 0; i < length; i++, pos++) {
                out[pos] = out[pos - size_t(distance)];
                remember(out[pos]);
            }
            // One carry is enough because both parts are below w. For w = 10, x = 8 and length 25:
            // x becomes 13, then 3, and y grows by 2 + 1.
            x += length % w;
            y += length / w;
            if (x >= w) x -= w, y++;
        } else {
            const uint32_t pixel = cache[g - 256 - NUM_LENGTH_CODES];
            out[pos++] = pixel;
            remember(pixel);
            if (++x == w) x = 0, y++;
        }
        if (br.overrun_past()) return false;
    }
    return !br.overrun_past();
}

// Adds the four bytes separately, modulo 256. Each half handles two bytes with a gap between them
// for the carry, which is then masked off.
uint32_t add_pixels(uint32_t a, uint32_t b) {
    return (((a & 0xFF00FF00u) + (b & 0xFF00FF00u)) & 0xFF00FF00u) | (((a & 0x00FF00FFu) + (b & 0x00FF00FFu)) & 0x00FF00FFu);
}

// Per-byte average rounded down, from a + b = 2 (a & b) + (a ^ b). For 5 and 8: 12 >> 1 plus 0 is
// 6. The mask drops each low bit, which would otherwise shift into the byte below.
uint32_t average2(uint32_t a, uint32_t b) { return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b); }

int channel(uint32_t p, int shift) { return int(p >> shift & 255); }

// Estimates the pixel as l + t - tl and returns whichever neighbour is closer. The estimate's
// distance from l reduces to |t - tl|, which is why pl is summed from t; a tie goes to t.
uint32_t select(uint32_t l, uint32_t t, uint32_t tl) {
    int pl = 0, pt = 0;
    for (int s = 0; s < 32; s += 8) {
        pl += std::abs(channel(t, s) - channel(tl, s));
        pt += std::abs(channel(l, s) - channel(tl, s));
    }
    return pl < pt ? l : t;
}

uint32_t clamp_add_subtract_full(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t r = 0;
    for (int s = 0; s < 32; s += 8)
        r |= uint32_t(std::clamp(channel(a, s) + channel(b, s) - channel(c, s), 0, 255)) << s;
    return r;
}

// a plus half its difference from b. The division rounds towards zero: 10 and 13 give 10 - 1 = 9,
// where a shift would give 8.
uint32_t clamp_add_subtract_half(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int s = 0; s < 32; s += 8)
        r |= uint32_t(std::clamp(channel(a, s) + (channel(a, s) - channel(b, s)) / 2, 0, 255)) << s;
    return r;
}

// All four neighbours are read before the mode is looked at, so p must not lie in the first row or
// column. In the last column tr is the first pixel of the current row. Modes 0, 14 and 15 give
// opaque black.
uint32_t predict(int mode, const uint32_t* p, uint32_t w) {
    const uint32_t l = p[-1], t = p[-int64_t(w)], tl = p[-int64_t(w) - 1], tr = p[-int64_t(w) + 1];
    switch (mode) {
        case 1: return l;
        case 2: return t;
        case 3: return tr;
        case 4: return tl;
        case 5: return average2(average2(l, tr), t);
        case 6: return average2(l, tl);
        case 7: return average2(l, t);
        case 8: return average2(tl, t);
        case 9: return average2(t, tr);
        case 10: return average2(average2(l, tl), average2(t, tr));
        case 11: return select(l, t, tl);
        case 12: return clamp_add_subtract_full(l, t, tl);
        case 13: return clamp_add_subtract_half(average2(l, t), tl);
        default: return 0xFF000000u;
    }
}

// One transform as read from the stream: width is the image width once it has been undone, and
// data holds the block modes, the colour multipliers or the palette, and stays empty for
// subtract-green.
struct Transform {
    int kind;
    int bits;
    uint32_t width;
    std::vector<uint32_t> data;
};

enum { PREDICTOR, CROSS_COLOUR, SUBTRACT_GREEN, COLOUR_INDEXING };

// Runs in scan order, since predictions use finished pixels. The border ignores the modes: the
// first pixel builds on opaque black, the rest of the first row on the left, the first column on
// the pixel above.
void undo_predictor(const Transform& t, uint32_t* px, uint32_t h) {
    const uint32_t w = t.width, bw = div_round_up(w, t.bits);
    px[0] = add_pixels(px[0], 0xFF000000u);
    for (uint32_t x = 1; x < w; x++) px[x] = add_pixels(px[x], px[x - 1]);
    for (uint32_t y = 1; y < h; y++) {
        uint32_t* row = px + size_t(y) * w;
        row[0] = add_pixels(row[0], row[-int64_t(w)]);
        const uint32_t* modes = t.data.data() + size_t(y >> t.bits) * bw;
        for (uint32_t x = 1; x < w; x++)
            row[x] = add_pixels(row[x], predict(int(modes[x >> t.bits] >> 8 & 15), row + x, w));
    }
}

// Fixed-point product with 5 fraction bits: a multiplier of 16 halves, so c = -6 gives -96 >> 5 =
// -3.
int delta(int8_t t, int8_t c) { return (int(t) * int(c)) >> 5; }

void undo_cross_colour(const Transform& t, uint32_t* px, uint32_t h) {
    const uint32_t w = t.width, bw = div_round_up(w, t.bits);
    for (uint32_t y = 0; y < h; y++) {
        const uint32_t* m = t.data.data() + size_t(y >> t.bits) * bw;
        for (uint32_t x = 0; x < w; x++) {
            const uint32_t mult = m[x >> t.bits];
            const int8_t g2r = int8_t(mult & 255), g2b = int8_t(mult >> 8 & 255), r2b = int8_t(mult >> 16 & 255);
            uint32_t& p = px[size_t(y) * w + x];
            const int8_t g = int8_t(p >> 8 & 255);
            // Red is finished first because blue's last term needs the restored red.
            const int r = (int(p >> 16 & 255) + delta(g2r, g)) & 255;
            const int b = (int(p & 255) + delta(g2b, g) + delta(r2b, int8_t(r))) & 255;
            p = (p & 0xFF00FF00u) | uint32_t(r) << 16 | uint32_t(b);
        }
    }
}

void undo_subtract_green(uint32_t* px, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const uint32_t g = px[i] >> 8 & 255;
        px[i] = add_pixels(px[i], g << 16 | g);
    }
}

// Expands packed palette indexes in place, from the last pixel back, so no second buffer is needed.
void undo_colour_indexing(const Transform& t, uint32_t* px, uint32_t h) {
    const uint32_t w = t.width, size = uint32_t(t.data.size());
    // Must match the thresholds in decode_lossless, which narrowed the decoded image by the same
    // amount.
    const int pack = size <= 2 ? 3 : size <= 4 ? 2 : size <= 16 ? 1 : 0;
    const uint32_t pw = div_round_up(w, pack), bits = 8u >> pack, mask = (1u << bits) - 1;
    // Input rows are pw apart and output rows w apart. The write position is never below the read
    // position, so going backwards overwrites no index still needed.
    for (uint32_t y = h; y-- > 0;) {
        for (uint32_t x = w; x-- > 0;) {
            const uint32_t packed = px[size_t(y) * pw + (x >> pack)] >> 8 & 255;
            // Lower pixels sit in lower bits. With 16 colours a byte holds two: pixel 5 comes from
            // packed pixel 2, bits 4 to 7.
            const uint32_t index = (packed >> ((x & ((1u << pack) - 1)) * bits)) & mask;
            px[size_t(y) * w + x] = index < size ? t.data[index] : 0;
        }
    }
}

}  // namespace

bool decode_lossless(const uint8_t* data, size_t size, uint32_t* pixels, int32_t width,
                     int32_t height, bool with_header) {
    if (width < 1 || height < 1) return false;
    BitReader br{data, data + size};
    if (with_header) {
        if (br.read(8) != 0x2F) return false;
        if (int32_t(br.read(14)) + 1 != width || int32_t(br.read(14)) + 1 != height) return false;
        br.read(1);  // alpha hint, not needed
        if (br.read(3) != 0) return false;
    }
    Transform transforms[4];
    int count = 0;
    bool seen[4] = {};
    uint32_t w = uint32_t(width);
    const uint32_t h = uint32_t(height);
    while (br.read(1)) {
        const int kind = int(br.read(2));
        // Each kind may occur once, which also keeps count within the four slots.
        if (seen[kind]) return false;
        seen[kind] = true;
        Transform& t = transforms[count++];
        t.kind = kind;
        t.width = w;
        t.bits = 0;
        if (kind == PREDICTOR || kind == CROSS_COLOUR) {
            t.bits = int(br.read(3)) + 2;
            if (!decode_sub_image(br, div_round_up(w, t.bits), div_round_up(h, t.bits), t.data)) return false;
        } else if (kind == COLOUR_INDEXING) {
            const uint32_t size = br.read(8) + 1;
            if (!decode_sub_image(br, size, 1, t.data)) return false;
            for (uint32_t i = 1; i < size; i++) t.data[i] = add_pixels(t.data[i], t.data[i - 1]);
            t.bits = size <= 2 ? 3 : size <= 4 ? 2 : size <= 16 ? 1 : 0;
            // Later transforms and the main image see the packed width; t.width keeps the full one
            // for the way back. 9 pixels of 16 colours become (9 + 1) >> 1 = 5.
            w = div_round_up(w, t.bits);
        }
        if (br.overrun_past()) return false;
    }
    if (!decode_image_stream(br, w, h, true, pixels)) return false;
    for (int i = count; i-- > 0;) {
        const Transform& t = transforms[i];
        switch (t.kind) {
            case PREDICTOR: undo_predictor(t, pixels, h); break;
            case CROSS_COLOUR: undo_cross_colour(t, pixels, h); break;
            case SUBTRACT_GREEN: undo_subtract_green(pixels, size_t(t.width) * h); break;
            default: undo_colour_indexing(t, pixels, h); break;
        }
    }
    return true;
}

}  // namespace zem::webp

// --- the encoder: subtract-green, 16 × 16 predictor blocks, one group of codes, LZ77 ---------

namespace zem::webp {

namespace {

// Mirror of BitReader, lowest bit first. Fewer than 8 bits are held between calls, so 32 more
// always fit. value must have no bits at or above n, as they would leak into what follows.
struct BitWriter {
    std::vector<uint8_t>& out;
    uint64_t acc = 0;
    int held = 0;
    void put(uint32_t value, int n) {
        acc |= uint64_t(value) << held;
        held += n;
        while (held >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            held -= 8;
        }
    }
    void flush() {
        if (held > 0) put(0, 8 - held);
    }
};

// Table entries: the code bit-reversed << 4 | length (0 for no code, or one that costs nothing).
using Table = std::vector<uint32_t>;

void write_symbol(BitWriter& bw, const Table& t, uint32_t s) { bw.put(t[s] >> 4, int(t[s] & 15)); }

// Prefix code and extra bits of a length or distance value.
void prefix_encode(uint32_t v, uint32_t& code, int& extra_bits, uint32_t& extra) {
    if (v <= 4) {
        code = v - 1, extra_bits = 0, extra = 0;
        return;
    }
    // For v = 11, d is 10 (binary 1010) and k is 3: code 6, 2 extra bits, extra 2. The reader gets
    // 8 + 2 + 1 = 11 back.
    const uint32_t d = v - 1;
    const int k = 31 - __builtin_clz(d);
    code = uint32_t(2 * k) + ((d >> (k - 1)) & 1);
    extra_bits = k - 1;
    extra = d & ((1u << (k - 1)) - 1);
}

void write_prefixed(BitWriter& bw, const Table& t, uint32_t offset, uint32_t v) {
    uint32_t code, extra;
    int bits;
    prefix_encode(v, code, bits, extra);
    write_symbol(bw, t, offset + code);
    if (bits) bw.put(extra, bits);
}

// Huffman code lengths within `limit`: while the tree is too deep, raise every weight to a floor
// F = 1, 3, 7, 15, ... and build again.
std::vector<uint8_t> code_lengths(const std::vector<uint32_t>& counts, int limit) {
    const size_t n = counts.size();
    std::vector<uint8_t> lengths(n, 0);
    std::vector<uint32_t> used;
    for (uint32_t s = 0; s < n; s++)
        if (counts[s]) used.push_back(s);
    if (used.empty()) return lengths;
    if (used.size() == 1) {
        lengths[used[0]] = 1;
        return lengths;
    }
    uint64_t floor = 0;
    for (;;) {
        const size_t k = used.size();
        std::vector<uint32_t> leaves = used;
        auto weight = [&](uint32_t s) { return std::max<uint64_t>(counts[s], floor); };
        std::stable_sort(leaves.begin(), leaves.end(), [&](uint32_t a, uint32_t b) { return weight(a) < weight(b); });
        // Nodes 0..k-1 are the leaves in weight order, then the joined nodes as they are made.
        std::vector<uint64_t> w(2 * k - 1);
        std::vector<int32_t> parent(2 * k - 1, -1);
        for (size_t i = 0; i < k; i++) w[i] = weight(leaves[i]);
        size_t next_leaf = 0, next_joined = k, made = k;
        // Takes the lighter of the two heads. Leaves are sorted and joined nodes are made in
        // rising weight, so no heap is needed; a tie goes to the leaf. Counts 1, 1, 2, 4 get the
        // lengths 3, 3, 2, 1.
        auto take = [&]() {
            if (next_leaf < k && (next_joined >= made || w[next_leaf] <= w[next_joined])) return next_leaf++;
            return next_joined++;
        };
        while (made < 2 * k - 1) {
            const size_t a = take(), b = take();
            w[made] = w[a] + w[b];
            parent[a] = parent[b] = int32_t(made);
            made++;
        }
        std::vector<int> depth(2 * k - 1, 0);
        int deepest = 0;
        // A parent has a higher index than its children, so this direction finds its depth already
        // set.
        for (size_t i = 2 * k - 1; i-- > 0;) {
            if (parent[i] >= 0) depth[i] = depth[size_t(parent[i])] + 1;
            if (i < k) deepest = std::max(deepest, depth[i]);
        }
        if (deepest <= limit) {
            for (size_t i = 0; i < k; i++) lengths[leaves[i]] = uint8_t(depth[i]);
            return lengths;
        }
        // Once the floor reaches the largest count all weights are equal and the tree is balanced,
        // at most 9 deep for 280 symbols and 5 for 19, so the loop ends within the limits of 15
        // and 7.
        floor = 2 * floor + 1;
    }
}

// Numbers the codes by length, then by symbol, exactly as PrefixCode::build does, since only the
// lengths are sent. Lengths 2, 1, 2 give the codes 10, 0, 11 before reversal.
Table canonical_codes(const std::vector<uint8_t>& lengths) {
    uint32_t count[16] = {}, next[16] = {};
    for (uint8_t l : lengths) count[l]++;
    count[0] = 0;
    uint32_t code = 0;
    for (int len = 1; len <= 15; len++) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    Table t(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); s++) {
        const int len = lengths[s];
        if (!len) continue;
        const uint32_t c = next[len]++;
        uint32_t reversed = 0;
        for (int b = 0; b < len; b++) reversed |= (c >> b & 1) << (len - 1 - b);
        t[s] = reversed << 4 | uint32_t(len);
    }
    return t;
}

// Chooses the lengths, writes the code's description and answers its table.
Table write_code(BitWriter& bw, const std::vector<uint32_t>& counts) {
    const std::vector<uint8_t> lengths = code_lengths(counts, 15);
    std::vector<uint32_t> used;
    for (uint32_t s = 0; s < lengths.size(); s++)
        if (lengths[s]) used.push_back(s);
    Table t = canonical_codes(lengths);
    if (used.size() == 1) t[used[0]] = 0;  // a lone symbol costs no bits
    // The short form names at most two symbols in up to 8 bits each, so a length prefix (256 and
    // up) forces the long form even when alone. An unused alphabet is declared as the lone symbol
    // 0, since the reader refuses an empty code.
    if (used.size() <= 2 && std::all_of(used.begin(), used.end(), [](uint32_t s) { return s < 256; })) {
        if (used.empty()) used.push_back(0);
        bw.put(1, 1);
        bw.put(uint32_t(used.size() - 1), 1);
        const bool wide = used[0] > 1;
        bw.put(wide, 1);
        bw.put(used[0], wide ? 8 : 1);
        if (used.size() == 2) bw.put(used[1], 8);
        return t;
    }
    // Run-length tokens over the lengths: 16 repeats the previous value, 17 and 18 write zeros.
    struct Token {
        uint8_t kind, extra_bits;
        uint8_t extra;
    };
    std::vector<Token> tokens;
    for (size_t i = 0; i < lengths.size();) {
        const uint8_t v = lengths[i];
        size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == v) run++;
        i += run;
        // Token 16 repeats a value already sent, so the value goes out once first. A run of nine
        // 5s becomes 5, a repeat of 6, and two more 5s.
        if (v) {
            tokens.push_back({v, 0, 0});
            run--;
            while (run > 2) {
                const size_t take = std::min<size_t>(run, 6);
                tokens.push_back({16, 2, uint8_t(take - 3)});
                run -= take;
            }
        } else {
            while (run > 2) {
                if (run >= 11) {
                    const size_t take = std::min<size_t>(run, 138);
                    tokens.push_back({18, 7, uint8_t(take - 11)});
                    run -= take;
                } else {
                    const size_t take = std::min<size_t>(run, 10);
                    tokens.push_back({17, 3, uint8_t(take - 3)});
                    run -= take;
                }
            }
        }
        for (; run > 0; run--) tokens.push_back({v, 0, 0});
    }
    std::vector<uint32_t> kinds(19, 0);
    for (const Token& tk : tokens) kinds[tk.kind]++;
    // Limited to 7 because these lengths are sent in 3 bits each.
    const std::vector<uint8_t> cl = code_lengths(kinds, 7);
    Table ct = canonical_codes(cl);
    // The reader spends no bits on a lone symbol, so none may be written.
    if (std::count_if(cl.begin(), cl.end(), [](uint8_t l) { return l != 0; }) == 1)
        for (uint32_t& e : ct) e = 0;
    int count = 19;
    while (count > 4 && cl[CODE_LENGTH_ORDER[count - 1]] == 0) count--;
    bw.put(0, 1);
    bw.put(uint32_t(count - 4), 4);
    for (int i = 0; i < count; i++) bw.put(cl[CODE_LENGTH_ORDER[i]], 3);
    bw.put(0, 1);  // the lengths cover the whole alphabet
    for (const Token& tk : tokens) {
        write_symbol(bw, ct, tk.kind);
        if (tk.extra_bits) bw.put(tk.extra, tk.extra_bits);
    }
    return t;
}

constexpr uint32_t HASH_K = 0x1E35A7BDu;
// 4096 is the longest length the 24 length prefixes reach. The 40 distance prefixes reach 1048576,
// and 120 is added to plain distances, which leaves 1048456. CANDIDATES bounds the search at each
// position.
constexpr uint32_t MAX_MATCH = 4096, MAX_DISTANCE = 1048456, CANDIDATES = 32;

uint32_t pixel_hash(const uint32_t* p) { return (((p[0] * HASH_K + p[1]) * HASH_K + p[2]) * HASH_K) >> 16; }

struct Reference {
    uint32_t pos, length, code;
};

// Works in two passes: the first picks the copies and counts symbols, the second writes them once
// the codes are known. Both must walk the same positions, or a symbol could turn up without a
// code.
void encode_image_stream(BitWriter& bw, const uint32_t* px, uint32_t w, uint32_t h, bool main) {
    bw.put(0, 1);             // no colour cache
    if (main) bw.put(0, 1);   // no meta prefix codes
    // Distances the neighbourhood map covers, each with its lowest code.
    const size_t map_size = size_t(7) * w + 9;
    std::vector<uint8_t> map(map_size, 0);
    // From the last code down, so that a distance reachable by several codes ends up with the
    // lowest. The farthest entry, (8, 7), is 7w + 8 and just fits.
    for (int c = 120; c-- > 0;) {
        const int64_t d = int64_t(DISTANCE_MAP[c][1]) * w + DISTANCE_MAP[c][0];
        if (d >= 1 && size_t(d) < map_size) map[size_t(d)] = uint8_t(c + 1);
    }
    const size_t n = size_t(w) * h;
    // head holds the latest position for a hash, link the one before it with the same hash; -1
    // ends the chain.
    std::vector<int32_t> head(65536, -1), link(n, -1);
    std::vector<Reference> refs;
    std::vector<uint32_t> hist[CODES_PER_GROUP] = {std::vector<uint32_t>(256 + NUM_LENGTH_CODES, 0), std::vector<uint32_t>(256, 0),
                                                   std::vector<uint32_t>(256, 0), std::vector<uint32_t>(256, 0),
                                                   std::vector<uint32_t>(NUM_DISTANCE_CODES, 0)};
    auto insert = [&](size_t p) {
        if (n - p < 3) return;
        const uint32_t hh = pixel_hash(px + p);
        link[p] = head[hh];
        head[hh] = int32_t(p);
    };
    for (size_t pos = 0; pos < n;) {
        uint32_t best = 0, best_distance = 0;
        if (n - pos >= 3) {
            const uint32_t limit = uint32_t(std::min<size_t>(n - pos, MAX_MATCH));
            int32_t cand = head[pixel_hash(px + pos)];
            for (uint32_t tries = 0; cand >= 0 && tries < CANDIDATES; tries++, cand = link[size_t(cand)]) {
                const size_t distance = pos - size_t(cand);
                // The chain runs from near to far, so every later candidate is too distant as
                // well.
                if (distance > MAX_DISTANCE) break;
                // A candidate that differs here cannot beat the best length; best is below limit,
                // so the read stays inside the image.
                if (px[size_t(cand) + best] != px[pos + best]) continue;
                uint32_t len = 0;
                while (len < limit && px[size_t(cand) + len] == px[pos + len]) len++;
                if (len > best) {
                    best = len, best_distance = uint32_t(distance);
                    if (best == limit) break;
                }
            }
        }
        if (best < 3) {
            const uint32_t p = px[pos];
            hist[GREEN][p >> 8 & 255]++, hist[RED][p >> 16 & 255]++, hist[BLUE][p & 255]++, hist[ALPHA][p >> 24]++;
            insert(pos);
            pos++;
            continue;
        }
        // At width 100 a distance of 100 becomes code 1, while 50 is not in the map and becomes
        // 170.
        const uint32_t code = best_distance < map_size && map[best_distance] ? map[best_distance] : best_distance + 120;
        refs.push_back({uint32_t(pos), best, code});
        uint32_t prefix, extra;
        int bits;
        prefix_encode(best, prefix, bits, extra);
        hist[GREEN][256 + prefix]++;
        prefix_encode(code, prefix, bits, extra);
        hist[DIST][prefix]++;
        // Covered positions are entered too, so later copies can start inside this one.
        for (uint32_t i = 0; i < best; i++) insert(pos + i);
        pos += best;
    }
    Table tables[CODES_PER_GROUP];
    for (int c = 0; c < CODES_PER_GROUP; c++) tables[c] = write_code(bw, hist[c]);
    size_t r = 0;
    for (size_t pos = 0; pos < n;) {
        if (r < refs.size() && refs[r].pos == pos) {
            write_prefixed(bw, tables[GREEN], 256, refs[r].length);
            write_prefixed(bw, tables[DIST], 0, refs[r].code);
            pos += refs[r].length;
            r++;
            continue;
        }
        const uint32_t p = px[pos++];
        write_symbol(bw, tables[GREEN], p >> 8 & 255);
        write_symbol(bw, tables[RED], p >> 16 & 255);
        write_symbol(bw, tables[BLUE], p & 255);
        write_symbol(bw, tables[ALPHA], p >> 24);
    }
}

// Subtracts byte by byte, modulo 256: 2 - 5 gives 253. The bytes between are set to ones so that a
// borrow stops there.
uint32_t sub_pixels(uint32_t a, uint32_t b) {
    return (((a | 0x00FF00FFu) - (b & 0xFF00FF00u)) & 0xFF00FF00u) | (((a | 0xFF00FF00u) - (b & 0x00FF00FFu)) & 0x00FF00FFu);
}

// The prediction of pixel (x, y) as the decoder makes it, with the block's mode inside the image.
uint32_t prediction(const uint32_t* px, uint32_t w, uint32_t x, uint32_t y, int mode) {
    const uint32_t* p = px + size_t(y) * w + x;
    if (y == 0) return x == 0 ? 0xFF000000u : p[-1];
    if (x == 0) return p[-int64_t(w)];
    return predict(mode, p, w);
}

int residual_cost(uint32_t pixel, uint32_t predicted) {
    const uint32_t d = sub_pixels(pixel, predicted);
    int cost = 0;
    // Bytes count as signed distances: 255 is -1 and costs 1.
    for (int s = 0; s < 32; s += 8) cost += std::abs(int(int8_t(d >> s & 255)));
    return cost;
}

}  // namespace

std::vector<uint8_t> encode_lossless(const uint32_t* pixels, int32_t width, int32_t height, size_t room) {
    const uint32_t w = uint32_t(width), h = uint32_t(height);
    const size_t n = size_t(w) * h;
    std::vector<uint8_t> out(room, 0);
    BitWriter bw{out};
    std::vector<uint32_t> res(pixels, pixels + n);
    bool translucent = false;
    for (uint32_t& p : res) {
        translucent |= (p >> 24) != 255;
        const uint32_t g = p >> 8 & 255;
        p = sub_pixels(p, g << 16 | g);
    }
    // These fields make exactly 40 bits, which lets encode cut them off as 5 whole bytes for the
    // ALPH chunk.
    bw.put(0x2F, 8), bw.put(w - 1, 14), bw.put(h - 1, 14), bw.put(translucent, 1), bw.put(0, 3);
    // Listed in the order applied; the reader undoes the predictor first, then subtract-green.
    bw.put(1, 1), bw.put(SUBTRACT_GREEN, 2);
    constexpr int BLOCK_BITS = 4;
    bw.put(1, 1), bw.put(PREDICTOR, 2), bw.put(BLOCK_BITS - 2, 3);
    const uint32_t bw_count = div_round_up(w, BLOCK_BITS), bh_count = div_round_up(h, BLOCK_BITS);
    std::vector<uint32_t> modes(size_t(bw_count) * bh_count);
    for (uint32_t by = 0; by < bh_count; by++)
        for (uint32_t bx = 0; bx < bw_count; bx++) {
            const uint32_t x0 = bx << BLOCK_BITS, y0 = by << BLOCK_BITS;
            const uint32_t x1 = std::min(w, x0 + 16), y1 = std::min(h, y0 + 16);
            int best_mode = 0;
            int64_t best = INT64_MAX;
            for (int mode = 0; mode < 14; mode++) {
                int64_t sum = 0;
                // Border pixels are left out because their prediction does not depend on the mode.
                // A block of border pixels only sums to 0 and keeps mode 0. Rows stop once the sum
                // can no longer win.
                for (uint32_t y = std::max(y0, 1u); y < y1 && sum < best; y++)
                    for (uint32_t x = std::max(x0, 1u); x < x1; x++)
                        sum += residual_cost(res[size_t(y) * w + x], predict(mode, res.data() + size_t(y) * w + x, w));
                if (sum < best) best = sum, best_mode = mode;
            }
            modes[size_t(by) * bw_count + bx] = uint32_t(best_mode) << 8;
        }
    // Backwards, so that each prediction still sees its neighbours unchanged.
    for (size_t i = n; i-- > 0;) {
        const uint32_t x = uint32_t(i % w), y = uint32_t(i / w);
        const int mode = int(modes[size_t(y >> BLOCK_BITS) * bw_count + (x >> BLOCK_BITS)] >> 8);
        res[i] = sub_pixels(res[i], prediction(res.data(), w, x, y, mode));
    }
    // The modes belong to the predictor's description, so they precede the flag that ends the
    // list.
    encode_image_stream(bw, modes.data(), bw_count, bh_count, false);
    bw.put(0, 1);  // no further transform
    encode_image_stream(bw, res.data(), w, h, true);
    bw.flush();
    // RIFF chunks are padded to an even length; the reader stops after the last pixel and ignores
    // the extra byte.
    if (out.size() & 1) out.push_back(0);
    return out;
}

}  // namespace zem::webp
