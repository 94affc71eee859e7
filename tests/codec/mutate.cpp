// Seeded mutation run over the decoders: valid deflate, zlib and gzip streams with bits flipped,
// cut short, or with header and length fields overwritten, decoded from buffers of exactly their
// size into buffers of exactly their capacity, so that the sanitizer build catches any read or
// write outside them. Every answer must be a status of the contract; none may crash.
//   zem-codec-mutate [--seed N] [--rounds N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "compression/coder.hpp"
#include "compression/deflate.hpp"
#include "evaluator/checksum.hpp"
#include "imaging/webp.hpp"
#include "tests/unit/codec_fixture.hpp"

using namespace zem;
using namespace zem::codec_test;

namespace {

struct Target {
    const char* name;
    coder::Decoder decoder;
    int32_t max_status;
    Bytes stream;
};

int32_t failures = 0;

void fail(const Target& t, const Bytes& input, const char* what, int32_t status, int32_t size) {
    if (++failures > 20) return;
    std::printf("FAIL %s: %s (status %d, size %d), input of %zu bytes:", t.name, what, status, size, input.size());
    for (size_t j = 0; j < input.size() && j < 64; ++j) std::printf(" %02X", input[j]);
    std::printf("\n");
}

// One decode from a copy of exactly the input's size into a buffer of exactly the capacity.
void decode_once(const Target& t, const Bytes& input, int32_t capacity) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    if (!input.empty()) std::memcpy(in.get(), input.data(), input.size());
    std::unique_ptr<uint8_t[]> out(capacity > 0 ? new uint8_t[size_t(capacity)] : nullptr);
    int32_t size = capacity;
    const int32_t status = t.decoder(out.get(), size, in.get(), int32_t(input.size()));
    if (status < 0 || status > t.max_status) fail(t, input, "a status outside the contract", status, size);
    if (status == coder::DONE && (size < 0 || size > capacity)) fail(t, input, "a size beyond the capacity", status, size);
    if (status == coder::TOO_SMALL && size <= capacity) fail(t, input, "too small, yet the size fits", status, size);
}

void decode_all_ways(const Target& t, const Bytes& input) {
    decode_once(t, input, 0);
    decode_once(t, input, 7);
    int32_t size = 0;
    const int32_t status = t.decoder(nullptr, size, input.data(), int32_t(input.size()));
    if (status == coder::TOO_SMALL && size <= (8 << 20)) decode_once(t, input, size);
    decode_once(t, input, int32_t(t.stream.size()) * 4 + 64);
}

Bytes mutate(const Bytes& valid, Lcg& r) {
    Bytes s = valid;
    switch (r.next() % 4) {
        case 0:  // bit flips
            for (uint32_t k = 1 + r.next() % 3; k > 0 && !s.empty(); --k) s[r.next() % s.size()] ^= uint8_t(1 << (r.next() % 8));
            break;
        case 1:  // cut short
            s.resize(s.empty() ? 0 : r.next() % s.size());
            break;
        case 2: {  // a header, trailer or length field overwritten
            if (s.size() < 4) break;
            static const uint32_t values[] = {0, 0xFF, 0xFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 1};
            const uint32_t v = r.next() % 2 ? values[r.next() % 7] : r.next();
            const uint32_t width = r.next() % 2 ? 2 : 4;
            const uint32_t region = r.next() % 3;
            size_t at = region == 0 ? r.next() % std::min<size_t>(s.size(), 16)
                      : region == 1 ? s.size() - 1 - r.next() % std::min<size_t>(s.size(), 8)
                                    : r.next() % s.size();
            for (uint32_t j = 0; j < width && at + j < s.size(); ++j) s[at + j] = uint8_t(v >> (8 * j));
            break;
        }
        default:  // random bytes spliced in
            for (uint32_t k = 1 + r.next() % 8; k > 0; --k) s.insert(s.begin() + long(s.empty() ? 0 : r.next() % s.size()), uint8_t(r.next()));
            break;
    }
    return s;
}

