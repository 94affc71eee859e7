/*
 * Checks the action functions of logic!, none! and unset! against tables of cases. Functions that
 * take their operands as pointers are mostly called directly on local cells. Those that read the
 * stack, or may raise, run inside the fixture's call, which pushes the operands, catches an error
 * and hands the result slot or the error id to check. A function that returns its answer needs
 * set_last or logic::box to bring it into that slot.
 */
#include <cstring>
#include <functional>
#include <string>

#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/unset.hpp"
#include "scalar_fixture.hpp"

namespace zem::test {
namespace {

using ScalarTest = Scalars;

TEST_F(ScalarTest, FormAndMoldTexts) {
    // The three texts can all differ for one value: unset forms as nothing, molds as the bare
    // word, and molds with the all flag as a construct the scanner can load.
    struct Case {
        Cell value;
        const char* form;
        const char* mold;
        const char* mold_all;
    } cases[] = {
        {of_type(TYPE_UNSET), "", "unset", "#(unset)"},
        {of_type(TYPE_NONE), "none", "none", "#(none)"},
        {logic_cell(true), "true", "true", "#(true)"},
        {logic_cell(false), "false", "false", "#(false)"},
    };
    using Form = int32_t (*)(Cell*, Cell*, Cell*, int32_t);
    using Mold = int32_t (*)(Cell*, Cell*, bool, bool, bool, Cell*, int32_t, int32_t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mold);
        // The table holds just three types, so whatever is neither unset nor none is a logic
        // value.
        Form form = type_of(c.value) == TYPE_UNSET ? unset::form
                    : type_of(c.value) == TYPE_NONE ? none::form : logic::form;
        Mold mold = type_of(c.value) == TYPE_UNSET ? unset::mold
                    : type_of(c.value) == TYPE_NONE ? none::mold : logic::mold;
        Cell v = c.value;
        const std::pair<bool, const char*> runs[] = {{false, c.mold}, {true, c.mold_all}};
        Cell* f = text_buffer();
        // Both functions take a budget of characters and return what is left of it. With 100,
        // forming false leaves 95, and forming unset, which writes nothing, leaves 100.
        EXPECT_EQ(form(&v, f, nullptr, 100), 100 - int32_t(std::strlen(c.form)));
        EXPECT_EQ(string::to_utf8(f), c.form);
        for (auto [all, want] : runs) {
            // A new buffer for each run, so that the second text is not appended to the first.
            Cell* m = text_buffer();
            EXPECT_EQ(mold(&v, m, false, all, false, nullptr, 100, 0),
                      100 - int32_t(std::strlen(want)));
            EXPECT_EQ(string::to_utf8(m), want);
        }
    }
}

TEST_F(ScalarTest, MakeLogicLooksAtNumbersAndToDoesNot) {
    // The columns part on zero: make reads 0, 0.0 and -0.0 as false, while to reads them as true.
    // NaN is not equal to zero and so is true in both. None and false are false either way.
    struct Case {
        Cell spec;
        bool make;
        bool to;
    } cases[] = {
        {integer(0), false, true},
        {integer(-1), true, true},
        {flt(0.0), false, true},
        {flt(-0.0), false, true},
        {flt(NaN), true, true},
        {flt(0.01, TYPE_PERCENT), true, true},
        {of_type(TYPE_NONE), false, false},
        {of_type(TYPE_UNSET), true, true},
        {logic_cell(false), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.spec));
        // The prototypes are true and separate for each call, so a false answer has to come from
        // the spec and not from a prototype left as it was.
        Cell proto = logic_cell(true), spec = c.spec;
        EXPECT_EQ(logic::get(logic::make(&proto, &spec, TYPE_LOGIC)), c.make);
        Cell proto2 = logic_cell(true);
        EXPECT_EQ(logic::get(logic::to(&proto2, &spec, TYPE_LOGIC)), c.to);
    }
}

TEST_F(ScalarTest, CompareOrdersOnlyForSorting) {
    using Compare = int32_t (*)(Cell*, Cell*, int32_t);
    // Equality ops answer 0 for equal values, op 7 puts false before true, and op 3 is refused
    // with -2. Operands of different types get -2 even for op 0.
    struct Case {
        Compare compare;
        Cell a, b;
        int32_t op;
        int32_t want;  // sign, or -2
    } cases[] = {
        {logic::compare, logic_cell(true), logic_cell(true), 0, 0},
        {logic::compare, logic_cell(true), logic_cell(false), 1, 1},
        {logic::compare, logic_cell(false), logic_cell(true), 7, -1},
        {logic::compare, logic_cell(true), logic_cell(false), 3, -2},
        {logic::compare, logic_cell(true), integer(1), 0, -2},
        {none::compare, of_type(TYPE_NONE), of_type(TYPE_NONE), 9, 0},
        {none::compare, of_type(TYPE_NONE), of_type(TYPE_NONE), 2, 0},
        {none::compare, of_type(TYPE_NONE), of_type(TYPE_NONE), 3, -2},
        {none::compare, of_type(TYPE_NONE), of_type(TYPE_UNSET), 0, -2},
        {unset::compare, of_type(TYPE_UNSET), of_type(TYPE_UNSET), 12, 0},
        {unset::compare, of_type(TYPE_UNSET), of_type(TYPE_UNSET), 5, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << describe(c.a) << " " << describe(c.b) << " op " << c.op);
        Cell a = c.a, b = c.b;
        int32_t got = c.compare(&a, &b, c.op);
        // Reduces the answer to its sign, since the size of a difference is not part of the
        // contract. The test for -2 has to come first, or a refusal would turn into -1 and pass
        // for less than.
        EXPECT_EQ(got == -2 ? -2 : got < 0 ? -1 : got > 0 ? 1 : 0, c.want);
    }
}

