// The widget kinds: what a face's type changes in its widget's callbacks.
#pragma once
#include <cstdint>

namespace zem::gui {

struct Widget;

// A base that marks where the terminal cursor shows (its `caret` option).
constexpr uint32_t W_BASE_CARET = 0x80000000u;

// A field's caret: characters from the text's head, cells from its start, and the text's cells.
struct EditRecord {
    int32_t caret_index, caret_column, total_columns;
};

// Sets up the widget's callbacks and kind data by its type (a window's are set elsewhere).
void make_kind(Widget* w);

}  // namespace zem::gui
