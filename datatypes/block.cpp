/*
 * Implements block! as a cell holding a zero-based position and a node through which the growable
 * cell buffer is reached; hash! shares the layout and adds an index table in the third word.
 * Helpers at the top measure, grow and slide the buffer, and the actions, the lookup and copy
 * routines and the set operations are built on them. Allocation can move a buffer, so code keeps
 * block cells rather than raw pointers across calls that may allocate, and parks loose values on
 * the data stack. Changes to a hash! are followed by an update or rebuild of its table. Several
 * actions announce a change to ownership, read lengths and positions again, do the work and then
 * announce it as done. init enters the actions in the datatype registry and must run before the
 * datatype is used.
 */
#include "datatypes/block.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/datatype.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/loader.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/vector.hpp"
#include "runtime/collector.hpp"
#include "runtime/convert.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/ownership.hpp"
#include "runtime/rooted.hpp"
#include "runtime/sort.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"

namespace zem::block {

// One cell serves every call of make_in and make_empty_in without a parent, so a second such call
// overwrites the block the first one answered; copy the cell out before making another.
Cell scratch{TYPE_UNSET, 0, 0, 0};

namespace {
using ownership::Word;
using series::any_block;
using series::given;

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

// Resolves the node afresh on each call. The pointer goes stale once an allocation moves the
// buffer, so keep the block's cell and call this again instead of holding on to the answer.
SeriesBuffer* buf(const Cell* b) { return buffer_of(b->w2); }
Cell* cells(const Cell* b) { return at<Cell>(buf(b)->head); }
// Counts cells from head to tail whatever the block's position is; rest gives the count from the
// position on.
uint32_t total(const Cell* b) {
    const SeriesBuffer* x = buf(b);
    return (x->tail - x->head) / sizeof(Cell);
}
// The position, pulled back to the tail when it lies past it.
uint32_t clamp(Cell* b) {
    // The correction is written into the cell itself, so later code can subtract w1 from the total
    // without wrapping below zero: with 3 cells and position 5, w1 becomes 3 and rest answers 0.
    const uint32_t n = total(b);
    if (b->w1 > n) b->w1 = n;
    return b->w1;
}
uint32_t rest(Cell* b) { return total(b) - clamp(b); }
// Zero stands for "no index". The third word is read as a table for hash! cells alone, which lets
// callers guard their index upkeep with a plain test of the answer.
Off table_of(const Cell* b) { return type_of(*b) == TYPE_HASH ? b->w3 : 0; }

// The types that compare_each lets meet by value even when they differ, so that an integer and a
// float in the same place are not ordered by type number.
bool is_number(uint32_t t) { return t == TYPE_INTEGER || t == TYPE_FLOAT || t == TYPE_PERCENT; }
// Relies on the word types having consecutive numbers from TYPE_WORD to TYPE_GET_WORD; a new type
// numbered between them would count as a word here.
bool is_any_word(uint32_t t) { return t >= TYPE_WORD && t <= TYPE_GET_WORD; }

// Whether a datatype! or typeset! holds the type.
bool holds_type(const Cell* types, uint32_t t) {
    // A datatype! keeps its type number in w1. A typeset! spreads 96 bits over w1, w2 and w3,
    // highest bit of each byte first: type 10 lies in byte 1 under the mask 0x80 >> 2, which is
    // 0x20.
    if (type_of(*types) == TYPE_DATATYPE) return types->w1 == t;
    uint8_t bits[12];
    std::memcpy(bits, &types->w1, sizeof bits);
    return t < 96 && (bits[t / 8] & (0x80u >> (t % 8))) != 0;
}

// Room for n cells from the head; twice that when doubling.
void ensure_cells(const Cell* b, uint64_t n, bool doubling) {
    // The need is computed in 64 bits so that a huge count is caught by the 2 GiB test before it
    // could wrap. Room is measured from the buffer's head, not from the start of its data. A
    // request for 5 cells that does not fit asks for space for 10 when doubling, which spares
    // repeated appends a growth each time.
    const SeriesBuffer* x = buf(b);
    const uint64_t need = n * sizeof(Cell);
    if (need > 0x7FFFFFFFu) fire(ErrorId::internal_no_memory);
    if (x->head + need <= data_of(off_of(x)) + x->size) return;
    memory::expand_series(*at<Off>(b->w2), int64_t(doubling ? need * 2 : need));
}

// hash! upkeep around cells that change in place.
void unindex(const Cell* b, uint32_t i) {
    // Call this while the cell still holds its old value and reindex once the new one is written,
    // as put and swap do; each call hands the table the cell in the state that it concerns.
    if (Off t = table_of(b)) hashtable::delete_(t, cells(b) + i);
}
void reindex(const Cell* b, uint32_t i) {
    if (Off t = table_of(b)) hashtable::put(t, cells(b) + i);
}
// Enters n new cells from index first, or rebuilds the whole index when open_gap asked for it;
// the index also rebuilds itself when it fills up.
void index_new(const Cell* b, uint32_t first, uint32_t n, bool rebuild) {
    // For a block without a table this does nothing, so callers need not tell block! from hash!.
    if (!table_of(b)) return;
    if (rebuild) {
        hashtable::resize(b->w3, int32_t(total(b)));
        return;
    }
    // The table and the cells are fetched again on each round because entering a key can rebuild
    // the table. Status 2 means that such a rebuild has already taken in the remaining new cells;
    // entering them again would duplicate them.
    for (uint32_t i = 0; i < n; i++) {
        int32_t status = 0;
        hashtable::put_key(b->w3, cells(b) + first + i, &status);
        if (status == 2) return;  // rebuilt from the whole block
    }
}

// Opens room for n unset! cells at index `at` (sliding the cells behind it), keeping a hash!
// index's positions in step; the caller writes them, then calls index_new with the answer (true
// when the index gave up following and must be rebuilt).
bool open_gap(const Cell* b, uint32_t at, uint32_t n, bool doubling) {
    // Pointers are taken after ensure_cells, which may move the buffer. With 4 cells, a gap of 2
    // at index 1 slides three cells from index 1 to index 3 and leaves indexes 1 and 2 to fill.
    const uint32_t len = total(b);
    ensure_cells(b, uint64_t(len) + n, doubling);
    SeriesBuffer* x = buf(b);
    Cell* c = zem::at<Cell>(x->head);
    std::memmove(c + at + n, c + at, size_t(len - at) * sizeof(Cell));
    // Renumbering the index may allocate: the collector must find cells it can read.
    for (uint32_t i = 0; i < n; i++) c[at + i] = Cell{TYPE_UNSET, 0, 0, 0};
    // The tail moves before the table is renumbered, so the cells slid to the end already count as
    // part of the block if that step allocates.
    x->tail += n * sizeof(Cell);
    Off t = table_of(b);
    // Tells the table that the len - at cells from index `at` on now sit n places further. Without
    // a table the answer is false, and index_new then returns at once.
    return t && hashtable::shift_positions(t, int32_t(n), int32_t(at), int32_t(len - at), true);
}

// The raw three-way comparison through the first value's compare action (-2: not comparable).
int32_t compare_raw(Cell* a, Cell* b, int32_t op) {
    // The type of the first value alone picks the compare action, so swapping the arguments can
    // run a different one.
    act::Compare f = datatype::actions[type_of(*a)].compare;
    return f ? f(a, b, op) : -2;
}
// compare_values on copies of two cells that may lie in movable buffers.
bool equal_cells(const Cell& a, const Cell& b, int32_t op) {
    // Both values are copied before the comparison starts, so the references may point into a
    // block's buffer. Resetting the top to the first copy drops both. What counts as a match
    // depends on op, which goes to compare_values unchanged.
    Cell* x = stack::push(&a);
    Cell* y = stack::push(&b);
    const bool r = compare_values(x, y, op);
    stack::top = x;
    return r;
}

// Raises expect-arg for a value whose type lacks the action, naming the running function, the
// value's type and the argument. It does not return, so mold_cell and form_cell can call the
// action right after it.
[[noreturn]] void unsupported(const Cell* value, const char* argument) {
    const Cell word{TYPE_WORD, 0, uint32_t(symbol::make(argument)), 0xFFFFFFFFu};
    const Cell name = stack::running_function_name();
    const Cell type{TYPE_DATATYPE, type_of(*value), 0, 0};
    fire(ErrorId::script_expect_arg, &name, &type, &word);
}

// Works on a stack copy because molding appends to the text buffer and may move the block that c
// lies in. The answer is the budget that is left, to be passed on to the next cell.
int32_t mold_cell(const Cell& c, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                  int32_t budget, int32_t indent) {
    Cell* v = stack::push(&c);
    act::Mold f = datatype::actions[type_of(c)].mold;
    if (!f) unsupported(v, "value");
    budget = f(v, buffer, only, all, flat, part, budget, indent);
    stack::top = v;
    return budget;
}

// Same scheme as mold_cell, through the form action, which takes no bracket, flatness or
// indentation settings.
int32_t form_cell(const Cell& c, Cell* buffer, Cell* part, int32_t budget) {
    Cell* v = stack::push(&c);
    act::Form f = datatype::actions[type_of(c)].form;
    if (!f) unsupported(v, "value");
    budget = f(v, buffer, part, budget);
    stack::top = v;
    return budget;
}

// The budget drops by the byte length of the text, which equals its characters for the single
// ASCII characters passed in here. It may fall below zero, so callers test for zero or less.
int32_t append_text(Cell* buffer, const char* text, int32_t budget) {
    string::append_cstring(buffer, text);
    return budget - int32_t(std::strlen(text));
}

// Each indentation level is four spaces, and the line feed counts against the budget as well: a
// line feed with indent 2 costs 9.
int32_t append_line(Cell* buffer, bool line_feed, int32_t indent, int32_t budget) {
    std::string text = line_feed ? "\n" : "";
    text.append(size_t(indent) * 4, ' ');
    string::append_cstring_part(buffer, text.data(), uint32_t(text.size()));
    return budget - int32_t(text.size());
}

// The record of open blocks is emptied before the error is raised, so blocks entered by the
// abandoned copy are not taken for open ones by a later operation.
[[noreturn]] void no_cycle() {
    cycles::reset();
    fire(ErrorId::internal_no_cycle);
}

// Decides where a deep copy descends: series only. Values of other types stay as the plain cell
// copy made them, unless copy_values_of_types is asked for their type.
bool copied_deeply(uint32_t t) {
    return series::is_series(t);
}

// Replaces the value in a cell that stays put by its deep copy through its own copy action.
void deep_copy_value(Cell* v) {
    // A type without a copy action keeps its value as it is. For blocks, a node that is already
    // open means that the value contains itself; copying on would never end, so the no-cycle error
    // is raised first.
    act::Copy f = datatype::actions[type_of(*v)].copy;
    if (!f) return;
    if (any_block(type_of(*v)) && cycles::find(v->w2)) no_cycle();
    // The result slot is reserved above v and made unset! at once, so a collection during the copy
    // finds a readable cell in it.
    Cell* r = stack::push_reserve();
    *r = Cell{TYPE_UNSET, 0, 0, 0};
    f(v, r, nullptr, true, nullptr);
    *v = *r;
    stack::top = r;
}

// The same for cell i of a block.
void deep_copy_cell(const Cell* b, uint32_t i) {
    // The copy is made on the data stack and written back through a fresh lookup of the cells,
    // because the copy action allocates and may move the block's buffer meanwhile.
    Cell* v = stack::push(cells(b) + i);
    deep_copy_value(v);
    cells(b)[i] = *v;
    stack::top = v;
}

void scratch_marker() { collector::mark_values(&scratch, &scratch + 1); }
}  // namespace

// --- Reaching cells --------------------------------------------------------------------------

Cell* zs_head(Cell* block) { return cells(block) + clamp(block); }
Cell* zs_tail(const Cell* block) { return at<Cell>(buf(block)->tail); }
// Neither this nor zs_length_q clamps, so the position must not lie past the tail: beyond it the
// equality fails and the length comes out negative. zs_head, by contrast, corrects the position
// first.
bool zs_tail_q(const Cell* block) { return block->w1 == total(block); }
int32_t zs_length_q(const Cell* block) { return int32_t(total(block)) - int32_t(block->w1); }
// Counts from the buffer's head, ignoring the position, and does no range check; n must be an
// index within the buffer.
Cell* zs_abs_at(const Cell* block, uint32_t n) { return cells(block) + n; }

// Steps one cell and tells whether the tail is reached: in a block of 3 at position 2 it moves to
// 3 and answers true. At the tail it stays where it is and still answers true.
bool next_head(Cell* block) {
    const uint32_t n = total(block);
    if (block->w1 < n) block->w1++;
    return block->w1 >= n;
}

// Shortens by moving the tail and leaves the storage in place. n must not exceed the current
// count, or the tail would take in cells that were never part of the block. The table of a hash!
// is not touched.
void cut_at(const Cell* block, uint32_t n) {
    SeriesBuffer* x = buf(block);
    x->tail = x->head + n * uint32_t(sizeof(Cell));
}

// Drops everything from the position on. The test keeps a position at or past the tail from
// lengthening the block.
void cut_at_head(const Cell* block) {
    if (block->w1 < total(block)) cut_at(block, block->w1);
}

// --- Growing ---------------------------------------------------------------------------------

Cell* append_copy(const Cell* block, const Cell* value) {
    // The value may lie in the buffer that grows: it waits on the data stack, where the
    // collector keeps it current.
    Cell* v = stack::push(value);
    // The slot lies in the buffer, so the pointer answered at the end holds until the next
    // allocation. No index is updated here; insert_value does that for a hash!.
    Cell* c = series::alloc_tail(block);
    *c = *v;
    stack::top = v;
    return c;
}

// Appends the source's cells from its position on. Both counts are taken before growing, and the
// cells are looked up after it, so a block can be appended to itself: its old cells are copied
// behind its old tail without overlap. The target's position stays, and no index is updated.
Cell* append_cells(Cell* target, const Cell* source) {
    Cell* s = stack::push(source);
    const uint32_t n = rest(s);
    const uint32_t len = total(target);
    ensure_cells(target, uint64_t(len) + n, true);
    std::memcpy(cells(target) + len, cells(s) + s->w1, size_t(n) * sizeof(Cell));
    buf(target)->tail += n * uint32_t(sizeof(Cell));
    stack::top = s;
    return target;
}

// The value waits on the data stack because it may lie in the buffer whose cells are about to
// slide. It is written into the gap before index_new, which reads the cell to enter it. With
// advance the position ends just behind the new cell, so repeated calls keep their order.
Cell* insert_value(Cell* block, const Cell* value, bool advance, bool at_start) {
    Cell* v = stack::push(value);
    const uint32_t pos = at_start ? 0 : clamp(block);
    const bool rebuild = open_gap(block, pos, 1, true);
    cells(block)[pos] = *v;
    stack::top = v;
    index_new(block, pos, 1, rebuild);
    if (advance) block->w1 = pos + 1;
    return block;
}

// Despite the name, the values go in at the target's position, which moves on with each one. The
// count is fixed beforehand, so a source sharing the target's buffer does not grow the loop. With
// cells a b c, target at 0 and source at 1, b goes in first and gives b a b c; the index then
// steps from 1 to 3, where c now lies.
void append_values(Cell* target, const Cell* source) {
    Cell* s = stack::push(source);
    uint32_t i = clamp(s);
    const uint32_t n = total(s) - i;
    for (uint32_t k = 0; k < n; k++) {
        const uint32_t into = clamp(target);
        insert_value(target, cells(s) + i, true, false);
        // Inserting in front of the source's own cells pushes them one further.
        i += (s->w2 == target->w2 && into <= i) ? 2 : 1;
    }
    stack::top = s;
}

// The block lies one slot below stack::arguments and the value in that slot. The position
// advances, so a run of results lands in the order in which they came.
void insert_result_into_previous() {
    insert_value(stack::arguments - 1, stack::arguments, true, false);
}

// The block is the first argument and the value the one after it. The value goes behind the tail
// and the block's position stays, so the cell answered can serve as the result directly.
Cell* append_next_arg() {
    Cell* b = stack::arguments;
    const uint32_t len = total(b);
    const bool rebuild = open_gap(b, len, 1, true);
    cells(b)[len] = b[1];
    index_new(b, len, 1, rebuild);
    return b;
}

// Takes block and value from the same slots as insert_result_into_previous, but adds at the tail
// and leaves the position alone.
void append_result_to_previous() {
    Cell* b = stack::arguments - 1;
    const uint32_t len = total(b);
    const bool rebuild = open_gap(b, len, 1, true);
    cells(b)[len] = stack::arguments[0];
    index_new(b, len, 1, rebuild);
}

// --- Looking up ------------------------------------------------------------------------------

Cell* select_value(Cell* block, Cell* value) {
    // Tests each cell from the position on, not just every second one, and answers the cell behind
    // the first match. That cell lies in the buffer, so read it before anything allocates. A match
    // in the last cell has nothing behind it and gives none, the same as no match.
    for (uint32_t i = clamp(block); i < total(block); i++) {
        if (!equal_cells(*value, cells(block)[i], 12)) continue;
        return i + 1 < total(block) ? cells(block) + i + 1 : &none_value;
    }
    return &none_value;
}

// Compares symbols alone, so words of different kinds match each other. Strict demands the same
// symbol id; otherwise both ids are resolved to their canonical symbol first. Cells that are not
// words are passed over without running a compare action.
Cell* select_word(Cell* block, const Cell* word, bool strict) {
    const int32_t id = int32_t(word->w2);
    const int32_t canonical = strict ? id : symbol::resolve(id);
    const uint32_t n = total(block);
    for (uint32_t i = clamp(block); i < n; i++) {
        const Cell& c = cells(block)[i];
        if (!is_any_word(type_of(c))) continue;
        const int32_t s = int32_t(c.w2);
        if (strict ? s != id : symbol::resolve(s) != canonical) continue;
        return i + 1 < n ? cells(block) + i + 1 : &none_value;
    }
    return &none_value;
}

// Removes the first matching cell and no later duplicates; the answer tells whether there was one.
// With from_start the position is ignored and the search begins at the head.
bool remove_value(Cell* block, Cell* value, bool from_start) {
    for (uint32_t i = from_start ? 0 : clamp(block); i < total(block); i++) {
        if (!equal_cells(cells(block)[i], *value, 12)) continue;
        series::cut_range(block, i, 1);
        return true;
    }
    return false;
}

// --- Copying ---------------------------------------------------------------------------------

Cell* clone(const Cell* block, bool deep, bool any) {
    // Copies from the block's position to its tail, so the copy starts at position 0. The source
    // cell is pushed first because the caller's cell may lie in a buffer that the allocation
    // moves.
    Cell* source = stack::push(block);
    const uint32_t n = rest(source);
    Cell* result = stack::push_reserve();
    *result = Cell{TYPE_UNSET, 0, 0, 0};
    // An empty source still gets room for one cell. The result stays typed unset! until its node
    // exists.
    const Off node = memory::alloc_cells(n ? n : 1);
    *result = Cell{type_of(*source), 0, node, 0};
    std::memcpy(cells(result), cells(source) + source->w1, size_t(n) * sizeof(Cell));
    buf(result)->tail += n * uint32_t(sizeof(Cell));
    if (deep) {
        // Records the source as open while its cells are walked. A nested block whose node is
        // already open would contain itself, and the test below raises no-cycle instead of
        // recursing without end.
        cycles::Guard guard(source->w2);
        for (uint32_t i = 0; i < n; i++) {
            const Cell c = cells(result)[i];
            const uint32_t t = type_of(c);
            // Without `any` only block! cells are cloned further. With it the other block-like
            // types are too, except hash!, which stays shared with the source because a cloned
            // cell gets no table.
            if (t != TYPE_BLOCK && !(any && t != TYPE_HASH && any_block(t))) continue;
            if (cycles::find(c.w2)) no_cycle();
            Cell* nested = clone(&c, deep, any);
            // The old header keeps the nested value's type and its new-line mark. The position
            // becomes 0 because the nested clone already began at the old one.
            cells(result)[i] = Cell{c.header, 0, nested->w2, 0};
            stack::top = nested;
        }
    }
    *source = *result;
    // The copy moves down into the source's slot, so the caller finds exactly one new cell on the
    // data stack.
    stack::top = source + 1;
    return source;
}

// Replaces, in place, the cells whose type is in `types` by copies. It visits every step-th cell
// from first up to end: first 1 and step 2 touch cells 1, 3 and 5, the values of key and value
// pairs.
void copy_values_of_types(const Cell* block, uint32_t first, uint32_t end, uint32_t step,
                          bool deep, const Cell* types) {
    // A step of 0 would keep the loop on the same cell forever.
    if (step == 0) step = 1;
    for (uint32_t i = first; i < end && i < total(block); i += step) {
        const Cell c = cells(block)[i];
        const uint32_t t = type_of(c);
        if (!holds_type(types, t)) continue;
        // A requested type outside this list is left alone, even if it has a copy action.
        if (!series::is_series(t) && t != TYPE_MAP && t != TYPE_BITSET && t != TYPE_OBJECT &&
            t != TYPE_ERROR)
            continue;
        act::Copy f = datatype::actions[t].copy;
        if (!f) continue;
        if (deep && any_block(t) && cycles::find(c.w2)) no_cycle();
        Cell* v = stack::push(&c);
        Cell* r = stack::push_reserve();
        *r = Cell{TYPE_UNSET, 0, 0, 0};
        // When deep, the same type filter goes down to the nested copy, so it applies at every
        // level; otherwise the value is copied one level and its contents stay shared.
        f(v, r, nullptr, deep, deep ? const_cast<Cell*>(types) : nullptr);
        cells(block)[i] = *r;
        stack::top = v;
    }
}

// --- Making ----------------------------------------------------------------------------------

Cell* make_at(Cell* cell, int32_t capacity) {
    // Typed unset while the buffer is taken: a collection then never sees half a block.
    cell->header = (cell->header & ~CELL_TYPE_MASK) | TYPE_UNSET;
    cell->w1 = 0;
    // A capacity of zero or less becomes room for one cell.
    const Off node = memory::alloc_cells(capacity < 1 ? 1 : capacity);
    cell->w2 = node;
    cell->w3 = 0;
    // The type is set last, when node and position are already valid. Just the type bits change,
    // so marks such as the new-line flag survive in the header.
    cell::set_type(cell, TYPE_BLOCK);
    return cell;
}

// Replaces the whole cell, header marks included, unlike make_at. The two allocators differ as
// well: fixed takes a fixed series, otherwise unset cells are asked for. In both cases the cell
// reads as unset! while memory is taken.
Cell* make_at_with_slots(Cell* cell, int32_t capacity, bool fixed) {
    *cell = Cell{TYPE_UNSET, 0, 0, 0};
    const int64_t n = capacity < 1 ? 1 : capacity;
    const Off node = fixed ? memory::alloc_fixed_series(n, sizeof(Cell), 0) : memory::alloc_unset_cells(n);
    *cell = Cell{TYPE_BLOCK, 0, node, 0};
    return cell;
}

namespace {
// Without a parent the block goes into the shared scratch cell; otherwise it becomes a new last
// cell of the parent, and the answer points into the parent's buffer.
Cell* make_in_with(const Cell* parent, int32_t capacity, bool fixed) {
    if (!parent) return make_at_with_slots(&scratch, capacity, fixed);
    Cell* c = series::alloc_tail(parent);
    // The second allocation may move the parent's buffer, so the new cell is remembered by its
    // index and looked up again before it is written.
    const uint32_t index = uint32_t(c - cells(parent));
    const int64_t n = capacity < 1 ? 1 : capacity;
    const Off node = fixed ? memory::alloc_fixed_series(n, sizeof(Cell), 0) : memory::alloc_cells(n);
    c = cells(parent) + index;
    *c = Cell{TYPE_BLOCK, 0, node, 0};
    return c;
}
}  // namespace

Cell* make_in(const Cell* parent, int32_t capacity) { return make_in_with(parent, capacity, false); }
Cell* make_empty_in(const Cell* parent, int32_t capacity) { return make_in_with(parent, capacity, true); }

Cell* push(const Cell* block) { return stack::push(block); }

// The new block lives on the data stack, which keeps its buffer reachable until the caller drops
// the top below it.
Cell* push_only(int32_t capacity) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_UNSET, 0, 0, 0};
    return make_at(c, capacity);
}

