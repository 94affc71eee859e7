/*
 * Keeps flat arrays of bytes or words in series buffers, the used part running from head to tail.
 * Appends share one helper that answers where to write, while an insert makes its own room before
 * shifting words up. Removal slides the rest down and lowers the tail. Calls take the node and
 * look the buffer up again, since growth can move it.
 */
#include "runtime/buffer.hpp"

#include <cassert>
#include <cstring>
#include <vector>

#include "datatypes/series.hpp"

namespace zem::buffer {

namespace {

SeriesBuffer* hdr(Off buf) { return buffer_of(buf); }
Off end_of(const SeriesBuffer* b, Off buffer) { return data_of(buffer) + b->size; }

// The tail is already past the n new bytes on return, so callers only fill them in.
Off reserve(Off buf, uint32_t n) { return series::reserve_tail(*at<Off>(buf), n); }

// Steps in whole words from the head, so a value straddling two words is not found. The first
// match wins: a hit in the third word answers 8.
int32_t find_word(Off buf, uint32_t value) {
    const SeriesBuffer* h = hdr(buf);
    for (Off p = h->head; p + 4 <= h->tail; p += 4) {
        uint32_t w;
        std::memcpy(&w, at(p), 4);
        if (w == value) return int32_t(p - h->head);
    }
    return -1;
}

void append_word(Off buf, uint32_t value) {
    Off p = reserve(buf, 4);
    std::memcpy(at(p), &value, 4);
}

}  // namespace

Off make(int64_t count, uint32_t unit) {
    // Out-of-range counts go through as a negative size, which the allocator refuses.
    Off node = memory::alloc_bytes(count < 0 || count > (int64_t(1) << 31) ? -1 : count * unit);
    SeriesBuffer* h = hdr(node);
    h->flags = (h->flags & ~SERIES_UNIT_MASK) | unit;
    return node;
}

uint32_t length(Off buf) {
    const SeriesBuffer* h = hdr(buf);
    return (h->tail - h->head) / unit_of(h);
}

void clear(Off buf) { hdr(buf)->tail = hdr(buf)->head; }

void set_length(Off buf, uint32_t k) {
    SeriesBuffer* h = hdr(buf);
    assert(k >= 1);
    // With 4-byte units, k = 4 puts the tail at head + 12; k = 1 empties the buffer.
    h->tail = h->head + (k - 1) * unit_of(h);
}

Off copy(Off buf) { return memory::copy_series(*at<Off>(buf)); }

uint8_t* head(Off buf) { return at(hdr(buf)->head); }

void append_byte(Off buf, uint8_t byte) { *at(reserve(buf, 1)) = byte; }

uint8_t* append_bytes(Off buf, const void* source, uint32_t n) {
    // A source inside the arena may be moved by the growth: copy it aside first.
    auto* src = static_cast<const uint8_t*>(source);
    std::vector<uint8_t> aside;
    if (src >= arena_base && src < arena_base + platform::ARENA_SIZE) {
        aside.assign(src, src + n);
        src = aside.data();
    }
    uint8_t* dst = at(reserve(buf, n));
    if (n) std::memcpy(dst, src, n);
    return dst;
}

void append_int(Off buf, int32_t value) { append_word(buf, uint32_t(value)); }

void append_ptr(Off buf, uint32_t value) { append_word(buf, value); }

void insert_ptr(Off buf, uint32_t value, uint32_t index) {
    Off b = *at<Off>(buf);
    SeriesBuffer* h = at<SeriesBuffer>(b);
    // Summed in 64 bits so the test cannot wrap. Expansion may answer another buffer, so b and h
    // are both taken again.
    if (uint64_t(h->tail) + 4 > end_of(h, b)) {
        b = memory::expand_series(b, 0);
        h = at<SeriesBuffer>(b);
    }
    // With 10, 20, 30 and index 1, 8 bytes move up and the value lands after 10. An index equal to
    // the length appends.
    Off p = h->head + 4 * index;
    assert(p <= h->tail);
    std::memmove(at(p + 4), at(p), h->tail - p);
    std::memcpy(at(p), &value, 4);
    h->tail += 4;
}

int32_t find_int(Off buf, int32_t value) { return find_word(buf, uint32_t(value)); }

int32_t find_ptr(Off buf, uint32_t value) { return find_word(buf, value); }

uint8_t pick_byte(Off buf, uint32_t i) { return *at(hdr(buf)->head + i - 1); }

int32_t pick_int(Off buf, uint32_t i) { return int32_t(pick_ptr(buf, i)); }

uint32_t pick_ptr(Off buf, uint32_t i) {
    uint32_t w;
    std::memcpy(&w, at(hdr(buf)->head + 4 * (i - 1)), 4);
    return w;
}

void poke_ptr(Off buf, uint32_t i, uint32_t value) {
    std::memcpy(at(hdr(buf)->head + 4 * (i - 1)), &value, 4);
}

// Drops only the first occurrence; an absent value changes nothing.
void remove_ptr(Off buf, uint32_t value) {
    int32_t offset = find_word(buf, value);
    if (offset >= 0) remove_bytes(buf, uint32_t(offset), 4);
}

void remove_bytes(Off buf, uint32_t offset, uint32_t n) {
    SeriesBuffer* h = hdr(buf);
    Off p = h->head + offset;
    assert(uint64_t(p) + n <= h->tail);
    std::memmove(at(p), at(p + n), h->tail - (p + n));
    h->tail -= n;
}

}  // namespace zem::buffer
