/*
 * Lets C++ modules run functions and blocks through the interpreter. init stores the static
 * runners in the hooks of sort, object and lexer; each runner ends in call_function or eval_block,
 * and both finish with raise_pending.
 */
#include "evaluator/callback.hpp"

#include "datatypes/function.hpp"
#include "datatypes/object.hpp"
#include "datatypes/word.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/rooted.hpp"
#include "runtime/sort.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/words.hpp"
#include "scanner/lexer.hpp"

namespace zem::callback {

void raise_pending() {
    if (interpreter::pending()) [[unlikely]]
        re_throw();
}

void call_function(const Cell* function, Off context, const Cell* name, uint32_t kind) {
    // Every slot is set before the body runs: one left alone would show whatever the stack held.
    function::complete_frame(function);
    // The run works on rooted copies, not on the caller's cells. A routine gets only the function;
    // context, name and kind are used for a function! alone.
    Rooted fn(*function);
    Rooted word(*name);
    if (type_of(fn.value) == TYPE_ROUTINE)
        interpreter::call_routine(fn.get());
    else
        interpreter::call_function(fn.get(), context, word.get(), kind);
    raise_pending();
}

void eval_block(const Cell* block) {
    interpreter::eval_block(block, true);
    raise_pending();
}

namespace {

// The function cell is pushed below the frame and the two values inside it. The result is copied
// out before the frame is popped, since it lies in the frame's first cell.
Cell compare_with(const Cell* function, const Cell* first, const Cell* second) {
    Cell* base = stack::top;
    Cell* fn = stack::push(function);
    stack::push_function_frame(words::_compare_callback, fn->w1);
    stack::push(first);
    stack::push(second);
    call_function(fn, fn->w1, words::_compare_callback, KIND_SORT);
    const Cell result = *stack::arguments;
    stack::pop_function_frame();
    stack::top = base;
    return result;
}

void object_call(Cell* function, Off context, int32_t frame_symbol, uint32_t flags) {
    const Cell name{TYPE_WORD, 0, uint32_t(frame_symbol), 0xFFFFFFFFu};
    call_function(function, context, &name, flags);
}

// The block's result is dropped: the frame is popped and the top goes back to where it was.
void object_eval(Cell* block) {
    Cell* base = stack::top;
    stack::push_native_frame(words::_body_tag);
    eval_block(block);
    stack::pop_frame();
    stack::top = base;
}

void lexer_callback(const Cell* function) {
    call_function(function, function->w1, words::_lexer_callback, KIND_LEXER);
}

}  // namespace

void init() {
    sort::call_comparator = compare_with;
    object::call_function = object_call;
    object::eval_body = object_eval;
    lexer::run_callback = lexer_callback;
}

}  // namespace zem::callback
