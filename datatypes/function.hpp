// function!: a function written in the language. Cell: header type 24 with 0x400 for a spec
// whose attribute block holds `trace`, 0x200 for `no-trace` and 0x800 for a function of the
// library (built while the library's top-level code runs, or copied from one); word 1 the node
// of its context (kind 1, values on the data stack, no self; its owner cell holds the function);
// word 2 the node of the spec block (the spec starts at index 0); word 3 the node of the
// extension block of five cells:
//   1 the body, a deep copy of the block given to the builder, or none;
//   2 the argument cache, unset until the interpreter's first call;
//   3 the compiled-code entry as an integer! (an index into the compiled-code table), or unset
//     for a function run by evaluating its body;
//   4 unset, or the function value once an op! is made from it;
//   5 the context compiled code was defined in, as a context! value (datatypes/native.hpp:
//     marked, and followed when nodes move), or unset.
// Calling a function is the interpreter's business.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::function {

constexpr uint32_t FLAG_TRACE = 0x400;
constexpr uint32_t FLAG_NO_TRACE = 0x200;
constexpr uint32_t FLAG_LIBRARY = 0x800;
constexpr uint32_t EXTENSION_CELLS = 5;

// On while the library's top-level code runs: every function built meanwhile is a library
// function. Its calls run in library mode (evaluator/interpreter.cpp): no trace events from
// inside, the near position left at the caller's expression, frames not marked as the
// interpreter's. Functions that library code builds later, at run time, are the caller's.
extern bool building_library;

// Checks a spec from its head and answers its header flags. Script bad-func-def (with the spec)
// for a malformed spec, dup-vars for a name given twice, invalid-type-spec for a type block entry
// that is no datatype, typeset or word holding one (no-value for a word without a value).
uint32_t validate(const Cell* spec);

// The locals of the `function` native: collects the set-words of the body and the loop words of
// foreach, remove-each and repeat (deeply, through blocks and parens), skipping names the spec
// holds and names given after /extern. The spec (a cell that stays put) is changed in place:
// /extern and what follows it is cut off, and /local with the collected words appended. Answers
// the pushed block of collected words.
Cell* collect_locals(Cell* spec, Cell* body);

// The builder of function! values: over the spec (copied when its head is not at 0), a deep copy
// of the body (null: none), the given context or a new one made from the spec (0), compiled code
// entry (0: none), defining context (0: none) and header flags. Answers the context node and
// leaves the function on top of the data stack. A new context has the body copy bound to it.
// With FLAG_LIBRARY (added while building_library) the body copy's blocks and parens are marked
// as library code (SERIES_LIBRARY).
// Internal no-cycle for a body that contains itself.
Off build(const Cell* spec, const Cell* body, Off context, int32_t entry, Off defining,
          uint32_t flags);

// Data-stack slots that /local and the words after it take, counted from the spec's head index:
// 0 without /local, or -1 then when missing_is_minus_one.
int32_t count_local_slots(Off spec, uint32_t head, bool missing_is_minus_one);
// For a refinement not given in a call from native code: false, then none for each of its n - 1
// arguments.
void push_absent_refinement(int32_t n);

// Completes the frame of a call from native code, whose arguments lie from stack::arguments to
// the top: an argument not given is none, every refinement false and its arguments none, /local
// false and each local none. Values beyond the function's arguments are dropped, so that no slot
// holds what the caller meant for another.
void complete_frame(const Cell* function);

// The extension block's cell n (1-based).
Cell* extension(const Cell* value, uint32_t n);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* reflect(Cell* value, int32_t field);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

// Registers function! (after the path kinds).
void init();

}  // namespace zem::function
