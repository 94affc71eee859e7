#include "terminal-ui/platform.hpp"

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/handle.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "terminal-ui/console_input.hpp"
#include "terminal-ui/draw.hpp"
#include "terminal-ui/event_loop.hpp"
#include "terminal-ui/kinds.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

namespace {

Cell* arg(int32_t n) { return stack::arguments + n; }

bool has_flag(const Cell* flags, int32_t wanted) {
    auto is = [&](const Cell* c) {
        return (type_of(*c) == TYPE_WORD || type_of(*c) == TYPE_LIT_WORD) && symbol::resolve(int32_t(c->w2)) == wanted;
    };
    if (type_of(*flags) != TYPE_BLOCK) return is(flags);
    const int32_t end = block::zs_length_q(flags) + int32_t(flags->w1);
    for (int32_t i = int32_t(flags->w1); i < end; ++i)
        if (is(block::zs_abs_at(flags, uint32_t(i)))) return true;
    return false;
}

Cell* facet(const Cell* face, Facet n) {
    return object::word_count(face) > n ? object::value_at(face, n) : &none_value;
}

void make_null_handle() { stack::set_result(handle::push(0, handle::KIND_NULL)); }

void get_screen_size() {
    console_window_size();
    stack::set_result(pair::push(console_columns, console_rows));
}

}  // namespace

int32_t rate_interval(const Cell* rate) {
    if (type_of(*rate) == TYPE_NONE) return -1;
    if (type_of(*rate) == TYPE_INTEGER && integer::get(rate) > 0)
        return int32_t(1000 / integer::get(rate));
    if (type_of(*rate) == TYPE_TIME && float_::get(rate) > 0) {
        const double ms = float_::get(rate) * 1000.0;
        return ms >= 2147483647.0 ? 2147483647 : int32_t(ms);
    }
    fire(ErrorId::script_invalid_facet_type, rate);
}

void set_rate(Widget* w, const Cell* rate) {
    const int32_t interval = rate_interval(rate);
    remove_timer(w);
    if (interval >= 0) add_timer(w, interval);
}

// The widget of a face: its type, rectangle and flags from the facets, a window record for a
// window, a timer for a `rate`; the first focusable widget of a window takes the focus.
Widget* make_view(const Cell* face_cell, Widget* parent) {
    const Cell face = *face_cell;  // the argument may lie in a block that moves
    // Symbols first: making one may move the face's values, which are read below.
    const int32_t window_symbol = symbol::make_canonical("window");
    const int32_t all_over = symbol::make_canonical("all-over"), focusable = symbol::make_canonical("focusable");
    const int32_t password = symbol::make_canonical("password"), fullscreen = symbol::make_canonical("fullscreen");
    // A bad rate is refused before anything is made.
    const int32_t interval = rate_interval(facet(&face, FACET_RATE));
    const Cell* type = facet(&face, FACET_TYPE);
    const int32_t type_symbol = type_of(*type) == TYPE_WORD ? symbol::resolve(int32_t(type->w2)) : 0;
    const bool window = !parent || type_symbol == window_symbol;
    Widget* w = make_widget_record(parent);
    w->type = window ? window_symbol : type_symbol;
    w->face = face;
    const Cell* offset = facet(&face, FACET_OFFSET);
    if (type_of(*offset) == TYPE_PAIR && !window) {
        w->x1 = float(int32_t(offset->w2));
        w->y1 = float(int32_t(offset->w3));
    }
    const Cell* size = facet(&face, FACET_SIZE);
    if (type_of(*size) == TYPE_PAIR) {
        w->flags |= W_SIZE_PAIR;
        w->x2 = w->x1 + float(int32_t(size->w2));
        w->y2 = w->y1 + float(int32_t(size->w3));
    } else {
        w->x2 = w->x1;
        w->y2 = w->y1;
    }
    const Cell* visible = facet(&face, FACET_VISIBLE);
    if (!(type_of(*visible) == TYPE_LOGIC && visible->w1)) w->flags |= W_HIDDEN;
    const Cell* enabled = facet(&face, FACET_ENABLED);
    if (!(type_of(*enabled) == TYPE_LOGIC && enabled->w1)) w->flags |= W_DISABLED;
    const Cell* flags = facet(&face, FACET_FLAGS);
    if (has_flag(flags, all_over)) w->flags |= W_ALL_OVER;
    if (has_flag(flags, focusable)) w->flags |= W_FOCUSABLE;
    if (has_flag(flags, password)) w->flags |= W_PASSWORD;
    if (has_flag(flags, fullscreen)) w->flags |= W_FULLSCREEN;
    if (window) make_window_record(w);
    else make_kind(w);
    if (const Cell* image = facet(&face, FACET_IMAGE); type_of(*image) == TYPE_IMAGE) image_to_cells(w, image);
    if (interval >= 0) add_timer(w, interval);
    last_made_widget = w;
    widget_made(w);
    return w;
}

namespace {

void make_view_routine() {
    Widget* parent = handle::kind(arg(1)) == handle::KIND_NULL ? nullptr : widget_of(uint32_t(handle::value(arg(1))));
    const Widget* w = make_view(arg(0), parent);
    stack::set_result(handle::push(int32_t(w->handle), handle::KIND_WINDOW));
}

void show_window() {
    Widget* w = widget_of(uint32_t(handle::value(arg(0))));
    WindowRecord* record = w ? record_of(w) : nullptr;
    if (record && window_shown(record) && record != active_window) {
        bool above = !active_window;
        for (int32_t i = 0; i < window_count() && !above; ++i)
            if (window_at(i) == active_window)
                for (int32_t j = i + 1; j < window_count(); ++j) above = above || window_at(j) == record;
        if (above) activate_window(record);
    }
    if (record && window_shown(record)) mark_redraw(w);
    stack::set_result(&none_value);
}

void destroy_view() {
    if (Widget* w = face_handle(arg(0))) destroy_widget_tree(w);
    if (arg(1)->w1 && loop_depth > 0) post_quit_msg();
    stack::set_result(&none_value);
}

void redraw_face() {
    if (Widget* w = face_handle(arg(0))) mark_redraw(w);
    stack::set_result(&none_value);
}

void do_event_loop() {
    const bool answer = do_events(arg(0)->w1 != 0);
    const Cell result{TYPE_LOGIC, answer ? 1u : 0u, 0, 0};
    stack::set_result(&result);
}

void exit_event_loop() {
    post_quit_msg();
    stack::set_result(&none_value);
}

}  // namespace

void register_routines() {
    init();
    static bool done = false;
    if (done) return;
    done = true;
    routine::register_("platform/make-null-handle", make_null_handle);
    routine::register_("platform/get-screen-size", get_screen_size);
    routine::register_("platform/make-view", make_view_routine);
    routine::register_("platform/show-window", show_window);
    routine::register_("platform/destroy-view", destroy_view);
    routine::register_("platform/redraw", redraw_face);
    routine::register_("platform/do-event-loop", do_event_loop);
    routine::register_("platform/exit-event-loop", exit_event_loop);
    draw::register_routines();
}

}  // namespace zem::gui
