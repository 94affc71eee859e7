/*
 * Implements object! values: a cell with the context's node in word 1, the class id in word 2 and,
 * in word 3, the node of a block describing the change handlers, or 0. Each context also keeps a
 * copy of its object's cell, so code that changes a word of the cell calls own again afterwards.
 * Making, copying and merging build a fresh context, fill its fields, rebind functions to it and
 * finally record the handlers through set_on_set_info. Writes through eval_path and set_values
 * store the value first and then run on-change*, while init hands both handler entry points to the
 * context and ownership code.
 */
#include "datatypes/object.hpp"

#include <cstring>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/function.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/unset.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/ownership.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::object {

// Holds the last id given out: next_class_id increments before it returns, so the first new class
// gets FIRST_CLASS_ID + 1.
int32_t class_counter = FIRST_CLASS_ID;
// Both hooks start out null. Until they are set, make with a block spec and any handler call end
// in internal_not_done.
void (*eval_body)(Cell*) = nullptr;
void (*call_function)(Cell*, Off, int32_t, uint32_t) = nullptr;

namespace {

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};
constexpr Cell UNSET{TYPE_UNSET, 0, 0, 0};
constexpr uint32_t CHANGE_FLAGS = 8;       // the interpreter's call flags of on-change*
constexpr uint32_t DEEP_CHANGE_FLAGS = 16;  // ... and of on-deep-change*

using collector::NodesPinned;

// A range test: it relies on the word types having consecutive ids from TYPE_WORD to
// TYPE_GET_WORD.
bool key_word(uint32_t t) { return t >= TYPE_WORD && t <= TYPE_GET_WORD; }

// Counts from the head of the buffer, whatever index a value has, so callers compare it with
// absolute positions.
uint32_t cells_in(Off series) {
    const SeriesBuffer* b = buffer_of(series);
    return (b->tail - b->head) / sizeof(Cell);
}

// Fields of a context: as many as both its words and its values hold.
int32_t fields(Off ctx) {
    const int32_t words = context::word_count(ctx);
    const int32_t values = int32_t(cells_in(context::cell_of(ctx)->w2));
    return words < values ? words : values;
}

// The object value that `self` reads and that code holding only the context finds.
void own(const Cell* object) { *context::owner_of(object->w1) = *object; }

// The context's entry may carry flags such as WORD_CHANGED in its header. Overwriting the copy's
// header leaves a plain word! that can be handed to errors.
Cell* push_word_cell(const Cell& w) {
    Cell* c = stack::push(&w);
    c->header = TYPE_WORD;
    return c;
}

[[noreturn]] void not_done() { fire(ErrorId::internal_not_done); }

// The two handler records of the information block.
Cell* info_cells(Off info) { return at<Cell>(buffer_of(info)->head); }
// The index is the high half of word 2. The shift keeps the sign, so a missing handler, packed as
// 0xFFFF0000, reads back as -1, and 0x00020003 gives index 2.
int32_t handler_index(const Cell& pair) { return int32_t(pair.w2) >> 16; }

bool is_handler_symbol(int32_t symbol) {
    const int32_t s = symbol::resolve(symbol);
    return s == symbol::resolve(int32_t(words::_on_change->w2)) ||
           s == symbol::resolve(int32_t(words::_on_deep_change->w2));
}

// The local-slot count of the handler in record n, taken again from its spec and recorded. A
// recorded spec node may have died and been reused since, so it is never trusted alone.
int32_t recount(const Cell* object, int32_t n, const Cell* handler) {
    const int32_t count = function::count_local_slots(handler->w2, 0, false);
    Cell& pair = info_cells(object->w3)[n];
    // Replaces only the low half, the count; the handler's field index in the high half must
    // survive.
    pair.w2 = (pair.w2 & 0xFFFF0000u) | (uint32_t(count) & 0xFFFFu);
    pair.w3 = handler->w2;
    return count;
}

// Series the derived and merged objects get copies of.
bool derived_series(uint32_t t) {
    switch (t) {
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_HASH: case TYPE_PATH: case TYPE_LIT_PATH:
        case TYPE_SET_PATH: case TYPE_GET_PATH: case TYPE_STRING: case TYPE_FILE: case TYPE_URL:
        case TYPE_TAG: case TYPE_EMAIL: case TYPE_REF: case TYPE_BINARY: case TYPE_VECTOR:
        case TYPE_IMAGE:
            return true;
        default:
            return false;
    }
}

// Series a deep copy of an object copies.
bool deep_copied(uint32_t t) {
    // Narrower than derived_series: hash, binary, vector and image values are left out, so after a
    // deep copy without a type filter those fields still point at the source's data.
    switch (t) {
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_PATH: case TYPE_LIT_PATH: case TYPE_SET_PATH:
        case TYPE_GET_PATH: case TYPE_STRING: case TYPE_FILE: case TYPE_URL: case TYPE_TAG:
        case TYPE_EMAIL: case TYPE_REF:
            return true;
        default:
            return false;
    }
}

// Field n of the context becomes a deep copy of itself, through its type's copy action.
void deep_copy_field(Off ctx, int32_t n) {
    // Works on stack copies and looks the field up again for the write, rather than holding its
    // address across the copy action. A type without a copy action leaves the field as it was.
    NodesPinned pinned;
    Cell* v = stack::push(context::value_cell(ctx, n));
    if (act::Copy f = datatype::actions[type_of(*v)].copy) {
        Cell* r = stack::push(&UNSET);
        f(v, r, nullptr, true, nullptr);
        *context::value_cell(ctx, n) = *r;
    }
    // v was the first slot pushed, so resetting the top to it drops the result slot too.
    stack::top = v;
}

