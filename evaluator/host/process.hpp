// Launching other programs for the `call` native.
//
// A command runs directly (split into arguments at spaces and tabs outside double quotes, a
// backslash escaping a quote) or, with the shell flag, as `/bin/sh -c command`. A program that
// cannot be found is retried once through the shell: that fallback is observable (an unknown
// command answers the shell's 127), so commands built from outside data should be given as a
// file! (one argument, never split) rather than as text.
//
// Input comes from bytes (a string's UTF-8, a binary's bytes) or a file; output and error go to a
// file (appended to), are captured into a string or binary, go to the null device, or stay the
// console's with /console. The pipes are served together with poll, so a child that fills one
// pipe while we feed another cannot block both.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cell.hpp"

namespace zem::process {

// Ignores SIGPIPE process-wide (a child that stops reading its input must not end us; a write
// then fails with EPIPE) and arranges for children left running to be reaped at exit.
void init();

// The worker of `call`: the command is a string! (a command line) or a file! (one program path).
// input, output and error are string!, binary! or file! cells, or none. Answers the exit code
// (128 + the signal for a child ended by a signal) when it waits, the process id when it does
// not, -1 when nothing could be started.
int32_t run(Cell* command, bool wait, bool console, bool shell, Cell* input, Cell* output,
            Cell* error);

// The arguments of a command line, split as described above.
std::vector<std::string> split_command(const std::string& line);

}  // namespace zem::process
