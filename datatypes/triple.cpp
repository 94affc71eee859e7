/*
 * Writes the three payload words as text such as make triple! [1 -2 3], and registers that writer
 * as the type's form and mold actions. Mold ignores its flags and passes straight on to form, so
 * the two give the same text.
 */
#include "datatypes/triple.hpp"

#include "datatypes/integer.hpp"
#include "datatypes/string.hpp"
#include "runtime/datatype_registry.hpp"

namespace zem::triple {

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    int32_t written = 0;
    // Counts what it appends, so the returned budget drops by exactly the text length: 21 for the
    // text of 1, -2 and 3.
    auto add = [&](const char* text, uint32_t n) {
        string::append_cstring_part(buffer, text, n);
        written += int32_t(n);
    };
    add("make triple! [", 14);
    const uint32_t words[3] = {value->w1, value->w2, value->w3};
    for (int i = 0; i < 3; ++i) {
        if (i) add(" ", 1);
        const integer::Decimal d = integer::to_decimal(int32_t(words[i]));
        add(d.text, d.length);
    }
    add("]", 1);
    return budget - written;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return form(value, buffer, part, budget);
}

void init() {
    datatype::register_(TYPE_TRIPLE, 0, "triple!", Actions{.form = form, .mold = mold});
}

}  // namespace zem::triple
