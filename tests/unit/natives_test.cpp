// The function, word, evaluation and output natives, and the tracer, run from source text
// through the interpreter with the boot definitions loaded.
#include "evaluator/natives_function.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/error.hpp"
#include "datatypes/function.hpp"
#include "datatypes/object.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/typeset.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/boot_load.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/natives.hpp"
#include "evaluator/natives_table.hpp"
#include "evaluator/trace.hpp"
#include "evaluator/trace_hook.hpp"
#include "lexer_fixture.hpp"
#include "runtime/entry.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/ownership.hpp"
#include "runtime/platform/platform.hpp"
#include "runtime/print_hooks.hpp"
#include "runtime/sort.hpp"
#include "runtime/system_object.hpp"
#include "runtime/words.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// Brings up the interpreter for each test and evaluates source text in it. Printing and parsing
// are redirected to the two static strings, which are static because the hooks are plain functions
// without access to the fixture object.
class Natives : public Lexing {
protected:
    static inline std::string output;
    static inline std::string parse_seen;
    // Must be as long as natives::table, because std::copy does not check the room at its
    // destination.
    natives::Entry saved_table[natives::ROOM + 1];

    void SetUp() override {
        Lexing::SetUp();
        std::copy(std::begin(natives::table), std::end(natives::table), saved_table);
        object::init();
        error::init();
        ownership::init();
        actions::register_all();
        interpreter::init();
        callback::init();
        define_words();
        // Words made while booting are root cells, which the collector never moves.
        runtime::booting = 1;
        datatype::make_words();
        runtime::booting = 0;
        boot_load::load_definitions(boot_load::definition_texts());
        natives::init();
        system_object::init();
        print_hooks::init();
        // Swaps the standard printer for capture, so output lands in a string the tests can
        // compare.
        print_hooks::remove(print_hooks::print_string, nullptr);
        print_hooks::add(capture, nullptr);
        natives::parse_run = parse_stand_in;
        output.clear();
        parse_seen.clear();
    }

    // Undoes the changes to global state, which would otherwise reach whichever fixture runs next
    // in the same program. Tracing ends first, while the interpreter is still whole, and the base
    // fixture is torn down last.
    void TearDown() override {
        interpreter::trace_finish();
        natives::parse_run = nullptr;
        print_hooks::init();
        std::copy(std::begin(saved_table), std::end(saved_table), natives::table);
        sort::call_comparator = nullptr;
        object::call_function = nullptr;
        object::eval_body = nullptr;
        error::interpreter_near = nullptr;
        hashtable::actions_compare = nullptr;
        ownership::table = 0;
        error::catalog = error::standard = nullptr;
        Lexing::TearDown();
    }

    // The datatype words and constants the boot definitions need (the library defines them).
    static void define_words() {
        // Datatype words, the ones whose datatype is not registered here included.
        const std::pair<const char*, uint32_t> types[] = {
            {"vector!", TYPE_VECTOR}, {"image!", TYPE_IMAGE}, {"port!", TYPE_PORT},
            {"map!", TYPE_MAP}, {"bitset!", TYPE_BITSET}, {"money!", TYPE_MONEY},
            {"pair!", TYPE_PAIR}, {"tuple!", TYPE_TUPLE}, {"time!", TYPE_TIME},
            {"date!", TYPE_DATE}, {"percent!", TYPE_PERCENT}, {"point2D!", TYPE_POINT2D},
            {"point3D!", TYPE_POINT3D}, {"hash!", TYPE_HASH}, {"tag!", TYPE_TAG},
            {"email!", TYPE_EMAIL}, {"ref!", TYPE_REF}, {"event!", TYPE_EVENT},
            {"handle!", TYPE_HANDLE}, {"object!", TYPE_OBJECT}, {"error!", TYPE_ERROR},
            {"binary!", TYPE_BINARY}, {"file!", TYPE_FILE}, {"url!", TYPE_URL},
        };
        for (const auto& [name, id] : types) {
            const Cell dt{TYPE_DATATYPE, id, 0, 0};
            // The word's cell is left on the stack by global; setting the top back to it drops it
            // again, so the loop does not grow the stack.
            Cell* w = global(name);
            word::set(w, &dt);
            stack::top = w;
        }
        const std::pair<const char*, Cell> constants[] = {
            {"none", none_value}, {"true", Cell{TYPE_LOGIC, 1, 0, 0}}, {"false", Cell{TYPE_LOGIC, 0, 0, 0}},
        };
        for (const auto& [name, value] : constants) {
            Cell* w = global(name);
            word::set(w, &value);
            stack::top = w;
        }
    }

