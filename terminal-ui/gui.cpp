#include "terminal-ui/gui.hpp"

namespace zem::gui {

// No view is ever shown inline until the terminal back end exists, so there is nothing to
// erase or redraw around a write.
void erase_for_print() {}
void resume_after_print() {}

}  // namespace zem::gui
