#include "compression/zstd_decode.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "compression/xxhash.hpp"
#include "compression/zstd_tables.hpp"

namespace zem::zstd {

namespace {

// Outputs stop below 2 GiB: a size query beyond it is bad data, never a huge allocation.
constexpr size_t OUTPUT_LIMIT = 0x7FFFFFFF;
constexpr uint64_t WINDOW_UNLIMITED = ~uint64_t{0};
// Slack behind the literals and room demanded ahead of a fast copy: copies move 16 bytes at a
// step and may run up to 15 bytes past their end.
constexpr size_t WILD = 32;

constexpr uint32_t SKIPPABLE_MAGIC = 0x184D2A50;  // the low 4 bits are free

inline uint32_t le16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
inline uint32_t le24(const uint8_t* p) { return le16(p) | (uint32_t{p[2]} << 16); }
inline uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }
inline void copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }
// Two 16-byte steps in order: a source 16 to 31 bytes back reads what the first step wrote.
inline void copy32(uint8_t* d, const uint8_t* s) {
    copy16(d, s);
    copy16(d + 16, s + 16);
}

// A bitstream read backward from its last byte, whose highest set bit marks where it starts.
// acc holds the next bits at its top; used counts the bits taken from the 8 bytes at ptr. Reads
// past the beginning give zero bits and push used beyond 64, which the end checks catch.
struct BackBits {
    const uint8_t* start;
    const uint8_t* ptr;
    uint64_t acc;
    uint32_t used;

    bool init(const uint8_t* src, size_t size) {
        if (size == 0 || src[size - 1] == 0) return false;
        start = src;
        uint32_t marker = 8 - highbit(src[size - 1]);
        if (size >= 8) {
            ptr = src + size - 8;
            used = marker;
            acc = le64(ptr) << used;
        } else {
            // A short stream sits low in the container; the empty top counts as used.
            ptr = src;
            uint64_t c = 0;
            for (size_t i = 0; i < size; ++i) c |= uint64_t{src[i]} << (8 * i);
            used = static_cast<uint32_t>(8 * (8 - size)) + marker;
            acc = used >= 64 ? 0 : c << used;
        }
        return true;
    }
    // n <= 57 after a reload; n may be 0.
    inline uint64_t read(uint32_t n) {
        uint64_t v = (acc >> 1) >> (63 - n);
        acc <<= n;
        used += n;
        return v;
    }
    // Moves the window back over the bytes already used (none moves for a stream under 8 bytes).
    inline void reload() {
        // Far from the start a whole word always fits: at most 64 bits were used since the last
        // reload, so at most 8 bytes move.
        if (ptr - start >= 8) {
            ptr -= used >> 3;
            used &= 7;
            acc = le64(ptr) << used;
            return;
        }
        *this = near_start(*this);
    }
    // Taken by value and given back, so that no reader's address escapes the hot loops and the
    // compiler keeps its fields in registers.
    __attribute__((noinline)) static BackBits near_start(BackBits b) {
        size_t bytes = b.used >> 3;
        size_t avail = static_cast<size_t>(b.ptr - b.start);
        if (bytes > avail) bytes = avail;
        if (bytes == 0) return b;
        b.ptr -= bytes;
        b.used -= static_cast<uint32_t>(bytes * 8);
        b.acc = b.used >= 64 ? 0 : le64(b.ptr) << b.used;
        return b;
    }
    bool finished() const { return ptr == start && used == 64; }
    // Finished before the last `extra` bits were read (those came from past the start).
    bool finished_with(uint32_t extra) const { return ptr == start && used == 64 + extra; }
    bool overread() const { return ptr == start && used > 64; }
};

// FSE tables: a state's entry gives its symbol, the bits to read and the base of the next state.
struct FseEntry {
    uint16_t next;
    uint8_t nbits;
    uint8_t symbol;
};

// Sequence tables carry the symbol's baseline and extra-bit count instead of the symbol.
struct SeqEntry {
    uint16_t next;
    uint8_t nbits;
    uint8_t extra;
    uint32_t base;
};

