#include "datatypes/datatype.hpp"

#include "datatypes/series.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/stack.hpp"

namespace zem::datatype {

Cell* push(uint32_t type) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_DATATYPE, type, 0, 0};
    return c;
}

Cell* make_at_tail(const Cell* block, uint32_t type) {
    Cell* c = series::alloc_tail(block);
    *c = Cell{TYPE_DATATYPE, type, 0, 0};
    return c;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    switch (op) {
        case 0:   // equal?
        case 1:   // not-equal?
        case 2:   // strict-equal?
        case 9:   // same?
        case 12:  // key equality
            return type_of(*value2) == TYPE_DATATYPE && value2->w1 == value1->w1 ? 0 : 1;
        default:
            return -2;  // datatypes have no order
    }
}

void init() { register_(TYPE_DATATYPE, 0, "datatype!", Actions{.compare = compare}); }

}  // namespace zem::datatype
