// The routines of system/view/platform that reach the terminal back end (registered under
// "platform/..."), and the back end's start.
#pragma once
#include "runtime/cell.hpp"

namespace zem::gui {

struct Widget;

// The widget of a face shown in `parent` (null: a window of the screen).
Widget* make_view(const Cell* face, Widget* parent);

// A face's `rate` as a timer interval in milliseconds: n per second, or a time; -1 for none.
// Anything else, and a rate of 0 or less, raises invalid-facet-type.
int32_t rate_interval(const Cell* rate);
// Replaces the widget's timer by the rate's.
void set_rate(Widget* w, const Cell* rate);

// Starts the back end (input sink, collector marker) and adds the routine entries (once).
void register_routines();

}  // namespace zem::gui
