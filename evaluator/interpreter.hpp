// The interpreter: walks blocks of values expression by expression, applies infix operators
// strictly left to right, evaluates paths element by element and calls native!, action!,
// function! and routine! values with arguments gathered from the code that follows them.
//
// Code is a block-like cell that stays put (data stack, Rooted or root cell) with positions
// as cell indexes from its buffer's start; `end` is the index evaluation stops at (the tail
// is re-checked at every read, since code may shorten its own block).
//
// Results: in push mode an expression's result is pushed (at the stack top noted on entry);
// otherwise it goes into the running call's result slot (stack::arguments) and the stack ends
// there.
//
// Unwinding: errors and `throw` arrive as C++ exceptions. `break`, `continue`, `return`,
// `exit` (and a `throw` raised by a native that owns it) are a pending code in
// runtime::thrown: every routine here returns at once when it is set, leaving the stacks as
// the unwinding set them. C++ callers that cannot carry it use evaluator/callback.hpp.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"
#include "runtime/throw.hpp"

namespace zem::interpreter {

// The block being evaluated, its head at the current expression; unset! when none. A root
// cell: errors copy it into their `near` field.
extern Cell* near;
// The tracer function (none while no trace run is in progress); a root cell.
extern Cell* tracer;

// Apply modes of fetch_args.
constexpr int32_t APPLY_ALL = 1;       // every refinement's switch and arguments in order
constexpr int32_t APPLY_REFINES = 2;   // refinement! values in the code, each with its switch
constexpr int32_t APPLY_SAFER = 4;     // one value per argument; off refinements not evaluated

// Argument-cache typeset modes (header bits 20-21).
constexpr uint32_t MODE_MASK = 0x300000;
constexpr uint32_t MODE_EVAL = 0;
constexpr uint32_t MODE_GET = 0x100000;
constexpr uint32_t MODE_LIT = 0x200000;
constexpr uint32_t MODE_RETURN = 0x300000;

// The pending code of a break, continue, return, exit or throw, 0 when none.
inline uint32_t pending() { return runtime::thrown; }

// Start-up: the two root cells; errors take their near position from here on.
void init();

// Evaluates the block or paren from its head; the result is the last expression's value (unset!
// for an empty block), copied into the caller's result slot with copy_result, else left as the
// last value on the stack.
void eval_block(const Cell* block, bool copy_result);
// The same for a block held in a cell that stays put and unchanged until it returns (a call's
// argument on the data stack): read in place, without a copy.
void eval_block_in_place(Cell* block, bool copy_result);

int32_t eval_expression(Cell* code, int32_t pos, int32_t end, bool no_infix, bool push,
                        bool quote_functions);
// One expression in its own <body> frame (any, all, case, reduce).
int32_t eval_next(Cell* code, int32_t pos, int32_t end, bool push);
// One expression of the block (do/next): the block's new head index; the result in the result
// slot (unset! at the tail).
int32_t eval_next_frame(Cell* block);

// Calls the callable (a copy is taken), its arguments from `pos` in the code (-1: none). With a
// path, its elements from `path_next` on name refinements. `name` (or null) names the call,
// `container` (or null) is the value the callable was read from. Answers the position after
// the arguments.
int32_t eval_code(const Cell* callable, Cell* code, int32_t pos, int32_t end, bool push,
                  const Cell* path, int32_t path_next, const Cell* name, const Cell* container,
                  int32_t apply_mode, bool infix);

// Evaluates the path (its head index on). pos is the position after it in the code (-1 when
// the path is evaluated alone). With set the value to assign is at stack::arguments; with get a
// function reached is the result, not called.
int32_t eval_path(const Cell* path, int32_t pos, int32_t end, Cell* code, bool set, bool get,
                  bool push, bool case_);

// The argument cache of the callable, built on its first call: the cache's node.
Off build_arg_cache(const Cell* callable);

// Runs a function whose frame, arguments and local slots are on the stacks; the result in the
// frame's result slot. kind: the caller (callback kinds; 0 for the interpreter's own calls).
void call_function(const Cell* function, Off context, const Cell* name, uint32_t kind);
void eval_function_body(const Cell* function, const Cell* body, const Cell* name);
// Calls a routine whose arguments are on the data stack at stack::arguments.
void call_routine(const Cell* routine);

// Runs the native code of a library function (the integer entry of its extension block) over
// the call's arguments, the result in the result slot; false when it declines and the body is to
// run. Null while no native code is attached.
extern bool (*run_native_code)(int32_t entry);

// Whether library code (the library, the console) runs now, not the user's.
bool running_library_code();

}  // namespace zem::interpreter