// Reads a table description at the start of src; answers the bytes it took, 0 when malformed.
size_t read_fse_description(const uint8_t* src, size_t size, int max_log, int max_symbol,
                            int16_t* norm, int& log, int& symbols) {
    if (size == 0) return 0;
    const size_t total_bits = size * 8;
    // 32 bits from a bit position, zero past the end (the position check below refuses those).
    auto bits_at = [&](size_t pos) -> uint32_t {
        size_t byte = pos >> 3;
        uint64_t v = 0;
        for (size_t i = 0; i < 5 && byte + i < size; ++i) v |= uint64_t{src[byte + i]} << (8 * i);
        return static_cast<uint32_t>(v >> (pos & 7));
    };
    log = (src[0] & 15) + 5;
    if (log > max_log) return 0;
    size_t pos = 4;
    int32_t remaining = (1 << log) + 1;
    int32_t threshold = 1 << log;
    int nbits = log + 1;
    int symbol = 0;
    while (remaining > 1) {
        if (symbol > max_symbol) return 0;
        uint32_t b = bits_at(pos);
        int32_t max = (2 * threshold - 1) - remaining;
        int32_t value;
        if (static_cast<int32_t>(b & (threshold - 1)) < max) {
            value = static_cast<int32_t>(b & (threshold - 1));
            pos += nbits - 1;
        } else {
            value = static_cast<int32_t>(b & (2 * threshold - 1));
            if (value >= threshold) value -= max;
            pos += nbits;
        }
        int32_t proba = value - 1;
        remaining -= proba < 0 ? -proba : proba;
        norm[symbol++] = static_cast<int16_t>(proba);
        if (proba == 0) {
            for (;;) {
                if (pos > total_bits) return 0;
                uint32_t repeat = bits_at(pos) & 3;
                pos += 2;
                for (uint32_t k = 0; k < repeat; ++k) {
                    if (symbol > max_symbol) return 0;
                    norm[symbol++] = 0;
                }
                if (repeat != 3) break;
            }
        }
        if (remaining < 1 || pos > total_bits) return 0;
        while (remaining < threshold) {
            --nbits;
            threshold >>= 1;
        }
    }
    if (remaining != 1) return 0;
    symbols = symbol;
    return (pos + 7) >> 3;
}

// Spreads the symbols over the table and gives each state its bits and next-state base.
bool build_fse(const int16_t* norm, int symbols, int log, FseEntry* table) {
    const uint32_t size = 1u << log;
    uint8_t spread[512];
    uint16_t next[256];
    int32_t high = static_cast<int32_t>(size) - 1;
    for (int s = 0; s < symbols; ++s) {
        if (norm[s] == -1) {
            if (high < 0) return false;
            spread[high--] = static_cast<uint8_t>(s);
            next[s] = 1;
        } else {
            next[s] = static_cast<uint16_t>(norm[s]);
        }
    }
    const uint32_t step = (size >> 1) + (size >> 3) + 3;
    const uint32_t mask = size - 1;
    uint32_t pos = 0;
    for (int s = 0; s < symbols; ++s) {
        for (int i = 0; i < norm[s]; ++i) {
            spread[pos] = static_cast<uint8_t>(s);
            do pos = (pos + step) & mask;
            while (static_cast<int32_t>(pos) > high);
        }
    }
    if (pos != 0) return false;
    for (uint32_t u = 0; u < size; ++u) {
        uint8_t s = spread[u];
        uint32_t state = next[s]++;
        uint32_t nb = static_cast<uint32_t>(log - highbit(state));
        table[u] = {static_cast<uint16_t>((state << nb) - size), static_cast<uint8_t>(nb), s};
    }
    return true;
}

enum SeqKind { LITERAL_LENGTH, OFFSET, MATCH_LENGTH };

struct SeqKindInfo {
    int max_symbol;
    int max_log;
    const int16_t* defaults;
    int default_symbols;
    int default_log;
};
constexpr SeqKindInfo KINDS[3] = {
    {LL_SYMBOLS - 1, LL_MAX_LOG, LL_DEFAULT_NORM, LL_SYMBOLS, LL_DEFAULT_LOG},
    {OF_SYMBOLS - 1, OF_MAX_LOG, OF_DEFAULT_NORM, OF_DEFAULT_SYMBOLS, OF_DEFAULT_LOG},
    {ML_SYMBOLS - 1, ML_MAX_LOG, ML_DEFAULT_NORM, ML_SYMBOLS, ML_DEFAULT_LOG},
};

inline SeqEntry seq_entry(SeqKind kind, uint16_t next, uint8_t nbits, uint8_t symbol) {
    switch (kind) {
    case LITERAL_LENGTH: return {next, nbits, LL_BITS[symbol], LL_BASE[symbol]};
    case MATCH_LENGTH: return {next, nbits, ML_BITS[symbol], ML_BASE[symbol]};
    default: return {next, nbits, symbol, symbol < 32 ? (1u << symbol) : 0};
    }
}

struct Context {
    uint64_t rep[3];
    SeqEntry tables[3][512];
    int logs[3];  // -1 while the frame has no table of that kind
    uint16_t huffman[4096];  // symbol in the low byte, code length in the high byte
    int huffman_log;         // -1 while the frame has no Huffman table
    // Two symbols a lookup where both codes fit the table's bits: the symbols in the low 16 bits,
    // the bits taken in the next 8, the symbols given (1 or 2) in the top 8. Made from huffman
    // when a block has enough literals to pay for it.
    uint32_t huffman_pairs[4096];
    bool pairs_ready;
    bool walked;             // a frame's size was taken from its header without decoding
    alignas(16) uint8_t literals[BLOCK_SIZE_MAX + WILD];
};

// Where a block decodes to: offsets into out (nullptr when only counting).
struct Target {
    uint8_t* out;
    size_t frame_start;
    size_t pos;
    size_t end;
    size_t block_max;
    uint64_t window;
};

