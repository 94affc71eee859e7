// Painting widgets into cells: text layout, wrapping and cutting, SGR escapes inside face text,
// alignment, clipping by the parent, and the whole widget over hand-made faces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "runtime/stack.hpp"
#include "face_fixture.hpp"
#include "object_fixture.hpp"
#include "datatypes/handle.hpp"
#include "datatypes/image.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/time.hpp"
#include "runtime/collector.hpp"
#include "runtime/externals.hpp"
#include "terminal-ui/console_input.hpp"
#include "terminal-ui/event_loop.hpp"
#include "terminal-ui/kinds.hpp"
#include "terminal-ui/manage.hpp"
#include "terminal-ui/platform.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

using namespace zem;
using namespace zem::gui;

namespace {

// draw_text_cells, align_text and text_size take an array of uint32_t. The characters of a
// u32string are char32_t, a type of its own, so they are copied over one by one instead of casting
// the pointer.
std::vector<uint32_t> u32(const std::u32string& s) { return std::vector<uint32_t>(s.begin(), s.end()); }

// Encodes by hand in two or three bytes, which covers U+0080 to U+FFFF; rows() keeps ASCII away
// from it. For 0x4E16 the lead byte is 0xE0 | 4 = 0xE4, then come 0x80 | 0x38 = 0xB8 and 0x80 |
// 0x16 = 0x96.
std::string utf8(uint32_t c) {
    std::string out;
    if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
    }
    out += char(0x80 | (c & 0x3F));
    return out;
}

// The screen as rows: '.' an empty cell, '+' the second column of a wide character.
std::string rows() {
    // The second-column flag is tested before the code point, so the '+' shows whatever that cell
    // holds. A space that was painted comes out as ' ' and an untouched cell as '.', which lets
    // the expected strings tell a filled area from one left alone.
    std::string out;
    for (int32_t r = 0; r < screen_height; ++r) {
        if (r) out += '|';
        for (int32_t c = 0; c < screen_width; ++c) {
            const ScreenCell& cell = screen[r * screen_width + c];
            if (cell.flags & CELL_WIDE_SECOND) out += '+';
            else if (cell.code_point == 0) out += '.';
            else if (cell.code_point < 0x80) out += char(cell.code_point);
            else out += utf8(cell.code_point);
        }
    }
    return out;
}

// The screen, its size and the console size are globals shared by the whole test program. A test
// calls blank() before it draws; TearDown frees the cells and zeroes the size so that the next
// test does not start with this one's screen.
class Cells : public ::testing::Test {
protected:
    // 80 by 24 is larger than any screen the tests of this fixture ask for.
    void SetUp() override { console_columns = 80, console_rows = 24; }
    void TearDown() override {
        free_cells();
        screen_width = screen_height = 0;
    }
    // Fitting comes first because it sets the number of cells; clearing then leaves them all with
    // code point 0, which rows() prints as '.'.
    static void blank(int32_t w, int32_t h) {
        fit_screen(w, h);
        clear_screen();
    }
};

// In "wide moves whole" the clip is 3 columns wide: a and b take columns 0 and 1, the wide
// character needs two and finds one, so it moves to the next row and c follows in column 2.
// Without wrapping the same character is dropped and the rest of its line with it, up to the line
// feed.
TEST_F(Cells, TextLayout) {
    struct Case {
        const char* name;
        std::u32string text;
        int32_t x, y;
        Rect clip;
        // Without PARA_WRAP a line is cut at the clip's right edge; with it the rest goes on in
        // the next row. Rows above the clip still count: at y = -1 "abcdef" loses "abcd" and shows
        // "ef" in row 0.
        uint32_t para;
        const char* expected;
    } cases[] = {
        {"cut", U"abcdef\ngh", 0, 0, {0, 0, 4, 3}, 0, "abcd|gh..|...."},
        {"wrap", U"abcdef\ngh", 0, 0, {0, 0, 4, 3}, PARA_WRAP, "abcd|ef..|gh.."},
        {"wide moves whole", U"ab\u4e16c", 0, 0, {0, 0, 3, 2}, PARA_WRAP, "ab.|世+c"},
        {"wide cut", U"ab\u4e16c\nd", 0, 0, {0, 0, 3, 2}, 0, "ab.|d.."},
        {"starts left of clip", U"abcdef", -2, 0, {0, 0, 4, 1}, 0, "cdef"},
        {"wide across clip left", U"\u4e16ab", -1, 0, {0, 0, 4, 1}, 0, ".ab."},
        {"lines above clip", U"ab\ncd\nef", 0, -1, {0, 0, 4, 2}, 0, "cd..|ef.."},
        {"wrapped lines above clip", U"abcdef", 0, -1, {0, 0, 4, 2}, PARA_WRAP, "ef..|...."},
        {"offset inside clip", U"ab", 1, 1, {0, 0, 4, 2}, 0, "....|.ab."},
        {"zero width skipped", U"a\u0301b", 0, 0, {0, 0, 3, 1}, 0, "ab."},
        {"wider than the clip", U"\u4e16a", 0, 0, {0, 0, 1, 2}, PARA_WRAP, "a|."},
        {"bottom of clip", U"a\nb\nc", 0, 0, {0, 0, 2, 2}, 0, "a.|b."},
    };
    for (const Case& c : cases) {
        // The screen ends where the clip ends, so the expected rows show the whole clip and
        // nothing to its right or below.
        blank(c.clip.x2, c.clip.y2);
        const std::vector<uint32_t> t = u32(c.text);
        // The style takes the cell flags first, then the paragraph bits, then the foreground. With
        // flags 0 there is no escape parsing in these cases.
        draw_text_cells(t.data(), int32_t(t.size()), c.x, c.y, c.clip, TextStyle{0, c.para, 0, 0, nullptr});
        EXPECT_EQ(rows(), c.expected) << c.name;
    }
}

