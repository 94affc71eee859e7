// Rich-text style lists applied to a text's cells: ranges counting characters and cut to the
// text, colours, backdrop and the attributes, the values without a cell rendering, and the
// lists refused where they fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/string.hpp"
#include "datatypes/tuple.hpp"
#include "face_fixture.hpp"
#include "object_fixture.hpp"
#include "runtime/fire.hpp"
#include "terminal-ui/draw.hpp"
#include "terminal-ui/render.hpp"
#include "terminal-ui/screen.hpp"

using namespace zem;
using namespace zem::gui;

namespace {

class Styles : public test::Objects {
protected:
    void SetUp() override {
        Objects::SetUp();
        draw::make_words();
    }
    // A style list from items: "3x2" a pair, "#r" 255.0.0, "#b" 0.0.255, "'w" a lit-word,
    // "\"s" a string, "12" an integer, any other text a word.
    static Cell* styles(const std::vector<std::string>& items) {
        Cell* list = block::push_only(int32_t(items.size()));
        for (const std::string& item : items) {
            Cell v{};
            if (const size_t x = item.find('x'); x != std::string::npos && isdigit(item[0])) {
                v = Cell{TYPE_PAIR, 0, uint32_t(std::stoi(item)), uint32_t(std::stoi(item.substr(x + 1)))};
            } else if (item == "#r" || item == "#b") {
                tuple::make_at_rgba(&v, item == "#r" ? 255 : 0, 0, item == "#b" ? 255 : 0, -1);
            } else if (item[0] == '\'') {
                v = test::face_word(item.c_str() + 1);
                v.header = TYPE_LIT_WORD;
            } else if (item[0] == '"') {
                v = *string::from_text(item.c_str() + 1, uint32_t(item.size() - 1), string::ENCODING_UTF8);
                --stack::top;
            } else if (isdigit(item[0])) {
                v = Cell{TYPE_INTEGER, 0, uint32_t(std::stoi(item)), 0};
            } else {
                v = test::face_word(item.c_str());
            }
            block::append_copy(list, &v);
        }
        return list;
    }
    // Each cell as its attributes (b bold, i italic, u underline, s strike), then r for the
    // foreground 255.0.0 and k for the background 0.0.255, "-" for a plain cell.
    static std::string shown(const CellList& cells) {
        std::string out;
        for (const ScreenCell& c : cells.cells) {
            std::string t;
            if (c.flags & CELL_BOLD) t += 'b';
            if (c.flags & CELL_ITALIC) t += 'i';
            if (c.flags & CELL_UNDERLINE) t += 'u';
            if (c.flags & CELL_STRIKE) t += 's';
            if (c.foreground == rgb_to_palette(0x0000FF)) t += 'r';
            if (c.background == rgb_to_palette(0xFF0000)) t += 'k';
            out += (out.empty() ? "" : " ") + (t.empty() ? "-" : t);
        }
        return out;
    }
    static CellList cells(int n) { return CellList{std::vector<ScreenCell>(size_t(n), ScreenCell{'a', 0, 0, 0})}; }
};

TEST_F(Styles, RangesAndAttributes) {
    struct Case {
        std::vector<std::string> list;
        int length;
        const char* want;
    } cases[] = {
        {{"1x3", "bold", "2x2", "#r"}, 4, "b br br -"},
        {{"bold"}, 2, "- -"},  // no range yet
        {{"3x10", "italic"}, 4, "- - i i"},
        {{"0x2", "bold"}, 3, "b - -"},
        {{"9x2", "bold"}, 3, "- - -"},
        {{"2x0", "bold"}, 3, "- - -"},
        {{"1x2", "underline", "#r", "'dotted", "strike"}, 3, "us us -"},
        {{"1x1", "underline", "'dotted", "2x1", "strike", "#r"}, 2, "u s"},  // a colour after strike is its own
        {{"1x2", "border", "#r", "'x", "backdrop", "#b"}, 2, "k k"},
        {{"1x1", "\"Mono", "12", "bold"}, 2, "b -"},
    };
    for (const Case& c : cases) {
        CellList list = cells(c.length);
        Cell* s = styles(c.list);
        EXPECT_TRUE(draw::apply_text_styles(list, s, false));
        EXPECT_EQ(shown(list), c.want) << c.list[0] << " " << c.list.size();
        stack::top = s;
    }
}

TEST_F(Styles, RefusedLists) {
    struct Case {
        std::vector<std::string> list;
        size_t at;  // the index the error's block is at
    } cases[] = {
        {{"1x2", "bold", "foo"}, 2},
        {{"backdrop"}, 1},
        {{"1x1", "backdrop", "bold"}, 2},
        {{"'bold"}, 0},
    };
    for (const Case& c : cases) {
        CellList list = cells(2);
        Cell* s = styles(c.list);
        Cell* error = caught([&] { draw::apply_text_styles(list, s, false); });
        ASSERT_EQ(type_of(*error), TYPE_ERROR) << c.list[0];
        EXPECT_EQ(error_fields::id_of(error), ErrorId::script_draw_invalid);
        const Cell* arg = error::field(error, error::FIELD_ARG1);
        EXPECT_EQ(arg->w2, s->w2);
        EXPECT_EQ(arg->w1, c.at) << c.list[0];
        // Reported, not raised, in catch mode.
        EXPECT_FALSE(draw::apply_text_styles(list, s, true));
        stack::top = s;
    }
}

}  // namespace