// The whole text is appended even when it exceeds the budget, so the result may be negative: "make
// object! [" with 10 left returns -4. Callers stop on a budget that is no longer positive.
int32_t append_text(Cell* buffer, const char* text, int32_t budget) {
    const uint32_t n = uint32_t(std::strlen(text));
    string::append_cstring_part(buffer, text, n);
    return budget - int32_t(n);
}

int32_t append_indent(Cell* buffer, int32_t level, int32_t budget) {
    for (int32_t i = 0; i < level; i++) budget = append_text(buffer, "    ", budget);
    return budget;
}

// Passes only as false, so a nested object keeps its "make object! [" wrapper even when the outer
// one was molded without it. A type without a mold action writes nothing and costs nothing.
int32_t mold_cell(const Cell& value, Cell* buffer, bool all, bool flat, Cell* part,
                  int32_t budget, int32_t indent) {
    Cell* v = stack::push(&value);
    if (act::Mold f = datatype::actions[type_of(*v)].mold)
        budget = f(v, buffer, false, all, flat, part, budget, indent);
    stack::top = v;
    return budget;
}

// Builds an unbound word just to reuse the word! form action, which is called without a null
// check: word! must be registered before any object is formed.
int32_t form_symbol(int32_t symbol, Cell* buffer, int32_t budget) {
    Cell* w = stack::push_reserve();
    *w = Cell{TYPE_WORD, 0, uint32_t(symbol), word::NO_INDEX};
    budget = datatype::actions[TYPE_WORD].form(w, buffer, nullptr, budget);
    stack::top = w;
    return budget;
}

// A word of the symbol bound to the context's field n.
Cell field_word(Off ctx, int32_t n, uint32_t type) {
    const Cell* e = context::word_in(ctx, n);
    return Cell{type, ctx, e->w2, uint32_t(n)};
}

// Whether a field after n will be written by mold_body.
bool visible_after(Off ctx, int32_t n, int32_t count, bool all) {
    for (int32_t i = n + 1; i < count; i++)
        if (all || !is_handler_symbol(int32_t(context::word_in(ctx, i)->w2))) return true;
    return false;
}

// The name missing at the end of a path is an invalid path; missing earlier, it is an unset path.
// Both cells are copied to the stack first, with none in place of a null path.
[[noreturn]] void missing_field(Cell* path, Cell* element, bool last) {
    Cell* p = stack::push(path ? path : &NONE);
    Cell* e = stack::push(element);
    fire(last ? ErrorId::script_invalid_path : ErrorId::script_unset_path, p, e);
}

// Takes 64 bits so that callers can widen two 32-bit operands and subtract them without wrapping.
int32_t sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

void clear_changed_marks(Off ctx) {
    Cell* entry = context::words(ctx);
    for (int32_t i = 0; i < context::word_count(ctx); i++)
        entry[i].header &= ~context::WORD_CHANGED;
}

bool number_type(uint32_t t) { return t == TYPE_INTEGER || t == TYPE_FLOAT || t == TYPE_PERCENT; }

}  // namespace

// --- Fields ------------------------------------------------------------------------------------

int32_t next_class_id() { return ++class_counter; }

int32_t word_count(const Cell* object) { return fields(object->w1); }
Cell* word_at(const Cell* object, int32_t n) { return context::word_in(object->w1, n); }
Cell* value_at(const Cell* object, int32_t n) { return context::value_cell(object->w1, n); }

int32_t word_index(const Cell* object, const Cell* word) {
    return context::find_word(object->w1, int32_t(word->w2), true);
}

// The result is either the field itself or the shared none_value. Callers must not write through
// it, as that could change none everywhere.
Cell* find_value(const Cell* object, const Cell* word) {
    const int32_t n = word_index(object, word);
    return n < 0 ? &none_value : context::value_cell(object->w1, n);
}

// Goes by address, not by content: value must point into the context's own value cells, and a
// stack copy gives null. The offset works as a word index because words and values are kept in the
// same order.
Cell* word_of_value(const Cell* object, const Cell* value) {
    const Off ctx = object->w1;
    const Cell* first = context::value_cell(ctx, 0);
    if (value < first || value >= first + fields(ctx)) return nullptr;
    return context::word_in(ctx, int32_t(value - first));
}

// --- Makers ------------------------------------------------------------------------------------

Cell* push(Off context, Off info, int32_t class_id) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_OBJECT, context, uint32_t(class_id), info};
    own(c);
    return c;
}

Cell* make_empty_at(Cell* cell, int32_t capacity) {
    *cell = NONE;
    // The slot holds none instead of its earlier content while the context is allocated. The
    // object comes out with class id 0 and no handlers; callers that need an id set it afterwards.
    const Off ctx = context::create(capacity, false, true, nullptr, context::KIND_OBJECT);
    *cell = Cell{TYPE_OBJECT, ctx, 0, 0};
    own(cell);
    return cell;
}

Cell* push_new(int32_t capacity) {
    Cell* o = stack::push(&NONE);
    make_empty_at(o, capacity);
    o->w2 = uint32_t(next_class_id());
    // make_empty_at recorded the object while its class id was still 0, so the context's copy has
    // to be written again.
    own(o);
    return o;
}

