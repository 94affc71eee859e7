// Processor faults and interrupts: signals mapped to runtime errors.
//
// The handlers run on an alternate signal stack (a stack overflow still gets its report), write
// the report with async-signal-safe calls only and end the process with _exit.
#pragma once
#include <signal.h>

#include <cstdint>

namespace zem::platform {

// Installs the process-wide handlers and the calling thread's alternate signal stack.
void install_fault_handlers();

// The alternate stack is per thread: every thread that may fault needs one.
void install_alt_stack();

// The guard area below the runtime thread's stack: a fault there is a stack overflow.
void set_stack_guard(uintptr_t low, uintptr_t high);

// Called (when set) by the fault handlers just before the process ends; async-signal-safe
// calls only. The line editor puts the terminal back in its normal mode here.
extern void (*before_fault_exit)();

// Runtime error number for a signal and its si_code.
int32_t fault_error_number(int signal, int code, bool in_stack_guard);

// Set by the interrupt signal (Ctrl-C) while a console session runs: the evaluation stops at its
// next safe point. Outside a session the signal gives the terminal back and ends the process as
// the signal does.
extern volatile sig_atomic_t interrupt_requested;
extern volatile sig_atomic_t interrupt_halts;

}  // namespace zem::platform
