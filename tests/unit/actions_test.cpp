/*
 * Drives the action functions with hand-built argument frames and compares the result cell, or the
 * error raised, with tables of expected text. The fixture loads values from source text straight
 * onto the runtime stack, points the argument base at the first of them and passes refinements as
 * stack offsets. Arguments therefore have to be pushed in order and without gaps. Cases put the
 * stack top back to their first cell, so the next case starts at the same depth. The last tests
 * load the boot definitions, which bind words globally and fill the table of natives.
 */
#include "evaluator/actions.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "evaluator/actions_table.hpp"
#include "evaluator/boot_load.hpp"
#include "evaluator/natives_table.hpp"
#include "lexer_fixture.hpp"
#include "runtime/hashtable.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// Relies on stack order throughout: a value pushed earlier lies lower, so restoring the top to it
// drops it and everything pushed after it.
class Actions : public Lexing {
protected:
    void SetUp() override {
        Lexing::SetUp();
        actions::register_all();
    }
    void TearDown() override {
        // The comparison hook is a global that would outlive the fixture, so it is cleared before
        // the base class tears down.
        hashtable::actions_compare = nullptr;
        Lexing::TearDown();
    }

    // Calls the entry with the values from `first` up to the top as its arguments and the
    // refinement integers; answers the result slot.
    static Cell* call(actions::Entry entry, Cell* first, std::vector<int32_t> refs = {}) {
        // The destructor puts the argument base back when the scope ends, so a call does not leave
        // it pointing into cells the test is about to drop.
        struct Restore {
            Cell* saved = stack::arguments;
            ~Restore() { stack::arguments = saved; }
        } restore;
        // A refinement integer is -1 when not given, otherwise the offset of its argument from the
        // first cell. Padding to 16 lets a test name just the leading ones: {1} means the first
        // refinement is given with its argument at first + 1, and the rest are absent.
        refs.resize(16, -1);
        stack::arguments = first;
        entry(refs.data());
        // An action leaves its result in its first argument's slot, so the first argument is
        // overwritten by the call.
        return first;
    }

    // The first value of the text.
    static Cell* value(const char* text) {
        // The none pushed here reserves the slot that the lexer then writes the loaded value into.
        Cell* target = stack::push(&none_value);
        lexer::Modes one;
        one.one = true;
        lexer::transcode(target, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), one);
        return target;
    }

    // The text of the error the body raised ("" when none), with its arguments.
    template <class F>
    static std::string failure(F&& body) {
        return caught(body);
    }
};

TEST_F(Actions, CompareCodesAndWhatCannotBeCompared) {
    struct Case {
        const char* a;
        const char* b;
        int32_t code;
        const char* want;  // "true", "false" or the error
    } cases[] = {
        {"1", "\"a\"", actions::EQUAL, "false"},
        {"1", "\"a\"", actions::NOT_EQUAL, "true"},
        {"1", "\"a\"", actions::STRICT_EQUAL, "false"},
        {"1", "\"a\"", actions::SAME, "false"},
        {"1", "\"a\"", actions::LESSER, "!invalid-compare 1 | a"},
        {"1", "\"a\"", actions::LESSER_OR_EQUAL, "!invalid-compare 1 | a"},
        {"1", "\"a\"", actions::GREATER, "!invalid-compare 1 | a"},
        {"1", "\"a\"", actions::GREATER_OR_EQUAL, "!invalid-compare 1 | a"},
        {"1", "2", actions::LESSER, "true"},
        {"2", "2", actions::LESSER_OR_EQUAL, "true"},
        {"1", "2", actions::GREATER, "false"},
        {"2", "1", actions::GREATER_OR_EQUAL, "true"},
        {"\"a\"", "\"A\"", actions::EQUAL, "true"},
        {"\"a\"", "\"A\"", actions::STRICT_EQUAL, "false"},
        {"[1 2]", "[1 2]", actions::EQUAL, "true"},
        {"[1 2]", "[1 3]", actions::LESSER, "true"},
    };
    // A raised error leaves got empty and fills err, so one expected string covers both outcomes.
    // Equality between an integer and a string is simply false, while ordering them is an error
    // naming both values.
    for (const Case& c : cases) {
        Cell* a = value(c.a);
        Cell* b = value(c.b);
        std::string got;
        std::string err = failure([&] { got = actions::compare(a, b, c.code) ? "true" : "false"; });
        EXPECT_EQ(err.empty() ? got : err, c.want) << c.a << " " << c.b << " code " << c.code;
        // The first operand was pushed first, so resetting the top to it drops both.
        stack::top = a;
    }
}

