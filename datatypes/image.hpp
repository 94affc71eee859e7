// image!: a series of pixels over an in-memory bitmap (imaging/bitmap.hpp).
//
// Cell: word 1 the head index (a pixel position, 0 = top-left, row by row); word 2 the node of a
// small record holding the bitmap's external-table index and generation, 0 for an image without
// pixels; word 3 the size word, height << 16 | width. Pixels are 0xAARRGGBB words; every value the
// language sees carries alpha inverted, as transparency T = 255 - A.
//
// Image arguments must be cells that stay put (data stack, Rooted, root block).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::image {

inline int32_t width(const Cell* c) { return int32_t(c->w3 & 0xFFFF); }
inline int32_t height(const Cell* c) { return int32_t(c->w3 >> 16); }

// The cell becomes an image of the size over a new bitmap filled with the pixel word; sizes of
// 65536 and above raise script invalid-arg (the size, from `spec`).
Cell* make_at(Cell* cell, int32_t w, int32_t h, uint32_t fill, const Cell* spec);
// Whether the leading bytes name an image file format this system knows.
bool known_format(const uint8_t* bytes, uint32_t n);
// The image decoded from the binary, or none when the bytes are no known image file; bytes that
// are known but cannot be decoded raise access bad-media. Pushes its answer.
Cell* decode_binary(Cell* binary);
// The cell becomes the image decoded from the file; a file that cannot be read or decoded raises
// access cannot-open with the file.
Cell* load_file(Cell* cell, Cell* file);
// decode_binary for a binary!, load_file into a new data-stack cell for anything else. Pushes
// its answer.
Cell* decode(Cell* data);
// A new binary! (pushed) of the image encoded in a file format (0 BMP, 1 PNG, 2 GIF, 3 JPEG,
// 4 TIFF); an image of zero width or height raises access bad-media.
Cell* encode(Cell* image, int32_t format);
// The image's pixel words (rows packed), null for an image without pixels; `write` marks the
// bitmap as changed. Bitmaps do not move, but only a reachable image keeps its bitmap alive.
uint32_t* pixels(const Cell* image, bool write);
// A new binary! of all pixels: mode 0 one byte 255 - A each, 1 R G B, 2 the raw pixel words.
Cell* extract_data(Cell* image, int32_t mode);
// Writes a whole plane from a binary!, tuple! or integer! (script invalid-arg otherwise).
Cell* set_data(Cell* image, Cell* value, int32_t mode);

// A new image (pushed) of the image's pixels scaled to width × height, each new pixel taking the
// one under its centre. An image without pixels, or a side below 1, gives an image without
// pixels; a side of 65536 or more raises script invalid-arg (the size as a pair).
Cell* push_resized(Cell* image, int32_t width, int32_t height);

// The quad transform. The image's pixels, cut first to `crop` when it is given (two cells: the
// offset pair and the size pair, clipped to the image), are resampled into the quadrilateral that
// `count` points give (pair! or point2D! cells, read before anything is allocated):
//   0  the source's own corners from (0, 0);  1  moved to start at the point;
//   2  top-left and bottom-right;  3  top-left, top-right and bottom-left (a parallelogram);
//   4  top-left, top-right, bottom-right and bottom-left.
// A top-right corner left of the top-left, or a bottom-right above the top-right, mirrors the
// corners back: the pixels come out unmirrored and the width (height) written back is negated.
// The result cell becomes the new image, or none (no pixels, an empty crop, more than four
// points, corners the resampling refuses: crossed, collinear, too far apart), with sizes 0.
// Points or crop cells of another type raise script invalid-arg (the value).
Cell* transform(Cell* image, Cell* result, const Cell* crop, const Cell* points, int32_t count,
                int32_t* width_out, int32_t* height_out);

// The foreach step over an image: sets the block's words 1..n to the pixels from the head on,
// none past the last pixel. The head is left where it is.
void foreach_next(const Cell* words, const Cell* image, int32_t n);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

// Registers the bitmap kind and image! (after point3D!).
void init();

}  // namespace zem::image
