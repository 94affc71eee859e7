// The lossy encoder: ARGB pixels into one VP8 key frame. An analysis pass sorts macroblocks into
// up to four segments by how much quantisation would show; a first token pass codes every
// macroblock with rate-distortion choices under the default token probabilities and counts the
// bits; the header then carries probabilities adapted to those counts, and a second pass
// re-reads the first pass's tokens and writes them again with the adapted probabilities.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/vp8_common.hpp"
#include "imaging/webp.hpp"

namespace zem::webp {

using namespace vp8;

namespace {

// --- boolean encoder ------------------------------------------------------------------------

// What a bit costs in 1/256 bits, by the probability of its value out of 256 (0 never occurs):
// 256 times its information, from the top bits of the probability.
struct BitCosts {
    // c is the exponent of a, and the rest is taken as a straight line, exact at powers of two and
    // slightly high between them. a = 256 costs 0, a = 128 costs 2304 - 1792 - 256 = 256, one bit,
    // and a = 1 costs 2048, eight bits.
    uint16_t of[257];
    constexpr BitCosts() : of() {
        for (int a = 1; a <= 256; a++) {
            int c = 0;
            while ((a >> (c + 1)) != 0) c++;
            of[a] = uint16_t(2304 - 256 * c - (a << (8 - c)));
        }
    }
};
constexpr BitCosts BIT_COSTS;

// prob is the chance of a 0 bit out of 256, so a 1 bit is looked up under the remainder.
inline int bit_cost(int bit, int prob) { return BIT_COSTS.of[bit ? 256 - prob : prob]; }

// An arithmetic coder: low is the bottom of the current interval and range its width, kept at 128
// to 255 between calls. count tells when a byte is ready. In cost mode put just adds to cost;
// put_byte and flush need a real output.
struct BoolEncoder {
    std::vector<uint8_t>* out = nullptr;  // null: cost mode
    uint32_t low = 0;
    uint32_t range = 255;
    int count = -8;
    uint64_t cost = 0;

    void put_byte(uint32_t v) {
        // Bit 8 is a carry into bytes already written. It ripples through trailing FF bytes: 12 FF
        // followed by hex 134 becomes 13 00 34.
        if (v > 255) {
            size_t i = out->size();
            while (i > 0 && (*out)[i - 1] == 0xFF) (*out)[--i] = 0;
            if (i > 0) (*out)[i - 1]++;
        }
        out->push_back(uint8_t(v));
    }
    int put(int bit, int prob) {
        if (!out) {
            cost += uint64_t(bit_cost(bit, prob));
            return bit;
        }
        // split lies between 1 and range - 1, so both outcomes keep a non-empty interval and range
        // cannot become 0, for which __builtin_clz is undefined. With range 255 and prob 128 it is
        // 1 + 127 = 128.
        const uint32_t split = 1 + (((range - 1) * uint32_t(prob)) >> 8);
        if (bit) {
            low += split;
            range -= split;
        } else {
            range = split;
        }
        // Shifts the top bit of range back to bit 7. A range of 40 has its top bit at 5, so both
        // values move by 2 and range becomes 160.
        const int shift = 7 - (31 - __builtin_clz(range));
        range <<= shift;
        low <<= shift;
        count += shift;
        // A full byte, possibly with a carry above it, is taken off the top of low. At most 7 bits
        // are added per call, so one byte at a time is enough.
        if (count > 0) {
            const uint32_t byte = low >> (count + 8);
            put_byte(byte);
            low -= byte << (count + 8);
            count -= 8;
        }
        return bit;
    }
    // Highest bit first, at even odds.
    void literal(uint32_t v, int n) {
        while (n-- > 0) put(int(v >> n & 1), 128);
    }
    // Zero takes a single bit. Otherwise a 1, the magnitude in n bits and the sign follow: -2 in 4
    // bits is 1, 0010, 1.
    void signed_field(int v, int n) {
        put(v != 0, 128);
        if (v == 0) return;
        literal(uint32_t(v < 0 ? -v : v), n);
        put(v < 0, 128);
    }
    // Call once, after the last bit, or the bits still in low are lost. count is between -8 and 0
    // here, so the shift is valid. The upper byte goes through put_byte because it may still
    // carry.
    void flush() {
        const uint32_t v = low << (-count);
        put_byte(v >> 8);
        out->push_back(uint8_t(v & 0xFF));
    }
};

// Writes tokens through one probability table, optionally counting each token bit.
struct TokenWriter {
    BoolEncoder* enc;
    const Probas* probs;
    // Indexed by block type, band, context, tree node and bit value. Null in the second pass,
    // which has nothing left to count.
    uint32_t (*stats)[8][3][11][2] = nullptr;

    int put(int bit, int prob) { return enc->put(bit, prob); }
};


// Adds up what tokens would cost under the default probabilities without writing them: the rate
// of the mode decisions.
struct TokenCost {
    uint32_t cost = 0;

