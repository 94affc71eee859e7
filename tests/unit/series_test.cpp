/*
 * Covers the shared series actions on blocks, strings and binaries: moving and querying the
 * position, reading and writing elements, and removing, reversing, moving, copying and taking
 * ranges. A series cell is a handle, with a zero-based position in w1 and its buffer in w2, so a
 * pushed copy of a cell shares the buffer but has its own position. The tests use that to pass
 * positions as /part or as a move target. Most cases load a fresh series, set the position, run
 * the action, then compare the whole buffer with a molded text.
 */
#include "datatypes/series.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "block_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class SeriesActions : public Blocks {
protected:
    // The index is stored unchecked, so a test can place the position past the tail on purpose.
    static Cell* at_index(const char* text, uint32_t index) {
        Cell* s = load(text);
        s->w1 = index;
        return s;
    }
    static Cell* text(const char* utf8) { return string::from_text(utf8, uint32_t(std::strlen(utf8)), string::ENCODING_UTF8); }
    // Fills the buffer by hand: each byte goes in at the tail, which then advances by one. The
    // allocation asks for exactly as many bytes as are written, and no other allocation happens
    // while the raw buffer pointer is in use.
    static Cell* binary(std::initializer_list<uint8_t> bytes) {
        const Off node = memory::alloc_bytes(int64_t(bytes.size()));
        SeriesBuffer* b = buffer_of(node);
        for (uint8_t x : bytes) *at(b->tail++) = x;
        const Cell c{TYPE_BINARY, 0, node, 0};
        return stack::push(&c);
    }
    // Counts from the head of the buffer and ignores the position in the cell.
    static uint8_t byte_at(const Cell* s, uint32_t i) { return *at(buffer_of(s->w2)->head + i); }
};

TEST_F(SeriesActions, PositionsClampToTheBuffer) {
    // at counts from 1, so from position 2 both 0 and 1 stay at 2 and -1 goes to 1; skip adds the
    // offset, 1 + 2 = 3. Results are held between 0 and the length 5. A start past the tail is
    // pulled back before the step: back from 9 gives 5 - 1 = 4.
    struct Case {
        void (*slot)();
        uint32_t start;
        std::optional<int32_t> offset;
        uint32_t want;
    } cases[] = {
        {series::at, 2, 0, 2},    {series::at, 2, 1, 2},      {series::at, 2, -1, 1},
        {series::at, 0, 100, 5},  {series::at, 3, -100, 0},   {series::skip, 3, -100, 0},
        {series::skip, 1, 2, 3},  {series::skip, 1, 100, 5},  {series::next, 5, {}, 5},
        {series::next, 0, {}, 1}, {series::next, 9, {}, 5},   {series::back, 0, {}, 0},
        {series::back, 3, {}, 2}, {series::back, 9, {}, 4},   {series::head, 3, {}, 0},
        {series::tail, 1, {}, 5},
    };
    for (const Case& c : cases) {
        Cell* s = at_index("[a b c d e]", c.start);
        // next, back, head and tail take no offset, so nothing is pushed for them.
        if (c.offset) push_int(*c.offset);
        on_arguments(s, c.slot);
        EXPECT_EQ(s->w1, c.want) << "from " << c.start << " offset " << c.offset.value_or(0);
    }
    Cell* s = load("[a b c]");
    // A series in the place of the offset, which has to be a number.
    stack::push(s);
    EXPECT_EQ(error_of([&] { on_arguments(s, series::at); }), ErrorId::script_invalid_arg);
}

