/*
 * Keeps a table of named C++ entry points and builds, molds and compares the cells that refer to
 * them by index. An entry has to be registered before its index can be looked up by name and
 * stored in a cell. The cell itself carries the spec and extension nodes, while its header carries
 * the argument count packed into a bit field. Temporaries live on the data stack, whose top is put
 * back before the result is handed on.
 */
#include "datatypes/routine.hpp"

#include <cstring>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/function.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/string.hpp"
#include "datatypes/unset.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/stack.hpp"

namespace zem::routine {

namespace {

// A function-local static is built on first use, so registration works whatever the order of
// static initialisation.
std::vector<Entry>& table() {
    static std::vector<Entry> entries;
    return entries;
}

Cell* cells_of(Off node) { return at<Cell>(buffer_of(node)->head); }
uint32_t total(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return (b->tail - b->head) / sizeof(Cell);
}

// block::mold gets a copy of the block pushed on the data stack, and resetting the top to that
// copy drops it with whatever was pushed above.
int32_t mold_block(const Cell& block, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                   int32_t budget, int32_t indent) {
    Cell* b = stack::push(&block);
    budget = block::mold(b, buffer, only, all, flat, part, budget, indent);
    stack::top = b;
    return budget;
}

}  // namespace

int32_t register_(const char* name, Code code) {
    table().push_back(Entry{name, code});
    // The size after the push is the one-based index: the first entry gets 1, which leaves 0 free
    // for find to mean no entry.
    return int32_t(table().size());
}

int32_t find(const char* name) {
    // Duplicate names are accepted by register_, and the earliest one wins here.
    for (size_t i = 0; i < table().size(); i++)
        if (std::strcmp(table()[i].name, name) == 0) return int32_t(i + 1);
    return 0;
}

const Entry* entry(int32_t index) {
    if (index < 1 || size_t(index) > table().size()) return nullptr;
    // The pointer goes into the vector, so a later register_ may invalidate it.
    return &table()[size_t(index) - 1];
}

Cell* build(const Cell* spec, const Cell* body, int32_t entry, int32_t return_type, bool cells) {
    // The result slot is reserved below the temporaries, so cutting the stack to value + 1 at the
    // end drops them and keeps the result.
    Cell* value = stack::push_reserve();
    *value = Cell{TYPE_UNSET, 0, 0, 0};
    Cell* s = stack::push(spec);
    Cell* b = stack::push(body ? body : &none_value);
    Cell* more = block::push_only(function::EXTENSION_CELLS);
    const Off context = context::make_from_spec(s, true, false, context::KIND_FUNCTION);
    *value = Cell{TYPE_ROUTINE | (cells ? FLAG_CELLS : 0), context, s->w2, more->w2};
    block::append_copy(more, b);
    unset::make_in(more);
    integer::make_in(more, entry);
    unset::make_in(more);
    integer::make_in(more, return_type);
    // Must follow the assignment of the whole cell, because the count is read from the spec in w2
    // and written into the header.
    set_arg_count(value);
    stack::top = value + 1;
    return value;
}

uint32_t arg_count(const Cell* value) { return (value->header & ARG_COUNT_MASK) >> ARG_COUNT_SHIFT; }

void set_arg_count(Cell* value) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < total(value->w2); i++)
        if (type_of(cells_of(value->w2)[i]) == TYPE_WORD) n++;
    if (n > 31) n = 31;  // the field's width: more would spill into the new-line flag
    // The old field is cleared first, so counting again replaces the number: 3 words give 3 << 25,
    // or 0x06000000.
    value->header = (value->header & ~ARG_COUNT_MASK) | n << ARG_COUNT_SHIFT;
}

int32_t form(Cell*, Cell* buffer, Cell*, int32_t budget) {
    string::append_cstring_part(buffer, "?routine?", 9);
    return budget - 9;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    string::append_cstring_part(buffer, "routine ", 8);
    budget -= 8;
    // A temporary block cell at index 0 over the same node, so the spec is molded from its head
    // without being copied.
    const Cell spec{TYPE_BLOCK, 0, value->w2, 0};
    budget = mold_block(spec, buffer, only, all, flat, part, budget, indent);
    // An empty extension block counts as having no body and is molded as none.
    const Cell body = total(value->w3) ? *function::extension(value, 1) : none_value;
    if (type_of(body) == TYPE_BLOCK) return mold_block(body, buffer, only, all, flat, part, budget, indent);
    string::append_cstring_part(buffer, " ", 1);
    Cell* none = stack::push(&none_value);
    budget = none::mold(none, buffer, only, all, flat, part, budget - 1, indent);
    stack::top = none;
    return budget;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) { return function::compare(value1, value2, op); }

void init() {
    datatype::register_(TYPE_ROUTINE, TYPE_FUNCTION, "routine!",
                        Actions{.reflect = INHERIT, .form = form, .mold = mold, .compare = compare});
}

}  // namespace zem::routine