// Lossy WebP files: the decoder answers true or false into a buffer of exactly the size the
// container announces.
void decode_webp_once(const Bytes& input) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    if (!input.empty()) std::memcpy(in.get(), input.data(), input.size());
    int32_t w = 0, h = 0;
    if (!webp::info(in.get(), input.size(), w, h) || int64_t(w) * h > (16 << 20)) return;
    std::unique_ptr<uint32_t[]> px(new uint32_t[size_t(w) * size_t(h)]);
    (void)webp::decode(in.get(), input.size(), px.get());
}

Bytes lossy_file(int32_t w, int32_t h, int quality, bool alpha, uint32_t seed) {
    Lcg r{seed};
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (size_t i = 0; i < px.size(); ++i) {
        const uint32_t x = uint32_t(i % size_t(w)), y = uint32_t(i / size_t(w));
        px[i] = (alpha ? (r.next() % 256) << 24 : 0xFF000000u) | ((x * 9 + r.next() % 16) & 255) << 16 | ((y * 5) & 255) << 8 | (r.next() & 255);
    }
    return webp::encode(px.data(), w, h, quality);
}

// A gzip member with every optional header field and its header CRC.
Bytes gzip_all_fields(const Bytes& member) {
    Bytes all = {0x1F, 0x8B, 8, 2 | 4 | 8 | 16, 0, 0, 0, 0, 0, 3, 2, 0, 'x', 'y', 'n', 0, 'c', 0};
    const uint32_t crc = uint32_t(checksum::crc32(all.data(), all.size()));
    all.push_back(uint8_t(crc));
    all.push_back(uint8_t(crc >> 8));
    all.insert(all.end(), member.begin() + 10, member.end());
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    int32_t rounds = 300;
    for (int32_t j = 1; j + 1 < argc; j += 2) {
        if (std::strcmp(argv[j], "--seed") == 0) seed = std::strtoull(argv[j + 1], nullptr, 10);
        if (std::strcmp(argv[j], "--rounds") == 0) rounds = std::atoi(argv[j + 1]);
    }
    std::vector<Target> targets;
    const Bytes inputs[] = {{}, text(3000), binary(20000, 4), random_bytes(700), Bytes(5000, 'e'), text(70000, 8)};
    for (const Bytes& in : inputs) {
        for (int32_t level : {1, 6, 9}) {
            Bytes d, z, g;
            encode(deflate::compress, in, level, d);
            encode(zlib::compress, in, level, z);
            encode(gzip::compress, in, level, g);
            targets.push_back({"deflate", deflate::decompress, 5, d});
            targets.push_back({"deflate whole", deflate::decompress_whole, 5, d});
            targets.push_back({"zlib", zlib::decompress, 5, z});
            targets.push_back({"gzip", gzip::decompress, 5, g});
            if (level == 6) targets.push_back({"gzip fields", gzip::decompress, 5, gzip_all_fields(g)});
        }
    }
    Lcg r{seed};
    for (int32_t round = 0; round < rounds; ++round)
        for (const Target& t : targets) decode_all_ways(t, mutate(t.stream, r));
    // Lossy WebP: a crash or a read or write outside the buffers is the failure here.
    const Bytes lossy[] = {lossy_file(1, 1, 75, false, 1), lossy_file(17, 17, 50, true, 2), lossy_file(40, 33, 0, false, 3),
                           lossy_file(64, 48, 100, false, 4), lossy_file(33, 70, 85, true, 5)};
    for (int32_t round = 0; round < rounds * 4; ++round)
        for (const Bytes& f : lossy) decode_webp_once(mutate(f, r));
    if (failures) {
        std::printf("%d failures (seed %llu)\n", failures, static_cast<unsigned long long>(seed));
        return 1;
    }
    std::printf("ok: %d rounds over %zu streams\n", rounds, targets.size());
    return 0;
}