// --- Walkers ---------------------------------------------------------------------------------

int32_t mold_each(Cell* block, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                  int32_t budget, int32_t indent) {
    // Appends the cells without brackets. A cell marked new-line starts a line, and the others are
    // parted by one space. If the very first cell is marked, the contents go one level deeper: at
    // indent 0 the cells start after a line feed and four spaces, and a last line feed brings the
    // closing bracket back to column 0.
    const bool limited = given(part);
    bool opened = false;
    {
        // While the block is recorded as open, mold can detect it among its own nested values
        // instead of descending again.
        cycles::Guard guard(block->w2);
        const uint32_t first = clamp(block);
        for (uint32_t i = first; i < total(block); i++) {
            // An exhausted budget ends the walk before the next cell and also skips the closing
            // line. A single cell may still overshoot, as the budget is tested between cells.
            if (limited && budget <= 0) return budget;
            const Cell c = cells(block)[i];  // its header only: appending moves buffers
            if (!flat && (c.header & CELL_NEW_LINE)) {
                // Under `only` there is no bracket to break after, so a marked first cell gets the
                // indentation without a line feed and the level stays as it is.
                if (!only && i == first) {
                    opened = true;
                    indent++;
                }
                budget = append_line(buffer, !(only && i == first), indent, budget);
            } else if (i != first) {
                budget = append_text(buffer, " ", budget);
            }
            // `only` is passed as false, since leaving out the brackets concerns the outermost
            // block and nested ones keep theirs.
            budget = mold_cell(cells(block)[i], buffer, false, all, flat, part, budget, indent);
        }
    }
    // indent was raised by one when opened was set, so indent - 1 is the caller's level again.
    if (opened) budget = append_line(buffer, true, indent - 1, budget);
    return budget;
}

