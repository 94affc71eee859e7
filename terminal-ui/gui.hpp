// What the runtime's writers need from the terminal back end.
#pragma once

namespace zem::gui {

// Before any write of the runtime: a view drawn inline in the terminal is erased first.
void erase_for_print();
// After the write: the inline view is drawn again below the text.
void resume_after_print();

}  // namespace zem::gui
