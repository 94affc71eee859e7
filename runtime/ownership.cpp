/*
 * Records which object owns a series, and passes changes of that series to the owner's handler.
 * Binding and unbinding walk a value recursively, setting or clearing an owned flag and adding or
 * deleting the matching entry in one shared table. check reads that flag, then the entry, and
 * calls the installed handler hook. Cells are copied to the data stack before anything can
 * allocate, and each function puts the stack top back when it returns normally. init must run
 * before bind, which raises an error without a table; the lookups then simply find no owner.
 */
#include "runtime/ownership.hpp"

#include <algorithm>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::ownership {

Off table = 0;
void (*object_fire_on_deep_change)(Cell*, Cell*, Cell*, Cell*, Cell*, int32_t, int32_t) = nullptr;

namespace {

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};
constexpr Cell UNSET{TYPE_UNSET, 0, 0, 0};

// How a walk treats a value: walked is a series whose cells are values to descend into, while
// series, bitset and image are recorded without descending. An object is descended into but gets
// no entry of its own from the walk.
enum class Kind : uint8_t { none, series, walked, bitset, image, object };

// A zero node in w2 yields none, so code that has matched a series kind can call buffer_of(w2)
// without testing it. An object is exempt from that test because its context node is in w1.
Kind kind_of(const Cell& v) {
    switch (type_of(v)) {
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_HASH: case TYPE_PATH: case TYPE_LIT_PATH:
        case TYPE_SET_PATH: case TYPE_GET_PATH:
            return v.w2 ? Kind::walked : Kind::none;
        case TYPE_STRING: case TYPE_FILE: case TYPE_URL: case TYPE_TAG: case TYPE_EMAIL:
        case TYPE_REF: case TYPE_BINARY: case TYPE_VECTOR:
            return v.w2 ? Kind::series : Kind::none;
        case TYPE_BITSET: return v.w2 ? Kind::bitset : Kind::none;
        case TYPE_IMAGE: return v.w2 ? Kind::image : Kind::none;
        case TYPE_OBJECT: return Kind::object;
        default: return Kind::none;
    }
}

// Counts from the buffer's head, not from a value's own index, so the result serves as the end
// bound for indexes that start at w1.
uint32_t cells_in(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return (b->tail - b->head) / sizeof(Cell);
}
Cell* cell_at(Off node, uint32_t i) { return at<Cell>(buffer_of(node)->head) + i; }

bool owner_context(Off context_node) {
    return (context::cell_of(context_node)->header & OWNER_CONTEXT) != 0;
}

// Fields of an object's heap context: as many as both its words and its values hold.
uint32_t field_count(Off context_node) {
    const Cell* c = context::cell_of(context_node);
    if (c->header & context::ON_STACK) return 0;
    // The smaller count keeps both the word and the value lookup in range: with 3 words but 2
    // values, 2 fields are walked.
    return std::min<uint32_t>(uint32_t(context::word_count(context_node)), cells_in(c->w2));
}

// The value lies in the data-stack cell v; owner and word are data-stack cells too. Nothing in a
// walk runs user code, so only the table's own allocations move buffers: every cell of a block or
// context is re-read by index after each.
void bind_at(Cell* v, const Cell* owner, const Cell* word);

void bind_values(Off node, uint32_t first, const Cell* owner, const Cell* word) {
    for (uint32_t i = first; i < cells_in(node); i++) {
        // Works on a stack copy because the block's cell may move when bind_at adds to the table.
        // The index finds the cell again afterwards.
        Cell* item = stack::push(cell_at(node, i));
        const bool image = kind_of(*item) == Kind::image;
        bind_at(item, owner, word);
        // An image's flag lives in its cell: the block's own cell takes it.
        if (image) cell_at(node, i)->header |= item->header & IMAGE_OWNED;
        stack::top = item;
    }
}

