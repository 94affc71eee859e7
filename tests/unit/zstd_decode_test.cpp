#include "compression/zstd_decode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "compression/xxhash.hpp"

using namespace zem;

namespace {

using Bytes = std::vector<uint8_t>;

// --- helpers ---------------------------------------------------------------------------------

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Seeded generated text: words, numbers and line breaks, compressible like real prose.
Bytes words(size_t size, uint32_t seed) {
    static const char* const vocabulary[] = {"alpha", "beta", "gamma", "delta", "series", "block",
                                             "word",  "value", "cell", "node", "scan", "\n"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        uint32_t r = rng() % 16;
        s += r < 12 ? vocabulary[r] : std::to_string(rng() % 100000);
        s += ' ';
    }
    s.resize(size);
    return text(s);
}

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// The first bytes of this test program: machine code and tables.
Bytes binary_sample(size_t size) {
    Bytes b(size);
    FILE* f = std::fopen("/proc/self/exe", "rb");
    if (!f) return {};
    b.resize(std::fread(b.data(), 1, size, f));
    std::fclose(f);
    return b;
}

bool tool_present() {
    static const bool present = std::system("zstd --version >/dev/null 2>&1") == 0;
    return present;
}

// What the zstd tool makes of data with the given options (reading standard input when asked,
// which leaves the content size out of the frame header).
Bytes tool_compress(const Bytes& data, const std::string& options, bool from_stdin = false) {
    char path[] = "/tmp/zem-zstd-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    std::string command = "zstd -q -c " + options + (from_stdin ? " < " : " ") + path;
    Bytes out;
    if (FILE* p = popen(command.c_str(), "r")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.insert(out.end(), buffer, buffer + n);
        pclose(p);
    }
    unlink(path);
    return out;
}

// Both builds of the frame decoder: the one picked for this machine and the baseline one.
using Decompress = int32_t (*)(uint8_t*, int32_t&, const uint8_t*, int32_t);
const struct {
    const char* name;
    Decompress decompress;
} PATHS[] = {{"picked", zstd::decompress}, {"baseline", zstd::decompress_baseline}};

struct Decoded {
    int32_t status;
    int32_t size;
    Bytes out;
};

// A size query, then (on status 1) a decode into a buffer of exactly that size, so that the
// sanitizer sees any write past it.
Decoded decode(const Bytes& in, Decompress decompress = zstd::decompress) {
    int32_t size = 0;
    int32_t status = decompress(nullptr, size, in.data(), static_cast<int32_t>(in.size()));
    if (status != zstd::TOO_SMALL) return {status, size, {}};
    Bytes out(static_cast<size_t>(size));
    int32_t produced = size;
    status = decompress(out.data(), produced, in.data(), static_cast<int32_t>(in.size()));
    out.resize(status == zstd::DONE ? static_cast<size_t>(produced) : 0);
    return {status, produced, out};
}

// Checks a frame made by the tool: the query answers the size, a buffer one byte short answers
// status 1 with the size, and the exact buffer and a larger one get the data back.
void expect_round_trip_with(Decompress decompress, const Bytes& frame, const Bytes& data) {
    int32_t size = 0;
    int32_t query = decompress(nullptr, size, frame.data(), static_cast<int32_t>(frame.size()));
    EXPECT_EQ(size, static_cast<int32_t>(data.size()));
    if (data.empty()) {
        EXPECT_EQ(query, zstd::DONE);
        return;
    }
    ASSERT_EQ(query, zstd::TOO_SMALL);
    Decoded d = decode(frame, decompress);
    ASSERT_EQ(d.status, zstd::DONE);
    EXPECT_TRUE(d.out == data);
    Bytes short_buffer(data.size() - 1);
    size = static_cast<int32_t>(short_buffer.size());
    EXPECT_EQ(decompress(short_buffer.data(), size, frame.data(), static_cast<int32_t>(frame.size())), zstd::TOO_SMALL);
    EXPECT_EQ(size, static_cast<int32_t>(data.size()));
    Bytes roomy(data.size() + 100);
    size = static_cast<int32_t>(roomy.size());
    EXPECT_EQ(decompress(roomy.data(), size, frame.data(), static_cast<int32_t>(frame.size())), zstd::DONE);
    EXPECT_EQ(size, static_cast<int32_t>(data.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), roomy.begin()));
}

