#include "terminal-ui/console_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/console_out.hpp"
#include "runtime/platform/faults.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

bool ui_active = false;
int32_t console_columns = 80, console_rows = 24;
int32_t origin_column = 0, origin_row = 0;
bool cursor_hidden = false;
std::string* output_capture = nullptr;
int32_t last_press_state = 1;

namespace {

// Terminal modes this layer has set, read by the signal-safe restore.
volatile sig_atomic_t raw_on = 0;
volatile sig_atomic_t mouse_on = 0;
volatile sig_atomic_t alternate_on = 0;
volatile sig_atomic_t cursor_off = 0;
struct termios saved_mode {};

// The window-size signal wakes the frame wait through a pipe of our own.
volatile sig_atomic_t resized = 0;
int wake_pipe[2] = {-1, -1};

// Handlers that were there before ours: the ending signals' are put back before the signal is
// raised again, the window-size one when raw mode ends.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_ending[3] {};
struct sigaction saved_winch {};
bool winch_taken = false;
bool exit_handlers = false;
void (*previous_fault_exit)() = nullptr;

// Console input not decoded yet: a frame's bytes, or the tail of a sequence cut at a frame's end.
std::string input;
bool input_incomplete = false;
// Raised by each reset: a delivery that ran a nested loop (which resets the buffer) ends the
// outer decoding pass, whose positions no longer mean anything.
uint32_t input_resets = 0;
int32_t reports_due = 0;
bool reports_only = false;

void raw_write(const char* s, size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(1, s, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += done;
        n -= size_t(done);
    }
}

void on_winch(int) {
    resized = 1;
    if (wake_pipe[1] >= 0) {
        const int saved = errno;
        const char b = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &b, 1);
        errno = saved;
    }
}

void on_ending_signal(int signal) {
    restore_terminal_now();
    for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
        if (ENDING_SIGNALS[i] == signal) sigaction(signal, &saved_ending[i], nullptr);
    // The handler that was there before (the default, mostly) takes it from here.
    ::raise(signal);
}

void on_fault_exit() {
    restore_terminal_now();
    if (previous_fault_exit) previous_fault_exit();
}

void on_exit() { restore_terminal_now(); }

// The window-size signal is taken only while the terminal is in raw mode, and without restart,
// so that a blocking read returns and the size is read again; elsewhere it keeps its usual effect.
void take_window_size_signal() {
    if (winch_taken) return;
    winch_taken = true;
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction a {};
    sigemptyset(&a.sa_mask);
    a.sa_handler = on_winch;
    a.sa_flags = 0;
    sigaction(SIGWINCH, &a, &saved_winch);
}

void give_window_size_signal_back() {
    if (!winch_taken) return;
    winch_taken = false;
    sigaction(SIGWINCH, &saved_winch, nullptr);
}

void drain_wake_pipe() {
    char sink[64];
    if (wake_pipe[0] >= 0)
        while (::read(wake_pipe[0], sink, sizeof sink) > 0) {
        }
}

void format_out(const char* format, int n) {
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, format, n);
    if (length > 0) write_out(buffer, size_t(length));
}

// --- Decoding ---

// The special key of an ESC [ sequence: `first` is the byte right after "[", `param` its first
// parameter (for the "~" forms), `final` the final byte.
int32_t csi_key(int first, int32_t param, int final) {
    if (final == '~') {
        if (first < '0' || first > '9') return 0;
        switch (param) {
            case 1: case 7: return KEY_HOME;  // what Linux terminals and tmux send for Home
            case 4: case 8: return KEY_END;
            case 3: return KEY_DELETE;
            case 5: return KEY_PAGE_UP;
            case 6: return KEY_PAGE_DOWN;
            case 15: return -35;
            case 17: case 18: case 19: return -36 - (param - 17);
            case 20: case 21: return -39 - (param - 20);
            case 23: case 24: return -41 - (param - 23);
            default: return 0;
        }
    }
    if (first != final) return 0;  // modifier forms ("[1;5A") give nothing
    switch (final) {
        case 'A': return KEY_UP;
        case 'B': return KEY_DOWN;
        case 'C': return KEY_RIGHT;
        case 'D': return KEY_LEFT;
        case 'F': return KEY_END;
        case 'H': return KEY_HOME;
        case 'Z': return KEY_BACK_TAB;
        default: return 0;
    }
}

void deliver_key(uint32_t character, int32_t code) {
    if (!reports_only && input_sink.key) input_sink.key(character, code);
}

