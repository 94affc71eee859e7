/*
 * Keeps the widgets behind checked handles, the stack of windows, and the focus, and walks the
 * widget tree to paint, hit-test and destroy it. A face's state block holds a handle that leads to
 * its widget, the widget holds the face, and children are read from the face's pane at each walk.
 * `windows` runs from back to front, and one of its records is the active window, the one that
 * gets drawn. Sending an event can run handlers that close windows or change focus, so code that
 * goes on after an event first asks in_list whether its record still exists.
 */
#include "terminal-ui/widgets.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/object.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/heap.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "terminal-ui/console_input.hpp"
#include "terminal-ui/event_loop.hpp"
#include "terminal-ui/kinds.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/screen.hpp"

namespace zem::gui {

WindowRecord* active_window = nullptr;
Widget* focused_widget = nullptr;
Widget* hovered_widget = nullptr;
Widget* pressed_widget = nullptr;
Widget* last_made_widget = nullptr;
bool fullscreen_flag = false;
// True while the alternate screen is really in use; fullscreen_flag only says that a window wants
// it.
bool alternate_flag = false;

namespace {

// The widget table. A handle is the slot index in the low 20 bits and the slot's generation
// above: a freed slot changes generation, so old handles find nothing.
constexpr uint32_t INDEX_BITS = 20;
// For example index 5 with generation 3 makes the handle 3 * 1048576 + 5 = 3145733.
constexpr uint32_t INDEX_MASK = (1u << INDEX_BITS) - 1;
struct Slot {
    Widget* widget;
    uint32_t generation;
};
std::vector<Slot> slots(1);  // slot 0 is never used: handle 0 is no widget
std::vector<uint32_t> free_slots;
int32_t live_widgets = 0;

std::vector<WindowRecord*> windows;

// Does nothing when the slot no longer holds this widget, so a second release cannot put the index
// on the free list twice. The generation has 12 bits and goes from 4095 back to 1, leaving out 0.
void release_slot(const Widget* w) {
    const uint32_t index = w->handle & INDEX_MASK;
    if (index == 0 || index >= slots.size() || slots[index].widget != w) return;
    slots[index].widget = nullptr;
    slots[index].generation = (slots[index].generation + 1) & ((1u << (32 - INDEX_BITS)) - 1);
    if (slots[index].generation == 0) slots[index].generation = 1;
    free_slots.push_back(index);
    --live_widgets;
}

bool in_list(const WindowRecord* record) {
    return std::find(windows.begin(), windows.end(), record) != windows.end();
}

// The face's pane as a block, or null. Good until the next allocation.
Cell* pane_of(Widget* w) {
    if (type_of(w->face) != TYPE_OBJECT) return nullptr;
    Cell* pane = widget_facet(w, FACET_PANE);
    return type_of(*pane) == TYPE_BLOCK ? pane : nullptr;
}

// The widgets of a face's pane, first face first (taken at once: handlers may change the pane).
std::vector<Widget*> children_of(Widget* w) {
    std::vector<Widget*> out;
    Cell* pane = pane_of(w);
    if (!pane) return out;
    const int32_t n = block::zs_length_q(pane);
    for (int32_t i = 0; i < n; ++i) {
        // Fetched again on each round, since a pane pointer is good only until the next allocation
        // and the block may have become shorter.
        pane = pane_of(w);
        if (!pane || i >= block::zs_length_q(pane)) break;
        const Cell child = *block::zs_abs_at(pane, pane->w1 + uint32_t(i));
        if (Widget* c = face_handle(&child)) out.push_back(c);
    }
    return out;
}

// What most kinds paint: the face with escapes in its text obeyed.
void render_text(int32_t x, int32_t y, Widget* w) { draw_widget_text(x, y, w, RENDER_ESCAPES); }

void no_update(Widget*) {}
int32_t no_event(int32_t, EventRecord*) { return 0; }
void render_nothing(int32_t, int32_t, Widget*) {}

}  // namespace

uint32_t register_widget(Widget* w) {
    uint32_t index;
    if (!free_slots.empty()) {
        index = free_slots.back();
        free_slots.pop_back();
    } else {
        index = uint32_t(slots.size());
        slots.push_back(Slot{nullptr, 1});
    }
    slots[index].widget = w;
    ++live_widgets;
    w->handle = index | (slots[index].generation << INDEX_BITS);
    return w->handle;
}

Widget* widget_of(uint32_t handle) {
    const uint32_t index = handle & INDEX_MASK;
    if (index == 0 || index >= slots.size()) return nullptr;
    const Slot& s = slots[index];
    return s.widget && s.generation == handle >> INDEX_BITS ? s.widget : nullptr;
}

int32_t widget_count() { return live_widgets; }

// The record starts zeroed, and the three default functions let callers use update, render and
// event without testing for null.
Widget* make_widget_record(Widget* parent) {
    auto* w = static_cast<Widget*>(runtime::alloc_zeroed(sizeof(Widget)));
    w->parent = parent;
    w->update = no_update;
    w->render = render_text;
    w->event = no_event;
    register_widget(w);
    return w;
}

// Follows the face's state block to the handle at its current position. The answer is null for a
// face that has no widget yet and for one whose widget was freed.
Widget* face_handle(const Cell* face) {
    if (type_of(*face) != TYPE_OBJECT || object::word_count(face) <= FACET_STATE) return nullptr;
    Cell* state = object::value_at(face, FACET_STATE);
    if (type_of(*state) != TYPE_BLOCK || block::zs_tail_q(state)) return nullptr;
    const Cell* h = block::zs_abs_at(state, state->w1);
    if (type_of(*h) != TYPE_HANDLE) return nullptr;
    return widget_of(h->w2);
}

Cell* widget_facets(Widget* w) { return object::value_at(&w->face, 0); }

// A missing facet gives the shared none_value, so the result must not be written through unless
// the facet is known to exist.
Cell* widget_facet(Widget* w, Facet n) {
    if (type_of(w->face) != TYPE_OBJECT || object::word_count(&w->face) <= n) return &none_value;
    return object::value_at(&w->face, n);
}

bool has_focus(const Widget* w) { return w && (w->flags & W_FOCUSED); }

Widget* window_of(Widget* w) {
    for (; w; w = w->parent)
        if (w->type == symbol::make_canonical("window")) return w;
    return nullptr;
}

// Pass a window or null: kind_data of other kinds is not a WindowRecord.
WindowRecord* record_of(Widget* window) {
    return window ? static_cast<WindowRecord*>(window->kind_data) : nullptr;
}

// Adds the offsets up to, but not including, the window without a parent. Truncation comes after
// the sum, so offsets 1.5 and 1.5 give 3 and not 2.
void widget_origin(const Widget* w, int32_t& x, int32_t& y) {
    float fx = 0, fy = 0;
    for (const Widget* p = w; p && p->parent; p = p->parent) {
        fx += p->x1;
        fy += p->y1;
    }
    x = int32_t(fx);
    y = int32_t(fy);
}

// Takes a point relative to `w` and looks at its direct children only. It goes from last to first
// because render_widget_tree paints later children over earlier ones. The right and bottom edges
// are excluded, so a point on the border of two touching widgets belongs to one of them.
Widget* hit_test(Widget* w, float x, float y) {
    const std::vector<Widget*> children = children_of(w);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        const Widget* c = *it;
        if (c->flags & W_HIDDEN) continue;
        if (c->x1 <= x && x < c->x2 && c->y1 <= y && y < c->y2) return *it;
    }
    return nullptr;
}

