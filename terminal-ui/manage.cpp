/*
 * Carries changes of a face's facets over to its widget, takes down trees of faces, and answers
 * measures of text laid out in cells. The second value of a face's state block holds one bit per
 * changed facet: update_para sets one, and OS_update_view clears them all and applies those it
 * handles to the rectangle, flags, timer and focus. Widgets are found through face_handle, whose
 * null answer ends the work. Since updates and focus changes can destroy a widget, its handle is
 * checked again after them. The style functions at the end write into a rich text's cells by
 * character position.
 */
#include "terminal-ui/manage.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "runtime/fire.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "terminal-ui/event_loop.hpp"
#include "terminal-ui/kinds.hpp"
#include "terminal-ui/platform.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

namespace {

// font! facets by index.
constexpr int32_t FONT_STATE = 8, FONT_PARENT = 9;
// para! facets by index.
constexpr int32_t PARA_PARENT = 6;

struct FlagWord {
    const char* name;
    uint32_t bit;
};
constexpr FlagWord FLAG_WORDS[] = {
    {"all-over", 0x00000001u},  {"focusable", 0x00000002u}, {"tri-state", 0x00020000u},
    {"scrollable", 0x00040000u}, {"password", 0x00080000u}, {"no-sync", 0x00100000u},
    {"fullscreen", 0x00200000u}, {"popup", 0x01000000u},    {"modal", 0x02000000u},
    {"resize", 0x04000000u},     {"no-buttons", 0x08000000u}, {"no-max", 0x10000000u},
    {"no-min", 0x20000000u},     {"no-title", 0x40000000u}, {"no-border", 0x80000000u},
};

int32_t canonical_of(const char* name) { return symbol::make_canonical(name); }

bool is_word(const Cell* c, int32_t canonical) {
    return word::any_word_type(type_of(*c)) && symbol::resolve(int32_t(c->w2)) == canonical;
}

// The flag words' symbols, made before any flag is read (making one may move the values).
struct FlagSymbols {
    int32_t symbols[std::size(FLAG_WORDS)];
    FlagSymbols() {
        for (size_t i = 0; i < std::size(FLAG_WORDS); ++i) symbols[i] = canonical_of(FLAG_WORDS[i].name);
    }
    // An unknown word raises a script error instead of being ignored. The cell must be a word, as
    // its w2 is read as a symbol, and fire must not return, since no bit is answered after it.
    uint32_t bit(const Cell* c) const {
        const int32_t s = symbol::resolve(int32_t(c->w2));
        for (size_t i = 0; i < std::size(FLAG_WORDS); ++i)
            if (symbols[i] == s) return FLAG_WORDS[i].bit;
        fire(ErrorId::script_invalid_arg, c);
    }
};

bool is_flag_word(const Cell* c) { return type_of(*c) == TYPE_WORD || type_of(*c) == TYPE_LIT_WORD; }

// An object's facet by index, or none when the object is shorter.
Cell* object_facet(const Cell* object, int32_t n) {
    // The answer may be the shared none value, so callers must check the type, or compare the
    // address, before writing through it.
    if (type_of(*object) != TYPE_OBJECT || object::word_count(object) <= n) return &none_value;
    return object::value_at(object, n);
}

// Removes the face from the block of faces kept in a font's or para's `parent` facet, which is
// then left at its tail; answers true when the block ends up empty.
bool unlink_face(Cell* owner, int32_t parent_index, const Cell* face) {
    Cell* parent = object_facet(owner, parent_index);
    if (type_of(*parent) != TYPE_BLOCK) return false;
    // The index is put back to the head so that the search meets every face; it otherwise rests at
    // the tail, where the length would be 0.
    parent->w1 = 0;
    const int32_t n = block::zs_length_q(parent);
    for (int32_t i = 0; i < n; ++i) {
        const Cell* c = block::zs_abs_at(parent, uint32_t(i));
        // Two object cells are the same face when their w1 match; the cells themselves may be
        // different copies. Only the first match is removed.
        if (type_of(*c) == TYPE_OBJECT && c->w1 == face->w1) {
            series::cut_range(parent, uint32_t(i), 1);
            break;
        }
    }
    // The facet is fetched again after the cut instead of relying on the earlier pointer.
    parent = object_facet(owner, parent_index);
    parent->w1 = uint32_t(block::zs_length_q(parent));
    return parent->w1 == 0;
}

void release_font(Cell* font) {
    if (type_of(*font) == TYPE_OBJECT && object::word_count(font) > FONT_STATE)
        *object::value_at(font, FONT_STATE) = none_value;
}

void set_widget_rect_offset(Widget* w, const Cell* offset) {
    float x, y;
    if (!point_of(offset, x, y)) return;
    // The size is taken before x1 and y1 change, so the widget moves without resizing: columns 2
    // to 12 moved to 5 become 5 to 15.
    const float width = w->x2 - w->x1, height = w->y2 - w->y1;
    w->x1 = x;
    w->y1 = y;
    w->x2 = x + width;
    w->y2 = y + height;
}

// Walks a text as the rich-text metrics lay it: wrapped at the box width, line feeds starting
// new rows. `step` sees each character with the cell where it lands; answering false stops.
template <class Step>
void walk_text(const Cell* text, int32_t box, Step step) {
    const uint32_t end = string::length_from_start(text);
    int32_t column = 0, row = 0;
    for (uint32_t i = text->w1; i < end; ++i) {
        const uint32_t c = string::char_at(text, i);
        if (c == '\n') {
            // A line feed is shown to `step` with width 0 at the end of its own row, before the
            // row advances.
            if (!step(int32_t(i - text->w1), c, column, row, 0)) return;
            ++row;
            column = 0;
            continue;
        }
        const int32_t width = cell_width(c);
        // A character that would cross the edge starts the next row: in a box of 5, a two-cell
        // character at column 4 gives 6 > 5 and lands at column 0. The `column > 0` test keeps an
        // empty row from being skipped.
        if (column + width > box && column > 0) {
            ++row;
            column = 0;
        }
        if (width > box) return;  // it never fits: the walk ends
        if (!step(int32_t(i - text->w1), c, column, row, width)) return;
        column += width;
    }
}

}  // namespace