// The arguments must not lie in movable buffers, since put_ptr may allocate before they are read.
// Nothing allocates between put_ptr and the last store, so e stays good for all three cells.
void record(const Cell* value, Off key, const Cell* owner, const Cell* word) {
    Cell* e = hashtable::put_ptr(table, key);
    e[0] = *value;
    e[1] = *owner;
    e[2] = word ? *word : NONE;
}

void bind_at(Cell* v, const Cell* owner, const Cell* word) {
    switch (kind_of(*v)) {
        case Kind::none: return;
        case Kind::image:
            if (!(v->header & IMAGE_OWNED)) {
                // Set before record so that the value stored in the entry carries the flag too.
                v->header |= IMAGE_OWNED;
                record(v, v->w2, owner, word);
            }
            return;
        case Kind::series:
        case Kind::bitset:
        case Kind::walked: {
            const Off node = v->w2;
            // The flag guards just the recording. A block that already has an owner is still
            // descended into below, so values added to it since can be bound.
            if (!(buffer_of(node)->flags & SERIES_OWNED)) {
                buffer_of(node)->flags |= SERIES_OWNED;
                record(v, node, owner, word);
            }
            // A block that contains itself is met again while its guard is alive, and the walk
            // turns back here.
            if (kind_of(*v) != Kind::walked || cycles::find(v->w2)) return;
            cycles::Guard guard(v->w2);
            // Starts at the value's own index: a block of 5 cells with w1 at 2 has cells 2, 3 and
            // 4 bound, and the two before it are left alone.
            bind_values(v->w2, v->w1, owner, word);
            return;
        }
        case Kind::object: {
            const Off ctx = v->w1;
            if (owner_context(ctx) || cycles::find(ctx)) return;
            cycles::Guard guard(ctx);
            for (uint32_t i = 0; i < field_count(v->w1); i++) {
                Cell* field = stack::push(context::value_cell(v->w1, int32_t(i)));
                // A field that refers back to the owner is skipped, so the owner's own fields are
                // not walked from inside an object it holds.
                if (type_of(*field) == TYPE_OBJECT && field->w1 == owner->w1) {
                    stack::top = field;
                    continue;
                }
                // From here down the object's field word replaces the word passed in, so a series
                // found in this field is recorded under the field's name. The owner stays the
                // same.
                Cell* field_word = stack::push(context::word_in(v->w1, int32_t(i)));
                const bool image = kind_of(*field) == Kind::image;
                bind_at(field, owner, field_word);
                if (image)
                    context::value_cell(v->w1, int32_t(i))->header |= field->header & IMAGE_OWNED;
                stack::top = field;
            }
            return;
        }
    }
}

// Undoes bind_at without comparing owners: the entry goes whoever it belongs to. The table may
// still be 0, in which case flags are cleared and no lookup is made.
void unbind_at(Cell* v) {
    switch (kind_of(*v)) {
        case Kind::none: return;
        case Kind::image:
            v->header &= ~IMAGE_OWNED;
            if (Cell* e = table ? hashtable::delete_ptr(table, v->w2) : nullptr)
                e[0] = e[1] = e[2] = UNSET;
            return;
        case Kind::series:
        case Kind::bitset:
        case Kind::walked: {
            buffer_of(v->w2)->flags &= ~SERIES_OWNED;
            Cell* e = table ? hashtable::delete_ptr(table, v->w2) : nullptr;
            // Without an entry the walk ends here, so series inside a block that is not in the
            // table keep their own entries and flags.
            if (!e) return;
            e[0] = e[1] = e[2] = UNSET;
            if (kind_of(*v) != Kind::walked) return;
            // The entry is gone before the walk, so a block met again stops there.
            for (uint32_t i = v->w1; i < cells_in(v->w2); i++) {
                Cell* item = stack::push(cell_at(v->w2, i));
                const bool image = kind_of(*item) == Kind::image;
                unbind_at(item);
                if (image) cell_at(v->w2, i)->header &= ~IMAGE_OWNED;
                stack::top = item;
            }
            return;
        }
        case Kind::object: {
            const Off ctx = v->w1;
            if (owner_context(ctx) || cycles::find(ctx)) return;
            // Objects have no entry whose removal could stop a cycle, so the guard does it here,
            // as in bind_at.
            cycles::Guard guard(ctx);
            for (uint32_t i = 0; i < field_count(v->w1); i++) {
                Cell* field = stack::push(context::value_cell(v->w1, int32_t(i)));
                const bool image = kind_of(*field) == Kind::image;
                unbind_at(field);
                if (image) context::value_cell(v->w1, int32_t(i))->header &= ~IMAGE_OWNED;
                stack::top = field;
            }
            return;
        }
    }
}

}  // namespace