TEST_F(SeriesActions, PositionQueriesAndLength) {
    struct Case {
        void (*slot)();
        uint32_t start;
        Cell want;
    } cases[] = {
        {series::index_q, 0, test::integer(1)},
        {series::index_q, 3, test::integer(4)},  // the tail: length + 1
        {series::head_q, 0, Cell{TYPE_LOGIC, 1, 0, 0}},
        {series::head_q, 1, Cell{TYPE_LOGIC, 0, 0, 0}},
        {series::tail_q, 3, Cell{TYPE_LOGIC, 1, 0, 0}},
        {series::tail_q, 2, Cell{TYPE_LOGIC, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Cell* s = at_index("[a b c]", c.start);
        on_arguments(s, c.slot);
        EXPECT_EQ(type_of(*s), type_of(c.want));
        // An integer keeps its payload in w2 and a logic in w1, with the other word 0, so the sum
        // compares either kind. The type check above keeps the two apart.
        EXPECT_EQ(s->w1 + s->w2, c.want.w1 + c.want.w2);
    }

    // A position past a shrunk tail reads as length 0 and is pulled back.
    Cell* s = at_index("[a b c d]", 3);
    // Cuts the buffer from four cells to one behind the handle's back, leaving position 3 beyond
    // the new tail at 1. length_q then writes to the cell it is given, so it is not a pure query.
    buffer_of(s->w2)->tail -= 3 * sizeof(Cell);
    EXPECT_EQ(series::length_q(s), 0);
    EXPECT_EQ(s->w1, 1u);
}

TEST_F(SeriesActions, PickByIndex) {
    // There is no element 0: index 1 is the one at the position and -1 the one before it. From
    // position 2, index 1 reads 2 + 1 - 1 = 2, which is c, and -2 reads 2 - 2 = 0, which is a.
    // Outside the buffer the answer is none, not an error.
    struct Case {
        uint32_t start;
        int32_t index;
        const char* want;  // molded, or null for none
    } cases[] = {
        {0, 0, nullptr}, {0, -1, nullptr}, {0, 1, "a"}, {1, -1, "a"},
        {0, 3, "c"},     {0, 4, nullptr},  {2, 1, "c"}, {2, -2, "a"},
    };
    for (const Case& c : cases) {
        Cell* s = at_index("[a b c]", c.start);
        Cell* got = stack::push(series::pick(s, c.index, nullptr));
        if (!c.want) {
            EXPECT_EQ(type_of(*got), TYPE_NONE) << c.index;
        }
        else EXPECT_EQ(mold(got), c.want) << c.index;
    }
    // Strings give characters, binaries integers.
    Cell* t = text("h\xC3\xA9llo");
    // The index counts characters, not UTF-8 bytes: the two-byte sequence is one element.
    EXPECT_EQ(series::pick(t, 2, nullptr)->w2, 0xE9u);
    Cell* b = binary({7, 200});
    const Cell* byte = series::pick(b, 2, nullptr);
    EXPECT_EQ(type_of(*byte), TYPE_INTEGER);
    // Bytes are unsigned, so 200 must not come back as a negative number.
    EXPECT_EQ(byte->w2, 200u);
}

TEST_F(SeriesActions, PokeStoresOrRaises) {
    Cell* s = load("[a b c]");
    Cell* v = push_int(9);
    EXPECT_EQ(series::poke(s, 2, v, nullptr), v);
    EXPECT_EQ(mold(s), "[a 9 c]");

    // Where pick answers none, poke raises and reports the index it was given. With three elements
    // and the position at the head, 0, 4 and -1 all miss.
    for (int32_t index : {0, 4, -1}) {
        EXPECT_EQ(error_of([&] { series::poke(s, index, v, nullptr); }), ErrorId::script_out_of_range);
        EXPECT_EQ(int32_t(runtime::raised.args[0].w2), index);
    }

    // A binary keeps the low byte; a string widens for a character beyond its unit.
    Cell* b = binary({1, 2});
    series::poke(b, 1, push_int(300), nullptr);
    // 300 is 256 + 44, so 44 is stored.
    EXPECT_EQ(byte_at(b, 0), 44);
    Cell* t = text("abc");
    // This code point does not fit in one byte, so the buffer of abc has to change its unit while
    // the handle t stays usable.
    const Cell euro{TYPE_CHAR, 0, 0x20AC, 0};
    series::poke(t, 2, stack::push(&euro), nullptr);
    EXPECT_EQ(string::to_utf8(t), "a\xE2\x82\xAC" "c");
    // The value must suit the series: a string refuses the integer and a binary refuses the block.
    EXPECT_EQ(error_of([&] { series::poke(t, 1, v, nullptr); }), ErrorId::script_invalid_arg);
    EXPECT_EQ(error_of([&] { series::poke(b, 1, s, nullptr); }), ErrorId::script_invalid_arg);
}

TEST_F(SeriesActions, RemoveWithPartAndKey) {
    // A part beyond the tail is cut short, and a position removes up to it: from 1 to 3 takes b
    // and c. A key removes itself and the value after it, so c takes d along, while d at the end
    // goes alone. An unknown key changes nothing.
    struct Case {
        uint32_t start;
        std::optional<int32_t> part;  // integer /part
        int32_t part_at;              // /part as a position of the series, -1 none
        const char* key;
        const char* want;
    } cases[] = {
        {0, {}, -1, nullptr, "[b c d]"}, {0, 2, -1, nullptr, "[c d]"},    {0, 0, -1, nullptr, "[a b c d]"},
        {4, {}, -1, nullptr, "[a b c d]"}, {1, 10, -1, nullptr, "[a]"},   {1, {}, 3, nullptr, "[a d]"},
        {0, {}, -1, "c", "[a b]"},       {0, {}, -1, "x", "[a b c d]"},   {0, 1, -1, "d", "[a b c]"},
    };
    for (const Case& c : cases) {
        Cell* s = at_index("[a b c d]", c.start);
        Cell* part = nullptr;
        if (c.part) part = push_int(*c.part);
        // The copy shares the buffer of s, which makes it valid as a /part position.
        if (c.part_at >= 0) part = stack::push(s), part->w1 = uint32_t(c.part_at);
        Cell* key = c.key ? push_word(c.key) : nullptr;
        series::remove(s, part, key);
        EXPECT_EQ(whole(s), c.want) << c.start;
        // The handle keeps its position even when the removal leaves it at the tail.
        EXPECT_EQ(s->w1, c.start);
    }
    Cell* s = load("[a b]");
    // Equal content is not enough: this block has its own buffer, so its position means nothing
    // for s.
    Cell* other = load("[a b]");
    EXPECT_EQ(error_of([&] { series::remove(s, other, nullptr); }), ErrorId::script_invalid_refine_arg);
}

TEST_F(SeriesActions, ReverseRecords) {
    // skip is the record size. Size 2 turns 1 2, 3 4, 5 6 into 5 6, 3 4, 1 2, keeping the order
    // inside a record; size 6 is a single record and changes nothing. Size 4 does not divide the
    // six elements and size 0 is out of range, so both raise.
    struct Case {
        uint32_t start;
        std::optional<int32_t> part, skip;
        const char* want;  // or null for an error
        ErrorId error = ErrorId::internal_not_done;
    } cases[] = {
        {0, {}, {}, "[6 5 4 3 2 1]"},
        {0, 2, {}, "[2 1 3 4 5 6]"},
        {2, {}, {}, "[1 2 6 5 4 3]"},
        {0, {}, 2, "[5 6 3 4 1 2]"},
        {0, {}, 3, "[4 5 6 1 2 3]"},
        {0, {}, 6, "[1 2 3 4 5 6]"},
        {0, 0, {}, "[1 2 3 4 5 6]"},
        {6, {}, {}, "[1 2 3 4 5 6]"},
        {0, {}, 4, nullptr, ErrorId::script_invalid_refine_arg},
        {0, {}, 0, nullptr, ErrorId::script_out_of_range},
    };
    for (const Case& c : cases) {
        Cell* s = at_index("[1 2 3 4 5 6]", c.start);
        Cell* part = c.part ? push_int(*c.part) : nullptr;
        Cell* skip = c.skip ? push_int(*c.skip) : nullptr;
        if (!c.want) {
            EXPECT_EQ(error_of([&] { series::reverse(s, part, skip); }), c.error);
            // The arguments have to be checked before the first swap, so that an error leaves the
            // series as it was.
            EXPECT_EQ(whole(s), "[1 2 3 4 5 6]");
            continue;
        }
        series::reverse(s, part, skip);
        EXPECT_EQ(whole(s), c.want);
    }
}

TEST_F(SeriesActions, MoveWithinAndBetween) {
    // The target index is where the moved range starts in the result: a moved from 0 to 2 ends up
    // at index 2, after b and c. The tail, 5, puts it last.
    struct Case {
        uint32_t from, to;
        int32_t part;
        const char* want;
    } within[] = {
        {0, 2, 1, "[b c a d e]"}, {3, 0, 1, "[d a b c e]"}, {0, 5, 1, "[b c d e a]"},
        {1, 2, 2, "[a b c d e]"},  // the target lies inside the moved range
        {3, 1, 2, "[a d e b c]"},
    };
    for (const Case& c : within) {
        Cell* s = at_index("[a b c d e]", c.from);
        // Same buffer with a second position, which is what makes this a move within one series.
        Cell* t = stack::push(s);
        t->w1 = c.to;
        series::move(s, t, push_int(c.part));
        EXPECT_EQ(whole(s), c.want) << c.from << " -> " << c.to;
    }

    Cell* origin = load("[a b c]");
    Cell* target = at_index("[x y]", 1);
    series::move(origin, target, push_int(2));
    EXPECT_EQ(whole(target), "[x a b y]");
    EXPECT_EQ(whole(origin), "[c]");

    // Strings of different units move character by character.
    Cell* narrow = text("abc");
    Cell* wide = text("\xE2\x82\xACx");
    // Places the target after the first character, so the moved text lands in the middle.
    wide->w1 = 1;
    series::move(narrow, wide, push_int(2));
    EXPECT_EQ(string::to_utf8(narrow), "c");
    // The insertion left wide's own position past the head; a copy set to 0 is read to get the
    // whole string.
    Cell* all = stack::push(wide);
    all->w1 = 0;
    EXPECT_EQ(string::to_utf8(all), "\xE2\x82\xAC" "abx");

    // A block's values cannot go into a string, and a target that is not a series fails with a
    // different error.
    EXPECT_EQ(error_of([&] { series::move(origin, narrow, nullptr); }), ErrorId::script_move_bad);
    EXPECT_EQ(error_of([&] { series::move(origin, push_int(1), nullptr); }), ErrorId::script_expect_arg);
}

TEST_F(SeriesActions, CopyWithPart) {
    // A negative part copies what lies before the position, cut at the head: from 3, -2 gives 2
    // and 3, and from 1, -5 gives just 1. The pair 2, 4 starts at the second element and stops
    // before the fourth. A position may lie on either side of the start.
    struct Case {
        uint32_t start;
        std::optional<Cell> part;  // integer! or pair!
        int32_t part_at;           // /part as a position, -1 none
        const char* want;
    } cases[] = {
        {0, {}, -1, "[1 2 3 4 5]"},
        {0, test::integer(2), -1, "[1 2]"},
        {0, test::integer(10), -1, "[1 2 3 4 5]"},
        {0, Cell{TYPE_PAIR, 0, 2, 4}, -1, "[2 3]"},
        {3, test::integer(-2), -1, "[2 3]"},
        {1, test::integer(-5), -1, "[1]"},
        {1, {}, 4, "[2 3 4]"},
        {2, {}, 0, "[1 2]"},
        {5, {}, -1, "[]"},
    };
    for (const Case& c : cases) {
        Cell* s = at_index("[1 2 3 4 5]", c.start);
        Cell* part = c.part ? stack::push(&*c.part) : nullptr;
        if (c.part_at >= 0) part = stack::push(s), part->w1 = uint32_t(c.part_at);
        Cell* result = stack::push_reserve();
        series::copy(s, result, part, false, nullptr);
        EXPECT_EQ(mold(result), c.want) << c.start;
        // The result must have its own buffer in all cases, even for a full or empty copy, or
        // changing one series would change the other.
        EXPECT_NE(result->w2, s->w2);
    }
    // The copy keeps the new-line flag and leaves the owner behind.
    Cell* s = load("[1 2]");
    s->header |= CELL_NEW_LINE;
    buffer_of(s->w2)->flags |= SERIES_OWNED;
    Cell* result = stack::push_reserve();
    series::copy(s, result, nullptr, false, nullptr);
    EXPECT_TRUE(result->header & CELL_NEW_LINE);
    EXPECT_FALSE(buffer_of(result->w2)->flags & SERIES_OWNED);
    // The flag was set by hand with no owner behind it, so it is cleared again before the test
    // ends.
    buffer_of(s->w2)->flags &= ~SERIES_OWNED;
}

TEST_F(SeriesActions, TakeRanges) {
    // Without a part a single value is taken, or none at the tail; with a part the answer is a
    // series, even an empty one. With last the part counts from the tail and keeps the order, so 2
    // gives c d. A negative part takes what lies before the position, and nothing at the head or
    // together with last.
    struct Case {
        uint32_t start;
        std::optional<int32_t> part;
        bool last;
        const char* taken;  // null for none
        const char* left;
    } cases[] = {
        {0, {}, false, "a", "[b c d]"},       {0, 2, false, "[a b]", "[c d]"},
        {0, {}, true, "d", "[a b c]"},        {0, 2, true, "[c d]", "[a b]"},
        {0, 0, false, "[]", "[a b c d]"},     {2, -2, false, "[a b]", "[c d]"},
        {0, -2, false, "[]", "[a b c d]"},    {1, 10, false, "[b c d]", "[a]"},
        {4, {}, false, nullptr, "[a b c d]"}, {2, -1, true, "[]", "[a b c d]"},
    };
    for (const Case& c : cases) {
        Cell* s = at_index("[a b c d]", c.start);
        Cell* part = c.part ? push_int(*c.part) : nullptr;
        // Goes through the block! slot because series::take wraps even a single element in a
        // series, while this slot answers the value itself.
        Cell* got = stack::push(datatype::actions[TYPE_BLOCK].take(s, part, false, c.last));
        if (!c.taken) {
            EXPECT_EQ(type_of(*got), TYPE_NONE);
        }
        else EXPECT_EQ(mold(got), c.taken) << c.start;
        EXPECT_EQ(whole(s), c.left);
    }
    // The series! slot itself always answers a series of the type.
    Cell* b = binary({1, 2, 3});
    Cell* got = series::take(b, nullptr, false, true);
    EXPECT_EQ(type_of(*got), TYPE_BINARY);
    // Exactly one byte is taken, the last, and the source shrinks from three to two.
    EXPECT_EQ(series::length_from_start(got), 1u);
    EXPECT_EQ(byte_at(got, 0), 3);
    EXPECT_EQ(series::length_from_start(b), 2u);
}

TEST_F(SeriesActions, ClearFromThePosition) {
    // Clearing keeps what lies before the position: 0 empties the block, 1 leaves a, and 3, the
    // tail, removes nothing. The length is counted from the head, so it equals the start.
    for (uint32_t start : {0u, 1u, 3u}) {
        Cell* s = at_index("[a b c]", start);
        series::clear(s);
        EXPECT_EQ(series::length_from_start(s), start);
    }
}

}  // namespace
