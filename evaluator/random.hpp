// Random numbers: the language's own generator (a Mersenne twister variant whose right shifts
// copy the sign bit, seeded with 19650218 at start-up, so an unseeded script draws the same
// sequence every run) and the secure source behind /secure (the kernel's getrandom).
#pragma once
#include <cstddef>
#include <cstdint>

namespace zem::random {

constexpr uint32_t START_SEED = 19650218;

// Start-up: seeds the generator with START_SEED.
void init();
// Reseeds the generator: the whole state is replaced.
void seed(uint32_t s);
// The next draw of the generator, 0..2147483647.
int32_t next();
// A draw from the secure source, 0..2147483647.
int32_t secure_int();
// Fills the memory from the secure source; a source that fails raises internal feature-na.
void secure_bytes(void* out, size_t length);
// A uniform integer: 1..n for n > 0, -1..n for n < 0, 0 for 0 (drawing nothing).
int32_t int_(bool secure, int32_t n);

}  // namespace zem::random