// Reads a sequence table of the given mode at src; answers the position after it or nullptr.
const uint8_t* select_table(Context& c, SeqKind kind, uint32_t mode, const uint8_t* src,
                            const uint8_t* end) {
    const SeqKindInfo& info = KINDS[kind];
    SeqEntry* table = c.tables[kind];
    FseEntry fse[512];
    int16_t norm[64];
    int log, symbols;
    switch (mode) {
    case 0:  // predefined
        log = info.default_log;
        if (!build_fse(info.defaults, info.default_symbols, log, fse)) return nullptr;
        break;
    case 1: {  // one symbol
        if (src >= end || *src > info.max_symbol) return nullptr;
        table[0] = seq_entry(kind, 0, 0, *src);
        c.logs[kind] = 0;
        return src + 1;
    }
    case 2: {
        size_t used = read_fse_description(src, static_cast<size_t>(end - src), info.max_log,
                                           info.max_symbol, norm, log, symbols);
        if (used == 0 || !build_fse(norm, symbols, log, fse)) return nullptr;
        src += used;
        break;
    }
    default:  // repeat the frame's previous table
        return c.logs[kind] < 0 ? nullptr : src;
    }
    for (uint32_t u = 0; u < (1u << log); ++u) table[u] = seq_entry(kind, fse[u].next, fse[u].nbits, fse[u].symbol);
    c.logs[kind] = log;
    return src;
}

// Huffman weights compressed with FSE: two states share one backward stream.
size_t decode_weights(const uint8_t* src, size_t size, uint8_t* weights) {
    int16_t norm[256];
    int log, symbols;
    size_t used = read_fse_description(src, size, 6, 255, norm, log, symbols);
    if (used == 0 || used >= size) return 0;
    FseEntry table[64];
    if (!build_fse(norm, symbols, log, table)) return 0;
    BackBits br;
    if (!br.init(src + used, size - used)) return 0;
    uint32_t s1 = static_cast<uint32_t>(br.read(log));
    uint32_t s2 = static_cast<uint32_t>(br.read(log));
    size_t n = 0;
    for (;;) {
        if (n >= 255) return 0;
        weights[n++] = table[s1].symbol;
        s1 = table[s1].next + static_cast<uint32_t>(br.read(table[s1].nbits));
        br.reload();
        if (br.overread()) {
            if (n >= 255) return 0;
            weights[n++] = table[s2].symbol;
            break;
        }
        if (n >= 255) return 0;
        weights[n++] = table[s2].symbol;
        s2 = table[s2].next + static_cast<uint32_t>(br.read(table[s2].nbits));
        br.reload();
        if (br.overread()) {
            if (n >= 255) return 0;
            weights[n++] = table[s1].symbol;
            break;
        }
    }
    return n;
}

// Reads a Huffman tree description and builds the direct lookup table; answers the bytes taken.
size_t read_huffman_table(Context& c, const uint8_t* src, size_t size) {
    if (size == 0) return 0;
    uint8_t weights[256];
    size_t count, used;
    uint32_t header = src[0];
    if (header < 128) {
        if (header == 0 || header >= size) return 0;
        count = decode_weights(src + 1, header, weights);
        if (count == 0) return 0;
        used = 1 + header;
    } else {
        count = header - 127;
        used = 1 + (count + 1) / 2;
        if (used > size) return 0;
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = src[1 + i / 2];
            weights[i] = (i & 1) ? (b & 15) : (b >> 4);
        }
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        if (weights[i] > 12) return 0;
        if (weights[i]) sum += 1u << (weights[i] - 1);
    }
    if (sum == 0) return 0;
    int log = highbit(sum) + 1;
    if (log > 12) return 0;
    uint32_t gap = (1u << log) - sum;
    if (gap & (gap - 1)) return 0;
    weights[count] = static_cast<uint8_t>(highbit(gap) + 1);
    size_t symbols = count + 1;
    size_t ones = 0;
    for (size_t s = 0; s < symbols; ++s) ones += weights[s] == 1;
    if (ones < 2 || (ones & 1)) return 0;
    uint32_t pos = 0;
    for (int w = 1; w <= log; ++w) {
        uint16_t length = static_cast<uint16_t>((log + 1 - w) << 8);
        uint32_t span = 1u << (w - 1);
        for (size_t s = 0; s < symbols; ++s) {
            if (weights[s] != w) continue;
            uint16_t entry = static_cast<uint16_t>(length | s);
            for (uint32_t k = 0; k < span; ++k) c.huffman[pos + k] = entry;
            pos += span;
        }
    }
    c.huffman_log = log;
    c.pairs_ready = false;
    return used;
}

