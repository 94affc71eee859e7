#include "evaluator/interrupt.hpp"

#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"

namespace zem::interrupt {

void interrupted() {
    if (interpreter::running_library_code()) return;
    platform::interrupt_requested = 0;
    // What `halt` throws, from a frame of its name: the value and the name the console catches.
    const Cell name{TYPE_WORD, 0, uint32_t(symbol::make("halt")), word::NO_INDEX};
    const Cell value{TYPE_WORD, 0, uint32_t(symbol::make("halt-request")), word::NO_INDEX};
    const Cell catcher{TYPE_WORD, 0, uint32_t(symbol::make("console")), word::NO_INDEX};
    stack::push_native_frame(&name);
    stack::push(&value);
    stack::push(&catcher);
    stack::throw_value(THROW_THROW);
}

}  // namespace zem::interrupt
