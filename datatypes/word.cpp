/*
 * Implements the word kinds as one cell layout, a context node, a symbol id and a value index,
 * that differs between kinds only in its header. The makers resolve a symbol in the global context
 * through one helper, then write, append or push the resulting cell. Reading and assignment follow
 * the context named in the cell itself. The forms for compiled code work on the running call at
 * stack::arguments, with the word in the result slot and its value in the next cell. word!
 * registers the full action row, and the other kinds inherit from it and supply their own mold.
 */
#include "datatypes/word.hpp"

#include <cstring>

#include "datatypes/context.hpp"
#include "datatypes/loader.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/collector.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/entry.hpp"
#include "runtime/fire.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"

namespace zem {

namespace {

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

using collector::NodesPinned;

// add_word takes a cell, so a probe carries the symbol in; its answer becomes the slot index. The
// result keeps the exact symbol asked for, even when the slot is shared with another spelling. It
// is returned by value, so callers may allocate before storing it.
Cell global_word(int32_t symbol) {
    const Cell probe{TYPE_WORD, 0, uint32_t(symbol), word::NO_INDEX};
    const int32_t n = context::add_word(context::global, &probe);
    return Cell{TYPE_WORD, context::global, uint32_t(symbol), uint32_t(n)};
}

// While booting, a word made for compiled code is recorded in the root block.
Cell* recorded(Cell* word) {
    // After booting, the caller gets the very pointer that came in, not a copy.
    if (!runtime::booting) return word;
    // The word is read before root::append, so the copy does not depend on `word` staying valid
    // across that call.
    const Cell copy = *word;
    Cell* c = root::append();
    *c = copy;
    return c;
}

// The push copies the cell and only the copy changes kind, so the source word keeps its own type.
Cell* push_retyped(const Cell* word, uint32_t type) {
    Cell* c = stack::push(word);
    cell::set_type(c, type);
    return c;
}

// The header is overwritten whole: the appended cell has the new type and no flag bits.
Cell* make_kind_in(const char* name, const Cell* parent, uint32_t type) {
    Cell* c = word::make_in_from_name(name, parent);
    c->header = type;
    return c;
}

// Compiled assignment of any kind: the word is the result slot, its value the next cell.
Cell* assign_running_call() {
    // The assignment must come before set_last, because the word still lies in the result slot
    // that is about to receive the value.
    Cell* args = stack::arguments;
    word::set(args, args + 1);
    return stack::set_last(args + 1);
}

// The result slot's word becomes its value.
Cell* get_into_result() {
    // word::get answers a pointer into the context. The value is copied out first, since the word
    // used for the lookup sits in the slot being overwritten.
    const Cell value = *word::get(stack::arguments);
    return stack::set_last(&value);
}

// Appends the name of the symbol to the buffer; answers its length in characters.
int32_t append_name(int32_t symbol, Cell* buffer) {
    // The symbol's string is wrapped in a temporary cell on the data stack. Restoring the saved
    // top drops it, so the caller's stack is left as it was.
    Cell* saved = stack::top;
    const Cell name{TYPE_STRING, 0, symbol::get_string(symbol), 0};
    Cell* source = stack::push(&name);
    string::concatenate(buffer, source, -1, 0, true, string::CONCAT_APPEND);
    const int32_t length = int32_t(string::length_from_start(source));
    stack::top = saved;
    return length;
}

// The mark costs one character and the name its length: a budget of 10 with a three-character name
// leaves 10 - 1 - 3 = 6.
int32_t mold_with_prefix(Cell* value, Cell* buffer, uint32_t mark, int32_t budget) {
    const int32_t symbol = int32_t(value->w2);
    string::append_char(buffer, mark);
    return budget - 1 - append_name(symbol, buffer);
}

// True for the two types in either order, so compare need not test both arrangements.
bool pair_of(uint32_t t1, uint32_t t2, uint32_t a, uint32_t b) {
    return (t1 == a && t2 == b) || (t1 == b && t2 == a);
}

}  // namespace

namespace word {

// --- makers ------------------------------------------------------------------------------------

Cell* make_at(int32_t symbol, Cell* cell) {
    // The word is complete before the target is touched. Only the type byte of the header is
    // replaced here; callers that want another kind write the header afterwards.
    const Cell w = global_word(symbol);
    cell->header = (cell->header & ~CELL_TYPE_MASK) | TYPE_WORD;
    cell->w1 = w.w1;
    cell->w2 = w.w2;
    cell->w3 = w.w3;
    return cell;
}

Cell* make_result(int32_t symbol) { return make_at(symbol, stack::arguments); }

Cell* make_in(int32_t symbol, const Cell* parent) {
    NodesPinned pinned;
    // The word is resolved before the tail cell is claimed, so nothing runs between claiming that
    // cell and filling it.
    const Cell w = global_word(symbol);
    Cell* c = series::alloc_tail(parent);
    *c = w;
    return c;
}

Cell* push_global(int32_t symbol) {
    const Cell w = global_word(symbol);
    return stack::push(&w);
}

Cell* make_in_from_name(const char* name, const Cell* parent) {
    return make_in(symbol::make(name), parent);
}

// Outside booting the answer is the cell that add_global returned, so a caller that writes to it
// does not write to a private copy.
Cell* make_global(const char* name) {
    return recorded(context::add_global(symbol::make(name), true, true));
}

Cell* make_global_from_symbol(int32_t symbol) {
    return recorded(context::add_global(symbol, false, true));
}

// --- reading, pushing and assigning ------------------------------------------------------------

Cell* push(const Cell* word) { return stack::push(word); }

Cell* push_bound(Off context, int32_t n) { return stack::push(context::word_in(context, n)); }

// The answer points at the slot itself. A caller that is about to overwrite the word, or to
// allocate, should copy the value first.
Cell* get(const Cell* word) { return context::get_value(word, word->w1); }

Cell* set(Cell* word, const Cell* value) { return context::set_in(word, value, word->w1, true); }

// The unset check is what separates this from get_word::push_value, which pushes whatever the slot
// holds.
Cell* zem_get(const Cell* word) {
    const Cell* value = get(word);
    if (type_of(*value) == TYPE_UNSET) fire(ErrorId::script_no_value, word);
    return stack::push(value);
}

Cell* zem_get_in(Off context, int32_t n) { return context::value_cell(context, n); }

Cell* push_local(Off context, int32_t n) {
    // This test must come before value_cell: a zero here means the function is not running, so
    // there is no value to point at.
    if (context::cell_of(context)->w2 == 0)
        fire(ErrorId::script_not_defined, context::word_in(context, n));
    return stack::push(context::value_cell(context, n));
}

Cell* set_checked() {
    Cell* args = stack::arguments;
    // Refused before the assignment, so a failed set-word leaves the old value in place.
    if (type_of(args[1]) == TYPE_UNSET) fire(ErrorId::script_need_value, args);
    return assign_running_call();
}

Cell* symbol_entry(const Cell* word) { return symbol::get(int32_t(word->w2)); }

// --- actions -----------------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    // The answer is either `spec` retyped in place or `proto` overwritten. Each successful branch
    // ends by writing `type` as the whole header, which lets one function serve all the kinds that
    // inherit it.
    switch (type_of(*spec)) {
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
            // Only the header changes, so context, symbol and index survive and the new word has
            // the same binding as the old one.
            spec->header = uint32_t(type);
            return spec;
        case TYPE_DATATYPE: {
            const uint32_t id = spec->w1;
            // names[id] is read only once the id is known to be registered.
            if (!datatype::registered(id)) {
                const Cell target{TYPE_DATATYPE, uint32_t(type), 0, 0};
                fire(ErrorId::script_bad_to_arg, &target, spec);
            }
            if (const Cell* named = datatype::names[id].word)
                *proto = *named;
            else  // a type registered after the datatype words were made: the same global word
                make_at(symbol::make(datatype::names[id].name), proto);
            proto->header = uint32_t(type);
            return proto;
        }
        case TYPE_LOGIC:
            // make_at leaves a word! header; the next line turns it into the requested kind.
            make_at(symbol::make(spec->w1 ? "true" : "false"), proto);
            proto->header = uint32_t(type);
            return proto;
        case TYPE_REFINEMENT: case TYPE_ISSUE: {
            // The name must scan as a word of some kind: `to word! #12` is refused.
            const Cell name{TYPE_STRING, 0, symbol::get_string(int32_t(spec->w2)), 0};
            Cell* text = stack::push(&name);
            const int32_t scanned = loader::type_of_text(text);
            stack::top = text;
            // The comparison is signed, so a negative scan result is refused too.
            if (scanned < int32_t(TYPE_WORD) || scanned > int32_t(TYPE_GET_WORD)) {
                const Cell target_type{TYPE_DATATYPE, uint32_t(type), 0, 0};
                fire(ErrorId::script_bad_to_arg, &target_type, spec);
            }
            *proto = *spec;
            // The source may be unbound, as a refinement from make_in_root is. Binding happens
            // while the cell still has its old type; the header is replaced after it.
            context::bind_word(context::global, proto);
            proto->header = uint32_t(type);
            return proto;
        }
        // The character becomes a one-character string that replaces `spec`, and then takes the
        // string path below. The temporary is popped before that, so the loader starts from the
        // original stack top.
        case TYPE_CHAR: {
            Cell* text = string::from_text("", 0, string::ENCODING_UTF8);
            string::append_char(text, spec->w2);
            *spec = *text;
            stack::top = text;
            [[fallthrough]];
        }
        case TYPE_STRING: {
            const Cell* v = loader::one(spec, proto);
            // Text that loads as any word kind passes, not just the requested one: "foo:" gives
            // the name foo, and the header below decides the kind.
            if (!any_word_type(type_of(*v))) fire(ErrorId::script_invalid_chars);
            // Copied through a local because `v` may point anywhere the loader chose, `proto`
            // included.
            const Cell loaded = *v;
            *proto = loaded;
            proto->header = uint32_t(type);
            return proto;
        }
        default: {
            const Cell target{TYPE_DATATYPE, uint32_t(type), 0, 0};
            fire(ErrorId::script_bad_to_arg, &target, spec);
        }
    }
}

// The name is appended without regard to the budget, so the answer may be negative: 5 left and a
// name of 8 gives -3. The caller does the cutting.
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    return budget - append_name(int32_t(value->w2), buffer);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return form(value, buffer, part, budget);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    const uint32_t t1 = type_of(*value1), t2 = type_of(*value2);
    // -2 means not comparable. An issue! as second value is accepted only against another issue!.
    if (!any_word_type(t2) || (t2 == TYPE_ISSUE && t1 != TYPE_ISSUE)) return -2;
    const int32_t s1 = int32_t(value1->w2), s2 = int32_t(value2->w2);
    bool equal;
    switch (op) {
        case 0: case 1: case 12:
            // The kind is ignored and spellings of one family are equal, so foo and Foo: match
            // here.
            equal = symbol::resolve(s1) == symbol::resolve(s2);
            break;
        case 2:
            // Strict: same kind and same exact symbol id, so foo and Foo differ.
            equal = t1 == t2 && s1 == s2;
            break;
        case 9:
            // Also asks for the same context, so equal names bound in different places differ.
            equal = t1 == t2 && s1 == s2 && value1->w1 == value2->w1;
            break;
        case 10:
            // word! and lit-word! count as one kind here, but the spelling must be exact.
            equal = (t1 == t2 || pair_of(t1, t2, TYPE_WORD, TYPE_LIT_WORD)) && s1 == s2;
            break;
        case 11:
            equal = (t1 == t2 || pair_of(t1, t2, TYPE_WORD, TYPE_LIT_WORD)) &&
                    symbol::resolve(s1) == symbol::resolve(s2);
            break;
        case 3: case 4: case 5: case 6: case 7: case 8:
            // Ordering goes by the names alone, and its signed answer is returned as it is.
            return symbol::compare_names(s1, s2, op);
        default:
            return -2;
    }
    // The 1 says only "different"; it carries no order.
    return equal ? 0 : 1;
}