void set_named(Cell* object, const char* name, const Cell* value) {
    const Cell w{TYPE_WORD, 0, uint32_t(symbol::make(name)), word::NO_INDEX};
    context::set_or_add_value(object->w1, &w, value);
}

// --- Change handlers ---------------------------------------------------------------------------

Off on_set_info_from_counts(Off spec1, Off spec2, int32_t index1, int32_t count1, int32_t index2,
                            int32_t count2) {
    NodesPinned pinned;
    const Off node = memory::alloc_cells(2);
    SeriesBuffer* b = buffer_of(node);
    Cell* c = at<Cell>(b->head);
    // Word 2 packs the field index above the count of local slots: index 2 with 3 locals gives
    // 0x00020003. Word 3 keeps the spec the count was taken from.
    c[0] = Cell{TYPE_PAIR, 0, uint32_t(index1) << 16 | (uint32_t(count1) & 0xFFFFu), spec1};
    c[1] = Cell{TYPE_PAIR, 0, uint32_t(index2) << 16 | (uint32_t(count2) & 0xFFFFu), spec2};
    // The cells were written straight into the buffer, so the tail has to be moved past them for
    // code that measures from head to tail.
    b->tail = b->head + 2 * sizeof(Cell);
    return node;
}

Off make_on_set_info(Off ctx) {
    NodesPinned pinned;
    const int32_t index[2] = {context::find_word(ctx, int32_t(words::_on_change->w2), true),
                              context::find_word(ctx, int32_t(words::_on_deep_change->w2), true)};
    // Node 0 stands for "no handlers", which lets the other functions test word 3 alone before
    // reading the block.
    if (index[0] < 0 && index[1] < 0) return 0;
    Off spec[2] = {0, 0};
    int32_t count[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        if (index[i] < 0) continue;
        const Cell v = *context::value_cell(ctx, index[i]);
        // A handler name holding anything but a function or routine is refused here, before its
        // word 2 is taken for a spec node.
        if (type_of(v) != TYPE_FUNCTION && type_of(v) != TYPE_ROUTINE) {
            Cell* w = push_word_cell(*context::word_in(ctx, index[i]));
            const Cell type{TYPE_DATATYPE, type_of(v), 0, 0};
            fire(ErrorId::script_bad_field_set, w, &type);
        }
        spec[i] = v.w2;
        count[i] = function::count_local_slots(v.w2, 0, false);
    }
    return on_set_info_from_counts(spec[0], spec[1], index[0], count[0], index[1], count[1]);
}

// The order matters: the block goes into word 3 and the context's copy is refreshed before
// ownership is bound, because fire_on_deep_change reads the owner back from that copy.
void set_on_set_info(Cell* object) {
    const Off info = make_on_set_info(object->w1);
    object->w3 = info;
    own(object);
    if (has_on_deep_change(object)) ownership::bind_owner(object, object, nullptr);
}

bool has_on_deep_change(const Cell* object) {
    return object->w3 != 0 && handler_index(info_cells(object->w3)[1]) != -1;
}

// The callers in this code have already stored the new value, so old_value must be a copy taken
// before the write, not the address of the field.
void fire_on_set(Cell* object, Cell* word, Cell* old_value, Cell* new_value) {
    if (!object->w3) return;
    const int32_t n = handler_index(info_cells(object->w3)[0]);
    if (n == -1) return;
    Cell* base = stack::top;
    Cell* handler = stack::push(context::value_cell(object->w1, n));
    // The field is read afresh on each call, so it may hold something else than when the
    // information block was made.
    if (type_of(*handler) != TYPE_FUNCTION) fire(ErrorId::script_invalid_obj_evt, handler);
    // The function in the field may have another spec by now, so its local count is refreshed
    // before the call.
    recount(object, 0, handler);
    Cell* w = word;
    // The handler must get a word of this object. A word bound elsewhere is rebound in a copy,
    // which leaves the caller's cell untouched.
    if (word->w1 != object->w1) {
        w = stack::push(word);
        context::bind_word(object->w1, w);
    }
    if (!call_function) not_done();
    // The arguments follow the frame in the order of the handler's parameters: the word, the old
    // value, the new value.
    stack::push_function_frame(words::_on_change, handler->w1);
    stack::push(w);
    stack::push(old_value);
    stack::push(new_value);
    // call_function fills the handler's other slots (refinements, locals) before its body runs.
    call_function(handler, handler->w1, int32_t(words::_on_change->w2), CHANGE_FLAGS);
    stack::pop_function_frame();
    // Drops the handler copy, any rebound word and whatever the call left behind, so the caller
    // finds its stack as it was.
    stack::top = base;
}

void fire_on_deep_change(Cell* owner, Cell* word, Cell* target, Cell* action, Cell* value,
                         int32_t index, int32_t part) {
    Cell* base = stack::top;
    // The owner as its context holds it now: the table's copy dates from the binding.
    owner = stack::push(context::owner_of(owner->w1));
    // An owner without an information block is an error, while one whose block lists no deep
    // handler returns quietly.
    if (!owner->w3) fire(ErrorId::script_invalid_obj_evt, owner);
    const int32_t n = handler_index(info_cells(owner->w3)[1]);
    if (n == -1) {
        stack::top = base;
        return;
    }
    Cell* handler = stack::push(context::value_cell(owner->w1, n));
    // Unlike fire_on_set, which raises an error, this skips a handler field that no longer holds a
    // function.
    if (type_of(*handler) != TYPE_FUNCTION) {
        stack::top = base;
        return;
    }
    recount(owner, 1, handler);
    if (!call_function) not_done();
    stack::push_function_frame(words::_on_deep_change, handler->w1);
    stack::push(owner);
    stack::push(word);
    stack::push(target);
    stack::push(action);
    // A null value becomes none, so that index and part still land in their own argument slots.
    stack::push(value ? value : &NONE);
    const Cell i{TYPE_INTEGER, 0, uint32_t(index), 0};
    const Cell p{TYPE_INTEGER, 0, uint32_t(part), 0};
    stack::push(&i);
    stack::push(&p);
    call_function(handler, handler->w1, int32_t(words::_on_deep_change->w2), DEEP_CHANGE_FLAGS);
    stack::pop_function_frame();
    stack::top = base;
}

