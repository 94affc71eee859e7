#include "terminal-ui/kinds.hpp"

#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/object.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/heap.hpp"
#include "terminal-ui/event_loop.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

namespace {

constexpr int32_t EVENT_CLICK = 9, EVENT_KEY = 13;
constexpr int32_t KEY_RIGHT = -22, KEY_LEFT = -23;

bool is_word(const Cell* c, int32_t canonical) {
    return word::any_word_type(type_of(*c)) && symbol::resolve(int32_t(c->w2)) == canonical;
}


// The characters of the face's text from its head (none when it is no string).
std::vector<uint32_t>& text_chars(Widget* w) {
    static std::vector<uint32_t> chars;
    chars.clear();
    const Cell* text = widget_facet(w, FACET_TEXT);
    if (series::any_string(type_of(*text))) {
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
    if (n % 2) return;
    for (int32_t i = 0; i < n; i += 2) {
        options = widget_facet(w, FACET_OPTIONS);
        const Cell* key = block::zs_abs_at(options, options->w1 + uint32_t(i));
        if (!is_word(key, caret)) continue;
        w->flags |= W_BASE_CARET;
        const Cell value = *block::zs_abs_at(options, options->w1 + uint32_t(i) + 1);
        if (Widget* target = face_handle(&value)) {
            target->flags |= W_CARET;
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
    w->y2 = w->y1 + 1;
    draw_widget_text(x, y, w, RENDER_ESCAPES | ((w->flags & W_PASSWORD) ? CELL_MASKED : 0));
    if (has_focus(w)) {
        caret_column = x + static_cast<EditRecord*>(w->kind_data)->caret_column;
        caret_row = y;
    }
}

int32_t field_event(int32_t type, EventRecord* record) {
    Widget* w = record->widget;
    auto* edit = static_cast<EditRecord*>(w->kind_data);
    if (type_of(*widget_facet(w, FACET_TEXT)) != TYPE_STRING) {
        Cell fresh{};
        string::make_at(&fresh, 10);
        *widget_facet(w, FACET_TEXT) = fresh;
    }
    if (type == EVENT_CLICK) {
        const std::vector<uint32_t>& chars = text_chars(w);
        int32_t count = 0;
        edit->caret_column = text_extent(chars.data(), int32_t(chars.size()), int32_t(record->x), &count, nullptr);
        edit->caret_index = count;
        mark_redraw(w);
        return 0;
    }
    const int32_t key = record->key;
    if (type != EVENT_KEY || key == 0 || key == 9 || key == 13) return 0;
    Cell text = *widget_facet(w, FACET_TEXT);  // the same series as the facet's
    const int32_t length = int32_t(string::length_from_start(&text) - text.w1);
    if (key == 8 || key == 127) {
        if (edit->caret_index > 0) {
            --edit->caret_index;
            const uint32_t index = text.w1 + uint32_t(edit->caret_index);
            const int32_t width = cell_width(string::char_at(&text, index));
            edit->caret_column -= width;
            edit->total_columns -= width;
            string::remove_char(&text, index);
        }
    } else if (key == 2 || key == KEY_LEFT) {
        if (edit->caret_index > 0) {
            --edit->caret_index;
            edit->caret_column -= cell_width(string::char_at(&text, text.w1 + uint32_t(edit->caret_index)));
        }
    } else if (key == 6 || key == KEY_RIGHT) {
        if (edit->caret_index < length) {
            edit->caret_column += cell_width(string::char_at(&text, text.w1 + uint32_t(edit->caret_index)));
            ++edit->caret_index;
        }
    } else if (key >= 32) {
        const int32_t width = cell_width(uint32_t(key));
        if (int32_t(w->x2 - w->x1) - width < edit->total_columns) return 0;
        if (length == 0) string::append_char(&text, uint32_t(key));
        else string::insert_char(&text, text.w1 + uint32_t(edit->caret_index), uint32_t(key));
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
    if (w->kind_data) runtime::free(w->kind_data);
    auto* edit = static_cast<EditRecord*>(runtime::alloc_zeroed(sizeof(EditRecord)));
    w->kind_data = edit;
    w->render = render_field;
    w->event = field_event;
    if (type_of(*widget_facet(w, FACET_TEXT)) == TYPE_STRING) {
        const std::vector<uint32_t>& chars = text_chars(w);
        int32_t count = 0;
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
    if (record->key == ' ' && send_mouse_event(EVENT_CLICK, w, 0, 0, 0) == 2) return 2;
    if (record->key != 0) mark_redraw(w);
    return 0;
}

// --- Group-box: a frame over the widget's rectangle with the text as its title.

void render_group_box(int32_t x, int32_t y, Widget* w) {
    const int32_t corners = symbol::make_canonical("border-corners"), colour = symbol::make_canonical("border-color");
    const int32_t round = symbol::make_canonical("round"), colour_word = symbol::make_canonical("color");
    draw_widget_text(x, y, w, RENDER_NO_TEXT);
    bool rounded = false;
    uint32_t frame_colour = 0;
    bool coloured = false;
    const Cell* options = widget_facet(w, FACET_OPTIONS);
    if (type_of(*options) == TYPE_BLOCK) {
        const int32_t n = block::zs_length_q(options);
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
    const int32_t right = x + int32_t(w->x2 - w->x1) - 1, bottom = y + int32_t(w->y2 - w->y1) - 1;
    for (int32_t r = clip.y1; r < clip.y2; ++r)
        for (int32_t c = clip.x1; c < clip.x2; ++c) {
            const bool top = r == y, low = r == bottom, left = c == x, end = c == right;
            uint32_t cp = 0;
            if (top && left) cp = rounded ? 0x256D : 0x250C;
            else if (top && end) cp = rounded ? 0x256E : 0x2510;
            else if (low && left) cp = rounded ? 0x2570 : 0x2514;
            else if (low && end) cp = rounded ? 0x256F : 0x2518;
            else if (left || end) cp = 0x2502;
            else if (top || low) cp = 0x2500;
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
        style.foreground = rgb_to_palette(0);
        for (int32_t i = 0; i < n; ++i)
            if (is_word(object::word_at(font, i), colour_word) && type_of(*object::value_at(font, i)) == TYPE_TUPLE)
                style.foreground = tuple_colour(object::value_at(font, i));
    }
    const std::vector<uint32_t>& chars = text_chars(w);
    draw_text_cells(chars.data(), int32_t(chars.size()), x + 1, y, clip, style);
}

}  // namespace

void make_kind(Widget* w) {
    const int32_t type = w->type;
    if (type == symbol::make_canonical("base")) {
        run_caret_option(0, 0, w);
        w->render = render_base;
    } else if (type == symbol::make_canonical("field")) {
        make_field(w);
    } else if (type == symbol::make_canonical("button")) {
        w->render = render_button;
        w->event = button_event;
    } else if (type == symbol::make_canonical("group-box")) {
        w->render = render_group_box;
    }
}

}  // namespace zem::gui
