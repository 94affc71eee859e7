// The Zstandard encoder's frame and block layer: parameters by level and input size, the work
// area, block writing (compressed, RLE or raw), block splitting, and the hash-based finders.
#include "compression/zstd_encode.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "compression/zstd_encode_internal.hpp"
#include "runtime/memory.hpp"

namespace zem::zstd {

using namespace enc;

namespace {

// Rows: window log, chain log, hash log, search log, minimum match, strategy, target length / 4.
// Size classes: any input, up to 262144 bytes, up to 131072, up to 16384.
constexpr uint8_t PARAMS[4][19][7] = {
    {{19, 13, 14, 1, 7, 0, 0},  {20, 15, 16, 1, 6, 0, 0},  {21, 16, 17, 1, 5, 0, 0},  {21, 18, 18, 1, 5, 0, 0},
     {21, 18, 19, 3, 5, 1, 0},  {21, 18, 19, 3, 5, 2, 0},  {21, 19, 20, 4, 5, 2, 0},  {21, 19, 20, 4, 5, 3, 0},
     {22, 20, 21, 4, 5, 3, 0},  {22, 21, 22, 5, 5, 3, 0},  {22, 21, 22, 6, 5, 3, 0},  {22, 22, 23, 6, 5, 3, 0},
     {22, 22, 22, 4, 5, 4, 0},  {22, 22, 23, 5, 5, 4, 0},  {22, 23, 23, 6, 5, 4, 0},  {22, 22, 22, 5, 5, 5, 12},
     {23, 23, 22, 5, 4, 5, 16}, {23, 23, 22, 6, 3, 6, 16}, {23, 24, 22, 7, 3, 7, 64}},
    {{18, 13, 14, 1, 6, 0, 0},  {18, 14, 14, 1, 5, 0, 0},  {18, 16, 16, 1, 4, 0, 0},  {18, 16, 17, 3, 5, 1, 0},
     {18, 17, 18, 5, 5, 1, 0},  {18, 18, 19, 3, 5, 2, 0},  {18, 18, 19, 4, 4, 2, 0},  {18, 18, 19, 4, 4, 3, 0},
     {18, 18, 19, 5, 4, 3, 0},  {18, 18, 19, 6, 4, 3, 0},  {18, 18, 19, 5, 4, 4, 0},  {18, 19, 19, 7, 4, 4, 0},
     {18, 18, 19, 4, 4, 5, 4},  {18, 18, 19, 4, 3, 5, 8},  {18, 18, 19, 6, 3, 5, 32}, {18, 19, 19, 6, 3, 6, 32},
     {18, 19, 19, 8, 3, 6, 64}, {18, 19, 19, 6, 3, 7, 32}, {18, 19, 19, 8, 3, 7, 64}},
    {{17, 12, 13, 1, 6, 0, 0},  {17, 13, 15, 1, 5, 0, 0},   {17, 15, 16, 2, 5, 0, 0},  {17, 17, 17, 2, 4, 0, 0},
     {17, 16, 17, 3, 4, 1, 0},  {17, 16, 17, 3, 4, 2, 0},   {17, 16, 17, 3, 4, 3, 0},  {17, 16, 17, 4, 4, 3, 0},
     {17, 16, 17, 5, 4, 3, 0},  {17, 16, 17, 6, 4, 3, 0},   {17, 17, 17, 5, 4, 4, 0},  {17, 18, 17, 7, 4, 4, 0},
     {17, 18, 17, 3, 4, 5, 3},  {17, 18, 17, 4, 3, 5, 8},   {17, 18, 17, 6, 3, 5, 64}, {17, 18, 17, 6, 3, 6, 32},
     {17, 18, 17, 8, 3, 6, 64}, {17, 18, 17, 10, 3, 6, 128}, {17, 18, 17, 5, 3, 7, 64}},
    {{14, 14, 15, 1, 5, 0, 0},  {14, 14, 15, 1, 4, 0, 0},  {14, 14, 15, 2, 4, 0, 0},  {14, 14, 14, 4, 4, 1, 0},
     {14, 14, 14, 3, 4, 2, 0},  {14, 14, 14, 4, 4, 3, 0},  {14, 14, 14, 6, 4, 3, 0},  {14, 14, 14, 8, 4, 3, 0},
     {14, 15, 14, 5, 4, 4, 0},  {14, 15, 14, 9, 4, 4, 0},  {14, 15, 14, 3, 4, 5, 3},  {14, 15, 14, 4, 3, 5, 6},
     {14, 15, 14, 5, 3, 6, 8},  {14, 15, 15, 6, 3, 6, 16}, {14, 15, 15, 7, 3, 6, 64}, {14, 15, 15, 5, 3, 7, 12},
     {14, 15, 15, 6, 3, 7, 32}, {14, 15, 15, 7, 3, 7, 64}, {14, 15, 15, 8, 3, 7, 64}},
};

// The array of this size sits in the frame of compress() on each call, even when the virtual
// allocation is used instead, so raising it costs stack for large inputs too.
constexpr uint32_t STACK_AREA = 32768;

// Shifts out the low byte first, so the result does not depend on the host's byte order. At most 8
// bytes may be asked for, since a wider shift is undefined.
void put_le(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}

// Writes one block: compressed when that pays, else RLE or raw. Answers the bytes written and
// whether the block went out compressed (the only kind that moves the decoder's repeat offsets).
uint32_t write_block(uint8_t* out, const uint8_t* src, uint32_t len, bool last, const SeqView& v,
                     bool* compressed) {
    // Stays negative until both the literals and the sequences have fitted, so a failure of either
    // falls through to RLE or raw.
    int32_t csize = -1;
    // Compressed output has to save at least len / 64 + 3 bytes: a block of 6400 bytes gets a
    // budget of 6297. Below 5 bytes the budget is 1 or less and no attempt is made.
    int32_t budget = int32_t(len) - int32_t(len / 64) - 3;
    if (budget > 1) {
        int32_t l = write_literals(out + 3, budget - 1, v.lits, v.lit_count);
        if (l >= 0) {
            int32_t s = write_sequences(out + 3 + l, budget - 1 - l, v.seqs, v.count);
            if (s >= 0) csize = l + s;
        }
    }
    bool equal = len > 0;
    // The scan for a single repeated byte runs only when compression failed or came out tiny, as
    // it does for a run. When the scan is skipped, equal stays true without meaning anything, so
    // the RLE test below has to repeat the size condition.
    if (len > 0 && (csize < 0 || csize <= 24))
        for (uint32_t i = 1; i < len; i++)
            if (src[i] != src[0]) {
                equal = false;
                break;
            }
    *compressed = false;
    if ((csize < 0 || csize <= 24) && equal) {
        // Bit 0 is the last-block flag, bits 1 and 2 the type (0 raw, 1 RLE, 2 compressed), and
        // the size starts at bit 3. For RLE the size is the run's length: a last block of 100
        // equal bytes gives 1 | 800 | 2 = 803, stored as 23 03 00 hex.
        put_le(out, uint32_t(last) | len << 3 | 2, 3);
        out[3] = src[0];
        return 4;
    }
    // The raw form costs len + 3 bytes, the worst case that compress_bound reserves per block.
    if (csize < 0) {
        put_le(out, uint32_t(last) | len << 3, 3);
        if (len) memcpy(out + 3, src, len);
        return 3 + len;
    }
    *compressed = true;
    // Here the size field is the compressed size without this 3-byte header.
    put_le(out, uint32_t(last) | uint32_t(csize) << 3 | 4, 3);
    return 3 + uint32_t(csize);
}

// ---- Block splitting ----

}  // namespace

// Walks two repeat histories side by side: enc_rep as the finder saw it and dec_rep as the decoder
// will hold it. Where a repeat code would resolve to different distances, it becomes an explicit
// offset. With enc_rep {10, 4, 8}, dec_rep {1, 4, 8} and some literals, code 1 means 10 but would
// decode as 1, so it is rewritten to 13. Both histories are left advanced past the last sequence.
void enc::fix_repeat_codes(const Seq* in, uint32_t n, uint32_t enc_rep[3], uint32_t dec_rep[3], Seq* out) {
    for (uint32_t i = 0; i < n; i++) {
        Seq s = in[i];
        bool ll0 = s.lit == 0;
        if (s.off <= 3) {
            // Codes 1 to 3 name a repeat offset and larger values are distance + 3. With no
            // literals the codes shift by one place, so code 3 (idx 3) stands for the first offset
            // minus 1.
            uint32_t idx = s.off - 1 + (ll0 ? 1 : 0);
            uint32_t dist = idx == 3 ? enc_rep[0] - 1 : enc_rep[idx];
            uint32_t dec = idx == 3 ? dec_rep[0] - 1 : dec_rep[idx];
            if (dec != dist) s.off = dist + 3;
        }
        // Each history moves by the code its own side sees, the original for the finder and the
        // rewritten one for the decoder.
        update_rep(enc_rep, in[i].off, ll0);
        update_rep(dec_rep, s.off, ll0);
        out[i] = s;
    }
}

namespace {

struct Splitter {
    Context& c;
    const uint8_t* src;
    uint32_t* lit_start;  // per sequence: offset of its literals in the literal buffer
    // In ascending order, because find() records the points of the left half, then the middle,
    // then those of the right half. write_split_block relies on this to pair neighbours into
    // parts.
    uint32_t points[196];
    int npoints = 0;

