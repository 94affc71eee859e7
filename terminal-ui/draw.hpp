// The DRAW dialect on the cell canvas: every command and its arguments are checked, malformed
// blocks raise draw-invalid or draw-infinite, and the commands with a cell rendering draw. Also
// the style list of a rich-text face applied to its cells.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "terminal-ui/canvas.hpp"

namespace zem::gui {
struct Widget;
struct CellList;
struct Rect;
}  // namespace zem::gui

namespace zem::draw {

// Interprets the commands block (a cell that stays put: a data-stack cell). Catch mode is face
// rendering: an unbound set-word or word is then an error too.
void run_commands(Canvas& c, const Cell* commands, bool catch_mode);

// `draw` on an image: the commands are run on a canvas without a target, so they are checked
// and change no pixel. Errors are raised to the caller outside catch mode, dropped in it.
void draw_on_canvas(gui::Widget* target, const Cell* commands, bool catch_mode);

// Raises draw-infinite when the value at the position is the commands block itself, else
// draw-invalid, with the block at that position. With system/view/silent? true the drawing is
// abandoned without an error.
[[noreturn]] void raise_error(const Cell* commands, uint32_t position, bool catch_mode);

// The face renderer's last step: the face's `draw` block on a canvas over the widget's clip
// rectangle. An error in it is reported once for the face (until the face draws without error
// or gets another block), and the rest of the frame is painted.
void draw_face(int32_t x, int32_t y, gui::Widget* w, const gui::Rect& clip, uint32_t render_flags);

// A rich-text style list applied to the text's cells (one cell per character; ranges count
// characters). Answers false when the list is invalid: the error is raised outside catch mode,
// reported in it.
bool apply_text_styles(gui::CellList& cells, const Cell* styles, bool catch_mode);

// Makes the words the dialect compares (again: the unit tests start a new symbol table each).
void make_words();

// Connects the drawing to the face painter, `draw-image` and the rich-text kind.
void install();

}  // namespace zem::draw
