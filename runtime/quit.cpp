/*
 * Ends the process along one of two paths. quit turns an error number into a report through the
 * runtime's own printing, frees the tracked blocks and exits; top_level_handler feeds it whatever
 * throw reached the outermost level. output_refused serves the case where standard output itself
 * has failed, so it writes straight to descriptor 2 instead of using the printing that quit relies
 * on.
 */
#include "runtime/quit.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/heap.hpp"
#include "runtime/throw.hpp"

// Declared as an array because only the symbol's address has meaning; the name then yields that
// address.
extern "C" const char __executable_start[];  // the executable's load address (linker-provided)

namespace zem::runtime {

namespace {
const char* const messages_1_34[] = {
    "access violation",
    "invalid alignment",
    "breakpoint",
    "single step",
    "bounds exceeded",
    "float denormal operan",
    "float divide by zero",
    "float inexact result",
    "float invalid operation",
    "float overflow",
    "float stack check",
    "float underflow",
    "integer divide by zero",
    "integer overflow",
    "privileged instruction",
    "invalid virtual address",
    "illegal instruction",
    "non-continuable exception",
    "stack error or overflow",
    "invalid disposition",
    "guard page",
    "invalid handle",
    "illegal operand",
    "illegal addressing mode",
    "illegal trap",
    "coprocessor error",
    "non-existent physical address",
    "object specific hardware error",
    "hardware memory error consumed AR",
    "hardware memory error consumed AO",
    "privileged register",
    "segmentation fault",
    "FPU error",
    "Bus error",
};
}  // namespace

const char* runtime_error_message(int32_t n) {
    // The table starts at error 1, so error 19 reads entry 18, the stack overflow text.
    if (n >= 1 && n <= 34) return messages_1_34[n - 1];
    switch (n) {
        case 94: return "out of memory";
        case 95: return "no CATCH for THROW";
        case 98: return "assertion failed";
        case 99: return "unknown error";
        case 100: return "no value matched in CASE";
        case 101: return "no value matched in SWITCH";
        default: return nullptr;
    }
}

// Subtracting the load address cancels address randomisation: code at 0x555555556010 in an image
// loaded at 0x555555554000 is reported as 2010h.
uint32_t code_offset(const void* address) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address) -
                                 reinterpret_cast<uintptr_t>(__executable_start));
}

// Must stay out of line: inlined, level 0 would be the return address of the enclosing function,
// one call too far out.
uint32_t caller_address() { return code_offset(__builtin_return_address(0)); }

void quit(int32_t code, uint32_t address) {
    if (code != 0) {
        const char* message = runtime_error_message(code);
        print_list({PrintItem::str("\n*** Runtime Error "), PrintItem::integer(code),
                    PrintItem::str(": "), PrintItem::str(message ? message : "unknown error code!"),
                    PrintItem::str("\n*** at: "), PrintItem::hex(address), PrintItem::str("h\n")});
    }
    free_tracked();
    std::exit(code);
}

void output_refused(int error) {
    if (error == EPIPE) {
        // Whatever disposition the process inherited, end as the signal's default does.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t pipe;
        // A blocked signal would stay pending and raise would return. The default action is
        // restored before unblocking, so a SIGPIPE already pending meets it too.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
        ::raise(SIGPIPE);
    }
    const char* reason = std::strerror(error);
    const char* parts[] = {"*** Output Error: cannot write to standard output: ", reason, "\n"};
    for (const char* part : parts) {
        // Standard error may be gone as well: nothing more can be told then.
        for (size_t n = std::strlen(part); n > 0;) {
            // A write may take only part of the text, so the loop goes on from the first byte not
            // yet written; an interrupted write is tried again.
            const ssize_t done = ::write(2, part, n);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) break;
            part += done;
            n -= size_t(done);
        }
    }
    free_tracked();
    std::exit(OUTPUT_REFUSED_STATUS);
}

void top_level_handler() {
    // quit does not return, so the line below runs only for other throws. The address given there
    // is this handler's own entry, not the place of the throw.
    if (thrown == THROW_QUIT) quit(0, 0);
    quit(RT_NO_CATCH, code_offset(reinterpret_cast<const void*>(&top_level_handler)));
}

}  // namespace zem::runtime
