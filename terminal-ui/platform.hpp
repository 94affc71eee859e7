// The routines of system/view/platform that reach the terminal back end (registered under
// "platform/..."), and the back end's start.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::gui {

struct Widget;

// The widget of a face shown in `parent` (null: a window of the screen); null when its kind's
// first update destroyed it. An unknown flag word or a bad rate is refused before anything is
// made. A pair! offset becomes a point2D! in the face, and a window's offset 0x0.
Widget* make_view(const Cell* face, Widget* parent);

// Calls the view engine's TUI-helpers function `name` with `count` arguments; false when there is
// no such function (its answer otherwise goes to `result`).
bool call_tui_helper(const char* name, const Cell* args, int32_t count, Cell* result);

// Runs DRAW commands on an image (set by the drawing module; unset, nothing is drawn).
extern void (*draw_on_image)(Cell* image, Cell* commands);

// A face's `rate` as a timer interval in milliseconds: n per second, or a time; -1 for none.
// Anything else, and a rate of 0 or less, raises invalid-facet-type.
int32_t rate_interval(const Cell* rate);
// Replaces the widget's timer by the rate's.
void set_rate(Widget* w, const Cell* rate);

// Starts the back end (input sink, collector marker) and adds the routine entries (once).
void register_routines();

}  // namespace zem::gui
