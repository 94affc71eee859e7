// The console's input: the line editor on a terminal (raw mode, VT key sequences, redraw over
// wrapped rows, history, hidden input) and redirected standard input read as UTF-8 lines.
#pragma once
#include <cstdint>
#include <string>

namespace zem::terminal {

// Registers the routines of the console's input (`_read-input`, `input-stdin`, ...).
void register_routines();

// Gives system/console its `init` routine (the window title, the input mode and the size).
void install_console_init();

// Puts the terminal back in the mode it had before an edit; safe in a signal handler.
void restore();

// Key codes of read_key besides characters.
enum Key : int32_t {
    KEY_FAILED = -1,
    KEY_OTHER = 0,
    KEY_ENTER = 13,
    KEY_UP = -20,
    KEY_DOWN = -21,
    KEY_RIGHT = -22,
    KEY_LEFT = -23,
    KEY_END = -24,
    KEY_HOME = -25,
    KEY_INSERT = -26,
    KEY_DELETE = -27,
    KEY_PAGE_UP = -28,
    KEY_PAGE_DOWN = -29,
};

// Decodes the next key from the bytes at `bytes[*at]`. `more` answers whether another byte
// arrives soon (after ESC it tells a lone Esc from a sequence) and appends it to bytes; it is
// called only when the bytes run out. Answers KEY_FAILED when no byte is left at all.
using MoreBytes = bool (*)(std::string& bytes, bool wait_briefly);
int32_t decode_key(std::string& bytes, size_t* at, MoreBytes more);

}  // namespace zem::terminal