// Checks what an SGR sequence does to the style of the text after it. Sequences take up no
// columns: in most cases X lands in column 0, so cell 0 carries the resulting flags and colour.
TEST_F(Cells, EscapesInText) {
    // A colour is a kind bit joined with a number: parameter 31 gives B | 1 and 39 gives B | 9,
    // the parameter less 30, while 38;5;200 gives P | 200.
    const uint32_t B = COLOUR_BASIC, P = COLOUR_PALETTE, E = RENDER_ESCAPES;
    struct Case {
        const char* name;
        std::u32string text;
        // The style before the text starts. A reset does not go back to it: "reset" starts with B
        // | 3 and ends with foreground 0 and flags 0, even the E bit gone. The empty form "\x1b[m"
        // leaves bold and B | 3 as they were.
        uint32_t flags, foreground;  // of the style
        const char* layout;
        // Two cases need arithmetic. 65536 modulo 65535 is 1, which is bold. In 1;31;4;3 the
        // fourth parameter starts the sequence afresh, so bold, red and underline are lost and
        // just italic stays.
        uint32_t cell_flags, cell_foreground;  // of the first cell
    } cases[] = {
        {"bold red", U"\x1b[1;31mX", E, 0, "X...", E | CELL_BOLD, B | 1},
        {"palette", U"\x1b[38;5;200mX", E, 0, "X...", E, P | 200},
        {"background ignored", U"\x1b[41mX", E, B | 3, "X...", E, B | 3},
        {"empty is no reset", U"\x1b[mX", E | CELL_BOLD, B | 3, "X...", E | CELL_BOLD, B | 3},
        {"reset", U"\x1b[1;32m\x1b[0mX", E, B | 3, "X...", 0, 0},
        {"cursor and erase", U"\x1b[2J\x1b[5AX", E, 0, "X...", E, 0},
        {"not a sequence", U"\x1bxY", E, 0, "\x1bxY.", E, 0},
        {"escapes off", U"\x1b[1mX", 0, 0, "\x1b[1m", 0, 0},
        {"modulo 65535", U"\x1b[65536mX", E, 0, "X...", E | CELL_BOLD, 0},
        {"fourth parameter restarts", U"\x1b[1;31;4;3mX", E, 0, "X...", E | CELL_ITALIC, 0},
        {"22 removes dim only", U"\x1b[22mX", E | CELL_BOLD | CELL_DIM, 0, "X...", E | CELL_BOLD, 0},
        {"bright", U"\x1b[95;104mX", E, 0, "X...", E, B | 15},
        {"default colour", U"\x1b[39mX", E, B | 2, "X...", E, B | 9},
        {"cut off at the end", U"X\x1b[31", E, 0, "X...", E, 0},
    };
    for (const Case& c : cases) {
        blank(4, 1);
        const std::vector<uint32_t> t = u32(c.text);
        // Four columns are enough for the layouts. With escapes off, the sequence itself is drawn:
        // Esc, '[', '1' and 'm' fill the row and X is cut.
        draw_text_cells(t.data(), int32_t(t.size()), 0, 0, {0, 0, 4, 1}, TextStyle{c.flags, 0, c.foreground, 0, nullptr});
        std::string layout = rows();
        EXPECT_EQ(layout, c.layout) << c.name;
        EXPECT_EQ(screen[0].flags, c.cell_flags) << c.name;
        EXPECT_EQ(screen[0].foreground, c.cell_foreground) << c.name;
        // Holds in every case, also for 41 and 104, which are background parameters: they are
        // consumed as part of the sequence but set no background.
        EXPECT_EQ(screen[0].background, 0u) << c.name;
    }
}

// align_text returns the rectangle to draw into, text_size the widest line and the number of
// lines. Both must break lines at the same places as drawing does, or the text would be placed
// wrongly.
TEST_F(Cells, AlignAndMeasure) {
    struct Align {
        std::u32string text;
        int32_t w, h;
        uint32_t para;
        // Worked from a 5 wide box and the 2 wide "ab": right gives x1 = 5 - 2 = 3, centre gives
        // (5 - 2) / 2 = 1, and centre wins when both bits are set. In 4 rows one line sits at 1
        // for middle and 3 for bottom; "abcdefg" wraps into two lines and starts at 4 - 2 = 2.
        // Without any bits the box comes back whole.
        Rect expected;
    } aligns[] = {
        {U"ab", 5, 1, 0, {0, 0, 5, 1}},
        {U"ab", 5, 1, PARA_RIGHT, {3, 0, 5, 1}},
        {U"ab", 5, 1, PARA_CENTER, {1, 0, 3, 1}},
        {U"ab", 5, 1, PARA_CENTER | PARA_RIGHT, {1, 0, 3, 1}},
        {U"ab", 5, 4, PARA_MIDDLE, {0, 1, 2, 2}},
        {U"ab", 5, 4, PARA_BOTTOM, {0, 3, 2, 4}},
        {U"abcdefg", 5, 4, PARA_WRAP | PARA_BOTTOM, {0, 2, 5, 4}},
    };
    for (const Align& a : aligns) {
        const std::vector<uint32_t> t = u32(a.text);
        const Rect r = align_text(t.data(), int32_t(t.size()), a.w, a.h, a.para);
        // The edges are compared as a vector so that a failure prints all four numbers.
        EXPECT_EQ(std::vector<int32_t>({r.x1, r.y1, r.x2, r.y2}),
                  std::vector<int32_t>({a.expected.x1, a.expected.y1, a.expected.x2, a.expected.y2}))
            << a.para;
    }
    struct Size {
        std::u32string text;
        // A limit of 0 means no wrapping. Two wide characters under a limit of 3 take a line each,
        // so the width is 2 and not 3; an empty text still has one line.
        int32_t limit, width, lines;
    } sizes[] = {
        {U"abc\nde", 0, 3, 2}, {U"abcdef", 4, 4, 2}, {U"\u4e16\u4e16", 3, 2, 2}, {U"", 0, 0, 1},
        {U"\u4e16", 1, 0, 1},  // wider than the limit: the walk stops
    };
    for (const Size& s : sizes) {
        const std::vector<uint32_t> t = u32(s.text);
        // No expected size is negative, so an output that text_size left unset fails the check.
        int32_t width = -1, lines = -1;
        text_size(t.data(), int32_t(t.size()), s.limit, width, lines);
        EXPECT_EQ(width, s.width) << s.limit;
        EXPECT_EQ(lines, s.lines) << s.limit;
    }
}

// clip_rect gets the widget's place on the screen and finds the parent's place by subtracting the
// widget's own offset. Grandparents do not take part.
TEST_F(Cells, ClipByParentOnlyAndFill) {
    blank(20, 5);
    Widget win{}, parent{}, child{}, grandchild{};
    win.x2 = 20, win.y2 = 5;
    // The parent is 4 by 2 at 2,1. The child, 4 by 3, sits at 3,1 inside it, so on the screen it
    // starts at 5,2 and its right edge 9 is cut to the parent's 2 + 4 = 6, its bottom 5 to 3.
    parent.parent = &win, parent.x1 = 2, parent.y1 = 1, parent.x2 = 6, parent.y2 = 3;
    child.parent = &parent, child.x1 = 3, child.y1 = 1, child.x2 = 7, child.y2 = 4;
    // Drawn at 4,2 with offset -1, its parent starts at column 5 and reaches to 9. The left edge
    // is cut to 5, but the right edge stays at 4 + 3 = 7, although the grandparent ends at 6.
    grandchild.parent = &child, grandchild.x1 = -1, grandchild.x2 = 2, grandchild.y2 = 1;
    struct Case {
        const char* name;
        int32_t x, y;
        const Widget* w;
        Rect expected;
    } cases[] = {
        {"in the window", 2, 1, &parent, {2, 1, 6, 3}},
        {"child cut by its parent", 5, 2, &child, {5, 2, 6, 3}},
        {"grandchild cut by its parent only", 4, 2, &grandchild, {5, 2, 7, 3}},
        {"screen edges", -3, 4, &parent, {0, 4, 1, 5}},
        {"cut away whole", -3, 3, &child, {0, 3, -2, 4}},
    };
    for (const Case& c : cases) {
        // A widget that lies wholly outside gives a rectangle with x2 below x1, as {0, 3, -2, 4}
        // shows. Callers must take that as empty; it is not brought to zero width.
        const Rect r = clip_rect(c.x, c.y, c.w);
        EXPECT_EQ(std::vector<int32_t>({r.x1, r.y1, r.x2, r.y2}),
                  std::vector<int32_t>({c.expected.x1, c.expected.y1, c.expected.x2, c.expected.y2}))
            << c.name;
    }
    // The cell gets a character, both colours and a flag beforehand, to show which of them a fill
    // replaces: the character becomes a space and the background changes, while foreground and
    // flags survive.
    screen[0] = ScreenCell{'z', COLOUR_BASIC | 1, COLOUR_BASIC | 2, CELL_BOLD};
    fill_rect(0, 0, 2, 1, COLOUR_PALETTE | 7);
    EXPECT_EQ(screen[0].code_point, uint32_t(' '));
    EXPECT_EQ(screen[0].background, COLOUR_PALETTE | 7);
    EXPECT_EQ(screen[0].foreground, COLOUR_BASIC | 2);
    EXPECT_EQ(screen[0].flags, CELL_BOLD);
    // The right edge is exclusive: columns 0 and 1 are filled and column 2 is still untouched.
    EXPECT_EQ(screen[2].code_point, 0u);
}

