// Keeping values alive across anything that may collect.
//
// Buffers move at any series allocation and nodes may be renumbered, so a value a C++ function
// needs after such a call lives where the collector finds it: on the data stack (the default), in
// a `Rooted` local, or in a `RootedRange` scratch array. The collector marks both and rewrites
// their nodes when it relocates nodes. Registrations nest strictly (LIFO), as C++ scopes do.
//
// `NoGcScope` marks code that holds raw pointers into buffers: a series allocation inside it
// fails an assertion.
#pragma once
#include <cassert>
#include <cstddef>

#include "runtime/cell.hpp"

namespace zem {

class Rooted {
public:
    Rooted() : Rooted(Cell{TYPE_NONE, 0, 0, 0}) {}
    explicit Rooted(const Cell& v) : value(v), below_(top) { top = this; }
    ~Rooted() {
        assert(top == this && "Rooted locals must be released in reverse order");
        top = below_;
    }
    Rooted(const Rooted&) = delete;
    Rooted& operator=(const Rooted&) = delete;
    Rooted& operator=(const Cell& v) {
        value = v;
        return *this;
    }

    Cell* get() { return &value; }
    Cell* operator->() { return &value; }
    Cell& operator*() { return value; }

    Cell value;
    static Rooted* top;  // the innermost registration, null when none
    Rooted* below() const { return below_; }

private:
    Rooted* below_;
};

// Cells of an array the caller owns (a sort work area, a scanner buffer). After the array moves
// or changes length, `reset` tells the collector.
class RootedRange {
public:
    RootedRange(Cell* first, size_t count) : first_(first), count_(count), below_(top) { top = this; }
    ~RootedRange() {
        assert(top == this && "RootedRange registrations must be released in reverse order");
        top = below_;
    }
    RootedRange(const RootedRange&) = delete;
    RootedRange& operator=(const RootedRange&) = delete;

    void reset(Cell* first, size_t count) {
        first_ = first;
        count_ = count;
    }
    Cell* begin() const { return first_; }
    Cell* end() const { return first_ + count_; }

    static RootedRange* top;
    RootedRange* below() const { return below_; }

private:
    Cell* first_;
    size_t count_;
    RootedRange* below_;
};

namespace collector {
extern int no_gc_depth;
}

class NoGcScope {
public:
    NoGcScope() { ++collector::no_gc_depth; }
    ~NoGcScope() { --collector::no_gc_depth; }
    NoGcScope(const NoGcScope&) = delete;
    NoGcScope& operator=(const NoGcScope&) = delete;
};

}  // namespace zem
