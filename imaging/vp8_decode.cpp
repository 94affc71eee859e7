// The lossy decoder: one VP8 key frame into ARGB pixels, keeping the alpha byte already there.
// Memory follows the width only: the current macroblock row and 8 rows above it are held, and
// output runs 7 rows behind decoding because filtering the next row still changes this one's last
// rows.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/vp8_common.hpp"
#include "imaging/webp.hpp"

namespace zem::webp {

using namespace vp8;

namespace {

// What parse_header works out once per segment so that macroblocks just index it. dq holds luma DC
// and AC, then Y2 DC and AC, then chroma DC and AC.
struct Segment {
    int dq[6];
    // A limit of 0 means the macroblock is not filtered; a filtered one has at least 2 * 1 + 1 =
    // 3, so the two cannot be confused.
    int limit[2], ilevel[2], hev[2];  // by kind: not 4x4, 4x4
};

// What the frame header sets up for the macroblock loop. br is not finished when parse_header
// returns: it then stands at the first macroblock header, and decode_macroblock reads on from
// there, so macroblocks must be decoded in raster order.
struct Frame {
    int width, height, mb_w, mb_h;
    BoolDecoder br;  // first partition
    // Token partitions. Their number is 1, 2, 4 or 8, and macroblock rows take them in turn.
    BoolDecoder parts[8];
    int num_parts = 1;
    bool update_map = false;
    uint8_t seg_probs[3] = {255, 255, 255};
    bool simple = false;
    int level = 0;
    bool use_skip = false;
    int skip_p = 0;
    Probas probs;
    Segment seg[4];
};

// The rows kept are those that the next round of output still needs. After macroblock row 0, luma
// rows 0 to 8 are out; row 9 needs chroma rows 4 and 5, and chroma row 4 is the first of the four
// that are kept.
constexpr int EXTRA_Y = 8, EXTRA_C = 4;  // rows kept above the current macroblock row

// The y, u and v buffers are a window that slides down the picture by one macroblock row at a
// time; the other vectors carry context from the macroblock row above, by column.
struct Planes {
    int ys, cs;  // strides
    std::vector<uint8_t> y, u, v;           // EXTRA + 16 (8) rows
    // Prediction works on samples from before the loop filter, but y, u and v are filtered in
    // place, so the bottom rows are saved apart.
    std::vector<uint8_t> ytop, utop, vtop;  // unfiltered bottom rows of the row above
    // Four luma modes per macroblock column, and nine coefficient flags: four luma, two U, two V
    // and one for Y2.
    std::vector<uint8_t> top_modes, top_nz;
    // Filtering waits until the whole macroblock row is decoded, so its settings are kept per
    // column until then.
    struct FilterInfo { int limit, ilevel, hev; bool inner; };
    std::vector<FilterInfo> finfo;
};

// Reads the fixed 10 bytes, the fields at the start of the first partition and the partition size
// table. The fields have no markers, so a value that is not used must still be read, or everything
// after it would shift. The picture size is taken from the caller, not from bytes 6 to 9.
bool parse_header(Frame& f, const uint8_t* data, size_t size) {
    if (size < 10) return false;
    // Little-endian: bit 0 clear for a key frame, three version bits, a show bit, then 19 bits
    // with the size of the first partition. A 100-byte partition gives 100 << 5 | 16 = 3216,
    // stored as 90 0C 00 in hex.
    const uint32_t tag = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16;
    if ((tag & 1) || (tag & 8) || !(tag & 16)) return false;
    if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return false;
    const size_t first = tag >> 5;
    // size is at least 10 by now, so the subtraction cannot wrap.
    if (first > size - 10) return false;
    f.br.init(data + 10, first);
    BoolDecoder& br = f.br;
    br.literal(2);  // colour space and clamping: we always clamp
    bool use_segment = br.bit(128), absolute = true;
    int seg_q[4] = {0, 0, 0, 0}, seg_f[4] = {0, 0, 0, 0};
    if (use_segment) {
        f.update_map = br.bit(128);
        if (br.bit(128)) {
            absolute = br.bit(128);
            for (int& q : seg_q) q = br.signed_field(7);
            for (int& l : seg_f) l = br.signed_field(6);
        }
        // A probability that is not sent becomes 255.
        if (f.update_map)
            for (uint8_t& p : f.seg_probs) p = br.bit(128) ? uint8_t(br.literal(8)) : 255;
    }
    f.simple = br.bit(128);
    f.level = int(br.literal(6));
    const int sharpness = int(br.literal(3));
    // Of the four deltas in either group just the first can matter here: a key frame has no other
    // reference than itself, and the first mode delta is the one for 4x4 macroblocks. The others
    // are read to stay in step.
    int ref_delta = 0, mode_delta = 0;
    if (br.bit(128) && br.bit(128)) {  // delta adjustments enabled and updated
        for (int i = 0; i < 4; i++) {
            const int d = br.signed_field(6);
            if (i == 0) ref_delta = d;
        }
        for (int i = 0; i < 4; i++) {
            const int d = br.signed_field(6);
            if (i == 0) mode_delta = d;
        }
    }
    // A power of two, which lets decode_lossy pick a row's partition with a mask.
    f.num_parts = 1 << br.literal(2);
    const int base_q = int(br.literal(7));
    // Separate declarators are evaluated from left to right, which keeps the bitstream order.
    // Calls placed directly in an argument list would have no fixed order.
    const int dy1dc = br.signed_field(4), dy2dc = br.signed_field(4), dy2ac = br.signed_field(4);
    const int duvdc = br.signed_field(4), duvac = br.signed_field(4);
    br.bit(128);  // refresh entropy: a single frame has nothing to refresh
    // 4 * 8 * 3 * 11 = 1056 flags, coded with their own probabilities. Where the flag is clear,
    // the default applies.
    for (int t = 0; t < 4; t++)
        for (int b = 0; b < 8; b++)
            for (int c = 0; c < 3; c++)
                for (int p = 0; p < 11; p++)
                    f.probs[t][b][c][p] = br.bit(COEFF_UPDATE_PROBS[t][b][c][p]) ? uint8_t(br.literal(8))
                                                                                : COEFF_PROBS[t][b][c][p];
    f.use_skip = br.bit(128);
    if (f.use_skip) f.skip_p = int(br.literal(8));

    // All four entries are filled even without segmentation, since macroblocks then use entry 0.
    for (int s = 0; s < 4; s++) {
        Segment& sg = f.seg[s];
        int q = base_q, lvl = f.level;
        if (use_segment) {
            q = seg_q[s] + (absolute ? 0 : base_q);
            lvl = seg_f[s] + (absolute ? 0 : f.level);
        }
        dequant_factors(q, dy1dc, dy2dc, dy2ac, duvdc, duvac, sg.dq);
        for (int k = 0; k < 2; k++) {
            // k = 1 is the 4x4 kind, which alone gets the mode delta. The clamp comes after both
            // deltas.
            int level = lvl + ref_delta + (k ? mode_delta : 0);
            level = level < 0 ? 0 : level > 63 ? 63 : level;
            sg.limit[k] = 0;
            sg.ilevel[k] = sg.hev[k] = 0;
            if (level > 0) {
                int il = level;
                // Sharpness lowers the inner limit. With level 32 and sharpness 5, il is 32 >> 2 =
                // 8, then capped to 9 - 5 = 4; limit becomes 2 * 32 + 4 = 68 and hev 1.
                if (sharpness > 0) {
                    il >>= sharpness > 4 ? 2 : 1;
                    if (il > 9 - sharpness) il = 9 - sharpness;
                }
                if (il < 1) il = 1;
                sg.ilevel[k] = il;
                sg.limit[k] = 2 * level + il;
                sg.hev[k] = level >= 40 ? 2 : level >= 15 ? 1 : 0;
            }
        }
    }

    // Token partitions follow the first one, after their size table.
    const uint8_t* p = data + 10 + first;
    const uint8_t* end = data + size;
    const size_t last = size_t(f.num_parts - 1);
    // Three bytes for each partition but the last, whose size is whatever remains.
    if (size_t(end - p) < 3 * last) return false;
    const uint8_t* part = p + 3 * last;
    for (size_t i = 0; i < last; i++) {
        size_t psize = size_t(p[3 * i]) | size_t(p[3 * i + 1]) << 8 | size_t(p[3 * i + 2]) << 16;
        // A size that overruns the data is cut to what is left. Nothing then remains for the last
        // partition, so the check after the loop refuses the frame.
        if (psize > size_t(end - part)) psize = size_t(end - part);
        f.parts[i].init(part, psize);
        part += psize;
    }
    if (part >= end) return false;
    f.parts[last].init(part, size_t(end - part));
    return true;
}

// Parses one macroblock's header and residuals and reconstructs it in the work area.
// Answers whether its inner edges are to be filtered; *segment receives its segment.
bool decode_macroblock(Frame& f, Planes& pl, BoolDecoder& tokens, int mb_x, int mb_y, uint8_t* ws,
                       uint8_t* left_modes, uint8_t* left_nz, int* segment, bool* is4x4_out) {
    // Two streams advance side by side: modes come from the first partition, coefficients from the
    // row's token partition. The left_ arrays carry context along the row, and the top_ entries of
    // this column are replaced for the row below.
    BoolDecoder& br = f.br;
    int s = 0;
    // A two-level tree: the first bit picks the pair 0-1 or 2-3, the second picks within it. Bits
    // 1 then 0 give segment 2. Without a map the segment is 0.
    if (f.update_map) s = !br.bit(f.seg_probs[0]) ? br.bit(f.seg_probs[1]) : 2 + br.bit(f.seg_probs[2]);
    *segment = s;
    const bool skip = f.use_skip ? br.bit(f.skip_p) : false;
    uint8_t* top_modes = &pl.top_modes[size_t(mb_x) * 4];
    uint8_t* top_nz = &pl.top_nz[size_t(mb_x) * 9];
    const bool is4x4 = !br.bit(145);
    *is4x4_out = is4x4;
    uint8_t modes[16];
    int ymode = 0;
    if (!is4x4) {
        ymode = br.bit(156) ? (br.bit(128) ? TM_PRED : H_PRED) : (br.bit(163) ? V_PRED : DC_PRED);
        // The 16x16 mode number is stored as if the border blocks had it, because neighbouring 4x4
        // blocks use it as context for their own modes.
        std::memset(top_modes, ymode, 4);
        std::memset(left_modes, ymode, 4);
    } else {
        for (int y = 0; y < 4; y++) {
            // m is the mode to the left and top_modes[x] the mode above. Both are replaced as
            // blocks are decoded, so the next block and the next row see this macroblock's own
            // modes.
            int m = left_modes[y];
            for (int x = 0; x < 4; x++) {
                const uint8_t* prob = BMODE_PROBS[top_modes[x]][m];
                // Positive tree entries are the next node, others a negated mode. The first step
                // is outside the loop because the root is node 0, which the loop condition would
                // take for a leaf.
                int i = BMODE_TREE[br.bit(prob[0])];
                while (i > 0) i = BMODE_TREE[2 * i + br.bit(prob[i])];
                m = -i;
                top_modes[x] = uint8_t(m);
                modes[y * 4 + x] = uint8_t(m);
            }
            left_modes[y] = uint8_t(m);
        }
    }
    const int uvmode = !br.bit(142) ? DC_PRED : !br.bit(114) ? V_PRED : br.bit(183) ? TM_PRED : H_PRED;

    int16_t coeffs[25 * 16];
    // Needed for skipped macroblocks too: reconstruction still adds the DC of every block, which
    // must then be zero.
    std::memset(coeffs, 0, sizeof coeffs);
    // Inner edges are filtered when a luma or chroma block has a coefficient; the Y2 block counts
    // only through the DC values it hands to the luma blocks, as in the reference decoder's planes.
    bool nonzero = false;
    // Blocks with a token past their first position take the full transform; the others only add
    // their DC (an iDCT of a DC alone gives the same).
    bool has_ac[24] = {};
    const int* dq = f.seg[s].dq;
    if (!skip) {
        int first = 0;
        const uint8_t (*yprobs)[3][11] = f.probs[3];
        if (!is4x4) {
            int16_t dc[16] = {};
            // 0, 1 or 2: how many of the two neighbours had a coefficient. A 4x4 macroblock has no
            // Y2 block and leaves flag 8 alone, so the flag may come from further away than the
            // adjacent macroblock.
            const int ctx = top_nz[8] + left_nz[8];
            const int n = read_block(tokens, f.probs[1], ctx, dq[2], dq[3], 0, dc);
            top_nz[8] = left_nz[8] = n > 0;
            // Writes one value into position 0 of each luma block. Their tokens then start at
            // position 1 and use another probability set.
            iwht(dc, coeffs);
            first = 1;
            yprobs = f.probs[0];
        }
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                int16_t* c = coeffs + (y * 4 + x) * 16;
                const int n = read_block(tokens, yprobs, top_nz[x] + left_nz[y], dq[0], dq[1], first, c);
                // n is one past the last coded position. With first = 1 and a last coefficient at
                // position 3, n is 4 and the flag is set; the DC from Y2 does not count here.
                top_nz[x] = left_nz[y] = n > first;
                has_ac[y * 4 + x] = n > 1;
                if (n > 1 || c[0] != 0) nonzero = true;
            }
        for (int ch = 0; ch < 2; ch++)
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 2; x++) {
                    int16_t* c = coeffs + (16 + ch * 4 + y * 2 + x) * 16;
                    uint8_t& t = top_nz[4 + ch * 2 + x];
                    uint8_t& l = left_nz[4 + ch * 2 + y];
                    const int n = read_block(tokens, f.probs[2], t + l, dq[4], dq[5], 0, c);
                    t = l = n > 0;
                    has_ac[16 + ch * 4 + y * 2 + x] = n > 1;
                    if (n > 1 || c[0] != 0) nonzero = true;
                }
    } else {
        // Skipped macroblocks count as empty for their neighbours. Flag 8 is cleared just for the
        // kinds that own a Y2 block, in step with encode_residuals.
        std::memset(top_nz, 0, 8);
        std::memset(left_nz, 0, 8);
        if (!is4x4) top_nz[8] = left_nz[8] = 0;
    }

