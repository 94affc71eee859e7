// Transformations of raw pixel buffers (0xAARRGGBB words, rows packed) and the 2-D vector
// arithmetic around them: the pieces an image transformation is built from.
#pragma once
#include <cstdint>

namespace zem {

namespace vector2d {

struct Vector {
    double x, y;
};

void from_points(Vector& v, float x1, float y1, float x2, float y2);
void set(Vector& v, float x, float y);
double cross(const Vector& a, const Vector& b);
double dot(const Vector& a, const Vector& b);
double length(const Vector& v);
void normalize(Vector& v);
// Turns the vector by whole degrees, counter-clockwise in a y-up frame.
void rotate(Vector& v, int degrees);
// Which side of the line through q and r the point p lies on.
bool left_of(const Vector& p, const Vector& q, const Vector& r);
bool right_of(const Vector& p, const Vector& q, const Vector& r);
double distance_to_line(const Vector& p, const Vector& q, const Vector& r);

}  // namespace vector2d

namespace image {

// Corner points receiving the source's top-left, top-right, bottom-right and bottom-left corners.
struct Quad {
    float x[4];
    float y[4];
};

// Warps the W × H source into the convex quadrilateral with alpha-weighted bilinear sampling.
// Answers a tracked-heap buffer of *out_w × *out_h pixels placed at (*out_x, *out_y), to be
// released with runtime::free, or null (degenerate or non-convex corners, empty or too large).
uint32_t* resample_quad(const uint32_t* src, int32_t w, int32_t h, const Quad& quad, int32_t* out_x,
                        int32_t* out_y, int32_t* out_w, int32_t* out_h);
// Copies the rectangle, clipped to the source, into `dst` with rows packed at the clipped width.
// Answers false when (x, y) lies outside the source.
bool copy_pixel_rect(const uint32_t* src, int32_t sw, int32_t sh, int32_t x, int32_t y, int32_t w,
                     int32_t h, uint32_t* dst);
void mirror_x(Quad& quad, float centre);
void mirror_y(Quad& quad, float centre);
// The warp onto an axis-aligned new size; null unless it comes out exactly that size.
uint32_t* resize_pixels(const uint32_t* src, int32_t w, int32_t h, int32_t new_w, int32_t new_h);
// Rows of Y0 U Y1 V groups into opaque pixels.
void yuy2_to_argb(int32_t width, int32_t height, const uint8_t* src, uint32_t* dst);

}  // namespace image

}  // namespace zem