void build_huffman_pairs(Context& c) {
    const uint32_t log = static_cast<uint32_t>(c.huffman_log);
    const uint32_t mask = (1u << log) - 1;
    for (uint32_t i = 0; i <= mask; ++i) {
        const uint32_t first = c.huffman[i];
        const uint32_t length = first >> 8;
        // The bits after the first code are known up to the table's width: a second code that
        // fits in them is decoded here too.
        const uint32_t second = c.huffman[(i << length) & mask];
        const uint32_t both = length + (second >> 8);
        c.huffman_pairs[i] = both <= log ? ((first & 0xFF) | ((second & 0xFF) << 8) | (both << 16) | (2u << 24))
                                         : ((first & 0xFF) | (length << 16) | (1u << 24));
    }
    c.pairs_ready = true;
}

// Decodes one symbol of a Huffman stream.
#define ZSTD_HUF_STEP(br, op)                                         \
    do {                                                              \
        uint32_t e_ = table[(br).acc >> shift];                       \
        *(op)++ = static_cast<uint8_t>(e_);                           \
        (br).acc <<= (e_ >> 8);                                       \
        (br).used += (e_ >> 8);                                       \
    } while (0)

// Decodes one or two symbols of a Huffman stream; always stores two bytes.
#define ZSTD_HUF_PAIR(br, op)                                         \
    do {                                                              \
        uint32_t e_ = pairs[(br).acc >> shift];                       \
        (op)[0] = static_cast<uint8_t>(e_);                           \
        (op)[1] = static_cast<uint8_t>(e_ >> 8);                      \
        (op) += e_ >> 24;                                             \
        (br).acc <<= (e_ >> 16) & 0xFF;                               \
        (br).used += (e_ >> 16) & 0xFF;                               \
    } while (0)

bool decode_huffman_stream(const Context& c, uint8_t* op, size_t count, const uint8_t* src,
                           size_t size) {
    BackBits br;
    if (!br.init(src, size)) return false;
    const uint16_t* table = c.huffman;
    const uint32_t shift = 64 - c.huffman_log;
    uint8_t* end = op + count;
    while (end - op >= 4) {
        br.reload();
        ZSTD_HUF_STEP(br, op);
        ZSTD_HUF_STEP(br, op);
        ZSTD_HUF_STEP(br, op);
        ZSTD_HUF_STEP(br, op);
    }
    while (op < end) {
        br.reload();
        ZSTD_HUF_STEP(br, op);
    }
    br.reload();
    return br.finished();
}

bool decode_huffman_4(Context& c, uint8_t* op, size_t count, const uint8_t* src, size_t size) {
    if (size < 10) return false;
    size_t s1 = le16(src), s2 = le16(src + 2), s3 = le16(src + 4);
    if (6 + s1 + s2 + s3 >= size) return false;
    size_t s4 = size - 6 - s1 - s2 - s3;
    size_t segment = (count + 3) / 4;
    const uint8_t* p1 = src + 6;
    const uint8_t* p2 = p1 + s1;
    const uint8_t* p3 = p2 + s2;
    const uint8_t* p4 = p3 + s3;
    BackBits b1, b2, b3, b4;
    if (!b1.init(p1, s1) || !b2.init(p2, s2) || !b3.init(p3, s3) || !b4.init(p4, s4)) return false;
    uint8_t* o1 = op;
    uint8_t* o2 = o1 + segment;
    uint8_t* o3 = o2 + segment;
    uint8_t* o4 = o3 + segment;
    uint8_t* e1 = o2;
    uint8_t* e2 = o3;
    uint8_t* e3 = o4;
    uint8_t* e4 = op + count;
    const uint16_t* table = c.huffman;
    const uint32_t shift = 64 - c.huffman_log;
    // A reload leaves at least 57 bits: five codes of up to 11 bits, or four of up to 12.
    auto run = [&](auto per) {
        while (e1 - o1 >= per() && e2 - o2 >= per() && e3 - o3 >= per() && e4 - o4 >= per()) {
            b1.reload();
            b2.reload();
            b3.reload();
            b4.reload();
            for (int k = 0; k < per(); ++k) {
                ZSTD_HUF_STEP(b1, o1);
                ZSTD_HUF_STEP(b2, o2);
                ZSTD_HUF_STEP(b3, o3);
                ZSTD_HUF_STEP(b4, o4);
            }
        }
    };
    // Paired lookups while every segment has room for two bytes a step: each step takes at most
    // the table's bits, as a single one does.
    const uint32_t* pairs = c.huffman_pairs;
    auto run_pairs = [&](auto per) {
        constexpr ptrdiff_t room = 2 * per();
        while (e1 - o1 >= room && e2 - o2 >= room && e3 - o3 >= room && e4 - o4 >= room) {
            b1.reload();
            b2.reload();
            b3.reload();
            b4.reload();
            for (int k = 0; k < per(); ++k) {
                ZSTD_HUF_PAIR(b1, o1);
                ZSTD_HUF_PAIR(b2, o2);
                ZSTD_HUF_PAIR(b3, o3);
                ZSTD_HUF_PAIR(b4, o4);
            }
        }
    };
    // Building the pairs costs a pass over the table, worth it for a few thousand literals.
    if (count >= 4 * (size_t{1} << c.huffman_log) && !c.pairs_ready) build_huffman_pairs(c);
    if (c.pairs_ready) {
        if (c.huffman_log <= 11) run_pairs(std::integral_constant<int, 5>{});
        else run_pairs(std::integral_constant<int, 4>{});
    }
    if (c.huffman_log <= 11) run(std::integral_constant<int, 5>{});
    else run(std::integral_constant<int, 4>{});
    // Each stream's rest, one symbol a reload; taken by value so the readers stay in registers.
    auto finish = [&](BackBits br, uint8_t* o, uint8_t* e) {
        while (o < e) {
            br.reload();
            ZSTD_HUF_STEP(br, o);
        }
        br.reload();
        return br.finished();
    };
    return finish(b1, o1, e1) && finish(b2, o2, e2) && finish(b3, o3, e3) && finish(b4, o4, e4);
}

