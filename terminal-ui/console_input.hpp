// The terminal layer of the GUI back end: raw mode entered and given back (also at exit and on
// ending signals), the control sequences it writes, the terminal's size, and console input read
// into a byte buffer and decoded into keys, mouse reports and cursor-position reports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace zem::gui {

// Special key codes delivered besides characters.
enum SpecialKey : int32_t {
    KEY_UP = -20, KEY_DOWN = -21, KEY_RIGHT = -22, KEY_LEFT = -23, KEY_END = -24, KEY_HOME = -25,
    KEY_INSERT = -26, KEY_DELETE = -27, KEY_PAGE_UP = -28, KEY_PAGE_DOWN = -29,
    KEY_F1 = -31, KEY_F12 = -42,
    KEY_BACK_TAB = 10,  // Shift-Tab: the tab character with the shift flag
};

// Event flag bits carried by mouse deliveries.
constexpr uint32_t FLAG_AUX_DOWN = 0x00400000u;
constexpr uint32_t FLAG_ALT_DOWN = 0x00800000u;
constexpr uint32_t FLAG_MID_DOWN = 0x01000000u;
constexpr uint32_t FLAG_DOWN = 0x02000000u;
constexpr uint32_t FLAG_AWAY = 0x04000000u;
constexpr uint32_t FLAG_CONTROL = 0x10000000u;
constexpr uint32_t FLAG_SHIFT = 0x20000000u;
constexpr uint32_t FLAG_ALT = 0x40000000u;
constexpr uint32_t FLAG_SPECIAL_KEY = 0x1u;

// --- Terminal state ---
extern bool ui_active;
extern int32_t console_columns, console_rows;
extern int32_t origin_column, origin_row;  // where the inline drawing starts (0-based)
extern bool cursor_hidden;

// Output: every sequence goes through write_out. With a capture string set (tests, benchmarks)
// the bytes are appended there instead of written to standard output.
extern std::string* output_capture;
void write_out(const char* bytes, size_t n);
inline void write_out(const std::string& s) { write_out(s.data(), s.size()); }

void set_private_mode(int n);
void reset_private_mode(int n);
void request_cursor_position();
void enter_alternate_screen();
void leave_alternate_screen();
void enable_mouse();
void disable_mouse();
void hide_cursor();
void show_cursor();
void cursor_down(int n);

// The terminal layer the view and the console's line editor share: one raw mode, one way back.
// Raw mode: every key as bytes, no echo; reads wait for a byte (the line editor) or not (the
// view's frames). The window-size signal is taken while it lasts.
bool enter_raw_mode(bool wait_for_input);
void restore_console();
// The terminal is given back at exit, on SIGTERM, SIGHUP and SIGQUIT, and before a fault ends the
// process (installed once, by the first raw mode).
void install_exit_handlers();
// A window-size change seen since the last take (peek with resize_pending).
bool take_resize();
bool resize_pending();
// The terminal's columns and rows as the system reports them; false when it cannot say.
bool window_size(int32_t& columns, int32_t& rows);

// The UI: only when standard input is a terminal. start_ui answers whether the UI is active.
bool start_ui(bool fullscreen);
void stop_ui();
// Output post-processing stays on in raw mode (frames write CR LF themselves), so printing
// between frames needs no mode switch: both are kept as the points where it would happen.
void restore_output_mode();
void vt_output_mode();
// Gives the terminal back from a signal handler or an exit path: raw mode off, and the modes
// the view set (mouse reporting, alternate screen, hidden cursor) reset. Safe in a signal handler.
void restore_terminal_now();

// The terminal's size into console_columns/rows (80x24 when unknown); -1 when unknown.
int console_window_size();
// Reads the size, tells the screen face and, while the UI is active, every window.
void on_console_resize();
// Called by the back end to reach system/view/screens (the view engine's): set once at init.
extern void (*screen_size_changed)(int32_t columns, int32_t rows);

// --- Input ---
// Waits up to ms for input (or a window-size change).
void wait_input(int ms);
// Reads what standard input has; with decode? false it is dropped. Answers the number of
// records (bytes, plus one for a pending resize).
int read_console_input(bool decode);
void reset_input();
void parse_input();
// Appends bytes as if they had been read (tests drive the decoder through it).
void append_input(const char* bytes, size_t n);
size_t pending_input();  // bytes kept in the buffer, decoded or not
// Cursor-position requests written and not answered yet; decoding that takes in only their
// answers (and drops every other key and report) for the end of a view.
int32_t cursor_reports_due();
void parse_reports_only();

// One form of terminal input as the decoder reads it; the view and the line editor each give the
// forms their own meaning.
struct InputForm {
    enum Kind : uint8_t { CONTROL, CHARACTER, INVALID, CSI, SS3, STRING, PAIR } kind = CONTROL;
    uint32_t value = 0;  // CONTROL the byte, CHARACTER the code point, SS3 and PAIR the byte after
    int first = -1;      // CSI: the byte right after "["
    int final_byte = 0;  // CSI: its final byte, or ESC when an ESC cut it
    int32_t params[4] = {0, 0, 0, 0};
    int32_t count = 0;   // CSI: parameters given (more than four are read, not kept)
};
// Decodes the form at `pos`: answers its length, 0 when the bytes end inside it (an ESC alone at
// the end included: whether it is the Escape key is the caller's decision).
size_t decode_form(const std::string& bytes, size_t pos, InputForm& form);

// Where decoded input goes; the event loop installs its entry points, tests their own.
struct InputSink {
    void (*key)(uint32_t character, int32_t code);
    bool (*window_active)();
    void (*button)(int32_t type, float x, float y, uint32_t flags);
    void (*move)(float x, float y, uint32_t flags);
    void (*wheel)(int32_t amount, float x, float y, uint32_t flags);
};
extern InputSink input_sink;
extern int32_t last_press_state;

}  // namespace zem::gui