    static void capture(const Cell* value, int new_line) {
        // Forms a pushed copy and then drops it, so the printing code finds the stack as it was.
        Cell* v = stack::push(value);
        output += form(v) + (new_line ? "\n" : "");
        stack::top = v;
    }

    // Records the limit and answers whether the rules block is empty.
    static void parse_stand_in(Cell*, Cell* rules, int32_t compare, int32_t limit, Cell*) {
        // Gives text such as "2 -1": the comparison mode, then the limit.
        parse_seen = std::to_string(compare) + " " + std::to_string(limit);
        const bool empty = series::length_from_head(rules) == 0;
        *stack::arguments = Cell{TYPE_LOGIC, empty ? 1u : 0u, 0, 0};
        // The answer replaces the first argument and the top is set just above it, which leaves
        // the caller one result cell.
        stack::top = stack::arguments + 1;
    }

    // The code's last value molded, or the error it raised; the stacks come back as they were.
    static std::string run(const char* text) {
        // The slot for the loaded block comes first, so that the result lands right above it, at
        // base.
        Cell* code = stack::push(&none_value);
        Cell* base = stack::top;
        CallFrame* frames = stack::frames_top;
        std::string out;
        // An error comes back as text starting with "!", such as "!no-value never-set-anywhere",
        // and an empty string means none was raised.
        const std::string failure = caught([&] {
            lexer::transcode(code, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), {});
            interpreter::eval_block(code, false);
            // Evaluating a block has to leave exactly one value, however many expressions it
            // contains.
            EXPECT_EQ(stack::top, base + 1) << text;
            // Unset gets a spelling of its own, so a case can expect it by name.
            out = type_of(*base) == TYPE_UNSET ? "#unset" : mold(base);
        });
        if (!failure.empty()) out = failure;
        // Checked after errors too, so a raised error must have unwound its call frames.
        EXPECT_EQ(stack::frames_top, frames) << text;
        stack::top = code;
        return out;
    }

    struct Case {
        const char* code;
        const char* want;
    };
    static void check(std::initializer_list<Case> cases) {
        // Cases of one list run in order in the same interpreter, so a word set by one still has
        // its value in the next. A case that depends on a word's value sets it first.
        for (const Case& c : cases) EXPECT_EQ(run(c.code), c.want) << c.code;
    }
};

TEST_F(Natives, FunctionMakersAndTheirSpecs) {
    // The function maker gathers locals from set-words and from the words of foreach and repeat,
    // in order of appearance; y, set through a lit-word, is not gathered. Arguments and /extern
    // words are left out, and a set-word named local does not enter the list twice. The spec block
    // passed in stays unchanged, as the case with s shows.
    check({
        {"f: func [a b] [add a b] f 1 2", "3"},
        {"f: function [] [x: 1 foreach [k v] [] [] repeat i 3 [] set 'y 2] reflect :f 'spec",
         "[/local x k v i]"},
        {"f: function [/extern x] [x: 1] reflect :f 'spec", "[]"},
        {"f: function [a] [a: 1 local: 2] reflect :f 'spec", "[a /local]"},
        {"s: [a] f: function s [b: 1] s", "[a]"},
        {"f: function [a /extern 1] [] 0", "!bad-func-extern 1"},
        {"f: does [add 1 1] reduce [reflect :f 'spec f]", "[[] 2]"},
        {"f: has [a] [a: 5 a] reduce [reflect :f 'spec f]", "[[/local a] 5]"},
        {"f: func [a a] []", "!dup-vars a"},
    });
}

