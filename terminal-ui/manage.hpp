// Widget management: the face flags, applying a face's changed facets to its widget, changes
// inside series facets, destroying a face's widgets with their timers and font and para links,
// text measures, the rich-text metrics and the cell stylers of the rich-text styles.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::gui {

struct Widget;
struct CellList;

// Face flag bits (the `flags` facet's words).
constexpr uint32_t FACE_ALL_OVER = 0x00000001u, FACE_FOCUSABLE = 0x00000002u, FACE_PASSWORD = 0x00080000u,
                   FACE_FULLSCREEN = 0x00200000u;

// The bits of a `flags` facet: a word or a block of words. An unknown word raises invalid-arg.
uint32_t get_flags(const Cell* flags);

// A tuple's first four bytes, the first in the lowest byte; three components keep 24 bits.
uint32_t tuple_to_rgb(const Cell* tuple);
// A pair! cell becomes a point2D! of the same coordinates (in place).
void pair_to_point(Cell* c);
// A pair! or point2D! as x and y; false for anything else.
bool point_of(const Cell* c, float& x, float& y);

void OS_update_view(const Cell* face);
// A series inside a facet of the face changed in place.
void OS_update_facet(const Cell* face, const Cell* word, const Cell* action, int32_t index, int32_t part);
// Destroys the face's widgets; with `empty` also leaves the innermost event loop.
void OS_destroy_view(const Cell* face, bool empty);
// Frees the face's widget and its pane's, with their timers and their font and para links.
void destroy_face_tree(const Cell* face);
void update_font(Cell* font, int32_t index);
void update_para(Cell* face, int32_t index);

// Width of the widest line and the number of lines of a string, without wrapping.
void get_text_size(const Cell* text, int32_t& width, int32_t& lines);
// Pushes the rich-text metric of the face's text for the argument.
Cell* text_box_metrics(const Cell* face, const Cell* argument, int32_t metric);

// The length of the range [start, start + length) of a string counted the other way between
// characters and UTF-16 units: direction +1 adds one for each character above U+FFFF, -1
// takes one away (the range shrinking with the length).
int32_t adjust_utf16_length(const Cell* text, int32_t start, int32_t length, int32_t direction);

// The stylers of a rich text's cells: a range from `start` (0-based) of `length` cells, cut to
// the list's end.
void style_cells_color(CellList* cells, int32_t start, int32_t length, uint32_t rgba);
void style_cells_backdrop(CellList* cells, int32_t start, int32_t length, uint32_t rgba);
void style_cells_bold(CellList* cells, int32_t start, int32_t length);
void style_cells_italic(CellList* cells, int32_t start, int32_t length);
void style_cells_underline(CellList* cells, int32_t start, int32_t length);
void style_cells_strike(CellList* cells, int32_t start, int32_t length);
int32_t style_cells_border(CellList* cells, int32_t start, int32_t length);

// system/view/auto-sync? (true when it is not a logic!), and setting it.
bool auto_sync();
void set_auto_sync(bool on);

}  // namespace zem::gui
