#include "runtime/stack.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/string.hpp"
#include "datatypes/word.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/root.hpp"
#include "runtime/rooted.hpp"
#include "runtime/throw.hpp"

namespace zem::stack {

Cell* bottom = nullptr;
Cell* top = nullptr;
Cell* end = nullptr;
Cell* arguments = nullptr;
CallFrame* frames_bottom = nullptr;
CallFrame* frames_top = nullptr;
CallFrame* frames_end = nullptr;
CallFrame* throw_start = nullptr;
uint32_t body_symbol = 0;
uint32_t anon_symbol = 0;
Cell not_found_word = {TYPE_NONE, 0, 0, 0};
Cell* data_vector = nullptr;
Cell* frame_vector = nullptr;

namespace {

Cell* vector_cells(const Cell* block) { return at<Cell>(buffer_of(block->w2)->head); }

Cell* make_fixed_block(uint32_t cells) {
    Off node = memory::alloc_fixed_series(cells, sizeof(Cell), 0);
    Cell* c = root::append();
    *c = Cell{TYPE_BLOCK, 0, node, 0};
    return c;
}

// The first cell of a context: its word 2 is the values pointer.
Cell* context_cell(Off context) { return at<Cell>(buffer_of(context)->head); }

void restore_context(const CallFrame* f) {
    if (f->function_context) context_cell(f->function_context)->w2 = f->saved_values;
}

Cell* cell_at(Off o) { return at<Cell>(o); }
Off offset(const Cell* c) { return off_of(c); }

void set_unset(Cell* c) { *c = Cell{TYPE_UNSET, 0, 0, 0}; }

// Removes the top record; arguments go back to the caller's.
CallFrame* remove_top() {
    CallFrame* f = --frames_top;
    arguments = cell_at(f->saved_arguments);
    return f;
}

}  // namespace

void make_vectors() {
    data_vector = make_fixed_block(DATA_CELLS);
    frame_vector = make_fixed_block(FRAME_CELLS);
}

void init() {
    bottom = top = arguments = vector_cells(data_vector);
    end = bottom + DATA_CELLS;
    frames_bottom = frames_top = reinterpret_cast<CallFrame*>(vector_cells(frame_vector));
    frames_end = frames_bottom + FRAME_RECORDS;
    throw_start = nullptr;
}

void init(uint32_t body, uint32_t anon, const Cell& not_found) {
    init();
    set_frame_names(body, anon, not_found);
}

void set_frame_names(uint32_t body, uint32_t anon, const Cell& not_found) {
    body_symbol = body;
    anon_symbol = anon;
    not_found_word = not_found;
}

void data_overflow() {
    top = end - OVERFLOW_DROP;
    // The cycle stack is emptied here once the cycle guard exists.
    fire(ErrorId::internal_stack_overflow);
}

void frame_overflow() {
    top = top - OVERFLOW_DROP < bottom ? bottom : top - OVERFLOW_DROP;
    fire(ErrorId::internal_stack_overflow);
}

void pop(int32_t n) {
    if (n <= 0) return;
    top = n > top - bottom ? bottom : top - n;
}

Cell* keep_first() {
    top = arguments + 1;
    return arguments;
}

Cell* set_last(const Cell* value) { return copy_cell(value, arguments); }

Cell* set_result(const Cell* value) {
    top = arguments + 1;
    return copy_cell(value, arguments);
}

Cell* get_top() { return top == bottom ? bottom : top - 1; }

uint32_t top_type() { return type_of(*get_top()); }

bool top_function() {
    uint32_t t = top_type();
    return t == TYPE_FUNCTION || t == TYPE_ROUTINE;
}

void drop_below_top() {
    if (top - bottom < 2) return;
    copy_cell(top - 1, top - 2);
    --top;
}

// Frames ------------------------------------------------------------------------------------

void push_compiled_frame(const Cell* word, Off context) {
    // The compiled function reads its arguments and locals in place on the data stack.
    context_cell(context)->w2 = offset(arguments);
    push_frame(word, FRAME_BODY | FRAME_NATIVE << FRAME_KIND_SHIFT);
}

void set_body_flag(bool on) {
    CallFrame* f = top_frame();
    if (!f) return;
    if (on)
        f->header |= FRAME_BODY;
    else
        f->header &= ~FRAME_BODY;
}

CallFrame* set_body_flag_below() {
    if (frames_top - frames_bottom < 2) return nullptr;
    CallFrame* f = frames_top - 2;
    if (f->header & FRAME_BODY) return nullptr;
    f->header |= FRAME_BODY;
    return f;
}

void clear_body_flag(CallFrame* f) { f->header &= ~FRAME_BODY; }

void mark_interpreted() {
    if (CallFrame* f = top_frame()) f->header |= FRAME_INTERP;
}

void rename_top_frame(const Cell* value) {
    if (type_of(*value) != TYPE_WORD) return;
    CallFrame* f = throw_start ? throw_start - 1 : top_frame();
    if (!f || f < frames_bottom) return;
    f->header = (f->header & ~FRAME_SYMBOL_MASK) | (value->w2 & FRAME_SYMBOL_MASK);
}

CallFrame* top_frame() { return frames_top > frames_bottom ? frames_top - 1 : nullptr; }

void set_frame_top(CallFrame* next_free) { frames_top = next_free; }

void pop_frame_drop() {
    remove_top();
    top = arguments;
}

void pop_function_frame_return() {
    Cell* inner = arguments;
    pop_function_frame();
    copy_cell(inner, arguments);
}

void pop_function_frame_drop() {
    restore_context(remove_top());
    top = arguments;
}

void pop_frame_restore() {
    CallFrame* f = --frames_top;
    if (frame_kind(f) == FRAME_FUNCTION) restore_context(f);
    if (frames_top == frames_bottom) {
        arguments = top = bottom;
    } else {
        top = arguments;
        arguments = cell_at(f->saved_arguments);
    }
}

void pop_frame_drop_last() {
    CallFrame* f = --frames_top;
    if (frame_kind(f) == FRAME_FUNCTION) restore_context(f);
    arguments = frames_top == frames_bottom ? bottom : cell_at(f->saved_arguments);
    if (top > bottom) --top;
}

// Unwinding ---------------------------------------------------------------------------------

namespace {

struct Unrolled {
    CallFrame* found;           // stays on the stack; null when there was no record
    CallFrame* lowest_removed;  // null when nothing was removed
};

Unrolled unroll_walk(uint32_t kind, bool keep) {
    Unrolled u{nullptr, nullptr};
    if (frames_top == frames_bottom) {
        top = arguments + 1;
        return u;
    }
    CallFrame* f = frames_top;
    for (;;) {
        --f;
        if (frame_kind(f) == FRAME_FUNCTION) restore_context(f);
        if (f <= frames_bottom || frame_kind(f) == kind || frame_kind(f) == FRAME_TRY_ALL) break;
        u.lowest_removed = f;
    }
    u.found = f;
    top = arguments + 1;  // the innermost call's result slot is kept
    // Without keep the arguments go to the found record's caller, also when nothing above it
    // was removed; with keep, to the found record's own level.
    if (f == frames_bottom && !keep)
        arguments = top = bottom;
    else if (!keep)
        arguments = cell_at(f->saved_arguments);
    else if (u.lowest_removed)
        arguments = cell_at(u.lowest_removed->saved_arguments);
    frames_top = f + 1;
    return u;
}

}  // namespace

void unroll(uint32_t kind, bool keep) { unroll_walk(kind, keep); }

void unroll_keep_value(uint32_t kind) {
    Cell* inner = arguments;
    Cell* level = arguments;
    Unrolled u = unroll_walk(kind, false);
    if (u.lowest_removed) level = cell_at(u.lowest_removed->saved_arguments);
    copy_cell(inner, level);
    arguments = top = level;
}

namespace {

enum class Target { loop, body, catch_ };

bool is_target(const CallFrame* f, Target t) {
    switch (t) {
        case Target::loop: return frame_kind(f) == FRAME_LOOP;
        case Target::body: return (f->header & FRAME_BODY) != 0;
        case Target::catch_: return frame_kind(f) == FRAME_CATCH;
    }
    return false;
}

// Finds the target below `from` (the next free record after any removal of the caller's own).
// Raises `error` with the stacks untouched when a try/all frame or the bottom comes first.
CallFrame* find_target(CallFrame* from, Target t, ErrorId error, const Cell* arg) {
    for (CallFrame* f = from; f > frames_bottom;) {
        --f;
        if (frame_kind(f) == FRAME_TRY_ALL) break;
        if (is_target(f, t)) return f;
    }
    fire(error, arg);
}

// The target stays; the removed records give their function contexts back; the arguments go
// to the level of the lowest removed record (the target's body level).
void leave_to(CallFrame* target, CallFrame* removed_from) {
    for (CallFrame* f = removed_from; f > target + 1;) {
        --f;
        if (frame_kind(f) == FRAME_FUNCTION) restore_context(f);
    }
    if (removed_from > target + 1) arguments = cell_at((target + 1)->saved_arguments);
    frames_top = target + 1;
    top = arguments;
}

}  // namespace

uint32_t unwind_break(bool value, bool continue_) {
    Cell* call = arguments;
    CallFrame* from = frames_top > frames_bottom ? frames_top - 1 : frames_top;
    CallFrame* loop = find_target(from, Target::loop,
                                  continue_ ? ErrorId::throw_continue : ErrorId::throw_break,
                                  nullptr);
    leave_to(loop, frames_top);
    if (value && !continue_)
        copy_cell(call, arguments);
    else
        set_unset(arguments);
    return continue_ ? THROW_CONTINUE : THROW_BREAK;
}

uint32_t unwind_return(bool value, bool keep_top) {
    Cell* call = arguments;
    CallFrame* from = !keep_top && frames_top > frames_bottom ? frames_top - 1 : frames_top;
    CallFrame* body = find_target(from, Target::body, ErrorId::throw_return, nullptr);
    leave_to(body, frames_top);
    if (value) {
        copy_cell(call, arguments);
        return THROW_RETURN;
    }
    set_unset(arguments);
    return THROW_EXIT;
}

uint32_t unwind_value(uint32_t code) {
    Cell* call = arguments;
    CallFrame* from = frames_top > frames_bottom ? frames_top - 1 : frames_top;
    if (!throw_start) throw_start = from;
    CallFrame* target = find_target(from, Target::catch_, ErrorId::throw_throw, call);
    Cell thrown = call[0];
    Cell name{TYPE_UNSET, 0, 0, 0};  // the /name argument, unset when absent
    if (call + 1 < top) name = call[1];
    leave_to(target, frames_top);
    push(&thrown);
    push(&name);
    return code;
}

void throw_break(bool value, bool continue_) { throw_code(unwind_break(value, continue_)); }
void throw_return(bool value, bool keep_top) { throw_code(unwind_return(value, keep_top)); }
void throw_value(uint32_t code) { throw_code(unwind_value(code)); }

void throw_error(const Cell* error) {
    Cell copy = *error;
    bool caught = false;
    if (frames_top > frames_bottom) {
        error_fields::set_where_if_none(&copy, running_function_name());
        error_fields::record_frame_top(&copy, static_cast<int32_t>(frames_top - frames_bottom));
        Cell* remembered = top;
        Unrolled u = unroll_walk(FRAME_TRY, false);
        CallFrame* found = u.found;
        caught = frame_kind(found) == FRAME_TRY || frame_kind(found) == FRAME_TRY_ALL;
        frames_top = found;  // the try record goes as well
        top = remembered;
    }
    if (!caught) {
        copy_cell(&copy, arguments);
        error_fields::print_uncaught(&copy);
        runtime::free_tracked();
        std::fflush(stdout);
        std::exit(-2);
    }
    push(&copy);
    throw_code(THROW_ERROR);
}

void settle_result() {
    Cell* last = get_top();
    if (type_of(*last) == TYPE_ERROR) copy_cell(last, arguments);
    top = arguments + 1;
}

bool eval_q(const CallFrame* record, bool nearest_only) {
    const CallFrame* f = record ? record : frames_top;
    while (f > frames_bottom) {
        --f;
        if (f->header & FRAME_INTERP) return true;
        if (nearest_only) break;
    }
    return false;
}

const CallFrame* running_function_frame() {
    // A throw that was caught leaves its start behind; only a start inside the live records
    // still describes the stack.
    const CallFrame* f = throw_start && throw_start <= frames_top ? throw_start : frames_top;
    throw_start = nullptr;
    while (f > frames_bottom) {
        --f;
        uint32_t s = frame_symbol(f);
        if (s != body_symbol && s != anon_symbol) return f;
    }
    return nullptr;
}

Cell running_function_name() {
    const CallFrame* f = running_function_frame();
    if (!f) return not_found_word;
    // Bound to the frame's word context, looked up by symbol on first use.
    return Cell{TYPE_WORD, f->word_context, frame_symbol(f), 0xFFFFFFFFu};
}

// Call listings ------------------------------------------------------------------------------

namespace {

bool names_a_call(const CallFrame* f) {
    const uint32_t s = frame_symbol(f);
    return s != 0 && s != body_symbol && s != anon_symbol;  // 0: a record never written
}

// Whether the frame's word holds a function!. Read without raising: the listing is made for an
// error report, which must not fail in turn.
bool calls_function(const CallFrame* f) {
    Off node = f->word_context;
    if (!node) return false;
    if (context::on_stack(node)) node = context::global;
    const int32_t n = context::find_word(node, int32_t(frame_symbol(f)), true);
    return n >= 0 && type_of(*context::value_cell(node, n)) == TYPE_FUNCTION;
}

// The symbols to list from the records below index `end`, gathered before anything allocates:
// a collection marks only the live records, so the context nodes of those above frames_top are
// read once, up front. The index may come from an error's field, which a program can set: it is
// kept inside the vector.
std::vector<int32_t> listed_symbols(int32_t level, int64_t end) {
    std::vector<int32_t> symbols;
    const CallFrame* last = frames_bottom + std::clamp<int64_t>(end, 0, FRAME_RECORDS);
    for (const CallFrame* f = frames_bottom; f < last; ++f)
        if (names_a_call(f) && (level > 1 || calls_function(f))) symbols.push_back(int32_t(frame_symbol(f)));
    return symbols;
}

}  // namespace

void list_frames(int32_t level, Cell* block, const CallFrame* end) {
    for (int32_t symbol : listed_symbols(level, end - frames_bottom)) word::make_in(symbol, block);
}

int32_t list_calls(int32_t level, const Cell* end_cell, Cell* text, int32_t budget) {
    const std::vector<int32_t> symbols = listed_symbols(level, integer::get(end_cell));
    Cell* scratch = push_reserve();
    *scratch = Cell{TYPE_NONE, 0, 0, 0};
    const act::Form form = datatype::actions[TYPE_WORD].form;
    for (int32_t symbol : symbols) {
        word::make_at(symbol, scratch);
        budget = form(scratch, text, nullptr, budget);
        string::append_char(text, ' ');
        --budget;
    }
    top = scratch;
    return budget;
}

void collect_calls(Cell* block) {
    // Live records only: the collector rewrites their nodes, so each is read after the last
    // allocation.
    for (CallFrame* f = frames_top; f - frames_bottom > 1;) {
        if (!names_a_call(--f)) continue;
        const Off node = f->function_context ? f->function_context : context::global;
        Rooted name(*context::word_or_global(node, int32_t(frame_symbol(f))));
        block::append_copy(block, name.get());
        integer::make_in(block, int32_t((f->saved_arguments - offset(bottom)) / sizeof(Cell)));
    }
}

void mark_frames(uint32_t self_symbol, void (*mark_series)(Off*), void (*mark_context)(Off*)) {
    for (CallFrame* f = frames_bottom; f < frames_top; ++f) {
        if (f->word_context) {
            if (frame_symbol(f) == self_symbol)
                mark_series(&f->word_context);
            else
                mark_context(&f->word_context);
        }
        if (f->function_context) {
            mark_context(&f->function_context);
            const uint32_t on_stack = 0x400000u;
            if (f->saved_values && !(context_cell(f->function_context)->header & on_stack))
                mark_series(&f->saved_values);
        }
    }
}

}  // namespace zem::stack
