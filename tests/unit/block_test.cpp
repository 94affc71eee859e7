/*
 * Checks blocks, the cell series other series types share code with, by direct calls: molding and
 * forming, comparing, copying, searching, editing, set operations, path access and the index of a
 * hash. Sources are written as text and loaded onto the data stack, changed in place through their
 * cell, and mostly checked by molding them back to text. Slots that read their operands from the
 * arguments base are run through on_arguments, with the operands pushed next to each other.
 * Pointers into a buffer are taken again after calls that may allocate, because allocation can
 * move buffers.
 */
#include "datatypes/block.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "block_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class Block : public Blocks {
protected:
    // The index is stored as the zero-based position without a check against the length.
    static Cell* at_index(const char* text, uint32_t index) {
        Cell* s = load(text);
        s->w1 = index;
        return s;
    }
    // A block that holds itself as its last cell.
    static Cell* self_holding(const char* text) {
        Cell* b = load(text);
        // The appended cell is a copy of b and so names the same buffer. Only the buffer's tail
        // changes, and the walk from b comes back to itself at the last cell.
        block::append_copy(b, b);
        return b;
    }
    // Builds from the inside out: nested(1) is "[]" and nested(3) is "[[[]]]". Each round wraps
    // the block so far, moves the wrapper into b's slot and drops the rest, so the stack does not
    // grow with the depth.
    static Cell* nested(int depth) {
        Cell* b = load("[]");
        for (int i = 1; i < depth; i++) {
            Cell* outer = load("[]");
            block::append_copy(outer, b);
            *b = *outer;
            stack::top = b + 1;
        }
        return b;
    }
    // Answers the cell by value instead of pushing it, so it can stand in a table and be pushed
    // when its case runs.
    static Cell flt(double d) {
        Cell c{TYPE_FLOAT, 0, 0, 0};
        float_::set_double(&c, d);
        return c;
    }
    static Cell* text(const char* utf8) {
        return string::from_text(utf8, uint32_t(std::strlen(utf8)), string::ENCODING_UTF8);
    }
};

TEST_F(Block, MoldLaysOutNewLines) {
    // Whether the contents are indented depends on a line break before the first value: "[a\nb]"
    // breaks without indenting, while "[\na b]" indents and puts the closing bracket on its own
    // line. Flat drops the breaks; only drops the brackets, the indentation and the first break.
    struct Case {
        const char* source;
        bool flat, only;
        const char* want;
    } cases[] = {
        {"[a b]", false, false, "[a b]"},
        {"[a\nb]", false, false, "[a\nb]"},
        {"[\na b]", false, false, "[\n    a b\n]"},
        {"[\na\nb]", false, false, "[\n    a\n    b\n]"},
        {"[\na [\nb c]]", false, false, "[\n    a [\n        b c\n    ]\n]"},
        {"[\na\nb]", true, false, "[a b]"},
        {"[\na\nb]", false, true, "a\nb"},
        {"[(a\nb) []]", false, false, "[(a\nb) []]"},
    };
    for (const Case& c : cases) EXPECT_EQ(mold(load(c.source), c.flat, c.only), c.want) << c.source;
}

TEST_F(Block, MoldAndFormStopOnTheBudget) {
    Cell* b = load("[1 2 3 4]");
    Cell* limit = push_int(4);
    Cell* buffer = new_buffer();
    // "[1 2]" is five characters against a budget of four, hence -1. The closing bracket is still
    // written after the budget runs out, unlike the brace of a binary.
    const int32_t left = block::mold(b, buffer, false, false, false, limit, 4, 0);
    EXPECT_EQ(text_of(buffer), "[1 2]");
    EXPECT_EQ(left, -1);

    buffer = new_buffer();
    // The limit cell still says 4, but the count of 2 is what stops the writing: "1 2" is three
    // characters, which leaves -1.
    EXPECT_EQ(block::form(b, buffer, limit, 2), -1);
    EXPECT_EQ(text_of(buffer), "1 2");
}

TEST_F(Block, FormSpacesValuesExceptAfterLineBreaks) {
    EXPECT_EQ(form(load("[1 [2 3] a]")), "1 2 3 a");
    Cell* b = load("[1 2]");
    // The line feed goes between 1 and 2. A space still comes before it, but none after it.
    b->w1 = 1;
    const Cell line_feed{TYPE_CHAR, 0, '\n', 0};
    block::insert_value(b, &line_feed, false, false);
    b->w1 = 0;
    EXPECT_EQ(form(b), "1 \n2");
}

