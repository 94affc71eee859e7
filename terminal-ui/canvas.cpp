#include "terminal-ui/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "datatypes/object.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "runtime/fire.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/widgets.hpp"

namespace zem::draw {

using gui::ScreenCell;
using gui::screen;
using gui::screen_height;
using gui::screen_width;

namespace {

constexpr uint32_t OUTLINE = 0x2588;
constexpr uint32_t MARKER = 0x80000000u;
static_assert(sizeof(ShadowEntry) == 16);


// The state stack, shared by every drawing. Its entries hold no values, so the collector has
// nothing to follow in it: plain memory serves.
std::vector<ShadowEntry> state_stack;

void cut_to(int32_t depth) {
    if (state_depth() > depth) state_stack.resize(size_t(depth));
}

// The drawable cells: the area, never past the screen.
struct Clip {
    int64_t x1, y1, x2, y2;
};
Clip clip_of(const Canvas& c) {
    return Clip{std::max<int64_t>(c.area_x1, 0), std::max<int64_t>(c.area_y1, 0),
                std::min<int64_t>(c.area_x2, screen_width), std::min<int64_t>(c.area_y2, screen_height)};
}
bool inside(const Clip& k, int64_t x, int64_t y) { return x >= k.x1 && x < k.x2 && y >= k.y1 && y < k.y2; }

ScreenCell& cell_at(int64_t x, int64_t y) { return screen[size_t(y) * size_t(screen_width) + size_t(x)]; }

void outline_cell(const Canvas& c, int64_t x, int64_t y) {
    ScreenCell& cell = cell_at(x, y);
    cell.code_point = OUTLINE;
    cell.foreground = c.pen_colour;
}

void fill_cell(const Canvas& c, int64_t x, int64_t y) {
    ScreenCell& cell = cell_at(x, y);
    cell.code_point = ' ';
    cell.background = c.fill_colour;
}

// Fills the cells of row y from x1 to x2 (in any order, both included) that lie in the clip.
void fill_span(const Canvas& c, const Clip& k, int64_t y, int64_t x1, int64_t x2) {
    if (y < k.y1 || y >= k.y2) return;
    if (x1 > x2) std::swap(x1, x2);
    for (int64_t x = std::max(x1, k.x1); x <= x2 && x < k.x2; ++x) fill_cell(c, x, y);
}

}  // namespace

int32_t state_depth() { return int32_t(state_stack.size()); }

void begin(Canvas& c) {
    c.pen_on = 1;
    c.pen_colour = 0;
    c.fill_on = 0;
    c.text_colour_fixed = 0;
    c.shadow_on = 0;
    c.shadow_count = 0;
    c.saved_depth = state_depth();
    c.snapshot = nullptr;
}

void end(Canvas& c) {
    end_shape(c);
    cut_to(c.saved_depth);
}

void set_pen(Canvas& c, uint32_t colour, bool off) {
    if (off) {
        c.pen_on = 0;
        return;
    }
    c.pen_colour = colour;
    if (!c.text_colour_fixed) c.text_colour = c.pen_colour;
    c.pen_on = 1;
}

void set_fill(Canvas& c, uint32_t colour, bool off) {
    if (off) {
        c.fill_on = 0;
        return;
    }
    c.fill_colour = colour;
    c.fill_on = 1;
}

void set_font(Canvas& c, const Cell* colour) {
    c.text_colour_fixed = 0;
    if (!colour || type_of(*colour) != TYPE_TUPLE) return;
    c.text_colour = gui::tuple_colour(colour);
    c.text_colour_fixed = 1;
}

void push_state(Canvas& c, SavedState& saved) {
    saved = SavedState{c.shadow_on, c.first_shadow, c.shadow_count, state_depth()};
}

void pop_state(Canvas& c, const SavedState& saved) {
    end_shape(c);
    cut_to(saved.depth);
    c.shadow_on = saved.shadow_on;
    c.first_shadow = saved.first_shadow;
    c.shadow_count = saved.shadow_count;
}

// Bresenham over all octants, in 64 bits so that no difference of two coordinates overflows.
// The line ends at its first point outside the clip, on every side: its walk is never longer
// than the clip, however far away its ends lie. The pen switch is not consulted.
void line(Canvas& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    if (!c.target) return;
    x0 += c.origin_x, x1 += c.origin_x, y0 += c.origin_y, y1 += c.origin_y;
    const Clip k = clip_of(c);
    const int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1, sx = x0 < x1 ? 1 : -1;
    const int64_t dy = -(y1 > y0 ? y1 - y0 : y0 - y1), sy = y0 < y1 ? 1 : -1;
    int64_t err = dx + dy;
    for (;;) {
        if (!inside(k, x0, y0)) return;
        outline_cell(c, x0, y0);
        if (x0 == x1 && y0 == y1) return;
        const int64_t e2 = 2 * err;
        if (e2 >= dy) {
            if (x0 == x1) return;
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            if (y0 == y1) return;
            err += dx;
            y0 += sy;
        }
    }
}

void box(Canvas& c, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    if (!c.target) return;
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    if (x1 > int64_t(c.area_x2) - c.area_x1 || x2 <= 0 || y1 > int64_t(c.area_y2) - c.area_y1 || y2 <= 0) return;
    x1 += c.origin_x, x2 += c.origin_x, y1 += c.origin_y, y2 += c.origin_y;
    // The right and bottom edges show at the screen's last column and row when the box is wider.
    x2 = std::min<int64_t>(x2, screen_width - 1);
    y2 = std::min<int64_t>(y2, screen_height - 1);
    const Clip k = clip_of(c);
    for (int64_t y = std::max(y1, k.y1); y <= y2 && y < k.y2; ++y)
        for (int64_t x = std::max(x1, k.x1); x <= x2 && x < k.x2; ++x) {
            if (c.fill_on) fill_cell(c, x, y);
            if (!c.pen_on) continue;
            const bool left = x == x1, right = x == x2, top = y == y1, bottom = y == y2;
            uint32_t ch = 0;
            if (top && left) ch = 0x250C;
            else if (top && right) ch = 0x2510;
            else if (bottom && left) ch = 0x2514;
            else if (bottom && right) ch = 0x2518;
            else if (left || right) ch = 0x2502;
            else if (top || bottom) ch = 0x2500;
            ScreenCell& cell = cell_at(x, y);
            cell.foreground = c.pen_colour;
            if (ch) cell.code_point = ch;
        }
}

// Scan lines between the three points sorted by y; the last row is left unfilled. Only the rows
// inside the clip are walked.
void fill_polygon(Canvas& c, const int64_t xs[3], const int64_t ys[3]) {
    if (!c.target) return;
    struct P {
        int64_t x, y;
    };
    P p[3];
    for (int i = 0; i < 3; ++i) p[i] = P{xs[i] + c.origin_x, ys[i] + c.origin_y};
    std::sort(p, p + 3, [](const P& a, const P& b) { return a.y < b.y; });
    if (c.fill_on) {
        const Clip k = clip_of(c);
        const int64_t height = p[2].y - p[0].y, first_half = p[1].y - p[0].y;
        const int64_t from = std::max<int64_t>(0, k.y1 - p[0].y), to = std::min(height, k.y2 - p[0].y);
        for (int64_t i = from; i < to; ++i) {
            const bool second = i > first_half || p[1].y == p[0].y;
            const double segment = double(second ? p[2].y - p[1].y : first_half);
            const double alpha = double(i) / double(height);
            const double beta = double(i - (second ? first_half : 0)) / segment;
            const int64_t a = p[0].x + int64_t(double(p[2].x - p[0].x) * alpha);
            const int64_t b = second ? p[1].x + int64_t(double(p[2].x - p[1].x) * beta)
                                     : p[0].x + int64_t(double(p[1].x - p[0].x) * beta);
            fill_span(c, k, p[0].y + i, a, b);
        }
    }
    if (c.pen_on) {
        const int64_t ox = c.origin_x, oy = c.origin_y;
        line(c, p[0].x - ox, p[0].y - oy, p[1].x - ox, p[1].y - oy);
        line(c, p[1].x - ox, p[1].y - oy, p[2].x - ox, p[2].y - oy);
        line(c, p[2].x - ox, p[2].y - oy, p[0].x - ox, p[0].y - oy);
    }
}

// The integer ellipse in four quadrants. Every state of its walk follows from the point it is at
// (err is the ellipse's error at the next diagonal point), so the walk can start just before the
// first row that shows and run of steps along a row whose points lie outside the clip can be
// passed over: the cells written are those of the whole walk, for any radius. The error terms
// grow as b * b * x * x: 128 bits hold them.
void ellipse_at(Canvas& c, int64_t cx, int64_t cy, int64_t a, int64_t b) {
    if (!c.target || a <= 0 || b <= 0) return;
    cx += c.origin_x, cy += c.origin_y;
    const Clip k = clip_of(c);
    if (k.x1 >= k.x2 || k.y1 >= k.y2) return;
    if (cx + a < k.x1 || cx - a >= k.x2 || cy + b < k.y1 || cy - b >= k.y2) return;
    // The distances y from the centre row whose rows cy + y or cy - y show.
    int64_t ylo = INT64_MAX, yhi = -1;
    auto rows = [&](int64_t lo, int64_t hi) {
        lo = std::max<int64_t>(lo, 0);
        if (lo > hi) return;
        ylo = std::min(ylo, lo);
        yhi = std::max(yhi, hi);
    };
    rows(k.y1 - cy, k.y2 - 1 - cy);
    rows(cy - k.y2 + 1, cy - k.y1);
    if (yhi < 0) return;
    auto plot = [&](int64_t px, int64_t py) {
        if (c.pen_on && inside(k, px, py)) outline_cell(c, px, py);
        if (c.fill_on && px != cx) fill_span(c, k, py, px < cx ? px + 1 : px - 1, cx);
    };
    auto plot4 = [&](int64_t x, int64_t y) {
        plot(cx - x, cy + y);
        plot(cx + x, cy + y);
        plot(cx + x, cy - y);
        plot(cx - x, cy - y);
    };
    using Wide = __int128;
    const Wide aa = Wide(a) * a, bb = Wide(b) * b;
    auto error_at = [&](int64_t x, int64_t y) { return bb * x * x + aa * y * y - aa * bb; };
    int64_t x = -a, y = 0;
    if (ylo >= 2) {
        y = ylo - 1;
        const double t = double(y) / double(b);
        x = std::max(-a, int64_t(std::floor(-double(a) * std::sqrt(std::max(0.0, 1 - t * t)))) - 2);
    }
    Wide dx = Wide(2 * x + 1) * bb, dy = Wide(2 * y + 1) * aa, err = error_at(x + 1, y + 1);
    while (x <= 0) {
        if (y > yhi) return;
        // Steps along the row only, while the error stays above half of dy.
        if (x < -1 && err > dy / 2) {
            int64_t lo = x, hi = -1;  // the first x of the row that steps down lies in (lo, hi]
            if (error_at(hi + 1, y + 1) > dy / 2) lo = hi;
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                if (error_at(mid + 1, y + 1) > dy / 2) lo = mid;
                else hi = mid;
            }
            const int64_t stop = hi;
            if (stop - x > 2) {
                plot4(x, y);
                // Of the points passed over, only those in the clip's columns can change a cell.
                const int64_t from = std::max(x + 1, std::min(k.x1 - cx, cx - k.x2 + 1));
                const int64_t to = std::min(stop - 1, std::max(k.x2 - 1 - cx, cx - k.x1));
                for (int64_t p = from; p <= to; ++p) plot4(p, y);
                x = stop;
                dx = Wide(2 * x + 1) * bb;
                err = error_at(x + 1, y + 1);
            }
        }
        plot4(x, y);
        const Wide e2 = 2 * err;
        if (e2 >= dx) {
            ++x;
            dx += 2 * bb;
            err += dx;
        }
        if (e2 <= dy) {
            ++y;
            dy += 2 * aa;
            err += dy;
        }
    }
    for (y = std::max(y + 1, ylo); y < b && y <= yhi; ++y) {
        plot(cx, cy + y);
        plot(cx, cy - y);
    }
}

