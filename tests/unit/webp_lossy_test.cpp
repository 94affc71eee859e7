// The lossy WebP codec: our decoder against dwebp's pixels on cwebp's files, our encoder's files
// through dwebp, and the frame fields our encoder chooses. Tests that need cwebp/dwebp skip
// when they are missing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "imaging/vp8_common.hpp"
#include "imaging/webp.hpp"

using namespace zem;

namespace {

using Bytes = std::vector<uint8_t>;

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool have_tools() {
    static const bool yes = run("cwebp -version") && run("dwebp -version");
    return yes;
}

#define NEED_TOOLS() \
    if (!have_tools()) GTEST_SKIP() << "cwebp/dwebp not installed"

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/zem-lossy-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& file) const { return path + "/" + file; }
};

void write_pam(const std::string& path, const Picture& p) {
    std::string head = "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
                       "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    Bytes b(head.begin(), head.end());
    for (uint32_t px : p.pixels) {
        b.push_back(uint8_t(px >> 16));
        b.push_back(uint8_t(px >> 8));
        b.push_back(uint8_t(px));
        b.push_back(uint8_t(px >> 24));
    }
    write_file(path, b);
}

Picture read_pam(const std::string& path) {
    const Bytes b = read_file(path);
    Picture p;
    const std::string text(b.begin(), b.end());
    const size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return p;
    std::sscanf(text.c_str() + text.find("WIDTH"), "WIDTH %d", &p.width);
    std::sscanf(text.c_str() + text.find("HEIGHT"), "HEIGHT %d", &p.height);
    for (size_t i = end + 7; i + 3 < b.size(); i += 4)
        p.pixels.push_back(uint32_t(b[i + 3]) << 24 | uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2]);
    return p;
}

// A photo-like picture: smooth waves, a disc with an edge, mild noise; some translucent pixels
// when asked.
Picture photo(int w, int h, uint32_t seed, bool alpha = false) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    Picture p{w, h, std::vector<uint32_t>(size_t(w) * size_t(h))};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double r = 128 + 60 * std::sin(x / 23.0) + 40 * std::cos(y / 17.0 + x / 40.0);
            double g = 120 + 70 * std::sin((x + y) / 31.0);
            double b = 100 + 50 * std::cos(x * y / 900.0);
            const double dx = x - w / 2.0, dy = y - h / 2.0, rad = std::min(w, h) / 4.0;
            if (dx * dx + dy * dy < rad * rad) r = r * 0.5 + 100, g *= 0.4, b = b * 0.6 + 60;
            const double n = noise(rng);
            auto c = [&](double v) { return uint32_t(std::clamp(int(v + n), 0, 255)); };
            uint32_t a = 255;
            if (alpha) a = (x + y) % 7 == 0 ? 0 : (x * 5 + y) % 256;
            p.pixels[size_t(y) * size_t(w) + size_t(x)] = a << 24 | c(r) << 16 | c(g) << 8 | c(b);
        }
    return p;
}

// Noise with structure: a hard case for every predictor.
Picture noisy(int w, int h, uint32_t seed, bool alpha = false) {
    std::mt19937 rng(seed);
    Picture p{w, h, std::vector<uint32_t>(size_t(w) * size_t(h))};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint32_t a = alpha ? rng() % 256 : 255;
            p.pixels[size_t(y) * size_t(w) + size_t(x)] =
                a << 24 | uint32_t((x * 7 + rng() % 31) % 256) << 16 | uint32_t((y * 3 + x) % 256) << 8 | (rng() % 256);
        }
    return p;
}

::testing::AssertionResult same(const Picture& got, const Picture& want) {
    if (got.width != want.width || got.height != want.height || got.pixels.size() != want.pixels.size())
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << " want " << want.width
                                             << "x" << want.height;
    for (size_t i = 0; i < got.pixels.size(); i++)
        if (got.pixels[i] != want.pixels[i])
            return ::testing::AssertionFailure() << "pixel " << i % size_t(want.width) << "," << i / size_t(want.width)
                                                 << " is " << std::hex << got.pixels[i] << " want " << want.pixels[i];
    return ::testing::AssertionSuccess();
}

// Our decoder over a whole file.
bool decode(const Bytes& file, Picture& out) {
    if (!webp::info(file.data(), file.size(), out.width, out.height)) return false;
    out.pixels.assign(size_t(out.width) * size_t(out.height), 0);
    return webp::decode(file.data(), file.size(), out.pixels.data());
}

