/*
 * Checks two parts of the file layer against real files and plain byte strings. The first fixture
 * makes a temporary folder per test and calls the link-based rename there, then looks at both
 * names, since a refused rename must leave source and target as they were. The other tests turn
 * operating-system paths into file values on the interpreter stack and check the decoded
 * characters and the folder test, without touching the disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "datatypes/string.hpp"
#include "evaluator/host/file_io.hpp"
#include "stack_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// The rename that stands in where the file system refuses the no-replace flag: it must never
// replace an existing target, whatever the kinds of the two names.
class RenameByLink : public ::testing::Test {
protected:
    // Has no trailing slash; at() puts one in between.
    std::string dir;
    void SetUp() override {
        char name[] = "/tmp/zem-rename-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string at(const char* name) const { return dir + "/" + name; }
    void put(const char* name, const char* text) const { std::ofstream(at(name)) << text; }
    std::string get(const char* name) const {
        std::ifstream in(at(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // stat follows links, so a dangling link would count as missing.
    bool exists(const char* name) const {
        struct stat st;
        return ::stat(at(name).c_str(), &st) == 0;
    }
};

TEST_F(RenameByLink, MovesAFileToAFreeName) {
    put("a", "one");
    EXPECT_TRUE(file_io::rename_by_link(at("a").c_str(), at("b").c_str()));
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(get("b"), "one");
}

TEST_F(RenameByLink, MovesAFolderToAFreeName) {
    // The folder gets a file inside, so the test also shows that the contents move along.
    ASSERT_EQ(::mkdir(at("d").c_str(), 0700), 0);
    put("d/in", "x");
    EXPECT_TRUE(file_io::rename_by_link(at("d").c_str(), at("e").c_str()));
    EXPECT_FALSE(exists("d"));
    EXPECT_EQ(get("e/in"), "x");
}

TEST_F(RenameByLink, NeverReplacesATarget) {
    put("a", "one");
    put("b", "two");
    ASSERT_EQ(::mkdir(at("d").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("empty").c_str(), 0700), 0);
    // A plain POSIX rename would succeed for a onto b and for d onto empty, as it replaces files
    // and empty folders. The missing source checks that a failed call does not leave c behind.
    struct Case {
        const char* from;
        const char* to;
    } cases[] = {{"a", "b"}, {"a", "d"}, {"d", "b"}, {"d", "empty"}, {"missing", "c"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_FALSE(file_io::rename_by_link(at(c.from).c_str(), at(c.to).c_str()));
    }
    EXPECT_EQ(get("a"), "one");
    EXPECT_EQ(get("b"), "two");
    EXPECT_TRUE(exists("d"));
    EXPECT_TRUE(exists("empty"));
    EXPECT_FALSE(exists("c"));
}

using FileNames = Stacks;

TEST_F(FileNames, OsNamesLoadAsFilesEvenWhenNotUtf8) {
    // The literals are split before b because b is a hex digit and would otherwise be read as part
    // of the \x escape.
    struct Case {
        std::string bytes;
        std::u32string chars;
    } cases[] = {
        {"a\xC3\xA9" "b", U"a\u00E9b"},  // UTF-8 decodes
        {"a\xE9" "b", U"a\u00E9b"},       // a stray byte is the character of its code
        {"\xFF\xC3", U"\u00FF\u00C3"}, // a cut sequence too
        {"", U""},
    };
    for (const Case& c : cases) {
        Cell* f = file::from_os_path(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(type_of(*f), uint32_t(TYPE_FILE));
        // The length counts characters, not bytes: the four bytes of the first case give three
        // characters. A wrong length stops the test before char_at could read past the end.
        ASSERT_EQ(string::length_from_head(f), c.chars.size()) << c.bytes;
        for (size_t i = 0; i < c.chars.size(); i++) EXPECT_EQ(string::char_at(f, uint32_t(i)), uint32_t(c.chars[i]));
        // Drops the value this round pushed, so the stack does not grow from case to case.
        stack::top = f;
    }
}

// A path is a folder when it ends in a slash or when its last part is exactly . or .. by itself.
// So a/.. counts, while a.. and ... do not, and a backslash is an ordinary character.
TEST_F(FileNames, FolderPathsByTheirForm) {
    struct Case {
        const char* path;
        bool folder;
    } cases[] = {{"a/", true},  {".", true},    {"..", true},   {"a/.", true},  {"a/..", true},
                 {"/", true},   {"", false},    {"a", false},   {"a.", false},  {"a..", false},
                 {".a", false}, {"a/.b", false}, {"...", false}, {"a\\", false}};
    for (const Case& c : cases) {
        Cell* f = file::from_os_path(c.path, std::strlen(c.path));
        EXPECT_EQ(simple_io::dir_path_q(f), c.folder) << c.path;
        stack::top = f;
    }
}

}  // namespace