TEST_F(Actions, CompareOfCallablesIsByTableIndexAndOfLogicByPayload) {
    // The first and third share index 25 but differ in type spec; they must still compare equal,
    // because the index alone decides. Index 25 sorts before 35, hence -1 and then 1.
    Cell* append = make_native(TYPE_ACTION, "[s]", 25);
    Cell* insert = make_native(TYPE_ACTION, "[s]", 35);
    Cell* again = make_native(TYPE_ACTION, "[x y]", 25);
    EXPECT_EQ(actions::compare_dispatch(append, insert, actions::SORT), -1);
    EXPECT_EQ(actions::compare_dispatch(insert, append, actions::SORT), 1);
    EXPECT_EQ(actions::compare_dispatch(append, again, actions::EQUAL), 0);
    Cell* yes = logic::push(true);
    Cell* no = logic::push(false);
    EXPECT_EQ(actions::compare_dispatch(yes, no, actions::SORT), 1);
    EXPECT_TRUE(actions::compare(no, no, actions::EQUAL));
    Cell* zero = integer::push(0);
    EXPECT_FALSE(actions::compare(no, zero, actions::EQUAL));
    // The dispatch answers -2 when the two types have no comparison between them; the compare
    // function above it turns a mismatch of types into false for equality.
    EXPECT_EQ(actions::compare_dispatch(append, zero, actions::EQUAL), -2);
    // The hash tables' service is the same comparison: no error for equality of strangers.
    Cell* one = integer::push(1);
    EXPECT_FALSE(hashtable::actions_compare(one, yes, actions::EQUAL));
}

TEST_F(Actions, FormAndMoldPartGiveExactlyTheLimit) {
    Cell* block = value("[10 20 [30 40] 50]");
    // The unlimited texts serve as the reference: a limited result must be an exact prefix of
    // them.
    const std::string molded = mold(block), formed = form(block);
    // Covers a limit inside the text, equal to its length, beyond it, zero and negative. INT_MIN
    // can mark the missing refinement because it is not used as a limit here.
    struct Case {
        bool mold;
        int32_t limit;  // INT_MIN: no /part
    } cases[] = {{true, INT_MIN}, {true, 1}, {true, 7}, {true, int32_t(molded.size())},
                 {true, 1000},    {true, 0}, {true, -5}, {false, INT_MIN}, {false, 4},
                 {false, 0}};
    for (const Case& c : cases) {
        Cell* first = stack::push(block);
        std::vector<int32_t> refs;
        if (c.limit != INT_MIN) {
            integer::push(c.limit);
            // The limit was pushed right after the value, so its offset is 1. It is the fourth
            // refinement of mold but the first of form, which is why the vectors differ.
            refs = c.mold ? std::vector<int32_t>{-1, -1, -1, 1} : std::vector<int32_t>{1};
        }
        Cell* result = call(c.mold ? actions::mold : actions::form, first, refs);
        ASSERT_EQ(type_of(*result), TYPE_STRING);
        const std::string& whole = c.mold ? molded : formed;
        // Limits of zero or less expect an empty string. A limit of 7 expects the first seven
        // characters, "[10 20 ", and 1000 expects the whole text, as substr stops at the end.
        std::string want = c.limit == INT_MIN ? whole
                           : c.limit <= 0     ? ""
                                              : whole.substr(0, size_t(c.limit));
        EXPECT_EQ(string::to_utf8(result), want) << c.mold << " " << c.limit;
        stack::top = first;
    }
}