// --- Forming and molding -----------------------------------------------------------------------

int32_t mold_body(Cell* object, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                  int32_t budget, bool indent, int32_t level, bool mold) {
    // An object without fields writes nothing, not even the line break, so mold gives "make
    // object! []" for it.
    const int32_t count = fields(object->w1);
    if (count == 0) return budget;
    const char* separator = flat ? " " : "\n";
    if (flat) {
        indent = false;
    } else if (mold) {
        if (only)
            indent = false;
        else
            budget = append_text(buffer, "\n", budget);
    }
    // Marks this context as being written while its fields are molded, so that a field leading
    // back to it is caught by cycles::detect in form or mold instead of recursing without end.
    cycles::Guard guard(object->w1);
    for (int32_t i = 0; i < count && budget > 0; i++) {
        const Cell w = *context::word_in(object->w1, i);
        // The change handlers are shown only when all is set; visible_after applies the same test
        // to place the separators.
        if (!all && is_handler_symbol(int32_t(w.w2))) continue;
        if (indent) budget = append_indent(buffer, level, budget);
        budget = form_symbol(int32_t(w.w2), buffer, budget);
        budget = append_text(buffer, ": ", budget);
        Cell* slot = context::value_cell(object->w1, i);
        // Molding writes to the object here: a cell with type 0 becomes unset! in the context
        // itself, so its type has actions to call.
        if (type_of(*slot) == 0) *slot = UNSET;  // a cell never set
        const Cell v = *slot;
        // A word value is written as 'name; without the quote, loading the text and evaluating it
        // would look the word up instead of giving the word.
        if (type_of(v) == TYPE_WORD) budget = append_text(buffer, "'", budget);
        budget = mold_cell(v, buffer, all, flat, part, budget, level);
        // With indentation every field ends its line, which puts the closing bracket on a line of
        // its own. Otherwise separators stand only between visible fields: flat output of two
        // fields is "a: 1 b: 2", with nothing trailing even if hidden handlers follow.
        if (indent || visible_after(object->w1, i, count, all))
            budget = append_text(buffer, separator, budget);
    }
    return budget;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    if (cycles::detect(value, buffer, &budget, false)) return budget;
    // No wrapper and no indentation: the fields are separated by line breaks alone.
    return mold_body(value, buffer, false, false, false, part, budget, false, 0, false);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    if (cycles::detect(value, buffer, &budget, true)) return budget;
    if (!only) budget = append_text(buffer, "make object! [", budget);
    // Fields sit one level deeper than the brackets. At indent 0 a field a of 1 gives "make
    // object! [", then "    a: 1" on the next line, then "]" at the margin.
    budget = mold_body(value, buffer, only, all, flat, part, budget, true, indent + 1, true);
    if (!only) {
        if (!flat && indent > 0) budget = append_indent(buffer, indent, budget);
        budget = append_text(buffer, "]", budget);
    }
    return budget;
}

// --- Copying, deriving, rebinding --------------------------------------------------------------

Cell* copy_context(Cell* source, Cell* destination, bool deep, Cell* types, bool new_info) {
    Cell* base = stack::top;
    // The source cell is copied to the stack before the destination is written, so the two may be
    // the same slot.
    Cell* s = stack::push(source);
    Cell* d = destination;
    *d = *s;
    // The copied cell still points at the source's handler block. With new_info it is cleared here
    // and rebuilt at the end; without it, the caller must call set_on_set_info itself, as make
    // does.
    if (new_info) d->w3 = 0;
    context::clone_empty(d, context::KIND_OBJECT);
    // The smaller of the two counts bounds the copy below, so it neither reads past the source's
    // values nor writes past the new ones.
    const uint32_t n = uint32_t(fields(d->w1)) < cells_in(context::cell_of(s->w1)->w2)
                           ? uint32_t(fields(d->w1))
                           : cells_in(context::cell_of(s->w1)->w2);
    std::memcpy(context::value_cell(d->w1, 0), context::value_cell(s->w1, 0), n * sizeof(Cell));
    own(d);

    for (uint32_t i = 0; i < n; i++) {
        const uint32_t t = type_of(*context::value_cell(d->w1, int32_t(i)));
        // Functions are rebound even in a shallow copy: their bodies refer to the source's fields,
        // and calling one would otherwise act on the source object.
        if (t == TYPE_FUNCTION) {
            rebind_function(d->w1, int32_t(i));
        } else if (deep && !types && deep_copied(t)) {
            deep_copy_field(d->w1, int32_t(i));
        }
    }
    if (types) {
        if (cycles::find(s->w1)) {
            // The list of contexts in progress is emptied first, since raising the error abandons
            // the work that would have taken its entries off.
            cycles::reset();
            fire(ErrorId::internal_no_cycle);
        }
        cycles::Guard guard(s->w1);
        // Presents the new context's value cells as a block!, so that the block code can copy the
        // chosen types in place.
        Cell* values = stack::push_reserve();
        *values = Cell{TYPE_BLOCK, 0, context::cell_of(d->w1)->w2, 0};
        block::copy_values_of_types(values, 0, n, 1, deep, types);
    }
    if (new_info) set_on_set_info(d);
    stack::top = base;
    return d;
}