void mouse_report(bool release, int32_t b, int32_t x, int32_t y) {
    if (reports_only || !input_sink.window_active || !input_sink.window_active()) return;
    const int32_t button = (b & 3) + ((b & 0x40) >> 4);
    const float column = float(x - 1);
    const float row = float(y - origin_row - 1);
    uint32_t flags = 0;
    if (b & 4) flags |= FLAG_SHIFT;
    if (b & 8) flags |= FLAG_ALT;
    if (b & 16) flags |= FLAG_CONTROL;
    const int32_t released = release ? 1 : 0;
    if (button <= 2) {
        if (released != last_press_state) {
            last_press_state = released;
            if (input_sink.button) input_sink.button(button * 2 + 1 + released, column, row, flags);
        } else if (input_sink.move) {
            input_sink.move(column, row, flags | (FLAG_DOWN >> button));
        }
    } else if (button == 3) {
        if (input_sink.move) input_sink.move(column, row, flags);
    } else if (button == 4 || button == 5) {
        if (input_sink.wheel) input_sink.wheel(button == 4 ? 1 : -1, column, row, flags);
    }
    // Buttons 6 and 7 (the horizontal wheel) have no event.
}

// What one decoded form gives the view.
void deliver_form(const InputForm& f) {
    switch (f.kind) {
        case InputForm::CONTROL: deliver_key(f.value == 8 ? 0x7F : f.value == 10 ? 13 : f.value, 0); break;
        case InputForm::CHARACTER: deliver_key(f.value, 0); break;
        case InputForm::INVALID: deliver_key(0xFFFD, 0); break;
        case InputForm::CSI:
            if (f.final_byte == 0x1B) break;  // cut by an ESC: no effect
            if ((f.final_byte == 'M' || f.final_byte == 'm') && f.count == 3) {
                mouse_report(f.final_byte == 'm', f.params[0], f.params[1], f.params[2]);
            } else if (f.final_byte == 'R' && f.count == 2) {
                origin_row = f.params[0] - 1;
                origin_column = f.params[1] - 1;
                if (reports_due > 0) --reports_due;
            } else if (const int32_t key = csi_key(f.first, f.params[0], f.final_byte)) {
                deliver_key(0, key);
            }
            break;
        case InputForm::SS3:
            if (f.value >= 'P' && f.value <= 'S') deliver_key(0, KEY_F1 - int32_t(f.value - 'P'));
            break;
        case InputForm::STRING: case InputForm::PAIR: break;
    }
}

}  // namespace

InputSink input_sink = {};

// --- The decoder of terminal input forms, shared with the line editor ---

namespace {

// Length of the UTF-8 character at `pos`: 0 when it is cut off at the end, -1 when the bytes are
// no character; the code point in `cp`.
int utf8_at(const std::string& bytes, size_t pos, uint32_t& cp) {
    const size_t n = bytes.size();
    const uint8_t b = uint8_t(bytes[pos]);
    int more;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b < 0xE0) {
        more = 1;
    } else if (b >= 0xE0 && b < 0xF0) {
        more = 2;
    } else if (b >= 0xF0 && b < 0xF5) {
        more = 3;
    } else {
        return -1;
    }
    cp = b & (0x3F >> more);
    for (int i = 1; i <= more; ++i) {
        if (pos + size_t(i) >= n) return 0;
        const uint8_t c = uint8_t(bytes[pos + size_t(i)]);
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return -1;
    return more + 1;
}

// The form starting with the ESC at `start`.
size_t decode_escape(const std::string& bytes, size_t start, InputForm& f) {
    const size_t n = bytes.size();
    size_t pos = start;
    auto next = [&]() -> int { return ++pos < n ? uint8_t(bytes[pos]) : -1; };
    const int c = next();
    if (c < 0) return 0;
    if (c == 'P' || c == ']') {
        // A device-control or operating-system string: up to ESC backslash (the byte after an
        // ESC inside is taken without being looked at).
        for (;;) {
            const int d = next();
            if (d < 0) return 0;
            if (d != 0x1B) continue;
            const int e = next();
            if (e < 0) return 0;
            if (e == '\\') break;
        }
        f.kind = InputForm::STRING;
        return pos + 1 - start;
    }
    if (c == '[') {
        f.kind = InputForm::CSI;
        int32_t index = 0, value = 0;
        for (;;) {
            const int d = next();
            if (d < 0) return 0;
            if (f.first < 0) f.first = d;
            if (d == '<') continue;
            if (d >= '0' && d <= '9') {
                // Parameters past any sensible size stop growing instead of overflowing.
                if (value < 100000000) value = value * 10 + (d - '0');
                continue;
            }
            if (d == ';') {
                // Parameters past the fourth are read and dropped.
                if (index < 4) f.params[index] = value;
                ++index;
                value = 0;
                continue;
            }
            if (d == 0x1B || (d >= 0x40 && d <= 0x7E && d != '[')) {
                if (index < 4) f.params[index] = value;
                f.count = index + 1;
                f.final_byte = d;
                return pos + 1 - start;
            }
            // Intermediate bytes, private markers and control bytes inside are passed over.
        }
    }
    f.kind = c == 'O' ? InputForm::SS3 : InputForm::PAIR;
    if (c == 'O') {
        const int y = next();
        if (y < 0) return 0;
        f.value = uint32_t(y);
        return 3;
    }
    f.value = uint32_t(c);
    return 2;
}

}  // namespace

