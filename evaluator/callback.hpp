// How C++ code runs Zem code. Everything here turns a pending break, continue, return, exit or
// throw that the Zem code did not handle into an unwind of its code, so that C++ callers (sort,
// owner notifications, the lexer, codecs) never see a pending status; the interpreter's native
// call site turns it back into one.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::callback {

// Who calls (the tracer decides from it whether the call is traced).
enum Kind : uint32_t {
    KIND_INTERPRETER = 0,  // the tracer, codecs and the interpreter's own calls
    KIND_LEXER = 1,
    KIND_PARSE = 2,
    KIND_SORT = 4,
    KIND_CHANGE = 8,
    KIND_DEEP_CHANGE = 16,
    KIND_PORT = 32,
};

// Throws the pending code, if any, as an unwind.
void raise_pending();

// Runs a function! (or routine!) whose function frame and arguments are pushed; the rest of the
// frame is filled first (function::complete_frame: callers push arguments only, and values past
// the function's arguments are dropped). The result is left in the frame's first cell, and the
// frame is the caller's to pop. `context`: for compiled code, the context it runs in.
void call_function(const Cell* function, Off context, const Cell* name, uint32_t kind);

// Evaluates the block (a cell that stays put); the result in the caller's result slot.
void eval_block(const Cell* block);

// Start-up: installs the runners of the modules that call Zem code (sort comparators, object
// change handlers and object bodies, the lexer callback).
void init();

}  // namespace zem::callback