// Gives the target its own deep copies of the prototype's series, with block words rebound to the
// target. Other values are carried over only with copy_all; make passes false because copy_context
// has already brought them.
void derive_values(Off prototype, Off target, bool copy_all) {
    NodesPinned pinned;
    const int32_t count = fields(prototype) < fields(target) ? fields(prototype) : fields(target);
    for (int32_t i = 0; i < count; i++) {
        const Cell v = *context::value_cell(prototype, i);
        const uint32_t t = type_of(v);
        if (derived_series(t)) {
            Cell* source = stack::push(&v);
            act::Copy f = datatype::actions[t].copy;
            if (f) {
                Cell* r = stack::push(&UNSET);
                f(source, r, nullptr, true, nullptr);
                // Only block-like series contain words, so strings and other data skip the
                // binding.
                if (series::any_block(t)) context::bind(r, target, true);
                *context::value_cell(target, i) = *r;
            }
            stack::top = source;
        } else if (copy_all) {
            *context::value_cell(target, i) = v;
        }
    }
}

// Returns whether the context gained words, from which make decides on a new class. Merging fields
// b and c into a context with a and b overwrites b and adds c: the count goes from 2 to 3, so the
// result is true.
bool merge_object_spec(Off ctx, const Cell* spec) {
    NodesPinned pinned;
    Cell* base = stack::top;
    Cell* s = stack::push(spec);
    const int32_t before = context::word_count(ctx);
    for (int32_t i = 0; i < fields(s->w1); i++) {
        Cell* w = stack::push(context::word_in(s->w1, i));
        Cell* v = stack::push(context::value_cell(s->w1, i));
        context::set_or_add_value(ctx, w, v);
        stack::top = w;
    }
    // Runs over every field, not just the merged ones, and only after all words exist: functions
    // can then be bound to the complete context, and no series of these types stays shared with
    // the spec object.
    for (int32_t i = 0; i < fields(ctx); i++) {
        const uint32_t t = type_of(*context::value_cell(ctx, i));
        if (derived_series(t)) {
            deep_copy_field(ctx, i);
        } else if (t == TYPE_FUNCTION) {
            rebind_function(ctx, i);
        }
    }
    stack::top = base;
    return context::word_count(ctx) > before;
}

void rebind_function(Off ctx, int32_t n) {
    NodesPinned pinned;
    Cell* base = stack::top;
    Cell* fn = stack::push(context::value_cell(ctx, n));
    // A function whose body slot holds none has nothing to clone or rebind, so it is refused.
    const Cell body = *function::extension(fn, 1);
    if (type_of(body) == TYPE_NONE) fire(ErrorId::script_bad_func_def, fn);
    Cell* b = block::clone(&body, true, true);
    // The object is bound first and the function's own context second, so a name that is both a
    // field and a parameter ends up meaning the parameter.
    context::bind(b, ctx, true);
    // A second copy of the function takes the new empty context, while fn keeps the original,
    // whose spec and flags are read below.
    Cell* fc = stack::push(fn);
    context::clone_empty(fc, context::KIND_FUNCTION);
    context::bind(b, fc->w1, false);
    // The spec is not cloned: the new function shares the old one's spec node.
    Cell* spec = stack::push_reserve();
    *spec = Cell{TYPE_BLOCK, 0, fn->w2, 0};
    const uint32_t flags =
        fn->header & (function::FLAG_TRACE | function::FLAG_NO_TRACE | function::FLAG_LIBRARY);
    // build leaves the new function on top of the stack, from where it is written back into the
    // field.
    function::build(spec, b, fc->w1, 0, 0, flags);
    *context::value_cell(ctx, n) = *stack::get_top();
    stack::top = base;
}

// --- construct and set -------------------------------------------------------------------------

Cell* construct(const Cell* spec, const Cell* prototype, bool only) {
    Cell* s = stack::push(spec);
    Cell* r = stack::push(&NONE);
    // An object prototype is copied deeply, with its class id and handlers. Anything else, null
    // included, starts from an empty object of a new class.
    if (prototype && type_of(*prototype) == TYPE_OBJECT) {
        copy_context(const_cast<Cell*>(prototype), r, true, nullptr, true);
    } else {
        make_empty_at(r, 4);
        r->w2 = uint32_t(next_class_id());
        own(r);
    }
    // The result then moves into the first slot, so the call leaves exactly one value on the
    // stack.
    construct_from_spec(r, s, only);
    *s = *r;
    stack::top = s + 1;
    return s;
}

