// The whole start-up, run by the real process entry in a child process whose launch step is
// replaced by the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "datatypes/error.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "fresh_child.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/entry.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/stack.hpp"

using namespace zem;

namespace {

using Outcome = test::ChildOutcome;

// The launch steps a check can name (null: the shipped one).
runtime::LaunchFn find_launch(const std::string& name);

// Runs the entry with the named launch step in a new process of this binary: a forked copy would
// carry the statics that earlier tests left behind. Answers the runtime's standard output and its
// exit status.
Outcome run_entry(const char* launch) { return test::run_fresh("StartupFresh.Run", "ZEM_STARTUP_CHECK", launch); }

void say(const char* what, bool truth) {
    print_line({PrintItem::str(what), PrintItem::logic(truth)});
}

// What the start-up leaves for the program: every phase done, the collector on, the booting flag
// off, only the launch's own frame, event! registered by the view module, and errors made from
// the catalog.
void report_state() {
    say("types ", datatype::registered(TYPE_ERROR) && datatype::registered(TYPE_TYPESET) &&
                      datatype::registered(TYPE_FUNCTION) && datatype::registered(TYPE_BINARY));
    say("event! ", datatype::registered(TYPE_EVENT));
    say("collector ", collector::active);
    say("booting ", runtime::booting != 0);
    const CallFrame* f = stack::frames_bottom;
    say("launch frame ",
        stack::frames_top - f == 1 && symbol::utf8(int32_t(frame_symbol(f))) == "launch");
    say("catalog ", error::ready());
    Cell* e = error::create(ErrorId::math_zero_divide, nullptr, nullptr, nullptr);
    Cell* text = string::make_at(stack::push_reserve(), 16);
    datatype::actions[TYPE_ERROR].form(e, text, nullptr, INT32_MAX);
    print_line({PrintItem::str(string::to_utf8(text).c_str())});
}

// An error with no try frame to stop at.
void raise_uncaught() {
    Cell* w = word::push_global(symbol::make("foo"));
    fire(ErrorId::script_no_value, w);
}

TEST(Startup, RunsEveryPhaseAndEndsWithStatus0) {
    EXPECT_EQ(run_entry("shipped").status, 0);
    const Outcome o = run_entry("report_state");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "types true\nevent! true\ncollector true\nbooting false\nlaunch frame true\n"
              "catalog true\n"
              "*** Math Error: attempt to divide by zero\n*** Where: ???\n*** Near : unset\n");
}

TEST(Startup, AnUncaughtErrorPrintsItsReportAndEndsWith254) {
    const Outcome o = run_entry("raise_uncaught");
    EXPECT_EQ(o.status, 254);
    // Raised inside the launch's frame, whose word names no function: no call to list.
    EXPECT_EQ(o.out,
              "*** Script Error: foo has no value\n*** Where: launch\n*** Near : unset\n"
              "*** Stack: \n");
}

runtime::LaunchFn find_launch(const std::string& name) {
    if (name == "report_state") return report_state;
    if (name == "raise_uncaught") return raise_uncaught;
    return nullptr;
}

// The child side of every run above: runs only when run_entry started this process.
TEST(StartupFresh, Run) {
    const char* name = std::getenv("ZEM_STARTUP_CHECK");
    if (!name) GTEST_SKIP() << "runs only as a start-up check's child process";
    std::fflush(stdout);
    char program[] = "zem";
    char* argv[] = {program, nullptr};
    if (runtime::LaunchFn launch = find_launch(name)) runtime::entry(1, argv, launch);
    runtime::entry(1, argv);
}

}  // namespace