void expect_round_trip(const Bytes& frame, const Bytes& data, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(frame.empty());
    for (const auto& path : PATHS) {
        SCOPED_TRACE(path.name);
        expect_round_trip_with(path.decompress, frame, data);
    }
}

// --- frames made by the zstd tool ----------------------------------------------------------

TEST(ZstdDecode, ToolFramesAtEveryLevel) {
    if (!tool_present()) GTEST_SKIP() << "zstd tool not installed";
    const Bytes samples[] = {words(70000, 1), binary_sample(70000)};
    for (const Bytes& data : samples) {
        for (int level = 1; level <= 19; ++level)
            expect_round_trip(tool_compress(data, "-" + std::to_string(level)), data,
                              "level " + std::to_string(level));
        expect_round_trip(tool_compress(data, "--ultra -22"), data, "level 22");
    }
}

TEST(ZstdDecode, ToolFramesOverCorpus) {
    if (!tool_present()) GTEST_SKIP() << "zstd tool not installed";
    const struct {
        const char* name;
        Bytes data;
    } corpus[] = {
        {"empty", {}},
        {"one byte", {'Q'}},
        {"text", words(300000, 2)},
        {"text 1 MB", words(1 << 20, 3)},
        {"binary", binary_sample(200000)},
        {"random", random_bytes(100000, 4)},
        {"random 65536", random_bytes(65536, 5)},
        {"all equal 1 MB", Bytes(1 << 20, 'z')},
        {"runs and noise", Bytes(70000, 0) + random_bytes(3000, 6) + Bytes(200000, 7)},
    };
    for (const auto& c : corpus) {
        const std::string name = c.name;
        expect_round_trip(tool_compress(c.data, "-1"), c.data, name + " -1");
        expect_round_trip(tool_compress(c.data, "-3 --no-check"), c.data, name + " --no-check");
        // No content size in the header: the query has to count.
        expect_round_trip(tool_compress(c.data, "-5", true), c.data, name + " stdin");
        // A 1 KB window: blocks of at most 1 KB that lean on the tables and literals before them.
        expect_round_trip(tool_compress(c.data, "-9 --zstd=wlog=10"), c.data, name + " small window");
        if (c.data.size() <= 300000) expect_round_trip(tool_compress(c.data, "-19"), c.data, name + " -19");
    }
}

TEST(ZstdDecode, ToolFramesConcatenatedWithSkippableFrames) {
    if (!tool_present()) GTEST_SKIP() << "zstd tool not installed";
    const Bytes a = words(150000, 8), b = random_bytes(5000, 9), c = binary_sample(40000);
    const Bytes skip3 = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'x', 'y', 'z'};
    const Bytes skip0 = {0x5F, 0x2A, 0x4D, 0x18, 0, 0, 0, 0};
    const Bytes stream = skip0 + tool_compress(a, "-3") + skip3 + tool_compress(b, "-7 --no-check", true) +
                         tool_compress({}, "-1") + skip0 + tool_compress(c, "-12") + skip3;
    expect_round_trip(stream, a + b + c, "concatenated");
}

// --- hand-made frames ----------------------------------------------------------------------

const Bytes MAGIC = {0x28, 0xB5, 0x2F, 0xFD};
const Bytes EMPTY_FRAME = MAGIC + Bytes{0x20, 0x00, 0x01, 0x00, 0x00};

