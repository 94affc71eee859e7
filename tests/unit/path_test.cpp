/*
 * Checks the path datatypes, which share much of their behaviour with blocks: making, converting,
 * forming, molding, copying and pushing, and which entries of the action table are empty. The
 * fixture gets a path by loading a block and changing the type of its cell. Tests then call the
 * path functions directly or through datatype::actions, and mostly judge the result by its molded
 * text. Arguments and results are cells on the stack, so their order of creation matters wherever
 * the top is reset.
 */
#include "datatypes/path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "callable_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class Path : public Callables {
protected:
    // Rewrites the type in place and leaves the loaded series alone, so the same elements can
    // serve as any path kind.
    static Cell* path_of(const char* text, uint32_t type = TYPE_PATH) {
        Cell* p = spec(text);
        cell::set_type(p, type);
        return p;
    }
    // Capacity in cells, not the number of elements: the buffer's size is in bytes.
    static uint32_t room(const Cell* series) { return buffer_of(series->w2)->size / sizeof(Cell); }
    // The type is set before the value is stored, so one helper serves both floats and percents.
    static Cell* number(uint32_t type, double v) {
        Cell c{type, 0, 0, 0};
        float_::set_double(&c, v);
        return stack::push(&c);
    }
};

TEST_F(Path, MakeFromASizeOrABlock) {
    struct Case {
        Cell* spec;
        uint32_t room;  // at least
        const char* molded;
    } cases[] = {
        {push_int(0), 1, ""},
        {number(TYPE_FLOAT, 0.5), 1, ""},
        {number(TYPE_PERCENT, 3.9), 3, ""},
        {push_int(10), 10, ""},
        {push_int(-5), 1, ""},  // a negative size never reaches the allocator
        {spec("a b c"), 3, "a/b/c"},
        {path_of("x y", TYPE_SET_PATH), 2, "x/y"},
    };
    for (const Case& c : cases) {
        // Both kinds reuse the same spec cell, so make must leave its argument intact.
        for (uint32_t type : {TYPE_PATH, TYPE_GET_PATH}) {
            Cell* proto = slot();
            *proto = Cell{TYPE_DATATYPE, type, 0, 0};
            Cell* made = datatype::actions[type].make(proto, c.spec, int32_t(type));
            EXPECT_EQ(type_of(*made), type);
            EXPECT_GE(room(made), c.room);
            // As a plain path the result molds without the get-path colon, so one expected text
            // fits both kinds.
            cell::set_type(made, TYPE_PATH);
            EXPECT_EQ(mold(made), c.molded);
            // Drops whatever was pushed above proto. The specs were pushed before it, so they stay
            // valid for the later cases.
            stack::top = proto;
        }
    }
    Cell* proto = slot();
    struct Bad {
        Cell* spec;
        ErrorId error;
    } bad[] = {
        {str("a/b"), ErrorId::script_bad_make_arg},
        {stack::push(&none_value), ErrorId::script_bad_make_arg},
        {number(TYPE_FLOAT, 1e12), ErrorId::script_out_of_range},
    };
    // 1e12 has an accepted type but is too large for a 32-bit size, so it reports a range error
    // rather than a bad argument.
    for (const Bad& b : bad)
        EXPECT_EQ(error_of([&] { path::make(proto, b.spec, TYPE_PATH); }), b.error);
}

TEST_F(Path, ToWrapsSetsAndObjectsElseConvertsAsBlock) {
    Cell* ts = slot();
    *ts = Cell{TYPE_TYPESET, 0, 0, 0};
    typeset::set_bit(ts, TYPE_INTEGER);
    struct Case {
        Cell* spec;
        const char* molded;
    } cases[] = {
        {ts, "make typeset! [integer!]"},
        {spec("a b c"), "a/b/c"},
        {push_int(7), "7"},
    };
    for (const Case& c : cases) {
        Cell* proto = slot();
        Cell* made = datatype::actions[TYPE_LIT_PATH].to(proto, c.spec, TYPE_LIT_PATH);
        EXPECT_EQ(type_of(*made), uint32_t(TYPE_LIT_PATH));
        // The lit-path mark is written once, before the first element, so the table holds just the
        // elements.
        EXPECT_EQ(mold(made), std::string("'") + c.molded);
    }
}