    int put(int bit, int prob) {
        cost += uint32_t(bit_cost(bit, prob));
        return bit;
    }
};

// Tree decisions go through here and are counted. Signs and the extra bits of large values have
// fixed probabilities and call put directly, since the header cannot adapt them.
inline int token_bit(TokenWriter& tw, int t, int b, int c, int i, int bit) {
    if (tw.stats) tw.stats[t][b][c][i][bit]++;
    return tw.put(bit, (*tw.probs)[t][b][c][i]);
}

// Uses the default table, the one the first pass writes with, so the estimates match that pass.
inline int token_bit(TokenCost& tc, int t, int b, int c, int i, int bit) {
    return tc.put(bit, COEFF_PROBS[t][b][c][i]);
}

// One block's levels (natural order) from position first to last.
template <class Tokens>
void encode_block_tokens(Tokens& tw, int type, int ctx, const int16_t* levels, int first, int last) {
    // last is the scan position of the last non-zero level, or lower than first for an empty
    // block, which costs one bit. The bits must follow the tree that read_block walks, as the
    // second pass reads them back with it.
    int n = first;
    int band = BANDS[n];
    if (!token_bit(tw, type, band, ctx, 0, last >= n)) return;
    while (n < 16) {
        const int c = levels[ZIGZAG[n]];
        const int v = c < 0 ? -c : c;
        // After a zero the next token carries no end-of-block bit: a block ends on a non-zero
        // level, so an end cannot follow. That is why the loop continues past the check at its
        // bottom.
        if (!token_bit(tw, type, band, ctx, 1, v != 0)) {
            ++n;
            band = BANDS[n];
            ctx = 0;
            continue;
        }
        if (!token_bit(tw, type, band, ctx, 2, v > 1)) {
            // The context of the next token: 0 after a zero, 1 after a magnitude of one, 2 after a
            // larger one.
            ctx = 1;
        } else {
            if (!token_bit(tw, type, band, ctx, 3, v > 4)) {
                // Values 2 to 4: one node splits off 2, the next separates 3 from 4.
                if (token_bit(tw, type, band, ctx, 4, v != 2)) token_bit(tw, type, band, ctx, 5, v == 4);
            } else if (v < 11) {  // categories 1 and 2
                // 5 and 6 take one extra bit, 7 to 10 two. For 9 the offset is 2, sent as 1 and 0.
                token_bit(tw, type, band, ctx, 6, 0);
                if (!token_bit(tw, type, band, ctx, 7, v >= 7)) {
                    tw.put(v - 5, 159);
                } else {
                    tw.put((v - 7) >> 1, 165);
                    tw.put((v - 7) & 1, 145);
                }
            } else {
                // The categories start at 3 + (8 << cat): 11, 19, 35 and 67. A value of 40 is
                // category 2 with an offset of 5, sent in five bits as 00101. The number of bits
                // is the length of the zero-terminated probability list.
                const int cat = v < 19 ? 0 : v < 35 ? 1 : v < 67 ? 2 : 3;
                token_bit(tw, type, band, ctx, 6, 1);
                token_bit(tw, type, band, ctx, 8, cat >> 1);
                token_bit(tw, type, band, ctx, 9 + (cat >> 1), cat & 1);
                const int extra = v - (3 + (8 << cat));
                int bits = 0;
                while (CAT_PROBS[cat][bits]) bits++;
                for (int i = 0; i < bits; i++) tw.put(extra >> (bits - 1 - i) & 1, CAT_PROBS[cat][i]);
            }
            ctx = 2;
        }
        tw.put(c < 0, 128);
        ++n;
        // A full block needs no end bit.
        if (n == 16) return;
        band = BANDS[n];
        if (!token_bit(tw, type, band, ctx, 0, n <= last)) return;
    }
}

// --- state ----------------------------------------------------------------------------------

struct SegmentInfo {
    int index = 0;
    QEntry e[6];  // y1 dc, y1 ac, y2 dc, y2 ac, uv dc, uv ac
    // Weights of rate against distortion: lambda for whole-macroblock choices, lambda4 within a
    // 4x4 block.
    int lambda = 1, lambda4 = 1;
    int filter = 0;
    int max_y2 = 0;
};

// Kept for the whole frame, because the macroblock headers are written after the first token pass
// has settled the modes.
struct Record {
    // A 16x16 macroblock repeats its mode in all 16 places, so that neighbours can read context
    // without asking for the kind.
    uint8_t modes[16];
    uint8_t ymode;    // 0-3 the 16x16 mode, 4 for 4x4
    uint8_t uvmode;   // plus 16 when skipped
    uint8_t segment;  // susceptibility during analysis
};

// The coded form of a macroblock: levels (natural order), dequantised coefficients, last
// non-zero scan positions; blocks 0-15 luma, 16-19 U, 20-23 V, 24 Y2.
struct Coded {
    int16_t levels[25][16];
    int16_t coeffs[25][16];
    // -1 for an empty block.
    int last[25];
};

struct Encoder {
    // The caller's pixels, which must stay in place for the whole call; macroblocks are imported
    // from them twice, for analysis and for coding.
    const uint32_t* src;
    int width, height, mb_w, mb_h;
    std::vector<uint8_t> ytop, utop, vtop;  // bottom rows of the macroblock row above
    std::vector<uint8_t> top_nz;            // 9 per column
    std::vector<Record> rec;
    SegmentInfo seg[4];
    int num_segments = 1;
    uint8_t tree_probs[3] = {255, 255, 255};
    int uv_ac_delta = 0;
    // By mode above * 10 + mode left, then by the mode coded, in 1/256 bits.
    uint16_t mode_cost4[100][10];
    // What mode headers may use per macroblock on average, and what they have used so far, both in
    // 1/256 bits.
    int64_t budget = 0, spent = 0;
    bool diffusion = false;
    // Rounding errors of chroma DC values on their way to macroblocks further down and to the
    // right.
    std::vector<int> top_err;  // 4 per column: U T0 T1, V T0 T1
    int left_err[4];           // U L0 L1, V L0 L1
    int new_err[2][3];
    alignas(16) uint8_t ws[WORK_SIZE];   // prediction and reconstruction, with borders
    alignas(16) uint8_t srcw[WORK_SIZE]; // the imported source at the same offsets
};

// Header cost by mode number, in 1/256 bits like the token costs they are added to.
const int FIXED_COST16[4] = {658, 912, 866, 912};
const int FIXED_COST_UV[4] = {218, 980, 598, 640};
constexpr int COST_4X4 = 210;
// Rounding offsets in 1/256 of a step, in the order of SegmentInfo::e. 128 would round to nearest;
// these lower values favour the smaller level, which is cheaper to code.
const int BIAS[6] = {96, 110, 96, 108, 110, 115};

// The same layout that decode_macroblock uses: block 6 is row 1, column 2, at 4 * BPS + 8 from the
// start of luma.
inline int block_offset(int k) { return Y_OFF + (k >> 2) * 4 * BPS + (k & 3) * 4; }
inline int chroma_offset(int k) {  // k: 0-3 U, 4-7 V
    return (k < 4 ? U_OFF : V_OFF) + ((k & 3) >> 1) * 4 * BPS + (k & 1) * 4;
}

// --- import and borders ----------------------------------------------------------------------

void import_macroblock(Encoder& e, int x, int y) {
    // Converts one macroblock to Y, U and V in srcw. Beyond the right and bottom edges the last
    // column and row are repeated, so that partial macroblocks are filled.
    const int W = e.width, H = e.height;
    auto luma = [](uint32_t p) {
        const int R = int(p >> 16 & 255), G = int(p >> 8 & 255), B = int(p & 255);
        // Black gives 16, and white 15442434 >> 16 = 235, so no clipping is needed.
        return uint8_t((16839 * R + 33059 * G + 6420 * B + 1081344) >> 16);
    };
    // U and V of the 2x2 pixels a, b (one row) and c, d (the next).
    auto chroma = [&](int i, int j, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        const int R = int((a >> 16 & 255) + (b >> 16 & 255) + (c >> 16 & 255) + (d >> 16 & 255));
        const int G = int((a >> 8 & 255) + (b >> 8 & 255) + (c >> 8 & 255) + (d >> 8 & 255));
        const int B = int((a & 255) + (b & 255) + (c & 255) + (d & 255));
        // The sums cover four pixels, hence a shift of 18 instead of 16. The three weights cancel
        // for grey, leaving 33685504 >> 18 = 128.
        e.srcw[U_OFF + i * BPS + j] = clip8((28800 * B - 9719 * R - 19081 * G + 33685504) >> 18);
        e.srcw[V_OFF + i * BPS + j] = clip8((28800 * R - 24116 * G - 4684 * B + 33685504) >> 18);
    };
    uint8_t* yd = e.srcw + Y_OFF;
    if (16 * x + 16 <= W && 16 * y + 16 <= H) {
        // Inside the picture: rows read straight, no edge to repeat.
        const uint32_t* top = e.src + size_t(16 * y) * size_t(W) + size_t(16 * x);
        for (int i = 0; i < 16; i++) {
            const uint32_t* row = top + size_t(i) * size_t(W);
            for (int j = 0; j < 16; j++) yd[i * BPS + j] = luma(row[j]);
        }
        for (int i = 0; i < 8; i++) {
            const uint32_t* r0 = top + size_t(2 * i) * size_t(W);
            const uint32_t* r1 = r0 + W;
            for (int j = 0; j < 8; j++) chroma(i, j, r0[2 * j], r0[2 * j + 1], r1[2 * j], r1[2 * j + 1]);
        }
        return;
    }
    auto px = [&](int r, int c) { return e.src[size_t(std::min(r, H - 1)) * size_t(W) + size_t(std::min(c, W - 1))]; };
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < 16; j++) yd[i * BPS + j] = luma(px(16 * y + i, 16 * x + j));
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            const int r0 = std::min(16 * y + 2 * i, H - 1), c0 = std::min(16 * x + 2 * j, W - 1);
            // At an odd edge the second row or column falls back on the first. With H = 5, the
            // pair starting at row 4 is row 4 twice.
            const int r1 = std::min(r0 + 1, H - 1), c1 = std::min(c0 + 1, W - 1);
            chroma(i, j, px(r0, c0), px(r0, c1), px(r1, c0), px(r1, c1));
        }
}

// Borders exactly as the decoder loads them: the left column from the previous macroblock still
// in the work area, the row above from the saved bottom rows.
void load_borders(Encoder& e, int x, int y) {
    vp8::load_borders(e.ws, x, y, e.mb_w, e.ytop.data(), e.utop.data(), e.vtop.data());
}

// Call when the work area holds the macroblock's final pixels; a saved trial would make later
// predictions differ from the decoder's.
void save_top(Encoder& e, int x) {
    std::memcpy(&e.ytop[size_t(x) * 16], e.ws + Y_OFF + 15 * BPS, 16);
    std::memcpy(&e.utop[size_t(x) * 8], e.ws + U_OFF + 7 * BPS, 8);
    std::memcpy(&e.vtop[size_t(x) * 8], e.ws + V_OFF + 7 * BPS, 8);
}

