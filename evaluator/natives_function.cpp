/*
 * Implements the natives that build functions, read and set words, print, compare, reduce,
 * compose, bind, parse and apply. Arguments sit from stack::arguments upward; a refinement's slot
 * in refs is -1 when absent and, where it takes an argument, that argument's offset from the
 * first. The usual ending is result(), which overwrites the first argument and drops what lies
 * above. Print, reduce, compose and path sets test interpreter::pending() after evaluating and
 * return early when it is set. The function makers rewrite the spec and body cells and meet in
 * build_function, while print evaluates blocks through reduce_ into one shared work block.
 */
#include "evaluator/natives_function.hpp"

#include <algorithm>
#include <climits>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/native.hpp"
#include "datatypes/object.hpp"
#include "datatypes/op.hpp"
#include "datatypes/series.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/interpreter.hpp"
#include "evaluator/natives_control.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory_stats.hpp"
#include "runtime/ownership.hpp"
#include "runtime/print_hooks.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "runtime/words.hpp"

namespace zem::natives {

// Must point at a block cell before the first print: print_value reads its index even when the
// value is no block. Nested prints share the block as a stack, with w1 marking where the current
// print's values begin.
Cell* print_work_block = nullptr;
// Updated after the text has gone to the print hook, so a print that unwinds during evaluation
// leaves the earlier answer in place.
bool last_lf = false;
// Null until a parse engine is hooked in; parse_ raises internal_not_done while it is.
void (*parse_run)(Cell* input, Cell* rules, int32_t compare, int32_t limit, Cell* callback) = nullptr;

namespace {

const Cell UNSET{TYPE_UNSET, 0, 0, 0};
const Cell NONE{TYPE_NONE, 0, 0, 0};

// The pointer goes stale when the buffer moves, so loops that evaluate or insert call this again
// for every cell.
inline Cell* cells(const Cell* b) { return at<Cell>(buffer_of(b->w2)->head); }
// Counts from the buffer's head, not from the cell's index: a 5-cell block at index 2 answers 5,
// and callers subtract w1 to get the 3 that remain.
inline int32_t length(const Cell* b) {
    const SeriesBuffer* s = buffer_of(b->w2);
    return int32_t((s->tail - s->head) / sizeof(Cell));
}
inline bool given(const int32_t* refs, int i) { return refs[i] != -1; }
// Relies on the word types being numbered consecutively from TYPE_WORD to TYPE_GET_WORD; the path
// test in block_kind depends on its range in the same way.
inline bool word_kind(uint32_t t) { return t >= TYPE_WORD && t <= TYPE_GET_WORD; }
inline bool callable(uint32_t t) {
    return t == TYPE_FUNCTION || t == TYPE_NATIVE || t == TYPE_ACTION || t == TYPE_OP ||
           t == TYPE_ROUTINE;
}
inline bool block_kind(uint32_t t) {
    return t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_HASH || (t >= TYPE_PATH && t <= TYPE_GET_PATH);
}
// A head index past the tail is brought back to the tail.
inline void clamp_head(Cell* b) {
    if (int32_t(b->w1) > length(b)) b->w1 = uint32_t(length(b));
}
inline void result(const Cell& v) {
    *stack::arguments = v;
    stack::top = stack::arguments + 1;
}

// Builds the function from the spec and body at the first two argument cells.
void build_function() {
    Cell* spec = stack::arguments;
    Cell* body = spec + 1;
    clamp_head(spec);
    clamp_head(body);
    // Drops anything above the body while keeping both cells below the top during validation and
    // building.
    stack::top = spec + 2;
    const uint32_t flags = function::validate(spec);
    function::build(spec, body, 0, 0, 0, flags);
    // function::build leaves the new function on top of the stack; it replaces the spec as the
    // result.
    result(*(stack::top - 1));
}

// One value put into a compose or reduce target: appended at its tail, or inserted at its
// position (which then moves past it).
void put(Cell* target, const Cell* value, bool append) {
    if (!append) {
        block::insert_value(target, value, true, false);
    } else if (type_of(*target) == TYPE_HASH) {
        // The tail index is set on a pushed copy, so the target keeps its own index; resetting the
        // top then discards the copy.
        Cell* at_tail = stack::push(target);
        at_tail->w1 = uint32_t(length(at_tail));
        block::insert_value(at_tail, value, false, false);
        stack::top = at_tail;
    } else {
        block::append_copy(target, value);
    }
}

}  // namespace

// --- Function makers ----------------------------------------------------------------------------

void func_(bool, const int32_t*) { build_function(); }

// Collects the body's locals into the spec before building. The spec is cloned first so that the
// added words do not appear in the caller's block.
void function_(bool, const int32_t*) {
    Cell* spec = stack::arguments;
    stack::top = spec + 2;
    clamp_head(spec);
    *spec = *block::clone(spec, false, false);
    // The clone's header has been copied into the spec cell, so its stack cell can go; spec and
    // body are again the top two.
    stack::top = spec + 2;
    function::collect_locals(spec, spec + 1);
    build_function();
}

// The single argument is the body. It moves to the second cell before an empty spec block is made
// over the first; the other order would lose it.
void does_(bool, const int32_t*) {
    Cell* a = stack::arguments;
    a[1] = a[0];
    stack::top = a + 2;
    block::make_at(a, 1);
    build_function();
}

// Turns the list of words into a spec by inserting words::ref_local at the front of a copy, so the
// caller's list stays as it was.
void has_(bool, const int32_t*) {
    Cell* vars = stack::arguments;
    stack::top = vars + 2;
    clamp_head(vars);
    *vars = *block::clone(vars, false, false);
    stack::top = vars + 2;
    block::insert_value(vars, words::ref_local, false, false);
    build_function();
}

// --- Words ----------------------------------------------------------------------------------------

void get_(bool, const int32_t* refs) {
    // Paths and objects take their own routes; refs[1] matters to paths alone.
    Cell* w = stack::arguments;
    const uint32_t t = type_of(*w);
    if (t >= TYPE_PATH && t <= TYPE_GET_PATH) {
        stack::top = w + 1;
        interpreter::eval_path(w, -1, 0, nullptr, false, true, false, given(refs, 1));
        return;
    }
    if (t == TYPE_OBJECT) {
        stack::top = w + 1;
        result(*object::reflect(w, words::values));
        return;
    }
    const Cell* v = word::get(w);
    // An unset word is an error unless refs[0] is given, in which case the unset value itself is
    // returned.
    if (type_of(*v) == TYPE_UNSET && !given(refs, 0)) fire(ErrorId::script_no_value, w);
    result(*v);
}

void set_(bool, const int32_t* refs) {
    Cell* target = stack::arguments;
    Cell* value = target + 1;
    const bool any = given(refs, 0), only = given(refs, 2), some = given(refs, 3);
    stack::top = target + 2;
    // Tested before anything is written, so a refused unset value leaves the target untouched.
    if (type_of(*value) == TYPE_UNSET && !any) fire(ErrorId::script_need_value, target);
    const uint32_t t = type_of(*target);
    if (t >= TYPE_PATH && t <= TYPE_GET_PATH) {
        // The path is saved on the stack because the next step puts the value in its cell. The
        // second argument still holds the value for the final result.
        Cell* path = stack::push(target);
        *target = *value;
        interpreter::eval_path(path, -1, 0, nullptr, true, any, false, given(refs, 1));
        if (interpreter::pending()) return;
        result(*value);
        return;
    }
    if (t == TYPE_OBJECT) {
        object::set_values(target, value, any, only, some);
    } else if (t == TYPE_BLOCK) {
        stack::push_native_frame(words::_anon_tag);
        // Only the words from the block's index onward are set: a 4-cell block at index 1 passes a
        // count of 3.
        set_many(target, value, length(target) - int32_t(target->w1), any, only, some);
        stack::pop_frame();
    } else {
        word::set(target, value);
    }
    result(*value);
}

// --- Output -------------------------------------------------------------------------------------

void print_value(bool, bool new_line) {
    // A block is reduced into the work block and then formed; a string goes to the hook as it is,
    // and other values are formed directly.
    Cell* value = stack::arguments;
    stack::top = value + 1;
    Cell* work = print_work_block;
    const bool is_block = type_of(*value) == TYPE_BLOCK;
    const uint32_t saved_head = work->w1;
    // Nested prints stack their values after the outer print's; each gives back what it added.
    auto restore = [&] {
        // Needs w1 to be still at this print's start. If an outer print holds 3 values from index
        // 0, a nested one starts at 3, adds 2, cuts back to 3 cells and sets the index to 0 again.
        block::cut_at_head(work);
        work->w1 = saved_head;
    };
    if (is_block) {
        // With the index at the tail, reduce_ appends rather than inserting among an outer print's
        // values.
        work->w1 = uint32_t(length(work));
        stack::push(work);
        // The work block was pushed right after the value, so its offset from the first argument
        // is 1.
        const int32_t into[] = {1};
        try {
            reduce_(false, into);
        } catch (const Unwind&) {
            restore();
            throw;
        }
        // Evaluation was cut short: the work block is put back and nothing is printed.
        if (interpreter::pending()) {
            restore();
            return;
        }
    }
    if (type_of(*value) == TYPE_STRING) {
        const uint32_t chars = series::length_from_start(value);
        // An index beyond the end of the text is pulled back to its length, so an empty string is
        // printed.
        if (value->w1 > chars) value->w1 = chars;
    } else {
        const int32_t no_part[] = {-1};
        try {
            actions::form(no_part);
        } catch (const Unwind&) {
            if (is_block) restore();
            throw;
        }
    }
    print_hooks::call_string(stack::arguments, new_line ? 1 : 0);
    if (is_block) restore();
    last_lf = new_line;
    result(UNSET);
}

void print_(bool check, const int32_t*) { print_value(check, true); }
void prin_(bool check, const int32_t*) { print_value(check, false); }

// --- Comparison ---------------------------------------------------------------------------------

void equal_q(bool, const int32_t*) { actions::compare_op(actions::EQUAL); }
void not_equal_q(bool, const int32_t*) { actions::compare_op(actions::NOT_EQUAL); }
void strict_equal_q(bool, const int32_t*) { actions::compare_op(actions::STRICT_EQUAL); }
void lesser_q(bool, const int32_t*) { actions::compare_op(actions::LESSER); }
void greater_q(bool, const int32_t*) { actions::compare_op(actions::GREATER); }
void lesser_or_equal_q(bool, const int32_t*) { actions::compare_op(actions::LESSER_OR_EQUAL); }
void greater_or_equal_q(bool, const int32_t*) { actions::compare_op(actions::GREATER_OR_EQUAL); }

// Identity rather than equality: types must match first, so integer 1 and float 1.0 are never the
// same. Of the header, only the type counts, except for tuples, which also compare four more bits.
bool same_value(Cell* a, Cell* b) {
    const uint32_t t = type_of(*a);
    if (t != type_of(*b)) return false;
    switch (t) {
        case TYPE_DATATYPE: case TYPE_LOGIC: case TYPE_OBJECT: return a->w1 == b->w1;
        case TYPE_CHAR: case TYPE_INTEGER: case TYPE_BITSET: return a->w2 == b->w2;
        // Series are the same when they share both buffer and index; two positions in one buffer
        // differ, and so do two blocks with equal contents.
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_HASH: case TYPE_PATH: case TYPE_LIT_PATH:
        case TYPE_SET_PATH: case TYPE_GET_PATH: case TYPE_STRING: case TYPE_FILE: case TYPE_URL:
        case TYPE_TAG: case TYPE_EMAIL: case TYPE_REF: case TYPE_BINARY: case TYPE_VECTOR:
        case TYPE_IMAGE: case TYPE_NATIVE: case TYPE_ACTION: case TYPE_POINT2D:
            return a->w1 == b->w1 && a->w2 == b->w2;
        // Compares the stored bits, not the numeric value, so 0.0 and -0.0 are not the same.
        case TYPE_FLOAT: case TYPE_PERCENT: case TYPE_PAIR: case TYPE_TIME: case TYPE_OP:
            return a->w2 == b->w2 && a->w3 == b->w3;
        case TYPE_TUPLE:
            // The header bits are checked besides the comparison, since an EQUAL answer alone does
            // not settle that both tuples have the same shape.
            return ((a->header >> 19) & 0xF) == ((b->header >> 19) & 0xF) &&
                   actions::compare_dispatch(a, b, actions::EQUAL) == 0;
        case TYPE_NONE: case TYPE_UNSET: return true;
        case TYPE_MONEY: case TYPE_EVENT: return actions::compare_dispatch(a, b, actions::SAME) == 0;
        default: return a->w1 == b->w1 && a->w2 == b->w2 && a->w3 == b->w3;
    }
}

void same_q(bool, const int32_t*) {
    const bool same = same_value(stack::arguments, stack::arguments + 1);
    result(Cell{TYPE_LOGIC, same ? 1u : 0u, 0, 0});
}

// Only none and a false logic value give true; integer 0 and empty series count as true and give
// false.
void not_(bool, const int32_t*) {
    const Cell* v = stack::arguments;
    const bool falsy = type_of(*v) == TYPE_NONE || (type_of(*v) == TYPE_LOGIC && v->w1 == 0);
    result(Cell{TYPE_LOGIC, falsy ? 1u : 0u, 0, 0});
}

void type_q(bool, const int32_t* refs) {
    const uint32_t t = type_of(*stack::arguments);
    // Asking for a word still yields a datatype value when the type is unregistered or has no
    // word.
    if (given(refs, 0) && datatype::registered(t) && datatype::names[t].word)
        result(*datatype::names[t].word);
    else
        result(Cell{TYPE_DATATYPE, t, 0, 0});
}

// --- Evaluation ---------------------------------------------------------------------------------

void reduce_(bool, const int32_t* refs) {
    // Evaluates inside its own frame, whose first cell is the target block; each result is pushed
    // above it and moved in by put_result. A non-block value without a target is simply left as
    // the frame's first cell.
    Cell* value = stack::arguments;
    const bool into = given(refs, 0);
    // Keeps the arguments up to the target: with refs[0] at 1, two cells stay.
    stack::top = stack::arguments + (into ? refs[0] + 1 : 1);
    const bool is_block = type_of(*value) == TYPE_BLOCK;
    Cell* code = nullptr;
    if (is_block) {
        // Reducing a block into itself evaluates the values it held before the first insert.
        const bool self = into && value[refs[0]].w2 == value->w2;
        code = self ? block::clone(value, false, false) : stack::push(value);
    } else if (!callable(type_of(*value))) {
        // One expression read from that single value.
        code = block::push_only(1);
        block::append_copy(code, value);
    }
    stack::push_native_frame(words::_body_tag);
    bool append = true;
    bool target = true;
    if (into) {
        // Works on a copy of the target's cell. Append or insert is settled here once: index 3 of
        // 3 cells appends, index 1 of 3 inserts.
        Cell* out = stack::push(value + refs[0]);
        append = int32_t(out->w1) >= length(out);
    } else if (is_block) {
        // One slot per remaining code cell is enough, as an expression uses at least one cell and
        // yields one value.
        block::push_only(length(code) - int32_t(code->w1));
    } else {
        target = false;
    }
    int32_t added = 0;
    auto put_result = [&] {
        Cell* v = stack::top - 1;
        // Clears the line marker so that the layout of the source code does not carry over into
        // the results.
        cell::clear_new_line(v);
        if (!target) return;
        if (append) {
            block::append_next_arg();
        } else {
            const int32_t insert_refs[] = {-1, 0, -1};
            actions::insert(insert_refs);
        }
        // Drops the stored value and keeps the target, so the next result lands directly above it
        // again.
        stack::keep_first();
        added++;
    };
    if (is_block) {
        int32_t pos = int32_t(code->w1);
        const int32_t end = length(code);
        // The first bound keeps cells added during evaluation from being run; the second, read
        // afresh each time, stops the loop if an expression shortens the block.
        while (pos < end && pos < length(code)) {
            pos = interpreter::eval_next(code, pos, end, true);
            if (interpreter::pending()) return;
            put_result();
        }
    } else {
        // No code block means a callable value, which is pushed as it is.
        if (code) {
            interpreter::eval_expression(code, 0, 1, false, true, false);
            if (interpreter::pending()) return;
        } else {
            stack::push(value);
        }
        put_result();
    }
    // Appended values are reported once with their total, after the loop; values placed through
    // actions::insert do not come this way.
    if (into && append) ownership::check(stack::arguments, ownership::Word::insert, value, 0, added);
    // Carries the frame's first cell, the target or the single value, back to the caller as the
    // result.
    stack::pop_frame_return();
    stack::top = stack::arguments + 1;
}

// Copies the block, replacing parens by their results: [a (1 + 2) [(3)]] becomes [a 3 [(3)]], or
// [a 3 [3]] with deep. Returns null when evaluation is pending, and callers must pass that on
// without using a target.
Cell* compose_block(Cell* block, bool deep, bool only, Cell* into, bool root) {
    Cell* target;
    bool append = true;
    if (root && into && into > stack::arguments) {
        target = into;
        append = int32_t(target->w1) >= length(target);
        // The values composed are those the block held before: a target that is the block
        // itself would otherwise be read while it grows.
        if (block->w2 == target->w2) block = block::clone(block, false, false);
    } else {
        target = block::push_only(length(block) - int32_t(block->w1));
    }
    // Length and cell address are read again on each pass, since a paren may change the block or
    // make its buffer move.
    for (int32_t i = int32_t(block->w1); i < length(block); i++) {
        // Everything pushed for one item lies above this mark and is dropped at the end of the
        // pass; the target lies below it and survives.
        Cell* base = stack::top;
        Cell* v = stack::push(cells(block) + i);
        switch (type_of(*v)) {
            case TYPE_BLOCK:
                if (deep) {
                    // A nested block gets a fresh target of its own and is then put in as one
                    // value; the caller's target applies to the root only.
                    Cell* made = compose_block(v, true, only, nullptr, false);
                    if (!made) return nullptr;
                    put(target, made, append);
                } else {
                    put(target, v, append);
                }
                break;
            case TYPE_PAREN: {
                // An empty paren contributes nothing and is not evaluated.
                if (int32_t(v->w1) >= length(v)) break;
                stack::push_native_frame(words::_body_tag);
                interpreter::eval_block(v, true);
                if (interpreter::pending()) return nullptr;
                stack::pop_frame();
                Cell* r = stack::top - 1;
                const uint32_t rt = type_of(*r);
                // An unset result leaves no trace in the target.
                if (rt == TYPE_UNSET) break;
                // Non-block results go in whole. A block is spread unless only is set: ([1 2])
                // adds 1 and 2, or the single value [1 2] with only.
                if (rt != TYPE_BLOCK || only) {
                    put(target, r, append);
                    break;
                }
                // A result that is the target itself is spread as it was.
                if (r->w2 == target->w2) r = block::clone(r, false, false);
                for (int32_t k = int32_t(r->w1); k < length(r); k++) {
                    Cell* item = stack::push(cells(r) + k);
                    put(target, item, append);
                    stack::top = item;
                }
                break;
            }
            default: put(target, v, append); break;
        }
        stack::top = base;
    }
    return target;
}

void compose_(bool, const int32_t* refs) {
    Cell* value = stack::arguments;
    const bool into = given(refs, 2);
    stack::top = value + (into ? refs[2] + 1 : 1);
    // The error carries the expected datatype and the one received.
    if (type_of(*value) != TYPE_BLOCK) {
        const Cell dt{TYPE_DATATYPE, TYPE_BLOCK, 0, 0};
        const Cell got{TYPE_DATATYPE, type_of(*value), 0, 0};
        fire(ErrorId::script_expect_val, &dt, &got);
    }
    Cell* made = compose_block(value, given(refs, 0), given(refs, 1), into ? value + refs[2] : nullptr, true);
    // Null means evaluation is pending, so the stack is left as it stands.
    if (!made) return;
    result(*made);
}

// Without refinements it returns the amount in use. With refs[1] it returns the detail block, and
// with refs[0] it hands that block to the script function show-memory-stats and returns unset;
// refs[0] wins if both are given.
void stats_(bool, const int32_t* refs) {
    Cell* out = stack::arguments;
    stack::top = out + 1;
    if (given(refs, 0) || given(refs, 1)) {
        block::make_at(out, 5);
        memory::stats(out, memory::STATS_DETAIL);
        if (!given(refs, 0)) return;
        const Cell* report = context::value_of_symbol(symbol::make("show-memory-stats"), context::global);
        if (type_of(*report) != TYPE_FUNCTION) fire(ErrorId::internal_not_done);
        Cell* fn = stack::push(report);
        // push_global adds a cell, so the word is copied out and the top reset; the name then sits
        // directly above the function when the frame is opened.
        const Cell name = *word::push_global(symbol::make("show-memory-stats"));
        stack::top = fn + 1;
        Cell* name_cell = stack::push(&name);
        stack::push_function_frame(name_cell, fn->w1);
        stack::push(out);
        callback::call_function(fn, fn->w1, name_cell, callback::KIND_INTERPRETER);
        stack::pop_function_frame();
        result(UNSET);
        return;
    }
    memory::stats(out, memory::STATS_IN_USE);
    const double bytes = float_::get(out);
    // Becomes an integer only if it fits in 31 bits; 3000000000, for example, stays a float.
    if (bytes <= 2147483647.0) result(Cell{TYPE_INTEGER, 0, uint32_t(int32_t(bytes)), 0});
}

void bind_(bool, const int32_t* refs) {
    Cell* target = stack::arguments;
    Cell* ctx = target + 1;
    stack::top = target + 2;
    const uint32_t ct = type_of(*ctx);
    // A context node of 0 means the value belongs to no context, so there is nothing to bind to.
    if (!ctx->w1) fire(ErrorId::script_not_in_context, ctx);
    if (type_of(*target) == TYPE_BLOCK) {
        Cell* block = target;
        // With refs[0] a copy is bound and returned, leaving the caller's block with its old
        // bindings.
        if (given(refs, 0)) block = block::clone(target, true, true);
        // Nodes move at any allocation: the context's is read after the copy.
        context::bind(block, ctx->w1, ct == TYPE_OBJECT);
        result(*block);
        return;
    }
    // The word is rebound in its argument cell, which is also the result. A word the context lacks
    // raises nothing here, whereas in_ answers none.
    context::bind_word(ctx->w1, target);
    stack::top = target + 1;
}

void in_(bool, const int32_t*) {
    Cell* holder = stack::arguments;
    Cell* w = holder + 1;
    const uint32_t t = type_of(*holder);
    // Natives, actions and ops have their context looked up; other holders carry its node in w1.
    const Off node = t == TYPE_NATIVE || t == TYPE_ACTION || t == TYPE_OP
                         ? native::context_of_callable(holder)
                         : holder->w1;
    if (context::bind_word(node, w) < 0) {
        result(NONE);
        return;
    }
    Cell found = *w;
    // A refinement found in the context comes back as a plain word; replacing the whole header
    // also clears its flags.
    if (type_of(found) == TYPE_REFINEMENT) found.header = TYPE_WORD;
    result(found);
}

void parse_(bool, const int32_t* refs) {
    Cell* input = stack::arguments;
    Cell* rules = input + 1;
    int32_t limit = NO_LIMIT;
    if (given(refs, 1)) {
        Cell* part = input + refs[1];
        // A count is relative to the input's index: at index 3, a count of 4 gives limit 7, while
        // -2 gives 1, which is raised to 3. The sum is made in 64 bits so a large count cannot
        // wrap, then capped at INT32_MAX.
        if (type_of(*part) == TYPE_INTEGER) {
            // An absolute index; a count of 0 or less is an empty part, never "no limit".
            const int64_t end = int64_t(input->w1) + int32_t(part->w2);
            limit = end < int64_t(input->w1) ? int32_t(input->w1) : int32_t(std::min<int64_t>(end, INT32_MAX));
        } else {
            if (type_of(*part) != type_of(*input) || part->w2 != input->w2)
                fire(ErrorId::script_invalid_refine_arg, words::ref_part, part);
            // A position before the input's own index makes an empty part instead of a negative
            // one.
            limit = std::max(int32_t(part->w1), int32_t(input->w1));
        }
    }
    if (!parse_run) fire(ErrorId::internal_not_done);
    // The engine is handed a cell in either case; none stands for no callback.
    Cell* callback = given(refs, 2) ? input + refs[2] : stack::push(&NONE);
    // Loop and function throws out of parse actions pass on to the code around parse.
    parse_run(input, rules, given(refs, 0) ? actions::STRICT_EQUAL : actions::EQUAL, limit, callback);
}

// Accepts a word, a path or a callable value and gathers the function and the name to call it by
// in two pushed cells, so the caller's arguments are not rewritten. A bare callable goes by
// words::_applied.
void apply_(bool, const int32_t* refs) {
    Cell* f = stack::arguments;
    Cell* args = f + 1;
    stack::top = f + 2;
    Cell* fn = stack::push(f);
    Cell* name = stack::push(words::_applied);
    Cell* path = nullptr;
    int32_t path_next = 0;
    const uint32_t t = type_of(*f);
    if (word_kind(t)) {
        const Cell* v = word::get(f);
        if (!callable(type_of(*v))) fire(ErrorId::script_invalid_arg, f);
        *fn = *v;
        *name = *f;
        // Whatever kind of word was given, the call is named by a plain word.
        name->header = TYPE_WORD;
    } else if (t == TYPE_PATH) {
        const int32_t head = int32_t(f->w1);
        // A path whose index is at or past its tail yields null and falls into the invalid
        // argument error, with no cell read.
        const Cell* first = head < length(f) ? cells(f) + head : nullptr;
        const Cell* v = first && type_of(*first) == TYPE_WORD ? word::get(first) : nullptr;
        if (!v || !callable(type_of(*v))) fire(ErrorId::script_invalid_arg, f);
        *name = *first;
        *fn = *v;
        path = f;
        // The first path element names the function; evaluation takes up the path from the element
        // after it.
        path_next = head + 1;
    } else if (!callable(t)) {
        fire(ErrorId::script_invalid_arg, f);
    }
    // Only the type byte is swapped for that of the function the op wraps, so it is called with
    // its arguments from the block rather than as an infix operator; the other header bits stay.
    if (type_of(*fn) == TYPE_OP) fn->header = (fn->header & ~0xFFu) | op::wrapped_type(fn);
    int32_t mode = given(refs, 0) ? interpreter::APPLY_ALL : interpreter::APPLY_REFINES;
    if (given(refs, 1)) mode |= interpreter::APPLY_SAFER;
    stack::mark_interpreted();
    interpreter::eval_code(fn, args, int32_t(args->w1), length(args), false, path, path_next, name,
                           nullptr, mode, false);
}

}  // namespace zem::natives
