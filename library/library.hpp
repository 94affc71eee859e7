// The standard library's top-level code, run once at start-up from the source texts built into
// the executable (library/sources.S lists them in the order they run).
#pragma once

namespace zem::library {

struct Source {
    const char* name;
    const char* text;
};
// The texts in running order, ended by a null name.
extern "C" const Source zem_library_sources[];

// Evaluates each text's top-level code in order.
void run_top_level();

// Evaluates the top-level code of a module that comes after the library (the console), with
// `routine` declaring the module's routines as it does in the library.
void run_module(const Source* sources);

}  // namespace zem::library
