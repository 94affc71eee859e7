/*
 * Connects the language's view engine to the terminal widgets. A routine finds its arguments in
 * the current stack frame, converts them to widgets, handles or plain numbers, and leaves its
 * answer through stack::set_result. Faces become widgets in make_view, which reads the facets once
 * and ties the record to the face; later changes arrive through the update routines. Calls in the
 * other direction, from here into language functions, go through call_tui_helper. Much of the
 * ordering exists because making symbols or running language code can move the values that cell
 * pointers refer to.
 */
#include "terminal-ui/platform.hpp"

#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/handle.hpp"
#include "datatypes/image.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "evaluator/callback.hpp"
#include "runtime/fire.hpp"
#include "runtime/ownership.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "terminal-ui/console_input.hpp"
#include "terminal-ui/draw.hpp"
#include "terminal-ui/event_loop.hpp"
#include "terminal-ui/file_dialog.hpp"
#include "terminal-ui/kinds.hpp"
#include "terminal-ui/manage.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

void (*draw_on_image)(Cell* image, Cell* commands) = nullptr;

namespace {

// Points into the live stack frame, not at a copy. Slot 0 is also where a routine's answer goes,
// so arguments have to be read before the result is set.
Cell* arg(int32_t n) { return stack::arguments + n; }

// A face with too few words yields the shared none_value, so the result may be read freely, but a
// caller that writes through it must first check word_count, as make_view does for the offset.
Cell* facet(const Cell* face, Facet n) {
    return object::word_count(face) > n ? object::value_at(face, n) : &none_value;
}

// The error carries the datatype of the value rather than the value itself.
[[noreturn]] void invalid_type(const Cell* value) {
    const Cell t{TYPE_DATATYPE, type_of(*value), 0, 0};
    fire(ErrorId::script_invalid_type, &t);
}

}  // namespace

// The arguments are pushed twice: first as a protected copy at `base`, then from there into the
// function's own frame. Both ways out reset the stack to `base`, and `result` is left untouched
// when the answer is false, so callers preset it with their default.
bool call_tui_helper(const char* name, const Cell* args, int32_t count, Cell* result) {
    // The arguments go to the data stack before anything can allocate.
    Cell* base = stack::top;
    for (int32_t i = 0; i < count; ++i) stack::push(args + i);
    const int32_t helpers = symbol::make("TUI-helpers"), member = symbol::make(name);
    // The object is copied out of the global's slot, so the word pushed to look it up can be
    // dropped at once.
    const Cell object = *word::get(word::push_global(helpers));
    stack::top--;
    const Cell name_word{TYPE_WORD, 0, uint32_t(member), word::NO_INDEX};
    // The type test has to come first, since word_index reads the value as an object.
    if (type_of(object) != TYPE_OBJECT || object::word_index(&object, &name_word) < 0) {
        stack::top = base;
        return false;
    }
    const Cell fn = *object::find_value(&object, &name_word);
    if (type_of(fn) != TYPE_FUNCTION && type_of(fn) != TYPE_ROUTINE) {
        stack::top = base;
        return false;
    }
    Cell* f = stack::push(&fn);
    Cell* frame_name = stack::push(&name_word);
    stack::push_function_frame(frame_name, f->w1);
    for (int32_t i = 0; i < count; ++i) stack::push(base + i);
    callback::call_function(f, f->w1, frame_name, callback::KIND_INTERPRETER);
    // The answer lies in the frame's first slot, so it is copied before the frame is popped.
    const Cell out = *stack::arguments;
    stack::pop_function_frame();
    stack::top = base;
    if (result) *result = out;
    return true;
}

