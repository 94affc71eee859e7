/*
 * Installs, by a widget's type, the callbacks that draw it, refresh it and answer its events,
 * along with the private record some kinds keep in kind_data. Content is read from the face's
 * facets at each call, while carets, scroll positions and styled cells live in that record. Event
 * handlers change the record or a facet, mark a redraw and may send further events; an answer of 2
 * means the widget may be gone and must not be touched. Updates can run helper functions that
 * destroy the widget, so the list and toggle handlers compare widget_of(handle) with their pointer
 * before going on.
 */
#include "terminal-ui/kinds.hpp"

#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/map.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "runtime/heap.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "terminal-ui/event_loop.hpp"
#include "terminal-ui/platform.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

namespace {

constexpr int32_t EVENT_CLICK = 9, EVENT_KEY = 13, EVENT_FOCUS = 17, EVENT_SELECT = 25, EVENT_CHANGE = 26;
// Arrow keys are negative, so the `key >= 32` test that accepts typed characters in a field never
// takes them for text.
constexpr int32_t KEY_UP = -20, KEY_DOWN = -21, KEY_RIGHT = -22, KEY_LEFT = -23;

// The type is tested first because w2 is read as a symbol only for words. The symbol is resolved
// before comparing, so spellings that resolve to the same canonical symbol match.
bool is_word(const Cell* c, int32_t canonical) {
    return word::any_word_type(type_of(*c)) && symbol::resolve(int32_t(c->w2)) == canonical;
}


// The characters of the face's text from its head (none when it is no string).
std::vector<uint32_t>& text_chars(Widget* w) {
    // One buffer serves every call, so the returned reference holds these characters only until
    // the next call; callers measure or draw with it at once.
    static std::vector<uint32_t> chars;
    chars.clear();
    const Cell* text = widget_facet(w, FACET_TEXT);
    if (series::any_string(type_of(*text))) {
        // This is an index counted from the start of the series, not from the head w1, which is
        // why the loop below runs from w1 up to it.
        const uint32_t end = string::length_from_start(text);
        for (uint32_t i = text->w1; i < end; ++i) chars.push_back(string::char_at(text, i));
    }
    return chars;
}

// --- Base: the `caret` option names the face whose focus shows the cursor here.

void run_caret_option(int32_t x, int32_t y, Widget* w) {
    const int32_t caret = symbol::make_canonical("caret");
    const Cell* options = widget_facet(w, FACET_OPTIONS);
    if (type_of(*options) != TYPE_BLOCK) return;
    const int32_t n = block::zs_length_q(options);
    // The options are read as key and value pairs, so a block of odd length is ignored as a whole.
    if (n % 2) return;
    for (int32_t i = 0; i < n; i += 2) {
        options = widget_facet(w, FACET_OPTIONS);
        const Cell* key = block::zs_abs_at(options, options->w1 + uint32_t(i));
        if (!is_word(key, caret)) continue;
        // Set even when the value names no widget: from then on render_base comes here instead of
        // drawing the base's text.
        w->flags |= W_BASE_CARET;
        const Cell value = *block::zs_abs_at(options, options->w1 + uint32_t(i) + 1);
        if (Widget* target = face_handle(&value)) {
            target->flags |= W_CARET;
            // Only the focused target moves the terminal caret, so several bases can each name a
            // face without fighting over the position.
            if (has_focus(target)) {
                caret_column = x;
                caret_row = y;
            }
        }
    }
}

void render_base(int32_t x, int32_t y, Widget* w) {
    if (w->flags & W_BASE_CARET) run_caret_option(x, y, w);
    else draw_widget_text(x, y, w, RENDER_ESCAPES);
}

// --- Field: one row of editable text with the caret.

void render_field(int32_t x, int32_t y, Widget* w) {
    // A field is one row high whatever its size facet gave; the rectangle is cut back on each
    // draw.
    w->y2 = w->y1 + 1;
    draw_widget_text(x, y, w, RENDER_ESCAPES | ((w->flags & W_PASSWORD) ? CELL_MASKED : 0));
    if (has_focus(w)) {
        caret_column = x + static_cast<EditRecord*>(w->kind_data)->caret_column;
        caret_row = y;
    }
}

// Keeps three numbers in step with the text: the caret's character index, its column in cells, and
// the width of the text in cells. Each edit must change all that it affects, since nothing here
// measures the text again after a key.
int32_t field_event(int32_t type, EventRecord* record) {
    Widget* w = record->widget;
    auto* edit = static_cast<EditRecord*>(w->kind_data);
    // Both branches below read the facet as a string, so any other value is first replaced by a
    // new empty one, whatever the event type.
    if (type_of(*widget_facet(w, FACET_TEXT)) != TYPE_STRING) {
        Cell fresh{};
        string::make_at(&fresh, 10);
        *widget_facet(w, FACET_TEXT) = fresh;
    }
    if (type == EVENT_CLICK) {
        const std::vector<uint32_t>& chars = text_chars(w);
        int32_t count = 0;
        // The characters that text_extent counts up to the clicked column give the caret index,
        // and their width gives its column, so the two agree over wide characters too.
        edit->caret_column = text_extent(chars.data(), int32_t(chars.size()), int32_t(record->x), &count, nullptr);
        edit->caret_index = count;
        mark_redraw(w);
        return 0;
    }
    const int32_t key = record->key;
    if (type != EVENT_KEY || key == 0 || key == 9 || key == 13) return 0;
    // The same series as the facet's, where the collector keeps it up to date.
    Cell* text = stack::push(widget_facet(w, FACET_TEXT));
    // Takes the pushed cell off the stack on every way out, including the early returns for a full
    // field and an unused key.
    struct Pop {
        Cell* at;
        ~Pop() { stack::top = at; }
    } pop{text};
    const int32_t length = int32_t(string::length_from_start(text) - text->w1);
    if (key == 8 || key == 127) {
        if (edit->caret_index > 0) {
            --edit->caret_index;
            const uint32_t index = text->w1 + uint32_t(edit->caret_index);
            // The width must be read before the character is removed. With index 3 and column 4
            // after a two-cell character, the caret goes to index 2 and column 2, and the total
            // also drops by 2.
            const int32_t width = cell_width(string::char_at(text, index));
            edit->caret_column -= width;
            edit->total_columns -= width;
            string::remove_char(text, index);
        }
    } else if (key == 2 || key == KEY_LEFT) {
        if (edit->caret_index > 0) {
            --edit->caret_index;
            edit->caret_column -= cell_width(string::char_at(text, text->w1 + uint32_t(edit->caret_index)));
        }
    } else if (key == 6 || key == KEY_RIGHT) {
        if (edit->caret_index < length) {
            edit->caret_column += cell_width(string::char_at(text, text->w1 + uint32_t(edit->caret_index)));
            ++edit->caret_index;
        }
    } else if (key >= 32) {
        const int32_t width = cell_width(uint32_t(key));
        // The text may fill the field but not pass it, as there is no scrolling. In a field 10
        // cells wide holding 9, a one-cell character passes (9 < 9 is false) and a two-cell one is
        // refused (8 < 9).
        if (int32_t(w->x2 - w->x1) - width < edit->total_columns) return 0;
        if (length == 0) string::append_char(text, uint32_t(key));
        else string::insert_char(text, text->w1 + uint32_t(edit->caret_index), uint32_t(key));
        ++edit->caret_index;
        edit->caret_column += width;
        edit->total_columns += width;
    } else {
        return 0;
    }
    mark_redraw(w);
    return 0;
}

void make_field(Widget* w) {
    w->flags |= W_CARET;
    // An earlier record is freed first, so running this again on the same field does not leak it.
    if (w->kind_data) runtime::free(w->kind_data);
    auto* edit = static_cast<EditRecord*>(runtime::alloc_zeroed(sizeof(EditRecord)));
    w->kind_data = edit;
    w->render = render_field;
    w->event = field_event;
    if (type_of(*widget_facet(w, FACET_TEXT)) == TYPE_STRING) {
        const std::vector<uint32_t>& chars = text_chars(w);
        int32_t count = 0;
        // The caret starts after the last character that fits the field's width, and the record's
        // columns come from that same measure.
        const int32_t width = text_extent(chars.data(), int32_t(chars.size()), int32_t(w->x2 - w->x1), &count, nullptr);
        edit->caret_index = count;
        edit->caret_column = edit->total_columns = width;
    }
}

// --- Button: reverse video while focused; space clicks it.

void render_button(int32_t x, int32_t y, Widget* w) {
    draw_widget_text(x, y, w, RENDER_ESCAPES | (has_focus(w) ? CELL_REVERSE : 0));
}

int32_t button_event(int32_t type, EventRecord* record) {
    if (type != EVENT_KEY) return 0;
    Widget* w = record->widget;
    // Space is turned into a click event. When that answers 2 the button is left at once, without
    // the redraw mark below, which would touch the widget.
    if (record->key == ' ' && send_mouse_event(EVENT_CLICK, w, 0, 0, 0) == 2) return 2;
    if (record->key != 0) mark_redraw(w);
    return 0;
}

// --- Group-box: a frame over the widget's rectangle with the text as its title.

void render_group_box(int32_t x, int32_t y, Widget* w) {
    // The symbols are made before any facet pointer is taken, as making one may move the values
    // such a pointer refers to.
    const int32_t corners = symbol::make_canonical("border-corners"), colour = symbol::make_canonical("border-color");
    const int32_t round = symbol::make_canonical("round"), colour_word = symbol::make_canonical("color");
    // Draws the widget without its text first; the frame and then the title are written over the
    // result.
    draw_widget_text(x, y, w, RENDER_NO_TEXT);
    bool rounded = false;
    uint32_t frame_colour = 0;
    bool coloured = false;
    const Cell* options = widget_facet(w, FACET_OPTIONS);
    if (type_of(*options) == TYPE_BLOCK) {
        const int32_t n = block::zs_length_q(options);
        // Moves one cell at a time, so a key is found at any position, and a later match overrides
        // an earlier one. The bound `i + 1 < n` keeps `key + 1` inside the block.
        for (int32_t i = 0; i + 1 < n; ++i) {
            const Cell* key = block::zs_abs_at(options, options->w1 + uint32_t(i));
            const Cell* value = key + 1;
            if (is_word(key, corners)) rounded = is_word(value, round);
            else if (is_word(key, colour) && type_of(*value) == TYPE_TUPLE) {
                frame_colour = tuple_colour(value);
                coloured = true;
            }
        }
    }
    const Rect clip = clip_rect(x, y, w);
    // The last column and row of the whole rectangle, not of the clip, so a box that is cut off
    // shows no false edge. With x = 2 and a width of 10, right is 11; if the clip ends at column
    // 8, no right edge is drawn.
    const int32_t right = x + int32_t(w->x2 - w->x1) - 1, bottom = y + int32_t(w->y2 - w->y1) - 1;
    for (int32_t r = clip.y1; r < clip.y2; ++r)
        for (int32_t c = clip.x1; c < clip.x2; ++c) {
            const bool top = r == y, low = r == bottom, left = c == x, end = c == right;
            uint32_t cp = 0;
            // Corners are tested before edges because a corner cell also satisfies the edge tests.
            if (top && left) cp = rounded ? 0x256D : 0x250C;
            else if (top && end) cp = rounded ? 0x256E : 0x2510;
            else if (low && left) cp = rounded ? 0x2570 : 0x2514;
            else if (low && end) cp = rounded ? 0x256F : 0x2518;
            else if (left || end) cp = 0x2502;
            else if (top || low) cp = 0x2500;
            // Inner cells keep what the first draw put there.
            if (!cp) continue;
            ScreenCell& cell = screen[r * screen_width + c];
            cell.code_point = cp;
            if (coloured) cell.foreground = frame_colour;
        }
    const Cell* text = widget_facet(w, FACET_TEXT);
    if (type_of(*text) != TYPE_STRING) return;
    TextStyle style{};
    style.render_flags = RENDER_ESCAPES;
    if (const Cell* font = widget_facet(w, FACET_FONT); type_of(*font) == TYPE_OBJECT) {
        const int32_t n = object::word_count(font);
        // Once there is a font object, this is the title's colour unless a colour tuple is found
        // in it; without a font the style's zero value stays.
        style.foreground = rgb_to_palette(0);
        for (int32_t i = 0; i < n; ++i)
            if (is_word(object::word_at(font, i), colour_word) && type_of(*object::value_at(font, i)) == TYPE_TUPLE)
                style.foreground = tuple_colour(object::value_at(font, i));
    }
    const std::vector<uint32_t>& chars = text_chars(w);
    // The title starts one cell right of the corner on the top row, so it must be drawn after the
    // frame to replace part of the line.
    draw_text_cells(chars.data(), int32_t(chars.size()), x + 1, y, clip, style);
}

// --- Kinds whose labels the view engine builds (TUI-helpers).

// Calls TUI-helpers' function `name` with the widget's face; its answer goes to `result`.
// Answers false when there is no such function (a back end without the view engine) or when the
// call destroyed the widget.
bool call_helper(const char* name, Widget* w, Cell* result = nullptr) {
    // Handle and face are copied before the call, since w may be freed by it and must not be read
    // afterwards. `result` can be filled even when the answer is false, so callers must test the
    // answer first.
    const uint32_t handle = w->handle;
    const Cell face = w->face;
    Cell out{};
    if (!call_tui_helper(name, &face, 1, &out)) return false;
    if (result) *result = out;
    return widget_of(handle) == w;
}

// The number of items of a list's data.
int32_t item_count(const Cell* data) {
    if (type_of(*data) == TYPE_BLOCK || type_of(*data) == TYPE_HASH) return block::zs_length_q(data);
    if (type_of(*data) == TYPE_MAP) return map::count(data);
    return 0;
}

void render_plain(int32_t x, int32_t y, Widget* w) { draw_widget_text(x, y, w, 0); }

void update_progress(Widget* w) { call_helper("make-progress-ui", w); }

struct ListRecord {
    int32_t first;  // the first visible item, 0-based
};

// The widget keeps a copy of the data cell it last showed. Another series or another position in
// it scrolls back to the top, while changes made inside the same series keep the scroll position.
void update_text_list(Widget* w) {
    int32_t& first = list_first_item(w);
    const Cell* data = widget_facet(w, FACET_DATA);
    if (type_of(*data) != type_of(w->value) || data->w1 != w->value.w1 || data->w2 != w->value.w2) {
        w->value = *data;
        first = 0;
    }
    // The list may have shrunk in place: with first at 5 and only 5 items left, nothing would be
    // visible, so it starts again at 0.
    if ((type_of(*data) == TYPE_BLOCK || type_of(*data) == TYPE_HASH) && first >= block::zs_length_q(data)) first = 0;
    call_helper("make-text-list-ui", w);
}

// Works out the wanted item, then sends EVENT_SELECT before the facet changes. Only if the
// handlers leave the facet alone is the item stored and the view updated, with EVENT_CHANGE last.
int32_t text_list_event(int32_t type, EventRecord* record) {
    Widget* w = record->widget;
    const uint32_t handle = w->handle;
    int32_t& first = list_first_item(w);
    Cell* selected = widget_facet(w, FACET_SELECTED);
    // Selected items count from 1 and 0 stands for none, whereas `first` counts from 0; the
    // formulas below convert between the two.
    const int32_t old = type_of(*selected) == TYPE_INTEGER ? integer::get(selected) : 0;
    int32_t sel = old;
    if (type == EVENT_KEY) {
        const int32_t count = item_count(widget_facet(w, FACET_DATA)), height = int32_t(w->y2 - w->y1);
        if (record->key == KEY_UP) {
            if (sel > 1) --sel;
            // Scrolls up when the item lies above the view: with first at 3, moving from item 4 to
            // 3 gives 2 < 3, so first becomes 2.
            if (sel - 1 < first && first > 0) --first;
        } else if (record->key == KEY_DOWN) {
            if (sel < count) ++sel;
            // Scrolls down when the item lies below the view: with a height of 5 and first at 0,
            // item 6 gives 1 > 0, so first becomes 1 and items 2 to 6 show.
            if (sel - height > first) ++first;
        } else {
            return 0;
        }
    } else if (type == EVENT_FOCUS) {
        // Focus only refreshes the view; `sel` still equals `old`, so no event is sent.
        w->update(w);
        if (widget_of(handle) != w) return 2;
        mark_redraw(w);
    } else if (type == EVENT_CLICK) {
        // With first at 3, a click on row 2 gives item 3 + 2 + 1 = 6.
        sel = first + int32_t(record->y) + 1;
        if (type_of(*selected) != TYPE_INTEGER) {
            Cell zero{};
            integer::make_at(&zero, old);
            *selected = zero;
        }
    } else {
        return 0;
    }
    if (sel == old) return 0;
    const Cell before = *widget_facet(w, FACET_SELECTED);
    const int32_t answer = send_data_event(EVENT_SELECT, w, sel);
    if (answer == 2 || widget_of(handle) != w) return 2;
    selected = widget_facet(w, FACET_SELECTED);
    // A handler that set the selection itself wins: its value is kept and no change event follows.
    if (type_of(*selected) != type_of(before) || selected->w2 != before.w2) return 0;
    Cell now{};
    integer::make_at(&now, sel);
    *selected = now;
    w->update(w);
    if (widget_of(handle) != w) return 2;
    mark_redraw(w);
    // Any nonzero answer to the select event holds back the change event.
    if (answer == 0 && send_data_event(EVENT_CHANGE, w, sel) == 2) return 2;
    return 0;
}

// Check and radio: only the label (mark and text) shows, in reverse video while focused.
void update_check(Widget* w) {
    // The label's string is kept as the widget's ui_text. When the helper answers false or gives
    // no string the widget is not written, which matters if the call destroyed it.
    Cell label{};
    if (call_helper("make-checkbox-ui", w, &label) && type_of(label) == TYPE_STRING) w->ui_text = label.w2;
}

void update_radio(Widget* w) {
    Cell label{};
    if (call_helper("make-radio-ui", w, &label) && type_of(label) == TYPE_STRING) w->ui_text = label.w2;
}

void render_label(int32_t x, int32_t y, Widget* w) {
    draw_widget_text(x, y, w, RENDER_ESCAPES | RENDER_NO_TEXT | (has_focus(w) ? CELL_REVERSE : 0));
}

int32_t toggle(int32_t type, EventRecord* record, bool radio) {
    Widget* w = record->widget;
    if (type == EVENT_FOCUS) {
        mark_redraw(w);
        return 0;
    }
    if (!(type == EVENT_CLICK || (type == EVENT_KEY && record->key == ' '))) return 0;
    Cell* data = widget_facet(w, FACET_DATA);
    // A radio can only be switched on here, so choosing it again leaves it true yet still sends
    // the change event. A check goes from none to true, flips a logic value, and turns any other
    // value to false.
    if (radio || type_of(*data) == TYPE_NONE) *data = true_value;
    else if (type_of(*data) == TYPE_LOGIC) *data = data->w1 ? false_value : true_value;
    else *data = false_value;
    const uint32_t handle = w->handle;
    w->update(w);
    if (widget_of(handle) != w) return 2;
    mark_redraw(w);
    return send_data_event(EVENT_CHANGE, w, 0) == 2 ? 2 : 0;
}

int32_t check_event(int32_t type, EventRecord* record) { return toggle(type, record, false); }
int32_t radio_event(int32_t type, EventRecord* record) { return toggle(type, record, true); }

// --- Rich-text: the text as cells styled by the face's style list.

void update_rich_text(Widget* w) {
    const Cell* text = widget_facet(w, FACET_TEXT);
    if (type_of(*text) != TYPE_STRING) return;
    auto* list = static_cast<CellList*>(w->kind_data);
    const int32_t length = int32_t(string::length_from_start(text) - text->w1);
    const Cell* data = widget_facet(w, FACET_DATA);
    // Without a style list or text there is nothing to style: the plain text is drawn, never
    // the cells of an earlier text.
    if (length <= 0 || type_of(*data) != TYPE_BLOCK) {
        delete list;
        w->kind_data = nullptr;
        return;
    }
    if (!list) w->kind_data = list = new CellList{};
    uint32_t background = 0;
    if (const Cell* colour = widget_facet(w, FACET_COLOR);
        type_of(*colour) == TYPE_TUPLE && (tuple::length(colour) == 3 || tuple::bytes(colour)[3] != 255))
        background = tuple_colour(colour);
    // Every cell is rebuilt, so styles from an earlier update do not pile up. There is one cell
    // per character, wide or not, which lets a style's character range index the cells directly.
    list->cells.assign(size_t(length), ScreenCell{});
    for (int32_t i = 0; i < length; ++i)
        list->cells[size_t(i)] = ScreenCell{string::char_at(text, text->w1 + uint32_t(i)), background, 0, 0};
    if (apply_text_styles) {
        Rooted styles(*data), kept(*text);
        apply_text_styles(list, styles.get(), kept.get());
    }
}

}  // namespace

