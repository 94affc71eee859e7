/*
 * Runs small pieces of source through the evaluator and compares the molded value, or the error
 * text, with what is expected. The fixture installs its own natives and builds functions from
 * text; a run then loads the code, evaluates it and checks that the stacks come back as they were.
 * Calls to emit add to a shared log, which shows the order of evaluation and the arguments a
 * function received. Reading the log also empties it, so a test that uses it must read it after
 * each case. Some tests call the evaluator, the object maker or the function builder directly
 * where source text cannot express the setup.
 */
#include "evaluator/interpreter.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "datatypes/error.hpp"
#include "datatypes/object.hpp"
#include "datatypes/routine.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/natives_table.hpp"
#include "eval_fixture.hpp"
#include "runtime/ownership.hpp"
#include "runtime/sort.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// Natives written for these tests, in spare slots of the natives table.
enum : int32_t {
    // The numbers run on from 97, so N_RETURN is 107; a new entry in the middle shifts all those
    // after it.
    N_WHERE = 97, N_BREAK, N_ADD, N_MUL, N_NEG, N_EMIT, N_REFS, N_SHORTEN, N_VIA_CALLBACK, N_LOOP,
    N_RETURN,
};

// The natives below share one convention: they read their arguments from stack::arguments upward,
// write the result over the first one and set the stack top just above it. A native that throws
// sets runtime::thrown instead.
class Interpreter : public Evaluating {
protected:
    void SetUp() override {
        // The base class sets up first, because the calls below need its environment. The final
        // true makes + and * infix; the other natives are prefix calls.
        Evaluating::SetUp();
        native(N_ADD, "+", "a [integer!] b [integer!]", add, true);
        native(N_MUL, "*", "a [integer!] b [integer!]", mul, true);
        native(N_NEG, "negate", "a [integer!]", neg);
        native(N_EMIT, "emit", "v [unset! none! logic! integer! word! block! string!]", emit);
        native(N_REFS, "nat", "a return: [integer!] /x b /y c", refs);
        native(N_SHORTEN, "shorten", "b [block!]", shorten);
        native(N_VIA_CALLBACK, "via-callback", "f", via_callback);
        native(N_LOOP, "loop-once", "body [block!]", loop_once);
        native(N_RETURN, "ret", "v", ret);
        native(N_BREAK, "brk", "", brk);
        native(N_WHERE, "where-am-i", "", where);
    }


    // Unchecked specs may hold what the checker refuses (return: before a refinement).
    static void function(const char* name, const char* spec_text, const char* body_text,
                         bool checked = true) {
        Cell* s = load_block(spec_text);
        Cell* b = load_block(body_text);
        // The spec, the body and the finished function lie on the stack in that order. The
        // function has to be bound to its name before the top goes back to the spec, which drops
        // all three.
        function::build(s, b, 0, 0, 0, checked ? function::validate(s) : 0);
        set_global(name, stack::get_top());
        stack::top = s;
    }

    static void set_int(const char* name, int32_t v) {
        const Cell c{TYPE_INTEGER, 0, uint32_t(v), 0};
        set_global(name, &c);
    }