#undef ZSTD_HUF_STEP
#undef ZSTD_HUF_PAIR

// Copies a match of length ml at offset back from dst, byte-exact (no bytes written past it).
inline void copy_match_exact(uint8_t* dst, size_t offset, size_t ml) {
    const uint8_t* src = dst - offset;
    if (offset >= ml) {
        std::memcpy(dst, src, ml);
    } else {
        for (size_t i = 0; i < ml; ++i) dst[i] = src[i];
    }
}

// Copies a match with room of WILD bytes beyond it (a copy may run 31 bytes past its end). A step
// never reads bytes it has not written yet: short offsets start byte by byte, then continue at a
// multiple of the offset that is >= 8.
inline void copy_match_fast(uint8_t* dst, size_t offset, size_t ml) {
    const uint8_t* src = dst - offset;
    if (offset >= 16) {
        // Most matches fit the first 16 bytes; longer ones go on 32 at a step.
        copy16(dst, src);
        for (size_t i = 16; i < ml; i += 32) copy32(dst + i, src + i);
    } else if (offset >= 8) {
        for (size_t i = 0; i < ml; i += 8) copy8(dst + i, src + i);
    } else {
        for (size_t i = 0; i < 8; ++i) dst[i] = src[i];
        size_t distance = offset * ((8 + offset - 1) / offset);
        for (size_t i = 8; i < ml; i += 8) copy8(dst + i, dst + i - distance);
    }
}

