// Non-local exits of the runtime.
//
// Every error, `throw` and `quit` travels as a 32-bit throw code. The code itself lives in
// `runtime::thrown` (the system record's "thrown" field); the C++ exception that carries it up
// the stack carries nothing. A catch region with filter F takes every code up to F (unsigned)
// and lets every higher code pass on; regions nest exactly as C++ `try` blocks do.
//
// `break`, `continue`, `return` and `exit` are frequent: the interpreter and the natives that
// own them pass them back as a pending status checked after each call, never as an exception.
// Only C++ code that calls Zem code without knowing that status (comparators, owner handlers,
// callbacks) turns a pending status into a throw of its code, through one wrapper.
#pragma once
#include <cstdint>

namespace zem {

enum ThrowCode : uint32_t {
    THROW_ANY = 0xFFFFFFFFu,        // filter only: the entry's outermost region
    THROW_ERROR = 0x7FFFFFFFu,
    THROW_BREAK = 0x7FFFFFFEu,
    THROW_CONTINUE = 0x7FFFFFFDu,
    THROW_RETURN = 0x7FFFFFFCu,
    THROW_EXIT = 0x7FFFFFFBu,
    THROW_THROW = 0x7FFFFFFAu,      // the `throw` native
    THROW_INT_POWER = 0x7FFFFFF9u,  // overflow inside integer power
    THROW_VMEM = 0x7FFFFFF8u,       // filter only: the memory manager's wrappers
    THROW_VMEM_ALLOC = 0x7FFFFFF7u,
    THROW_VMEM_FREE = 0x7FFFFFF6u,
    THROW_QUIT = 0x0BADCAFEu,
    THROW_SCANNER_STOP = 10u,
};

// What travels up the C++ stack; the code is in runtime::thrown.
struct Unwind {};

namespace runtime {
extern uint32_t thrown;  // the code of the throw in flight, 0 when none
}

// Sets runtime::thrown and unwinds to the innermost region that admits `code`.
[[noreturn]] void throw_code(uint32_t code);
// Passes the code in runtime::thrown on to the next region that admits it.
[[noreturn]] void re_throw();

// Runs `body` inside a region with `filter`. Answers 0 when the body completed, otherwise the
// code it took (left in runtime::thrown: a catcher that handles it clears it, one that does not
// calls re_throw()). Codes above the filter pass through untouched.
template <class F>
inline uint32_t catch_region(uint32_t filter, F&& body) {
    try {
        body();
        return 0;
    } catch (const Unwind&) {
        if (runtime::thrown > filter) throw;
        return runtime::thrown;
    }
}

}  // namespace zem
