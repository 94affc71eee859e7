/*
 * Checks the bytes that reach standard output from typed print lists, printer hooks, encoded text
 * and escape sequences. The fixture points platform::stdout_fd at a memory file, and tests print
 * and then compare what was added since they last looked. Redirected text comes out as UTF-8 with
 * its escape sequences untouched, while on a console the sequences in one-byte and two-byte text
 * are interpreted and reissued in terminal form. The last test uses a pseudo-terminal, with a
 * thread that plays the terminal and answers cursor queries.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cell.hpp"
#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/platform/console_out.hpp"
#include "runtime/print_hooks.hpp"

using namespace zem;

namespace {

// Standard output captured in a memory file, as redirected output by default.
class Output : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = memfd_create("zem-out", 0);
        ASSERT_GE(fd_, 0);
        // The descriptor and the console flag are shared by the whole process, so both are saved
        // before being replaced and restored in TearDown.
        saved_fd_ = platform::stdout_fd;
        saved_console_ = platform::console_output;
        platform::stdout_fd = fd_;
        platform::console_output = false;
        platform::console_save_attributes();
        print_hooks::init();
    }
    void TearDown() override {
        platform::stdout_fd = saved_fd_;
        platform::console_output = saved_console_;
        close(fd_);
    }

    // What was written since the last call.
    std::string taken() {
        // Seeking to the end yields the total size and leaves the offset where the next write must
        // go. The pread below does not move it, so later output is appended.
        std::string all(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
        pread(fd_, all.data(), all.size(), 0);
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    int fd_ = -1;
    int saved_fd_ = 1;
    bool saved_console_ = true;
    // Bytes already returned by taken(); the file itself is not truncated between calls.
    size_t seen_ = 0;
};

// Packs the units in the machine's own byte order, because print_text takes raw bytes and a length
// in bytes.
std::string units16(std::initializer_list<char16_t> text) {
    return std::string(reinterpret_cast<const char*>(std::data(text)), text.size() * 2);
}
std::string units32(std::initializer_list<char32_t> text) {
    return std::string(reinterpret_cast<const char*>(std::data(text)), text.size() * 4);
}

// The hook is a plain function and can carry no state, so it records into this global; tests clear
// it before counting.
std::vector<std::string> seen_by_hook;
void record_cstring(const char* text, size_t length, int) { seen_by_hook.emplace_back(text, length); }

}  // namespace

TEST_F(Output, TypedListsSpacing) {
    using P = PrintItem;
    // With spacing on, a space goes between two items unless the text before it already ends in a
    // space, tab, CR or LF. An empty string has no such ending, so it is followed by a space. Hex
    // values are padded to eight digits.
    struct Case {
        std::vector<PrintItem> items;
        bool spaced;
        const char* expected;
    } cases[] = {
        {{P::str("total "), P::integer(5)}, true, "total 5"},
        {{P::str("total"), P::integer(5)}, true, "total 5"},
        {{P::str("tab\t"), P::str("cr\r"), P::str("lf\n"), P::integer(1)}, true, "tab\tcr\rlf\n1"},
        {{P::str(""), P::integer(1)}, true, " 1"},
        {{P::byte(' '), P::integer(2), P::byte('x'), P::logic(false)}, true, " 2 x false"},
        {{P::logic(true), P::float64(0.1), P::float32(1.5f), P::hex(0xBADCAFE)}, true, "true 0.1 1.5 0BADCAFE"},
        {{P::integer(-7), P::str("a"), P::integer(3)}, false, "-7a3"},
        {{}, true, ""},
    };
    for (const Case& c : cases) {
        runtime::print_typed(c.items.data(), c.items.size(), c.spaced);
        EXPECT_EQ(taken(), c.expected);
    }
    // print_line puts no spaces between items and ends with a newline.
    print_line({P::str("a"), P::integer(-3), P::str("b")});
    EXPECT_EQ(taken(), "a-3b\n");
}

TEST_F(Output, HooksRunInOrderAndGrowByFive) {
    seen_by_hook.clear();
    // The null first argument leaves the string printers alone; just the cstring list gets an
    // entry.
    print_hooks::add(nullptr, record_cstring);
    runtime::print_list({PrintItem::str("ab"), PrintItem::integer(42)});
    EXPECT_EQ(taken(), "ab42");
    // Items reach the hook one at a time, with numbers already turned into text.
    EXPECT_EQ(seen_by_hook, (std::vector<std::string>{"ab", "42"}));

    for (int i = 0; i < 5; ++i) print_hooks::add(nullptr, record_cstring);
    EXPECT_EQ(print_hooks::cstring_printers.count, 6u);
    // Five entries fit the first allocation, and the sixth makes the list grow by another five.
    EXPECT_EQ(print_hooks::cstring_printers.capacity, 10u);
    EXPECT_EQ(print_hooks::string_printers.count, 1u);  // the default printer only
    seen_by_hook.clear();
    print_hooks::call_cstring("x", 1, 0);
    // Adding the same function again makes another entry, so one call runs it six times.
    EXPECT_EQ(seen_by_hook.size(), 6u);

    // Balances the six additions, so the recorder is not left registered for later tests.
    for (int i = 0; i < 6; ++i) print_hooks::remove(nullptr, record_cstring);
    EXPECT_EQ(print_hooks::cstring_printers.count, 0u);
}

TEST_F(Output, RedirectedTextIsUtf8WithSequencesUntouched) {
    // The unit is the size of a character in bytes. One-byte text is read as Latin-1, so E9
    // becomes C3 A9. An unsupported size prints an error in place of the text, with its own
    // newline even though none was asked for.
    struct Case {
        std::string text;
        uint32_t unit;
        int new_line;
        std::string expected;
    } cases[] = {
        {"a\xE9", 1, 0, "a\xC3\xA9"},
        {"a\x1B[31mb\x1B[0m", 1, 1, "a\x1B[31mb\x1B[0m\n"},
        {units16({u'\u00E9', u'\u20AC'}), 2, 1, "\xC3\xA9\xE2\x82\xAC\n"},
        {units32({U'\U0001F600', U'\x1B', U'['}), 4, 0, "\xF0\x9F\x98\x80\x1B["},
        {"abc", 3, 0, "Error: unknown string encoding: 3\n"},
    };
    for (const Case& c : cases) {
        print_hooks::print_text(c.text.data(), c.text.size(), c.unit, c.new_line);
        EXPECT_EQ(taken(), c.expected) << "unit " << c.unit;
    }
    // Many characters that each take two bytes cross every internal flush point intact.
    std::string wide(3000, '\xE9');
    print_hooks::print_text(wide.data(), wide.size(), 1, 1);
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(taken(), expected + "\n");
}

TEST_F(Output, CStringsAreBytesRedirectedAndLatin1OnTheConsole) {
    runtime::print_list({PrintItem::str("\xE9\x1B[m")});
    EXPECT_EQ(taken(), "\xE9\x1B[m");
    platform::console_output = true;
    runtime::print_list({PrintItem::str("\xE9\x1B[m")});
    EXPECT_EQ(taken(), "\xC3\xA9\x1B[m");  // no sequence processing for the runtime's own texts
}

TEST_F(Output, ConsoleCarriesOutSequencesAsTerminalSequences) {
    platform::console_output = true;  // not a terminal: the cursor position cannot be asked
    // Colour changes are written as a full state that starts with a reset, hence the leading 0.
    // Cursor positions arrive counted from 0 and leave counted from 1, so column 5, row 10 becomes
    // 11;6. A terminal's erase to the left includes the cursor's own cell, so the cursor first
    // steps back one to spare it.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"a\x1B[31mb\x1B[0m", "a\x1B[0;31mb\x1B[0m"},
        {"\x1B[1;31;42m", "\x1B[0;91;102m"},  // 1 and 31 at the second ';', 42 at the 'm'
        {"\x1B[1;31;m", ""},                 // a chain ending in ";m" applies nothing
        {"\x1B[7m", "\x1B[0;30;47m"},
        {"\x1B[112m", "\x1B[0;30;47m"},      // any other code is the attribute word itself
        {"\x1B[4m", "\x1B[0;4m"},
        {"\x1B[m\x1B[x", ""},
        {"\x1B[5;10H", "\x1B[11;6H"},  // column first
        {"\x1B[f\x1B[5H", "\x1B[1;1H"},
        {"\x1B[2B\x1B[0A\x1B[999C\x1B[3D", "\x1B[2B\x1B[999C\x1B[3D"},
        {"\x1B[s\x1B[u", "\x1B[s\x1B[u"},
        {"\x1B[J\x1B[0J\x1B[2J", "\x1B[1K\x1B[J\x1B[2J\x1B[H"},
        {"\x1B[K\x1B[2K", "\x1B[K\x1B[2K\r"},
        {"\x1B[1J", "\x1B" "7\x1B[A\x1B[9999C\x1B[1J\x1B" "8"},
        {"\x1B[1K", "\x1B[D\x1B[1K\r"},
        {"\x1B[34m\x1B[K", "\x1B[0;34m\x1B[0m\x1B[K\x1B[0;34m"},  // erased cells in the defaults
        {"\x1Bx\x1B", "\x1Bx\x1B"},  // an ESC that starts no sequence is a character
        {"ab\x1B[12", "ab"},         // cut off: never read past the text
        {"ab\x1B[12;", "ab"},
    };
    for (const Case& c : cases) {
        // Starts from the default attributes again; colours set by one case would otherwise show
        // up in the expected text of the next.
        platform::console_save_attributes();
        print_hooks::print_text(c.text.data(), c.text.size(), 1, 0);
        EXPECT_EQ(taken(), c.expected) << testing::PrintToString(c.text);
    }

    platform::console_save_attributes();
    // 0x15B is not a bracket, but its low byte is 0x5B, so the second sequence is still
    // recognised. The erase then resets the green, clears the line and sets green again.
    std::string text = units16({u'\u00E9', 0x1B, u'[', u'3', u'2', u'm', 0x1B, 0x15B, u'K'});
    print_hooks::print_text(text.data(), text.size(), 2, 1);
    EXPECT_EQ(taken(), "\xC3\xA9\x1B[0;32m\x1B[0m\x1B[K\x1B[0;32m\n");  // characters judged by their low byte

    text = units32({0x1B, U'[', U'3', U'1', U'm'});
    print_hooks::print_text(text.data(), text.size(), 4, 0);
    EXPECT_EQ(taken(), "\x1B[31m");  // 4-byte text passes sequences through
}

TEST(ConsoleSgr, AttributeWords) {
    // The low four bits are the foreground and the next four the background, each with 8 as its
    // brightness bit. A colour code replaces one field and keeps its brightness: 45 turns 0x8F
    // into 0xDF. Code 7 swaps the fields, so 0x1E becomes 0xE1, and code 4 sets 0x8000, which a
    // later colour code drops.
    struct Case {
        uint16_t attribute;
        uint32_t code;
        uint16_t expected;
    } cases[] = {
        {0x07, 1, 0x8F},    {0x8007, 31, 0x04}, {0x1E, 7, 0xE1},  {0x07, 39, 0x0F},
        {0x07, 49, 0x87},   {0x8F, 45, 0xDF},   {0x70, 4, 0x8070}, {0x3C, 0, 0x07},
        {0x07, 112, 0x70},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::console_sgr(c.attribute, c.code), c.expected) << c.attribute << " " << c.code;
}

TEST_F(Output, DefaultPrinterReadsTheStringFromItsHead) {
    // A manager of its own, given back whole: frames left behind would shift where later tests'
    // blocks land.
    memory::Record saved = memory::record;
    memory::init();
    Off node = memory::alloc_series(16, 2, 0);
    SeriesBuffer* buffer = buffer_of(node);
    const char16_t chars[] = {u'x', u'\u00E9', u'y'};
    std::memcpy(at(buffer->head), chars, sizeof chars);
    // Head and tail are byte offsets, so three 2-byte characters move the tail by 6.
    buffer->tail = buffer->head + sizeof chars;
    // A head of 1 skips the first character, so the output starts at the second.
    Cell string{TYPE_STRING, 1, node, 0};
    print_hooks::call_string(&string, 1);
    EXPECT_EQ(taken(), "\xC3\xA9y\n");
    string.w1 = 7;  // a head past the tail prints nothing
    print_hooks::call_string(&string, 0);
    EXPECT_EQ(taken(), "");
    // Must come before the old record goes back, since it releases the blocks of whichever manager
    // is current.
    memory::free_all();
    memory::record = saved;
}

// On a terminal the cursor position is asked for the erase modes that need it and for "?".
TEST(ConsoleTerminal, CursorPositionQueries) {
    int master = -1, slave = -1;
    // The size shows up in the results: column 80 is the end of the previous row, and the dump
    // reports 80x24.
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    // In raw mode the replies are not echoed or held back until a line ends, and a newline is not
    // turned into CR LF.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    // The terminal's side: answers each position request with row 5, column 3 (1-based).
    std::string shown;
    std::thread terminal([&] {
        char chunk[256];
        std::string pending;
        // The marker is written last, so seeing it means all the earlier output has arrived.
        while (shown.find("#end#") == std::string::npos) {
            pollfd ready{master, POLLIN, 0};
            if (poll(&ready, 1, 5000) <= 0) break;  // a writer that went silent fails, not hangs
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
            // Text before a query is kept and the four query bytes are dropped, so the expected
            // output below contains no queries.
            for (size_t q; (q = pending.find("\x1B[6n")) != std::string::npos;) {
                shown += pending.substr(0, q);
                pending.erase(0, q + 4);
                write(master, "\x1B[5;3R", 6);
            }
            shown += pending;
            pending.clear();
        }
    });

    int saved_fd = platform::stdout_fd;
    bool saved_console = platform::console_output;
    // Must be set before console_init_output, which has to find a terminal here for the flag to
    // become true.
    platform::stdout_fd = slave;
    platform::console_init_output();
    EXPECT_TRUE(platform::console_output);
    platform::console_save_attributes();
    print_hooks::init();
    std::string text = "\x1B[1K|\x1B[1J|\x1B[?";
    print_hooks::print_text(text.data(), text.size(), 1, 0);
    platform::write_all(slave, "#end#", 5);
    // The thread fills shown without a lock, so it has to finish before the text is compared.
    terminal.join();
    platform::stdout_fd = saved_fd;
    platform::console_output = saved_console;
    close(slave);
    close(master);

    // The reply of row 5, column 3 drives all three parts. Erasing the line moves to column 2
    // first, erasing the screen moves to the end of row 4 and then returns to 5;3, and the dump
    // shows the position counted from 0 as 2x4.
    EXPECT_EQ(shown,
              "\x1B[2G\x1B[1K\r|"
              "\x1B[4;80H\x1B[1J\x1B[5;3H|"
              "Screen buffer info:\n"
              "   size______ 80x24\n"
              "   cursor____ 2x4\n"
              "   attribute_ 00000007 00000007\n"
              "   left______ 0 top: 0\n"
              "   right_____ 79 bottom: 23\n"
              "   max_______ 80x24\n"
              "#end#");
}