    // The code's value molded, or the error it raised; the stacks must come back as they were.
    // `issue` makes the first value an issue! (the loader here has none).
    static std::string run(const char* text, bool issue = false) {
        // The none cell is a placeholder that transcode replaces with the loaded block. The cell
        // above it, at base, is where the value of the evaluation must appear.
        Cell* code = stack::push(&none_value);
        Cell* base = stack::top;
        CallFrame* frames = stack::frames_top;
        std::string out;
        const std::string failure = caught([&] {
            lexer::transcode(code, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), {});
            // The type is changed after loading and before evaluation, so the evaluator meets an
            // issue! where the loader produced a word.
            if (issue) cell::set_type(cells_of(code), TYPE_ISSUE);
            interpreter::eval_block(code, false);
            // Exactly one value may be left, even for empty code, which leaves an unset.
            EXPECT_EQ(stack::top, base + 1) << text;
            out = type_of(*base) == TYPE_UNSET ? "#unset" : mold(base);
        });
        if (!failure.empty()) out = failure;
        // These two checks run after a raised error as well, so an error must also unwind the call
        // frames and clear the current code position.
        EXPECT_EQ(stack::frames_top, frames) << text;
        EXPECT_EQ(type_of(*interpreter::near), TYPE_UNSET) << text;
        stack::top = code;
        return out;
    }

    // Joins the entries with spaces and clears the log, so that nothing from one case shows up in
    // the next.
    static std::string logged() {
        std::string s;
        for (const std::string& e : log) s += (s.empty() ? "" : " ") + e;
        log.clear();
        return s;
    }

    static Cell* arg(int32_t n) { return stack::arguments + n; }
    // The result overwrites argument 0, so callers compute it first; add and mul read both
    // arguments before this runs.
    static void result_int(int32_t v) {
        *stack::arguments = Cell{TYPE_INTEGER, 0, uint32_t(v), 0};
        stack::top = stack::arguments + 1;
    }
    static void result_unset() {
        *stack::arguments = unset_value;
        stack::top = stack::arguments + 1;
    }

    static void add(bool, const int32_t*) { result_int(integer::get(arg(0)) + integer::get(arg(1))); }
    static void mul(bool, const int32_t*) { result_int(integer::get(arg(0)) * integer::get(arg(1))); }
    static void neg(bool, const int32_t*) { result_int(-integer::get(arg(0))); }
    // Logs before it returns, since result_unset replaces the argument. Because emit gives back an
    // unset, "b: emit 1" logs 1 and then fails for want of a value.
    static void emit(bool, const int32_t*) {
        log.push_back(type_of(*arg(0)) == TYPE_UNSET ? "#unset" : mold(arg(0)));
        result_unset();
    }
    // Logs each refinement's integer and the value it points at.
    static void refs(bool, const int32_t* r) {
        // Each entry is the offset of a refinement's argument from stack::arguments, or -1 when
        // the refinement is not used. Entries follow the spec and offsets follow the call: nat/y/x
        // 1 3 2 logs 2:2 for x and 1:3 for y.
        for (int i = 0; i < 2; i++)
            log.push_back(std::to_string(r[i]) + (r[i] < 0 ? "" : ":" + mold(arg(r[i]))));
        result_unset();
    }
    // Empties the block and answers 2, so that a path can use the call as an index while its own
    // data disappears.
    static void shorten(bool, const int32_t*) {
        block::cut_at(arg(0), 0);
        result_int(2);
    }
    static void via_callback(bool, const int32_t*) {
        Cell* one = integer::push(1);
        Cell* two = integer::push(2);
        // The answer is copied into a local first, because it is then written over argument 0,
        // which held the function.
        const Cell r = sort::call_comparator(arg(0), one, two);
        *stack::arguments = r;
        stack::top = stack::arguments + 1;
    }
    // A loop that runs its body once and stops a break.
    static void loop_once(bool, const int32_t*) {
        Cell* body = stack::arguments;
        // The loop frame gives a break something to unwind to; without it, one thrown from the
        // body would have no loop to stop at.
        stack::push_loop_frame(words::_body_tag);
        interpreter::eval_block(body, true);
        // Only a break ends here. Another pending throw, such as a return, is left set and goes on
        // to the caller.
        if (interpreter::pending() == THROW_BREAK)
            runtime::thrown = 0;
        else if (interpreter::pending())
            return;
        stack::pop_frame_return();
        stack::top = stack::arguments + 1;
    }
    // ret and brk do not jump. They record a throw, and the evaluator stops running code while it
    // is pending.
    static void ret(bool, const int32_t*) { runtime::thrown = stack::unwind_return(true, false); }
    static void brk(bool, const int32_t*) { runtime::thrown = stack::unwind_break(false, false); }
    // Logs the position of the call in its block, counted from zero: in "1 where-am-i 3
    // where-am-i" the calls stand at 1 and 3.
    static void where(bool, const int32_t*) {
        log.push_back(std::to_string(interpreter::near->w1));
        result_unset();
    }
};

