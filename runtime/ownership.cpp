#include "runtime/ownership.hpp"

#include "runtime/memory.hpp"

namespace zem::ownership {

namespace {
constexpr uint32_t IMAGE_OWNED = 0x10000u;

bool is_series_like(uint32_t type) {
    switch (type) {
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_HASH: case TYPE_PATH: case TYPE_LIT_PATH:
        case TYPE_SET_PATH: case TYPE_GET_PATH: case TYPE_STRING: case TYPE_FILE: case TYPE_URL:
        case TYPE_TAG: case TYPE_EMAIL: case TYPE_REF: case TYPE_BINARY: case TYPE_VECTOR:
        case TYPE_BITSET:
            return true;
        default:
            return false;
    }
}
}  // namespace

bool owned(const Cell* target) {
    const uint32_t type = type_of(*target);
    if (type == TYPE_IMAGE) return (target->header & IMAGE_OWNED) != 0;
    if (!is_series_like(type) || target->w2 == 0) return false;
    return (buffer_of(target->w2)->flags & SERIES_OWNED) != 0;
}

bool check(const Cell* target, Word, const Cell*, int32_t, int32_t) {
    // The common case answers at once. An owned series has an entry in the owner table, made
    // only by objects with change handlers, and the handler call goes through that entry.
    if (!owned(target)) return false;
    return false;
}

}  // namespace zem::ownership
