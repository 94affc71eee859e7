// The data stack and the call-frame stack.
//
// The data stack holds the values of running calls: a call's values run from stack::arguments
// (its first cell, also its result slot) up to stack::top (the next free cell). The call-frame
// stack holds one 20-byte record per call and per control construct (try, catch, loop, block
// evaluation). Both vectors are fixed buffers in the arena, so pointers into them stay valid;
// addresses kept inside records are arena offsets.
//
// Unwinding: `break`, `continue`, `return` and `exit` set the stacks for their target and hand
// back their code (unwind_*), which the interpreter carries as a pending status; the throw_*
// forms deliver the same code as a C++ unwind for callers that cannot carry it. Errors and
// `throw` always unwind as C++ exceptions.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem {

struct CallFrame {
    uint32_t header;         // symbol id (bits 0-23), kind (24-27), body flag, interpreter flag
    Off saved_arguments;     // stack::arguments when the frame was pushed (the caller's call)
    Off word_context;        // context node of the called word
    Off function_context;    // kind 1 frames pushed with a context: the function's context node
    Off saved_values;        // ... and its values pointer as it was when the frame was pushed
};
static_assert(sizeof(CallFrame) == 20);

enum FrameKind : uint32_t {
    FRAME_FUNCTION = 1,
    FRAME_NATIVE = 2,  // natives, actions and compiled functions
    FRAME_TRY = 4,
    FRAME_TRY_ALL = 5,  // no unwinding passes it
    FRAME_CATCH = 6,
    FRAME_EVAL = 7,
    FRAME_LOOP = 8,
    FRAME_KIND9 = 9,
};

constexpr uint32_t FRAME_SYMBOL_MASK = 0x00FFFFFFu;
constexpr uint32_t FRAME_KIND_SHIFT = 24;
constexpr uint32_t FRAME_BODY = 0x10000000u;    // `return` and `exit` stop here
constexpr uint32_t FRAME_INTERP = 0x80000000u;  // pushed by the interpreter

inline uint32_t frame_kind(const CallFrame* f) { return (f->header >> FRAME_KIND_SHIFT) & 0xFu; }
inline uint32_t frame_symbol(const CallFrame* f) { return f->header & FRAME_SYMBOL_MASK; }

