#include "compression/deflate.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/fire.hpp"

namespace zem::deflate {

namespace {

constexpr int32_t WINDOW = 32768;
constexpr int32_t MAX_DISTANCE = 32767;
constexpr int32_t MAX_MATCH = 258;
constexpr int32_t TOO_FAR = 4096;  // a 3-byte match farther back costs more than three literals
constexpr int32_t BLOCK_SYMBOLS = 16384;
constexpr int32_t STORED_PIECE = 65535;
constexpr int64_t SIZE_LIMIT = 0x7FFFFFFF;

// One array indexes every alphabet: literal/length symbols, then distances, then code lengths.
constexpr int32_t LIT = 0, DIST = 288, CL = 320, ALL = 340;
constexpr int32_t EOB = 256;

struct LevelRow {
    int32_t good, lazy, nice, chain;
};
constexpr LevelRow level_table[10] = {{8, 16, 128, 128}, {4, 4, 8, 4},       {4, 5, 16, 8},
                                      {4, 6, 32, 32},    {4, 4, 16, 16},     {8, 16, 32, 32},
                                      {8, 16, 128, 128}, {8, 32, 128, 256},  {32, 128, 258, 1024},
                                      {32, 258, 258, 4096}};

constexpr uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t cl_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

inline uint32_t reverse_bits(uint32_t code, uint32_t length) {
    uint32_t r = 0;
    for (uint32_t k = 0; k < length; ++k) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Canonical codes from lengths, bit-reversed so that they go out least significant bit first.
void build_codes(const uint8_t* lengths, uint16_t* codes, int32_t n) {
    uint32_t count[16] = {}, next[16] = {};
    for (int32_t s = 0; s < n; ++s) count[lengths[s]]++;
    count[0] = 0;
    uint32_t code = 0;
    for (int32_t len = 1; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (int32_t s = 0; s < n; ++s)
        codes[s] = lengths[s] ? uint16_t(reverse_bits(next[lengths[s]]++, lengths[s])) : 0;
}

struct Constants {
    uint8_t length_code[256];  // length - 3 -> length code
    uint8_t dist_code[512];    // distance - 1 (below 256, else 256 + (distance - 1) >> 7) -> code
    uint8_t fixed_lengths[ALL];
    uint16_t fixed_codes[ALL];
};

Constants make_constants() {
    Constants c{};
    for (int32_t code = 0; code < 29; ++code) {
        const int32_t last = code == 28 ? 255 : length_base[code + 1] - 3 - 1;
        for (int32_t l = length_base[code] - 3; l <= last; ++l) c.length_code[l] = uint8_t(code);
    }
    c.length_code[255] = 28;
    for (int32_t code = 0; code < 30; ++code)
        for (int32_t d = dist_base[code] - 1; d < dist_base[code] - 1 + (1 << dist_extra[code]); ++d)
            c.dist_code[d < 256 ? d : 256 + (d >> 7)] = uint8_t(code);
    for (int32_t s = 0; s < 288; ++s) c.fixed_lengths[LIT + s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    for (int32_t s = 0; s < 32; ++s) c.fixed_lengths[DIST + s] = 5;
    build_codes(c.fixed_lengths + LIT, c.fixed_codes + LIT, 288);
    build_codes(c.fixed_lengths + DIST, c.fixed_codes + DIST, 32);
    return c;
}

const Constants& constants() {
    static const Constants c = make_constants();
    return c;
}

inline int32_t dist_code_of(const Constants& c, int32_t distance) {
    const int32_t d = distance - 1;
    return c.dist_code[d < 256 ? d : 256 + (d >> 7)];
}

inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// --- Bit writer -------------------------------------------------------------------------------

// Bits go in least significant first; bytes at or past the capacity are counted, not stored.
struct Writer {
    uint64_t acc = 0;
    uint32_t bits = 0;
    uint8_t* out;
    int64_t pos = 0;
    int64_t cap;

    void spill() {
        const uint32_t word = uint32_t(acc);
        if (pos + 4 <= cap) {
            std::memcpy(out + pos, &word, 4);
        } else {
            for (int32_t k = 0; k < 4; ++k)
                if (pos + k < cap) out[pos + k] = uint8_t(word >> (8 * k));
        }
        pos += 4;
        acc >>= 32;
        bits -= 32;
    }
    inline void put(uint32_t value, uint32_t n) {
        acc |= uint64_t(value) << bits;
        bits += n;
        if (bits >= 32) spill();
    }
    void byte(uint8_t b) {
        if (pos < cap) out[pos] = b;
        pos++;
    }
    // Out with every held bit, the last byte padded with zero bits.
    void align() {
        while (bits > 0) {
            byte(uint8_t(acc));
            acc >>= 8;
            bits = bits >= 8 ? bits - 8 : 0;
        }
        acc = 0;
    }
    // Bits not yet out as a whole byte.
    uint32_t pending() const { return bits & 7; }
};

// --- Code lengths -----------------------------------------------------------------------------

// The work area of one compression call.
struct Work {
    int32_t head[WINDOW];  // newest position of each hash, 1-based, 0 none
    int32_t link[WINDOW];  // previous position with the same hash, by position mod 32768
    uint32_t symbols[BLOCK_SYMBOLS];  // a literal byte, or distance * 256 + length - 3
    uint32_t counts[ALL];
    uint8_t lengths[ALL];
    uint16_t codes[ALL];
};

}  // namespace

void build_code_lengths(const uint32_t* counts, uint8_t* lengths, int32_t n, int32_t limit) {
    int32_t freq[288], sym[288];
    int32_t used = 0;
    // Ascending by count; a symbol goes after those of the same count, so ties stay in symbol order.
    for (int32_t s = 0; s < n; ++s) {
        lengths[s] = 0;
        if (!counts[s]) continue;
        const int32_t f = int32_t(counts[s]);
        int32_t j = used++;
        while (j > 0 && freq[j - 1] > f) {
            freq[j] = freq[j - 1];
            sym[j] = sym[j - 1];
            --j;
        }
        freq[j] = f;
        sym[j] = s;
    }
    if (used < 2) {
        // A code needs two lengths of 1 to be complete.
        lengths[0] = 1;
        lengths[1] = 1;
        if (used == 1 && sym[0] >= 2) {
            lengths[1] = 0;
            lengths[sym[0]] = 1;
        }
        return;
    }

    // Minimum-redundancy lengths computed in place over the sorted counts: pairing with parent
    // pointers, then the internal depths, then the leaf depths.
    int32_t* a = freq;
    const int32_t m = used;
    a[0] += a[1];
    int32_t root = 0, leaf = 2;
    for (int32_t next = 1; next < m - 1; ++next) {
        if (leaf >= m || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = next;
        } else {
            a[next] = a[leaf++];
        }
        if (leaf >= m || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = next;
        } else {
            a[next] += a[leaf++];
        }
    }
    a[m - 2] = 0;
    for (int32_t next = m - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    int32_t available = 1, taken = 0, depth = 0;
    root = m - 2;
    int32_t next = m - 1;
    while (available > 0) {
        while (root >= 0 && a[root] == depth) {
            taken++;
            root--;
        }
        while (available > taken) {
            a[next--] = depth;
            available--;
        }
        available = 2 * taken;
        depth++;
        taken = 0;
    }

    // Depths above the limit count as the limit; then codes move down until the set fits.
    int32_t per_length[16] = {};
    for (int32_t k = 0; k < m; ++k) per_length[std::min(a[k], limit)]++;
    int64_t sum = 0;
    for (int32_t len = 1; len <= limit; ++len) sum += int64_t(per_length[len]) << (limit - len);
    while (sum > (int64_t(1) << limit)) {
        per_length[limit]--;
        int32_t j = limit - 1;
        while (per_length[j] == 0) --j;
        per_length[j]--;
        per_length[j + 1] += 2;
        sum--;
    }
    // The most frequent symbols take the shortest lengths.
    int32_t k = m - 1;
    for (int32_t len = 1; len <= limit; ++len)
        for (int32_t c = 0; c < per_length[len]; ++c) lengths[sym[k--]] = uint8_t(len);
}

namespace {

// --- Compressor -------------------------------------------------------------------------------

// One code-length symbol: counted, or written with its extra bits.
inline void cl_symbol(Work& w, Writer* wr, int32_t symbol, uint32_t extra, uint32_t extra_bits) {
    if (!wr) {
        w.counts[CL + symbol]++;
        return;
    }
    wr->put(w.codes[CL + symbol], w.lengths[CL + symbol]);
    if (extra_bits) wr->put(extra, extra_bits);
}

// Run-length codes a length sequence (counting when wr is null).
void encode_code_lengths(Work& w, Writer* wr, const uint8_t* lengths, int32_t n) {
    int32_t max_run = lengths[0] == 0 ? 138 : 7, min_run = lengths[0] == 0 ? 3 : 4;
    int32_t previous = -1;
    int32_t i = 0;
    while (i < n) {
        const int32_t v = lengths[i];
        int32_t c = 1;
        while (i + c < n && lengths[i + c] == v && c < max_run) ++c;
        i += c;
        if (c < min_run) {
            for (int32_t k = 0; k < c; ++k) cl_symbol(w, wr, v, 0, 0);
        } else if (v != 0) {
            if (v != previous) {
                cl_symbol(w, wr, v, 0, 0);
                --c;
            }
            cl_symbol(w, wr, 16, uint32_t(c - 3), 2);
        } else if (c <= 10) {
            cl_symbol(w, wr, 17, uint32_t(c - 3), 3);
        } else {
            cl_symbol(w, wr, 18, uint32_t(c - 11), 7);
        }
        previous = v;
        if (i < n) {
            const int32_t following = lengths[i];
            if (following == 0) {
                max_run = 138;
                min_run = 3;
            } else if (following == v) {
                max_run = 6;
                min_run = 3;
            } else {
                max_run = 7;
                min_run = 4;
            }
        }
    }
}

void write_symbols(Writer& wr, const Constants& k, const uint32_t* symbols, int32_t count,
                   const uint16_t* codes, const uint8_t* lengths) {
    for (int32_t j = 0; j < count; ++j) {
        const uint32_t s = symbols[j];
        if (s < 256) {
            wr.put(codes[s], lengths[s]);
            continue;
        }
        const uint32_t len3 = s & 255;
        const int32_t distance = int32_t(s >> 8);
        const int32_t lc = k.length_code[len3];
        const uint32_t ln = lengths[257 + lc];
        wr.put(codes[257 + lc] | ((len3 + 3 - length_base[lc]) << ln), ln + length_extra[lc]);
        const int32_t dc = dist_code_of(k, distance);
        const uint32_t dn = lengths[DIST + dc];
        wr.put(codes[DIST + dc] | (uint32_t(distance - dist_base[dc]) << dn), dn + dist_extra[dc]);
    }
    wr.put(codes[EOB], lengths[EOB]);
}

// Writes the buffered symbols as one block of the cheapest type; bytes [first, end) of the
// input (0-based) are what they stand for.
void flush_block(Work& w, Writer& wr, const uint8_t* input, int64_t first, int64_t end, int32_t count,
                 bool final) {
    const Constants& k = constants();
    w.counts[EOB]++;
    build_code_lengths(w.counts + LIT, w.lengths + LIT, 286, 15);
    build_code_lengths(w.counts + DIST, w.lengths + DIST, 30, 15);
    int32_t hlit = 286;
    while (hlit > 257 && w.lengths[LIT + hlit - 1] == 0) --hlit;
    int32_t hdist = 30;
    while (hdist > 1 && w.lengths[DIST + hdist - 1] == 0) --hdist;
    encode_code_lengths(w, nullptr, w.lengths + LIT, hlit);
    encode_code_lengths(w, nullptr, w.lengths + DIST, hdist);
    build_code_lengths(w.counts + CL, w.lengths + CL, 19, 7);
    int32_t hclen = 19;
    while (hclen > 4 && w.lengths[CL + cl_order[hclen - 1]] == 0) --hclen;

    int64_t extra = 0;
    for (int32_t lc = 0; lc < 29; ++lc) extra += int64_t(w.counts[257 + lc]) * length_extra[lc];
    int64_t dynamic = 17 + 3 * hclen, fixed = 3 + extra;
    for (int32_t s = 0; s < 286; ++s) {
        dynamic += int64_t(w.counts[s]) * w.lengths[s];
        fixed += int64_t(w.counts[s]) * k.fixed_lengths[s];
    }
    for (int32_t d = 0; d < 30; ++d) {
        dynamic += int64_t(w.counts[DIST + d]) * (w.lengths[DIST + d] + dist_extra[d]);
        fixed += int64_t(w.counts[DIST + d]) * (5 + dist_extra[d]);
    }
    dynamic += extra;
    for (int32_t c = 0; c < 19; ++c) dynamic += int64_t(w.counts[CL + c]) * w.lengths[CL + c];
    dynamic += 2 * int64_t(w.counts[CL + 16]) + 3 * int64_t(w.counts[CL + 17]) + 7 * int64_t(w.counts[CL + 18]);
    const int64_t bytes = end - first;
    const int64_t pieces = std::max<int64_t>(1, (bytes + STORED_PIECE - 1) / STORED_PIECE);
    const int64_t held = wr.pending();
    const int64_t stored = ((held + 10) & ~int64_t(7)) - held + 32 + 40 * (pieces - 1) + 8 * bytes;

    if (stored <= fixed && stored <= dynamic) {
        int64_t at = first;
        for (int64_t p = 0; p < pieces; ++p) {
            const int64_t n = std::min<int64_t>(STORED_PIECE, end - at);
            wr.put(final && p == pieces - 1 ? 1 : 0, 3);
            wr.align();
            wr.byte(uint8_t(n));
            wr.byte(uint8_t(n >> 8));
            wr.byte(uint8_t(~n));
            wr.byte(uint8_t(~n >> 8));
            if (n > 0 && wr.pos + n <= wr.cap) {
                std::memcpy(wr.out + wr.pos, input + at, size_t(n));
            } else if (n > 0 && wr.pos < wr.cap) {
                std::memcpy(wr.out + wr.pos, input + at, size_t(wr.cap - wr.pos));
            }
            wr.pos += n;
            at += n;
        }
    } else if (dynamic < fixed) {
        build_codes(w.lengths + LIT, w.codes + LIT, 286);
        build_codes(w.lengths + DIST, w.codes + DIST, 30);
        build_codes(w.lengths + CL, w.codes + CL, 19);
        wr.put((final ? 1 : 0) | 2 << 1, 3);
        wr.put(uint32_t(hlit - 257), 5);
        wr.put(uint32_t(hdist - 1), 5);
        wr.put(uint32_t(hclen - 4), 4);
        for (int32_t j = 0; j < hclen; ++j) wr.put(w.lengths[CL + cl_order[j]], 3);
        encode_code_lengths(w, &wr, w.lengths + LIT, hlit);
        encode_code_lengths(w, &wr, w.lengths + DIST, hdist);
        write_symbols(wr, k, w.symbols, count, w.codes, w.lengths);
    } else {
        wr.put((final ? 1 : 0) | 1 << 1, 3);
        write_symbols(wr, k, w.symbols, count, k.fixed_codes, k.fixed_lengths);
    }
    std::memset(w.counts, 0, sizeof w.counts);
}

// The longest match at position i (1-based) along the hash chain from cand, longer than best.
inline int32_t longest_match(const Work& w, const uint8_t* input, int32_t length, int32_t i, int32_t cand,
                             int32_t best, int32_t max_len, const LevelRow& row, int32_t& distance) {
    if (best >= max_len) return best;  // nothing can be longer
    const int32_t nice = std::min(row.nice, max_len);
    int32_t budget = best >= row.good ? row.chain >> 2 : row.chain;
    const int32_t limit = std::max(0, i - WINDOW);
    const uint8_t* here = input + (i - 1);
    // Eight bytes at a time while the compare cannot run past the input's end.
    const bool wide = int64_t(i) + MAX_MATCH + 8 <= int64_t(length);
    const uint16_t scan_start = load16(here);
    uint16_t scan_end = load16(here + best - 1);
    do {
        const uint8_t* there = input + (cand - 1);
        if (load16(there + best - 1) == scan_end && load16(there) == scan_start) {
            int32_t len = 2;
            if (wide) {
                for (;;) {
                    const uint64_t x = load64(here + len) ^ load64(there + len);
                    if (x) {
                        len += __builtin_ctzll(x) >> 3;
                        break;
                    }
                    len += 8;
                    if (len >= max_len) break;
                }
                if (len > max_len) len = max_len;
            } else {
                while (len < max_len && here[len] == there[len]) ++len;
            }
            if (len > best) {
                best = len;
                distance = i - cand;
                if (len >= nice) break;
                scan_end = load16(here + best - 1);
            }
        }
        cand = w.link[cand & (WINDOW - 1)];
    } while (cand > limit && --budget != 0);
    return best;
}

}  // namespace

int32_t compress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, int32_t level) {
    if (length < 0) {
        size = 0;
        return BAD;
    }
    const LevelRow row = level_table[level < 1 || level > 9 ? 6 : level];
    const Constants& k = constants();
    std::unique_ptr<Work> work(new (std::nothrow) Work);
    if (!work) fire(ErrorId::internal_no_memory);
    Work& w = *work;

    int32_t bits = 8;
    while (bits < 15 && (int64_t(1) << bits) < length) ++bits;
    const uint32_t mask = (1u << bits) - 1;
    std::memset(w.head, 0, sizeof(int32_t) * (mask + 1));
    std::memset(w.counts, 0, sizeof w.counts);

    Writer wr;
    wr.out = output;
    wr.cap = output ? size : 0;
    if (wr.cap < 0) wr.cap = 0;

    uint32_t h = length >= 3 ? (uint32_t(input[0]) << 5) ^ input[1] : 0;
    int32_t prev_len = 2, prev_dist = 0, distance = 0, skip = 0, count = 0;
    bool pending = false;
    int64_t block_first = 0, block_end = 0;  // 0-based
    uint32_t* symbols = w.symbols;
    uint32_t* counts = w.counts;
    for (int64_t position = 1; position <= length; ++position) {
        const int32_t i = int32_t(position);  // the counter itself is wider: length may be 2^31 - 1
        int32_t cand = 0;
        if (i <= length - 2) {
            h = ((h << 5) ^ input[i + 1]) & mask;
            cand = w.head[h];
            w.head[h] = i;
            w.link[i & (WINDOW - 1)] = cand;
        }
        if (skip > 0) {
            --skip;
            continue;
        }
        int32_t cur = 2;
        if (cand != 0 && i - cand <= MAX_DISTANCE && prev_len < row.lazy) {
            cur = longest_match(w, input, length, i, cand, prev_len, std::min(length - i + 1, MAX_MATCH), row,
                                distance);
            if (cur == 3 && distance > TOO_FAR) cur = 2;
        }
        if (prev_len >= 3 && cur <= prev_len) {
            // The match found one position back wins over this one.
            symbols[count++] = uint32_t(prev_dist) << 8 | uint32_t(prev_len - 3);
            counts[257 + k.length_code[prev_len - 3]]++;
            counts[DIST + dist_code_of(k, prev_dist)]++;
            block_end = int64_t(i) - 2 + prev_len;
            skip = prev_len - 2;
            prev_len = 2;
            pending = false;
        } else {
            if (pending) {
                const uint8_t byte = input[i - 2];
                symbols[count++] = byte;
                counts[byte]++;
                block_end = i - 1;
            }
            pending = true;
            prev_len = cur;
            prev_dist = distance;
        }
        if (count == BLOCK_SYMBOLS) {
            flush_block(w, wr, input, block_first, block_end, count, false);
            count = 0;
            block_first = block_end;
        }
    }
    if (pending) {
        const uint8_t byte = input[length - 1];
        symbols[count++] = byte;
        counts[byte]++;
        block_end = length;
    }
    flush_block(w, wr, input, block_first, block_end, count, true);
    wr.align();

    if (wr.pos > SIZE_LIMIT) {
        size = int32_t(SIZE_LIMIT);
        return BAD;
    }
    const int64_t capacity = wr.cap;
    size = int32_t(wr.pos);
    return wr.pos > capacity ? TOO_SMALL : DONE;
}

// --- Inflater ---------------------------------------------------------------------------------
//
// Decode tables are indexed by the next input bits as they come (least significant first): a
// primary table of 2^primary entries, and a subtable for each prefix whose codes are longer.
// An entry: the code's whole length in bits 0-3, extra bits (or a subtable's index bits) in bits
// 4-7, its kind in bits 8-10, its value (literal, base, or subtable start) in bits 16-31.
// Code sets may be incomplete: whatever lies beyond the last code decodes as the last (longest)
// code, so every entry not reached by a code holds that one. Over-full sets are refused.
//
// Where the input ends: at a block boundary (nothing but zero padding left) or between two
// symbols, decoding stops with what it holds; a symbol, header or extra field that needs bits
// past the end is bad data (2), a stored block's length or bytes past the end status 3. Reading
// zeros there instead would decode half a symbol as garbage and call it done.

namespace {

enum Kind : uint32_t { K_LITERAL = 0, K_BASE = 1, K_END = 2, K_INVALID = 3, K_SUB = 4 };

constexpr int32_t LIT_PRIMARY = 10, DIST_PRIMARY = 8, CL_PRIMARY = 7;
constexpr int32_t LIT_ROOM = (1 << LIT_PRIMARY) + 288 * 32;
constexpr int32_t DIST_ROOM = (1 << DIST_PRIMARY) + 32 * 128;
constexpr int32_t CL_ROOM = 1 << CL_PRIMARY;

inline constexpr uint32_t entry(uint32_t length, uint32_t extra, uint32_t kind, uint32_t value) {
    return length | extra << 4 | kind << 8 | value << 16;
}
inline uint32_t e_length(uint32_t e) { return e & 15; }
inline uint32_t e_extra(uint32_t e) { return (e >> 4) & 15; }
inline uint32_t e_kind(uint32_t e) { return (e >> 8) & 7; }
inline uint32_t e_value(uint32_t e) { return e >> 16; }

enum Alphabet { A_LITLEN, A_DIST, A_CODELEN };

inline uint32_t symbol_entry(Alphabet a, int32_t s, uint32_t length) {
    switch (a) {
        case A_LITLEN:
            if (s < 256) return entry(length, 0, K_LITERAL, uint32_t(s));
            if (s == EOB) return entry(length, 0, K_END, 0);
            if (s < 286) return entry(length, length_extra[s - 257], K_BASE, length_base[s - 257]);
            return entry(length, 0, K_INVALID, 0);
        case A_DIST:
            if (s < 30) return entry(length, dist_extra[s], K_BASE, dist_base[s]);
            return entry(length, 0, K_INVALID, 0);
        case A_CODELEN: break;
    }
    return entry(length, 0, K_LITERAL, uint32_t(s));
}

// Builds the table for n lengths; false for an over-full code set. A set without codes gives a
// table of invalid entries.
bool build_table(uint32_t* table, const uint8_t* lengths, int32_t n, int32_t primary, Alphabet a) {
    int32_t count[16] = {};
    for (int32_t s = 0; s < n; ++s) count[lengths[s]]++;
    count[0] = 0;
    int32_t left = 1;
    for (int32_t len = 1; len < 16; ++len) {
        left = (left << 1) - count[len];
        if (left < 0) return false;
    }
    // Symbols in canonical order: by length, then by symbol.
    int32_t offset[17] = {};
    for (int32_t len = 1; len < 16; ++len) offset[len + 1] = offset[len] + count[len];
    const int32_t total = offset[16];
    int32_t sorted[288];
    {
        int32_t at[17];
        std::memcpy(at, offset, sizeof at);
        for (int32_t s = 0; s < n; ++s)
            if (lengths[s]) sorted[at[lengths[s]]++] = s;
    }
    const uint32_t size = 1u << primary;
    if (total == 0) {
        for (uint32_t j = 0; j < size; ++j) table[j] = entry(0, 0, K_INVALID, 0);
        return true;
    }
    const int32_t last_symbol = sorted[total - 1];
    const uint32_t last = symbol_entry(a, last_symbol, lengths[last_symbol]);
    for (uint32_t j = 0; j < size; ++j) table[j] = last;

    int32_t remaining[16];
    std::memcpy(remaining, count, sizeof remaining);
    uint32_t code = 0;  // canonical code, most significant bit first
    int32_t len = 0;
    uint32_t sub_prefix = ~0u, sub_start = 0, sub_bits = 0, next_free = size;
    for (int32_t j = 0; j < total; ++j) {
        const int32_t s = sorted[j];
        const int32_t l = lengths[s];
        if (l != len) {
            code <<= (l - len);
            len = l;
        }
        const uint32_t e = symbol_entry(a, s, uint32_t(l));
        if (l <= primary) {
            const uint32_t r = reverse_bits(code, uint32_t(l));
            for (uint32_t x = r; x < size; x += 1u << l) table[x] = e;
        } else {
            const uint32_t prefix = reverse_bits(code >> (l - primary), uint32_t(primary));
            if (prefix != sub_prefix) {
                // A new subtable, wide enough for every code under this prefix.
                int32_t bits = l - primary;
                int32_t room = 1 << bits;
                while (bits + primary < 15) {
                    room -= remaining[bits + primary];
                    if (room <= 0) break;
                    ++bits;
                    room <<= 1;
                }
                sub_prefix = prefix;
                sub_start = next_free;
                sub_bits = uint32_t(bits);
                next_free += 1u << bits;
                for (uint32_t x = 0; x < (1u << bits); ++x) table[sub_start + x] = last;
                table[prefix] = entry(0, sub_bits, K_SUB, sub_start);
            }
            const uint32_t low = reverse_bits(code & ((1u << (l - primary)) - 1), uint32_t(l - primary));
            for (uint32_t x = low; x < (1u << sub_bits); x += 1u << (l - primary)) table[sub_start + x] = e;
        }
        remaining[l]--;
        code++;
    }
    return true;
}

struct FixedTables {
    uint32_t lit[LIT_ROOM];
    uint32_t dist[DIST_ROOM];
};

const FixedTables& fixed_tables() {
    static const FixedTables* t = [] {
        auto* f = new FixedTables;
        const Constants& c = constants();
        build_table(f->lit, c.fixed_lengths + LIT, 288, LIT_PRIMARY, A_LITLEN);
        build_table(f->dist, c.fixed_lengths + DIST, 32, DIST_PRIMARY, A_DIST);
        return f;
    }();
    return *t;
}

// Statuses of the symbol loop besides the coder's.
constexpr int32_t BLOCK_END = -1, INPUT_END = -2;

struct Inflater {
    const uint8_t* in;
    const uint8_t* end;
    uint64_t bitbuf = 0;
    uint32_t bitcnt = 0;  // valid bits in bitbuf; above them may sit the next byte's low bits
    uint8_t* out;
    int64_t cap;
    int64_t produced = 0;

    // Whole bytes while room remains; past the input's end the bits are zeros.
    inline void refill() {
        if (end - in >= 8) {
            bitbuf |= load64(in) << bitcnt;
            in += (63 - bitcnt) >> 3;
            bitcnt |= 56;
        } else {
            while (bitcnt <= 56 && in < end) {
                bitbuf |= uint64_t(*in++) << bitcnt;
                bitcnt += 8;
            }
        }
    }
    inline bool exhausted() const { return in >= end && bitcnt == 0; }
    // Takes n bits (n <= 32); false when the input ends first.
    inline bool take(uint32_t n, uint32_t& v) {
        if (bitcnt < n) {
            refill();
            if (bitcnt < n) return false;
        }
        v = uint32_t(bitbuf & ((uint64_t(1) << n) - 1));
        bitbuf >>= n;
        bitcnt -= n;
        return true;
    }
    inline void drop(uint32_t n) {
        bitbuf >>= n;
        bitcnt -= n;
    }
};

inline uint32_t lookup(const uint32_t* table, int32_t primary, uint64_t bits) {
    uint32_t e = table[bits & ((1u << primary) - 1)];
    if (e_kind(e) == K_SUB) e = table[e_value(e) + ((bits >> primary) & ((1u << e_extra(e)) - 1))];
    return e;
}

// One match into the output: written as far as the capacity allows, counted in full.
inline void copy_match(Inflater& f, int64_t length, int64_t distance) {
    const int64_t writable = std::min(length, f.cap - f.produced);
    if (writable > 0) {
        uint8_t* dst = f.out + f.produced;
        const uint8_t* src = dst - distance;
        for (int64_t j = 0; j < writable; ++j) dst[j] = src[j];
    }
    f.produced += length;
}

constexpr int32_t KEEP_GOING = -3;
constexpr int64_t FAST_ROOM = MAX_MATCH + 16;

// The symbol loop while at least 8 input bytes remain and any match fits with an 8-byte overrun.
// A refill then holds 56 bits, enough for a whole length and distance pair, so no bit count is
// checked. The state lives in locals: byte stores could alias it in memory.
int32_t decode_fast(Inflater& f, const uint32_t* lit, const uint32_t* dist) {
    const uint8_t* in = f.in;
    const uint8_t* const in_limit = f.end - 8;
    uint64_t bitbuf = f.bitbuf;
    uint32_t bitcnt = f.bitcnt;
    uint8_t* const start = f.out;
    uint8_t* out = f.out + f.produced;
    uint8_t* const out_limit = f.out + (f.cap - FAST_ROOM);
    int32_t status = KEEP_GOING;
    while (in <= in_limit && out <= out_limit) {
        bitbuf |= load64(in) << bitcnt;
        in += (63 - bitcnt) >> 3;
        bitcnt |= 56;
        uint32_t e = lookup(lit, LIT_PRIMARY, bitbuf);
        bitbuf >>= e_length(e);
        bitcnt -= e_length(e);
        if (e_kind(e) == K_LITERAL) {
            *out++ = uint8_t(e_value(e));
            // Two more literals fit in the bits left.
            e = lookup(lit, LIT_PRIMARY, bitbuf);
            if (e_kind(e) != K_LITERAL) continue;
            bitbuf >>= e_length(e);
            bitcnt -= e_length(e);
            *out++ = uint8_t(e_value(e));
            e = lookup(lit, LIT_PRIMARY, bitbuf);
            if (e_kind(e) != K_LITERAL) continue;
            bitbuf >>= e_length(e);
            bitcnt -= e_length(e);
            *out++ = uint8_t(e_value(e));
            continue;
        }
        if (e_kind(e) != K_BASE) {
            status = e_kind(e) == K_END ? BLOCK_END : BAD;
            break;
        }
        uint32_t x = e_extra(e);
        const uint32_t length = e_value(e) + uint32_t(bitbuf & ((1u << x) - 1));
        bitbuf >>= x;
        bitcnt -= x;
        e = lookup(dist, DIST_PRIMARY, bitbuf);
        bitbuf >>= e_length(e);
        bitcnt -= e_length(e);
        if (e_kind(e) != K_BASE) {
            status = BAD;
            break;
        }
        x = e_extra(e);
        const uint32_t distance = e_value(e) + uint32_t(bitbuf & ((1u << x) - 1));
        bitbuf >>= x;
        bitcnt -= x;
        if (distance > uint64_t(out - start)) {
            status = FAR_DISTANCE;
            break;
        }
        const uint8_t* src = out - distance;
        if (distance >= 8) {
            uint8_t* dst = out;
            uint8_t* const stop = out + length;
            do {
                uint64_t v;
                std::memcpy(&v, src, 8);
                std::memcpy(dst, &v, 8);
                src += 8;
                dst += 8;
            } while (dst < stop);
        } else if (distance == 1) {
            std::memset(out, src[0], length);
        } else {
            for (uint32_t j = 0; j < length; ++j) out[j] = src[j];
        }
        out += length;
    }
    f.in = in;
    f.bitbuf = bitbuf;
    f.bitcnt = bitcnt;
    f.produced = out - start;
    return status;
}

// Decodes the symbols of one block up to its end of block code.
int32_t decode_block(Inflater& f, const uint32_t* lit, const uint32_t* dist) {
    for (;;) {
        if (f.end - f.in >= 8 && f.cap - f.produced >= FAST_ROOM) {
            const int32_t status = decode_fast(f, lit, dist);
            if (status != KEEP_GOING) return status;
        }

        // Careful path: near either end, and past the capacity (counting only).
        if (f.exhausted()) return INPUT_END;
        if (f.bitcnt < 15) f.refill();
        uint32_t e = lookup(lit, LIT_PRIMARY, f.bitbuf);
        if (e_length(e) > f.bitcnt) return BAD;
        f.drop(e_length(e));
        const uint32_t kind = e_kind(e);
        if (kind == K_LITERAL) {
            if (f.produced < f.cap) f.out[f.produced] = uint8_t(e_value(e));
            f.produced++;
        } else if (kind == K_END) {
            return BLOCK_END;
        } else if (kind != K_BASE) {
            return BAD;
        } else {
            uint32_t extra;
            if (!f.take(e_extra(e), extra)) return BAD;
            const int64_t length = e_value(e) + extra;
            if (f.bitcnt < 15) f.refill();
            e = lookup(dist, DIST_PRIMARY, f.bitbuf);
            if (e_length(e) > f.bitcnt) return BAD;
            f.drop(e_length(e));
            if (e_kind(e) != K_BASE) return BAD;
            if (!f.take(e_extra(e), extra)) return BAD;
            const int64_t distance = e_value(e) + extra;
            if (distance > f.produced) return FAR_DISTANCE;
            copy_match(f, length, distance);
        }
        if (f.produced > SIZE_LIMIT) return BAD;
    }
}

// Reads a dynamic block's header into the two tables.
int32_t read_dynamic_header(Inflater& f, uint32_t* lit, uint32_t* dist) {
    uint32_t hlit, hdist, hclen;
    if (!f.take(5, hlit) || !f.take(5, hdist) || !f.take(4, hclen)) return BAD;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    uint8_t cl_lengths[19] = {};
    for (uint32_t j = 0; j < hclen; ++j) {
        uint32_t v;
        if (!f.take(3, v)) return BAD;
        cl_lengths[cl_order[j]] = uint8_t(v);
    }
    uint32_t cl_table[CL_ROOM];
    if (!build_table(cl_table, cl_lengths, 19, CL_PRIMARY, A_CODELEN)) return BAD;
    uint8_t lengths[320];
    const uint32_t total = hlit + hdist;
    uint32_t n = 0;
    while (n < total) {
        if (f.bitcnt < 7) f.refill();
        const uint32_t e = cl_table[f.bitbuf & (CL_ROOM - 1)];
        if (e_kind(e) == K_INVALID || e_length(e) > f.bitcnt) return BAD;
        f.drop(e_length(e));
        const uint32_t symbol = e_value(e);
        if (symbol < 16) {
            lengths[n++] = uint8_t(symbol);
            continue;
        }
        uint32_t v, repeat;
        uint8_t value = 0;
        if (symbol == 16) {
            if (n == 0) return BAD;  // nothing to repeat
            if (!f.take(2, v)) return BAD;
            repeat = 3 + v;
            value = lengths[n - 1];
        } else if (symbol == 17) {
            if (!f.take(3, v)) return BAD;
            repeat = 3 + v;
        } else {
            if (!f.take(7, v)) return BAD;
            repeat = 11 + v;
        }
        if (n + repeat > total) return BAD;  // would run past the lengths the header declared
        std::memset(lengths + n, value, repeat);
        n += repeat;
    }
    if (!build_table(lit, lengths, int32_t(hlit), LIT_PRIMARY, A_LITLEN)) return BAD;
    if (!build_table(dist, lengths + hlit, int32_t(hdist), DIST_PRIMARY, A_DIST)) return BAD;
    return DONE;
}

int32_t run(Inflater& f, bool& complete) {
    uint32_t lit[LIT_ROOM];
    uint32_t dist[DIST_ROOM];
    for (;;) {
        // A stream cut after a whole block (leaving at most padding) ends here.
        if (f.in >= f.end && f.bitcnt < 8 && (f.bitbuf & ((uint64_t(1) << f.bitcnt) - 1)) == 0) return DONE;
        uint32_t header;
        if (!f.take(3, header)) return BAD;
        const bool final = header & 1;
        const uint32_t type = header >> 1;
        int32_t status;
        if (type == 0) {
            // Back to whole bytes: what the bit buffer holds beyond the boundary returns to the input.
            f.drop(f.bitcnt & 7);
            f.in -= f.bitcnt >> 3;
            f.bitbuf = 0;
            f.bitcnt = 0;
            if (f.end - f.in < 4) return STORED_PAST_END;
            const int64_t len = f.in[0] | f.in[1] << 8;  // its complement is not checked
            f.in += 4;
            if (len > f.end - f.in) return STORED_PAST_END;
            const int64_t writable = std::min(len, f.cap - f.produced);
            if (writable > 0) std::memcpy(f.out + f.produced, f.in, size_t(writable));
            f.produced += len;
            f.in += len;
            if (f.produced > SIZE_LIMIT) return BAD;
            status = BLOCK_END;
        } else if (type == 1) {
            const FixedTables& t = fixed_tables();
            status = decode_block(f, t.lit, t.dist);
        } else if (type == 2) {
            status = read_dynamic_header(f, lit, dist);
            if (status != DONE) return status;
            status = decode_block(f, lit, dist);
        } else {
            return BLOCK_TYPE_3;
        }
        if (status == INPUT_END) return DONE;
        if (status != BLOCK_END) return status;
        if (final) {
            complete = true;
            return DONE;
        }
    }
}

}  // namespace

int32_t inflate(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, bool& complete) {
    complete = false;
    if (length < 0) {
        size = 0;
        return BAD;
    }
    Inflater f;
    f.in = input;
    f.end = input + length;
    f.out = output;
    f.cap = output && size > 0 ? size : 0;
    const int32_t status = run(f, complete);
    if (f.produced > SIZE_LIMIT) {
        size = int32_t(SIZE_LIMIT);
        return BAD;
    }
    size = int32_t(f.produced);
    if (status != DONE) return status;
    return f.produced > f.cap ? TOO_SMALL : DONE;
}

int32_t decompress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length) {
    bool complete;
    return inflate(output, size, input, length, complete);
}

int32_t decompress_whole(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length) {
    bool complete;
    const int32_t status = inflate(output, size, input, length, complete);
    if ((status == DONE || status == TOO_SMALL) && !complete) return BAD;
    return status;
}

}  // namespace zem::deflate