    // The view of sequences [a, b); the last range also takes the block's trailing literals.
    SeqView range(uint32_t a, uint32_t b, uint32_t* src_from, uint32_t* src_len) const {
        uint32_t lit_from = lit_start[a];
        // With literal counts 3, 0, 5 and 10 literals in all, lit_start is 0, 3, 3, 8. The range
        // [1, 3) then takes literals 3 to 10, including the 2 trailing ones that belong to no
        // sequence.
        uint32_t lit_to = b < c.seq_count ? lit_start[b] : c.lit_count;
        uint32_t from = 0, bytes = 0;
        for (uint32_t i = 0; i < a; i++) from += c.seqs[i].lit + c.seqs[i].match;
        for (uint32_t i = a; i < b; i++) bytes += c.seqs[i].lit + c.seqs[i].match;
        if (b == c.seq_count) bytes += c.lit_count - lit_start[c.seq_count];
        *src_from = from;
        *src_len = bytes;
        return {c.seqs + a, b - a, c.lits + lit_from, lit_to - lit_from};
    }
    // The count includes the 3-byte block header, so each extra part has to earn its own header.
    // Repeat codes are not rewritten for the trial, so the real size can differ.
    uint32_t estimate(uint32_t a, uint32_t b) {
        uint32_t from, len;
        SeqView v = range(a, b, &from, &len);
        bool compressed;
        return write_block(c.scratch, src + from, len, false, v, &compressed);
    }
    void find(uint32_t a, uint32_t b) {
        // Ranges under 300 sequences stay whole, so no part holds fewer than 150.
        if (b - a < 300 || npoints >= 196) return;
        uint32_t mid = (a + b) / 2;
        uint32_t whole = estimate(a, b);
        // A tie keeps the range whole, and a range whose halves do not pay is not searched deeper.
        if (estimate(a, mid) + estimate(mid, b) >= whole) return;
        find(a, mid);
        // Checked again because the search of the left half may have used up the slots.
        if (npoints < 196) points[npoints++] = mid;
        find(mid, b);
    }
};

// Writes the block in parts at the split points; a part's repeat codes are rewritten against
// the repeat offsets the decoder will hold when it reaches the part. Answers the bytes written,
// or 0 when splitting does not pay (nothing is then relied on from the output).
uint32_t write_split_block(Context& c, uint8_t* out, const uint8_t* src, uint32_t len, bool last,
                           const uint32_t before[3], uint32_t after[3]) {
    uint32_t* lit_start = c.lit_start;
    uint32_t acc = 0;
    for (uint32_t i = 0; i < c.seq_count; i++) {
        lit_start[i] = acc;
        acc += c.seqs[i].lit;
    }
    // The extra entry marks where the trailing literals begin; lit_start is allocated with max_seq
    // + 1 entries for it.
    lit_start[c.seq_count] = acc;
    Splitter sp{c, src, lit_start, {}};
    sp.find(0, c.seq_count);
    if (sp.npoints == 0) return 0;

    // The distance every sequence meant, from the repeat offsets the finder worked with.
    uint32_t enc_rep[3] = {before[0], before[1], before[2]};
    // Both histories start from the offsets held before the block, as c.rep has already been moved
    // to the block's end by the finder.
    uint32_t dec_rep[3] = {before[0], before[1], before[2]};
    uint32_t written = 0;
    for (int part = 0; part <= sp.npoints; part++) {
        uint32_t a = part == 0 ? 0 : sp.points[part - 1];
        uint32_t b = part == sp.npoints ? c.seq_count : sp.points[part];
        uint32_t from, plen;
        SeqView v = sp.range(a, b, &from, &plen);
        // A part takes at most plen + 3 bytes, so this keeps the output within len + 3, the room
        // that one unsplit block has. Giving up halfway is harmless: the rewritten sequences go to
        // split_seqs, and c.seqs stays intact for the caller to write the block whole.
        if (written + plen > len) return 0;
        // The decoder's history is advanced on a copy, kept only if the part goes out compressed.
        // After a raw or RLE part the decoder still holds the old offsets. enc_rep moves on
        // regardless, since the finder's history ran through all the sequences.
        uint32_t part_rep[3] = {dec_rep[0], dec_rep[1], dec_rep[2]};
        fix_repeat_codes(c.seqs + a, b - a, enc_rep, part_rep, c.split_seqs);
        v.seqs = c.split_seqs;
        bool compressed;
        written += write_block(out + written, src + from, plen, last && part == sp.npoints, v, &compressed);
        if (compressed) memcpy(dec_rep, part_rep, sizeof dec_rep);
    }
    if (written > len + 3) return 0;
    memcpy(after, dec_rep, sizeof dec_rep);
    return written;
}

// Runs the finder that the strategy selects, then writes the result, split or whole. c.rep must
// leave here equal to what the decoder holds after the block, because the next block's repeat
// codes are resolved against it.
uint32_t compress_block(Context& c, uint8_t* out, const uint8_t* src, uint32_t len, bool last) {
    uint32_t before[3] = {c.rep[0], c.rep[1], c.rep[2]};
    c.lit_count = 0;
    c.seq_count = 0;
    if (len < 5) {
        c.store_last_literals(src, len);
    } else if (c.strategy == 0) {
        find_double_hash(c, src, src + len);
    } else if (c.strategy <= 4) {
        find_lazy(c, src, src + len);
    } else {
        if (c.strategy == 7 && !c.stats->ready && len >= 9) {
            // The first block is parsed once only to gather statistics.
            find_optimal(c, src, src + len);
            // Undoes the effects of the trial pass except for the statistics. Stale table entries
            // would point at positions not yet encoded, and unrestored repeat offsets would not be
            // those the decoder holds. Resetting the insert positions to 0 presumes that the block
            // starts the input.
            memset(c.hash, 0, sizeof(uint32_t) << c.hash_log);
            if (c.hash3) memset(c.hash3, 0, sizeof(uint32_t) << c.hash3_log);
            c.next_insert = 0;
            c.next3 = 0;
            memcpy(c.rep, before, sizeof before);
            c.lit_count = 0;
            c.seq_count = 0;
        }
        find_optimal(c, src, src + len);
    }
    // The same 300 as in Splitter::find, which would find no split point in a shorter block.
    if (c.split && c.seq_count >= 300) {
        uint32_t after[3];
        uint32_t n = write_split_block(c, out, src, len, last, before, after);
        if (n) {
            memcpy(c.rep, after, sizeof after);
            return n;
        }
    }
    SeqView v{c.seqs, c.seq_count, c.lits, c.lit_count};
    bool compressed;
    uint32_t n = write_block(out, src, len, last, v, &compressed);
    // A raw or RLE block carries no sequences, so the finder's changes to the repeat offsets are
    // taken back.
    if (!compressed) memcpy(c.rep, before, sizeof before);
    return n;
}

// Hands out consecutive pieces of one buffer. With a null base it only adds up sizes, and the
// pointers it returns must not be used.
struct Area {
    uint8_t* base;
    size_t used;
    template <typename T>
    T* take(size_t count) {
        // Rounds the offset up to a multiple of 8, so 13 becomes 16. Only the offset is aligned,
        // so the base itself must be 8-byte aligned.
        used = (used + 7) & ~size_t(7);
        T* p = reinterpret_cast<T*>(base + used);
        used += count * sizeof(T);
        return p;
    }
};

}  // namespace

// The worst case is every block raw: 3 header bytes each, plus at most 10 for the frame header
// (magic 4, descriptor 1, window 1, size 4). Empty input still needs one block and gives 13. The
// sum is 64-bit because it can pass INT32_MAX.
int64_t compress_bound(int32_t length) {
    int64_t n = length < 0 ? 0 : length;
    int64_t blocks = std::max<int64_t>(1, (n + BLOCK_SIZE_MAX - 1) / BLOCK_SIZE_MAX);
    return 3 * blocks + n + 10;
}

// Asks for the full worst-case capacity up front, which lets the block writers work without
// checking the caller's capacity. On status 1 size is therefore an upper bound, not the exact
// result. A length whose bound exceeds INT32_MAX gets status 1 whatever the capacity.
int32_t compress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length, int32_t level) {
    int64_t bound = compress_bound(length);
    if (!output || size < bound) {
        size = bound > INT32_MAX ? INT32_MAX : int32_t(bound);
        return 1;
    }
    uint32_t n = length < 0 ? 0 : uint32_t(length);
    // Levels below 1 mean level 3, and those above 19 are capped.
    if (level < 1) level = 3;
    if (level > 19) level = 19;
    int cls = n <= 16384 ? 3 : n <= 131072 ? 2 : n <= 262144 ? 1 : 0;
    const uint8_t* row = PARAMS[cls][level - 1];

    // Zeroing matters: pointers that layout() does not set for a strategy stay null, and the
    // insert positions start at 0.
    Context c{};
    c.base = input;
    c.iend = input + n;
    c.length = n;
    c.strategy = row[5];
    int wlog = row[0];
    // The number of bits that cover every position, at least 6: 1000 and 1024 bytes give 10, 1025
    // gives 11. Taking small inputs first also keeps n - 1 from wrapping at 0.
    int src_log = n <= 64 ? 6 : highbit(n - 1) + 1;
    int hlog, clog, h3log = 0;
    if (c.strategy >= 4) {
        int w = std::min(wlog, src_log);
        // The tree uses one bit more than the positions need, because tree_mask below spans only
        // half of the chain's entries.
        hlog = std::min<int>(row[2], w + 1);
        clog = std::min<int>(row[1], w + 1);
        if (row[4] <= 3 && c.strategy >= 5) h3log = std::min(17, w);
        // The input must exceed 65536 bytes for w to reach 17, so smaller ones do without the
        // split buffers.
        c.split = c.strategy >= 5 && w >= 17;
    } else if (c.strategy >= 1) {
        hlog = std::min<int>(row[2], src_log);
        clog = std::min({int(row[1]), src_log, wlog});
    } else {
        hlog = std::min<int>(row[2], src_log);
        // For strategy 0 the chain array serves as the second hash table, not as links.
        clog = std::min<int>(row[1], src_log - 1);
    }
    c.window = 1u << wlog;
    c.hash_log = hlog;
    c.chain_log = clog;
    c.chain_mask = (1u << clog) - 1;
    c.attempts = 1u << row[3];
    c.min_match = row[4] < 4 ? 3 : row[4];
    // One mask byte for each byte of minimum match above 4: 5 gives 0xFF, 6 gives 0xFFFF, and 4 or
    // less gives 0.
    c.short_mask = row[4] <= 4 ? 0 : (uint64_t(1) << (8 * (row[4] - 4))) - 1;
    // Strategies 1, 2 and 3 look 0, 1 and 2 bytes ahead; strategy 4 also looks 2 ahead, but
    // searches the tree.
    c.lazy_depth = c.strategy == 0 ? -1 : c.strategy <= 3 ? c.strategy - 1 : 2;
    c.tree = c.strategy >= 4;
    c.tree_mask = (1u << (clog - 1)) - 1;
    c.hash3_log = h3log;
    c.opt_level = c.strategy >= 5 ? c.strategy - 4 : 0;
    // The table keeps a quarter of the value so that it fits a byte: 128 stands for 512.
    c.sufficient = uint32_t(row[6]) * 4;
    // The repeat offsets that the format prescribes at the start of a frame.
    c.rep[0] = 1;
    c.rep[1] = 4;
    c.rep[2] = 8;

    uint32_t block = std::min(n, BLOCK_SIZE_MAX);
    // Sequences cover at least 3 or 4 bytes each, which bounds their number: 1000 bytes with a
    // minimum of 4 give room for 252. A minimum above 4 still divides by 4, since the finders
    // accept 4-byte matches.
    c.max_seq = block / (c.min_match == 3 ? 3 : 4) + 2;
    c.max_matches = 2 * (c.attempts + 4);

    // One work area for every table; small ones live in this frame.
    auto layout = [&](Area& a) {
        c.hash = a.take<uint32_t>(size_t(1) << hlog);
        c.chain = a.take<uint32_t>(size_t(1) << clog);
        c.hash3 = h3log ? a.take<uint32_t>(size_t(1) << h3log) : nullptr;
        // The position tables come first so that a single memset of this many bytes clears them.
        // Zero means empty, as entries hold position + 1.
        size_t tables = a.used;
        c.seqs = a.take<Seq>(c.max_seq);
        c.lits = a.take<uint8_t>(block + 16);
        if (c.strategy >= 5) {
            c.stats = a.take<Stats>(1);
            c.nodes = a.take<Node>(NODES);
            c.path = a.take<uint32_t>(3 * NODES);
        }
        if (c.strategy >= 4) c.matches = a.take<Match>(c.max_matches);
        if (c.split) {
            c.split_seqs = a.take<Seq>(c.max_seq);
            c.lit_start = a.take<uint32_t>(c.max_seq + 1);
            // Has to hold a whole block written raw, header included.
            c.scratch = a.take<uint8_t>(BLOCK_SIZE_MAX + 64);
        }
        return tables;
    };
    // The first run only measures; the second, on the real area, replaces every pointer the first
    // one set. Both must make the same requests, or the measured size would be wrong.
    Area probe{nullptr, 0};
    layout(probe);
    size_t need = probe.used + 64;
    alignas(8) uint8_t stack_area[STACK_AREA];
    uint8_t* area;
    bool on_stack = need <= STACK_AREA;
    if (on_stack) {
        area = stack_area;
    } else {
        // Only the stack area is cleared below, so this path relies on getting zeroed memory.
        area = memory::alloc_virtual(int64_t(need));
    }
    Area a{area, 0};
    size_t tables = layout(a);
    if (on_stack) memset(area, 0, tables);
    if (c.stats) c.stats->ready = false;

    // Frame header.
    uint8_t* op = output;
    put_le(op, FRAME_MAGIC, 4);
    op += 4;
    // The window is smaller than the content, so the header carries a window byte with the
    // exponent above 10 in its upper five bits: a window log of 21 gives 88. The other three forms
    // set the single-segment bit (0x20), where the content size itself serves as the window.
    if (c.window < n) {
        *op++ = 0x80;
        *op++ = uint8_t((wlog - 10) * 8);
        put_le(op, n, 4);
        op += 4;
    } else if (n <= 255) {
        *op++ = 0x20;
        *op++ = uint8_t(n);
    } else if (n > 65791) {
        *op++ = 0xA0;
        put_le(op, n, 4);
        op += 4;
    } else {
        *op++ = 0x60;
        // The two-byte form stores the size less 256 and so reaches from 256 to 65791: 1000 is
        // stored as 744.
        put_le(op, n - 256, 2);
        op += 2;
    }
    uint32_t pos = 0;
    // The body runs at least once, so empty input still gets its last block, for a frame of 9
    // bytes.
    do {
        uint32_t len = std::min(n - pos, BLOCK_SIZE_MAX);
        bool last = pos + len == n;
        op += compress_block(c, op, input + pos, len, last);
        pos += len;
    } while (pos < n);

    if (!on_stack) memory::free_virtual(area);
    size = int32_t(op - output);
    return 0;
}