namespace stack {

constexpr uint32_t DATA_CELLS = 20000;
constexpr uint32_t FRAME_CELLS = 15000;  // the call-frame vector, as a block of cells
constexpr uint32_t FRAME_RECORDS = FRAME_CELLS * sizeof(Cell) / sizeof(CallFrame);  // 12000
constexpr uint32_t OVERFLOW_DROP = 5;  // cells given back when the data stack overflows
// Cells past the end of the data vector, opened only while the stack-overflow error is made and
// thrown: making an error (and printing one that no try takes) needs more than the cells an
// overflow gives back.
constexpr uint32_t OVERFLOW_RESERVE = 1024;

// Data stack.
extern Cell* bottom;
extern Cell* top;
extern Cell* end;
extern Cell* arguments;

// Call frames: bottom record, next free record, end of the vector.
extern CallFrame* frames_bottom;
extern CallFrame* frames_top;
extern CallFrame* frames_end;

// Where the innermost `throw` began to unwind, null when none.
extern CallFrame* throw_start;

// Symbols of the frames that are not calls of a named function, and the word answered when no
// named frame is running.
extern uint32_t body_symbol;
extern uint32_t anon_symbol;
extern Cell not_found_word;

// Start-up: the two vectors as fixed blocks in the root block.
void make_vectors();
// Points the globals at the vectors (both stacks empty) and records the frame-name symbols.
// Empty stacks over the vectors; usable as soon as the vectors exist.
void init();
// The symbols of the frame names `<body>` and `<anon>` and the word answered when no function
// runs; known once the well-known words exist.
void set_frame_names(uint32_t body, uint32_t anon, const Cell& not_found);
// Both at once (tests).
void init(uint32_t body, uint32_t anon, const Cell& not_found);
// The root-block cells holding the two vectors.
extern Cell* data_vector;
extern Cell* frame_vector;

// The stack-overflow error, raised by a push that finds no room (the top then stands 5 cells
// below the end) and by a frame push onto a full frame stack (the top moves 5 cells down).
[[noreturn]] void data_overflow();
[[noreturn]] void frame_overflow();
// Whether `count` more cells fit at `at` (normally stack::top): a reservation may not move the top
// onto the end, so the last cell before the end is never handed out. Checked before every write.
inline bool room_for(const Cell* at, uint32_t count) { return end - at > ptrdiff_t(count); }

[[gnu::always_inline]] inline Cell* push_reserve() {
    if (!room_for(top, 1)) [[unlikely]]
        data_overflow();
    return top++;
}
[[gnu::always_inline]] inline Cell* push(const Cell* value) {
    if (!room_for(top, 1)) [[unlikely]]
        data_overflow();
    *top = *value;
    return top++;
}
void pop(int32_t n);
inline Cell* reset() {
    top = arguments;
    return arguments;
}
Cell* keep_first();
Cell* set_last(const Cell* value);
Cell* set_result(const Cell* value);
Cell* get_top();
uint32_t top_type();
bool top_function();
void drop_below_top();

// Frames. Pushing and popping are inline: every call and block evaluation does both.
[[gnu::always_inline]] inline void push_frame(const Cell* word, uint32_t bits) {
    if (frames_top >= frames_end) [[unlikely]]
        frame_overflow();
    *frames_top++ = CallFrame{(word->w2 & FRAME_SYMBOL_MASK) | bits, off_of(arguments), word->w1, 0, 0};
    arguments = top;
}
inline void push_native_frame(const Cell* w) { push_frame(w, FRAME_NATIVE << FRAME_KIND_SHIFT); }
inline void push_try_frame(const Cell* w) { push_frame(w, FRAME_TRY << FRAME_KIND_SHIFT); }
inline void push_try_all_frame(const Cell* w) { push_frame(w, FRAME_TRY_ALL << FRAME_KIND_SHIFT); }
inline void push_catch_frame(const Cell* w) { push_frame(w, FRAME_CATCH << FRAME_KIND_SHIFT); }
inline void push_eval_frame(const Cell* w) {
    push_frame(w, FRAME_INTERP | FRAME_EVAL << FRAME_KIND_SHIFT);
}
inline void push_loop_frame(const Cell* w) { push_frame(w, FRAME_LOOP << FRAME_KIND_SHIFT); }
inline void push_interp_native_frame(const Cell* w) {
    push_frame(w, FRAME_INTERP | FRAME_NATIVE << FRAME_KIND_SHIFT);
}
inline void push_interp_function_frame(const Cell* w) {
    push_frame(w, FRAME_INTERP | FRAME_FUNCTION << FRAME_KIND_SHIFT);
}
inline void push_kind9_frame(const Cell* w) { push_frame(w, FRAME_KIND9 << FRAME_KIND_SHIFT); }
[[gnu::always_inline]] inline void push_function_frame(const Cell* word, Off context) {
    if (frames_top >= frames_end) [[unlikely]]
        frame_overflow();
    // The context cell's word 2: its values pointer (0 while no call of it runs).
    const Off values = context ? at<Cell>(buffer_of(context)->head)->w2 : 0;
    *frames_top++ = CallFrame{(word->w2 & FRAME_SYMBOL_MASK) | FRAME_FUNCTION << FRAME_KIND_SHIFT,
                              off_of(arguments), word->w1, context, values};
    arguments = top;
}
void push_compiled_frame(const Cell* word, Off context);

void set_body_flag(bool on);
CallFrame* set_body_flag_below();
void clear_body_flag(CallFrame* f);
void mark_interpreted();
void rename_top_frame(const Cell* value);
CallFrame* top_frame();  // the last record pushed, null when none
void set_frame_top(CallFrame* next_free);

// The call's result stays as the caller's last value.
[[gnu::always_inline]] inline void pop_frame() {
    Cell* inner = arguments;
    arguments = at<Cell>((--frames_top)->saved_arguments);
    top = inner + 1;
}
[[gnu::always_inline]] inline void pop_function_frame() {
    Cell* inner = arguments;
    const CallFrame* f = --frames_top;
    arguments = at<Cell>(f->saved_arguments);
    if (f->function_context) at<Cell>(buffer_of(f->function_context)->head)->w2 = f->saved_values;
    top = inner + 1;
}
// The same, the result copied into the caller's result slot.
[[gnu::always_inline]] inline void pop_frame_return() {
    Cell* inner = arguments;
    pop_frame();
    copy_cell(inner, arguments);
}
void pop_frame_drop();
void pop_function_frame_return();
void pop_function_frame_drop();
void pop_frame_restore();
void pop_frame_drop_last();

void unroll(uint32_t kind, bool keep);
void unroll_keep_value(uint32_t kind);
inline void unroll_to_loop(bool keep) { unroll(FRAME_LOOP, keep); }

// Set the stacks for the target frame and answer the code to deliver (THROW_BREAK,
// THROW_CONTINUE, THROW_RETURN, THROW_EXIT, or `code`). A missing target, or a try/all frame on
// the way, raises the throw-category error with every stack as it was.
uint32_t unwind_break(bool value, bool continue_);
uint32_t unwind_return(bool value, bool keep_top);
uint32_t unwind_value(uint32_t code);
[[noreturn]] void throw_break(bool value, bool continue_);
[[noreturn]] void throw_return(bool value, bool keep_top);
[[noreturn]] void throw_value(uint32_t code);
// Unwinds to the nearest try or try/all frame and throws THROW_ERROR with a copy of the error as
// the last value; with none, prints the error and ends the process with exit code -2.
[[noreturn]] void throw_error(const Cell* error);

void settle_result();
bool eval_q(const CallFrame* record, bool nearest_only);

// The innermost frame that names a running function (not <body> or <anon>), null when none.
// Starts below throw_start when it is set, and clears it.
const CallFrame* running_function_frame();
// Its word, or the <not-found> word.
Cell running_function_name();

// Call listings, for error reports and `collect-calls`. A frame is listed when it names a call
// (its symbol is neither <body> nor <anon>): at level 1 only when its word holds a function!,
// above 1 whatever it calls.
//
// The calls named by the records below `end_record` (live ones), taken when an error is thrown:
// the number stored with the error's frame index (word 3 of its `stack` integer!). Records the
// throw pops are reused by later calls and their nodes are no longer followed, so the report
// reads this list and never the records.
uint32_t record_calls(const CallFrame* end_record);
// A global word! per listed frame from the bottom record up to `end` (not included, and never
// past the frame top), appended to the block.
void list_frames(int32_t level, Cell* block, const CallFrame* end);
// The same for an error's `stack` integer: the calls its throw recorded, else the live records
// below its index.
void list_frames(int32_t level, Cell* block, const Cell* end_cell);
// Those names formed into the text, each followed by one space. Answers the budget lowered by
// what was written.
int32_t list_calls(int32_t level, const Cell* end_cell, Cell* text, int32_t budget);
// From the top record down to the one above the bottom record, each named frame's word (as its
// function context, or the global context, binds it) and then its level as an integer!: the
// saved arguments as a cell index from the data bottom.
void collect_calls(Cell* block);

// What the collector marks: the live data cells run from bottom to top and the records from
// frames_bottom to frames_top. For each record, a word context is marked as a series when the
// symbol is `self_symbol`, else as a context; a function context as a context, and its saved
// values as a series when that context keeps its values in a block. The marking functions get
// the record's own fields, which they rewrite when nodes move.
void mark_frames(uint32_t self_symbol, void (*mark_series)(Off* slot),
                 void (*mark_context)(Off* slot));

}  // namespace stack
}  // namespace zem