template <bool Write>
__attribute__((always_inline)) inline int32_t decode_block(Context& c, const uint8_t* src, size_t size, Target& t) {
    if (size < 2) return BAD_DATA;
    const uint8_t* ip = src;
    const uint8_t* const iend = src + size;

    // Literals section.
    const uint32_t type = ip[0] & 3;
    const uint32_t format = (ip[0] >> 2) & 3;
    size_t literal_count;
    if (type < 2) {
        size_t header;
        if (format == 1) {
            header = 2;
            literal_count = (ip[0] >> 4) + (uint32_t{ip[1]} << 4);
        } else if (format == 3) {
            if (size < 3) return BAD_DATA;
            header = 3;
            literal_count = (ip[0] >> 4) + (uint32_t{ip[1]} << 4) + (uint32_t{ip[2]} << 12);
        } else {
            header = 1;
            literal_count = ip[0] >> 3;
        }
        if (literal_count > t.block_max) return BAD_DATA;
        if (type == 0) {
            if (literal_count > size - header) return BAD_DATA;
            std::memcpy(c.literals, ip + header, literal_count);
            ip += header + literal_count;
        } else {
            if (header >= size) return BAD_DATA;
            std::memset(c.literals, ip[header], literal_count);
            ip += header + 1;
        }
    } else {
        size_t header, compressed;
        if (format < 2) {
            header = 3;
            if (size < header) return BAD_DATA;
            uint32_t v = le24(ip);
            literal_count = (v >> 4) & 0x3FF;
            compressed = (v >> 14) & 0x3FF;
        } else if (format == 2) {
            header = 4;
            if (size < header) return BAD_DATA;
            uint32_t v = le32(ip);
            literal_count = (v >> 4) & 0x3FFF;
            compressed = v >> 18;
        } else {
            header = 5;
            if (size < header) return BAD_DATA;
            uint32_t v = le32(ip);
            literal_count = (v >> 4) & 0x3FFFF;
            compressed = (v >> 22) + (uint32_t{ip[4]} << 10);
        }
        const bool four = format != 0;
        if (literal_count > t.block_max || (four && literal_count < 6)) return BAD_DATA;
        if (compressed > size - header) return BAD_DATA;
        const uint8_t* sp = ip + header;
        size_t stream_size = compressed;
        if (type == 2) {
            size_t used = read_huffman_table(c, sp, stream_size);
            if (used == 0) return BAD_DATA;
            sp += used;
            stream_size -= used;
        } else if (c.huffman_log < 0) {
            return BAD_DATA;  // treeless literals need an earlier table of this frame
        }
        bool ok = four ? decode_huffman_4(c, c.literals, literal_count, sp, stream_size)
                       : decode_huffman_stream(c, c.literals, literal_count, sp, stream_size);
        if (!ok) return BAD_DATA;
        ip += header + compressed;
    }

    // Sequences section.
    if (ip >= iend) return BAD_DATA;
    uint32_t sequences = *ip++;
    if (sequences >= 128) {
        if (sequences == 255) {
            if (iend - ip < 2) return BAD_DATA;
            sequences = le16(ip) + 0x7F00;
            ip += 2;
        } else {
            if (iend - ip < 1) return BAD_DATA;
            sequences = ((sequences - 128) << 8) + *ip++;
        }
    }

    const uint8_t* lit = c.literals;
    const uint8_t* const lit_end = c.literals + literal_count;
    const size_t block_start = t.pos;
    const size_t block_max = t.block_max;
    const size_t end = t.end;
    size_t pos = t.pos;
    uint8_t* const out = t.out;
    const int32_t too_small = Write ? TOO_SMALL : BAD_DATA;

    if (sequences > 0) {
        if (ip >= iend) return BAD_DATA;
        const uint32_t modes = *ip++;
        if (modes & 3) return BAD_DATA;
        ip = select_table(c, LITERAL_LENGTH, modes >> 6, ip, iend);
        if (ip) ip = select_table(c, OFFSET, (modes >> 4) & 3, ip, iend);
        if (ip) ip = select_table(c, MATCH_LENGTH, (modes >> 2) & 3, ip, iend);
        if (!ip) return BAD_DATA;

        BackBits br;
        if (!br.init(ip, static_cast<size_t>(iend - ip))) return BAD_DATA;
        const SeqEntry* const ll_table = c.tables[LITERAL_LENGTH];
        const SeqEntry* const of_table = c.tables[OFFSET];
        const SeqEntry* const ml_table = c.tables[MATCH_LENGTH];
        const uint32_t state_bits = c.logs[LITERAL_LENGTH] + c.logs[OFFSET] + c.logs[MATCH_LENGTH];
        uint32_t ll_state = static_cast<uint32_t>(br.read(c.logs[LITERAL_LENGTH]));
        uint32_t of_state = static_cast<uint32_t>(br.read(c.logs[OFFSET]));
        uint32_t ml_state = static_cast<uint32_t>(br.read(c.logs[MATCH_LENGTH]));
        uint64_t rep0 = c.rep[0], rep1 = c.rep[1], rep2 = c.rep[2];
        const uint64_t window = t.window;
        const size_t frame_start = t.frame_start;
        // Bits a sequence may read after the reload at its start before the second one is due.
        const uint32_t budget = 56 - state_bits;
        // One bound covers the block's size and the output's end; which one failed is sorted
        // out only when it fails.
        const size_t limit = std::min(block_start + block_max, end);
        // The last sequence reads state bits too, past the stream's start (as zero bits); the end
        // check discounts them.
        uint32_t last_state_bits = 0;

        for (uint32_t i = 0; i < sequences; ++i) {
            br.reload();
            const SeqEntry lle = ll_table[ll_state];
            const SeqEntry mle = ml_table[ml_state];
            const SeqEntry ofe = of_table[of_state];
            const uint32_t of_code = ofe.extra;
            if (of_code > 30) return BAD_DATA;
            const uint64_t of_value = ofe.base + br.read(of_code);
            const size_t ml = mle.base + static_cast<size_t>(br.read(mle.extra));
            if (of_code + mle.extra + lle.extra > budget) br.reload();
            const size_t ll = lle.base + static_cast<size_t>(br.read(lle.extra));

            uint64_t offset;
            if (of_value > 3) {
                offset = of_value - 3;
                rep2 = rep1;
                rep1 = rep0;
                rep0 = offset;
            } else {
                const uint64_t index = of_value - 1 + (ll == 0);
                if (index == 0) {
                    offset = rep0;
                } else {
                    offset = index == 1 ? rep1 : index == 2 ? rep2 : rep0 - 1;
                    if (offset == 0) return BAD_DATA;
                    if (index != 1) rep2 = rep1;
                    rep1 = rep0;
                    rep0 = offset;
                }
            }

            ll_state = lle.next + static_cast<uint32_t>(br.read(lle.nbits));
            ml_state = mle.next + static_cast<uint32_t>(br.read(mle.nbits));
            of_state = ofe.next + static_cast<uint32_t>(br.read(ofe.nbits));
            last_state_bits = uint32_t{lle.nbits} + mle.nbits + ofe.nbits;

            const size_t lits_left = static_cast<size_t>(lit_end - lit);
            if (ll > lits_left) return BAD_DATA;
            const size_t after_literals = pos + ll;
            if (offset > std::min<uint64_t>(after_literals - frame_start, window)) return BAD_DATA;
            // The block holds at least what is written so far, this match and every literal left.
            if (ml + lits_left > limit - pos) {
                if (pos - block_start + ml + lits_left > block_max) return BAD_DATA;
                return too_small;
            }
            if constexpr (Write) {
                uint8_t* op = out + pos;
                if (ll + ml + WILD <= end - pos) {
                    copy16(op, lit);
                    for (size_t k = 16; k < ll; k += 32) copy32(op + k, lit + k);
                    copy_match_fast(op + ll, static_cast<size_t>(offset), ml);
                } else {
                    std::memcpy(op, lit, ll);
                    copy_match_exact(op + ll, static_cast<size_t>(offset), ml);
                }
            }
            lit += ll;
            pos = after_literals + ml;
        }
        br.reload();
        if (!br.finished_with(last_state_bits)) return BAD_DATA;
        c.rep[0] = rep0;
        c.rep[1] = rep1;
        c.rep[2] = rep2;
    } else if (ip != iend) {
        return BAD_DATA;
    }

    const size_t rest = static_cast<size_t>(lit_end - lit);
    if (pos - block_start + rest > block_max) return BAD_DATA;
    if (rest > end - pos) return too_small;
    if constexpr (Write) std::memcpy(out + pos, lit, rest);
    t.pos = pos + rest;
    return DONE;
}