Picture dwebp(const TempDir& dir, const Bytes& file) {
    write_file(dir / "in.webp", file);
    std::filesystem::remove(dir / "ref.pam");
    if (!run("dwebp -nodither -pam " + (dir / "in.webp") + " -o " + (dir / "ref.pam"))) return {};
    return read_pam(dir / "ref.pam");
}

double psnr(const Picture& a, const Picture& b) {
    double se = 0;
    for (size_t i = 0; i < a.pixels.size(); i++)
        for (int s = 0; s < 24; s += 8) {
            const int d = int(a.pixels[i] >> s & 255) - int(b.pixels[i] >> s & 255);
            se += d * d;
        }
    const double mse = se / (3.0 * double(a.pixels.size()));
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A whole lossy file around a bare VP8 payload.
Bytes wrap(const Bytes& payload) {
    Bytes f(20, 0);
    std::memcpy(f.data(), "RIFFxxxxWEBPVP8 ", 16);
    f.insert(f.end(), payload.begin(), payload.end());
    if (f.size() & 1) f.push_back(0);
    const uint32_t riff = uint32_t(f.size() - 8), chunk = uint32_t(payload.size());
    std::memcpy(f.data() + 4, &riff, 4);
    std::memcpy(f.data() + 16, &chunk, 4);
    return f;
}

// The VP8 payload of our encoder (no container room).
Bytes lossy(const Picture& p, int quality) { return webp::encode_lossy(p.pixels.data(), p.width, p.height, quality, 0); }

// The first fields of a frame's first partition.
struct FrameHeader {
    bool segmentation = false, update_map = false, absolute = false;
    int seg_q[4] = {}, seg_filter[4] = {};
    bool simple = false;
    int level = 0, sharpness = 0, partitions = 0, base_q = 0;
};

FrameHeader read_header(const Bytes& payload) {
    FrameHeader h;
    const uint32_t tag = uint32_t(payload[0]) | uint32_t(payload[1]) << 8 | uint32_t(payload[2]) << 16;
    vp8::BoolDecoder br;
    br.init(payload.data() + 10, tag >> 5);
    br.literal(2);
    h.segmentation = br.bit(128);
    if (h.segmentation) {
        h.update_map = br.bit(128);
        if (br.bit(128)) {
            h.absolute = br.bit(128);
            for (int& q : h.seg_q) q = br.signed_field(7);
            for (int& f : h.seg_filter) f = br.signed_field(6);
        }
        if (h.update_map)
            for (int i = 0; i < 3; i++)
                if (br.bit(128)) br.literal(8);
    }
    h.simple = br.bit(128);
    h.level = int(br.literal(6));
    h.sharpness = int(br.literal(3));
    if (br.bit(128) && br.bit(128))
        for (int i = 0; i < 8; i++) br.signed_field(6);
    h.partitions = 1 << br.literal(2);
    h.base_q = int(br.literal(7));
    return h;
}

// --- the decoder against dwebp ---------------------------------------------------------------

TEST(LossyDecoder, MatchesReferenceOnEncoderFiles) {
    NEED_TOOLS();
    TempDir dir;
    struct Case {
        int w, h;
        bool alpha, photo;
        const char* options;
    } cases[] = {
        {1, 1, false, true, "-q 75"},
        {1, 1, true, false, "-q 0"},
        {17, 17, false, false, "-q 50"},
        {17, 17, true, true, "-q 100"},
        {1, 37, false, false, "-q 75"},
        {15, 15, false, true, "-q 1"},
        {16, 16, true, false, "-q 99"},
        {17, 9, false, false, "-q 75 -m 0"},
        {64, 48, false, false, "-q 75 -segments 1 -sns 0"},
        {64, 48, false, true, "-q 75 -segments 2 -sns 100"},
        {64, 48, true, false, "-q 50 -segments 3"},
        {80, 64, false, true, "-q 75 -segments 4 -f 100"},
        {80, 64, false, false, "-q 30 -f 0"},
        {96, 33, false, false, "-q 60 -nostrong -f 70"},
        {96, 33, false, true, "-q 60 -nostrong -sharpness 7"},
        {96, 33, false, false, "-q 20 -strong -sharpness 1"},
        {96, 33, false, false, "-q 40 -strong -sharpness 4"},
        {96, 33, false, false, "-q 40 -strong -sharpness 5"},
        {173, 99, true, true, "-q 75 -m 6"},
        {173, 99, false, false, "-q 100 -m 6"},
        {200, 130, false, true, "-q 0"},
        {301, 18, false, false, "-q 85 -m 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.options + (c.alpha ? " alpha" : ""));
        const Picture src = c.photo ? photo(c.w, c.h, 3, c.alpha) : noisy(c.w, c.h, uint32_t(c.w * c.h), c.alpha);
        write_pam(dir / "src.pam", src);
        ASSERT_TRUE(run(std::string("cwebp -quiet ") + c.options + " " + (dir / "src.pam") + " -o " + (dir / "c.webp")));
        const Bytes file = read_file(dir / "c.webp");
        Picture got;
        ASSERT_TRUE(decode(file, got));
        EXPECT_TRUE(same(got, dwebp(dir, file)));
    }
}

TEST(LossyDecoder, WidestPicture) {
    NEED_TOOLS();
    TempDir dir;
    const Picture src = noisy(16383, 2, 9);
    write_pam(dir / "src.pam", src);
    ASSERT_TRUE(run("cwebp -quiet -q 75 " + (dir / "src.pam") + " -o " + (dir / "c.webp")));
    const Bytes file = read_file(dir / "c.webp");
    Picture got;
    ASSERT_TRUE(decode(file, got));
    EXPECT_TRUE(same(got, dwebp(dir, file)));
}

// Rows alternate between 2, 4 or 8 token partitions; a size entry larger than the data is cut
// to the data, and an empty last partition is refused.
TEST(LossyDecoder, TokenPartitions) {
    NEED_TOOLS();
    TempDir dir;
    const Picture src = photo(70, 150, 12);
    for (int log2 : {1, 2, 3}) {
        SCOPED_TRACE(1 << log2);
        Bytes payload = vp8::encode_partitioned(src.pixels.data(), src.width, src.height, 70, 0, log2);
        ASSERT_EQ(read_header(payload).partitions, 1 << log2);
        Bytes file = wrap(payload);
        Picture got;
        ASSERT_TRUE(decode(file, got));
        EXPECT_TRUE(same(got, dwebp(dir, file)));
        EXPECT_GT(psnr(got, src), 30);

        const uint32_t tag = uint32_t(payload[0]) | uint32_t(payload[1]) << 8 | uint32_t(payload[2]) << 16;
        const size_t table = 10 + (tag >> 5);
        std::vector<uint32_t> px(src.pixels.size());
        // Without the last partition's bytes (and the padding byte) the frame fails.
        size_t before_last = table + 3 * ((size_t(1) << log2) - 1);
        for (size_t i = 0; i + 1 < (size_t(1) << log2); i++)
            before_last += size_t(payload[table + 3 * i]) | size_t(payload[table + 3 * i + 1]) << 8 | size_t(payload[table + 3 * i + 2]) << 16;
        const Bytes no_last(payload.begin(), payload.begin() + long(before_last));
        EXPECT_FALSE(webp::decode_lossy(no_last.data(), no_last.size(), px.data(), src.width, src.height));
        // A first size past the end takes everything, leaving the last partition empty.
        Bytes huge = payload;
        huge[table] = huge[table + 1] = huge[table + 2] = 0xFF;
        EXPECT_FALSE(webp::decode_lossy(huge.data(), huge.size(), px.data(), src.width, src.height));
        // A table that does not fit.
        const Bytes cut(payload.begin(), payload.begin() + long(table + 2));
        EXPECT_FALSE(webp::decode_lossy(cut.data(), cut.size(), px.data(), src.width, src.height));
    }
}

// The alpha byte is the caller's: the decoder writes colours only.
TEST(LossyDecoder, KeepsAlphaBytes) {
    const Picture src = photo(40, 24, 5);
    const Bytes payload = lossy(src, 80);
    std::vector<uint32_t> px(src.pixels.size());
    for (size_t i = 0; i < px.size(); i++) px[i] = uint32_t(i * 37 % 256) << 24;
    ASSERT_TRUE(webp::decode_lossy(payload.data(), payload.size(), px.data(), src.width, src.height));
    for (size_t i = 0; i < px.size(); i++) ASSERT_EQ(px[i] >> 24, i * 37 % 256) << i;
    EXPECT_GT(psnr(Picture{src.width, src.height, px}, src), 30);
}

TEST(LossyDecoder, RefusesDamagedFrames) {
    const Picture src = photo(48, 40, 2);
    const Bytes good = lossy(src, 75);
    std::vector<uint32_t> px(src.pixels.size());
    auto decodes = [&](const Bytes& b) { return webp::decode_lossy(b.data(), b.size(), px.data(), src.width, src.height); };
    ASSERT_TRUE(decodes(good));
    const uint32_t tag = uint32_t(good[0]) | uint32_t(good[1]) << 8 | uint32_t(good[2]) << 16;
    const size_t first = tag >> 5;
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"9 bytes", Bytes(good.begin(), good.begin() + 9)});
    Bytes b = good;
    b[0] |= 1;
    cases.push_back({"interframe", b});
    b = good;
    b[0] &= uint8_t(~16);
    cases.push_back({"not shown", b});
    b = good;
    b[0] |= 8;
    cases.push_back({"version bit 3", b});
    b = good;
    b[4] = 0x02;
    cases.push_back({"start code", b});
    b = good;
    const uint32_t long_tag = uint32_t(good.size() - 9) << 5 | (tag & 31);
    b[0] = uint8_t(long_tag), b[1] = uint8_t(long_tag >> 8), b[2] = uint8_t(long_tag >> 16);
    cases.push_back({"first partition past the end", b});
    cases.push_back({"no token partition", Bytes(good.begin(), good.begin() + long(10 + first))});
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + long(10 + first + 3))});
    cases.push_back({"first partition cut", Bytes(good.begin(), good.begin() + long(10 + first / 2))});
    for (const Case& c : cases) EXPECT_FALSE(decodes(c.bytes)) << c.what;
}

