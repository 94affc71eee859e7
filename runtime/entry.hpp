// The process entry and the start-up phases.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem::runtime {

// The process arguments as given, copied into the tracked heap; the list ends with a null.
extern int32_t arg_count;
extern char** arg_list;

// 1 while literals made for compiled code are recorded in the root block.
extern int32_t booting;

// Where the runtime thread's stack started when the start-up proper began.
extern uintptr_t machine_stack_base;

using LaunchFn = void (*)();

// The process entry: sets the machine up and runs the start-up phases in order on the runtime
// thread, then `launch`; if that returns, the process ends with status 0. Never returns.
[[noreturn]] void entry(int argc, char** argv, LaunchFn launch);
[[noreturn]] void entry(int argc, char** argv);

// Bytes of C stack left below the caller's frame on the calling thread. The evaluator, mold,
// parse and the binary reader check it and raise their stack-overflow error well before 0.
size_t c_stack_remaining();

// Returns every memory frame to the system, then frees the tracked blocks.
void exit();

}  // namespace zem::runtime