void circle(Canvas& c, int64_t cx, int64_t cy, int64_t radius) {
    if (radius > 0) ellipse_at(c, cx, cy, 2 * radius, radius);
}

void ellipse(Canvas& c, int64_t x, int64_t y, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return;
    const int64_t a = int64_t((double(width) + 0.5) / 2), b = int64_t((double(height) + 0.5) / 2);
    ellipse_at(c, x + a, y + b, a, b);
}

void text(Canvas& c, int64_t x, int64_t y, const Cell* value) {
    if (!c.target) return;
    gui::TextStyle style{};
    style.render_flags = c.text_flags | gui::RENDER_ESCAPES;
    style.para_flags = gui::PARA_WRAP;
    style.foreground = c.text_colour_fixed ? c.text_colour : c.pen_on ? c.pen_colour : 0;
    const Cell* string = value;
    if (type_of(*value) == TYPE_OBJECT) {
        if (object::word_count(value) <= gui::FACET_PARA) return;
        style.para_flags = gui::para_flags(object::value_at(value, gui::FACET_PARA));
        string = object::value_at(value, gui::FACET_TEXT);
    }
    if (!series::any_string(type_of(*string))) return;
    static std::vector<uint32_t> chars;
    chars.clear();
    const uint32_t end = string::length_from_start(string);
    for (uint32_t i = string->w1; i < end; ++i) chars.push_back(string::char_at(string, i));
    x += c.origin_x, y += c.origin_y;
    // Far away text shows nothing; the walk takes int32 coordinates.
    if (x >= c.area_x2 || y >= c.area_y2 || y < INT32_MIN / 2 || x < INT32_MIN / 2) return;
    const gui::Rect clip{c.area_x1, c.area_y1, c.area_x2, c.area_y2};
    gui::draw_text_cells(chars.data(), int32_t(chars.size()), int32_t(x), int32_t(y), clip, style);
}