TEST_F(Natives, GetAndSet) {
    // A block of words takes values one by one, with none for those missing, while a single value
    // goes to every word. With /only the whole block goes to each word, and with /some a none is
    // skipped, so a keeps its 7.
    check({
        {"get 'never-set-anywhere", "!no-value never-set-anywhere"},
        {"get/any 'never-set-anywhere", "#unset"},
        {"set 'x ()", "!need-value x"},
        {"set/any 'x () get/any 'x", "#unset"},
        {"set [a b] [1] reduce [a b]", "[1 none]"},
        {"set [a b] 5 reduce [a b]", "[5 5]"},
        {"set/only [a b] [1 2] reduce [a b]", "[[1 2] [1 2]]"},
        {"a: 7 set/some [a b] reduce [none 3] reduce [a b]", "[7 3]"},
        {"set [a 1] [1 2]", "!invalid-arg 1"},
        {"set [a b] reduce [1 ()]", "!need-value b"},
        {"o: make object! [x: 1 y: 2] get o", "[1 2]"},
        {"o: make object! [x: 1 y: 2] set o [8 9] reduce [o/x o/y]", "[8 9]"},
        {"b: [1 [2 3]] set 'b/2/1 5 get 'b/2", "[5 3]"},
    });
}

TEST_F(Natives, SameNotAndType) {
    // Series are the same when they share both storage and position, so two equal literal blocks
    // are not, nor are b and next b. Scalars go by type and value. For not, just none and false
    // count as false; 0 and unset count as true.
    check({
        {"same? [1] [1]", "false"},
        {"b: [1 2] same? b b", "true"},
        {"b: [1 2] same? next b next b", "true"},
        {"b: [1 2] same? b next b", "false"},
        {"same? 1.0 1.0", "true"},
        {"same? \"a\" \"a\"", "false"},
        {"same? none none", "true"},
        {"same? 1 1.0", "false"},
        {"same? 'a 'a", "true"},
        {"not ()", "false"},
        {"not none", "true"},
        {"not false", "true"},
        {"not 0", "false"},
        {"type? 1", "integer!"},
        {"type? type?/word 1", "word!"},
        {"type? type? 1", "datatype!"},
        {"lesser? 1 2", "true"},
        {"greater? 2 1", "true"},
        {"lesser-or-equal? 2 2", "true"},
        {"greater-or-equal? 1 2", "false"},
        {"not-equal? 1 2", "true"},
        {"strict-equal? 1 1.0", "false"},
        {"equal? 1 1.0", "true"},
    });
}

TEST_F(Natives, ReduceAndCompose) {
    // With /into, the values are inserted at the given position. If that is the tail, the answer
    // starts at the new values, as in [1 2] with head [y 1 2]; otherwise it starts after them,
    // which gives [x] while b is [1 [2] x]. Compose splices a block result unless /only is given
    // and drops an unset one, and without /deep it keeps the nested block itself rather than a
    // copy.
    check({
        {"reduce [add 1 2 3]", "[3 3]"},
        {"reduce [\n 1 \n 2]", "[1 2]"},
        {"x: 5 reduce 'x", "5"},
        {"same? :append reduce :append", "true"},
        {"reduce 'add", "!no-arg add | value1"},
        {"b: [] r: reduce/into [1 [2]] b reduce [r b]", "[[1 [2]] [1 [2]]]"},
        {"b: [x] r: reduce/into [1 [2]] b reduce [r b]", "[[x] [1 [2] x]]"},
        {"b: [y] r: reduce/into [1 2] tail b reduce [r head r]", "[[1 2] [y 1 2]]"},
        {"compose [(add 1 2) x]", "[3 x]"},
        {"compose [()]", "[]"},
        {"compose [([])]", "[]"},
        {"compose [(())]", "[]"},
        {"compose/only [([a b])]", "[[a b]]"},
        {"compose [([a b]) c]", "[a b c]"},
        {"compose/deep [[(1)]]", "[[1]]"},
        {"compose [[(1)]]", "[[(1)]]"},
        {"b: [[(1)]] same? pick b 1 pick compose b 1", "true"},
        {"b: [z] r: compose/into [(1) ([2 3])] b reduce [r b]", "[[z] [1 2 3 z]]"},
    });
}