TEST_F(Block, SelfContainingBlocksUsePlaceholders) {
    // The inner block is already being written when it is met again, so it becomes "..." within
    // the brackets of its own type; form leaves the brackets out.
    Cell* b = self_holding("[1]");
    EXPECT_EQ(mold(b), "[1 [...]]");
    EXPECT_EQ(form(b), "1 ...");
    Cell* p = load("(1)");
    block::append_copy(p, p);
    EXPECT_EQ(mold(p), "(1 (...))");

    // Compared with itself or with a twin, the walk ends.
    Cell* twin = self_holding("[1]");
    // The twin has a buffer of its own with the same shape, so equality cannot rest on both sides
    // being one block.
    EXPECT_EQ(block::compare(b, b, 0), 0);
    EXPECT_EQ(block::compare(b, twin, 0), 0);
    // The stack of blocks being walked must be empty again after each walk. Entries left on it
    // would make later walks take an ordinary block for a cycle.
    EXPECT_EQ(cycles::top, cycles::bottom);

    // A deep copy has no placeholder to fall back on, so it raises. The walk has to be unwound on
    // that way out too, which the last check looks at.
    EXPECT_EQ(error_of([&] { block::clone(b, true, false); }), ErrorId::internal_no_cycle);
    Cell* result = stack::push_reserve();
    EXPECT_EQ(error_of([&] { block::copy(b, result, nullptr, true, nullptr); }), ErrorId::internal_no_cycle);
    EXPECT_EQ(cycles::top, cycles::bottom);
}

TEST_F(Block, NestingDepthIsBounded) {
    // Each level adds one opening and one closing bracket and no blanks, so the length shows that
    // all 999 levels were written. One level more raises.
    EXPECT_EQ(mold(nested(999)).size(), 999u * 2);
    Cell* deep = nested(1000);
    EXPECT_EQ(error_of([&] { mold(deep); }), ErrorId::internal_too_deep);
    // The raise comes from deep inside the walk, so up to a thousand entries have to be dropped.
    // The small mold after it shows that the depth count starts afresh.
    EXPECT_EQ(cycles::top, cycles::bottom);
    EXPECT_EQ(mold(load("[[a]]")), "[[a]]");
}

TEST_F(Block, CompareOrdersBlocks) {
    // Op 0 is equality, 3 is less, 5 is greater, and 9 holds only for the same block. Op 2 is
    // stricter than 0: it tells a word from a lit-word. The first differing pair decides an
    // ordering, and when there is none the shorter block is the lesser.
    struct Case {
        const char* a;
        const char* b;
        int32_t op;
        bool holds;
    } cases[] = {
        {"[1 2]", "[1 2 3]", 3, true},  {"[1 2]", "[1 2 3]", 0, false}, {"[]", "[1]", 3, true},
        {"[1 2]", "[1 2]", 0, true},    {"[1 3]", "[1 2]", 5, true},    {"[a b]", "[a c]", 3, true},
        {"[1 a]", "[1 2]", 5, true},  // by type: word! after integer!
        {"[a]", "['a]", 0, true},       {"[a]", "['a]", 2, false},      {"[[1]]", "[[1]]", 0, true},
        {"[1]", "[1]", 9, false},
    };
    for (const Case& c : cases) {
        Cell* a = load(c.a);
        Cell* b = load(c.b);
        EXPECT_EQ(block::compare_values(a, b, c.op), c.holds) << c.a << " " << c.op << " " << c.b;
    }
    Cell* b = load("[1]");
    EXPECT_TRUE(block::compare_values(b, b, 9));
    // For a block and a paren, compare answers -2, not comparable. An ordering asked through
    // compare_values turns that into an error.
    EXPECT_EQ(block::compare(load("[1]"), load("(1)"), 0), -2);
    EXPECT_EQ(error_of([&] { block::compare_values(load("[1]"), load("(1)"), 3); }), ErrorId::script_invalid_compare);
}

TEST_F(Block, DeepCloneCopiesNestedBlocks) {
    for (bool any : {false, true}) {
        Cell* source = load("[a [b [c]] (d)]");
        Cell* copy = block::clone(source, true, any);
        EXPECT_EQ(mold(copy), "[a [b [c]] (d)]");
        // Taken only after the mold, which may allocate and move both buffers.
        const Cell* from = at<Cell>(buffer_of(source->w2)->head);
        const Cell* to = at<Cell>(buffer_of(copy->w2)->head);
        // For a series cell w2 names the buffer, so unequal values mean a separate copy and equal
        // ones a shared series.
        EXPECT_NE(to[1].w2, from[1].w2);
        EXPECT_EQ(to[2].w2 != from[2].w2, any) << "paren copied only with any";
        // Goes one level further down, to [c] inside [b [c]], to show that the cloning does not
        // stop after the first nested level.
        Cell* inner = stack::push(&to[1]);
        Cell* inner_from = stack::push(&from[1]);
        EXPECT_NE(at<Cell>(buffer_of(inner->w2)->head)[1].w2, at<Cell>(buffer_of(inner_from->w2)->head)[1].w2);
    }
}

