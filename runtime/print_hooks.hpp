// The print hooks: every language-level write goes through the string printers, and the
// runtime's own low-level writes notify the c-string printers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::print_hooks {

using StringPrinter = void (*)(const Cell* value, int new_line);
using CStringPrinter = void (*)(const char* text, size_t length, int new_line);

// Two growable lists, room for 5 at first, 5 more at each growth.
template <class F>
struct HookList {
    F* entries;  // tracked heap
    uint32_t count;
    uint32_t capacity;
};
extern HookList<StringPrinter> string_printers;
extern HookList<CStringPrinter> cstring_printers;

// Makes both lists; print_string becomes the only string printer.
void init();
// Each non-null printer is appended to its list.
void add(StringPrinter string_printer, CStringPrinter cstring_printer);
// The first occurrence of each non-null printer leaves its list.
void remove(StringPrinter string_printer, CStringPrinter cstring_printer);
void call_string(const Cell* value, int new_line);
void call_cstring(const char* text, size_t length, int new_line);

// The default string printer: writes a string! value to standard output.
void print_string(const Cell* value, int new_line);
// Its body over plain text: `bytes` bytes of `unit`-byte characters.
void print_text(const void* start, size_t bytes, uint32_t unit, int new_line);

}  // namespace zem::print_hooks