// --- Whole widgets over hand-made faces ---

class WidgetText : public test::Objects {
protected:
    // The base class is set up first, as the faces are objects on the interpreter's stack;
    // TearDown goes the other way round and frees the screen before the base goes.
    void SetUp() override {
        Objects::SetUp();
        console_columns = 80, console_rows = 24;
        // One column wider than the 5x2 widget that paint() draws. That last column must stay '.',
        // so painting past the widget's edge shows up in the expected rows.
        fit_screen(6, 2);
        clear_screen();
    }
    void TearDown() override {
        free_cells();
        screen_width = screen_height = 0;
        Objects::TearDown();
    }
    // Returns the cell by value and takes no stack slot, so the caller has nothing to pop. The
    // symbol id goes into the third field.
    static Cell word_cell(const char* name) { return Cell{TYPE_WORD, 0, uint32_t(symbol::make(name)), word::NO_INDEX}; }
    // Pushes a new string.
    static Cell* text_value(const char* s) {
        // The length is counted in bytes, not characters. The string stays on the stack and the
        // caller pops it once a block or object holds it.
        return string::from_text(s, uint32_t(std::char_traits<char>::length(s)), string::ENCODING_UTF8);
    }
    // A 5x2 face with the given text (a string, or none when null).
    Cell* face(const char* text) {
        Cell* f = object::push_new(24);
        // Setting all facets to none first gives the object its full set in the order of FACETS,
        // which matters because the tests read facets by index, as in value_at(g, FACET_OPTIONS).
        for (const char* facet : test::FACETS) object::set_named(f, facet, &none_value);
        if (text) {
            text_value(text);
            // The string was pushed above the face, so it is at top - 1. Popping it afterwards
            // leaves the face on top, and the returned pointer stays good as long as the caller
            // keeps that slot.
            object::set_named(f, "text", stack::top - 1);
            --stack::top;
        }
        return f;
    }
    // The para object is pushed, filled, attached and popped, so the stack is as before and the
    // caller's face pointer still names its slot.
    void set_para(Cell* f, const char* align, bool wrap) {
        Cell* p = object::push_new(4);
        Cell a = word_cell(align);
        object::set_named(p, "align", &a);
        object::set_named(p, "wrap?", wrap ? &true_value : &false_value);
        object::set_named(f, "para", p);
        --stack::top;
    }
    // Builds a new widget for each call, so a facet changed between two calls shows in the next
    // one. The parent has zero size and no parent of its own; the expected rows show that it cuts
    // nothing.
    std::string paint(Cell* f, uint32_t flags = RENDER_ESCAPES) {
        Widget w{};
        Widget win{};
        w.parent = &win;
        w.x2 = 5, w.y2 = 2;
        w.face = *f;
        clear_screen();
        draw_widget_text(0, 0, &w, flags);
        return rows();
    }
};

// The widget's area comes out as spaces even where there is no text, since the background is
// painted first; the '.' in the sixth column is outside it.
TEST_F(WidgetText, AlignmentHintAndColours) {
    Cell* f = face("ab");
    EXPECT_EQ(paint(f), "ab   .|     .");
    set_para(f, "right", false);
    EXPECT_EQ(paint(f), "   ab.|     .");
    set_para(f, "center", false);
    EXPECT_EQ(paint(f), " ab  .|     .");
    set_para(f, "left", true);
    object::set_named(f, "text", text_value("abcdefg"));
    --stack::top;
    EXPECT_EQ(paint(f), "abcde.|fg   .");
    // Without its text the widget still fills its own area.
    EXPECT_EQ(paint(f, RENDER_ESCAPES | RENDER_NO_TEXT), "     .|     .");

    // An empty text shows the string hint dim; a hint that is no string shows nothing.
    Cell* g = face("");
    // The options are a flat list of word and value, so the string after the word hint is what
    // gets shown.
    Cell* options = block::push_only(2);
    Cell hint = word_cell("hint");
    block::append_copy(options, &hint);
    block::append_copy(options, text_value("name"));
    --stack::top;
    object::set_named(g, "options", options);
    EXPECT_EQ(paint(g), "name .|     .");
    EXPECT_EQ(screen[0].flags, RENDER_ESCAPES | CELL_DIM);
    // The block's w1 is its current position, so w1 + 1 is the value behind the word hint. It is
    // replaced by an integer in place, and the hint then shows nothing.
    options = object::value_at(g, FACET_OPTIONS);
    const Cell number{TYPE_INTEGER, 0, 7, 0};
    *block::zs_abs_at(options, options->w1 + 1) = number;
    EXPECT_EQ(paint(g), "     .|     .");

    // The face colour fills the background; the font colour is the text's foreground.
    Cell red{}, green{};
    tuple::make_at_rgba(&red, 255, 0, 0, -1);
    tuple::make_at_rgba(&green, 0, 255, 0, -1);
    object::set_named(f, "color", &red);
    Cell* font = object::push_new(2);
    object::set_named(font, "color", &green);
    object::set_named(f, "font", font);
    paint(f);
    // rgb_to_palette takes red in the lowest byte: the tuple 255.0.0 is the number 0x0000FF here,
    // not 0xFF0000.
    EXPECT_EQ(screen[0].background, rgb_to_palette(0x0000FF));
    EXPECT_EQ(screen[0].foreground, rgb_to_palette(0x00FF00));
    EXPECT_EQ(screen[4].background, rgb_to_palette(0x0000FF));
    EXPECT_EQ(screen[5].background, 0u);  // outside the widget
}

// --- Kinds over shown faces ---

