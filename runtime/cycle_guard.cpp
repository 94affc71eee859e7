/*
 * Live entries fill a static array from bottom up to, but excluding, top; detect scans them before
 * appending a placeholder, and init must run before node compaction so the collector can rewrite
 * them.
 */
#include "runtime/cycle_guard.hpp"

#include "datatypes/string.hpp"
#include "runtime/collector.hpp"
#include "runtime/fire.hpp"

namespace zem::cycles {

namespace {
// Fixed for the whole run and never grown, so it lives in static storage.
Off slots[SLOTS];

// Node compaction renumbers nodes: the entries follow them.
void relocate() { collector::relocate_pointers(bottom, top); }
}  // namespace

Off* bottom = slots;
Off* top = slots;
Off* end = slots + SLOTS;

void init() {
    reset();
    collector::roots.cycle_guard = relocate;
}

void push(Off node) {
    *top++ = node;
    // Tested after the store: with 1000 slots the 1000th nested push brings top to end and raises.
    if (top == end) {
        reset();
        fire(ErrorId::internal_too_deep);
    }
}

void pop() {
    if (top > bottom) --top;
}

void pop_n(int32_t n) { top -= n; }

void reset() { top = bottom; }

bool find(Off node) {
    for (const Off* p = bottom; p < top; ++p)
        if (*p == node) return true;
    return false;
}

bool detect(const Cell* value, Cell* buffer, int32_t* budget, bool mold) {
    if (!find(node_of(value))) return false;
    const char* text = "...";
    if (mold) {
        // Under mold, error! and port! take the default and keep the plain dots.
        switch (type_of(*value)) {
            case TYPE_BLOCK: case TYPE_HASH: text = "[...]"; break;
            case TYPE_PAREN: text = "(...)"; break;
            case TYPE_MAP: text = "#[...]"; break;
            case TYPE_OBJECT: text = "make object! [...]"; break;
            default: break;
        }
    }
    // A molded block appends five characters, so a budget of 20 becomes 15.
    string::append_cstring(buffer, text);
    *budget -= int32_t(__builtin_strlen(text));
    return true;
}

}  // namespace zem::cycles