void index_q() {
    Cell* result = stack::arguments;
    // Slots count from 0 and the answer from 1, so slot 0 gives 1. Without this test NO_INDEX + 1
    // would wrap round to 0.
    if (result->w3 == NO_INDEX)
        *result = NONE;
    else
        *result = Cell{TYPE_INTEGER, 0, result->w3 + 1, 0};
}

void init() {
    datatype::register_(TYPE_WORD, TYPE_SYMBOL, "word!",
                        Actions{.make = make, .to = make, .form = form, .mold = mold,
                                .compare = compare, .index_q = index_q});
}

}  // namespace word

namespace {
// The children take everything from word! but their mold.
Actions child_row(act::Mold mold, bool index) {
    // The index action is inherited only on request; refinement! is registered without it.
    Actions row{.make = INHERIT, .to = INHERIT, .form = INHERIT, .mold = mold, .compare = INHERIT};
    if (index) row.index_q = INHERIT;
    return row;
}
}  // namespace

namespace set_word {
Cell* make_in_from_name(const char* name, const Cell* parent) {
    return make_kind_in(name, parent, TYPE_SET_WORD);
}
Cell* push(const Cell* word) { return push_retyped(word, TYPE_SET_WORD); }
Cell* push_bound(Off context, int32_t n) {
    return push_retyped(context::word_in(context, n), TYPE_SET_WORD);
}
Cell* set() { return assign_running_call(); }
Cell* get() { return get_into_result(); }
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t budget, int32_t) {
    // The colon follows the name, so the prefix helper does not fit, but the cost is the same:
    // name length plus one.
    budget -= append_name(int32_t(value->w2), buffer);
    string::append_char(buffer, ':');
    return budget - 1;
}
void init() { datatype::register_(TYPE_SET_WORD, TYPE_WORD, "set-word!", child_row(mold, true)); }
}  // namespace set_word