    // Borders of the work area.
    load_borders(ws, mb_x, mb_y, f.mb_w, pl.ytop.data(), pl.utop.data(), pl.vtop.data());
    uint8_t* yd = ws + Y_OFF;
    uint8_t* ud = ws + U_OFF;
    uint8_t* vd = ws + V_OFF;

    auto add = [&](int k, uint8_t* dst) {
        if (has_ac[k]) idct_add(coeffs + k * 16, dst);
        else add_dc(coeffs[k * 16], dst);
    };
    if (is4x4) {
        // Prediction and residual must alternate, since a block is predicted from the finished
        // pixels of the blocks before it. Block 6 sits in row 1, column 2, at 4 * BPS + 8.
        for (int k = 0; k < 16; k++) {
            uint8_t* dst = yd + (k >> 2) * 4 * BPS + (k & 3) * 4;
            predict_4x4(dst, modes[k]);
            add(k, dst);
        }
    } else {
        // Here the whole square is predicted from the borders first. The two flags tell the
        // predictor which borders lie inside the picture.
        predict_luma16(yd, ymode, mb_y > 0, mb_x > 0);
        for (int k = 0; k < 16; k++) add(k, yd + (k >> 2) * 4 * BPS + (k & 3) * 4);
    }
    predict_chroma8(ud, uvmode, mb_y > 0, mb_x > 0);
    predict_chroma8(vd, uvmode, mb_y > 0, mb_x > 0);
    for (int k = 0; k < 4; k++) {
        add(16 + k, ud + (k >> 1) * 4 * BPS + (k & 1) * 4);
        add(20 + k, vd + (k >> 1) * 4 * BPS + (k & 1) * 4);
    }

