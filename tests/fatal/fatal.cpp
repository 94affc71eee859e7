// `zem-fatal CASE`: runs the real process entry with a launch step that ends the process the
// way CASE names.
#include <csignal>
#include <cstring>

#include "runtime/entry.hpp"
#include "runtime/heap.hpp"
#include "runtime/quit.hpp"
#include "runtime/throw.hpp"

using namespace zem;

namespace {

void launch() {
    const char* which = runtime::arg_count > 1 ? runtime::arg_list[1] : "";
    auto is = [&](const char* name) { return std::strcmp(which, name) == 0; };
    if (is("error-6")) runtime::quit(6, runtime::caller_address());
    if (is("error-57")) runtime::quit(57, runtime::caller_address());
    if (is("out-of-memory")) runtime::alloc(size_t{1} << 47);  // more than the address space
    if (is("no-catch")) throw_code(THROW_ERROR);
    if (is("quit-code")) throw_code(THROW_QUIT);
    if (is("segv")) asm volatile("movl $1, (%0)" : : "r"(16L) : "memory");
    if (is("stack-guard")) {
        // Just below the usable stack: what a runaway recursion reaches first.
        auto* below = static_cast<char*>(__builtin_frame_address(0)) - runtime::c_stack_remaining() - 4096;
        asm volatile("movb $1, (%0)" : : "r"(below) : "memory");
    }
    if (is("divide")) {
        // In assembly, so that the sanitizers see no division to check.
        int32_t dividend = 1, divisor = 0;
        asm volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(divisor) : "edx", "cc");
    }
    if (is("interrupt")) std::raise(SIGINT);
    if (is("args")) {
        for (int i = 2; i < runtime::arg_count; ++i) print_line({PrintItem::str(runtime::arg_list[i])});
        return;
    }
    print_line({PrintItem::str("not ended: "), PrintItem::str(which)});
}

}  // namespace

int main(int argc, char** argv) { runtime::entry(argc, argv, launch); }