// Decodes (or, with no output, counts) every frame of the input; total receives the bytes
// produced, also on failure.
__attribute__((always_inline)) inline int32_t decode_frames_body(const uint8_t* in, size_t length, uint8_t* out,
                                                                 size_t capacity, size_t& total, Context& c,
                                                                 bool verify) {
    const bool writing = out != nullptr;
    const size_t limit = writing ? capacity : OUTPUT_LIMIT;
    size_t pos = 0;
    size_t ip = 0;
    auto finish = [&](int32_t status) {
        total = pos;
        return status;
    };
    if (length == 0) return finish(BAD_DATA);
    while (ip < length) {
        if (length - ip < 4) return finish(BAD_DATA);
        const uint32_t magic = le32(in + ip);
        if ((magic & 0xFFFFFFF0u) == SKIPPABLE_MAGIC) {
            if (length - ip < 8) return finish(BAD_DATA);
            const uint32_t skip = le32(in + ip + 4);
            if (skip > 0x7FFFFFFFu || skip > length - ip - 8) return finish(BAD_DATA);
            ip += 8 + skip;
            continue;
        }
        if (magic != FRAME_MAGIC || length - ip < 5) return finish(BAD_DATA);
        ip += 4;

        // Frame header.
        const uint32_t descriptor = in[ip];
        if (descriptor & 8) return finish(BAD_DATA);
        const bool single_segment = descriptor & 0x20;
        const bool has_checksum = descriptor & 4;
        static constexpr size_t DICT_BYTES[4] = {0, 1, 2, 4};
        static constexpr size_t SIZE_BYTES[4] = {0, 2, 4, 8};
        const size_t dict_bytes = DICT_BYTES[descriptor & 3];
        size_t size_bytes = SIZE_BYTES[descriptor >> 6];
        if (size_bytes == 0 && single_segment) size_bytes = 1;
        const size_t header = 1 + (single_segment ? 0 : 1) + dict_bytes + size_bytes;
        if (header > length - ip) return finish(BAD_DATA);
        const uint8_t* h = in + ip + 1;
        uint64_t window = WINDOW_UNLIMITED;
        size_t block_max = BLOCK_SIZE_MAX;
        if (!single_segment) {
            const uint32_t exponent = *h >> 3;
            if (exponent > 21) return finish(BAD_DATA);
            if (exponent <= 20) {
                const uint64_t base = uint64_t{1} << (10 + exponent);
                window = base + (base >> 3) * (*h & 7);
                if (window < block_max) block_max = static_cast<size_t>(window);
            }
            ++h;
        }
        uint32_t dictionary = 0;
        for (size_t i = 0; i < dict_bytes; ++i) dictionary |= uint32_t{h[i]} << (8 * i);
        if (dictionary != 0) return finish(BAD_DATA);
        h += dict_bytes;
        const bool known = size_bytes > 0;
        size_t content = 0;
        if (size_bytes == 1) {
            content = h[0];
        } else if (size_bytes == 2) {
            content = le16(h) + 256;
        } else if (size_bytes == 4) {
            const uint32_t v = le32(h);
            if (v & 0x80000000u) return finish(BAD_DATA);
            content = v;
        } else if (size_bytes == 8) {
            const uint64_t v = le64(h);
            if (v >= 0x80000000ull) return finish(BAD_DATA);
            content = static_cast<size_t>(v);
        }
        if (single_segment && content < block_max) block_max = content;
        ip += header;

        const size_t frame_start = pos;
        size_t frame_end = limit;
        if (known) {
            if (content > limit - pos) return finish(writing ? TOO_SMALL : BAD_DATA);
            frame_end = pos + content;
        }
        const bool walk = !writing && known && !verify;
        if (walk) c.walked = true;
        c.rep[0] = 1;
        c.rep[1] = 4;
        c.rep[2] = 8;
        c.logs[0] = c.logs[1] = c.logs[2] = -1;
        c.huffman_log = -1;
        c.pairs_ready = false;
        // Running out of room is status 1 only where a bigger output can help.
        const int32_t too_small = writing && !known ? TOO_SMALL : BAD_DATA;

        size_t walked = 0;
        // The checksum follows the output block by block, while each block is still cached.
        const bool hashing = writing && has_checksum;
        xxhash::Stream hash;
        for (;;) {
            const size_t block_start = pos;
            if (length - ip < 3) return finish(BAD_DATA);
            const uint32_t bh = le24(in + ip);
            ip += 3;
            const bool last = bh & 1;
            const uint32_t type = (bh >> 1) & 3;
            const size_t block_size = bh >> 3;
            if (type == 3 || block_size > block_max) return finish(BAD_DATA);
            const size_t need = type == 1 ? 1 : block_size;
            if (need > length - ip) return finish(BAD_DATA);
            if (walk) {
                walked += type == 2 ? block_max : block_size;
            } else if (type < 2) {
                if (block_size > frame_end - pos) return finish(too_small);
                if (writing) {
                    if (type == 0) std::memcpy(out + pos, in + ip, block_size);
                    else std::memset(out + pos, in[ip], block_size);
                }
                pos += block_size;
            } else {
                Target t{out, frame_start, pos, frame_end, block_max, window};
                int32_t status = writing ? decode_block<true>(c, in + ip, block_size, t)
                                         : decode_block<false>(c, in + ip, block_size, t);
                if (status == TOO_SMALL) status = too_small;
                if (status != DONE) return finish(status);
                pos = t.pos;
            }
            if (hashing) hash.update(out + block_start, pos - block_start);
            ip += need;
            if (last) break;
        }
        if (walk) {
            if (walked < content) return finish(BAD_DATA);
            pos += content;
        }
        if (has_checksum) {
            if (length - ip < 4) return finish(BAD_DATA);
            if (writing) {
                if (static_cast<uint32_t>(hash.digest()) != le32(in + ip)) return finish(BAD_DATA);
            }
            ip += 4;
        }
        if (known && !walk && pos - frame_start != content) return finish(BAD_DATA);
    }
    return finish(DONE);
}

