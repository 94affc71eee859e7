/*
 * Keeps two ordered arrays of function pointers on the tracked heap and calls their entries in the
 * order they were added. init comes first, since it frees and replaces both arrays and so drops
 * whatever was added before. A language-level write enters at call_string and reaches print_string
 * as one of the listed printers; that finds the text's span inside the series buffer and hands it
 * to print_text, which picks the console writer by character width.
 */
#include "runtime/print_hooks.hpp"

#include <cstdio>

#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/platform/console_out.hpp"
#include "terminal-ui/gui.hpp"

namespace zem::print_hooks {

HookList<StringPrinter> string_printers = {nullptr, 0, 0};
HookList<CStringPrinter> cstring_printers = {nullptr, 0, 0};

namespace {

constexpr uint32_t HOOKS_STEP = 5;

template <class F>
void make(HookList<F>& list) {
    runtime::free(list.entries);
    list.entries = static_cast<F*>(runtime::alloc(sizeof(F) * HOOKS_STEP));
    list.count = 0;
    list.capacity = HOOKS_STEP;
}

template <class F>
void append(HookList<F>& list, F hook) {
    if (!hook) return;
    // A full list moves to a larger array: with count and capacity both 5, the sixth hook brings
    // room for 10. Duplicates are kept, so a hook added twice is called twice.
    if (list.count == list.capacity) {
        auto* grown = static_cast<F*>(runtime::alloc(sizeof(F) * (list.capacity + HOOKS_STEP)));
        for (uint32_t i = 0; i < list.count; ++i) grown[i] = list.entries[i];
        runtime::free(list.entries);
        list.entries = grown;
        list.capacity += HOOKS_STEP;
    }
    list.entries[list.count++] = hook;
}

template <class F>
void drop(HookList<F>& list, F hook) {
    if (!hook) return;
    for (uint32_t i = 0; i < list.count; ++i) {
        if (list.entries[i] != hook) continue;
        // Later hooks slide down one place, so the call order holds: dropping b from a, b, c
        // leaves a, c.
        for (uint32_t j = i + 1; j < list.count; ++j) list.entries[j - 1] = list.entries[j];
        --list.count;
        return;
    }
}

}  // namespace

void init() {
    make(string_printers);
    make(cstring_printers);
    append<StringPrinter>(string_printers, print_string);
}

void add(StringPrinter string_printer, CStringPrinter cstring_printer) {
    append(string_printers, string_printer);
    append(cstring_printers, cstring_printer);
}

void remove(StringPrinter string_printer, CStringPrinter cstring_printer) {
    drop(string_printers, string_printer);
    drop(cstring_printers, cstring_printer);
}

void call_string(const Cell* value, int new_line) {
    // The count and the array are read anew on each pass, so a printer added by a running printer
    // is still called in this walk.
    for (uint32_t i = 0; i < string_printers.count; ++i) string_printers.entries[i](value, new_line);
}

void call_cstring(const char* text, size_t length, int new_line) {
    for (uint32_t i = 0; i < cstring_printers.count; ++i) cstring_printers.entries[i](text, length, new_line);
}

void print_string(const Cell* value, int new_line) {
    // A series cell: head index in elements, then the node. The head may lie past the tail
    // after the buffer shrank.
    const SeriesBuffer* buffer = buffer_of(value->w2);
    uint32_t unit = unit_of(buffer);
    // Computed in 64 bits so that a large head index cannot wrap to a place below the tail. With
    // head 0x1000, index 3 and unit 2, start is 0x1006: a tail of 0x1010 leaves 10 bytes, a tail
    // of 0x1004 none.
    uint64_t start = uint64_t{buffer->head} + uint64_t{value->w1} * unit;
    size_t bytes = start < buffer->tail ? buffer->tail - start : 0;
    print_text(at(static_cast<Off>(bytes ? start : buffer->tail)), bytes, unit, new_line);
}

void print_text(const void* start, size_t bytes, uint32_t unit, int new_line) {
    gui::erase_for_print();
    switch (unit) {
        case 1: (new_line ? platform::print_line_latin1 : platform::print_latin1)(start, bytes); break;
        case 2: (new_line ? platform::print_line_ucs2 : platform::print_ucs2)(start, bytes); break;
        case 4: (new_line ? platform::print_line_ucs4 : platform::print_ucs4)(start, bytes); break;
        default:
            print_line({PrintItem::str("Error: unknown string encoding: "), PrintItem::integer(static_cast<int32_t>(unit))});
            break;
    }
    std::fflush(nullptr);
    gui::resume_after_print();
}

}  // namespace zem::print_hooks