    // Into the planes, and the unfiltered bottom rows for the row below.
    for (int j = 0; j < 16; j++)
        std::memcpy(&pl.y[size_t(EXTRA_Y + j) * size_t(pl.ys) + size_t(mb_x) * 16], yd + j * BPS, 16);
    for (int j = 0; j < 8; j++) {
        std::memcpy(&pl.u[size_t(EXTRA_C + j) * size_t(pl.cs) + size_t(mb_x) * 8], ud + j * BPS, 8);
        std::memcpy(&pl.v[size_t(EXTRA_C + j) * size_t(pl.cs) + size_t(mb_x) * 8], vd + j * BPS, 8);
    }
    std::memcpy(&pl.ytop[size_t(mb_x) * 16], yd + 15 * BPS, 16);
    std::memcpy(&pl.utop[size_t(mb_x) * 8], ud + 7 * BPS, 8);
    std::memcpy(&pl.vtop[size_t(mb_x) * 8], vd + 7 * BPS, 8);
    // A 4x4 macroblock has its inner edges filtered even without coefficients.
    return is4x4 || nonzero;
}

}  // namespace

}  // namespace zem::webp

namespace zem::vp8 {

namespace {

// v >> 6 within 0..16383, else 0 or 255; written as a clamp so that it needs no branch.
inline uint8_t clip_rgb(int v) { return uint8_t(std::clamp(v, 0, 16383) >> 6); }

// The products of the colour conversion by sample value, computed once.
struct ColourTables {
    // Products with 6 fractional bits and the offsets folded in. For grey, v = 128 gives vr =
    // 13074 - 14234 = -1160. Luma 16 then yields (1192 - 1160) >> 6 = 0 and luma 235 yields (17512
    // - 1160) >> 6 = 255.
    int y[256], vr[256], ug[256], vg[256], ub[256];
    ColourTables() {
        for (int i = 0; i < 256; i++) {
            y[i] = (i * 19077) >> 8;
            vr[i] = ((i * 26149) >> 8) - 14234;
            ug[i] = (i * 6419) >> 8;
            vg[i] = ((i * 13320) >> 8) - 8708;
            ub[i] = ((i * 33050) >> 8) - 17685;
        }
    }
};
const ColourTables COLOUR;

// The top byte stays zero, so callers can OR in the alpha they keep.
inline uint32_t rgb(int y, int u, int v) {
    const int yy = COLOUR.y[y];
    const uint32_t r = clip_rgb(yy + COLOUR.vr[v]);
    const uint32_t g = clip_rgb(yy - COLOUR.ug[u] - COLOUR.vg[v]);
    const uint32_t b = clip_rgb(yy + COLOUR.ub[u]);
    return r << 16 | g << 8 | b;
}

}  // namespace

// One output row from its luma row and the near and far chroma rows (U and V packed together).
void emit_row_portable(const uint8_t* y, const uint8_t* nu, const uint8_t* nv, const uint8_t* fu,
                       const uint8_t* fv, int width, uint32_t* out) {
    auto put = [&](int x, uint32_t uv) {
        out[x] = (out[x] & 0xFF000000u) | rgb(y[x], int(uv & 0xFF), int((uv >> 16) & 0xFF));
    };
    // U sits in bits 0-15 and V in bits 16-31, so one addition serves both. The largest lane sum
    // is 8 * 255 + 8 = 2048, which cannot carry from U into V; bits that shifts push down from V
    // are masked off in put.
    uint32_t n0 = uint32_t(nu[0]) | uint32_t(nv[0]) << 16;
    uint32_t f0 = uint32_t(fu[0]) | uint32_t(fv[0]) << 16;
    put(0, (3 * n0 + f0 + 0x00020002u) >> 2);
    // Pixels between two chroma columns come in pairs. Width 5 has 2 pairs after the first pixel;
    // width 6 has the same 2 and one pixel left over at the end.
    const int pairs = (width - 1) >> 1;
    for (int x = 1; x <= pairs; x++) {
        const uint32_t n1 = uint32_t(nu[x]) | uint32_t(nv[x]) << 16;
        const uint32_t f1 = uint32_t(fu[x]) | uint32_t(fv[x]) << 16;
        const uint32_t avg = n0 + n1 + f0 + f1 + 0x00080008u;
        // Two halving steps give weights 9, 3, 3 and 1 out of 16. With n0 = 100 and the rest 20,
        // avg is 168, d12 is 248 >> 3 = 31 and the pixel (31 + 100) >> 1 = 65.
        const uint32_t d12 = (avg + 2 * (n1 + f0)) >> 3;
        const uint32_t d03 = (avg + 2 * (n0 + f1)) >> 3;
        put(2 * x - 1, (d12 + n0) >> 1);
        put(2 * x, (d03 + n1) >> 1);
        n0 = n1;
        f0 = f1;
    }
    // With an even width the last pixel has no chroma column to its right, so it mixes just near
    // and far, as the first pixel does.
    if (!(width & 1)) put(width - 1, (3 * n0 + f0 + 0x00020002u) >> 2);
}

#if ZEM_VP8_SSE2
namespace {

// 16-bit lanes of the bytes at p (8 of them).
inline __m128i widen8(const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// The chroma of one output row, pixel by pixel, from the near and far chroma rows.
void upsample(const uint8_t* n, const uint8_t* f, int width, uint8_t* out) {
    out[0] = uint8_t((3 * n[0] + f[0] + 2) >> 2);
    const int pairs = (width - 1) >> 1;
    int x = 1;
    const __m128i eight = _mm_set1_epi16(8);
    // Eight pairs at a time. The highest index read is x + 7, at most pairs, which is the last
    // chroma column. For width 17 one step writes pixels 1 to 16.
    for (; x + 7 <= pairs; x += 8) {
        const __m128i n0 = widen8(n + x - 1), n1 = widen8(n + x), f0 = widen8(f + x - 1), f1 = widen8(f + x);
        const __m128i avg = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(n0, n1), _mm_add_epi16(f0, f1)), eight);
        const __m128i d12 = _mm_srli_epi16(_mm_add_epi16(avg, _mm_slli_epi16(_mm_add_epi16(n1, f0), 1)), 3);
        const __m128i d03 = _mm_srli_epi16(_mm_add_epi16(avg, _mm_slli_epi16(_mm_add_epi16(n0, f1), 1)), 3);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(d12, n0), 1);   // pixels 2x - 1
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(d03, n1), 1);  // pixels 2x
        const __m128i both = _mm_packus_epi16(_mm_unpacklo_epi16(odd, even), _mm_unpackhi_epi16(odd, even));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x - 1), both);
    }
    // The remaining pairs, with the same sums and roundings as the vector loop, so the result does
    // not depend on where that loop stopped.
    for (; x <= pairs; x++) {
        const int n0 = n[x - 1], n1 = n[x], f0 = f[x - 1], f1 = f[x];
        const int avg = n0 + n1 + f0 + f1 + 8;
        out[2 * x - 1] = uint8_t((((avg + 2 * (n1 + f0)) >> 3) + n0) >> 1);
        out[2 * x] = uint8_t((((avg + 2 * (n0 + f1)) >> 3) + n1) >> 1);
    }
    if (!(width & 1)) out[width - 1] = uint8_t((3 * n[pairs] + f[pairs] + 2) >> 2);
}

