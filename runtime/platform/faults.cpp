#include "runtime/platform/faults.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>

#include "runtime/platform/console_out.hpp"
#include "runtime/quit.hpp"

namespace zem::platform {

namespace {

uintptr_t guard_low = 0;
uintptr_t guard_high = 0;

constexpr size_t ALT_STACK_SIZE = 64 * 1024;

#ifdef ZEM_ASAN
// The sanitizer's handlers for memory faults, found in place when ours were installed. In the
// sanitizer build a memory fault off the stack guard goes to them: their report names the access
// and prints the stack, where ours gives an error number and a code offset. A fault on the stack
// guard keeps our report, the runtime's last resort against runaway recursion.
struct sigaction sanitizer_segv {}, sanitizer_bus {};

void pass_to_sanitizer(int signal, siginfo_t* info, void* context) {
    const struct sigaction& s = signal == SIGSEGV ? sanitizer_segv : sanitizer_bus;
    if (s.sa_flags & SA_SIGINFO) {
        if (s.sa_sigaction) s.sa_sigaction(signal, info, context);
    } else if (s.sa_handler != SIG_DFL && s.sa_handler != SIG_IGN) {
        s.sa_handler(signal);
    }
    // No sanitizer handler (ASAN_OPTIONS=handle_segv=0), or it came back: our report follows.
}
#endif

}  // namespace

void (*before_fault_exit)() = nullptr;

namespace {

// Only async-signal-safe calls from here on: the handler may interrupt anything, malloc included.
void raw_write(const char* text, size_t n) {
    while (n > 0) {
        ssize_t done = ::write(stdout_fd, text, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += done;
        n -= static_cast<size_t>(done);
    }
}

size_t append(char* out, size_t at, const char* text) {
    while (*text) out[at++] = *text++;
    return at;
}

size_t append_decimal(char* out, size_t at, uint32_t n) {
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) out[at++] = digits[--count];
    return at;
}

size_t append_hex8(char* out, size_t at, uint32_t n) {
    for (int shift = 28; shift >= 0; shift -= 4) out[at++] = "0123456789ABCDEF"[(n >> shift) & 0xF];
    return at;
}

void exception_filter(int signal, siginfo_t* info, void* context) {
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    bool in_guard = signal == SIGSEGV && address >= guard_low && address < guard_high;
#ifdef ZEM_ASAN
    if ((signal == SIGSEGV || signal == SIGBUS) && !in_guard) pass_to_sanitizer(signal, info, context);
#endif
    int32_t n = fault_error_number(signal, info->si_code, in_guard);
    if (n != 0) {
        auto* uc = static_cast<ucontext_t*>(context);
        auto pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
        const char* message = runtime::runtime_error_message(n);
        char report[160];
        size_t at = append(report, 0, "\n*** Runtime Error ");
        at = append_decimal(report, at, static_cast<uint32_t>(n));
        at = append(report, at, ": ");
        at = append(report, at, message ? message : "unknown error code!");
        at = append(report, at, "\n*** at: ");
        at = append_hex8(report, at, runtime::code_offset(pc));
        at = append(report, at, "h\n");
        raw_write(report, at);
    }
    if (before_fault_exit) before_fault_exit();
    _exit(n);
}

}  // namespace

int32_t fault_error_number(int signal, int code, bool in_stack_guard) {
    switch (signal) {
        case SIGSEGV: return in_stack_guard ? 19 : 1;
        case SIGBUS: return 2;
        case SIGTRAP: return code == TRAP_TRACE ? 4 : 3;
        case SIGILL: return code == ILL_PRVOPC ? 15 : 17;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV: return 13;
                case FPE_INTOVF: return 14;
                case FPE_FLTDIV: return 7;
                case FPE_FLTOVF: return 10;
                case FPE_FLTUND: return 12;
                case FPE_FLTRES: return 8;
                case FPE_FLTINV: return 9;
                case FPE_FLTSUB: return 5;
                default: return 99;
            }
        default: return 99;
    }
}

void install_alt_stack() {
    void* memory = mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;  // faults still end the process, a stack overflow silently
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = ALT_STACK_SIZE;
    if (sigaltstack(&stack, nullptr) != 0) munmap(memory, ALT_STACK_SIZE);
}

volatile sig_atomic_t interrupt_requested = 0;
volatile sig_atomic_t interrupt_halts = 0;

namespace {

void on_interrupt(int signal) {
    if (interrupt_halts) {
        interrupt_requested = 1;
        return;
    }
    if (before_fault_exit) before_fault_exit();
    // Ended by the signal itself, so that a shell sees an interrupted program.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void install_fault_handlers() {
    install_alt_stack();
    struct sigaction interrupt {};
    interrupt.sa_handler = on_interrupt;
    sigemptyset(&interrupt.sa_mask);
    // No restart: a read or a wait in progress returns, so its loop sees the request.
    interrupt.sa_flags = SA_ONSTACK;
    sigaction(SIGINT, &interrupt, nullptr);
    struct sigaction action{};
    action.sa_sigaction = exception_filter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) {
        struct sigaction previous {};
        sigaction(signal, &action, &previous);
#ifdef ZEM_ASAN
        bool ours = (previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction == exception_filter;
        if (signal == SIGSEGV && !ours) sanitizer_segv = previous;
        if (signal == SIGBUS && !ours) sanitizer_bus = previous;
#endif
    }
}

void set_stack_guard(uintptr_t low, uintptr_t high) {
    guard_low = low;
    guard_high = high;
}

}  // namespace zem::platform