// --- analysis --------------------------------------------------------------------------------

int dct_histogram_alpha(const uint8_t* src, const uint8_t* pred, const int* offsets, int n) {
    // Measures how hard the residual is: the highest occupied bin of coefficient magnitudes,
    // relative to the tallest bin. A last bin of 20 with 200 entries in the tallest gives 20 * 510
    // / 200 = 51; a flat residual piles up in bin 0 and gives 0.
    int bins[32] = {};
    for (int b = 0; b < n; b++) {
        int16_t out[16];
        fdct(src + offsets[b], pred + offsets[b], out);
        for (int16_t c : out) bins[std::min((c < 0 ? -c : c) >> 3, 31)]++;
    }
    int m = 0, k = 0;
    for (int i = 0; i < 32; i++) {
        if (bins[i] > m) m = bins[i];
        if (bins[i]) k = i;
    }
    return m > 1 ? k * 510 / m : 0;
}

// Scores one macroblock and returns its chroma measure, which the caller sums for the whole frame.
// It must run in raster order, because its predictions use the neighbours it saved earlier.
int analyse_macroblock(Encoder& e, int hist[256], int x, int y) {
    import_macroblock(e, x, y);
    load_borders(e, x, y);
    int yoff[16], coff[8];
    for (int k = 0; k < 16; k++) yoff[k] = block_offset(k);
    for (int k = 0; k < 8; k++) coff[k] = chroma_offset(k);
    int luma = 0, chroma = 0;
    // Two modes stand in for the full search, and the higher measure of the two counts.
    for (int mode : {DC_PRED, TM_PRED}) {
        predict_luma16(e.ws + Y_OFF, mode, y > 0, x > 0);
        luma = std::max(luma, dct_histogram_alpha(e.srcw, e.ws, yoff, 16));
        predict_chroma8(e.ws + U_OFF, mode, y > 0, x > 0);
        predict_chroma8(e.ws + V_OFF, mode, y > 0, x > 0);
        chroma = std::max(chroma, dct_histogram_alpha(e.srcw, e.ws, coff, 8));
    }
    // Luma weighs three times as much as chroma. With 40 and 20 this is 255 - 35 = 220. A smooth
    // macroblock scores high, and will get a finer quantiser. The floor of 0 keeps the value
    // within a byte and the histogram.
    const int susc = std::max(0, 255 - ((3 * luma + chroma + 2) >> 2));
    e.rec[size_t(y) * size_t(e.mb_w) + size_t(x)].segment = uint8_t(susc);
    hist[susc]++;
    // Later predictions in this pass see source neighbours.
    for (int j = 0; j < 16; j++) std::memcpy(e.ws + Y_OFF + j * BPS, e.srcw + Y_OFF + j * BPS, 16);
    for (int j = 0; j < 8; j++) {
        std::memcpy(e.ws + U_OFF + j * BPS, e.srcw + U_OFF + j * BPS, 8);
        std::memcpy(e.ws + V_OFF + j * BPS, e.srcw + V_OFF + j * BPS, 8);
    }
    save_top(e, x);
    return chroma;
}

// --- segments and quantisers -----------------------------------------------------------------

int log2_ratio(int64_t a, int64_t b) {
    // log2(a / b) in 1/4096, for a positive a not above b. Zero must be kept out by the caller, as
    // doubling would never bring it up to b.
    int r = 0;
    while (a < b) {
        a <<= 1;
        r -= 4096;
    }
    // d is now between 1 and 2 in 14 fractional bits. Squaring doubles its logarithm, so reaching
    // 2 means the next fraction bit is set; halving then brings it back into range.
    int64_t d = (a << 14) / b;
    for (int c = 2048; c >= 1; c >>= 1) {
        d = (d * d) >> 14;
        if (d >= 32768) {
            d >>= 1;
            r += c;
        }
    }
    return r;
}

// The probability of the first branch from its count: 3 against 1 gives (765 + 2) / 4 = 191. With
// no counts the answer is 255, and the floor of 1 avoids a probability of zero.
int count_prob(int a, int b) {
    if (a + b == 0) return 255;
    return std::max(1, (255 * a + (a + b) / 2) / (a + b));
}

// Groups macroblocks by susceptibility and derives the settings of each group. It needs the
// complete histogram, and at the end turns the segment field of the records from a susceptibility
// into a segment number.
void setup_segments(Encoder& e, const int hist[256], int quality, int64_t chroma_sum) {
    // Clustering of v = susceptibility + 1 into four centres.
    int lo = 0, hi = 0;
    // v starts at 1, so lo = 0 can mean that nothing has been found yet.
    for (int v = 1; v <= 256; v++)
        if (hist[v - 1]) {
            if (!lo) lo = v;
            hi = v;
        }
    int centre[4], map[257] = {};
    // Centres start at 1/8, 3/8, 5/8 and 7/8 of the occupied range: for 1 to 201 they are 26, 76,
    // 126 and 176.
    for (int k = 1; k <= 4; k++) centre[k - 1] = lo + (hi - lo) * (2 * k - 1) / 8;
    int average = 0;
    for (int round = 0; round < 6; round++) {
        int64_t acc[4] = {}, members[4] = {};
        int n = 0;
        // Centres are in ascending order and v rises, so the nearest centre can only move forward.
        // Comparing the sum of two centres with 2 * v tests the midpoint without a division.
        for (int v = lo; v <= hi; v++) {
            while (n < 3 && centre[n] + centre[n + 1] < 2 * v) n++;
            map[v] = n;
            acc[n] += int64_t(hist[v - 1]) * v;
            members[n] += hist[v - 1];
        }
        int64_t displaced = 0, weighted = 0, total = 0;
        for (int k = 0; k < 4; k++) {
            // An empty group keeps its centre, which also avoids a division by zero.
            if (!members[k]) continue;
            const int c = int((acc[k] + members[k] / 2) / members[k]);
            displaced += std::abs(centre[k] - c);
            centre[k] = c;
            weighted += int64_t(c) * members[k];
            total += members[k];
        }
        average = total ? int((weighted + total / 2) / total) : 0;
        // Stops once the centres have moved by less than 5 together, or after six rounds.
        if (displaced < 5) break;
    }
    // 1 when the outer centres coincide, because it is a divisor below.
    const int range = centre[3] - centre[0] ? centre[3] - centre[0] : 1;

    const int mbs = e.mb_w * e.mb_h;
    // Quality maps to x / s in two pieces that nearly meet: 74 / 150 = 0.493 and 25 / 50 = 0.5.
    // Quality 100 gives 1. Quality 0 has no logarithm and is treated apart.
    const int x = quality <= 74 ? quality : quality - 50, s = quality <= 74 ? 150 : 50;
    const int L = x > 0 ? log2_ratio(x, s) : 0;
    const int a = int(chroma_sum / mbs);
    // The average chroma measure shifts the chroma AC step. An average of 100 gives (1000 - 640) /
    // 70 = 5, then 5 * 50 / 100 = 2.
    e.uv_ac_delta = std::clamp(((a * 10 - 640) / 70) * 50 / 100, -4, 6);
    for (int sg = 0; sg < 4; sg++) {
        SegmentInfo& si = e.seg[sg];
        // alpha is a centre's distance from the average, of either sign, and steers the quantiser.
        // beta is its distance from the lowest centre and weakens the filter.
        const int alpha = std::clamp((centre[sg] - average) * 255 / range, -127, 127);
        const int beta = (centre[sg] - centre[0]) * 255 / range;
        int index = 127;
        if (quality > 0) {
            // Finds the smallest k for which k / 127 reaches the quality ratio raised to (2560 - 9
            // * alpha) / 7680, comparing logarithms. At quality 75 and alpha 0 that is the cube
            // root of 0.5, so k = 101 and the index 26. A higher alpha gives a lower index, hence
            // finer steps.
            const int64_t t = int64_t(L) * (2560 - 9 * alpha);
            int k = 1;
            while (k < 127 && int64_t(log2_ratio(k, 127)) * 7680 < t) k++;
            index = 127 - k;
        }
        si.index = index;
        int f[6];
        // The deltas used here must be those written in the header later: three zeros, -2 and
        // uv_ac_delta. Otherwise the decoder would use other steps.
        dequant_factors(index, 0, 0, 0, -2, e.uv_ac_delta, f);
        for (int i = 0; i < 6; i++) {
            QEntry& q = si.e[i];
            q.q = f[i];
            // Division by multiplication with 17 fractional bits. zthresh is the smallest
            // magnitude that does not quantise to 0: for a step of 20 and a bias of 96, iq is 6553
            // and zthresh 88472 / 6553 = 13.
            q.iq = 131072 / f[i];
            q.bias = BIAS[i] << 9;
            q.zthresh = (q.iq - q.bias + 131071) / q.iq;
        }
        // A mean step, 15 parts AC to one part DC. Lambda grows with its square, as quantisation
        // error does: D = 40 gives 12, and 37 for 4x4 blocks.
        const int D = (15 * f[1] + f[0] + 8) >> 4;
        si.lambda = std::max(1, (D * D) >> 7);
        si.lambda4 = std::max(1, (3 * D * D) >> 7);
        const int F = std::min(AC_TABLE[index] >> 2, 63);
        // Coarser steps call for a stronger filter. With F = 20 the level is 6000 / 256 = 23 for
        // the lowest centre and 6000 / 511 = 11 for the highest. Levels under 2 are dropped.
        int level = std::min(F * 300 / (beta + 256), 63);
        si.filter = level < 2 ? 0 : level;
        si.max_y2 = 0;
    }
    bool same = true;
    for (int sg = 1; sg < 4; sg++)
        if (e.seg[sg].index != e.seg[0].index || e.seg[sg].filter != e.seg[0].filter) same = false;
    // Segments that would all behave alike are merged, which saves their ids in every macroblock
    // header.
    e.num_segments = same ? 1 : 4;
    int counts[4] = {};
    for (Record& r : e.rec) {
        r.segment = same ? 0 : uint8_t(map[r.segment + 1]);
        counts[r.segment]++;
    }
    // One probability per node of the segment tree, for a 0 bit: first the pair 0-1 against 2-3,
    // then the choice within a pair.
    e.tree_probs[0] = uint8_t(count_prob(counts[0] + counts[1], counts[2] + counts[3]));
    e.tree_probs[1] = uint8_t(count_prob(counts[0], counts[1]));
    e.tree_probs[2] = uint8_t(count_prob(counts[2], counts[3]));
}