int32_t compare_each(Cell* block1, Cell* block2, int32_t op) {
    // The same buffer at the same position is equal under any op. Op 9 asks for just this
    // identity, so whatever gets past the first test differs and the contents are not looked at.
    if (block1->w2 == block2->w2 && block1->w1 == block2->w1) return 0;
    if (op == 9) return -1;
    // Meeting a block that is already being compared would recurse forever. If the other side is
    // open as well, both are taken as equal at this point; otherwise they differ.
    if (cycles::find(block1->w2)) return cycles::find(block2->w2) ? 0 : -1;
    const uint32_t len1 = rest(block1), len2 = rest(block2);
    // For the equality ops a difference in length settles the answer without comparing cells.
    // Ordering ops go on: 1 2 against 1 2 3 agrees over the common two cells, and the shorter one
    // then ranks first with -1.
    const bool equality = op <= 2 || op == 10 || op == 11 || op == 12;
    if (len1 != len2 && equality) return 1;
    {
        // The scope drops both entries on each way out of the loop, the early return included.
        cycles::Scope scope;
        cycles::push(block1->w2);
        cycles::push(block2->w2);
        for (uint32_t k = 0; k < std::min(len1, len2); k++) {
            const Cell a = cells(block1)[block1->w1 + k];
            const Cell b = cells(block2)[block2->w1 + k];
            const uint32_t ta = type_of(a), tb = type_of(b);
            int32_t r;
            // Cells of one type, two words or two numbers go to the compare action. Any other pair
            // is ordered by type number, which gives mixed blocks a definite order without an
            // error.
            if (ta == tb || (is_any_word(ta) && is_any_word(tb)) || (is_number(ta) && is_number(tb))) {
                Cell* x = stack::push(&a);
                Cell* y = stack::push(&b);
                r = compare_raw(x, y, op);
                stack::top = x;
            } else {
                r = ta < tb ? -1 : 1;
            }
            // A -2 from a nested pair is passed up as well, so an ordering comparison of the whole
            // blocks can end in compare_values' invalid-compare error.
            if (r != 0) return r;
        }
    }
    return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

// Turns the three-way answer into a truth value: op 1 is not equal, 3 to 6 are less, less or
// equal, greater, greater or equal, and the rest test equality. Values that cannot be compared
// raise an error for the ordering ops alone; for the others -2 simply counts as unequal.
bool compare_values(Cell* value1, Cell* value2, int32_t op) {
    const int32_t r = compare_raw(value1, value2, op);
    if (r == -2 && op >= 3 && op <= 6) fire(ErrorId::script_invalid_compare, value1, value2);
    switch (op) {
        case 1: return r != 0;
        case 3: return r < 0;
        case 4: return r <= 0;
        case 5: return r > 0;
        case 6: return r >= 0;
        default: return r == 0;
    }
}

// --- Actions ---------------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int32_t type) {
    // Builds the block in proto: a number gives an empty block with that room, a block-like spec a
    // shallow copy from its position, and a vector! its elements. Other specs are refused.
    const uint32_t st = type_of(*spec);
    if (st == TYPE_INTEGER || st == TYPE_FLOAT) {
        // For a float! this first reading is replaced: to_int32 stores the converted number or
        // reports that it does not fit, which raises out-of-range. Zero and negative numbers pass,
        // and make_at turns them into room for one cell.
        int32_t capacity = integer::get(spec);
        if (st == TYPE_FLOAT && !convert::to_int32(float_::get(spec), capacity))
            fire(ErrorId::script_out_of_range, spec);
        // The room is given as asked, never less: what the memory cannot give (more than a
        // buffer's 2 GiB, or than is free) raises no-memory, as for strings.
        make_at(proto, capacity);
    } else if (any_block(st)) {
        // clone leaves its result on the data stack; the cell is taken over into proto before the
        // stack is set back.
        Cell* copy = clone(spec, false, false);
        *proto = *copy;
        stack::top = copy;
    } else if (st == TYPE_VECTOR) {
        vector::to_block(spec, proto);
    } else {
        const Cell t{TYPE_DATATYPE, uint32_t(type), 0, 0};
        fire(ErrorId::script_bad_make_arg, &t, spec);
    }
    // The branches above build a plain block, and the type that was asked for is stamped on last.
    // Assigning the whole header also clears marks carried over from the spec.
    proto->header = uint32_t(type);
    return proto;
}