size_t decode_form(const std::string& bytes, size_t pos, InputForm& form) {
    form = InputForm{};
    const uint8_t b = uint8_t(bytes[pos]);
    if (b == 0x1B) return decode_escape(bytes, pos, form);
    if (b < 0x20 || b == 0x7F) {
        form.kind = InputForm::CONTROL;
        form.value = b;
        return 1;
    }
    uint32_t cp = 0;
    const int length = utf8_at(bytes, pos, cp);
    if (length == 0) return 0;
    if (length < 0) {
        form.kind = InputForm::INVALID;
        return 1;
    }
    form.kind = InputForm::CHARACTER;
    form.value = cp;
    return size_t(length);
}

void write_out(const char* bytes, size_t n) {
    if (output_capture) {
        output_capture->append(bytes, n);
        return;
    }
    if (n) platform::write_all(1, bytes, n);
}

void set_private_mode(int n) { format_out("\x1b[?%dh", n); }
void reset_private_mode(int n) { format_out("\x1b[?%dl", n); }
void request_cursor_position() {
    write_out("\x1b[6n", 4);
    ++reports_due;
}

int32_t cursor_reports_due() { return reports_due; }

void parse_reports_only() {
    reports_only = true;
    parse_input();
    reports_only = false;
}

void enter_alternate_screen() {
    set_private_mode(1049);
    write_out("\x1b[2J", 4);
    alternate_on = 1;
}

void leave_alternate_screen() {
    reset_private_mode(1049);
    alternate_on = 0;
}

void enable_mouse() {
    for (int mode : {1000, 1003, 1015, 1006}) set_private_mode(mode);
    mouse_on = 1;
}

void disable_mouse() {
    for (int mode : {1000, 1003, 1015, 1006}) reset_private_mode(mode);
    mouse_on = 0;
}

void hide_cursor() {
    if (cursor_hidden) return;
    reset_private_mode(25);
    cursor_hidden = true;
    cursor_off = 1;
}

void show_cursor() {
    if (!cursor_hidden) return;
    set_private_mode(25);
    cursor_hidden = false;
    cursor_off = 0;
}

void cursor_down(int n) {
    if (n > 0) format_out("\x1b[%dB", n);
}

void install_exit_handlers() {
    if (exit_handlers) return;
    exit_handlers = true;
    std::atexit(on_exit);
    previous_fault_exit = platform::before_fault_exit;
    platform::before_fault_exit = on_fault_exit;
    struct sigaction a {};
    sigemptyset(&a.sa_mask);
    a.sa_handler = on_ending_signal;
    a.sa_flags = 0;
    for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
        if (sigaction(ENDING_SIGNALS[i], nullptr, &saved_ending[i]) != 0) continue;
        // An ignored signal stays ignored, one handled by someone else stays theirs.
        if (saved_ending[i].sa_handler != SIG_DFL) continue;
        sigaction(ENDING_SIGNALS[i], &a, nullptr);
    }
}

bool enter_raw_mode(bool wait_for_input) {
    install_exit_handlers();
    take_window_size_signal();
    if (raw_on || tcgetattr(0, &saved_mode) != 0) return raw_on;
    struct termios raw = saved_mode;
    // Ctrl-C, Ctrl-S, Enter and the rest arrive as plain bytes; output still maps LF to CR LF.
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = wait_for_input ? 1 : 0;
    raw.c_cc[VTIME] = 0;
    // TCSANOW: keys typed ahead and pasted text stay.
    if (tcsetattr(0, TCSANOW, &raw) == 0) raw_on = 1;
    return raw_on;
}