TEST_F(Natives, BindInAndApply) {
    // Binding works on the block passed in unless /copy is given, and a word the object lacks
    // keeps its old binding, so y still gives 3. Apply accepts refinements in the path or by name
    // among the arguments, whereas /all takes values by position, with the refinement's own flag
    // among them.
    check({
        {"o: make object! [x: 1] x: 10 b: [x] r: bind b o reduce [same? r b reduce b]",
         "[true [1]]"},
        {"o: make object! [x: 1] x: 10 b: [x] c: bind/copy b o reduce [same? c b reduce b reduce c]",
         "[false [10] [1]]"},
        {"o: make object! [x: 1] y: 3 w: bind 'y o get w", "3"},
        {"o: make object! [x: 1] get in o 'x", "1"},
        {"o: make object! [x: 1] in o 'y", "none"},
        {"o: make object! [x: 1] type? in o /x", "word!"},
        {"b: [] apply :append [b 1] b", "[1]"},
        {"b: [] apply 'append/only [b [1]] b", "[[1]]"},
        {"b: [] apply 'append [b [1] /only true] b", "[[1]]"},
        {"obj: 1 apply 'obj [1]", "!invalid-arg obj"},
        {"f: func [a /r b] [reduce [a r b]] apply/all :f [1 true 2]", "[1 true 2]"},
    });
}

TEST_F(Natives, StatsAndParseFront) {
    // A /part position has to lie in the input series itself, so another string is refused just
    // like a block.
    check({
        {"type? stats", "integer!"},
        {"length? stats/info", "5"},
        {"parse \"abc\" []", "true"},
        {"parse/part \"abc\" [] \"xy\"", "!invalid-refine-arg /part | xy"},
        {"parse/part \"abc\" [a] [a]", "!invalid-refine-arg /part | [a]"},
    });
    // The part limit is an absolute index; a count of 0 or less is an empty part wherever the
    // input starts, never "no limit".
    struct Part {
        const char* code;
        const char* seen;
    } parts[] = {
        {"parse \"abc\" []", "0 -1"},
        {"parse/case \"abc\" []", "2 -1"},
        {"parse/part \"abc\" [] 2", "0 2"},
        {"parse/part next \"abc\" [] 0", "0 1"},
        {"parse/part \"abc\" [] 0", "0 0"},
        {"parse/part next next \"abc\" [] -5", "0 2"},
        {"s: \"abcd\" parse/part s [] skip s 3", "0 3"},
    };
    // For example, next "abc" starts at index 1, so a count of 0 gives limit 1, and a count of -5
    // from index 2 is held at 2. Without /part the limit is -1, and /case changes the mode from 0
    // to 2.
    for (const Part& p : parts) {
        run(p.code);
        EXPECT_EQ(parse_seen, p.seen) << p.code;
    }
}

