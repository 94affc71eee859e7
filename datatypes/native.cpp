/*
 * Builds, checks, reflects, prints and compares values that call a built-in entry by its index.
 * The cell holds that index in w1, the spec's node in w2 and a two-cell block (function context,
 * then none) in w3. Definition pushes such a value and records its argument layout in a shared
 * table; a later make pushes one from the user's spec and keeps it only if its layout fits the
 * recorded one. An index therefore has to be defined before make accepts it, and init, which
 * empties the table, has to run before any definition.
 */
#include "datatypes/native.hpp"

#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/op.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "evaluator/actions_table.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/natives_table.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::native {

namespace {

Cell* cells_of(Off node) { return at<Cell>(buffer_of(node)->head); }
uint32_t length_of(Off node) {
    // Head and tail are byte offsets, so their difference is divided by the cell size to give a
    // count.
    const SeriesBuffer* b = buffer_of(node);
    return (b->tail - b->head) / sizeof(Cell);
}

bool is_field(int32_t field, int32_t symbol) {
    return symbol::resolve(field) == symbol::resolve(symbol);
}

int32_t append_text(Cell* buffer, const char* text, uint32_t n, int32_t budget) {
    string::append_cstring_part(buffer, text, n);
    return budget - int32_t(n);
}

// What an entry reads from its frame, in argument-cache order: the types of each argument (a
// typeset without its mode) and a refinement! marker for each refinement.
struct Layout {
    // Tells an entry never defined from one defined with no arguments, since both have empty
    // slots.
    bool known = false;
    std::vector<Cell> slots;
};
// The first row is for natives, the second for actions. Entry numbers start at 1 and index the row
// directly, hence the extra element.
Layout definitions[2][natives::ROOM + 1];

Layout& definition(uint32_t type, uint32_t index) {
    return definitions[type == TYPE_NATIVE ? 0 : 1][index];
}

// The layout of a value on the stack, from its argument cache, which is built here: the spec,
// shared with the user, is not read again, so a change to it cannot undo the check.
Layout layout_of(const Cell* value) {
    const Off cache = interpreter::build_arg_cache(value);
    Layout layout{true, {}};
    for (uint32_t i = 0; i < length_of(cache); i++) {
        const Cell c = cells_of(cache)[i];
        // Only the marker is kept: with zero payload words, a refinement matches any other in the
        // same position, whatever its name.
        if (type_of(c) == TYPE_REFINEMENT)
            layout.slots.push_back(Cell{TYPE_REFINEMENT, 0, 0, 0});
        else if (type_of(c) == TYPE_TYPESET && (c.header & interpreter::MODE_MASK) != interpreter::MODE_RETURN)
            layout.slots.push_back(Cell{TYPE_TYPESET, c.w1, c.w2, c.w3});
    }
    return layout;
}

// A spec may narrow the types an entry was defined with, but not widen them, nor add, drop or
// reorder arguments against refinements. The size test also keeps the index into defined.slots in
// range.
bool fits(const Layout& made, const Layout& defined) {
    if (made.slots.size() != defined.slots.size()) return false;
    for (size_t i = 0; i < made.slots.size(); i++) {
        const Cell& m = made.slots[i];
        const Cell& d = defined.slots[i];
        if (type_of(m) != type_of(d)) return false;
        // Any bit left over is a type the definition lacks. With 0110 defined, 0010 leaves 0 and
        // passes, while 1010 leaves 1000 and is refused.
        if ((m.w1 & ~d.w1) | (m.w2 & ~d.w2) | (m.w3 & ~d.w3)) return false;
    }
    return true;
}

}  // namespace

Cell context_value(Off context) {
    const Cell* c = context::cell_of(context);
    return Cell{c->header, c->w1, c->w2, context};
}

// Relies on the context being the first cell of the w3 block, the order in which push appends it.
Off context_of_callable(const Cell* value) { return context_of(cells_of(value->w3)[0]); }

bool valid_index(uint32_t type, int32_t index) {
    // Indexes without an entry (the spare room of the natives table, set-path) would make a value
    // whose call jumps nowhere: they are refused here.
    if (type == TYPE_NATIVE) return index >= 1 && index <= int32_t(natives::COUNT);
    // The index is still signed here, so zero and negative numbers are refused before make
    // converts it to unsigned.
    return index >= 1 && index <= int32_t(actions::COUNT) && index != int32_t(actions::NO_ENTRY);
}

