// Interpreter tracing: while a trace run is in progress the interpreter reports its steps to one
// Zem function, the tracer, as events it asked for. The tracer cell is interpreter::tracer; the
// on/off flags are interpreter::tracing (events being reported) and interpreter::trace_allowed
// (a trace run is in progress), both in evaluator/trace_hook.hpp.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::interpreter {

enum TraceBit : uint32_t {
    EVENT_INIT = 1, EVENT_END = 2, EVENT_PROLOG = 4, EVENT_EPILOG = 8, EVENT_ENTER = 16,
    EVENT_EXIT = 32, EVENT_OPEN = 64, EVENT_RETURN = 128, EVENT_FETCH = 256, EVENT_PUSH = 512,
    EVENT_SET = 1024, EVENT_CALL = 2048, EVENT_ERROR = 4096, EVENT_THROW = 8192,
    EVENT_CATCH = 16384, EVENT_EXPR = 32768,
};
constexpr uint32_t DEFAULT_TRACE_MASK = 0x1FFFF;

// The events the tracer asked for.
extern uint32_t trace_events;

// The mask of the tracer: the event words of a block at the head of its body, else the default.
uint32_t trace_mask(const Cell* tracer_function);

// Calls the tracer for one event when its bit is asked for. code (a block, paren or path), ref
// and value may be null; offset counts from the code's head index (-1: none).
void trace_report(uint32_t bit, const Cell* code, int32_t offset, const Cell* ref, const Cell* value);

// A trace run: start installs the tracer and reports init, unless a run is in progress already
// (answers false then, and the code runs under the running tracer); finish reports end and
// removes the tracer.
bool trace_start(const Cell* tracer_function);
void trace_finish();

// What the throw and catch natives report: the value in the result slot.
void trace_throw();
void trace_catch();

}  // namespace zem::interpreter