// A compressed block: literals 00 01 01 00 coded with a 1-bit Huffman tree given as direct
// weights, no sequences.
const Bytes TREE_BLOCK = {0x42, 0xC0, 0x00, 0x80, 0x10, 0x16, 0x00};
// The same literals reusing the previous block's tree.
const Bytes TREELESS_BLOCK = {0x43, 0x40, 0x00, 0x16, 0x00};
// Six literals 00 01 00 01 00 01 in four streams (the fourth one empty).
const Bytes FOUR_STREAMS_BLOCK = {0x66, 0x00, 0x03, 0x80, 0x10, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00,
                                  0x05, 0x05, 0x05, 0x01, 0x00};
// "hello hello hello world\n": raw literals and one sequence with predefined tables; modes
// byte at index 15.
const Bytes HELLO_BLOCK = {0x60, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l',
                           'd',  '\n', 0x01, 0x00, 0xE1, 0x4A, 0x11};
const std::string HELLO = "hello hello hello world\n";

Bytes block_header(uint32_t type, size_t size, bool last) {
    uint32_t v = static_cast<uint32_t>(size << 3) | (type << 1) | (last ? 1 : 0);
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
}

Bytes compressed(const Bytes& content, bool last) { return block_header(2, content.size(), last) + content; }

// A single-segment frame with a 1-byte content size.
Bytes frame(uint8_t content_size, const Bytes& blocks) { return MAGIC + Bytes{0x20, content_size} + blocks; }
// A frame with a 1 KB window and no content size: blocks may be larger than their content.
Bytes windowed(const Bytes& blocks) { return MAGIC + Bytes{0x00, 0x00} + blocks; }

Bytes with_modes(Bytes block, uint8_t modes) {
    block[14] = modes;
    return block;
}

Bytes checksummed(const Bytes& data, bool good) {
    uint32_t sum = static_cast<uint32_t>(xxhash::xxh64(data.data(), data.size())) ^ (good ? 0 : 1);
    return MAGIC + Bytes{0x24, static_cast<uint8_t>(data.size())} + block_header(0, data.size(), true) +
           data + Bytes{uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)};
}