void set_focus(Widget* w, WindowRecord* record) {
    if (!w) return;
    if (!record) {
        record = record_of(window_of(w));
        if (!record) return;
    }
    // A window in the background just remembers its choice; activate_window applies it later.
    if (record != active_window) {
        record->focus = w;
        return;
    }
    if (focused_widget && focused_widget != w) {
        Rooted face(w->face);  // the unfocus handler may move it
        const bool led_before = face_handle(face.get()) == w;
        Widget* old = focused_widget;
        // Cleared before the event goes out, so that a focus set by the handler can be told from
        // the old one afterwards.
        focused_widget = nullptr;
        old->flags &= ~W_FOCUSED;
        send_event(EVT_UNFOCUS, old, 0);
        if (!in_list(record)) return;
        // The face led to `w` before the handler and does not now, so the widget is gone and the
        // pointer must not be used.
        if (led_before && face_handle(face.get()) != w) {
            if (!focused_widget) focused_widget = record->window;
            return;
        }
        if (focused_widget || record != active_window) {
            // The handler chose another focus or window. Its choice stands, and `w` is remembered
            // only if the record still names the old widget.
            if (record->focus == old) record->focus = w;
            return;
        }
    }
    record->focus = w;
    focused_widget = w;
    w->flags |= W_FOCUSED;
    send_event(EVT_FOCUS, w, 0);
}

void activate_window(WindowRecord* record) {
    Widget* target = record->focus ? record->focus : record->window;
    windows.erase(std::remove(windows.begin(), windows.end(), record), windows.end());
    windows.push_back(record);
    // Must come before set_focus, which would otherwise treat the record as a background window
    // and only store the target.
    active_window = record;
    set_focus(target, record);
    if (!in_list(record)) return;
    if (record->caret_users == 0 && ui_active) hide_cursor();
    hovered_widget = nullptr;
    pressed_widget = nullptr;
    clear_press_list();
}

