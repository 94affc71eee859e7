// Painting a widget into the cell screen: background, image cells, the ui label and the face's
// text with its alignment, wrapping, placeholder and the SGR escapes written inside it.
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/cell.hpp"
#include "terminal-ui/screen.hpp"

namespace zem::gui {

struct Widget;

// Render flag bits besides the cell attributes.
constexpr uint32_t RENDER_ESCAPES = 0x1000;  // escapes inside the text are obeyed
constexpr uint32_t RENDER_NO_TEXT = 0x2000;  // the face's own text is not drawn

// Para flag bits.
constexpr uint32_t PARA_RIGHT = 0x01, PARA_CENTER = 0x02, PARA_MIDDLE = 0x04, PARA_BOTTOM = 0x08,
                   PARA_WRAP = 0x20;

// A row-major picture of cells (an image face's cells), wrapped at the widget's right edge.
struct CellList {
    std::vector<ScreenCell> cells;
};

struct TextStyle {
    uint32_t render_flags;
    uint32_t para_flags;
    uint32_t foreground;
    uint32_t background;
    const CellList* cells;  // drawn instead of a text when set
};

struct Rect {
    int32_t x1, y1, x2, y2;
};

uint32_t para_flags(const Cell* para);
// A tuple! colour as the nearest palette colour.
uint32_t tuple_colour(const Cell* tuple);

Rect clip_rect(int32_t x, int32_t y, const Widget* w);
void fill_rect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t background);
// Measures a text in cells, wrapping at `limit` columns (0: no limit).
void text_size(const uint32_t* text, int32_t length, int32_t limit, int32_t& width, int32_t& lines);
// Where a text block lies inside a box of width x height.
Rect align_text(const uint32_t* text, int32_t length, int32_t width, int32_t height, uint32_t para);
// `text` points at an ESC; answers the characters the control sequence takes (0: none).
int32_t apply_text_escapes(const uint32_t* text, int32_t length, ScreenCell& style);
void apply_sgr_code(ScreenCell& style, int32_t code);
// Lays the text, or the style's cell list when set, into the cell screen from (x, y).
void draw_text_cells(const uint32_t* text, int32_t length, int32_t x, int32_t y, const Rect& clip,
                     const TextStyle& style);
// The widget's image cells from the image (none when it has no pixels or the widget no area):
// each cell shows two pixel rows of the image scaled to the widget's width x twice its height.
void image_to_cells(Widget* w, const Cell* image);
void free_image_cells(Widget* w);

// Paints a widget whose origin is (x, y) in window cells, its `draw` block last.
void draw_widget_text(int32_t x, int32_t y, Widget* w, uint32_t render_flags);

// Runs a face's non-empty `draw` block on a cell canvas over the widget, closing the canvas
// before an error goes on (set by the drawing module; unset, `draw` blocks paint nothing).
extern void (*draw_face_block)(int32_t x, int32_t y, Widget* w, const Rect& clip, uint32_t render_flags);

}  // namespace zem::gui