// A partition whose first byte is 0xFF is valid data: only a read past the end exhausts it.
TEST(LossyDecoder, PartitionEndIsAReadPastIt) {
    const uint8_t ff[1] = {0xFF};
    vp8::BoolDecoder br;
    br.init(ff, 1);
    EXPECT_FALSE(br.eof);
    EXPECT_EQ(br.bit(128), 1);
    EXPECT_FALSE(br.eof);
    for (int i = 0; i < 16 && !br.eof; i++) br.bit(128);
    EXPECT_TRUE(br.eof);
    br.init(ff, 0);
    EXPECT_TRUE(br.eof);
}

// The inverse DCT against a plain form of it whose products wrap at 32 bits, as the reference
// decoder's machine arithmetic does; extreme coefficients from damaged streams included (the
// sanitizer build fails on an overflowing product).
TEST(LossyDecoder, InverseTransformWrapsLikeMachineArithmetic) {
    auto wrap32 = [](int64_t v) { return int64_t(int32_t(uint32_t(uint64_t(v)))); };
    auto m1 = [&](int64_t a) { return (wrap32(a * 20091) >> 16) + a; };
    auto m2 = [&](int64_t a) { return wrap32(a * 35468) >> 16; };
    std::mt19937 rng(3);
    for (int round = 0; round < 400; round++) {
        int16_t in[16];
        for (int16_t& c : in) {
            const uint32_t r = rng();
            c = round < 200 ? int16_t(int(r % 2001) - 1000) : int16_t(r % 3 == 0 ? (r & 8 ? 32767 : -32768) : int(r % 65536) - 32768);
        }
        uint8_t block[4 * vp8::BPS], want[16];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) block[i * vp8::BPS + j] = uint8_t(rng());
        int64_t t[16];
        for (int i = 0; i < 4; i++) {  // columns
            const int64_t a = in[i] + in[8 + i], b = in[i] - in[8 + i];
            const int64_t c = m2(in[4 + i]) - m1(in[12 + i]), d = m1(in[4 + i]) + m2(in[12 + i]);
            t[i] = a + d, t[4 + i] = b + c, t[8 + i] = b - c, t[12 + i] = a - d;
        }
        for (int i = 0; i < 4; i++) {  // rows
            const int64_t a = t[i * 4] + t[i * 4 + 2] + 4, b = t[i * 4] - t[i * 4 + 2] + 4;
            const int64_t c = m2(t[i * 4 + 1]) - m1(t[i * 4 + 3]), d = m1(t[i * 4 + 1]) + m2(t[i * 4 + 3]);
            const int64_t v[4] = {a + d, b + c, b - c, a - d};
            for (int j = 0; j < 4; j++)
                want[i * 4 + j] = uint8_t(std::clamp<int64_t>(block[i * vp8::BPS + j] + (v[j] >> 3), 0, 255));
        }
        vp8::idct_add(in, block);
        for (int k = 0; k < 16; k++) ASSERT_EQ(block[(k >> 2) * vp8::BPS + (k & 3)], want[k]) << round << " " << k;
    }
}