// An integer 3 gives 1000 / 3 = 333 ms, and one above 1000 gives 0, which still counts as a timer
// because only -1 means none. A time is scaled from seconds, so half a second gives 500.
int32_t rate_interval(const Cell* rate) {
    if (type_of(*rate) == TYPE_NONE) return -1;
    if (type_of(*rate) == TYPE_INTEGER && integer::get(rate) > 0)
        return int32_t(1000 / integer::get(rate));
    if (type_of(*rate) == TYPE_TIME && float_::get(rate) > 0) {
        const double ms = float_::get(rate) * 1000.0;
        // Converting a double beyond the int32_t range is undefined, so long times are capped at
        // the largest interval.
        return ms >= 2147483647.0 ? 2147483647 : int32_t(ms);
    }
    fire(ErrorId::script_invalid_facet_type, rate);
}

// The interval is worked out before the old timer goes, so a bad rate raises with the running
// timer still in place.
void set_rate(Widget* w, const Cell* rate) {
    const int32_t interval = rate_interval(rate);
    remove_timer(w);
    if (interval >= 0) add_timer(w, interval);
}

// The widget of a face: its type, rectangle and flags from the facets, a window record for a
// window, a timer for a `rate`; the first focusable widget of a window takes the focus.
Widget* make_view(const Cell* face_cell, Widget* parent) {
    Rooted face(*face_cell);  // the argument may lie in a block that moves
    // Symbols first: making one may move the face's values, which are read below.
    const int32_t window_symbol = symbol::make_canonical("window");
    // A bad flag or rate is refused before anything is made.
    const uint32_t flags = get_flags(facet(face.get(), FACET_FLAGS));
    const int32_t interval = rate_interval(facet(face.get(), FACET_RATE));
    const Cell* type = facet(face.get(), FACET_TYPE);
    // A type facet that is no word gives symbol 0 instead of being read as a symbol.
    const int32_t type_symbol = word::any_word_type(type_of(*type)) ? symbol::resolve(int32_t(type->w2)) : 0;
    // A face without a parent is a window whatever its type facet says, and a face of type window
    // is one even when a parent is given.
    const bool window = !parent || type_symbol == window_symbol;
    Cell* offset = facet(face.get(), FACET_OFFSET);
    pair_to_point(offset);
    // The word count is tested because facet() would otherwise hand back the shared none_value,
    // and make_at would overwrite it for everyone.
    if (window && object::word_count(face.get()) > FACET_OFFSET) pair::make_at(offset, 0, 0);
    Widget* w = make_widget_record(parent);
    w->type = window ? window_symbol : type_symbol;
    w->face = *face.get();
    float x = 0, y = 0, width = 0, height = 0;
    point_of(facet(face.get(), FACET_OFFSET), x, y);
    const Cell* size = facet(face.get(), FACET_SIZE);
    // Remembers that the face gave its size as a pair!, since the rectangle below holds floats
    // either way.
    if (type_of(*size) == TYPE_PAIR) w->flags |= W_SIZE_PAIR;
    point_of(size, width, height);
    w->x1 = x, w->y1 = y, w->x2 = x + width, w->y2 = y + height;
    const Cell* visible = facet(face.get(), FACET_VISIBLE);
    // Only a logic! true makes the widget visible; none or any other value hides it. The enabled
    // facet is read by the same rule.
    if (!(type_of(*visible) == TYPE_LOGIC && visible->w1)) w->flags |= W_HIDDEN;
    const Cell* enabled = facet(face.get(), FACET_ENABLED);
    if (!(type_of(*enabled) == TYPE_LOGIC && enabled->w1)) w->flags |= W_DISABLED;
    if (flags & FACE_ALL_OVER) w->flags |= W_ALL_OVER;
    if (flags & FACE_FOCUSABLE) w->flags |= W_FOCUSABLE;
    if (flags & FACE_PASSWORD) w->flags |= W_PASSWORD;
    if (flags & FACE_FULLSCREEN) w->flags |= W_FULLSCREEN;
    last_made_widget = w;
    // Building the kind may destroy the widget. The handle is kept so that later tests look it up
    // instead of reading through a pointer that may be stale.
    const uint32_t handle = w->handle;
    if (window) {
        make_window_record(w);
    } else {
        // A label builder that fails (a progress whose data is no number) leaves no widget.
        try {
            make_kind(w);
        } catch (const Unwind&) {
            // The widget is freed only if its handle still leads to it, which avoids freeing it
            // twice when the failing code has already destroyed it. The error then travels on.
            if (widget_of(handle) == w) free_widget(w);
            throw;
        }
    }
    if (widget_of(handle) != w) return nullptr;
    if (parent) {
        widget_made(w);
        if (const Cell* image = facet(face.get(), FACET_IMAGE); type_of(*image) == TYPE_IMAGE) image_to_cells(w, image);
    }
    // The timer comes last, so a widget that failed or vanished while being built never gets one.
    if (interval >= 0) add_timer(w, interval);
    return w;
}

