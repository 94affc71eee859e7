/*
 * Turns a native, action, function or routine value into an infix operator. make checks the
 * value's type, then its spec with valid_spec, then copies the cell and builds a header that holds
 * the wrapped type id above the operator's own type. mold reads that id back to decide whether a
 * body follows the spec, and comparison is handed to the native! code.
 */
#include "datatypes/op.hpp"

#include "datatypes/block.hpp"
#include "datatypes/function.hpp"
#include "datatypes/native.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::op {

namespace {

Cell* cells_of(Off node) { return at<Cell>(buffer_of(node)->head); }
uint32_t length_of(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return (b->tail - b->head) / sizeof(Cell);
}

bool function_like(uint32_t type) { return type == TYPE_FUNCTION || type == TYPE_ROUTINE; }

int32_t append_text(Cell* buffer, const char* text, uint32_t n, int32_t budget) {
    // The whole text is appended even when the budget is smaller; the answer then goes below zero.
    string::append_cstring_part(buffer, text, n);
    return budget - int32_t(n);
}

// The spec is molded as the body of an anonymous call, as the interpreter would show it.
int32_t mold_spec_in_frame(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                           int32_t budget, int32_t indent) {
    // The top is noted before the frame is pushed and put back after it is popped, so nothing that
    // molding leaves behind stays on the stack.
    Cell* saved = stack::top;
    stack::push_native_frame(words::_anon_tag);
    budget = native::mold_spec(value, buffer, only, all, flat, part, budget, indent);
    stack::pop_frame();
    stack::top = saved;
    return budget;
}

}  // namespace

bool valid_spec(Off spec) {
    const int32_t local = symbol::resolve(int32_t(words::ref_local->w2));
    const int32_t extern_ = symbol::resolve(int32_t(words::ref_extern->w2));
    int32_t count = 0;
    bool word_seen = false;
    for (uint32_t i = 0; i < length_of(spec); i++) {
        const Cell& c = cells_of(spec)[i];
        switch (type_of(c)) {
            case TYPE_WORD:
                count++;
                word_seen = true;
                break;
            case TYPE_LIT_WORD: case TYPE_GET_WORD:
                if (!word_seen) return false;  // the left argument is evaluated as written
                count++;
                break;
            case TYPE_REFINEMENT: {
                const int32_t s = symbol::resolve(int32_t(c.w2));
                if (s != local && s != extern_) return false;
                // Words after the refinement are not looked at: [a b /local c] passes with a count
                // of 2, [a /local b] fails with 1.
                return count == 2;
            }
            case TYPE_SET_WORD:
                return count == 2;
            default:
                // Other cells, such as type blocks and strings, are passed over, so [a [integer!]
                // b] counts 2.
                break;
        }
    }
    return count == 2;
}

Cell* make(Cell* proto, Cell* spec, int32_t) {
    const uint32_t t = type_of(*spec);
    if (t != TYPE_ACTION && t != TYPE_NATIVE && !function_like(t)) {
        const Cell type{TYPE_DATATYPE, t, 0, 0};
        fire(ErrorId::script_invalid_type, &type);
    }
    if (!valid_spec(spec->w2)) fire(ErrorId::script_bad_op_spec);
    // The destination is written last, from this copy and after the final read of the spec cell,
    // so both pointers may name the same cell.
    Cell made = *spec;
    if (function_like(t) && length_of(spec->w3) >= 4) cells_of(spec->w3)[3] = *spec;
    // A fresh header drops the source's flags; the library flag alone is put back, and just for a
    // function!.
    made.header = TYPE_OP | t << WRAPPED_SHIFT;
    if (t == TYPE_FUNCTION) made.header |= spec->header & function::FLAG_LIBRARY;
    *proto = made;
    return proto;
}

int32_t form(Cell*, Cell* buffer, Cell*, int32_t budget) {
    return append_text(buffer, "?op?", 4, budget);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    budget = append_text(buffer, "make op! ", 9, budget);
    if (wrapped_type(value) != TYPE_FUNCTION) {
        budget = append_text(buffer, "[", 1, budget);
        budget = mold_spec_in_frame(value, buffer, only, all, flat, part, budget, indent);
        return append_text(buffer, "]", 1, budget);
    }
    budget = append_text(buffer, "func ", 5, budget);
    budget = mold_spec_in_frame(value, buffer, only, all, flat, part, budget, indent);
    // The length is tested first because an extension block may be empty, and then there is no
    // first cell to read.
    if (length_of(value->w3) && type_of(cells_of(value->w3)[0]) == TYPE_BLOCK) {
        Cell* body = stack::push(&cells_of(value->w3)[0]);
        // The body is molded with only off, whatever the caller asked for.
        budget = block::mold(body, buffer, false, all, flat, part, budget, indent);
        stack::top = body;
    }
    return budget;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    return native::compare_entries(value1, value2, op);
}

void init() {
    datatype::register_(TYPE_OP, TYPE_NATIVE, "op!",
                        Actions{.make = make,
                                .reflect = INHERIT,
                                .form = form,
                                .mold = mold,
                                .compare = compare});
}

}  // namespace zem::op