TEST_F(Block, CopyDeepAndTypes) {
    Cell* source = load("[1 [2] (3)]");
    // Inserted at position 0, so the string comes first and the cells are "s", 1, [2], (3). The
    // loop below leaves out index 1: an integer holds its value in w2, not a buffer.
    block::insert_value(source, text("s"), false, false);
    Cell* result = stack::push_reserve();
    block::copy(source, result, nullptr, true, nullptr);
    const Cell* from = at<Cell>(buffer_of(source->w2)->head);
    const Cell* to = at<Cell>(buffer_of(result->w2)->head);
    for (int i : {0, 2, 3}) EXPECT_NE(to[i].w2, from[i].w2) << i;

    // A datatype cell names its type in w1. Given as the types to copy, it selects the paren even
    // without deep, and the string and the inner block stay shared.
    const Cell types{TYPE_DATATYPE, TYPE_PAREN, 0, 0};
    Cell* only_parens = stack::push(&types);
    result = stack::push_reserve();
    block::copy(source, result, nullptr, false, only_parens);
    from = at<Cell>(buffer_of(source->w2)->head);
    to = at<Cell>(buffer_of(result->w2)->head);
    EXPECT_EQ(to[0].w2, from[0].w2);
    EXPECT_EQ(to[2].w2, from[2].w2);
    EXPECT_NE(to[3].w2, from[3].w2);
}

TEST_F(Block, FindWithRefinements) {
    // Reverse looks at the values before the start: from 2 in "[a b c a]" it finds index 0. Skip 2
    // looks at indexes 0, 2 and so on, so a "b" at 1 or 3 is missed. Match accepts only the start
    // itself, and tail answers the place after the match, 3 for "[b c]" at 1. An empty sequence is
    // not found anywhere.
    struct Case {
        const char* series;
        uint32_t start;
        const char* value;  // loaded; a block is a sequence unless only
        bool only, last, reverse, tail, match;
        std::optional<int32_t> part, skip;
        int32_t want;  // index of the answer, -1 for none
    } cases[] = {
        {"[a b c a]", 0, "a", false, true, false, false, false, {}, {}, 3},
        {"[a b c a]", 4, "a", false, false, true, false, false, {}, {}, 3},
        {"[a b c a]", 2, "a", false, false, true, false, false, {}, {}, 0},
        {"[a 1 b 2]", 0, "b", false, false, false, false, false, {}, 2, 2},
        {"[a b a b]", 0, "b", false, false, false, false, false, {}, 2, -1},
        {"[a b c]", 0, "c", false, false, false, false, false, 2, {}, -1},
        {"[a b c]", 0, "c", false, false, false, false, false, 3, {}, 2},
        {"[a b c]", 0, "c", false, false, false, false, false, 0, {}, -1},
        {"[a b c d]", 0, "[b c]", false, false, false, false, false, {}, {}, 1},
        {"[a b c d]", 0, "[b c]", false, false, false, true, false, {}, {}, 3},
        {"[a b c d]", 0, "[b c]", false, false, false, false, true, {}, {}, -1},
        {"[a b c d]", 1, "[b c]", false, false, false, false, true, {}, {}, 1},
        {"[a b c d]", 0, "[c d e]", false, false, false, false, false, {}, {}, -1},
        {"[a [b c] b c]", 0, "[b c]", true, false, false, false, false, {}, {}, 1},
        {"[a b c]", 0, "b", false, false, false, true, false, {}, {}, 2},
        {"[a b c]", 3, "b", false, false, false, false, false, {}, {}, -1},
        {"[a b c]", 0, "[]", false, false, false, false, false, {}, {}, -1},
    };
    for (const Case& c : cases) {
        Cell* s = at_index(c.series, c.start);
        Cell* v = load(c.value);
        // A null pointer means the refinement was not given, which differs from a part of 0: that
        // one leaves no values to search.
        Cell* part = c.part ? push_int(*c.part) : nullptr;
        Cell* skip = c.skip ? push_int(*c.skip) : nullptr;
        Cell* got = block::find(s, v, part, c.only, false, false, false, nullptr, skip, c.last, c.reverse,
                                c.tail, c.match);
        if (c.want < 0) {
            EXPECT_EQ(type_of(*got), TYPE_NONE) << c.series << " " << c.value;
        } else {
            EXPECT_EQ(type_of(*got), TYPE_BLOCK) << c.series << " " << c.value;
            EXPECT_EQ(int32_t(got->w1), c.want) << c.series << " " << c.value;
        }
    }

    // /part as a position, datatypes, /case, and the errors.
    Cell* s = load("[a 1 b c]");
    // As a position, the part ends the search before its own index: "c" at 3 lies just outside the
    // range.
    Cell* to_c = stack::push(s);
    to_c->w1 = 3;
    EXPECT_EQ(type_of(*block::find(s, load("c"), to_c, false, false, false, false, nullptr, nullptr, false, false, false, false)), TYPE_NONE);
    const Cell integer_type{TYPE_DATATYPE, TYPE_INTEGER, 0, 0};
    // A datatype as the value finds the first value of that type, here the 1 at index 1.
    EXPECT_EQ(block::find(s, stack::push(&integer_type), nullptr, false, false, false, false, nullptr, nullptr, false, false, false, false)->w1, 1u);
    EXPECT_EQ(block::find(s, load("B"), nullptr, false, false, false, false, nullptr, nullptr, false, false, false, false)->w1, 2u);
    EXPECT_EQ(type_of(*block::find(s, load("B"), nullptr, false, true, false, false, nullptr, nullptr, false, false, false, false)), TYPE_NONE);
    // Refinement arguments lie above the arguments base of the call that raises.
    Cell* a = load("a");
    Cell* zero = push_int(0);
    Cell* other = load("[x]");
    EXPECT_EQ(error_of([&] { block::find(s, a, nullptr, false, false, false, false, nullptr, zero, false, false, false, false); }),
              ErrorId::script_out_of_range);
    // A part given as a position must lie in the series searched; this one belongs to another
    // block.
    EXPECT_EQ(error_of([&] { block::find(s, a, other, false, false, false, false, nullptr, nullptr, false, false, false, false); }),
              ErrorId::script_invalid_refine_arg);
}

