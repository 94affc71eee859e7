// image!'s resize and quad transform over real image values: the checks run in a child process
// of this binary that boots the whole runtime (a forked copy would carry the statics that earlier
// tests left behind) and prints one line for each failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "datatypes/image.hpp"
#include "datatypes/none.hpp"
#include "datatypes/pair.hpp"
#include "fresh_child.hpp"
#include "runtime/entry.hpp"
#include "runtime/error_ids.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

using namespace zem;

namespace {

// --- the child side ------------------------------------------------------------------------------

using Pixels = std::vector<uint32_t>;

void fail(const std::string& what) { std::printf("%s\n", what.c_str()); }

std::string hex(const Pixels& p) {
    std::string s;
    char word[12];
    for (uint32_t v : p) std::snprintf(word, sizeof word, " %08X", v), s += word;
    return s;
}

// A new image (pushed) of the size holding the pixels.
Cell* image_of(int32_t w, int32_t h, const Pixels& pixels) {
    Cell* c = image::make_at(stack::push(&none_value), w, h, 0, nullptr);
    if (uint32_t* p = image::pixels(c, true)) std::copy(pixels.begin(), pixels.end(), p);
    return c;
}

// "WxH" and the pixels of an image, "none" for none.
std::string shown(const Cell* c) {
    if (type_of(*c) == TYPE_NONE) return "none";
    const int32_t w = image::width(c), h = image::height(c);
    const uint32_t* p = image::pixels(c, false);
    return std::to_string(w) + "x" + std::to_string(h) + (p ? hex(Pixels(p, p + size_t(w) * size_t(h))) : " -");
}

std::string shown(int32_t w, int32_t h, const Pixels& pixels) {
    return std::to_string(w) + "x" + std::to_string(h) + hex(pixels);
}

// The id of the error the body raised, "" when it raised none.
template <class F>
std::string raised(F&& body) {
    if (!test::raises(body)) return "";
    for (const ErrorIdName& e : error_id_names)
        if (e.id == runtime::raised.id) return e.name;
    return "?";
}

Cell pair_cell(int32_t x, int32_t y) { return Cell{TYPE_PAIR, 0, uint32_t(x), uint32_t(y)}; }
Cell point_cell(float x, float y) {
    Cell c{TYPE_POINT2D, 0, 0, 0};
    point::set(&c, 0, x);
    point::set(&c, 1, y);
    return c;
}

// 4 × 3 opaque pixels, each telling its column and row.
const Pixels SOURCE = {0xFF000000, 0xFF010000, 0xFF020000, 0xFF030000,  //
                       0xFF000100, 0xFF010100, 0xFF020100, 0xFF030100,  //
                       0xFF000200, 0xFF010200, 0xFF020200, 0xFF030200};

// The rectangle of SOURCE at (x, y), w × h.
Pixels part(int x, int y, int w, int h) {
    Pixels p;
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++) p.push_back(SOURCE[size_t(r) * 4 + size_t(c)]);
    return p;
}

void resized() {
    Cell* base = stack::top;
    // Translucent pixels keep their alpha; every new pixel takes the one under its centre.
    const uint32_t A = 0x10FF0000, B = 0xFF00FF00, C = 0x800000FF, D = 0x00FFFFFF;
    Cell* small = image_of(2, 2, {A, B, C, D});
    Cell* big = image_of(4, 3, SOURCE);
    Cell* empty = image::make_at(stack::push(&none_value), 0, 0, 0, nullptr);
    struct Case {
        const char* name;
        Cell* image;
        int32_t w, h;
        std::string want;
    } cases[] = {
        {"2x2 to 4x4", small, 4, 4, shown(4, 4, {A, A, B, B, A, A, B, B, C, C, D, D, C, C, D, D})},
        {"2x2 to 3x1", small, 3, 1, shown(3, 1, {C, D, D})},  // the centre row lies on the lower one
        {"4x3 to 2x2", big, 2, 2, shown(2, 2, {SOURCE[1], SOURCE[3], SOURCE[9], SOURCE[11]})},
        {"4x3 to itself", big, 4, 3, shown(4, 3, SOURCE)},
        {"to no width", big, 0, 3, "0x0 -"},
        {"to a negative height", big, 2, -1, "0x0 -"},
        {"an image without pixels", empty, 5, 5, "0x0 -"},
    };
    for (const Case& c : cases) {
        const std::string got = shown(image::push_resized(c.image, c.w, c.h));
        if (got != c.want) fail(std::string("resize ") + c.name + ": " + got + " want " + c.want);
    }
    const std::string e = raised([&] { image::push_resized(big, 65536, 1); });
    if (e != "invalid-arg") fail("resize to 65536 wide raised '" + e + "'");
    stack::top = base;
}

