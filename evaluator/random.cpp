/*
 * Supplies integers from two sources: a seeded, repeatable generator and the kernel's random
 * bytes. Seeding fills the shared state array and rewinds its index; each draw then scrambles one
 * state word, and the array is twisted once all are used. int_ maps a draw from either source into
 * a range.
 */
#include "evaluator/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <climits>

#include "runtime/fire.hpp"

namespace zem::random {

namespace {

constexpr int STATE_WORDS = 624;
constexpr int MIDDLE = 397;

uint32_t state[STATE_WORDS];
int index = 0;

// Every right shift of this generator is arithmetic: the sign bit is copied in.
inline uint32_t sar(uint32_t v, int n) { return uint32_t(int32_t(v) >> n); }

// Renews the words in place, so once k + MIDDLE wraps round, the pass reads words it has already
// renewed.
void twist() {
    for (int k = 0; k < STATE_WORDS; ++k) {
        const uint32_t y = (state[k] & 0x80000000u) | (state[(k + 1) % STATE_WORDS] & 0x7FFFFFFFu);
        state[k] = state[(k + MIDDLE) % STATE_WORDS] ^ sar(y, 1) ^ ((y & 1) ? 0x9908B0DFu : 0);
    }
}

}  // namespace

void init() { seed(START_SEED); }

void seed(uint32_t s) {
    state[0] = s;
    for (int i = 1; i < STATE_WORDS; ++i)
        state[i] = 1812433253u * (state[i - 1] ^ sar(state[i - 1], 30)) + uint32_t(i);
    index = 0;
}

int32_t next() {
    // The first twist comes with the draw after the seed words have been used.
    if (index == STATE_WORDS) {
        twist();
        index = 0;
    }
    uint32_t y = state[index++];
    y ^= sar(y, 11);
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= sar(y, 18);  // clears bit 31: it is XORed with its own copy
    return int32_t(y);
}

void secure_bytes(void* out, size_t length) {
    auto* p = static_cast<uint8_t*>(out);
    while (length > 0) {
        const ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fire(ErrorId::internal_feature_na);
        }
        // getrandom may deliver fewer bytes than asked for, so the loop continues with the
        // remainder.
        p += n;
        length -= size_t(n);
    }
}

int32_t secure_int() {
    uint8_t b[4];
    secure_bytes(b, sizeof b);
    const uint32_t word = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return int32_t(word & 0x7FFFFFFFu);
}

int32_t int_(bool secure, int32_t n) {
    if (n == 0) return 0;
    auto draw = [secure] { return secure ? secure_int() : next(); };
    // INT_MIN cannot be negated; draws 0..INT_MAX map directly onto -1..INT_MIN.
    if (n == INT_MIN) return -1 - draw();
    const bool negative = n < 0;
    if (negative) n = -n;
    // Draws from the last, incomplete run of n are rejected, as they would favour small results:
    // for n = 10 the limit is 2147483640, dropping the top 8 draws.
    const int32_t limit = (INT_MAX / n) * n;
    int32_t r;
    do r = draw();
    while (r >= limit);
    const int32_t result = r % n + 1;
    return negative ? -result : result;
}

}  // namespace zem::random