// --- quantisation and token costs ------------------------------------------------------------

int block_cost(int type, int ctx, const int16_t* levels, int first, int last) {
    TokenCost cost;
    encode_block_tokens(cost, type, ctx, levels, first, last);
    return int(cost.cost);
}

int luma16_cost(const Encoder& e, int x, const uint8_t* left_nz, const Coded& c) {
    const uint8_t* top = &e.top_nz[size_t(x) * 9];
    // Copies, so that pricing a trial leaves the real neighbour flags alone. They are updated from
    // block to block just as the coding pass does.
    uint8_t t[4], l[4];
    std::memcpy(t, top, 4);
    std::memcpy(l, left_nz, 4);
    int cost = block_cost(1, top[8] + left_nz[8], c.levels[24], 0, c.last[24]);
    for (int k = 0; k < 16; k++) {
        const int bx = k & 3, by = k >> 2;
        cost += block_cost(0, t[bx] + l[by], c.levels[k], 1, c.last[k]);
        // From position 1 on, since the DC of these blocks is coded in Y2.
        t[bx] = l[by] = c.last[k] >= 1;
    }
    return cost;
}

int chroma_cost(const Encoder& e, int x, const uint8_t* left_nz, const Coded& c) {
    const uint8_t* top = &e.top_nz[size_t(x) * 9];
    uint8_t t[4], l[4];
    std::memcpy(t, top + 4, 4);
    std::memcpy(l, left_nz + 4, 4);
    int cost = 0;
    for (int k = 0; k < 8; k++) {
        const int ch = k >> 2, bx = k & 1, by = (k >> 1) & 1;
        cost += block_cost(2, t[ch * 2 + bx] + l[ch * 2 + by], c.levels[16 + k], 0, c.last[16 + k]);
        t[ch * 2 + bx] = l[ch * 2 + by] = c.last[16 + k] >= 0;
    }
    return cost;
}

// --- macroblock coding -----------------------------------------------------------------------

void encode_luma16(Encoder& e, const SegmentInfo& s, int mode, int x, int y, Coded& c) {
    // Codes luma in one 16x16 mode. It leaves levels in c and the decoder's view of the pixels in
    // the work area, replacing whatever an earlier trial left in both.
    uint8_t* yd = e.ws + Y_OFF;
    predict_luma16(yd, mode, y > 0, x > 0);
    int16_t dcs[16];
    for (int k = 0; k < 16; k++) {
        fdct(e.srcw + block_offset(k), e.ws + block_offset(k), c.coeffs[k]);
        dcs[k] = c.coeffs[k][0];
        // The DC values move to the Y2 block, so the blocks themselves are quantised from position
        // 1.
        c.coeffs[k][0] = 0;
    }
    fwht(dcs, c.coeffs[24]);
    c.last[24] = quantize_block(c.coeffs[24], c.levels[24], s.e[2], s.e[3], 0);
    for (int k = 0; k < 16; k++) c.last[k] = quantize_block(c.coeffs[k], c.levels[k], s.e[0], s.e[1], 1);
    int16_t dc_out[16 * 16];
    // Runs on the dequantised Y2 values, not the original ones, so that the pixels match what a
    // decoder will rebuild.
    iwht(c.coeffs[24], dc_out);
    for (int k = 0; k < 16; k++) {
        c.coeffs[k][0] = dc_out[k * 16];
        add_residual(c.coeffs[k], e.ws + block_offset(k));
    }
}

struct DcQuant {
    int value, error;
};

// Quantises a chroma DC and returns half of the error. With a step of 20 and a bias of 110, a DC
// of 33 becomes 40; the error of -7 is passed on as -7 >> 1 = -4.
DcQuant quantize_dc_with_error(int dc, const QEntry& q) {
    const int m = dc < 0 ? -dc : dc;
    int r = 0;
    if (m >= q.zthresh) r = int((int64_t(m) * q.iq + q.bias) >> 17) * q.q;
    const int err = m - r;
    return {dc < 0 ? -r : r, (dc < 0 ? -err : err) >> 1};
}

void encode_chroma(Encoder& e, const SegmentInfo& s, int mode, int x, int y, Coded& c, int new_err[2][3]) {
    predict_chroma8(e.ws + U_OFF, mode, y > 0, x > 0);
    predict_chroma8(e.ws + V_OFF, mode, y > 0, x > 0);
    for (int k = 0; k < 8; k++) fdct(e.srcw + chroma_offset(k), e.ws + chroma_offset(k), c.coeffs[16 + k]);
    if (e.diffusion) {
        for (int ch = 0; ch < 2; ch++) {
            int16_t* d[4];
            for (int k = 0; k < 4; k++) d[k] = c.coeffs[16 + ch * 4 + k];
            const int T0 = e.top_err[size_t(x) * 4 + size_t(ch) * 2], T1 = e.top_err[size_t(x) * 4 + size_t(ch) * 2 + 1];
            const int L0 = e.left_err[ch * 2], L1 = e.left_err[ch * 2 + 1];
            // The four DC values form a square and are done in reading order. Each takes 7/8 of
            // the error from above and all of that from the left; the first two rows and columns
            // of errors come from neighbouring macroblocks. The result goes back as a multiple of
            // its step, and the loop below quantises it with the same entry.
            DcQuant r = quantize_dc_with_error(d[0][0] + ((7 * T0 + 8 * L0) >> 3), s.e[4]);
            d[0][0] = int16_t(r.value);
            const int e0 = r.error;
            r = quantize_dc_with_error(d[1][0] + ((7 * T1 + 8 * e0) >> 3), s.e[4]);
            d[1][0] = int16_t(r.value);
            const int e1 = r.error;
            r = quantize_dc_with_error(d[2][0] + ((7 * e0 + 8 * L1) >> 3), s.e[4]);
            d[2][0] = int16_t(r.value);
            const int e2 = r.error;
            r = quantize_dc_with_error(d[3][0] + ((7 * e1 + 8 * e2) >> 3), s.e[4]);
            d[3][0] = int16_t(r.value);
            // Handed to the caller instead of stored, since this may be just a trial;
            // encode_macroblock keeps the errors of the mode it chooses.
            new_err[ch][0] = e1;
            new_err[ch][1] = e2;
            new_err[ch][2] = r.error;
        }
    }
    for (int k = 0; k < 8; k++) {
        c.last[16 + k] = quantize_block(c.coeffs[16 + k], c.levels[16 + k], s.e[4], s.e[5], 0);
        add_residual(c.coeffs[16 + k], e.ws + chroma_offset(k));
    }
}

