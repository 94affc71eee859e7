/*
 * Makes issue! values by borrowing the word! code and then retyping the cell. Text and characters
 * are interned as symbols here, other specs go to word::make, and form is inherited from word!.
 */
#include "datatypes/issue.hpp"

#include <string>

#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::issue {

Cell* make_at(Cell* cell, const char* name, uint32_t length) {
    word::make_at(symbol::intern_utf8(name, length), cell);
    // Must follow word::make_at, which fills the cell as a word; the header and slot index are
    // then replaced.
    cell->header = TYPE_ISSUE;
    cell->w3 = word::NO_INDEX;
    return cell;
}

Cell* push(const Cell* word) {
    Cell* c = stack::push(word);
    c->header = TYPE_ISSUE;
    return c;
}

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    switch (type_of(*spec)) {
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
        case TYPE_REFINEMENT: case TYPE_ISSUE:
            // The spec cell itself is retyped and returned, keeping its symbol, and proto is not
            // used.
            spec->header = uint32_t(type);
            return spec;
        case TYPE_STRING: {
            const std::string name = string::to_utf8(spec);
            make_at(proto, name.data(), uint32_t(name.size()));
            break;
        }
        case TYPE_CHAR: {
            // Four bytes hold the longest UTF-8 sequence.
            uint8_t bytes[4];
            const int n = unicode::encode_utf8_char(spec->w2, bytes);
            make_at(proto, reinterpret_cast<const char*>(bytes), uint32_t(n));
            break;
        }
        default:
            proto = word::make(proto, spec, type);
            break;
    }
    // Sets the requested type over whatever header the branches above left.
    proto->header = uint32_t(type);
    return proto;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    string::append_char(buffer, '#');
    // The "#" has already used one character of the budget.
    return word::form(value, buffer, part, budget - 1);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_ISSUE) return -2;
    return word::compare(value1, value2, op);
}

void init() {
    datatype::register_(TYPE_ISSUE, TYPE_WORD, "issue!",
                        Actions{.make = make, .to = make, .form = INHERIT, .mold = mold,
                                .compare = compare});
}

}  // namespace zem::issue