// Takes the frontmost window that is not hidden. If they are all hidden, a listed active window
// stays, or else the last in the list is taken; with no windows nothing is active or redrawn.
void activate_top_window() {
    WindowRecord* found = nullptr;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (!((*it)->window->flags & W_HIDDEN)) {
            found = *it;
            break;
        }
    if (!found) {
        if (active_window && in_list(active_window)) return;
        if (windows.empty()) {
            active_window = nullptr;
            redraw = false;
            return;
        }
        found = windows.back();
    }
    if (found != active_window) activate_window(found);
}

void mark_redraw(Widget* w) {
    if (!w) w = focused_widget;
    const WindowRecord* record = record_of(window_of(w));
    if (record && record == active_window) redraw = true;
}

// Drops the references that the shared state holds to the widget and hands its focus to the window
// without sending events. The parent links must still be intact, as window_of climbs them.
void detach_widget(Widget* w) {
    if (hovered_widget == w) hovered_widget = nullptr;
    if (pressed_widget == w) pressed_widget = nullptr;
    if (last_made_widget == w) last_made_widget = nullptr;
    remove_from_press_list(w);
    Widget* window = window_of(w);
    WindowRecord* record = record_of(window);
    if (record && record->focus == w) record->focus = nullptr;
    if (focused_widget == w) focused_widget = window == w ? nullptr : window;
}

void free_widget(Widget* w) {
    detach_widget(w);
    remove_timer(w);
    if (WindowRecord* record = w->type == symbol::make_canonical("window") ? record_of(w) : nullptr) {
        windows.erase(std::remove(windows.begin(), windows.end(), record), windows.end());
        // The record leaves the list and the active pointer before its memory is freed, and the
        // next window is activated last, when its handlers can no longer reach this one.
        if (active_window == record) active_window = nullptr;
        runtime::free(record);
        w->kind_data = nullptr;
        release_slot(w);
        runtime::free(w);
        activate_top_window();
        return;
    }
    free_kind_data(w);
    free_image_cells(w);
    release_slot(w);
    runtime::free(w);
}

// Children go first because detaching them climbs to the window through their parents. The state
// facet is emptied so that the face holds no stale handle.
void destroy_widget_tree(Widget* w) {
    for (Widget* c : children_of(w)) destroy_widget_tree(c);
    if (type_of(w->face) == TYPE_OBJECT && object::word_count(&w->face) > FACET_STATE)
        *object::value_at(&w->face, FACET_STATE) = none_value;
    free_widget(w);
}

void render_widget_tree(Widget* w) {
    if (w->flags & W_HIDDEN) return;
    int32_t x, y;
    widget_origin(w, x, y);
    w->render(x, y, w);
    for (Widget* c : children_of(w)) render_widget_tree(c);
}

void destroy_all_windows() {
    // Works on a copy because closing a window changes the list and may activate another, whose
    // handlers can close more.
    const std::vector<WindowRecord*> copy = windows;
    for (WindowRecord* record : copy)
        if (in_list(record)) destroy_widget_tree(record->window);
    windows.clear();
}

void broadcast_resize(int32_t columns, int32_t rows) {
    const std::vector<WindowRecord*> copy = windows;
    for (WindowRecord* record : copy) {
        if (!in_list(record)) continue;
        EventRecord event{record->window, float(columns), float(rows), 0, 0};
        record->window->event(EVT_RESIZE, &event);
        if (!in_list(record)) continue;
        if (type_of(record->window->face) == TYPE_OBJECT) dispatch_event(EVT_RESIZE, &event, 0);
    }
    if (alternate_flag) {
        redraw = true;
        render_frame();
    }
}

void enter_fullscreen() {
    if (!fullscreen_flag || alternate_flag) return;
    enter_alternate_screen();
    alternate_flag = true;
    // The screen just switched to does not show the last frame, so the next flush must write it
    // whole.
    forget_frame();
}

void leave_fullscreen() {
    if (!alternate_flag) return;
    leave_alternate_screen();
    alternate_flag = false;
    forget_frame();
}

void place_inline() {
    if (fullscreen_flag) {
        origin_column = 0;
        origin_row = 0;
    } else if (origin_row + screen_height > console_rows) {
        // A drawing that runs past the last row scrolls the terminal, which moves its origin up:
        // with 24 rows, origin 20 and height 8, the origin becomes 16.
        origin_row = console_rows - screen_height;
    }
}