class Kinds : public WidgetText {
protected:
    // The parent of most widgets in the tests below, 20 by 5 like the screen. Cell indexes are
    // therefore row * 20 + column, as in screen[20 + 1].
    Widget* window = nullptr;
    void SetUp() override {
        WidgetText::SetUp();
        handle::init();
        // The marker is in place before the first widget is made and stays until reset_backend()
        // has run in TearDown, so it covers the whole time in which widgets hold faces.
        collector::register_marker(mark_widgets);
        fit_screen(20, 5);
        window = show(face(nullptr), nullptr, "window", 0, 0, 20, 5);
    }
    void TearDown() override {
        reset_backend();
        collector::unregister_marker(mark_widgets);
        WidgetText::TearDown();
    }
    // Shows the face as a widget of the type at x,y of w x h in the parent.
    static Widget* show(Cell* f, Widget* parent, const char* type, int x, int y, int w, int h, const char* flag = nullptr) {
        test::place_face(f, type, x, y, w, h, flag);
        return test::show_face(f, parent);
    }
    static std::string text_of(Widget* w) {
        Cell* t = stack::push(widget_facet(w, FACET_TEXT));  // converting allocates: the facet may move
        const std::string out = type_of(*t) == TYPE_STRING ? string::to_utf8(t) : "(no string)";
        // Setting the top back to the pushed slot drops the copy together with anything left above
        // it.
        stack::top = t;
        return out;
    }
    // The widget's own offset is relative to its parent, so widget_origin first works out its
    // place on the screen. Drawing goes through the widget's render pointer and thus tests the
    // code of its kind.
    static std::string paint_widget(Widget* w) {
        clear_screen();
        int32_t x = 0, y = 0;
        widget_origin(w, x, y);
        w->render(x, y, w);
        return rows();
    }
};

// Sends keys to a field 4 columns wide and checks the text and the edit record. A character is
// taken only if the total still fits: the first wide one after "ab" makes 4 columns, the second
// would make 6 and is ignored.
TEST_F(Kinds, FieldEditing) {
    // The codes of the left and right arrow keys as they arrive in a key event. Keys 8 and 127
    // both remove the character before the caret.
    constexpr int32_t L = -23, R = -22;
    struct Case {
        const char* text;  // null: none
        std::vector<int32_t> keys;
        const char* expected;
        // The index counts characters and the column counts screen columns. After "ab" and one
        // wide character they are 3 and 4.
        int32_t caret_index, caret_column, total;
    } cases[] = {
        {"abc", {'x'}, "abcx", 4, 4, 4},
        {"abcd", {'x'}, "abcd", 4, 4, 4},  // full: ignored
        {"abcd", {8, 'x'}, "abcx", 4, 4, 4},
        {"ab", {L, L, L, 'x'}, "xab", 1, 1, 3},
        {"ab", {L, 2, R, 6, R, 'y'}, "aby", 3, 3, 3},
        {"a\u4e16", {127}, "a", 1, 1, 1},
        {"a\u4e16", {L, 8}, "\u4e16", 0, 0, 2},
        {"ab", {0x4e16, 0x4e16}, "ab\u4e16", 3, 4, 4},
        {nullptr, {'q'}, "q", 1, 1, 1},
        {"ab", {9, 13, 10, 1, 0}, "ab", 2, 2, 2},
    };
    for (const Case& c : cases) {
        Cell* f = face(c.text);
        Widget* w = show(f, window, "field", 0, 0, 4, 3, "focusable");
        for (int32_t key : c.keys) {
            // Event 13 is a key press with the key in the fourth field. The handler returns 0 for
            // ignored keys as well.
            EventRecord record{w, 0, 0, key, 0};
            EXPECT_EQ(w->event(13, &record), 0);
        }
        const auto* edit = static_cast<const EditRecord*>(w->kind_data);
        EXPECT_EQ(text_of(w), c.expected) << c.expected;
        EXPECT_EQ(edit->caret_index, c.caret_index) << c.expected;
        EXPECT_EQ(edit->caret_column, c.caret_column) << c.expected;
        EXPECT_EQ(edit->total_columns, c.total) << c.expected;
        // All cases share one window, so the field is removed before the next is made.
        destroy_widget_tree(w);
    }
}

TEST_F(Kinds, FieldClickRowAndPassword) {
    Widget* w = show(face("a\u4e16bc"), window, "field", 1, 1, 6, 3, "password");
    // A new field has its caret behind the last character, here 4, although the text takes 5
    // columns.
    EXPECT_EQ(static_cast<const EditRecord*>(w->kind_data)->caret_index, 4);
    // Event 9 is a click, with x relative to the field. The letter a ends at column 1 and the wide
    // character at 3; 3 is beyond 2.5, so the caret stays before the wide character.
    EventRecord click{w, 2.5f, 0, 0, 0};
    EXPECT_EQ(w->event(9, &click), 0);
    EXPECT_EQ(static_cast<const EditRecord*>(w->kind_data)->caret_index, 1);  // the wide one does not fit
    EXPECT_EQ(static_cast<const EditRecord*>(w->kind_data)->caret_column, 1);
    EXPECT_EQ(paint_widget(w), "....................|.a\u4e16+bc .............|....................|"
                               "....................|....................");
    // Three rows were asked for, but a field is made one row high.
    EXPECT_EQ(w->y2 - w->y1, 1.0f);
    // Cell 21 is row 1, column 1, the first of the field. The cell keeps the real character and
    // carries the mask as a flag, which is why rows() above still shows the text.
    EXPECT_TRUE(screen[21].flags & CELL_MASKED);
    // The caret is placed while painting, for the focused widget of the active window, so both
    // calls come before the next paint. The result is in screen coordinates: offset 1 plus caret
    // column 1 gives 2.
    set_focus(w, record_of(window));
    activate_window(record_of(window));
    paint_widget(w);
    EXPECT_EQ(caret_column, 2);
    EXPECT_EQ(caret_row, 1);
}

// Focus shows as reverse video on a button. The box tests the options that shape a frame, and then
// its defaults.
TEST_F(Kinds, ButtonAndGroupBox) {
    Widget* b = show(face("ok"), window, "button", 0, 0, 3, 1, "focusable");
    paint_widget(b);
    EXPECT_FALSE(screen[0].flags & CELL_REVERSE);
    set_focus(b, record_of(window));
    activate_window(record_of(window));
    paint_widget(b);
    EXPECT_TRUE(screen[0].flags & CELL_REVERSE);

    Cell* g = face("T");
    Cell* options = block::push_only(4);
    Cell corners = word_cell("border-corners"), round = word_cell("round"), colour = word_cell("border-color");
    for (Cell* c : {&corners, &round}) block::append_copy(options, c);
    Cell grey{};
    tuple::make_at_rgba(&grey, 64, 64, 64, -1);
    block::append_copy(options, &colour);
    block::append_copy(options, &grey);
    object::set_named(g, "options", options);
    --stack::top;
    // The box covers columns 1 to 5 of rows 1 to 3. The title overwrites the top line right after
    // the corner, so T stands at column 2 and two line cells remain before the right corner.
    Widget* box = show(g, window, "group-box", 1, 1, 5, 3);
    EXPECT_EQ(paint_widget(box), "....................|.\u256dT\u2500\u2500\u256e..............|"
                                 ".\u2502   \u2502..............|.\u2570\u2500\u2500\u2500\u256f..............|"
                                 "....................");
    EXPECT_EQ(screen[20 + 1].foreground, rgb_to_palette(0x404040));
    EXPECT_EQ(screen[20 + 2].foreground, 0u);  // the title keeps the default colour

    // Square corners by default; a frame cut by the screen keeps only what lies inside.
    *object::value_at(g, FACET_OPTIONS) = none_value;
    // The box now reaches from column 17 to 22 on a screen that ends at 20. Its right border would
    // be at 21, so column 19 of the middle row is a blank from the inside.
    box->x1 = 17, box->x2 = 22;
    paint_widget(box);
    EXPECT_EQ(screen[20 + 17].code_point, 0x250Cu);
    EXPECT_EQ(screen[40 + 19].code_point, uint32_t(' '));
}

