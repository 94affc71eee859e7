// The encoder's literals and sequences sections: raw, RLE and Huffman literals, FSE code tables
// and the sequences bitstream. Nothing is kept between blocks: every table is built for the
// block that uses it.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "compression/zstd_encode_internal.hpp"

namespace zem::zstd::enc {

namespace {

// Bits gathered least significant first and written forward; the reader takes them backward.
// Every write is checked against the end, so a stream that does not fit only sets the flag.
struct BitOut {
    uint8_t* start;
    uint8_t* p;
    uint8_t* end;
    // The n pending bits, the oldest lowest. After a flush fewer than 8 remain.
    uint64_t acc = 0;
    int n = 0;
    bool overflow = false;

    BitOut(uint8_t* s, uint8_t* e) : start(s), p(s), end(e) {}
    void put(uint64_t v, int bits) {  // bits <= 32, and n + bits <= 64 between flushes
        assert(bits <= 32 && n + bits <= 64);
        // The mask lets callers pass a value with higher bits set, as FseState does with its whole
        // state.
        acc |= (v & ((uint64_t(1) << bits) - 1)) << n;
        n += bits;
    }
    void flush() {
        int bytes = n >> 3;
        // With 8 bytes of room the whole accumulator is stored, but p moves past the finished
        // bytes only, and later writes replace the rest. Near the end, bytes are written singly so
        // nothing lands beyond it.
        if (p + 8 <= end) {
            memcpy(p, &acc, 8);  // little-endian: the low bytes are the finished ones
        } else if (p + bytes <= end) {
            for (int i = 0; i < bytes; i++) p[i] = uint8_t(acc >> (8 * i));
        } else {
            // The flag stays set. Dropping the pending bits keeps later calls to put within its
            // 64-bit limit until the caller checks.
            overflow = true;
            bytes = 0;
            n = 0;
            acc = 0;
            return;
        }
        p += bytes;
        // Shifting a 64-bit value by 64 is undefined, so eight finished bytes are a case of their
        // own.
        acc = bytes == 8 ? 0 : acc >> (8 * bytes);
        n -= 8 * bytes;
    }
    // The closing 1 bit and the last partial byte; the stream's size, or -1.
    int32_t close() {
        // The reader begins at the last byte and takes its highest set bit as the end mark, so
        // zero padding above it is harmless.
        put(1, 1);
        flush();
        if (n > 0) {
            if (p >= end) overflow = true;
            else *p++ = uint8_t(acc);
        }
        return overflow ? -1 : int32_t(p - start);
    }
};

// ---- FSE ----

int fse_table_log(int max_log, uint32_t n, uint32_t highest) {
    int log = n > 1 ? highbit(n - 1) - 2 : 0;
    if (log > max_log) log = max_log;
    int min_src = highbit(n) + 1;
    int min_sym = (highest ? highbit(highest) : 0) + 2;
    int low = std::min(min_src, min_sym);
    if (low > log) log = low;
    if (log < 5) log = 5;
    if (log > max_log) log = max_log;
    return log;
}

// Probabilities summing to 2^log with every used symbol at least 1.
void fse_normalize(const uint32_t* counts, int nsym, uint32_t total, int log, int16_t* norm) {
    // Indexed by the rounded-down share: the fraction, in units of 2^-20, above which a small
    // share is rounded up. For a share of 1 that is about 0.45.
    static constexpr uint32_t THRESHOLDS[8] = {0, 473195, 504333, 520860, 550000, 700000, 750000, 830000};
    const int32_t size = 1 << log;
    const uint32_t low = total >> log;
    int32_t sum = 0, largest = -1, used = 0;
    for (int s = 0; s < nsym; s++) {
        norm[s] = 0;
        if (!counts[s]) continue;
        used++;
        int32_t p;
        // A count worth no more than one slot gets exactly one, since a used symbol with none
        // could not be coded.
        if (counts[s] <= low) {
            p = 1;
        } else {
            uint64_t scaled = uint64_t(counts[s]) << log;
            p = int32_t(scaled / total);
            if (p < 8 && (scaled % total) * 1024 > uint64_t(total) * (THRESHOLDS[p] >> 10)) p++;
        }
        norm[s] = int16_t(p);
        sum += p;
        if (largest < 0 || p > norm[largest]) largest = s;
    }
    int32_t diff = size - sum;
    // The most probable symbol takes the rounding error when that is under half its share, where
    // it hurts least. With 64 slots, a sum of 66 and a largest share of 20, it drops to 18.
    if (std::abs(diff) < norm[largest] / 2) {
        norm[largest] = int16_t(norm[largest] + diff);
    } else {
        // Rounding went too far for one symbol to absorb: scale what the used symbols leave.
        sum = 0;
        largest = -1;
        for (int s = 0; s < nsym; s++) {
            if (!counts[s]) continue;
            // Each used symbol gets one slot, and the others are shared in proportion, rounded
            // down. The sum therefore cannot exceed size, and the largest symbol takes the
            // leftover. This needs no more used symbols than slots.
            int32_t p = int32_t(uint64_t(size - used) * counts[s] / total) + 1;
            norm[s] = int16_t(p);
            sum += p;
            if (largest < 0 || p > norm[largest]) largest = s;
        }
        norm[largest] = int16_t(norm[largest] + size - sum);
    }
#ifndef NDEBUG
    int32_t check = 0;
    for (int s = 0; s < nsym; s++) {
        assert(!counts[s] || norm[s] >= 1);
        check += norm[s];
    }
    assert(check == size);
#endif
}

// The table description; its size, or -1 when it does not fit.
int32_t fse_write_header(const int16_t* norm, int nsym, int log, uint8_t* out, int32_t room) {
    uint8_t* p = out;
    uint8_t* end = out + room;
    uint32_t acc = uint32_t(log - 5);
    int bits = 4;
    // Holds the slots still to be given out, plus one, so the loop ends at 1. A field is nb bits
    // wide, and threshold is kept at the highest power of two not above remaining.
    int32_t remaining = (1 << log) + 1;
    int32_t threshold = 1 << log;
    int nb = log + 1;
    int s = 0;
    bool prev0 = false;
    auto flush16 = [&]() -> bool {
        if (p + 2 > end) return false;
        p[0] = uint8_t(acc);
        p[1] = uint8_t(acc >> 8);
        p += 2;
        acc >>= 16;
        bits -= 16;
        return true;
    };
    while (remaining > 1) {
        // After a zero probability comes the count of further zeros: 24 at a time as sixteen 1
        // bits, then 3 at a time as the two-bit value 3, then a last value of 0 to 2. Seven more
        // zeros are written as 3, 3, 1.
        if (prev0) {
            int start = s;
            while (s < nsym && !norm[s]) s++;
            assert(s < nsym);
            while (s >= start + 24) {
                start += 24;
                acc += 0xFFFFu << bits;
                bits += 16;
                if (!flush16()) return -1;
            }
            // At most 23 zeros are left here, so the pairs and the final value add no more than 16
            // bits to the 16 or fewer pending, which fits acc.
            while (s >= start + 3) {
                start += 3;
                acc += 3u << bits;
                bits += 2;
            }
            acc += uint32_t(s - start) << bits;
            bits += 2;
            if (bits > 16 && !flush16()) return -1;
        }
        int32_t count = norm[s++];
        // Probabilities are stored plus one, and values below max take one bit less. At the start
        // with log 5, remaining is 33 and max is 30: probability 10 is stored as 11 in 5 bits,
        // while 31 becomes 32 + 30 = 62 in 6 bits.
        int32_t max = 2 * threshold - 1 - remaining;
        remaining -= count < 0 ? -count : count;
        count++;
        if (count >= threshold) count += max;
        acc += uint32_t(count) << bits;
        bits += nb - (count < max ? 1 : 0);
        // A stored 1 is probability 0, which makes the next round begin with a zero run.
        prev0 = count == 1;
        assert(remaining >= 1);
        // Fewer remaining slots limit the next probability, so the field narrows. The reader
        // follows the same steps to know each width.
        while (remaining < threshold) {
            nb--;
            threshold >>= 1;
        }
        if (bits > 16 && !flush16()) return -1;
    }
    while (bits > 0) {
        if (p >= end) return -1;
        *p++ = uint8_t(acc);
        acc >>= 8;
        bits -= 8;
    }
    return int32_t(p - out);
}

// An encoding table for up to 64 symbols and 512 states. When rle is set, only the flag and log
// are filled in, and FseState then writes no bits at all.
struct FseTable {
    int log;
    bool rle;
    // Next states grouped by symbol, each from size to 2 * size - 1.
    uint16_t state[1 << 9];
    // Built so that adding the current state and shifting right by 16 gives the number of bits to
    // write, without a branch.
    uint32_t delta_nb[64];
    // Added to the shortened state, gives the index of the next state within the symbol's group.
    int32_t delta_find[64];
};

void fse_build(FseTable& t, const int16_t* norm, int nsym, int log) {
    const uint32_t size = 1u << log, mask = size - 1;
    uint8_t spread[1 << 9];
    uint32_t cumul[65];
    uint32_t high = size - 1;
    cumul[0] = 0;
    for (int s = 0; s < nsym; s++) {
        // Symbols with probability -1 take one slot each from the top of the table, and the
        // spreading below steps around them.
        if (norm[s] == -1) {
            cumul[s + 1] = cumul[s] + 1;
            spread[high--] = uint8_t(s);
        } else {
            cumul[s + 1] = cumul[s] + uint32_t(norm[s]);
        }
    }
    // The step is odd for log 5 and up, and the size is a power of two, so the walk visits each
    // slot once and returns to 0. For 64 slots it is 43.
    uint32_t pos = 0, step = (size >> 1) + (size >> 3) + 3;
    for (int s = 0; s < nsym; s++)
        for (int i = 0; i < norm[s]; i++) {
            spread[pos] = uint8_t(s);
            do pos = (pos + step) & mask;
            while (pos > high);
        }
    assert(pos == 0);
    // cumul serves as a write cursor per symbol, so each group lists its states in rising order.
    for (uint32_t u = 0; u < size; u++) t.state[cumul[spread[u]]++] = uint16_t(size + u);
    int32_t total = 0;
    for (int s = 0; s < nsym; s++) {
        int32_t n = norm[s];
        if (n == 0) {
            t.delta_nb[s] = ((uint32_t(log) + 1) << 16) - size;
            t.delta_find[s] = 0;
        } else if (n == 1 || n == -1) {
            t.delta_nb[s] = (uint32_t(log) << 16) - size;
            t.delta_find[s] = total - 1;
            total++;
        } else {
            // A symbol with n slots must bring the state down to n..2n - 1. For n = 3 and log 5,
            // max_out is 4 and min_plus 48: states 32 to 47 write 3 bits and leave 4 or 5, while
            // 48 to 63 write 4 bits and leave 3.
            uint32_t max_out = uint32_t(log - highbit(uint32_t(n - 1)));
            uint32_t min_plus = uint32_t(n) << max_out;
            t.delta_nb[s] = (max_out << 16) - min_plus;
            t.delta_find[s] = total - n;
            total += n;
        }
    }
    t.log = log;
    t.rle = false;
}

struct FseState {
    uint32_t value = 0;
    // Borrowed: the table must stay unchanged until flush.
    const FseTable* t = nullptr;
    void init(const FseTable& table, uint32_t sym) {
        t = &table;
        if (table.rle) return;
        // The first symbol encoded costs no bits of its own: the state is set directly to the
        // first one in the symbol's group. In the n = 3 case, v is 48 and v >> nb is 3, the lowest
        // index of the group.
        uint32_t nb = (table.delta_nb[sym] + (1u << 15)) >> 16;
        uint32_t v = (nb << 16) - table.delta_nb[sym];
        value = table.state[(v >> nb) + table.delta_find[sym]];
    }
    void encode(BitOut& bo, uint32_t sym) {
        if (t->rle) return;
        // The low nb bits leave the state, and the rest selects the next one. The reader undoes
        // this in reverse, so symbols are encoded last to first.
        uint32_t nb = (value + t->delta_nb[sym]) >> 16;
        bo.put(value, int(nb));
        value = t->state[(value >> nb) + t->delta_find[sym]];
    }
    void flush(BitOut& bo) {
        // States start at size, so the low log bits identify the final one; put masks off the top
        // bit.
        if (!t->rle) bo.put(value, t->log);
    }
};

// ---- Huffman ----

// Code lengths limited to max_len for the used symbols; a complete code (Kraft sum exactly 1).
void huffman_lengths(const uint32_t* counts, int nsym, int max_len, uint8_t* lengths) {
    struct Item {
        uint32_t count;
        int sym;
    };
    Item items[256];
    int n = 0;
    for (int s = 0; s < nsym; s++) {
        lengths[s] = 0;
        if (counts[s]) items[n++] = {counts[s], s};
    }
    // A lone symbol still gets a one-bit code, the one result that is not a complete code. At
    // least one count must be nonzero.
    if (n == 1) {
        lengths[items[0].sym] = 1;
        return;
    }
    // Ties are broken by symbol so that equal counts give the same lengths on every run.
    std::sort(items, items + n, [](const Item& a, const Item& b) {
        return a.count != b.count ? a.count < b.count : a.sym < b.sym;
    });
    // Two-queue Huffman over the sorted leaves: nodes n.. are internal, parent links give depths.
    uint64_t weight[512];
    int parent[512];
    for (int i = 0; i < n; i++) weight[i] = items[i].count;
    int leaf = 0, inner = n, next = n;
    // Takes the lighter head of the two queues. Internal nodes are created in rising weight, so
    // both queues stay sorted without a heap. On a tie the leaf goes first, which keeps the tree
    // flatter.
    auto take = [&]() {
        if (leaf < n && (inner >= next || weight[leaf] <= weight[inner])) return leaf++;
        return inner++;
    };
    while (next < 2 * n - 1) {
        int a = take(), b = take();
        weight[next] = weight[a] + weight[b];
        parent[a] = parent[b] = next;
        next++;
    }
    int depth[512];
    depth[2 * n - 2] = 0;
    // A parent is created after its children and has the higher index, so one pass downward finds
    // its depth ready.
    for (int i = 2 * n - 3; i >= 0; i--) depth[i] = depth[parent[i]] + 1;
    int len[256];
    for (int i = 0; i < n; i++) len[i] = std::min(depth[i], max_len);
    // Items are sorted by rising count: lengthen the rarest first, shorten the most frequent first.
    int64_t kraft = 0, full = int64_t(1) << max_len;
    // The sum is counted in units of 2^-max_len: under a limit of 11, a code of length 9 counts 4.
    // Clipping deep leaves can push it past full.
    for (int i = 0; i < n; i++) kraft += int64_t(1) << (max_len - len[i]);
    // Lengthening the longest code still below the limit frees the smallest share, so the sum
    // comes down in the finest steps available.
    while (kraft > full) {
        int pick = -1;
        for (int i = 0; i < n; i++)
            if (len[i] < max_len && (pick < 0 || len[i] > len[pick])) pick = i;
        kraft -= int64_t(1) << (max_len - len[pick] - 1);
        len[pick]++;
    }
    while (kraft < full) {
        int pick = -1;
        for (int i = n - 1; i >= 0; i--) {
            // Shortening a code doubles its share, so only codes whose present share fits the gap
            // qualify, and a length of 1 cannot shrink.
            if (len[i] <= 1 || (int64_t(1) << (max_len - len[i])) > full - kraft) continue;
            if (pick < 0 || len[i] > len[pick]) pick = i;
        }
        assert(pick >= 0);
        kraft += int64_t(1) << (max_len - len[pick]);
        len[pick]--;
    }
    for (int i = 0; i < n; i++) lengths[items[i].sym] = uint8_t(len[i]);
}

// The tree description: FSE-compressed weights or 4-bit weights; 0 when neither can be written.
int32_t write_huffman_tree(uint8_t* out, int32_t room, const uint8_t* weights, int k) {
    uint32_t wcount[13] = {};
    uint32_t maxc = 0;
    int highest = 0;
    for (int i = 0; i < k; i++) {
        wcount[weights[i]]++;
        if (weights[i] > highest) highest = weights[i];
    }
    for (int w = 0; w < 13; w++) maxc = std::max(maxc, wcount[w]);
    // FSE needs a skewed set of weights: if all are equal or all differ, the 4-bit form is used
    // instead.
    if (k > 2 && maxc > 1 && maxc < uint32_t(k) && room > 2) {
        int log = fse_table_log(6, uint32_t(k), uint32_t(highest));
        int16_t norm[13];
        fse_normalize(wcount, highest + 1, uint32_t(k), log, norm);
        uint8_t buf[256];
        int32_t h = fse_write_header(norm, highest + 1, log, buf, sizeof buf);
        if (h > 0) {
            FseTable t;
            fse_build(t, norm, highest + 1, log);
            BitOut bo(buf + h, buf + sizeof buf);
            FseState s1, s2;
            // Two states take turns, the first on even indexes and the second on odd ones, from
            // the last weight to the first. An odd k starts with three weights so that the loop
            // can work in pairs; k > 2 guarantees they exist.
            int i = k;
            if (k & 1) {
                s1.init(t, weights[--i]);
                s2.init(t, weights[--i]);
                s1.encode(bo, weights[--i]);
            } else {
                s2.init(t, weights[--i]);
                s1.init(t, weights[--i]);
            }
            while (i > 0) {
                s2.encode(bo, weights[--i]);
                s1.encode(bo, weights[--i]);
                bo.flush();
            }
            // The first state is written last, because the backward reader needs it first.
            s2.flush(bo);
            s1.flush(bo);
            int32_t body = bo.close();
            // Kept only when smaller than the 4-bit form. With at most 255 weights this also holds
            // the size below 128, which is how a reader tells it from the 127 + k written below.
            if (body > 0 && h + body < k / 2 && 1 + h + body <= room) {
                out[0] = uint8_t(h + body);
                memcpy(out + 1, buf, size_t(h + body));
                return 1 + h + body;
            }
        }
    }
    // 127 + k has to fit one byte, so the 4-bit form stops at 128 weights.
    if (k > 128) return 0;
    int32_t bytes = 1 + (k + 1) / 2;
    if (bytes > room) return 0;
    out[0] = uint8_t(127 + k);
    for (int i = 0; i < k; i += 2)
        out[1 + i / 2] = uint8_t((weights[i] << 4) | (i + 1 < k ? weights[i + 1] : 0));
    return bytes;
}

int32_t write_huffman_stream(uint8_t* out, uint8_t* end, const uint8_t* lits, uint32_t n,
                             const uint16_t* code, const uint8_t* bits) {
    BitOut bo(out, end);
    uint32_t i = n;
    // Literals are written back to front so that the backward reader gets them in order. An odd
    // one goes first, leaving whole pairs.
    if (i & 1) {
        i--;
        bo.put(code[lits[i]], bits[lits[i]]);
    }
    while (i > 0) {  // two symbols of at most 11 bits, then a flush: never past 64 bits
        bo.put(code[lits[i - 1]], bits[lits[i - 1]]);
        bo.put(code[lits[i - 2]], bits[lits[i - 2]]);
        i -= 2;
        // With at most 40 bits held, the next pair brings the total to 62 at most.
        if ((i & 7) == 0 || bo.n > 40) bo.flush();
        if (bo.overflow) return -1;
    }
    return bo.close();
}

int32_t write_plain_literals(uint8_t* out, int32_t room, const uint8_t* lits, uint32_t n, bool rle) {
    uint32_t type = rle ? 1 : 0;
    int32_t h;
    // The length takes 5, 12 or 20 bits, after two type bits and the size format. A raw length of
    // 100 becomes 100 << 4 | 4 = 1604, the bytes 0x44 0x06.
    if (n <= 31) {
        h = 1;
        if (room < 1) return -1;
        out[0] = uint8_t(n << 3 | type);
    } else if (n <= 4095) {
        h = 2;
        if (room < 2) return -1;
        uint32_t v = n << 4 | 4 | type;
        out[0] = uint8_t(v);
        out[1] = uint8_t(v >> 8);
    } else {
        h = 3;
        if (room < 3) return -1;
        uint32_t v = n << 4 | 12 | type;
        out[0] = uint8_t(v);
        out[1] = uint8_t(v >> 8);
        out[2] = uint8_t(v >> 16);
    }
    // An RLE body is the one repeated byte, taken from the first literal.
    int32_t body = rle ? 1 : int32_t(n);
    if (h + body > room) return -1;
    if (body) memcpy(out + h, lits, size_t(body));
    return h + body;
}

}  // namespace

// Tries Huffman coding and falls back to raw literals wherever it fails or does not pay. The
// fallback starts again at out, so it overwrites whatever the attempt left there.
int32_t write_literals(uint8_t* out, int32_t room, const uint8_t* lits, uint32_t n) {
    if (n <= 63) return write_plain_literals(out, room, lits, n, false);
    uint32_t counts[256] = {};
    for (uint32_t i = 0; i < n; i++) counts[lits[i]]++;
    uint32_t maxc = 0;
    int highest = 0;
    for (int s = 0; s < 256; s++)
        if (counts[s]) {
            highest = s;
            maxc = std::max(maxc, counts[s]);
        }
    if (maxc == n) return write_plain_literals(out, room, lits, n, true);
    // The header holds both the literal count and the compressed size, in 10, 14 or 18 bits each.
    int32_t header = n <= 1023 ? 3 : n <= 16383 ? 4 : 5;
    // A nearly flat histogram is not worth a tree: with 12800 literals, the most frequent byte
    // must occur more than 104 times.
    if (maxc <= (n >> 7) + 4 || room <= header + 140) return write_plain_literals(out, room, lits, n, false);

    int log = std::min(11, highbit(n - 1) - 1);
    // The limit must leave a code for each used symbol. For n = 100 and highest = 200 the first
    // guess is 5; the floor of 7 allows 128 codes for at most 100 distinct bytes.
    log = std::max(log, std::min(highbit(n) + 1, highbit(uint32_t(highest)) + 2));
    if (log > 11) log = 11;
    uint8_t len[256];
    huffman_lengths(counts, highest + 1, log, len);
    int L = 0;
    uint64_t est_bits = 0;
    for (int s = 0; s <= highest; s++) {
        L = std::max(L, int(len[s]));
        est_bits += uint64_t(counts[s]) * len[s];
    }
    uint8_t weights[256];
    // Weights are counted from the longest length in use, L, not from the limit: with L = 8,
    // length 8 is weight 1 and length 3 is weight 6. Weight 0 marks an unused byte.
    for (int s = 0; s <= highest; s++) weights[s] = len[s] ? uint8_t(L + 1 - len[s]) : 0;
    // Passing highest rather than highest + 1 leaves out the last symbol's weight. The reader
    // derives it from the others because the code is complete.
    int32_t tree = write_huffman_tree(out + header, room - header, weights, highest);
    bool four = n > 255;
    int64_t estimate = tree + int64_t(est_bits >> 3) + 1 + (four ? 9 : 0);
    // Huffman must save more than n / 64 + 2 bytes: 6400 literals have to come in under 6298.
    if (tree == 0 || estimate >= int64_t(n) - n / 64 - 2 || header + estimate > room)
        return write_plain_literals(out, room, lits, n, false);

    // Canonical codes: weights in rising order, symbols of one weight in symbol order.
    uint16_t code[256] = {};
    uint8_t bits[256] = {};
    uint32_t start = 0;
    for (int w = 1; w <= L; w++)
        for (int s = 0; s <= highest; s++)
            if (weights[s] == w) {
                // start counts cells of the longest code, and a symbol of weight w covers 2^(w -
                // 1) of them. Lengths 1, 2, 3, 3 give 000 and 001 to the long ones, then 01, then
                // 1, and start ends at 8, the assert below.
                code[s] = uint16_t(start >> (w - 1));
                bits[s] = uint8_t(L + 1 - w);
                start += 1u << (w - 1);
            }
    assert(start == 1u << L);

    uint8_t* p = out + header + tree;
    uint8_t* end = out + room;
    if (!four) {
        int32_t s = write_huffman_stream(p, end, lits, n, code, bits);
        if (s < 0) return write_plain_literals(out, room, lits, n, false);
        p += s;
    } else {
        if (end - p < 6) return write_plain_literals(out, room, lits, n, false);
        // Six bytes for the sizes of the first three streams, filled in as they are written. The
        // fourth size follows from the section's total.
        uint8_t* jump = p;
        p += 6;
        // The first three streams are equal and the last is shorter or the same: 1001 literals
        // split into 251, 251, 251 and 248.
        uint32_t part = (n + 3) / 4;
        for (int i = 0; i < 4; i++) {
            uint32_t from = part * uint32_t(i);
            uint32_t count = i < 3 ? part : n - 3 * part;
            int32_t s = write_huffman_stream(p, end, lits + from, count, code, bits);
            if (s < 0 || (i < 3 && s > 0xFFFF)) return write_plain_literals(out, room, lits, n, false);
            if (i < 3) {
                jump[2 * i] = uint8_t(s);
                jump[2 * i + 1] = uint8_t(s >> 8);
            }
            p += s;
        }
    }
    // The compressed size covers the tree and the jump table, but not this header, which can be
    // written only now that the size is known.
    uint32_t csize = uint32_t(p - out - header);
    uint64_t v;
    if (header == 3) {
        if (csize > 1023) return write_plain_literals(out, room, lits, n, false);
        // From the low end: type 2, two bits of size format, the literal count, the compressed
        // size. Only this short header can announce a single stream.
        v = 2 | (four ? 1u : 0u) << 2 | uint64_t(n) << 4 | uint64_t(csize) << 14;
    } else if (header == 4) {
        if (csize > 16383) return write_plain_literals(out, room, lits, n, false);
        v = 2 | 2u << 2 | uint64_t(n) << 4 | uint64_t(csize) << 18;
    } else {
        if (csize > 262143) return write_plain_literals(out, room, lits, n, false);
        v = 2 | 3u << 2 | uint64_t(n) << 4 | uint64_t(csize) << 22;
    }
    for (int i = 0; i < header; i++) out[i] = uint8_t(v >> (8 * i));
    return int32_t(p - out);
}

namespace {

// The values go into the modes byte as two-bit fields, so they must not be renumbered.
enum Mode { PREDEFINED = 0, RLE = 1, COMPRESSED = 2 };

// Chooses a table's mode, writes its description at out and builds its encoding table.
// Bytes written, or -1 when it does not fit.
int32_t build_sequence_table(const uint8_t* codes, uint32_t n, const int16_t* default_norm, int default_nsym,
                             int default_log, int max_log, int nsym, FseTable& t, Mode& mode, uint8_t* out,
                             int32_t room) {
    uint32_t counts[64] = {};
    uint32_t maxc = 0;
    int highest = 0;
    for (uint32_t i = 0; i < n; i++) counts[codes[i]]++;
    for (int s = 0; s < nsym; s++)
        if (counts[s]) {
            highest = s;
            maxc = std::max(maxc, counts[s]);
        }
    // The default table may have fewer symbols than the alphabet, as for offsets, and a code
    // beyond it rules the table out.
    bool predefined_ok = highest < default_nsym;
    // One repeated code costs one byte here and no bits per sequence. For one or two sequences the
    // predefined table is preferred, as it has no description.
    if (maxc == n && (n > 2 || !predefined_ok)) {
        if (room < 1) return -1;
        mode = RLE;
        out[0] = uint8_t(highest);
        t.rle = true;
        t.log = 0;
        return 1;
    }
    // A table of its own does not pay for few sequences or a flat distribution. With default_log
    // 6, that means fewer than 64 sequences or a top count under n / 32.
    if (predefined_ok && (maxc == n || n < (1u << default_log) || maxc < (n >> (default_log - 1)))) {
        mode = PREDEFINED;
        fse_build(t, default_norm, default_nsym, default_log);
        return 0;
    }
    if (room < 128) return -1;
    mode = COMPRESSED;
    int log = fse_table_log(max_log, n, uint32_t(highest));
    int16_t norm[64];
    fse_normalize(counts, highest + 1, n, log, norm);
    int32_t h = fse_write_header(norm, highest + 1, log, out, room);
    if (h < 0) return -1;
    fse_build(t, norm, highest + 1, log);
    return h;
}

}  // namespace

int32_t write_sequences(uint8_t* out, int32_t room, const Seq* seqs, uint32_t n) {
    // Covers the longest count, three bytes, and the modes byte, which are written without further
    // checks.
    if (room < 4) return -1;
    uint8_t* p = out;
    // One byte below 128, two up to 32511, else three: 300 is written as 129, 44 and 40000 as 255,
    // 64, 29.
    if (n < 128) {
        *p++ = uint8_t(n);
    } else if (n <= 32511) {
        *p++ = uint8_t((n >> 8) + 128);
        *p++ = uint8_t(n);
    } else {
        *p++ = 255;
        *p++ = uint8_t(n - 0x7F00);
        *p++ = uint8_t((n - 0x7F00) >> 8);
    }
    // An empty section ends after its count, without a modes byte.
    if (n == 0) return int32_t(p - out);

    // Codes of every sequence (a block holds at most 128 KB / 3 sequences).
    static uint8_t llc[BLOCK_SIZE_MAX / 3 + 8], mlc[BLOCK_SIZE_MAX / 3 + 8], ofc[BLOCK_SIZE_MAX / 3 + 8];
    assert(n <= BLOCK_SIZE_MAX / 3 + 8);
    for (uint32_t i = 0; i < n; i++) {
        llc[i] = uint8_t(ll_code(seqs[i].lit));
        mlc[i] = uint8_t(ml_code(seqs[i].match));
        // The offset code is the position of the value's highest bit; the bits below it go out raw
        // in extras.
        ofc[i] = uint8_t(highbit(seqs[i].off));
    }
    // Reserved now and filled once all three modes are chosen. The tables follow in the order the
    // format fixes: literal lengths, offsets, match lengths.
    uint8_t* modes = p++;
    uint8_t* end = out + room;
    static FseTable tll, tof, tml;
    Mode mll, mof, mml;
    int32_t w = build_sequence_table(llc, n, LL_DEFAULT_NORM, LL_SYMBOLS, LL_DEFAULT_LOG, LL_MAX_LOG, LL_SYMBOLS,
                                     tll, mll, p, int32_t(end - p));
    if (w < 0) return -1;
    p += w;
    w = build_sequence_table(ofc, n, OF_DEFAULT_NORM, OF_DEFAULT_SYMBOLS, OF_DEFAULT_LOG, OF_MAX_LOG, OF_SYMBOLS,
                             tof, mof, p, int32_t(end - p));
    if (w < 0) return -1;
    p += w;
    w = build_sequence_table(mlc, n, ML_DEFAULT_NORM, ML_SYMBOLS, ML_DEFAULT_LOG, ML_MAX_LOG, ML_SYMBOLS, tml,
                             mml, p, int32_t(end - p));
    if (w < 0) return -1;
    p += w;
    *modes = uint8_t(mll << 6 | mof << 4 | mml << 2);

    BitOut bo(p, end);
    FseState sll, sof, sml;
    // Sequences are encoded last to first for the backward reader, so the states are set up from
    // the last one.
    uint32_t last = n - 1;
    sml.init(tml, mlc[last]);
    sof.init(tof, ofc[last]);
    sll.init(tll, llc[last]);
    // The reader wants offset bits, then match bits, then literal bits, so they are written the
    // other way round. The flush between them keeps the offset's bits within the accumulator.
    // Offset value 1003 has code 9 and stores 1003 - 512 = 491.
    auto extras = [&](uint32_t i) {
        bo.put(seqs[i].lit - LL_BASE[llc[i]], LL_BITS[llc[i]]);
        bo.put(seqs[i].match - ML_BASE[mlc[i]], ML_BITS[mlc[i]]);
        bo.flush();
        bo.put(seqs[i].off - (1u << ofc[i]), ofc[i]);
        bo.flush();
    };
    extras(last);
    for (uint32_t i = last; i-- > 0;) {
        // This order mirrors the reader, which updates the literal-length state first, then match
        // length, then offset.
        sof.encode(bo, ofc[i]);
        sml.encode(bo, mlc[i]);
        sll.encode(bo, llc[i]);
        bo.flush();
        extras(i);
        if (bo.overflow) return -1;
    }
    // Written last, so read first: literal length, offset, match length, matching the order in
    // which the reader sets up its states.
    sml.flush(bo);
    sof.flush(bo);
    sll.flush(bo);
    int32_t s = bo.close();
    if (s < 0) return -1;
    return int32_t(p - out) + s;
}

}  // namespace zem::zstd::enc
