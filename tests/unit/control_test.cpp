// The control natives run by the interpreter: code is loaded from text, the natives come from the
// boot definitions, and a few small natives of the test's own stand in for the library.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/object.hpp"
#include "datatypes/typeset.hpp"
#include "evaluator/boot_load.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/natives_control.hpp"
#include "evaluator/natives_table.hpp"
#include "eval_fixture.hpp"
#include "runtime/sort.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// Fixture that runs short programs through the interpreter. SetUp fills the global words the boot
// texts and the programs rely on, run turns one program into a printable outcome, and check
// compares that outcome, and whatever the program emitted, with a table of expected strings.
class Control : public Evaluating {
protected:
    void SetUp() override {
        Evaluating::SetUp();
        lexer::transcode_init();
        // What the library defines before any of this runs. The natives' definitions resolve
        // their type words when loaded: every datatype name and predefined typeset.
        for (uint32_t t = 1; t < TYPE_TOTAL; t++) {
            // The datatype value carries its type number in word 1. The loop starts at 1, so type
            // 0 gets no global word.
            const Cell type{TYPE_DATATYPE, t, 0, 0};
            set_global(TYPE_NAMES[t], &type);
        }
        boot_load::load(boot_load::zem_boot_typesets, uint32_t(std::strlen(boot_load::zem_boot_typesets)));
        typeset_of("any-type!", [](uint32_t) { return true; });
        typeset_of("series!", [](uint32_t t) { return series::is_series(t); });
        // Where one of these types is not registered, its word is set to a typeset holding only
        // that type number, so specs that name it still resolve.
        for (uint32_t t : {TYPE_MAP, TYPE_HASH, TYPE_IMAGE, TYPE_VECTOR, TYPE_FILE, TYPE_URL})
            if (!datatype::registered(t)) typeset_of(type_name(t), [t](uint32_t u) { return u == t; });
        set_global("none", &none_value);
        set_global("true", &true_value);
        set_global("false", &false_value);
        boot_load::load(boot_load::zem_boot_natives, uint32_t(std::strlen(boot_load::zem_boot_natives)));
        natives::init_control();
        // The trailing true marks an operator written between its operands, as in x + 1; the
        // natives without it are called in front of their arguments.
        native(109, "+", "a [integer!] b [integer!]", add, true);
        native(110, "=", "a b", equal, true);
        native(111, "<", "a [integer!] b [integer!]", less, true);
        native(112, "even?", "a [integer!]", even);
        native(113, "emit", "v [any-type!]", emit);
        native(114, "fail", "", fail_);
        native(115, "id-of", "e", id_of);
        native(116, "next", "s [block!]", next);
        native(117, "head", "s [block!]", head);
        native(118, "finish-try", "e", finish_try);
    }

    static const char* type_name(uint32_t t) {
        switch (t) {
            case TYPE_MAP: return "map!";
            case TYPE_HASH: return "hash!";
            case TYPE_IMAGE: return "image!";
            case TYPE_VECTOR: return "vector!";
            case TYPE_FILE: return "file!";
            default: return "url!";
        }
    }

    // Builds the typeset in a temporary stack cell, asks the predicate about type numbers 1 to 63
    // and binds the result to a global word. Putting the top back to ts drops the cell, so each
    // call leaves the stack as it was.
    template <class F>
    static void typeset_of(const char* name, F&& member) {
        Cell* ts = stack::push(&none_value);
        *ts = Cell{TYPE_TYPESET, 0, 0, 0};
        for (uint32_t t = 1; t < 64; t++)
            if (member(t)) typeset::set_bit(ts, t);
        set_global(name, ts);
        stack::top = ts;
    }


    // Spec and body stay on the stack while the function is built from them; build leaves its
    // value on top, where set_global picks it up. Setting the top to s then drops all of it at
    // once. The tests need real functions because return and exit are errors outside one.
    static void function(const char* name, const char* spec_text, const char* body_text) {
        Cell* s = load_block(spec_text);
        Cell* b = load_block(body_text);
        function::build(s, b, 0, 0, 0, function::validate(s));
        set_global(name, stack::get_top());
        stack::top = s;
    }