TEST_F(Natives, PrintAndPrinShareTheWorkBlock) {
    struct Out {
        const char* code;
        const char* text;
        bool last_lf;
    } cases[] = {
        {"print [add 1 1 \"a\"]", "2 a\n", true},
        {"prin [add 1 1 \"a\"]", "2 a", false},
        {"prin \"x\" print \"y\"", "xy\n", true},
        {"print [1 print [2 3] 4]", "2 3\n1  4\n", true},
        {"print 12", "12\n", true},
    };
    // In the nested case the inner print writes its line first. Its unset result still takes a
    // place in the outer line, which explains the two spaces between 1 and 4.
    for (const Out& c : cases) {
        output.clear();
        EXPECT_EQ(run(c.code), "#unset") << c.code;
        EXPECT_EQ(output, c.text) << c.code;
        EXPECT_EQ(natives::last_lf, c.last_lf) << c.code;
        // Nested calls share one block, so each must remove what it added; anything left over
        // would show up in a later print.
        EXPECT_EQ(series::length_from_start(natives::print_work_block), 0u) << c.code;
        EXPECT_EQ(natives::print_work_block->w1, 0u) << c.code;
    }
    // An error inside the block gives the work block back too.
    EXPECT_EQ(run("print [1 get 'never-set-anywhere]"), "!no-value never-set-anywhere");
    EXPECT_EQ(series::length_from_start(natives::print_work_block), 0u);
}

// --- Tracing --------------------------------------------------------------------------------------

// The spelling of to-hex's issue, which scripts cannot read until issue! forms itself.
TEST_F(Natives, ToHexSpellsItsIssue) {
    // The result has eight digits unless /size asks for fewer, in which case the lowest are kept:
    // 4096 is 1000 in hex, so three digits give 000. A size above eight still gives eight.
    const Case cases[] = {
        {"to-hex 255", "000000FF"}, {"to-hex -1", "FFFFFFFF"}, {"to-hex/size 255 2", "FF"},
        {"to-hex/size -1 12", "FFFFFFFF"}, {"to-hex/size 4096 3", "000"}, {"to-hex 0", "00000000"},
    };
    for (const Case& c : cases) {
        Cell* code = stack::push(&none_value);
        lexer::transcode(code, reinterpret_cast<const uint8_t*>(c.code), uint32_t(std::strlen(c.code)), {});
        interpreter::eval_block(code, false);
        const Cell issue = *(stack::top - 1);
        ASSERT_EQ(type_of(issue), TYPE_ISSUE) << c.code;
        // The issue's w2 is a symbol, so a string cell is laid over that symbol's text to read the
        // spelling.
        Cell* name = stack::push(&none_value);
        *name = Cell{TYPE_STRING, 0, symbol::get_string(int32_t(issue.w2)), 0};
        EXPECT_EQ(string::to_utf8(name), c.want) << c.code;
        stack::top = code;
    }
}

// A clock that moves one second on at every reading after the first: an answer that mixes two
// readings shows it, and at the instant used here the second reading is past midnight.
timespec ticking_now;
timespec ticking_clock() {
    const timespec t = ticking_now;
    ticking_now.tv_sec += 1;
    return t;
}

TEST_F(Natives, NowFromOneReadingOfTheClock) {
    const std::optional<std::string> saved_tz = platform::get_env("TZ");
    // In POSIX zone strings a positive offset lies west of UTC, so IST-5:30 is ahead of it:
    // 23:59:59 becomes 5:29:59 on the 18th, a Friday. NST+3:30 is behind, giving 20:29:59 on the
    // same day.
    struct Zone {
        const char* tz;
        std::initializer_list<Case> cases;
    } zones[] = {
        // 17-Dec-2026 23:59:59.25 UTC, a Thursday, day 351 of the year.
        {"UTC",
         {{"now", "[2026 12 17 23:59:59 0:00:00]"},
          {"now/utc", "[2026 12 17 23:59:59 0:00:00]"},
          {"now/precise", "[2026 12 17 23:59:59.25 0:00:00]"},
          {"now/time/precise", "23:59:59.25"},
          {"now/date", "[2026 12 17 none none]"},
          {"now/day", "17"},
          {"now/weekday", "4"},
          {"now/yearday", "351"},
          {"now/zone", "0:00:00"}}},
        // The local date is already the next day east of UTC.
        {"IST-5:30",
         {{"now", "[2026 12 18 5:29:59 5:30:00]"},
          {"now/time", "5:29:59"},
          {"now/date", "[2026 12 18 none none]"},
          {"now/zone", "5:30:00"},
          {"now/weekday", "5"},
          {"now/utc", "[2026 12 17 23:59:59 0:00:00]"},
          {"now/utc/day", "17"},
          {"now/year", "2026"},
          {"now/month", "12"}}},
        {"NST+3:30",
         {{"now", "[2026 12 17 20:29:59 -3:30:00]"}, {"now/zone", "-3:30:00"}, {"now/utc/zone", "0:00:00"}}},
    };
    for (const Zone& z : zones) {
        platform::set_env("TZ", z.tz);
        for (const Case& c : z.cases) {
            // Set again for each case, because the reading made by the case before has moved the
            // clock on.
            ticking_now = {1797551999, 250000000};
            platform::clock_source = ticking_clock;
            // Dates are shown by their fields: molding one needs the locale's month names.
            const std::string code = std::string("d: ") + c.code +
                                     " either equal? date! type? :d [reduce [d/year d/month d/day d/time d/zone]] [:d]";
            EXPECT_EQ(run(code.c_str()), c.want) << z.tz << " " << c.code;
            // The ticking clock stays in place only while the case's code runs.
            platform::clock_source = platform::system_clock;
        }
    }
    platform::set_env("TZ", saved_tz ? saved_tz->c_str() : nullptr);
    // Makes the C library take up the restored zone, so that later local times do not use the last
    // one tested.
    tzset();
}

