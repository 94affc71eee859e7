/*
 * Warps, crops, mirrors, resizes and colour-converts raw pixel buffers, on top of a few 2-D vector
 * helpers in double precision. The central routine is resample_quad: it walks the target rectangle
 * and maps each pixel centre back into the source, using cross products to express points in the
 * basis of the quadrilateral's edges. resize_pixels is the same warp with a rectangular quad,
 * while mirror_x and mirror_y only move corners and take effect when the quad is resampled. No
 * state is kept between calls.
 */
#include "imaging/pixel_transform.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "imaging/bitmap.hpp"
#include "runtime/heap.hpp"

namespace zem {

namespace vector2d {

void from_points(Vector& v, float x1, float y1, float x2, float y2) { v = {double(x2) - x1, double(y2) - y1}; }
void set(Vector& v, float x, float y) { v = {x, y}; }
double cross(const Vector& a, const Vector& b) { return a.x * b.y - a.y * b.x; }
double dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y; }
double length(const Vector& v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Divides by the length, so the vector must not be zero: with length 0 both components become NaN,
// which distance_to_line would pass on when q and r coincide.
void normalize(Vector& v) {
    const double l = length(v);
    v.x /= l;
    v.y /= l;
}

void rotate(Vector& v, int degrees) {
    const double t = degrees * 3.14159265359 / 180;
    // The new x is held back because the next line still needs the old one; a quarter turn takes
    // (1, 0) to about (0, 1).
    const double x = v.x * std::cos(t) - v.y * std::sin(t);
    v.y = v.x * std::sin(t) + v.y * std::cos(t);
    v.x = x;
}

namespace {
Vector minus(const Vector& a, const Vector& b) { return {a.x - b.x, a.y - b.y}; }
}  // namespace

bool left_of(const Vector& p, const Vector& q, const Vector& r) { return cross(minus(p, q), minus(r, q)) < 0; }
bool right_of(const Vector& p, const Vector& q, const Vector& r) { return cross(minus(p, q), minus(r, q)) > 0; }

double distance_to_line(const Vector& p, const Vector& q, const Vector& r) {
    Vector d = minus(r, q);
    normalize(d);
    return std::fabs(cross(minus(p, q), d));
}

}  // namespace vector2d

namespace image {

namespace {

// Output buffers above this many pixels are refused rather than asked of the heap.
constexpr int64_t MAX_OUTPUT_PIXELS = int64_t(1) << 28;

}  // namespace

uint32_t* resample_quad(const uint32_t* src, int32_t w, int32_t h, const Quad& q, int32_t* out_x,
                        int32_t* out_y, int32_t* out_w, int32_t* out_h) {
    if (w < 1 || h < 1) return nullptr;
    float min_x = FLT_MAX, min_y = FLT_MAX, max_x = -FLT_MAX, max_y = -FLT_MAX;
    for (int i = 0; i < 4; i++) {
        min_x = std::min(min_x, q.x[i]), max_x = std::max(max_x, q.x[i]);
        min_y = std::min(min_y, q.y[i]), max_y = std::max(max_y, q.y[i]);
    }
    const double fw = std::trunc(double(max_x) - min_x), fh = std::trunc(double(max_y) - min_y);
    // Corners far apart (or not numbers) would make a buffer no one can hold.
    if (!(fw >= 1 && fh >= 1) || fw >= imaging::MAX_SIDE || fh >= imaging::MAX_SIDE) return nullptr;
    // Keeps the int32_t casts of the corner below in range; the negated comparison also turns away
    // NaN.
    if (!(std::fabs(min_x) < 2e9f && std::fabs(min_y) < 2e9f)) return nullptr;
    const int32_t ow = int32_t(fw), oh = int32_t(fh);
    if (int64_t(ow) * oh > MAX_OUTPUT_PIXELS) return nullptr;
    const int32_t ox = int32_t(min_x), oy = int32_t(min_y);
    *out_x = ox, *out_y = oy, *out_w = ow, *out_h = oh;

    const vector2d::Vector a{double(q.x[1]) - q.x[0], double(q.y[1]) - q.y[0]};
    const vector2d::Vector b{double(q.x[3]) - q.x[0], double(q.y[3]) - q.y[0]};
    const double d = vector2d::cross(a, b);
    if (d == 0) return nullptr;
    const vector2d::Vector c{double(q.x[2]) - q.x[0], double(q.y[2]) - q.y[0]};
    // P2 in the basis (a, b); a convex quadrilateral has s > 0, t > 0 and s + t > 1.
    const double s = vector2d::cross(c, b) / d, t = vector2d::cross(a, c) / d;
    if (!(s > 0 && t > 0 && s + t > 1)) return nullptr;
    const double k = s + t - 1;

    auto* out = static_cast<uint32_t*>(runtime::alloc_zeroed(size_t(ow) * size_t(oh) * 4));
    for (int32_t j = 0; j < oh; j++) {
        for (int32_t i = 0; i < ow; i++) {
            const float px = float(i + ox) + 0.5f, py = float(j + oy) + 0.5f;
            const vector2d::Vector dp{double(px) - q.x[0], double(py) - q.y[0]};
            const double u = vector2d::cross(dp, b) / d, v = vector2d::cross(a, dp) / d;
            // Inverse of the projective map that takes the unit square to the quad. Check at
            // corner 2, where u = s and v = t: qq = s * t * k, so uu and vv both come out as 1.
            // For a parallelogram s = t = k = 1, qq is 1, and uu and vv are simply u and v.
            const double qq = s * t - u * t * (1 - t) - v * s * (1 - s);
            if (!(qq > 0)) continue;
            const double uu = u * k * t / qq, vv = v * k * s / qq;
            if (uu < 0 || uu > 1 || vv < 0 || vv > 1) continue;
            const float sx = float(w) * float(uu) - 0.5f, sy = float(h) * float(vv) - 0.5f;
            // The cast cuts toward zero, so a sample up to half a pixel outside the left or top
            // edge lands on pixel 0, and the max below keeps its fraction from going negative.
            const int32_t ix = int32_t(sx), iy = int32_t(sy);
            if (ix < 0 || ix >= w || iy < 0 || iy >= h) continue;
            const int32_t ix1 = ix + 1 < w ? ix + 1 : ix, iy1 = iy + 1 < h ? iy + 1 : iy;
            const float fx = std::max(0.0f, sx - float(ix)), fy = std::max(0.0f, sy - float(iy));
            const uint32_t pixels[4] = {src[size_t(iy) * w + ix], src[size_t(iy) * w + ix1], src[size_t(iy1) * w + ix],
                                        src[size_t(iy1) * w + ix1]};
            const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            float alpha = 0, colour[3] = {0, 0, 0};
            for (int n = 0; n < 4; n++) {
                // Colours are weighted by alpha as well as by area, so a transparent neighbour
                // adds nothing to the colour; the sum is divided by the total alpha afterwards to
                // return to straight alpha.
                const float wa = weights[n] * float(pixels[n] >> 24);
                alpha += wa;
                for (int ch = 0; ch < 3; ch++) colour[ch] += wa * float(pixels[n] >> (8 * ch) & 255);
            }
            if (alpha > 0)
                for (float& ch : colour) ch /= alpha;
            uint32_t p = uint32_t(alpha + 0.5f) << 24;
            for (int ch = 0; ch < 3; ch++) p |= uint32_t(colour[ch] + 0.5f) << (8 * ch);
            out[size_t(j) * ow + i] = p;
        }
    }
    return out;
}

bool copy_pixel_rect(const uint32_t* src, int32_t sw, int32_t sh, int32_t x, int32_t y, int32_t w,
                     int32_t h, uint32_t* dst) {
    if (x < 0 || y < 0 || x >= sw || y >= sh) return false;
    w = std::min(w, sw - x);
    h = std::min(h, sh - y);
    for (int32_t row = 0; row < h; row++)
        std::copy_n(src + size_t(y + row) * sw + x, std::max(w, 0), dst + size_t(row) * std::max(w, 0));
    return true;
}

void mirror_x(Quad& q, float c) {
    // The corner order is kept while the positions flip, so the source comes out mirrored: with c
    // = 50, a corner at 10 moves to 90.
    for (float& v : q.x) v = 2 * c - v;
}

void mirror_y(Quad& q, float c) {
    for (float& v : q.y) v = 2 * c - v;
}

uint32_t* resize_pixels(const uint32_t* src, int32_t w, int32_t h, int32_t new_w, int32_t new_h) {
    const Quad q{{0, float(new_w), float(new_w), 0}, {0, 0, float(new_h), float(new_h)}};
    int32_t ox, oy, ow, oh;
    uint32_t* out = resample_quad(src, w, h, q, &ox, &oy, &ow, &oh);
    // The size has been through float, which holds every integer only up to 2^24; a buffer of
    // another size is released rather than returned.
    if (out && (ow != new_w || oh != new_h)) {
        runtime::free(out);
        return nullptr;
    }
    return out;
}

void yuy2_to_argb(int32_t width, int32_t height, const uint8_t* src, uint32_t* dst) {
    auto clamp = [](int v) { return uint32_t(std::clamp(v, 0, 255)); };
    for (int32_t y = 0; y < height; y++) {
        // Pixels come in pairs sharing U and V; an odd last pixel has no group and stays as it is.
        for (int32_t x = 0; x + 1 < width; x += 2) {
            const uint8_t* g = src + (size_t(y) * size_t(width) + size_t(x)) * 2;
            // Chroma is centred on 128 and scaled in 1/65536 units: a byte of 228 gives v = 100,
            // and 100 * 91881 >> 16 = 140 is added to the luma.
            const int u = g[1] - 128, v = g[3] - 128;
            for (int k = 0; k < 2; k++) {
                const int yy = g[2 * k];
                const uint32_t c1 = clamp(yy + ((v * 91881) >> 16));
                const uint32_t c2 = clamp(yy - ((v * 46792) >> 16) - ((u * 21889) >> 16));
                const uint32_t c3 = clamp(yy + ((u * 116129) >> 16));
                dst[size_t(y) * width + x + k] = 0xFF000000u | c3 << 16 | c2 << 8 | c1;
            }
        }
    }
}

}  // namespace image

}  // namespace zem
