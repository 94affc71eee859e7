/*
 * Drives the word datatypes through their action-table rows and through direct calls into word,
 * context and stack. The fixture makes the symbols, the global context and the well-known words
 * anew for each test, so the tests start from the state start-up leaves. Words under test are
 * cells on the data stack: the header gives the kind, w1 the context, w2 the symbol and w3 the
 * slot index. Native-style calls find their operands through stack::arguments, so those tests set
 * that pointer or push a frame before calling.
 */
#include "datatypes/word.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "words_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class WordKinds : public Words {
protected:
    // Head and tail are read on each call because recording a word while booting adds to the root
    // block. The range is half open: a cell at the tail is not in it.
    static bool in_root(const Cell* c) {
        const SeriesBuffer* b = buffer_of(root::block.w2);
        return c >= at<Cell>(b->head) && c < at<Cell>(b->tail);
    }
    // Reduces a comparison to -1, 0 or 1, but lets -2 through, the answer for values that cannot
    // be compared.
    static int sign(int32_t r) { return r == -2 ? -2 : r < 0 ? -1 : r > 0 ? 1 : 0; }
};

TEST_F(WordKinds, FormAndMoldWriteTheNameAndTheKindsMark) {
    struct Case {
        uint32_t type;
        const char* name;
        const char* formed;
        const char* molded;
        int32_t chars;  // of the name
    } cases[] = {
        {TYPE_WORD, "a", "a", "a", 1},         {TYPE_SET_WORD, "a", "a", "a:", 1},
        {TYPE_LIT_WORD, "a", "a", "'a", 1},    {TYPE_GET_WORD, "a", "a", ":a", 1},
        {TYPE_REFINEMENT, "a", "a", "/a", 1},
        {TYPE_GET_WORD, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", ":\xC3\xA9t\xC3\xA9", 3},
    };
    for (const Case& c : cases) {
        const Actions& row = datatype::actions[c.type];
        Cell* w = global(c.name, c.type);
        Cell* formed = new_buffer();
        const int32_t chars = c.chars;
        // The budget falls by characters, not bytes: the accented name takes 5 bytes but 3
        // characters, so form answers 10 - 3 = 7 and mold, with its colon, 6.
        EXPECT_EQ(row.form(w, formed, nullptr, 10), 10 - chars) << c.molded;
        EXPECT_EQ(text_of(formed), c.formed);
        Cell* molded = new_buffer();
        const int32_t marks = c.type == TYPE_WORD ? 0 : 1;
        EXPECT_EQ(row.mold(w, molded, false, false, false, nullptr, 10, 0), 10 - chars - marks) << c.molded;
        EXPECT_EQ(text_of(molded), c.molded);
    }
}

TEST_F(WordKinds, MakeAndToRetypeOrLookUpTheWord) {
    const Actions& row = datatype::actions[TYPE_SET_WORD];
    // Both slots hold one function, so the calls below may use either. The type passed last
    // decides the result's kind: this set-word row also makes plain words.
    ASSERT_EQ(row.to, datatype::actions[TYPE_WORD].make);

    // A bound word keeps its binding; the new-line flag goes.
    Cell* spec = global("a", TYPE_LIT_WORD);
    spec->w3 = 5;
    spec->header |= CELL_NEW_LINE;
    // The whole cell is compared, so a flag left in the header would fail the test as surely as a
    // lost binding.
    const Cell expected{TYPE_SET_WORD, spec->w1, spec->w2, 5};
    Cell* proto = stack::push_reserve();
    *proto = Cell{TYPE_DATATYPE, TYPE_SET_WORD, 0, 0};
    const Cell* made = row.to(proto, spec, TYPE_SET_WORD);
    EXPECT_EQ(std::memcmp(made, &expected, sizeof(Cell)), 0);

    // true gives the global word true; a datatype its name's word.
    const Cell truth{TYPE_LOGIC, 1, 0, 0};
    made = row.make(proto, stack::push(&truth), TYPE_WORD);
    EXPECT_EQ(type_of(*made), uint32_t(TYPE_WORD));
    EXPECT_EQ(made->w1, context::global);
    EXPECT_EQ(symbol::utf8(int32_t(made->w2)), "true");
    const Cell type{TYPE_DATATYPE, TYPE_WORD, 0, 0};
    made = row.to(proto, stack::push(&type), TYPE_WORD);
    EXPECT_EQ(symbol::utf8(int32_t(made->w2)), "word!");
    EXPECT_EQ(made->w3, datatype::names[TYPE_WORD].word->w3);

    const Cell number{TYPE_INTEGER, 0, 12, 0};
    EXPECT_EQ(error_of([&] { row.to(proto, stack::push(&number), TYPE_WORD); }), ErrorId::script_bad_to_arg);
}

TEST_F(WordKinds, CompareByOperator) {
    struct Case {
        uint32_t t1;
        const char* n1;
        uint32_t t2;
        const char* n2;
        int32_t op;
        int result;
    } cases[] = {
        {TYPE_WORD, "print", TYPE_WORD, "Print", 0, 0},      {TYPE_WORD, "print", TYPE_WORD, "Print", 1, 0},
        {TYPE_WORD, "print", TYPE_WORD, "Print", 2, 1},      {TYPE_WORD, "print", TYPE_WORD, "prin", 12, 1},
        {TYPE_WORD, "a", TYPE_LIT_WORD, "a", 0, 0},          {TYPE_WORD, "a", TYPE_LIT_WORD, "a", 2, 1},
        {TYPE_WORD, "a", TYPE_LIT_WORD, "a", 10, 0},         {TYPE_LIT_WORD, "a", TYPE_WORD, "A", 10, 1},
        {TYPE_LIT_WORD, "a", TYPE_WORD, "A", 11, 0},         {TYPE_SET_WORD, "a", TYPE_LIT_WORD, "a", 11, 1},
        {TYPE_GET_WORD, "a", TYPE_GET_WORD, "A", 11, 0},     {TYPE_WORD, "a", TYPE_WORD, "a", 9, 0},
        {TYPE_WORD, "a", TYPE_ISSUE, "a", 0, -2},            {TYPE_WORD, "apple", TYPE_WORD, "Banana", 3, -1},
        {TYPE_WORD, "apple", TYPE_WORD, "Banana", 8, 1},     {TYPE_WORD, "b", TYPE_REFINEMENT, "A", 5, 1},
    };
    // The table fixes what each operator ignores. For example, 0 takes word a and lit-word a as
    // equal while 2 tells them apart; 10 ignores the kind but not the case; 11 ignores case and
    // matches word with lit-word, but not set-word with lit-word. An issue gives -2 even with the
    // same spelling.
    for (const Case& c : cases) {
        Cell* a = global(c.n1, c.t1);
        Cell* b = global(c.n2, c.t2);
        EXPECT_EQ(sign(word::compare(a, b, c.op)), c.result) << c.n1 << " " << c.n2 << " op " << c.op;
    }
    // same? also asks for one binding.
    Cell* a = global("a");
    Cell* other = stack::push(a);
    // Only the context differs now; symbol and index are still those of a.
    other->w1 = 0;
    EXPECT_EQ(word::compare(a, other, 9), 1);
    const Cell number{TYPE_INTEGER, 0, 1, 0};
    EXPECT_EQ(word::compare(a, stack::push(&number), 0), -2);
}

TEST_F(WordKinds, IndexOfTheSlot) {
    struct Case {
        uint32_t type;
        uint32_t index;
        uint32_t result_type;
        uint32_t result;
    } cases[] = {{TYPE_WORD, 4, TYPE_INTEGER, 5}, {TYPE_GET_WORD, 0, TYPE_INTEGER, 1},
                 {TYPE_WORD, word::NO_INDEX, TYPE_NONE, 0}};
    // index_q takes no parameters: it reads the word at stack::arguments and writes the result
    // over it. The pointer is therefore saved here and put back after the loop.
    Cell* arguments = stack::arguments;
    for (const Case& c : cases) {
        Cell* w = global("x", c.type);
        // Slots count from 0 and the answer from 1, so 4 gives 5; NO_INDEX gives none.
        w->w3 = c.index;
        stack::arguments = w;  // the result slot
        datatype::actions[c.type].index_q();
        EXPECT_EQ(type_of(*w), c.result_type);
        if (c.result_type == TYPE_INTEGER) {
            EXPECT_EQ(w->w2, c.result);
        }
    }
    stack::arguments = arguments;
    EXPECT_EQ(datatype::actions[TYPE_REFINEMENT].index_q, nullptr);
}

TEST_F(WordKinds, EvaluationNeedsValues) {
    Cell* unset_word = global("nothing-here");
    EXPECT_EQ(error_of([&] { word::zem_get(unset_word); }), ErrorId::script_no_value);
    // The same unset word raises through zem_get, yet push_value hands back the unset value.
    EXPECT_EQ(type_of(*get_word::push_value(unset_word)), uint32_t(TYPE_UNSET));

    // A set-word and its value as a running call's arguments.
    auto assign = [&](const Cell& value) {
        // The frame must be pushed first, so that the set-word and the value after it become its
        // two arguments. The result lands in the first one, replacing the set-word. If set_checked
        // raises, pop_frame is skipped and error_of restores the stack top.
        return error_of([&] {
            Cell n = test::word(uint32_t(sym("set")));
            stack::push_native_frame(&n);
            Cell* target = global("target", TYPE_SET_WORD);
            stack::push(&value);
            const Cell* result = word::set_checked();
            EXPECT_EQ(result, stack::arguments);
            EXPECT_EQ(std::memcmp(result, &value, sizeof(Cell)), 0);
            (void)target;
            stack::pop_frame();
        });
    };
    EXPECT_EQ(assign(Cell{TYPE_UNSET, 0, 0, 0}), ErrorId::script_need_value);
    EXPECT_EQ(assign(Cell{TYPE_INTEGER, 0, 42, 0}), std::nullopt);
    Cell* target = global("target");
    // A second word cell of the same spelling reads 42, so the value went into the context's slot
    // and not into the pushed cell.
    EXPECT_EQ(word::zem_get(target)->w2, 42u);
}

TEST_F(WordKinds, GlobalWordsAreRecordedWhileBooting) {
    Cell* live = word::make_global("fresh");
    EXPECT_FALSE(in_root(live));
    // The spelling is new, so its word is the last one in the global context.
    EXPECT_EQ(live, context::words(context::global) + (context::word_count(context::global) - 1));
    runtime::booting = 1;
    // With booting set, the same call answers a record in the root block instead. The equal w3
    // below shows that it reuses the existing slot and adds no second one.
    Cell* recorded = word::make_global("fresh");
    runtime::booting = 0;
    EXPECT_TRUE(in_root(recorded));
    EXPECT_EQ(recorded->w3, live->w3);

    // Every well-known word is such a record, bound to the global context under its spelling.
#define CHECK_SYMBOL_WORD(name, symbol)                                           \
    EXPECT_TRUE(in_root(words::name) && type_of(*words::name) == TYPE_WORD &&     \
                words::name->w1 == context::global &&                             \
                int32_t(words::name->w2) == words::symbol) << #name;
// For entries listed with a spelling instead of a symbol constant, the symbol's text is compared.
#define CHECK_NAMED_WORD(name, spelling)                                          \
    EXPECT_TRUE(in_root(words::name) && type_of(*words::name) == TYPE_WORD &&     \
                words::name->w1 == context::global &&                             \
                symbol::utf8(int32_t(words::name->w2)) == spelling) << #name;
    // The list macro applies one of the two checks to each entry, so a word added to the list is
    // tested without a change here.
    ZEM_WELL_KNOWN_WORDS(CHECK_SYMBOL_WORD, CHECK_NAMED_WORD)
#undef CHECK_NAMED_WORD
#undef CHECK_SYMBOL_WORD
    EXPECT_EQ(symbol::utf8(int32_t(words::ref_part->w2)), "part");
    // Unlike the words checked above, this refinement has no context.
    EXPECT_EQ(words::ref_part->w1, 0u);
    EXPECT_EQ(type_of(*words::issue_ooo), uint32_t(TYPE_ISSUE));
    EXPECT_EQ(collector::roots.self_symbol, uint32_t(words::self));
}

}  // namespace
