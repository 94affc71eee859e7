// The tracked heap and the runtime's low-level typed printing.
//
// Tracked blocks come from malloc behind a header that links them into one list, so that
// everything still allocated can be freed at once when the process ends. They never move and the
// collector never sees them: use them for a modest number of long-lived tables and buffers, not
// for anything per value (freeing walks the list).
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace zem {

namespace runtime {

// Header in front of every tracked block; the caller gets the address just after it.
struct TrackedBlock {
    TrackedBlock* prev;
    TrackedBlock* next;
    size_t size;  // as asked by the caller, without the header
    size_t spare;
};
static_assert(sizeof(TrackedBlock) % 16 == 0, "keeps the caller's memory malloc-aligned");

// The tracked-block list, in allocation order.
struct TrackedList {
    TrackedBlock* head;
    TrackedBlock* tail;
};
extern TrackedList tracked;

// A new tracked block; never null: a failure ends the process with runtime error 94.
void* alloc(size_t size);
void* alloc_zeroed(size_t size);
// Null -> alloc(size); size 0 -> frees the block and answers null. A pointer that is not a
// tracked block is refused (answers null, changes nothing).
void* realloc(void* block, size_t size);
// Freeing a pointer that is not a tracked block does nothing.
void free(void* block);
// Frees every tracked block and empties the list (the process is ending).
void free_tracked();
// Lists every block with its sizes (a diagnosis aid).
void heap_report();

}  // namespace runtime

// One entry of a typed print list.
enum class PrintType : uint32_t {
    logic = 1,    // "true" / "false"
    integer = 2,  // "%i"
    byte = 3,     // the byte itself
    float32 = 4,  // "%.7g"
    float64 = 5,  // "%.16g"
    text = 6,     // a NUL-terminated byte text
    hex = 7,      // "%08X" (code addresses); any other type prints so too
};

struct PrintItem {
    PrintType type;
    union {
        int32_t i;
        uint32_t u;
        float f;
        double d;
        const char* text;
    };

    static PrintItem logic(bool v) { PrintItem e{}; e.type = PrintType::logic; e.i = v; return e; }
    static PrintItem integer(int32_t v) { PrintItem e{}; e.type = PrintType::integer; e.i = v; return e; }
    static PrintItem byte(uint8_t v) { PrintItem e{}; e.type = PrintType::byte; e.u = v; return e; }
    static PrintItem float32(float v) { PrintItem e{}; e.type = PrintType::float32; e.f = v; return e; }
    static PrintItem float64(double v) { PrintItem e{}; e.type = PrintType::float64; e.d = v; return e; }
    static PrintItem str(const char* v) { PrintItem e{}; e.type = PrintType::text; e.text = v; return e; }
    static PrintItem hex(uint32_t v) { PrintItem e{}; e.type = PrintType::hex; e.u = v; return e; }
};

using PrintList = std::initializer_list<PrintItem>;

namespace runtime {
// Writes the entries to standard output. With spacing, one space goes between two entries
// unless the first already ends with a space, LF, CR or TAB.
void print_typed(const PrintItem* items, size_t count, bool spacing);
void print_list(PrintList items);         // no spacing, no line end
void print_list_spaced(PrintList items);  // spacing, no line end
uint8_t print_byte(uint8_t b);
// At most n bytes of the text, stopping at its NUL.
const char* print_cstring_part(const char* text, size_t n);
bool cstring_equal(const char* a, const char* b);

// n rounded up to a multiple of m, a power of two.
constexpr uint32_t round_up(uint32_t n, uint32_t m) { return (n + m - 1) & (0u - m); }
constexpr uint32_t next_multiple(uint32_t n, uint32_t m) { return (n + m) & (0u - m); }
}  // namespace runtime

// Typed print list, no spacing, then a line feed.
void print_line(PrintList items);

namespace math {
enum TrigMode : int32_t { TANGENT = 0, COSINE = 1, SINE = 2 };
// The angle in degrees reduced for the function named by mode, then in radians.
double degrees_to_radians(double angle, int32_t mode);
}  // namespace math

}  // namespace zem