#if ZEM_VP8_SSE2
// The vector loop filter against the portable one over random macroblocks: smooth areas with a
// little noise (most edges filtered, high variance or not) and rough ones (most left alone), every
// strength, with and without the left, top and inner edges.
TEST(LossyDecoder, VectorLoopFilterMatchesPortable) {
    std::mt19937 rng(11);
    constexpr int YS = 48, CS = 24;  // a macroblock with room for the taps on its left and above
    int filtered = 0;
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> y(YS * 24), u(CS * 12), v(CS * 12);
        const int base = int(rng() % 256), noise = 1 + int(rng() % (round % 3 == 0 ? 120 : 12));
        for (auto* plane : {&y, &u, &v})
            for (uint8_t& p : *plane) p = uint8_t(std::clamp(base + int(rng() % (2 * noise + 1)) - noise, 0, 255));
        auto y2 = y, u2 = u, v2 = v;
        const auto before = y;
        const int level = int(rng() % 64), il = 1 + int(rng() % 63), hev = int(rng() % 3);  // as the header gives
        const int limit = 2 * level + il;
        const bool left = rng() & 1, top = rng() & 1, inner = rng() & 1;
        vp8::filter_normal_mb_portable(&y[8 * YS + 16], &u[4 * CS + 8], &v[4 * CS + 8], YS, CS, limit, il, hev, left,
                                       top, inner);
        vp8::filter_normal_mb_sse2(&y2[8 * YS + 16], &u2[4 * CS + 8], &v2[4 * CS + 8], YS, CS, limit, il, hev, left,
                                   top, inner);
        ASSERT_EQ(y, y2) << "round " << round;
        ASSERT_EQ(u, u2) << "round " << round;
        ASSERT_EQ(v, v2) << "round " << round;
        filtered += y != before;
    }
    EXPECT_GT(filtered, 1000);  // the cases reach the filters, not only their masks
}