// The result slot is reserved first, so the working cells lie above it and can be dropped together
// at the end.
Cell* push(uint32_t type, uint32_t index, const Cell* spec) {
    Cell* value = stack::push_reserve();
    *value = Cell{TYPE_UNSET, 0, 0, 0};
    Cell* s = stack::push(spec);
    // The context is held in a marked cell before the next allocation.
    Cell* context = stack::push_reserve();
    *context = Cell{TYPE_UNSET, 0, 0, 0};
    *context = context_value(context::make_from_spec(s, true, false, context::KIND_FUNCTION));
    Cell* more = block::push_only(2);
    block::append_copy(more, context);
    block::append_copy(more, &none_value);
    *value = Cell{type, index, s->w2, more->w2};
    // Drops the spec copy, context and block cells. This has to follow the assignment above, after
    // which the value itself refers to their nodes.
    stack::top = value + 1;
    return value;
}

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    const Cell target{TYPE_DATATYPE, uint32_t(type), 0, 0};
    if (type_of(*spec) != TYPE_BLOCK) fire(ErrorId::script_bad_make_arg, &target, spec);
    const uint32_t n = length_of(spec->w2);
    // The subtraction is unsigned, so an index past the tail is ruled out first. A block of 5
    // cells at index 3 leaves 2 and passes; at index 4 it leaves 1 and is refused.
    if (spec->w1 > n || n - spec->w1 != 2) fire(ErrorId::script_bad_make_arg, &target, spec);
    const Cell first = cells_of(spec->w2)[spec->w1];
    const Cell second = cells_of(spec->w2)[spec->w1 + 1];
    if (type_of(first) != TYPE_BLOCK || type_of(second) != TYPE_INTEGER ||
        !valid_index(uint32_t(type), integer::get(&second)))
        fire(ErrorId::script_bad_make_arg, &target, spec);
    const uint32_t index = uint32_t(integer::get(&second));
    // An entry without a definition (an action with no word) has no layout to hold a spec to.
    const Layout& defined = definition(uint32_t(type), index);
    if (!defined.known) fire(ErrorId::script_bad_make_arg, &target, spec);
    // The value is built before the check because its layout comes from the argument cache of a
    // finished value.
    Cell* value = push(uint32_t(type), index, &first);
    if (!fits(layout_of(value), defined)) fire(ErrorId::script_bad_make_arg, &target, spec);
    return value;
}

Cell* define(uint32_t type, uint32_t index, const Cell* spec) {
    Cell* value = push(type, index, spec);
    definition(type, index) = layout_of(value);
    return value;
}

Cell* reflect(Cell* value, int32_t field) {
    if (is_field(field, words::spec)) {
        const Cell spec{TYPE_BLOCK, 0, value->w2, 0};
        return stack::push(&spec);
    }
    if (is_field(field, words::body)) {
        // For an op! over a function! or routine!, the first cell of w3 is the body, or none is
        // given if that block is empty. Otherwise the entry index stands in for a body.
        const uint32_t wrapped = op::wrapped_type(value);
        if (type_of(*value) == TYPE_OP && (wrapped == TYPE_FUNCTION || wrapped == TYPE_ROUTINE))
            return stack::push(length_of(value->w3) ? &cells_of(value->w3)[0] : &none_value);
        return integer::push(int32_t(value->w1));
    }
    fire(ErrorId::internal_not_done);
}

int32_t form(Cell*, Cell* buffer, Cell*, int32_t budget) {
    return append_text(buffer, "?native?", 8, budget);
}

int32_t mold_spec(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                  int32_t budget, int32_t indent) {
    const Cell spec{TYPE_BLOCK, 0, value->w2, 0};
    Cell* s = stack::push(&spec);
    // The spec is molded through a temporary block cell at index 0, so it prints from its head;
    // the stack top is then put back.
    budget = block::mold(s, buffer, only, all, flat, part, budget, indent);
    stack::top = s;
    return budget;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    // The length is counted by hand and has to match the literal, as it is also what the budget
    // loses.
    budget = append_text(buffer, "make native! [", 14, budget);
    budget = mold_spec(value, buffer, only, all, flat, part, budget, indent);
    return append_text(buffer, "]", 1, budget);
}

int32_t compare_entries(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != type_of(*value1)) return -2;
    switch (op) {
        case 0: case 1: case 2: case 7: case 8: case 9: case 12: {
            // Only the entry index counts: two values with different specs but the same entry
            // compare as equal.
            const int32_t a = int32_t(value1->w1), b = int32_t(value2->w1);
            return a < b ? -1 : a > b ? 1 : 0;
        }
        default:
            return -2;  // no order among entries
    }
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    return compare_entries(value1, value2, op);
}

void init() {
    for (auto& row : definitions)
        for (Layout& layout : row) layout = Layout{};
    datatype::register_(TYPE_NATIVE, 0, "native!",
                        Actions{.make = make,
                                .reflect = reflect,
                                .form = form,
                                .mold = mold,
                                .compare = compare});
}

}  // namespace zem::native
