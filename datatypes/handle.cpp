/*
 * Keeps operating-system resources in a process-wide table and hands out cells that name them by
 * index. register_resource stores a pointer and answers its index, box, make_in or push wrap that
 * index with its kind, and resource leads back to the pointer if the kind agrees. release empties
 * the entry, and the next registration may take the same index. File descriptors bypass the table.
 */
#include "datatypes/handle.hpp"

#include <cstdio>
#include <vector>

#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/stack.hpp"

namespace zem::handle {

namespace {

// A null resource marks the entry as free, so what gets registered must not be null.
struct Entry {
    void* resource;  // null when free
    int32_t kind;
};
// Index 0 stays unused so that no registered handle reads as the null handle's value.
std::vector<Entry> registry(1, Entry{nullptr, KIND_NULL});

// Indexed by Kind, so the order must follow the enum. The null handle has no name.
constexpr const char* kind_names[] = {nullptr, "fd", "monitor", "window", "font", "rich-text"};

Cell make(int32_t value, int32_t kind) {
    return Cell{TYPE_HANDLE, uint32_t(kind), uint32_t(value), 0xFFFFFFFFu};
}

}  // namespace

// Overwrites the call's first argument slot, so arguments must be read before.
Cell* box(int32_t value, int32_t kind) {
    *stack::arguments = make(value, kind);
    return stack::arguments;
}

Cell* make_in(const Cell* block, int32_t value, int32_t kind) {
    Cell* c = series::alloc_tail(block);
    *c = make(value, kind);
    return c;
}

Cell* push(int32_t value, int32_t kind) {
    Cell* c = stack::push_reserve();
    *c = make(value, kind);
    return c;
}

Cell* push_null() { return push(0, KIND_NULL); }

// Takes the lowest free index: with 1 to 3 in use and 2 released, the next resource gets 2.
int32_t register_resource(void* resource, int32_t kind) {
    for (size_t i = 1; i < registry.size(); ++i) {
        if (!registry[i].resource) {
            registry[i] = Entry{resource, kind};
            return int32_t(i);
        }
    }
    registry.push_back(Entry{resource, kind});
    return int32_t(registry.size() - 1);
}

void* resource(const Cell* handle) {
    const int32_t k = kind(handle), v = value(handle);
    if (k == KIND_NULL || k == KIND_FD || v <= 0 || size_t(v) >= registry.size()) return nullptr;
    const Entry& e = registry[size_t(v)];
    // A window handle holding a font's index gives null. So does a released entry, whose kind is
    // KIND_NULL.
    return e.kind == k ? e.resource : nullptr;
}

// The table never shrinks, so other indexes keep their meaning. Index 0 and those out of range are
// ignored.
void release(int32_t index) {
    if (index > 0 && size_t(index) < registry.size()) registry[size_t(index)] = Entry{nullptr, KIND_NULL};
}

int32_t form(Cell* value_, Cell* buffer, Cell*, int32_t budget) {
    char text[16];
    // Eight hex digits and an h: 26 gives 0000001Ah, nine characters that fit the buffer with the
    // ending zero.
    const int n = std::snprintf(text, sizeof text, "%08Xh", value_->w2);
    string::append_cstring_part(buffer, text, uint32_t(n));
    return budget - n;
}

int32_t mold(Cell* value_, Cell* buffer, bool, bool all, bool, Cell* part, int32_t budget,
             int32_t) {
    if (!all) {
        string::append_cstring_part(buffer, "handle!", 7);
        return budget - 7;
    }
    // A font with index 3 reads `#[handle! 00000003h font]` and takes 25 from the budget.
    string::append_cstring_part(buffer, "#[handle! ", 10);
    budget = form(value_, buffer, part, budget - 10);
    const int32_t k = kind(value_);
    if (k >= KIND_FD && k <= KIND_RICH_TEXT) {
        string::append_cstring(buffer, " ");
        string::append_cstring(buffer, kind_names[k]);
        budget -= int32_t(1 + std::char_traits<char>::length(kind_names[k]));
    }
    string::append_cstring_part(buffer, "]", 1);
    return budget - 1;
}

int32_t compare(Cell* value1, Cell* value2, int32_t) {
    if (type_of(*value2) != TYPE_HANDLE) return 1;
    const int32_t a = value(value1), b = value(value2);
    return a < b ? -1 : a > b ? 1 : 0;
}

void init() {
    datatype::register_(TYPE_HANDLE, TYPE_INTEGER, "handle!",
                        Actions{.form = form, .mold = mold, .compare = compare});
}

}  // namespace zem::handle