// The same for the simple filter, which touches luma only.
TEST(LossyDecoder, VectorSimpleLoopFilterMatchesPortable) {
    std::mt19937 rng(37);
    constexpr int YS = 48;
    int filtered = 0;
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> y(YS * 24);
        const int base = int(rng() % 256), noise = 1 + int(rng() % (round % 3 == 0 ? 120 : 12));
        for (uint8_t& p : y) p = uint8_t(std::clamp(base + int(rng() % (2 * noise + 1)) - noise, 0, 255));
        auto y2 = y;
        const auto before = y;
        const int limit = 2 * int(rng() % 64) + 1 + int(rng() % 63);
        const bool left = rng() & 1, top = rng() & 1, inner = rng() & 1;
        vp8::filter_simple_mb_portable(&y[8 * YS + 16], YS, limit, left, top, inner);
        vp8::filter_simple_mb_sse2(&y2[8 * YS + 16], YS, limit, left, top, inner);
        ASSERT_EQ(y, y2) << "round " << round;
        filtered += y != before;
    }
    EXPECT_GT(filtered, 1000);
}

// Both forms of a step over a 4x4 block, each on its own copy of the same random pixels.
template <class Portable, class Vector>
bool same_block(std::mt19937& rng, Portable portable, Vector vector) {
    uint8_t a[4 * vp8::BPS], b[4 * vp8::BPS];
    for (uint8_t& p : a) p = uint8_t(rng());
    std::memcpy(b, a, sizeof a);
    portable(a);
    vector(b);
    return std::memcmp(a, b, sizeof a) == 0;
}

// The vector DC-only block against the portable one over every DC a block can carry.
TEST(LossyDecoder, VectorDcAddMatchesPortable) {
    std::mt19937 rng(9);
    for (int dc = -32768; dc < 32768; dc += 7)
        ASSERT_TRUE(same_block(rng, [&](uint8_t* p) { vp8::add_dc_portable(dc, p); },
                               [&](uint8_t* p) { vp8::add_dc_sse2(dc, p); }))
            << "dc " << dc;
}

// The vector inverse transform against the portable one: coefficients small, at the edge of what
// 16-bit lanes hold (2047), and anywhere in 16 bits (where the vector form hands over).
TEST(LossyDecoder, VectorInverseTransformMatchesPortable) {
    std::mt19937 rng(13);
    for (int round = 0; round < 30000; round++) {
        const int span = round % 3 == 0 ? 64 : round % 3 == 1 ? 2048 : 32768;
        int16_t in[16];
        for (int16_t& c : in) c = int16_t(rng() % 4 == 0 ? int(rng() % uint32_t(2 * span)) - span : 0);
        if (round % 7 == 0) in[rng() % 16] = int16_t(rng() & 1 ? 2047 : -2047);
        ASSERT_TRUE(same_block(rng, [&](uint8_t* p) { vp8::idct_add_portable(in, p); },
                               [&](uint8_t* p) { vp8::idct_add_sse2(in, p); }))
            << "round " << round;
    }
}

