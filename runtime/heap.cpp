/*
 * Hands out heap blocks that carry a header just before the payload; the headers form one doubly
 * linked list, `tracked`, in allocation order. Resizing and freeing step back from the payload to
 * the header and act only if the list holds it, so a block can be released one at a time or with
 * all the others at once. The rest formats typed print items for the console: the list printers
 * funnel into one routine that brackets the output with the GUI hooks. A degree-to-radian
 * conversion closes the file.
 */
#include "runtime/heap.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/console_out.hpp"
#include "runtime/quit.hpp"
#include "terminal-ui/gui.hpp"

namespace zem {

namespace runtime {

TrackedList tracked = {nullptr, nullptr};

namespace {

constexpr size_t HEADER = sizeof(TrackedBlock);

TrackedBlock* header_of(void* block) {
    return reinterpret_cast<TrackedBlock*>(static_cast<char*>(block) - HEADER);
}

void* payload_of(TrackedBlock* header) { return reinterpret_cast<char*>(header) + HEADER; }

// Compares addresses only and never reads through `header`, so a foreign pointer can be tested.
// The walk is linear in the number of live blocks, a cost each resize and free pays.
bool is_tracked(const TrackedBlock* header) {
    for (TrackedBlock* b = tracked.head; b; b = b->next)
        if (b == header) return true;
    return false;
}

void unlink_block(TrackedBlock* h) {
    if (h->prev) h->prev->next = h->next;
    else tracked.head = h->next;
    if (h->next) h->next->prev = h->prev;
    else tracked.tail = h->prev;
}

}  // namespace

void* alloc(size_t size) {
    // The bound keeps `size + HEADER` from wrapping round to a tiny allocation. The lines below
    // write through `h`, so they rely on `quit` not returning.
    auto* h = size > SIZE_MAX - HEADER ? nullptr : static_cast<TrackedBlock*>(std::malloc(size + HEADER));
    if (!h) quit(RT_OUT_OF_MEMORY, caller_address());
    h->prev = tracked.tail;
    h->next = nullptr;
    h->size = size;
    h->spare = 0;
    if (tracked.tail) tracked.tail->next = h;
    else tracked.head = h;
    tracked.tail = h;
    return payload_of(h);
}

void* alloc_zeroed(size_t size) {
    void* block = alloc(size);
    std::memset(block, 0, size);
    return block;
}

void* realloc(void* block, size_t size) {
    if (!block) return alloc(size);
    TrackedBlock* h = header_of(block);
    // A pointer of unknown origin would corrupt the list: refuse it.
    if (!is_tracked(h)) return nullptr;
    // Size 0 acts as a free, so null here does not mean that memory ran out; that case quits.
    if (size == 0) {
        free(block);
        return nullptr;
    }
    auto* moved = size > SIZE_MAX - HEADER ? nullptr : static_cast<TrackedBlock*>(std::realloc(h, size + HEADER));
    if (!moved) quit(RT_OUT_OF_MEMORY, caller_address());
    moved->size = size;
    // The header may have moved with its block. Its own links were copied along, but the
    // neighbours, or the list ends, still hold the old address.
    if (moved->prev) moved->prev->next = moved;
    else tracked.head = moved;
    if (moved->next) moved->next->prev = moved;
    else tracked.tail = moved;
    return payload_of(moved);
}

void free(void* block) {
    if (!block) return;
    TrackedBlock* h = header_of(block);
    if (!is_tracked(h)) return;
    unlink_block(h);
    std::free(h);
}

void free_tracked() {
    TrackedBlock* b = tracked.head;
    while (b) {
        // The link must be read before the block holding it is freed.
        TrackedBlock* next = b->next;
        std::free(b);
        b = next;
    }
    tracked = {nullptr, nullptr};
}

void heap_report() {
    print_line({PrintItem::str("-- Heap-allocations --")});
    print_line({PrintItem::str("Asked   Real")});
    size_t sum = 0;
    for (TrackedBlock* b = tracked.head; b; b = b->next) {
        print_line({PrintItem::integer(static_cast<int32_t>(b->size)), PrintItem::str("\t"),
                    PrintItem::integer(static_cast<int32_t>(b->size + HEADER))});
        sum += b->size + HEADER;
    }
    print_line({PrintItem::str("-- Sum: "), PrintItem::integer(static_cast<int32_t>(sum)), PrintItem::str(" --")});
}

namespace {

void print_item(const PrintItem& e) {
    switch (e.type) {
        case PrintType::logic: platform::print_cstring(e.i ? "true" : "false"); break;
        case PrintType::integer: platform::print_integer(e.i); break;
        case PrintType::byte: print_byte(static_cast<uint8_t>(e.u)); break;
        case PrintType::float32: platform::print_float32(e.f); break;
        case PrintType::float64: platform::print_float(e.d); break;
        case PrintType::text: platform::print_cstring(e.text); break;
        default: platform::print_hex(e.u); break;
    }
}

// Only bytes and text can end in a blank; empty text does not count as one. With spacing on, "x:"
// and "x: " followed by 5 both print "x: 5".
bool ends_with_blank(const PrintItem& e) {
    auto blank = [](uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    if (e.type == PrintType::byte) return blank(static_cast<uint8_t>(e.u));
    if (e.type != PrintType::text) return false;
    size_t n = std::strlen(e.text);
    return n > 0 && blank(static_cast<uint8_t>(e.text[n - 1]));
}

}  // namespace

void print_typed(const PrintItem* items, size_t count, bool spacing) {
    if (count == 0) return;
    gui::erase_for_print();
    for (size_t i = 0; i < count; ++i) {
        print_item(items[i]);
        if (spacing && i + 1 < count && !ends_with_blank(items[i])) platform::print_cstring(" ");
    }
    std::fflush(nullptr);
    gui::resume_after_print();
}

void print_list(PrintList items) { print_typed(items.begin(), items.size(), false); }
void print_list_spaced(PrintList items) { print_typed(items.begin(), items.size(), true); }

uint8_t print_byte(uint8_t b) {
    char text[2] = {static_cast<char>(b), 0};
    platform::print_cstring(text);
    return b;
}

// Stops at `n` bytes or at a zero byte, so the text needs no terminator within the first `n`.
const char* print_cstring_part(const char* text, size_t n) {
    for (size_t i = 0; i < n && text[i]; ++i) print_byte(static_cast<uint8_t>(text[i]));
    return text;
}

bool cstring_equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace runtime

void print_line(PrintList items) {
    runtime::print_typed(items.begin(), items.size(), false);
    runtime::print_byte('\n');
}

// Folds the angle before converting. `fmod` keeps the sign, and the next step brings the result
// into -180..180: 200 becomes -160.
double math::degrees_to_radians(double a, int32_t mode) {
    a = std::fmod(a, 360.0);
    if (a > 180.0 || a < -180.0) a = a >= 0 ? a - 360.0 : a + 360.0;
    // Tangent repeats every 180 degrees, so -160 becomes 20; sine mirrors about 90, so -160
    // becomes -20. Other modes keep the angle, as cosine changes sign under either step.
    if (a > 90.0 || a < -90.0) {
        if (mode == TANGENT) a = a >= 0 ? a - 180.0 : a + 180.0;
        else if (mode == SINE) a = a >= 0 ? 180.0 - a : -180.0 - a;
    }
    return a * 3.141592653589793 / 180.0;
}

}  // namespace zem
