/*
 * Supplies the cells and actions of a type whose values carry no data, so only the header matters.
 * Making one ignores its arguments, forming one writes nothing, and two of them are equal under
 * the equality and sorting codes that compare accepts.
 */
#include "datatypes/unset.hpp"

#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/stack.hpp"

namespace zem {

Cell unset_value{TYPE_UNSET, 0, 0, 0};

namespace unset {

// Only the header is written: the payload of an unset! cell means nothing.
Cell* set_result() {
    stack::arguments->header = TYPE_UNSET;
    return stack::arguments;
}

Cell* push() {
    Cell* c = stack::push_reserve();
    c->header = TYPE_UNSET;
    return c;
}

Cell* make_in(const Cell* block) { return series::alloc_tail(block); }

// Pushes a fresh cell and leaves proto and spec alone; the to action uses it as well.
Cell* make(Cell* proto, Cell* spec, int32_t type) { return push(); }

// Adds no text, so the budget comes back unchanged.
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) { return budget; }

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    // Each branch subtracts the exact length of its text: 8 for the bracketed form, 5 for the bare
    // word.
    if (all) {
        string::append_cstring(buffer, "#(unset)");
        return budget - 8;
    }
    string::append_cstring(buffer, "unset");
    return budget - 5;
}

// With no payload to compare, the type check settles equality; -2 stands for another type or an
// operation that does not apply.
int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_UNSET) return -2;
    switch (op) {
        case 0: case 1: case 2: case 7: case 8: case 9: case 12:
            return 0;
        default:
            return -2;  // no order
    }
}

void init() {
    datatype::register_(TYPE_UNSET, 0, "unset!",
                        Actions{.make = make, .to = make, .form = form, .mold = mold,
                                .compare = compare});
}

}  // namespace unset
}  // namespace zem
