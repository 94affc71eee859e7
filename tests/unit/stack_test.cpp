/*
 * Drives the runtime's cell stack and frame-record stack through pushes, pops, unrolls and throws,
 * then compares stack::arguments, stack::top and stack::frames_top with the places they should end
 * at. Longer frame chains come from build(), which notes the level of each frame so that an
 * expected level can be written as an index into the chain. The table tests call stack::init at
 * the start of a case, because the fixture sets the stacks up once per test and a case leaves
 * records behind. Throws that are meant to be caught go through run(), which answers their code
 * and clears runtime::thrown.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

using StackTest = Stacks;

// Given to both unwind_value and throw_value; when a catch record is found, run() must answer this
// same number.
constexpr uint32_t CODE_THROW = 0x7FFFFFFAu;

// Pushes one frame per kind, each above one value of its caller's, and remembers the levels:
// level[i] is frame i's own level (stack::arguments right after it was pushed).
struct Chain {
    std::vector<Cell*> level;
    // Frame i's name, with symbol first_symbol + i; the error tests compare these numbers with
    // runtime::raised.where.
    std::vector<Cell> words;
};

// FRAME_NATIVE has no case of its own and falls to the default, as would a kind not listed here. A
// new kind used in a table therefore needs its own case, or it is silently pushed as a native
// frame.
void push_kind(uint32_t kind, const Cell& w) {
    switch (kind) {
        case FRAME_TRY: stack::push_try_frame(&w); break;
        case FRAME_TRY_ALL: stack::push_try_all_frame(&w); break;
        case FRAME_CATCH: stack::push_catch_frame(&w); break;
        case FRAME_EVAL: stack::push_eval_frame(&w); break;
        case FRAME_LOOP: stack::push_loop_frame(&w); break;
        // Context 0: function frames in a chain have no context node; the test about restoring
        // context values pushes its own frame with a real one.
        case FRAME_FUNCTION: stack::push_function_frame(&w, 0); break;
        default: stack::push_native_frame(&w); break;
    }
}

// The kinds run from the bottom record to the innermost. With {FRAME_EVAL, FRAME_LOOP} the value
// 100 is pushed, then frame 100, then the value 101 and frame 101.
Chain build(std::initializer_list<uint32_t> kinds, uint32_t first_symbol = 100) {
    Chain c;
    uint32_t s = first_symbol;
    for (uint32_t k : kinds) {
        // The value goes in before the frame, so it belongs to the caller and keeps neighbouring
        // levels one cell apart. Without it the frames would share one level and a wrong
        // stack::arguments could pass.
        Cell v = integer(int32_t(s));
        stack::push(&v);
        c.words.push_back(word(s++));
        push_kind(k, c.words.back());
        c.level.push_back(stack::arguments);
    }
    return c;
}

// A context node whose values pointer (word 2 of its first cell) is `values`.
Off context_with(Off values) {
    Off node = memory::alloc_cells(2);
    Cell* first = at<Cell>(buffer_of(node)->head);
    *first = Cell{TYPE_CONTEXT, 0, values, 0};
    return node;
}
Off values_of(Off context) { return at<Cell>(buffer_of(context)->head)->w2; }

}  // namespace

TEST_F(StackTest, DataStackHandsOutAllButTheLastCell) {
    Cell t = word(1);
    // The try record is what lets the overflow error come back to run(); with no try frame an
    // error ends the process.
    stack::push_try_frame(&t);
    uint32_t reserved = 0;
    uint32_t code = run(THROW_ERROR, [&] {
        for (;;) {
            stack::push_reserve();
            // Counted after the call returns, so the reservation that throws is left out: a stack
            // of 10 cells would give 9.
            ++reserved;
        }
    });
    EXPECT_EQ(code, THROW_ERROR);
    EXPECT_EQ(reserved, stack::DATA_CELLS - 1);
    EXPECT_EQ(runtime::raised.id, ErrorId::internal_stack_overflow);
    // Raised with the top moved back 5 cells: the error is made in the first of them.
    EXPECT_EQ(type_of(stack::end[-5]), TYPE_ERROR);
    // get_top() points at the last cell in use, not past it, so the error must also be the topmost
    // value.
    EXPECT_EQ(type_of(*stack::get_top()), TYPE_ERROR);
}

TEST_F(StackTest, FrameStackHoldsTwelveThousandRecords) {
    Cell t = word(1), n = word(2);
    stack::push_try_frame(&t);
    // Starts at 1 for the try record: 11999 native frames follow it, and the next push is the one
    // that throws.
    uint32_t pushed = 1;
    uint32_t code = run(THROW_ERROR, [&] {
        for (;;) {
            stack::push_native_frame(&n);
            ++pushed;
        }
    });
    EXPECT_EQ(code, THROW_ERROR);
    EXPECT_EQ(pushed, 12000u);
    EXPECT_EQ(runtime::raised.id, ErrorId::internal_stack_overflow);
    EXPECT_EQ(stack::frames_top, stack::frames_bottom);  // caught by the bottom try record
}

// The search goes from the innermost record outwards and ends at the wanted kind, at a try/all, or
// at the bottom record when neither turns up. In the third row the try/all at index 2 hides the
// loop at index 1; in the two rows of native frames alone it ends at index 0.
TEST_F(StackTest, UnrollStopsAtItsKindOrTryAllAndSetsTheLevel) {
    constexpr int BOTTOM = -1;
    struct Case {
        std::initializer_list<uint32_t> kinds;
        uint32_t kind;
        // True leaves stack::arguments at the found record's own level, false at the level of the
        // frame below it. For a loop at index 1 that is level[1] or level[0]; for the bottom
        // record false gives the data bottom.
        bool keep;
        int found;      // index of the record that stays on top
        int arguments;  // the level stack::arguments ends at, BOTTOM for the data bottom
        bool top_at_bottom;
    } cases[] = {
        {{FRAME_EVAL, FRAME_LOOP, FRAME_NATIVE, FRAME_NATIVE}, FRAME_LOOP, true, 1, 1, false},
        {{FRAME_EVAL, FRAME_LOOP, FRAME_NATIVE, FRAME_NATIVE}, FRAME_LOOP, false, 1, 0, false},
        {{FRAME_EVAL, FRAME_LOOP, FRAME_TRY_ALL, FRAME_NATIVE}, FRAME_LOOP, true, 2, 2, false},
        {{FRAME_NATIVE, FRAME_NATIVE}, FRAME_LOOP, false, 0, BOTTOM, true},
        {{FRAME_NATIVE, FRAME_NATIVE}, FRAME_LOOP, true, 0, 0, false},
        // The found record is the top one: nothing is removed.
        {{FRAME_EVAL, FRAME_LOOP}, FRAME_LOOP, true, 1, 1, false},
        {{FRAME_EVAL, FRAME_LOOP}, FRAME_LOOP, false, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " keep " << c.keep << " found " << c.found);
        stack::init(BODY, ANON, word(NOT_FOUND));
        Chain chain = build(c.kinds);
        // Taken before the unroll moves stack::arguments, as the expected top is measured from the
        // innermost level.
        Cell* inner = stack::arguments;
        Cell v = integer(1);
        stack::push(&v);
        // Two values lie above the innermost level so that the check on top can tell the first,
        // which stays, from the second, which is dropped.
        stack::push(&v);
        stack::unroll(c.kind, c.keep);
        // frames_top points one past the top record, hence the + 1: a loop found at index 1 leaves
        // two records.
        EXPECT_EQ(stack::frames_top, stack::frames_bottom + c.found + 1);
        EXPECT_EQ(stack::arguments, c.arguments == BOTTOM ? stack::bottom : chain.level[c.arguments]);
        // The data above the found level is not cut away, even when stack::arguments drops several
        // levels; top ends just above the first inner value. The exception is an unroll that takes
        // stack::arguments to the data bottom, which empties the stack.
        EXPECT_EQ(stack::top, c.top_at_bottom ? stack::bottom : inner + 1);
    }
}

TEST_F(StackTest, UnrollKeepValueMovesTheInnerResultToTheFoundLevel) {
    Chain chain = build({FRAME_EVAL, FRAME_LOOP, FRAME_NATIVE, FRAME_NATIVE});
    Cell r = integer(42);
    // Lands at the innermost level, level[3], while the loop's own slot still holds the 102 that
    // build() pushed for the next frame.
    stack::push(&r);
    stack::unroll_keep_value(FRAME_LOOP);
    EXPECT_EQ(stack::frames_top, stack::frames_bottom + 2);
    EXPECT_EQ(stack::arguments, chain.level[1]);
    // Here top is left on the result and not above it, so the 42 must be read or claimed before
    // the next push overwrites it.
    EXPECT_EQ(stack::top, stack::arguments);
    EXPECT_EQ(stack::arguments->w2, 42u);
}

// Before each pop the cells are 10 and 11 for the caller, then 5 and 6 for the popped frame. Plain
// pop-frame keeps 10, 11, 5, so top is 3; the return variants also copy the 5 over the 10; restore
// goes back to the popped frame's level, 2; the drop variants other than drop-last go back to the
// caller's level, 0.
TEST_F(StackTest, PopsKeepWhatEachVariantPromises) {
    using Pop = void (*)();
    struct Case {
        const char* name;
        Pop pop;
        int top;      // cells above the bottom
        int32_t result;  // the caller's result slot afterwards
    } cases[] = {
        {"pop-frame", stack::pop_frame, 3, 10},
        {"pop-frame-return", stack::pop_frame_return, 3, 5},
        {"pop-frame-drop", stack::pop_frame_drop, 0, 10},
        {"pop-frame-restore", stack::pop_frame_restore, 2, 10},
        {"pop-frame-drop-last", stack::pop_frame_drop_last, 3, 10},
        {"pop-function-frame-return", stack::pop_function_frame_return, 3, 5},
        {"pop-function-frame-drop", stack::pop_function_frame_drop, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stack::init(BODY, ANON, word(NOT_FOUND));
        Cell outer = word(1), call = word(2);
        Cell c0 = integer(10), c1 = integer(11), r = integer(5), x = integer(6);
        stack::push_eval_frame(&outer);  // keeps a record below the popped one
        stack::push(&c0);
        stack::push(&c1);
        stack::push_native_frame(&call);
        stack::push(&r);
        stack::push(&x);
        c.pop();
        EXPECT_EQ(stack::frames_top, stack::frames_bottom + 1);
        // The eval frame was pushed on an empty data stack, so its level, which every variant must
        // bring back, is the bottom itself.
        EXPECT_EQ(stack::arguments, stack::bottom);
        EXPECT_EQ(stack::top, stack::bottom + c.top);
        // Read from the cell directly, even where top is back at the bottom: dropping moves the
        // pointer and leaves the 10 in place.
        EXPECT_EQ(int32_t(stack::bottom->w2), c.result);
    }
    // With no record left, pop-frame-restore empties the data stack.
    stack::init(BODY, ANON, word(NOT_FOUND));
    Cell w = word(1), v = integer(1);
    stack::push(&v);
    stack::push_native_frame(&w);
    stack::push(&v);
    stack::pop_frame_restore();
    // The value pushed before the frame goes too, unlike in the table, where a record remained
    // below and top stopped at the popped frame's level.
    EXPECT_EQ(stack::top, stack::bottom);
    EXPECT_EQ(stack::arguments, stack::bottom);
}

TEST_F(StackTest, FunctionFramesPutTheContextValuesBack) {
    // A marker that is easily told from the stack offset written over it below.
    const Off before = 0x1234;
    Off ctx = context_with(before);
    Cell f = word(7), l = word(8), b = word(9);
    // Popped by its own pop, removed by an unroll, left by a break.
    for (const char* how : {"pop", "unroll", "break"}) {
        SCOPED_TRACE(how);
        stack::init(BODY, ANON, word(NOT_FOUND));
        const bool pop = how[0] == 'p';
        // The unroll and the break need a loop record to stop at; the function's own pop needs
        // nothing below it.
        if (!pop) stack::push_loop_frame(&l);
        stack::push_function_frame(&f, ctx);
        // Done after the push, since the frame has to remember the values pointer it found.
        // Overwriting it makes a removal that restores nothing visible.
        at<Cell>(buffer_of(ctx)->head)->w2 = off_of(stack::arguments);
        if (pop) {
            stack::pop_function_frame();
        } else if (how[0] == 'u') {
            stack::unroll(FRAME_LOOP, true);
        } else {
            // Stands for the call to break itself, which the unwinding takes to be the innermost
            // frame.
            stack::push_native_frame(&b);
            stack::unwind_break(false, false);
        }
        EXPECT_EQ(values_of(ctx), before);
    }
}

TEST_F(StackTest, MissingTargetsRaiseThrowErrorsWithTheStacksAsTheyWere) {
    // The innermost frame is the caller's own (break, return, throw); `where` names the frame
    // the search started from, which shows the stacks were left as they were.
    enum Op { BREAK, CONTINUE, RETURN, THROW };
    struct Case {
        const char* name;
        std::initializer_list<uint32_t> kinds;
        Op op;
        ErrorId expected;
        uint32_t where;  // symbol: frames are named 100, 101, ... from the bottom
    } cases[] = {
        {"break, no loop", {FRAME_TRY, FRAME_NATIVE, FRAME_NATIVE}, BREAK, ErrorId::throw_break, 102},
        {"continue, no loop", {FRAME_TRY, FRAME_NATIVE}, CONTINUE, ErrorId::throw_continue, 101},
        {"break across try/all", {FRAME_LOOP, FRAME_TRY_ALL, FRAME_NATIVE}, BREAK, ErrorId::throw_break, 102},
        {"return, no body", {FRAME_TRY, FRAME_NATIVE, FRAME_NATIVE}, RETURN, ErrorId::throw_return, 102},
        {"return across try/all", {FRAME_FUNCTION, FRAME_TRY_ALL, FRAME_NATIVE}, RETURN, ErrorId::throw_return, 102},
        // A throw names the function that called it.
        {"throw, no catch", {FRAME_TRY, FRAME_NATIVE, FRAME_NATIVE}, THROW, ErrorId::throw_throw, 101},
        {"throw across try/all", {FRAME_CATCH, FRAME_TRY_ALL, FRAME_NATIVE}, THROW, ErrorId::throw_throw, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stack::init(BODY, ANON, word(NOT_FOUND));
        build(c.kinds);
        // Return accepts only a function record marked FRAME_BODY. Marking it gives the row a real
        // target, so that the try/all in between is the reason for the error.
        if (c.kinds.begin()[0] == FRAME_FUNCTION) stack::frames_bottom->header |= FRAME_BODY;
        Cell thrown = integer(77);
        stack::push(&thrown);
        // Each chain holds a try or try/all record, so the error raised by the failed search
        // always has a place to stop.
        uint32_t code = run(THROW_ERROR, [&] {
            switch (c.op) {
                case BREAK: stack::unwind_break(false, false); break;
                case CONTINUE: stack::unwind_break(false, true); break;
                case RETURN: stack::unwind_return(true, false); break;
                case THROW: stack::unwind_value(CODE_THROW); break;
            }
        });
        EXPECT_EQ(code, THROW_ERROR);
        EXPECT_EQ(runtime::raised.id, c.expected);
        // In a chain of three frames the innermost is 102. Had the search popped records before
        // giving up, a lower number would show here.
        EXPECT_EQ(runtime::raised.where.w2, c.where);
        if (c.op == THROW) {
            EXPECT_EQ(runtime::raised.args[0].w2, 77u);
        }
        // TearDown clears this once for the whole test, so the loop has to do it between rows.
        stack::throw_start = nullptr;
    }
}

// In the first row 31 is pushed at level[3], inside the call to break, and must end in the slot at
// level[1] with the loop record on top. The continue row crosses a function record, which does not
// stop the search the way a try/all does.
TEST_F(StackTest, UnwindingLeavesTheTargetWithItsBodyLevelAndResult) {
    enum Op { BREAK_VALUE, CONTINUE, RETURN, EXIT, RETURN_KEEP_TOP };
    struct Case {
        const char* name;
        std::initializer_list<uint32_t> kinds;
        Op op;
        uint32_t code;
        int target;      // the record that stays on top
        bool has_value;  // the result slot holds the call's argument, else unset
    } cases[] = {
        {"break/return", {FRAME_EVAL, FRAME_LOOP, FRAME_EVAL, FRAME_NATIVE}, BREAK_VALUE, THROW_BREAK, 1, true},
        {"continue", {FRAME_EVAL, FRAME_LOOP, FRAME_FUNCTION, FRAME_NATIVE}, CONTINUE, THROW_CONTINUE, 1, false},
        {"return", {FRAME_EVAL, FRAME_FUNCTION, FRAME_EVAL, FRAME_NATIVE}, RETURN, THROW_RETURN, 1, true},
        {"exit", {FRAME_FUNCTION, FRAME_EVAL, FRAME_NATIVE}, EXIT, THROW_EXIT, 0, false},
        {"return from do", {FRAME_EVAL, FRAME_FUNCTION, FRAME_EVAL}, RETURN_KEEP_TOP, THROW_RETURN, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stack::init(BODY, ANON, word(NOT_FOUND));
        Chain chain = build(c.kinds);
        (stack::frames_bottom + c.target)->header |= FRAME_BODY;  // only read by return and exit
        Cell arg = integer(31);
        stack::push(&arg);
        uint32_t code = 0;
        // These forms return the code instead of throwing it, so no run() is needed around them.
        switch (c.op) {
            case BREAK_VALUE: code = stack::unwind_break(true, false); break;
            // Asks for a value like the row above, yet the slot must come out unset: continue
            // carries no result.
            case CONTINUE: code = stack::unwind_break(true, true); break;
            case RETURN: code = stack::unwind_return(true, false); break;
            case EXIT: code = stack::unwind_return(false, false); break;
            // The chain of this row has no native frame on top, so the second flag tells the
            // search that the innermost record is not return's own call.
            case RETURN_KEEP_TOP: code = stack::unwind_return(true, true); break;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(stack::frames_top, stack::frames_bottom + c.target + 1);
        EXPECT_EQ(stack::arguments, chain.level[c.target]);
        EXPECT_EQ(stack::top, stack::arguments);
        if (c.has_value) {
            EXPECT_EQ(type_of(*stack::arguments), TYPE_INTEGER);
            EXPECT_EQ(stack::arguments->w2, 31u);
        } else {
            // The slot held the integer build() had pushed there, so it has to be written as
            // unset, not just left alone.
            EXPECT_EQ(type_of(*stack::arguments), TYPE_UNSET);
        }
    }
    // The throwing form delivers the same code as a C++ unwind.
    stack::init(BODY, ANON, word(NOT_FOUND));
    build({FRAME_LOOP, FRAME_NATIVE});
    EXPECT_EQ(run(THROW_BREAK, [] { stack::throw_break(false, false); }), THROW_BREAK);
    EXPECT_EQ(stack::frames_top, stack::frames_bottom + 1);
}

TEST_F(StackTest, ThrowReachesTheCatchWithItsValueAndName) {
    Chain chain = build({FRAME_EVAL, FRAME_CATCH, FRAME_FUNCTION, FRAME_NATIVE});
    Cell value = integer(7), name = word(55);
    // Value first, name second; both arrive at the catch's level in this order.
    stack::push(&value);
    stack::push(&name);
    EXPECT_EQ(run(THROW_ANY, [] { stack::throw_value(CODE_THROW); }), CODE_THROW);
    EXPECT_EQ(stack::frames_top, stack::frames_bottom + 2);
    EXPECT_EQ(stack::arguments, chain.level[1]);
    // Stops the test here on failure, as the next lines read two cells. Unlike a break, a throw
    // leaves top above what it delivers.
    ASSERT_EQ(stack::top, stack::arguments + 2);
    EXPECT_EQ(stack::arguments[0].w2, 7u);
    EXPECT_EQ(type_of(stack::arguments[1]), TYPE_WORD);
    EXPECT_EQ(stack::arguments[1].w2, 55u);
}

TEST_F(StackTest, ErrorsReachTheNearestTryWithTheirFields) {
    // The only try frame is the bottom record.
    Chain chain = build({FRAME_TRY, FRAME_NATIVE, FRAME_NATIVE});
    Cell arg = integer(3);
    EXPECT_EQ(run(THROW_ERROR, [&] { fire(ErrorId::script_invalid_arg, &arg); }), THROW_ERROR);
    EXPECT_EQ(stack::frames_top, stack::frames_bottom);
    EXPECT_EQ(runtime::raised.id, ErrorId::script_invalid_arg);
    EXPECT_EQ(runtime::raised.args[0].w2, 3u);
    EXPECT_EQ(type_of(runtime::raised.args[1]), TYPE_NONE);
    EXPECT_EQ(runtime::raised.where.w2, 102u);
    EXPECT_EQ(runtime::raised.stack.w2, 3u);  // frame index at the throw
    // Leaves exactly one cell above stack::arguments, the error, which the next lines read as the
    // call's result.
    stack::settle_result();
    EXPECT_EQ(type_of(*stack::arguments), TYPE_ERROR);
    EXPECT_EQ(error_fields::id_of(stack::arguments), ErrorId::script_invalid_arg);
    EXPECT_EQ(stack::top, stack::arguments + 1);

    // A try record that is the top frame: the error becomes the result of the call that
    // pushed it, just as when frames lie above it.
    stack::init(BODY, ANON, word(NOT_FOUND));
    chain = build({FRAME_EVAL, FRAME_NATIVE, FRAME_TRY});
    EXPECT_EQ(run(THROW_ERROR, [] { fire(ErrorId::math_zero_divide); }), THROW_ERROR);
    // The try record at index 2 is removed as well, leaving the eval and native frames, and the
    // result goes to the level of the native frame that had pushed it.
    EXPECT_EQ(stack::frames_top, stack::frames_bottom + 2);
    EXPECT_EQ(stack::arguments, chain.level[1]);
    stack::settle_result();
    EXPECT_EQ(error_fields::id_of(chain.level[1]), ErrorId::math_zero_divide);

    // try/all stops an error like a try.
    stack::init(BODY, ANON, word(NOT_FOUND));
    build({FRAME_TRY, FRAME_TRY_ALL, FRAME_NATIVE});
    EXPECT_EQ(run(THROW_ERROR, [] { fire(ErrorId::math_overflow); }), THROW_ERROR);
    // The try/all at index 1 took the error: had it been passed over, the bottom try would have
    // gone too and no record would be left.
    EXPECT_EQ(stack::frames_top, stack::frames_bottom + 1);
}

TEST_F(StackTest, SettleResultKeepsANonErrorResult) {
    Cell w = word(1), r = integer(4), x = integer(8);
    stack::push_native_frame(&w);
    stack::push(&r);
    stack::push(&x);
    // Of 4 and 8 the first is the result; the second is dropped, bringing top from two cells above
    // stack::arguments to one.
    stack::settle_result();
    EXPECT_EQ(stack::arguments->w2, 4u);
    EXPECT_EQ(stack::top, stack::arguments + 1);
}

TEST_F(StackTest, AnErrorWithNoTryFrameEndsTheProcess) {
    // This style runs the child as a fresh start of the test binary, not as a bare fork of the
    // current process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Cell w = word(1);
    stack::push_native_frame(&w);
    EXPECT_EXIT(fire(ErrorId::script_no_return), testing::ExitedWithCode(254), "");
    // The second check has no frame at all, so the search must also cope with an empty frame
    // stack.
    stack::init(BODY, ANON, word(NOT_FOUND));
    EXPECT_EXIT(fire(ErrorId::script_no_return), testing::ExitedWithCode(254), "");
}

// The two symbols given to stack::init mark frames without a usable name. The search passes the
// ANON and BODY records and answers the native frame's word, context included.
TEST_F(StackTest, RunningFunctionNameSkipsUnnamedFrames) {
    Cell f = word(40, 0x500), body = word(BODY), anon = word(ANON);
    stack::push_native_frame(&f);
    stack::push_compiled_frame(&body, memory::alloc_cells(2));
    stack::push_eval_frame(&anon);
    Cell name = stack::running_function_name();
    EXPECT_EQ(type_of(name), TYPE_WORD);
    EXPECT_EQ(name.w2, 40u);
    EXPECT_EQ(name.w1, 0x500u);

    stack::init(BODY, ANON, word(NOT_FOUND));
    stack::push_native_frame(&body);
    stack::push_native_frame(&anon);
    // With no named frame left, the answer is the word handed to stack::init for that purpose.
    EXPECT_EQ(stack::running_function_name().w2, NOT_FOUND);
}

TEST_F(StackTest, EvalLooksForTheInterpreterFlag) {
    Cell w = word(1);
    stack::push_interp_native_frame(&w);
    stack::push_native_frame(&w);
    // The flagged record lies below a plain one. A null frame starts at the top record; true as
    // second argument limits the look to one record, which is why the next call fails.
    EXPECT_TRUE(stack::eval_q(nullptr, false));
    EXPECT_FALSE(stack::eval_q(nullptr, true));
    // A given frame is itself skipped: one step below the top record lies the flagged one, while
    // below the bottom record there is nothing to find.
    EXPECT_TRUE(stack::eval_q(stack::frames_top - 1, true));
    EXPECT_FALSE(stack::eval_q(stack::frames_bottom, false));
}
