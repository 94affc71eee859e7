/*
 * Delivers interpreter events to a user function, one call per event. A run begins by working out
 * the event mask, copying the function into the tracer cell and raising the flags, and it ends by
 * sending a last event and clearing them. In between, each report is filtered by the mask, its
 * arguments are pushed on the data stack, and the function is called with reporting off. The stack
 * positions are then put back, so the interpreted code goes on undisturbed.
 */
#include "evaluator/trace.hpp"

#include "datatypes/function.hpp"
#include "datatypes/symbol.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/trace_hook.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/words.hpp"

namespace zem::interpreter {

uint32_t trace_events = 0;

namespace {

const Cell NONE{TYPE_NONE, 0, 0, 0};

// Counts from the buffer's head, not from the cell's index, so an offset relative to the index
// needs w1 added before comparing.
inline int32_t length(const Cell* b) {
    const SeriesBuffer* s = buffer_of(b->w2);
    return int32_t((s->tail - s->head) / sizeof(Cell));
}

// The event words in bit order.
const Cell* event_word(int n) {
    const Cell* const table[] = {
        words::_init, words::_end, words::_prolog, words::_epilog, words::_enter, words::_exit,
        words::_open, words::_return, words::_fetch, words::_push, words::_set, words::_call,
        words::_error, words::_throw, words::_catch, words::_expr,
    };
    return table[n];
}

void report_error(Cell* error) {
    // The flag is down while the tracer itself runs, so an error raised inside it is not reported
    // back to it.
    if (tracing) trace_report(EVENT_ERROR, nullptr, -1, nullptr, error);
}

void report_result(uint32_t bit) {
    if (tracing) [[unlikely]]
        trace_report(bit, nullptr, -1, nullptr, stack::arguments);
}

}  // namespace

uint32_t trace_mask(const Cell* fn) {
    const Cell* body = function::extension(fn, 1);
    if (type_of(*body) != TYPE_BLOCK || int32_t(body->w1) >= length(body)) return DEFAULT_TRACE_MASK;
    const Cell* first = at<Cell>(buffer_of(body->w2)->head) + body->w1;
    if (type_of(*first) != TYPE_BLOCK) return DEFAULT_TRACE_MASK;
    // Other values and unknown words are skipped, and an empty block gives 0, which asks for no
    // events. The words at table places 8 and 9 together give 256 + 512 = 768.
    uint32_t mask = 0;
    for (int32_t i = int32_t(first->w1); i < length(first); i++) {
        const Cell& w = at<Cell>(buffer_of(first->w2)->head)[i];
        if (type_of(w) != TYPE_WORD) continue;
        const int32_t s = symbol::resolve(int32_t(w.w2));
        for (int n = 0; n < 16; n++)
            if (s == symbol::resolve(int32_t(event_word(n)->w2))) mask |= 1u << n;
    }
    return mask;
}

void trace_report(uint32_t bit, const Cell* code, int32_t offset, const Cell* ref, const Cell* value) {
    if (!(trace_events & bit) || type_of(*tracer) != TYPE_FUNCTION) return;
    Cell* saved_arguments = stack::arguments;
    Cell* saved_top = stack::top;
    CallFrame* saved_frames = stack::frames_top;
    // The caller's argument and top positions, as cell counts from the stack's bottom.
    const Cell frame{TYPE_PAIR, 0, uint32_t(saved_arguments - stack::bottom),
                     uint32_t(saved_top - stack::bottom)};
    // One cell of room above the caller's values. Callers count every value they produce, so
    // the cell is cleared: whatever an earlier use left there may refer to freed memory.
    *stack::push_reserve() = NONE;
    // Nothing below allocates before the arguments are on the stack, so the cells handed in may
    // still lie in movable buffers.
    Cell* fn = stack::push(tracer);
    stack::push_function_frame(words::_interp_callback, fn->w1);
    // Turns the single event bit into its table place: 256 gives 8. A zero bit never gets here, as
    // the mask test above rejects it.
    int n = 0;
    while (!(bit & (1u << n))) n++;
    stack::push(event_word(n));
    const bool has_code = code && (type_of(*code) == TYPE_BLOCK || type_of(*code) == TYPE_PAREN ||
                                   (type_of(*code) >= TYPE_PATH && type_of(*code) <= TYPE_GET_PATH));
    stack::push(has_code ? code : &NONE);
    // A position just past the last cell is kept; one beyond it, or one without code, becomes -1.
    if (!has_code || offset < 0 || int32_t(code->w1) + offset > length(code)) offset = -1;
    const Cell at_offset{TYPE_INTEGER, 0, uint32_t(offset), 0};
    stack::push(&at_offset);
    stack::push(value && type_of(*value) != 0 ? value : &NONE);
    const bool with_ref = bit & (EVENT_SET | EVENT_PROLOG | EVENT_EPILOG | EVENT_RETURN | EVENT_CALL);
    stack::push(ref && with_ref ? ref : &NONE);
    stack::push(&frame);
    // The tracer's own evaluation reports nothing; a throw out of it leaves tracing off.
    tracing = false;
    callback::call_function(fn, fn->w1, words::_interp_callback, callback::KIND_INTERPRETER);
    tracing = true;
    stack::pop_function_frame();
    // Drops the arguments and whatever the tracer left above the caller's values.
    stack::arguments = saved_arguments;
    stack::top = saved_top;
    stack::set_frame_top(saved_frames);
}

bool trace_start(const Cell* fn) {
    if (trace_allowed) return false;
    trace_events = trace_mask(fn);
    *tracer = *fn;
    trace_allowed = tracing = true;
    // Lets the runtime report errors through a pointer, which is set only for the length of the
    // run.
    runtime::trace_error = report_error;
    trace_report(EVENT_INIT, nullptr, -1, nullptr, nullptr);
    return true;
}

void trace_finish() {
    if (tracing) {
        // A throw still under way is set aside, so the tracer's last call starts without one, and
        // is then handed back to continue.
        const uint32_t code = runtime::thrown;
        runtime::thrown = 0;
        trace_report(EVENT_END, nullptr, -1, nullptr, nullptr);
        runtime::thrown = code;
    }
    *tracer = NONE;
    trace_allowed = tracing = false;
    runtime::trace_error = nullptr;
}

void trace_throw() { report_result(EVENT_THROW); }
void trace_catch() { report_result(EVENT_CATCH); }

}  // namespace zem::interpreter