// A cell shows two pixels, one above the other: the lower half block takes the lower pixel as
// foreground and the upper one as background. Two rows of cells thus give four rows of pixels, and
// the two columns are doubled to four.
TEST_F(Kinds, ImageCells) {
    // 2x4 pixels scale by whole factors to the 4x4 that a 4x2 widget shows.
    // Bitmaps live in the external table, kept by the collector through the image hooks.
    externals::init();
    image::init();
    // Pushes a slot for the image to be made in, so that the image sits on the stack while the
    // face is built.
    Cell* img = stack::push(&none_value);
    const Cell size{TYPE_PAIR, 0, 2, 4};
    image::make_at(img, 2, 4, 0, &size);
    const uint32_t source[8] = {0xFFFF0000, 0xFF0000FF, 0xFF00FF00, 0xFFFFFFFF,
                                0x00123456, 0xFF000000, 0xFF808080, 0xFF102030};
    std::copy(source, source + 8, image::pixels(img, true));
    Cell* f = face(nullptr);
    object::set_named(f, "image", img);
    Widget* w = show(f, window, "image", 1, 0, 4, 2);
    EXPECT_NE(w->image_cells, nullptr);  // made with the widget
    const int32_t saved_depth = colour_depth;
    // Pixels hold red in bits 16 to 23, but rgb_to_palette wants it in the lowest byte, so red and
    // blue change places: 0xFFFF0000 becomes 0x0000FF. True colour keeps the pixel's order and
    // just drops the top byte.
    auto as_palette = [](uint32_t p) { return rgb_to_palette(((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16)); };
    auto as_true = [](uint32_t p) { return COLOUR_TRUE | (p & 0xFFFFFF); };
    // Depth 4 expects true colours and depth 2 palette numbers. The cells are made again for each
    // depth, as the colours are worked out when the cells are made.
    for (int32_t depth : {4, 2}) {
        colour_depth = depth;
        auto colour = [&](uint32_t p) { return depth == 4 ? as_true(p) : as_palette(p); };
        image_to_cells(w, img);
        // An assert and not an expect, since the next line reads through the pointer.
        ASSERT_NE(w->image_cells, nullptr);
        const std::vector<ScreenCell>& cells = static_cast<const CellList*>(w->image_cells)->cells;
        ASSERT_EQ(cells.size(), 8u);
        struct Expect {
            // Index 4 is the first cell of the second row. Its upper pixel is source[4] with top
            // byte 0 and its lower one source[6]; one transparent pixel is enough to leave the
            // cell a blank without colours.
            int32_t index;
            uint32_t code_point, background, foreground;
        } expected[] = {
            {0, 0x2584, colour(source[0]), colour(source[2])}, {1, 0x2584, colour(source[0]), colour(source[2])},
            {2, 0x2584, colour(source[1]), colour(source[3])}, {3, 0x2584, colour(source[1]), colour(source[3])},
            {4, ' ', 0, 0},  // transparent upper pixel, opaque lower one
            {6, 0x2584, colour(source[5]), colour(source[7])},
        };
        for (const Expect& e : expected) {
            EXPECT_EQ(cells[size_t(e.index)].code_point, e.code_point) << depth << " " << e.index;
            EXPECT_EQ(cells[size_t(e.index)].background, e.background) << depth << " " << e.index;
            EXPECT_EQ(cells[size_t(e.index)].foreground, e.foreground) << depth << " " << e.index;
        }
    }
    // The depth is a global that other tests read too.
    colour_depth = saved_depth;
    // Painted as a picture of the widget's width, wrapping at its right edge.
    EXPECT_EQ(paint_widget(w), ".\u2584\u2584\u2584\u2584...............|.  \u2584\u2584...............|"
                               "....................|....................|....................");
    // No area or no pixels: no cells.
    w->x2 = w->x1;
    image_to_cells(w, img);
    EXPECT_EQ(w->image_cells, nullptr);
    // The width is put back, so that the missing image alone accounts for the null below.
    w->x2 = w->x1 + 4;
    image_to_cells(w, &none_value);
    EXPECT_EQ(w->image_cells, nullptr);
}

// An integer rate is a count per second, turned into milliseconds by whole division: 1000 / 3
// gives 333. A time is the interval itself, so half a second gives 500. None gives -1, for no
// timer.
TEST_F(Kinds, Rates) {
    Cell four{}, three{}, zero{}, negative{}, half{}, no_time{};
    integer::make_at(&four, 4);
    integer::make_at(&three, 3);
    integer::make_at(&zero, 0);
    integer::make_at(&negative, -2);
    time_::make_at(&half, 0.5);
    time_::make_at(&no_time, 0);
    struct Case {
        const Cell* rate;
        int32_t interval;
    } cases[] = {{&four, 250}, {&three, 333}, {&half, 500}, {&none_value, -1}};
    for (const Case& c : cases) EXPECT_EQ(rate_interval(c.rate), c.interval) << c.interval;
    Cell* text = text_value("fast");
    // Zero, a negative count, a zero time and a value of another type all raise the same error and
    // give no interval.
    for (Cell* bad : {&zero, &negative, &no_time, text}) {
        Cell* error = caught([&] { rate_interval(bad); });
        EXPECT_NE(headline(error).find("VIEW - invalid facet value"), std::string::npos) << headline(error);
    }
    Widget* w = show(face("t"), window, "text", 0, 0, 2, 1);
    // Counts are compared with the one taken here, so timers that exist already do not matter.
    const int32_t before = timer_count();
    set_rate(w, &four);
    set_rate(w, &three);  // replaces the timer
    EXPECT_EQ(timer_count(), before + 1);
    set_rate(w, &none_value);
    EXPECT_EQ(timer_count(), before);
    // A bad rate refuses the face before a widget is made.
    Cell* f = face("t");
    object::set_named(f, "rate", &zero);
    const int32_t widgets = widget_count();
    Cell* error = caught([&] { make_view(f, window); });
    // A none would mean that make_view came through without an error.
    EXPECT_NE(type_of(*error), uint32_t(TYPE_NONE));
    EXPECT_EQ(widget_count(), widgets);
}


// --- Widget management ---

class Manage : public Kinds {
protected:
    // The change bits are the second value of the state block, counted from its position w1. The
    // cell is copied, so a later update does not alter what a test has read.
    static Cell bits_of(Cell* f) {
        const Cell* state = object::value_at(f, FACET_STATE);
        return *block::zs_abs_at(state, state->w1 + 1);
    }
    // Marks the facets changed, the way the view engine's handlers do, and applies them.
    static void update(Cell* f, std::initializer_list<Facet> changed) {
        Cell* state = object::value_at(f, FACET_STATE);
        // Until the first update the state block may lack its second value, and a zero is added
        // for it. The state is then fetched again, because appending may allocate and an older
        // pointer should not be relied on.
        if (block::zs_length_q(state) < 2) {
            Cell zero{};
            integer::make_at(&zero, 0);
            block::append_copy(state, &zero);
            state = object::value_at(f, FACET_STATE);
        }
        uint32_t bits = 0;
        // The facet's index is its bit number. The bits are written over the old ones, not joined
        // with them, so an empty list marks nothing.
        for (Facet c : changed) bits |= 1u << c;
        integer::make_at(block::zs_abs_at(state, state->w1 + 1), int32_t(bits));
        OS_update_view(f);
    }
    // Writes straight into the facet's cell without marking it. The widget does not follow until
    // update() names the facet.
    static void set(Cell* f, Facet n, const Cell& value) { *object::value_at(f, n) = value; }
    // The block stays on the stack while the strings are popped one by one; the caller pops the
    // block after giving it to a face.
    static Cell* strings(std::initializer_list<const char*> items) {
        Cell* b = block::push_only(int32_t(items.size()));
        for (const char* s : items) {
            block::append_copy(b, text_value(s));
            --stack::top;
        }
        return b;
    }
    static int32_t selected_of(Cell* f) {
        const Cell* s = object::value_at(f, FACET_SELECTED);
        return type_of(*s) == TYPE_INTEGER ? integer::get(s) : -1;
    }
};

// A flags facet may be one word or a block of words whose bits are joined. Case does not matter,
// as Focusable shows, and an empty block gives 0.
TEST_F(Manage, FlagWords) {
    struct Case {
        std::vector<const char*> words;  // one word alone when `block` is false
        bool block;
        uint32_t bits;
    } cases[] = {
        {{"all-over"}, false, 0x1},
        {{"Focusable"}, false, 0x2},
        {{"focusable", "password"}, true, 0x2 | 0x00080000},
        {{"tri-state", "scrollable", "no-sync", "fullscreen"}, true, 0x00020000 | 0x00040000 | 0x00100000 | 0x00200000},
        {{"popup", "modal", "resize", "no-buttons"}, true, 0x0F000000},
        {{"no-max", "no-min", "no-title", "no-border"}, true, 0xF0000000},
        {{}, true, 0},
    };
    for (const Case& c : cases) {
        Cell* b = block::push_only(4);
        for (const char* w : c.words) {
            Cell word = word_cell(w);
            block::append_copy(b, &word);
        }
        // The empty case has no first word to read, so a none stands in for it.
        Cell single = c.words.empty() ? none_value : word_cell(c.words[0]);
        EXPECT_EQ(get_flags(c.block ? b : &single), c.bits) << (c.words.empty() ? "empty" : c.words[0]);
        --stack::top;
    }
    const Cell number{TYPE_INTEGER, 0, 5, 0};
    EXPECT_EQ(get_flags(&none_value), 0u);
    EXPECT_EQ(get_flags(&number), 0u);
    Cell bogus = word_cell("bogus");
    // Other types give no flags without complaint, but an unknown word raises an error that names
    // it.
    EXPECT_NE(headline(caught([&] { get_flags(&bogus); })).find("bogus"), std::string::npos);
}

TEST_F(Manage, UpdateViewAppliesTheChangedFacets) {
    Cell* f = face("t");
    Widget* w = show(f, window, "base", 2, 1, 4, 2);
    EXPECT_EQ(type_of(*object::value_at(f, FACET_OFFSET)), uint32_t(TYPE_POINT2D));  // made a point2D

    set(f, FACET_OFFSET, Cell{TYPE_PAIR, 0, 5, 3});
    set(f, FACET_SIZE, Cell{TYPE_PAIR, 0, 6, 1});
    update(f, {FACET_OFFSET});
    // Both facets have new values, but only the offset is marked. The widget moves to 5,3 and
    // keeps 4 by 2, so its far edges are 5 + 4 = 9 and 3 + 2 = 5.
    EXPECT_EQ(std::vector<float>({w->x1, w->y1, w->x2, w->y2}), std::vector<float>({5, 3, 9, 5}));  // size kept
    EXPECT_EQ(bits_of(f).w2, 0u);  // the bits are read once
    update(f, {FACET_SIZE});
    EXPECT_EQ(std::vector<float>({w->x1, w->y1, w->x2, w->y2}), std::vector<float>({5, 3, 11, 4}));

    set(f, FACET_ENABLED, false_value);
    set(f, FACET_VISIBLE, none_value);
    update(f, {FACET_ENABLED, FACET_VISIBLE});
    EXPECT_TRUE(w->flags & W_DISABLED);
    // A visible facet of none counts as hidden, just as false would.
    EXPECT_TRUE(w->flags & W_HIDDEN);
    set(f, FACET_ENABLED, true_value);
    set(f, FACET_VISIBLE, true_value);
    update(f, {FACET_ENABLED});
    EXPECT_FALSE(w->flags & W_DISABLED);
    EXPECT_TRUE(w->flags & W_HIDDEN);  // its bit was not set

    Cell password = word_cell("password");
    set(f, FACET_FLAGS, password);
    update(f, {FACET_FLAGS});
    EXPECT_TRUE(w->flags & W_PASSWORD);
    set(f, FACET_FLAGS, none_value);
    update(f, {FACET_FLAGS});
    // The flags are taken anew from the facet at each update, so a flag that is no longer named
    // goes away.
    EXPECT_FALSE(w->flags & W_PASSWORD);

    const int32_t timers = timer_count();
    Cell four{};
    integer::make_at(&four, 4);
    set(f, FACET_RATE, four);
    update(f, {FACET_RATE});
    EXPECT_EQ(timer_count(), timers + 1);
    set(f, FACET_RATE, none_value);
    update(f, {FACET_RATE});
    EXPECT_EQ(timer_count(), timers);

    // A face without a state block, or whose widget is gone, is left alone.
    Cell* loose = face("x");
    OS_update_view(loose);
    destroy_widget_tree(w);
    OS_update_view(f);
}

TEST_F(Manage, WindowSizeRefitsTheScreenAndSelectedFocuses) {
    activate_window(record_of(window));
    Cell* b = face("b");
    Widget* bw = show(b, window, "button", 0, 0, 3, 1, "focusable");
    // A copy of the face's cell on the stack. It refers to the same object, so facets set through
    // it are the window's.
    Cell* win_face = stack::push(&window->face);
    set(win_face, FACET_SIZE, Cell{TYPE_PAIR, 0, 12, 3});
    update(win_face, {FACET_SIZE});
    EXPECT_EQ(screen_width, 12);
    EXPECT_EQ(screen_height, 3);
    EXPECT_EQ(record_of(window)->x2, 12.0f);

    set(win_face, FACET_SELECTED, none_value);
    update(win_face, {FACET_SELECTED});
    // With no selected face the focus goes to the window itself; with one it goes to that face's
    // widget.
    EXPECT_EQ(focused_widget, window);
    set(win_face, FACET_SELECTED, *b);
    update(win_face, {FACET_SELECTED});
    EXPECT_EQ(focused_widget, bw);
}

// The window's record holds the area that gets drawn. A child of 1000 by 1000 must not stretch it,
// and a window of negative size counts as 0 by 0, even with a child in it.
TEST_F(Manage, ChildrenNeverGrowADrawingBeyondItsWindow) {
    show(face("far"), window, "base", -3, -2, 1000, 1000);
    const WindowRecord* r = record_of(window);
    EXPECT_EQ(std::vector<float>({r->x1, r->y1, r->x2, r->y2}), std::vector<float>({0, 0, 20, 5}));
    Cell* odd = face(nullptr);
    Widget* bad = show(odd, nullptr, "window", 0, 0, -5, -5);
    show(face("x"), bad, "base", 1, 1, 4, 2);
    r = record_of(bad);
    EXPECT_EQ(std::vector<float>({r->x1, r->y1, r->x2, r->y2}), std::vector<float>({0, 0, 0, 0}));
}

// Two numbers move together: the selection counts items from 1, while first is the number of items
// scrolled off the top. The list shows two rows, so selecting item 3 needs first = 1.
TEST_F(Manage, TextListKeysClicksAndClearedData) {
    constexpr int32_t UP = -20, DOWN = -21;
    Cell* f = face(nullptr);
    object::set_named(f, "data", strings({"a", "b", "c", "d", "e"}));
    --stack::top;
    Widget* w = show(f, window, "text-list", 0, 0, 6, 2, "focusable");
    update(f, {});  // the state block as the view engine makes it
    // A reference into the widget's own record: it shows each scroll as it happens, and assigning
    // to it sets up a scroll position for the checks further down.
    int32_t& first = list_first_item(w);
    struct Step {
        int32_t type, key;
        float y;
        // The click at y = 1.5 is in row 1 with two items scrolled off, so it selects 2 + 1 + 1 =
        // 4. Moving the selection scrolls just as far as needed to keep it in view.
        int32_t selected, first;
    } steps[] = {
        {13, UP, 0, -1, 0},   // nothing selected: up selects nothing
        {13, DOWN, 0, 1, 0},  {13, DOWN, 0, 2, 0}, {13, DOWN, 0, 3, 1},  // past the bottom: scrolls
        {13, DOWN, 0, 4, 2},  {13, DOWN, 0, 5, 3}, {13, DOWN, 0, 5, 3},  // stays on the last
        {13, UP, 0, 4, 3},    {13, UP, 0, 3, 2},   // above the first visible: scrolls back
        {9, 0, 1.5f, 4, 2},   // a click picks the row under it
        {13, 'x', 0, 4, 2},   // other keys do nothing
    };
    for (const Step& s : steps) {
        EventRecord record{w, 0, s.y, s.key, 0};
        EXPECT_EQ(w->event(s.type, &record), 0);
        EXPECT_EQ(selected_of(f), s.selected) << s.key << " " << s.selected;
        EXPECT_EQ(first, s.first) << s.key << " " << s.selected;
    }
    // A click below the last item selects past the count.
    EventRecord below{w, 0, 5, 0, 0};
    w->event(9, &below);
    // Row 5 with first = 2 gives 2 + 5 + 1 = 8, although there are five items.
    EXPECT_EQ(selected_of(f), 8);

    // Items removed: the scroll and the selection come back within the data.
    Cell remove = word_cell("remove"), clear = word_cell("clear"), data = word_cell("data"), text = word_cell("text");
    first = 3;
    block::cut_at(object::value_at(f, FACET_DATA), 3);
    OS_update_facet(f, &data, &remove, 2, 2);
    // Three items are left, so an item with offset 3 no longer exists and the scroll goes back to
    // 2. The selection was 8, more than 3 - 2 = 1, and becomes 1.
    EXPECT_EQ(first, 2);
    EXPECT_EQ(selected_of(f), 1);  // above length - part
    first = 2;
    integer::make_at(object::value_at(f, FACET_SELECTED), 3);
    block::cut_at(object::value_at(f, FACET_DATA), 0);
    OS_update_facet(f, &data, &clear, 0, 3);
    EXPECT_EQ(first, 0);
    // Clearing leaves an integer 0 in the facet, not none.
    EXPECT_EQ(selected_of(f), 0);
    // Other facets update the widget: a new data block scrolls back to the top.
    first = 1;
    object::set_named(f, "data", strings({"x"}));
    --stack::top;
    OS_update_facet(f, &text, &clear, 0, 1);
    EXPECT_EQ(first, 0);
}

// A click or a space toggles; other keys leave the data alone. An integer in the data counts as
// on, so a click on a check turns it to false.
TEST_F(Manage, CheckAndRadioToggle) {
    Cell* c = face("c");
    Widget* cw = show(c, window, "check", 0, 0, 6, 1);
    Cell* r = face("r");
    Widget* rw = show(r, window, "radio", 0, 1, 4, 1);
    struct Step {
        Widget* w;
        Cell* f;
        int32_t type, key;
        Cell before, after;
    } steps[] = {
        {cw, c, 9, 0, none_value, true_value},   {cw, c, 13, ' ', true_value, false_value},
        {cw, c, 13, 'x', false_value, false_value}, {cw, c, 9, 0, Cell{TYPE_INTEGER, 0, 3, 0}, false_value},
        {rw, r, 9, 0, none_value, true_value},   {rw, r, 9, 0, true_value, true_value},  // a radio only turns on
        {rw, r, 13, ' ', false_value, true_value},
    };
    for (const Step& s : steps) {
        set(s.f, FACET_DATA, s.before);
        EventRecord record{s.w, 0, 0, s.key, 0};
        EXPECT_EQ(s.w->event(s.type, &record), 0);
        const Cell* data = object::value_at(s.f, FACET_DATA);
        EXPECT_EQ(type_of(*data), type_of(s.after));
        // The type is the same for true and false, so the value in w1 must be compared as well.
        EXPECT_EQ(data->w1, s.after.w1);
    }
    // Only the label shows, in reverse video while focused.
    Cell label_text = *text_value("[x] c");
    --stack::top;
    // ui_text holds the string's w2 alone, not a whole cell.
    cw->ui_text = label_text.w2;
    // Seven columns are the widget's six and one beyond it, which must still be empty.
    EXPECT_EQ(paint_widget(cw).substr(0, 7), "[x] c .");
    set_focus(cw, record_of(window));
    activate_window(record_of(window));
    paint_widget(cw);
    EXPECT_TRUE(screen[0].flags & CELL_REVERSE);
}

// A block in the data facet, even an empty one, makes the widget keep a cell list that is painted
// instead of the plain text.
TEST_F(Manage, RichTextCells) {
    Cell* f = face("abcd");
    Cell blue{};
    tuple::make_at_rgba(&blue, 0, 0, 255, -1);
    object::set_named(f, "color", &blue);
    object::set_named(f, "data", block::push_only(2));
    --stack::top;
    Widget* w = show(f, window, "rich-text", 0, 0, 6, 1);
    const CellList* cells = rich_text_cells(w);
    ASSERT_NE(cells, nullptr);
    ASSERT_EQ(cells->cells.size(), 4u);
    EXPECT_EQ(cells->cells[2].code_point, uint32_t('c'));
    // Pure blue is 0xFF0000, as red is in the lowest byte.
    EXPECT_EQ(cells->cells[2].background, rgb_to_palette(0xFF0000));
    // The stylers take a start and a length: 1, 2 makes b and c bold and leaves a as it was. They
    // change the widget's own list, so the next paint shows the result.
    style_cells_bold(const_cast<CellList*>(cells), 1, 2);
    style_cells_color(const_cast<CellList*>(cells), 3, 9, 0x0000FF);  // cut at the list's end
    EXPECT_EQ(paint_widget(w).substr(0, 7), "abcd  .");
    EXPECT_EQ(screen[1].flags & CELL_BOLD, uint32_t(CELL_BOLD));
    EXPECT_EQ(screen[0].flags & CELL_BOLD, 0u);
    EXPECT_EQ(screen[3].foreground, rgb_to_palette(0x0000FF));

    // A shorter text draws exactly its characters; without a style list the plain text shows.
    object::set_named(f, "text", text_value("xy"));
    --stack::top;
    w->update(w);
    // The list is fetched again after the update, because the pointer held in cells belongs to the
    // list before it.
    EXPECT_EQ(rich_text_cells(w)->cells.size(), 2u);
    EXPECT_EQ(paint_widget(w).substr(0, 7), "xy    .");
    set(f, FACET_DATA, none_value);
    w->update(w);
    EXPECT_EQ(rich_text_cells(w), nullptr);
    EXPECT_EQ(paint_widget(w).substr(0, 7), "xy    .");
}

// The stylers add to what a cell has: cell 3 gets its strike from the range 2, 5, cut at the end
// of the list, and keeps it when the backdrop is set.
TEST_F(Manage, StylersAndUtf16Lengths) {
    CellList list{std::vector<ScreenCell>(4)};
    style_cells_italic(&list, 0, 1);
    style_cells_underline(&list, 1, 1);
    style_cells_strike(&list, 2, 5);
    style_cells_backdrop(&list, 3, 1, 0x00FF00);
    EXPECT_EQ(style_cells_border(&list, 0, 4), 0);
    EXPECT_EQ(list.cells[0].flags, uint32_t(CELL_ITALIC));
    EXPECT_EQ(list.cells[1].flags, uint32_t(CELL_UNDERLINE));
    EXPECT_EQ(list.cells[3].flags, uint32_t(CELL_STRIKE));
    EXPECT_EQ(list.cells[3].background, rgb_to_palette(0x00FF00));

    struct Case {
        const char* text;
        // Direction 1 lengthens the range by one for each character above U+FFFF in it, -1
        // shortens it. In the third case the length 3 falls to 2 at the first such character and
        // to 1 at the second, where the walk ends.
        int32_t start, length, direction, expected;
    } cases[] = {
        {"ab\xF0\x9F\x98\x80" "c", 0, 4, 1, 5},  // one character above U+FFFF
        {"ab\xF0\x9F\x98\x80" "c", 0, 2, 1, 2},  // outside the range
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "a", 0, 3, -1, 1},  // the range shrinks with the length
        {"abc\xC3\xA9", 0, 4, 1, 4},  // stored narrower: unchanged
    };
    for (const Case& c : cases) {
        Cell* t = text_value(c.text);
        EXPECT_EQ(adjust_utf16_length(t, c.start, c.length, c.direction), c.expected) << c.text;
        --stack::top;
    }
}

