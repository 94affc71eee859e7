#pragma once
// For tests that run this binary afresh in a child process (after fork, before exec), and for the
// checks such a child runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/stack.hpp"
#include "runtime/throw.hpp"

namespace zem::test {

// The child boots the whole library again, which takes a minute in the sanitizer build when the
// collector runs at every allocation or two. Every stress script stresses the boot already, so a
// child collects at every 50th allocation at the most often.
inline void ease_collector_stress() {
    const char* period = std::getenv("ZEM_GC_STRESS");
    if (period && std::atoi(period) < 50) setenv("ZEM_GC_STRESS", "50", 1);
}

struct ChildOutcome {
    std::string out;
    int status;  // exit status, -1 when the child did not exit
};

// Runs this binary afresh with only the test `suite.name` and the environment variable set. The
// child's standard output comes through a pipe, and the answer is what follows the test
// framework's banner for that test; with `report_fd` that descriptor writes to the pipe too, and
// with `quiet` the standard output is dropped and the answer is all that came through the pipe.
inline ChildOutcome run_fresh(const std::string& test, const char* variable, const char* value,
                              int report_fd = -1, bool quiet = false) {
    const std::string mark = "[ RUN      ] " + test + "\n";
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed", -1};
    std::fflush(stdout);
    const std::string filter = "--gtest_filter=" + test;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (report_fd >= 0) dup2(fds[1], report_fd);
        dup2(quiet ? open("/dev/null", O_WRONLY) : fds[1], STDOUT_FILENO);
        setenv(variable, value, 1);
        ease_collector_stress();
        execl("/proc/self/exe", "zem-unit", filter.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    ChildOutcome o{"", -1};
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) o.out.append(chunk, size_t(n));
    close(fds[0]);
    if (!quiet) {
        const size_t at = o.out.find(mark);
        o.out = at == std::string::npos ? "no run: " + o.out : o.out.substr(at + mark.size());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
    return o;
}

// Runs the body inside a try frame; true when it raised an error (then in runtime::raised). The
// data stack and the frames are put back as they were.
template <class F>
bool raises(F&& body) {
    Cell* base = stack::top;
    CallFrame* frames = stack::frames_top;
    const Cell t{TYPE_WORD, 0, 1, 0};
    stack::push_try_frame(&t);
    const uint32_t code = catch_region(THROW_ERROR, [&] {
        body();
        stack::pop_frame();
    });
    runtime::thrown = 0;
    stack::frames_top = frames;
    stack::top = base;
    return code != 0;
}

}  // namespace zem::test
