#include "datatypes/block.hpp"

#include "runtime/datatype_registry.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"

namespace zem::block {

namespace {
constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

// The block's cells are re-read through its node after every comparison: a compare action may
// allocate and move the buffer.
Cell* cell_at(Off node, uint32_t index) {
    return at<Cell>(buffer_of(node)->head) + index;
}
uint32_t length_of(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return (b->tail - b->head) / sizeof(Cell);
}

bool equal(Cell* key, Cell* value) {
    if (type_of(*key) != type_of(*value)) return false;
    act::Compare compare = datatype::actions[type_of(*key)].compare;
    return compare && compare(key, value, 0) == 0;
}

Cell* answer(bool push, const Cell* value) {
    return push ? stack::push(value) : stack::set_last(value);
}
}  // namespace

Cell* select_key(bool push, bool skip_to_block) {
    Cell* key = stack::arguments;
    const Off node = key[1].w2;
    const uint32_t head = key[1].w1;
    const uint32_t step = push ? 1 : 2;
    if (type_of(*key) != TYPE_BLOCK) {
        for (uint32_t i = head; i < length_of(node); i += step) {
            if (!equal(key, cell_at(node, i))) continue;
            const uint32_t n = length_of(node);
            if (skip_to_block) {
                for (uint32_t j = i + 1; j < n; ++j)
                    if (type_of(*cell_at(node, j)) == TYPE_BLOCK) return answer(push, cell_at(node, j));
                break;  // no block follows: nothing to evaluate
            }
            return answer(push, cell_at(node, i + 1 < n ? i + 1 : i));
        }
    }
    return answer(push, &NONE);
}

}  // namespace zem::block
