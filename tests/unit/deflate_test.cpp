#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "codec_fixture.hpp"
#include "compression/coder.hpp"
#include "compression/deflate.hpp"
#include "evaluator/checksum.hpp"

using namespace zem;
using namespace zem::codec_test;

namespace {

// Composes hand-made streams: bits least significant first, Huffman codes most significant first.
struct Bits {
    Bytes out;
    uint32_t acc = 0, n = 0;
    Bits& put(uint32_t v, uint32_t k) {
        for (uint32_t j = 0; j < k; ++j) bit((v >> j) & 1);
        return *this;
    }
    Bits& code(uint32_t c, uint32_t k) {
        for (uint32_t j = k; j-- > 0;) bit((c >> j) & 1);
        return *this;
    }
    void bit(uint32_t b) {
        acc |= b << n;
        if (++n == 8) {
            out.push_back(uint8_t(acc));
            acc = n = 0;
        }
    }
    // Literal/length and distance symbols of the fixed code.
    Bits& fixed(uint32_t s) {
        return s < 144 ? code(0x30 + s, 8) : s < 256 ? code(0x190 + s - 144, 9) : s < 280 ? code(s - 256, 7) : code(0xC0 + s - 280, 8);
    }
    Bits& distance(uint32_t d) { return code(d, 5); }
    // A dynamic block header whose code-length code gives all 19 symbols 5 bits (code = symbol);
    // items are code-length symbols, each with its extra bits.
    Bits& dynamic(bool final, uint32_t hlit, uint32_t hdist, std::initializer_list<std::pair<uint32_t, uint32_t>> items) {
        static const uint32_t extra_bits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
        put(final, 1).put(2, 2).put(hlit - 257, 5).put(hdist - 1, 5).put(19 - 4, 4);
        for (int32_t j = 0; j < 19; ++j) put(5, 3);
        for (auto [symbol, extra] : items) code(symbol, 5).put(extra, extra_bits[symbol]);
        return *this;
    }
    Bytes done() {
        Bytes b = out;
        if (n) b.push_back(uint8_t(acc));
        return b;
    }
};

Bytes bytes_of(const char* s) { return Bytes(s, s + std::strlen(s)); }

struct Decoded {
    int32_t status;
    int32_t size;
    Bytes out;
};

Decoded inflate(const Bytes& in, int32_t capacity = 1000) {
    Decoded d{0, capacity, Bytes(size_t(capacity))};
    d.status = deflate::decompress(d.out.data(), d.size, in.data(), int32_t(in.size()));
    if (d.status == 0) d.out.resize(size_t(d.size));
    return d;
}

Bytes encoded(coder::Encoder e, const Bytes& in, int32_t level) {
    Bytes out;
    EXPECT_EQ(encode(e, in, level, out), coder::DONE);
    return out;
}

}  // namespace

