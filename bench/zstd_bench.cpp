// Our zstd encoder beside the zstd tool on one input: levels 3 and 19, output sizes and CPU
// time (user + system, so a loaded machine disturbs the ratio less than wall-clock time would).
// Every frame of ours is decoded by the tool and compared with the input before it counts.
//   zem-zstd-bench data/big.bin [level...]
//   zem-zstd-bench --decode FRAME.zst [runs]   our decoder on the tool's frames, in memory: the
//                                              best of runs (default 7) in MB/s of output, to set
//                                              beside `zstd -b`, and the best in CPU time;
//                                              runs of 1 suits callgrind
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <algorithm>
#include <vector>

#include "compression/zstd_decode.hpp"
#include "compression/zstd_encode.hpp"
#include "runtime/memory.hpp"

namespace {

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of this thread: on a shared machine it leaves out the time spent waiting for a core.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs a shell command and collects its standard output.
bool run(const std::string& cmd, std::vector<uint8_t>* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    out->clear();
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->insert(out->end(), buf, buf + n);
    return pclose(p) == 0;
}

std::vector<uint8_t> read_file(const char* path, bool* ok) {
    std::vector<uint8_t> in;
    FILE* f = fopen(path, "rb");
    *ok = f != nullptr;
    if (!f) return in;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) in.insert(in.end(), buf, buf + n);
    fclose(f);
    return in;
}

int decode_bench(const char* path, int runs) {
    bool ok;
    const std::vector<uint8_t> frame = read_file(path, &ok);
    if (!ok) {
        fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    // Room for 8 times the frame to begin with, so that one run (under callgrind) is one decode;
    // when that is too small the decoder says how much is needed and the run is made again.
    std::vector<uint8_t> out(std::min<size_t>(std::max<size_t>(8 * frame.size(), 1 << 20), 0x7FFFFFFF));
    double best = 1e30, best_cpu = 1e30;
    int32_t size = 0;
    bool grown = false;
    for (int k = 0; k < runs; k++) {
        int32_t got = int32_t(out.size());
        const double c0 = thread_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t status = zem::zstd::decompress(out.data(), got, frame.data(), int32_t(frame.size()));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = thread_seconds() - c0;
        if (status == 1 && !grown) {
            out.resize(size_t(got));
            grown = true;
            k--;
            continue;
        }
        if (status != 0) {
            fprintf(stderr, "%s: decoding failed (status %d)\n", path, int(status));
            return 1;
        }
        size = got;
        best = std::min(best, s);
        best_cpu = std::min(best_cpu, cpu);
    }
    printf("%s: %d bytes, best of %d %.2f ms, %.0f MB/s; CPU time %.2f ms, %.0f MB/s\n", path, size, runs, best * 1e3,
           double(size) / best / 1e6, best_cpu * 1e3, double(size) / best_cpu / 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--decode")
        return decode_bench(argv[2], argc > 3 ? std::max(1, atoi(argv[3])) : 7);
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE [level...]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "cannot read %s\n", path);
        return 2;
    }
    std::vector<uint8_t> in;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) in.insert(in.end(), buf, buf + n);
    fclose(f);
    std::vector<int> levels;
    for (int i = 2; i < argc; i++) levels.push_back(atoi(argv[i]));
    if (levels.empty()) levels = {3, 19};

    zem::memory::init();
    printf("%-6s %12s %12s %8s %10s %10s %8s\n", "level", "zem bytes", "tool bytes", "size", "zem s", "tool s",
           "speed");
    int failures = 0;
    for (int level : levels) {
        int32_t size = 0;
        zem::zstd::compress(nullptr, size, in.data(), int32_t(in.size()), level);
        std::vector<uint8_t> frame(static_cast<size_t>(size));
        double t0 = cpu_seconds(RUSAGE_SELF);
        zem::zstd::compress(frame.data(), size, in.data(), int32_t(in.size()), level);
        double ours = cpu_seconds(RUSAGE_SELF) - t0;
        frame.resize(size_t(size));

        char tmp[] = "/tmp/zem-zstd-bench-XXXXXX";
        int fd = mkstemp(tmp);
        bool wrote = fd >= 0 && write(fd, frame.data(), frame.size()) == ssize_t(frame.size());
        if (fd >= 0) close(fd);
        std::vector<uint8_t> back;
        bool same = wrote && run(std::string("zstd -q -d -c ") + tmp, &back) && back == in;
        unlink(tmp);

        std::vector<uint8_t> theirs;
        double c0 = cpu_seconds(RUSAGE_CHILDREN);
        bool ok = run("zstd -q -T1 -" + std::to_string(level) + " -c " + path, &theirs);
        double tool = cpu_seconds(RUSAGE_CHILDREN) - c0;
        if (!same || !ok) {
            printf("%-6d %s\n", level, !same ? "FAILED: our frame does not decode to the input" : "the tool failed");
            failures++;
            continue;
        }
        printf("%-6d %12zu %12zu %8.4f %10.2f %10.2f %8.2f\n", level, frame.size(), theirs.size(),
               double(frame.size()) / double(theirs.size()), ours, tool, tool / ours);
    }
    printf("size = zem bytes / tool bytes (goal <= 1.02); speed = tool time / zem time (goal >= 0.5 at level 3)\n");
    return failures ? 1 : 0;
}