    // The code's value molded, or the error it raised; the stacks must come back as they were.
    static std::string run(const char* text) {
        // The first cell receives the loaded code. base is the cell after it, where evaluation
        // must leave exactly one value.
        Cell* code = stack::push(&none_value);
        Cell* base = stack::top;
        CallFrame* frames = stack::frames_top;
        std::string out;
        // Loading happens inside the guarded part too, so an error raised by the lexer also
        // becomes the program's outcome.
        const std::string failure = caught([&] {
            lexer::transcode(code, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), {});
            interpreter::eval_block(code, false);
            EXPECT_EQ(runtime::thrown, 0u) << text;
            EXPECT_EQ(stack::top, base + 1) << text;
            out = type_of(*base) == TYPE_UNSET ? "#unset" : mold(base);
        });
        if (!failure.empty()) out = failure;
        // An error skips the checks inside the lambda, so the thrown state is cleared and the
        // stack cut back out here on both paths; otherwise one failing program would disturb the
        // next. The frame check also holds after an error.
        runtime::thrown = 0;
        EXPECT_EQ(stack::frames_top, frames) << text;
        stack::top = code;
        return out;
    }

    // Joins the emitted values with spaces and empties the log, so each program is compared with
    // its own output only.
    static std::string logged() {
        std::string s;
        for (const std::string& e : log) s += (s.empty() ? "" : " ") + e;
        log.clear();
        return s;
    }

    static Cell* arg(int32_t n) { return stack::arguments + n; }
    // A native's answer takes the place of its first argument, and setting the top just above it
    // drops the remaining ones.
    static void result(const Cell& v) {
        *stack::arguments = v;
        stack::top = stack::arguments + 1;
    }
    static void add(bool, const int32_t*) {
        result(Cell{TYPE_INTEGER, 0, uint32_t(integer::get(arg(0)) + integer::get(arg(1))), 0});
    }
    static void equal(bool, const int32_t*) {
        // Compares raw cells: integers match by value, but blocks only when they are the same
        // series at the same position, whatever their contents. 1 and 1.0 differ by type.
        const bool same = type_of(*arg(0)) == type_of(*arg(1)) && arg(0)->w1 == arg(1)->w1 &&
                          arg(0)->w2 == arg(1)->w2;
        result(same ? true_value : false_value);
    }
    static void less(bool, const int32_t*) {
        result(integer::get(arg(0)) < integer::get(arg(1)) ? true_value : false_value);
    }
    static void even(bool, const int32_t*) {
        result(integer::get(arg(0)) % 2 == 0 ? true_value : false_value);
    }
    static void emit(bool, const int32_t*) {
        log.push_back(type_of(*arg(0)) == TYPE_UNSET ? "#unset" : mold(arg(0)));
        // emit answers unset, so a program that ends in emit gives #unset, not the value it
        // logged.
        result(unset_value);
    }
    static void next(bool, const int32_t*) {
        // Word 1 of a block value is its position, counted from 0. next adds one to it and head
        // clears it, both in the argument's own cell, which then serves as the result.
        arg(0)->w1++;
        stack::top = stack::arguments + 1;
    }
    static void head(bool, const int32_t*) {
        arg(0)->w1 = 0;
        stack::top = stack::arguments + 1;
    }
    // The end of a compiled try, its error on top.
    static void finish_try(bool, const int32_t*) {
        // The error is pushed again so that try_finish finds it on top. The try cases below show
        // both endings: a zero-divide error comes back as a value, while the error of an uncaught
        // throw is raised again.
        stack::push(arg(0));
        natives::try_finish(false);
    }
    static void fail_(bool, const int32_t*) { fire(ErrorId::math_zero_divide); }
    // Answers a word naming the error's id, which lets a program show an error it caught as a
    // plain value; an error that escapes shows with a leading ! instead.
    static void id_of(bool, const int32_t*) {
        ASSERT_EQ(type_of(*arg(0)), TYPE_ERROR);
        word::make_result(symbol::make(error_name(error_fields::id_of(arg(0))).c_str()));
    }

    // result is the molded value, #unset, or an error text starting with !. log is the emitted
    // values joined by spaces, empty when nothing was emitted.
    struct Case {
        const char* code;
        const char* result;
        const char* log;
    };
    // The table runs on after a mismatch, and the log is emptied for every case. Global words do
    // carry over between cases, so a program first sets the variables it depends on.
    static void check(std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(run(c.code), c.result) << c.code;
            EXPECT_EQ(logged(), c.log) << c.code;
        }
    }
};