// Nothing is evaluated: each set-word takes the next cell that is not a set-word, as it stands.
// Returns whether the object gained words.
bool construct_from_spec(Cell* object, const Cell* spec, bool only) {
    Cell* base = stack::top;
    Cell* s = stack::push(spec);
    const int32_t before = context::word_count(object->w1);
    for (uint32_t i = s->w1; i < cells_in(s->w2); i++) {
        // The cell address is fetched anew in each round instead of being kept across the context
        // changes below.
        const Cell* cells = at<Cell>(buffer_of(s->w2)->head);
        if (type_of(cells[i]) != TYPE_SET_WORD) continue;
        uint32_t j = i + 1;
        while (j < cells_in(s->w2) && type_of(cells[j]) == TYPE_SET_WORD) j++;
        // The outer loop still visits the skipped set-words, so in "a: b: 3" both a and b get 3. A
        // set-word with nothing after it gets none.
        Cell value = j < cells_in(s->w2) ? cells[j] : NONE;
        // Without only, the words for true, false and none become the values they name; other
        // words stay words.
        if (!only && type_of(value) == TYPE_WORD) {
            const int32_t v = symbol::resolve(int32_t(value.w2));
            auto is = [&](int32_t sym) { return v == symbol::resolve(sym); };
            if (is(words::true_) || is(words::yes) || is(words::on))
                value = true_value;
            else if (is(words::false_) || is(words::no) || is(words::off))
                value = false_value;
            else if (is(words::none))
                value = NONE;
        }
        // Value and word are pushed before add_word, which may enlarge the context, and the field
        // is then filled from the stack copy.
        Cell* v = stack::push(&value);
        Cell* w = stack::push(&cells[i]);
        const int32_t n = context::add_word(object->w1, w);
        *context::value_cell(object->w1, n) = *v;
        stack::top = v;
    }
    stack::top = base;
    return context::word_count(object->w1) > before;
}

void set_values(Cell* object, Cell* value, bool any, bool only, bool some) {
    Cell* base = stack::top;
    Cell* o = stack::push(object);
    Cell* v = stack::push(value);
    const uint32_t vt = type_of(*v);
    // A block is spread over the fields by position and an object by field name. With only, or
    // with any other type, every field gets the same value.
    const bool spread = !only && (vt == TYPE_BLOCK || vt == TYPE_OBJECT);
    const int32_t count = fields(o->w1);
    // The value field i gets, or null when it is left alone.
    auto source = [&](int32_t i) -> const Cell* {
        if (!spread) return v;
        if (vt == TYPE_BLOCK) {
            // Counts from the block's own index: for a block at index 1 over the cells 9 5 6,
            // field 0 gets 5, field 1 gets 6 and field 2 gets none.
            const uint32_t k = v->w1 + uint32_t(i);
            return k < cells_in(v->w2) ? at<Cell>(buffer_of(v->w2)->head) + k : &none_value;
        }
        const Cell* w = context::word_in(o->w1, i);
        const int32_t n = context::find_word(v->w1, int32_t(w->w2), true);
        // A field the source object lacks gives null, which leaves the target's field alone; a
        // short block instead sets the rest to none.
        return n < 0 || n >= fields(v->w1) ? nullptr : context::value_cell(v->w1, n);
    };
    // Looks for unset values before anything is stored, so this error leaves the object as it was
    // rather than half set.
    if (spread && !some && !any) {
        for (int32_t i = 0; i < count; i++) {
            const Cell* x = source(i);
            if (x && type_of(*x) == TYPE_UNSET) {
                Cell* w = push_word_cell(*context::word_in(o->w1, i));
                fire(ErrorId::script_need_value, w);
            }
        }
    }
    // The field count is read again in each round, because a handler run by an earlier assignment
    // may have changed the object.
    for (int32_t i = 0; i < count && i < fields(o->w1); i++) {
        const Cell* x = source(i);
        if (!x || (some && type_of(*x) == TYPE_NONE)) continue;
        // Copied before the store, since x may point into the very fields or block that the
        // assignment or its handler changes.
        Cell* nv = stack::push(x);
        // Once the object has an information block, its handler fields cannot be replaced through
        // this call; their values are passed over.
        if (o->w3 && is_handler_symbol(int32_t(context::word_in(o->w1, i)->w2))) {
            stack::top = nv;
            continue;
        }
        Cell* old = stack::push(context::value_cell(o->w1, i));
        Cell* w = stack::push(context::word_in(o->w1, i));
        w->header = TYPE_WORD;
        // The mark is what reflect lists as changed, until modify clears it.
        context::word_in(o->w1, i)->header |= context::WORD_CHANGED;
        *context::value_cell(o->w1, i) = *nv;
        if (o->w3) fire_on_set(o, w, old, nv);
        stack::top = nv;
    }
    stack::top = base;
}

// --- Action slots ------------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int32_t) {
    Cell* p = stack::push(proto);
    Cell* s = stack::push(spec);
    Cell* r = stack::push(&NONE);
    const bool derived = type_of(*p) == TYPE_OBJECT;
    // The handlers are not recorded yet: the spec may still replace or add them, so
    // set_on_set_info runs after it has been applied.
    if (derived)
        copy_context(p, r, true, nullptr, false);
    else
        make_empty_at(r, 4);

    if (type_of(*s) == TYPE_OBJECT) {
        const bool grew = merge_object_spec(r->w1, s);
        // The class id survives only if the prototype is an object and no words were added. With
        // prototype id 40, a spec that just reassigns fields keeps 40; one that adds a field gets
        // the next free id.
        r->w2 = uint32_t(grew || !derived ? next_class_id() : int32_t(p->w2));
        set_on_set_info(r);
    } else if (type_of(*s) == TYPE_BLOCK) {
        // The set-words must become fields before the spec is bound, or the binding would not find
        // them. The caller's block is bound in place, not a copy.
        const bool grew = context::collect_set_words(r->w1, s);
        context::bind(s, r->w1, true);
        // Done before the spec runs, so that its assignments replace the prototype's values and
        // not the other way round.
        if (derived) derive_values(p->w1, r->w1, false);
        if (!eval_body) not_done();
        eval_body(s);
        // The assignments made by the spec's own code are initial values and should not be listed
        // as changes.
        clear_changed_marks(r->w1);
        for (int32_t i = 0; i < fields(r->w1); i++)
            cell::clear_new_line(context::value_cell(r->w1, i));
        // Same class rule as for an object spec. The id must be set before set_on_set_info, which
        // records the finished cell in the context.
        r->w2 = uint32_t(grew || !derived ? next_class_id() : int32_t(p->w2));
        set_on_set_info(r);
    } else {
        fire(ErrorId::syntax_malconstruct, s);
    }
    *p = *r;
    stack::top = p + 1;
    return p;
}

