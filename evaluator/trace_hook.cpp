#include "evaluator/trace_hook.hpp"

#include "evaluator/trace.hpp"

namespace zem::interpreter {

// The interpreter hands block positions as cell indexes of the code's buffer, and the positions
// of enter, exit and path elements (fetched or pushed) already counted from the code's head index.
void trace_hook(TraceEvent event, const Cell* code, int32_t offset, const Cell* ref,
                const Cell* value) {
    uint32_t bit = 0;
    bool relative = false;
    switch (event) {
        case TraceEvent::enter: bit = EVENT_ENTER; relative = true; break;
        case TraceEvent::exit: bit = EVENT_EXIT; relative = true; break;
        case TraceEvent::open: bit = EVENT_OPEN; break;
        case TraceEvent::return_: bit = EVENT_RETURN; break;
        case TraceEvent::fetch:
        case TraceEvent::push:
            bit = event == TraceEvent::fetch ? EVENT_FETCH : EVENT_PUSH;
            relative = code && type_of(*code) >= TYPE_PATH && type_of(*code) <= TYPE_GET_PATH;
            break;
        case TraceEvent::set: bit = EVENT_SET; break;
        case TraceEvent::call: bit = EVENT_CALL; break;
        case TraceEvent::prolog: bit = EVENT_PROLOG; break;
        case TraceEvent::epilog: bit = EVENT_EPILOG; break;
        case TraceEvent::expr: bit = EVENT_EXPR; break;
    }
    if (!(trace_events & bit)) return;
    if (code && offset >= 0 && !relative) offset -= int32_t(code->w1);
    trace_report(bit, code, offset, ref, value);
}

}  // namespace zem::interpreter