TEST_F(Natives, NowRefusesTwoFieldRefinements) {
    // Two refinements that each select a field are refused. /utc may be combined with a field, and
    // /precise with /time, though not with /zone.
    check({
        {"now/year/month", "!bad-refines"},
        {"now/date/time", "!bad-refines"},
        {"now/precise/zone", "!bad-refines"},
        {"type? now/time/precise", "time!"},
        {"type? now/utc/year", "integer!"},
        {"type? now/utc/precise", "date!"},
    });
}

class Tracing : public Natives {
protected:
    // Runs the code under the tracer (defined by `tracer`), answers the code's result or error.
    std::string traced(const char* tracer, const char* code) {
        // The code that defines t runs before tracing starts, so it causes no events itself.
        run(tracer);
        Cell* t = stack::push(word::get(global("t")));
        EXPECT_TRUE(interpreter::trace_start(t));
        const std::string out = run(code);
        // Reached after an error as well, since run catches it and returns it as text.
        interpreter::trace_finish();
        stack::top = t;
        return out;
    }
};

TEST_F(Tracing, GoldenSequenceOfAnExpression) {
    run("ev: copy [] t: func [event code offset value ref frame] [append ev reduce [event offset]]");
    // Offsets are positions in the traced block: add is at 0, its arguments at 1 and 2, and 3 is
    // the end of the block. The call is reported at 3 because both arguments have been taken by
    // then. Init and end belong to no position and carry -1.
    EXPECT_EQ(run("do/trace [add 1 2] :t"), "3");
    EXPECT_EQ(run("ev"),
              "[init -1 enter 0 fetch 0 open 1 fetch 1 push 1 fetch 2 push 2 call 3 return 3 expr 3 "
              "exit 3 end -1]");
    EXPECT_FALSE(interpreter::tracing);
    // With no tracer installed nothing is reported.
    EXPECT_EQ(run("add 1 2 length? ev"), "26");
}

// Push reports the value taken: a set-word itself, a path's head value and selectors (offsets
// counted within the path), the path's result, lit-word and get-word arguments as they stand.
TEST_F(Tracing, PushReportsEachValueTaken) {
    run("b: [5 6] f: func ['w :g] [w]");
    EXPECT_EQ(traced("ev: copy [] t: func [event code offset value ref frame] [[push] append ev reduce [offset :value]]",
                     "x: b/2 f y z"),
              "y");
    // Reading the pairs: x: at 0, then within the path the block [5 6] at 0 and the selector 2 at
    // 1, then the path's result 6 at its own place 1. Next come y at 3 and z at 4, the arguments
    // of f, and last the y that w yields at offset 0 of f's body.
    EXPECT_EQ(run("ev"), "[0 x: 0 [5 6] 1 2 1 6 3 y 4 z 0 y]");
}

