#include "runtime/system_object.hpp"

#include "datatypes/block.hpp"
#include "datatypes/error.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"

namespace zem::system_object {

void init() {
    Cell* base = stack::top;
    Cell* system = object::push_new(4);

    Cell* catalog = object::push_new(1);
    Cell* errors = error::push_catalog();
    object::set_named(catalog, "errors", errors);
    object::set_named(system, "catalog", catalog);

    Cell* state = object::push_new(2);
    const Cell trace{TYPE_INTEGER, 0, 1, 0};
    object::set_named(state, "stack-trace", &trace);
    object::set_named(state, "source-files", block::push_only(4));
    object::set_named(system, "state", state);

    Cell* standard = object::push_new(1);
    Cell* prototype = error::push_standard();
    object::set_named(standard, "error", prototype);
    object::set_named(system, "standard", standard);

    // The digits after the point that money! texts show, until the library's system object.
    Cell* options = object::push_new(1);
    const Cell money_digits{TYPE_INTEGER, 0, 2, 0};
    object::set_named(options, "money-digits", &money_digits);
    object::set_named(system, "options", options);

    Cell* word = word::push_global(symbol::make("system"));
    word::set(word, system);

    error::catalog = root::append();
    *error::catalog = *errors;
    error::standard = root::append();
    *error::standard = *prototype;
    stack::top = base;
}

}  // namespace zem::system_object
