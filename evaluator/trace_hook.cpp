#include "evaluator/trace_hook.hpp"

namespace zem::interpreter {

// No tracer yet: trace runs report nothing.
void trace_hook(TraceEvent, const Cell*, int32_t, const Cell*, const Cell*) {}

}  // namespace zem::interpreter
