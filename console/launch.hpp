// The console's start: its top-level code (written in Zem, run after the library's) and the call
// of `cli-console-ctx/launch`, which reads the command line and runs a script or the loop.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::launch {

// Runs the console's top-level code.
void top_level();

// The launch function handed to runtime::entry.
void launch();

// Runs the script at the path directly, without the console (errors pass to the caller).
void run_script(const char* path);

}  // namespace zem::launch
