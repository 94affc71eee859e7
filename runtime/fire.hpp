// Raising language errors from the catalog.
#pragma once
#include "runtime/cell.hpp"
#include "runtime/error_ids.hpp"

namespace zem {

// Makes the error named by `id` with up to three argument values (absent ones stay none) and
// unwinds to the nearest try frame; with none, prints its report and ends the process with exit
// code -2. The arguments are copied to the data stack before anything else, so they may point
// into movable buffers.
//
// An error that reaches the program is always a whole error! object. One that cannot be made (an
// error raised while another is being made) is replaced by the stack-overflow error made at
// start-up, or by the no-memory error made then when making it ran out of memory.
[[noreturn]] void fire(ErrorId id, const Cell* arg1 = nullptr, const Cell* arg2 = nullptr,
                       const Cell* arg3 = nullptr);
// The stacks' overflow: the stack-overflow error, made even while another error is being made
// (that one is given up). The data stack's reserve is open meanwhile.
[[noreturn]] void fire_overflow();
// The error of the id made at start-up (stack-overflow or no-memory), raised as it is: when not
// even the data stack's reserve suffices, or when memory is too short to make another.
[[noreturn]] void raise_spare(ErrorId id);
[[noreturn]] void raise_spare_overflow();

// The last error raised, kept for the runtime's own diagnostics and tests. Until the catalog
// exists (early start-up, and the lower layers' tests) a raised error can be no error! object:
// it travels as an error! cell with no context whose word 2 holds its id, and this record holds
// the rest of it. The collector marks the record's cells.
struct RaisedError {
    ErrorId id;
    Cell args[3];  // none when absent
    Cell where;    // word of the running function, none until the throw fills it
    Cell stack;    // call-frame top at the throw, as an integer!
};

namespace runtime {
extern ErrorId fired;       // the id of the last error raised
extern RaisedError raised;  // the last error raised
// The interpreter's tracer, told of every error made by `fire` before it is thrown; installed
// while a tracer runs, null otherwise.
extern void (*trace_error)(Cell* error);
}  // namespace runtime

// The fields of an error that the stack module fills when it throws one.
namespace error_fields {
ErrorId id_of(const Cell* error);
void set_where_if_none(Cell* error, const Cell& word);
// Stores the frame index and the call list taken at the throw (stack::record_calls) unless the
// field already holds a block! of call names.
void record_frame_top(Cell* error, int32_t frame_index, uint32_t calls);
// The report of an error that no try frame takes.
void print_uncaught(const Cell* error);
}  // namespace error_fields

}  // namespace zem
