// Our WebP lossless coder on one picture, to set beside `cwebp -lossless -z 6` and `dwebp`:
//   zem-webp-bench IMAGE [OUT.webp]   decodes IMAGE (PNG, BMP, ...), then prints the encoded size
//                                     and the medians of 5 encodes and 5 decodes in ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "imaging/os_image.hpp"
#include "imaging/webp.hpp"

using namespace zem;

namespace {

template <class F>
double median_ms(F f) {
    std::vector<double> t;
    for (int k = 0; k < 5; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zem-webp-bench IMAGE [OUT.webp]\n");
        return 2;
    }
    os_image::Image img;
    if (os_image::load_file(argv[1], img) != os_image::Status::ok) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> file;
    const double encode_ms = median_ms([&] { file = webp::encode(img.pixels.data(), img.width, img.height, -1); });
    std::vector<uint32_t> back(img.pixels.size());
    bool ok = true;
    const double decode_ms = median_ms([&] { ok = ok && webp::decode(file.data(), file.size(), back.data()); });
    if (!ok || back != img.pixels) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    if (argc > 2) std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    std::printf("%dx%d size %zu encode %.1f ms decode %.1f ms\n", img.width, img.height, file.size(), encode_ms, decode_ms);
    return 0;
}
