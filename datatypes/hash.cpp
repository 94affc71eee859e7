/*
 * Gives a block a lookup table, held in the cell's fourth word, and so makes it a hash!. make and
 * to let the block code produce the cells first and then index them, since the table is built over
 * cells that already exist. copy duplicates the table when the whole series is copied as it is,
 * and otherwise builds a new one. find uses the table for plain forward searches and passes the
 * rest to the block search, and select reads the value after what find answers.
 */
#include "datatypes/hash.hpp"

#include <cstring>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"

namespace zem::hash {

namespace {

inline SeriesBuffer* buf(const Cell* b) { return buffer_of(b->w2); }
inline Cell* cells(const Cell* b) { return at<Cell>(buf(b)->head); }
// Counts every cell of the buffer, including those before the cell's index.
inline uint32_t total(const Cell* b) {
    const SeriesBuffer* x = buf(b);
    return (x->tail - x->head) / sizeof(Cell);
}

// Builds a table over the whole block the cell holds and makes the cell a hash!.
Cell* index(Cell* cell, int64_t size) {
    *cell = Cell{TYPE_BLOCK, cell->w1, cell->w2, 0};
    const Off table = hashtable::init(int32_t(size < 1 ? 1 : size), cell, hashtable::KIND_HASH, 0);
    *cell = Cell{TYPE_HASH, cell->w1, cell->w2, table};
    return cell;
}

}  // namespace

// A number asks for room, a block is cloned shallowly, a hash! is copied, and every other kind is
// converted by to.
Cell* make(Cell* proto, Cell* spec, int32_t type) {
    const uint32_t st = type_of(*spec);
    if (st == TYPE_INTEGER || st == TYPE_FLOAT) {
        block::make(proto, spec, TYPE_BLOCK);
        int32_t room = integer::get(spec);
        if (st == TYPE_FLOAT) convert::to_int32(float_::get(spec), room);
        // The room sizes the table, so `make hash! 100` prepares it for 100 entries although no
        // value is there yet.
        return index(proto, room > 1 ? room : 1);
    }
    if (st == TYPE_BLOCK) {
        Cell* made = block::clone(spec, false, false);
        *proto = *made;
        // proto already holds the clone's node, so the clone's own slot can be given back before
        // indexing.
        stack::top = made;
        return index(proto, total(proto));
    }
    if (st == TYPE_HASH) return copy(spec, proto, nullptr, false, nullptr);
    return to(proto, spec, type);
}

Cell* to(Cell* proto, Cell* spec, int32_t) {
    if (type_of(*spec) == TYPE_HASH) return copy(spec, proto, nullptr, false, nullptr);
    // Asks for a plain block, whose cells index then covers.
    block::to(proto, spec, TYPE_BLOCK);
    return index(proto, total(proto));
}

// The prefix is 11 characters long and is left out with only, as the budget is then charged by the
// block's own mold alone.
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    if (!only) {
        string::append_cstring(buffer, "make hash! ");
        budget -= 11;
    }
    return block::mold(value, buffer, only, all, flat, part, budget, indent);
}

Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types) {
    // Keeps the source cell, and with it the old table's node, readable after result has been
    // written, even if value and result are the same cell.
    Cell* v = stack::push(value);
    // The whole series as it is keeps its table as it is; anything else is indexed afresh.
    const bool whole = v->w1 == 0 && !part && !deep && !types;
    block::copy(v, result, part, deep, types);
    if (whole) {
        // The new series has the same cells at the same positions, so the old table's content
        // still fits. A part, or a copy from a later index, would shift the positions.
        const Off table = hashtable::copy(v->w3, result->w2);
        *result = Cell{TYPE_HASH, 0, result->w2, table};
    } else {
        index(result, total(result));
    }
    stack::top = v;
    return result;
}

// Answers a pushed cell placed at the match, or the shared none cell with the stack back where it
// was.
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
           Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match) {
    const uint32_t vt = type_of(*value);
    // A plain forward search of one value goes through the table; the others walk the cells.
    const bool by_pattern = !only && (vt == TYPE_DATATYPE || vt == TYPE_TYPESET || series::any_block(vt));
    if (part || any || with || last || reverse || match || by_pattern || series->w3 == 0)
        return block::find(series, value, part, only, case_, same, any, with, skip, last, reverse, tail, match);
    int32_t step = 1;
    if (skip) {
        if (type_of(*skip) != TYPE_INTEGER) series::fire_refine_arg(series::Refinement::skip, skip);
        step = integer::get(skip);
        // Checked before the step reaches the table search; a step of 0 would never move on.
        if (step < 1) fire(ErrorId::script_out_of_range, skip);
    }
    Cell* s = stack::push(series);
    Cell* v = stack::push(value);
    const uint32_t len = total(s);
    if (s->w1 >= len) {
        stack::top = s;
        return &none_value;
    }
    // same wins over case_ when both are given.
    const int32_t op = same ? 9 : case_ ? 2 : 12;
    const Cell* hit = hashtable::find(s->w3, v, int32_t(s->w1), step, op, false, false);
    if (!hit) {
        stack::top = s;
        return &none_value;
    }
    // Turns the address of the hit into an index from the head, so it does not depend on where the
    // search began.
    uint32_t found = uint32_t(hit - cells(s));
    // tail goes past the match by one step: a match at 4 with step 2 gives 6, and with only 5
    // cells it is held to 5.
    if (tail) found += uint32_t(step);
    s->w1 = found < total(s) ? found : total(s);
    // The answer reuses the slot of the pushed series; the pushed value above it is dropped.
    stack::top = s + 1;
    return s;
}

Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse) {
    const uint32_t vt = type_of(*value);
    // The number of cells the match takes: the length of a block searched as a run, otherwise 1.
    // In `[a b c]`, selecting `[a b]` matches at 0, and 0 + 2 leads to c.
    const uint32_t n = !only && series::any_block(vt) ? uint32_t(block::zs_length_q(value)) : 1;
    Cell* found = find(series, value, part, only, case_, same, any, with, skip, last, reverse, false, false);
    // This return also keeps the assignment below from writing into the shared none cell, whose
    // address find may have answered.
    if (type_of(*found) == TYPE_NONE) return found;
    const uint32_t after = found->w1 + n;
    *found = after < total(found) ? cells(found)[after] : none_value;
    return found;
}

// The actions marked INHERIT come from block!, the parent type named here. The ones defined above
// are those that build, copy or search the table, and mold for its prefix.
void init() {
    datatype::register_(TYPE_HASH, TYPE_BLOCK, "hash!",
                        Actions{.make = make,
                                .reflect = INHERIT,
                                .to = to,
                                .form = INHERIT,
                                .mold = mold,
                                .eval_path = INHERIT,
                                .compare = INHERIT,
                                .append = INHERIT,
                                .at = INHERIT,
                                .back = INHERIT,
                                .change = INHERIT,
                                .clear = INHERIT,
                                .copy = copy,
                                .find = find,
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
                                .select = select,
                                .sort = INHERIT,
                                .skip = INHERIT,
                                .swap = INHERIT,
                                .tail = INHERIT,
                                .tail_q = INHERIT,
                                .take = INHERIT,
                                .trim = INHERIT,
                                .modify = INHERIT});
}

}  // namespace zem::hash