// Select finds the key as find does and answers the value after it, or none when the key is absent
// or last. A block key is a sequence, so "[b c]" answers "d", the value after its end.
TEST_F(Block, SelectAndPut) {
    struct Case {
        const char* series;
        const char* key;
        const char* want;
    } selects[] = {
        {"[a 1 b 2]", "b", "2"}, {"[a 1 b]", "b", "none"}, {"[a b c d]", "[b c]", "d"}, {"[x]", "y", "none"},
    };
    for (const Case& c : selects) {
        Cell* got = block::select(load(c.series), load(c.key), nullptr, false, false, false, false, nullptr,
                                  nullptr, false, false);
        EXPECT_EQ(mold(got), c.want) << c.series;
    }

    // An absent key is appended together with its value. A key that stands last without a value
    // gets one appended.
    struct Put {
        const char* series;
        const char* key;
        int32_t value;
        const char* want;
    } puts[] = {
        {"[a 1]", "b", 2, "[a 1 b 2]"}, {"[a 1]", "a", 3, "[a 3]"}, {"[a]", "a", 3, "[a 3]"},
    };
    for (const Put& p : puts) {
        Cell* s = load(p.series);
        Cell* v = push_int(p.value);
        // Put answers the value cell it was given, not the series.
        EXPECT_EQ(block::put(s, load(p.key), v, false), v);
        EXPECT_EQ(mold(s), p.want);
    }
}