TEST_F(Tracing, MaskFromTheHeadOfTheTracerBody) {
    // A block at the head of the tracer's body names the events it wants to receive, here call and
    // return.
    EXPECT_EQ(traced("ev: copy [] t: func [event code offset value ref frame /local n] [[call return] n: type? :value append ev reduce [event :ref n]]",
                     "f: func [a] [negate a] f 1"),
              "-1");
    // At a call the value is the function being called, at a return its result. The events nest:
    // negate is called and returns between the call and the return of f.
    EXPECT_EQ(run("ev"), "[call func native! return func function! call f function! call negate action! "
                         "return negate integer! return f integer!]");
}

TEST_F(Tracing, AnErrorInTheTracerStopsTheTracedCode) {
    EXPECT_EQ(traced("t: func [event code offset value ref frame] [[call] never-set-anywhere]",
                     "y: 5 add 1 2 y: 6"),
              "!no-value never-set-anywhere");
    // The tracer fails at the call of add, after y was set to 5 and before y: 6 could run.
    EXPECT_EQ(run("y"), "5");
    // Errors of the traced code reach a tracer that asks for them.
    EXPECT_EQ(traced("ev: copy [] t: func [event code offset value ref frame] [[error] append ev event]",
                     "get 'never-set-anywhere"),
              "!no-value never-set-anywhere");
    EXPECT_EQ(run("ev"), "[error]");
    EXPECT_FALSE(interpreter::tracing);
}

// Library mode: functions built while the library's top level runs.
class LibraryMode : public Tracing {
protected:
    static void library(const char* code) {
        // Code evaluated while the flag is up builds library functions, so it must be down again
        // before the user's code runs. The check in between is an EXPECT, which does not leave the
        // function when it fails.
        function::building_library = true;
        // With position 0, rfind looks at the first character alone, which is "!" if the code
        // raised an error.
        EXPECT_EQ(run(code).rfind('!', 0), std::string::npos) << code;
        function::building_library = false;
    }

    // A routine answering, from the bottom up, "I" for each function frame marked as pushed by
    // the interpreter and "-" for each other.
    static void define_frame_marks() {
        int32_t index = routine::find("test-function-frames");
        // The routine is registered when its name is not found yet, so repeated calls reuse the
        // same entry.
        if (!index)
            index = routine::register_("test-function-frames", [] {
                std::string marks;
                // Going from the bottom up puts the innermost call last in the marks. Frames of
                // other kinds are passed over.
                for (const CallFrame* f = stack::frames_bottom; f < stack::frames_top; ++f)
                    if (frame_kind(f) == FRAME_FUNCTION) marks += f->header & FRAME_INTERP ? "I" : "-";
                stack::set_result(string::from_text(marks.data(), uint32_t(marks.size()), string::ENCODING_UTF8));
            });
        Cell* spec = load_block("");
        routine::build(spec, nullptr, index, -1, false);
        // Building leaves the routine on top of the stack, where it is read from before the top is
        // set back.
        set_global("frame-marks", stack::get_top());
        stack::top = spec;
    }
};

