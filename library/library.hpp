// The standard library's top-level code, run once at start-up: from the modules the boot image
// brought or, in the image writer, from the source texts (library/sources.S lists them in the
// order they run).
#pragma once
#include <cstdint>

#include "evaluator/boot_load.hpp"
#include "runtime/cell.hpp"

namespace zem::library {

// The texts in running order, ended by a null name (linked into the image writer and tests).
extern "C" const boot_load::Source zem_library_sources[];
extern "C" const boot_load::Source zem_view_sources[];
extern "C" const boot_load::Source zem_console_sources[];

// The modules decoded from the boot image: `module_count` pairs of a name (string!) and the block
// of the module's source, in running order, from `modules` (root cells: they never move).
extern Cell* modules;
extern uint32_t module_count;

// Evaluates each library module's top-level code in order: the texts of boot_load::texts when
// set, else the image's modules.
void run_top_level();

// Evaluate the view engine's and then the console's top-level code, which come after the
// library's, with `routine` declaring their routines as it does in the library.
void run_view();
void run_console();

}  // namespace zem::library
