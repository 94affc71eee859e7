/*
 * Checks pixel routines on small ARGB buffers: warping an image onto four corners, resizing,
 * copying a rectangle, mirroring corners and converting YUY2, followed by the 2D vector helpers. A
 * warp returns a new buffer and reports its position and size through four output arguments, or
 * returns null for unusable corners. The tests release successful results with runtime::free.
 * Random pixels come from fixed seeds, so a failure repeats exactly.
 */
#include "imaging/pixel_transform.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/heap.hpp"

using namespace zem;

namespace {

// The mask is ORed into every pixel: 0xFF000000 makes the noise opaque, while 0 leaves alpha
// random as well.
std::vector<uint32_t> noise(size_t n, uint32_t seed, uint32_t alpha_mask) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> v(n);
    for (uint32_t& p : v) p = rng() | alpha_mask;
    return v;
}

TEST(PixelTransform, WarpOntoTheSourceCornersKeepsEveryPixel) {
    const int w = 13, h = 7;
    const std::vector<uint32_t> src = noise(w * h, 1, 0xFF000000u);
    // The four x values come first, then the four y values, going round from (0, 0) through (w, 0)
    // and (w, h) to (0, h).
    const image::Quad same{{0, w, w, 0}, {0, 0, h, h}};
    // The starting values are all wrong answers, so an output that is left unwritten fails the
    // comparison below.
    int32_t x = -1, y = -1, ow = 0, oh = 0;
    uint32_t* out = image::resample_quad(src.data(), w, h, same, &x, &y, &ow, &oh);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ((std::vector<int32_t>{x, y, ow, oh}), (std::vector<int32_t>{0, 0, w, h}));
    EXPECT_EQ(std::vector<uint32_t>(out, out + w * h), src);
    runtime::free(out);
    // Doubling the size through the warp: every source pixel covers a 2 × 2 block's centre region.
    uint32_t* big = image::resize_pixels(src.data(), w, h, 2 * w, 2 * h);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big[0], src[0]);
    // The last pixel of the 26 x 14 result: 13 * 26 + 25 = 363.
    EXPECT_EQ(big[size_t(2 * h - 1) * 2 * w + 2 * w - 1], src[w * h - 1]);
    runtime::free(big);
}

TEST(PixelTransform, DegenerateCornersAnswerNull) {
    const std::vector<uint32_t> src(4, 0xFFFFFFFFu);
    int32_t x, y, w, h;
    const image::Quad cases[] = {
        {{0, 4, 0, 0}, {0, 0, 4, 4}},      // P2 inside the triangle: not convex
        {{0, 2, 4, 6}, {0, 2, 4, 6}},      // collinear
        {{0, 0.5f, 0.5f, 0}, {0, 0, 0.5f, 0.5f}},  // smaller than a pixel
        {{0, 4, 0, 4}, {0, 0, 4, 4}},      // crossed
    };
    for (const image::Quad& q : cases) EXPECT_EQ(image::resample_quad(src.data(), 2, 2, q, &x, &y, &w, &h), nullptr);
}

TEST(PixelTransform, TransparentNeighbourhoodsStayTransparent) {
    // The colours differ but alpha is zero throughout, so any colour leaking into the result would
    // show.
    std::vector<uint32_t> src = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00FFFFFFu};
    const image::Quad q{{0, 4, 4, 0}, {0, 0, 4, 4}};
    int32_t x, y, w, h;
    uint32_t* out = image::resample_quad(src.data(), 2, 2, q, &x, &y, &w, &h);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], 0u) << i;
    runtime::free(out);
    // Half-transparent neighbours do not darken the colour of the opaque one.
    src = {0xFFFF0000u, 0x00000000u, 0xFFFF0000u, 0x00000000u};
    out = image::resample_quad(src.data(), 2, 2, q, &x, &y, &w, &h);
    ASSERT_NE(out, nullptr);
    // Column 0 samples just left of the first source column: it takes that column alone.
    EXPECT_EQ(out[0], 0xFFFF0000u);
    // Output column 1 has its centre at 1.5 / 2 - 0.5 = 0.25 in source columns, so alpha is 0.75 *
    // 255, or 0xBF. Red stays at 0xFF because colour is weighted by alpha.
    EXPECT_EQ(out[1], 0xBFFF0000u);  // a quarter of the way to the transparent column
    EXPECT_EQ(out[2], 0x40FF0000u);  // three quarters of the way
    runtime::free(out);
}