void restore_console() {
    give_window_size_signal_back();
    if (raw_on) tcsetattr(0, TCSANOW, &saved_mode);
    raw_on = 0;
}

bool take_resize() {
    if (!resized) return false;
    resized = 0;
    drain_wake_pipe();
    return true;
}

bool resize_pending() { return resized; }

bool window_size(int32_t& columns, int32_t& rows) {
    struct winsize ws {};
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 && ioctl(0, TIOCGWINSZ, &ws) != 0) return false;
    columns = ws.ws_col;
    rows = ws.ws_row;
    return true;
}

void restore_output_mode() {}
void vt_output_mode() {}

void restore_terminal_now() {
    if (!raw_on && !mouse_on && !alternate_on && !cursor_off) return;
    if (mouse_on) {
        static const char off[] = "\x1b[?1000l\x1b[?1003l\x1b[?1015l\x1b[?1006l";
        raw_write(off, sizeof off - 1);
        mouse_on = 0;
    }
    if (alternate_on) {
        static const char leave[] = "\x1b[?1049l";
        raw_write(leave, sizeof leave - 1);
        alternate_on = 0;
    }
    if (cursor_off) {
        static const char show[] = "\x1b[?25h";
        raw_write(show, sizeof show - 1);
        cursor_off = 0;
        cursor_hidden = false;
    }
    if (raw_on) tcsetattr(0, TCSANOW, &saved_mode);
    raw_on = 0;
}

bool start_ui(bool fullscreen) {
    if (ui_active || isatty(0) != 1) return ui_active;
    enter_raw_mode(false);
    on_console_resize();
    ui_active = true;
    if (!fullscreen) request_cursor_position();
    return true;
}

void stop_ui() {
    if (!ui_active) return;
    restore_console();
    ui_active = false;
}

int console_window_size() {
    console_columns = 80;
    console_rows = 24;
    int32_t columns = 0, rows = 0;
    if (!window_size(columns, rows) || columns <= 0 || rows <= 0) return -1;
    console_columns = columns;
    console_rows = rows;
    return 0;
}

void on_console_resize() {
    console_window_size();
    // The terminal may have reflowed the drawing: the next frame is written whole.
    forget_frame();
    set_screen_face_size(console_columns, console_rows);
    if (ui_active) broadcast_resize(console_columns, console_rows);
}

void wait_input(int ms) {
    if (ms <= 0) return;
    if (!ui_active) {
        // No terminal to wait on (a pipe or a file at its end answers at once): the frame is
        // slept out, so the loop never spins and timers keep their pace.
        struct timespec t {ms / 1000, long(ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
        return;
    }
    struct pollfd p[2] = {{0, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    ::poll(p, wake_pipe[0] >= 0 ? 2 : 1, ms);
}

int read_console_input(bool decode) {
    int count = 0;
    if (take_resize()) {
        if (decode) on_console_resize();
        ++count;
    }
    // Standard input is read only while it is the terminal in raw mode: a script's pipe is
    // never taken from.
    if (!ui_active) return count;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (decode) input.append(chunk, size_t(n));
        count += int(n);
        if (size_t(n) < sizeof chunk) break;
    }
    return count;
}

void reset_input() {
    ++input_resets;
    if (!ui_active) reports_due = 0;
    input.clear();
    input_incomplete = false;
}

void append_input(const char* bytes, size_t n) { input.append(bytes, n); }
size_t pending_input() { return input.size(); }

void parse_input() {
    input_incomplete = false;
    const uint32_t resets = input_resets;
    size_t pos = 0;
    while (pos < input.size()) {
        const size_t start = pos;
        InputForm form;
        size_t length;
        if (input[pos] == 0x1B && input.size() == 1) {
            // Escape alone in the buffer is the Escape key.
            form.kind = InputForm::CONTROL;
            form.value = 0x1B;
            length = 1;
        } else {
            length = decode_form(input, pos, form);
        }
        // ESC and any other byte take one byte more, which is swallowed.
        if (form.kind == InputForm::PAIR && length) length = start + 2 < input.size() ? 3 : 0;
        if (length == 0) {
            // Cut off at the frame's end: kept for the next frame, which completes it.
            input_incomplete = true;
            input.erase(0, start);
            return;
        }
        pos += length;
        deliver_form(form);
        if (resets != input_resets) return;
    }
    // Decoded bytes are dropped at once: a stream of motion reports never grows the buffer.
    input.clear();
}

}  // namespace zem::gui