// Random pixels and a prediction of them, by round: both of 0 and 255 only (the widest
// differences), near each other, or unrelated.
void random_pair(std::mt19937& rng, int round, uint8_t* src, uint8_t* pred, int n) {
    for (int k = 0; k < n; k++) {
        src[k] = uint8_t(round % 4 == 0 ? (rng() & 1) * 255 : rng());
        pred[k] = uint8_t(round % 4 == 0 ? (rng() & 1) * 255 : round % 4 == 1 ? src[k] ^ (rng() & 7) : rng());
    }
}

// The vector forward transform against the portable one on random blocks and predictions, with
// the extremes (0 against 255 and back) that reach the widest intermediates.
TEST(LossyEncoder, VectorForwardTransformMatchesPortable) {
    std::mt19937 rng(17);
    for (int round = 0; round < 30000; round++) {
        uint8_t src[4 * vp8::BPS], pred[4 * vp8::BPS];
        random_pair(rng, round, src, pred, 4 * vp8::BPS);
        int16_t a[16], b[16];
        vp8::fdct_portable(src, pred, a);
        vp8::fdct_sse2(src, pred, b);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "round " << round;
    }
}

// The vector colour conversion against the portable one on random rows of every width up to 70
// (both parities, with and without a vector step's tail), alpha bytes kept.
TEST(LossyDecoder, VectorColourConversionMatchesPortable) {
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; round++) {
        const int width = 1 + round % 70;
        const int cw = (width + 1) / 2;
        Bytes y(static_cast<size_t>(width)), rows[4];
        for (uint8_t& b : y) b = uint8_t(rng());
        for (Bytes& r : rows) {
            r.resize(size_t(cw));
            for (uint8_t& b : r) b = uint8_t(rng());
        }
        std::vector<uint32_t> a(static_cast<size_t>(width)), b;
        for (uint32_t& p : a) p = rng();
        b = a;
        vp8::emit_row_portable(y.data(), rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), width, a.data());
        vp8::emit_row_sse2(y.data(), rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), width, b.data());
        ASSERT_EQ(a, b) << "width " << width;
    }
}

// The vector quantiser against the portable one: every step factor with an inverse in 16 bits,
// each rounding bias, from scan position 0 and 1, coefficients small, large and at the ends of 16
// bits (where levels stop at 2047 and dequantised values wrap).
TEST(LossyEncoder, VectorQuantiserMatchesPortable) {
    std::mt19937 rng(31);
    auto entry = [](int factor, int bias) {
        vp8::QEntry q;
        q.q = factor;
        q.iq = 131072 / factor;
        q.bias = bias << 9;
        q.zthresh = (q.iq - q.bias + 131071) / q.iq;
        return q;
    };
    const int biases[] = {96, 108, 110, 115};
    for (int round = 0; round < 40000; round++) {
        const vp8::QEntry dc = entry(3 + int(rng() % 600), biases[rng() % 4]);
        const vp8::QEntry ac = entry(3 + int(rng() % 600), biases[rng() % 4]);
        const int span = round % 3 == 0 ? 64 : round % 3 == 1 ? 4096 : 65536;
        int16_t in[16];
        for (int16_t& c : in) c = int16_t(rng() % 3 == 0 ? 0 : int(rng() % uint32_t(span)) - span / 2);
        if (round % 5 == 0) in[rng() % 16] = int16_t(rng() & 1 ? 32767 : -32768);
        const int first = int(rng() % 2);
        int16_t ca[16], cb[16], la[16], lb[16];
        std::memcpy(ca, in, sizeof in);
        std::memcpy(cb, in, sizeof in);
        const int last_a = vp8::quantize_block_portable(ca, la, dc, ac, first);
        const int last_b = vp8::quantize_block_sse2(cb, lb, dc, ac, first);
        ASSERT_EQ(last_a, last_b) << "round " << round;
        ASSERT_EQ(0, std::memcmp(ca, cb, sizeof ca)) << "round " << round;
        ASSERT_EQ(0, std::memcmp(la, lb, sizeof la)) << "round " << round;
    }
}

