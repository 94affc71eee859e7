/*
 * Runs small scripts from temporary files through launch::run_script and checks either the integer
 * left in the global `a` or the id of the error raised. The fixture starts the interpreter on top
 * of the lexer fixture; its teardown removes the scripts and resets the error module's pointer
 * before the base teardown. One table drives the cases, and a path that cannot be opened is tried
 * last.
 */
#include "console/launch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "datatypes/error.hpp"
#include "evaluator/interpreter.hpp"
#include "lexer_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class Launch : public Lexing {
protected:
    void SetUp() override {
        Lexing::SetUp();
        interpreter::init();
    }
    void TearDown() override {
        for (const std::string& p : files) std::remove(p.c_str());
        // The interpreter's start-up left the error module pointing at its root cell.
        error::interpreter_near = nullptr;
        Lexing::TearDown();
    }
    std::string script(const std::string& text) {
        // mkstemp writes the chosen name over the X's, so the path has to be a writable array and
        // not a literal.
        char path[] = "/tmp/zem-launch-XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        files.emplace_back(path);
        return path;
    }
    std::vector<std::string> files;
};

TEST_F(Launch, RunsWhatFollowsTheHeader) {
    struct Case {
        const char* text;
        const char* error;  // "" when the script runs
        int32_t a;          // the value the script leaves in `a`
    } cases[] = {
        {"Zem []\na: 5", "", 5},
        {"\xEF\xBB\xBFZem [title: \"t\"] a: 6", "", 6},
        {"a: 1 text before it\nZem [] a: 7", "", 7},
        {"Zem\r\n[]\r\na: 8\r\n", "", 8},
        {"a: 9", "!no-header", 0},
        {"zem a: 3", "!no-header", 0},
        {"Zem [] a: [1", "!missing", 0},
        {"Zem [] a: #{zz}", "!invalid", 0},
    };
    for (const Case& c : cases) {
        Cell* a = global("a");
        // An integer found in `a` afterwards then came from this script and not from the case
        // before.
        word::set(a, &none_value);
        const std::string path = script(c.text);
        std::string err = caught([&] { launch::run_script(path.c_str()); });
        // The error's arguments are cut off at the first space; an empty text has none, and substr
        // with npos keeps it empty.
        EXPECT_EQ(err.substr(0, err.find(' ')), c.error) << c.text;
        // The source text a failed load showed as its near is not left for later errors.
        EXPECT_EQ(type_of(*interpreter::near), TYPE_UNSET) << c.text;
        EXPECT_EQ(lexer::near_text, nullptr) << c.text;
        const Cell* v = word::get(global("a"));
        if (!*c.error) {
            ASSERT_EQ(type_of(*v), TYPE_INTEGER) << c.text;
            EXPECT_EQ(integer::get(v), c.a) << c.text;
        }
        stack::top = a;
    }
    EXPECT_EQ(caught([] { launch::run_script("/nonexistent/zem-launch"); }),
              "!cannot-open /nonexistent/zem-launch");
}

}  // namespace