TEST(ZstdDecode, HandMadeFrames) {
    const Bytes raw_abc = block_header(0, 3, true) + text("abc");
    // 16 MB claimed by 127 full RLE blocks and a last block that is not valid.
    Bytes big_claim = MAGIC + Bytes{0x80, 0x38, 0x00, 0x00, 0x00, 0x01};
    for (int i = 0; i < 127; ++i) big_claim = big_claim + block_header(1, 131072, false) + Bytes{'a'};
    big_claim = big_claim + compressed({0xFF, 0xFF}, true);
    const Bytes small_claim = frame(100, compressed(Bytes(100, 0xFF), true));
    const Bytes huge_size = MAGIC + Bytes{0xE0, 0, 0, 0, 0x80, 0, 0, 0, 0} + raw_abc;

    const struct {
        const char* name;
        Bytes input;
        int32_t query_status;  // and, on status 1, the decode's status
        int32_t decode_status;
        Bytes output;
    } cases[] = {
        {"empty frame", EMPTY_FRAME, zstd::DONE, zstd::DONE, {}},
        {"empty input", {}, zstd::BAD_DATA, 0, {}},
        {"dictionary id 0", MAGIC + Bytes{0x21, 0x00, 0x03} + raw_abc, zstd::TOO_SMALL, zstd::DONE, text("abc")},
        {"dictionary id 1", MAGIC + Bytes{0x21, 0x01, 0x03} + raw_abc, zstd::BAD_DATA, 0, {}},
        {"reserved bit", MAGIC + Bytes{0x28, 0x03} + raw_abc, zstd::BAD_DATA, 0, {}},
        {"window exponent 21", MAGIC + Bytes{0x00, 21 << 3} + raw_abc, zstd::TOO_SMALL, zstd::DONE, text("abc")},
        {"window exponent 22", MAGIC + Bytes{0x00, 22 << 3} + raw_abc, zstd::BAD_DATA, 0, {}},
        {"8-byte content size of 2^31", huge_size, zstd::BAD_DATA, 0, {}},
        {"content size larger than the content", frame(4, raw_abc), zstd::BAD_DATA, 0, {}},
        {"content size smaller than the content", frame(2, raw_abc), zstd::BAD_DATA, 0, {}},
        {"block type 3", MAGIC + Bytes{0x00, 0x00} + block_header(3, 0, true), zstd::BAD_DATA, 0, {}},
        {"good checksum", checksummed(text("abc"), true), zstd::TOO_SMALL, zstd::DONE, text("abc")},
        {"bad checksum: the query answers, decoding refuses", checksummed(text("abc"), false),
         zstd::TOO_SMALL, zstd::BAD_DATA, {}},
        {"small claim trusted by the query", small_claim, zstd::TOO_SMALL, zstd::BAD_DATA, {}},
        {"16 MB claim checked by the query", big_claim, zstd::BAD_DATA, 0, {}},
        {"Huffman literals, then treeless ones", frame(8, compressed(TREE_BLOCK, false) + compressed(TREELESS_BLOCK, true)),
         zstd::TOO_SMALL, zstd::DONE, {0, 1, 1, 0, 0, 1, 1, 0}},
        {"treeless literals in the first block", frame(8, compressed(TREELESS_BLOCK, false) + compressed(TREE_BLOCK, true)),
         zstd::TOO_SMALL, zstd::BAD_DATA, {}},
        {"four literal streams", windowed(compressed(FOUR_STREAMS_BLOCK, true)), zstd::TOO_SMALL, zstd::DONE,
         {0, 1, 0, 1, 0, 1}},
        {"four literal streams of 5 literals",
         windowed(compressed(Bytes{0x56, 0x00, 0x03} + Bytes(FOUR_STREAMS_BLOCK.begin() + 3, FOUR_STREAMS_BLOCK.end()), true)),
         zstd::BAD_DATA, 0, {}},
        {"predefined tables, then repeated ones",
         frame(48, compressed(HELLO_BLOCK, false) + compressed(with_modes(HELLO_BLOCK, 0xFC), true)),
         zstd::TOO_SMALL, zstd::DONE, text(HELLO + HELLO)},
        {"repeated tables in the first block", frame(24, compressed(with_modes(HELLO_BLOCK, 0xC0), true)),
         zstd::TOO_SMALL, zstd::BAD_DATA, {}},
        {"two frames and skippable ones",
         Bytes{0x50, 0x2A, 0x4D, 0x18, 1, 0, 0, 0, 9} + frame(3, raw_abc) + Bytes{0x51, 0x2A, 0x4D, 0x18, 0, 0, 0, 0} +
             frame(24, compressed(HELLO_BLOCK, true)) + Bytes{0x52, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 1, 2},
         zstd::TOO_SMALL, zstd::DONE, text("abc" + HELLO)},
        {"skippable frame past the input", Bytes{0x50, 0x2A, 0x4D, 0x18, 5, 0, 0, 0, 1, 2}, zstd::BAD_DATA, 0, {}},
        {"1 stray byte", EMPTY_FRAME + Bytes{0x28}, zstd::BAD_DATA, 0, {}},
        {"2 stray bytes", EMPTY_FRAME + Bytes{0x28, 0xB5}, zstd::BAD_DATA, 0, {}},
        {"3 stray bytes", EMPTY_FRAME + Bytes{0x28, 0xB5, 0x2F}, zstd::BAD_DATA, 0, {}},
    };
    for (const auto& path : PATHS) {
        SCOPED_TRACE(path.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            int32_t size = 0;
            int32_t query = path.decompress(nullptr, size, c.input.data(), static_cast<int32_t>(c.input.size()));
            EXPECT_EQ(query, c.query_status);
            if (query == zstd::DONE) {
                EXPECT_EQ(size, 0);
            }
            if (query != zstd::TOO_SMALL) continue;
            Decoded d = decode(c.input, path.decompress);
            EXPECT_EQ(d.status, c.decode_status);
            if (d.status == zstd::DONE) {
                EXPECT_TRUE(d.out == c.output);
            }
        }
    }
}