uint32_t get_flags(const Cell* flags_cell) {
    // The cell is rooted before the symbols are made, because making them may move the values.
    Rooted flags(*flags_cell);
    const FlagSymbols known;
    if (is_flag_word(flags.get())) return known.bit(flags.get());
    if (type_of(flags.value) != TYPE_BLOCK) return 0;
    uint32_t bits = 0;
    const int32_t n = block::zs_length_q(flags.get());
    for (int32_t i = 0; i < n; ++i) {
        const Cell* c = block::zs_abs_at(flags.get(), flags.value.w1 + uint32_t(i));
        // Values in the block that are not flag words are passed over; only unknown words raise an
        // error.
        if (is_flag_word(c)) bits |= known.bit(c);
    }
    return bits;
}

// The first part lands in the lowest byte, so 1.2.3 gives 0x030201. The top byte is kept only for
// tuples that do not have exactly three parts.
uint32_t tuple_to_rgb(const Cell* c) {
    const uint8_t* b = tuple::bytes(c);
    uint32_t rgba = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return tuple::length(c) == 3 ? rgba & 0xFFFFFF : rgba;
}

void pair_to_point(Cell* c) {
    if (type_of(*c) != TYPE_PAIR) return;
    // Both coordinates are read as arguments before the call, so the cell can be overwritten in
    // place.
    point::make_at_2d(c, float(pair::x(c)), float(pair::y(c)));
}

// On false, x and y are left untouched, so a caller must test the answer or set them beforehand.
bool point_of(const Cell* c, float& x, float& y) {
    if (type_of(*c) == TYPE_PAIR) {
        x = float(pair::x(c));
        y = float(pair::y(c));
        return true;
    }
    if (type_of(*c) == TYPE_POINT2D) {
        x = point::get(c, 0);
        y = point::get(c, 1);
        return true;
    }
    return false;
}

bool auto_sync() {
    const Cell* v = view_member("auto-sync?");
    // Only an explicit false switches syncing off; a missing member or a value of another type
    // counts as on.
    return !(type_of(*v) == TYPE_LOGIC && v->w1 == 0);
}

