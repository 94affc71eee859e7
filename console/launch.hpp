// The start of the command-line program until the console exists: `zem FILE` reads the script
// FILE, finds its `Zem [...]` header and evaluates what follows it. An error that nothing catches
// prints its report and ends the process with status -2.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::launch {

// The launch function handed to runtime::entry. Without an argument it does nothing.
void launch();

// Runs the script at the path.
void run_script(const char* path);

}  // namespace zem::launch
