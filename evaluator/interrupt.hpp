// Ctrl-C in a console session: the evaluation stops at its next safe point as `halt` stops it.
#pragma once
#include "runtime/platform/faults.hpp"

namespace zem::interrupt {

// Throws the console's halt and clears the request, when the user's code runs: the console's
// own code (library code) goes on to where it evaluates the user's again, inside its catch.
void interrupted();

// The safe point: block evaluation, the parse engine's steps and long waits call it.
inline void check() {
    if (platform::interrupt_requested) [[unlikely]]
        interrupted();
}

}  // namespace zem::interrupt
