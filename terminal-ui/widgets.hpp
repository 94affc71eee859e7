// Widget and window records: the native side of every shown face, reached from a face through a
// handle (an index into the widget table with a generation, never an address), the window list
// and the active window, focus, hit testing, tree rendering, redraw marking, the alternate
// screen for full-screen windows and the placement of an inline drawing.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::gui {

struct Widget;
struct EventRecord;

// The three callbacks a widget kind may replace.
using UpdateFn = void (*)(Widget* w);
using RenderFn = void (*)(int32_t x, int32_t y, Widget* w);
using EventFn = int32_t (*)(int32_t type, EventRecord* record);  // 2: consumed

// Widget flags.
constexpr uint32_t W_SIZE_PAIR = 0x00010000u;
constexpr uint32_t W_HIDDEN = 0x00020000u;
constexpr uint32_t W_DISABLED = 0x00040000u;
constexpr uint32_t W_ALL_OVER = 0x00100000u;
constexpr uint32_t W_CARET = 0x00200000u;
constexpr uint32_t W_FOCUSABLE = 0x00400000u;
constexpr uint32_t W_AWAY = 0x01000000u;
constexpr uint32_t W_FOCUSED = 0x02000000u;
constexpr uint32_t W_PASSWORD = 0x10000000u;
constexpr uint32_t W_FULLSCREEN = 0x40000000u;

struct WindowRecord;

struct Widget {
    int32_t type;  // canonical symbol of the face's type word
    uint32_t flags;
    float x1, y1, x2, y2;  // relative to the parent; a window's own starts at 0x0
    Widget* parent;
    void* image_cells;
    Off ui_text;  // a string node drawn before the face's text, 0 when unset
    void* kind_data;  // a window's WindowRecord
    UpdateFn update;
    RenderFn render;
    EventFn event;
    Cell face;   // the face's object! cell
    Cell value;  // kept by the kind
    uint32_t handle;  // index and generation in the widget table
};

struct WindowRecord {
    float x1, y1, x2, y2;  // content bounds
    Widget* window;
    Widget* focus;  // remembered focus
    int32_t caret_users;
};

// Facet indexes of a face, in face template order.
enum Facet : int32_t {
    FACET_TYPE, FACET_OFFSET, FACET_SIZE, FACET_TEXT, FACET_IMAGE, FACET_COLOR, FACET_MENU,
    FACET_DATA, FACET_ENABLED, FACET_VISIBLE, FACET_SELECTED, FACET_FLAGS, FACET_OPTIONS,
    FACET_PARENT, FACET_PANE, FACET_STATE, FACET_RATE, FACET_EDGE, FACET_PARA, FACET_FONT,
    FACET_ACTORS, FACET_EXTRA, FACET_DRAW,
};

// Back-end state.
extern WindowRecord* active_window;
extern Widget* focused_widget;
extern Widget* hovered_widget;
extern Widget* pressed_widget;
extern Widget* last_made_widget;
extern bool fullscreen_flag;
extern bool alternate_flag;

// The widget table: handles stay valid while their widget lives, and a stale handle finds
// nothing once it is freed (the generation changes).
uint32_t register_widget(Widget* w);
Widget* widget_of(uint32_t handle);
int32_t widget_count();

Widget* make_widget_record(Widget* parent);
Widget* face_handle(const Cell* face);  // null when the face has no live widget
Cell* widget_facets(Widget* w);         // the face's value cells, facet 0 first
Cell* widget_facet(Widget* w, Facet n);
bool has_focus(const Widget* w);
Widget* window_of(Widget* w);
WindowRecord* record_of(Widget* window);
void widget_origin(const Widget* w, int32_t& x, int32_t& y);
Widget* hit_test(Widget* w, float x, float y);
void set_focus(Widget* w, WindowRecord* record);
void activate_window(WindowRecord* record);
void activate_top_window();
void mark_redraw(Widget* w);
void detach_widget(Widget* w);
void free_widget(Widget* w);
// Frees a widget and the widgets of its face's pane, children first; each face's `state`
// becomes none.
void destroy_widget_tree(Widget* w);
void render_widget_tree(Widget* w);
void destroy_all_windows();
void broadcast_resize(int32_t columns, int32_t rows);
void enter_fullscreen();
void leave_fullscreen();
void place_inline();
void end_inline();
void mark_widgets();

// The window list, bottom first.
int32_t window_count();
WindowRecord* window_at(int32_t i);
bool window_shown(const WindowRecord* record);
void make_window_record(Widget* window);
// After a widget's kind constructor: grows its window's content bounds, counts caret users and
// gives the first focusable widget of a window the focus.
void widget_made(Widget* w);

// A member of system/view, or none (good until the next allocation).
Cell* view_member(const char* name);
// A window's record moves to the top of the window list.
void raise_window(WindowRecord* record);

// The screen face (system/view/screens/1) gets the console's size.
void set_screen_face_size(int32_t columns, int32_t rows);

// Puts the back end's state back as it was before the first window (the last one closed).
void reset_backend();

}  // namespace zem::gui
