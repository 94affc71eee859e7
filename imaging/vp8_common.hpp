// Shared pieces of the lossy (VP8 key frame) codec: tables, the boolean decoder and token reader,
// the predictors over the 32-byte-stride work area, and the transforms. The decoder and the
// encoder both use them, so that the encoder predicts from exactly what a decoder reconstructs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) && !defined(ZEM_VP8_PORTABLE)
#define ZEM_VP8_SSE2 1
#include <emmintrin.h>
#else
#define ZEM_VP8_SSE2 0
#endif

namespace zem::vp8 {

constexpr int BPS = 32;  // row stride of the work area
// Work area: a border row above each plane, a border column on its left.
constexpr int Y_OFF = BPS * 1 + 8;
constexpr int U_OFF = BPS * 18 + 8;
constexpr int V_OFF = BPS * 18 + 24;
constexpr int WORK_SIZE = BPS * 27;

enum { DC_PRED = 0, TM_PRED = 1, V_PRED = 2, H_PRED = 3 };
enum { B_DC = 0, B_TM, B_VE, B_HE, B_RD, B_VR, B_LD, B_VL, B_HD, B_HU, NUM_BMODES };

extern const uint8_t COEFF_PROBS[4][8][3][11];
extern const uint8_t COEFF_UPDATE_PROBS[4][8][3][11];
extern const uint8_t BMODE_PROBS[NUM_BMODES][NUM_BMODES][NUM_BMODES - 1];
extern const int8_t BMODE_TREE[18];
extern const uint16_t DC_TABLE[128];
extern const uint16_t AC_TABLE[128];
extern const uint8_t ZIGZAG[16];
extern const uint8_t BANDS[17];
extern const uint8_t CAT_PROBS[4][12];  // categories 3 to 6, zero-terminated
extern const uint8_t MODE_CODES[NUM_BMODES][16];  // directional 4x4 modes over the edge array

using Probas = uint8_t[4][8][3][11];

// Boolean decoder, loading one byte at a time. `eof` is set only when a read passes the end.
struct BoolDecoder {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;
    uint64_t value = 0;  // the bits below `bits` + 8 are read ahead
    uint32_t range = 255;
    int bits = -8;
    bool eof = false;