// Squared differences on vectors against the portable sums, over every block width the encoder
// measures, with random pixels and with the widest differences (0 against 255).
TEST(LossyEncoder, VectorDistortionMatchesPortable) {
    std::mt19937 rng(23);
    for (int round = 0; round < 3000; round++) {
        uint8_t a[16 * vp8::BPS], b[16 * vp8::BPS];
        random_pair(rng, round, a, b, 16 * vp8::BPS);
        for (int w : {4, 8, 16}) ASSERT_EQ(vp8::sse_portable(a, b, w, w), vp8::sse_sse2(a, b, w, w)) << "width " << w;
        uint8_t packed[16];
        for (int p = 0; p < 16; p++) packed[p] = b[p];
        ASSERT_EQ(vp8::sse4x4_packed_portable(a, packed), vp8::sse4x4_packed(a, packed));
    }
}

#endif

// The ten 4x4 predictions put together by rows against MODE_CODES, code by code.
TEST(LossyEncoder, PackedPredictionsFollowTheModeCodes) {
    std::mt19937 rng(29);
    for (int round = 0; round < 1000; round++) {
        uint8_t cand[48];
        for (uint8_t& c : cand) c = uint8_t(rng());
        uint8_t preds[vp8::NUM_BMODES][16];
        vp8::predictions_4x4(cand, preds);
        for (int m = 0; m < vp8::NUM_BMODES; m++)
            for (int p = 0; p < 16; p++) ASSERT_EQ(preds[m][p], cand[vp8::MODE_CODES[m][p]]) << "mode " << m;
    }
}

// --- the encoder -----------------------------------------------------------------------------

TEST(LossyEncoder, ReferenceDecodesOurFiles) {
    NEED_TOOLS();
    TempDir dir;
    struct Case {
        int w, h, quality;
        bool alpha;
        double min_psnr;
    } cases[] = {
        {1, 1, 75, false, 20},     {17, 17, 0, false, 15},    {17, 17, 50, true, 22},    {33, 1, 99, false, 30},
        {1, 40, 100, false, 30},   {200, 130, 75, false, 30}, {200, 130, 25, true, 26},  {130, 77, 90, false, 34},
        {130, 77, 100, true, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.quality));
        const Picture src = photo(c.w, c.h, uint32_t(c.quality + 1), c.alpha);
        const Bytes file = webp::encode(src.pixels.data(), src.width, src.height, c.quality);
        ASSERT_GE(file.size(), 20u);
        EXPECT_EQ(file.size() % 2, 0u);
        const bool extended = std::memcmp(file.data() + 12, "VP8X", 4) == 0;
        EXPECT_EQ(extended, c.alpha);
        const Picture ref = dwebp(dir, file);
        ASSERT_EQ(ref.width, c.w);
        Picture got;
        ASSERT_TRUE(decode(file, got));
        EXPECT_TRUE(same(got, ref));
        for (size_t i = 0; i < src.pixels.size(); i++) ASSERT_EQ(got.pixels[i] >> 24, src.pixels[i] >> 24) << i;
        EXPECT_GE(psnr(got, src), c.min_psnr);
    }
}

// At quality 75 on a photo-like picture we stay close to cwebp in both size and quality.
TEST(LossyEncoder, SizeAndQualityBesideReference) {
    NEED_TOOLS();
    TempDir dir;
    const Picture src = photo(320, 240, 11);
    write_pam(dir / "src.pam", src);
    ASSERT_TRUE(run("cwebp -quiet -q 75 " + (dir / "src.pam") + " -o " + (dir / "c.webp")));
    const Bytes theirs = read_file(dir / "c.webp");
    const Bytes ours = webp::encode(src.pixels.data(), src.width, src.height, 75);
    const double their_psnr = psnr(dwebp(dir, theirs), src), our_psnr = psnr(dwebp(dir, ours), src);
    EXPECT_GE(our_psnr, 30.0);
    EXPECT_GE(our_psnr, their_psnr - 0.3);
    EXPECT_LE(double(ours.size()), 1.1 * double(theirs.size()));
}

TEST(LossyEncoder, QuantiserIndexFollowsQuality) {
    const Picture src = photo(64, 64, 4);
    struct Case {
        int quality, index;
    } cases[] = {{100, 0}, {0, 127}};
    for (const Case& c : cases) {
        const FrameHeader h = read_header(lossy(src, c.quality));
        if (h.segmentation) {
            EXPECT_TRUE(h.absolute);
            for (int q : h.seg_q) EXPECT_EQ(q, c.index) << c.quality;
        }
        EXPECT_EQ(h.base_q, c.index) << c.quality;
    }
    // Between the ends the index falls as quality rises.
    EXPECT_GT(read_header(lossy(src, 30)).base_q, read_header(lossy(src, 80)).base_q);
}

