// The cell canvas under the DRAW dialect: a drawing context (target, the face's origin and clip
// area, pen, fill, text colour, shadows) and the primitives that set cells of the cell screen.
// Outlines are U+2588 in the pen colour, fills are spaces on the fill colour, boxes use the
// box-drawing characters. A context without a target draws nothing: commands are then only
// checked (drawing on an image, pattern pens).
//
// Every coordinate is relative to the origin and every plotted cell is clipped to the area, for
// all primitives alike: a face's drawing never lands on other faces.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "terminal-ui/screen.hpp"

namespace zem::gui {
struct Widget;
}

namespace zem::draw {

struct Canvas {
    gui::Widget* target;  // null: every primitive is a no-op
    int32_t origin_x, origin_y;
    int32_t area_x1, area_y1, area_x2, area_y2;  // screen cells, x2 and y2 exclusive
    int32_t pen_on;
    uint32_t pen_colour;
    uint32_t fill_colour;
    int32_t fill_on;
    uint32_t text_colour;
    int32_t text_colour_fixed;
    uint32_t text_flags;
    int32_t shadow_on;
    int32_t first_shadow;
    int32_t shadow_count;
    int32_t saved_depth;
    gui::ScreenCell* snapshot;
};

// What push-state keeps: only the shadow settings and the state stack's depth.
struct SavedState {
    int32_t shadow_on, first_shadow, shadow_count, depth;
};

// A shadow entry on the state stack (16 bytes).
struct ShadowEntry {
    int32_t x, y;
    uint32_t colour;
    int32_t inset;
};

// The shared state stack's depth in entries.
int32_t state_depth();

// The caller fills target, origin and area before begin.
void begin(Canvas& c);
void end(Canvas& c);
// Colours are colour words of the palette (gui::tuple_colour of a tuple).
void set_pen(Canvas& c, uint32_t colour, bool off);
void set_fill(Canvas& c, uint32_t colour, bool off);
// A font's `color` (null when it has none) fixes the text colour when it is a tuple!.
void set_font(Canvas& c, const Cell* colour);
void push_state(Canvas& c, SavedState& saved);
void pop_state(Canvas& c, const SavedState& saved);

void line(Canvas& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1);
void box(Canvas& c, int64_t x1, int64_t y1, int64_t x2, int64_t y2);
void fill_polygon(Canvas& c, const int64_t xs[3], const int64_t ys[3]);
void ellipse_at(Canvas& c, int64_t cx, int64_t cy, int64_t a, int64_t b);
void circle(Canvas& c, int64_t cx, int64_t cy, int64_t radius);
void ellipse(Canvas& c, int64_t x, int64_t y, int64_t width, int64_t height);
// A string!, or a face object! whose text is drawn with its para flags.
void text(Canvas& c, int64_t x, int64_t y, const Cell* value);
// off: shadows end; otherwise a shadow entry is pushed (blur and spread have no cell rendering).
void shadow(Canvas& c, bool off, int32_t x, int32_t y, uint32_t colour, bool inset);

// Around every drawing command: with shadows on, the screen is snapshot and marked so that the
// cells the command touched are known, and the shadows are cast from them afterwards.
void begin_shape(Canvas& c);
void end_shape(Canvas& c);

}  // namespace zem::draw