void set_auto_sync(bool on) {
    Cell* v = view_member("auto-sync?");
    // Without the member, view_member gives the shared none value, which must not be overwritten.
    if (v != &none_value) *v = on ? true_value : false_value;
}

void OS_update_view(const Cell* face_cell) {
    Rooted face(*face_cell);
    Cell* state = object_facet(face.get(), FACET_STATE);
    if (type_of(*state) != TYPE_BLOCK || block::zs_length_q(state) < 2) return;
    Widget* w = face_handle(face.get());
    Cell* bits_cell = block::zs_abs_at(state, state->w1 + 1);
    const uint32_t bits = type_of(*bits_cell) == TYPE_INTEGER ? uint32_t(integer::get(bits_cell)) : 0;
    // Cleared before the changes are applied, so a facet changed by code run from here can mark
    // its bit again without being wiped afterwards. This happens even when the face has no widget.
    if (type_of(*bits_cell) == TYPE_INTEGER) integer::make_at(bits_cell, 0);
    if (!w) return;
    const uint32_t handle = w->handle;
    const bool window = w->type == symbol::make_canonical("window");
    auto bit = [&](Facet f) { return (bits & (1u << f)) != 0; };
    if (bit(FACET_RATE)) {
        // The old timer goes first, so a new rate replaces it instead of adding a second one.
        remove_timer(w);
        set_rate(w, object_facet(face.get(), FACET_RATE));
    }
    // The offset is applied before the size, as the far edges are computed from x1 and y1: offset
    // 4 with width 20 must give x2 = 24.
    if (bit(FACET_OFFSET)) set_widget_rect_offset(w, object_facet(face.get(), FACET_OFFSET));
    if (bit(FACET_SIZE)) {
        float width, height;
        if (point_of(object_facet(face.get(), FACET_SIZE), width, height)) {
            w->x2 = w->x1 + width;
            w->y2 = w->y1 + height;
        }
        if (window) {
            // The window's record holds its own copy of the rectangle, which has to follow the
            // widget's. Only the active window resizes the screen.
            if (WindowRecord* record = record_of(w)) {
                record->x1 = w->x1, record->y1 = w->y1, record->x2 = w->x2, record->y2 = w->y2;
                if (record == active_window) fit_screen(int32_t(w->x2 - w->x1), int32_t(w->y2 - w->y1));
            }
        }
    }
    if (bit(FACET_SELECTED) && window) {
        // A window's selected facet names the face to focus, and none gives the focus to the
        // window itself. The cell is copied because set_focus may change the facet.
        const Cell selected = *object_facet(face.get(), FACET_SELECTED);
        if (Widget* target = face_handle(&selected)) set_focus(target, nullptr);
        else if (type_of(selected) == TYPE_NONE) set_focus(w, nullptr);
        // The widget must still exist and still belong to this face; if either fails, the
        // remaining bits are dropped.
        if (widget_of(handle) != w || face_handle(face.get()) != w) return;
    }
    if (bit(FACET_ENABLED)) {
        const Cell* e = object_facet(face.get(), FACET_ENABLED);
        // Only a logic true enables the widget; none or any other value disables it.
        if (type_of(*e) == TYPE_LOGIC && e->w1) w->flags &= ~W_DISABLED;
        else w->flags |= W_DISABLED;
    }
    if (bit(FACET_VISIBLE)) {
        const Cell* v = object_facet(face.get(), FACET_VISIBLE);
        if (type_of(*v) == TYPE_LOGIC && v->w1) {
            // Tested before the flag is cleared below, so a window is raised only when it goes
            // from hidden to shown.
            if (window && (w->flags & W_HIDDEN)) raise_window(record_of(w));
            w->flags &= ~W_HIDDEN;
        } else {
            w->flags |= W_HIDDEN;
        }
    }
    if (bit(FACET_FLAGS)) {
        const uint32_t flags = get_flags(object_facet(face.get(), FACET_FLAGS));
        // Only these two flags follow a later change of the facet; the others are read, and so
        // checked for unknown words, but do not alter the widget here.
        w->flags = (w->flags & ~(W_ALL_OVER | W_PASSWORD)) | ((flags & FACE_ALL_OVER) ? W_ALL_OVER : 0) |
                   ((flags & FACE_PASSWORD) ? W_PASSWORD : 0);
    }
    if (bit(FACET_IMAGE)) image_to_cells(w, object_facet(face.get(), FACET_IMAGE));
    {
        // The kinds' label builders change facets: that must not show the face again meanwhile.
        struct Unsynced {
            // This initializer runs before the constructor's body, so it records the setting as it
            // was; the destructor puts that back rather than simply turning syncing on.
            bool was = auto_sync();
            Unsynced() { set_auto_sync(false); }
            ~Unsynced() { set_auto_sync(was); }
        } unsynced;
        w->update(w);
    }
    if (widget_of(handle) != w) return;
    mark_redraw(w);
    // Hiding the active window hands the screen to another one, and the redraw then starts from
    // the newly focused widget.
    if (bit(FACET_VISIBLE) && window && (w->flags & W_HIDDEN) && record_of(w) == active_window) {
        activate_top_window();
        mark_redraw(focused_widget);
    }
}