TEST_F(Interpreter, EvaluatesExpressionsLeftToRight) {
    // The quoted parameter takes a word unevaluated, so "lw foo" logs foo, but a paren or a
    // get-word is still evaluated: (1 + 2) arrives as 3.
    function("lw", "'w", "emit w");
    // Accepting unset! lets the argument be missing at the end of the code, where lw raises an
    // error. The body needs :w because a plain w holding an unset would raise an error itself.
    function("lwu", "'w [unset! word! integer!]", "emit :w");
    set_int("v", 7);
    // Infix calls have no precedence, so 1 + 2 * 3 is (1 + 2) * 3 = 9. A prefix call takes a whole
    // infix expression as its argument: negate 1 + 2 is -3, and a paren is needed to get 1.
    struct Case {
        const char* code;
        const char* result;
        const char* log;
    } cases[] = {
        {"1 + 2 * 3", "9", ""},
        {"2 * 3 + 1", "7", ""},
        {"negate 1 + 2", "-3", ""},
        {"(negate 1) + 2", "1", ""},
        {"a: b: 5 a + b", "10", ""},
        {"a: 1 + 2 a", "3", ""},
        {"", "#unset", ""},
        {"1 2 3", "3", ""},
        {"'a", "a", ""},
        {":unknown-word", "#unset", ""},
        {"a:", "!need-value a:", ""},
        {"b: emit 1", "!need-value b:", "1"},
        {"unknown-word", "!no-value unknown-word", ""},
        {"+ 1", "!no-op-arg +", ""},
        {"\"x\" + 1", "!expect-arg + | string! | a", ""},
        {"1 + \"x\"", "!expect-arg + | string! | b", ""},
        {"negate", "!no-arg negate | a", ""},
        {"lw (1 + 2)", "#unset", "3"},
        {"lw :v", "#unset", "7"},
        {"lw foo", "#unset", "foo"},
        {"lwu", "#unset", "#unset"},
        {"lw", "!no-arg lw | w", ""},
        {"1 where-am-i 3 where-am-i", "#unset", "1 3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.code), c.result) << c.code;
        EXPECT_EQ(logged(), c.log) << c.code;
    }
    // Systems-dialect code runs only compiled.
    EXPECT_EQ(run("system [x]", true), "!zem-system");
    EXPECT_EQ(run("System-Global [x]", true), "!zem-system");
    // Without a block after it the issue! is an ordinary value, so evaluation goes on and yields
    // 1.
    EXPECT_EQ(run("system 1", true), "1");
}

TEST_F(Interpreter, RefinementsAreFoundByNameWhateverPrecedesThem) {
    function("r", "a /x b /y c", "emit a emit x emit b emit y emit c");
    // Built unchecked because the return: before /x would be refused, and that is the layout under
    // test: it must not shift the place where /x is found.
    function("q", "a return: [integer!] /x b", "emit a emit x emit b", false);
    const Cell yes{TYPE_LOGIC, 1, 0, 0}, no{TYPE_LOGIC, 0, 0, 0};
    // These globals serve r/:x/:y, which switches x on and y off. The 3 is still consumed from the
    // code but dropped, so c stays none and the call's unset is the final value.
    set_global("x", &yes);
    set_global("y", &no);
    struct Case {
        const char* code;
        const char* result;
        const char* log;
    } cases[] = {
        {"r 1", "#unset", "1 false none false none"},
        {"r/y 1 3", "#unset", "1 false none true 3"},
        {"r/y/x 1 3 2", "#unset", "1 true 2 true 3"},
        {"r/:x/:y 1 2 3", "#unset", "1 true 2 false none"},
        {"q/x 1 2", "#unset", "1 true 2"},
        {"r/x/x 1 2 3", "!dup-refine r/x/x", ""},
        {"r/z 1", "!no-refine r/z | z", ""},
        {"r/1 1", "!bad-refine 1", ""},
        {"r/:nothing 1", "!no-value :nothing", ""},
        {"nat 1", "#unset", "-1 -1"},
        {"nat/y 1 3", "#unset", "-1 1:3"},
        {"nat/y/x 1 3 2", "#unset", "2:2 1:3"},
        {"nat/x/y/x 1 2 3 4", "!dup-refine nat/x/y/x", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.code), c.result) << c.code;
        EXPECT_EQ(logged(), c.log) << c.code;
    }
}