Cell* reflect(Cell* value, int32_t field) {
    Cell* o = stack::push(value);
    const int32_t f = symbol::resolve(field);
    auto is = [&](int32_t sym) { return f == symbol::resolve(sym); };
    Cell* result;
    const bool listing = is(words::words) || is(words::values) || is(words::body) ||
                         is(int32_t(words::_changed->w2));
    if (listing) {
        const int32_t count = fields(o->w1);
        // The body takes two cells per field, a set-word and its value. For the changed words the
        // count is only an upper limit.
        result = block::push_only(is(words::body) ? 2 * count : count);
        for (int32_t i = 0; i < count; i++) {
            const Off ctx = o->w1;
            if (is(words::values)) {
                block::append_copy(result, context::value_cell(ctx, i));
            } else if (is(words::words)) {
                const Cell w = field_word(ctx, i, TYPE_WORD);
                block::append_copy(result, &w);
            } else if (is(words::body)) {
                const Cell w = field_word(ctx, i, TYPE_SET_WORD | CELL_NEW_LINE);
                block::append_copy(result, &w);
                Cell v = *context::value_cell(o->w1, i);
                // Words and paths are turned into their literal forms, so that evaluating the
                // returned body gives the same values instead of looking them up.
                if (type_of(v) == TYPE_WORD) cell::set_type(&v, TYPE_LIT_WORD);
                if (type_of(v) == TYPE_PATH) cell::set_type(&v, TYPE_LIT_PATH);
                block::append_copy(result, &v);
            } else if (context::word_in(ctx, i)->header & context::WORD_CHANGED) {
                const Cell w = field_word(ctx, i, TYPE_WORD);
                block::append_copy(result, &w);
            }
        }
    } else if (is(words::class_)) {
        result = stack::push_reserve();
        *result = Cell{TYPE_INTEGER, 0, o->w2, 0};
    } else if (is(words::owner)) {
        // Reports the ownership flag of the context cell as a logic value; it does not return an
        // owner.
        const bool owner = context::cell_of(o->w1)->header & ownership::OWNER_CONTEXT;
        result = stack::push(owner ? &true_value : &false_value);
    } else if (is(words::events_q)) {
        // True whenever an information block exists, whichever of the two handlers it lists.
        result = stack::push(o->w3 ? &true_value : &false_value);
    } else {
        not_done();
    }
    *o = *result;
    stack::top = o + 1;
    return o;
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int32_t,
                bool, bool flag, bool last, bool) {
    const uint32_t t = type_of(*element);
    // Object fields can be reached only by a word; an integer or string element, for instance, is
    // an invalid path.
    if (!key_word(t)) {
        Cell* p = stack::push(path ? path : &NONE);
        fire(ErrorId::script_invalid_path, p, element);
    }
    const Off ctx = parent->w1;
    int32_t n = int32_t(element->w3);
    // The index stored in the element counts only if it was bound to this same context, since
    // another object may hold the name at a different position.
    if (element->w1 != ctx || n == -1) {
        // Caches the binding in the path itself: the next evaluation finds the field at once.
        n = context::find_word(ctx, int32_t(element->w2), true);
        if (n < 0) {
            // This check comes before the assignment branch, so a path cannot add a field: a
            // missing name is an error, or gives unset when flag is set on the last element.
            if (flag && last) return &unset_value;
            missing_field(path, element, last);
        }
        element->w1 = ctx;
        element->w3 = uint32_t(n);
    }
    if (value) {
        Cell* base = stack::top;
        Cell* v = stack::push(value);
        // Without an information block no handler can run, so the old value need not be saved.
        if (!parent->w3) {
            const Cell w = field_word(ctx, n, TYPE_WORD);
            Rooted word(w);
            context::set_in(word.get(), v, ctx, false);
            stack::top = base;
            return value;
        }
        Cell* o = stack::push(parent);
        // Copied before set_in overwrites the field; afterwards the handler could no longer be
        // given the old value.
        Cell* old = stack::push(context::value_cell(ctx, n));
        Cell* w = t == TYPE_WORD ? stack::push(element)
                                 : push_word_cell(field_word(ctx, n, TYPE_WORD));
        context::set_in(w, v, o->w1, false);
        fire_on_set(o, w, old, v);
        stack::top = base;
        return value;
    }
    Cell* slot = context::value_cell(ctx, n);
    if (type_of(*slot) == TYPE_UNSET) {
        if (flag && last) return &unset_value;
        missing_field(path, element, last);
    }
    // Returns the address of the field itself, not a copy.
    return slot;
}

