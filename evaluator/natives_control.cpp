/*
 * Runs the language's control flow: conditionals, loops, do, try, catch and the exits that cross
 * them. A native reads its arguments from stack::arguments and leaves its result in that first
 * slot, with the stack ending just above it. Loops open a frame of their own and run the body
 * through one helper, which consumes break and continue and reports other pending codes, on which
 * the native returns at once with the stacks untouched. The series loops keep their series and
 * words in the two cells just below that frame, where the step functions find them. init_control
 * enters the natives in the table.
 */
#include "evaluator/natives_control.hpp"

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/image.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/map.hpp"
#include "datatypes/series.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/natives_table.hpp"
#include "evaluator/trace.hpp"
#include "evaluator/trace_hook.hpp"
#include "runtime/convert.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"
#include "scanner/transcode.hpp"

namespace zem::natives {

namespace {

const Cell UNSET{TYPE_UNSET, 0, 0, 0};
const Cell NONE{TYPE_NONE, 0, 0, 0};

// Counts from the current stack::arguments, so the same n names another cell once a frame is
// pushed. The natives take their argument pointers before they open a frame.
inline Cell* arg(int32_t n) { return stack::arguments + n; }
// r holds for each refinement the argument number of its value, or -1 when it was not used; hence
// arg(r[i]) is read after this test.
inline bool given(const int32_t* r, int i) { return r[i] != -1; }

// The value is copied before the top moves, so v may itself lie higher on the stack, as code[1]
// does in any_ and all_.
inline void result(const Cell& v) {
    *stack::arguments = v;
    stack::top = stack::arguments + 1;
}

// Cells of the block's buffer from its start.
inline int32_t block_end(const Cell* b) {
    // The answer is an absolute index to compare with w1, not the count of cells left: a 5-cell
    // buffer gives 5 even for a block positioned at 2, which has 3 left.
    const SeriesBuffer* buf = buffer_of(b->w2);
    return int32_t((buf->tail - buf->head) / sizeof(Cell));
}

// Zero, unset! and empty series count as true; none and false are the two values refused.
inline bool falsy(const Cell* v) {
    const uint32_t t = type_of(*v);
    return t == TYPE_NONE || (t == TYPE_LOGIC && v->w1 == 0);
}

// Assigns through a copy of the word on the stack: the assignment may allocate, and the word
// may lie in a buffer that moves.
void assign(const Cell* word, const Cell* value) {
    // A word with a plain slot takes the value directly, with no stack use and no call to
    // word::set.
    if (Cell* slot = context::plain_slot(word)) {
        *slot = *value;
        return;
    }
    // The two pushes are adjacent, so the value is at w + 1; resetting the top to w drops both
    // copies.
    Cell* w = stack::push(word);
    stack::push(value);
    word::set(w, w + 1);
    stack::top = w;
}

// One round of a loop body, evaluated into the loop frame's result slot.
enum class Round { done, continued, broke, pending };

// The caller must return at once on pending, without popping its frame, because the unwinding has
// already set the stacks.
Round run_body(Cell* body) {
    // Drops what the last round left, so the stack does not grow with the number of rounds.
    stack::top = stack::arguments;
    interpreter::eval_block_in_place(body, true);
    switch (runtime::thrown) {
        case 0: return Round::done;
        case THROW_CONTINUE: runtime::thrown = 0; return Round::continued;
        case THROW_BREAK: runtime::thrown = 0; return Round::broke;
        default: return Round::pending;
    }
}

// Pops the loop frame; its result slot becomes the native's result.
void finish_loop() {
    // The pop makes stack::arguments the native's own again, so the top is set after it.
    stack::pop_frame_return();
    stack::top = stack::arguments + 1;
}

// The unset! in the result slot is what a loop answers when its body never runs, such as foreach
// over an empty series.
void push_loop() {
    stack::push_loop_frame(words::_body_tag);
    stack::push(&UNSET);
}

// --- Conditionals ------------------------------------------------------------------------------

void if_(bool, const int32_t*) {
    if (falsy(arg(0))) return result(NONE);
    interpreter::eval_block(arg(1), true);
}

void unless_(bool, const int32_t*) {
    if (!falsy(arg(0))) return result(NONE);
    interpreter::eval_block(arg(1), true);
}

// The condition is argument 0, which is also the result slot the logic test reads, so nothing may
// be written there before the choice.
void either_(bool, const int32_t*) {
    interpreter::eval_block(arg(logic::result_true_checked_q() ? 1 : 2), true);
}

// any and all walk a copy of the block, each value pushed above it.
void any_(bool, const int32_t*) {
    // The copy has its own cell above the arguments, which keeps the code in place while the
    // values are built at code + 1.
    Cell* code = stack::push(arg(0));
    int32_t pos = int32_t(code->w1);
    // The end is read again for each expression, since the evaluated code may lengthen or shorten
    // its own block.
    while (pos < block_end(code)) {
        // Puts each value at code + 1, replacing the one before it.
        stack::top = code + 1;
        pos = interpreter::eval_next(code, pos, block_end(code), true);
        // A break, return or similar inside the block has already arranged the stacks, so no
        // result is written over them.
        if (runtime::thrown) return;
        if (!falsy(code + 1)) return result(code[1]);
    }
    result(NONE);
}

void all_(bool, const int32_t*) {
    Cell* code = stack::push(arg(0));
    int32_t pos = int32_t(code->w1);
    // An empty block answers none here, since code[1] is read at the end and would never have been
    // written.
    if (pos >= block_end(code)) return result(NONE);
    while (pos < block_end(code)) {
        stack::top = code + 1;
        pos = interpreter::eval_next(code, pos, block_end(code), true);
        if (runtime::thrown) return;
        if (falsy(code + 1)) return result(NONE);
    }
    // When no value was falsy the last one is the result: all [1 2 3] gives 3.
    result(code[1]);
}

void switch_(bool, const int32_t* r) {
    Cell* found = block::select_key(true, true);
    // Whatever select_key answers that is not a block! counts as no match; then the refinement's
    // block runs if given, else the result is none.
    if (type_of(*found) == TYPE_BLOCK) return interpreter::eval_block(found, true);
    if (given(r, 0)) return interpreter::eval_block(arg(r[0]), true);
    result(NONE);
}

void case_(bool, const int32_t* r) {
    const bool all = given(r, 0);
    Cell* code = stack::push(arg(0));
    if (int32_t(code->w1) >= block_end(code)) return result(NONE);
    // The conditions and branches need a result slot of their own: without this frame they would
    // write over the native's arguments. The code cell stays just below it.
    stack::push_native_frame(words::_anon_tag);
    int32_t pos = int32_t(code->w1);
    bool taken = false;
    while (pos < block_end(code)) {
        // Cleared for each pair, so with the first refinement the result follows the last pair:
        // true [1] false [2] runs the first branch and still answers none.
        taken = false;
        stack::top = stack::arguments;
        pos = interpreter::eval_next(code, pos, block_end(code), false);
        if (runtime::thrown) return;
        // A condition that ends the block has no branch to choose, and this is an error whether
        // the condition is true or false.
        if (pos >= block_end(code)) fire(ErrorId::script_need_value, word::make_global("case"));
        if (!logic::result_true_checked_q()) {
            // The branch of a false condition is passed over as one cell, without being evaluated.
            pos++;
            continue;
        }
        // The branch is copied above the result slot, so it stays put even if the code it runs
        // changes the block it came from.
        Cell* branch = stack::push(block::zs_abs_at(code, uint32_t(pos)));
        if (type_of(*branch) == TYPE_BLOCK) {
            interpreter::eval_block(branch, true);
            pos++;
        } else {
            // A branch that is not a block! is evaluated as an expression from its place in the
            // code, so the copy is dropped and pos moves past everything the expression used.
            stack::top = stack::arguments;
            pos = interpreter::eval_next(code, pos, block_end(code), false);
        }
        if (runtime::thrown) return;
        taken = true;
        if (!all) break;
    }
    // The slot still holds the last condition's value when no branch was taken, so it is replaced.
    if (!taken) *stack::arguments = NONE;
    stack::pop_frame_return();
    stack::top = stack::arguments + 1;
}

// --- Loops ---------------------------------------------------------------------------------------

void while_(bool, const int32_t*) {
    Cell* cond = arg(0);
    Cell* body = arg(1);
    // No unset! is pushed as in the other loops, because the condition fills the slot first and
    // the final result is set after the frame is gone.
    stack::push_loop_frame(words::_body_tag);
    for (;;) {
        stack::top = stack::arguments;
        interpreter::eval_block_in_place(cond, true);
        // The condition is not part of the body, so break and continue there become an error; the
        // pending code is cleared first, or it would still be set while the error is raised. Other
        // codes pass through.
        if (const uint32_t code = runtime::thrown) {
            if (code != THROW_BREAK && code != THROW_CONTINUE) return;
            runtime::thrown = 0;
            fire(ErrorId::throw_while_cond);
        }
        if (!logic::result_true_checked_q()) break;
        const Round round = run_body(body);
        if (round == Round::pending) return;
        if (round == Round::broke) break;
    }
    // The frame's value is dropped: while answers unset! whether the condition failed or the body
    // broke out.
    stack::pop_frame_drop();
    result(UNSET);
}

void until_(bool, const int32_t*) {
    Cell* body = arg(0);
    push_loop();
    for (;;) {
        const Round round = run_body(body);
        if (round == Round::pending) return;
        if (round == Round::broke) break;
        // The test needs a round that ran to its end. After continue the slot is not taken as the
        // body's answer, and the body simply runs again.
        if (round == Round::done && logic::result_true_checked_q()) break;
    }
    finish_loop();
}

void loop_(bool, const int32_t*) {
    // Rewrites the count argument in place as an integer!, so the read on the next line works for
    // a float! too.
    loop_count(arg(0));
    const int64_t n = integer::get(arg(0));
    // A zero or negative count answers none without opening a frame, whereas a loop that ran
    // answers from its frame's slot.
    if (n <= 0) return result(NONE);
    Cell* body = arg(1);
    push_loop();
    for (int64_t i = 0; i < n; i++) {
        const Round round = run_body(body);
        if (round == Round::pending) return;
        if (round == Round::broke) break;
    }
    finish_loop();
}

void repeat_(bool, const int32_t*) {
    loop_count(arg(1));
    const int64_t n = integer::get(arg(1));
    // The word is left untouched when there is nothing to count.
    if (n <= 0) return result(NONE);
    Cell* word = arg(0);
    Cell* body = arg(2);
    push_loop();
    // The counter lives here: the word is only told its value, so the body may change it freely,
    // and the last round of a count of 2147483647 does not overflow.
    for (int64_t i = 1; i <= n; i++) {
        // n was read from a 32-bit integer, so i always fits when it is narrowed here.
        const Cell counter{TYPE_INTEGER, 0, uint32_t(int32_t(i)), 0};
        assign(word, &counter);
        const Round round = run_body(body);
        if (round == Round::pending) return;
        if (round == Round::broke) break;
    }
    finish_loop();
}

// The loop has no end test: it stops on break, on another pending code or on an exception passing
// through.
void forever_(bool, const int32_t*) {
    Cell* body = arg(0);
    push_loop();
    for (;;) {
        const Round round = run_body(body);
        if (round == Round::pending) return;
        if (round == Round::broke) break;
    }
    finish_loop();
}

// The number of words of a foreach or remove-each word argument; an empty block is refused.
int32_t word_count(const Cell* words) {
    // A single word counts as one. A block is counted from its position and checked in full, so a
    // wrong element is refused before the first round: [a b] gives 2, [a 5] an error.
    if (type_of(*words) != TYPE_BLOCK) return 1;
    const int32_t n = block_end(words) - int32_t(words->w1);
    if (n <= 0) fire(ErrorId::script_invalid_arg, words);
    for (int32_t i = 0; i < n; i++) {
        const Cell* w = block::zs_abs_at(words, words->w1 + uint32_t(i));
        const uint32_t t = type_of(*w);
        if (t != TYPE_WORD && t != TYPE_SET_WORD && t != TYPE_GET_WORD && t != TYPE_LIT_WORD)
            fire(ErrorId::script_invalid_arg, w);
    }
    return n;
}

void foreach_(bool, const int32_t*) {
    const Cell* words = arg(0);
    const int32_t n = word_count(words);
    // A map! is walked by key and value, so it needs a block of exactly two words.
    if (type_of(*arg(1)) == TYPE_MAP) {
        if (type_of(*words) != TYPE_BLOCK || n != 2) fire(ErrorId::script_invalid_arg, words);
    }
    Cell* body = arg(2);
    // These two pushes must come directly before the frame: the step functions read the series at
    // stack::arguments - 2 and the words at - 1. The series is a copy, so moving its index leaves
    // the caller's argument where it was.
    stack::push(arg(1));
    stack::push(words);
    push_loop();
    const bool many = type_of(*words) == TYPE_BLOCK;
    for (;;) {
        // Keeps the result slot while the words are set, so when the series ends the last body
        // value is still there to be returned.
        stack::top = stack::arguments + 1;
        if (!(many ? foreach_next_block(n) : foreach_next())) break;
        const Round round = run_body(body);
        if (round == Round::pending) return;
        if (round == Round::broke) break;
    }
    finish_loop();
}

void forall_(bool, const int32_t*) {
    Cell* word = arg(0);
    Cell* body = arg(1);
    // The series is the word's current value, not an argument, so the argument check cannot have
    // covered its type and it is tested here.
    const Cell* start = word::get(word);
    if (!series::is_series(type_of(*start))) {
        const Cell where = stack::running_function_name();
        const Cell dt{TYPE_DATATYPE, type_of(*start), 0, 0};
        const Cell arg_word = error::get_call_argument(0);
        fire(ErrorId::script_expect_arg, &where, &dt, &arg_word);
    }
    // The starting position goes at stack::arguments - 2 and the word at - 1, once the frame is
    // pushed, for the tail test and for foreach_set.
    stack::push(start);
    stack::push(word);
    push_loop();
    bool broke = false;
    // The word is read again every round, so a body that moves its own series changes where the
    // loop goes on.
    while (series_not_tail_q(word::get(stack::arguments - 1))) {
        const Round round = run_body(body);
        if (round == Round::pending) return;
        if (round == Round::broke) {
            broke = true;
            break;
        }
        // The body may have given the word another value. The step is allowed only while it is
        // still a series on the same buffer (w2) as the start.
        Cell* now = word::get(stack::arguments - 1);
        if (!series::is_series(type_of(*now)) || now->w2 != (stack::arguments - 2)->w2)
            fire(ErrorId::script_bad_loop_series, now);
        // Moves the index inside the word's own value, also after continue. A three-value series
        // is seen at 0, 1 and 2, and index 3 ends the loop.
        now->w1++;
    }
    // Reaching the tail puts the word back at its starting position; after break it stays where
    // the body stopped.
    if (!broke) foreach_set();
    finish_loop();
}

void remove_each_(bool, const int32_t*) {
    const Cell* words = arg(0);
    const int32_t n = word_count(words);
    Cell* body = arg(2);
    // The count goes below the series and the words, so those two keep the places the step
    // functions expect.
    integer::push(n);
    stack::push(arg(1));
    stack::push(words);
    push_loop();
    const bool many = type_of(*words) == TYPE_BLOCK;
    for (;;) {
        stack::top = stack::arguments + 1;
        if (!(many ? foreach_next_block(n) : foreach_next())) break;
        const Round round = run_body(body);
        if (round == Round::pending) return;
        if (round == Round::broke) break;
        // Removal is decided by the body's value, so a round left by continue or break removes
        // nothing.
        if (round == Round::done) remove_each_step(n);
    }
    // The body's values are discarded with the frame, and the result is the series argument at its
    // original position.
    stack::pop_frame();
    result(*arg(1));
}

// --- do, try, catch ------------------------------------------------------------------------------

// Calls the library's do-file on the value (a file! or url!) with the /args value.
void do_file(const Cell* value, const Cell* args) {
    const int32_t s = symbol::resolve(symbol::make("do-file"));
    const int32_t n = context::find_word(context::global, s, true);
    const Cell* fn = n >= 0 ? context::value_cell(context::global, n) : nullptr;
    if (!fn || type_of(*fn) != TYPE_FUNCTION) fire(ErrorId::internal_not_done);
    // The function and its name are pushed below the new frame, so popping the frame leaves them;
    // the saved top removes them.
    Cell* base = stack::top;
    Cell* f = stack::push(fn);
    Cell* name = word::push_global(s);
    stack::push_function_frame(name, f->w1);
    stack::push(value);
    stack::push(&NONE);
    stack::push(args);
    callback::call_function(f, context::global, name, callback::KIND_INTERPRETER);
    // Copied out before the pop, since the result slot belongs to the frame that is about to go.
    const Cell out = *stack::arguments;
    stack::pop_function_frame();
    stack::top = base;
    result(out);
}

// Runs the library's preprocessor/expand on the block in place (no job, no /clean), as a call
// named expand.
void expand_code(const Cell* code) {
    const int32_t p = symbol::resolve(symbol::make("preprocessor"));
    const int32_t n = context::find_word(context::global, p, true);
    const Cell* pre = n >= 0 ? context::value_cell(context::global, n) : nullptr;
    if (!pre || type_of(*pre) != TYPE_OBJECT) fire(ErrorId::internal_not_done);
    const int32_t s = symbol::resolve(symbol::make("expand"));
    // expand is looked up in the preprocessor object's own context, not among the global words.
    const int32_t i = context::find_word(pre->w1, s, true);
    const Cell* fn = i >= 0 ? context::value_cell(pre->w1, i) : nullptr;
    if (!fn || type_of(*fn) != TYPE_FUNCTION) fire(ErrorId::internal_not_done);
    Cell* base = stack::top;
    Cell* f = stack::push(fn);
    Cell* name = word::push_global(s);
    stack::push_function_frame(name, f->w1);
    stack::push(code);
    stack::push(&NONE);
    const Cell no{TYPE_LOGIC, 0, 0, 0};
    stack::push(&no);
    callback::call_function(f, context::global, name, callback::KIND_INTERPRETER);
    // The function's answer is not read: the change shows in the block's buffer, which the
    // caller's cell also refers to.
    stack::pop_function_frame();
    stack::top = base;
}

void do_value(const int32_t* r) {
    Cell* value = arg(0);
    if (type_of(*value) == TYPE_STRING) {
        // A string is first turned into values in this stack cell, and the switch below then goes
        // by the type of what was loaded.
        Cell* code = stack::push(&NONE);
        lexer::transcode_string(code, value, -1, lexer::Modes{});
        value = code;
    }
    switch (type_of(*value)) {
        case TYPE_BLOCK:
        case TYPE_PAREN:
        case TYPE_HASH: {
            // The position word goes below the copy of the block: both stay above the result.
            Cell* position = given(r, 2) ? stack::push(arg(r[2])) : nullptr;
            Cell* code = stack::push(value);
            // A position beyond the tail, left by a block that has since shrunk, is moved to the
            // tail: index 6 in a block of 4 cells becomes 4, so the block evaluates as empty.
            if (int32_t(code->w1) > block_end(code)) code->w1 = uint32_t(block_end(code));
            if (given(r, 0)) expand_code(code);
            if (!given(r, 2)) return interpreter::eval_block(code, true);
            // One expression is evaluated and its value goes to the result slot; next is the index
            // where the following one starts.
            const int32_t next = interpreter::eval_next_frame(code);
            // A pending exit leaves the position word unchanged.
            if (runtime::thrown) return;
            // Keeps the position word and the block copy below the top while the word is set, so
            // the assignment cannot push over them.
            stack::top = code + 1;
            code->w1 = uint32_t(next);
            word::set(position, code);
            stack::top = stack::arguments + 1;
            return;
        }
        // The path stands alone, so there is no code after it to take arguments from.
        case TYPE_PATH:
            interpreter::eval_path(value, -1, 0, nullptr, false, false, false, false);
            return;
        case TYPE_FILE:
        case TYPE_URL: return do_file(value, given(r, 1) ? arg(r[1]) : &NONE);
        // Evaluating an error! raises it, so control leaves the switch here.
        case TYPE_ERROR: stack::throw_error(value);
        default: {
            // The evaluator works on code in a block, so any other value is wrapped in a block of
            // one cell and evaluated as its single expression, from 0 to 1.
            Cell* code = block::push_only(1);
            block::append_copy(code, value);
            interpreter::eval_expression(code, 0, 1, false, false, true);
            return;
        }
    }
}

void do_(bool, const int32_t* r) {
    if (!given(r, 3)) return do_value(r);
    // A traced run is a body of its own for return and exit; they go on afterwards.
    CallFrame* flagged = stack::set_body_flag_below();
    // A run already in progress keeps its tracer. The install reports init, and a throw out of
    // the tracer there must still end the run and clear the body flag.
    const bool traced = !interpreter::trace_allowed;
    // Shared by the normal and the exception path, so a run started here is ended and the flag
    // cleared once on either.
    const auto finish = [&] {
        if (flagged) stack::clear_body_flag(flagged);
        if (traced) interpreter::trace_finish();
    };
    try {
        interpreter::trace_start(arg(r[3]));
        do_value(r);
    } catch (const Unwind&) {
        finish();
        throw;
    }
    finish();
    const uint32_t code = runtime::thrown;
    // The flag made return and exit stop at this traced run. Once finish has cleared it, the same
    // exit is started again from here and can reach the enclosing function.
    if (flagged && (code == THROW_RETURN || code == THROW_EXIT)) {
        runtime::thrown = 0;
        runtime::thrown = stack::unwind_return(code == THROW_RETURN, false);
    }
}

void try_(bool, const int32_t* r) {
    const bool all = given(r, 0);
    const Cell* block = arg(0);
    // Pushed outside the region: when the frame stack is full, the overflow belongs to the
    // enclosing try, not to this one, whose frame the unwinding would otherwise look for.
    if (all)
        stack::push_try_all_frame(words::_try);
    else
        stack::push_try_frame(words::_try);
    // Popping the frame is part of the region's normal path; after a caught error the popping is
    // not repeated here.
    const uint32_t code = catch_region(THROW_ERROR, [&] {
        interpreter::eval_block(block, true);
        if (runtime::thrown) return;
        stack::pop_frame_return();
        stack::top = stack::arguments + 1;
    });
    if (code == 0) {
        // break, continue, return, exit and throw went past the try frame: they pass on.
        if (runtime::thrown) return;
    } else if (code != THROW_ERROR) {
        // An unwinding of another kind is not this try's to handle, so it goes on outwards.
        re_throw();
    }
    // Reached both after a normal end and after a caught error, whose error! value is then the
    // result.
    stack::settle_result();
    runtime::thrown = 0;
    // An error! that the block merely returned also passes this test, not just a caught one.
    if (given(r, 1) && type_of(*stack::arguments) == TYPE_ERROR) error::capture_stack(stack::arguments);
}

// A thrown name matches the /name word, or one of the words of the /name block.
bool name_matches(const Cell* thrown, const Cell* names) {
    // A throw whose name is not a word! matches no list, so a catch with names lets it pass.
    if (type_of(*thrown) != TYPE_WORD) return false;
    const int32_t s = symbol::resolve(int32_t(thrown->w2));
    if (type_of(*names) == TYPE_WORD) return symbol::resolve(int32_t(names->w2)) == s;
    const int32_t end = block_end(names);
    // The whole block is checked before any comparison, so a wrong element is an error even when
    // an earlier word would have matched. An empty block matches nothing.
    for (int32_t i = int32_t(names->w1); i < end; i++)
        if (type_of(*block::zs_abs_at(names, uint32_t(i))) != TYPE_WORD)
            fire(ErrorId::script_invalid_refine_arg, word::make_global("name"), names);
    for (int32_t i = int32_t(names->w1); i < end; i++)
        if (symbol::resolve(int32_t(block::zs_abs_at(names, uint32_t(i))->w2)) == s) return true;
    return false;
}

void catch_(bool, const int32_t* r) {
    const Cell* block = arg(0);
    const Cell* names = given(r, 0) ? arg(r[0]) : nullptr;
    stack::push_catch_frame(words::_body_tag);
    // A throw can arrive as a C++ exception, seen in the region's answer, or as a pending code;
    // the two are merged into one code just below.
    uint32_t code = catch_region(THROW_THROW, [&] { interpreter::eval_block(block, true); });
    if (code && code != THROW_THROW) re_throw();
    if (!code) code = runtime::thrown;
    if (code == 0) {
        stack::pop_frame_return();
        stack::top = stack::arguments + 1;
        return;
    }
    // A break, continue, return or exit is not for catch and stays pending for the caller.
    if (code != THROW_THROW) return;
    // The unwinding left the value and the name in this frame.
    if (!names || name_matches(stack::arguments + 1, names)) {
        // The code is cleared so that evaluation goes on after the catch; the thrown value, in the
        // frame's first slot, becomes the result.
        runtime::thrown = 0;
        stack::pop_frame_return();
        stack::top = stack::arguments + 1;
        if (interpreter::tracing) interpreter::trace_catch();
        return;
    }
    // For a name not listed here the throw must go on. Both cells are saved before the frame is
    // dropped, then put into the first two slots of the frame below, the layout an outer catch
    // reads.
    const Cell value = stack::arguments[0];
    const Cell name = stack::arguments[1];
    stack::pop_frame_drop();
    stack::arguments[0] = value;
    stack::arguments[1] = name;
    stack::top = stack::arguments + 2;
    runtime::thrown = 0;
    // The new unwinding starts from outside this catch frame, and its code becomes the pending
    // one.
    runtime::thrown = stack::unwind_value(THROW_THROW);
}

// --- Non-local exits -------------------------------------------------------------------------

void break_(bool, const int32_t* r) { runtime::thrown = stack::unwind_break(given(r, 0), false); }
void continue_(bool, const int32_t*) { runtime::thrown = stack::unwind_break(false, true); }
void exit_(bool, const int32_t*) { runtime::thrown = stack::unwind_return(false, false); }
// The first switch tells return, which carries a value, from exit, which does not.
void return_(bool, const int32_t*) { runtime::thrown = stack::unwind_return(true, false); }
void throw_(bool, const int32_t* r) {
    // The stack must end right after the thrown cells: the value alone, or the value and its name.
    // The tracer may move the top, so it is set again after the call.
    stack::top = stack::arguments + (given(r, 0) ? 2 : 1);
    if (interpreter::tracing) {
        interpreter::trace_throw();
        stack::top = stack::arguments + (given(r, 0) ? 2 : 1);
    }
    stack::throw_value(THROW_THROW);
}

}  // namespace

// --- Loop steps ----------------------------------------------------------------------------------

bool series_not_tail_q(const Cell* s) {
    const uint32_t t = type_of(*s);
    // Blocks and maps are measured in cells. An index beyond the tail also counts as the end,
    // which the stepping by several values relies on.
    if (series::any_block(t) || t == TYPE_MAP) return int32_t(s->w1) < block_end(s);
    // The pixel count is multiplied in 64 bits: 65536 by 65536 would not fit in 32.
    if (t == TYPE_IMAGE) return int64_t(s->w1) < int64_t(image::width(s)) * image::height(s);
    return !series::at_tail(s);
}

namespace {

// Value i (from 1) of the series copy from its position, pushed. The slot gets the index as a
// cell too, as the pick action gives it: some types read only the cell.
Cell* push_pick(Cell* s, int32_t i) {
    const act::Pick pick = actions::lookup_by_value(s, 39).pick;
    Cell* mark = stack::top;
    Cell* index = integer::push(i);
    // The picked value is copied before the index cell is dropped, then pushed in the same place,
    // so the answer is the old stack top.
    const Cell v = *pick(s, i, index);
    stack::top = mark;
    return stack::push(&v);
}

}  // namespace

// Sets the word at stack::arguments - 1 to the next value of the series at - 2 and moves on by
// one; false at the tail, with the word unchanged. Blocks are read cell by cell, other series
// through their pick action.
bool foreach_next() {
    Cell* word = stack::arguments - 1;
    Cell* s = stack::arguments - 2;
    if (!series_not_tail_q(s)) return false;
    Cell* mark = stack::top;
    if (series::any_block(type_of(*s)))
        stack::push(block::zs_abs_at(s, s->w1));
    else
        push_pick(s, 1);
    word::set(word, mark);
    stack::top = mark;
    s->w1++;
    return true;
}

bool foreach_next_block(int32_t n) {
    Cell* words = stack::arguments - 1;
    Cell* s = stack::arguments - 2;
    if (type_of(*s) == TYPE_MAP) return map::foreach_next(words, s, n);
    if (!series_not_tail_q(s)) return false;
    if (series::any_block(type_of(*s))) {
        // Unset values are accepted here, and words left over in a short last group get none: [a
        // b] over [1 2 3] sets a to 3 and b to none in the second round.
        set_many(words, s, n, true, false, false);
    } else if (type_of(*s) == TYPE_IMAGE) {
        image::foreach_next(words, s, n);
    } else {
        for (int32_t i = 0; i < n; i++) {
            Cell* v = push_pick(s, i + 1);
            assign(block::zs_abs_at(words, words->w1 + uint32_t(i)), v);
            stack::top = v;
        }
    }
    // May pass the tail, to 4 in a block of 3; the next call then sees the end.
    s->w1 += uint32_t(n);
    return true;
}

void set_many(const Cell* words, const Cell* values, int32_t n, bool any, bool only, bool some) {
    const uint32_t vt = type_of(*values);
    // Without the only switch, each word gets its own value from a block or map; otherwise they
    // all get the whole value, so [a b] with [1 2] and only gives [1 2] to both.
    const bool each = !only && (series::any_block(vt) || vt == TYPE_MAP);
    // Every target is checked before any is set, whether it gets its own value or the same one.
    for (int32_t i = 0; i < n; i++) {
        const Cell* w = block::zs_abs_at(words, words->w1 + uint32_t(i));
        const uint32_t t = type_of(*w);
        if (t != TYPE_WORD && t != TYPE_SET_WORD && t != TYPE_GET_WORD && t != TYPE_LIT_WORD)
            fire(ErrorId::script_invalid_arg, w);
        if (!each) continue;
        // An index past the tail is not an unset! value: it is let through here and yields none
        // below.
        const uint32_t at = values->w1 + uint32_t(i);
        if (!any && int32_t(at) < block_end(values) &&
            type_of(*block::zs_abs_at(values, at)) == TYPE_UNSET)
            fire(ErrorId::script_need_value, w);
    }
    for (int32_t i = 0; i < n; i++) {
        Cell* v = stack::top;
        if (each) {
            const uint32_t at = values->w1 + uint32_t(i);
            stack::push(int32_t(at) < block_end(values) ? block::zs_abs_at(values, at) : &NONE);
        } else {
            stack::push(values);
        }
        // With the some switch a none leaves its word as it was, including the none that stands
        // for a missing value.
        if (!(some && type_of(*v) == TYPE_NONE)) assign(block::zs_abs_at(words, words->w1 + uint32_t(i)), v);
        stack::top = v;
    }
}

void remove_each_step(int32_t n) {
    if (falsy(stack::arguments)) return;
    Cell* s = stack::arguments - 2;
    // The loop step has already moved past the group, so the index goes back to its start. With n
    // of 2 and index 4, the values at 2 and 3 go and the index stays at 2, where the next group
    // now begins.
    s->w1 -= uint32_t(n);
    const act::Remove remove = actions::lookup_by_value(s, 42).remove;
    Cell* mark = stack::top;
    // A single value is removed without a part argument; a group passes its size.
    Cell* part = n > 1 ? integer::push(n) : nullptr;
    remove(s, part, nullptr);
    stack::top = mark;
}

// Any type but float! keeps its w2 bits and is relabelled as an integer!, with no range check; a
// float! is converted.
void loop_count(Cell* count) {
    if (type_of(*count) != TYPE_FLOAT) {
        *count = Cell{TYPE_INTEGER, 0, count->w2, 0};
        return;
    }
    int32_t n;
    // The error is raised before the argument is rewritten, so it shows the original number.
    if (!convert::to_int32(float_::get(count), n)) fire(ErrorId::script_out_of_range, count);
    *count = Cell{TYPE_INTEGER, 0, uint32_t(n), 0};
}

// Adds one to the value the word holds now, so a change made by the body counts. A value that is
// no longer an integer! is left alone, and going past 2147483647 is an error.
void repeat_next(Cell* word) {
    const Cell* v = word::get(word);
    if (type_of(*v) != TYPE_INTEGER) return;
    int32_t next;
    if (__builtin_add_overflow(integer::get(v), 1, &next)) fire(ErrorId::script_out_of_range, v);
    const Cell c{TYPE_INTEGER, 0, uint32_t(next), 0};
    assign(word, &c);
}

bool foreach_end_q(bool advance) {
    // The pointer is to the word's own value, so advancing moves the series the program sees. The
    // answer is true at the tail, tested after the step.
    Cell* s = word::get(stack::arguments - 1);
    if (advance) s->w1++;
    return !series_not_tail_q(s);
}

// Gives the word at stack::arguments - 1 the value at - 2; forall uses it to restore its starting
// position.
void foreach_set() { assign(stack::arguments - 1, stack::arguments - 2); }

namespace {

// The error of a throw that found no catch: type and id both `throw`. An error made before the
// catalog exists carries its id alone.
bool no_catch_for_throw(const Cell* error) {
    if (error->w1 == 0) return error_fields::id_of(error) == ErrorId::throw_throw;
    const int32_t type = error::get_type(error), id = error::get_id(error);
    // An error without a type or an id cannot be recognised as an uncaught throw.
    if (!type || !id) return false;
    const int32_t throw_symbol = symbol::resolve(symbol::make("throw"));
    return symbol::resolve(type) == throw_symbol && symbol::resolve(id) == throw_symbol;
}

}  // namespace

// Expects the error on top of the stack. An uncaught throw is raised again instead of becoming the
// result of try, and the stack is captured before that, so the raised error carries it too.
void try_finish(bool keep) {
    Cell* error = stack::get_top();
    if (keep) error::capture_stack(error);
    if (no_catch_for_throw(error)) stack::throw_error(error);
    stack::settle_result();
}

// Enters the natives at fixed indexes, which the list in natives::init must not reuse, since it is
// applied afterwards.
void init_control() {
    struct {
        int32_t index;
        Entry entry;
    } const entries[] = {
        {1, if_},        {2, unless_},  {3, either_},       {4, any_},      {5, all_},
        {6, while_},     {7, until_},   {8, loop_},         {9, repeat_},   {10, forever_},
        {11, foreach_},  {12, forall_}, {13, remove_each_}, {18, switch_},  {19, case_},
        {20, do_},       {70, try_},    {77, break_},       {78, continue_}, {79, exit_},
        {80, return_},   {81, throw_},  {82, catch_},
    };
    for (const auto& e : entries) table[e.index] = e.entry;
}

}  // namespace zem::natives
