#include "runtime/entry.hpp"

#include "runtime/throw.hpp"

namespace zem {
namespace runtime {
uint32_t thrown = 0;
}

void throw_code(uint32_t code) {
    runtime::thrown = code;
    throw Unwind{};
}

void re_throw() { throw Unwind{}; }

int runtime::entry(int, char**) { return 0; }
}  // namespace zem
