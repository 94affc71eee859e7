// The Zem side of the compression benchmark, calling the coders directly (scripts cannot read
// files yet): the twin of deflate.py, and in-process timings of each step.
//   zem-codec-bench FILE            as deflate.py: zlib level 6, back again, compare; prints the
//                                   compressed size and the CRC-32 of what came back
//   zem-codec-bench --times FILE    medians of 5 runs of compress and decompress, in ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "compression/coder.hpp"
#include "compression/deflate.hpp"
#include "evaluator/checksum.hpp"

using namespace zem;

namespace {

std::vector<uint8_t> compress(const std::vector<uint8_t>& data, int32_t level) {
    std::vector<uint8_t> out(data.size() + data.size() / 2048 + 32);
    int32_t size = int32_t(out.size());
    if (zlib::compress(out.data(), size, data.data(), int32_t(data.size()), level) != 0) return {};
    out.resize(size_t(size));
    return out;
}

std::vector<uint8_t> decompress(const std::vector<uint8_t>& z, size_t expected) {
    std::vector<uint8_t> out(expected);
    int32_t size = int32_t(out.size());
    if (zlib::decompress(out.data(), size, z.data(), int32_t(z.size())) != 0) return {};
    out.resize(size_t(size));
    return out;
}

template <class F>
double median_ms(F f) {
    std::vector<double> t;
    for (int32_t k = 0; k < 5; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[2];
}

}  // namespace

int main(int argc, char** argv) {
    const bool times = argc > 2 && std::strcmp(argv[1], "--times") == 0;
    const char* path = argc > 1 ? argv[argc - 1] : "data/big.bin";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> z = compress(data, 6);
    const std::vector<uint8_t> back = decompress(z, data.size());
    if (back != data) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    if (!times) {
        std::printf("%zu %u\n", z.size(), uint32_t(checksum::crc32(back.data(), back.size())));
        return 0;
    }
    std::printf("size %zu\n", z.size());
    std::printf("compress-6 %.1f\n", median_ms([&] { compress(data, 6); }));
    std::printf("decompress %.1f\n", median_ms([&] { decompress(z, data.size()); }));
    return 0;
}