TEST_F(ScalarTest, TruthTests) {
    // None and false are the two false values; integer 0 and unset count as true.
    struct Case {
        Cell value;
        bool truthy;
    } cases[] = {
        {of_type(TYPE_NONE), false}, {logic_cell(false), false}, {logic_cell(true), true},
        {integer(0), true},          {of_type(TYPE_UNSET), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.value));
        EXPECT_EQ(logic::true_q(&c.value, false, nullptr), c.truthy);
        // The answer is a C++ bool, and logic::box turns it into a cell in the result slot, where
        // call picks it up.
        check(call({c.value}, [&] { logic::box(logic::result_false_q()); }), logic_cell(!c.truthy));
        // The last value above the result slot decides; with nothing above, the slot itself.
        check(call({integer(1), c.value}, [&] { logic::box(logic::stack_top_true_q()); }),
              logic_cell(c.truthy));
        check(call({c.value}, [&] { logic::box(logic::stack_top_false_q()); }),
              logic_cell(!c.truthy));
        // The checked variant raises on unset instead of calling it true, so that value is left to
        // the last check of this test.
        if (type_of(c.value) != TYPE_UNSET)
            check(call({c.value}, [&] { logic::box(logic::result_true_checked_q()); }),
                  logic_cell(c.truthy));
    }
    // The 77 is a marker: finding it in the raised error's first argument proves that the report
    // cell was passed on.
    Cell unset = of_type(TYPE_UNSET), report = word(77);
    // No operands are needed, as true_q gets its cells by pointer. call is used here for its try
    // frame, which takes the error.
    check(call({}, [&] { logic::true_q(&unset, true, &report); }), ErrorId::script_no_value);
    EXPECT_EQ(runtime::raised.args[0].w2, 77u);
    check(call({unset}, [] { logic::result_true_checked_q(); }), ErrorId::script_no_return);
}

TEST_F(ScalarTest, LogicBitwise) {
    // Expect converts from a cell or an error id, which lets the failing case, an integer on the
    // right, sit in the same table as the results.
    struct Case {
        void (*slot)();
        bool a;
        Cell b;
        Expect want;
    } cases[] = {
        {logic::and_, true, logic_cell(false), logic_cell(false)},
        {logic::and_, true, logic_cell(true), logic_cell(true)},
        {logic::or_, false, logic_cell(true), logic_cell(true)},
        {logic::or_, false, logic_cell(false), logic_cell(false)},
        {logic::xor_, true, logic_cell(true), logic_cell(false)},
        {logic::xor_, true, logic_cell(false), logic_cell(true)},
        {logic::and_, true, integer(1), ErrorId::script_expect_arg},
    };
    for (const Case& c : cases) check(math(c.slot, logic_cell(c.a), c.b), c.want);
    Cell t = logic_cell(true);
    EXPECT_FALSE(logic::get(logic::complement(&t)));
}

TEST_F(ScalarTest, NoneReadsAsAnEmptySeries) {
    Cell n = of_type(TYPE_NONE);
    // The answer is -1 and not the 0 of an empty series, so callers must be ready for a negative
    // length.
    EXPECT_EQ(none::length_q(&n), -1);
    // clear and remove leave their answer in the slot themselves; take, find and select return a
    // cell that set_last has to store.
    const std::function<void()> actions[] = {
        [] { none::clear(stack::arguments); },
        [] { none::remove(stack::arguments, nullptr, nullptr); },
        [] { stack::set_last(none::take(stack::arguments, nullptr, false, false)); },
        [] {
            stack::set_last(none::find(stack::arguments, stack::arguments + 1, nullptr, false,
                                       false, false, false, nullptr, nullptr, false, false, false,
                                       false));
        },
        [] {
            stack::set_last(none::select(stack::arguments, stack::arguments + 1, nullptr, false,
                                         false, false, false, nullptr, nullptr, false, false));
        },
    };
    // The first operand is integer 5 rather than none: an action that did nothing would leave the
    // 5 in the result slot and fail the check.
    for (const auto& action : actions) check(call({integer(5), integer(1)}, action), n);
    // make and to push a fresh value whatever the spec.
    check(call({integer(5)}, [] { stack::set_last(none::make(nullptr, nullptr, TYPE_NONE)); }), n);
    // The null prototype and spec would crash if they were read, so passing them shows that the
    // type id alone decides.
    check(call({integer(5)}, [] { stack::set_last(unset::make(nullptr, nullptr, TYPE_UNSET)); }),
          of_type(TYPE_UNSET));
}

}  // namespace
}  // namespace zem::test