// Unset counts as true for if but is an error as the condition of either. Zero is true as well.
// The emit calls inside any and all prove that evaluation stops at the deciding value.
TEST_F(Control, ConditionalsTestTruthCheckedOnlyWhereTheyMust) {
    check({
        {"if none [1]", "none", ""},
        {"if () [1]", "1", ""},
        {"if 0 [emit 1 2]", "2", "1"},
        {"unless false [1]", "1", ""},
        {"unless 1 [1]", "none", ""},
        {"either false [1] [2]", "2", ""},
        {"either () [1] [2]", "!no-return", ""},
        {"any []", "none", ""},
        {"all []", "none", ""},
        {"all [1 2 3]", "3", ""},
        {"all [1 none emit 3]", "none", ""},
        {"any [none false 3 emit 4]", "3", ""},
        {"any [none false]", "none", ""},
        {"any [emit 1]", "#unset", "1"},
    });
}

// A loop that makes no pass gives none, and one left by break gives unset. break/return supplies
// the value except in while, which drops it. repeat keeps its count apart from the word: setting i
// to 10 in the body still gives two passes for a count of 2.
TEST_F(Control, LoopResultsWithAndWithoutBreak) {
    // The return has to leave both the while and the loop around it, so f gives 9 and its final 1
    // is never reached.
    function("f", "", "loop 3 [while [true] [return 9]] 1");
    function("g", "", "foreach x [1 2 3] [if x = 2 [exit]] 1");
    check({
        {"while [true] [break]", "#unset", ""},
        {"while [true] [break/return 5]", "#unset", ""},
        {"x: 0 while [x < 3] [x: x + 1]", "#unset", ""},
        {"x: 0 while [x < 3] [x: x + 1 if x = 2 [continue] emit x] x", "3", "1 3"},
        {"while [break] [1]", "!while-cond", ""},
        {"loop 2 [while [continue] [1]]", "!while-cond", ""},
        {"while [()] [1]", "!no-return", ""},
        {"loop 3 [break/return 5]", "5", ""},
        {"loop 3 [break]", "#unset", ""},
        {"n: 0 loop 3 [n: n + 1]", "3", ""},
        {"loop 0 [emit 1]", "none", ""},
        {"loop -1 [emit 1]", "none", ""},
        {"n: 0 loop 2.9 [n: n + 1]", "2", ""},
        {"loop 1e20 [1]", "!out-of-range 1.0e20", ""},
        {"loop 2 [continue]", "#unset", ""},
        {"loop 2 [loop 3 [break] emit 1]", "#unset", "1 1"},
        {"repeat i 3 [emit i i]", "3", "1 2 3"},
        {"repeat i 2 [i: 10 emit i] i", "10", "10 10"},
        {"i: 7 repeat i 0 [emit i]", "none", ""},
        {"i: 7 repeat i 0 [emit i] i", "7", ""},
        {"repeat i 3 [if i = 2 [break/return i]]", "2", ""},
        {"n: 0 until [n: n + 1 n = 3]", "true", ""},
        {"n: 0 until [n: n + 1 if n < 3 [continue] true] n", "3", ""},
        {"until [break/return 4]", "4", ""},
        {"until [()]", "!no-return", ""},
        {"forever [break/return 7]", "7", ""},
        {"f", "9", ""},
        {"g", "#unset", ""},
        {"break", "!break", ""},
        {"continue", "!continue", ""},
        {"loop 2 [exit]", "!return", ""},
        {"return 1", "!return", ""},
    });
}