int32_t compare_dispatch(Cell* value1, Cell* value2, int32_t op) {
    switch (type_of(*value1)) {
        case TYPE_LOGIC:
            return sign(int64_t(value1->w1) - int64_t(value2->w1));
        case TYPE_NATIVE: case TYPE_ACTION: case TYPE_OP:
            return sign(int64_t(value1->w1) - int64_t(value2->w1));
        // Functions are compared by word 3 alone. Their specs and bodies are not examined, so two
        // functions written alike can still differ here.
        case TYPE_FUNCTION: case TYPE_ROUTINE:
            return sign(int64_t(value1->w3) - int64_t(value2->w3));
        default: {
            act::Compare f = datatype::actions[type_of(*value1)].compare;
            return f ? f(value1, value2, op) : -2;
        }
    }
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_OBJECT) return -2;
    // The same context means the same object, whatever the other words of the two cells hold.
    if (value1->w1 == value2->w1) return 0;
    // This operation accepts nothing but the same context, so the fields are not consulted.
    if (op == 9) return -1;
    // The first context is already being compared further up. The pair counts as equal if the
    // second is in progress too, which ends the recursion for objects that contain themselves.
    if (cycles::find(value1->w1)) return cycles::find(value2->w1) ? 0 : -1;
    const int32_t n1 = fields(value1->w1), n2 = fields(value2->w1);
    // The number of fields decides first: an object of 2 fields sorts before one of 3, whatever
    // they contain.
    if (n1 != n2) return sign(int64_t(n1) - n2);
    if (n1 == 0) return 0;
    // Declared before the pushes so that any of the returns below takes both contexts off the list
    // again.
    cycles::Scope scope;
    cycles::push(value1->w1);
    cycles::push(value2->w1);
    for (int32_t i = 0; i < n1; i++) {
        const int32_t s1 = symbol::resolve(int32_t(context::word_in(value1->w1, i)->w2));
        const int32_t s2 = symbol::resolve(int32_t(context::word_in(value2->w1, i)->w2));
        // Fields are matched by position, so objects with the same names in a different order are
        // not equal.
        if (s1 != s2) return s1 < s2 ? -1 : 1;
        Cell* a = stack::push(context::value_cell(value1->w1, i));
        Cell* b = stack::push(context::value_cell(value2->w1, i));
        const uint32_t ta = type_of(*a), tb = type_of(*b);
        int32_t r;
        // Equal types, two words of any kind or two numbers are compared by value; other pairs are
        // ordered by type id. An integer field can therefore equal a float field.
        if (ta == tb || (key_word(ta) && key_word(tb)) || (number_type(ta) && number_type(tb)))
            r = compare_dispatch(a, b, op);
        else
            r = ta < tb ? -1 : 1;
        stack::top = a;
        // The first field that differs decides the result, including a -2 for values that cannot
        // be compared.
        if (r != 0) return r;
    }
    return 0;
}

Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types) {
    // Objects have no positions, so a part argument is an error rather than being ignored.
    if (series::given(part)) {
        Cell* w = word::push_global(symbol::make("part"));
        fire(ErrorId::script_invalid_refine_arg, w, part);
    }
    return copy_context(value, result, deep, types, true);
}

Cell* put(Cell* series, Cell* key, Cell* value, bool case_) {
    if (type_of(*key) != TYPE_WORD) {
        const Cell type{TYPE_DATATYPE, type_of(*key), 0, 0};
        fire(ErrorId::script_invalid_key_type, &type);
    }
    Cell* none = stack::push(&NONE);
    // Goes through the path code so that change handlers run. With flag false an unknown key
    // raises an error, and a successful lookup stores the binding in the key cell.
    eval_path(series, key, value, none, nullptr, nullptr, -1, case_, false, true, false);
    stack::top = none;
    return value;
}

Cell* select(Cell* series, Cell* value, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool) {
    if (!key_word(type_of(*value))) {
        const Cell type{TYPE_DATATYPE, type_of(*value), 0, 0};
        fire(ErrorId::script_invalid_type, &type);
    }
    // A missing field gives none, where a path to it would raise an error.
    return find_value(series, value);
}

void modify(Cell* target, Cell* field, Cell* value, bool) {
    // Fields that are not words, and words not handled below, are ignored without an error.
    if (!word::any_word_type(type_of(*field))) return;
    const int32_t f = symbol::resolve(int32_t(field->w2));
    if (f == symbol::resolve(int32_t(words::_changed->w2))) {
        // The changed marks can only be cleared, so none is the one value accepted.
        if (type_of(*value) != TYPE_NONE) fire(ErrorId::script_invalid_arg, value);
        clear_changed_marks(target->w1);
    } else if (f == symbol::resolve(words::owner)) {
        // The value is not examined: naming this field binds the object as owner, whatever was
        // passed.
        ownership::bind_owner(target, target, nullptr);
    } else if (f == symbol::resolve(words::owned)) {
        ownership::modify_owned(target, value, false);
    }
}

void init() {
    datatype::register_(TYPE_OBJECT, 0, "object!",
                        Actions{.make = make,
                                .reflect = reflect,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .copy = copy,
                                .put = put,
                                .select = select,
                                .modify = modify});
    // The context and ownership code reach the handlers through these pointers, so init must run
    // before either can report a change to an object.
    context::object_fire_on_set = fire_on_set;
    ownership::object_fire_on_deep_change = fire_on_deep_change;
}

}  // namespace zem::object