// The frame decoder is built twice from the same source: for the build's baseline and, on x86-64,
// for x86-64-v3 (its bit shifts and loads), picked at run time where the machine has it.
using FramesDecoder = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t&, Context&, bool);

int32_t decode_frames_baseline(const uint8_t* in, size_t length, uint8_t* out, size_t capacity, size_t& total,
                               Context& c, bool verify) {
    return decode_frames_body(in, length, out, capacity, total, c, verify);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("arch=x86-64-v3"))) int32_t decode_frames_wide(const uint8_t* in, size_t length, uint8_t* out,
                                                                     size_t capacity, size_t& total, Context& c,
                                                                     bool verify) {
    return decode_frames_body(in, length, out, capacity, total, c, verify);
}

FramesDecoder widest_decoder() {
    static const FramesDecoder chosen =
        __builtin_cpu_supports("x86-64-v3") ? decode_frames_wide : decode_frames_baseline;
    return chosen;
}
#else
FramesDecoder widest_decoder() { return decode_frames_baseline; }
#endif

int32_t decompress_with(FramesDecoder decode_frames, uint8_t* output, int32_t& size, const uint8_t* input,
                        int32_t length) {
    if (length < 0 || (length > 0 && input == nullptr)) return BAD_DATA;
    // The tables and the literal buffer (about 150 KB) are made once per thread and kept: small
    // payloads are decoded often, and a decode never calls another.
    thread_local std::unique_ptr<Context> context;
    if (!context) context.reset(new (std::nothrow) Context);
    if (!context) return BAD_DATA;
    Context& c = *context;
    const size_t capacity = size > 0 ? static_cast<size_t>(size) : 0;
    const size_t in_length = static_cast<size_t>(length);
    size_t total = 0;
    if (output != nullptr) {
        int32_t status = decode_frames(input, in_length, output, capacity, total, c, false);
        if (status != TOO_SMALL) {
            size = static_cast<int32_t>(total);
            return status;
        }
    }
    // The size needed: frames that declare their size are only walked, unless the claim is
    // large enough (or far enough beyond the input) to be worth checking by counting it.
    c.walked = false;
    int32_t status = decode_frames(input, in_length, nullptr, 0, total, c, false);
    if (status == DONE && c.walked && (total >= 0x1000000 || (total >> 5) >= in_length))
        status = decode_frames(input, in_length, nullptr, 0, total, c, true);
    if (status != DONE) {
        size = static_cast<int32_t>(total);
        return status;
    }
    if (output != nullptr && total <= capacity) return BAD_DATA;  // the first pass failed otherwise
    size = static_cast<int32_t>(total);
    return total > 0 ? TOO_SMALL : DONE;
}

}  // namespace

int32_t decompress(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length) {
    return decompress_with(widest_decoder(), output, size, input, length);
}

int32_t decompress_baseline(uint8_t* output, int32_t& size, const uint8_t* input, int32_t length) {
    return decompress_with(decode_frames_baseline, output, size, input, length);
}

}  // namespace zem::zstd