// Call once per macroblock, after its last encode_chroma, which reads the values replaced here.
// The corner error is shared out without loss: for e3 = -5 the right neighbour gets -15 >> 2 = -4
// and the one below the remaining -1.
void store_diffusion_errors(Encoder& e, int x, const int new_err[2][3]) {
    for (int ch = 0; ch < 2; ch++) {
        const int e1 = new_err[ch][0], e2 = new_err[ch][1], e3 = new_err[ch][2];
        e.left_err[ch * 2] = e1;
        e.left_err[ch * 2 + 1] = (3 * e3) >> 2;
        e.top_err[size_t(x) * 4 + size_t(ch) * 2] = e2;
        e.top_err[size_t(x) * 4 + size_t(ch) * 2 + 1] = e3 - e.left_err[ch * 2 + 1];
    }
}

bool few_ac_levels(const int16_t* levels) {
    int n = 0;
    for (int i = 1; i < 16; i++) n += levels[i] != 0;
    return n < 4;
}

struct Pick {
    int mode, distortion, rate, last;
};

// Chooses the mode of one 4x4 luma block and leaves its reconstruction in the work area.
Pick pick_4x4_mode(Encoder& e, const SegmentInfo& s, int k, const uint16_t* costs, int ctx, int16_t* levels_out,
                   int16_t* coeffs_out) {
    // Ranks all the modes by prediction error and mode cost, then codes just the four best. The
    // block's neighbours in the work area must already be final.
    uint8_t* dst = e.ws + block_offset(k);
    const uint8_t* src = e.srcw + block_offset(k);
    uint8_t E[15];
    edge_array(dst, E);
    // E runs from the bottom of the left column up to the corner at E[5] and on along the row
    // above. cand holds the pixel values the modes are built from: smoothed triples at 1, averaged
    // pairs at 16, the mean at 31 and the gradient mode's block at 32.
    uint8_t cand[48] = {};
    for (int i = 1; i <= 13; i++) cand[i] = uint8_t((E[i - 1] + 2 * E[i] + E[i + 1] + 2) >> 2);
    for (int i = 0; i <= 13; i++) cand[16 + i] = uint8_t((E[i] + E[i + 1] + 1) >> 1);
    cand[31] = uint8_t((E[1] + E[2] + E[3] + E[4] + E[6] + E[7] + E[8] + E[9] + 4) >> 3);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) cand[32 + i * 4 + j] = clip8(E[6 + j] + E[4 - i] - E[5]);
    alignas(16) uint8_t preds[NUM_BMODES][16];
    predictions_4x4(cand, preds);
    int64_t pre[NUM_BMODES];
    for (int m = 0; m < NUM_BMODES; m++)
        pre[m] = 16 * int64_t(sse4x4_packed(src, preds[m])) + ((int64_t(s.lambda4) * costs[m]) >> 4);
    bool used[NUM_BMODES] = {};
    Pick best{-1, 0, 0, -1};
    int64_t best_score = INT64_MAX;
    uint8_t best_pixels[16];
    int tried_last = -1;
    for (int t = 0; t < 4; t++) {
        int m = -1;
        // Takes the best mode not tried yet; on a tie the lower number wins.
        for (int i = 0; i < NUM_BMODES; i++)
            if (!used[i] && (m < 0 || pre[i] < pre[m])) m = i;
        used[m] = true;
        tried_last = m;
        for (int j = 0; j < 4; j++) std::memcpy(dst + j * BPS, preds[m] + 4 * j, 4);
        int16_t coeffs[16], levels[16];
        fdct(src, dst, coeffs);
        const int last = quantize_block(coeffs, levels, s.e[0], s.e[1], 0);
        add_residual(coeffs, dst);
        const int D = sse(src, dst, 4, 4);
        // The score without its token rate already loses, so the costly token count is left out.
        // For the first mode tried best_score is at its maximum, so a mode is always chosen.
        if (16 * int64_t(D) + ((int64_t(s.lambda4) * costs[m]) >> 4) >= best_score) continue;
        int R = block_cost(3, ctx, levels, 0, last);
        // Charges modes other than B_DC a little over half a bit more, 140 / 256, when fewer than
        // four AC levels remain.
        if (m != B_DC && few_ac_levels(levels)) R += 140;
        const int64_t score = ((int64_t(R + costs[m]) * s.lambda4) >> 4) + 16 * int64_t(D);
        if (score < best_score) {
            best_score = score;
            best = {m, D, R, last};
            std::memcpy(levels_out, levels, sizeof levels);
            std::memcpy(coeffs_out, coeffs, sizeof coeffs);
            for (int p = 0; p < 16; p++) best_pixels[p] = dst[(p >> 2) * BPS + (p & 3)];
        }
    }
    // The work area holds the last mode tried. If another one won, its pixels are put back,
    // because the next block predicts from them.
    if (best.mode != tried_last)
        for (int p = 0; p < 16; p++) dst[(p >> 2) * BPS + (p & 3)] = best_pixels[p];
    return best;
}

// Writes one macroblock's tokens in either pass. The first takes the levels from c; the second
// reads them back from the bytes of the first pass. Both passes must visit macroblocks in the same
// order with flags starting at zero, or the contexts used for reading would not match those used
// for writing.
void encode_residuals(Encoder& e, TokenWriter& tw, BoolDecoder* reread, int x, uint8_t* left_nz, Coded& c,
                      const Record& r) {
    uint8_t* top = &e.top_nz[size_t(x) * 9];
    const bool is4x4 = r.ymode == 4;
    // A skipped macroblock has no tokens. The flags are cleared as in decode_macroblock, with the
    // Y2 flag left alone for the 4x4 kind.
    if (r.uvmode >= 16) {
        std::memset(top, 0, 8);
        std::memset(left_nz, 0, 8);
        if (!is4x4) top[8] = left_nz[8] = 0;
        return;
    }
    auto block = [&](int type, uint8_t& t, uint8_t& l, int b, int first) {
        const int ctx = t + l;
        if (reread) {
            // c is reused from one macroblock to the next, so old levels must go first.
            std::memset(c.levels[b], 0, sizeof c.levels[b]);
            // Factors of 1 return the levels themselves instead of dequantised values. read_block
            // answers one past the last position, hence the - 1.
            c.last[b] = read_block(*reread, COEFF_PROBS[type], ctx, 1, 1, first, c.levels[b]) - 1;
        }
        encode_block_tokens(tw, type, ctx, c.levels[b], first, c.last[b]);
        t = l = c.last[b] >= first;
    };
    if (!is4x4) block(1, top[8], left_nz[8], 24, 0);
    // Type 3 is for luma blocks that keep their DC, type 0 for those that gave it to Y2.
    for (int k = 0; k < 16; k++) block(is4x4 ? 3 : 0, top[k & 3], left_nz[k >> 2], k, is4x4 ? 0 : 1);
    for (int k = 0; k < 8; k++) {
        const int ch = k >> 2, bx = k & 1, by = (k >> 1) & 1;
        block(2, top[4 + ch * 2 + bx], left_nz[4 + ch * 2 + by], 16 + k, 0);
    }
}

