// The sort engines: n fixed-width records in raw memory ordered in place through a comparison
// callback. merge_sort is stable (a natural merge sort that orders its merges by node power);
// quick_sort is an adaptive quicksort whose tie order is part of the language's behaviour (it
// shows in `sort` of case-folded texts), so its steps must not be "improved".
//
// The engines keep raw addresses for the whole sort. A caller whose comparator may allocate or
// run Zem code sorts a copy that does not move (and that the collector sees, when it holds
// cells), then writes the records back.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::sort {

// Negative, 0 or positive for a before b, equal, a after b. `op` and `extra` are the caller's
// two words, handed through untouched (op may carry the address of the caller's context).
using Compare = int32_t (*)(const uint8_t* a, const uint8_t* b, uintptr_t op, uint32_t extra);

// Exchanges two areas of `bytes` bytes (as 32-bit words unless bytewise).
void swap(uint8_t* a, uint8_t* b, uint32_t bytes, bool bytewise);

// Stable sort. With a null work area one of n / 2 records is taken from the tracked heap (script
// too-long when its size passes 2^31 - 1 bytes) and released on every way out.
void merge_sort(uint8_t* base, uint32_t n, uint32_t width, uintptr_t op, uint32_t extra,
                Compare compare, uint8_t* work);
// Unstable sort.
void quick_sort(uint8_t* base, uint32_t n, uint32_t width, uintptr_t op, uint32_t extra,
                Compare compare);

// The parts, for callers and tests.
struct Context {
    uint32_t width;
    uintptr_t op;
    uint32_t extra;
    Compare compare;
};
// End of the run starting at `start`: a strictly descending run (each record greater than the
// next) is reversed in place first; otherwise records follow while not greater than the next.
uint8_t* count_run(uint8_t* start, uint8_t* end, uint32_t width, uintptr_t op, uint32_t extra,
                   Compare compare);
// Merges the sorted neighbours [low, middle) and [middle, high); the work area holds the shorter.
void merge(uint8_t* low, uint8_t* middle, uint8_t* high, uint8_t* work, const Context& c);
// Quicksort of n records whose first s (s > 0) or last -s (s < 0) records are already sorted.
void quick_sort_core(uint8_t* base, int32_t s, uint32_t n, uint32_t width, uintptr_t op,
                     uint32_t extra, Compare compare);

// Memory from the tracked heap for work areas and copies, released when the holder goes out of
// scope (also when an error unwinds through it).
class WorkArea {
public:
    WorkArea() = default;
    explicit WorkArea(size_t bytes) { allocate(bytes); }
    ~WorkArea();
    WorkArea(const WorkArea&) = delete;
    WorkArea& operator=(const WorkArea&) = delete;
    uint8_t* allocate(size_t bytes);
    uint8_t* get() const { return data_; }

private:
    uint8_t* data_ = nullptr;
};

// Runs a comparison function (Zem code) with two arguments and answers the value it left: pushes
// a function frame named `<compare-callback>`, the arguments, the function's local slots as
// absent refinements, calls it as callback kind 4 and pops it all again; a pending break, return
// or exit becomes an unwind. The evaluator installs it; until then it raises internal not-done.
// The argument cells must stay put until they are pushed (data stack, Rooted, a sort copy).
using CallComparator = Cell (*)(const Cell* function, const Cell* first, const Cell* second);
extern CallComparator call_comparator;

// The flags bits of /compare given an integer!: the 1-based column within records of `size`
// values, counted from 0 and shifted into bits 2 and up. The column needs /skip and excludes /all
// (script bad-refines) and must lie within the record (script out-of-range).
uint32_t column_flags(const Cell* compare, bool skip_given, bool all, int32_t size);

}  // namespace zem::sort