TEST_F(Interpreter, ApplyModesReadSwitchesAndArgumentsFromTheCode) {
    function("r", "a /x b /y c", "emit a emit x emit b emit y emit c");
    const Cell yes{TYPE_LOGIC, 1, 0, 0}, no{TYPE_LOGIC, 0, 0, 0};
    set_global("true", &yes);
    set_global("false", &no);
    // With APPLY_ALL, values and switches follow the order of the spec: "1 true 2 false 3" fills
    // a, x, b and y, and the 3 is dropped because y is false. If the code runs out, the rest is
    // false and none. With APPLY_REFINES the refinements are named. Adding APPLY_SAFER skips the
    // arguments of one that is off, so (emit 9) leaves nothing in the log.
    struct Case {
        int32_t mode;
        const char* code;
        const char* result;
        const char* log;
    } cases[] = {
        {interpreter::APPLY_ALL, "1 true 2 false 3", "#unset", "1 true 2 false none"},
        {interpreter::APPLY_ALL, "1", "#unset", "1 false none false none"},
        {interpreter::APPLY_ALL, "1 5", "!expect-arg <applied> | integer! | x", ""},
        {interpreter::APPLY_REFINES, "1 /y true 3", "#unset", "1 false none true 3"},
        {interpreter::APPLY_REFINES | interpreter::APPLY_SAFER, "1 /x false (emit 9) /y 1 3",
         "#unset", "1 false none true 3"},
        {interpreter::APPLY_REFINES, "1 /y true 3 /y true 4", "!dup-refine /y", ""},
    };
    for (const Case& c : cases) {
        Cell* code = load_block(c.code);
        Cell* fn = stack::push(word::get(global("r")));
        // The code block and the function lie below this point, and the applied call leaves its
        // result here.
        Cell* base = stack::top;
        std::string out;
        const std::string failure = caught([&] {
            interpreter::eval_code(fn, code, int32_t(code->w1), 100, true, nullptr, 0,
                                   words::_applied, nullptr, c.mode, false);
            out = type_of(*base) == TYPE_UNSET ? "#unset" : mold(base);
        });
        EXPECT_EQ(failure.empty() ? out : failure, c.result) << c.code;
        EXPECT_EQ(logged(), c.log) << c.code;
        // Drops the block, the function and the result together, or whatever an error has left
        // above them.
        stack::top = code;
    }
}

TEST_F(Interpreter, PathsSelectSetAndRefindTheirParentAfterAParen) {
    // In b/1/(shorten b) the path has already reached [10 20] when the paren empties b. The parent
    // must then be looked up again from the start of the path, which fails; keeping the old one
    // would wrongly give 20.
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"b: [[10 20] 3] b/1/2", "20"},
        {"b: [[10 20] 3] b/1/(1 + 1)", "20"},
        {"b: [[10 20] 3] i: 2 b/1/:i", "20"},
        {"b: [[10 20] 3] b/1/2: 5 b", "[[10 5] 3]"},
        {"b: [[10 20] 3] b/(1)/2: 6 b", "[[10 6] 3]"},
        {"b: [[10 20] 3] b/1/(shorten b)", "!invalid-path b/1/(shorten b) | (shorten b)"},
        {"b: [1] b/(unknown)", "!no-value unknown"},
        {"b: [1] b/:unknown", "!invalid-path b/:unknown | :unknown"},
        {"unknown/1", "!unset-path unknown/1 | unknown"},
        {"b: [1] :b/1", "1"},
        {"negate/1: 2", "!invalid-path-set negate/1:"},
        {":negate/x", "!invalid-path-get :negate/x"},
        {"b/1:", "!need-value b/1:"},
        {"n: 5 n/1", "!bad-path-type n/1 | integer! | n"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.code), c.result) << c.code;
}

