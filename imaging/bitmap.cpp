/*
 * Keeps pixel buffers as external resources, reached by a table index together with a generation
 * number. Creating a bitmap allocates the record and its pixels and stores them under the
 * registered kind, so init must come first. Lookups check both numbers, and the release callback
 * frees the memory.
 */
#include "imaging/bitmap.hpp"

#include <algorithm>

#include "runtime/collector.hpp"
#include "runtime/externals.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"

namespace zem::imaging {

namespace {

int32_t kind = 0;
uint32_t next_generation = 1;

// Bitmaps larger than this are refused before any memory is asked for.
constexpr uint64_t MAX_BYTES = 0x7FFFFFFF;

void release(void* resource) {
    auto* b = static_cast<Bitmap*>(resource);
    if (!b) return;
    // The pixels go first, since their pointer lives in the record.
    runtime::free(b->pixels);
    runtime::free(b);
}

}  // namespace

void init() {
    // A repeated call keeps the kind already registered.
    if (!kind) kind = externals::register_kind("image", release);
}

int32_t make(int32_t width, int32_t height, uint32_t fill, uint32_t* generation) {
    const uint64_t count = uint64_t(width) * uint64_t(height);
    if (count * 4 > MAX_BYTES) fire(ErrorId::internal_no_memory);
    auto* b = static_cast<Bitmap*>(runtime::alloc(sizeof(Bitmap)));
    b->width = width;
    b->height = height;
    b->generation = next_generation++;
    b->modified = false;
    // An image without pixels still gets 4 bytes, so the request is never for zero.
    b->pixels = static_cast<uint32_t*>(runtime::alloc(std::max<size_t>(size_t(count) * 4, 4)));
    std::fill_n(b->pixels, size_t(count), fill);
    *generation = b->generation;
    // Pixels count towards the collection pace like series bytes, or unreachable images would
    // pile up between collections.
    collector::allocated += count * 4;
    return externals::store(b, kind);
}

Bitmap* find(int32_t index, uint32_t generation) {
    if (index < 0 || index >= externals::table.capacity) return nullptr;
    const externals::Record& r = externals::table.records[index];
    if (r.kind & externals::RECORD_FREE) return nullptr;
    if (int32_t(r.kind & externals::RECORD_KIND_MASK) != kind) return nullptr;
    auto* b = static_cast<Bitmap*>(r.resource);
    // A slot can be reused for a newer bitmap; the generation tells a stale index from a current
    // one.
    return b && b->generation == generation ? b : nullptr;
}

void mark(int32_t index) {
    if (index >= 0 && index < externals::table.capacity) externals::mark(index, nullptr);
}

}  // namespace zem::imaging
