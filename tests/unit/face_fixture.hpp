// Hand-made faces for the terminal back end's tests: the facets in template order, a face's
// box and flags, and showing it as a widget the way the view engine does.
#pragma once
#include "datatypes/block.hpp"
#include "datatypes/handle.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/stack.hpp"
#include "terminal-ui/platform.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::test {

inline constexpr const char* FACETS[] = {"type",     "offset", "size",    "text",  "image",  "color",
                                         "menu",     "data",   "enabled?", "visible?", "selected", "flags",
                                         "options",  "parent", "pane",    "state", "rate",   "edge",
                                         "para",     "font",   "actors",  "extra", "draw"};

inline Cell face_word(const char* name) { return Cell{TYPE_WORD, 0, uint32_t(symbol::make(name)), word::NO_INDEX}; }

// The face gets its type, offset, size, flags (a word or none), an empty pane, and is shown and enabled.
inline void place_face(Cell* f, const char* type, int x, int y, int w, int h, const char* flag) {
    Cell t = face_word(type);
    object::set_named(f, "type", &t);
    const Cell offset{TYPE_PAIR, 0, uint32_t(x), uint32_t(y)}, size{TYPE_PAIR, 0, uint32_t(w), uint32_t(h)};
    object::set_named(f, "offset", &offset);
    object::set_named(f, "size", &size);
    object::set_named(f, "enabled?", &true_value);
    object::set_named(f, "visible?", &true_value);
    if (flag) {
        Cell fl = face_word(flag);
        object::set_named(f, "flags", &fl);
    }
    block::push_only(4);
    object::set_named(f, "pane", stack::top - 1);
    --stack::top;
}

// Shows the face in the parent's pane: the widget, the state block holding its handle, the pane entry.
inline gui::Widget* show_face(Cell* f, gui::Widget* parent) {
    if (parent) block::append_copy(gui::widget_facet(parent, gui::FACET_PANE), f);
    gui::Widget* w = gui::make_view(f, parent);
    Cell* state = block::push_only(4);
    handle::push(int32_t(w->handle), handle::KIND_WINDOW);
    block::append_copy(state, stack::top - 1);
    object::set_named(f, "state", state);
    stack::top = state;
    return w;
}

}  // namespace zem::test
