#pragma once

namespace zem::runtime {
// The process entry: sets the machine up, runs the start-up phases in order, launches the
// console, and answers the exit status.
int entry(int argc, char** argv);
}