void transformed() {
    Cell* base = stack::top;
    Cell* src = image_of(4, 3, SOURCE);
    struct Case {
        const char* name;
        std::vector<Cell> points;
        std::vector<Cell> crop;  // empty for none
        std::string want;        // the image, then the sizes written back
    } cases[] = {
        {"no point", {}, {}, shown(4, 3, SOURCE) + " 4 3"},
        {"moved", {pair_cell(5, 7)}, {}, shown(4, 3, SOURCE) + " 4 3"},
        {"own corners as a box", {pair_cell(0, 0), pair_cell(4, 3)}, {}, shown(4, 3, SOURCE) + " 4 3"},
        {"own corners as a parallelogram", {pair_cell(0, 0), point_cell(4, 0), pair_cell(0, 3)}, {},
         shown(4, 3, SOURCE) + " 4 3"},
        {"own corners", {point_cell(0, 0), point_cell(4, 0), point_cell(4, 3), point_cell(0, 3)}, {},
         shown(4, 3, SOURCE) + " 4 3"},
        {"mirrored across", {pair_cell(4, 0), pair_cell(0, 3)}, {}, shown(4, 3, SOURCE) + " -4 3"},
        {"mirrored upright", {pair_cell(0, 3), pair_cell(4, 0)}, {}, shown(4, 3, SOURCE) + " 4 -3"},
        {"mirrored both ways", {pair_cell(4, 3), pair_cell(0, 0)}, {}, shown(4, 3, SOURCE) + " -4 -3"},
        {"cropped", {}, {pair_cell(1, 1), pair_cell(2, 2)}, shown(2, 2, part(1, 1, 2, 2)) + " 2 2"},
        {"crop from a negative offset", {}, {pair_cell(-1, 0), pair_cell(3, 5)}, shown(2, 3, part(0, 0, 2, 3)) + " 2 3"},
        {"crop past the corner", {pair_cell(9, 9)}, {pair_cell(3, 2), pair_cell(5, 5)}, shown(1, 1, part(3, 2, 1, 1)) + " 1 1"},
        {"crop outside", {}, {pair_cell(4, 0), pair_cell(2, 2)}, "none 0 0"},
        {"crop of no height", {}, {pair_cell(0, 0), pair_cell(2, 0)}, "none 0 0"},
        {"five points", {pair_cell(0, 0), pair_cell(4, 0), pair_cell(4, 3), pair_cell(0, 3), pair_cell(1, 1)}, {},
         "none 0 0"},
        {"crossed corners", {pair_cell(0, 0), pair_cell(4, 0), pair_cell(0, 3), pair_cell(4, 3)}, {}, "none 0 0"},
        {"collinear corners", {pair_cell(0, 0), pair_cell(4, 0), pair_cell(8, 0)}, {}, "none 0 0"},
    };
    for (const Case& c : cases) {
        Cell* result = stack::push(&none_value);
        int32_t w = 99, h = 99;
        image::transform(src, result, c.crop.empty() ? nullptr : c.crop.data(), c.points.data(),
                         int32_t(c.points.size()), &w, &h);
        const std::string got = shown(result) + " " + std::to_string(w) + " " + std::to_string(h);
        if (got != c.want) fail(std::string("transform ") + c.name + ": " + got + " want " + c.want);
    }

    // Twice the size: bilinear in between, the corner pixels exactly the source's.
    Cell* result = stack::push(&none_value);
    const Cell box[] = {pair_cell(10, 20), pair_cell(18, 26)};
    int32_t w = 0, h = 0;
    image::transform(src, result, nullptr, box, 2, &w, &h);
    const uint32_t* p = type_of(*result) == TYPE_IMAGE ? image::pixels(result, false) : nullptr;
    if (w != 8 || h != 6 || !p)
        fail("transform to twice the size: " + shown(result));
    else if (p[0] != SOURCE[0] || p[7] != SOURCE[3] || p[40] != SOURCE[8] || p[47] != SOURCE[11])
        fail("transform to twice the size: corners" + hex({p[0], p[7], p[40], p[47]}));

    // An image without pixels gives none, a point of another type is refused.
    for (const auto& [w0, h0] : {std::pair{0, 0}, {3, 0}, {0, 5}}) {
        Cell* empty = image::make_at(stack::push(&none_value), w0, h0, 0, nullptr);
        image::transform(empty, result, nullptr, nullptr, 0, &w, &h);
        if (type_of(*result) != TYPE_NONE || w || h) fail("transform of an image without pixels: " + shown(result));
    }
    const Cell wrong[] = {Cell{TYPE_INTEGER, 0, 5, 0}};
    std::string e = raised([&] { image::transform(src, result, nullptr, wrong, 1, &w, &h); });
    if (e != "invalid-arg") fail("transform with an integer point raised '" + e + "'");
    const Cell bad_crop[] = {pair_cell(0, 0), Cell{TYPE_INTEGER, 0, 5, 0}};
    e = raised([&] { image::transform(src, result, bad_crop, nullptr, 0, &w, &h); });
    if (e != "invalid-arg") fail("transform with an integer crop size raised '" + e + "'");
    stack::top = base;
}

void checks() {
    resized();
    transformed();
    std::fflush(stdout);
}

TEST(ImageTransform, ResizeAndQuadTransform) {
    const test::ChildOutcome o = test::run_fresh("ImageTransformFresh.Run", "ZEM_IMAGE_TRANSFORM_CHECK", "1");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
}

// The child side: runs only when run_fresh started this process.
TEST(ImageTransformFresh, Run) {
    if (!std::getenv("ZEM_IMAGE_TRANSFORM_CHECK")) GTEST_SKIP() << "runs only as the image checks' child process";
    std::fflush(stdout);
    char program[] = "zem";
    char* argv[] = {program, nullptr};
    runtime::entry(1, argv, checks);
}

}  // namespace
