// The interpreter's trace points. Each point costs one flag test while no trace run is in
// progress; the tracer itself (events delivered to a Zem handler) comes with the tracing tools.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::interpreter {

enum class TraceEvent : uint8_t {
    enter, exit, open, return_, fetch, push, set, call, prolog, epilog, expr,
};

// On while a trace run is in progress.
inline bool tracing = false;
// What `[trace]` functions switch tracing back to inside a trace run.
inline bool trace_allowed = false;

// `trace on?` inside a trace run: switches the reporting for the user's code from here on.
void switch_tracing(bool on);

// Reports one event; code and ref may be null, offset -1 when it has none.
void trace_hook(TraceEvent event, const Cell* code, int32_t offset, const Cell* ref,
                const Cell* value);

}  // namespace zem::interpreter