// switch finds its case through select-key. The compare action gets copies: it may allocate
// (moving the block's buffer) and may rewrite the cells it is handed.
TEST_F(Block, SelectKeyHandsCopiesToCompare) {
    // A reference into the action table, so that assigning to it replaces the comparison
    // select_key will call for integers.
    act::Compare& compare = datatype::actions[TYPE_INTEGER].compare;
    const act::Compare saved = compare;
    compare = [](Cell* a, Cell* b, int32_t) {
        // The answer is worked out before the cells are overwritten, so the search still sees the
        // right result while both operands turn into 99.
        const int32_t r = integer::get(a) == integer::get(b) ? 0 : 1;
        memory::alloc_cells(8);  // garbage: under the stress modes this collects and moves buffers
        *a = *b = Cell{TYPE_INTEGER, 0, 99, 0};
        return r;
    };
    struct Case {
        const char* key;
        const char* cases;
        // With to_block the answer is the next block after the match, so 3 passes over "x" and
        // gives "[30]". Without it the answer is simply the next value.
        bool to_block;
        const char* want;
    } cases[] = {
        {"2", "[1 [10] 2 [20]]", true, "[20]"},
        {"3", "[1 [10] 2 [20] 3 x [30]]", true, "[30]"},
        {"2", "[1 10 2 20]", false, "20"},
        {"5", "[1 [10] 2 [20]]", true, "none"},
    };
    for (const Case& c : cases) {
        Cell* key = load(c.key);
        Cell* block = load(c.cases);
        const std::string before = mold(block);
        Cell* got = nullptr;
        on_arguments(key, [&] { got = block::select_key(true, c.to_block); });
        EXPECT_EQ(mold(got), c.want) << c.cases;
        // A 99 in place of a case value would show that compare was handed the block's own cells.
        EXPECT_EQ(mold(block), before);
        stack::top = key;
    }
    // The table is shared with the tests that run later in this process. The checks in the loop
    // are non-fatal, so a failed one does not skip this line.
    compare = saved;
}

TEST_F(Block, AppendAndInsertCounts) {
    // Append leaves the position where it was; insert moves it past the new cells: two copies of
    // two cells at 1 end at 5. A part beyond the value's length takes what there is, and an empty
    // value or a dup of 0 changes nothing.
    struct Case {
        const char* series;
        uint32_t start;
        const char* value;
        int32_t part, dup;
        bool only, append;
        const char* want;
        uint32_t position;
    } cases[] = {
        {"[a]", 0, "[b c]", -1, 1, false, true, "[a b c]", 0},
        {"[a]", 0, "[b c]", -1, 1, true, true, "[a [b c]]", 0},
        {"[a]", 0, "[b c d]", 2, 1, false, true, "[a b c]", 0},
        {"[x]", 0, "0", -1, 3, false, false, "[0 0 0 x]", 3},
        {"[x y]", 1, "[a b]", -1, 2, false, false, "[x a b a b y]", 5},
        {"[x]", 0, "[]", -1, 1, false, false, "[x]", 0},
        {"[x]", 0, "[a]", -1, 0, false, false, "[x]", 0},
        {"[x]", 1, "[a b]", 10, 1, false, false, "[x a b]", 3},
    };
    for (const Case& c : cases) {
        Cell* s = at_index(c.series, c.start);
        Cell* v = load(c.value);
        block::insert(s, v, c.part, c.only, c.dup, c.append);
        EXPECT_EQ(whole(s), c.want) << c.series << " " << c.value;
        EXPECT_EQ(s->w1, c.position) << c.series << " " << c.value;
    }

    // Inserting a block into itself uses the cells it held before.
    Cell* s = load("[a b c]");
    Cell* tail_part = stack::push(s);
    // The value is "[b c]" within the buffer that is about to shift.
    tail_part->w1 = 1;
    block::insert(s, tail_part, -1, false, 1, false);
    EXPECT_EQ(whole(s), "[b c a b c]");

    // Two cells repeated 2^30 times make 2^31 cells of 16 bytes. That byte count, 2^35, comes out
    // as 0 in 32 bits, so the size has to be refused before it is cut down to that width.
    EXPECT_EQ(error_of([&] { block::insert(load("[a]"), load("[b c]"), -1, false, 0x40000000, true); }),
              ErrorId::internal_no_memory);
}

TEST_F(Block, ChangeReplaces) {
    // Without a part, the value overwrites as many cells as it has and extends the block if it
    // runs past the tail. With a part, that many cells give way to the new ones: part 3 with "[x]"
    // twice leaves "[x x]", and an empty value just removes them. With only, a block goes in as
    // one cell.
    struct Case {
        const char* series;
        uint32_t start;
        const char* value;
        int32_t part, dup;
        bool only;
        const char* want;
        uint32_t position;
    } cases[] = {
        {"[a b c]", 0, "x", -1, 1, false, "[x b c]", 1},
        {"[a b c]", 0, "[x y]", 1, 1, false, "[x y b c]", 2},
        {"[a b c]", 1, "[x y z w]", -1, 1, false, "[a x y z w]", 5},
        {"[a b c]", 0, "[x]", 3, 2, false, "[x x]", 2},
        {"[a b c]", 0, "[x y]", -1, 1, true, "[[x y] b c]", 1},
        {"[a b c]", 0, "[]", 2, 1, false, "[c]", 0},
    };
    for (const Case& c : cases) {
        Cell* s = at_index(c.series, c.start);
        block::change(s, load(c.value), c.part, c.only, c.dup);
        EXPECT_EQ(whole(s), c.want) << c.series << " " << c.value;
        EXPECT_EQ(s->w1, c.position);
    }
}