TEST_F(Actions, AppendInsertAndChangeCountsAndResults) {
    enum Part { NONE, COUNT, SAME_BUFFER, OTHER_BUFFER };
    enum Entry { APPEND, INSERT, CHANGE };
    // Positions count from zero. Append answers the series at its head, insert answers the
    // position just after what it added: one value inserted at 1 gives 2. A start of 7 in a
    // two-element block is taken as the tail, giving 3. A negative count reaches backwards: from
    // position 2 of [a b c], -1 takes b, and from the head it takes nothing.
    struct Case {
        Entry entry;
        const char* series;
        uint32_t series_at;
        const char* value;
        uint32_t value_at;
        Part part;
        int32_t n;    // the count, or the position of a /part series
        int32_t dup;  // 0: no /dup
        const char* want;  // the series from its head, or the error
        uint32_t result_at;
    } cases[] = {
        {APPEND, "[1]", 0, "[a b c]", 0, COUNT, 2, 0, "[1 a b]", 0},
        {APPEND, "[1 2]", 1, "3", 0, NONE, 0, 0, "[1 2 3]", 0},
        {APPEND, "[1]", 0, "[a b c]", 2, COUNT, -1, 0, "[1 b]", 0},
        {APPEND, "[1]", 0, "[a b c]", 0, COUNT, -1, 0, "[1]", 0},
        {APPEND, "[1]", 0, "[a b c]", 0, COUNT, 0, 0, "[1]", 0},
        {APPEND, "[1]", 0, "[a b c]", 1, SAME_BUFFER, 3, 0, "[1 b c]", 0},
        {APPEND, "[1]", 0, "[a b]", 0, NONE, 0, 2, "[1 a b a b]", 0},
        {APPEND, "[1]", 0, "[a b]", 0, NONE, 0, -1, "[1]", 0},
        {APPEND, "[1]", 0, "[a b c]", 0, OTHER_BUFFER, 1, 0, "!invalid-refine-arg /part | [b c]", 0},
        {APPEND, "[1]", 0, "5", 0, COUNT, 1, 0, "!invalid-part 1", 0},
        {INSERT, "[1 2]", 1, "9", 0, NONE, 0, 0, "[1 9 2]", 2},
        {INSERT, "[1 2]", 7, "9", 0, NONE, 0, 0, "[1 2 9]", 3},
        {INSERT, "[1 2]", 0, "[a b c]", 3, COUNT, -2, 0, "[b c 1 2]", 2},
        {INSERT, "[1 2]", 1, "[a b]", 0, NONE, 0, 0, "[1 a b 2]", 3},
        // change measures /part against the series changed.
        {CHANGE, "[1 2 3]", 0, "9", 0, COUNT, 2, 0, "[9 3]", 1},
        {CHANGE, "[1 2 3]", 2, "9", 0, COUNT, -1, 0, "[1 9 3]", 2},
        {CHANGE, "[1 2 3]", 0, "9", 0, COUNT, -1, 0, "[1 2 3]", 0},
        {CHANGE, "[1 2 3]", 0, "9", 0, NONE, 0, -3, "[1 2 3]", 0},
    };
    for (const Case& c : cases) {
        Cell* first = value(c.series);
        first->w1 = c.series_at;
        Cell* v = value(c.value);
        // Only a block keeps its position in this field, so an integer value is left as loaded.
        if (type_of(*v) == TYPE_BLOCK) v->w1 = c.value_at;
        std::vector<int32_t> refs{-1, -1, -1};
        if (c.part != NONE) {
            // The offset is taken before the push, when the top is still the slot the argument
            // will land in. With the series at 0 and the value at 1, this gives 2.
            refs[0] = int32_t(stack::top - first);
            if (c.part == COUNT) {
                integer::push(c.n);
            } else {
                // A copy of the measured cell shares its buffer, so only the position differs.
                // Loading the same text again gives equal contents in another buffer, which must
                // be refused as an end position.
                Cell* measured = c.entry == CHANGE ? first : v;
                Cell* p = c.part == SAME_BUFFER ? stack::push(measured) : value(c.value);
                p->w1 = uint32_t(c.n);
            }
        }
        // Zero stands for no refinement, so a zero repeat count cannot be expressed in this table;
        // negative ones can, and must leave the series unchanged.
        if (c.dup) {
            refs[2] = int32_t(stack::top - first);
            integer::push(c.dup);
        }
        std::string got;
        const std::string err = failure([&] {
            const actions::Entry e = c.entry == APPEND   ? actions::append
                                     : c.entry == INSERT ? actions::insert
                                                         : actions::change;
            Cell* r = call(e, first, refs);
            EXPECT_EQ(r->w1, c.result_at) << c.series << " " << c.value;
            got = whole(r);
        });
        EXPECT_EQ(err.empty() ? got : err, c.want) << c.series << " " << c.value;
        stack::top = first;
    }
}