    void init(const uint8_t* data, size_t size) {
        pos = data;
        end = data + size;
        value = 0;
        range = 255;
        bits = -8;
        eof = size == 0;
    }
    // Seven bytes at once while they last, then one at a time, so that only a read past the
    // end sets eof.
    void load() {
        if (end - pos >= 7) {
            uint64_t v = 0;
            for (int i = 0; i < 7; i++) v = v << 8 | pos[i];
            pos += 7;
            value = value << 56 | v;
            bits += 56;
        } else {
            value <<= 8;
            if (pos < end) value |= *pos++;
            else eof = true;
            bits += 8;
        }
    }
    int bit(int prob) {
        if (bits < 0) load();
        const uint32_t split = 1 + (((range - 1) * uint32_t(prob)) >> 8);
        int b;
        if (uint32_t(value >> bits) >= split) {
            range -= split;
            value -= uint64_t(split) << bits;
            b = 1;
        } else {
            range = split;
            b = 0;
        }
        const int shift = 7 - (31 - __builtin_clz(range));
        range <<= shift;
        bits -= shift;
        return b;
    }
    uint32_t literal(int n) {
        uint32_t v = 0;
        while (n-- > 0) v = v << 1 | uint32_t(bit(128));
        return v;
    }
    int32_t signed_field(int n) {
        if (!bit(128)) return 0;
        const int32_t m = int32_t(literal(n));
        return bit(128) ? -m : m;
    }
};

// Reads one block's tokens from position `first`; every value is multiplied by dc (position 0)
// or ac and stored, as a 16-bit value, at its natural position. Answers the position after the
// last token read (the end-of-block position, or 16).
int read_block(BoolDecoder& br, const uint8_t (*probs)[3][11], int ctx, int dc, int ac, int first, int16_t* out);

// Predictors. `mode` uses the 16x16/chroma numbering; has_top / has_left choose the DC form.
void predict_luma16(uint8_t* dst, int mode, bool has_top, bool has_left);
void predict_chroma8(uint8_t* dst, int mode, bool has_top, bool has_left);
void predict_4x4(uint8_t* dst, int mode);
// The 15-value edge array of a 4x4 block at dst.
void edge_array(const uint8_t* dst, uint8_t* e);

// Adds the inverse DCT of in (natural order) onto the 4x4 block at dst.
void idct_add(const int16_t* in, uint8_t* dst);
void idct_add_portable(const int16_t* in, uint8_t* dst);
#if ZEM_VP8_SSE2
void idct_add_sse2(const int16_t* in, uint8_t* dst);
#endif
// The same, with the shortcuts for an all-zero block and for one with only its DC (both give
// exactly what the full transform gives).
void add_residual(const int16_t* in, uint8_t* dst);
// The same for a block whose only coefficient is its DC (vector form where the build has one).
void add_dc(int dc_coeff, uint8_t* dst);
void add_dc_portable(int dc_coeff, uint8_t* dst);
#if ZEM_VP8_SSE2
void add_dc_sse2(int dc_coeff, uint8_t* dst);
#endif
// Inverse Walsh-Hadamard of in into the DC position of 16 blocks (out + 16 * k).
void iwht(const int16_t* in, int16_t* out);
void fdct(const uint8_t* src, const uint8_t* pred, int16_t* out);
void fdct_portable(const uint8_t* src, const uint8_t* pred, int16_t* out);
#if ZEM_VP8_SSE2
void fdct_sse2(const uint8_t* src, const uint8_t* pred, int16_t* out);
#endif
void fwht(const int16_t* in, int16_t* out);  // in: 16 DC values

// Sum of squared differences of two w x h blocks at BPS stride (w of 4, 8 or 16), vector form
// where the build has one.
int sse(const uint8_t* a, const uint8_t* b, int w, int h);
int sse_portable(const uint8_t* a, const uint8_t* b, int w, int h);
#if ZEM_VP8_SSE2
int sse_sse2(const uint8_t* a, const uint8_t* b, int w, int h);
#endif
// A quantiser step: factor, its inverse in 1/2^17, rounding bias, and the smallest magnitude that
// leaves a non-zero level.
struct QEntry {
    int q, iq, bias, zthresh;
};
// Quantises coefficients (natural order) from scan position first (0 or 1); coefficients become
// what the decoder will see. Answers the last scan position with a non-zero level, -1 when none.
// Vector form where the build has one.
int quantize_block(int16_t* coeffs, int16_t* levels, const QEntry& dc, const QEntry& ac, int first);
int quantize_block_portable(int16_t* coeffs, int16_t* levels, const QEntry& dc, const QEntry& ac, int first);
#if ZEM_VP8_SSE2
// (needs inverse steps below 65536, factors of 3 and more)
int quantize_block_sse2(int16_t* coeffs, int16_t* levels, const QEntry& dc, const QEntry& ac, int first);
#endif

// The ten 4x4 predictions, each as 16 bytes row after row, from the candidate values the
// encoder derives from a block's edge (codes of MODE_CODES index them).
void predictions_4x4(const uint8_t* cand, uint8_t (*out)[16]);
// The same of a 4x4 block at BPS stride against 16 packed bytes.
int sse4x4_packed(const uint8_t* a, const uint8_t* packed);
int sse4x4_packed_portable(const uint8_t* a, const uint8_t* packed);

inline uint8_t clip8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Dequantisation factors of one segment: y1 dc, y1 ac, y2 dc, y2 ac, uv dc, uv ac.
void dequant_factors(int q, int dy1dc, int dy2dc, int dy2ac, int duvdc, int duvac, int out[6]);

// Loop filters over a plane with the given stride. Both run on vector registers where the build
// has them; the portable forms stay, and give the same bytes.
void filter_simple_mb(uint8_t* y, int stride, int limit, bool left, bool top, bool inner);
void filter_simple_mb_portable(uint8_t* y, int stride, int limit, bool left, bool top, bool inner);
#if ZEM_VP8_SSE2
void filter_simple_mb_sse2(uint8_t* y, int stride, int limit, bool left, bool top, bool inner);
#endif
void filter_normal_mb(uint8_t* y, uint8_t* u, uint8_t* v, int ystride, int uvstride, int limit,
                      int ilevel, int hev, bool left, bool top, bool inner);
void filter_normal_mb_portable(uint8_t* y, uint8_t* u, uint8_t* v, int ystride, int uvstride, int limit,
                               int ilevel, int hev, bool left, bool top, bool inner);
#if ZEM_VP8_SSE2
void filter_normal_mb_sse2(uint8_t* y, uint8_t* u, uint8_t* v, int ystride, int uvstride, int limit,
                           int ilevel, int hev, bool left, bool top, bool inner);
#endif

// One row of ARGB pixels (alpha bytes kept) from a luma row and the chroma rows nearest and next
// nearest to it, chroma upsampled between them. Vector form where the build has one.
void emit_row(const uint8_t* y, const uint8_t* nu, const uint8_t* nv, const uint8_t* fu, const uint8_t* fv, int width,
              uint32_t* out);
void emit_row_portable(const uint8_t* y, const uint8_t* nu, const uint8_t* nv, const uint8_t* fu,
                       const uint8_t* fv, int width, uint32_t* out);
#if ZEM_VP8_SSE2
void emit_row_sse2(const uint8_t* y, const uint8_t* nu, const uint8_t* nv, const uint8_t* fu, const uint8_t* fv,
                   int width, uint32_t* out);
#endif

// The encoder with macroblock row r's tokens in partition r mod 2^log2_partitions; the codec
// writes one partition, tests use more to exercise the decoder's partition handling.
std::vector<uint8_t> encode_partitioned(const uint32_t* pixels, int32_t width, int32_t height, int quality, size_t room,
                                        int log2_partitions);

// Fills the borders of a macroblock's work area (left columns, top rows, top-right corner) from
// the work area's previous macroblock and the saved bottom rows of the row above, with the fixed
// values 127 and 129 at the picture's edges: prediction reads them, in the decoder as in the
// encoder's reconstruction.
void load_borders(uint8_t* ws, int x, int y, int mb_w, const uint8_t* ytop, const uint8_t* utop,
                  const uint8_t* vtop);

}  // namespace zem::vp8