TEST(PixelTransform, CopyRectMirrorAndYuy2) {
    const std::vector<uint32_t> src = noise(6 * 4, 2, 0);
    // The filler 7 shows whether the copy writes past the clipped rectangle.
    std::vector<uint32_t> dst(20, 7);
    // Five columns are asked for from x = 4 in a width of 6, so two remain. Rows are packed at the
    // clipped width: source indexes 10 and 11, then 16 and 17.
    EXPECT_TRUE(image::copy_pixel_rect(src.data(), 6, 4, 4, 1, 5, 2, dst.data()));
    EXPECT_EQ(std::vector<uint32_t>(dst.begin(), dst.begin() + 5),
              (std::vector<uint32_t>{src[10], src[11], src[16], src[17], 7}));
    // A start equal to the width is already outside, and a negative start is refused rather than
    // clipped.
    EXPECT_FALSE(image::copy_pixel_rect(src.data(), 6, 4, 6, 0, 1, 1, dst.data()));
    EXPECT_FALSE(image::copy_pixel_rect(src.data(), 6, 4, 0, -1, 1, 1, dst.data()));

    image::Quad q{{1, 2, 3, 4}, {5, 6, 7, 8}};
    // Mirroring gives 2 * 2.5 - x, so 1 becomes 4 and 4 becomes 1; about 0 it just changes the
    // sign.
    image::mirror_x(q, 2.5f);
    image::mirror_y(q, 0);
    EXPECT_EQ((std::vector<float>{q.x[0], q.x[3], q.y[0], q.y[3]}), (std::vector<float>{4, 1, -5, -8}));

    // Neutral chroma gives grey; strong V makes red (the low byte) clamp.
    const uint8_t yuy2[8] = {10, 128, 200, 128, 100, 128, 100, 255};
    uint32_t px[4];
    image::yuy2_to_argb(4, 1, yuy2, px);
    EXPECT_EQ(px[0], 0xFF0A0A0Au);
    EXPECT_EQ(px[1], 0xFFC8C8C8u);
    EXPECT_EQ(px[2] & 0xFF, 255u);
    // The blue byte depends on U, which is neutral here, so it keeps the luma of 100.
    EXPECT_EQ(px[2] >> 16 & 0xFF, 100u);
}

TEST(Vector2d, Arithmetic) {
    vector2d::Vector a, b;
    // The vector runs from the first point to the second: (4 - 1, 1 - 1) = (3, 0).
    vector2d::from_points(a, 1, 1, 4, 1);
    vector2d::set(b, 0, 2);
    EXPECT_EQ(vector2d::cross(a, b), 6);
    EXPECT_EQ(vector2d::dot(a, b), 0);
    EXPECT_EQ(vector2d::length(a), 3);
    // The angle is in degrees, and the quarter turn takes (3, 0) to (0, 3) within rounding.
    vector2d::rotate(a, 90);
    EXPECT_NEAR(a.x, 0, 1e-9);
    EXPECT_NEAR(a.y, 3, 1e-9);
    vector2d::normalize(a);
    EXPECT_NEAR(a.y, 1, 1e-9);
    const vector2d::Vector p{1, 5}, q{0, 0}, r{4, 0};
    // Demands that the two tests disagree for a point off the line, without fixing which side
    // counts as left.
    EXPECT_TRUE(vector2d::left_of(p, q, r) != vector2d::right_of(p, q, r));
    EXPECT_DOUBLE_EQ(vector2d::distance_to_line(p, q, r), 5);
}

}  // namespace
