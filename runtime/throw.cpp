#include "runtime/throw.hpp"

namespace zem {

namespace runtime {
uint32_t thrown = 0;
}

void throw_code(uint32_t code) {
    runtime::thrown = code;
    throw Unwind{};
}

// The code is still in runtime::thrown: a fresh exception carries it on to the next region.
void re_throw() { throw Unwind{}; }

}  // namespace zem
