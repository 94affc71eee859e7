// handle!: an operating-system resource with a kind: word 1 the kind, word 2 the value, word 3
// always -1. A file descriptor is stored as it is; any other resource is an index into the
// per-process handle registry below, never an address, so a value cannot be forged into one.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::handle {

enum Kind : int32_t { KIND_NULL, KIND_FD, KIND_MONITOR, KIND_WINDOW, KIND_FONT, KIND_RICH_TEXT };

inline int32_t kind(const Cell* c) { return int32_t(c->w1); }
inline int32_t value(const Cell* c) { return int32_t(c->w2); }

Cell* box(int32_t value, int32_t kind);  // the running call's result slot
Cell* make_in(const Cell* block, int32_t value, int32_t kind);
Cell* push(int32_t value, int32_t kind);
Cell* push_null();

// The registry: a resource gets an index (from 1) for its kind; lookup answers null unless the
// value is a live entry of that kind; release frees the index for reuse.
int32_t register_resource(void* resource, int32_t kind);
void* resource(const Cell* handle);
void release(int32_t index);

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

// Registers handle! (a child of integer! that inherits nothing).
void init();

}  // namespace zem::handle
