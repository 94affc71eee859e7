#include "datatypes/datatype.hpp"

#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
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

// The name without its "!": "block".
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    const NameEntry& entry = names[value->w1];
    string::append_cstring_part(buffer, entry.name, entry.length);
    return budget - int32_t(entry.length);
}

// The full name, "block!", or "#(block!)" with all.
int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell*, int32_t budget, int32_t) {
    const NameEntry& entry = names[value->w1];
    if (all) string::append_cstring_part(buffer, "#(", 2);
    string::append_cstring_part(buffer, entry.name, entry.length + 1);
    if (all) string::append_cstring_part(buffer, ")", 1);
    return budget - int32_t(entry.length + 1) - (all ? 3 : 0);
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

void init() {
    register_(TYPE_DATATYPE, 0, "datatype!", Actions{.form = form, .mold = mold, .compare = compare});
}

}  // namespace zem::datatype