// A short last group is filled with none: [a b] over [1 2 3] ends with a = 3, b = none. forall
// puts its word back at the start, unless break leaves it where it stood. remove-each keeps the
// element on which break or continue happens: with break at 2, only the 1 goes and [2 3] remains.
TEST_F(Control, SeriesLoops) {
    check({
        {"foreach [a b] [1 2 3] [emit a emit b]", "#unset", "1 2 3 none"},
        {"foreach w [] [emit w]", "#unset", ""},
        {"foreach x [1 2] [x]", "2", ""},
        {"foreach [a: b] [1 2] [emit a]", "#unset", "1"},
        {"foreach [a b] [1 2 3 4] [if a = 3 [break/return b]]", "4", ""},
        {"foreach x [1 2 3] [if x = 2 [continue] emit x]", "#unset", "1 3"},
        {"foreach c \"ab\" [emit c]", "#unset", "#\"a\" #\"b\""},
        {"foreach [a b] \"abc\" [emit b]", "#unset", "#\"b\" none"},
        {"b: next [1 2 3] foreach x b [x] b", "[2 3]", ""},
        {"foreach [] [1] [1]", "!invalid-arg []", ""},
        {"foreach [a 1] [1] [1]", "!invalid-arg 1", ""},
        {"s: [1 2 3] forall s [emit s] s", "[1 2 3]", "[1 2 3] [2 3] [3]"},
        {"s: [1 2 3] n: 0 forall s [n: n + 1 if n = 2 [break]] s", "[2 3]", ""},
        {"s: [1 2] forall s [s: [9]]", "!bad-loop-series [9]", ""},
        {"n: 1 forall n [1]", "!expect-arg forall | integer! | 'word", ""},
        {"remove-each x [1 2 3 4] [even? x]", "[1 3]", ""},
        {"remove-each [a b] [1 2 3 4 5] [a = 3]", "[1 2 5]", ""},
        {"remove-each [a b] [1 2 3] [b = none]", "[1 2]", ""},
        {"b: next [1 2 3 4] remove-each x b [even? x] head b", "[1 3]", ""},
        {"remove-each x [1 2 3] [if x = 2 [break] true]", "[2 3]", ""},
        {"remove-each x [1 2 3] [if x = 2 [continue] true]", "[2]", ""},
        {"remove-each c \"abcb\" [c = #\"b\"]", "\"ac\"", ""},
        {"remove-each [a 1] \"ab\" [true]", "!invalid-arg 1", ""},
    });
}

// A matching switch value runs the next block, passing over other values: 2 in [1 [10] 2 3 [20]]
// gives 20. A match with no block after it falls to the default. With case/all the last condition
// decides the result, so a false one at the end gives none even though an earlier body ran.
TEST_F(Control, SwitchAndCase) {
    check({
        {"switch 2 [1 [10] 2 3 [20]]", "20", ""},
        {"switch 9 [1 [10]]", "none", ""},
        {"switch/default 9 [1 [10]] [30]", "30", ""},
        {"switch/default 1 [1 2] [30]", "30", ""},
        {"switch 1.0 [1 [10]]", "none", ""},
        {"switch \"A\" [\"a\" [10]]", "10", ""},
        {"switch [1] [[1] [10]]", "none", ""},
        {"case [false [1]]", "none", ""},
        {"case []", "none", ""},
        {"case [false [1] true [2] true [3]]", "2", ""},
        {"case [true 5]", "5", ""},
        {"case/all [true [emit 1] false [emit 2] true [emit 3 4]]", "4", "1 3"},
        {"case/all [true [1] false [2]]", "none", ""},
        {"case [false]", "!need-value case", ""},
        {"case [() [1]]", "!no-return", ""},
    });
}

