// The imaging layer and our WebP decoder, checked against independent tools where present
// (python3 with PIL from the system, cwebp and dwebp); tests that need a missing tool skip.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "imaging/formats.hpp"
#include "imaging/os_image.hpp"
#include "imaging/webp.hpp"

using namespace zem;
using os_image::Image;
using os_image::Status;

namespace {

using Bytes = std::vector<uint8_t>;

// --- helpers ---------------------------------------------------------------------------------

const std::string DATA = ZEM_TEST_DATA_DIR "/imaging";
const char* const PYTHON = "/usr/bin/python3";

// A file that cannot be opened gives an empty vector, because the iterator of a failed stream
// equals the end iterator at once. The callers notice this through the size.
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. A tool started right afterwards therefore sees all the bytes.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// True only for exit status 0, so a tool that is not installed counts as a failure. The
// redirection is appended to the text, so in a chain of commands it applies to the last one.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool have_pil() {
    // The static runs the probe once per process, however many tests ask.
    static const bool yes = run(std::string(PYTHON) + " -c 'import PIL'");
    return yes;
}

bool have_webp_tools() {
    static const bool yes = run("cwebp -version") && run("dwebp -version");
    return yes;
}

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char name[] = "/tmp/zem-imaging-XXXXXX";
        path = mkdtemp(name);
    }
    // Runs on every way out of a test, including the early return of a failed ASSERT, so the files
    // the tools wrote go away too.
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& file) const { return path + "/" + file; }
};

// The oracle's dump: width and height, then R, G, B, A bytes.
Image read_rgba(const std::string& path) {
    const Bytes b = read_file(path);
    Image img;
    // A missing or truncated dump gives a 0 x 0 image, which then fails the size comparison in
    // same_pixels.
    if (b.size() < 8) return img;
    uint32_t wh[2];
    std::memcpy(wh, b.data(), 8);
    img.width = int32_t(wh[0]), img.height = int32_t(wh[1]);
    // Packs each pixel as 0xAARRGGBB: the bytes 10 20 30 40 (hex) become 0x40102030. The bound i +
    // 3 leaves out an incomplete last pixel.
    for (size_t i = 8; i + 3 < b.size(); i += 4)
        img.pixels.push_back(uint32_t(b[i + 3]) << 24 | uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2]);
    return img;
}

// dwebp's PAM output (RGB_ALPHA).
Image read_pam(const std::string& path) {
    const Bytes b = read_file(path);
    Image img;
    const std::string text(b.begin(), b.end());
    // The header is text and the pixels follow it directly, so they start 7 bytes further on, the
    // length of this marker. Without the marker the image stays empty and the comparison fails on
    // its size.
    const size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return img;
    std::sscanf(text.c_str() + text.find("WIDTH"), "WIDTH %d", &img.width);
    std::sscanf(text.c_str() + text.find("HEIGHT"), "HEIGHT %d", &img.height);
    for (size_t i = end + 7; i + 3 < b.size(); i += 4)
        img.pixels.push_back(uint32_t(b[i + 3]) << 24 | uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2]);
    return img;
}

// Pixels equal within `tolerance` per channel; with colour_if_visible the colour of fully
// transparent pixels is not compared.
::testing::AssertionResult same_pixels(const Image& got, const Image& want, int tolerance = 0,
                                       bool colour_if_visible = false) {
    // The pixel counts are compared as well as the sides, because the loop below indexes both
    // vectors with the same i.
    if (got.width != want.width || got.height != want.height || got.pixels.size() != want.pixels.size())
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << " want "
                                             << want.width << "x" << want.height;
    for (size_t i = 0; i < got.pixels.size(); i++) {
        const uint32_t g = got.pixels[i], w = want.pixels[i];
        for (int s = 0; s < 32; s += 8) {
            // Visibility is judged by the wanted image. Only the three colour channels (shifts 0,
            // 8 and 16) are skipped; alpha at shift 24 is still compared, so a pixel that should
            // be transparent cannot pass as opaque.
            if (colour_if_visible && s < 24 && (w >> 24) == 0) continue;
            // Both channels are turned into int before subtracting; as unsigned values, 3 - 5
            // would wrap to a huge number.
            if (std::abs(int(g >> s & 255) - int(w >> s & 255)) > tolerance)
                return ::testing::AssertionFailure() << "pixel " << i << " is " << std::hex << g << " want " << w;
        }
    }
    return ::testing::AssertionSuccess();
}

// Seeded test pictures: noise with some translucent pixels, or a few colours.
Image picture(int w, int h, uint32_t seed, int colours = 0, bool alpha = true) {
    // The standard fixes the output of mt19937, and the code reduces it with % instead of a
    // library distribution, so a seed gives the same picture with every standard library.
    std::mt19937 rng(seed);
    Image img;
    EXPECT_EQ(os_image::allocate(img, w, h, 0), Status::ok);
    std::vector<uint32_t> palette;
    // With alpha on, entries 0, 3, 6 and so on keep their random alpha and the rest are made
    // opaque, so even a two-colour palette has one entry that can be translucent.
    for (int i = 0; i < colours; i++) palette.push_back(rng() | (alpha && i % 3 == 0 ? 0 : 0xFF000000u));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Without a palette, red runs from 0 to 255 across the width, green rises by 7 a row
            // and blue is 6-bit noise. The max in the divisor keeps a picture one pixel wide from
            // dividing by zero.
            uint32_t p;
            if (colours) p = palette[rng() % colours];
            else p = ((x * 255 / std::max(w - 1, 1)) << 16 | (y * 7 % 256) << 8 | (rng() % 64)) | 0xFF000000u;
            // About one pixel in five gets a random alpha, which can also be 0. Such pixels still
            // carry colour, and the lossless tests need that.
            if (!colours && alpha && rng() % 5 == 0) p = (p & 0xFFFFFF) | (rng() % 256) << 24;
            img.pixels[size_t(y) * w + x] = p;
        }
    return img;
}

// An opaque smooth picture, which JPEG keeps close.
Image smooth(int w, int h) {
    Image img;
    EXPECT_EQ(os_image::allocate(img, w, h, 0), Status::ok);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            img.pixels[size_t(y) * w + x] = 0xFF000000u | uint32_t(x * 255 / w) << 16 | uint32_t(y * 255 / h) << 8 | 0x80;
    return img;
}

