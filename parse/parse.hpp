// The parse dialect: a block of rules matched against a block-like or string-like series or a
// binary!.
//
// The engine is one loop over a small state machine. Its nesting lives in two explicit stacks,
// ordinary blocks of the root block that every parse shares: the rules stack (the series being
// matched, one entry per `into`) and the state stack (three cells per open level). So deep rules
// and long inputs never use the machine stack, and a trace callback can look at the levels. A
// parse started inside an action or a callback of another parse works above the outer one's
// levels and leaves them as they were.
//
// `while` repeats its rule as long as it matches, with no check that the input moved on: a rule
// that matches without consuming anything repeats for ever. `any` and `some` stop there.
//
// Paren actions and callbacks run any Zem code: the engine keeps the series and rule blocks in
// data-stack cells and every position as an index, re-reads them after such code, and pulls the
// input's position back to the tail when the input became shorter.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::parse {

// Most cells either stack may hold before the parse gives up with parse-stack.
constexpr int32_t STACK_LIMIT = 10000;

// Start-up: makes the two stacks and installs the engine behind the parse native.
void init();

// Matches the rules (a block!) against the input (from its position). compare: 0 for equal?,
// 2 under /case; limit: an absolute input index, or natives::NO_LIMIT; callback: a function!
// receiving the trace events, or none. The answer (a logic!, or the block of a top-level
// collect) goes into the running call's result slot.
void run(Cell* input, Cell* rules, int32_t compare, int32_t limit, Cell* callback);

}  // namespace zem::parse