// --- hostile input -----------------------------------------------------------------------------

// Seeded mutations of valid frames: bit flips, truncations and overwritten bytes and length
// fields. Every answer is a status of the contract; the sanitizer build checks that no byte
// outside the input or the output is touched.
TEST(ZstdDecode, MutatedFramesAreRefusedCleanly) {
    std::vector<Bytes> seeds = {
        frame(8, compressed(TREE_BLOCK, false) + compressed(TREELESS_BLOCK, true)),
        windowed(compressed(FOUR_STREAMS_BLOCK, true)),
        frame(48, compressed(HELLO_BLOCK, false) + compressed(with_modes(HELLO_BLOCK, 0xFC), true)),
        checksummed(text("abc"), true),
    };
    if (tool_present()) {
        const Bytes sample = words(12000, 10);
        seeds.push_back(tool_compress(sample, "-19"));
        seeds.push_back(tool_compress(sample + random_bytes(500, 11), "-3", true));
        seeds.push_back(tool_compress(words(20000, 12), "-6 --zstd=wlog=10"));
        seeds.push_back(tool_compress(binary_sample(8000), "-1"));
    }
    std::mt19937 rng(20261217);
    int statuses[3] = {0, 0, 0};
    for (const Bytes& seed : seeds) {
        ASSERT_FALSE(seed.empty());
        int32_t original = 0;
        ASSERT_NE(zstd::decompress(nullptr, original, seed.data(), static_cast<int32_t>(seed.size())), zstd::BAD_DATA);
        for (int round = 0; round < 3000; ++round) {
            Bytes m = seed;
            switch (rng() % 4) {
            case 0:  // flip a few bits
                for (uint32_t k = 1 + rng() % 3; k > 0; --k) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:  // cut short
                m.resize(rng() % m.size());
                break;
            case 2: {  // an extreme value in a byte
                static const uint8_t extremes[] = {0x00, 0xFF, 0x7F, 0x80, 0x01};
                m[rng() % m.size()] = rng() % 2 ? extremes[rng() % 5] : uint8_t(rng());
                break;
            }
            default: {  // a random 3-byte field (block headers, sizes, jump tables)
                size_t at = rng() % m.size();
                for (size_t k = at; k < at + 3 && k < m.size(); ++k) m[k] = uint8_t(rng());
                break;
            }
            }
            // Into a buffer of the original's size, then the size a query answers.
            Bytes out(static_cast<size_t>(original));
            int32_t size = original;
            int32_t status = zstd::decompress(out.data(), size, m.data(), static_cast<int32_t>(m.size()));
            ASSERT_TRUE(status >= 0 && status <= 2);
            if (status == zstd::DONE) {
                ASSERT_LE(size, original);
            }
            ++statuses[status];
            Decoded d = decode(m);
            ASSERT_TRUE(d.status >= 0 && d.status <= 2);
            ASSERT_NE(d.status, zstd::TOO_SMALL);  // a second status 1 never follows the query's
            // The baseline build answers every mutant as the picked one does.
            Bytes again(static_cast<size_t>(original));
            int32_t again_size = original;
            ASSERT_EQ(zstd::decompress_baseline(again.data(), again_size, m.data(), static_cast<int32_t>(m.size())),
                      status);
            ASSERT_EQ(again_size, size);
            if (status == zstd::DONE) {
                ASSERT_TRUE(std::equal(out.begin(), out.begin() + size, again.begin()));
            }
            const Decoded b = decode(m, zstd::decompress_baseline);
            ASSERT_EQ(b.status, d.status);
            ASSERT_TRUE(b.out == d.out);
        }
    }
    // The mutants reached both the decoders' refusals and their successes.
    EXPECT_GT(statuses[zstd::DONE], 0);
    EXPECT_GT(statuses[zstd::BAD_DATA], 0);
}

}  // namespace