// Chooses the modes, codes the macroblock and returns 1 when it ends up without coefficients. Luma
// is tried as 16x16 and then as 4x4, chroma after that. The record must be complete before the
// tokens are written, and the bottom rows are saved last.
int encode_macroblock(Encoder& e, TokenWriter& tw, int x, int y, uint8_t* left_nz) {
    Record& r = e.rec[size_t(y) * size_t(e.mb_w) + size_t(x)];
    const SegmentInfo& s = e.seg[r.segment];
    import_macroblock(e, x, y);
    load_borders(e, x, y);
    // The allowance of all macroblocks up to and including this one, less what was spent. What
    // earlier ones saved can be used here.
    const int64_t remaining = int64_t(size_t(y) * size_t(e.mb_w) + size_t(x) + 1) * e.budget - e.spent;
    Coded c, scratch;
    for (int b = 0; b < 25; b++) c.last[b] = scratch.last[b] = -1;

    // 16x16: predictions alone pre-select the modes worth coding.
    uint8_t* yd = e.ws + Y_OFF;
    int pred_d[4];
    for (int m = 0; m < 4; m++) {
        predict_luma16(yd, m, y > 0, x > 0);
        pred_d[m] = sse(e.srcw + Y_OFF, yd, 16, 16);
    }
    const int mind = *std::min_element(pred_d, pred_d + 4);
    // Modes within an eighth of the best prediction error are coded in full: for a minimum of 800,
    // those up to 900. The best one itself passes, so best16 is set below.
    const int threshold = mind + (mind >> 3);
    int best16 = -1, last_coded = -1;
    int64_t best16_score = INT64_MAX;
    int best16_d = 0;
    for (int m = 0; m < 4; m++) {
        if (pred_d[m] > threshold) continue;
        encode_luma16(e, s, m, x, y, c);
        last_coded = m;
        const int D = sse(e.srcw + Y_OFF, yd, 16, 16);
        const int R = luma16_cost(e, x, left_nz, c) + FIXED_COST16[m];
        const int64_t score = 16 * int64_t(D) + ((int64_t(R) * s.lambda) >> 4);
        if (score < best16_score) {
            best16_score = score;
            best16 = m;
            best16_d = D;
        }
    }
    // c and the work area hold the last mode coded. If that was not the best one, it is coded
    // again, which gives the same result as before.
    if (best16 != last_coded) encode_luma16(e, s, best16, x, y, c);

    bool any_luma = false;
    for (int k = 0; k < 16; k++) any_luma |= c.last[k] >= 0;
    // Just the Y2 block survived and the error is still large, so a gradient is likely to show as
    // steps between blocks. The largest of three low-frequency levels is noted, and later raises
    // the segment's filter level.
    if (c.last[24] >= 0 && !any_luma && best16_d > 20 * s.e[0].q) {
        const int m = std::max({std::abs(int(c.levels[24][1])), std::abs(int(c.levels[24][4])),
                                std::abs(int(c.levels[24][5]))});
        SegmentInfo& sw = e.seg[r.segment];
        sw.max_y2 = std::max(sw.max_y2, m);
    }
    // The 4x4 trial works in the same area and would destroy the 16x16 result, which may still
    // win.
    uint8_t recon16[16 * 16];
    for (int j = 0; j < 16; j++) std::memcpy(recon16 + j * 16, yd + j * BPS, 16);

    // 4x4 trial under the header budget and the best 16x16 score.
    int64_t rate = COST_4X4, token_rate = 0, distortion = 0;
    uint8_t tnz[4], lnz[4];
    std::memcpy(tnz, &e.top_nz[size_t(x) * 9], 4);
    std::memcpy(lnz, left_nz, 4);
    int done = 0;
    uint8_t modes4[16];
    const Record* above = y > 0 ? &e.rec[size_t(y - 1) * size_t(e.mb_w) + size_t(x)] : nullptr;
    const Record* left = x > 0 ? &e.rec[size_t(y) * size_t(e.mb_w) + size_t(x - 1)] : nullptr;
    // Cost only grows from block to block, so the trial stops as soon as it can no longer win or
    // fit.
    while (done < 16 && ((rate + token_rate) * s.lambda >> 4) + 16 * distortion < best16_score && rate <= remaining) {
        const int k = done, bx = k & 3, by = k >> 2;
        // The modes above and to the left, from the neighbouring macroblock at an edge and 0
        // outside the picture. write_macroblock_headers must choose the same pair, or the costs
        // would not match the bits.
        const int am = by > 0 ? modes4[k - 4] : above ? above->modes[12 + bx] : 0;
        const int lm = bx > 0 ? modes4[k - 1] : left ? left->modes[by * 4 + 3] : 0;
        const uint16_t* costs = e.mode_cost4[am * 10 + lm];
        const Pick p = pick_4x4_mode(e, s, k, costs, tnz[bx] + lnz[by], scratch.levels[k], scratch.coeffs[k]);
        scratch.last[k] = p.last;
        modes4[k] = uint8_t(p.mode);
        tnz[bx] = lnz[by] = p.last >= 0;
        rate += costs[p.mode];
        token_rate += p.rate;
        distortion += p.distortion;
        done++;
    }
    int64_t header_rate;
    // Tested again because the sixteenth block may itself have gone over one of the limits.
    if (done == 16 && rate <= remaining && ((rate + token_rate) * s.lambda >> 4) + 16 * distortion < best16_score) {
        r.ymode = 4;
        std::memcpy(r.modes, modes4, 16);
        // The levels are enough: the pixels of the 4x4 version are already in the work area.
        for (int k = 0; k < 16; k++) {
            std::memcpy(c.levels[k], scratch.levels[k], sizeof c.levels[k]);
            c.last[k] = scratch.last[k];
        }
        // Y2 still holds the 16x16 attempt and would otherwise count as a coefficient in the skip
        // test below.
        std::memset(c.levels[24], 0, sizeof c.levels[24]);
        c.last[24] = -1;
        header_rate = rate;
    } else {
        if (done > 0)
            for (int j = 0; j < 16; j++) std::memcpy(yd + j * BPS, recon16 + j * 16, 16);
        r.ymode = uint8_t(best16);
        std::memset(r.modes, best16, 16);
        header_rate = FIXED_COST16[best16];
    }

    // Chroma: every mode is coded and scored.
    int best_uv = 0;
    int64_t best_uv_score = INT64_MAX;
    int errs[2][3] = {}, best_errs[2][3] = {};
    for (int m = 0; m < 4; m++) {
        // The trials go into scratch, so the luma levels already chosen in c stay intact.
        encode_chroma(e, s, m, x, y, scratch, errs);
        const int D = sse(e.srcw + U_OFF, e.ws + U_OFF, 8, 8) + sse(e.srcw + V_OFF, e.ws + V_OFF, 8, 8);
        const int R = chroma_cost(e, x, left_nz, scratch) + FIXED_COST_UV[m];
        const int64_t score = 16 * int64_t(D) + ((int64_t(R) * s.lambda) >> 4);
        if (score < best_uv_score) {
            best_uv_score = score;
            best_uv = m;
            std::memcpy(best_errs, errs, sizeof errs);
        }
    }
    // Mode 3 was tried last, so its pixels and levels are still there to use. Another winner is
    // coded again; the stored diffusion errors have not changed yet, so the outcome is the same as
    // in its trial.
    if (best_uv == 3) {
        for (int k = 16; k < 24; k++) {
            std::memcpy(c.levels[k], scratch.levels[k], sizeof c.levels[k]);
            c.last[k] = scratch.last[k];
        }
    } else {
        encode_chroma(e, s, best_uv, x, y, c, errs);
    }
    if (e.diffusion) store_diffusion_errors(e, x, best_errs);
    e.spent += header_rate + FIXED_COST_UV[best_uv];

    bool any = false;
    for (int b = 0; b < 25; b++) any |= c.last[b] >= 0;
    // 16 on top of the mode marks a macroblock without coefficients.
    r.uvmode = uint8_t(best_uv + (any ? 0 : 16));
    encode_residuals(e, tw, nullptr, x, left_nz, c, r);
    save_top(e, x);
    return any ? 0 : 1;
}

