/*
 * Carries out console operations on a terminal by sending escape sequences, and reads back the
 * cursor position and screen size. An operation gathers its pieces in a Seq and sends them with
 * one write_all. Two erase modes first ask where the cursor is and fall back to relative moves
 * when no answer comes. Positions are 0-based in the interface and 1-based in the sequences.
 */
#include "runtime/platform/console_vt.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/platform/console_out.hpp"

namespace zem::platform::vt {

namespace {

// A short sequence being built.
struct Seq {
    char text[128];
    size_t length = 0;

    // A piece that does not fit is dropped whole, so the buffer is never overrun.
    Seq& add(const char* s) {
        size_t n = std::strlen(s);
        if (length + n <= sizeof text) {
            std::memcpy(text + length, s, n);
            length += n;
        }
        return *this;
    }
    Seq& num(uint32_t n) {
        char digits[12];
        std::snprintf(digits, sizeof digits, "%u", n);
        return add(digits);
    }
    void emit() const { write_all(stdout_fd, text, length); }
};

// Console colour bits (1 blue, 2 green, 4 red) to the terminal's colour index (1 red, 4 blue).
uint32_t ansi_colour(uint32_t c) { return ((c & 4) >> 2) | (c & 2) | ((c & 1) << 2); }

// The attribute word as SGR parameters. The default word's own colours stay the terminal's
// default colours, so that text printed in the default attributes looks as the user set it up.
Seq& add_sgr(Seq& s, uint16_t a, uint16_t defaults) {
    // The leading 0 clears earlier attributes, so only differences from the defaults follow. With
    // defaults 0x07, attribute 0x0C (intense red) gives 90 + 1, hence ESC[0;91m.
    s.add("\033[0");
    uint32_t fg = a & 0x0F, bg = (a >> 4) & 0x0F;
    if (fg != (defaults & 0x0Fu)) s.add(";").num((fg & 8 ? 90 : 30) + ansi_colour(fg & 7));
    if (bg != ((defaults >> 4) & 0x0Fu)) s.add(";").num((bg & 8 ? 100 : 40) + ansi_colour(bg & 7));
    if (a & 0x8000) s.add(";4");
    if (a & 0x4000) s.add(";7");
    return s.add("m");
}

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Reads "ESC [ row ; column R" out of a reply; false when it is not there.
bool parse_position(const char* reply, size_t n, uint32_t& column, uint32_t& row) {
    // Searching back from the last R skips bytes that arrived ahead of the reply. ESC[12;40R gives
    // row 11, column 39.
    const char* end = static_cast<const char*>(memrchr(reply, 'R', n));
    if (!end) return false;
    const char* p = end;
    while (p > reply && p[-1] != '\033') --p;
    if (p == reply || *p != '[') return false;
    unsigned r = 0, c = 0;
    // A zero would wrap to 4294967295 in the subtraction below.
    if (std::sscanf(p, "[%u;%uR", &r, &c) != 2 || r == 0 || c == 0) return false;
    row = r - 1;
    column = c - 1;
    return true;
}

}  // namespace

void cursor_move(char direction, uint32_t n) {
    if (n == 0) return;  // the terminal would take 0 as 1
    char final[2] = {direction, 0};
    Seq().add("\033[").num(n).add(final).emit();
}

void cursor_to(uint32_t column, uint32_t row) {
    Seq().add("\033[").num(row + 1).add(";").num(column + 1).add("H").emit();
}

void save_cursor() { Seq().add("\033[s").emit(); }
void restore_cursor() { Seq().add("\033[u").emit(); }

void set_attribute(uint16_t attribute, uint16_t defaults) {
    Seq s;
    add_sgr(s, attribute, defaults).emit();
}

void erase(int mode, uint16_t attribute, uint16_t defaults) {
    Seq s;
    bool coloured = attribute != defaults;
    // Many terminals fill erased cells with the current background, so the colours are reset
    // first.
    if (coloured) s.add("\033[0m");
    uint32_t x = 0, y = 0;
    switch (mode) {
        // 1K clears the line through the cursor, J the rest and everything below; the cursor stays
        // put.
        case 0: s.add("\033[1K\033[J"); break;
        case 1:
            if (cursor_position(x, y)) {
                // The lines above: erase up to the end of the line above, then come back.
                if (y > 0) {
                    uint32_t width = 0, height = 0;
                    screen_size(width, height);
                    // y as a 1-based row is the line above. From column 4, row 2 on 80 columns:
                    // ESC[2;80H, erase, then ESC[3;5H.
                    s.add("\033[").num(y).add(";").num(width ? width : 9999).add("H\033[1J");
                    s.add("\033[").num(y + 1).add(";").num(x + 1).add("H");
                }
            } else {
                s.add("\0337\033[A\033[9999C\033[1J\0338");  // exact unless on the top line
            }
            break;
        case 2: s.add("\033[2J\033[H"); break;
        case 3: s.add("\033[2K\r"); break;
        case 4: s.add("\033[K"); break;
        case 5:
            if (cursor_position(x, y)) {
                // x as a 1-based column is the cell before the cursor, so the cursor's own cell is
                // kept.
                if (x > 0) s.add("\033[").num(x).add("G\033[1K");
            } else {
                s.add("\033[D\033[1K");  // exact unless in the first column
            }
            s.add("\r");
            break;
        default: return;
    }
    if (coloured) add_sgr(s, attribute, defaults);
    s.emit();
}

bool cursor_position(uint32_t& column, uint32_t& row) {
    int fd = stdout_fd;
    termios saved{};
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) return false;
    termios raw = saved;
    // Line mode would hold the reply back until a newline, and echo would show it on screen.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return false;
    write_all(fd, "\033[6n", 4);
    char reply[32];
    size_t n = 0;
    bool found = false;
    // One limit covers the whole reply, however many reads or interrupted waits it takes.
    int64_t deadline = now_ms() + 250;
    while (!found && n < sizeof reply) {
        int64_t left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t got = read(fd, reply + n, sizeof reply - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
        // The reply can arrive in pieces, so the whole buffer is parsed again after each read.
        found = parse_position(reply, n, column, row);
    }
    tcsetattr(fd, TCSANOW, &saved);
    return found;
}

void screen_size(uint32_t& width, uint32_t& height) {
    winsize size{};
    if (ioctl(stdout_fd, TIOCGWINSZ, &size) == 0) {
        width = size.ws_col;
        height = size.ws_row;
    }
}

ScreenInfo screen_info() {
    // Zeroed first, since screen_size and cursor_position leave their outputs alone when they
    // fail.
    ScreenInfo info{};
    screen_size(info.width, info.height);
    info.cursor_known = cursor_position(info.column, info.row);
    return info;
}

}  // namespace zem::platform::vt