namespace lit_word {
Cell* make_in_from_name(const char* name, const Cell* parent) {
    return make_kind_in(name, parent, TYPE_LIT_WORD);
}
Cell* push(const Cell* word) { return push_retyped(word, TYPE_LIT_WORD); }
Cell* push_bound(Off context, int32_t n) {
    return push_retyped(context::word_in(context, n), TYPE_LIT_WORD);
}
Cell* set() { return assign_running_call(); }
Cell* get() { return get_into_result(); }
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t budget, int32_t) {
    return mold_with_prefix(value, buffer, '\'', budget);
}
void init() { datatype::register_(TYPE_LIT_WORD, TYPE_WORD, "lit-word!", child_row(mold, true)); }
}  // namespace lit_word

namespace get_word {
Cell* make_in_from_name(const char* name, const Cell* parent) {
    return make_kind_in(name, parent, TYPE_GET_WORD);
}
Cell* push(const Cell* word) { return push_retyped(word, TYPE_GET_WORD); }
Cell* push_bound(Off context, int32_t n) {
    return push_retyped(context::word_in(context, n), TYPE_GET_WORD);
}
Cell* set() { return assign_running_call(); }
Cell* push_value(const Cell* word) { return stack::push(word::get(word)); }
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t budget, int32_t) {
    return mold_with_prefix(value, buffer, ':', budget);
}
void init() { datatype::register_(TYPE_GET_WORD, TYPE_WORD, "get-word!", child_row(mold, true)); }
}  // namespace get_word