// Unlike make, this accepts any spec. Strings are loaded into values, typesets and vectors are
// expanded, blocks are copied shallowly, and any other value, a number included, becomes the
// single cell of a new block.
Cell* to(Cell* proto, Cell* spec, int32_t type) {
    const uint32_t st = type_of(*spec);
    if (any_block(st)) {
        Cell* copy = clone(spec, false, false);
        *proto = *copy;
        stack::top = copy;
    } else if (st == TYPE_STRING) {
        loader::all(spec, proto);
    } else if (st == TYPE_TYPESET) {
        typeset::to_block(spec, proto);
    } else if (st == TYPE_VECTOR) {
        vector::to_block(spec, proto);
    } else {
        make_at(proto, 1);
        cells(proto)[0] = *spec;
        buf(proto)->tail += sizeof(Cell);
    }
    proto->header = uint32_t(type);
    return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    // A block that is already being formed further out is handled by detect, which also adjusts
    // the budget; walking it again would not end.
    if (cycles::detect(value, buffer, &budget, false)) return budget;
    const bool limited = given(part);
    cycles::Guard guard(value->w2);
    const uint32_t first = clamp(value);
    for (uint32_t i = first; i < total(value); i++) {
        if (i != first) {
            // The separating space is left out when the text so far ends in a line feed, carriage
            // return or tab. The last character is read from the buffer because the cell before
            // may have supplied it.
            const uint32_t n = string::length_from_start(buffer);
            const uint32_t last = n ? string::char_at(buffer, n - 1) : 0;
            if (last != '\n' && last != '\r' && last != '\t') budget = append_text(buffer, " ", budget);
        }
        budget = form_cell(cells(value)[i], buffer, part, budget);
        // The budget is tested after a cell is written, so the text can run past the limit by part
        // of that cell.
        if (limited && budget <= 0) break;
    }
    return budget;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    // The cycle test comes before the bracket is written, so a block met inside itself does not
    // leave an opened bracket behind.
    if (cycles::detect(value, buffer, &budget, true)) return budget;
    if (!only) budget = append_text(buffer, "[", budget);
    budget = mold_each(value, buffer, only, all, flat, part, budget, indent);
    if (!only) budget = append_text(buffer, "]", budget);
    return budget;
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int32_t,
                bool case_, bool, bool, bool) {
    // The handlers come from the parent's own row, so other types that use this function keep
    // their own pick, poke, find and select; the versions here and in series fill the empty slots.
    const Actions& row = datatype::actions[type_of(*parent)];
    act::Pick pick = row.pick ? row.pick : series::pick;
    act::Poke poke = row.poke ? row.poke : series::poke;
    act::Find find_ = row.find ? row.find : find;
    act::Select select_ = row.select ? row.select : select;
    if (type_of(*element) == TYPE_INTEGER) {
        const int32_t i = integer::get(element);
        return value ? poke(parent, i, value, element) : pick(parent, i, element);
    }
    if (value) {
        // Assignment through a key finds the key first and then pokes index 2 counted from it.
        // Index 1 is the key itself, so 2 is the cell behind it. An absent key is an error and is
        // not added; put is the call that adds.
        Cell* found = find_(parent, element, nullptr, false, case_, false, false, nullptr, nullptr,
                            false, false, false, false);
        if (type_of(*found) == TYPE_NONE) fire(ErrorId::script_bad_path_set, element, path);
        return poke(found, 2, value, nullptr);
    }
    // A word is looked up by symbol alone, with case_ as the strict flag. For a hash! the select
    // action of its row is used instead.
    if (type_of(*element) == TYPE_WORD && type_of(*parent) != TYPE_HASH)
        return select_word(parent, element, case_);
    // `only` is true here, so a block or datatype used as the path element is sought as one value
    // and not as a sequence or a type test.
    return select_(parent, element, nullptr, true, case_, false, false, nullptr, nullptr, false, false);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    const uint32_t t1 = type_of(*value1), t2 = type_of(*value2);
    if (t1 != t2) {
        // Blocks of different types are not comparable, apart from a path! against a lit-path!
        // under ops 10 and 11.
        const bool path_pair = (t1 == TYPE_PATH && t2 == TYPE_LIT_PATH) || (t1 == TYPE_LIT_PATH && t2 == TYPE_PATH);
        if (!((op == 10 || op == 11) && path_pair)) return -2;
    }
    return compare_each(value1, value2, op);
}

// Puts `part` cells of the value, repeated dup times, at the position or at the tail. A part that
// is negative or too large means the whole value. Nothing to insert returns at once, before any
// announcement and with the position unchanged.
void insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append) {
    if (dup <= 0) return;
    const bool spread = !only && any_block(type_of(*value));
    int64_t n = spread ? rest(value) : 1;
    if (n == 0) return;
    if (part < 0 || part > n) part = int32_t(n);
    if (part == 0) return;
    int64_t count = int64_t(part) * dup;
    uint32_t len = total(series);
    uint32_t pos = clamp(series);
    uint32_t into = append || pos == len ? len : pos;
    // The product is held in 64 bits, and both it and the final byte size are tested before the
    // owner is told, so an impossible insertion is refused before anything has been announced.
    if (count > 0x7FFFFFFF || (uint64_t(len) + uint64_t(count)) * sizeof(Cell) > 0x7FFFFFFFu)
        fire(ErrorId::internal_no_memory);
    // The announcement may leave the series or the value changed, so the number of cells to
    // insert, the length and the position are worked out again afterwards. If the value is empty
    // by then, nothing is inserted and no closing notice is sent.
    const bool owned = ownership::check(series, append ? Word::append : Word::insert, value,
                                        int32_t(append ? len : into), int32_t(count));
    if (spread) {
        part = int32_t(std::min<int64_t>(part, rest(value)));
        if (part == 0) return;
        count = int64_t(part) * dup;
    }
    len = total(series);
    pos = clamp(series);
    into = append || pos == len ? len : pos;

    // Up to 4 repeats the buffer grows to double the need, in the expectation of further inserts;
    // larger repeats get just what they need.
    ensure_cells(series, uint64_t(len) + uint64_t(count), dup <= 4);
    const Cell single = *value;
    {
        // Raw pointers into the buffers are used from here to the end of the scope, so no
        // collection may move them.
        NoGcScope raw;
        // The cells inserted are those the value held before the change, also from this buffer.
        std::vector<Cell> saved;
        const Cell* from = &single;
        if (spread) {
            from = cells(value) + value->w1;
            if (value->w2 == series->w2) {
                saved.assign(from, from + part);
                from = saved.data();
            }
        }
        SeriesBuffer* x = buf(series);
        Cell* c = at<Cell>(x->head);
        // Slides the cells behind the insertion point, writes the part once and lets fill_dup
        // repeat it. With 5 cells, insertion at 2, part 2 and dup 3, count is 6: cells 2 to 4 move
        // to 8 to 10, the part fills 2 and 3, and the repeats fill 4 to 7.
        std::memmove(c + into + count, c + into, size_t(len - into) * sizeof(Cell));
        std::memcpy(c + into, from, size_t(part) * sizeof(Cell));
        series::fill_dup(reinterpret_cast<uint8_t*>(c + into), int64_t(part) * int64_t(sizeof(Cell)), dup);
        x->tail += uint32_t(count) * uint32_t(sizeof(Cell));
    }
    if (Off t = table_of(series)) {
        // The table first renumbers the cells that moved. If it gives up it is rebuilt from the
        // whole block; otherwise the new cells are entered one by one.
        if (hashtable::shift_positions(t, int32_t(count), into, int32_t(len - into), true))
            hashtable::resize(series->w3, int32_t(total(series)));
        else
            index_new(series, into, uint32_t(count), false);
    }
    // After append the position is the head; after insert it lies just behind the inserted cells,
    // ready for the next insertion.
    series->w1 = append ? 0 : into + uint32_t(count);
    if (owned)
        ownership::check(series, append ? Word::appended : Word::inserted, value, int32_t(into), int32_t(count));
}