TEST_F(Control, DoEvaluatesByType) {
    // The block that opens the body picks the events the tracer receives, so only throw and catch
    // reach emit.
    function("tr", "event code offset value ref frame", "[throw catch] emit event");
    // The return inside the traced code must leave h itself, so 5 comes back and the 6 is never
    // reached.
    function("h", "", "do/trace [return 5] :tr 6");
    check({
        {"h", "5", ""},
        {"do/trace [catch [throw 1]] :tr", "1", "throw catch"},
        {"do \"1 + 2\"", "3", ""},
        {"do [1 2]", "2", ""},
        {"do []", "#unset", ""},
        {"do/next [1 + 2 3] 'p", "3", ""},
        {"do/next [1 + 2 3] 'p p", "[3]", ""},
        {"do/next [] 'p p", "[]", ""},
        {"do 5", "5", ""},
        {"do :emit", "make native! [[v [any-type!]]]", ""},
        {"do try [fail]", "!zero-divide", ""},
        {"loop 3 [do [break/return 6]]", "6", ""},
    });
}

// Plain try turns errors and throws into error values but lets break and return pass; try/all
// stops break too. An unnamed catch takes named throws as well, while catch/name ignores unnamed
// ones and names that do not match, leaving them to an outer catch.
TEST_F(Control, TryAndCatchStopExactlyWhatTheyOwn) {
    function("f", "", "try [return 3] 4");
    function("g", "", "catch [return 3] 4");
    check({
        {"id-of try [fail]", "zero-divide", ""},
        {"try [1 2]", "2", ""},
        {"id-of try [throw 1]", "throw", ""},
        {"id-of finish-try try [fail]", "zero-divide", ""},
        {"finish-try try [throw 1]", "!throw 1", ""},
        {"id-of try/all [break]", "break", ""},
        {"loop 2 [try [break] emit 1]", "#unset", ""},
        {"loop 2 [id-of try/all [break]]", "break", ""},
        {"f", "3", ""},
        {"g", "3", ""},
        {"catch [throw 1]", "1", ""},
        {"catch [emit 1 throw 2 emit 3]", "2", "1"},
        {"catch [1]", "1", ""},
        {"catch [loop 3 [throw 4]]", "4", ""},
        {"loop 2 [emit 1 catch [break]]", "#unset", "1"},
        {"catch/name [throw/name 1 'a] 'a", "1", ""},
        {"catch/name [throw/name 1 'A] [b a]", "1", ""},
        {"catch [catch/name [throw/name 1 'a] 'b emit 2]", "1", ""},
        {"catch/name [catch/name [throw/name 1 'a] 'b emit 2] 'a", "1", ""},
        {"catch [catch/name [throw 1] 'a emit 2]", "1", ""},
        {"catch/name [throw 1] 'a", "!throw 1", ""},
        {"catch/name [throw/name 1 'a] [b 1]", "!invalid-refine-arg name | [b 1]", ""},
        {"throw 1", "!throw 1", ""},
    });
}

// Fractions are cut toward zero, so -2.9 becomes -2. INT32_MAX is the largest count accepted here.
// NaN needs its own case because it compares false with any bound, so a check for too large or too
// small alone would miss it.
TEST_F(Control, LoopCountsConvertFloatsSafely) {
    struct Case {
        double d;
        int32_t n;  // INT32_MIN: out-of-range
    } cases[] = {
        {2.9, 2}, {-2.9, -2}, {2147483647.0, INT32_MAX}, {1e20, INT32_MIN},
        {-1e20, INT32_MIN}, {std::numeric_limits<double>::quiet_NaN(), INT32_MIN},
    };
    for (const Case& c : cases) {
        // loop_count converts the cell in place: the float pushed here must be an integer
        // afterwards.
        Cell* count = float_::push(c.d);
        const std::string failure = caught([&] { natives::loop_count(count); });
        if (c.n == INT32_MIN) {
            // The first 13 characters are exactly the error's name; the offending value that
            // follows differs by case.
            EXPECT_EQ(failure.substr(0, 13), "!out-of-range") << c.d;
        } else {
            EXPECT_EQ(failure, "") << c.d;
            EXPECT_EQ(type_of(*count), TYPE_INTEGER);
            EXPECT_EQ(integer::get(count), c.n) << c.d;
        }
        // Drops the count and anything an error left above it before the next case.
        stack::top = count;
    }
}

}  // namespace
