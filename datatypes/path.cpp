/*
 * Makes, converts, forms and molds the four path kinds, whose cells and buffers are those of a
 * block. Forming and molding both end in write_elements, which hands each element to the slot of
 * its own type and puts "/" between them. The lit, set and get kinds add their quote or colon
 * around path::mold. They are registered as children of path!, itself a child of block!, so
 * path::make, to, form and copy serve them too and learn the wanted kind from the type argument
 * where it matters.
 */
#include "datatypes/path.hpp"

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/convert.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem {

namespace {
// The slots every path kind takes from its parent (random, sort and trim stay unsupported);
// path! itself fills the others from its own functions.
Actions inherited_slots() {
    // Slots not named here keep their default. That includes make, to, form, mold and copy, which
    // the caller has to set before registering the row.
    return Actions{.reflect = INHERIT,
                   .eval_path = INHERIT,
                   .compare = INHERIT,
                   .append = INHERIT,
                   .at = INHERIT,
                   .back = INHERIT,
                   .change = INHERIT,
                   .clear = INHERIT,
                   .find = INHERIT,
                   .head = INHERIT,
                   .head_q = INHERIT,
                   .index_q = INHERIT,
                   .insert = INHERIT,
                   .length_q = INHERIT,
                   .move = INHERIT,
                   .next = INHERIT,
                   .pick = INHERIT,
                   .poke = INHERIT,
                   .put = INHERIT,
                   .remove = INHERIT,
                   .reverse = INHERIT,
                   .select = INHERIT,
                   .skip = INHERIT,
                   .swap = INHERIT,
                   .tail = INHERIT,
                   .tail_q = INHERIT,
                   .take = INHERIT,
                   .modify = INHERIT};
}
}  // namespace

namespace {

// Answers the buffer's first cell, not the one at the position, so an index added to it counts
// from the head.
Cell* cells_of(const Cell* b) { return at<Cell>(buffer_of(b->w2)->head); }
uint32_t total(const Cell* b) {
    const SeriesBuffer* x = buffer_of(b->w2);
    // Head and tail are byte positions: 48 bytes apart with 16-byte cells gives 3. The cell's own
    // position plays no part.
    return (x->tail - x->head) / sizeof(Cell);
}
uint32_t clamp(Cell* b) {
    // The buffer is shared, so it may have shrunk since the position was set. A position of 5 over
    // 3 cells becomes 3, in the cell itself and not only in the answer, and a walk from there
    // writes nothing.
    if (b->w1 > total(b)) b->w1 = total(b);
    return b->w1;
}

int32_t append_text(Cell* buffer, const char* text, uint32_t n, int32_t budget) {
    // The text is appended whole even when n exceeds the budget, so the answer can be negative.
    string::append_cstring_part(buffer, text, n);
    return budget - int32_t(n);
}

[[noreturn]] void unsupported(const Cell* value) {
    const Cell word{TYPE_WORD, 0, uint32_t(symbol::make("value")), 0xFFFFFFFFu};
    const Cell name = stack::running_function_name();
    const Cell type{TYPE_DATATYPE, type_of(*value), 0, 0};
    fire(ErrorId::script_expect_arg, &name, &type, &word);
}

// Forms or molds the elements from the position joined by "/". With a limit, the walk stops as
// soon as an element has used the budget up: no "/" is left dangling.
int32_t write_elements(Cell* value, Cell* buffer, bool mold, bool only, bool all, bool flat,
                       Cell* part, int32_t budget) {
    // Checked before the guard below takes in this same buffer; the other way round, the path
    // would be taken for a cycle of itself.
    if (cycles::detect(value, buffer, &budget, mold)) return budget;
    const bool limited = series::given(part);
    cycles::Guard guard(value->w2);
    const uint32_t first = clamp(value);
    // The start is fixed, but the length is read again each turn. For a/b/c at position 1 this
    // writes b, then "/", then c, giving b/c.
    for (uint32_t i = first; i < total(value); i++) {
        if (i != first) budget = append_text(buffer, "/", 1, budget);
        // The slot function works on a pushed copy, so it gets a stack cell and not a pointer into
        // the path's buffer.
        Cell* element = stack::push(cells_of(value) + i);
        const Actions& row = datatype::actions[type_of(*element)];
        if (mold) {
            if (!row.mold) unsupported(element);
            budget = row.mold(element, buffer, only, all, flat, part, budget, 0);
        } else {
            if (!row.form) unsupported(element);
            budget = row.form(element, buffer, part, budget);
        }
        // Puts the stack back to the copy's place, dropping whatever the call left above it, so a
        // long path does not pile up cells.
        stack::top = element;
        // The limit is tested after a whole element. With a budget of 3 and words costing their
        // length, a/bcd/e goes to 2, 1, then -2, and stops as a/bcd, 2 over the limit. Without a
        // limit the budget is not looked at.
        if (limited && budget <= 0) break;
    }
    return budget;
}

Cell* retype_push(Cell* value, uint32_t type) {
    cell::set_type(value, type);
    return stack::push(value);
}

}  // namespace

namespace path {

Cell* push(Cell* value) { return retype_push(value, TYPE_PATH); }

Cell* make_at(Cell* cell, int32_t n) {
    // The block is built first and retyped afterwards, since the cell is set up as a block here.
    block::make_at(cell, n);
    cell::set_type(cell, TYPE_PATH);
    return cell;
}

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    const uint32_t st = type_of(*spec);
    if (st == TYPE_INTEGER || st == TYPE_FLOAT || st == TYPE_PERCENT) {
        // This value counts only for an integer!. For a float! or percent! the conversion below
        // replaces it, or raises out-of-range when the number does not fit 32 bits.
        int32_t n = integer::get(spec);
        if (st != TYPE_INTEGER && !convert::to_int32(float_::get(spec), n))
            fire(ErrorId::script_out_of_range, spec);
        make_at(proto, n);  // a size of 0 or below gets room for one value
    } else if (series::any_block(st)) {
        block::to(proto, spec, type);
    } else {
        const Cell target{TYPE_DATATYPE, uint32_t(type), 0, 0};
        fire(ErrorId::script_bad_make_arg, &target, spec);
    }
    // Writes the whole header, not only the type. It is needed for the child kinds: after make_at
    // the cell is a path!, and this turns it into, say, the set-path! that was asked for.
    proto->header = uint32_t(type);
    return proto;
}

Cell* to(Cell* proto, Cell* spec, int32_t type) {
    const uint32_t st = type_of(*spec);
    // These three are not converted by block::to but appended to a fresh path. make has no such
    // branch and leaves them to its last error.
    if (st == TYPE_MAP || st == TYPE_OBJECT || st == TYPE_TYPESET) {
        make_at(proto, 1);
        block::append_copy(proto, spec);
    } else {
        block::to(proto, spec, type);
    }
    proto->header = uint32_t(type);
    return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    // The three false flags after the first have no effect, as write_elements reads them only when
    // molding.
    return write_elements(value, buffer, false, false, false, false, part, budget);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t) {
    // The caller's indent is dropped: elements are molded with an indent of 0.
    return write_elements(value, buffer, true, only, all, flat, part, budget);
}

Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types) {
    return block::copy(value, result, part, deep, types);
}

