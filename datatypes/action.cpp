#include "datatypes/action.hpp"

#include "datatypes/native.hpp"
#include "datatypes/string.hpp"
#include "runtime/datatype_registry.hpp"

namespace zem::action {

Cell* make(Cell* proto, Cell* spec, int32_t type) { return native::make(proto, spec, type); }

int32_t form(Cell*, Cell* buffer, Cell*, int32_t budget) {
    string::append_cstring_part(buffer, "?action?", 8);
    return budget - 8;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    string::append_cstring_part(buffer, "make action! [", 14);
    budget = native::mold_spec(value, buffer, only, all, flat, part, budget - 14, indent);
    string::append_cstring_part(buffer, "]", 1);
    return budget - 1;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    return native::compare_entries(value1, value2, op);
}

void init() {
    datatype::register_(TYPE_ACTION, TYPE_NATIVE, "action!",
                        Actions{.make = make,
                                .reflect = INHERIT,
                                .form = form,
                                .mold = mold,
                                .compare = compare});
}

}  // namespace zem::action