namespace refinement {
Cell* make_in_root(const char* name) {
    const int32_t symbol = symbol::make(name);
    // The symbol is made before the root cell is claimed. No global word is added for the name,
    // which is why the context is 0 and the index NO_INDEX.
    Cell* c = root::append();
    *c = Cell{TYPE_REFINEMENT, 0, uint32_t(symbol), word::NO_INDEX};
    return c;
}
Cell* make_in_from_name(const char* name, const Cell* parent) {
    return make_kind_in(name, parent, TYPE_REFINEMENT);
}
Cell* push(const Cell* word) { return push_retyped(word, TYPE_REFINEMENT); }
Cell* push_bound(Off context, int32_t n) {
    Cell* c = stack::push(context::word_in(context, n));
    // Writes the whole header where push_retyped calls set_type, so flag bits of the context's
    // entry do not reach the pushed copy.
    c->header = TYPE_REFINEMENT;
    return c;
}
Cell* set() { return assign_running_call(); }
Cell* get() { return get_into_result(); }
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t budget, int32_t) {
    return mold_with_prefix(value, buffer, '/', budget);
}
void init() {
    datatype::register_(TYPE_REFINEMENT, TYPE_WORD, "refinement!", child_row(mold, false));
}
}  // namespace refinement

}  // namespace zem
