// The cell canvas: what each primitive writes into the cell screen, clipping at every edge and
// for coordinates far outside it, shadows cast from the cells a shape touched, and a canvas
// without a target writing nothing.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "terminal-ui/canvas.hpp"
#include "terminal-ui/console_input.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

using namespace zem;
using namespace zem::gui;

namespace {

// The screen as rows: '#' an outline cell, '*' a filled cell, '.' an untouched cell, box
// characters as themselves.
std::string rows() {
    std::string out;
    for (int32_t r = 0; r < screen_height; ++r) {
        if (r) out += '|';
        for (int32_t c = 0; c < screen_width; ++c) {
            const ScreenCell& cell = screen[r * screen_width + c];
            switch (cell.code_point) {
                case 0: out += '.'; break;
                case 0x2588: out += '#'; break;
                case ' ': out += '*'; break;
                case 0x250C: out += "┌"; break;
                case 0x2510: out += "┐"; break;
                case 0x2514: out += "└"; break;
                case 0x2518: out += "┘"; break;
                case 0x2502: out += "│"; break;
                case 0x2500: out += "─"; break;
                default: out += cell.code_point < 0x80 ? char(cell.code_point) : '?';
            }
        }
    }
    return out;
}

// The columns of row r holding an outline cell, as "first-last", or "" when none.
std::string span(int32_t r, uint32_t code = 0x2588) {
    int32_t first = -1, last = -1;
    for (int32_t c = 0; c < screen_width; ++c)
        if (screen[r * screen_width + c].code_point == code) {
            if (first < 0) first = c;
            last = c;
        }
    return first < 0 ? "" : std::to_string(first) + "-" + std::to_string(last);
}

Widget target_widget{};

class Canvas : public ::testing::Test {
protected:
    draw::Canvas c{};
    void SetUp() override { console_columns = 80, console_rows = 24; }
    void TearDown() override {
        draw::end(c);
        free_cells();
        screen_width = screen_height = 0;
    }
    // A canvas over the whole screen of w x h cells, pen on, fill off.
    void open(int32_t w, int32_t h) {
        fit_screen(w, h);
        clear_screen();
        c = draw::Canvas{};
        c.target = &target_widget;
        c.area_x2 = w, c.area_y2 = h;
        draw::begin(c);
    }
};

TEST_F(Canvas, BoxOutlineFillAndClip) {
    open(7, 4);
    draw::box(c, 0, 0, 4, 2);
    EXPECT_EQ(rows(), "┌───┐..|│...│..|└───┘..|.......");
    // Corners in any order make the same box; a radius has no cell rendering.
    open(7, 4);
    draw::box(c, 4, 2, 0, 0);
    EXPECT_EQ(rows(), "┌───┐..|│...│..|└───┘..|.......");
    // Filled without pen: spaces on the fill colour, the foreground untouched.
    open(4, 3);
    draw::set_fill(c, rgb_to_palette(0x0000FF), false);
    draw::set_pen(c, 0, true);
    draw::box(c, 1, 1, 2, 1);
    EXPECT_EQ(rows(), "....|.**.|....");
    EXPECT_EQ(screen[4 + 1].background, rgb_to_palette(0x0000FF));
    EXPECT_EQ(screen[4 + 1].foreground, 0u);
    // Wider than the screen: the right edge shows in the last column; starting left of the
    // origin, no left edge.
    open(5, 3);
    draw::box(c, -3, 0, 50, 2);
    EXPECT_EQ(rows(), "────┐|....│|────┘");
    // Face-relative: the origin moves the box, the area cuts it.
    open(8, 4);
    c.origin_x = 2, c.origin_y = 1, c.area_x1 = 2, c.area_y1 = 1, c.area_x2 = 5, c.area_y2 = 3;
    draw::box(c, 0, 0, 4, 4);
    EXPECT_EQ(rows(), "........|..┌──...|..│.....|........");
    // Extreme corners are clipped without overflow: only the limited right and bottom edges show.
    open(3, 2);
    draw::box(c, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    EXPECT_EQ(rows(), "..│|──┘");
}

TEST_F(Canvas, Lines) {
    // Off the right edge: drawn up to the last column; reversed from there: nothing.
    open(80, 8);
    draw::line(c, 0, 5, 100, 5);
    EXPECT_EQ(span(5), "0-79");
    open(80, 8);
    draw::line(c, 100, 5, 0, 5);
    EXPECT_EQ(rows().find('#'), std::string::npos);
    // Every octant reaches its end point; a single point is one cell.
    open(6, 4);
    draw::line(c, 0, 0, 5, 3);
    EXPECT_EQ(rows(), "#.....|.##...|...##.|.....#");
    open(6, 4);
    draw::line(c, 5, 3, 0, 0);
    EXPECT_EQ(rows(), "#.....|.##...|...##.|.....#");
    open(3, 3);
    draw::line(c, 1, 2, 1, 0);
    draw::line(c, 2, 2, 2, 2);
    EXPECT_EQ(rows(), ".#.|.#.|.##");
    // A line from left of or above the screen ends at once, whatever its far end: the walk never
    // runs through the cells outside, nor overflows.
    open(4, 4);
    draw::line(c, -1, 1, 3, 1);
    draw::line(c, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    draw::line(c, 0, 0, INT32_MAX, INT32_MIN);
    EXPECT_EQ(rows(), "#...|....|....|....");
    // The pen switch does not stop a line; it draws in the pen colour.
    open(3, 1);
    draw::set_pen(c, rgb_to_palette(0x0000FF), false);
    draw::set_pen(c, 0, true);
    draw::line(c, 0, 0, 2, 0);
    EXPECT_EQ(rows(), "###");
    EXPECT_EQ(screen[0].foreground, rgb_to_palette(0x0000FF));
}

TEST_F(Canvas, TriangleFillRows) {
    open(6, 6);
    draw::set_fill(c, rgb_to_palette(0x00FF00), false);
    draw::set_pen(c, 0, true);
    const int64_t xs[3] = {0, 4, 0}, ys[3] = {0, 0, 4};
    draw::fill_polygon(c, xs, ys);
    EXPECT_EQ(rows(), "*****.|****..|***...|**....|......|......");
    // The same points in another order fill the same rows; with the pen the outline follows.
    open(6, 6);
    draw::set_fill(c, rgb_to_palette(0x00FF00), false);
    const int64_t xs2[3] = {0, 0, 4}, ys2[3] = {4, 0, 0};
    draw::fill_polygon(c, xs2, ys2);
    EXPECT_EQ(rows(), "#####.|#**#..|#*#...|##....|#.....|......");
    // Rows far above and below the screen are not walked.
    open(3, 3);
    draw::set_fill(c, rgb_to_palette(0x00FF00), false);
    draw::set_pen(c, 0, true);
    const int64_t xs3[3] = {1, 1, 1}, ys3[3] = {INT32_MIN, 1, INT32_MAX};
    draw::fill_polygon(c, xs3, ys3);
    EXPECT_EQ(rows(), ".*.|.*.|.*.");
}

TEST_F(Canvas, CirclesAndEllipses) {
    // A circle is twice as wide as tall: `circle 10x5 3` covers columns 4-16 and rows 2-8.
    open(24, 12);
    draw::circle(c, 10, 5, 3);
    int32_t top = -1, bottom = -1, left = 99, right = -1;
    for (int32_t r = 0; r < screen_height; ++r) {
        const std::string s = span(r);
        if (s.empty()) continue;
        if (top < 0) top = r;
        bottom = r;
        left = std::min(left, std::stoi(s));
        right = std::max(right, std::stoi(s.substr(s.find('-') + 1)));
    }
    EXPECT_EQ(top, 2);
    EXPECT_EQ(bottom, 8);
    EXPECT_EQ(left, 4);
    EXPECT_EQ(right, 16);
    // Filled without pen: the middle row is filled between the extremes, the rim is not.
    open(24, 12);
    draw::set_fill(c, rgb_to_palette(0xFF0000), false);
    draw::set_pen(c, 0, true);
    draw::circle(c, 10, 5, 3);
    EXPECT_EQ(span(5, ' '), "5-15");
    EXPECT_EQ(span(1, ' '), "");
    EXPECT_EQ(span(9, ' '), "");
    // A radius of 0 or less draws nothing; a flat ellipse keeps its tips.
    open(12, 5);
    draw::circle(c, 5, 2, 0);
    draw::circle(c, 5, 2, -4);
    draw::ellipse(c, 0, 0, 0, 4);
    EXPECT_EQ(rows().find('#'), std::string::npos);
    draw::ellipse(c, 0, 0, 10, 4);
    EXPECT_EQ(span(0), "2-8");
    EXPECT_EQ(span(2), "0-10");
    EXPECT_EQ(span(4), "2-8");
    // A circle mostly outside the screen writes the cells the whole circle writes there, though
    // its walk starts at the first row that shows and passes over points outside the columns.
    auto cut = [&](int32_t w, int32_t h, auto&& shape) {
        open(w, h);
        draw::set_fill(c, rgb_to_palette(0x00FF00), false);
        shape();
        std::string out;
        for (int32_t row = 0; row < 24; ++row)
            for (int32_t col = 0; col < 80; ++col) {
                const ScreenCell& cell = screen[row * w + col];
                out += cell.code_point == 0x2588 ? '#' : cell.code_point == ' ' ? '*' : '.';
            }
        return out;
    };
    console_columns = 400, console_rows = 200;
    for (const int64_t r : {60, 75, 90}) {
        auto round = [&] { draw::circle(c, 150, 60, r); };
        auto flat = [&] { draw::ellipse(c, 60 - 3 * r, 20, 3 * r, r / 3); };
        auto top = [&] { draw::circle(c, 40, 70, r); };
        EXPECT_EQ(cut(80, 24, top), cut(400, 200, top)) << r;
        EXPECT_EQ(cut(80, 24, round), cut(400, 200, round)) << r;
        EXPECT_EQ(cut(80, 24, flat), cut(400, 200, flat)) << r;
        EXPECT_NE(cut(80, 24, round).find_first_of("#*"), std::string::npos) << r;
        EXPECT_NE(cut(80, 24, flat).find_first_of("#*"), std::string::npos) << r;
    }
    // A whole circle's rim has no gaps: each row holds one run of outline cells on each side (the
    // top and bottom rows one run), also where the walk passes along a row in one go.
    console_columns = 80, console_rows = 24;
    open(80, 24);
    draw::circle(c, 40, 12, 11);
    for (int32_t row = 1; row <= 23; ++row) {
        int32_t runs = 0;
        for (int32_t col = 0; col < 80; ++col)
            if (screen[row * 80 + col].code_point == 0x2588 && (col == 0 || screen[row * 80 + col - 1].code_point != 0x2588))
                ++runs;
        EXPECT_EQ(runs, row == 1 || row == 23 ? 1 : 2) << row;
    }
    // Huge radii and centres are clipped without overflow.
    open(6, 3);
    draw::circle(c, INT32_MAX, INT32_MAX, INT32_MAX);
    draw::circle(c, INT32_MIN, 1, INT32_MAX / 4);
    EXPECT_EQ(rows(), "......|......|......");
    // Centred on the screen, a huge circle fills it and its rim lies far outside.
    draw::set_fill(c, rgb_to_palette(0x00FF00), false);
    draw::circle(c, 3, 1, INT32_MAX);
    draw::ellipse(c, INT32_MIN, -5, INT32_MAX, 10);
    EXPECT_EQ(rows(), "******|******|******");
}

TEST_F(Canvas, ShadowCastAndInset) {
    // `shadow 2x1` behind a filled box: the shadow colour lies two columns right and one row down
    // of the box's cells, only where the box did not draw.
    open(8, 5);
    const uint32_t grey = rgb_to_palette(0x808080);
    draw::set_fill(c, rgb_to_palette(0x0000FF), false);
    draw::set_pen(c, 0, true);
    draw::shadow(c, false, 2, 1, rgb_to_palette(0x808080), false);
    draw::begin_shape(c);
    draw::box(c, 1, 1, 3, 2);
    draw::end_shape(c);
    std::string shade;
    for (int32_t r = 0; r < screen_height; ++r) {
        if (r) shade += '|';
        for (int32_t col = 0; col < screen_width; ++col) {
            const ScreenCell& cell = screen[r * screen_width + col];
            shade += cell.background == grey ? 's' : cell.code_point == ' ' ? '*' : '.';
        }
    }
    EXPECT_EQ(shade, "........|.***....|.***ss..|...sss..|........");
    // Cells the box did not write keep what they held before it.
    EXPECT_EQ(screen[0].code_point, 0u);
    // An inner shadow shades the box's own cells whose cell at minus the offset it missed.
    open(8, 5);
    draw::set_fill(c, rgb_to_palette(0x0000FF), false);
    draw::set_pen(c, 0, true);
    draw::shadow(c, false, 1, 0, rgb_to_palette(0x808080), true);
    draw::begin_shape(c);
    draw::box(c, 1, 1, 3, 2);
    draw::end_shape(c);
    EXPECT_EQ(screen[1 * 8 + 1].background, grey);
    EXPECT_EQ(screen[1 * 8 + 2].background, rgb_to_palette(0x0000FF));
    // `shadow off`, and a pop back below the shadow's push, end the shadows.
    draw::SavedState saved;
    open(8, 5);
    draw::push_state(c, saved);
    const int32_t depth = draw::state_depth();
    draw::shadow(c, false, 1, 1, rgb_to_palette(0x808080), false);
    EXPECT_EQ(draw::state_depth(), depth + 1);
    draw::pop_state(c, saved);
    EXPECT_EQ(draw::state_depth(), depth);
    EXPECT_EQ(c.shadow_on, 0);
    draw::shadow(c, false, 1, 1, rgb_to_palette(0x808080), false);
    draw::shadow(c, true, 0, 0, 0, false);
    draw::begin_shape(c);
    EXPECT_EQ(c.snapshot, nullptr);
}

TEST_F(Canvas, NoTargetNoChange) {
    open(6, 4);
    draw::box(c, 1, 1, 3, 2);
    const std::string drawn = rows();
    c.target = nullptr;
    draw::set_fill(c, rgb_to_palette(0xFF0000), false);
    draw::shadow(c, false, 1, 1, rgb_to_palette(0x808080), false);
    draw::begin_shape(c);
    draw::line(c, 0, 0, 5, 3);
    draw::box(c, 0, 0, 5, 3);
    const int64_t xs[3] = {0, 5, 0}, ys[3] = {0, 0, 3};
    draw::fill_polygon(c, xs, ys);
    draw::circle(c, 3, 2, 1);
    draw::ellipse(c, 0, 0, 5, 3);
    draw::end_shape(c);
    EXPECT_EQ(rows(), drawn);
}

}  // namespace