// Overwrites cells from the position on. A negative part replaces as many cells as the value
// supplies; otherwise `part` cells go, whatever the value's length, so part 0 inserts and an empty
// value removes. In both cases no more is replaced than lies before the tail.
void change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
    if (dup <= 0) return;
    const bool spread = !only && any_block(type_of(*value));
    uint32_t pos = clamp(series);
    int64_t left = total(series) - pos;
    int64_t n = spread ? rest(value) : 1;
    const int64_t announced = std::min<int64_t>(part >= 0 ? part : n * dup, left);
    const bool owned = ownership::check(series, Word::change, value, int32_t(pos), int32_t(announced));
    // Position, length and value size are read again because the announcement may have changed
    // them.
    pos = clamp(series);
    left = total(series) - pos;
    n = spread ? rest(value) : 1;
    const int64_t count = n * dup;
    if (count > 0x7FFFFFFF) fire(ErrorId::internal_no_memory);
    const int64_t replaced = std::min<int64_t>(part >= 0 ? part : count, left);
    const uint32_t len = total(series);
    // Length after the change. For 5 cells at position 1, three new cells and part 1, replaced is
    // 1 and grown is 7: the cells from index 2 on move to index 4, and the new ones fill 1 to 3.
    const int64_t grown = int64_t(len) + count - replaced;
    if (uint64_t(grown) * sizeof(Cell) > 0x7FFFFFFFu) fire(ErrorId::internal_no_memory);

    if (count > replaced) ensure_cells(series, uint64_t(grown), false);
    const Cell single = *value;
    {
        NoGcScope raw;
        std::vector<Cell> saved;
        const Cell* from = &single;
        if (spread) {
            from = cells(value) + value->w1;
            if (value->w2 == series->w2) {
                saved.assign(from, from + n);
                from = saved.data();
            }
        }
        SeriesBuffer* x = buf(series);
        Cell* c = at<Cell>(x->head);
        // memmove handles overlap in both directions, since the tail part slides right when more
        // comes in than goes out and left in the opposite case.
        std::memmove(c + pos + count, c + pos + replaced, size_t(len - pos - replaced) * sizeof(Cell));
        // An empty value leaves nothing to copy (and its saved copy has no storage).
        if (n > 0) std::memcpy(c + pos, from, size_t(n) * sizeof(Cell));
        series::fill_dup(reinterpret_cast<uint8_t*>(c + pos), n * int64_t(sizeof(Cell)), dup);
        x->tail = x->head + uint32_t(grown) * uint32_t(sizeof(Cell));
    }
    // Replaced cells leave entries that a shift of positions would not remove, so the whole table
    // is rebuilt.
    if (table_of(series)) hashtable::resize(series->w3, int32_t(grown));
    if (owned) ownership::check(series, Word::changed, value, int32_t(pos), int32_t(count));
    // The position goes behind the new cells, but it is held to the length found after the closing
    // notice, which may have shortened the series.
    series->w1 = uint32_t(std::min<int64_t>(pos + count, total(series)));
}

// series::copy makes the one-level copy and applies the part; this function then replaces nested
// values inside the result. A type filter without deep copies the chosen values one level down.
Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types) {
    series::copy(value, result, part, false, nullptr);
    const bool typed = given(types);
    if (!deep && !typed) return result;
    // From here on cells are replaced without index upkeep, so the copy of a hash! goes on as a
    // block! and is answered as one.
    if (type_of(*value) == TYPE_HASH) cell::set_type(result, TYPE_BLOCK);
    // The original counts as open while its copy is worked on, so a nested reference back to it
    // raises no-cycle.
    cycles::Guard guard(value->w2);
    if (typed) {
        copy_values_of_types(result, 0, total(result), 1, deep, types);
        return result;
    }
    // The length and each cell are looked up again on every round, because each nested copy may
    // move the result's buffer.
    for (uint32_t i = 0; i < total(result); i++)
        if (copied_deeply(type_of(cells(result)[i]))) deep_copy_cell(result, i);
    return result;
}

namespace {
// How find tests a place: equality with the value, the cell's type being the given datatype, its
// type belonging to the typeset, or a run of consecutive cells equal to those of the given block.
enum class Match : uint8_t { value, type, typeset, sequence };
}  // namespace

Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool,
           Cell*, Cell* skip, bool last, bool reverse, bool tail, bool match) {
    const int64_t len = total(series);
    // An empty series, or a forward search that starts at the tail, has nothing to test. A reverse
    // search may start at the tail, as it looks at the cells before the position.
    if (len == 0) return &none_value;
    int64_t pos = series->w1;
    if (!reverse && pos >= len) return &none_value;
    if (pos > len) pos = len;
    int64_t step = 1;
    if (given(skip)) {
        if (type_of(*skip) != TYPE_INTEGER) series::fire_refine_arg(series::Refinement::skip, skip);
        step = integer::get(skip);
        if (step < 1) fire(ErrorId::script_out_of_range, skip);
    }
    int64_t end = len;
    if (given(part)) {
        // A number limits the search to that many cells from the position. Otherwise part must be
        // the same series at another position, proved by type and node, and that position is the
        // end.
        if (type_of(*part) == TYPE_INTEGER) {
            const int64_t n = integer::get(part);
            if (n <= 0) return &none_value;
            end = pos + n;
        } else {
            if (type_of(*part) != type_of(*series) || part->w2 != series->w2)
                series::fire_refine_arg(series::Refinement::part, part);
            end = part->w1;
        }
        end = std::min(end, len);
    }
    // Sameness outranks case: op 9 tests identity, 2 is the case-sensitive match and 12 the
    // default.
    const int32_t op = same ? 9 : case_ ? 2 : 12;
    const uint32_t vt = type_of(*value);
    Match kind = Match::value;
    if (!only && vt == TYPE_DATATYPE) kind = Match::type;
    else if (!only && vt == TYPE_TYPESET) kind = Match::typeset;
    else if (!only && any_block(vt)) kind = Match::sequence;

    // Both cells are pushed because comparisons may allocate. The copy of the series also becomes
    // the answer, so the caller's own position stays as it was.
    Cell* s = stack::push(series);
    Cell* v = stack::push(value);
    const int64_t n = kind == Match::sequence ? rest(v) : 1;
    auto matches_at = [&](int64_t c) {
        // Keeps a sequence from reading past either end of the buffer; backward candidates depend
        // on it, as their loop tests the lower end alone.
        if (c < 0 || c + n > len) return false;
        for (int64_t j = 0; j < n; j++) {
            const Cell cell = cells(s)[c + j];
            switch (kind) {
                case Match::type: return type_of(cell) == v->w1;
                case Match::typeset: return holds_type(v, type_of(cell));
                case Match::sequence:
                    if (!equal_cells(cell, cells(v)[v->w1 + j], op)) return false;
                    break;
                case Match::value: return equal_cells(cell, *v, op);
            }
        }
        return true;
    };

    int64_t found = -1;
    if (n > 0) {
        if (reverse || last) {
            // A backward search starts where the match would end at the limit. With 6 cells and
            // position 4, a single value is tried from index 3 in reverse and from index 5 for
            // last; a sequence of 2 starts at 2 and 4.
            const int64_t start = given(part) ? end - n : reverse ? pos - n : len - n;
            for (int64_t c = start; c >= 0; c -= step) {
                if (matches_at(c)) {
                    found = c;
                    break;
                }
                // Under match the first candidate alone is tested.
                if (match) break;
            }
        } else {
            for (int64_t c = pos; c + n <= end; c += step) {
                if (matches_at(c)) {
                    found = c;
                    break;
                }
                if (match) break;
            }
        }
    }
    if (found < 0) {
        stack::top = s;
        return &none_value;
    }
    // Moves past the match: a sequence by its length, a single value by the skip size going
    // forward and by one going backward. A hit at 4 with skip 2 gives 6. The next line holds the
    // result to the tail.
    if (tail) found += kind == Match::sequence ? n : (reverse || last) ? 1 : step;
    s->w1 = uint32_t(std::min(found, len));
    // A hit leaves one cell on the data stack, while a miss drops both copies and answers the
    // shared none cell, which callers must not write to.
    stack::top = s + 1;
    return s;
}

