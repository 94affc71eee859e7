// The terminal event loop: frames that read, wait, advance timers, render and decode; the
// routing of keys and mouse reports through the widget tree (hover, the pressed widget, clicks
// and double clicks, wheel); and the dispatch of each event to system/view/awake as an event!.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::gui {

struct Widget;

enum EventType : int32_t {
    EVT_DOWN = 1, EVT_UP = 2, EVT_MID_DOWN = 3, EVT_MID_UP = 4, EVT_ALT_DOWN = 5, EVT_ALT_UP = 6,
    EVT_CLICK = 9, EVT_DBL_CLICK = 10, EVT_WHEEL = 11, EVT_OVER = 12, EVT_KEY = 13,
    EVT_KEY_DOWN = 14, EVT_FOCUS = 17, EVT_UNFOCUS = 18, EVT_SELECT = 25, EVT_CHANGE = 26,
    EVT_RESIZE = 30, EVT_TIME = 33,
};

// One event while it is dispatched; an event! value refers to it by a serial number that is
// looked up among the records being dispatched, so a value kept past its dispatch finds none.
struct EventRecord {
    Widget* widget;
    float x, y;
    int32_t key;  // character or special key code; the data of data events
    float wheel;
};

extern int32_t loop_depth;
extern bool mouse_tracking;

// The loop. Answers whether the last frame read any console input.
bool do_events(bool no_wait);
void run_pending_events();
void post_quit_msg();

// Timers (one per timed face).
void add_timer(Widget* w, int32_t interval_ms);
void remove_timer(Widget* w);  // every timer of the widget
void advance_timers(int32_t ms);
int32_t timer_count();

// Dispatch and the senders. Answers: 0 go on, 1 the face's handler answered `done`, 2 the
// widget was destroyed meanwhile.
int32_t dispatch_event(int32_t type, EventRecord* record, uint32_t flags);
void send_event(int32_t type, Widget* w, uint32_t flags);
int32_t send_data_event(int32_t type, Widget* w, int32_t data);
int32_t send_mouse_event(int32_t type, Widget* w, float x, float y, uint32_t flags);
void dispatch_key(Widget* w, uint32_t character, int32_t code);
void button_event(int32_t type, Widget* window, float x, float y, uint32_t flags);
int32_t mouse_move(int32_t type, Widget* w, float x, float y, uint32_t flags, bool top);
int32_t mouse_wheel(int32_t amount, Widget* w, float x, float y, uint32_t flags);
void tick_click_timer();  // once a frame

void clear_press_list();
void remove_from_press_list(Widget* w);
void reset_click_state();

// The event! getters. An event! from the back end: header type 54, word 1 the type code, word 2
// the record's serial, word 3 the flags. Each pushes its answer on the data stack.
EventRecord* live_record(uint32_t serial);
Cell* event_face(const Cell* event);
Cell* event_window(const Cell* event);
Cell* event_offset(const Cell* event);
Cell* event_key(const Cell* event);
Cell* event_picked(const Cell* event);
Cell* event_flags(uint32_t flags);
Cell* event_orientation(const Cell* event);

// The back end's start: the input sink, the caret test and the collector's marker.
void init();

}  // namespace zem::gui
