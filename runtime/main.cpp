#include "runtime/entry.hpp"

int main(int argc, char** argv) { return zem::runtime::entry(argc, argv); }