// Searches with find and answers what follows the match. In a b c d, looking for the block b c
// matches at 1 with n 2, so the cell at 3 answers: d. `only` makes a block key count as a single
// cell.
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse) {
    const uint32_t vt = type_of(*value);
    const bool sequence = !only && any_block(vt);
    const uint32_t n = sequence ? rest(value) : 1;
    Cell* found = find(series, value, part, only, case_, same, any, with, skip, last, reverse,
                       false, false);
    if (type_of(*found) == TYPE_NONE) return found;
    const uint32_t after = found->w1 + n;
    // The cell that find pushed is overwritten with the answer, so a hit costs one stack slot,
    // also when nothing follows the match.
    if (after >= total(found)) {
        *found = none_value;
        return found;
    }
    *found = cells(found)[after];
    return found;
}

// Replaces the value behind the key, or adds key and value at the tail when the key is absent. The
// result of find is copied out by value because its stack slot is released right away.
Cell* put(Cell* series, Cell* key, Cell* value, bool case_) {
    Cell* mark = stack::top;
    const Cell found = *find(series, key, nullptr, false, case_, false, false, nullptr, nullptr,
                             false, false, false, false);
    stack::top = mark;
    if (type_of(found) == TYPE_NONE) {
        const bool owned = ownership::check(series, Word::put, value, int32_t(total(series)), 0);
        const uint32_t len = total(series);
        const bool rebuild = open_gap(series, len, 2, true);
        cells(series)[len] = *key;
        cells(series)[len + 1] = *value;
        // Key and value are both entered, since the table of a hash! covers all cells and not just
        // keys.
        index_new(series, len, 2, rebuild);
        if (owned) ownership::check(series, Word::put_ed, value, int32_t(len), 2);
        return value;
    }
    const uint32_t at_value = found.w1 + 1;
    const bool owned = ownership::check(series, Word::put, value, int32_t(at_value),
                                        at_value < total(series) ? 1 : 0);
    const uint32_t len = total(series);
    // The key was the last cell and has no value yet, so one is appended.
    if (at_value >= len) {
        const bool rebuild = open_gap(series, len, 1, true);
        cells(series)[len] = *value;
        index_new(series, len, 1, rebuild);
    } else if (!equal_cells(cells(series)[at_value], *value, 12)) {
        unindex(series, at_value);
        cells(series)[at_value] = *value;
        reindex(series, at_value);
    }
    if (owned) ownership::check(series, Word::put_ed, value, int32_t(at_value), 1);
    return value;
}

// Exchanges the cells at the two positions and nothing else. If either side is at its tail there
// is no cell to exchange, and nothing happens.
void swap(Cell* series1, Cell* series2) {
    if (!any_block(type_of(*series2))) fire(ErrorId::script_invalid_arg, series2);
    if (series::at_tail(series1) || series::at_tail(series2)) return;
    const bool owned1 = ownership::check(series1, Word::swap, nullptr, int32_t(series1->w1), 1);
    const bool owned2 = ownership::check(series2, Word::swap, nullptr, int32_t(series2->w1), 1);
    // The two announcements may have shortened a series, so the test is repeated before the
    // indexes are used.
    if (series::at_tail(series1) || series::at_tail(series2)) return;
    const uint32_t i = series1->w1, j = series2->w1;
    // Both old values leave their tables before the exchange and both new ones enter after it, so
    // neither table is handed a cell that has already changed.
    unindex(series1, i);
    unindex(series2, j);
    std::swap(cells(series1)[i], cells(series2)[j]);
    reindex(series1, i);
    reindex(series2, j);
    if (owned1) ownership::check(series1, Word::swaped, nullptr, int32_t(i), 1);
    if (owned2) ownership::check(series2, Word::swaped, nullptr, int32_t(j), 1);
}

// The range comes from take_range. Without a part an empty range gives none, whereas with a part
// it gives an empty block.
Cell* take(Cell* series, Cell* part, bool deep, bool last) {
    const series::TakeRange r = series::take_range(series, part, last);
    if (r.none || (!given(part) && r.count == 0)) return &none_value;
    Cell* result = stack::push_reserve();
    *result = Cell{TYPE_UNSET, 0, 0, 0};
    // A single take without a part answers the value itself; with part 1 the answer is a block of
    // one cell.
    const bool single = !given(part) && r.count == 1;
    const uint32_t type = type_of(*series);
    if (single) {
        *result = cells(series)[r.start];
    } else {
        const Off node = memory::alloc_cells(r.count ? r.count : 1);
        *result = Cell{type == TYPE_HASH ? uint32_t(TYPE_BLOCK) : type, 0, node, 0};
        std::memcpy(cells(result), cells(series) + r.start, size_t(r.count) * sizeof(Cell));
        buf(result)->tail += r.count * uint32_t(sizeof(Cell));
    }
    // The cells are removed once they are held by the result, which lies on the data stack. Deep
    // copying comes afterwards and works on the result alone.
    series::take_finish(series, r);
    if (deep) {
        if (single) {
            if (copied_deeply(type_of(*result))) deep_copy_value(result);
        } else {
            cycles::Guard guard(series->w2);
            for (uint32_t i = 0; i < total(result); i++)
                if (copied_deeply(type_of(cells(result)[i]))) deep_copy_cell(result, i);
        }
    }
    // The table of a taken hash! is built last: deep copying replaces cells, and entries made
    // earlier would describe the old ones.
    if (!single && type == TYPE_HASH) {
        const Off table = hashtable::init(int32_t(r.count), result, hashtable::KIND_HASH, 0);
        result->w3 = table;
        cell::set_type(result, TYPE_HASH);
    }
    return result;
}

// Removes none values from the position on; the refinements are ignored. The cells are packed in
// place, which works because the write index never passes the read index: 1 none 2 none becomes 1
// 2, and the cells before the position stay.
void trim(Cell* series, bool, bool, bool, bool, bool, Cell*) {
    const bool owned = ownership::check(series, Word::trim, nullptr, int32_t(clamp(series)), 0);
    const uint32_t pos = clamp(series);
    const uint32_t len = total(series);
    SeriesBuffer* x = buf(series);
    Cell* c = at<Cell>(x->head);
    uint32_t kept = pos;
    for (uint32_t i = pos; i < len; i++)
        if (type_of(c[i]) != TYPE_NONE) c[kept++] = c[i];
    x->tail = x->head + kept * uint32_t(sizeof(Cell));
    // Packing shifts cells by differing distances, so the table is rebuilt, but not if nothing was
    // removed.
    if (kept != len && table_of(series)) hashtable::resize(series->w3, int32_t(kept));
    if (owned) ownership::check(series, Word::trimmed, nullptr, int32_t(pos), 0);
}

// --- Set operations --------------------------------------------------------------------------

