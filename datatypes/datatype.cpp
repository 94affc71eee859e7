#include "datatypes/datatype.hpp"

#include <string_view>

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

namespace {
// The type's name with its "!", also for a type not registered yet (its word already names it).
std::string_view name_of(const Cell* value) {
    const uint32_t t = value->w1;
    if (t < REGISTRY_ROWS && names[t].name) return {names[t].name, names[t].length + 1};
    return t < TYPE_TOTAL ? TYPE_NAMES[t] : "datatype!";
}
}  // namespace

// The name without its "!": "block".
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    const std::string_view name = name_of(value);
    string::append_cstring_part(buffer, name.data(), uint32_t(name.size() - 1));
    return budget - int32_t(name.size() - 1);
}

// The full name, "block!", or "#(block!)" with all.
int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell*, int32_t budget, int32_t) {
    const std::string_view name = name_of(value);
    if (all) string::append_cstring_part(buffer, "#(", 2);
    string::append_cstring_part(buffer, name.data(), uint32_t(name.size()));
    if (all) string::append_cstring_part(buffer, ")", 1);
    return budget - int32_t(name.size()) - (all ? 3 : 0);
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
