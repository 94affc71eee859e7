/*
 * Implements none!, a value told apart by its header alone, and the actions that let it pass as an
 * empty series. set_result writes into the first argument slot, push onto the stack and make_in at
 * a block's tail. The series actions ignore their arguments and end in set_result, except
 * length_q, which returns a number. init enters the actions in the type registry.
 */
#include "datatypes/none.hpp"

#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/stack.hpp"

namespace zem {

Cell none_value{TYPE_NONE, 0, 0, 0};

namespace none {

// Only the header is written: the payload of a none! cell means nothing.
Cell* set_result() {
    stack::arguments->header = TYPE_NONE;
    return stack::arguments;
}

Cell* push() {
    Cell* c = stack::push_reserve();
    c->header = TYPE_NONE;
    return c;
}

Cell* make_in(const Cell* block) {
    Cell* c = series::alloc_tail(block);
    c->header = TYPE_NONE;
    return c;
}

// Serves both make and to. Neither the prototype nor the spec is looked at, so any spec gives
// none.
Cell* make(Cell* proto, Cell* spec, int32_t type) { return push(); }

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    string::append_cstring(buffer, "none");
    // Takes off the four characters of "none". The text is not cut to fit, so a budget of 3
    // becomes -1.
    return budget - 4;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    if (all) {
        string::append_cstring(buffer, "#(none)");
        return budget - 7;
    }
    return form(value, buffer, part, budget);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    // -2 means the two values cannot be compared. Two none! cells have no content to differ in, so
    // the accepted operations return 0 at once.
    if (type_of(*value2) != TYPE_NONE) return -2;
    switch (op) {
        case 0: case 1: case 2: case 7: case 8: case 9: case 12:
            return 0;
        default:
            return -2;  // no order
    }
}

// Reading none as an empty series gives none.
void clear(Cell*) { set_result(); }
Cell* find(Cell*, Cell*, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool, bool, bool) {
    return set_result();
}
int32_t length_q(Cell*) { return -1; }
void remove(Cell*, Cell*, Cell*) { set_result(); }
Cell* select(Cell*, Cell*, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool) {
    return set_result();
}
Cell* take(Cell*, Cell*, bool, bool) { return set_result(); }

void init() {
    none_value.header = TYPE_NONE;
    datatype::register_(TYPE_NONE, 0, "none!",
                        Actions{.make = make,
                                .to = make,
                                .form = form,
                                .mold = mold,
                                .compare = compare,
                                .clear = clear,
                                .find = find,
                                .length_q = length_q,
                                .remove = remove,
                                .select = select,
                                .take = take});
}

}  // namespace none
}  // namespace zem
