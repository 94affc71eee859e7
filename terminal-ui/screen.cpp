/*
 * Holds the grid of cells that widgets paint into and turns it into terminal escape sequences.
 * render_frame sizes and clears the grid, lets the active window's widget tree paint it, then
 * calls flush_screen, which writes either the whole frame or the runs that differ from a saved
 * copy of the last one. Output collects in output_buffer and leaves through write_out. Inline
 * drawing uses relative cursor moves, so lines_up must match the row where the cursor was left.
 * erase_for_print and resume_after_print go around ordinary printing, in that order.
 */
#include "terminal-ui/screen.hpp"

#include <cstdio>
#include <vector>

#include "runtime/case.hpp"
#include "terminal-ui/console_input.hpp"
#include "terminal-ui/gui.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

// Row-major view into `cells`. fit_screen sets it again on each call because growing the vector
// can move the storage.
ScreenCell* screen = nullptr;
int32_t screen_width = 0, screen_height = 0;
bool redraw = false;
bool drawn = false;
// Row of the drawing, 0 at its top, on which the last flush left the cursor. The next inline flush
// climbs by this much to reach the first row.
int32_t lines_up = 0;
int32_t caret_column = 0, caret_row = 0;
std::string output_buffer;
int32_t colour_depth = 2;
bool (*caret_shown)() = nullptr;

