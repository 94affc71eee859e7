// The terminal back end's frame writer: bytes and time per frame for a frame in which one cell
// changed (80x24 inline) and for a 200x60 full-screen frame whose text all changed, built into
// the cell screen and flushed (into memory: the terminal's own speed is not ours to measure).
#include <chrono>
#include <cstdio>
#include <string>

#include "terminal-ui/console_input.hpp"
#include "terminal-ui/screen.hpp"

using namespace zem::gui;

namespace {

struct Figures {
    double bytes;
    double microseconds;
};

template <class Build>
Figures measure(int32_t width, int32_t height, bool fullscreen, int frames, Build&& build) {
    std::string out;
    output_capture = &out;
    drawn = false;
    lines_up = 0;
    fit_screen(width, height);
    build(-1);
    flush_screen(fullscreen);
    out.clear();
    size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        build(i);
        flush_screen(fullscreen);
        bytes += out.size();
        out.clear();
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    output_capture = nullptr;
    return {double(bytes) / frames, spent.count() / frames};
}

}  // namespace

int main() {
    console_columns = 200;
    console_rows = 60;
    const Figures one = measure(80, 24, false, 20000, [](int i) {
        if (i < 0) {
            for (int32_t c = 0; c < 80 * 24; ++c) screen[c] = ScreenCell{uint32_t('a' + c % 26), 0, 0, 0};
            return;
        }
        screen[(i * 7) % (80 * 24)].code_point = uint32_t('A' + i % 26);
    });
    const Figures whole = measure(200, 60, true, 500, [](int i) {
        const uint32_t shift = uint32_t(i < 0 ? 0 : i + 1);
        for (int32_t c = 0; c < 200 * 60; ++c) {
            const uint32_t colour = (c / 200) % 3 == 0 ? COLOUR_PALETTE | (16 + (c + shift) % 216) : 0;
            screen[c] = ScreenCell{uint32_t('a' + (c + shift) % 26), 0, colour, (c % 50 == 0) ? CELL_BOLD : 0};
        }
    });
    std::printf("one cell changed (80x24 inline):   %8.0f bytes  %8.2f us per frame\n", one.bytes, one.microseconds);
    std::printf("all text changed (200x60 full):     %8.0f bytes  %8.2f us per frame\n", whole.bytes, whole.microseconds);
}