TEST_F(Block, TakeSwapTrim) {
    Cell* s = load("[[a b] c]");
    // Without a part, take answers the first value itself and not a block around it.
    Cell* got = block::take(s, nullptr, true, false);
    EXPECT_EQ(mold(got), "[a b]");
    EXPECT_EQ(mold(s), "[c]");

    Cell* a = load("[1 2]");
    Cell* b = at_index("[x y]", 1);
    // One value is exchanged between two blocks, each at its own position: the 1 and the "y".
    block::swap(a, b);
    EXPECT_EQ(mold(a), "[y 2]");
    EXPECT_EQ(whole(b), "[x 1]");
    EXPECT_EQ(error_of([&] { block::swap(a, push_int(1)); }), ErrorId::script_invalid_arg);

    // Only none values are removed. The word named none is an ordinary word and stays.
    Cell* t = load("[a #none none #none b]");
    block::trim(t, false, false, false, false, false, nullptr);
    EXPECT_EQ(mold(t), "[a none b]");
}

TEST_F(Block, SetOperations) {
    // Results keep the order of first appearance, and of equal values the first one met stays, so
    // "[A]" with "[a]" gives "[A]". With skip 2 the values go in pairs judged by their first
    // value: "a 3" is dropped because "a" is already there, and "c 4" is added whole.
    struct Case {
        int32_t op;
        const char* a;
        const char* b;
        std::optional<int32_t> skip;
        const char* want;
    } cases[] = {
        {block::SET_UNION, "[a b a]", "[b c]", {}, "[a b c]"},
        {block::SET_DIFFERENCE, "[a b]", "[b c]", {}, "[a c]"},
        {block::SET_INTERSECT, "[a b c]", "[c d b]", {}, "[b c]"},
        {block::SET_EXCLUDE, "[a b c]", "[b]", {}, "[a c]"},
        {block::SET_UNIQUE, "[a b a c b]", nullptr, {}, "[a b c]"},
        {block::SET_UNION, "[a 1 b 2]", "[a 3 c 4]", 2, "[a 1 b 2 c 4]"},
        {block::SET_INTERSECT, "[[1] [2]]", "[[2]]", {}, "[[2]]"},
        {block::SET_UNION, "[A]", "[a]", {}, "[A]"},
    };
    for (const Case& c : cases) {
        Cell* first = load(c.a);
        // Pushed directly above the first operand, where the operation looks for it. Unique has no
        // second operand, so nothing is pushed.
        if (c.b) load(c.b);
        Cell* skip = c.skip ? push_int(*c.skip) : nullptr;
        // The result replaces the first operand in its slot.
        on_arguments(first, [&] { block::do_set_op(false, skip, c.op); });
        EXPECT_EQ(type_of(*first), TYPE_BLOCK);
        EXPECT_EQ(mold(first), c.want) << c.a << " op " << c.op;
    }

    // Case-sensitive, and a hash! in gives a hash! out.
    Cell* first = load("[A]");
    load("[a]");
    on_arguments(first, [&] { block::do_set_op(true, nullptr, block::SET_UNION); });
    EXPECT_EQ(mold(first), "[A a]");

    first = load("[a b c]");
    Cell* second = load("[b c d]");
    // Here w3 holds the index table, built while the cell is still a block; the header changes
    // after that. One hash operand is enough to make the result a hash.
    second->w3 = hashtable::init(3, second, hashtable::KIND_HASH, 0);
    second->header = TYPE_HASH;
    on_arguments(first, [&] { block::do_set_op(false, nullptr, block::SET_INTERSECT); });
    EXPECT_EQ(type_of(*first), TYPE_HASH);
    // Labelled as a block again so that mold picks the block's action for it.
    first->header = TYPE_BLOCK;
    EXPECT_EQ(mold(first), "[b c]");
}

