// The file dialogs' file-system side: listings, the labels that reach the terminal, and moving
// between folders, in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "evaluator/host/file_io.hpp"
#include "terminal-ui/file_dialog.hpp"

using namespace zem;
using namespace zem::gui;

namespace {

// Valid UTF-8 passes unchanged, while control characters and bytes that do not decode become
// ^(XX). C2 9B is well formed but decodes to the control U+009B, so it shows as one ^(9B); the
// overlong C0 AF is not well formed, so each byte is escaped separately. A caret already in the
// name is doubled, which keeps a literal ^(1B) distinct from an escaped byte.
TEST(FileDialogLabel, EscapesWhatTheTerminalWouldActOn) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a\tb\nc", "a^(09)b^(0A)c"},
        {"\x1b[31mred", "^(1B)[31mred"},
        {"del\x7f", "del^(7F)"},
        {"csi\xc2\x9b", "csi^(9B)"},
        {"bad\xffname", "bad^(FF)name"},
        {"overlong\xc0\xaf", "overlong^(C0)^(AF)"},
        {"surrogate\xed\xa0\x80", "surrogate^(ED)^(A0)^(80)"},
        {"cut\xe2\x82", "cut^(E2)^(82)"},
        {"big\xf4\x90\x80\x80", "big^(F4)^(90)^(80)^(80)"},
        {std::string("nul\0x", 5), "nul^(00)x"},
        {"a^(1B)b", "a^^(1B)b"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_dialog::label(c.name), c.shown) << c.shown;
}

// A relative path is joined to the current folder, with a slash added where that lacks one, and
// the result ends in a slash. Going up stops at the root: four steps up from /x/y still give /.
TEST(FileDialogPaths, NormalizeAndParent) {
    const struct {
        const char *path, *cwd, *folder;
    } cases[] = {
        {"/a/b/", "/x", "/a/b/"},
        {"/a/b", "/x", "/a/b/"},
        {"sub/", "/x/y/", "/x/y/sub/"},
        {"", "/x/y", "/x/y/"},
        {"/a/./b//c/../", "/", "/a/b/"},
        {"../../../..", "/x/y", "/"},
        {"/", "/x", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_dialog::normalize(c.path, c.cwd), c.folder) << c.path;
    EXPECT_EQ(file_dialog::parent("/a/b/"), "/a/");
    EXPECT_EQ(file_dialog::parent("/a/"), "/");
    EXPECT_EQ(file_dialog::parent("/"), "/");
}

class FileDialogFolder : public ::testing::Test {
protected:
    // Ends in a slash, so names are appended to it directly.
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char name[] = "/tmp/zem-dialog-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = std::string(name) + "/";
    }
    void TearDown() override {
        ::chmod((dir + "locked").c_str(), 0700);
        // The mode of locked is restored first so that rm can read the folder; in a test without
        // that folder the chmod simply fails and is ignored.
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void file(const std::string& name) const { std::ofstream(dir + name) << "x"; }
    void folder(const std::string& name) const { ASSERT_EQ(::mkdir((dir + name).c_str(), 0700), 0); }
};

TEST_F(FileDialogFolder, ListsFoldersAndFilesSortedByName) {
    file("b.txt");
    file("A.txt");
    // The listing returns this name with its raw escape byte; turning it into visible text is left
    // to label.
    file("esc\x1b[7m");
    folder("sub");
    folder("locked");
    ::chmod((dir + "locked").c_str(), 0);
    folder("real");
    ASSERT_EQ(::symlink((dir + "real").c_str(), (dir + "link").c_str()), 0);
    // This link leads nowhere, so it is listed without the folder mark.
    ASSERT_EQ(::symlink((dir + "missing").c_str(), (dir + "dangling").c_str()), 0);

    std::vector<simple_io::DirEntry> entries;
    ASSERT_TRUE(simple_io::list_dir(dir, entries));
    std::string seen;
    for (const auto& e : entries) seen += e.name + (e.folder ? "/ " : " ");
    // A folder that cannot be read is still a folder; a link counts as what it leads to.
    EXPECT_EQ(seen, "A.txt b.txt dangling esc\x1b[7m link/ locked/ real/ sub/ ");

    // entries still holds the names from the listing above, so this also shows that a failed call
    // empties it.
    EXPECT_FALSE(simple_io::list_dir(dir + "nothing/", entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(FileDialogFolder, MovesOnlyByListedNames) {
    folder("sub");
    folder("sub/inner");
    folder("elsewhere");
    folder("elsewhere/deep");
    file("plain");
    // The target's real parent is elsewhere/, so going up through the file system would land there
    // instead of in sub/.
    ASSERT_EQ(::symlink((dir + "elsewhere/deep").c_str(), (dir + "sub/jump").c_str()), 0);

    const std::string sub = dir + "sub/";
    // The name carries its trailing slash, as folders are offered; the result is the new folder,
    // or an empty string for a refused step.
    EXPECT_EQ(file_dialog::enter(dir, "sub/"), sub);
    EXPECT_EQ(file_dialog::enter(sub, "inner/"), sub + "inner/");
    EXPECT_EQ(file_dialog::enter(sub, "../"), dir);
    // Back out of a link leads to where the user came from, not to the link target's parent.
    const std::string jump = file_dialog::enter(sub, "jump/");
    EXPECT_EQ(jump, sub + "jump/");
    EXPECT_EQ(file_dialog::enter(jump, "../"), sub);
    // Anything but one listed step is refused.
    for (const char* name : {"sub", "sub/inner/", "./", "../../", "/", "//", "plain/", "nothing/", ""})
        EXPECT_EQ(file_dialog::enter(dir, name), "") << name;
    // Going up from the root is accepted and stays there, unlike the refused names above, which
    // give an empty string.
    EXPECT_EQ(file_dialog::enter("/", "../"), "/");
}

}  // namespace
