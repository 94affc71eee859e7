/*
 * Checks the Zstandard encoder against exact bytes, against a decoder in this project and against
 * the command-line tool. Frame tests go through one helper that asks the encoder for its bound and
 * then compresses into a buffer of that capacity. Seeded generators supply the larger inputs, so
 * each run sees the same bytes. The remaining tests call the internal pieces directly: the
 * length-code tables, the literals and sequences writers, and the rewriting of repeat offsets.
 * Those use plain TEST cases and run without the fixture that swaps the global memory record.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "compression/zstd_decode.hpp"
#include "compression/zstd_encode.hpp"
#include "compression/zstd_encode_internal.hpp"
#include "runtime/memory.hpp"

using namespace zem;

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test a freshly initialised memory record. The outer record must be copied before
// init() and put back only after free_all(), because both work on the same global.
class ZstdEncode : public testing::Test {
protected:
    memory::Record saved{};
    void SetUp() override {
        saved = memory::record;
        memory::init();
    }
    void TearDown() override {
        memory::free_all();
        memory::record = saved;
    }
};

// The size argument works both ways: capacity going in, required or written length coming out. The
// first call passes null with zero capacity to learn the bound. EXPECT is used because gtest's
// ASSERT macros cannot return from a function that has a value.
Bytes compress(const Bytes& in, int level) {
    int32_t size = 0;
    EXPECT_EQ(zstd::compress(nullptr, size, in.data(), int32_t(in.size()), level), 1);
    // The extra byte keeps the buffer non-empty, but the capacity given to the encoder is still
    // exactly the bound.
    Bytes out(size_t(size) + 1, 0xEE);
    int32_t status = zstd::compress(out.data(), size, in.data(), int32_t(in.size()), level);
    EXPECT_EQ(status, 0);
    out.resize(size_t(size));
    return out;
}

// The frame decoded by our own decoder; false when it refuses it.
bool own_decode(const Bytes& frame, size_t expected, Bytes* out) {
    // One byte more than expected leaves room for an output that is too long to show up as a wrong
    // size, and gives an empty result a real buffer to point at.
    out->assign(expected + 1, 0);
    int32_t size = int32_t(out->size());
    int32_t status = zstd::decompress(out->data(), size, frame.data(), int32_t(frame.size()));
    out->resize(status == 0 ? size_t(size) : 0);
    return status == 0;
}

// The shell is asked once and the answer kept, with -1 meaning not asked yet.
bool have_tool() {
    static int found = -1;
    if (found < 0) found = system("zstd --version >/dev/null 2>&1") == 0;
    return found == 1;
}

// The frame decoded by the zstd tool, or a message saying why it was refused.
std::string tool_decode(const Bytes& frame, Bytes* out) {
    // A writable array is required, since mkstemp replaces the X characters in place with the name
    // it picked.
    char path[] = "/tmp/zem-zstd-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "no temp file";
    // A short write counts as failure: no tool is started, status stays -1 and the caller gets the
    // refusal message.
    bool wrote = write(fd, frame.data(), frame.size()) == ssize_t(frame.size());
    close(fd);
    std::string cmd = std::string("zstd -q -d -c ") + path + " 2>/dev/null";
    FILE* p = wrote ? popen(cmd.c_str(), "r") : nullptr;
    out->clear();
    int status = -1;
    if (p) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->insert(out->end(), buf, buf + n);
        // The pipe has been read to its end by now, so the tool cannot be stopped by a full pipe.
        // Status 0 means a normal exit with code zero.
        status = pclose(p);
    }
    // The tool opens the file by its path, so it is removed only after pclose has waited for the
    // tool to finish.
    unlink(path);
    return status == 0 ? "" : "the tool refused the frame";
}

// Words, numbers and punctuation: many short matches at small and large distances.
Bytes text(size_t n, uint32_t seed) {
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "series", "block", "word", "value",
                                  "cell",  "node", "scan",  "load",  "print",  "func",  "make", "append"};
    // The standard fixes the mt19937 sequence, and plain remainders are used rather than
    // distributions, whose results vary between libraries. A seed therefore names the same text
    // everywhere.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        uint32_t r = rng() % 10;
        if (r < 6) s += words[rng() % 16];
        else if (r < 8) s += std::to_string(rng() % 100000);
        else if (r < 9) s += char(33 + rng() % 94);
        else s += '\n';
        s += ' ';
    }
    // The last token may run past n, so the string is cut to exactly n bytes.
    return Bytes(s.begin(), s.begin() + long(n));
}

Bytes binary(size_t n) {
    Bytes b(n);
    // Each group of four bytes is a little-endian integer below 1000, so its upper two bytes are
    // zero. Group 1 is 7919 % 1000 = 919 = 0x397, stored as 97 03 00 00. The integers repeat after
    // 1000 groups, or 4000 bytes.
    for (size_t i = 0; i < n; i++) b[i] = uint8_t((i / 4 * 7919 % 1000) >> (8 * (i % 4)));
    return b;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

}  // namespace

TEST_F(ZstdEncode, ExactFrames) {
    struct Case {
        const char* name;
        Bytes in;
        int level;
        Bytes frame;
    };
    Bytes hello{'h', 'e', 'l', 'l', 'o'};
    Bytes equal(1000, 'a');
    Bytes noise = random_bytes(1000, 7);
    // The two-byte size field holds the length less 256: 1000 - 256 = 744 = 0x02E8. The three-byte
    // block header is size << 3 | type << 1 | last, little-endian: 8000 + 0 + 1 = 0x1F41 for raw,
    // and 0x1F43 for the RLE block below.
    Bytes raw{0x28, 0xB5, 0x2F, 0xFD, 0x60, 0xE8, 0x02, 0x41, 0x1F, 0x00};  // 1000 bytes, raw last block
    raw.insert(raw.end(), noise.begin(), noise.end());
    const Case cases[] = {
        {"empty", {}, 3, {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00}},
        {"hello", hello, 3, {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x05, 0x29, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}},
        {"hello at level 19", hello, 19, {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x05, 0x29, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}},
        {"all equal: RLE block", equal, 3, {0x28, 0xB5, 0x2F, 0xFD, 0x60, 0xE8, 0x02, 0x43, 0x1F, 0x00, 'a'}},
        {"all equal at level 19", equal, 19, {0x28, 0xB5, 0x2F, 0xFD, 0x60, 0xE8, 0x02, 0x43, 0x1F, 0x00, 'a'}},
        {"random: raw block", noise, 3, raw},
    };
    for (const Case& c : cases) EXPECT_EQ(compress(c.in, c.level), c.frame) << c.name;
}

// The bound is the length plus 13 up to 131072 bytes, the largest block. One byte more needs a
// second block with its own three-byte header, hence 131073 + 16 = 131089.
TEST_F(ZstdEncode, RefusesBelowTheBound) {
    struct Case {
        size_t length;
        int32_t bound;
    } cases[] = {{0, 13}, {5, 18}, {131072, 131085}, {131073, 131089}};
    for (const Case& c : cases) {
        Bytes in(c.length, 'x'), out(size_t(c.bound));
        EXPECT_EQ(zstd::compress_bound(int32_t(c.length)), c.bound) << c.length;
        // A run of one letter would compress to far less than this, yet it is refused: the check
        // is on the bound, not on the final size. Refusal overwrites size with the bound, so it is
        // set again before each call.
        int32_t size = c.bound - 1;
        EXPECT_EQ(zstd::compress(out.data(), size, in.data(), int32_t(in.size()), 3), 1) << c.length;
        EXPECT_EQ(size, c.bound) << c.length;
        size = 0;
        EXPECT_EQ(zstd::compress(nullptr, size, in.data(), int32_t(in.size()), 3), 1) << c.length;
        EXPECT_EQ(size, c.bound) << c.length;
        size = c.bound;
        EXPECT_EQ(zstd::compress(out.data(), size, in.data(), int32_t(in.size()), 3), 0) << c.length;
    }
}

TEST_F(ZstdEncode, FrameHeaderBySize) {
    // Descriptor and the content-size field that follows it (after the window byte if any).
    struct Case {
        size_t length;
        int level;
        uint8_t descriptor;
        int window_byte;  // -1: none
        // The value as stored, not the length. Two-byte fields hold the length less 256, so 256 is
        // stored as 0 and 65791 as 65535, the last that fits; 65792 moves to four bytes.
        uint32_t field;
    } cases[] = {
        {255, 3, 0x20, -1, 255},       {256, 3, 0x60, -1, 0},           {65791, 3, 0x60, -1, 65535},
        {65792, 3, 0xA0, -1, 65792},   {600000, 1, 0x80, 0x48, 600000},  {600000, 3, 0xA0, -1, 600000},
    };
    for (const Case& c : cases) {
        Bytes f = compress(text(c.length, 3), c.level);
        // Stops the test before the indexing below, which reaches at most byte 9: four magic
        // bytes, descriptor, window byte and a four-byte field.
        ASSERT_GT(f.size(), 10u);
        EXPECT_EQ(f[4], c.descriptor) << c.length;
        size_t at = 5;
        if (c.window_byte >= 0) {
            EXPECT_EQ(f[at], c.window_byte) << c.length;
            at++;
        }
        int bytes = c.descriptor == 0x20 ? 1 : c.descriptor == 0x60 ? 2 : 4;
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v |= uint32_t(f[at + size_t(i)]) << (8 * i);
        EXPECT_EQ(v, c.field) << c.length;
    }
}

// Levels of zero and below act as 3, and those above 19 act as 19. Comparing whole frames also
// relies on equal input and level giving equal bytes.
TEST_F(ZstdEncode, LevelsOutsideTheTable) {
    Bytes in = text(50000, 5);
    Bytes at3 = compress(in, 3), at19 = compress(in, 19);
    EXPECT_EQ(compress(in, 0), at3);
    EXPECT_EQ(compress(in, -5), at3);
    EXPECT_EQ(compress(in, 20), at19);
    EXPECT_EQ(compress(in, 1000), at19);
}

TEST(ZstdTables, LengthCodesCoverTheirBaselines) {
    // A code is right when base <= length < base + 2^bits. The order of the assertions matters:
    // the code is checked before it indexes the tables, and the base before the unsigned
    // subtraction, which would otherwise wrap.
    for (uint32_t ll = 0; ll < 131072; ll++) {
        uint32_t c = zstd::ll_code(ll);
        ASSERT_LT(c, uint32_t(zstd::LL_SYMBOLS)) << ll;
        ASSERT_GE(ll, zstd::LL_BASE[c]) << ll;
        ASSERT_LT(ll - zstd::LL_BASE[c], 1u << zstd::LL_BITS[c]) << ll;
    }
    // Matches start at 3, the shortest the format can express, so the range is the same width as
    // for literals, shifted by three.
    for (uint32_t ml = 3; ml <= 131074; ml++) {
        uint32_t c = zstd::ml_code(ml);
        ASSERT_LT(c, uint32_t(zstd::ML_SYMBOLS)) << ml;
        ASSERT_GE(ml, zstd::ML_BASE[c]) << ml;
        ASSERT_LT(ml - zstd::ML_BASE[c], 1u << zstd::ML_BITS[c]) << ml;
    }
}

TEST(ZstdSections, LiteralsKindAndSequenceCountField) {
    using namespace zstd::enc;
    uint8_t out[4096];
    struct Lit {
        Bytes lits;
        // 0 is raw, 1 is RLE and 2 is Huffman-coded. The pair of 'q' runs pins the switch from raw
        // to RLE between 63 and 64 bytes.
        uint8_t type;  // low 2 bits of the header
    } lits[] = {{Bytes(63, 'q'), 0}, {Bytes(64, 'q'), 1}, {text(63, 1), 0}, {text(2000, 1), 2}};
    for (const Lit& l : lits) {
        int32_t n = write_literals(out, sizeof out, l.lits.data(), uint32_t(l.lits.size()));
        ASSERT_GT(n, 0) << l.lits.size();
        EXPECT_EQ(out[0] & 3, l.type) << l.lits.size();
    }
    EXPECT_EQ(write_literals(out, 10, text(2000, 1).data(), 2000), -1);  // no room: the block goes raw
    // Huffman literals: one stream up to 255, four streams (size format 1) from 256.
    for (uint32_t n : {255u, 256u}) {
        Bytes t = text(n, 2);
        ASSERT_GT(write_literals(out, sizeof out, t.data(), n), 0) << n;
        // Bits 2 and 3 hold the size format, so four streams give 2 | 4 = 6 in the low four bits,
        // while a single stream leaves 2.
        EXPECT_EQ(out[0] & 15, n == 255 ? 2 : 2 | 1 << 2) << n;
    }

    static Seq seqs[40000];
    // Field order is literal count, match length, offset code. Codes 10 to 16 lie above the three
    // repeat codes and so mean distances 7 to 13.
    for (uint32_t i = 0; i < 40000; i++) seqs[i] = {i % 5, 4 + i % 3, 10 + i % 7};
    static uint8_t big[1 << 20];
    struct Count {
        uint32_t n;
        Bytes head;
    } counts[] = {{127, {127}}, {128, {0x80, 0x80}}, {32511, {0xFE, 0xFF}}, {32512, {0xFF, 0x00, 0x00}}};
    // The count takes one byte below 128, then two with the high byte plus 0x80: 32511 = 0x7EFF
    // becomes FE FF. From 32512 it is FF followed by the count less 0x7F00 in two little-endian
    // bytes.
    for (const Count& c : counts) {
        int32_t n = write_sequences(big, sizeof big, seqs, c.n);
        ASSERT_GT(n, 0) << c.n;
        EXPECT_EQ(Bytes(big, big + c.head.size()), c.head) << c.n;
    }
    // Two sequences sharing one code use the predefined tables, three the RLE mode.
    const Seq same[3] = {{1, 4, 7}, {1, 4, 7}, {1, 4, 7}};
    ASSERT_GT(write_sequences(big, 100, same, 2), 0);
    // The modes byte comes right after the one-byte count. 0x54 below is 01 01 01 00 in binary:
    // RLE mode for each of the three code tables.
    EXPECT_EQ(big[1], 0x00);
    ASSERT_GT(write_sequences(big, 100, same, 3), 0);
    EXPECT_EQ(big[1], 0x54);
}

// Every level over a corpus of kinds and sizes, decoded by the zstd tool and by our own decoder.
// The encoder never allocates collected memory, so the suite's collector-stress reruns skip this
// long sweep.
TEST_F(ZstdEncode, EveryLevelDecodesWithTheToolAndOurs) {
    if (!have_tool()) GTEST_SKIP() << "the zstd tool is not installed";
    if (getenv("ZEM_GC_STRESS")) GTEST_SKIP() << "nothing here for the collector to stress";
    struct Item {
        const char* name;
        Bytes data;
    };
    Bytes half = text(40000, 11), mixed = half;
    Bytes noise = random_bytes(30000, 12);
    // The second copy of the text begins 70000 bytes after the first, so matching it means
    // reaching back across the noise.
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), half.begin(), half.end());
    const Item corpus[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"text 64K", text(65536, 1)},
        {"binary 64K", binary(65536)},
        {"random 64K", random_bytes(65536, 2)},
        {"all equal 64K", Bytes(65536, 0)},
        {"text, noise, text", mixed},
        {"text 1M", text(1 << 20, 4)},
    };
    Bytes back;
    for (int level = 1; level <= 19; level++)
        for (const Item& item : corpus) {
            Bytes f = compress(item.data, level);
            ASSERT_EQ(tool_decode(f, &back), "") << item.name << " at level " << level;
            ASSERT_TRUE(back == item.data) << item.name << " at level " << level;
            ASSERT_TRUE(own_decode(f, item.data.size(), &back)) << item.name << " at level " << level;
            ASSERT_TRUE(back == item.data) << item.name << " at level " << level;
        }
}

// Seeded random inputs (noise, runs, copies from near and far, small alphabets) at several
// levels; each frame must decode with the tool to its input.
TEST_F(ZstdEncode, SeededRandomInputsDecode) {
    if (!have_tool()) GTEST_SKIP() << "the zstd tool is not installed";
    std::mt19937 rng(20261217);
    const int levels[] = {1, 2, 4, 6, 9, 12, 15, 17, 19};
    Bytes back;
    for (int round = 0; round < 30; round++) {
        // About a third of the rounds stay under 300 bytes, and zero is possible, which leaves the
        // input empty.
        size_t n = rng() % 3 == 0 ? rng() % 300 : rng() % 200000;
        Bytes in;
        while (in.size() < n) {
            uint32_t kind = rng() % 4, len = 1 + rng() % 2000;
            if (kind == 0) {
                for (uint32_t i = 0; i < len; i++) in.push_back(uint8_t(rng()));
            } else if (kind == 1) {
                in.insert(in.end(), len, uint8_t(rng()));
            } else if (kind == 2 && !in.empty()) {
                size_t from = rng() % in.size();
                // The vector grows with each push, so the divisor stays above i and the index is
                // simply from + i. Once past the old end it reads bytes just added, giving an
                // overlapping copy: starting at the last byte repeats that byte len times.
                for (uint32_t i = 0; i < len; i++) in.push_back(in[from + i % (in.size() - from)]);
            } else {
                for (uint32_t i = 0; i < len; i++) in.push_back(uint8_t('a' + rng() % 4));
            }
        }
        in.resize(n);
        // The nine levels take turns over 30 rounds, so each is used at least three times.
        int level = levels[size_t(round) % std::size(levels)];
        Bytes f = compress(in, level);
        ASSERT_LE(int64_t(f.size()), zstd::compress_bound(int32_t(n)));
        ASSERT_EQ(tool_decode(f, &back), "") << "round " << round << " level " << level << " size " << n;
        ASSERT_TRUE(back == in) << "round " << round << " level " << level << " size " << n;
        ASSERT_TRUE(own_decode(f, n, &back)) << "round " << round << " level " << level << " size " << n;
        ASSERT_TRUE(back == in) << "round " << round << " level " << level << " size " << n;
    }
}

// The distance a sequence means under the decoder's repeat offsets, which then advance.
static uint32_t resolve(const zstd::enc::Seq& s, uint32_t rep[3]) {
    // Without literals the repeat codes shift by one: 1 means the second offset, 2 the third, and
    // 3 the first less one. Codes above 3 carry the distance plus 3 and never use idx to read the
    // array.
    uint32_t idx = s.off - 1 + (s.lit == 0 ? 1 : 0);
    uint32_t d = s.off > 3 ? s.off - 3 : idx == 3 ? rep[0] - 1 : rep[idx];
    // Must follow the computation of d, because it changes the offsets d was read from.
    zstd::enc::update_rep(rep, s.off, s.lit == 0);
    return d;
}

// A part written after one that went out raw meets repeat offsets the finder did not assume:
// its repeat codes must still mean the distances the finder chose.
TEST(ZstdSplit, RepeatCodesFollowTheDecodersOffsets) {
    using zstd::enc::Seq;
    // Repeat 1, 2, 3 with literals; repeat 1 without (the second offset), repeat 3 without
    // (the first offset less one); explicit offsets, one equal to a repeat offset.
    const Seq seqs[] = {{5, 4, 1}, {2, 5, 2}, {1, 6, 3}, {0, 4, 1}, {0, 4, 3}, {3, 7, 23},
                        {0, 4, 2}, {4, 4, 1}, {1, 9, 13}, {0, 5, 1}, {2, 4, 3}};
    const size_t n = std::size(seqs);
    struct Case {
        // The offsets assumed when the sequences were chosen, and those the decoder really holds
        // when the part begins.
        uint32_t finder[3], decoder[3];
        bool unchanged;
    } cases[] = {
        {{10, 20, 30}, {10, 20, 30}, true},  // nothing went out raw
        {{10, 20, 30}, {1, 4, 8}, false},
        {{10, 20, 30}, {20, 10, 30}, false},
        {{9, 9, 9}, {10, 9, 9}, false},
    };
    for (const Case& c : cases) {
        Seq out[std::size(seqs)];
        uint32_t enc[3] = {c.finder[0], c.finder[1], c.finder[2]};
        uint32_t dec[3] = {c.decoder[0], c.decoder[1], c.decoder[2]};
        // In the second case the first sequence means distance 10, which the decoder's 1, 4, 8
        // cannot express as a repeat, so it has to become the explicit code 13.
        zstd::enc::fix_repeat_codes(seqs, uint32_t(n), enc, dec, out);
        // Fresh copies of the starting offsets let both lists be replayed independently of the
        // arrays handed to the call.
        uint32_t want[3] = {c.finder[0], c.finder[1], c.finder[2]};
        uint32_t got[3] = {c.decoder[0], c.decoder[1], c.decoder[2]};
        bool same = true;
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(resolve(out[i], got), resolve(seqs[i], want)) << "sequence " << i;
            EXPECT_EQ(out[i].lit, seqs[i].lit);
            EXPECT_EQ(out[i].match, seqs[i].match);
            same = same && out[i].off == seqs[i].off;
        }
        EXPECT_EQ(same, c.unchanged);
        // These are the offsets the next part would start from, so they must match what replaying
        // the rewritten sequences gives.
        for (int k = 0; k < 3; k++) EXPECT_EQ(dec[k], got[k]);  // the decoder's offsets after the part
    }
}