// Eight pixels' red, green and blue from 16-bit lanes of y, u and v, as the tables compute them.
inline void convert8(__m128i y, __m128i u, __m128i v, __m128i& r, __m128i& g, __m128i& b) {
    // (x << 8) * k >> 16 equals the tables' x * k >> 8. The multiply must be the unsigned one,
    // because 33050 does not fit a signed 16-bit lane; the cast just carries its bits.
    auto scale = [](__m128i x, int k) { return _mm_mulhi_epu16(_mm_slli_epi16(x, 8), _mm_set1_epi16(int16_t(k))); };
    const __m128i yy = scale(y, 19077);
    // The saturating subtraction stops at 0, which is the lower clamp. The upper one is left to
    // the caller's pack to bytes. The sums peak at 19002 + 32920, still within 16 bits.
    r = _mm_srli_epi16(_mm_subs_epu16(_mm_add_epi16(yy, scale(v, 26149)), _mm_set1_epi16(14234)), 6);
    // 8708 goes in first to keep the lanes from going below zero: the U term is at most 6393. The
    // V term is then subtracted with saturation.
    g = _mm_add_epi16(yy, _mm_set1_epi16(8708));
    g = _mm_srli_epi16(_mm_subs_epu16(_mm_sub_epi16(g, scale(u, 6419)), scale(v, 13320)), 6);
    b = _mm_srli_epi16(_mm_subs_epu16(_mm_add_epi16(yy, scale(u, 33050)), _mm_set1_epi16(17685)), 6);
}

}  // namespace

