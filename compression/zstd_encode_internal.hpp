// Shared by the encoder's files: the per-call context, the sequence store and the section writers.
#pragma once
#include <cassert>
#include <cstdint>
#include <cstring>

#include "compression/zstd_tables.hpp"

namespace zem::zstd::enc {

inline uint32_t read32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint64_t read64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Equal bytes from a and b, a counting up to end (b lies before a).
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, const uint8_t* end) {
    const uint8_t* start = a;
    while (a + 8 <= end) {
        uint64_t diff = read64(a) ^ read64(b);
        if (diff) return uint32_t(a - start) + (__builtin_ctzll(diff) >> 3);
        a += 8;
        b += 8;
    }
    while (a < end && *a == *b) a++, b++;
    return uint32_t(a - start);
}

// One sequence: literals before it, the match length and the offset value (1-3 a repeat offset,
// else distance + 3).
struct Seq {
    uint32_t lit;
    uint32_t match;
    uint32_t off;
};

// A range of the sequence store with its literals, as the section writers take it.
struct SeqView {
    const Seq* seqs;
    uint32_t count;
    const uint8_t* lits;
    uint32_t lit_count;
};

// Optimal parser's statistics (persist across the blocks of one call).
struct Stats {
    uint32_t lit[256], ll[LL_SYMBOLS], ml[ML_SYMBOLS], of[OF_SYMBOLS];
    uint32_t lit_sum, ll_sum, ml_sum, of_sum;
    int32_t lit_base, ll_base, ml_base, of_base;
    bool ready;
};

// One entry of the optimal parser's price table: the cheapest known way to reach a position
// (the last match, the literals after it) and the repeat offsets in force there.
struct Node {
    int32_t price;
    uint32_t off;
    uint32_t mlen;  // 0: no match since the parse's start
    uint32_t litlen;
    uint32_t rep[3];
};
constexpr int OPT_SPAN = 4096;  // positions looked ahead
constexpr int NODES = OPT_SPAN + 2;

struct Match {
    uint32_t off;
    uint32_t len;
};

struct Context {
    const uint8_t* base;  // input start
    const uint8_t* iend;
    uint32_t length;

    int strategy;
    uint32_t window;
    uint32_t* hash;
    int hash_log;
    uint32_t* chain;
    int chain_log;
    uint32_t chain_mask;
    uint64_t short_mask;  // second-word mask of the short hash
    int min_match;        // 3..7
    int lazy_depth;
    uint32_t attempts;
    uint32_t next_insert;
    bool lazy_skip;
    bool tree;
    uint32_t tree_mask;
    uint32_t* hash3;
    int hash3_log;
    uint32_t next3;
    int opt_level;
    uint32_t sufficient;
    bool split;

    uint32_t rep[3];

    // Sequence store of the current block.
    uint8_t* lits;
    uint32_t lit_count;
    Seq* seqs;
    uint32_t seq_count;
    uint32_t max_seq;

    // Optimal parser.
    Stats* stats;
    Node* nodes;
    uint32_t* path;  // back-tracked matches: start, length, offset value
    Match* matches;
    uint32_t max_matches;

    // Block splitting: a second sequence array and scratch output.
    Seq* split_seqs;
    uint32_t* lit_start;  // per sequence, where its literals begin in the literal buffer
    uint8_t* scratch;

    void store(const uint8_t* literals, uint32_t ll, uint32_t ml, uint32_t off) {
        assert(seq_count < max_seq);
        assert(ml >= 3);
        memcpy(lits + lit_count, literals, ll);
        lit_count += ll;
        seqs[seq_count++] = {ll, ml, off};
    }
    void store_last_literals(const uint8_t* literals, uint32_t ll) {
        if (ll) memcpy(lits + lit_count, literals, ll);
        lit_count += ll;
    }
};

// Hashes: the first 32-bit word and the second (masked) word of a position.
inline uint32_t hash8(const uint8_t* p, uint64_t mask, int shift) {
    uint64_t v = read64(p);
    uint32_t lo = uint32_t(v), hi = uint32_t(v >> 32) & uint32_t(mask);
    return ((lo * 0x9E3779B1u) ^ (hi * 0x85EBCA77u)) >> shift;
}

// The format's repeat-offset update after a sequence with offset value v (a repeat code with no
// literals before it means the next repeat offset, and the third such one the first less one).
inline void update_rep(uint32_t rep[3], uint32_t v, bool ll0) {
    if (v > 3) {
        rep[2] = rep[1];
        rep[1] = rep[0];
        rep[0] = v - 3;
        return;
    }
    uint32_t idx = v - 1 + (ll0 ? 1 : 0);
    if (idx == 0) return;
    uint32_t d = idx == 3 ? rep[0] - 1 : rep[idx];
    if (idx != 1) rep[2] = rep[1];
    rep[1] = rep[0];
    rep[0] = d;
}

// Section writers: bytes written, or -1 when the section does not fit room.
int32_t write_literals(uint8_t* out, int32_t room, const uint8_t* lits, uint32_t n);
int32_t write_sequences(uint8_t* out, int32_t room, const Seq* seqs, uint32_t n);

// Copies n sequences whose offset values were chosen against the repeat offsets enc_rep, turning a
// repeat code into an explicit offset where the decoder's repeat offsets dec_rep no longer give the
// same distance. Both sets of repeat offsets advance past the sequences.
void fix_repeat_codes(const Seq* in, uint32_t n, uint32_t enc_rep[3], uint32_t dec_rep[3], Seq* out);

// Finders: fill the sequence store for [start, end) and update the repeat offsets.
void find_double_hash(Context& c, const uint8_t* start, const uint8_t* end);
void find_lazy(Context& c, const uint8_t* start, const uint8_t* end);
void find_optimal(Context& c, const uint8_t* start, const uint8_t* end);
uint32_t tree_best_match(Context& c, const uint8_t* ip, const uint8_t* end, uint32_t* dist);

}  // namespace zem::zstd::enc