TEST(LossyEncoder, FrameFields) {
    // Macroblocks of one susceptibility make one segment and no segment data. (In a larger flat
    // picture the first macroblock, predicted from the fixed borders, stands apart.)
    Picture flat{16, 16, std::vector<uint32_t>(256, 0xFF336699u)};
    const FrameHeader fh = read_header(lossy(flat, 75));
    EXPECT_FALSE(fh.segmentation);
    const FrameHeader ph = read_header(lossy(photo(128, 96, 8), 75));
    EXPECT_TRUE(ph.segmentation);
    EXPECT_TRUE(ph.update_map);
    EXPECT_FALSE(ph.simple);
    EXPECT_EQ(ph.partitions, 1);
    EXPECT_EQ(ph.sharpness, 0);
    int max_filter = 0;
    for (int f : ph.seg_filter) max_filter = std::max(max_filter, f);
    EXPECT_EQ(ph.level, max_filter);
    // The whole output, room included, has an even length.
    const Picture src = photo(23, 11, 1);
    for (size_t room : {0, 1, 20, 47})
        for (int q : {0, 40, 100}) EXPECT_EQ(webp::encode_lossy(src.pixels.data(), 23, 11, q, room).size() % 2, 0u);
}

// Grey 130 is Y = U = V = 128, the prediction of a macroblock without neighbours: every
// macroblock codes to nothing, is skipped and leaves no tokens.
TEST(LossyEncoder, EmptyMacroblocksAreSkipped) {
    const Picture grey{64, 48, std::vector<uint32_t>(64 * 48, 0xFF828282u)};
    const Bytes payload = lossy(grey, 75);
    const uint32_t tag = uint32_t(payload[0]) | uint32_t(payload[1]) << 8 | uint32_t(payload[2]) << 16;
    EXPECT_LE(payload.size() - 10 - (tag >> 5), 3u);  // the token partition's flush only
    Picture got{64, 48, std::vector<uint32_t>(64 * 48, 0xFF000000u)};
    ASSERT_TRUE(webp::decode_lossy(payload.data(), payload.size(), got.pixels.data(), 64, 48));
    EXPECT_TRUE(same(got, grey));
}

TEST(LossyEncoder, SideLimit) {
    const Picture wide = photo(16383, 1, 1);
    const Bytes ok = lossy(wide, 75);
    ASSERT_FALSE(ok.empty());
    Picture back{16383, 1, std::vector<uint32_t>(16383, 0xFF000000u)};
    EXPECT_TRUE(webp::decode_lossy(ok.data(), ok.size(), back.pixels.data(), 16383, 1));
    const Picture wider = photo(16384, 1, 1);
    EXPECT_TRUE(lossy(wider, 75).empty());
    EXPECT_TRUE(webp::encode_lossy(wider.pixels.data(), 1, 16384, 75, 0).empty());
    // The file writer falls back to the lossless form.
    const Bytes file = webp::encode(wider.pixels.data(), 16384, 1, 75);
    EXPECT_EQ(std::memcmp(file.data() + 12, "VP8L", 4), 0);
}

// Pixels past the right and bottom edges repeat the last column and row, so edge pixels come
// back close to their source.
TEST(LossyEncoder, EdgesOfOddSizes) {
    const Picture src = photo(17, 17, 6);
    Picture got{17, 17, std::vector<uint32_t>(289, 0xFF000000u)};
    const Bytes payload = lossy(src, 95);
    ASSERT_TRUE(webp::decode_lossy(payload.data(), payload.size(), got.pixels.data(), 17, 17));
    Picture edge_src{17, 2 * 17, {}}, edge_got{17, 2 * 17, {}};
    for (int i = 0; i < 17; i++) {
        edge_src.pixels.push_back(src.pixels[size_t(i) * 17 + 16]);
        edge_got.pixels.push_back(got.pixels[size_t(i) * 17 + 16]);
        edge_src.pixels.push_back(src.pixels[16 * 17 + size_t(i)]);
        edge_got.pixels.push_back(got.pixels[16 * 17 + size_t(i)]);
    }
    EXPECT_GT(psnr(edge_got, edge_src), 30);
}

}  // namespace