void emit_row_sse2(const uint8_t* y, const uint8_t* nu, const uint8_t* nv, const uint8_t* fu, const uint8_t* fv,
                   int width, uint32_t* out) {
    // Upsampled chroma (a frame is at most 16383 pixels wide); vector steps may write up to 15
    // bytes past the row.
    uint8_t us[16384 + 32], vs[16384 + 32];
    upsample(nu, fu, width, us);
    upsample(nv, fv, width, vs);
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        const __m128i u8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(us + x));
        const __m128i v8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vs + x));
        __m128i r0, g0, b0, r1, g1, b1;
        convert8(_mm_unpacklo_epi8(y8, zero), _mm_unpacklo_epi8(u8, zero), _mm_unpacklo_epi8(v8, zero), r0, g0, b0);
        convert8(_mm_unpackhi_epi8(y8, zero), _mm_unpackhi_epi8(u8, zero), _mm_unpackhi_epi8(v8, zero), r1, g1, b1);
        const __m128i r = _mm_packus_epi16(r0, r1), g = _mm_packus_epi16(g0, g1), b = _mm_packus_epi16(b0, b1);
        // Interleaved to B, G, R, 0 in memory, which is 0x00RRGGBB in a little-endian word.
        const __m128i bg_lo = _mm_unpacklo_epi8(b, g), bg_hi = _mm_unpackhi_epi8(b, g);
        const __m128i r_lo = _mm_unpacklo_epi8(r, zero), r_hi = _mm_unpackhi_epi8(r, zero);
        const __m128i px[4] = {_mm_unpacklo_epi16(bg_lo, r_lo), _mm_unpackhi_epi16(bg_lo, r_lo),
                               _mm_unpacklo_epi16(bg_hi, r_hi), _mm_unpackhi_epi16(bg_hi, r_hi)};
        __m128i* o = reinterpret_cast<__m128i*>(out + x);
        for (int k = 0; k < 4; k++)
            _mm_storeu_si128(o + k, _mm_or_si128(px[k], _mm_and_si128(_mm_loadu_si128(o + k), alpha)));
    }
    // The tail goes through the tables, which give the same values as convert8.
    for (; x < width; x++) out[x] = (out[x] & 0xFF000000u) | rgb(y[x], us[x], vs[x]);
}
#endif

