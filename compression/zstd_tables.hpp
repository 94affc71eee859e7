// Fixed tables of the Zstandard format that an encoder and a decoder both need: the predefined
// code distributions, the baselines and extra-bit counts of literal-length, match-length and
// offset codes, and the magic number.
#pragma once
#include <cstdint>

namespace zem::zstd {

constexpr uint32_t FRAME_MAGIC = 0xFD2FB528u;
constexpr uint32_t BLOCK_SIZE_MAX = 131072;

constexpr int LL_SYMBOLS = 36;
constexpr int ML_SYMBOLS = 53;
constexpr int OF_SYMBOLS = 32;  // codes an offset can have; the predefined table has 29
constexpr int OF_DEFAULT_SYMBOLS = 29;

constexpr int LL_DEFAULT_LOG = 6;
constexpr int ML_DEFAULT_LOG = 6;
constexpr int OF_DEFAULT_LOG = 5;
constexpr int LL_MAX_LOG = 9;
constexpr int ML_MAX_LOG = 9;
constexpr int OF_MAX_LOG = 8;

// Predefined distributions; -1 is a probability below one (a single state at the table's top).
constexpr int16_t LL_DEFAULT_NORM[LL_SYMBOLS] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
                                                2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
constexpr int16_t ML_DEFAULT_NORM[ML_SYMBOLS] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
constexpr int16_t OF_DEFAULT_NORM[OF_DEFAULT_SYMBOLS] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1,
                                                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                         1, 1, 1, 1, -1, -1, -1, -1, -1};

// Literal lengths: code -> baseline and extra bits.
constexpr uint32_t LL_BASE[LL_SYMBOLS] = {0,  1,  2,   3,   4,   5,    6,    7,    8,    9,     10,    11,
                                          12, 13, 14,  15,  16,  18,   20,   22,   24,   28,    32,    40,
                                          48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr uint8_t LL_BITS[LL_SYMBOLS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  1,  1,
                                         1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Match lengths: code -> baseline (the match length itself) and extra bits.
constexpr uint32_t ML_BASE[ML_SYMBOLS] = {3,  4,  5,  6,  7,  8,  9,   10,  11,  12,   13,   14,   15,   16,
                                          17, 18, 19, 20, 21, 22, 23,  24,  25,  26,   27,   28,   29,   30,
                                          31, 32, 33, 34, 35, 37, 39,  41,  43,  47,   51,   59,   67,   83,
                                          99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr uint8_t ML_BITS[ML_SYMBOLS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                         2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

inline int highbit(uint32_t x) { return 31 - __builtin_clz(x); }  // x > 0

// The code of a literal length and of a match length (the length itself, at least 3).
inline uint32_t ll_code(uint32_t ll) {
    static constexpr uint8_t small[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                          13, 14, 15, 16, 16, 17, 17, 18, 18, 19, 19, 20, 20,
                                          20, 20, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22,
                                          22, 23, 23, 23, 23, 23, 23, 23, 23, 24, 24, 24, 24,
                                          24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24};
    return ll < 64 ? small[ll] : uint32_t(highbit(ll)) + 19;
}
inline uint32_t ml_code(uint32_t ml) {
    static constexpr uint8_t small[128] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 32, 33, 33, 34, 34, 35, 35, 36, 36, 36, 36,
        37, 37, 37, 37, 38, 38, 38, 38, 38, 38, 38, 38, 39, 39, 39, 39, 39, 39, 39, 39, 40, 40,
        40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 41, 41, 41, 41, 41, 41, 41, 41,
        41, 41, 41, 41, 41, 41, 41, 41, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42,
        42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42};
    uint32_t v = ml - 3;
    return v < 128 ? small[v] : uint32_t(highbit(v)) + 36;
}

}  // namespace zem::zstd