TEST_F(Actions, PickTakesTrueAsFirstAndFalseAsSecond) {
    struct Case {
        // The cells are built by hand: logic keeps its payload in the second field, an integer in
        // the third. Index 4 is one past the end of the three elements and must give none.
        Cell index;
        const char* want;
    } cases[] = {{Cell{TYPE_LOGIC, 1, 0, 0}, "a"}, {Cell{TYPE_LOGIC, 0, 0, 0}, "b"},
                 {Cell{TYPE_INTEGER, 0, 3, 0}, "c"}, {Cell{TYPE_INTEGER, 0, 4, 0}, "none"}};
    for (const Case& c : cases) {
        Cell* first = value("[a b c]");
        stack::push(&c.index);
        EXPECT_EQ(mold(call(actions::pick, first)), c.want);
        stack::top = first;
    }
}

TEST_F(Actions, LookupRefusesTypesWithoutTheSlot) {
    // length? of none is none (its slot answers -1); add of a block has no slot.
    Cell* first = stack::push(&none_value);
    EXPECT_EQ(type_of(*call(actions::length_q, first)), TYPE_NONE);
    stack::top = first;
    first = value("[1]");
    integer::push(1);
    // Only the first 11 characters, the error's name, are compared; the arguments are checked
    // separately through the raised record, which still holds them after the catch.
    EXPECT_EQ(failure([&] { call(actions::add, first); }).substr(0, 11), "!expect-arg");
    EXPECT_EQ(runtime::raised.args[1].w1, uint32_t(TYPE_BLOCK));
    stack::top = first;
    // copy/types takes a datatype or a typeset only.
    first = value("[1 [2] 3]");
    integer::push(2);
    // The third refinement is given with its argument at first + 1, where an integer stands
    // instead of a type.
    EXPECT_EQ(failure([&] { call(actions::copy, first, {-1, -1, 1}); }).substr(0, 11), "!expect-arg");
    EXPECT_EQ(runtime::raised.args[1].w1, uint32_t(TYPE_INTEGER));
    EXPECT_EQ(name_of(runtime::raised.args[2]), "kind");
    // The failed call left both arguments in place, so the same cells are reused with the 2 now
    // read as a part count, which keeps two of the three elements.
    EXPECT_EQ(mold(call(actions::copy, first, {1})), "[1 [2]]");
    stack::top = first;
}

TEST_F(Actions, PathElementsOfTypesWithoutPathsAreRefused) {
    Cell* parent = value("5");
    Cell* element = value("x");
    Cell* path = value("a/b/c");
    Cell* none = stack::push(&none_value);
    // The position 2 cuts the path shown in the error after its second element, giving a/b.
    // Without a path value, the error names the element itself instead.
    EXPECT_EQ(failure([&] { actions::lookup_path_action(parent, path, element, 2); }),
              "!bad-path-type a/b/c | integer! | a/b");
    EXPECT_EQ(failure([&] { actions::lookup_path_action(parent, none, element, 2); }),
              "!bad-path-type2 x | integer!");
    Cell* block = value("[x 7]");
    // For a type that supports paths, the lookup returns the handler from the type's table without
    // calling it.
    EXPECT_EQ(actions::lookup_path_action(block, path, element, 2), datatype::actions[TYPE_BLOCK].eval_path);
    stack::top = parent;
}