// Only changes inside the data series get special treatment; for any other facet word the whole
// view is updated. Removals from a text-list adjust its scroll position and selection without a
// view update.
void OS_update_facet(const Cell* face_cell, const Cell* word, const Cell* action, int32_t index, int32_t part) {
    Rooted face(*face_cell);
    const int32_t data = symbol::make_canonical("data"), text_list = symbol::make_canonical("text-list");
    const int32_t drop_list = symbol::make_canonical("drop-list"), drop_down = symbol::make_canonical("drop-down");
    const int32_t removed[] = {symbol::make_canonical("remove"), symbol::make_canonical("clear"),
                               symbol::make_canonical("take")};
    if (!is_word(word, data)) {
        OS_update_view(face.get());
        return;
    }
    Widget* w = face_handle(face.get());
    if (!w) return;
    const Cell* list = object_facet(face.get(), FACET_DATA);
    const bool removing = std::any_of(std::begin(removed), std::end(removed), [&](int32_t a) { return is_word(action, a); });
    if (w->type == text_list && removing && type_of(*list) == TYPE_BLOCK) {
        const int32_t length = block::zs_length_q(list);
        // `index` counts from the series' start, so the facet's own position is taken off: with
        // the facet at 2, index 5 is item 3. A first visible item of 4 then moves back to 3.
        const int32_t i = std::max(0, index - int32_t(list->w1));
        int32_t& first = list_first_item(w);
        if (first > i) first = i;
        if (i == 0 && part >= length) first = 0;
        Cell* selected = object_facet(face.get(), FACET_SELECTED);
        // The selection may not point past the items that remain: removing 2 of 5 limits it to 3,
        // and removing all of them limits it to 0.
        if (type_of(*selected) == TYPE_INTEGER && integer::get(selected) > std::max(0, length - part))
            integer::make_at(selected, std::max(0, length - part));
        return;
    }
    if ((w->type == drop_list || w->type == drop_down) && part == 0) return;
    OS_update_view(face.get());
}