TEST_F(Manage, DestroyUnlinksFontAndPara) {
    Cell* font = object::push_new(10);
    // The order fixes the indexes used below: size is 1, color is 5, state is 8 and parent is 9.
    // In the para, parent is 6.
    const char* font_facets[] = {"name", "size", "style", "weight", "angle", "color", "anti-alias?", "shadow", "state", "parent"};
    for (const char* n : font_facets) object::set_named(font, n, &none_value);
    Cell* para = object::push_new(7);
    for (const char* n : {"origin", "padding", "scroll", "align", "v-align", "wrap?", "parent"}) object::set_named(para, n, &none_value);
    Cell* f = face("a");
    Cell* g = face("b");
    object::set_named(f, "font", font);
    object::set_named(g, "font", font);
    object::set_named(f, "para", para);
    // The font and the para list the faces that use them in their parent facet. Destroying a face
    // has to take it out of both lists.
    Cell* users = block::push_only(2);
    block::append_copy(users, f);
    block::append_copy(users, g);
    object::set_named(font, "parent", users);
    Cell* para_users = block::push_only(1);
    block::append_copy(para_users, f);
    object::set_named(para, "parent", para_users);
    Cell* font_state = block::push_only(1);
    object::set_named(font, "state", font_state);
    Cell* child = face("child");
    Widget* w = show(f, window, "panel", 0, 0, 4, 2);
    show(g, window, "base", 0, 0, 4, 2);
    show(child, w, "base", 0, 0, 1, 1);
    // A font change of a laid-out facet forgets the font's state; others keep it.
    update_font(font, 5);
    EXPECT_EQ(type_of(*object::value_at(font, 8)), uint32_t(TYPE_BLOCK));
    update_font(font, 1);
    EXPECT_EQ(type_of(*object::value_at(font, 8)), uint32_t(TYPE_NONE));
    object::set_named(font, "state", font_state);
    // A para change marks its bit for the next update.
    update(f, {});
    update_para(f, 3);
    // update_para just records the change in the face's state; it is applied at the next
    // OS_update_view.
    EXPECT_EQ(bits_of(f).w2, 1u << FACET_PARA);

    const int32_t before = widget_count();
    OS_destroy_view(f, false);
    // The panel and the child inside it go together, and both faces lose their state.
    EXPECT_EQ(widget_count(), before - 2);  // with its pane
    EXPECT_EQ(type_of(*object::value_at(f, FACET_STATE)), uint32_t(TYPE_NONE));
    EXPECT_EQ(type_of(*object::value_at(child, FACET_STATE)), uint32_t(TYPE_NONE));
    const Cell* left = object::value_at(font, 9);
    EXPECT_EQ(block::zs_length_q(left), 0);  // left at its tail
    // The entry for g is still in the block, before position 1, so the font has a user left and
    // keeps its state.
    EXPECT_EQ(left->w1, 1u);
    EXPECT_EQ(type_of(*object::value_at(font, 8)), uint32_t(TYPE_BLOCK));  // still used by g
    OS_destroy_view(g, false);
    EXPECT_EQ(type_of(*object::value_at(font, 8)), uint32_t(TYPE_NONE));  // the last user went
    EXPECT_EQ(object::value_at(para, 6)->w1, 0u);
}

}  // namespace