TEST_F(Path, EachKindMoldsItsMark) {
    struct Case {
        uint32_t type;
        const char* formed;
        const char* molded;
    } cases[] = {
        {TYPE_PATH, "a/b", "a/b"},
        {TYPE_LIT_PATH, "a/b", "'a/b"},
        {TYPE_SET_PATH, "a/b", "a/b:"},
        {TYPE_GET_PATH, "a/b", ":a/b"},
    };
    for (const Case& c : cases) {
        Cell* p = path_of("a b", c.type);
        EXPECT_EQ(form(p), c.formed);
        EXPECT_EQ(mold(p), c.molded);
        Cell* buffer = new_buffer();
        // The return value is the limit less the characters written, mark included: "'a/b" takes 4
        // of 100 and leaves 96.
        EXPECT_EQ(datatype::actions[c.type].mold(p, buffer, false, false, false, nullptr, 100, 0),
                  100 - int32_t(std::strlen(c.molded)));
    }
    // Elements mold as themselves: a paren inside a path keeps its parentheses.
    EXPECT_EQ(mold(path_of("a (b c) 'd")), "a/(b c)/'d");
}

TEST_F(Path, FormWithALimitStopsAfterTheElementThatSpentIt) {
    Cell* p = path_of("abc defg hi");
    struct Case {
        int32_t limit;
        const char* formed;
        int32_t left;
    } cases[] = {
        {2, "abc", -1},
        {3, "abc", 0},
        {4, "abc/defg", -4},
        {8, "abc/defg", 0},
        {9, "abc/defg/hi", -2},
    };
    // Separators count too, and the limit is checked after an element, not after a slash. With 4,
    // "abc" leaves 1, the slash leaves 0, and "defg" is still written whole, leaving -4.
    for (const Case& c : cases) {
        Cell* buffer = new_buffer();
        Cell* limit = push_int(c.limit);
        EXPECT_EQ(path::form(p, buffer, limit, c.limit), c.left) << c.limit;
        EXPECT_EQ(text_of(buffer), c.formed) << c.limit;
    }
}

TEST_F(Path, ASelfContainingPathShowsTheMarker) {
    Cell* p = path_of("a b");
    // The path's own cell becomes its third element, so following it without a check would recurse
    // forever.
    block::append_copy(p, p);
    EXPECT_EQ(form(p), "a/b/...");
    EXPECT_EQ(mold(p), "a/b/...");
    cell::set_type(p, TYPE_SET_PATH);
    // Cutting the recursion short must not lose the closing mark of the outer path.
    EXPECT_EQ(mold(p), "a/b/...:");
}

TEST_F(Path, CopyIsTheBlockCopyKeepingTheKind) {
    Cell* p = path_of("a b c", TYPE_GET_PATH);
    // Moves the head to the second element; the copy has to start there, so "a" is missing from
    // it.
    p->w1 = 1;
    Cell* result = slot();
    datatype::actions[TYPE_GET_PATH].copy(p, result, nullptr, false, nullptr);
    EXPECT_EQ(mold(result), ":b/c");
    // A different series node, so the copy does not share its elements with the original.
    EXPECT_NE(result->w2, p->w2);
}

TEST_F(Path, SortRandomAndTrimAreNotSupported) {
    for (uint32_t t : {TYPE_PATH, TYPE_LIT_PATH, TYPE_SET_PATH, TYPE_GET_PATH}) {
        const Actions& row = datatype::actions[t];
        EXPECT_EQ(row.sort, nullptr) << t;
        EXPECT_EQ(row.random, nullptr) << t;
        EXPECT_EQ(row.trim, nullptr) << t;
        EXPECT_EQ(row.find, datatype::actions[TYPE_BLOCK].find) << t;
        EXPECT_EQ(row.make, path::make) << t;
    }
    // Parens differ from paths here: they lack trim as well, but keep the block's sort.
    EXPECT_EQ(datatype::actions[TYPE_PAREN].trim, nullptr);
    EXPECT_EQ(datatype::actions[TYPE_PAREN].sort, datatype::actions[TYPE_BLOCK].sort);
}

TEST_F(Path, PushRetypesAndPushesACopy) {
    struct Case {
        Cell* (*push)(Cell*);
        uint32_t type;
        const char* molded;
    } cases[] = {
        {path::push, TYPE_PATH, "a/b"},         {lit_path::push, TYPE_LIT_PATH, "'a/b"},
        {set_path::push, TYPE_SET_PATH, "a/b:"}, {get_path::push, TYPE_GET_PATH, ":a/b"},
        {paren::push, TYPE_PAREN, "(a b)"},
    };
    for (const Case& c : cases) {
        // Push changes the type of its argument, so a fresh block is needed for each case.
        Cell* b = spec("a b");
        Cell* pushed = c.push(b);
        // The block is on top of the stack, so the pushed copy must land in the very next cell.
        EXPECT_EQ(pushed, b + 1);
        EXPECT_EQ(type_of(*b), c.type);
        EXPECT_EQ(mold(pushed), c.molded);
    }
}

}  // namespace