Cell* do_set_op(bool case_, Cell* skip, int32_t op) {
    // Walks the operands record by record and collects in a temporary hash! those whose first cell
    // qualifies and is not there yet. The result then replaces the first argument. Difference of 1
    // 2 3 and 3 4 takes 1 and 2 in the first pass and 4 in the second.
    Cell* first = stack::arguments;
    Cell* second = op == SET_UNIQUE ? nullptr : first + 1;
    int32_t record = 1;
    if (given(skip)) {
        record = integer::get(skip);
        if (type_of(*skip) != TYPE_INTEGER || record < 1)
            series::fire_refine_arg(series::Refinement::skip, skip);
    }
    const int32_t cmp = case_ ? 2 : 0;
    clamp(first);
    if (second) clamp(second);
    // Initial room only: both lengths for a union, the first operand's for the rest. open_gap
    // enlarges the result if the second pass of a difference needs more. At least one cell is
    // requested, so empty operands work.
    int64_t room = rest(first) + (op == SET_UNION ? rest(second) : 0);
    if (room < 1) room = 1;
    if (room > 0x7FFFFFF) fire(ErrorId::internal_no_memory);

    // The result is a hash! during the work even for plain blocks, as its table answers whether a
    // key has been taken already.
    Cell* result = push_only(int32_t(room));
    const Off table = hashtable::init(int32_t(room), result, hashtable::KIND_HASH, 0);
    result->w3 = table;
    cell::set_type(result, TYPE_HASH);
    // The record size as an integer! cell, in the form in which find expects its skip argument.
    Cell* step = integer::push(record);

    // Whether a record's first cell is in `in`, from its position, records apart.
    auto contains = [&](Cell* in, const Cell& key) {
        // A block as key is searched for with find, `only` keeping it a single value; other keys
        // go through the table. Both ways honour the position and the record size, so a value
        // inside a record is not mistaken for a key.
        if (any_block(type_of(key))) {
            Cell* mark = stack::top;
            Cell* k = stack::push(&key);
            const bool hit = type_of(*find(in, k, nullptr, true, false, false, false, nullptr, step,
                                           false, false, false, false)) != TYPE_NONE;
            stack::top = mark;
            return hit;
        }
        return hashtable::find(in->w3, &key, int32_t(in->w1), record, cmp, false, false) != nullptr;
    };
    const bool two_passes = op == SET_UNION || op == SET_DIFFERENCE;
    for (int pass = 0; pass < (two_passes ? 2 : 1); pass++) {
        Cell* walked = pass == 0 ? first : second;
        Cell* other = pass == 0 ? second : first;
        Cell* index = nullptr;  // the other series as a hash! over its whole buffer
        if (op == SET_INTERSECT || op == SET_EXCLUDE || op == SET_DIFFERENCE) {
            index = stack::push(other);
            // A hash! operand lends its own table. For other types a temporary one is built: the
            // slot first holds a plain block cell, which a collection can read while the table is
            // allocated, and then becomes a hash!.
            if (type_of(*other) != TYPE_HASH) {
                *index = Cell{TYPE_BLOCK, other->w1, other->w2, 0};
                const Off t = hashtable::init(int32_t(total(other)), index, hashtable::KIND_HASH, 0);
                *index = Cell{TYPE_HASH, other->w1, other->w2, t};
            }
        }
        for (uint32_t i = walked->w1; i < total(walked); i += uint32_t(record)) {
            Cell* key = stack::push(cells(walked) + i);
            bool wanted = true;
            // Intersect keeps keys found in the other series; exclude and difference keep those
            // not found.
            if (index) wanted = contains(index, *key) == (op == SET_INTERSECT);
            // An unwanted key is treated as present, so one test skips it together with the
            // duplicates.
            const bool present = !wanted || contains(result, *key);
            stack::top = key;
            if (present) continue;
            const uint32_t len = total(result);
            // The last record may be cut short by the tail; then just the cells that exist are
            // copied.
            const uint32_t n = std::min<uint32_t>(uint32_t(record), total(walked) - i);
            const bool rebuild = open_gap(result, len, n, true);
            std::memcpy(cells(result) + len, cells(walked) + i, size_t(n) * sizeof(Cell));
            index_new(result, len, 1, rebuild);
        }
        if (index) stack::top = index;
    }
    // Only first cells were entered while building; a hash! result indexes every cell.
    if (record > 1) hashtable::resize(result->w3, int32_t(total(result)));
    // The result is a hash! if either operand was one, otherwise it has the type of the first.
    // Dropping the stack to result is harmless, as the first argument now holds the node.
    const bool hashed = type_of(*first) == TYPE_HASH || (second && type_of(*second) == TYPE_HASH);
    *first = hashed ? Cell{TYPE_HASH, 0, result->w2, result->w3}
                    : Cell{type_of(*first), 0, result->w2, 0};
    stack::top = result;
    return first;
}

// --- Sort ------------------------------------------------------------------------------------

namespace {

// The two blocks a comparison function gets under /all, shared by every sort: made on first use,
// kept alive by a marker. While one sort fills them, a sort run by its comparator gets blocks of
// its own, so the outer comparator's arguments keep their records.
Cell sort_records[2] = {{TYPE_NONE, 0, 0, 0}, {TYPE_NONE, 0, 0, 0}};
// True while a sort has the shared blocks in use; a nested sort reads it to decide whether it
// needs its own.
bool sort_records_busy = false;
constexpr uint32_t SORT_RECORDS_SHRINK = 2u << 20;  // records this many bytes long are not kept

void sort_records_marker() { collector::mark_values(sort_records, sort_records + 2); }

// Makes the blocks on first use, when the cells are still none, and enlarges them later if this
// sort has longer records.
void prepare_sort_records(Cell* records, uint32_t size) {
    for (Cell* c = records; c < records + 2; c++) {
        if (type_of(*c) != TYPE_BLOCK) make_at(c, int32_t(size));
        else ensure_cells(c, size, false);
    }
}

// What a comparison function needs: the function's cell and the record blocks under /all.
struct SortCall {
    const Cell* function;
    // Stays null unless a comparison function is combined with whole records.
    Cell* records;
};

// Room, position and tail are set anew for each comparison, so what the function did to its
// argument block in an earlier call does not carry over.
void fill_sort_record(Cell* block, const Cell* record, uint32_t size) {
    ensure_cells(block, size, false);
    block->w1 = 0;
    SeriesBuffer* x = buf(block);
    std::memcpy(at<Cell>(x->head), record, size_t(size) * sizeof(Cell));
    x->tail = x->head + size * uint32_t(sizeof(Cell));
}

// Flags word of the comparators: bit 0 reverse, bit 1 whole records, bits 2 and up the record
// size (whole records) or the offset of the compared cell.
constexpr uint32_t SORT_REVERSE = 1, SORT_ALL = 2;

// Records are copies in a rooted work area; each pair of cells is compared on the data stack,
// since compare actions may allocate and may rewrite the cells they get.
int32_t sort_compare(const uint8_t* a, const uint8_t* b, uintptr_t op, uint32_t flags) {
    const Cell* x = reinterpret_cast<const Cell*>(a);
    const Cell* y = reinterpret_cast<const Cell*>(b);
    // Reversing swaps the operands instead of negating the answer.
    if (flags & SORT_REVERSE) std::swap(x, y);
    // Examples of the flags: whole records of 3 give 3 << 2 | 2, which is 14, and cells 0 to 2 are
    // compared until two differ; reverse order on the cell at offset 1 gives 1 << 2 | 1, which is
    // 5, and that cell alone decides.
    uint32_t first = 0, count = 1;
    if (flags & SORT_ALL) count = flags >> 2;
    else first = flags >> 2;
    for (uint32_t k = first; k < first + count; k++) {
        Cell* p = stack::push(x + k);
        Cell* q = stack::push(y + k);
        int32_t r = compare_raw(p, q, int32_t(op));
        // Cells that cannot be compared are ordered by type number, so a mixed series sorts
        // without an error.
        if (r == -2) r = int32_t(type_of(*p)) - int32_t(type_of(*q));
        stack::top = p;
        if (r != 0) return r;
    }
    return 0;
}

// op carries the address of the sort's SortCall.
int32_t sort_call(const uint8_t* a, const uint8_t* b, uintptr_t op, uint32_t flags) {
    const SortCall* call = reinterpret_cast<const SortCall*>(op);
    const Cell* function = call->function;
    Cell* records = call->records;
    const Cell* x = reinterpret_cast<const Cell*>(a);
    const Cell* y = reinterpret_cast<const Cell*>(b);
    // Without reverse the function gets b first and a second. A true answer means that its first
    // argument belongs in front, so a ranks after b and the result is 1: with a = 5, b = 3 and a
    // less-than function, the call on 3 and 5 is true and 5 sorts behind 3.
    const Cell* first = flags & SORT_REVERSE ? x : y;
    const Cell* second = flags & SORT_REVERSE ? y : x;
    Cell r;
    if (flags & SORT_ALL) {
        const uint32_t size = flags >> 2;
        fill_sort_record(&records[0], first, size);
        fill_sort_record(&records[1], second, size);
        r = sort::call_comparator(function, &records[0], &records[1]);
    } else {
        const uint32_t offset = flags >> 2;
        r = sort::call_comparator(function, first + offset, second + offset);
    }
    // Logic false and none count as -1, numbers answer by their sign, and a value of another type
    // counts as true. A float that is neither above nor below zero means equal.
    switch (type_of(r)) {
        case TYPE_LOGIC: return r.w1 ? 1 : -1;
        case TYPE_INTEGER: return integer::get(&r);
        case TYPE_FLOAT: {
            const double d = float_::get(&r);
            return d > 0.0 ? 1 : d < 0.0 ? -1 : 0;
        }
        case TYPE_NONE: return -1;
        default: return 1;
    }
}

}  // namespace

