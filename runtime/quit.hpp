// The fatal end of the process: runtime errors with their report, and the outermost catcher.
#pragma once
#include <cstdint>

namespace zem::runtime {

// Runtime error numbers raised by the runtime itself (the fault handler maps the others).
enum RuntimeError : int32_t {
    RT_ACCESS_VIOLATION = 1,
    RT_STACK_OVERFLOW = 19,
    RT_OUT_OF_MEMORY = 94,
    RT_NO_CATCH = 95,
    RT_UNKNOWN = 99,
    RT_NO_CASE = 100,
    RT_NO_SWITCH = 101,
};

// The message of runtime error n, or null for a number without one.
const char* runtime_error_message(int32_t n);

// Reports runtime error `code` (nothing for 0), frees the tracked blocks and ends the process
// with `code` as its exit status. `address` is the place of the failure (runtime::caller_address).
[[noreturn]] void quit(int32_t code, uint32_t address);

// The place a runtime error is reported at: a code address as its offset from the executable's
// load address (32 bits, stable across runs).
uint32_t code_offset(const void* address);

// The code address right after the call into it, inside its caller (as a code offset): the
// place a caller passes to quit.
[[gnu::noinline]] uint32_t caller_address();

// The exit status of a process whose standard output refused a write.
constexpr int32_t OUTPUT_REFUSED_STATUS = 120;

// Standard output refused a write (`error` is the system's errno): the output is incomplete, so
// the process ends at once. A reader that went away (EPIPE) ends it quietly, as the broken-pipe
// signal ends most tools; any other refusal is reported on standard error and ends it with
// OUTPUT_REFUSED_STATUS.
[[noreturn]] void output_refused(int error);

// The catcher of the outermost region: quit code -> silent exit 0, anything else -> error 95.
[[noreturn]] void top_level_handler();

}  // namespace zem::runtime