// --- the image layer -------------------------------------------------------------------------

TEST(ImageLayer, FillRules) {
    // Seven bytes are two whole pixels and one byte over. The leftover 7 is not used as part of a
    // pixel: the last two of the four pixels come out opaque white.
    const uint8_t rgb[7] = {1, 2, 3, 4, 5, 6, 7};
    // Alpha input counts the other way round from the stored pixel: 0x00 gives 0xFF (opaque) and
    // 0xFF gives 0x00 (clear). Pixels beyond the end of the input are opaque.
    const uint8_t alpha[2] = {0x00, 0xFF};
    // The optional fourth colour byte is inverted in the same way, so 255 here fills the image
    // with 0x00FF0000, a fully transparent red.
    const uint8_t red[3] = {255, 0, 0}, red_clear[4] = {255, 0, 0, 255};
    struct Case {
        const uint8_t* rgb;
        size_t rgb_size;
        const uint8_t* alpha;
        size_t alpha_size;
        const uint8_t* colour;
        size_t colour_size;
        std::vector<uint32_t> want;
    } cases[] = {
        {rgb, 7, nullptr, 0, nullptr, 0, {0xFF010203, 0xFF040506, 0xFFFFFFFF, 0xFFFFFFFF}},
        {nullptr, 0, alpha, 2, nullptr, 0, {0xFFFFFFFF, 0x00FFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {nullptr, 0, nullptr, 0, red, 3, std::vector<uint32_t>(4, 0xFFFF0000)},
        {nullptr, 0, nullptr, 0, red_clear, 4, std::vector<uint32_t>(4, 0x00FF0000)},
    };
    for (const Case& c : cases) {
        Image img;
        ASSERT_EQ(os_image::make_image(2, 2, c.rgb, c.rgb_size, c.alpha, c.alpha_size, c.colour, c.colour_size, img), Status::ok);
        EXPECT_EQ(img.pixels, c.want);
    }
    Image img;
    EXPECT_EQ(os_image::make_image(0, 5, nullptr, 0, nullptr, 0, nullptr, 0, img), Status::bad_media);
}

TEST(ImageLayer, SizesIndexesAndRectanglesAreChecked) {
    Image img;
    EXPECT_EQ(os_image::allocate(img, 65536, 1, 0), Status::bad_media);
    EXPECT_EQ(os_image::allocate(img, 1, 65536, 0), Status::bad_media);
    // 3 x 2 gives the indexes 0 to 5, so 6 is the first one out of range. All pixels start as 7,
    // which makes an untouched one easy to tell from index 5, set below.
    ASSERT_EQ(os_image::allocate(img, 3, 2, 7), Status::ok);
    uint32_t p = 0;
    EXPECT_EQ(os_image::get_pixel(img, 6, p), Status::bad_media);
    EXPECT_EQ(os_image::get_pixel(img, -1, p), Status::bad_media);
    EXPECT_EQ(os_image::set_pixel(img, 6, 1), Status::bad_media);
    EXPECT_EQ(os_image::set_pixel(img, 5, 0x12345678), Status::ok);
    EXPECT_EQ(os_image::get_pixel(img, 5, p), Status::ok);
    EXPECT_EQ(p, 0x12345678u);
    Image out;
    // In turn: columns 2 and 3 of a width of 3, rows 1 and 2 of a height of 2, a negative start,
    // and a width of 4. A rectangle that sticks out is refused, not clipped.
    for (auto [x, y, w, h] : {std::array<int, 4>{2, 0, 2, 1}, {0, 1, 1, 2}, {-1, 0, 1, 1}, {0, 0, 4, 2}})
        EXPECT_EQ(os_image::copy_rect(img, x, y, w, h, out), Status::bad_media) << x << "," << y << " " << w << "x" << h;
    // Row 1 from column 1 covers the indexes 1 * 3 + 1 = 4 and 5: one pixel of the fill and the
    // one set above.
    ASSERT_EQ(os_image::copy_rect(img, 1, 1, 2, 1, out), Status::ok);
    EXPECT_EQ(out.pixels, (std::vector<uint32_t>{7, 0x12345678}));
    // The whole image can be a rectangle, and an empty rectangle is an empty image.
    EXPECT_EQ(os_image::copy_rect(img, 0, 0, 3, 2, out), Status::ok);
    // The start (3, 2) lies just past the last pixel, which is allowed because the size is zero.
    // The encode below then takes this empty image and succeeds with no bytes.
    EXPECT_EQ(os_image::copy_rect(img, 3, 2, 0, 0, out), Status::ok);
    Bytes bytes;
    EXPECT_EQ(os_image::encode(out, os_image::IMAGE_PNG, bytes), Status::ok);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(os_image::encode(img, 7, bytes), Status::bad_media);
    const uint8_t text[] = "just some words";
    EXPECT_EQ(os_image::decode_memory(text, sizeof text, out), Status::not_image);
    // A file that cannot be read gives the same status as bytes that no format recognises, so
    // callers cannot tell the two apart by it.
    EXPECT_EQ(os_image::load_file("/nonexistent/file.png", out), Status::not_image);
}

TEST(ImageLayer, ResizeTakesTheNearestPixel) {
    Image img;
    ASSERT_EQ(os_image::allocate(img, 2, 2, 0), Status::ok);
    img.pixels = {1, 2, 3, 4};
    Image big;
    // The centre of the middle row falls at 1.5 * 2 / 3 = 1.0, exactly on the border between the
    // source rows, and takes the lower one. That is why 3 3 4 4 appears twice.
    ASSERT_EQ(os_image::resize(img, 4, 3, big), Status::ok);
    EXPECT_EQ(big.pixels, (std::vector<uint32_t>{1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    Image small;
    // The centres fall in columns 1 and 3 and in rows 0 and 2 of the 4 x 3 image, which hold 1, 2,
    // 3 and 4 again.
    ASSERT_EQ(os_image::resize(big, 2, 2, small), Status::ok);
    EXPECT_EQ(small.pixels, img.pixels);
    Image copy;
    ASSERT_EQ(os_image::clone(img, copy), Status::ok);
    EXPECT_EQ(copy.pixels, img.pixels);
    // A stride of 12 bytes is three words for two pixels, so the 99 at the end of each row is
    // padding and must not turn up in the copy.
    const uint32_t rows[] = {1, 2, 99, 3, 4, 99};
    ASSERT_EQ(os_image::make_from_memory(2, 2, 12, reinterpret_cast<const uint8_t*>(rows), copy), Status::ok);
    EXPECT_EQ(copy.pixels, img.pixels);
}

TEST(ImageLayer, EveryFormatRoundTrips) {
    const Image alpha = picture(29, 13, 1);
    const Image opaque = picture(17, 8, 2, 0, false);
    const Image gentle = smooth(32, 24);
    // All-or-nothing alpha in at most 255 colours is what GIF keeps exactly.
    Image few = picture(21, 9, 3, 200);
    // Applies the threshold to the source itself, so that the GIF comparison needs no tolerance.
    // The 200 colours and the single transparent value stay within a palette of 256.
    for (uint32_t& p : few.pixels) p = (p >> 24) < 128 ? 0 : p | 0xFF000000u;
    struct Case {
        int format;
        // A reference, so the images must outlive the table; they are named locals for that
        // reason.
        const Image& image;
        int tolerance;
    } cases[] = {
        {os_image::IMAGE_PNG, alpha, 0},  {os_image::IMAGE_PNG, opaque, 0},  {os_image::IMAGE_BMP, alpha, 0},
        {os_image::IMAGE_BMP, opaque, 0}, {os_image::IMAGE_TIFF, alpha, 0},  {os_image::IMAGE_TIFF, opaque, 0},
        {os_image::IMAGE_GIF, few, 0},    {os_image::IMAGE_JPEG, gentle, 16},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        ASSERT_EQ(os_image::encode(c.image, c.format, bytes), Status::ok) << c.format;
        // The encoded bytes must be recognisable on their own, as decode_memory below is given no
        // format.
        EXPECT_EQ(os_image::sniff(bytes.data(), bytes.size()), c.format);
        Image back;
        ASSERT_EQ(os_image::decode_memory(bytes.data(), bytes.size(), back), Status::ok) << c.format;
        // GIF marks a pixel as transparent through a palette entry, so the colour behind it may
        // differ from the source's 0.
        EXPECT_TRUE(same_pixels(back, c.image, c.tolerance, c.format == os_image::IMAGE_GIF)) << c.format;
    }
    // More colours than a palette holds still encode, mapped to nearby ones.
    Bytes bytes;
    ASSERT_EQ(os_image::encode(opaque, os_image::IMAGE_GIF, bytes), Status::ok);
    Image back;
    ASSERT_EQ(os_image::decode_memory(bytes.data(), bytes.size(), back), Status::ok);
    // The mapping may move a channel by up to 30, but the size and the opaque alpha have to
    // survive.
    EXPECT_TRUE(same_pixels(back, opaque, 30));
}

TEST(ImageLayer, SidesOf65536AreRefused) {
    // A BMP header claiming 65536 × 1 pixels with the bytes for them.
    Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 24, 0};
    // A row of 65536 * 3 bytes is already a multiple of 4 and needs no padding. The data is
    // therefore complete, and the refusal can only come from the width.
    bmp.resize(54 + 65536 * 3, 0);
    Image img;
    EXPECT_EQ(os_image::decode_memory(bmp.data(), bmp.size(), img), Status::bad_media);
    // Bytes 18 to 21 hold the width, low byte first. 65535 * 3 = 196605 bytes are padded to
    // 196608, so the same buffer still holds a whole row.
    bmp[18] = 0xFF, bmp[19] = 0xFF, bmp[20] = 0;  // 65535 × 1 fits
    EXPECT_EQ(os_image::decode_memory(bmp.data(), bmp.size(), img), Status::ok);
    EXPECT_EQ(img.width, 65535);
}

// Run-length coded BMPs: runs, literal runs with their padding, line ends and skipped pixels.
TEST(ImageLayer, RunLengthBmp) {
    auto bmp = [](int w, int h, int bpp, int compression, const Bytes& data) {
        // The pixel data starts at 70: 54 bytes of headers and four palette entries of 4 bytes.
        // Width and height are written as a single byte, so this helper can make images of at most
        // 255 on a side.
        Bytes b = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 70, 0, 0, 0, 40, 0, 0, 0, uint8_t(w), 0, 0, 0, uint8_t(h), 0, 0, 0,
                   1, 0, uint8_t(bpp), 0, uint8_t(compression), 0, 0, 0};
        b.resize(46, 0);
        b.push_back(4), b.resize(54, 0);  // four palette entries: red, green, blue, white (B G R x)
        // Each entry goes out low byte first, so 0xFF0000 becomes 00 00 FF 00, which BMP reads as
        // blue, green, red and an unused byte: red.
        for (uint32_t c : {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu}) b.push_back(uint8_t(c)), b.push_back(uint8_t(c >> 8)), b.push_back(uint8_t(c >> 16)), b.push_back(0);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    const uint32_t R = 0xFFFF0000u, G = 0xFF00FF00u, B = 0xFF0000FFu, W = 0xFFFFFFFFu;
    struct Case {
        Bytes file;
        // Listed from the top row down, while the file codes the bottom row first; in the first
        // case the green run therefore stands last. Pixels that the code skips stay 0, which is
        // also transparent.
        std::vector<uint32_t> want;
    } cases[] = {
        // bottom row: three green, one blue; top row: literal red white red (padded), one pixel skipped
        {bmp(4, 2, 8, 1, {3, 1, 1, 2, 0, 0, 0, 3, 0, 3, 0, 0, 0, 1}), {R, W, R, 0, G, G, G, B}},
        {bmp(4, 1, 4, 2, {4, 0x12, 0, 1}), {G, B, G, B}},
        {bmp(5, 1, 4, 2, {0, 5, 0x01, 0x23, 0x00, 0, 0, 1}), {R, G, B, W, R}},
        {bmp(3, 3, 8, 1, {0, 2, 1, 2, 2, 3, 0, 1}), {0, W, W, 0, 0, 0, 0, 0, 0}},  // a delta moves right 1, up 2
    };
    for (const Case& c : cases) {
        Image img;
        // In the second case the run {4, 0x12} alternates its two half bytes: 1, 2, 1, 2. In the
        // third, five literal half bytes fill three bytes, and a fourth pads them to an even
        // count.
        ASSERT_EQ(os_image::decode_memory(c.file.data(), c.file.size(), img), Status::ok);
        EXPECT_EQ(img.pixels, c.want);
    }
}

// Images made by the independent tool decode to the tool's own pixels.
TEST(ImageLayer, DecodesWhatTheOracleWrote) {
    if (!have_pil()) GTEST_SKIP() << "python3 with PIL is not installed";
    TempDir dir;
    ASSERT_TRUE(run(std::string(PYTHON) + " " + DATA + "/oracle.py make " + dir.path));
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        // The dumps lie beside the pictures and hold the expected pixels; each is read under the
        // stem it shares with its picture.
        if (entry.path().extension() == ".rgba") continue;
        const std::string name = entry.path().stem();
        Image img;
        ASSERT_EQ(os_image::load_file(entry.path(), img), Status::ok) << name;
        const Image want = read_rgba(dir / (name + ".rgba"));
        const bool jpeg = name.rfind("jpeg", 0) == 0, gif = name.rfind("gif", 0) == 0;
        // JPEG decoders may round differently, so 4 steps a channel are allowed. The other formats
        // have to match exactly, apart from the colour of GIF's transparent pixels.
        EXPECT_TRUE(same_pixels(img, want, jpeg ? 4 : 0, gif)) << name;
        seen++;
    }
    // Without the count, a directory with no pictures in it would pass, since the loop would check
    // nothing.
    EXPECT_EQ(seen, 21);
}

// What we write, the independent tool reads back with the same pixels.
TEST(ImageLayer, OracleDecodesWhatWeWrote) {
    if (!have_pil()) GTEST_SKIP() << "python3 with PIL is not installed";
    TempDir dir;
    const Image alpha = picture(31, 7, 4);
    Image few = picture(12, 11, 5, 100);
    // As in the round trip above, alpha becomes all or nothing before encoding, because GIF cannot
    // store anything between.
    for (uint32_t& p : few.pixels) p = (p >> 24) < 128 ? 0 : p | 0xFF000000u;
    const Image opaque = picture(9, 14, 6, 0, false);
    const Image gentle = smooth(24, 16);
    struct Case {
        int format;
        const Image& image;
        const char* name;
    } cases[] = {
        {os_image::IMAGE_PNG, alpha, "a.png"}, {os_image::IMAGE_BMP, alpha, "a.bmp"},
        {os_image::IMAGE_BMP, opaque, "o.bmp"}, {os_image::IMAGE_TIFF, alpha, "a.tif"},
        {os_image::IMAGE_TIFF, opaque, "o.tif"}, {os_image::IMAGE_GIF, few, "f.gif"},
        {os_image::IMAGE_JPEG, gentle, "o.jpg"},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        ASSERT_EQ(os_image::encode(c.image, c.format, bytes), Status::ok);
        write_file(dir / c.name, bytes);
        // Every case writes the same out.rgba, so a failed run has to stop the test here;
        // otherwise the dump of the case before would be compared.
        ASSERT_TRUE(run(std::string(PYTHON) + " " + DATA + "/oracle.py read " + (dir / c.name) + " " + (dir / "out.rgba")))
            << c.name;
        EXPECT_TRUE(same_pixels(read_rgba(dir / "out.rgba"), c.image, c.format == os_image::IMAGE_JPEG ? 16 : 0,
                                c.format == os_image::IMAGE_GIF))
            << c.name;
    }
}

// --- WebP ------------------------------------------------------------------------------------

// LSB-first bit writer for hand-made lossless streams.
struct BitWriter {
    Bytes bytes;
    size_t bits = 0;
    void put(uint32_t value, int n) {
        // A fresh zero byte is added whenever the count reaches a multiple of 8, and bits fill it
        // from the low end: putting 1 in 1 bit and then 2 in 2 bits gives the byte 0x05.
        for (int i = 0; i < n; i++, bits++) {
            if (bits % 8 == 0) bytes.push_back(0);
            bytes.back() |= uint8_t((value >> i & 1) << (bits % 8));
        }
    }
    // The signature byte, both sides less one in 14 bits each, the alpha hint and a 3-bit version:
    // 40 bits in all. A side can be 16384 at most, and 0 cannot be expressed.
    void header(int w, int h) { put(0x2F, 8), put(uint32_t(w - 1), 14), put(uint32_t(h - 1), 14), put(0, 1), put(0, 3); }
    // The bits say: simple code, one symbol, symbol stored in 8 bits. With a single choice the
    // decoder reads nothing for each use, so the channel is constant.
    void one(int symbol) { put(1, 1), put(0, 1), put(1, 1), put(uint32_t(symbol), 8); }  // costs no bits to use
    // Each use then costs one bit. Prefix codes are assigned in symbol order, so 0 selects the
    // smaller symbol; pass a < b to make 0 mean a.
    void two(int a, int b) { put(1, 1), put(1, 1), put(1, 1), put(uint32_t(a), 8), put(uint32_t(b), 8); }
};

// A W × 1 stream whose only variable channel is red (one bit a pixel: 0x00 or 0xFF).
BitWriter red_stripes(int w, uint32_t pattern) {
    BitWriter b;
    b.header(w, 1);
    b.put(0, 1), b.put(0, 1), b.put(0, 1);  // no transform, no cache, no meta codes
    // The five codes come in the fixed order green, red, blue, alpha, distance. No back reference
    // occurs, but the distance code has to be present all the same.
    b.one(0x20), b.two(0x00, 0xFF), b.one(0x30), b.one(0xFF), b.one(0);
    for (int x = 0; x < w; x++) b.put(pattern >> (x % 32) & 1, 1);
    return b;
}

TEST(WebpLossless, HandMadeStreams) {
    // Choose the width so that the stream ends exactly on a byte boundary.
    const size_t fixed = red_stripes(1, 0).bits - 1;
    // 106 % 8 is 2, so w is 6 + 8 = 14 and the stream takes 120 bits, exactly 15 bytes. The added
    // 8 keeps the picture from being very narrow.
    const int w = int(8 - fixed % 8) + 8;
    BitWriter exact = red_stripes(w, 0xA5A5A5A5u);
    ASSERT_EQ(exact.bits % 8, 0u);
    // One pixel more than w, because the same buffer also takes the decodes of w + 1 pixels below.
    std::vector<uint32_t> px(size_t(w) + 1);
    ASSERT_TRUE(webp::decode_lossless(exact.bytes.data(), exact.bytes.size(), px.data(), w, 1, true));
    for (int x = 0; x < w; x++) EXPECT_EQ(px[size_t(x)], (0xA5A5A5A5u >> x & 1 ? 0xFFFF2030u : 0xFF002030u)) << x;
    // Needing one bit more than the input holds fails, and so does a size off by one.
    BitWriter longer = red_stripes(w + 1, 0);
    // The stream needs 121 bits but is given only the 15 bytes of the shorter one. The full 16
    // bytes in the next check decode, so the cut alone is what fails.
    EXPECT_FALSE(webp::decode_lossless(longer.bytes.data(), exact.bytes.size(), px.data(), w + 1, 1, true));
    EXPECT_TRUE(webp::decode_lossless(longer.bytes.data(), longer.bytes.size(), px.data(), w + 1, 1, true));
    EXPECT_FALSE(webp::decode_lossless(exact.bytes.data(), exact.bytes.size(), px.data(), w - 1, 1, true));
    EXPECT_FALSE(webp::decode_lossless(exact.bytes.data(), exact.bytes.size(), px.data(), w, 2, true));

    // Subtract-green once adds green to red and blue; twice fails the stream.
    for (int times : {1, 2}) {
        BitWriter b;
        b.header(1, 1);
        // A 1 bit announces a transform and the 2-bit type 2 is subtract-green. The format allows
        // each type once, hence the expected failure for two.
        for (int i = 0; i < times; i++) b.put(1, 1), b.put(2, 2);
        b.put(0, 1), b.put(0, 1), b.put(0, 1);
        // Green 0x10 is added to red 0x20 and blue 0x30, giving 0x30 and 0x40; alpha 0x40 is left
        // alone. The pixel becomes 0x40301040.
        b.one(0x10), b.one(0x20), b.one(0x30), b.one(0x40), b.one(0);
        uint32_t p = 0;
        EXPECT_EQ(webp::decode_lossless(b.bytes.data(), b.bytes.size(), &p, 1, 1, true), times == 1);
        if (times == 1) EXPECT_EQ(p, 0x40301040u);
    }

    // A 3-colour palette packs four 2-bit indexes a pixel; index 3 lies beyond it and gives 0.
    BitWriter b;
    b.header(4, 1);
    // Type 3 is colour indexing, and the 8-bit field holds the number of entries less one. With at
    // most four entries the four pixels are packed into one, so the main image is coded with width
    // 1.
    b.put(1, 1), b.put(3, 2), b.put(2, 8);                // colour indexing, 3 entries
    // Palette entries are stored as differences from the one before, channel by channel. The same
    // difference three times gives 0x40302010, 0x80604020 and 0xC0906030.
    b.put(0, 1), b.one(0x20), b.one(0x30), b.one(0x10), b.one(0x40), b.one(0);  // each entry +0x40302010
    b.put(0, 1);                                          // no further transform
    b.put(0, 1), b.put(0, 1);                             // main image: no cache, no meta codes
    // The packed indexes sit in green, lowest bits first: 0xE4 is 11 10 01 00 in binary, so the
    // pixels read 0, 1, 2, 3.
    b.one(0xE4), b.one(0), b.one(0), b.one(0), b.one(0);  // indexes 0, 1, 2, 3
    std::vector<uint32_t> four(4);
    ASSERT_TRUE(webp::decode_lossless(b.bytes.data(), b.bytes.size(), four.data(), 4, 1, true));
    EXPECT_EQ(four, (std::vector<uint32_t>{0x40302010, 0x80604020, 0xC0906030, 0}));
}

TEST(WebpContainer, RefusesBrokenContainers) {
    // RIFF, WEBP and one VP8L chunk of a 10 × 11 header.
    auto file = [](bool extended, int canvas_h) {
        Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
        if (extended) {
            // The chunk's flags start at byte 20 of the file, and the canvas sides follow less one
            // in 3 bytes each. The canvas is 10 wide, so canvas_h alone decides whether it agrees
            // with the bitstream.
            const Bytes x = {'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, uint8_t(canvas_h - 1), 0, 0};
            b.insert(b.end(), x.begin(), x.end());
        }
        // Width less one in the low 14 bits and height less one in the next 14, as
        // BitWriter::header writes them.
        const uint32_t v = 9 | 10u << 14;
        const Bytes l = {'V', 'P', '8', 'L', 6, 0, 0, 0, 0x2F, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), 0};
        b.insert(b.end(), l.begin(), l.end());
        // The RIFF size counts what follows its own field, so the 8 bytes of tag and size are left
        // out.
        const uint32_t riff = uint32_t(b.size() - 8);
        std::memcpy(b.data() + 4, &riff, 4);
        return b;
    };
    int32_t w = 0, h = 0;
    Bytes ok = file(false, 0);
    ASSERT_TRUE(webp::info(ok.data(), ok.size(), w, h));
    EXPECT_EQ(w, 10);
    EXPECT_EQ(h, 11);
    Bytes canvas = file(true, 11);
    EXPECT_TRUE(webp::info(canvas.data(), canvas.size(), w, h));
    // A 10 x 10 canvas around a 10 x 11 bitstream: the two sizes must agree.
    canvas = file(true, 10);
    EXPECT_FALSE(webp::info(canvas.data(), canvas.size(), w, h));
    // 12 bytes of RIFF header and 8 of chunk header make 20, so 19 bytes cannot hold even the
    // first chunk's header.
    EXPECT_FALSE(webp::is_webp(ok.data(), 19));
    Bytes big = ok;
    // The size field now promises one byte more than the buffer holds.
    big[4]++;
    EXPECT_FALSE(webp::info(big.data(), big.size(), w, h));
    Bytes alph = ok;
    // Bytes 12 to 15 name the first chunk. Renamed, the file has an alpha chunk but no image
    // chunk.
    std::memcpy(alph.data() + 12, "ALPH", 4);
    EXPECT_FALSE(webp::info(alph.data(), alph.size(), w, h));
    Bytes animated = file(true, 11);
    // Sets the animation flag in the extended header. The rest equals the file accepted above, so
    // the flag alone causes the refusal.
    animated[20] = 0x02;
    EXPECT_FALSE(webp::info(animated.data(), animated.size(), w, h));
}

// cwebp's lossless files at every effort decode to dwebp's pixels.
TEST(WebpLossless, DecodesWhatTheOracleWrote) {
    if (!have_webp_tools()) GTEST_SKIP() << "cwebp and dwebp are not installed";
    TempDir dir;
    // Palettes of 2, 4 and 16 colours can be packed 8, 4 and 2 pixels to one. The widths 37, 29
    // and 23 are no multiples of these, so the last packed pixel of a row is partly filled.
    struct Case {
        const char* name;
        Image image;
        std::vector<int> efforts;
    } cases[] = {
        {"noise", picture(61, 40, 7), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"photo", picture(200, 150, 8), {0, 4, 7}},
        {"two", picture(37, 5, 9, 2), {0, 5, 9}},
        {"four", picture(29, 6, 10, 4), {0, 5, 9}},
        {"sixteen", picture(23, 9, 11, 16), {0, 3, 6, 9}},
        {"many", picture(40, 40, 12, 256), {0, 3, 6, 9}},
        {"1x1", picture(1, 1, 13), {0, 9}},
        {"1xN", picture(1, 57, 14), {0, 9}},
        {"Nx1", picture(57, 1, 15), {0, 9}},
        {"257x3", picture(257, 3, 16), {0, 5, 9}},
    };
    for (const Case& c : cases) {
        Bytes png;
        ASSERT_EQ(os_image::encode(c.image, os_image::IMAGE_PNG, png), Status::ok);
        write_file(dir / "in.png", png);
        for (int z : c.efforts) {
            const std::string label = std::string(c.name) + " -z " + std::to_string(z);
            // -exact makes cwebp keep the colour under fully transparent pixels. Without it the
            // file could differ from the source there, and the second comparison below would fail.
            ASSERT_TRUE(run("cwebp -quiet -lossless -exact -z " + std::to_string(z) + " " + (dir / "in.png") + " -o " + (dir / "out.webp")));
            ASSERT_TRUE(run("dwebp -quiet -pam " + (dir / "out.webp") + " -o " + (dir / "out.pam")));
            const Bytes file = read_file(dir / "out.webp");
            int32_t w = 0, h = 0;
            ASSERT_TRUE(webp::info(file.data(), file.size(), w, h)) << label;
            Image got;
            // decode is given a bare pointer and no capacity, so the buffer must first be sized
            // from what info reports.
            ASSERT_EQ(os_image::allocate(got, w, h, 0), Status::ok);
            ASSERT_TRUE(webp::decode(file.data(), file.size(), got.pixels.data())) << label;
            EXPECT_TRUE(same_pixels(got, read_pam(dir / "out.pam"))) << label;
            // Agreement with dwebp alone would miss a fault in the PNG that cwebp was given;
            // comparing with the source covers the whole path.
            EXPECT_TRUE(same_pixels(got, c.image)) << label;
        }
    }
}

// Metadata chunks around the image are walked over (ICCP before it, EXIF and XMP after it, the
// latter reaching the bitstream decoder as trailing bytes); animations are refused.
TEST(WebpContainer, MetadataChunksAndAnimation) {
    if (!have_webp_tools() || !run("webpmux -version") || !run("img2webp -version"))
        GTEST_SKIP() << "cwebp, dwebp, webpmux or img2webp is not installed";
    TempDir dir;
    const Image src = picture(23, 9, 25);
    Bytes png;
    ASSERT_EQ(os_image::encode(src, os_image::IMAGE_PNG, png), Status::ok);
    write_file(dir / "in.png", png);
    write_file(dir / "exif", Bytes(37, 0x45));  // odd sizes need a padding byte
    write_file(dir / "xmp", Bytes{'<', 'x', '/', '>'});
    write_file(dir / "icc", Bytes(301, 0x11));
    ASSERT_TRUE(run("cwebp -quiet -lossless -exact " + (dir / "in.png") + " -o " + (dir / "0.webp")));
    // Each step adds one chunk to the result of the step before, so 3.webp carries all three and a
    // failure names the first chunk that causes trouble.
    ASSERT_TRUE(run("webpmux -set exif " + (dir / "exif") + " " + (dir / "0.webp") + " -o " + (dir / "1.webp")));
    ASSERT_TRUE(run("webpmux -set xmp " + (dir / "xmp") + " " + (dir / "1.webp") + " -o " + (dir / "2.webp")));
    ASSERT_TRUE(run("webpmux -set icc " + (dir / "icc") + " " + (dir / "2.webp") + " -o " + (dir / "3.webp")));
    for (const char* name : {"1.webp", "2.webp", "3.webp"}) {
        const Bytes file = read_file(dir / name);
        // Metadata needs the extended layout. The check makes sure the tools really produced it,
        // since a plain file would pass the rest without testing the walk over chunks.
        ASSERT_EQ(std::string(file.begin() + 12, file.begin() + 16), "VP8X") << name;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(webp::info(file.data(), file.size(), w, h)) << name;
        Image got;
        ASSERT_EQ(os_image::allocate(got, w, h, 0), Status::ok);
        ASSERT_TRUE(webp::decode(file.data(), file.size(), got.pixels.data())) << name;
        EXPECT_TRUE(same_pixels(got, src)) << name;
    }
    // Two different frames: equal ones would be merged into a still image.
    ASSERT_EQ(os_image::encode(picture(23, 9, 26), os_image::IMAGE_PNG, png), Status::ok);
    write_file(dir / "in2.png", png);
    ASSERT_TRUE(run("img2webp -lossless " + (dir / "in.png") + " " + (dir / "in2.png") + " -o " + (dir / "anim.webp")));
    const Bytes anim = read_file(dir / "anim.webp");
    int32_t w = 0, h = 0;
    EXPECT_FALSE(webp::info(anim.data(), anim.size(), w, h));
}

// The alpha plane of lossy files, with every filter and both compressions.
TEST(WebpContainer, AlphaPlaneMatchesTheOracle) {
    if (!have_webp_tools()) GTEST_SKIP() << "cwebp and dwebp are not installed";
    TempDir dir;
    Image src = picture(45, 31, 17);
    // 7 and 256 share no factor, so i * 7 % 256 runs through all 256 alpha values, and the 1395
    // pixels repeat them more than five times.
    for (size_t i = 0; i < src.pixels.size(); i++) src.pixels[i] = (src.pixels[i] & 0xFFFFFF) | uint32_t(i * 7 % 256) << 24;
    Bytes png;
    ASSERT_EQ(os_image::encode(src, os_image::IMAGE_PNG, png), Status::ok);
    write_file(dir / "in.png", png);
    for (const char* filter : {"none", "fast", "best"})
        for (const char* method : {"0", "1"}) {
            const std::string label = std::string(filter) + " " + method;
            ASSERT_TRUE(run(std::string("cwebp -quiet -q 60 -alpha_filter ") + filter + " -alpha_method " + method + " " +
                            (dir / "in.png") + " -o " + (dir / "out.webp")));
            ASSERT_TRUE(run("dwebp -quiet -pam " + (dir / "out.webp") + " -o " + (dir / "out.pam")));
            const Bytes file = read_file(dir / "out.webp");
            webp::Container c;
            ASSERT_TRUE(webp::parse_container(file.data(), file.size(), c)) << label;
            // The colour is lossy at -q 60, so the alpha has to come from a separate chunk; a
            // lossless file would carry it inside its own pixels and skip decode_alpha.
            ASSERT_FALSE(c.lossless);
            ASSERT_NE(c.alpha, nullptr) << label;
            std::vector<uint32_t> alpha(size_t(c.width) * size_t(c.height));
            // Alpha lands in the top byte of each word, which is why both sides are shifted by 24
            // below. The colours are lossy and are not compared.
            ASSERT_TRUE(webp::decode_alpha(c.alpha, c.alpha_size, c.width, c.height, alpha.data())) << label;
            const Image want = read_pam(dir / "out.pam");
            ASSERT_EQ(want.pixels.size(), alpha.size());
            for (size_t i = 0; i < alpha.size(); i++)
                ASSERT_EQ(alpha[i] >> 24, want.pixels[i] >> 24) << label << " pixel " << i;
        }
}

// Our lossless files: our decoder and dwebp both give back the exact source, RGB under fully
// transparent pixels included.
TEST(WebpLossless, EncoderRoundTrips) {
    Image same;
    ASSERT_EQ(os_image::allocate(same, 100, 50, 0x80336699u), Status::ok);  // 5000 equal pixels
    Image transparent = picture(19, 7, 19);
    // Clears the alpha of every third pixel but keeps its colour, so an encoder that drops
    // invisible colour fails the exact comparison.
    for (size_t i = 0; i < transparent.pixels.size(); i += 3) transparent.pixels[i] &= 0x00FFFFFFu;
    const Image opaque = picture(33, 20, 20, 0, false);
    struct Case {
        const char* name;
        Image image;
    } cases[] = {
        {"1x1", picture(1, 1, 21)}, {"run", same}, {"noise", picture(70, 45, 22)}, {"transparent", transparent},
        {"opaque", opaque}, {"palette", picture(40, 3, 23, 16)}, {"column", picture(1, 300, 24)},
    };
    const bool tools = have_webp_tools();
    TempDir dir;
    for (const Case& c : cases) {
        // With -1 as the last argument the result is lossless, which the comparisons below rely
        // on; a later test passes 75 for a lossy file.
        const Bytes file = webp::encode(c.image.pixels.data(), c.image.width, c.image.height, -1);
        // RIFF pads chunks to an even length, and the size field checked next has to include that
        // padding byte.
        EXPECT_EQ(file.size() % 2, 0u) << c.name;
        uint32_t riff;
        std::memcpy(&riff, file.data() + 4, 4);
        EXPECT_EQ(riff, file.size() - 8) << c.name;
        const bool translucent = std::any_of(c.image.pixels.begin(), c.image.pixels.end(), [](uint32_t p) { return p >> 24 != 255; });
        // The VP8L payload starts at byte 20 with the signature. The two 14-bit sides fill bits 0
        // to 27 of the next four bytes, so the flag is bit 28: bit 4 of byte 24.
        EXPECT_EQ(file[24] >> 4 & 1, translucent ? 1 : 0) << c.name;  // the alpha-used bit
        Image back;
        ASSERT_EQ(os_image::allocate(back, c.image.width, c.image.height, 0), Status::ok);
        ASSERT_TRUE(webp::decode(file.data(), file.size(), back.pixels.data())) << c.name;
        EXPECT_TRUE(same_pixels(back, c.image)) << c.name;
        // Our own decoder has been checked by now, so without the tools the test goes on to the
        // next picture instead of skipping altogether.
        if (!tools) continue;
        write_file(dir / "ours.webp", file);
        ASSERT_TRUE(run("dwebp -quiet -pam " + (dir / "ours.webp") + " -o " + (dir / "ours.pam"))) << c.name;
        EXPECT_TRUE(same_pixels(read_pam(dir / "ours.pam"), c.image)) << c.name;
        // The second webpinfo lists the transforms, and grep's exit status decides the result: the
        // encoder is expected to use subtract-green for every picture, the single pixel included.
        EXPECT_TRUE(run("webpinfo -quiet " + (dir / "ours.webp") + " && webpinfo -bitstream_info " + (dir / "ours.webp") +
                        " | grep -q 'Subtract Green'"))
            << c.name;
    }
}

// --- untrusted bytes -------------------------------------------------------------------------

// Seeded mutations of valid files: every outcome is a status, never a crash (run under ASan).
TEST(ImageMutations, ErrorsOnly) {
    const uint64_t saved = os_image::formats::max_pixels;
    // The limit is global, so the old value is kept and put back at the end. Lowering it to about
    // a million pixels keeps a mutated header from asking for a huge image in each of the many
    // rounds.
    os_image::formats::max_pixels = uint64_t(1) << 20;
    const Image src = picture(24, 17, 18);
    std::vector<std::pair<std::string, Bytes>> files;
    for (int format : {os_image::IMAGE_PNG, os_image::IMAGE_GIF, os_image::IMAGE_BMP, os_image::IMAGE_TIFF, os_image::IMAGE_JPEG}) {
        Bytes b;
        ASSERT_EQ(os_image::encode(src, format, b), Status::ok);
        files.emplace_back("format " + std::to_string(format), b);
    }
    for (const char* name : {"photo-z9.webp", "photo-z0.webp", "palette-z6.webp", "lossy-alpha.webp"})
        files.emplace_back(name, read_file(DATA + "/" + name));
    files.emplace_back("our webp", webp::encode(src.pixels.data(), src.width, src.height, -1));
    // A fixed seed repeats the same mutations on every run, so the name and round in a failure
    // message are enough to reproduce it.
    std::mt19937 rng(20261217);
    for (const auto& [name, original] : files) {
        // Also catches a data file that could not be read, as read_file returns no bytes for it.
        // The modulo operations below need a size above zero.
        ASSERT_GT(original.size(), 20u) << name;
        for (int round = 0; round < 1500; round++) {
            Bytes b = original;
            // A quarter of the rounds cut the file to a shorter length, possibly 0, a quarter flip
            // a single bit, and the remaining half overwrite one to four bytes at random places.
            switch (rng() % 4) {
                case 0: b.resize(rng() % b.size()); break;
                case 1: b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8)); break;
                default:
                    for (int k = 1 + int(rng() % 4); k-- > 0;) b[rng() % b.size()] = uint8_t(rng());
            }
            Image img;
            const Status s = os_image::decode_memory(b.data(), b.size(), img);
            ASSERT_TRUE(s == Status::ok || s == Status::bad_media || s == Status::not_image) << name << " round " << round;
            // Success must come with a full pixel buffer, because callers index it by width and
            // height.
            if (s == Status::ok) ASSERT_EQ(img.pixels.size(), size_t(img.width) * size_t(img.height));
            int32_t w = 0, h = 0;
            // The WebP decoder is also called directly. The buffer here is the caller's, so the
            // test applies the same limit of 1 << 20 itself, multiplying in 64 bits to avoid
            // overflow.
            if (webp::info(b.data(), b.size(), w, h) && uint64_t(w) * uint64_t(h) <= (1u << 20)) {
                std::vector<uint32_t> px(size_t(w) * size_t(h));
                // The result is ignored on purpose: damaged data may decode or fail, and what
                // counts is that no access leaves the buffer.
                webp::decode(b.data(), b.size(), px.data());
            }
        }
    }
    os_image::formats::max_pixels = saved;
}

// A file cut short is broken data, never a picture filled out (the JPEG library pads with grey
// and only warns). Every cut of every file is tried; only GIF's last byte, its trailer, may go,
// as frame 0 is whole without it.
TEST(ImageLayer, CutFilesAreRefused) {
    std::vector<std::pair<std::string, Bytes>> files;
    const Image src = picture(13, 9, 19);
    for (int format : {os_image::IMAGE_PNG, os_image::IMAGE_GIF, os_image::IMAGE_BMP, os_image::IMAGE_TIFF, os_image::IMAGE_JPEG}) {
        Bytes b;
        ASSERT_EQ(os_image::encode(src, format, b), Status::ok);
        files.emplace_back("ours." + std::to_string(format), b);
    }
    files.emplace_back("ours.webp", webp::encode(src.pixels.data(), src.width, src.height, -1));
    files.emplace_back("ours-lossy.webp", webp::encode(src.pixels.data(), src.width, src.height, 75));
    TempDir dir;
    if (have_pil()) {
        // The oracle's files add progressive JPEG, interlaced GIF and the other layouts.
        ASSERT_TRUE(run(std::string(PYTHON) + " " + DATA + "/oracle.py make " + dir.path));
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            if (entry.path().extension() != ".rgba") files.emplace_back(entry.path().filename(), read_file(entry.path()));
    }
    for (const auto& [name, file] : files) {
        const bool webp_file = webp::is_webp(file.data(), file.size());
        const bool gif = os_image::sniff(file.data(), file.size()) == os_image::IMAGE_GIF;
        Image whole;
        if (!webp_file) {
            // The whole file has to decode first; if it did not, refusing its cuts would prove
            // nothing.
            ASSERT_EQ(os_image::decode_memory(file.data(), file.size(), whole), Status::ok) << name;
        }
        size_t decoded = 0;  // the first cut that decodes, 0 for none
        // Starts at 1 because 0 stands for none in decoded, and stops at the first cut that
        // decodes. For a file of 100 bytes the cuts run to 99, or to 98 for a GIF.
        for (size_t cut = 1; !decoded && cut + (gif ? 1 : 0) < file.size(); cut++) {
            if (webp_file) {
                int32_t w = 0, h = 0;
                std::vector<uint32_t> px;
                // When info already refuses the cut, px stays empty and decode is not called,
                // which counts as a refusal.
                if (webp::info(file.data(), cut, w, h)) px.resize(size_t(w) * size_t(h));
                if (!px.empty() && webp::decode(file.data(), cut, px.data())) decoded = cut;
            } else {
                Image img;
                const Status s = os_image::decode_memory(file.data(), cut, img);
                // Both refusals are fine, since a very short cut may no longer be recognised as an
                // image. Any other status counts as decoded, not just ok.
                if (s != Status::bad_media && s != Status::not_image) decoded = cut;
            }
        }
        EXPECT_EQ(decoded, 0u) << name << " of " << file.size() << " bytes decodes when cut short";
    }
}

}  // namespace
