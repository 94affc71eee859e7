// The console operations of the escape-sequence writer, carried out on a VT terminal.
//
// The writer speaks in the console's terms (0-based column and row, attribute words, the six
// erase modes); this module turns each operation into the terminal's own sequences on
// standard output.
#pragma once
#include <cstdint>

namespace zem::platform::vt {

// Relative moves: 'A' up, 'B' down, 'C' right, 'D' left; the terminal stops them at its edges.
void cursor_move(char direction, uint32_t n);
void cursor_to(uint32_t column, uint32_t row);
void save_cursor();
void restore_cursor();
void set_attribute(uint16_t attribute, uint16_t defaults);
// Erased cells take the default attributes; `attribute` is put back afterwards.
void erase(int mode, uint16_t attribute, uint16_t defaults);

struct ScreenInfo {
    uint32_t width, height;  // 0 when the size cannot be read
    uint32_t column, row;
    bool cursor_known;
};
ScreenInfo screen_info();
// The terminal's size; left unchanged when it cannot be read.
void screen_size(uint32_t& width, uint32_t& height);

// Asks the terminal where the cursor is (0-based). False when standard output is not a terminal
// that can be read or no answer comes within a short wait.
bool cursor_position(uint32_t& column, uint32_t& row);

}  // namespace zem::platform::vt
