// The routines of system/view/platform that reach the terminal back end (registered under
// "platform/..."), and the back end's start.
#pragma once
#include "runtime/cell.hpp"

namespace zem::gui {

struct Widget;

// The widget of a face shown in `parent` (null: a window of the screen).
Widget* make_view(const Cell* face, Widget* parent);

// Starts the back end (input sink, collector marker) and adds the routine entries (once).
void register_routines();

}  // namespace zem::gui