// ---- Strategy 0: two hash tables, 8-byte and short ----

namespace enc {

// Keeps two tables of position + 1, one hashed over 8 bytes and one over the short minimum match,
// and takes the first match that its tests accept.
void find_double_hash(Context& c, const uint8_t* start, const uint8_t* end) {
    const uint8_t* base = c.base;
    // The loop stops where ip + 1 would no longer have 8 readable bytes.
    const uint8_t* limit = end - 8;
    const int lshift = 32 - c.hash_log, sshift = 32 - c.chain_log;
    const uint64_t all = ~uint64_t(0);
    uint32_t* lt = c.hash;
    uint32_t* st = c.chain;
    const uint8_t* ip = start;
    const uint8_t* anchor = start;
    while (ip < limit) {
        uint32_t cur = uint32_t(ip - base);
        uint32_t hl = hash8(ip, all, lshift), hs = hash8(ip, c.short_mask, sshift);
        uint32_t cl = lt[hl], cs = st[hs];
        lt[hl] = st[hs] = cur + 1;
        const uint8_t* mstart;
        uint32_t mlen, dist = 0;
        uint32_t r1 = c.rep[0];
        // Tested one byte ahead so that at least one literal precedes the match; without literals,
        // code 1 would mean the second repeat offset.
        if (r1 > 0 && cur + 1 >= r1 && read32(ip + 1) == read32(ip + 1 - r1)) {
            mstart = ip + 1;
            mlen = 4 + match_length(ip + 5, ip + 5 - r1, end);
        } else if (cl && cur - (cl - 1) <= c.window && read64(ip) == read64(base + cl - 1)) {
            mstart = ip;
            dist = cur - (cl - 1);
            mlen = 8 + match_length(ip + 8, ip + 8 - dist, end);
        } else if (cs && cur - (cs - 1) <= c.window && read32(ip) == read32(base + cs - 1)) {
            // Before settling for a short match, looks for an 8-byte one at the next position.
            // That position enters the long table as cur + 2, its own index plus one.
            uint32_t h1 = hash8(ip + 1, all, lshift);
            uint32_t c1 = lt[h1];
            lt[h1] = cur + 2;
            if (c1 && cur + 1 - (c1 - 1) <= c.window && read64(ip + 1) == read64(base + c1 - 1)) {
                mstart = ip + 1;
                dist = cur + 1 - (c1 - 1);
                mlen = 8 + match_length(ip + 9, ip + 9 - dist, end);
            } else {
                mstart = ip;
                dist = cur - (cs - 1);
                mlen = 4 + match_length(ip + 4, ip + 4 - dist, end);
            }
        } else {
            // The stride grows by one for every 256 bytes without a match: after 600 literals it
            // is 3.
            ip += ((ip - anchor) >> 8) + 1;
            continue;
        }
        uint32_t off = 1;
        // Only explicit matches are extended backwards. Doing it for a repeat match could use up
        // its literals and change what code 1 means.
        if (dist) {
            while (mstart > anchor && mstart - dist > base && mstart[-1] == *(mstart - dist - 1)) {
                mstart--;
                mlen++;
            }
            c.rep[2] = c.rep[1];
            c.rep[1] = c.rep[0];
            c.rep[0] = dist;
            off = dist + 3;
        }
        c.store(anchor, uint32_t(mstart - anchor), mlen, off);
        const uint8_t* search = ip;
        ip = mstart + mlen;
        anchor = ip;
        if (ip < limit) {
            // Positions inside the match were not hashed, so a few near its start and end are
            // added to let later data find them.
            uint32_t p = uint32_t(search - base) + 2;
            lt[hash8(base + p, all, lshift)] = p + 1;
            st[hash8(base + p, c.short_mask, sshift)] = p + 1;
            lt[hash8(ip - 2, all, lshift)] = uint32_t(ip - 2 - base) + 1;
            st[hash8(ip - 1, c.short_mask, sshift)] = uint32_t(ip - 1 - base) + 1;
            while (ip < limit) {
                uint32_t r2 = c.rep[1];
                if (!(r2 > 0 && uint32_t(ip - base) >= r2 && read32(ip) == read32(ip - r2))) break;
                // With no literals, code 1 selects the second repeat offset and moves it to the
                // front. The swap does the same here, so {10, 4, 8} becomes {4, 10, 8}.
                std::swap(c.rep[0], c.rep[1]);
                uint32_t len = 4 + match_length(ip + 4, ip + 4 - r2, end);
                c.store(anchor, 0, len, 1);
                lt[hash8(ip, all, lshift)] = st[hash8(ip, c.short_mask, sshift)] = uint32_t(ip - base) + 1;
                ip += len;
                anchor = ip;
            }
        }
    }
    c.store_last_literals(anchor, uint32_t(end - anchor));
}

// ---- Strategies 1-4: greedy and lazy parsing over a hash chain or the binary tree ----

namespace {

// Inserts the positions passed since the last call, then follows the links from newest to oldest.
// The target itself is not inserted yet, so it cannot match itself. Returns 0 and leaves dist
// unset when nothing reaches 4 bytes.
uint32_t chain_best_match(Context& c, const uint8_t* ip, const uint8_t* end, uint32_t* dist) {
    if (c.tree) return tree_best_match(c, ip, end, dist);
    const uint8_t* base = c.base;
    const int shift = 32 - c.hash_log;
    uint32_t target = uint32_t(ip - base);
    uint32_t p = c.next_insert;
    for (; p < target; p++) {
        uint32_t h = hash8(base + p, c.short_mask, shift);
        c.chain[p & c.chain_mask] = c.hash[h];
        c.hash[h] = p + 1;
        // In skip mode only the first pending position is inserted and the others are dropped for
        // good: going from 100 to 110 adds just 100.
        if (c.lazy_skip) break;
    }
    c.next_insert = target;
    uint32_t best = 3;
    uint32_t cand = c.hash[hash8(ip, c.short_mask, shift)];
    uint32_t max_len = uint32_t(end - ip);
    // With 1024 slots and a target of 3000 this is 1976. Slots of older positions have been
    // reused, so a candidate at or below it may be compared but its link is not followed.
    uint32_t low_link = target > c.chain_mask + 1 ? target - c.chain_mask - 1 : 0;
    bool has_low = target > c.chain_mask + 1;
    for (uint32_t tries = c.attempts; cand && tries; tries--) {
        uint32_t m = cand - 1;
        uint32_t d = target - m;
        if (d > c.window) break;
        const uint8_t* mp = base + m;
        // Compares the 4 bytes ending at index best, which must agree for a longer match; at best
        // = 10 these are bytes 7 to 10. Leaving the loop at max_len keeps this read inside the
        // block.
        if (read32(mp + best - 3) == read32(ip + best - 3)) {
            uint32_t len = match_length(ip, mp, end);
            if (len > best) {
                best = len;
                *dist = d;
                if (len == max_len) break;
            }
        }
        if (has_low && m <= low_link) break;
        cand = c.chain[m & c.chain_mask];
        // An empty link of 0 wraps to the largest value here and ends the walk too.
        if (cand - 1 >= m) break;  // a link into a reused slot
    }
    return best > 3 ? best : 0;
}

}  // namespace

void find_lazy(Context& c, const uint8_t* start, const uint8_t* end) {
    const uint8_t* base = c.base;
    const uint8_t* limit = end - 8;
    const uint8_t* ip = start;
    const uint8_t* anchor = start;
    const int depth = c.lazy_depth;
    auto rep1_at = [&](const uint8_t* p) -> uint32_t {
        uint32_t r = c.rep[0];
        if (r == 0 || uint32_t(p - base) < r || read32(p) != read32(p - r)) return 0;
        return 4 + match_length(p + 4, p + 4 - r, end);
    };
    while (ip < limit) {
        uint32_t len = rep1_at(ip + 1), off = len ? 1 : 0;
        const uint8_t* mstart = ip + 1;
        // The greedy strategy takes a repeat match without searching; the others search, and need
        // a strictly longer match to prefer it.
        if (!(depth == 0 && len)) {
            uint32_t d;
            uint32_t m = chain_best_match(c, ip, end, &d);
            if (m > len) {
                len = m;
                off = d + 3;
                mstart = ip;
            }
        }
        if (len < 4) {
            size_t step = size_t((ip - anchor) >> 8) + 1;
            ip += step;
            // Set once 2048 bytes have passed without a match, when the stride reaches 9.
            c.lazy_skip = step > 8;
            continue;
        }
        if (depth >= 1) {
            while (ip < limit) {
                ip++;
                uint32_t r = rep1_at(ip);
                // Weighs length against the bits an offset costs. Against length 6 at offset value
                // 1003 the bar is 18 - 9 + 1 = 10, so a repeat of only 4 bytes (12) wins.
                int gain = 3 * int(len) - highbit(off) + 1;
                if (r && 3 * int(r) > gain) {
                    len = r;
                    off = 1;
                    mstart = ip;
                }
                uint32_t d;
                uint32_t m = chain_best_match(c, ip, end, &d);
                // A later start must also pay for the extra literal. Against length 6 at offset
                // value 1003 the bar is 24 - 9 + 4 = 19: length 7 at the same offset scores 19 and
                // loses, length 8 scores 23 and wins.
                if (m && 4 * int(m) - highbit(d + 3) > 4 * int(len) - highbit(off) + 4) {
                    len = m;
                    off = d + 3;
                    mstart = ip;
                    continue;
                }
                if (depth == 2 && ip < limit) {
                    ip++;
                    r = rep1_at(ip);
                    if (r && 4 * int(r) > 4 * int(len) - highbit(off) + 1) {
                        len = r;
                        off = 1;
                        mstart = ip;
                    }
                    m = chain_best_match(c, ip, end, &d);
                    // Two bytes further on the margin rises from 4 to 7. A win restarts the
                    // lookahead from the new match.
                    if (m && 4 * int(m) - highbit(d + 3) > 4 * int(len) - highbit(off) + 7) {
                        len = m;
                        off = d + 3;
                        mstart = ip;
                        continue;
                    }
                }
                break;
            }
        }
        if (off > 3) {
            uint32_t dist = off - 3;
            while (mstart > anchor && mstart - dist > base && mstart[-1] == *(mstart - dist - 1)) {
                mstart--;
                len++;
            }
            c.rep[2] = c.rep[1];
            c.rep[1] = c.rep[0];
            c.rep[0] = dist;
        }
        c.store(anchor, uint32_t(mstart - anchor), len, off);
        ip = anchor = mstart + len;
        // Back to full insertion, so the next search adds every position the match covered. That
        // is why nothing is hashed here.
        c.lazy_skip = false;
        while (ip <= limit) {
            uint32_t r2 = c.rep[1];
            if (!(r2 > 0 && uint32_t(ip - base) >= r2 && read32(ip) == read32(ip - r2))) break;
            std::swap(c.rep[0], c.rep[1]);
            uint32_t l = 4 + match_length(ip + 4, ip + 4 - r2, end);
            c.store(anchor, 0, l, 1);
            ip = anchor = ip + l;
        }
    }
    c.store_last_literals(anchor, uint32_t(end - anchor));
}

}  // namespace enc

}  // namespace zem::zstd
