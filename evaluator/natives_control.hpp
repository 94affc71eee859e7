// The control natives: conditionals, loops, `do`, `try`, `catch` and the non-local exits, plus the
// loop-step routines that compiled loops share with them.
//
// Loops push a loop frame (`<body>`) and stop the break and continue that reach it; `return`,
// `exit` and `throw` pass on. The pending code of an unwinding they do not own is left in
// runtime::thrown for the caller.
//
// Iteration state of foreach, forall and remove-each: before its loop frame the native pushes a
// copy of the series and then the word (or word block), so that inside the frame the word lies
// at stack::arguments - 1 and the series copy at - 2 (remove-each: the word count at - 3).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::natives {

// Registers the entries in the natives table at their fixed indexes.
void init_control();

// Whether values remain from the series' head index.
bool series_not_tail_q(const Cell* series);
// Sets the word to the next value of the series copy and advances it: false at the tail.
bool foreach_next();
// The same for a block of n words; words past the tail get none.
bool foreach_next_block(int32_t n);
// Assigns values to the words of the block (n of them): value i to word i, none past the tail,
// when the values are a block kind and not `only`; else the same value to every word. Without
// `any`, an unset! value raises need-value; with `some`, none leaves the word as it was.
void set_many(const Cell* words, const Cell* values, int32_t n, bool any, bool only, bool some);
// After a remove-each body: when its value is truthy, removes the n values just visited.
void remove_each_step(int32_t n);
// The count argument (integer! or float!) becomes an integer! in place; a float is truncated
// toward zero, one outside the integer range (or NaN) raises out-of-range.
void loop_count(Cell* count);
// Adds 1 to the integer! the word holds, assigning it again (an object's word hears of it).
void repeat_next(Cell* word);
// The word at stack::arguments - 1 holds the series: advances it by 1 when asked, then answers
// whether it is at its tail.
bool foreach_end_q(bool advance);
// Sets the word at stack::arguments - 1 to the series copy at - 2.
void foreach_set();
// The end of a compiled try: the top value is the error.
void try_finish(bool keep);

}  // namespace zem::natives