Cell* sort(Cell* series, bool case_, Cell* skip, Cell* compare, Cell* part, bool all, bool reverse,
           bool stable) {
    // Settles the range, the record size and the comparator first, then sorts a copy of the cells
    // and writes it back. An empty range returns the series untouched.
    int64_t count = rest(series);
    if (count == 0) return series;
    if (given(part)) {
        int64_t n;
        if (type_of(*part) == TYPE_INTEGER) {
            n = integer::get(part);
        } else {
            if (type_of(*part) != type_of(*series) || part->w2 != series->w2)
                series::fire_refine_arg(series::Refinement::part, part);
            n = int64_t(part->w1) - int64_t(series->w1);
        }
        // A negative part moves the start back: at position 4, part -3 sets the position to 1 and
        // sorts 3 cells.
        if (n < 0) {
            // The cells before the position; past the head nothing is sorted.
            if (-n > int64_t(series->w1)) {
                series->w1 = 0;
                return series;
            }
            series->w1 -= uint32_t(-n);
            count = -n;
        } else if (n < count) {
            count = n;
        }
        if (count == 0) return series;
    }
    int64_t size = 1;
    if (given(skip)) {
        if (type_of(*skip) != TYPE_INTEGER) series::fire_refine_arg(series::Refinement::skip, skip);
        size = integer::get(skip);
        // The range must divide into whole records; a size that leaves a remainder is refused, not
        // rounded.
        if (size < 1 || size > count || count % size != 0)
            series::fire_refine_arg(series::Refinement::skip, skip);
    } else if (all) {
        // Comparing whole records makes no sense without a record size.
        fire(ErrorId::script_bad_refines);
    }
    uint32_t flags = reverse ? SORT_REVERSE : 0;
    // Ops 8 and 7 are the sorting comparisons with and without regard to case; a comparison
    // function replaces op below.
    uintptr_t op = case_ ? 8 : 7;
    sort::Compare comparator = sort_compare;
    // Record blocks of this sort's own, used when the shared ones are taken by an outer sort.
    Cell own_records[2] = {none_value, none_value};
    RootedRange own_rooted(own_records, 2);
    SortCall call{compare, nullptr};
    bool shared_records = false;
    if (given(compare)) {
        switch (type_of(*compare)) {
            case TYPE_FUNCTION:
                comparator = sort_call;
                // op carries an address in this case. call is a local of this function and
                // outlives the sorting, which ends before the function returns.
                op = reinterpret_cast<uintptr_t>(&call);
                if (all) {
                    flags |= SORT_ALL | uint32_t(size) << 2;
                    shared_records = !sort_records_busy;
                    call.records = shared_records ? sort_records : own_records;
                    prepare_sort_records(call.records, uint32_t(size));
                }
                break;
            case TYPE_INTEGER: flags |= sort::column_flags(compare, given(skip), all, size); break;
            default:
                series::fire_refine_arg(series::Refinement::compare, compare);
        }
    } else if (all) {
        flags |= SORT_ALL | uint32_t(size) << 2;
    }

    const uint32_t index = series->w1;
    const bool owned = ownership::check(series, Word::sort, nullptr, int32_t(index), 0);
    // The announcement may have shortened the series, so the number of records is limited to the
    // whole ones that remain.
    const uint32_t records = uint32_t(std::min<int64_t>(count / size, rest(series) / size));

    // The records are sorted in a copy that neither moves nor escapes the collector (comparisons
    // may allocate and run code), then written back over what the series still holds.
    const size_t used = size_t(records) * size_t(size);
    // A stable sort merges through extra space for half the records; fewer than two records need
    // none.
    const size_t work = stable && records >= 2 ? size_t(records / 2) * size_t(size) : 0;
    sort::WorkArea area((used + work) * sizeof(Cell));
    Cell* copy = reinterpret_cast<Cell*>(area.get());
    std::memcpy(copy, cells(series) + series->w1, used * sizeof(Cell));
    // The collector scans the merge space along with the copy, so it must hold readable cells from
    // the start.
    std::fill(copy + used, copy + used + work, Cell{TYPE_UNSET, 0, 0, 0});
    RootedRange rooted(copy, used + work);
    // A throw out of the comparator rewrites the data stack (the argument cells included)
    // before the handler below runs: the series is written back through a copy of its own.
    Rooted target(*series);
    // Writes no more cells than the series still has behind its position, as the comparator may
    // have shortened it. The table is rebuilt because the sorted cells have new positions.
    auto write_back = [&] {
        const size_t n = std::min<size_t>(used, rest(target.get()));
        std::memcpy(cells(target.get()) + target->w1, copy, n * sizeof(Cell));
        if (Off t = table_of(target.get())) hashtable::resize(t, int32_t(total(target.get())));
    };
    uint8_t* base = reinterpret_cast<uint8_t*>(copy);
    const uint32_t width = uint32_t(size) * uint32_t(sizeof(Cell));
    // Gives the shared blocks free again in its destructor, and thus also when a throw leaves the
    // sort; otherwise later sorts would keep finding them busy.
    struct Busy {
        bool taken;
        explicit Busy(bool t) : taken(t) {
            if (taken) sort_records_busy = true;
        }
        ~Busy() {
            if (taken) sort_records_busy = false;
        }
    } busy(shared_records);
    try {
        if (stable)
            sort::merge_sort(base, records, width, op, flags, comparator,
                             work ? reinterpret_cast<uint8_t*>(copy + used) : nullptr);
        else
            sort::quick_sort(base, records, width, op, flags, comparator);
    } catch (const Unwind&) {
        write_back();  // an interrupted sort leaves the order reached so far
        throw;
    }
    write_back();
    // Very long records leave large buffers behind, so the shared blocks are replaced by small
    // ones and the memory can be collected.
    if (shared_records && uint64_t(size) * sizeof(Cell) >= SORT_RECORDS_SHRINK)
        for (Cell& c : sort_records) make_at(&c, 1);
    if (owned) ownership::check(series, Word::sorted, nullptr, int32_t(index), 0);
    return series;
}

// --- Registration ----------------------------------------------------------------------------

namespace {
// Takes cells that may lie in buffers and compares stack copies, since a compare action can
// rewrite its arguments or allocate.
bool compare_service(const Cell* value1, const Cell* value2, int32_t op) {
    Cell* a = stack::push(value1);
    Cell* b = stack::push(value2);
    const bool r = compare_values(a, b, op);
    stack::top = a;
    return r;
}
}  // namespace

// Slots marked INHERIT come from the series type. append and insert share one function and are
// told apart by its append argument.
void init() {
    datatype::register_(TYPE_BLOCK, TYPE_SERIES, "block!",
                        Actions{.make = make,
                                .random = INHERIT,
                                .reflect = INHERIT,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .append = insert,
                                .at = INHERIT,
                                .back = INHERIT,
                                .change = change,
                                .clear = INHERIT,
                                .copy = copy,
                                .find = find,
                                .head = INHERIT,
                                .head_q = INHERIT,
                                .index_q = INHERIT,
                                .insert = insert,
                                .length_q = INHERIT,
                                .move = INHERIT,
                                .next = INHERIT,
                                .pick = INHERIT,
                                .poke = INHERIT,
                                .put = put,
                                .remove = INHERIT,
                                .reverse = INHERIT,
                                .select = select,
                                .sort = sort,
                                .skip = INHERIT,
                                .swap = swap,
                                .tail = INHERIT,
                                .tail_q = INHERIT,
                                .take = take,
                                .trim = trim,
                                .modify = INHERIT});
    // The scratch cell holds a block made without a parent: it stays alive until replaced.
    collector::unregister_marker(scratch_marker);
    // Removing the marker first keeps it registered once if init runs again.
    collector::register_marker(scratch_marker);
    // The shared record blocks of sort are made again on first use.
    sort_records[0] = sort_records[1] = none_value;
    collector::unregister_marker(sort_records_marker);
    collector::register_marker(sort_records_marker);
    // Hash tables compare keys through the generic comparison.
    if (!hashtable::actions_compare) hashtable::actions_compare = compare_service;
}

// --- select-key ------------------------------------------------------------------------------

namespace {
// The block's cells are re-read through its cell on the data stack after every comparison: a
// compare action may allocate, which moves the buffer and may renumber the node.
Cell* cell_at(const Cell* block, uint32_t index) {
    return at<Cell>(buffer_of(block->w2)->head) + index;
}
uint32_t length_of(const Cell* block) {
    const SeriesBuffer* b = buffer_of(block->w2);
    return (b->tail - b->head) / sizeof(Cell);
}

// Compared on the data stack: a compare action may allocate, and may rewrite the cells it gets.
bool equal(const Cell* key, const Cell* block, uint32_t index) {
    // Stricter than equal_cells: the types must be identical, so an integer 1 does not match a
    // float 1.0, and a type without a compare action matches nothing.
    const Cell value = *cell_at(block, index);
    if (type_of(*key) != type_of(value)) return false;
    act::Compare compare = datatype::actions[type_of(*key)].compare;
    if (!compare) return false;
    Cell* a = stack::push(key);
    Cell* b = stack::push(&value);
    const bool same = compare(a, b, 0) == 0;
    stack::top = a;
    return same;
}

// Either adds the answer on top of the data stack or overwrites its last cell, depending on what
// the caller expects to find there.
Cell* answer(bool push, const Cell* value) {
    return push ? stack::push(value) : stack::set_last(value);
}
}  // namespace

// Looks up the first argument in the block that follows it. With push each cell is tried; without
// it just every second one from the position, as in key and value pairs: key 2 in 1 a 2 b is tried
// at 0 and 2 and gives b. A block! as key is not searched for and gives none.
Cell* select_key(bool push, bool skip_to_block) {
    const Cell* key = stack::arguments;
    const Cell* block = key + 1;
    const uint32_t step = push ? 1 : 2;
    if (type_of(*key) != TYPE_BLOCK) {
        for (uint32_t i = block->w1; i < length_of(block); i += step) {
            if (!equal(key, block, i)) continue;
            // The length is read again here because the comparison may have run code or allocated.
            const uint32_t n = length_of(block);
            if (skip_to_block) {
                // Passes over further keys to the first block behind the match, so several keys in
                // a row can share one block.
                for (uint32_t j = i + 1; j < n; ++j)
                    if (type_of(*cell_at(block, j)) == TYPE_BLOCK) return answer(push, cell_at(block, j));
                break;  // no block follows: nothing to evaluate
            }
            // A match in the last cell has nothing behind it and answers itself.
            return answer(push, cell_at(block, i + 1 < n ? i + 1 : i));
        }
    }
    return answer(push, &NONE);
}

}  // namespace zem::block
