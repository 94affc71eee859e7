// The widget kinds: what a face's type changes in its widget's callbacks.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::gui {

struct Widget;

// A base that marks where the terminal cursor shows (its `caret` option).
constexpr uint32_t W_BASE_CARET = 0x80000000u;

// A field's caret: characters from the text's head, cells from its start, and the text's cells.
struct EditRecord {
    int32_t caret_index, caret_column, total_columns;
};

struct CellList;

// Sets up the widget's callbacks and kind data by its type (a window's are set elsewhere).
// The constructors of kinds with labels run their update once.
void make_kind(Widget* w);
void free_kind_data(Widget* w);

// A text-list's first visible item (0-based).
int32_t& list_first_item(Widget* w);
// A rich-text's cells, none before its first update with a style list.
const CellList* rich_text_cells(const Widget* w);

// Applies a rich text's style list to its cells (set by the drawing module; unset, the text keeps
// the face's background and no styles).
extern void (*apply_text_styles)(CellList* cells, const Cell* styles, const Cell* text);

}  // namespace zem::gui
