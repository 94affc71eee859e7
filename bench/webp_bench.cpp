// Our WebP coders on one picture, to set beside `cwebp` and `dwebp`:
//   zem-webp-bench IMAGE [OUT.webp]          decodes IMAGE (PNG, BMP, ...), then prints the lossless
//                                            size and the medians of 5 encodes and 5 decodes in ms
//   zem-webp-bench --lossy Q IMAGE [OUT.webp] the same for the lossy form at quality Q, with the
//                                            PSNR of the decoded pixels against the source
//   --runs N before the rest: N runs of each (default 5), the best printed beside the median; one
//   run suits callgrind (--toggle-collect on the coder's function)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <vector>

#include "imaging/os_image.hpp"
#include "imaging/webp.hpp"

using namespace zem;

namespace {

int runs = 5;

struct Times {
    double median, best;
};

template <class F>
Times time_ms(F f) {
    std::vector<double> t;
    for (int k = 0; k < runs; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t[0]};
}

}  // namespace

int main(int argc, char** argv) {
    int quality = -1;
    if (argc > 3 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::max(1, std::atoi(argv[2]));
        argv += 2;
        argc -= 2;
    }
    if (argc > 3 && std::strcmp(argv[1], "--lossy") == 0) {
        quality = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: zem-webp-bench [--runs N] [--lossy Q] IMAGE [OUT.webp]\n");
        return 2;
    }
    os_image::Image img;
    if (os_image::load_file(argv[1], img) != os_image::Status::ok) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> file;
    const Times encode_ms = time_ms([&] { file = webp::encode(img.pixels.data(), img.width, img.height, quality); });
    std::vector<uint32_t> back(img.pixels.size());
    bool ok = true;
    const Times decode_ms = time_ms([&] { ok = ok && webp::decode(file.data(), file.size(), back.data()); });
    if (!ok || (quality < 0 && back != img.pixels)) {
        std::fprintf(stderr, "round trip failed\n");
        return 1;
    }
    double psnr = 0;
    if (quality >= 0) {
        double se = 0;
        for (size_t i = 0; i < back.size(); i++)
            for (int s = 0; s < 24; s += 8) {
                const double d = double(int(back[i] >> s & 255) - int(img.pixels[i] >> s & 255));
                se += d * d;
            }
        psnr = 10 * std::log10(255.0 * 255.0 * 3.0 * double(back.size()) / std::max(se, 1.0));
    }
    if (argc > 2) std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    std::printf("%dx%d size %zu encode %.1f ms (best %.1f) decode %.1f ms (best %.1f)", img.width, img.height,
                file.size(), encode_ms.median, encode_ms.best, decode_ms.median, decode_ms.best);
    if (quality >= 0) std::printf(" psnr %.2f dB", psnr);
    std::printf("\n");
    return 0;
}