namespace {

std::vector<ScreenCell> cells;

// What the terminal shows: the last frame written, so that the next one writes only what changed.
std::vector<ScreenCell> shown;
int32_t shown_width = 0, shown_height = 0;
bool shown_fullscreen = false;
bool shown_valid = false;

// Unchanged cells between two changed ones that are written over rather than jumped.
constexpr int32_t SPAN_GAP = 3;

// (background, foreground) SGR parameters of the basic colours: 0-7 normal, 8 resets every
// attribute, 9 the default colour, 10-17 bright.
constexpr const char* BASIC[18][2] = {
    {"40", "30"},   {"41", "31"},   {"42", "32"},   {"43", "33"},   {"44", "34"},   {"45", "35"},
    {"46", "36"},   {"47", "37"},   {"0", "0"},     {"49", "39"},   {"100", "90"},  {"101", "91"},
    {"102", "92"},  {"103", "93"},  {"104", "94"},  {"105", "95"},  {"106", "96"},  {"107", "97"},
};

// The attributes in the order their changes are written, with their on and off sequences.
struct Attribute {
    uint32_t bit;
    const char* on;
    const char* off;
};
constexpr Attribute ATTRIBUTES[] = {
    {CELL_DIM, "\x1b[2m", "\x1b[22m"},     {CELL_REVERSE, "\x1b[7m", "\x1b[27m"},
    {CELL_BOLD, "\x1b[1m", "\x1b[22m"},    {CELL_ITALIC, "\x1b[3m", "\x1b[23m"},
    {CELL_STRIKE, "\x1b[9m", "\x1b[29m"},  {CELL_UNDERLINE, "\x1b[4m", "\x1b[24m"},
};

// The format takes exactly one int. snprintf answers the length it wanted rather than the length
// it stored, so the expanded text has to stay below 24 bytes.
void append_format(const char* format, int a) {
    char buffer[24];
    const int n = std::snprintf(buffer, sizeof buffer, format, a);
    if (n > 0) output_buffer.append(buffer, size_t(n));
}

void append_utf8(uint32_t cp) {
    char b[4];
    size_t n;
    if (cp < 0x80) {
        b[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = char(0xC0 | (cp >> 6));
        b[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = char(0xE0 | (cp >> 12));
        b[1] = char(0x80 | ((cp >> 6) & 0x3F));
        b[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = char(0xF0 | (cp >> 18));
        b[1] = char(0x80 | ((cp >> 12) & 0x3F));
        b[2] = char(0x80 | ((cp >> 6) & 0x3F));
        b[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    }
    output_buffer.append(b, n);
}

bool same_cell(const ScreenCell& a, const ScreenCell& b) {
    return a.code_point == b.code_point && a.background == b.background &&
           a.foreground == b.foreground && a.flags == b.flags;
}

void append_cell(const ScreenCell& cell) {
    if (cell.flags & CELL_MASKED)
        output_buffer += '*';
    else if (cell.code_point == 0)
        output_buffer += ' ';
    else
        append_utf8(cell.code_point);
}

// Equal rows write nothing: terminals read a count of 0 as 1, so a zero move would still shift the
// cursor by a row.
void move_to_row(int32_t& current, int32_t row) {
    if (row < current) append_format("\x1b[%dA", current - row);
    if (row > current) append_format("\x1b[%dB", row - current);
    current = row;
}

// The frame as changes to the one the terminal shows: each run of changed cells is reached by
// relative moves (inline) or an absolute position (full screen) and written.
void flush_changes(bool fullscreen, bool caret) {
    // The cursor is still where the last flush parked it, and that flush ended with default
    // attributes, so both trackers start from known values.
    int32_t row_now = lines_up;
    ScreenCell attributes{};
    for (int32_t row = 0; row < screen_height; ++row) {
        const ScreenCell* now = screen + row * screen_width;
        const ScreenCell* before = shown.data() + row * screen_width;
        int32_t column = 0;
        while (column < screen_width) {
            if (same_cell(now[column], before[column])) {
                ++column;
                continue;
            }
            int32_t start = column;
            // A run never starts on the right half of a wide character.
            if (start > 0 && (now[start].flags & CELL_WIDE_SECOND)) --start;
            // `end` is one past the last changed cell, and the look-ahead moves on with it. With
            // changes at columns 5 and 9, end is 6 and the search reaches 9, so 6 to 8 are
            // rewritten and end becomes 10. A change at 10 instead would start a new run.
            int32_t end = column + 1;
            for (int32_t look = end; look < screen_width && look <= end + SPAN_GAP; ++look)
                if (!same_cell(now[look], before[look])) end = look + 1;
            if (fullscreen) {
                append_format("\x1b[%d;", row + 1);
                append_format("%dH", start + 1);
            } else {
                move_to_row(row_now, row);
                // Vertical moves keep the column, so the carriage return gives a known column 0 to
                // step right from.
                output_buffer += "\r";
                if (start > 0) append_format("\x1b[%dC", start);
            }
            for (int32_t c = start; c < end; ++c) {
                if (now[c].flags & CELL_WIDE_SECOND) continue;
                attributes = emit_attribute_changes(attributes, now[c]);
                append_cell(now[c]);
            }
            column = end;
        }
    }
    emit_attribute_changes(attributes, ScreenCell{});
    const int32_t target = caret ? caret_row : screen_height - 1;
    if (fullscreen) {
        append_format("\x1b[%d;", target + 1);
        append_format("%dH", caret ? caret_column + 1 : 1);
    } else {
        move_to_row(row_now, target);
        output_buffer += "\r";
        if (caret && caret_column > 0) append_format("\x1b[%dC", caret_column);
    }
    lines_up = target;
}

// Index of the nearest of the cube's channel values 0, 95, 135, 175, 215 and 255: 114 gives 1
// (95), 115 gives 2 (135). cube_channel turns the index back into the value.
int32_t palette_level(int32_t v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; }
int32_t cube_channel(int32_t level) { return level == 0 ? 0 : 55 + 40 * level; }

}  // namespace

uint32_t sgr_attribute_flag(int code) {
    static constexpr uint32_t FLAGS[10] = {0, CELL_BOLD, CELL_DIM, CELL_ITALIC, CELL_UNDERLINE,
                                           CELL_BLINK, 0, CELL_REVERSE, CELL_HIDDEN, CELL_STRIKE};
    return code >= 1 && code <= 9 ? FLAGS[code] : 0;
}

// The top byte picks the form: default, an index into BASIC, a palette number or direct colour. An
// unknown kind or basic index writes parameter 0, which resets the attributes as well.
void emit_colour(uint32_t colour, bool foreground) {
    output_buffer += "\x1b[";
    switch (colour >> 24) {
        case 0: output_buffer += foreground ? "39" : "49"; break;
        case 1: {
            const uint32_t index = colour & 0xFF;
            output_buffer += index < 18 ? BASIC[index][foreground ? 1 : 0] : "0";
            break;
        }
        case 2:
            append_format(foreground ? "38;5;%d" : "48;5;%d", int(colour & 0xFF));
            break;
        case 4:
            // Red sits in bits 16 to 23 here, whereas rgb_to_palette reads it from the lowest
            // byte.
            output_buffer += foreground ? "38;2;" : "48;2;";
            append_format("%d;", int((colour >> 16) & 0xFF));
            append_format("%d;", int((colour >> 8) & 0xFF));
            append_format("%d", int(colour & 0xFF));
            break;
        default: output_buffer += "0"; break;
    }
    output_buffer += "m";
}

// Writes just the differences, so `previous` must be what the terminal really has set. The result
// refers to `cell` itself; callers copy it to serve as the next `previous`.
const ScreenCell& emit_attribute_changes(const ScreenCell& previous, const ScreenCell& cell) {
    for (const Attribute& a : ATTRIBUTES) {
        const bool now = cell.flags & a.bit, before = previous.flags & a.bit;
        if (now && !before) output_buffer += a.on;
        if (!now && before) output_buffer += a.off;
    }
    if (cell.foreground != previous.foreground) emit_colour(cell.foreground, true);
    if (cell.background != previous.background) emit_colour(cell.background, false);
    return cell;
}

// Compares the nearest cube colour with the nearest grey by squared distance and takes the closer
// one, grey on a tie. For red 200, green 100, blue 50 the cube offers 167 (215, 95, 95) at
// distance 2275 and the ramp 243 (level 118) at 11672, so 167 wins.
uint32_t rgb_to_palette(uint32_t rgba) {
    if ((rgba >> 24) == 255) return 0;
    const int32_t r = rgba & 0xFF, g = (rgba >> 8) & 0xFF, b = (rgba >> 16) & 0xFF;
    const int32_t lr = palette_level(r), lg = palette_level(g), lb = palette_level(b);
    const int32_t cube = 16 + 36 * lr + 6 * lg + lb;
    const int32_t average = (r + g + b) / 3;
    // The ramp ends at index 23, level 238. Division truncates towards zero, so averages 0 to 2
    // give index 0 and not a negative one.
    const int32_t grey_index = average > 238 ? 23 : (average - 3) / 10;
    const int32_t grey = 232 + grey_index;
    auto square = [](int32_t v) { return v * v; };
    const int32_t grey_level = 8 + 10 * grey_index;
    const int32_t cube_distance = square(r - cube_channel(lr)) + square(g - cube_channel(lg)) +
                                  square(b - cube_channel(lb));
    const int32_t grey_distance = square(r - grey_level) + square(g - grey_level) + square(b - grey_level);
    return COLOUR_PALETTE | uint32_t(cube_distance < grey_distance ? cube : grey);
}

// Negative sizes become 0 before the product is taken as size_t. The row stride follows the width,
// so old contents lose their layout and clear_screen has to run before painting.
void fit_screen(int32_t width, int32_t height) {
    if (width > console_columns) width = console_columns;
    if (height > console_rows) height = console_rows;
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    const size_t needed = size_t(width) * size_t(height);
    if (needed > cells.size()) cells.resize(needed);
    screen = cells.data();
    screen_width = width;
    screen_height = height;
}

void clear_screen() {
    for (int32_t i = 0; i < screen_width * screen_height; ++i) screen[i] = ScreenCell{};
}

// Swapping with an empty vector gives the memory back, which clear() need not do. The width and
// height are left alone; reset_backend zeroes them first so that loops over the screen do nothing.
void free_cells() {
    std::vector<ScreenCell>().swap(cells);
    std::vector<ScreenCell>().swap(shown);
    shown_valid = false;
    screen = nullptr;
}

void forget_frame() { shown_valid = false; }

void flush_screen(bool fullscreen) {
    // An empty screen leaves `redraw` set, so the next render_frame tries again.
    if (screen_width < 1 || screen_height < 1) return;
    output_buffer.clear();
    const bool caret = caret_shown && caret_shown() && (caret_column >= 0 || caret_row >= 0);
    // Changes can be written only over a frame of the same size and mode that still stands on the
    // terminal; otherwise rows and relative moves would not line up.
    if (drawn && shown_valid && shown_width == screen_width && shown_height == screen_height &&
        shown_fullscreen == fullscreen) {
        flush_changes(fullscreen, caret);
    } else {
        flush_whole(fullscreen, caret);
    }
    shown.assign(screen, screen + screen_width * screen_height);
    shown_width = screen_width;
    shown_height = screen_height;
    shown_fullscreen = fullscreen;
    shown_valid = true;
    write_out(output_buffer);
    output_buffer.clear();
    drawn = true;
    redraw = false;
}

// The whole frame: from its first row (after erasing the last one inline), every cell.
void flush_whole(bool fullscreen, bool caret) {
    if (fullscreen) {
        output_buffer += "\x1b[H";
    } else {
        output_buffer += "\r";
        if (lines_up > 0) append_format("\x1b[%dA", lines_up);
        output_buffer += "\x1b[0J";
    }
    ScreenCell previous{};
    for (int32_t row = 0; row < screen_height; ++row) {
        for (int32_t column = 0; column < screen_width; ++column) {
            const ScreenCell& cell = screen[row * screen_width + column];
            if (cell.flags & CELL_WIDE_SECOND) continue;
            previous = emit_attribute_changes(previous, cell);
            append_cell(cell);
        }
        if (row + 1 < screen_height) {
            // A terminal may fill a line that scrolls in with the current background, so the
            // default is set before the newline. The tracked state follows, which makes a coloured
            // cell on the next row write its background again.
            previous.background = 0;
            output_buffer += "\x1b[49m\r\n";
        }
    }
    emit_attribute_changes(previous, ScreenCell{});
    // The last cell written is on the bottom row, so the caret is reached upwards: with 10 rows
    // and the caret on row 3, the move is 6 up.
    if (caret) {
        output_buffer += "\r";
        if (screen_height - caret_row - 1 > 0) append_format("\x1b[%dA", screen_height - caret_row - 1);
        if (caret_column > 0) append_format("\x1b[%dC", caret_column);
        lines_up = caret_row;
    } else {
        lines_up = screen_height - 1;
    }
}

void render_frame() {
    place_inline();
    if (!redraw) return;
    WindowRecord* active = active_window;
    if (!active) return;
    // Without the terminal (redirected input) nothing is sized, so nothing is drawn.
    if (ui_active) fit_screen(int32_t(active->x2 - active->x1), int32_t(active->y2 - active->y1));
    clear_screen();
    render_widget_tree(active->window);
    const bool caret = caret_shown && caret_shown();
    if (!caret && ui_active) hide_cursor();
    std::fflush(stdout);
    flush_screen(fullscreen_flag);
    if (caret) show_cursor();
    std::fflush(stdout);
}

int cell_width(uint32_t code_point) { return char_width::cell_width(code_point); }

int32_t text_extent(const uint32_t* text, int32_t length, int32_t limit, int32_t* count, int32_t* lines) {
    int32_t widest = 0, line = 0, n = 0, line_count = 1, last = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint32_t c = text[i];
        if (c == '\n') {
            ++line_count;
            line = 0;
            last = 0;
        } else {
            last = cell_width(c);
            line += last;
        }
        ++n;
        if (line > widest) widest = line;
        if (line >= limit) break;
    }
    // The loop stops at the first character that reaches the limit, so an overshoot comes from
    // that last character and is taken back. With limit 5 and characters two columns wide the line
    // grows 2, 4, 6, and the answer is width 4, count 2.
    if (widest > limit) {
        widest -= last;
        --n;
    }
    if (count) *count = n;
    if (lines) *lines = line_count;
    return widest;
}

// Printing while a view is shown inline: the drawing is taken away before the text is written,
// and drawn again below it once the terminal says where the cursor now is.
void erase_for_print() {
    if (!ui_active) return;
    if (drawn) {
        output_buffer.clear();
        output_buffer += "\r";
        if (lines_up > 0) append_format("\x1b[%dA", lines_up);
        // Also for a one-row drawing: the text must not land on what is left of it.
        output_buffer += "\x1b[0J";
        // The cursor is now on the first erased row; without the reset a later whole frame would
        // climb over the printed text.
        lines_up = 0;
        write_out(output_buffer);
        output_buffer.clear();
    }
    drawn = false;
    std::fflush(stdout);
    restore_output_mode();
}

// erase_for_print has cleared `drawn`, so the frame requested here is written whole.
void resume_after_print() {
    if (!ui_active) return;
    vt_output_mode();
    redraw = true;
    request_cursor_position();
}

}  // namespace zem::gui
