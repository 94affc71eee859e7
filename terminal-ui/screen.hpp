// The cell screen: cells with colours and attributes, the palette, the frame renderer and the
// flush that writes only what changes in attributes, inline below earlier output or full screen,
// and the hand-over between the drawing and ordinary printing.
#pragma once
#include <cstdint>
#include <string>

namespace zem::gui {

// Colour words: the top byte is the kind.
constexpr uint32_t COLOUR_DEFAULT = 0;
constexpr uint32_t COLOUR_BASIC = 0x01000000u;
constexpr uint32_t COLOUR_PALETTE = 0x02000000u;
constexpr uint32_t COLOUR_TRUE = 0x04000000u;

// Cell flag bits.
constexpr uint32_t CELL_BLINK = 0x01, CELL_BOLD = 0x02, CELL_DIM = 0x04, CELL_REVERSE = 0x08,
                   CELL_UNDERLINE = 0x10, CELL_STRIKE = 0x40, CELL_ITALIC = 0x100,
                   CELL_HIDDEN = 0x200, CELL_WIDE_SECOND = 0x400, CELL_MASKED = 0x800;

struct ScreenCell {
    uint32_t code_point;  // 0: empty, written as a space
    uint32_t background;
    uint32_t foreground;
    uint32_t flags;
};

// SGR attribute codes 1..9 as cell flags.
uint32_t sgr_attribute_flag(int code);

// Screen state.
extern ScreenCell* screen;
extern int32_t screen_width, screen_height;
extern bool redraw;
extern bool drawn;
extern int32_t lines_up;
extern int32_t caret_column, caret_row;
extern std::string output_buffer;
extern int32_t colour_depth;  // 4 true colour, 2 palette of 256

void emit_colour(uint32_t colour, bool foreground);
const ScreenCell& emit_attribute_changes(const ScreenCell& previous, const ScreenCell& cell);
uint32_t rgb_to_palette(uint32_t rgba);

// Sizes the screen to width x height cells (limited to the console), growing the buffer only.
void fit_screen(int32_t width, int32_t height);
void clear_screen();
// True when the focused widget shows the terminal's cursor (set by the widget layer).
extern bool (*caret_shown)();
// Writes the frame: whole the first time (and after anything disturbed the drawing), else only
// the runs of cells that changed since the last one.
void flush_screen(bool fullscreen);
void flush_whole(bool fullscreen, bool caret);
// The terminal no longer shows the last frame (printing, a resize, a screen switch).
void forget_frame();
void render_frame();

int cell_width(uint32_t code_point);
// Width of the widest line of the first `count` characters that fit in `limit` columns.
int32_t text_extent(const uint32_t* text, int32_t length, int32_t limit, int32_t* count, int32_t* lines);

void free_cells();

}  // namespace zem::gui