TEST_F(Block, MakeAndTo) {
    // A number asks for room, not contents: 2.9 is cut to 2, and 0 or less still gives one cell.
    // At 16 bytes a cell, 134217728 cells are exactly 2 GiB, and one more is refused. 3e9 does not
    // fit a 32-bit integer and NaN has no integer value, so both are out of range.
    struct Case {
        Cell spec;
        uint32_t capacity;  // cells of room
        std::optional<ErrorId> error;
    } cases[] = {
        {test::integer(3), 3, {}},
        {test::integer(-1), 1, {}},
        {test::integer(0), 1, {}},
        {flt(2.9), 2, {}},
        // Room is given as asked up to the largest buffer (2 GiB), the limit a string meets too.
        {test::integer(134217728), 134217728, {}},
        {test::integer(134217729), 0, ErrorId::internal_no_memory},
        {test::integer(2000000000), 0, ErrorId::internal_no_memory},
        {flt(3e9), 0, ErrorId::script_out_of_range},
        {flt(std::nan("")), 0, ErrorId::script_out_of_range},
        {Cell{TYPE_LOGIC, 1, 0, 0}, 0, ErrorId::script_bad_make_arg},
    };
    for (const Case& c : cases) {
        Cell* proto = stack::push_reserve();
        *proto = Cell{TYPE_DATATYPE, TYPE_BLOCK, 0, 0};
        Cell* spec = stack::push(&c.spec);
        if (c.error) {
            // The type passed as the last argument decides what is made, not the prototype, which
            // names a block throughout.
            EXPECT_EQ(error_of([&] { block::make(proto, spec, TYPE_PAREN); }), *c.error);
            continue;
        }
        block::make(proto, spec, TYPE_PAREN);
        EXPECT_EQ(proto->header, uint32_t(TYPE_PAREN));
        EXPECT_EQ(buffer_of(proto->w2)->size / sizeof(Cell), c.capacity);
        EXPECT_EQ(series::length_from_start(proto), 0u);
        // Drops the finished case, so a buffer of up to 2 GiB is no longer held by the stack when
        // the next one is made.
        stack::top = proto;
    }

    Cell* proto = stack::push_reserve();
    Cell* spec = at_index("[a b c]", 1);
    block::make(proto, spec, TYPE_BLOCK);
    EXPECT_EQ(mold(proto), "[b c]");
    // Made from a block, the result gets a copy of the cells from the position on, in a buffer of
    // its own.
    EXPECT_NE(proto->w2, spec->w2);
    // A value that is not a block becomes the single cell of the new series.
    block::to(proto, push_int(5), TYPE_PAREN);
    EXPECT_EQ(mold(proto), "(5)");
}

TEST_F(Block, EvalPath) {
    Cell* b = load("[a 1 B 2]");
    auto read = [&](Cell* element, bool case_) {
        // An answer inside the block is copied before anything allocates, as the entries do.
        return mold(stack::push(block::eval_path(b, element, nullptr, nullptr, nullptr, nullptr, -1, case_, false, true, false)));
    };
    // An integer picks by one-based index, so 2 is the second cell. A word picks the value after
    // its match, without regard to case unless case_ is set. Reading something absent gives none.
    EXPECT_EQ(read(push_int(2), false), "1");
    EXPECT_EQ(read(push_int(9), false), "none");
    EXPECT_EQ(read(load("b"), false), "2");
    EXPECT_EQ(read(load("b"), true), "none");
    EXPECT_EQ(read(load("'b"), false), "2");
    EXPECT_EQ(read(load("[1]"), false), "none");

    Cell* v = push_int(7);
    // With a value passed, the same path writes instead of reads. Here an absent word or an index
    // past the tail raises, where reading would have given none.
    block::eval_path(b, load("a"), v, nullptr, nullptr, nullptr, -1, false, false, true, false);
    EXPECT_EQ(mold(b), "[a 7 B 2]");
    EXPECT_EQ(error_of([&] { block::eval_path(b, load("zz"), v, nullptr, nullptr, nullptr, -1, false, false, true, false); }),
              ErrorId::script_bad_path_set);
    EXPECT_EQ(error_of([&] { block::eval_path(b, push_int(5), v, nullptr, nullptr, nullptr, -1, false, false, true, false); }),
              ErrorId::script_out_of_range);
}