// --- frame -----------------------------------------------------------------------------------

// Paths through the 4x4 mode tree: node indexes and bits, for each mode.
struct TreePath {
    // Ten modes make ten leaves and so at most nine decisions on the way to one.
    int n = 0;
    uint8_t node[9], bit[9];
};

// Walks the tree depth first. cur is passed by value, so the steps taken in one branch do not show
// up in the other.
void find_paths(TreePath* paths, int node, TreePath cur) {
    for (int b = 0; b < 2; b++) {
        const int child = BMODE_TREE[2 * node + b];
        TreePath p = cur;
        p.node[p.n] = uint8_t(node);
        p.bit[p.n] = uint8_t(b);
        p.n++;
        if (child > 0) find_paths(paths, child, p);
        else paths[-child] = p;
    }
}

const TreePath* mode_paths() {
    // Built on the first call and only read afterwards.
    static TreePath paths[NUM_BMODES];
    static const bool ready = (find_paths(paths, 0, TreePath{}), true);
    (void)ready;
    return paths;
}

// Writes the fields in the order in which decode_macroblock reads them. It runs after the first
// token pass, when modes and skip flags are known for the whole frame.
void write_macroblock_headers(Encoder& e, BoolEncoder& bw, int skip_p) {
    const TreePath* paths = mode_paths();
    for (int y = 0; y < e.mb_h; y++)
        for (int x = 0; x < e.mb_w; x++) {
            const Record& r = e.rec[size_t(y) * size_t(e.mb_w) + size_t(x)];
            if (e.num_segments == 4) {
                bw.put(r.segment >> 1, e.tree_probs[0]);
                bw.put(r.segment & 1, e.tree_probs[1 + (r.segment >> 1)]);
            }
            bw.put(r.uvmode >= 16, skip_p);
            bw.put(r.ymode != 4, 145);
            if (r.ymode != 4) {
                const int m = r.ymode;
                // put returns the bit it wrote, so the conditions follow the tree: TM is 1, 1, H
                // is 1, 0, V is 0, 1 and DC is 0, 0.
                if (bw.put(m == TM_PRED || m == H_PRED, 156)) bw.put(m == TM_PRED, 128);
                else bw.put(m == V_PRED, 163);
            } else {
                const Record* above = y > 0 ? &e.rec[size_t(y - 1) * size_t(e.mb_w) + size_t(x)] : nullptr;
                const Record* left = x > 0 ? &e.rec[size_t(y) * size_t(e.mb_w) + size_t(x - 1)] : nullptr;
                for (int k = 0; k < 16; k++) {
                    const int bx = k & 3, by = k >> 2;
                    const int am = by > 0 ? r.modes[k - 4] : above ? above->modes[12 + bx] : 0;
                    const int lm = bx > 0 ? r.modes[k - 1] : left ? left->modes[by * 4 + 3] : 0;
                    const TreePath& p = paths[r.modes[k]];
                    for (int i = 0; i < p.n; i++) bw.put(p.bit[i], BMODE_PROBS[am][lm][p.node[i]]);
                }
            }
            const int uv = r.uvmode & 15;
            // The chain stops at the first 0: DC is 0, V is 1, 0, H is 1, 1, 0 and TM is 1, 1, 1.
            if (bw.put(uv != DC_PRED, 142) && bw.put(uv != V_PRED, 114)) bw.put(uv == TM_PRED, 183);
        }
}

}  // namespace

}  // namespace zem::webp