void init() {
    Actions row = inherited_slots();
    row.make = make;
    row.to = to;
    row.form = form;
    row.mold = mold;
    row.copy = copy;
    datatype::register_(TYPE_PATH, TYPE_BLOCK, "path!", row);
}

}  // namespace path

namespace {

// Everything of path! but mold.
void register_kind(uint32_t type, const char* name, act::Mold mold) {
    // Since form is inherited from path!, the marks appear only in molded text: 'a/b forms as a/b.
    Actions row = inherited_slots();
    row.make = INHERIT;
    row.to = INHERIT;
    row.form = INHERIT;
    row.copy = INHERIT;
    row.mold = mold;
    datatype::register_(type, TYPE_PATH, name, row);
}

}  // namespace

namespace lit_path {
Cell* push(Cell* value) { return retype_push(value, TYPE_LIT_PATH); }
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    // The quote is charged before the elements, so it counts against the limit.
    budget = append_text(buffer, "'", 1, budget);
    return path::mold(value, buffer, only, all, flat, part, budget, indent);
}
void init() { register_kind(TYPE_LIT_PATH, "lit-path!", mold); }
}  // namespace lit_path

namespace set_path {
Cell* push(Cell* value) { return retype_push(value, TYPE_SET_PATH); }
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    budget = path::mold(value, buffer, only, all, flat, part, budget, indent);
    // The colon is added even when the limit ended the walk early, so the answer can be one lower
    // than an already spent budget.
    return append_text(buffer, ":", 1, budget);
}
void init() { register_kind(TYPE_SET_PATH, "set-path!", mold); }
}  // namespace set_path

namespace get_path {
Cell* push(Cell* value) { return retype_push(value, TYPE_GET_PATH); }
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    // For :a/b with a budget of 5, the colon leaves 4 and the elements and slash leave 1.
    budget = append_text(buffer, ":", 1, budget);
    return path::mold(value, buffer, only, all, flat, part, budget, indent);
}
void init() { register_kind(TYPE_GET_PATH, "get-path!", mold); }
}  // namespace get_path

}  // namespace zem
