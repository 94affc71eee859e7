/*
 * Turns the allocator's figures into language values: one number of bytes in use, or five values
 * appended to a caller's block. Nested blocks are built on the data stack, copied into their
 * parent and then dropped by resetting the stack top, so depth stays constant however many frames
 * there are.
 */
#include "runtime/memory_stats.hpp"

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "runtime/collector.hpp"
#include "runtime/stack.hpp"

namespace zem::memory {

namespace {

using collector::CollectionOff;

Cell* append_figure(const Cell* block, double bytes) {
    // The bound keeps the int32_t conversion defined: 2147483647 stays an integer, 2147483648 goes
    // to the float branch. A double holds each uint32_t exactly, so callers lose nothing on the
    // way.
    if (bytes <= 2147483647.0) return integer::make_in(block, int32_t(bytes));
    return float_::make_at(series::alloc_tail(block), bytes);
}

// A block of the triples on the data stack, each starting a new line.
Cell* push_triples(const std::vector<std::array<uint32_t, 3>>& rows, int32_t capacity) {
    Cell* outer = block::push_only(capacity);
    for (const auto& row : rows) {
        Cell* inner = block::push_only(3);
        for (uint32_t v : row) append_figure(inner, v);
        inner->header |= CELL_NEW_LINE;
        block::append_copy(outer, inner);
        // The copy now lives in outer, so the next row reuses this stack slot.
        stack::top = inner;
    }
    return outer;
}

void append_new_line(Cell* block, Cell* value) {
    value->header |= CELL_NEW_LINE;
    block::append_copy(block, value);
}

}  // namespace

void append_stats(Cell* block, const StatsDetail& detail) {
    Cell* base = stack::top;
    append_new_line(block, push_triples(detail.node_frames, 8));
    stack::top = base;
    append_new_line(block, push_triples(detail.series_frames, int32_t(detail.series_frames.size())));
    stack::top = base;
    Cell* bigs = block::push_only(int32_t(detail.big_frames.size()));
    for (uint32_t size : detail.big_frames) append_figure(bigs, size)->header |= CELL_NEW_LINE;
    append_new_line(block, bigs);
    stack::top = base;
    append_figure(block, detail.reserved_total);
    append_figure(block, detail.heap_total);
}

Cell* stats(Cell* out, int32_t mode) {
    // Declared first so that it covers both branches until the return.
    CollectionOff off;
    if (mode == STATS_DETAIL)
        append_stats(out, stats_detail());
    else
        float_::make_at(out, stats_in_use());
    return out;
}

}  // namespace zem::memory
