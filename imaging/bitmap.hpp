// In-memory bitmaps behind image! values: width × height 32-bit pixels, rows packed, each pixel
// a 0xAARRGGBB word (A 255 opaque). A bitmap lives on the tracked heap and is registered in the
// external-resource table; the first collection that finds it unmarked releases it.
#pragma once
#include <cstdint>

namespace zem::imaging {

// Width and height stay below this (the size word of an image! holds 16 bits each).
constexpr int32_t MAX_SIDE = 65536;

struct Bitmap {
    int32_t width;
    int32_t height;
    uint32_t generation;  // matches the record node's copy while the bitmap is alive
    bool modified;
    uint32_t* pixels;  // width × height words
};

// Registers the bitmap kind with the external-resource table (start-up).
void init();
// A new bitmap of the size, every pixel `fill`, registered; answers its record index. Sizes must
// be in range (checked by the caller); a pixel count beyond a buffer raises internal no-memory.
// The bitmap's generation goes to *generation.
int32_t make(int32_t width, int32_t height, uint32_t fill, uint32_t* generation);
// The bitmap of a record index and generation, or null when the record no longer holds it.
Bitmap* find(int32_t index, uint32_t generation);
// Marks a record as in use for the current collection.
void mark(int32_t index);

}  // namespace zem::imaging
