// The standard library's top-level code, run once at start-up from the source texts built into
// the executable.
#pragma once

namespace zem::library {

extern "C" const char zem_library_base[];

// The constants and the infix operators.
void run_top_level();

}  // namespace zem::library