TEST(Deflate, EmptyInputAndHeaderBytes) {
    const Bytes empty;
    for (int32_t level : {-7, -1, 0, 1, 2, 5, 6, 7, 9}) EXPECT_EQ(encoded(deflate::compress, empty, level), (Bytes{0x03, 0x00})) << level;
    EXPECT_EQ(encoded(zlib::compress, empty, -1), (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(encoded(gzip::compress, empty, -1),
              (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 4, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    // zlib FLG and gzip XFL by level; the gzip OS byte is always 4.
    const std::map<int32_t, std::pair<uint8_t, uint8_t>> header = {
        {-1, {0x9C, 0}}, {1, {0x01, 4}}, {2, {0x5E, 0}}, {5, {0x5E, 0}}, {6, {0x9C, 0}},
        {7, {0xDA, 0}}, {8, {0xDA, 0}}, {9, {0xDA, 2}}};
    const Bytes data = text(3000);
    for (auto [level, want] : header) {
        const Bytes z = encoded(zlib::compress, data, level), g = encoded(gzip::compress, data, level);
        EXPECT_EQ(z[0], 0x78);
        EXPECT_EQ(z[1], want.first) << level;
        EXPECT_EQ(g[8], want.second) << level;
        EXPECT_EQ(g[9], 4);
    }
}

TEST(Deflate, LevelsBelowOneAreLevelSix) {
    const Bytes data = text(50000);
    const Bytes six = encoded(deflate::compress, data, 6);
    EXPECT_EQ(encoded(deflate::compress, data, 0), six);
    EXPECT_EQ(encoded(deflate::compress, data, -3), six);
    EXPECT_NE(encoded(deflate::compress, data, 1), six);
}

TEST(Deflate, TooSmallCapacityAnswersTheExactSize) {
    // Retrying with the size answered gives status 0 and the same bytes, at every shortfall.
    const Bytes data = text(70000);
    for (coder::Encoder e : {deflate::compress, zlib::compress, gzip::compress}) {
        const Bytes full = encoded(e, data, 6);
        for (int32_t capacity : {0, 1, int32_t(full.size()) / 2, int32_t(full.size()) - 1}) {
            Bytes out(size_t(capacity) + 1, 0xEE);
            int32_t size = capacity;
            const int32_t status = e(out.data(), size, data.data(), int32_t(data.size()), 6);
            const bool framed = e != deflate::compress && capacity < (e == zlib::compress ? 6 : 18);
            EXPECT_EQ(status, framed ? coder::BAD : coder::TOO_SMALL) << capacity;
            if (!framed) {
                EXPECT_EQ(size, int32_t(full.size()));
            }
            EXPECT_EQ(out[size_t(capacity)], 0xEE) << "written past the capacity";
        }
    }
}

TEST(Deflate, SizeQueries) {
    const Bytes data = text(20000);
    for (coder::Decoder d : {deflate::decompress, zlib::decompress, gzip::decompress}) {
        const coder::Encoder e = d == deflate::decompress ? deflate::compress : d == zlib::decompress ? zlib::compress : gzip::compress;
        const Bytes stream = encoded(e, data, 6), empty = encoded(e, {}, 6);
        int32_t size = 0;
        EXPECT_EQ(d(nullptr, size, stream.data(), int32_t(stream.size())), coder::TOO_SMALL);
        EXPECT_EQ(size, 20000);
        size = 0;
        EXPECT_EQ(d(nullptr, size, empty.data(), int32_t(empty.size())), coder::DONE);
        EXPECT_EQ(size, 0);
    }
    // gzip answers from ISIZE without decoding: a member whose data is garbage still answers.
    Bytes g = encoded(gzip::compress, data, 6);
    for (size_t j = 10; j < g.size() - 8; ++j) g[j] = 0xFF;
    int32_t size = 0;
    EXPECT_EQ(gzip::decompress(nullptr, size, g.data(), int32_t(g.size())), coder::TOO_SMALL);
    EXPECT_EQ(size, 20000);
}

TEST(Deflate, InflaterStatuses) {
    struct Case {
        const char* name;
        Bytes stream;
        int32_t status;
        const char* text;  // the output with status 0
    };
    const Bytes abc_fixed = Bits().put(1, 1).put(1, 2).fixed('a').fixed('b').fixed('c').fixed(256).done();
    const Case cases[] = {
        {"fixed block", abc_fixed, 0, "abc"},
        {"overlapping copy", Bits().put(1, 1).put(1, 2).fixed('a').fixed(258).distance(0).fixed(256).done(), 0, "aaaaa"},
        {"stored, NLEN not checked", {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, 0, "abc"},
        {"bytes after the final block", {0x03, 0x00, 0xFF, 0x12, 0x34}, 0, ""},
        {"cut after a whole block", {0x00, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'}, 0, "hi"},
        {"distance 1 first", Bits().put(1, 1).put(1, 2).fixed(257).distance(0).done(), 5, ""},
        {"distance beyond the output", Bits().put(1, 1).put(1, 2).fixed('a').fixed(257).distance(1).done(), 5, ""},
        {"block type 3", {0x07, 0x00}, 4, ""},
        {"stored past the input", {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a'}, 3, ""},
        {"stored header cut", {0x01, 0x05}, 3, ""},
        {"reserved length symbol 286", Bits().put(1, 1).put(1, 2).fixed('a').fixed(286).distance(0).done(), 2, ""},
        {"reserved distance symbol 30", Bits().put(1, 1).put(1, 2).fixed('a').fixed(257).distance(30).done(), 2, ""},
        {"symbol cut by the input's end", Bits().put(1, 1).put(1, 2).fixed('a').done(), 2, ""},
        // 'a' 1 bit, end of block 2 bits: incomplete; "11" lies beyond the last code and decodes as it.
        {"incomplete code", Bits().dynamic(true, 257, 1, {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {2, 0}, {0, 0}}).code(0, 1).code(0, 1).code(3, 2).done(), 0, "aa"},
        {"over-full code", Bits().dynamic(true, 257, 1, {{18, 86}, {1, 0}, {1, 0}, {18, 127}, {18, 8}, {1, 0}, {0, 0}}).done(), 2, ""},
        {"repeat with nothing before it", Bits().dynamic(true, 257, 1, {{16, 0}}).done(), 2, ""},
        // The last length repeated 3 times where one more was declared: "a" if it were let through.
        {"repeat past the lengths declared",
         Bits().dynamic(true, 257, 1, {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {16, 0}}).code(0, 1).code(1, 1).done(), 2, ""},
    };
    for (const Case& c : cases) {
        const Decoded d = inflate(c.stream);
        EXPECT_EQ(d.status, c.status) << c.name;
        if (c.status == 0 && d.status == 0) {
            EXPECT_EQ(d.out, bytes_of(c.text)) << c.name;
        }
    }
    // A negative length is refused.
    int32_t size = 10;
    uint8_t out[10];
    EXPECT_EQ(deflate::decompress(out, size, abc_fixed.data(), -1), 2);
    // A stream cut at a block boundary, or at a symbol boundary that falls on a byte boundary
    // (3 header bits and five 9-bit literals): what it holds, but not a whole stream.
    Bits five;
    five.put(0, 1).put(1, 2);
    for (uint32_t s = 200; s < 205; ++s) five.fixed(s);
    for (const Bytes& s : {Bytes{0x00, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'}, five.done()}) {
        size = 10;
        EXPECT_EQ(deflate::decompress(out, size, s.data(), int32_t(s.size())), 0);
        EXPECT_EQ(size, s.size() == 7 ? 2 : 5);
        size = 10;
        EXPECT_EQ(deflate::decompress_whole(out, size, s.data(), int32_t(s.size())), 2);
    }
}

TEST(Deflate, OutputBeyondTheSizeLimitIsRefused) {
    if (under_gc_stress()) GTEST_SKIP() << "the coders make nothing the collector sees";
    // 'z', then length 258 and distance 1 coded in one bit each, so every zero byte expands to
    // 1032 bytes: a size query must stop with status 2 once the count passes 2^31 - 1 bytes,
    // rather than wrap the size word or run to the end.
    Bits b;
    b.dynamic(true, 286, 1, {{18, 111}, {2, 0}, {18, 122}, {2, 0}, {18, 17}, {1, 0}, {1, 0}}).code(2, 2);
    Bytes bomb = b.done();
    bomb.resize(bomb.size() + (size_t(1) << 31) / 1032 + 1000, 0);
    int32_t size = 0;
    EXPECT_EQ(deflate::decompress(nullptr, size, bomb.data(), int32_t(bomb.size())), 2);
    // Into a buffer, the bytes that fit are written and the rest only counted.
    Bytes out(4000);
    size = 4000;
    EXPECT_EQ(deflate::decompress(out.data(), size, bomb.data(), 2000), 1);
    EXPECT_EQ(out[3999], 'z');
}

TEST(Deflate, CodeLengthsStayWithinTheLimit) {
    // Fibonacci counts want lengths far above 15.
    uint32_t counts[30];
    counts[0] = counts[1] = 1;
    for (int32_t j = 2; j < 30; ++j) counts[j] = counts[j - 1] + counts[j - 2];
    for (int32_t limit : {15, 7}) {
        uint8_t lengths[30];
        deflate::build_code_lengths(counts, lengths, 30, limit);
        double kraft = 0;
        int32_t longest = 0;
        for (int32_t j = 0; j < 30; ++j) {
            kraft += 1.0 / double(1 << lengths[j]);
            longest = std::max<int32_t>(longest, lengths[j]);
            if (j > 0) {
                EXPECT_LE(lengths[j], lengths[j - 1]) << "a more frequent symbol got a longer code";
            }
        }
        EXPECT_EQ(longest, limit);
        EXPECT_DOUBLE_EQ(kraft, 1.0);
    }
    // One used symbol, or none: two codes of length 1 all the same.
    uint32_t one[19] = {};
    uint8_t lengths[19];
    one[5] = 9;
    deflate::build_code_lengths(one, lengths, 19, 7);
    EXPECT_EQ((std::vector<int>(lengths, lengths + 6)), (std::vector<int>{1, 0, 0, 0, 0, 1}));
    one[5] = 0;
    deflate::build_code_lengths(one, lengths, 19, 7);
    EXPECT_EQ((std::vector<int>(lengths, lengths + 3)), (std::vector<int>{1, 1, 0}));
}

TEST(Deflate, RoundTripsAtEveryLevel) {
    if (under_gc_stress()) GTEST_SKIP() << "the coders make nothing the collector sees";
    const std::vector<Sample> samples = corpus();
    for (const Sample& s : samples) {
        for (int32_t level = 1; level <= 9; ++level) {
            if (s.data.size() > 100000 && level != 6) continue;  // the oracle test takes others
            for (auto [e, d] : {std::pair<coder::Encoder, coder::Decoder>{deflate::compress, deflate::decompress},
                                {zlib::compress, zlib::decompress}, {gzip::compress, gzip::decompress}}) {
                Bytes stream, back;
                ASSERT_EQ(encode(e, s.data, level, stream), 0) << s.name;
                ASSERT_EQ(decode(d, stream, back), 0) << s.name << " level " << level;
                ASSERT_EQ(back, s.data) << s.name << " level " << level;
            }
        }
    }
}

TEST(Deflate, FramingChecks) {
    const Bytes data = text(5000);
    const Bytes z = encoded(zlib::compress, data, 6);
    const Bytes g = encoded(gzip::compress, data, 6);
    auto zlib_status = [](Bytes s) {
        Bytes out;
        return decode(zlib::decompress, s, out);
    };
    auto gzip_status = [](Bytes s) {
        Bytes out;
        return decode(gzip::decompress, s, out);
    };
    // zlib: a preset dictionary, a window exponent of 8, method 7 and bad check bits are refused;
    // a level field that disagrees is not looked at; a wrong Adler-32 is refused.
    auto with_header = [&](uint8_t cmf, uint8_t flg, bool fix) {
        Bytes s = z;
        s[0] = cmf;
        s[1] = flg;
        if (fix) s[1] = uint8_t((flg & ~31) | (31 - (cmf * 256 + (flg & ~31)) % 31) % 31);
        return s;
    };
    EXPECT_EQ(zlib_status(with_header(0x78, 0x9C | 0x20, true)), 2);
    EXPECT_EQ(zlib_status(with_header(0x88, 0x00, true)), 2);
    EXPECT_EQ(zlib_status(with_header(0x77, 0x00, true)), 2);
    EXPECT_EQ(zlib_status(with_header(0x78, 0x9D, false)), 2);
    EXPECT_EQ(zlib_status(with_header(0x78, 0x01, false)), 0);
    EXPECT_EQ(zlib_status(with_header(0x18, 0x00, true)), 0);  // a small window is fine
    Bytes bad_adler = z;
    bad_adler.back() ^= 1;
    EXPECT_EQ(zlib_status(bad_adler), 2);
    EXPECT_EQ(zlib_status(Bytes(z.begin(), z.begin() + 5)), 2);

    // gzip: a wrong CRC or ISIZE, reserved flags, a name without its end, a second member.
    Bytes bad_crc = g, bad_isize = g, big_isize = g, negative_isize = g, reserved = g;
    bad_crc[g.size() - 8] ^= 1;
    bad_isize[g.size() - 4] ^= 1;
    big_isize[g.size() - 2] = 0x40;  // beyond what the payload can expand to
    negative_isize[g.size() - 1] = 0x80;
    reserved[3] = 32;
    for (const Bytes& s : {bad_crc, bad_isize, big_isize, negative_isize, reserved}) EXPECT_EQ(gzip_status(s), 2);
    // Only the first member is decoded, but the trailer checked is the last one's.
    Bytes two = g;
    const Bytes other = encoded(gzip::compress, text(100, 7), 6);
    two.insert(two.end(), other.begin(), other.end());
    EXPECT_EQ(gzip_status(two), 2);
    Bytes no_end = {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3};
    no_end.insert(no_end.end(), 30, 'n');
    EXPECT_EQ(gzip_status(no_end), 2);

    // Every optional header field at once, the header CRC checked.
    Bytes all = {0x1F, 0x8B, 8, 2 | 4 | 8 | 16, 1, 2, 3, 4, 0, 3, 3, 0, 'x', 'y', 'z'};
    for (const char* s : {"name.txt", "a comment"}) all.insert(all.end(), s, s + std::strlen(s) + 1);
    const uint32_t hcrc = uint32_t(checksum::crc32(all.data(), all.size()));
    all.push_back(uint8_t(hcrc));
    all.push_back(uint8_t(hcrc >> 8));
    Bytes member = all;
    member.insert(member.end(), g.begin() + 10, g.end());
    Bytes back;
    EXPECT_EQ(decode(gzip::decompress, member, back), 0);
    EXPECT_EQ(back, data);
    member[all.size() - 1] ^= 1;
    EXPECT_EQ(gzip_status(member), 2);

    // Data that already is gzip comes back unchanged, so it does not survive a round trip.
    Bytes already = {0x1F, 0x8B, 0x08, 'p', 'a', 's', 's'};
    EXPECT_EQ(encoded(gzip::compress, already, 6), already);
}

namespace {

bool python_zlib_present() { return std::system("python3 -c 'import zlib' >/dev/null 2>&1") == 0; }

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace

// Both directions against python3's zlib and the gzip tool: our streams decoded there, theirs
// (every level, strategy, memory level, window size, flushes between chunks; gzip with and
// without a file name) decoded here.
TEST(DeflateOracle, RoundTripsWithZlibAndGzip) {
    if (under_gc_stress()) GTEST_SKIP() << "the coders make nothing the collector sees";
    if (!python_zlib_present()) GTEST_SKIP() << "python3 with zlib is not installed";
    char pattern[] = "/tmp/zem-deflate-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    std::map<std::string, Bytes> originals;
    for (const Sample& s : corpus()) {
        originals[s.name] = s.data;
        write_file(dir / (s.name + ".in"), s.data);
        for (int32_t level : {-1, 1, 4, 9}) {
            if (s.data.size() > 100000 && level == 4) continue;
            for (auto [e, format] : {std::pair<coder::Encoder, const char*>{deflate::compress, "deflate"},
                                     {zlib::compress, "zlib"}, {gzip::compress, "gzip"}}) {
                Bytes stream;
                ASSERT_EQ(encode(e, s.data, level, stream), 0);
                write_file(dir / (s.name + ".ours." + format + "." + std::to_string(level < 0 ? 0 : level)), stream);
            }
        }
    }
    const std::string command = "python3 " ZEM_TEST_DATA_DIR "/deflate_oracle.py " + dir.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) report += line;
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(report, "done\n");

    const std::map<std::string, coder::Decoder> decoders = {
        {"deflate", deflate::decompress_whole}, {"zlib", zlib::decompress}, {"gzip", gzip::decompress}};
    int32_t read = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const size_t at = name.find(".theirs.");
        if (at == std::string::npos) continue;
        const std::string format = name.substr(at + 8, name.find('.', at + 8) - at - 8);
        Bytes back;
        EXPECT_EQ(decode(decoders.at(format), read_file(entry.path()), back), 0) << name;
        EXPECT_TRUE(back == originals.at(name.substr(0, at))) << name;
        read++;
    }
    EXPECT_GT(read, 0) << "the oracle wrote nothing";
    std::filesystem::remove_all(dir);
}