void (*apply_text_styles)(CellList* cells, const Cell* styles, const Cell* text) = nullptr;

int32_t& list_first_item(Widget* w) {
    static int32_t none = 0;
    // Other widgets get one shared number, reset to 0 on each call, so a caller's write to it
    // never carries over to the next call.
    if (!w->kind_data || w->type != symbol::make_canonical("text-list")) return none = 0;
    return static_cast<ListRecord*>(w->kind_data)->first;
}

void free_kind_data(Widget* w) {
    if (!w->kind_data) return;
    // The cells were made with `new` and hold a vector, so they need `delete`; the other records
    // come from the runtime's allocator. The type must therefore be the same as when the record
    // was made.
    if (w->type == symbol::make_canonical("rich-text")) delete static_cast<CellList*>(w->kind_data);
    else runtime::free(w->kind_data);
    w->kind_data = nullptr;
}

const CellList* rich_text_cells(const Widget* w) {
    return w->type == symbol::make_canonical("rich-text") ? static_cast<const CellList*>(w->kind_data) : nullptr;
}

// Types not named here keep the callbacks they already have, and a named type replaces only those
// it assigns; a text-list, for one, keeps its render.
void make_kind(Widget* w) {
    const int32_t type = w->type;
    if (type == symbol::make_canonical("base")) {
        // The position is a placeholder: this run is for the flags, and the next render passes the
        // real place.
        run_caret_option(0, 0, w);
        w->render = render_base;
    } else if (type == symbol::make_canonical("field")) {
        make_field(w);
    } else if (type == symbol::make_canonical("button")) {
        w->render = render_button;
        w->event = button_event;
    } else if (type == symbol::make_canonical("group-box")) {
        w->render = render_group_box;
    } else if (type == symbol::make_canonical("progress")) {
        w->update = update_progress;
        w->render = render_plain;
        update_progress(w);
    } else if (type == symbol::make_canonical("text-list")) {
        // The record must exist before the first update, or list_first_item would hand out its
        // shared number instead.
        w->kind_data = runtime::alloc_zeroed(sizeof(ListRecord));
        w->update = update_text_list;
        w->event = text_list_event;
        update_text_list(w);
    } else if (type == symbol::make_canonical("rich-text")) {
        w->update = update_rich_text;
        w->render = render_plain;
        update_rich_text(w);
    } else if (type == symbol::make_canonical("check")) {
        w->update = update_check;
        w->render = render_label;
        w->event = check_event;
        update_check(w);
    } else if (type == symbol::make_canonical("radio")) {
        w->update = update_radio;
        w->render = render_label;
        w->event = radio_event;
        update_radio(w);
    }
}

}  // namespace zem::gui
