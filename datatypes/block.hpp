// block!: the universal container of cells, and the helpers the whole runtime uses to make,
// reach, grow, copy, search, mold and compare blocks. paren!, hash! and the path types share the
// layout: head index in word 1, the buffer's node in word 2, word 3 the index of a hash!.
//
// Block values passed by address must stay put while a helper runs (data stack, Rooted, root
// block, or any cell the caller re-reads by index): buffers move at every allocation, and the
// helpers re-read their blocks through these cells. Addresses of cells inside a buffer that a
// helper answers are good only until the next allocation.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::block {

// Looks the key (the cell at stack::arguments) up in the block (the cell after it). With `push`
// the block is walked cell by cell and the answer is pushed; without it only even offsets hold
// keys and the answer goes into the result slot. The answer is the cell after the match (the
// match itself when it is the last cell) or, with `skip_to_block`, the first block! after the
// match; none without a match or when no block follows.
Cell* select_key(bool push, bool skip_to_block);

// --- Reaching cells (no allocation)

// The cell at the position; a head index past the tail is first pulled back to it.
Cell* zs_head(Cell* block);
Cell* zs_tail(const Cell* block);
bool zs_tail_q(const Cell* block);
// Cells from the position to the tail; negative when the index lies past the tail.
int32_t zs_length_q(const Cell* block);
// Cell n counted from the buffer start.
Cell* zs_abs_at(const Cell* block, uint32_t n);
// Moves the position one cell on when a cell is there; true when it is then the tail.
bool next_head(Cell* block);
// Set the tail to cell n from the buffer start, or to the position.
void cut_at(const Cell* block, uint32_t n);
void cut_at_head(const Cell* block);

// --- Growing (may allocate)

// A copy of the value in a new cell at the tail (no hash! upkeep); answers the new cell.
Cell* append_copy(const Cell* block, const Cell* value);
// Copies of the source's cells from its position at the target's tail (no hash! upkeep).
Cell* append_cells(Cell* target, const Cell* source);
// Inserts a copy of the value at the position (at the buffer start with at_start), keeping a
// hash! index in step; with advance the position moves past the new cell. Answers the block.
Cell* insert_value(Cell* block, const Cell* value, bool advance, bool at_start);
// insert_value of each source cell from its position, advancing: they land in order.
void append_values(Cell* target, const Cell* source);
// Builders of compiled code, around the result slot (stack::arguments).
void insert_result_into_previous();  // result inserted into the block below it, advancing
Cell* append_next_arg();             // the cell after the result slot appended to it
void append_result_to_previous();    // the result appended to the block below it

// --- Looking up (comparisons may allocate: answers are good until the next allocation)

// The cell after the first cell from the position equal to the value under key equality, or
// none when there is none or the match is the last cell.
Cell* select_value(Cell* block, Cell* value);
// The cell after the first any-word from the position whose symbol matches the word's (the
// exact symbol when strict, else the same canonical symbol); none when absent or last.
Cell* select_word(Cell* block, const Cell* word, bool strict);
// Removes the first cell equal to the value (key equality), searching from the position or from
// the buffer start; answers whether one was removed.
bool remove_value(Cell* block, Cell* value, bool from_start);

// --- Copying

// Pushes a new block of the source's type holding copies of its cells from the position. With
// deep every block! cell (and with any also paren! and the path types) is copied the same way
// from its own position, keeping its header; a block met again inside its own copy raises
// internal no-cycle.
Cell* clone(const Cell* block, bool deep, bool any);
// Replaces the values of cells [first, end) of the block, every step cells, whose type the
// datatype! or typeset! `types` holds, by their copies (deep copies with deep).
void copy_values_of_types(const Cell* block, uint32_t first, uint32_t end, uint32_t step,
                          bool deep, const Cell* types);

// --- Making. The destination cell must stay put (data stack, Rooted, root block): a maker
// allocates before it writes the node.

// An empty block! with room for capacity cells (below 1 means 1).
Cell* make_at(Cell* cell, int32_t capacity);
// The same with a bare block! header; fixed takes a buffer that never moves, otherwise the
// buffer's cells are all unset!.
Cell* make_at_with_slots(Cell* cell, int32_t capacity, bool fixed);
// A new cell at the parent's tail made an empty block (the scratch cell when parent is null:
// start-up code only); answers the cell, good until the next allocation.
Cell* make_in(const Cell* parent, int32_t capacity);
Cell* make_empty_in(const Cell* parent, int32_t capacity);  // with a fixed buffer
// The cell used by make_in and make_empty_in without a parent.
extern Cell scratch;

Cell* push(const Cell* block);
Cell* push_only(int32_t capacity);  // a new empty block! on the data stack (0 means 1)

// --- Walkers

// Molds the cells from the position: a new-line flag opens a line indented four spaces a level
// (unless flat), single spaces otherwise. Answers the budget left.
int32_t mold_each(Cell* block, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                  int32_t budget, int32_t indent);
// Three-way comparison of two blocks under a comparison operator (-2: not comparable).
int32_t compare_each(Cell* block1, Cell* block2, int32_t op);

// The generic comparison: whether `op` holds between the two values, through the first one's
// compare action (script invalid-compare when an ordering meets values with no order).
bool compare_values(Cell* value1, Cell* value2, int32_t op);

// --- Action slots
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append);
void change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);
Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
           Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match);
Cell* put(Cell* series, Cell* key, Cell* value, bool case_);
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse);
void swap(Cell* series1, Cell* series2);
Cell* take(Cell* series, Cell* part, bool deep, bool last);
void trim(Cell* series, bool head, bool tail, bool auto_, bool lines, bool all, Cell* with);

// The set operations on the two series at stack::arguments and the cell after it (one for
// unique); the result replaces the first. Codes: 8 unique, 9 union, 10 intersect, 11 exclude,
// 12 difference.
enum SetOp : int32_t { SET_UNIQUE = 8, SET_UNION, SET_INTERSECT, SET_EXCLUDE, SET_DIFFERENCE };
Cell* do_set_op(bool case_, Cell* skip, int32_t op);

// Registers block! (after series!).
void init();

}  // namespace zem::block
