// Inputs and calls shared by the coder tests: a seeded corpus of the shapes compressors meet, and
// the coder contract driven the way its callers drive it (size first, then a buffer).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "compression/coder.hpp"

namespace zem::codec_test {

using Bytes = std::vector<uint8_t>;

// The coders allocate nothing the collector sees: the long runs skip the collector stress modes.
inline bool under_gc_stress() { return std::getenv("ZEM_GC_STRESS") != nullptr; }

struct Lcg {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    }
};

// Words, numbers and punctuation with line breaks: text with short and long repeats.
inline Bytes text(size_t n, uint64_t seed = 1) {
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "series", "block", "word", "value",
                                  "cell", "node", "scan", "load", "print", "func", "make", "append"};
    Lcg r{seed};
    Bytes out;
    while (out.size() < n) {
        const uint32_t k = r.next() % 10;
        std::string t = k < 6 ? words[r.next() % 16] : k < 8 ? std::to_string(r.next() % 100000) : k < 9 ? "." : "\n";
        out.insert(out.end(), t.begin(), t.end());
        out.push_back(' ');
    }
    out.resize(n);
    return out;
}

inline Bytes random_bytes(size_t n, uint64_t seed = 2) {
    Lcg r{seed};
    Bytes out(n);
    for (auto& b : out) b = uint8_t(r.next() >> 7);
    return out;
}

// Machine-code-like: small fields, many zeros, repeats at odd distances.
inline Bytes binary(size_t n, uint64_t seed = 3) {
    Lcg r{seed};
    Bytes out;
    while (out.size() < n) {
        const uint32_t k = r.next() % 8;
        if (k < 3) {
            out.insert(out.end(), 4 + r.next() % 12, 0);
        } else if (k < 6 && out.size() > 64) {
            const size_t from = out.size() - 1 - r.next() % std::min<size_t>(out.size() - 1, 30000);
            const size_t len = 3 + r.next() % 40;
            for (size_t j = 0; j < len; ++j) out.push_back(out[from + j]);
        } else {
            for (int32_t j = 0; j < 6; ++j) out.push_back(uint8_t(r.next() >> (j % 3 == 0 ? 20 : 9)));
        }
    }
    out.resize(n);
    return out;
}

struct Sample {
    std::string name;
    Bytes data;
};

// The round-trip corpus: each shape at the sizes where blocks and stored pieces split.
inline std::vector<Sample> corpus() {
    std::vector<Sample> c;
    for (size_t n : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(1) << 20}) {
        const std::string sz = std::to_string(n);
        c.push_back({"text-" + sz, text(n)});
        c.push_back({"binary-" + sz, binary(n)});
        c.push_back({"random-" + sz, random_bytes(n)});
        c.push_back({"equal-" + sz, Bytes(n, 'x')});
    }
    // A run past the farthest distance, and 3-byte repeats just beyond 4096 bytes.
    c.push_back({"long-run", Bytes(40000, 0)});
    Bytes far = random_bytes(9000, 5);
    for (size_t j = 0; j < 12; ++j) far.insert(far.end(), far.begin() + 100 * j, far.begin() + 100 * j + 3);
    c.push_back({"far-triples", far});
    // Fibonacci-distributed bytes in a scattered order: Huffman depths far above 15, so coders
    // that limit them produce 15-bit codes.
    Bytes fib;
    uint64_t a = 1, b = 1;
    for (int32_t s = 0; s < 20; ++s) {
        fib.insert(fib.end(), size_t(a), uint8_t('A' + s));
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    Lcg r{9};
    for (size_t j = fib.size(); j > 1; --j) std::swap(fib[j - 1], fib[r.next() % j]);
    c.push_back({"fibonacci", fib});
    return c;
}

// Encodes as a caller would: the first capacity, then once more with the size asked for.
inline int32_t encode(coder::Encoder encoder, const Bytes& in, int32_t level, Bytes& out) {
    out.assign(in.size() + in.size() / 2048 + 32, 0);
    int32_t size = int32_t(out.size());
    int32_t status = encoder(out.data(), size, in.data(), int32_t(in.size()), level);
    if (status == coder::TOO_SMALL) {
        out.assign(size_t(size), 0);
        status = encoder(out.data(), size, in.data(), int32_t(in.size()), level);
    }
    if (status == coder::DONE) out.resize(size_t(size));
    return status;
}

// Decodes as the natives do: a size query, then a buffer of that size.
inline int32_t decode(coder::Decoder decoder, const Bytes& in, Bytes& out) {
    int32_t size = 0;
    int32_t status = decoder(nullptr, size, in.data(), int32_t(in.size()));
    if (status != coder::DONE && status != coder::TOO_SMALL) return status;
    out.assign(size_t(size), 0);
    status = decoder(out.data(), size, in.data(), int32_t(in.size()));
    if (status == coder::DONE) out.resize(size_t(size));
    return status;
}

}  // namespace zem::codec_test