TEST_F(Block, StorageHelpers) {
    // A maker's capacity of 0 still leaves room; a thousand appends grow it.
    Cell* b = block::push_only(0);
    // The append copies the cell, so the pushed integer is dropped at once and the stack stays
    // level through the loop.
    for (int32_t i = 0; i < 1000; i++) block::append_copy(b, push_int(i)), stack::top--;
    EXPECT_EQ(block::zs_length_q(b), 1000);
    EXPECT_EQ(int32_t(at<Cell>(buffer_of(b->w2)->head)[999].w2), 999);

    Cell* s = at_index("[a b c d]", 3);
    // Cuts the length to two cells behind the back of s, whose position 3 is now past the tail.
    // Asking for its head pulls the position back to 2.
    buffer_of(s->w2)->tail -= 2 * sizeof(Cell);
    EXPECT_EQ(block::zs_head(s), block::zs_tail(s));
    EXPECT_EQ(s->w1, 2u);

    Cell* into = at_index("[x y]", 1);
    // The cells go in at the position, which ends past them, and not at the tail as the name
    // suggests.
    block::append_values(into, load("[1 2]"));
    EXPECT_EQ(whole(into), "[x 1 2 y]");
    EXPECT_EQ(into->w1, 3u);
    Cell* self = load("[1 2]");
    // Source and target are one buffer: the two cells it held are added once, and the walk does
    // not go on into those just written.
    block::append_values(self, self);
    EXPECT_EQ(whole(self), "[1 2 1 2]");

    Cell* words = load("[a 1 Print 2]");
    EXPECT_EQ(mold(stack::push(block::select_word(words, load("print"), false))), "2");
    EXPECT_EQ(mold(stack::push(block::select_word(words, load("print"), true))), "none");
    EXPECT_EQ(mold(stack::push(block::select_value(words, load("a")))), "1");
    EXPECT_TRUE(block::remove_value(words, push_int(1), false));
    // The first call removed the only 1, so there is nothing left to find.
    EXPECT_FALSE(block::remove_value(words, push_int(1), false));
    EXPECT_EQ(mold(words), "[a Print 2]");
}

}  // namespace

namespace {

// Every cell of a hash! must be found through its index at its own position.
void expect_indexed(Cell* h, const char* after) {
    const uint32_t n = series::length_from_start(h);
    for (uint32_t p = 0; p < n; p++) {
        Cell* key = stack::push(at<Cell>(buffer_of(h->w2)->head) + p);
        // The search starts at p itself. After the insert step the same value stands at several
        // positions, and a search from the head would answer the first of them.
        const Cell* found = hashtable::find(h->w3, key, int32_t(p), 1, 2, false, false);
        // A fatal check leaves only this helper, so the caller still goes on to its next step.
        ASSERT_NE(found, nullptr) << after << ": position " << p;
        EXPECT_EQ(uint32_t(found - at<Cell>(buffer_of(h->w2)->head)), p) << after;
        stack::top = key;
    }
}

TEST_F(Block, HashIndexFollowsEveryChange) {
    // The steps run in order on one hash, each starting from what the last one left, so they
    // cannot be reordered freely. The length goes from 8 to 12 with the insert, to 13 with the
    // append and to 10 with the remove.
    struct Step {
        const char* name;
        void (*change)(Cell* h);
    } steps[] = {
        {"insert", [](Cell* h) { h->w1 = 2; block::insert(h, load("[10 11]"), -1, false, 2, false); }},
        {"append", [](Cell* h) { block::insert(h, push_int(12), -1, false, 1, true); }},
        {"remove", [](Cell* h) { h->w1 = 1; series::remove(h, push_int(3), nullptr); }},
        {"poke", [](Cell* h) { h->w1 = 0; series::poke(h, 2, push_int(20), nullptr); }},
        {"reverse", [](Cell* h) { h->w1 = 1; series::reverse(h, nullptr, nullptr); }},
        {"take", [](Cell* h) { h->w1 = 2; block::take(h, push_int(2), false, false); }},
        {"move", [](Cell* h) { Cell* t = stack::push(h); h->w1 = 0; t->w1 = 3; series::move(h, t, nullptr); }},
        {"change", [](Cell* h) { h->w1 = 1; block::change(h, load("[30 31 32]"), 1, false, 1); }},
        {"put", [](Cell* h) { block::put(h, push_int(40), push_int(41), false); }},
        {"swap", [](Cell* h) { Cell* t = stack::push(h); h->w1 = 0; t->w1 = 4; block::swap(h, t); }},
        {"clear", [](Cell* h) { h->w1 = 5; series::clear(h); }},
    };
    Cell* h = load("[1 2 3 4 5 6 7 8]");
    // The table is stored in w3 before the header says hash, so no call sees a hash without its
    // index.
    h->w3 = hashtable::init(8, h, hashtable::KIND_HASH, 0);
    h->header = TYPE_HASH;
    expect_indexed(h, "init");
    for (const Step& s : steps) {
        Cell* mark = stack::top;
        s.change(h);
        // Drops what the step pushed, so the check starts from the same stack level each time.
        stack::top = mark;
        expect_indexed(h, s.name);
    }
}

}  // namespace
