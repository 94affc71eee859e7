/*
 * Drives the terminal view: do_events repeats frames that read input, advance timers, render and
 * parse, while input enters through the sink functions that init installs. Mouse reports descend
 * the widget tree through hit_test and bubble back up, and keys go to the focused widget. Handlers
 * run through dispatch_event, which calls system/view/awake and reports whether the widget
 * survived. An answer of 2 has to stop a walk at once, because the widgets it still points to may
 * be gone. Hover, press and click state lives in globals shared by these walks and is settled on
 * button release.
 */
#include "terminal-ui/event_loop.hpp"

#include <time.h>

#include <algorithm>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/char.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/trace_hook.hpp"
#include "runtime/collector.hpp"
#include "runtime/root.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/words.hpp"
#include "terminal-ui/console_input.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::gui {

// Counts the waiting do_events calls in progress. post_quit_msg lowers it, and a loop ends once it
// is back at the value found on entry.
int32_t loop_depth = 0;
bool mouse_tracking = false;

namespace {

// Both the time budget of a frame and the step by which tick_click_timer counts.
constexpr int32_t FRAME_MS = 33;
// Compared with a counter that grows in steps of 33, so 495 (15 ticks) still makes a double click
// and 528 (16 ticks) does not.
constexpr int32_t DOUBLE_CLICK_MS = 500;
// Stops the counter at 825, the first multiple of 33 not below 800, so it cannot grow without
// bound while no click comes.
constexpr int32_t CLICK_TIMER_LIMIT = 800;

// A one-shot timer stays in the list with `fired` set and is then skipped; add_timer makes
// repeating ones.
struct Timer {
    int32_t one_shot;
    int32_t fired;
    int32_t elapsed;
    int32_t interval;
    // Not owned: remove_timer must be called before the widget is freed.
    Widget* target;
};
std::vector<Timer> timers;

// The widgets a button press passed through, innermost first, since mouse_button adds them on its
// way back up. A click needs the release to reach one of them.
std::vector<Widget*> press_list;
// 0 when no earlier click counts, 2 after a release, 10 while the release that made a double click
// is handled.
int32_t click_state = 0;
int32_t click_timer = 0;
// Where the pointer last was, in the coordinates of hovered_widget; the event that tells this
// widget the pointer left carries them.
float last_x = 0, last_y = 0;

// The records being dispatched, innermost last.
struct Live {
    uint32_t serial;
    EventRecord* record;
};
// Pushed and popped by dispatch_event. The records are locals of the senders, so an entry must not
// outlive its dispatch.
std::vector<Live> live;
uint32_t next_serial = 0;

// The block event/flags answers: one, refilled on every read.
Cell* flags_cell = nullptr;

// The field of an object (the symbol made first: making one may move what is read), or none.
Cell field_of(const Cell& object, int32_t symbol) {
    // Answering none for a value that is no object lets lookups be chained: a missing link makes
    // the whole chain none.
    if (type_of(object) != TYPE_OBJECT) return none_value;
    const Cell w{TYPE_WORD, 0, uint32_t(symbol), word::NO_INDEX};
    if (object::word_index(&object, &w) < 0) return none_value;
    return *object::find_value(&object, &w);
}

// system/view's member, or none.
Cell view_field(const char* name) {
    const int32_t system = symbol::make("system"), view = symbol::make("view"), member = symbol::make(name);
    const Cell system_object = *word::get(word::push_global(system));
    // The word was pushed only for the lookup; its value is already copied, so the stack goes back
    // to its former height.
    stack::top--;
    return field_of(field_of(system_object, view), member);
}

bool mouse_event_wanted() {
    const int32_t name = symbol::make("mouse-event?");
    const Cell wanted = field_of(view_field("platform"), name);
    // Only a logic false turns the mouse off; a missing field or a value of another type counts as
    // yes.
    return type_of(wanted) != TYPE_LOGIC || wanted.w1 != 0;
}

double now_ms() {
    struct timespec t {};
    // The monotonic clock keeps frame times right when the system's time of day is changed.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// The walk starts at w itself, so a widget counts as its own ancestor; a null w gives false.
bool is_ancestor(const Widget* a, const Widget* w) {
    for (; w; w = w->parent)
        if (w == a) return true;
    return false;
}

bool in_press_list(const Widget* w) {
    return std::find(press_list.begin(), press_list.end(), w) != press_list.end();
}

// Runs `body` as the body of a try/all: an error or throw that escapes it is dropped, `quit`
// passes on. Answers the cell the body left as its result (none when it failed).
template <class F>
Cell guarded(const Cell* frame_word, F&& body) {
    Cell* base = stack::top;
    Cell* name = stack::push(frame_word);
    stack::push_native_frame(name);
    stack::push(&none_value);
    stack::push_try_all_frame(words::_try);
    const uint32_t code = catch_region(THROW_ERROR, [&] {
        Cell* slot = stack::push(&none_value);
        body(slot);
        stack::pop_frame_return();
    });
    // Anything but an error goes on to the outer handlers, which is how `quit` reaches the catch
    // in do_events.
    if (code != 0 && code != THROW_ERROR) re_throw();
    if (code == THROW_ERROR) stack::settle_result();
    runtime::thrown = 0;
    // Copied out before the frame is popped, as the cell lies on the stack being given up.
    const Cell result = *stack::arguments;
    stack::pop_frame();
    stack::top = base;
    return result;
}

// Calls system/view/awake with the event; answers its result.
Cell call_awake(const Cell& event) {
    const Cell awake = view_field("awake");
    // Without a callable awake the answer is none, which dispatch_event turns into 0, so the event
    // goes on.
    if (type_of(awake) != TYPE_FUNCTION && type_of(awake) != TYPE_ROUTINE) return none_value;
    const Cell awake_word{TYPE_WORD, 0, uint32_t(symbol::make("awake")), word::NO_INDEX};
    return guarded(&awake_word, [&](Cell* slot) {
        Cell* fn = stack::push(&awake);
        Cell* name = stack::push(&awake_word);
        stack::push_function_frame(name, fn->w1);
        stack::push(&event);
        stack::push(&false_value);
        stack::push(&none_value);
        callback::call_function(fn, fn->w1, name, callback::KIND_INTERPRETER);
        // The result is taken before the function frame goes, then stored in the slot of the
        // enclosing guarded frame.
        const Cell out = *stack::arguments;
        stack::pop_function_frame();
        *slot = out;
    });
}

// Follows the pressed widget while the pointer may be outside it. x and y arrive in window
// coordinates, and the loop takes off the offset of each level below the root: with the widget at
// 5,2 in a panel at 10,3, the window point 18,6 becomes 3,1.
void track_pressed(int32_t type, float x, float y, uint32_t flags, uint32_t mask) {
    Widget* c = pressed_widget;
    if (!c) return;
    for (const Widget* p = c; p && p->parent; p = p->parent) {
        x -= p->x1;
        y -= p->y1;
    }
    if (type == EVT_OVER) {
        if (hovered_widget && is_ancestor(c, hovered_widget)) {
            c->flags &= ~W_AWAY;
            return;
        }
        // W_AWAY makes the leaving event go out once per departure, not on each move outside. On
        // answer 2 the widget is gone, so c must not be read again.
        if (!(c->flags & W_AWAY)) {
            c->flags |= W_AWAY;
            if (send_mouse_event(type, c, x, y, flags | FLAG_AWAY) == 2) return;
        }
    }
    // Outside the widget, moves are passed on only if it has W_ALL_OVER; button_event passes the
    // full mask, so a release gets through whatever the flags are.
    if ((c->flags & W_AWAY) && (mask == 0xFFFFFFFFu || (c->flags & mask))) send_mouse_event(type, c, x, y, flags);
}

// One per button report, shared by reference through the levels of mouse_button.
struct ClickState {
    bool handled;  // a deeper level's click answered `done`
    bool double_;  // a deeper level turned the click into a double click
};

// Descends to the innermost widget hit, then works outwards. A level sends the event only while
// the deeper ones answered 0; 2 abandons the whole walk.
int32_t mouse_button(int32_t type, Widget* w, float x, float y, uint32_t flags, ClickState& click) {
    Widget* child = hit_test(w, x, y);
    int32_t deeper = 0;
    if (child) {
        deeper = mouse_button(type, child, x - child->x1, y - child->y1, flags, click);
        if (deeper == 2) return 2;
    } else if (type == EVT_DOWN) {
        w->flags &= ~W_AWAY;
        // Set before mouse_move, because send_mouse_event drops over events carrying FLAG_DOWN for
        // widgets other than the pressed one.
        pressed_widget = w;
        // A press can come with no move before it, so hover is brought up to date first and the
        // widget gets its over event ahead of the down event.
        if (w != hovered_widget && mouse_move(EVT_OVER, w, x, y, flags, false) == 2) return 2;
    }
    int32_t answer = deeper;
    if (deeper == 0) {
        answer = send_mouse_event(type, w, x, y, flags);
        if (answer == 2) return 2;
    }
    // Done even when a deeper level answered `done`: that stops the down event from bubbling, but
    // not this widget's later click.
    if (type == EVT_DOWN) press_list.push_back(w);
    if (type == EVT_UP && !click.handled && in_press_list(w)) {
        int32_t a;
        // The inner level has already set click_state to 10, so outer levels recognise the double
        // click by click.double_.
        if (click.double_ || (click_state == 2 && click_timer < DOUBLE_CLICK_MS)) {
            if ((a = send_mouse_event(EVT_CLICK, w, x, y, flags)) == 2) return 2;
            if ((a = send_mouse_event(EVT_DBL_CLICK, w, x, y, flags)) == 2) return 2;
            click_state = 10;
            click.double_ = true;
        } else {
            if ((a = send_mouse_event(EVT_CLICK, w, x, y, flags)) == 2) return 2;
        }
        // After a double click, `a` holds the answer to EVT_DBL_CLICK, and that one decides
        // whether outer widgets get a click.
        if (a == 1) click.handled = true;
        // Only the innermost widget hit takes the focus, and only after its click handlers have
        // run and left it alive.
        if (!child && (w->flags & W_FOCUSABLE) && !(w->flags & W_FOCUSED)) set_focus(w, nullptr);
    }
    return answer;
}

void timer_fired(Widget* w) { send_event(EVT_TIME, w, 0); }

// --- The input sink ---

void key_delivered(uint32_t character, int32_t code) { dispatch_key(nullptr, character, code); }
bool window_active() { return active_window != nullptr; }
// Without an active window the report is dropped, as there is no tree to route it through.
void button_delivered(int32_t type, float x, float y, uint32_t flags) {
    if (active_window) button_event(type, active_window->window, x, y, flags);
}
void move_delivered(float x, float y, uint32_t flags) {
    if (active_window) mouse_move(EVT_OVER, active_window->window, x, y, flags, true);
}
void wheel_delivered(int32_t amount, float x, float y, uint32_t flags) {
    if (active_window) mouse_wheel(amount, active_window->window, x, y, flags);
}

bool focused_caret() { return focused_widget && (focused_widget->flags & W_CARET); }

void mark_backend() {
    mark_widgets();
}

// Before the terminal modes are given back, the answer of a cursor-position request still on
// its way is taken in, so that it is never echoed under the view.
void drain_cursor_reports() {
    const double start = now_ms();
    // The 200 ms limit keeps a terminal that never answers from holding up the exit.
    while (cursor_reports_due() > 0 && now_ms() - start < 200) {
        wait_input(20);
        read_console_input(true);
        parse_reports_only();
    }
}

}  // namespace

// --- Loop ---

bool do_events(bool no_wait) {
    // A nested call runs inside a terminal session it did not start, so it neither sets up the
    // terminal nor gives it back.
    const bool nested = no_wait || ui_active || loop_depth > 0;
    const int32_t depth = loop_depth;
    // A no-wait call is not counted, since it runs a single frame and needs no quit to end.
    if (!no_wait) ++loop_depth;
    if (nested && !no_wait) reset_input();
    if (!nested) {
        start_ui(fullscreen_flag);
        enter_fullscreen();
        mark_redraw(focused_widget);
        const bool wanted = mouse_event_wanted();
        if (wanted != mouse_tracking) {
            mouse_tracking = wanted;
            if (ui_active) (wanted ? enable_mouse : disable_mouse)();
        }
    }
    // Shared by the normal end and the Unwind path, so that the terminal is restored either way.
    auto tear_down = [&] {
        if (nested) {
            read_console_input(false);
            reset_input();
            return;
        }
        end_inline();
        if (mouse_tracking) {
            if (ui_active) disable_mouse();
            // Cleared so that the next outermost loop compares against a terminal with tracking
            // off and enables it again if wanted.
            mouse_tracking = false;
        }
        leave_fullscreen();
        show_cursor();
        drain_cursor_reports();
        stop_ui();
        read_console_input(false);
        reset_input();
        // A loop can end with windows still open; the back end's state is kept for them.
        if (window_count() == 0) reset_backend();
    };
    int32_t elapsed = 0;
    bool has_input = false;
    const Cell frame_word{TYPE_WORD, 0, uint32_t(symbol::make("do-events")), word::NO_INDEX};
    try {
        for (;;) {
            bool leave = false;
            bool failed = false;
            guarded(&frame_word, [&](Cell*) {
                // Assumed failed until the end is reached: a throw skips the line that clears
                // this, and guarded itself drops the error without a sign.
                failed = true;
                const int n = read_console_input(true);
                has_input = n > 0;
                // A no-wait call with nothing to read leaves before timers or rendering are
                // touched.
                if (no_wait && !has_input) {
                    leave = true;
                    failed = false;
                    return;
                }
                // Timers move by the frame's length. After 10 ms of work, wait_input gets 23 and
                // the timers 33; after 50 ms there is no wait and the timers get 50.
                int32_t dt = FRAME_MS;
                if (elapsed > FRAME_MS)
                    dt = elapsed;
                else
                    wait_input(FRAME_MS - elapsed);
                const double start = now_ms();
                advance_timers(dt);
                // Rendering comes before parsing, so it shows what the timers and earlier input
                // left; input read in this frame is handled after it.
                render_frame();
                parse_input();
                tick_click_timer();
                elapsed = int32_t(now_ms() - start);
                failed = false;
            });
            // A throw out of the frame's own work ends the innermost loop.
            if (failed) post_quit_msg();
            // For a loop entered at depth 1 the counter is 2 while it runs; one post_quit_msg
            // makes it 1 and ends this loop alone.
            if (leave || no_wait || loop_depth <= depth) break;
        }
    } catch (const Unwind&) {
        // `quit` and the like leave through here: the terminal is given back on the way.
        tear_down();
        throw;
    }
    tear_down();
    return has_input;
}

void run_pending_events() {
    if (ui_active) do_events(true);
}

// Outside every loop there is nothing to leave.
void post_quit_msg() {
    if (loop_depth > 0) --loop_depth;
}

// --- Timers ---

void add_timer(Widget* w, int32_t interval_ms) { timers.push_back(Timer{0, 0, 0, interval_ms, w}); }

void remove_timer(Widget* w) {
    // A freed widget keeps no timer: one left behind would fire at a dead record.
    timers.erase(std::remove_if(timers.begin(), timers.end(), [w](const Timer& t) { return t.target == w; }),
                 timers.end());
}

void advance_timers(int32_t ms) {
    // Indexed, with the size read again on each pass, because a handler may change the vector and
    // invalidate iterators.
    for (size_t i = 0; i < timers.size(); ++i) {
        Timer& t = timers[i];
        t.elapsed += ms;
        if (t.fired || t.elapsed < t.interval) continue;
        Widget* target = t.target;
        // Restarts from zero instead of carrying the excess over: an interval of 100 fed 33 at a
        // time fires at 132, and at most once per call.
        t.elapsed = 0;
        t.fired = t.one_shot ? 1 : 0;
        timer_fired(target);  // may add or remove timers: `t` is not used after it
    }
}

int32_t timer_count() { return int32_t(timers.size()); }

// --- Dispatch ---

int32_t dispatch_event(int32_t type, EventRecord* record, uint32_t flags) {
    Widget* w = record->widget;
    // Kept from before the handler runs, since w may be freed by it and must not be read
    // afterwards.
    const uint32_t handle = w->handle;
    // Rooted because the handler can trigger a collection, and the face is needed afterwards to
    // find out whether the widget still exists.
    Rooted face(w->face);
    if (type_of(face.value) != TYPE_OBJECT) return 0;
    // Zero is skipped when the counter wraps, so no record gets serial 0.
    if (++next_serial == 0) next_serial = 1;
    live.push_back(Live{next_serial, record});
    const Cell event{TYPE_EVENT, uint32_t(type), next_serial, flags};
    // The view's own handler calls are kept out of the trace; the old setting is restored on the
    // throwing path too.
    const bool tracing = interpreter::tracing;
    interpreter::tracing = false;
    Cell result;
    try {
        result = call_awake(event);
    } catch (const Unwind&) {
        interpreter::tracing = tracing;
        live.pop_back();
        throw;
    }
    interpreter::tracing = tracing;
    live.pop_back();
    const Widget* now = face_handle(face.get());
    // A face that now has a different widget counts as destroyed as well: the caller's pointer is
    // stale in both cases.
    if (!now || now->handle != handle) return 2;
    // Other results, including the none left by a handler that failed, give 0 and let the event go
    // on.
    return type_of(result) == TYPE_WORD && symbol::resolve(int32_t(result.w2)) == symbol::make_canonical("done") ? 1 : 0;
}

void send_event(int32_t type, Widget* w, uint32_t flags) {
    if (!w || (w->flags & W_DISABLED)) return;
    EventRecord record{w, 0, 0, 0, 0};
    const uint32_t handle = w->handle;
    w->event(type, &record);
    // The widget's own handling may have destroyed it, so the handle is looked up before w is used
    // again.
    if (widget_of(handle) != w) return;
    if (type_of(w->face) == TYPE_OBJECT) dispatch_event(type, &record, flags);
}

// Goes straight to the face's handler; unlike send_event it does not call the widget's own event
// method.
int32_t send_data_event(int32_t type, Widget* w, int32_t data) {
    if (!w || (w->flags & W_DISABLED)) return 0;
    EventRecord record{w, 0, 0, data, 0};
    return type_of(w->face) == TYPE_OBJECT ? dispatch_event(type, &record, 0) : 0;
}

int32_t send_mouse_event(int32_t type, Widget* w, float x, float y, uint32_t flags) {
    // While a button is held, over events belong to the pressed widget alone, so dragging does not
    // light up what lies beneath.
    if (type == EVT_OVER && (flags & FLAG_DOWN) && pressed_widget && pressed_widget != w) return 0;
    if (w->flags & W_DISABLED) return 0;
    EventRecord record{w, x, y, 0, 0};
    if (w->event(type, &record) == 2) return 2;
    return type_of(w->face) == TYPE_OBJECT ? dispatch_event(type, &record, flags) : 0;
}

void dispatch_key(Widget* w, uint32_t character, int32_t code) {
    if (!w) w = focused_widget;
    if (!w || (w->flags & W_DISABLED)) return;
    uint32_t flags = 0;
    int32_t key = int32_t(character);
    // Back-tab is delivered as character 9 with the shift flag, not as a special key.
    if (code == KEY_BACK_TAB) {
        key = 9;
        flags = FLAG_SHIFT;
    } else if (code != 0) {
        key = code;
        flags = FLAG_SPECIAL_KEY;
    }
    if (key == 0) return;
    EventRecord record{w, 0, 0, key, 0};
    // Three steps, each taken only if the one before answered 0: key-down handler, key handler,
    // then the widget's own reaction. A handler can thus suppress the built-in behaviour with
    // `done`.
    int32_t answer = dispatch_event(EVT_KEY_DOWN, &record, flags);
    if (answer == 0) answer = dispatch_event(EVT_KEY, &record, flags);
    if (answer == 0) w->event(EVT_KEY, &record);
}

int32_t mouse_move(int32_t type, Widget* w, float x, float y, uint32_t flags, bool top) {
    const float window_x = x, window_y = y;
    // With nothing hovered yet, each level on the way down gets an over event, because
    // hovered_widget is set only at the innermost one.
    if (!hovered_widget && send_mouse_event(type, w, x, y, flags) == 2) return 2;
    int32_t answer = 0;
    if (Widget* child = hit_test(w, x, y)) {
        answer = mouse_move(type, child, x - child->x1, y - child->y1, flags, false);
    } else {
        Widget* h = hovered_widget;
        // Moving from a panel to a button in it tells only the button; moving back sends the
        // button an away event and the panel nothing, as the pointer never left it.
        if (h && h != w) {
            if (!is_ancestor(h, w)) {
                // Marks the pressed widget as already told, so track_pressed does not send a
                // second away event for the same move.
                if (h == pressed_widget) h->flags |= W_AWAY;
                if (send_mouse_event(type, h, last_x, last_y, flags | FLAG_AWAY) == 2) return 2;
            }
            if (!is_ancestor(w, h)) {
                w->flags &= ~W_AWAY;
                if (send_mouse_event(type, w, x, y, flags) == 2) return 2;
            }
        }
        hovered_widget = w;
        last_x = x;
        last_y = y;
    }
    if (answer == 0 && (w->flags & W_ALL_OVER)) answer = send_mouse_event(type, w, x, y, flags);
    // Only the outermost call has the window coordinates that track_pressed expects.
    if (top) track_pressed(type, window_x, window_y, flags, W_ALL_OVER);
    return answer;
}

void button_event(int32_t type, Widget* window, float x, float y, uint32_t flags) {
    ClickState click{false, false};
    // A release away from the pressed widget makes no click; track_pressed delivers it to that
    // widget instead.
    if (!(type == EVT_UP && pressed_widget && (pressed_widget->flags & W_AWAY)))
        mouse_button(type, window, x, y, flags, click);
    if (type != EVT_UP) return;
    track_pressed(type, x, y, flags, 0xFFFFFFFFu);
    // The widget under the pointer missed its over event during the drag, so it gets one now,
    // unless it contains the pressed widget.
    if (pressed_widget && hovered_widget && pressed_widget != hovered_widget &&
        !is_ancestor(hovered_widget, pressed_widget))
        send_mouse_event(EVT_OVER, hovered_widget, last_x, last_y, flags);
    pressed_widget = nullptr;
    press_list.clear();
    // After a double click the count starts afresh, so a quick third click is a single one.
    click_state = click_state == 10 ? 0 : 2;
    click_timer = 0;
}

// Innermost first, then each enclosing widget. Unlike button events, `done` does not stop the
// wheel; only a destroyed widget does.
int32_t mouse_wheel(int32_t amount, Widget* w, float x, float y, uint32_t flags) {
    if (Widget* child = hit_test(w, x, y))
        if (mouse_wheel(amount, child, x - child->x1, y - child->y1, flags) == 2) return 2;
    if (type_of(w->face) != TYPE_OBJECT || (w->flags & W_DISABLED)) return 0;
    EventRecord record{w, x, y, 0, float(amount)};
    return dispatch_event(EVT_WHEEL, &record, flags);
}

void tick_click_timer() {
    if (click_state == 2 && click_timer < CLICK_TIMER_LIMIT) click_timer += FRAME_MS;
}

void clear_press_list() { press_list.clear(); }

// in_press_list compares addresses, so an entry left behind could match a later widget allocated
// at the same place.
void remove_from_press_list(Widget* w) {
    press_list.erase(std::remove(press_list.begin(), press_list.end(), w), press_list.end());
}

void reset_click_state() {
    click_state = 0;
    click_timer = 0;
    last_press_state = 1;
}

// --- Getters ---

EventRecord* live_record(uint32_t serial) {
    // Searched from the innermost dispatch, the likeliest match; a serial whose dispatch has ended
    // gives null.
    for (auto it = live.rbegin(); it != live.rend(); ++it)
        if (it->serial == serial) return it->record;
    return nullptr;
}

Cell* event_face(const Cell* event) {
    const EventRecord* r = live_record(event->w2);
    // None also when the handle no longer leads to the widget, which can happen while its event is
    // still live.
    if (!r || widget_of(r->widget->handle) != r->widget) return stack::push(&none_value);
    return stack::push(&r->widget->face);
}

Cell* event_window(const Cell*) { return stack::push(&none_value); }

Cell* event_offset(const Cell* event) {
    const EventRecord* r = live_record(event->w2);
    if (!r) return stack::push(&none_value);
    // Relative to the widget that got the event; fractions are cut towards zero, so 3.7 becomes 3.
    return pair::push(int32_t(r->x), int32_t(r->y));
}

Cell* event_key(const Cell* event) {
    const EventRecord* r = live_record(event->w2);
    if (!r) return stack::push(&none_value);
    if (!(event->w3 & FLAG_SPECIAL_KEY)) return char_::push(r->key);
    static constexpr const char* NAMES[] = {"up", "down", "right", "left", "end", "home", "insert",
                                            "delete", "page-up", "page-down"};
    static constexpr const char* F_KEYS[] = {"F1", "F2", "F3", "F4", "F5", "F6",
                                             "F7", "F8", "F9", "F10", "F11", "F12"};
    const int32_t code = r->key;
    // The table order follows the codes downwards from -20: -23 gives index 3, `left`.
    if (code <= -20 && code >= -29) return word::push_global(symbol::make(NAMES[-20 - code]));
    // Likewise from -31: -35 gives index 4, `F5`. The code between the two ranges, -30, gives
    // none.
    if (code <= -31 && code >= -42) return word::push_global(symbol::make(F_KEYS[-31 - code]));
    return stack::push(&none_value);
}

Cell* event_picked(const Cell* event) {
    const EventRecord* r = live_record(event->w2);
    if (!r) return stack::push(&none_value);
    if (event->w1 == EVT_WHEEL) return float_::push(double(r->wheel));
    // The key field doubles as the payload of send_data_event; plain mouse events leave it 0.
    return integer::push(r->key);
}

Cell* event_flags(uint32_t flags) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } FLAG_WORDS[] = {{FLAG_AWAY, "away"},         {FLAG_DOWN, "down"},       {FLAG_MID_DOWN, "mid-down"},
                      {FLAG_ALT_DOWN, "alt-down"}, {FLAG_AUX_DOWN, "aux-down"}, {FLAG_CONTROL, "control"},
                      {FLAG_SHIFT, "shift"},       {FLAG_ALT, "alt"}};
    if (!flags_cell) {
        // Held by a root, since this static pointer is its only lasting reference and the block
        // must survive collections.
        flags_cell = root::append();
        block::make_at(flags_cell, 8);
    }
    // Emptied and refilled in place, so a block obtained by an earlier read changes with the next;
    // keeping the flags takes a copy.
    block::cut_at_head(flags_cell);
    for (const auto& f : FLAG_WORDS)
        if (flags & f.bit) word::make_in(symbol::make(f.name), flags_cell);
    return stack::push(flags_cell);
}

Cell* event_orientation(const Cell*) { return stack::push(&none_value); }

void init() {
    // The sink and the caret test are set on every call, but the marker is registered with the
    // collector only once.
    static bool done = false;
    input_sink = InputSink{key_delivered, window_active, button_delivered, move_delivered, wheel_delivered};
    caret_shown = focused_caret;
    if (done) return;
    done = true;
    collector::register_marker(mark_backend);
}

}  // namespace zem::gui