void emit_row(const uint8_t* y, const uint8_t* nu, const uint8_t* nv, const uint8_t* fu, const uint8_t* fv, int width,
              uint32_t* out) {
#if ZEM_VP8_SSE2
    emit_row_sse2(y, nu, nv, fu, fv, width, out);
#else
    emit_row_portable(y, nu, nv, fu, fv, width, out);
#endif
}

}  // namespace zem::vp8

namespace zem::webp {

// pixels must hold width * height words with their alpha already set. Rows are written as decoding
// proceeds, so after a false return the upper part of the picture may already have changed.
bool decode_lossy(const uint8_t* data, size_t size, uint32_t* pixels, int32_t width, int32_t height) {
    if (width < 1 || height < 1) return false;
    Frame f;
    f.width = width;
    f.height = height;
    f.mb_w = (width + 15) >> 4;
    f.mb_h = (height + 15) >> 4;
    if (!parse_header(f, data, size)) return false;

    Planes pl;
    pl.ys = f.mb_w * 16;
    pl.cs = f.mb_w * 8;
    pl.y.assign(size_t(pl.ys) * (EXTRA_Y + 16), 0);
    pl.u.assign(size_t(pl.cs) * (EXTRA_C + 8), 0);
    pl.v.assign(size_t(pl.cs) * (EXTRA_C + 8), 0);
    pl.ytop.assign(size_t(pl.ys), 0);
    pl.utop.assign(size_t(pl.cs), 0);
    pl.vtop.assign(size_t(pl.cs), 0);
    // Zero also stands for the neighbours above the picture: mode 0 and no coefficients.
    pl.top_modes.assign(size_t(f.mb_w) * 4, 0);
    pl.top_nz.assign(size_t(f.mb_w) * 9, 0);
    pl.finfo.resize(size_t(f.mb_w));
    // Kept from one macroblock to the next, since the left border comes from the pixels the
    // previous one left there.
    alignas(16) uint8_t ws[WORK_SIZE];
    std::memset(ws, 0, sizeof ws);
    const int chroma_h = (height + 1) >> 1;
    int next_out = 0;

    for (int mb_y = 0; mb_y < f.mb_h; mb_y++) {
        // With 4 partitions, macroblock row 6 reads partition 2. The encoder deals rows out the
        // same way.
        BoolDecoder& tokens = f.parts[mb_y & (f.num_parts - 1)];
        uint8_t left_modes[4] = {0, 0, 0, 0}, left_nz[9] = {};
        for (int mb_x = 0; mb_x < f.mb_w; mb_x++) {
            int s;
            bool is4x4;
            const bool inner = decode_macroblock(f, pl, tokens, mb_x, mb_y, ws, left_modes, left_nz, &s, &is4x4);
            Planes::FilterInfo& fi = pl.finfo[size_t(mb_x)];
            fi.limit = f.seg[s].limit[is4x4];
            fi.ilevel = f.seg[s].ilevel[is4x4];
            fi.hev = f.seg[s].hev[is4x4];
            fi.inner = inner;
        }
        // Tested before the row is filtered or sent out, so a row decoded from exhausted data does
        // not reach pixels.
        if (f.br.eof || tokens.eof) return false;

        // A frame level of 0 turns filtering off whatever the segments say.
        if (f.level > 0) {
            // From left to right, because filtering a left edge also changes pixels of the
            // macroblock before it.
            for (int mb_x = 0; mb_x < f.mb_w; mb_x++) {
                const Planes::FilterInfo& fi = pl.finfo[size_t(mb_x)];
                if (fi.limit == 0) continue;
                uint8_t* y = &pl.y[size_t(EXTRA_Y) * size_t(pl.ys) + size_t(mb_x) * 16];
                if (f.simple) {
                    // The simple filter works on luma alone. Edges on the picture border are left
                    // out by the two position flags.
                    filter_simple_mb(y, pl.ys, fi.limit, mb_x > 0, mb_y > 0, fi.inner);
                } else {
                    uint8_t* u = &pl.u[size_t(EXTRA_C) * size_t(pl.cs) + size_t(mb_x) * 8];
                    uint8_t* v = &pl.v[size_t(EXTRA_C) * size_t(pl.cs) + size_t(mb_x) * 8];
                    filter_normal_mb(y, u, v, pl.ys, pl.cs, fi.limit, fi.ilevel, fi.hev, mb_x > 0, mb_y > 0,
                                     fi.inner);
                }
            }
        }

        // Rows past 16 * mb_y + 8 still change when the next row's top edge is filtered.
        const bool last = mb_y == f.mb_h - 1;
        // Chroma sets this bound. The normal filter can change three rows above an edge, so chroma
        // rows from 8 * mb_y + 5 are not final, and luma row 16 * mb_y + 9 would need that one.
        const int upto = last ? height - 1 : std::min(16 * mb_y + 8, height - 1);
        // The picture rows found at the start of the buffers; negative for the first macroblock
        // row. For mb_y = 1, ybase is 8 and picture row 9 is buffer row 1.
        const int ybase = 16 * mb_y - EXTRA_Y, cbase = 8 * mb_y - EXTRA_C;
        for (; next_out <= upto; next_out++) {
            const int yy = next_out;
            // Chroma has half the rows, so an output row lies between two of them. Row 5 has near
            // 2 and far 3, row 6 near 3 and far 2. At the top and bottom of the picture the near
            // row is used twice.
            const int near = yy >> 1;
            int far = (yy & 1) ? near + 1 : near - 1;
            if (yy == 0 || far >= chroma_h) far = near;
            const size_t nr = size_t(near - cbase) * size_t(pl.cs), fr = size_t(far - cbase) * size_t(pl.cs);
            emit_row(&pl.y[size_t(yy - ybase) * size_t(pl.ys)], &pl.u[nr], &pl.v[nr], &pl.u[fr], &pl.v[fr],
                     width, pixels + size_t(yy) * size_t(width));
        }
        if (!last) {
            // Must follow the output, which still reads the rows overwritten here, and precede the
            // next macroblock row, whose top edge filter reaches up into them.
            std::memmove(pl.y.data(), &pl.y[size_t(16) * size_t(pl.ys)], size_t(EXTRA_Y) * size_t(pl.ys));
            std::memmove(pl.u.data(), &pl.u[size_t(8) * size_t(pl.cs)], size_t(EXTRA_C) * size_t(pl.cs));
            std::memmove(pl.v.data(), &pl.v[size_t(8) * size_t(pl.cs)], size_t(EXTRA_C) * size_t(pl.cs));
        }
    }
    return true;
}

}  // namespace zem::webp