void init() {
    table = 0;
    // The 3 is the number of cells per entry, which record fills and check reads as value, owner
    // and word.
    table = hashtable::init(TABLE_SIZE, nullptr, hashtable::KIND_OWNERS, 3);
    collector::roots.owner_table = &table;
}

const Cell* word_of(Word action) {
    switch (action) {
        case Word::append: return words::_append;
        case Word::appended: return words::_appended;
        case Word::insert: return words::_insert;
        case Word::inserted: return words::_inserted;
        case Word::change: return words::_change;
        case Word::changed: return words::_changed;
        case Word::clear: return words::_clear;
        case Word::cleared: return words::_cleared;
        case Word::move: return words::_move;
        case Word::moved: return words::_moved;
        case Word::poke: return words::_poke;
        case Word::poked: return words::_poked;
        case Word::put: return words::_put;
        case Word::put_ed: return words::_put_ed;
        case Word::random: return words::_random;
        case Word::randomized: return words::_randomized;
        case Word::remove: return words::_remove;
        case Word::removed: return words::_removed;
        case Word::reverse: return words::_reverse;
        case Word::reversed: return words::_reversed;
        case Word::sort: return words::_sort;
        case Word::sorted: return words::_sorted;
        case Word::swap: return words::_swap;
        case Word::swaped: return words::_swaped;
        case Word::take: return words::_take;
        case Word::taken: return words::_taken;
        case Word::trim: return words::_trim;
        case Word::trimmed: return words::_trimmed;
        case Word::uppercase: return words::_uppercase;
        case Word::lowercase: return words::_lowercase;
        case Word::set_path: return words::_set_path;
    }
    // Each enumerator has a case above, so this is reached just for a number outside the enum. A
    // null can also come from a word that is not set yet, and check covers both by passing none.
    return nullptr;
}

void bind(Cell* value, const Cell* owner, const Cell* word) {
    if (!table) fire(ErrorId::internal_not_done);
    Cell* base = stack::top;
    Cell* o = stack::push(owner);
    Cell* w = word ? stack::push(word) : nullptr;
    // The copy must be taken before the caller's image cell is flagged below. Were v to carry the
    // new flag, bind_at would take the image for one already owned and record nothing.
    Cell* v = stack::push(value);
    // The caller's image cell takes its flag before anything allocates.
    if (kind_of(*value) == Kind::image) value->header |= IMAGE_OWNED;
    bind_at(v, o, w);
    stack::top = base;
}

void bind_owner(Cell* value, const Cell* owner, const Cell* word) {
    // Held on the stack because bind may allocate, and the owner's context is still needed
    // afterwards.
    Cell* o = stack::push(owner);
    bind(value, o, word);
    // Marked after the bind: when the value is the owner object itself, a mark set earlier would
    // make bind_at return before walking its fields.
    context::cell_of(o->w1)->header |= OWNER_CONTEXT;
    stack::top = o;
}

void unbind(Cell* value) {
    Cell* v = stack::push(value);
    // unbind_at works on the stack copy, so the caller's image cell has to be cleared separately.
    if (kind_of(*value) == Kind::image) value->header &= ~IMAGE_OWNED;
    unbind_at(v);
    stack::top = v;
}