TEST_F(Interpreter, FunctionsAndRoutinesAsPrefixAndInfixCalls) {
    function("avg", "a b /local s", "s: a + b s * 10");
    Cell* op = stack::push(word::get(global("avg")));
    // Turns the function cell into an infix operator in place: the header becomes op! with the
    // wrapped type in its upper bits, and the rest of the cell still refers to avg.
    op->header = TYPE_OP | (TYPE_FUNCTION << op::WRAPPED_SHIFT);
    set_global("mean", op);
    stack::top = op;
    // Registers the routine only when the lookup answers 0, so repeating the test in one process
    // does not add it twice.
    int32_t index = routine::find("test-difference");
    if (!index)
        index = routine::register_("test-difference", [] {
            result_int(integer::get(arg(0)) - integer::get(arg(1)));
        });
    Cell* spec = load_block("a [integer!] b [integer!]");
    routine::build(spec, nullptr, index, TYPE_INTEGER, false);
    set_global("diff", stack::get_top());
    stack::top = spec;
    // avg adds its arguments and multiplies by 10, so grouping shows in the result: 1 mean 2 gives
    // 30, and 30 mean 3 gives 330. In "diff 10 3 + 1" the second argument is 3 + 1, which gives 6.
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"avg 1 2", "30"},
        {"avg avg 1 2 3", "330"},
        {"1 mean 2 mean 3", "330"},
        {"2 * 3 mean 1", "70"},
        {"diff 10 3", "7"},
        {"diff 10 3 + 1", "6"},
        {"diff 1 avg", "!no-arg avg | a"},
        {"diff 1 'x", "!expect-arg diff | word! | b"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.code), c.result) << c.code;
}

TEST_F(Interpreter, FunctionsReturnAndBreakThroughCallbacks) {
    // The code after ret or brk in these functions must never run, so a 1, 2 or 3 logged from
    // there means that the throw was missed.
    function("g", "a b", "ret a * 10 emit 1");
    function("h", "a b", "brk emit 2");
    function("f", "n", "emit n ret n + 1 emit 3");
    // The break in h has to pass through the function and the native comparator call before
    // loop-once stops it: emit 4 is skipped and emit 5 runs. A return ends only its own function,
    // so emit 6 still runs after f 1.
    struct Case {
        const char* code;
        const char* result;
        const char* log;
    } cases[] = {
        {"f 4", "5", "4"},
        {"via-callback :g", "10", ""},
        {"loop-once [via-callback :h emit 4] emit 5", "#unset", "5"},
        {"loop-once [f 1 emit 6]", "#unset", "1 6"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.code), c.result) << c.code;
        EXPECT_EQ(logged(), c.log) << c.code;
        // A throw left set would stop the next piece of code that is evaluated.
        EXPECT_EQ(interpreter::pending(), 0u) << c.code;
    }
}

TEST_F(Interpreter, ObjectBodiesAndChangeHandlersRunThroughTheInterpreter) {
    object::init();
    function("watch", "word old new", "emit word emit old emit new");
    // The prototype is the lowest cell this test puts on the stack, so resetting the top to it at
    // the end releases the spec and the object as well.
    Cell* proto = slot();
    *proto = Cell{TYPE_DATATYPE, TYPE_OBJECT, 0, 0};
    Cell* spec = load_block("a: 1 + 2 on-change*: :watch");
    std::string failure = caught([&] {
        Cell* made = object::make(proto, spec, TYPE_OBJECT);
        set_global("o", made);
    });
    // Stops the test here on failure, because the runs below need the global o.
    ASSERT_EQ(failure, "");
    EXPECT_EQ(run("o/a"), "3");
    EXPECT_EQ(run("o/a: 5 o/a"), "5");
    // Setting o/a must call the handler once with the word, the old value and the new one. The 3
    // comes from 1 + 2, evaluated when the object was made.
    EXPECT_EQ(logged(), "a 3 5");
    stack::top = proto;
}

TEST_F(Interpreter, DeepRecursionIsAnErrorNotACrash) {
    function("f", "", "f");
    EXPECT_EQ(run("f"), "!stack-overflow");

    // On a small machine stack the machine-stack check, not the call-frame limit, stops it.
    struct Shared {
        std::string out;
    } shared;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 2 << 20 is 2097152 bytes, or 2 MiB.
    pthread_attr_setstacksize(&attr, size_t{2} << 20);
    pthread_t thread;
    // Captures nothing, so that it converts to the plain function pointer pthread_create needs.
    auto body = [](void* p) -> void* {
        static_cast<Shared*>(p)->out = run("f");
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &shared), 0);
    // The main thread waits here before it reads the result, so the two threads never run the
    // evaluator at the same time.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(shared.out, "!stack-overflow");
}

}  // namespace