// Leaves the drawing standing and puts the cursor below it, whereas erase_for_print removes it.
void end_inline() {
    if (!drawn || fullscreen_flag) return;
    // From where the last flush left the cursor to below the drawing's last row.
    cursor_down(screen_height - 1 - lines_up);
    write_out("\r\n", 2);
    drawn = false;
    lines_up = 0;
}

// Reports to the collector the values that widget records hold. A new field in Widget that refers
// to collected data has to be marked here too. A face whose header is still 0 has not been set and
// is skipped.
void mark_widgets() {
    for (const Slot& s : slots) {
        Widget* w = s.widget;
        if (!w) continue;
        if (w->ui_text) collector::mark_series(&w->ui_text);
        if (w->face.header) collector::mark_values(&w->face, &w->face + 1);
        collector::mark_values(&w->value, &w->value + 1);
    }
}

int32_t window_count() { return int32_t(windows.size()); }
WindowRecord* window_at(int32_t i) { return windows[size_t(i)]; }
bool window_shown(const WindowRecord* record) { return in_list(record); }

// Puts the window in front without activating it. The zeroed record starts with no focus, no caret
// users and empty bounds.
void make_window_record(Widget* window) {
    if (window->flags & W_FULLSCREEN) fullscreen_flag = true;
    if (!focused_widget) focused_widget = window;
    auto* record = static_cast<WindowRecord*>(runtime::alloc_zeroed(sizeof(WindowRecord)));
    record->window = window;
    windows.push_back(record);
    window->kind_data = record;
    window->render = render_nothing;
}

// Direct children stretch the window's bounds, which only grow here: 0, 0, 10, 4 with a child from
// 8, 2 to 14, 6 becomes 0, 0, 14, 6. Carets count at any depth, and the first focusable widget
// takes the focus.
void widget_made(Widget* w) {
    const int32_t window_type = symbol::make_canonical("window");
    if (w->type == window_type) return;
    Widget* holder = w->parent && w->parent->type == window_type ? w->parent : nullptr;
    if (WindowRecord* record = record_of(holder)) {
        record->x1 = std::min(record->x1, w->x1);
        record->y1 = std::min(record->y1, w->y1);
        record->x2 = std::max(record->x2, w->x2);
        record->y2 = std::max(record->y2, w->y2);
    }
    if (w->flags & W_CARET)
        if (WindowRecord* record = record_of(window_of(w))) record->caret_users++;
    if (w->flags & W_FOCUSABLE)
        if (WindowRecord* record = record_of(window_of(w)); record && !record->focus) set_focus(w, record);
}

Cell* view_member(const char* name) {
    // Symbols first: making one may move the values read below.
    const Cell view_word{TYPE_WORD, 0, uint32_t(symbol::make("view")), word::NO_INDEX};
    const Cell member{TYPE_WORD, 0, uint32_t(symbol::make(name)), word::NO_INDEX};
    Cell* system = word::get(word::push_global(symbol::make("system")));
    // Takes off the word that push_global left on the stack.
    stack::top--;
    if (type_of(*system) != TYPE_OBJECT || object::word_index(system, &view_word) < 0) return &none_value;
    Cell* view = object::find_value(system, &view_word);
    if (type_of(*view) != TYPE_OBJECT || object::word_index(view, &member) < 0) return &none_value;
    return object::find_value(view, &member);
}

void set_screen_face_size(int32_t columns, int32_t rows) {
    Cell* screens = view_member("screens");
    if (type_of(*screens) != TYPE_BLOCK || block::zs_tail_q(screens)) return;
    Cell* face = block::zs_abs_at(screens, screens->w1);
    if (type_of(*face) != TYPE_OBJECT || object::word_count(face) <= FACET_SIZE) return;
    *object::value_at(face, FACET_SIZE) = Cell{TYPE_PAIR, 0, uint32_t(columns), uint32_t(rows)};
}

// Changes the order only; activation and focus stay as they are.
void raise_window(WindowRecord* record) {
    if (!record || !in_list(record)) return;
    windows.erase(std::remove(windows.begin(), windows.end(), record), windows.end());
    windows.push_back(record);
}

// Windows are destroyed first, because closing them can activate others and set the very state
// that is cleared afterwards.
void reset_backend() {
    destroy_all_windows();
    screen_width = screen_height = 0;
    lines_up = 0;
    redraw = false;
    caret_column = caret_row = 0;
    origin_column = origin_row = 0;
    active_window = nullptr;
    hovered_widget = pressed_widget = focused_widget = nullptr;
    clear_press_list();
    output_buffer.clear();
    windows.clear();
    free_cells();
    fullscreen_flag = false;
    reset_click_state();
}

}  // namespace zem::gui