namespace {

// --- The routines of system/view/platform, in the object's order.

void make_null_handle() { stack::set_result(handle::push(0, handle::KIND_NULL)); }

void fetch_all_screens() { stack::set_result(&none_value); }

// The console size is asked for on each call, before the two globals are read, and is answered in
// character cells.
void get_screen_size() {
    console_window_size();
    stack::set_result(pair::push(console_columns, console_rows));
}

// A none as second argument measures the face's own text, a string is measured in its place, and
// any other type raises. A face whose text is no string answers none. The measure is unwrapped:
// "ab" and "cde" on two lines give 3 by 2.
void size_text() {
    const Cell* value = arg(1);
    const Cell* text = value;
    if (type_of(*value) == TYPE_NONE) text = facet(arg(0), FACET_TEXT);
    else if (type_of(*value) != TYPE_STRING) invalid_type(value);
    if (type_of(*text) != TYPE_STRING) {
        stack::set_result(&none_value);
        return;
    }
    int32_t width = 0, lines = 0;
    get_text_size(text, width, lines);
    stack::set_result(point::push_2d(float(width), float(lines)));
}

// Arguments 2 and 4 are not passed on; the update needs the face, the word, the action, and the
// index and part as integers.
void on_change_facet() {
    OS_update_facet(arg(0), arg(1), arg(3), integer::get(arg(5)), integer::get(arg(6)));
    stack::set_result(&none_value);
}

// Shared by the table entries that have no effect in a terminal; each simply answers none.
void nothing() { stack::set_result(&none_value); }

void update_font_routine() {
    update_font(arg(0), integer::get(arg(1)));
    stack::set_result(&none_value);
}

void update_para_routine() {
    update_para(arg(0), integer::get(arg(1)));
    stack::set_result(&none_value);
}

void destroy_view() {
    OS_destroy_view(arg(0), arg(1)->w1 != 0);
    stack::set_result(&none_value);
}

void detach_image() {
    ownership::unbind(arg(0));
    stack::set_result(&none_value);
}

// Takes one face or a block of faces. A single face is updated unless its type is screen, while a
// face from a block is updated only if its state facet is a block.
void update_view() {
    Cell* value = arg(0);
    const int32_t screen = symbol::make_canonical("screen");
    if (type_of(*value) == TYPE_BLOCK) {
        const int32_t n = block::zs_length_q(value);
        // The whole block is checked before the first update, so a wrong element raises while all
        // faces are still untouched.
        for (int32_t i = 0; i < n; ++i)
            if (const Cell* c = block::zs_abs_at(value, value->w1 + uint32_t(i)); type_of(*c) != TYPE_OBJECT) invalid_type(c);
        for (int32_t i = 0; i < n; ++i) {
            value = arg(0);  // updates run language code: the block may have changed
            if (i >= block::zs_length_q(value)) break;
            // The face is copied to the stack, so it stays reachable even if its own update
            // removes it from the block. An element that has meanwhile become something other than
            // an object is passed over.
            Cell* face = stack::push(block::zs_abs_at(value, value->w1 + uint32_t(i)));
            if (type_of(*face) == TYPE_OBJECT && type_of(*facet(face, FACET_STATE)) == TYPE_BLOCK) OS_update_view(face);
            stack::top = face;
        }
    } else if (type_of(*value) == TYPE_OBJECT) {
        const Cell* type = facet(value, FACET_TYPE);
        if (!(word::any_word_type(type_of(*type)) && symbol::resolve(int32_t(type->w2)) == screen)) OS_update_view(value);
    } else {
        invalid_type(value);
    }
    stack::set_result(&none_value);
}

void refresh_window() {
    mark_redraw(widget_of(uint32_t(handle::value(arg(0)))));
    stack::set_result(&none_value);
}

void redraw_face() {
    if (Widget* w = face_handle(arg(0))) mark_redraw(w);
    stack::set_result(&none_value);
}

// Showing a window never takes activity away from one above it. With windows 0, 1 and 2 and window
// 1 active, showing 2 activates it, while showing 0 only marks it for redraw. A window that is not
// shown is left alone.
void show_window() {
    Widget* w = widget_of(uint32_t(handle::value(arg(0))));
    WindowRecord* record = w ? record_of(w) : nullptr;
    if (record && window_shown(record) && record != active_window) {
        // With no active window the search is skipped and the window counts as above.
        bool above = !active_window;
        for (int32_t i = 0; i < window_count() && !above; ++i)
            if (window_at(i) == active_window)
                for (int32_t j = i + 1; j < window_count(); ++j) above = above || window_at(j) == record;
        if (above) activate_window(record);
    }
    if (record && window_shown(record)) mark_redraw(w);
    stack::set_result(&none_value);
}

void make_view_routine() {
    Widget* parent = handle::kind(arg(1)) == handle::KIND_NULL ? nullptr : widget_of(uint32_t(handle::value(arg(1))));
    const Widget* w = make_view(arg(0), parent);
    // make_view answers null when the widget did not survive its own making, and the language then
    // gets none instead of a handle.
    stack::set_result(w ? handle::push(int32_t(w->handle), handle::KIND_WINDOW) : &none_value);
}

void draw_image() {
    Cell* image = arg(0);
    if (image::width(image) > 0 && image::height(image) > 0) {
        if (draw_on_image) draw_on_image(image, arg(1));
        // Drawing changes the pixels directly, so the change is reported as a poke for an owner of
        // the image to learn of it. An image with no width or height skips both steps.
        ownership::check(arg(0), ownership::Word::poke, nullptr, -1, -1);
    }
    stack::set_result(arg(0));
}

void draw_face() {
    // Called only for its check: an unknown flag word raises here, and the bits themselves are
    // dropped.
    get_flags(facet(arg(0), FACET_FLAGS));
    stack::set_result(&none_value);
}

void do_event_loop() {
    const bool answer = do_events(arg(0)->w1 != 0);
    stack::set_result(answer ? &true_value : &false_value);
}

void exit_event_loop() {
    post_quit_msg();
    stack::set_result(&none_value);
}

// The font stays as it is: the routine's answer is its first argument.
void request_font() {}

// The terminal dialogs with their own titles, every file listed, the folder dialog in the
// current folder.
void request_file() {
    // The cells are copied before the call because the answer later overwrites slot 0. Without the
    // helper function, `answer` stays none.
    const Cell args[5] = {none_value, *arg(1), none_value, *arg(3), *arg(4)};
    Cell answer = none_value;
    call_tui_helper("request-file", args, 5, &answer);
    stack::set_result(&answer);
}

void request_dir() {
    const Cell args[5] = {none_value, none_value, none_value, *arg(3), *arg(4)};
    Cell answer = none_value;
    call_tui_helper("request-dir", args, 5, &answer);
    stack::set_result(&answer);
}

void text_box_metrics_routine() {
    // The symbol is made before the type facet is fetched, as making it may move the face's
    // values.
    const int32_t rich_text = symbol::make_canonical("rich-text");
    const Cell* type = facet(arg(0), FACET_TYPE);
    if (!(word::any_word_type(type_of(*type)) && symbol::resolve(int32_t(type->w2)) == rich_text))
        fire(ErrorId::script_face_type, facet(arg(0), FACET_TYPE));
    if (type_of(*facet(arg(0), FACET_TEXT)) != TYPE_STRING) {
        stack::set_result(&none_value);
        return;
    }
    stack::set_result(text_box_metrics(arg(0), arg(1), integer::get(arg(2))));
}

void support_dark_mode_q() { stack::set_result(&false_value); }

// --- TUI-helpers' routines.

void focused_q() { stack::set_result(has_focus(face_handle(arg(0))) ? &true_value : &false_value); }

void widget_data() {
    Widget* w = face_handle(arg(0));
    stack::set_result(integer::push(w ? list_first_item(w) : 0));
}

void set_face_ui() {
    // Only the string's node is kept. draw_widget_text rebuilds a string cell around it with index
    // 0, so the label always shows from its first character, whatever index was passed.
    if (Widget* w = face_handle(arg(0))) w->ui_text = arg(1)->w2;
    stack::set_result(&none_value);
}

// --- The back end's start.

void gui_init() {
    Cell* platform = view_member("platform");
    if (type_of(*platform) == TYPE_OBJECT) {
        // The object is rooted because making the tuple and setting the fields may allocate.
        Rooted kept(*platform);
        // The three low bytes are 10 each, so the version reads 10.10.10. The cell is copied and
        // its stack slot released straight away.
        const Cell version = *tuple::push(3, 0x000A0A0Au, 0, 0);
        stack::top--;
        const Cell build{TYPE_INTEGER, 0, 1000, 0}, product{TYPE_INTEGER, 0, 0, 0};
        object::set_named(kept.get(), "version", &version);
        object::set_named(kept.get(), "build", &build);
        object::set_named(kept.get(), "product", &product);
    }
    Cell depth = none_value;
    // The colour depth is replaced only when the helper exists and answers an integer; otherwise
    // its earlier value stands.
    if (call_tui_helper("check-color-support", nullptr, 0, &depth) && type_of(depth) == TYPE_INTEGER)
        colour_depth = integer::get(&depth);
    stack::set_result(&none_value);
}

}  // namespace