void shadow(Canvas& c, bool off, int32_t x, int32_t y, uint32_t colour, bool inset) {
    if (off) {
        c.shadow_on = 0;
        c.shadow_count = 0;
        return;
    }
    if (!c.shadow_on) {
        c.shadow_on = 1;
        c.first_shadow = state_depth();
        c.shadow_count = 0;
    }
    if (state_stack.capacity() == 0) state_stack.reserve(16);
    state_stack.push_back(ShadowEntry{x, y, colour, inset ? 1 : 0});
    ++c.shadow_count;
}

void begin_shape(Canvas& c) {
    if (!c.shadow_on || !c.target || c.snapshot) return;
    const size_t n = size_t(screen_width) * size_t(screen_height);
    if (n == 0) return;
    c.snapshot = new (std::nothrow) ScreenCell[n];
    if (!c.snapshot) fire(ErrorId::internal_no_memory);
    std::memcpy(c.snapshot, screen, n * sizeof(ScreenCell));
    for (size_t i = 0; i < n; ++i) screen[i] = ScreenCell{MARKER, MARKER, MARKER, MARKER};
}

void end_shape(Canvas& c) {
    if (!c.snapshot) return;
    const int32_t w = screen_width, h = screen_height;
    const size_t n = size_t(w) * size_t(h);
    std::vector<bool> touched(n);
    for (size_t i = 0; i < n; ++i) {
        ScreenCell& cell = screen[i];
        const ScreenCell& was = c.snapshot[i];
        bool written = false;
        auto restore = [&](uint32_t& field, uint32_t old) {
            if (field == MARKER) field = old;
            else written = true;
        };
        restore(cell.code_point, was.code_point);
        restore(cell.background, was.background);
        restore(cell.foreground, was.foreground);
        restore(cell.flags, was.flags);
        touched[i] = written;
    }
    delete[] c.snapshot;
    c.snapshot = nullptr;
    const Clip k = clip_of(c);
    auto is_touched = [&](int64_t x, int64_t y) {
        return x >= 0 && y >= 0 && x < w && y < h && touched[size_t(y) * size_t(w) + size_t(x)];
    };
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t s = 0; s < c.shadow_count; ++s) {
            const ShadowEntry e = state_stack[size_t(c.first_shadow + s)];
            if (e.inset != pass) continue;
            for (int64_t y = 0; y < h; ++y)
                for (int64_t x = 0; x < w; ++x) {
                    if (!is_touched(x, y)) continue;
                    if (pass == 0) {
                        const int64_t tx = x + e.x, ty = y + e.y;
                        if (inside(k, tx, ty) && !is_touched(tx, ty)) cell_at(tx, ty).background = e.colour;
                    } else if (!is_touched(x - e.x, y - e.y)) {
                        cell_at(x, y).background = e.colour;
                    }
                }
        }
}

}  // namespace zem::draw
