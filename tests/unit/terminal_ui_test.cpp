// The terminal back end: the input decoder and the frame writer over byte tables, the palette,
// and the widget layer (hit testing, focus, windows, mouse routing) over hand-made faces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/handle.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "face_fixture.hpp"
#include "object_fixture.hpp"
#include "runtime/collector.hpp"
#include "terminal-ui/console_input.hpp"
#include "terminal-ui/event_loop.hpp"
#include "terminal-ui/gui.hpp"
#include "terminal-ui/platform.hpp"
#include "terminal-ui/screen.hpp"
#include "terminal-ui/widgets.hpp"

using namespace zem;
using namespace zem::gui;

namespace {

// --- Decoder ---

std::string decoded;

// Entries are joined by one space with none in front of the first, so a frame that delivers
// nothing leaves the log empty and compares equal to "".
void log(const std::string& s) { decoded += (decoded.empty() ? "" : " ") + s; }
// A nonzero code wins over the character. A zero byte therefore arrives with code 0 and logs as
// "char0", while an arrow key logs as "key-20" whatever its character is.
void on_key(uint32_t c, int32_t code) { log(code ? "key" + std::to_string(code) : "char" + std::to_string(c)); }
bool active() { return true; }
std::string at(float x, float y) { return std::to_string(int(x)) + "," + std::to_string(int(y)); }
// Coordinates are cut to whole cells. Flags are shown only when nonzero and shifted down by 20
// bits to keep the numbers short: bits 28 and 29 together print as "+768", and bit 25 alone prints
// as "+32".
void on_button(int32_t type, float x, float y, uint32_t flags) {
    log("button" + std::to_string(type) + "@" + at(x, y) + (flags ? "+" + std::to_string(flags >> 20) : ""));
}
void on_move(float x, float y, uint32_t flags) { log("move@" + at(x, y) + (flags ? "+" + std::to_string(flags >> 20) : "")); }
void on_wheel(int32_t amount, float x, float y, uint32_t) { log("wheel" + std::to_string(amount) + "@" + at(x, y)); }

// Each case gives the bytes of successive frames; the log shows what each frame delivered, frames
// separated by "|".
struct DecodeCase {
    const char* name;
    std::vector<std::string> frames;
    const char* expected;
};

// Puts the logging callbacks in place of the window layer and clears the decoder's globals, so
// that a test sees just the events its own bytes produce.
class Decoder : public ::testing::Test {
protected:
    InputSink saved{};
    void SetUp() override {
        saved = input_sink;
        input_sink = InputSink{on_key, active, on_button, on_move, on_wheel};
        reset_input();
        origin_row = origin_column = 0;
        // A case may end on a press with no release, as the modifier bits one does. Without this
        // reset that press would still count when the next case starts.
        last_press_state = 1;
        decoded.clear();
    }
    void TearDown() override {
        reset_input();
        input_sink = saved;
        origin_row = origin_column = 0;
    }
    // Feeds each string as one frame: append, then parse once. The log is emptied before each
    // frame, so a frame without events still leaves its empty place. For example, "\x1b[" followed
    // by "A" gives " | key-20", which shows that the first frame held the bytes back.
    static std::string run(const std::vector<std::string>& frames) {
        std::string out;
        for (size_t i = 0; i < frames.size(); ++i) {
            decoded.clear();
            append_input(frames[i].data(), frames[i].size());
            parse_input();
            out += (i ? " | " : "") + decoded;
        }
        return out;
    }
};

// Byte strings in the table are split, as in "\x1b" "abc", wherever a hex digit follows an escape.
// Otherwise the compiler would read the next letters as part of the \x number.
TEST_F(Decoder, ByteTables) {
    // Mouse reports count from 1 and events from 0, so 10;5 becomes 9,4. Rows are also taken
    // relative to the origin row: after the cursor report 12;40, a press on row 15 gives 15 - 1 -
    // 11 = 3, while column 10 stays at 9 because the origin column is not subtracted.
    const DecodeCase cases[] = {
        {"printable and UTF-8", {"a\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80"}, "char97 char233 char28450 char128512"},
        {"backspace both ways, line feed", {"\x08\x7f\n\r\x03"}, "char127 char127 char13 char13 char3"},
        {"a zero byte", {std::string(1, '\0')}, "char0"},
        {"lone escape", {"\x1b"}, "char27"},
        {"escape after a character waits a frame", {"a\x1b", ""}, "char97 | char27"},
        {"arrows and home/end", {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[F\x1b[H"}, "key-20 key-21 key-22 key-23 key-24 key-25"},
        {"home and end as Linux terminals send them", {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~"}, "key-25 key-24 key-25 key-24"},
        {"delete, page keys", {"\x1b[3~\x1b[5~\x1b[6~"}, "key-27 key-28 key-29"},
        {"F1-F4 and F5-F12", {"\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[21~\x1b[24~"}, "key-31 key-34 key-35 key-36 key-40 key-42"},
        {"insert and unknown finals give nothing", {"\x1b[2~\x1b[99~\x1b[Q"}, ""},
        {"a modifier on a ~ key is ignored", {"\x1b[15;2~"}, "key-35"},
        {"a modifier on a letter key gives nothing", {"\x1b[1;5Az"}, "char122"},
        {"shift-tab", {"\x1b[Z"}, "key10"},
        {"escape and a plain character swallow the next", {"\x1b" "abc"}, "char99"},
        {"press then release", {"\x1b[<0;10;5M\x1b[<0;10;5m"}, "button1@9,4 button2@9,4"},
        {"a second press report is a move with down", {"\x1b[<0;10;5M\x1b[<0;11;5M\x1b[<0;11;5m"},
         "button1@9,4 move@10,4+32 button2@10,4"},
        {"drag report with the button held", {"\x1b[<0;3;3M\x1b[<32;4;3M"}, "button1@2,2 move@3,2+32"},
        {"middle and right buttons", {"\x1b[<1;2;2M\x1b[<1;2;2m\x1b[<2;2;2M"}, "button3@1,1 button4@1,1 button5@1,1"},
        {"motion without a button", {"\x1b[<35;7;2M"}, "move@6,1"},
        {"modifier bits", {"\x1b[<20;1;1M"}, "button1@0,0+768"},
        {"wheel", {"\x1b[<64;1;1M\x1b[<65;1;1M"}, "wheel1@0,0 wheel-1@0,0"},
        {"horizontal wheel has no event", {"\x1b[<66;1;1M"}, ""},
        {"cursor report moves mouse rows", {"\x1b[12;40R\x1b[<0;10;15M"}, "button1@9,3"},
        {"sequence cut across frames", {"\x1b[<0;1", "0;5M"}, " | button1@9,4"},
        {"character cut across frames", {"x\xe6\xbc", "\xa2y"}, "char120 | char28450 char121"},
        {"escape cut across frames", {"\x1b[", "A"}, " | key-20"},
        {"OSC and DCS strings skipped", {"\x1b]0;title\x1b\\a\x1bPq\x1b" "x\x1b\\b"}, "char97 char98"},
        {"CSI ended by an escape", {"\x1b[12\x1b" "z"}, "char122"},
        {"an invalid byte never holds back the rest", {"\xff" "a\xc3(", "b"}, "char65533 char97 char65533 char40 | char98"},
        {"more than four parameters", {"\x1b[<0;10;5;7;8;9;10;11M" "q"}, "char113"},
        {"a huge parameter", {"\x1b[99999999999999999999;1Rq"}, "char113"},
    };
    for (const DecodeCase& c : cases) {
        // Restores the zero origin, the press state and an empty input buffer before each case.
        // The cursor report case moves the origin, and its shift would otherwise show in the mouse
        // rows of the cases after it.
        SetUp();
        EXPECT_EQ(run(c.frames), c.expected) << c.name;
    }
}

// The report is one-based and the origin zero-based, so 12;40 is stored as 11 and 39. The report
// is consumed without any event reaching the sink.
TEST_F(Decoder, CursorReportSetsTheOrigin) {
    EXPECT_EQ(run({"\x1b[12;40R"}), "");
    EXPECT_EQ(origin_row, 11);
    EXPECT_EQ(origin_column, 39);
}

TEST_F(Decoder, ConsumedBytesDoNotPileUp) {
    // Continuous motion reports: the buffer holds only what is not decoded yet.
    for (int frame = 0; frame < 50; ++frame) {
        std::string motion;
        for (int i = 0; i < 100; ++i) motion += "\x1b[<35;5;5M";
        // An unfinished eleventh-hour report: the seven bytes ESC [ < 3 5 ; 5 have no final
        // letter, so they must stay in the buffer while the hundred whole reports before them are
        // dropped.
        motion += "\x1b[<35;5";
        append_input(motion.data(), motion.size());
        parse_input();
        EXPECT_EQ(pending_input(), 7u);
        // These three bytes complete the held report, which empties the buffer. Had consumed bytes
        // been left behind, the count would grow by a thousand in each round.
        append_input(";5M", 3);
        parse_input();
        EXPECT_EQ(pending_input(), 0u);
    }
}

// With no active window the mouse reports are still consumed, so the character behind them gets
// through, but no button event is sent. The press state also keeps its starting value, so the
// ignored press cannot turn a later one into a drag.
TEST_F(Decoder, NoMouseWithoutAnActiveWindow) {
    input_sink.window_active = [] { return false; };
    EXPECT_EQ(run({"\x1b[<0;1;1M\x1b[<0;1;1m" "a"}), "char97");
    EXPECT_EQ(last_press_state, 1);
}

// --- Screen and flush ---

class Flush : public ::testing::Test {
protected:
    std::string out;
    bool (*saved_caret)() = nullptr;
    // Sends the output to a string and fixes the console at 80 by 24, so the expected bytes do not
    // depend on the terminal that runs the tests. A null caret_shown means that no caret is placed
    // unless a test asks for one.
    void SetUp() override {
        output_capture = &out;
        saved_caret = caret_shown;
        caret_shown = nullptr;
        console_columns = 80;
        console_rows = 24;
        lines_up = 0;
        drawn = false;
    }
    // The capture pointer must be cleared here because the string it points to dies with the
    // fixture. The cells are freed and both sizes set to zero together, so no size is left
    // describing freed storage.
    void TearDown() override {
        output_capture = nullptr;
        caret_shown = saved_caret;
        ui_active = false;
        free_cells();
        screen_width = screen_height = 0;
        lines_up = 0;
        drawn = false;
    }
    // Forgets the previous drawing, so the next flush writes every cell and not just the
    // differences. The loop uses the fitted size and not w and h, since fit_screen limits them to
    // the console: 10 by 10 on a 3 by 2 console fills 6 cells.
    void fill(int32_t w, int32_t h, ScreenCell c) {
        lines_up = 0;
        drawn = false;
        fit_screen(w, h);
        for (int32_t i = 0; i < screen_width * screen_height; ++i) screen[i] = c;
    }
    // Empties the capture first, so the result holds the bytes of this one flush.
    std::string frame(bool fullscreen = false) {
        out.clear();
        flush_screen(fullscreen);
        return out;
    }
};

// A fresh inline frame starts with a carriage return and an erase to the end of the screen.
// Attributes and colours are opened before the text and closed behind it in the same order.
TEST_F(Flush, ByteTables) {
    const uint32_t red_bg = COLOUR_BASIC | 1;
    struct Case {
        const char* name;
        int32_t w, h;
        // The initialisers run code point, background, foreground, attributes. In the first case
        // the background is closed before each line break and opened again on the next row, so it
        // does not spill past the drawing. Bold and dim share the closing code 22, which is why it
        // appears twice in the attributes case.
        ScreenCell cell;
        const char* expected;
    } cases[] = {
        {"background rows", 2, 2, {'a', red_bg, 0, 0},
         "\r\x1b[0J\x1b[41maa\x1b[49m\r\n\x1b[41maa\x1b[49m"},
        {"bright white", 1, 1, {'w', 0, COLOUR_BASIC | 17, 0}, "\r\x1b[0J\x1b[97mw\x1b[39m"},
        {"basic 8 resets", 1, 1, {'r', 0, COLOUR_BASIC | 8, 0}, "\r\x1b[0J\x1b[0mr\x1b[39m"},
        {"palette", 1, 1, {'p', COLOUR_PALETTE | 21, COLOUR_PALETTE | 196, 0},
         "\r\x1b[0J\x1b[38;5;196m\x1b[48;5;21mp\x1b[39m\x1b[49m"},
        {"true colour", 1, 1, {'t', 0, COLOUR_TRUE | 0xFF8000, 0}, "\r\x1b[0J\x1b[38;2;255;128;0mt\x1b[39m"},
        {"attributes in order", 1, 1, {'b', 0, 0, CELL_BOLD | CELL_UNDERLINE | CELL_DIM | CELL_REVERSE},
         "\r\x1b[0J\x1b[2m\x1b[7m\x1b[1m\x1b[4mb\x1b[22m\x1b[27m\x1b[22m\x1b[24m"},
        {"italic and strike; blink and hidden not written", 1, 1, {'i', 0, 0, CELL_ITALIC | CELL_STRIKE | CELL_BLINK | CELL_HIDDEN},
         "\r\x1b[0J\x1b[3m\x1b[9mi\x1b[23m\x1b[29m"},
        {"masked", 1, 1, {'a', 0, 0, CELL_MASKED}, "\r\x1b[0J*"},
        {"empty cells are spaces", 3, 1, {0, 0, 0, 0}, "\r\x1b[0J   "},
    };
    for (const Case& c : cases) {
        fill(c.w, c.h, c.cell);
        EXPECT_EQ(frame(), c.expected) << c.name;
    }
}

// A wide character takes two cells, but the cell marked as its second half writes nothing. Three
// cells thus give two characters; a space for the second half would push the x one column too far.
TEST_F(Flush, WideCharacterWrittenOnce) {
    fit_screen(3, 1);
    clear_screen();
    screen[0] = ScreenCell{0x6F22, 0, 0, 0};
    screen[1] = ScreenCell{0, 0, 0, CELL_WIDE_SECOND};
    screen[2] = ScreenCell{'x', 0, 0, 0};
    EXPECT_EQ(frame(), "\r\x1b[0J\xe6\xbc\xa2x");
}

TEST_F(Flush, InlineLineAccountingAndPrinting) {
    fill(2, 5, ScreenCell{'v', 0, 0, 0});
    frame();
    // The cursor rests on the last of five rows, four below the first. That distance is what the
    // next frame must climb to draw over this one.
    EXPECT_EQ(lines_up, 4);
    // A frame written whole goes back up over the last one.
    forget_frame();
    // The prefix is nine bytes: one for the carriage return and four each for "up 4" and "erase
    // below".
    EXPECT_EQ(frame().substr(0, 9), "\r\x1b[4A\x1b[0J");
    ui_active = true;
    out.clear();
    erase_for_print();
    EXPECT_EQ(out, "\r\x1b[4A\x1b[0J");
    // After the erase the cursor stands where the drawing began, so nothing is left to climb. A
    // stale 4 here would make the next frame overwrite the printed text.
    EXPECT_EQ(lines_up, 0);
    out.clear();
    resume_after_print();
    // Printing may have moved the drawing down the terminal, so the cursor position is asked for
    // again. The terminal answers with the row;column report that the decoder turns into the mouse
    // origin.
    EXPECT_EQ(out, "\x1b[6n");
    EXPECT_TRUE(redraw);
    // The fixture does not reset this global, so the test clears it itself.
    redraw = false;
}

// A one-row drawing leaves lines_up at 0, the same value as no drawing at all. The erase must
// therefore not depend on that count; here it happens without a cursor-up sequence.
TEST_F(Flush, OneRowDrawingErasedBeforePrinting) {
    fill(4, 1, ScreenCell{'v', 0, 0, 0});
    frame();
    ui_active = true;
    out.clear();
    erase_for_print();
    EXPECT_EQ(out, "\r\x1b[0J");
}

// The cursor starts and ends each later frame at the left edge of the last row. A change on row 1
// of 3 goes up 1, right 4, writes Z and comes down 1 again. Storing the same cell a second time
// leaves just the closing carriage return.
TEST_F(Flush, LaterFramesWriteOnlyWhatChanged) {
    fill(10, 3, ScreenCell{'.', 0, 0, 0});
    frame();
    EXPECT_EQ(lines_up, 2);
    struct Change {
        const char* name;
        int32_t column, row;
        ScreenCell cell;
        const char* expected;
    } changes[] = {
        {"one cell", 4, 1, {'Z', 0, 0, 0}, "\x1b[1A\r\x1b[4CZ\x1b[1B\r"},
        {"nothing", 4, 1, {'Z', 0, 0, 0}, "\r"},
        {"first cell, with colour", 0, 0, {'A', 0, COLOUR_PALETTE | 196, CELL_BOLD},
         "\x1b[2A\r\x1b[1m\x1b[38;5;196mA\x1b[22m\x1b[39m\x1b[2B\r"},
    };
    for (const Change& c : changes) {
        screen[c.row * 10 + c.column] = c.cell;
        EXPECT_EQ(frame(), c.expected) << c.name;
    }
    // Two changes three cells apart are one run; further apart, two.
    screen[21] = screen[25] = ScreenCell{'x', 0, 0, 0};
    // Cells 21 and 25 are columns 1 and 5 of the last row. The three unchanged dots between them
    // are written again, so one cursor move serves both changes.
    EXPECT_EQ(frame(), "\r\x1b[1Cx...x\r");
    // Columns 0 and 9 have eight unchanged cells between them, so the cursor returns to the left
    // edge and jumps 9 columns instead of writing them again.
    screen[20] = screen[29] = ScreenCell{'y', 0, 0, 0};
    EXPECT_EQ(frame(), "\ry\r\x1b[9Cy\r");
    // A wide character put where its right half was: the run starts on its left half.
    screen[12] = ScreenCell{0x6F22, 0, 0, 0};
    screen[13] = ScreenCell{0, 0, 0, CELL_WIDE_SECOND};
    // The bytes of this frame are not checked. It makes the wide pair the remembered contents, so
    // that the next frame differs from it in the left cell alone.
    frame();
    screen[12].code_point = 0x5B57;
    EXPECT_EQ(frame(), "\x1b[1A\r\x1b[2C\xe5\xad\x97\x1b[1B\r");
}

// The caret is placed after the text. From the last row, 4, it goes up 3 to row 1 and then right
// 3.
TEST_F(Flush, CaretPlacement) {
    caret_shown = [] { return true; };
    caret_column = 3;
    caret_row = 1;
    fill(6, 5, ScreenCell{'c', 0, 0, 0});
    const std::string f = frame();
    EXPECT_EQ(f.substr(f.size() - 9), "\r\x1b[3A\x1b[3C");
    // The count follows the caret and not the height of the drawing: the cursor now stands 1 row
    // below the first, so the next frame climbs 1 and not 4.
    EXPECT_EQ(lines_up, 1);
    // Neither value is touched by the fixture, so they are put back by hand.
    caret_column = caret_row = 0;
}

TEST_F(Flush, FullScreenStartsHomeAndScreenFitsTheConsole) {
    console_columns = 3;
    console_rows = 2;
    fill(10, 10, ScreenCell{'f', 0, 0, 0});
    EXPECT_EQ(screen_width, 3);
    EXPECT_EQ(screen_height, 2);
    // Full screen goes to the top left corner without erasing. The background is reset before the
    // line break, though the cells set none, and no line break follows the last row, where it
    // could scroll the screen.
    EXPECT_EQ(frame(true), "\x1b[Hfff\x1b[49m\r\nfff");
    // A width of zero leaves no cells, and the flush then writes nothing at all, not even the
    // carriage return.
    fit_screen(0, 5);
    EXPECT_EQ(frame(), "");
}

// Colours map to the 6x6x6 cube at 16 + 36r + 6g + b, or to the grey ramp from 232. For example,
// 0,95,175 has the level numbers 0,1,3 and gives 16 + 6 + 3 = 25, and grey 128 is 8 + 12 * 10, so
// it gives 244. Black and white take the cube's ends, 16 and 231. Alpha 255 gives 0, which is no
// colour.
TEST(Palette, Conversions) {
    struct Case {
        uint32_t r, g, b, a;
        uint32_t expected;
    } cases[] = {
        {255, 0, 0, 0, COLOUR_PALETTE | 196}, {128, 128, 128, 0, COLOUR_PALETTE | 244},
        {8, 8, 8, 0, COLOUR_PALETTE | 232},   {0, 0, 0, 0, COLOUR_PALETTE | 16},
        {255, 255, 255, 0, COLOUR_PALETTE | 231}, {0, 95, 175, 0, COLOUR_PALETTE | 25},
        {1, 2, 3, 255, 0},
    };
    // Red is the lowest byte here, the reverse of a COLOUR_TRUE cell, where 0xFF8000 has red on
    // top.
    for (const Case& c : cases)
        EXPECT_EQ(rgb_to_palette(c.r | c.g << 8 | c.b << 16 | c.a << 24), c.expected) << c.r << "," << c.g << "," << c.b;
}

// The extent is the widest line in cells, where the wide character counts as 2: the first line
// takes 1 + 2 = 3 and "bcde" takes 4. The count covers the line feed as well, hence 7.
TEST(CellText, Extent) {
    const uint32_t text[] = {'a', 0x6F22, '\n', 'b', 'c', 'd', 'e'};
    int32_t count = 0, lines = 0;
    EXPECT_EQ(text_extent(text, 7, 80, &count, &lines), 4);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(lines, 2);
    // Within 2 columns the wide character would need columns 2 and 3, so it is left out whole: one
    // character, one cell wide.
    EXPECT_EQ(text_extent(text, 7, 2, &count, &lines), 1);
    EXPECT_EQ(count, 1);
}

// --- Widgets over hand-made faces ---

std::vector<std::string> events;

// Logs "name:type", with the name read from the word in the face's text facet. A text of any other
// type logs as "?" so that its second field is not taken for a symbol.
int32_t record_event(int32_t type, EventRecord* r) {
    Cell* text = widget_facet(r->widget, FACET_TEXT);
    const std::string name = type_of(*text) == TYPE_WORD ? symbol::utf8(int32_t(text->w2)) : "?";
    events.push_back(name + ":" + std::to_string(type));
    return 0;
}

class Widgets : public test::Objects {
protected:
    Cell* screen_face = nullptr;
    void SetUp() override {
        Objects::SetUp();
        handle::init();
        // The faces the widgets keep are marked (and moved) through the back end's marker.
        collector::register_marker(mark_widgets);
        events.clear();
    }
    // The order matters: the widgets are dropped while the object heap and the marker are still
    // there, then the marker goes, and the heap is torn down last.
    void TearDown() override {
        reset_backend();
        collector::unregister_marker(mark_widgets);
        loop_depth = 0;
        Objects::TearDown();
    }
    static Cell word_cell(const char* name) { return Cell{TYPE_WORD, 0, uint32_t(symbol::make(name)), word::NO_INDEX}; }
    // A face of the type at x,y of size w x h, named by its text word; flags a word or none.
    Cell* face(const char* type, const char* name, int x, int y, int w, int h, const char* flag = nullptr) {
        Cell* f = object::push_new(24);
        for (const char* facet : test::FACETS) object::set_named(f, facet, &none_value);
        // The text is a word and not a string, so record_event can get the name back from the
        // symbol number alone.
        Cell n = word_cell(name);
        object::set_named(f, "text", &n);
        test::place_face(f, type, x, y, w, h, flag);
        return f;
    }
    // Shows the face; its events are recorded.
    Widget* show(Cell* f, Widget* parent) {
        Widget* w = test::show_face(f, parent);
        // Set after show_face returns, so whatever the widget is sent while it is being shown does
        // not go through the recorder.
        w->event = record_event;
        return w;
    }
};

// The two faces overlap in columns 4 and 5. A point in the window but outside both gives null and
// not the window itself.
TEST_F(Widgets, HitTestEdgesAndOverlap) {
    Widget* win = show(face("window", "win", 0, 0, 20, 5), nullptr);
    Widget* a = show(face("base", "a", 2, 1, 4, 2), win);
    Widget* b = show(face("base", "b", 4, 1, 4, 2), win);
    struct Case {
        float x, y;
        Widget* expected;
    } cases[] = {
        {2, 1, a}, {3.5f, 2.9f, a}, {1.9f, 1, nullptr}, {2, 3, nullptr},  // x1/y1 hit, y2 misses
        {4, 1, b}, {5, 2, b},                                            // the later face wins
        {8, 1, nullptr}, {7.9f, 1, b},                                   // x2 misses
    };
    for (const Case& c : cases) EXPECT_EQ(hit_test(win, c.x, c.y), c.expected) << c.x << "," << c.y;
    b->flags |= W_HIDDEN;
    // With b hidden, the same point falls through to the face below it.
    EXPECT_EQ(hit_test(win, 5, 2), a);
}

TEST_F(Widgets, FocusAndWindows) {
    Widget* w1 = show(face("window", "w1", 0, 0, 20, 5), nullptr);
    Widget* f1 = show(face("field", "f1", 0, 0, 5, 1, "focusable"), w1);
    show(face("field", "f2", 0, 1, 5, 1, "focusable"), w1);
    // The first focusable widget is remembered; it gets the focus when the window activates.
    EXPECT_EQ(record_of(w1)->focus, f1);
    activate_window(record_of(w1));
    EXPECT_EQ(focused_widget, f1);
    // The window widget held the focus until then.
    EXPECT_EQ(events, (std::vector<std::string>{"w1:18", "f1:17"}));
    set_focus(f1, nullptr);  // focused already: focus is sent again
    EXPECT_EQ(events.back(), "f1:17");
    // The content bounds are the children's extent.
    EXPECT_EQ(record_of(w1)->x2, 5);
    EXPECT_EQ(record_of(w1)->y2, 2);

    Widget* w2 = show(face("window", "w2", 0, 0, 10, 3), nullptr);
    Widget* g = show(face("button", "g", 0, 0, 5, 1, "focusable"), w2);
    activate_window(record_of(w2));
    EXPECT_EQ(focused_widget, g);
    // The field in the first window loses the focus before g gains it, so its event is the last
    // but one.
    EXPECT_EQ(events[events.size() - 2], "f1:18");
    // Only the active window is redrawn.
    redraw = false;
    mark_redraw(f1);
    EXPECT_FALSE(redraw);
    mark_redraw(g);
    EXPECT_TRUE(redraw);
    // Closing the active window brings back the top visible one with its remembered focus.
    destroy_widget_tree(w2);
    EXPECT_EQ(active_window, record_of(w1));
    EXPECT_EQ(focused_widget, f1);
    EXPECT_EQ(window_count(), 1);
}

TEST_F(Widgets, StaleHandlesFindNothing) {
    Cell* f = face("window", "w", 0, 0, 5, 5);
    Widget* w = show(f, nullptr);
    const uint32_t h = w->handle;
    EXPECT_EQ(face_handle(f), w);
    destroy_widget_tree(w);
    EXPECT_EQ(widget_of(h), nullptr);
    EXPECT_EQ(face_handle(f), nullptr);
    Widget* again = show(face("window", "x", 0, 0, 5, 5), nullptr);
    // The new window must not get the old number, or a handle kept from the destroyed window would
    // quietly find this one.
    EXPECT_NE(again->handle, h);
    EXPECT_EQ(widget_of(h), nullptr);
}

// Type 12 comes once as the pointer enters with the press and once as it leaves with the button
// down. The release at 15,3 is outside the button but still goes to it, as type 2, because the
// press was there. No type 9, the click, follows.
TEST_F(Widgets, PressLeaveReleaseMakesNoClick) {
    Widget* win = show(face("window", "win", 0, 0, 20, 5), nullptr);
    Widget* button = show(face("button", "btn", 2, 1, 5, 1), win);
    activate_window(record_of(win));
    events.clear();
    button_event(EVT_DOWN, win, 3, 1, 0);
    mouse_move(EVT_OVER, win, 15, 3, FLAG_DOWN, true);
    button_event(EVT_UP, win, 15, 3, 0);
    std::vector<std::string> on_button;
    for (const std::string& e : events)
        if (e.rfind("btn:", 0) == 0) on_button.push_back(e);
    EXPECT_EQ(on_button, (std::vector<std::string>{"btn:12", "btn:1", "btn:12", "btn:2"}));
    EXPECT_TRUE(button->flags & W_AWAY);
}

TEST_F(Widgets, ClicksAndDoubleClicks) {
    Widget* win = show(face("window", "win", 0, 0, 20, 5), nullptr);
    show(face("button", "btn", 2, 1, 5, 1), win);
    activate_window(record_of(win));
    // Presses and releases at one spot on the button and returns just the click (9) and double
    // click (10) events, dropping hover, down and up.
    auto release = [&] {
        events.clear();
        button_event(EVT_DOWN, win, 3, 1, 0);
        button_event(EVT_UP, win, 3, 1, 0);
        std::string out;
        for (const std::string& e : events)
            if (e == "btn:9" || e == "btn:10") out += e + " ";
        return out;
    };
    EXPECT_EQ(release(), "btn:9 ");
    // Ten frames are within the double click time, so the second release sends both events, the
    // click first.
    for (int i = 0; i < 10; ++i) tick_click_timer();
    EXPECT_EQ(release(), "btn:9 btn:10 ");
    // A third release directly after a double click counts as a plain click, so three quick
    // releases do not make two double clicks.
    EXPECT_EQ(release(), "btn:9 ");
    // Too late for a double click: 500 ms pass in 16 frames.
    for (int i = 0; i < 16; ++i) tick_click_timer();
    EXPECT_EQ(release(), "btn:9 ");
}

TEST_F(Widgets, KeysGoToTheFocus) {
    Widget* win = show(face("window", "win", 0, 0, 20, 5), nullptr);
    show(face("field", "fld", 0, 0, 5, 1, "focusable"), win);
    activate_window(record_of(win));
    events.clear();
    // No widget is named, so the key goes to the one with the focus.
    dispatch_key(nullptr, 'x', 0);
    EXPECT_EQ(events, (std::vector<std::string>{"fld:13"}));
    // A disabled widget gets no key.
    focused_widget->flags |= W_DISABLED;
    dispatch_key(nullptr, 'y', 0);
    EXPECT_EQ(events.size(), 1u);
}

}  // namespace
