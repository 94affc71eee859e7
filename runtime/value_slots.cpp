#include "runtime/value_slots.hpp"

#include "runtime/memory.hpp"
#include "runtime/stack.hpp"

namespace zem::value_slots {

Cell block = {TYPE_BLOCK, 0, 0, 0};
int32_t free_head = -1;

namespace {

Cell* slots() { return at<Cell>(buffer_of(block.w2)->head); }

// Every cell from `from` to the end of the buffer becomes a free slot, chained in index order;
// the whole buffer counts as in use.
void chain_from(int32_t from) {
    SeriesBuffer* b = buffer_of(block.w2);
    int32_t n = int32_t(b->size / sizeof(Cell));
    Cell* c = slots();
    for (int32_t i = from; i < n; i++) c[i] = Cell{TYPE_INTEGER, 0, uint32_t(i + 1 < n ? i + 1 : -1), 0};
    free_head = from;
    b->tail = b->head + b->size;
}

}  // namespace

void init() {
    block = Cell{TYPE_BLOCK, 0, memory::alloc_cells(INITIAL_SLOTS), 0};
    chain_from(0);
}

int32_t store(const Cell* value) {
    // The value may lie in a buffer that the expansion moves: it waits on the data stack.
    Cell* safe = stack::push(value);
    if (free_head == -1) {
        int32_t n = int32_t(buffer_of(block.w2)->size / sizeof(Cell));
        memory::expand_series(*at<Off>(block.w2), 0);
        chain_from(n);
    }
    int32_t index = free_head;
    Cell* slot = slots() + index;
    free_head = int32_t(slot->w2);
    *slot = *safe;
    stack::pop(1);
    return index + 1;
}

Cell* get(int32_t handle) { return slots() + (handle - 1); }

void release(int32_t handle) {
    if (handle == 0) return;
    slots()[handle - 1] = Cell{TYPE_INTEGER, 0, uint32_t(free_head), 0};
    free_head = handle - 1;
}

}  // namespace zem::value_slots