void register_routines() {
    // Runs on every call, before the guard; only the registration below is limited to the first
    // one.
    init();
    static bool done = false;
    if (done) return;
    done = true;
    // The names are the keys the routines are registered under, so renaming one here breaks the
    // link to whatever looks it up.
    static constexpr struct {
        const char* name;
        routine::Code code;
    } ROUTINES[] = {
        {"platform/make-null-handle", make_null_handle},
        {"platform/fetch-all-screens", fetch_all_screens},
        {"platform/get-screen-size", get_screen_size},
        {"platform/size-text", size_text},
        {"platform/on-change-facet", on_change_facet},
        {"platform/update-text", nothing},
        {"platform/update-font", update_font_routine},
        {"platform/update-para", update_para_routine},
        {"platform/destroy-view", destroy_view},
        {"platform/detach-image", detach_image},
        {"platform/update-view", update_view},
        {"platform/refresh-window", refresh_window},
        {"platform/redraw", redraw_face},
        {"platform/show-window", show_window},
        {"platform/make-view", make_view_routine},
        {"platform/draw-image", draw_image},
        {"platform/draw-face", draw_face},
        {"platform/do-event-loop", do_event_loop},
        {"platform/exit-event-loop", exit_event_loop},
        {"platform/request-font", request_font},
        {"platform/request-file", request_file},
        {"platform/request-dir", request_dir},
        {"platform/request-color", nothing},
        {"platform/text-box-metrics", text_box_metrics_routine},
        {"platform/update-scroller", nothing},
        {"platform/set-dark-mode", nothing},
        {"platform/support-dark-mode?", support_dark_mode_q},
        {"platform/toggle-GPU", nothing},
        {"TUI-helpers/focused?", focused_q},
        {"TUI-helpers/widget-data", widget_data},
        {"TUI-helpers/set-face-ui", set_face_ui},
        {"gui/init", gui_init},
    };
    for (const auto& r : ROUTINES) routine::register_(r.name, r.code);
    file_dialog::register_routines();
    draw::install();
}

}  // namespace zem::gui