// The index counts from the start of the buffer, not from the block's own position. The block
// itself stays owned; just the values in the range are released.
void unbind_range(const Cell* block, int32_t index, int32_t count) {
    Cell* b = stack::push(block);
    const uint32_t first = uint32_t(std::max(index, 0));
    // Clamps the range to the cells present: index 2 and count 10 on a block of 5 give an end of
    // 5, so cells 2 to 4 are visited. A negative count gives an empty range.
    const uint64_t end = std::min<uint64_t>(uint64_t(first) + uint64_t(std::max(count, 0)), cells_in(b->w2));
    for (uint32_t i = first; i < end; i++) {
        Cell* item = stack::push(cell_at(b->w2, i));
        const bool image = kind_of(*item) == Kind::image;
        unbind_at(item);
        if (image) cell_at(b->w2, i)->header &= ~IMAGE_OWNED;
        stack::top = item;
    }
    stack::top = b;
}

Cell* find_owner(Off node) {
    if (!table || !node) return nullptr;
    Cell* e = hashtable::get_ptr(table, node);
    // Skips the recorded value, the first cell of the entry, to reach the owner.
    return e ? e + 1 : nullptr;
}

// An object or a value with a null node answers false, which is why check tests for objects
// separately.
bool owned(const Cell* target) {
    switch (kind_of(*target)) {
        case Kind::image: return (target->header & IMAGE_OWNED) != 0;
        case Kind::series:
        case Kind::bitset:
        case Kind::walked: return (buffer_of(target->w2)->flags & SERIES_OWNED) != 0;
        default: return false;
    }
}

bool check(const Cell* target, Word action, const Cell* value, int32_t index, int32_t part) {
    // The common case answers from the flag alone; an object is looked up by its context.
    const bool object = type_of(*target) == TYPE_OBJECT;
    if (!table || (!object && !owned(target))) return false;
    // The lookup may allocate and the handler may run any code: everything the handler gets is
    // copied to the data stack first (pushing never allocates).
    Cell* base = stack::top;
    Cell* subject = stack::push(target);
    Cell* fresh = stack::push(value ? value : &NONE);
    const Cell* entry = hashtable::get_ptr(table, object ? subject->w1 : subject->w2);
    // A zero w3 in the owner's cell means it has no change handlers, so the target counts as not
    // notified even though it is owned.
    if (!entry || entry[1].w3 == 0) {
        stack::top = base;
        return false;
    }
    // The entry is a pointer into the table, so owner and word are copied out before the handler
    // can change or move it.
    Cell* owner = stack::push(&entry[1]);
    Cell* word = stack::push(&entry[2]);
    const Cell* action_word = word_of(action);
    Cell* act = stack::push(action_word ? action_word : &NONE);
    // Tested this late so that changes to values with no owner to notify go through before the
    // hook is installed.
    if (!object_fire_on_deep_change) fire(ErrorId::internal_not_done);
    object_fire_on_deep_change(owner, word, subject, act, fresh, index, part);
    stack::top = base;
    return true;
}

void modify_owned(Cell* value, Cell* spec, bool as_owner) {
    Cell* held = stack::push(value);
    if (type_of(*spec) == TYPE_NONE) {
        unbind(held);
    } else {
        // The order of the tests matters: the length must be known to be at least 2 before cells 0
        // and 1 are read. Values after the second are ignored.
        const bool pair = type_of(*spec) == TYPE_BLOCK && block::zs_length_q(spec) >= 2 &&
                          type_of(block::zs_head(spec)[0]) == TYPE_OBJECT &&
                          word::any_word_type(type_of(block::zs_head(spec)[1]));
        if (!pair) fire(ErrorId::script_invalid_arg, spec);
        // Both cells are copied out of spec, whose buffer could move while the table grows.
        Cell* owner = stack::push(block::zs_head(spec));
        Cell* word = stack::push(block::zs_head(spec) + 1);
        if (as_owner)
            bind_owner(held, owner, word);
        else
            bind(held, owner, word);
    }
    stack::top = held;
}

}  // namespace zem::ownership
