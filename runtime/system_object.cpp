#include "runtime/system_object.hpp"

#include <cstring>

#include "datatypes/block.hpp"
#include "datatypes/date.hpp"
#include "datatypes/error.hpp"
#include "datatypes/object.hpp"
#include "datatypes/port.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"

namespace zem::system_object {

namespace {

// system/locale as the library will make it, for the texts read before the library exists
// (month names of dates).
Cell* push_locale() {
    Cell* locale = object::push_new(2);
    auto names = [locale](const char* field, const char* const* list, int32_t count) {
        Cell* block = block::push_only(count);
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t length = uint32_t(std::strlen(list[i]));
            string::from_text_in(list[i], length, block, string::ENCODING_UTF8);
        }
        object::set_named(locale, field, block);
    };
    names("months", date::MONTH_NAMES, 12);
    names("days", date::DAY_NAMES, 7);
    return locale;
}

}  // namespace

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
    object::set_named(standard, "port", port::push_standard_port());
    object::set_named(standard, "url-parts", port::push_standard_url_parts());
    object::set_named(standard, "scheme", port::push_standard_scheme());
    object::set_named(system, "standard", standard);
    object::set_named(system, "locale", push_locale());
    // Schemes are registered by whoever supplies them: none at start.
    object::set_named(system, "schemes", block::push_only(10));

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
    error::make_spare();
    stack::top = base;
}

}  // namespace zem::system_object