TEST_F(Actions, BootDefinitionsBindEveryActionAndNative) {
    boot_load::load_definitions(boot_load::definition_texts());
    struct Case {
        const char* word;
        uint32_t type;
        uint32_t index;
        const char* first_argument;
    } cases[] = {
        {"make", TYPE_ACTION, 1, "type"},        {"mold", TYPE_ACTION, 6, "value"},
        {"absolute", TYPE_ACTION, 10, "value"},  {"and~", TYPE_ACTION, 21, "value1"},
        {"append", TYPE_ACTION, 25, "series"},   {"write", TYPE_ACTION, 62, "destination"},
        {"if", TYPE_NATIVE, 1, "cond"},          {"continue", TYPE_NATIVE, 78, nullptr},
        {"not-equal?", TYPE_NATIVE, 26, "value1"}, {"max", TYPE_NATIVE, 51, "value1"},
        {"lowercase", TYPE_NATIVE, 72, "string"}, {"do-codec", TYPE_NATIVE, 108, "codec"},
    };
    for (const Case& c : cases) {
        const Cell* v = word::get(global(c.word));
        ASSERT_EQ(type_of(*v), c.type) << c.word;
        EXPECT_EQ(v->w1, c.index) << c.word;
        // The spec: its doc string, then the first argument word.
        Cell* spec = stack::push(v);
        *spec = Cell{TYPE_BLOCK, 0, v->w2, 0};
        const Cell* cells = cells_of(spec);
        EXPECT_EQ(type_of(cells[0]), TYPE_STRING) << c.word;
        // A null name marks a callable without arguments, whose spec need not have a second cell.
        if (c.first_argument) {
            EXPECT_EQ(name_of(cells[1]), c.first_argument) << c.word;
        }
        stack::top = spec;
    }
    // Every action index but the three without a word, and every native, is reached by a word.
    std::vector<int> actions_seen(actions::COUNT + 1), natives_seen(natives::COUNT + 1);
    for (const char* text : {boot_load::zem_boot_actions, boot_load::zem_boot_natives}) {
        Cell* block = stack::push(&none_value);
        lexer::transcode(block, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), {});
        const uint32_t n = series::length_from_head(block);
        // Two header cells come first, then groups of four: the word, make, the type and the
        // definition block. The first word is at 2 and the next at 6; the bound skips an
        // incomplete group at the end.
        for (uint32_t i = 2; i + 3 < n; i += 4) {
            const Cell* v = word::get(cells_of(block) + i);
            (type_of(*v) == TYPE_ACTION ? actions_seen : natives_seen).at(v->w1)++;
        }
        stack::top = block;
    }
    // Requiring exactly 1 catches an index bound to two words as well as one bound to none.
    for (uint32_t i = 1; i <= actions::COUNT; i++)
        EXPECT_EQ(actions_seen[i], i >= 7 && i <= 9 ? 0 : 1) << "action " << i;
    for (uint32_t i = 1; i <= natives::COUNT; i++) {
        EXPECT_EQ(natives_seen[i], 1) << "native " << i;
        ASSERT_NE(natives::table[i], nullptr) << i;
    }
    // A native whose code comes later says so.
    EXPECT_EQ(failure([] { boot_load::not_done(false, nullptr); }), "!not-done");
    // The table is global and outlives this test, so placeholder entries are set to null for the
    // tests that follow.
    for (uint32_t i = 1; i <= natives::COUNT; i++)
        if (natives::table[i] == boot_load::not_done) natives::table[i] = nullptr;
}

TEST_F(Actions, MalformedBootTextIsRefused) {
    // In order: an index of zero, an unknown type name, a missing header, a definition without an
    // index, and a definition block missing altogether.
    for (const char* text : {"Zem [] a: make native! [[] 0]", "Zem [] a: make foo! [[] 1]",
                             "a: make native! [[] 1]", "Zem [] a: make native! [[]]",
                             "Zem [] a: make native!"}) {
        EXPECT_EQ(failure([&] { boot_load::load(text, uint32_t(std::strlen(text))); }).substr(0, 11),
                  "!zem-system") << text;
    }
}

}  // namespace
