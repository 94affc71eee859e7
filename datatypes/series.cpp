#include "datatypes/series.hpp"

#include <cstring>

namespace zem::series {

namespace {
Off end_of(const SeriesBuffer* b) { return b->head + b->size; }
}  // namespace

Cell* alloc_tail(const Cell* block) { return alloc_tail_buffer(*at<Off>(block->w2)); }

Cell* alloc_tail_buffer(Off buffer) {
    SeriesBuffer* b = at<SeriesBuffer>(buffer);
    if (b->tail >= end_of(b)) b = at<SeriesBuffer>(memory::expand_series(buffer, 0));
    Cell* c = at<Cell>(b->tail);
    c->header = TYPE_UNSET;
    b->tail += sizeof(Cell);
    return c;
}

Off reserve_tail(Off buffer, int64_t n) {
    SeriesBuffer* b = at<SeriesBuffer>(buffer);
    if (int64_t(b->tail) + n > int64_t(end_of(b))) {
        int64_t size = n > int64_t(b->size) ? 2 * n : 2 * int64_t(b->size);
        b = at<SeriesBuffer>(memory::expand_series(buffer, size));
    }
    Off old = b->tail;
    b->tail = static_cast<Off>(old + n);
    return old;
}

uint8_t* fill_dup(uint8_t* p, int64_t n, int64_t k) {
    if (n <= 0 || k <= 0) return p;
    const int64_t total = n * k;
    int64_t run = n;
    // Each copy doubles the filled prefix.
    while (total - run >= run) {
        std::memcpy(p + run, p, size_t(run));
        run *= 2;
    }
    std::memcpy(p + run, p, size_t(total - run));
    return p + total;
}

}  // namespace zem::series
