// Growable arrays of bytes or 32-bit words kept in series buffers (hash-table working arrays,
// the terminal screen). Each takes the buffer as its node; the buffer may move whenever it grows,
// so an address answered here is good only until the next allocation.
// Pick and poke positions are 1-based; find offsets and remove offsets are byte offsets from the
// head. Pick and poke do not check bounds: callers keep positions within the length.
#pragma once
#include <cstdint>

#include "runtime/memory.hpp"

namespace zem::buffer {

Off make(int64_t count, uint32_t unit);  // count x unit bytes, unit bits set to unit
uint32_t length(Off buf);                // in elements of its unit
void clear(Off buf);
void set_length(Off buf, uint32_t k);  // keeps the first k - 1 elements
Off copy(Off buf);
uint8_t* head(Off buf);
void append_byte(Off buf, uint8_t byte);
uint8_t* append_bytes(Off buf, const void* source, uint32_t n);  // where they were put
void append_int(Off buf, int32_t value);
void append_ptr(Off buf, uint32_t value);
void insert_ptr(Off buf, uint32_t value, uint32_t index);  // before 0-based element index
int32_t find_int(Off buf, int32_t value);                   // byte offset or -1
int32_t find_ptr(Off buf, uint32_t value);
uint8_t pick_byte(Off buf, uint32_t i);
int32_t pick_int(Off buf, uint32_t i);
uint32_t pick_ptr(Off buf, uint32_t i);
void poke_ptr(Off buf, uint32_t i, uint32_t value);
void remove_ptr(Off buf, uint32_t value);
void remove_bytes(Off buf, uint32_t offset, uint32_t n);

}  // namespace zem::buffer