// Detaches the face from its timer, font and para, then takes down its children, and frees its own
// widget last. A face without a widget ends the recursion, so its pane is not visited.
void destroy_face_tree(const Cell* face_cell) {
    Rooted face(*face_cell);
    Widget* w = face_handle(face.get());
    if (!w) return;
    if (type_of(*object_facet(face.get(), FACET_RATE)) != TYPE_NONE) remove_timer(w);
    if (Cell* font = object_facet(face.get(), FACET_FONT); type_of(*font) == TYPE_OBJECT) {
        Rooted kept(*font);
        // The font's state is dropped only when the last face using it has been unlinked; a para
        // has no such state to drop.
        if (unlink_face(kept.get(), FONT_PARENT, face.get())) release_font(kept.get());
    }
    if (Cell* para = object_facet(face.get(), FACET_PARA); type_of(*para) == TYPE_OBJECT) {
        Rooted kept(*para);
        unlink_face(kept.get(), PARA_PARENT, face.get());
    }
    // The pane's faces, taken at once: a freed child must not be met again.
    std::vector<Cell> children;
    if (const Cell* pane = object_facet(face.get(), FACET_PANE); type_of(*pane) == TYPE_BLOCK) {
        const int32_t n = block::zs_length_q(pane);
        for (int32_t i = 0; i < n; ++i) children.push_back(*block::zs_abs_at(pane, pane->w1 + uint32_t(i)));
    }
    // The copies are put on the stack while the recursion runs. Each nested call sets stack::top
    // back to where it found it, so the bound of the loop below stays right.
    Cell* kept = stack::top;
    for (const Cell& c : children) stack::push(&c);
    for (Cell* c = kept; c < stack::top; ++c) destroy_face_tree(c);
    stack::top = kept;
    // Looked up afresh instead of reusing w after the recursion, so a widget that has gone
    // meanwhile is not freed twice.
    if (Widget* still = face_handle(face.get())) {
        *object_facet(face.get(), FACET_STATE) = none_value;
        free_widget(still);
    }
}

void OS_destroy_view(const Cell* face, bool empty) {
    destroy_face_tree(face);
    // A quit message is posted only while an event loop is running to receive it.
    if (empty && loop_depth > 0) post_quit_msg();
    if (window_count() > 0) mark_redraw(focused_widget);
}

void update_font(Cell* font, int32_t index) {
    // A change to any other facet of the font keeps its state.
    if (index == 0 || index == 1 || index == 2 || index == 4 || index == 6) release_font(font);
}

// Only marks the facet as changed; nothing is drawn until OS_update_view reads the bits. A face
// without a complete state block is ignored.
void update_para(Cell* face, int32_t) {
    Cell* state = object_facet(face, FACET_STATE);
    if (type_of(*state) != TYPE_BLOCK || block::zs_length_q(state) < 2) return;
    Cell* bits = block::zs_abs_at(state, state->w1 + 1);
    if (type_of(*bits) == TYPE_INTEGER) integer::make_at(bits, int32_t(uint32_t(integer::get(bits)) | (1u << FACET_PARA)));
}

void get_text_size(const Cell* text, int32_t& width, int32_t& lines) {
    std::vector<uint32_t> chars;
    const uint32_t end = string::length_from_start(text);
    for (uint32_t i = text->w1; i < end; ++i) chars.push_back(string::char_at(text, i));
    // A box width of 0 asks for no wrapping, so only the text itself decides the number of lines.
    text_size(chars.data(), int32_t(chars.size()), 0, width, lines);
}

Cell* text_box_metrics(const Cell* face, const Cell* argument, int32_t metric) {
    const Cell text = *object_facet(face, FACET_TEXT);
    float bw, bh;
    // Without a usable size the box is INT_MAX wide, so walk_text breaks rows only at line feeds.
    const int32_t box = point_of(object_facet(face, FACET_SIZE), bw, bh) ? int32_t(bw) : INT_MAX;
    switch (metric) {
        case 0:
        case 6: {
            // Positions come in counted from 1, while the walk counts from 0; an argument that is
            // no integer means the first character.
            const int32_t wanted = type_of(*argument) == TYPE_INTEGER ? integer::get(argument) - 1 : 0;
            int32_t column = 0, row = 0, width = 0;
            bool found = false;
            walk_text(&text, box, [&](int32_t i, uint32_t, int32_t c, int32_t r, int32_t w) {
                column = c, row = r, width = w;
                if (i < wanted) {
                    // Stepping past each earlier character leaves a usable answer if the text ends
                    // first: position 3 in "ab" gives column 2, row 0.
                    column += w;  // past the end of the text: after its last character
                    return true;
                }
                found = true;
                return false;
            });
            // Metric 6 gives the lower right corner of the character's cell, metric 0 its upper
            // left. For position 2 in "ab" these are 2x1 and 1x0.
            if (metric == 6) return found ? point::push_2d(float(column + width), float(row + 1))
                                          : point::push_2d(float(column), float(row + 1));
            return point::push_2d(float(column), float(row));
        }
        case 1:
        case 5: {
            float px = 0, py = 0;
            point_of(argument, px, py);
            const int32_t x = int32_t(px), y = int32_t(py);
            // Counts from 1 the characters passed before the one at or after the point: in "abc",
            // column 1 of row 0 stops at "b" with 2.
            int32_t count = 1;
            bool ended = true;
            walk_text(&text, box, [&](int32_t, uint32_t c, int32_t column, int32_t row, int32_t) {
                if (row > y || (row == y && column >= x)) {
                    ended = false;
                    return false;
                }
                ++count;
                if (row == y && c == '\n') {
                    ended = false;
                    return false;
                }
                return true;
            });
            // When the walk ends without reaching the point, count is one past the last character.
            // For a point far right of "ab", metric 1 answers 3 and metric 5 answers 2.
            return integer::push(metric == 5 && ended ? count - 1 : count);
        }
        case 2:
            return float_::push(1.0);
        default: {
            std::vector<uint32_t> chars;
            const uint32_t end = string::length_from_start(&text);
            for (uint32_t i = text.w1; i < end; ++i) chars.push_back(string::char_at(&text, i));
            int32_t width = 0, lines = 0;
            // INT_MAX is turned back into 0, the value text_size takes for a text that is not
            // wrapped.
            text_size(chars.data(), int32_t(chars.size()), box == INT_MAX ? 0 : box, width, lines);
            if (metric == 3) return point::push_2d(float(width), float(lines));
            return integer::push(lines);
        }
    }
}

