/*
 * Reports a changed field to whatever contains the value, working on stack copies: an object goes
 * to object::fire_on_set, a block, paren or hash to ownership::check, and other holders are
 * ignored.
 */
#include "datatypes/field_set.hpp"

#include "datatypes/object.hpp"
#include "runtime/ownership.hpp"
#include "runtime/stack.hpp"

namespace zem::field_set {

void notify(Cell* holder, Cell* word, Cell* old_value, Cell* new_value, int32_t field) {
    if (!holder) return;
    const uint32_t t = type_of(*holder);
    Cell* base = stack::top;
    if (t == TYPE_OBJECT) {
        // Only a word names the field; a field reached otherwise reports nothing.
        const uint32_t wt = word ? type_of(*word) : 0;
        if (wt >= TYPE_WORD && wt <= TYPE_GET_WORD) {
            Cell* o = stack::push(holder);
            Cell* w = stack::push(word);
            // Set-words and get-words become plain words here, on the copy, so the path itself
            // stays unchanged.
            w->header = TYPE_WORD;
            object::fire_on_set(o, w, old_value, new_value);
        }
    } else if (t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_HASH) {
        Cell* h = stack::push(holder);
        ownership::check(h, ownership::Word::set_path, new_value, field, 1);
    }
    // Drops the pushed copies, whichever branch ran.
    stack::top = base;
}

}  // namespace zem::field_set
