/*
 * Passes the command line unchanged to the runtime's entry function.
 */
#include "runtime/entry.hpp"

int main(int argc, char** argv) { zem::runtime::entry(argc, argv); }