int32_t adjust_utf16_length(const Cell* text, int32_t start, int32_t length, int32_t direction) {
    // Characters above 0xFFFF take two UTF-16 units and are found only in strings with 4-byte
    // units, so other strings need no correction.
    if (string::unit_of_value(text) != 4) return length;
    const int32_t end = int32_t(string::length_from_start(text));
    int32_t result = length;
    // The bound moves with the result. With direction -1, a length of 3 units over one such
    // character followed by "a" drops to 2 characters, and the loop stops there.
    for (int32_t i = start; i < start + result && i < end; ++i)
        if (string::char_at(text, uint32_t(i)) > 0xFFFF) result += direction;
    return result;
}

namespace {

template <class F>
void style_range(CellList* list, int32_t start, int32_t length, F f) {
    // A missing list or a negative start changes nothing, and a range past the end is cut: with 10
    // cells, start 8 and length 5 touch cells 8 and 9.
    if (!list || start < 0) return;
    const int32_t end = std::min(int32_t(list->cells.size()), start + std::max(0, length));
    for (int32_t i = start; i < end; ++i) f(list->cells[size_t(i)]);
}

}  // namespace

void style_cells_color(CellList* cells, int32_t start, int32_t length, uint32_t rgba) {
    const uint32_t colour = rgb_to_palette(rgba);
    style_range(cells, start, length, [&](ScreenCell& c) { c.foreground = colour; });
}
void style_cells_backdrop(CellList* cells, int32_t start, int32_t length, uint32_t rgba) {
    const uint32_t colour = rgb_to_palette(rgba);
    style_range(cells, start, length, [&](ScreenCell& c) { c.background = colour; });
}
void style_cells_bold(CellList* cells, int32_t start, int32_t length) {
    // Flags are added to those already set, so bold, italic, underline and strike can overlap on
    // one cell; a colour, in contrast, replaces the earlier one.
    style_range(cells, start, length, [](ScreenCell& c) { c.flags |= CELL_BOLD; });
}
void style_cells_italic(CellList* cells, int32_t start, int32_t length) {
    style_range(cells, start, length, [](ScreenCell& c) { c.flags |= CELL_ITALIC; });
}
void style_cells_underline(CellList* cells, int32_t start, int32_t length) {
    style_range(cells, start, length, [](ScreenCell& c) { c.flags |= CELL_UNDERLINE; });
}
void style_cells_strike(CellList* cells, int32_t start, int32_t length) {
    style_range(cells, start, length, [](ScreenCell& c) { c.flags |= CELL_STRIKE; });
}
int32_t style_cells_border(CellList*, int32_t, int32_t) { return 0; }

}  // namespace zem::gui
