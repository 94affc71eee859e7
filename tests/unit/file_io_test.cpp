#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "evaluator/host/file_io.hpp"

using namespace zem;

namespace {

// The rename that stands in where the file system refuses the no-replace flag: it must never
// replace an existing target, whatever the kinds of the two names.
class RenameByLink : public ::testing::Test {
protected:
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

}  // namespace