namespace zem::vp8 {

// Returns room zero bytes for the caller to fill, followed by the frame. The result is empty when
// the size is out of range or the first partition grows too large. log2_partitions must be 0 to 3,
// as it is written in 2 bits.
std::vector<uint8_t> encode_partitioned(const uint32_t* pixels, int32_t width, int32_t height, int quality, size_t room,
                                        int log2_partitions) {
    using namespace zem::webp;
    if (width < 1 || height < 1 || width >= 16384 || height >= 16384) return {};
    quality = std::clamp(quality, 0, 100);
    Encoder e;
    e.src = pixels;
    e.width = width;
    e.height = height;
    e.mb_w = (width + 15) >> 4;
    e.mb_h = (height + 15) >> 4;
    const int mbs = e.mb_w * e.mb_h;
    e.ytop.assign(size_t(e.mb_w) * 16, 0);
    e.utop.assign(size_t(e.mb_w) * 8, 0);
    e.vtop.assign(size_t(e.mb_w) * 8, 0);
    e.top_nz.assign(size_t(e.mb_w) * 9, 0);
    e.rec.assign(size_t(mbs), Record{});
    std::memset(e.ws, 0, sizeof e.ws);
    std::memset(e.srcw, 0, sizeof e.srcw);

    int hist[256] = {};
    int64_t chroma_sum = 0;
    // Analysis covers the whole frame before any coding, because the segments depend on the
    // complete histogram.
    for (int y = 0; y < e.mb_h; y++)
        for (int x = 0; x < e.mb_w; x++) chroma_sum += analyse_macroblock(e, hist, x, y);
    setup_segments(e, hist, quality, chroma_sum);

    // In 1/256 bits: the total is 500000 bytes, below the 524288 at which the first partition is
    // refused. 768 takes 3 bits off each macroblock, and 2 of them come back when no segment ids
    // are sent.
    e.budget = 1024000000 / mbs - 768 + (e.num_segments == 1 ? 512 : 0);
    const TreePath* paths = mode_paths();
    for (int am = 0; am < 10; am++)
        for (int lm = 0; lm < 10; lm++)
            for (int m = 0; m < 10; m++) {
                int cost = 0;
                const TreePath& p = paths[m];
                // Prices all mode and context pairs once. Nine steps of at most 2048 still fit 16
                // bits.
                for (int i = 0; i < p.n; i++) cost += bit_cost(p.bit[i], BMODE_PROBS[am][lm][p.node[i]]);
                e.mode_cost4[am * 10 + lm][m] = uint16_t(cost);
            }
    e.diffusion = quality <= 98;
    e.top_err.assign(size_t(e.mb_w) * 4, 0);

    // First token pass: default probabilities, counting every token bit.
    std::vector<uint8_t> first_tokens;
    first_tokens.reserve(size_t(mbs) * 64 + 4096);
    BoolEncoder t1;
    t1.out = &first_tokens;
    std::vector<uint32_t> stats_store(4 * 8 * 3 * 11 * 2, 0);
    // Views the 2112 counters as the table that TokenWriter indexes.
    auto stats = reinterpret_cast<uint32_t(*)[8][3][11][2]>(stats_store.data());
    // Written with the default probabilities because encode_residuals reads them back with the
    // same table.
    TokenWriter tw1{&t1, &COEFF_PROBS, stats};
    int skipped = 0;
    for (int y = 0; y < e.mb_h; y++) {
        uint8_t left_nz[9] = {};
        // Errors and flags from the left do not carry over from the end of the row above.
        std::memset(e.left_err, 0, sizeof e.left_err);
        for (int x = 0; x < e.mb_w; x++) skipped += encode_macroblock(e, tw1, x, y, left_nz);
    }
    // Needed before the bytes are read back, or the last tokens would be cut off.
    t1.flush();

    int level = 0;
    for (SegmentInfo& s : e.seg) {
        // Raises the filter where flat macroblocks kept strong Y2 levels: a level of 12 with a
        // step of 40 asks for 480 >> 3 = 60.
        s.filter = std::min(63, std::max(s.filter, (s.max_y2 * s.e[3].q) >> 3));
        // The header level is the maximum, since a decoder turns filtering off altogether at 0.
        // With a single segment the maximum is segment 0's own level: the other entries started
        // out equal and were not raised.
        level = std::max(level, s.filter);
    }

    Probas probs;
    bool updated[4][8][3][11];
    for (int t = 0; t < 4; t++)
        for (int b = 0; b < 8; b++)
            for (int c = 0; c < 3; c++)
                for (int i = 0; i < 11; i++) {
                    uint32_t z = stats[t][b][c][i][0], o = stats[t][b][c][i][1];
                    // Halving both counts keeps their ratio while bounding them to 16 bits.
                    while (z + o > 65535) {
                        z >>= 1;
                        o >>= 1;
                    }
                    const int d = COEFF_PROBS[t][b][c][i], u = COEFF_UPDATE_PROBS[t][b][c][i];
                    // The chance of a 0 bit out of 255: 300 zeros and 100 ones give 255 - 63 =
                    // 192. A node that saw no 1 bit gets 255.
                    const int cand = o < 1 ? 255 : std::max(1, int(255 - (uint64_t(o) * 255) / (o + z)));
                    const int64_t old_cost = int64_t(z) * bit_cost(0, d) + int64_t(o) * bit_cost(1, d) + bit_cost(0, u);
                    const int64_t new_cost = int64_t(z) * bit_cost(0, cand) + int64_t(o) * bit_cost(1, cand) + bit_cost(1, u);
                    // A new probability takes 8 bits in the header, 2048 in these units, so it
                    // must save more than that. The flag's own cost is already in both sums.
                    updated[t][b][c][i] = old_cost - new_cost > 2048;
                    probs[t][b][c][i] = uint8_t(updated[t][b][c][i] ? cand : d);
                }
    // The probability that a macroblock is not skipped: 25 skipped out of 100 gives 19200 / 100 =
    // 192. With none skipped the quotient would be 256, hence the clamp.
    const int skip_p = std::clamp((mbs * 256 - skipped * 256) / mbs, 1, 255);

    // The front is left blank for the caller's bytes and the 10-byte frame header, which needs the
    // size of the first partition and so is filled in last.
    std::vector<uint8_t> out(room + 10, 0);
    out.reserve(room + 10 + first_tokens.size() + size_t(mbs) * 8 + 4096);
    BoolEncoder hw;
    hw.out = &out;
    // From here on the fields must match parse_header one for one.
    hw.literal(0, 2);
    hw.put(e.num_segments == 4, 128);
    if (e.num_segments == 4) {
        // Three flags: a segment map follows, segment values follow, and they are absolute rather
        // than relative to the frame's.
        hw.put(1, 128);
        hw.put(1, 128);
        hw.put(1, 128);
        for (const SegmentInfo& s : e.seg) hw.signed_field(s.index, 7);
        for (const SegmentInfo& s : e.seg) hw.signed_field(s.filter, 6);
        for (uint8_t p : e.tree_probs) {
            hw.put(1, 128);
            hw.literal(p, 8);
        }
    }
    // Selects the normal filter.
    hw.put(0, 128);
    hw.literal(uint32_t(level), 6);
    // Three bits of sharpness and the flag for filter deltas, all zero.
    hw.literal(0, 4);
    hw.literal(uint32_t(log2_partitions), 2);
    // The base index. With one segment it is the index in use; with four, the absolute segment
    // values replace it.
    hw.literal(uint32_t(e.seg[0].index), 7);
    // Three clear flags for the first three quantiser deltas, as setup_segments assumed.
    hw.literal(0, 3);
    hw.signed_field(-2, 4);
    hw.signed_field(e.uv_ac_delta, 4);
    hw.put(0, 128);
    for (int t = 0; t < 4; t++)
        for (int b = 0; b < 8; b++)
            for (int c = 0; c < 3; c++)
                for (int i = 0; i < 11; i++) {
                    hw.put(updated[t][b][c][i], COEFF_UPDATE_PROBS[t][b][c][i]);
                    if (updated[t][b][c][i]) hw.literal(probs[t][b][c][i], 8);
                }
    hw.put(1, 128);
    hw.literal(uint32_t(skip_p), 8);
    write_macroblock_headers(e, hw, skip_p);
    hw.flush();
    const size_t first_size = out.size() - room - 10;
    // The size field in the frame tag has 19 bits.
    if (first_size >= 524288) return {};

    // Second token pass: the first pass's tokens again, under the adapted probabilities.
    const int parts = 1 << log2_partitions;
    BoolDecoder reread;
    reread.init(first_tokens.data(), first_tokens.size());
    std::vector<std::vector<uint8_t>> part_bytes(static_cast<size_t>(parts));
    std::vector<BoolEncoder> writers(static_cast<size_t>(parts));
    // The last partition has no size entry and goes straight to out. With one partition that means
    // right behind the first partition.
    for (int i = 0; i < parts; i++) writers[size_t(i)].out = i == parts - 1 ? &out : &part_bytes[size_t(i)];
    std::vector<uint8_t> header_part;
    if (parts > 1) {
        // Sets the header bytes aside, because the size table has to come between them and the
        // tokens. The last writer points at out itself, which is now empty, so its pointer remains
        // valid.
        header_part.swap(out);
    }
    // The first pass left its flags from the bottom row here; the second pass has to start from
    // the same zeros.
    std::fill(e.top_nz.begin(), e.top_nz.end(), 0);
    Coded c;
    for (int y = 0; y < e.mb_h; y++) {
        // Rows take the partitions in turn, as the decoder expects, while the tokens are read back
        // from one continuous stream.
        TokenWriter tw2{&writers[size_t(y % parts)], &probs};
        uint8_t left_nz[9] = {};
        for (int x = 0; x < e.mb_w; x++)
            encode_residuals(e, tw2, &reread, x, left_nz, c, e.rec[size_t(y) * size_t(e.mb_w) + size_t(x)]);
    }
    // Before the sizes are taken, since flushing adds two bytes to each partition.
    for (BoolEncoder& w : writers) w.flush();
    if (parts > 1) {
        std::vector<uint8_t> last;
        last.swap(out);
        out.swap(header_part);
        // Three little-endian bytes for each partition but the last.
        for (int i = 0; i < parts - 1; i++) {
            const size_t n = part_bytes[size_t(i)].size();
            out.push_back(uint8_t(n));
            out.push_back(uint8_t(n >> 8));
            out.push_back(uint8_t(n >> 16));
        }
        for (int i = 0; i < parts - 1; i++) out.insert(out.end(), part_bytes[size_t(i)].begin(), part_bytes[size_t(i)].end());
        out.insert(out.end(), last.begin(), last.end());
    }
    // Pads the whole result, room included, to an even length.
    if (out.size() & 1) out.push_back(0);

    // A shown key frame of version 0, with the partition size above bit 4.
    const uint32_t tag = uint32_t(first_size) << 5 | 16;
    // Taken after the last insertion, since growing the vector may move its bytes.
    uint8_t* h = out.data() + room;
    h[0] = uint8_t(tag);
    h[1] = uint8_t(tag >> 8);
    h[2] = uint8_t(tag >> 16);
    h[3] = 0x9D;
    h[4] = 0x01;
    h[5] = 0x2A;
    // The sizes are below 16384, so the top two bits of both fields, which would ask for scaling,
    // are zero.
    h[6] = uint8_t(width);
    h[7] = uint8_t(width >> 8);
    h[8] = uint8_t(height);
    h[9] = uint8_t(height >> 8);
    return out;
}

}  // namespace zem::vp8

namespace zem::webp {

// One token partition, which needs no size table.
std::vector<uint8_t> encode_lossy(const uint32_t* pixels, int32_t width, int32_t height, int quality, size_t room) {
    return vp8::encode_partitioned(pixels, width, height, quality, room, 0);
}

}  // namespace zem::webp