TEST_F(LibraryMode, ReportsNoTraceEventsFromInsideItsBodies) {
    library("lib-add: func [a] [add a 1] lib-run: func [b] [do b] lib-opt: func [a /x] [negate a]");
    run("ev: copy [] t: func [event code offset value ref frame] [append ev reduce [event offset]]");
    EXPECT_EQ(run("do/trace [lib-add 1] :t"), "2");
    // The call of lib-add and its return are reported, while the add inside its body leaves no
    // trace between them.
    EXPECT_EQ(run("ev"), "[init -1 enter 0 fetch 0 open 1 fetch 1 push 1 call 2 return 2 expr 2 exit 2 end -1]");
    // The user's block that library code runs is the user's, traced as such.
    EXPECT_EQ(run("clear ev do/trace [lib-run [7]] :t"), "7");
    // The second enter 0 to exit 1, between call 2 and return 2, belongs to the block [7].
    EXPECT_EQ(run("ev"), "[init -1 enter 0 fetch 0 open 1 fetch 1 push 1 call 2 enter 0 fetch 0 push 0 "
                         "expr 1 exit 1 return 2 expr 2 exit 2 end -1]");
    EXPECT_EQ(run("clear ev do/trace [lib-opt/x 1] :t"), "-1");
    // Calling through a path adds an enter 0 after the fetch and a push 0 after the return; negate
    // inside the body stays unreported.
    EXPECT_EQ(run("ev"), "[init -1 enter 0 fetch 0 enter 0 open 1 fetch 1 push 1 call 2 return 2 push 0 "
                         "expr 2 exit 2 end -1]");
    // An operator made from a library function is library code too.
    library("lib-sum: func [a b] [add a b] ++: make op! :lib-sum");
    EXPECT_EQ(run("clear ev do/trace [1 ++ 2] :t"), "3");
    // The left operand is pushed before the operator at 1 is fetched, and the call then opens at
    // 2, where the right operand stands.
    EXPECT_EQ(run("ev"), "[init -1 enter 0 fetch 0 push 0 fetch 1 open 2 fetch 2 push 2 call 3 return 3 "
                         "expr 3 exit 3 end -1]");
    // A trace that library code starts reaches the user's code it runs.
    library("lib-trace: func [b] [do/trace b :t]");
    EXPECT_EQ(run("clear ev lib-trace [8]"), "8");
    // After init the events start with the user's block [8]; the do/trace expression in the
    // library body is absent.
    EXPECT_EQ(run("ev"), "[init -1 enter 0 fetch 0 push 0 expr 1 exit 1 end -1]");
    // Functions that library code makes at run time are the caller's.
    library("lib-make: func [] [func [] [add 1 1]]");
    // The inner func runs after the flag has been lowered, so f is an ordinary function and its
    // prolog event is reported; find then answers a block rather than none.
    EXPECT_EQ(run("f: lib-make clear ev do/trace [f] :t type? find ev 'prolog"), "block!");
    EXPECT_FALSE(interpreter::tracing);
}

TEST_F(LibraryMode, KeepsTheNearPositionAtTheUsersExpression) {
    library("lib-fail: func [x] [x + 1] lib-run: func [b] [do b]");
    run("f: func [x] [x + 1]");
    const Case cases[] = {
        {"e: try [lib-fail \"a\"] e/near", "[lib-fail \"a\"]"},
        {"e: try [f \"a\"] e/near", "[+ 1]"},
        {"e: try [lib-run [1 + \"a\"]] e/near", "[+ \"a\"]"},
        {"e: try [lib-run [lib-fail \"a\"]] e/near", "[lib-fail \"a\"]"},
    };
    // The same failing body is reported in two ways: inside f the position is within the body, [+
    // 1], but for lib-fail it stays at the call the user wrote. When library code runs a user's
    // block, the position is inside that block.
    for (const Case& c : cases) EXPECT_EQ(run(c.code), c.want) << c.code;
}

TEST_F(LibraryMode, FramesAreNotMarkedAsTheInterpreters) {
    define_frame_marks();
    library("lib-lean: func [] [frame-marks] lib-slow: func [/x] [frame-marks] lib-run: func [b] [do b]");
    run("f: func [] [frame-marks]");
    const Case cases[] = {
        {"f", "\"I\""},
        {"lib-lean", "\"-\""},
        {"lib-slow", "\"-\""},
        {"lib-run [f]", "\"-I\""},
    };
    // One mark stands for each function frame alive when frame-marks runs. With lib-run [f] there
    // are two: the library frame below gives "-" and the user's f above it gives "I".
    for (const Case& c : cases) EXPECT_EQ(run(c.code), c.want) << c.code;
}

}  // namespace
