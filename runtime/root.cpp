/*
 * Sets up one fixed series of cells and hands out its slots in order by moving the tail; init must
 * run before the other calls that read the buffer.
 */
#include "runtime/root.hpp"

#include "runtime/fire.hpp"

namespace zem::root {

Cell block{TYPE_NONE, 0, 0, 0};
Cell* base = nullptr;

// For example, 1000 expected cells give 1000 + 250 + 1024 = 2274.
uint32_t capacity_for(uint32_t expected) { return expected + expected / 4 + 1024; }

void init(uint32_t expected) {
    Off node = memory::alloc_fixed_series(capacity_for(expected), sizeof(Cell), 0);
    block = Cell{TYPE_BLOCK, 0, node, 0};
    base = at<Cell>(buffer_of(node)->head);
}

uint32_t capacity() { return buffer_of(block.w2)->size / sizeof(Cell); }

uint32_t length() {
    const SeriesBuffer* b = buffer_of(block.w2);
    return (b->tail - b->head) / sizeof(Cell);
}

Cell* append() {
    SeriesBuffer* b = buffer_of(block.w2);
    if (b->tail + sizeof(Cell) > b->head + b->size) {
        Cell limit{TYPE_INTEGER, 0, capacity(), 0};
        fire(ErrorId::internal_limit_hit, &limit);
    }
    // Only the header is set; the caller fills the rest.
    Cell* c = at<Cell>(b->tail);
    c->header = TYPE_UNSET;
    b->tail += sizeof(Cell);
    return c;
}

}  // namespace zem::root
