// Keeping values alive across anything that may collect.
//
// Buffers move at any series allocation and nodes may be renumbered, so a value a C++ function
// needs after such a call lives where the collector finds it: on the data stack (the default), in
// a `Rooted` local, or in a `RootedRange` scratch array. The collector marks both and rewrites
// their nodes when it relocates nodes. Registrations nest strictly (LIFO), as C++ scopes do.
//
// `NoGcScope` marks code that holds raw pointers into buffers: a series allocation inside it
// fails an assertion.
//
// Catching a pointer kept too long. A raw pointer into a buffer (from `at<T>`, `cells()`,
// `buffer_of`, a word's value slot, a `Cell*` handed to an action) goes stale at the next
// collection, or at once when an expansion replaces its buffer. The sanitizer build, our debug
// build, makes such a pointer fail at its first use in every mode, with no checked pointer type:
//   - every collection evacuates: each live buffer moves to a fresh frame;
//   - what a collection vacates stays out of reuse and unreadable through the next collections
//     (the quarantine, runtime/memory.hpp), so a stale read or write faults, and the sanitizer
//     reports it with the stack of the access;
//   - the buffer an expansion replaced is poisoned at once.
// CI runs the suites under ZEM_GC_STRESS=1 too, where every allocation collects: there a pointer
// held across any allocation fails at its first use.
// Pointers carrying an allocation epoch, or a distinct type for data-stack cells, would check the
// same at each dereference, but only by changing the type of hundreds of pointers and their
// arithmetic across the code base, and a pointer converted back to a plain `Cell*` would escape
// the check. Page protection and the sanitizer's poison check every pointer however it was
// derived, at no cost per use. What neither catches is a pointer that stays valid while Zem code
// changes what it points at (a handler that shortens or refills a series): copying arguments to
// the data stack before running Zem code, as above, is the defence there.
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
