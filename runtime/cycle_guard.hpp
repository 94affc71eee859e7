// The cycle guard: one shared stack of the nodes a recursive walk (mold, form, compare, deep
// copy, bind, ownership) is inside. A walk consults it before descending into a block, object
// or map, so a value that contains itself ends in a placeholder, an equal answer or an error
// instead of endless recursion; it also bounds the nesting depth of every such walk.
//
// Entries are the series node (word 2) of a series value, the context node (word 1) of an
// object!. Push through `cycles::Guard` (or open a `cycles::Scope` before pushing by hand): the
// top is put back when the scope ends, also when an error unwinds through it, so a failed walk
// never leaves stale entries behind.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/platform/vmem.hpp"

namespace zem::cycles {

constexpr uint32_t SLOTS = 1000;  // at most SLOTS - 1 entries are ever held

extern Off* bottom;
extern Off* top;
extern Off* end;

// Allocates the array once (tracked heap) and empties it; later calls only empty it.
void init();

// Stores the node; the push that would fill the last slot empties the stack and raises internal
// too-deep instead.
void push(Off node);
void pop();  // never below bottom
void pop_n(int32_t n);
void reset();
bool find(Off node);

// The node a value is identified by on the stack: the context node of the object kinds
// (object!, error!, port!), the series node of anything else.
inline Off node_of(const Cell* value) {
    const uint32_t t = type_of(*value);
    return t == TYPE_OBJECT || t == TYPE_ERROR || t == TYPE_PORT ? value->w1 : value->w2;
}

// When the value is on the stack: appends its placeholder ("[...]", "(...)", "#[...]",
// "make object! [...]", or "..." for paths and whenever mold is false) to the string buffer,
// lowers the budget by its length and answers true. Otherwise appends nothing, answers false.
bool detect(const Cell* value, Cell* buffer, int32_t* budget, bool mold);

// Puts the top back where it was at construction.
class Scope {
public:
    Scope() : saved_(top) {}
    ~Scope() { top = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Off* saved_;
};

// Pushes the node for the guard's lifetime.
class Guard : Scope {
public:
    explicit Guard(Off node) { push(node); }
};

}  // namespace zem::cycles
