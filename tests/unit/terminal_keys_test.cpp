#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/terminal.hpp"

using namespace zem;
using namespace zem::terminal;

namespace {

// The bytes still to come after the first ones; `more` hands them over one call at a time, as
// a terminal delivers a sequence in pieces. A brief wait with nothing left is a lone Esc.
std::vector<std::string> later;

bool more(std::string& bytes, bool) {
    if (later.empty()) return false;
    bytes += later.front();
    later.erase(later.begin());
    return true;
}

// Decodes every key of the input, which arrives in the given pieces.
std::vector<int32_t> keys(std::vector<std::string> pieces) {
    std::string bytes;
    later = std::move(pieces);
    std::vector<int32_t> out;
    size_t at = 0;
    for (;;) {
        const int32_t k = decode_key(bytes, &at, more);
        if (k == KEY_FAILED) return out;
        out.push_back(k);
    }
}

TEST(TerminalKeys, Sequences) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"plain text and Enter", {"ab\r"}, {'a', 'b', 13}},
        {"a line typed ahead in normal mode ends with LF", {"ab\n"}, {'a', 'b', KEY_ENTER}},
        {"arrows, CSI form", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT}},
        {"arrows, SS3 form", {"\x1bOA\x1bOD"}, {KEY_UP, KEY_LEFT}},
        {"modified arrows are the plain keys", {"\x1b[1;5C\x1b[1;2D"}, {KEY_RIGHT, KEY_LEFT}},
        {"Home in every form", {"\x1b[H\x1bOH\x1b[1~\x1b[7~"}, {KEY_HOME, KEY_HOME, KEY_HOME, KEY_HOME}},
        {"End in every form", {"\x1b[F\x1bOF\x1b[4~\x1b[8~"}, {KEY_END, KEY_END, KEY_END, KEY_END}},
        {"Insert Delete PgUp PgDn", {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~"},
         {KEY_INSERT, KEY_DELETE, KEY_PAGE_UP, KEY_PAGE_DOWN}},
        {"unknown CSI", {"\x1b[15~\x1b[Zx"}, {KEY_OTHER, KEY_OTHER, 'x'}},
        {"lone Esc", {"\x1b"}, {27}},
        {"Esc then a control key", {"\x1b\r"}, {27, 13}},
        {"Alt with a key gives the key", {"\x1b" "b"}, {'b'}},
        {"sequence split across reads", {"\x1b", "[", "3", "~", "q"}, {KEY_DELETE, 'q'}},
        {"UTF-8 of every length", {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, {0xE9, 0x20AC, 0x1F600}},
        {"UTF-8 split across reads", {"\xe2", "\x82", "\xac"}, {0x20AC}},
        {"a stray continuation byte", {"\x80" "a"}, {0xFFFD, 'a'}},
        {"a cut sequence keeps the next key", {"\xe2" "a"}, {0xFFFD, 'a'}},
        {"control keys", {"\x01\x03\x04\x7f"}, {1, 3, 4, 127}},
    };
    for (const Case& c : cases) EXPECT_EQ(keys(c.pieces), c.want) << c.name;
}

}  // namespace
