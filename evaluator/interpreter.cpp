#include "evaluator/interpreter.hpp"

#include <algorithm>
#include <new>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/op.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/word.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/actions_table.hpp"
#include "evaluator/natives_table.hpp"
#include "evaluator/trace_hook.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/entry.hpp"
#include "runtime/fire.hpp"
#include "evaluator/interrupt.hpp"
#include "runtime/quit.hpp"
#include "runtime/root.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::interpreter {

Cell* near = nullptr;
Cell* tracer = nullptr;

namespace {

// Room kept on the C stack for raising the error and unwinding.
constexpr size_t STACK_MARGIN = size_t{256} << 10;
constexpr int32_t MAX_REFINEMENTS = 32;

const Cell UNSET{TYPE_UNSET, 0, 0, 0};
const Cell NONE{TYPE_NONE, 0, 0, 0};

// The lowest frame address that still leaves the margin, found on the first check of each
// thread; the check itself is one comparison.
thread_local uintptr_t c_stack_floor = UINTPTR_MAX;

[[gnu::noinline]] bool c_stack_ok_slow() {
    const size_t remaining = runtime::c_stack_remaining();
    if (remaining < STACK_MARGIN) return false;
    c_stack_floor = uintptr_t(__builtin_frame_address(0)) - remaining + STACK_MARGIN;
    return true;
}

// Whether the C stack still has the margin.
inline bool c_stack_ok() {
    return uintptr_t(__builtin_frame_address(0)) >= c_stack_floor || c_stack_ok_slow();
}

inline void check_c_stack() {
    if (!c_stack_ok()) [[unlikely]]
        fire(ErrorId::internal_stack_overflow);
}

inline Cell* cells(Off node) { return at<Cell>(buffer_of(node)->head); }
inline int32_t length(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return int32_t((b->tail - b->head) / sizeof(Cell));
}

// The cell at a code position, null at the end (or past a tail the code has lowered).
[[gnu::always_inline]] inline Cell* code_at(const Cell* code, int32_t pos, int32_t end) {
    if (!code || pos < 0 || pos >= end) return nullptr;
    const SeriesBuffer* b = buffer_of(code->w2);
    const uint64_t o = uint64_t(b->head) + uint64_t(uint32_t(pos)) * sizeof(Cell);
    if (o >= b->tail) return nullptr;
    return at<Cell>(Off(o));
}

// The value slot of a word whose context has values, null when reading it needs word::get's
// checks (unbound, `self`, a function context not running).
[[gnu::always_inline]] inline Cell* word_slot(const Cell* w) {
    const Off node = w->w1;
    const int32_t n = int32_t(w->w3);
    if (!node || n < 0) [[unlikely]]
        return nullptr;
    const Cell* c = context::cell_of(node);
    if (!c->w2) [[unlikely]]
        return nullptr;
    return c->header & context::ON_STACK ? at<Cell>(c->w2) + n : cells(c->w2) + n;
}
[[gnu::always_inline]] inline Cell* word_value(const Cell* w) {
    if (Cell* slot = word_slot(w)) [[likely]]
        return slot;
    return word::get(w);
}

[[gnu::always_inline]] inline bool callable_type(uint32_t t) {
    return t == TYPE_NATIVE || t == TYPE_ACTION || t == TYPE_FUNCTION || t == TYPE_ROUTINE;
}
[[gnu::always_inline]] inline bool block_like(uint32_t t) {
    return t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_HASH || t == TYPE_MAP ||
           (t >= TYPE_PATH && t <= TYPE_GET_PATH);
}
inline bool word_kind(uint32_t t) { return t >= TYPE_WORD && t <= TYPE_REFINEMENT; }
inline int32_t canon(const Cell& word) { return symbol::resolve(int32_t(word.w2)); }

// A result goes on top (push mode, at t0) or into the running call's result slot.
[[gnu::always_inline]] inline void place(Cell value, bool push, Cell* t0) {
    if (push) {
        if (!stack::room_for(t0, 1)) [[unlikely]]
            stack::data_overflow();
        *t0 = value;
        stack::top = t0 + 1;
    } else {
        *stack::arguments = value;
        stack::top = stack::arguments + 1;
    }
}

inline Cell datatype_of(const Cell* v) { return Cell{TYPE_DATATYPE, type_of(*v), 0, 0}; }

// Every exit of a block evaluation, normal or not, gives the outer near position back.
struct NearGuard {
    Rooted saved;
    [[gnu::always_inline]] NearGuard() : saved(*near) {}
    [[gnu::always_inline]] ~NearGuard() { *near = saved.value; }
};

// Every saved tracing setting, innermost first, so that `trace false` inside a trace run can
// change what the user's side of the calls restores (a plain restore would undo the switch as
// soon as `trace` returns).
struct SavedTracing {
    enum Kind : uint8_t { plain, pause_from_user, pause_nested, resume };
    bool* was;
    Kind kind;
    SavedTracing* outer;
};
SavedTracing* saved_tracing = nullptr;

struct TracingGuard {
    bool was = tracing;
    SavedTracing link{&was, SavedTracing::plain, saved_tracing};
    TracingGuard() { saved_tracing = &link; }
    ~TracingGuard() {
        tracing = was;
        saved_tracing = link.outer;
    }
    TracingGuard(const TracingGuard&) = delete;
    TracingGuard& operator=(const TracingGuard&) = delete;
};

// Library mode. While a library function's body runs (library_active) its blocks leave the near
// position at the user's expression that called it and report no trace events; a block of user
// code that the library evaluates (a callback such as the block given to `attempt`) runs as the
// user's, with the caller's tracing setting (library_resume) back.
bool library_active = false;
bool library_resume = false;

struct LibraryPause {
    bool active = library_active, resume = library_resume, was = tracing;
    SavedTracing link{&was, active ? SavedTracing::pause_nested : SavedTracing::pause_from_user,
                      saved_tracing};
    LibraryPause() {
        if (!library_active) library_resume = tracing;
        library_active = true;
        tracing = false;
        saved_tracing = &link;
    }
    ~LibraryPause() {
        library_active = active;
        library_resume = resume;
        tracing = was;
        saved_tracing = link.outer;
    }
    LibraryPause(const LibraryPause&) = delete;
    LibraryPause& operator=(const LibraryPause&) = delete;
};

struct LibraryResume {
    bool resume = library_resume, was = tracing;
    SavedTracing link{&was, SavedTracing::resume, saved_tracing};
    LibraryResume() {
        library_active = false;
        tracing = resume || tracing;  // or a trace the library code started itself
        saved_tracing = &link;
    }
    ~LibraryResume() {
        library_active = true;
        library_resume = resume;
        tracing = was;
        saved_tracing = link.outer;
    }
    LibraryResume(const LibraryResume&) = delete;
    LibraryResume& operator=(const LibraryResume&) = delete;
};

}  // namespace

void switch_tracing(bool on) {
    on = on && trace_allowed;
    bool user_side = !library_active;
    if (user_side) tracing = on;
    // Library guards keep their settings; the user's, up to the library code around them, take
    // the new one.
    for (SavedTracing* s = saved_tracing; s; s = s->outer) {
        if (!user_side) {
            if (s->kind != SavedTracing::pause_from_user) continue;
            *s->was = on;
            user_side = true;
            continue;
        }
        if (s->kind == SavedTracing::resume) break;
        *s->was = on;
    }
}

namespace {

// --- Argument cache -----------------------------------------------------------------------------

// The spec is walked the same way to build the cache and to find the spec word behind a cache
// cell: each argument, `return:` and refinement gives one cell; /local and what follows it up to
// the next set-word (which is passed over) give none.
template <class F>
void walk_spec(const Cell* spec, F&& each) {
    // `spec` stays put and its node is re-read: `each` may allocate.
    const int32_t local = canon(*words::ref_local);
    for (int32_t i = 0; i < length(spec->w2); i++) {
        const Cell c = cells(spec->w2)[i];
        const uint32_t t = type_of(c);
        if (t == TYPE_REFINEMENT && canon(c) == local) {
            int32_t count = 1;
            int32_t j = i + 1;
            for (; j < length(spec->w2); j++) {
                const uint32_t u = type_of(cells(spec->w2)[j]);
                if (u == TYPE_SET_WORD) break;
                if (word_kind(u)) count++;
            }
            each(i, -count);
            i = j;
            continue;
        }
        if (word_kind(t) || t == TYPE_SET_WORD) {
            if (!each(i, 0)) return;
        }
    }
}

// The spec word behind cache cell `ci`, as a word! (an error argument).
Cell arg_word(const Cell* fn, int32_t ci) {
    Cell found = NONE;
    int32_t k = 0;
    const Cell spec{TYPE_BLOCK, 0, fn->w2, 0};  // nothing allocates meanwhile
    walk_spec(&spec, [&](int32_t i, int32_t locals) {
        if (locals) return true;
        if (k++ == ci) {
            found = cells(fn->w2)[i];
            found.header = TYPE_WORD;
            return false;
        }
        return true;
    });
    return found;
}

Cell* cache_slot(const Cell* fn) { return cells(fn->w3) + 1; }

// The shape of an argument cache, worked out when it is built and kept in word 3 of the cell
// that refers to it, so that a call can pick its path without walking the cache.
constexpr uint32_t SHAPE_LEAN = 1;     // evaluated arguments first, at most LEAN_ARGS in LEAN_CELLS
constexpr uint32_t SHAPE_NUMBERS = 2;  // two evaluated arguments, each admitting integer! and float!
                                       // and no refinement
constexpr uint32_t SHAPE_REFINED = 4;  // refinements follow the first arguments
constexpr uint32_t SHAPE_CELLS_SHIFT = 8;  // above: the number of cells before the first refinement
constexpr int32_t LEAN_ARGS = 8;
constexpr int32_t LEAN_CELLS = 12;  // a lean cache's cells up to the first refinement

// A call through a plain word leaves every refinement off, so only the arguments before the first
// refinement are read from the code: a cache whose first arguments are all evaluated takes the
// lean path, whatever follows its first refinement.
uint32_t cache_shape(Off cache) {
    int32_t args = 0, cells_ = 0;
    bool numbers = true;
    for (int32_t i = 0; i < length(cache); i++, cells_++) {
        const Cell& c = cells(cache)[i];
        switch (type_of(c)) {
            case TYPE_TYPESET:
                if ((c.header & MODE_MASK) == MODE_RETURN) break;
                if ((c.header & MODE_MASK) != MODE_EVAL) return 0;
                if (!typeset::has(&c, TYPE_INTEGER) || !typeset::has(&c, TYPE_FLOAT)) numbers = false;
                args++;
                break;
            case TYPE_INTEGER: break;  // the local count
            case TYPE_REFINEMENT:
                if (args > LEAN_ARGS || cells_ > LEAN_CELLS) return 0;
                return SHAPE_LEAN | SHAPE_REFINED | uint32_t(cells_) << SHAPE_CELLS_SHIFT;
            default: return 0;
        }
    }
    if (args > LEAN_ARGS || length(cache) > LEAN_CELLS) return 0;
    return SHAPE_LEAN | (args == 2 && numbers ? SHAPE_NUMBERS : 0) |
           uint32_t(length(cache)) << SHAPE_CELLS_SHIFT;
}

Off cache_of(const Cell* fn) {
    const Cell* slot = cache_slot(fn);
    if (type_of(*slot) == TYPE_BLOCK) [[likely]]
        return slot->w2;
    return build_arg_cache(fn);
}

}  // namespace

Off build_arg_cache(const Cell* fn) {
    Cell* base = stack::top;
    const bool nat = type_of(*fn) == TYPE_NATIVE || type_of(*fn) == TYPE_ACTION;
    const Cell spec_value{TYPE_BLOCK, 0, fn->w2, 0};
    Cell* spec = stack::push(&spec_value);
    Cell* cache = block::push_only(8);
    const int32_t return_symbol = symbol::resolve(words::return_);
    int32_t ordinal = 0, locals = 0;
    walk_spec(spec, [&](int32_t i, int32_t local_count) {
        if (local_count) {
            locals = -local_count;
            return true;
        }
        Cell* item = stack::push(cells(spec->w2) + i);
        uint32_t mode = MODE_EVAL;
        switch (type_of(*item)) {
            case TYPE_GET_WORD: mode = MODE_GET; break;
            case TYPE_LIT_WORD: mode = MODE_LIT; break;
            case TYPE_SET_WORD:
                if (canon(*item) != return_symbol) fire(ErrorId::script_bad_func_def, item);
                mode = MODE_RETURN;
                break;
            case TYPE_REFINEMENT:
                item->w3 = uint32_t(++ordinal);
                block::append_copy(cache, item);
                stack::top = item;
                return true;
            default: break;
        }
        const Cell* next = i + 1 < length(spec->w2) ? cells(spec->w2) + i + 1 : nullptr;
        Cell* made;
        if (next && type_of(*next) == TYPE_BLOCK && int32_t(next->w1) < length(next->w2)) {
            Cell* types = stack::push(next);
            made = typeset::make_from_block(cache, types);
        } else {
            made = typeset::make_default(cache);
        }
        made->header = (made->header & ~MODE_MASK) | mode;
        stack::top = item;
        return true;
    });
    if (locals > 0) integer::make_in(cache, locals);
    if (nat && ordinal > 0) integer::make_in(cache, ordinal);
    const Off node = cache->w2;
    *cache_slot(fn) = Cell{TYPE_BLOCK, 0, node, cache_shape(node)};
    stack::top = base;
    return node;
}

void init() {
    near = root::append();
    tracer = root::append();
    *near = UNSET;
    *tracer = NONE;
    tracing = false;
    trace_allowed = false;
    error::interpreter_near = near;
}

// --- Blocks and expressions ---------------------------------------------------------------------

namespace {
inline int32_t eval_fast(Cell* code, int32_t pos, int32_t end, bool no_infix, bool push);
}

namespace {

// A block's evaluation, the block read from `code`, a cell that stays put and unchanged while it
// runs; LibraryCode leaves the near position alone.
template <bool LibraryCode>
[[gnu::always_inline]] inline void eval_block_at(Cell* code, bool copy_result) {
    NearGuard guard;
    stack::push_eval_frame(words::_body_tag);
    int32_t pos = int32_t(code->w1);
    const int32_t end = block_like(type_of(*code)) ? length(code->w2) : 0;
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::enter, code, 0, nullptr, nullptr);
    if (pos >= end) {
        stack::push(&UNSET);
    } else {
        if (!LibraryCode) *near = *code;
        for (;;) {
            if (!LibraryCode) near->w1 = uint32_t(pos);
            pos = eval_fast(code, pos, end, false, false);
            if (pending()) [[unlikely]]
                return;
            if (!code_at(code, pos, end)) break;
            stack::reset();
        }
    }
    *near = guard.saved.value;
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::exit, code, end - int32_t(code->w1), nullptr, stack::arguments);
    if (copy_result) {
        stack::pop_frame_return();
        stack::top = stack::arguments + 1;
    } else {
        stack::pop_frame();
    }
}

// The same for a block cell that may move or change meanwhile: it runs from a rooted copy.
template <bool LibraryCode>
[[gnu::always_inline]] inline void eval_block_as(const Cell* block, bool copy_result) {
    Rooted code(*block);
    eval_block_at<LibraryCode>(code.get(), copy_result);
}

// While library code runs: the library's own blocks, or a block of the user's run as the user's.
[[gnu::noinline]] void eval_block_in_library(const Cell* block, bool copy_result) {
    if (buffer_of(block->w2)->flags & SERIES_LIBRARY) return eval_block_as<true>(block, copy_result);
    LibraryResume resume;
    interrupt::check();
    eval_block_as<false>(block, copy_result);
}

}  // namespace

bool running_library_code() { return library_active; }

void eval_block(const Cell* block, bool copy_result) {
    check_c_stack();
    interrupt::check();
    if (library_active) [[unlikely]]
        return eval_block_in_library(block, copy_result);
    eval_block_as<false>(block, copy_result);
}

namespace {

// eval_block_in_place's work: the branches of `if`, `unless` and `either` take it inline.
[[gnu::always_inline]] inline void eval_block_stable(Cell* block, bool copy_result) {
    check_c_stack();
    interrupt::check();
    if (library_active) [[unlikely]]
        return eval_block_in_library(block, copy_result);
    eval_block_at<false>(block, copy_result);
}

}  // namespace

void eval_block_in_place(Cell* block, bool copy_result) { eval_block_stable(block, copy_result); }

namespace {

[[noreturn]] void fire_arg_type(const Cell* error_name, const Cell* fn, int32_t ci);
// The argument just pushed against its cache typeset.
[[gnu::always_inline]] inline void check_arg(const Cell& typeset, const Cell* error_name, const Cell* fn, int32_t ci) {
    if (!typeset::has(&typeset, type_of(stack::top[-1]))) [[unlikely]]
        fire_arg_type(error_name, fn, ci);
}
void call_entry(const Cell* fn, const int32_t* refs);
int32_t call_lean(const Cell* callable, Cell* code, int32_t pos, int32_t end, bool push,
                  const Cell* word);

// Whether a call of the value can take call_lean: a native, action or function whose argument
// cache is built and lean, with no trace flag of its own, while no trace runs.
[[gnu::always_inline]] inline bool lean_callable(const Cell* value) {
    const uint32_t t = type_of(*value);
    if (tracing || t == TYPE_ROUTINE) return false;
    if (t == TYPE_FUNCTION && (value->header & (function::FLAG_TRACE | function::FLAG_NO_TRACE)))
        return false;
    const Cell* slot = cache_slot(value);
    return type_of(*slot) == TYPE_BLOCK && (slot->w3 & SHAPE_LEAN);
}

// Every refinement absent: what an entry of a native or action without refinements receives.
constexpr int32_t NO_REFS[MAX_REFINEMENTS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// The built-in operators that numbers take without a call: the math ops of integer! and
// float!, then the comparison codes offset by 16.
constexpr int32_t NO_NUMERIC = -1;
constexpr int32_t COMPARE_BASE = 16;

// Which built-in the operator value wraps, NO_NUMERIC for any other (a function, another native).
[[gnu::always_inline]] inline int32_t numeric_op(const Cell* op_value) {
    const uint32_t index = op_value->w1;
    switch (op::wrapped_type(op_value)) {
        case TYPE_ACTION:
            if (index == actions::INDEX_ADD) return integer::OP_ADD;
            if (index == actions::INDEX_SUBTRACT) return integer::OP_SUBTRACT;
            if (index == actions::INDEX_MULTIPLY) return integer::OP_MULTIPLY;
            return NO_NUMERIC;
        case TYPE_NATIVE: {
            static constexpr int32_t codes[] = {actions::EQUAL,   actions::NOT_EQUAL,
                                                actions::STRICT_EQUAL, actions::LESSER,
                                                actions::GREATER, actions::LESSER_OR_EQUAL,
                                                actions::GREATER_OR_EQUAL};
            if (index < natives::INDEX_EQUAL_Q || index > natives::INDEX_GREATER_OR_EQUAL_Q)
                return NO_NUMERIC;
            return COMPARE_BASE + codes[index - natives::INDEX_EQUAL_Q];
        }
        default: return NO_NUMERIC;
    }
}

inline bool number_type(uint32_t t) { return t == TYPE_INTEGER || t == TYPE_FLOAT; }
inline double number_of(const Cell* c) {
    return type_of(*c) == TYPE_INTEGER ? double(int32_t(c->w2)) : float_::get(c);
}

// The operator applied to two numbers, the result written over the left one exactly as the
// datatype's math or the comparison native writes it.
[[gnu::always_inline]] inline void apply_numeric(int32_t op, Cell* left, const Cell* right) {
    const bool integers = type_of(*left) == TYPE_INTEGER && type_of(*right) == TYPE_INTEGER;
    if (op < COMPARE_BASE) {
        if (integers) {
            const int32_t a = int32_t(left->w2), b = int32_t(right->w2);
            int32_t r;
            const bool overflow = op == integer::OP_ADD        ? __builtin_add_overflow(a, b, &r)
                                  : op == integer::OP_SUBTRACT ? __builtin_sub_overflow(a, b, &r)
                                                               : __builtin_mul_overflow(a, b, &r);
            if (!overflow) [[likely]]
                left->w2 = uint32_t(r);
            else
                integer::do_math_op(a, b, op, left);  // a float, as integer! makes it
            return;
        }
        const double a = number_of(left), b = number_of(right);
        cell::set_type(left, TYPE_FLOAT);
        float_::set_double(left, op == integer::OP_ADD ? a + b : op == integer::OP_SUBTRACT ? a - b : a * b);
        return;
    }
    bool r;
    if (integers) {
        const int32_t a = int32_t(left->w2), b = int32_t(right->w2);
        switch (op - COMPARE_BASE) {
            case actions::NOT_EQUAL: r = a != b; break;
            case actions::LESSER: r = a < b; break;
            case actions::LESSER_OR_EQUAL: r = a <= b; break;
            case actions::GREATER: r = a > b; break;
            case actions::GREATER_OR_EQUAL: r = a >= b; break;
            default: r = a == b; break;
        }
    } else {
        Cell b = *right;
        r = actions::compare(left, &b, op - COMPARE_BASE);
    }
    *left = Cell{TYPE_LOGIC, r ? 1u : 0u, 0, 0};
}

// A number written in the code, or held by a word: the right operand that needs no evaluation.
[[gnu::always_inline]] inline const Cell* plain_number(const Cell* v) {
    if (number_type(type_of(*v))) return v;
    if (type_of(*v) != TYPE_WORD) return nullptr;
    const Cell* value = word_slot(v);
    return value && number_type(type_of(*value)) ? value : nullptr;
}

int32_t infix_lean(int32_t op, const Cell* w, const Cell* value, Cell* code, int32_t pos,
                   int32_t end, bool push, Cell* t0);

// The operator call of the general path: the left operand at the expression's result cell.
[[gnu::noinline]] int32_t infix_call(const Cell* w, const Cell* value, Cell* code, int32_t pos,
                                     int32_t end, bool push, Cell* t0) {
    if (!tracing) {
        const uint32_t wrapped = op::wrapped_type(value);
        const Cell* slot = cache_slot(value);
        if ((wrapped == TYPE_NATIVE || wrapped == TYPE_ACTION) && type_of(*slot) == TYPE_BLOCK &&
            (slot->w3 & SHAPE_LEAN))
            return infix_lean(NO_NUMERIC, w, value, code, pos, end, push, t0);
    }
    if (tracing) [[unlikely]] {
        trace_hook(TraceEvent::fetch, code, pos, nullptr, w);
        // The tracer ran Zem code: buffers may have moved.
        if (!(w = code_at(code, pos, end))) return -1;
        value = word::get(w);
        if (type_of(*value) != TYPE_OP) return -1;
    }
    Rooted name(*w);
    Cell fn = *value;
    fn.header = op::wrapped_type(value) | (value->header & function::FLAG_LIBRARY);
    stack::top = push ? t0 : stack::arguments;
    return eval_code(&fn, code, pos + 1, end, push, nullptr, 0, name.get(), nullptr, 0, true);
}

// An operator wrapping a native or action whose argument cache is lean: the general infix call's
// frame, checks, errors and trace events in the same order, without looking for refinements.
// The left operand lies at the expression's result cell. With `op` a built-in number operator
// (the left operand a number), the right operand's frame is pushed around it as the call would,
// so that its errors and overflows stay where they were, and numbers then take no call.
[[gnu::noinline]] int32_t infix_lean(int32_t op, const Cell* w, const Cell* value, Cell* code,
                                     int32_t pos, int32_t end, bool push, Cell* t0) {
    check_c_stack();
    Rooted name(*w);
    Rooted fn(*value);
    fn->header = op::wrapped_type(value);
    Cell* left = push ? t0 : stack::arguments;
    stack::top = left;
    stack::push_interp_native_frame(name.get());
    stack::push_reserve();  // the left operand, in place
    pos++;
    if (op != NO_NUMERIC) {
        // The caller saw the right operand; the cache admits numbers on both sides.
        pos = eval_fast(code, pos, end, true, true);
        if (pending()) [[unlikely]]
            return pos;
        if (tracing || !number_type(type_of(left[1]))) {
            check_arg(cells(cache_slot(fn.get())->w2)[1], name.get(), fn.get(), 1);
            op = NO_NUMERIC;
        }
    } else {
        // Each cache cell is read afresh: evaluating the right operand may move the cache.
        const int32_t count = length(cache_slot(fn.get())->w2);
        bool first = true;
        for (int32_t i = 0; i < count; i++) {
            const Cell c = cells(cache_slot(fn.get())->w2)[i];
            if (type_of(c) == TYPE_REFINEMENT) break;
            if (type_of(c) != TYPE_TYPESET || (c.header & MODE_MASK) == MODE_RETURN) continue;
            if (!first) {
                if (!code_at(code, pos, end)) [[unlikely]] {
                    const Cell arg = arg_word(fn.get(), i);
                    fire(ErrorId::script_no_arg, name.get(), &arg);
                }
                pos = eval_fast(code, pos, end, true, true);
                if (pending()) [[unlikely]]
                    return pos;
            }
            first = false;
            check_arg(c, name.get(), fn.get(), i);
        }
    }
    if (op != NO_NUMERIC) {
        apply_numeric(op, left, left + 1);
    } else {
        if (tracing) [[unlikely]]
            trace_hook(TraceEvent::call, code, pos, name.get(), fn.get());
        call_entry(fn.get(), NO_REFS);
        if (pending()) [[unlikely]]
            return pos;
    }
    const Cell result = *stack::arguments;
    stack::pop_frame();
    place(result, push, t0);
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::return_, code, pos, name.get(), stack::top - 1);
    return pos;
}

// The infix loop: the left operand lies in the expression's result cell and becomes the
// operator's first argument in place. Numbers under a built-in operator take no call: same
// result, and the stacks must have the room the call would take, so that overflows stay where
// they were.
int32_t eval_infix(Cell* code, int32_t pos, int32_t end, bool push, Cell* t0) {
    for (;;) {
        // Nothing below allocates or runs code until a call: the buffer is read once a round.
        const SeriesBuffer* b = buffer_of(code->w2);
        const int32_t limit = std::min<int64_t>(end, (b->tail - b->head) / sizeof(Cell));
        if (pos < 0 || pos >= limit) return pos;
        const Cell* w = at<Cell>(b->head) + pos;
        if (type_of(*w) != TYPE_WORD) return pos;
        const Off ctx = w->w1;
        // A function context whose function is not running has no values: no operator there.
        if (!ctx || (context::on_stack(ctx) && context::cell_of(ctx)->w2 == 0)) return pos;
        const Cell* value = word_value(w);
        if (type_of(*value) != TYPE_OP) return pos;
        Cell* left = push ? t0 : stack::arguments;
        if (!tracing && number_type(type_of(*left)) && pos + 1 < limit) {
            const int32_t op = numeric_op(value);
            const Cell* slot = cache_slot(value);
            if (op != NO_NUMERIC && type_of(*slot) == TYPE_BLOCK && (slot->w3 & SHAPE_NUMBERS) &&
                stack::frames_top < stack::frames_end && left + 2 < stack::end) {
                if (const Cell* r = plain_number(w + 1)) {
                    check_c_stack();
                    apply_numeric(op, left, r);
                    stack::top = left + 1;
                    pos += 2;
                    // Nothing moved: the buffer read above still says whether a word follows.
                    if (pos >= limit || type_of(w[2]) != TYPE_WORD) return pos;
                    continue;
                }
                pos = infix_lean(op, w, value, code, pos, end, push, t0);
                if (pending()) [[unlikely]]
                    return pos;
                continue;
            }
        }
        const int32_t next = infix_call(w, value, code, pos, end, push, t0);
        if (next < 0) return pos;
        pos = next;
        if (pending()) [[unlikely]]
            return pos;
    }
}

// A set-word's assignment (the word at `args`, the value after it) where it is a plain store: a
// set value into a running function's context or a global with no change handler; the value
// then replaces the word as the call's result. False leaves everything to word::set_checked.
inline bool assign_plain(Cell* args) {
    if (type_of(args[1]) == TYPE_UNSET) return false;
    Cell* slot = context::plain_slot(args);
    if (!slot) return false;
    *slot = args[1];
    args[0] = args[1];
    return true;
}

constexpr uint64_t type_bit(uint32_t t) { return uint64_t{1} << t; }
// Values in the code that are not their own result.
constexpr uint64_t ACTIVE_IN_CODE =
    type_bit(TYPE_WORD) | type_bit(TYPE_SET_WORD) | type_bit(TYPE_SET_PATH) |
    type_bit(TYPE_GET_WORD) | type_bit(TYPE_LIT_WORD) | type_bit(TYPE_PATH) |
    type_bit(TYPE_GET_PATH) | type_bit(TYPE_LIT_PATH) | type_bit(TYPE_PAREN) | type_bit(TYPE_OP) |
    type_bit(TYPE_NATIVE) | type_bit(TYPE_ACTION) | type_bit(TYPE_FUNCTION) |
    type_bit(TYPE_ROUTINE) | type_bit(TYPE_ISSUE);
// Values of a word that are not its result: calls and the two errors.
constexpr uint64_t ACTIVE_IN_WORD = type_bit(TYPE_NATIVE) | type_bit(TYPE_ACTION) |
                                    type_bit(TYPE_FUNCTION) | type_bit(TYPE_ROUTINE) |
                                    type_bit(TYPE_UNSET) | type_bit(TYPE_OP);
static_assert(TYPE_TOTAL <= 64);

// eval_expression for the commonest expressions, a value written in the code or a word holding
// one: placed at once, then the infix loop when an operator word may follow. Everything else,
// and everything while a trace runs, takes the general path.
// Whether a word follows at the position: else the infix loop has nothing to look at.
[[gnu::always_inline]] inline bool next_is_word(const Cell* code, int32_t pos, int32_t end) {
    const Cell* next = code_at(code, pos, end);
    return next && type_of(*next) == TYPE_WORD;
}

// A paren in code: its own <body> frame (kind 2), then the block's.
[[gnu::noinline]] int32_t eval_paren(const Cell* v, int32_t pos, bool push, Cell* t0) {
    Rooted paren(*v);
    stack::push_interp_native_frame(words::_body_tag);
    // eval_block's work, in place on the copy.
    check_c_stack();
    interrupt::check();
    if (library_active) [[unlikely]]
        eval_block_in_library(paren.get(), true);
    else
        eval_block_at<false>(paren.get(), true);
    if (pending()) [[unlikely]]
        return pos + 1;
    const Cell result = *stack::arguments;
    stack::pop_frame();
    place(result, push, t0);
    return pos + 1;
}

// The value a word in code holds when it is its own result (not a call, an operator or unset),
// null otherwise or when reading it needs word::get's checks.
[[gnu::always_inline]] inline const Cell* plain_word_value(const Cell* w) {
    const Cell* value = word_slot(w);
    if (!value || type_of(*value) >= 64 || (ACTIVE_IN_WORD & type_bit(type_of(*value))))
        return nullptr;
    return value;
}

// The built-in number operator that the word in code holds, NO_NUMERIC when it holds another
// value; -2 when the word may hold an operator of another kind or cannot be read without checks.
constexpr int32_t MAYBE_OPERATOR = -2;
[[gnu::always_inline]] inline int32_t operator_of(const Cell* w) {
    const Cell* value = word_slot(w);
    if (!value) return MAYBE_OPERATOR;
    if (type_of(*value) != TYPE_OP) return NO_NUMERIC;
    const int32_t op = numeric_op(value);
    const Cell* slot = cache_slot(value);
    if (op == NO_NUMERIC || type_of(*slot) != TYPE_BLOCK || !(slot->w3 & SHAPE_NUMBERS))
        return MAYBE_OPERATOR;
    return op;
}

// How far an expression's value was worked out without the general path.
enum class Prefix { general, partial, done };

// The start of the expression at `pos` (a set-word's value, a call's argument), taken without a
// frame while nothing in it can fail, call or allocate (so the frame the general path pushes is
// never seen): a plain value or word, then built-in number operators on plain numbers. `done`:
// `acc` is the whole value, `p` the position after it. `partial`: `acc` is the left operand of
// the operator word at `p`. `general`: nothing was taken. The stacks must have the room the
// general path would use up to there.
[[gnu::always_inline]] inline Prefix plain_prefix(Cell* code, int32_t pos, int32_t end, Cell* t0, Cell& acc, int32_t& p,
                           int32_t& pending_op) {
    if (stack::frames_top + 1 >= stack::frames_end || t0 + 3 >= stack::end || !c_stack_ok())
        return Prefix::general;
    const SeriesBuffer* b = buffer_of(code->w2);
    const int32_t limit = std::min<int64_t>(end, (b->tail - b->head) / sizeof(Cell));
    p = pos;
    if (p < 0 || p >= limit) return Prefix::general;
    const Cell* cells_ = at<Cell>(b->head);
    const Cell* first = cells_ + p;
    const uint32_t t = type_of(*first);
    if (t == TYPE_WORD) {
        first = plain_word_value(first);
        if (!first) return Prefix::general;
    } else if (t >= 64 || (ACTIVE_IN_CODE & type_bit(t))) {
        return Prefix::general;
    }
    acc = *first;
    p++;
    while (p < limit && type_of(cells_[p]) == TYPE_WORD) {
        const int32_t op = operator_of(cells_ + p);
        if (op == NO_NUMERIC) break;  // a word that is the next expression
        const Cell* right = op != MAYBE_OPERATOR && number_type(type_of(acc)) && p + 1 < limit
                                ? plain_number(cells_ + p + 1)
                                : nullptr;
        if (!right) {
            // A built-in operator on a number whose right operand needs evaluating.
            if (op != MAYBE_OPERATOR && number_type(type_of(acc)) && p + 1 < limit) pending_op = op;
            return Prefix::partial;
        }
        apply_numeric(op, &acc, right);
        p += 2;
    }
    return Prefix::done;
}

// A set-word expression: a frame named by the set-word holds it and then the value. A value
// plain_prefix works out whole, stored without a change handler, needs no frame at all.
[[gnu::noinline]] int32_t eval_set_word(const Cell* v, Cell* code, int32_t pos, int32_t end,
                                        bool push, Cell* t0) {
    Cell acc;
    int32_t p = 0, op = NO_NUMERIC;
    const Prefix prefix = tracing ? Prefix::general : plain_prefix(code, pos + 1, end, t0, acc, p, op);
    if (prefix == Prefix::done) {
        if (Cell* slot = context::plain_slot(v)) {
            *slot = acc;
            place(acc, push, t0);
            return p;
        }
    }
    stack::push_interp_native_frame(v);
    Cell* set_word = stack::push(v);
    if (prefix == Prefix::general) {
        if (tracing) [[unlikely]]
            trace_hook(TraceEvent::push, code, pos, nullptr, set_word);
        pos++;
        if (!code_at(code, pos, end)) fire(ErrorId::script_need_value, set_word);
        pos = eval_fast(code, pos, end, false, true);
        if (pending()) [[unlikely]]
            return pos;
    } else {
        // Where the general path would be: the value so far above the set-word.
        Cell* left = stack::push(&acc);
        pos = p;
        if (prefix == Prefix::partial) {
            if (op != NO_NUMERIC) {
                // What eval_infix would find: nothing has moved since plain_prefix looked.
                const Cell* w = cells(code->w2) + pos;
                pos = infix_lean(op, w, word_slot(w), code, pos, end, true, left);
                if (pending()) [[unlikely]]
                    return pos;
            }
            pos = eval_infix(code, pos, end, true, left);
            if (pending()) [[unlikely]]
                return pos;
        }
    }
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::set, code, pos, set_word, stack::top - 1);
    if (!assign_plain(stack::arguments)) word::set_checked();
    const Cell result = *stack::arguments;
    stack::pop_frame();
    place(result, push, t0);
    return pos;
}

// eval_expression for the commonest expressions, a value written in the code or a word holding
// one, a paren, a lean call through a word: done here, then the infix loop when an operator word
// may follow. Everything else, and everything while a trace runs, takes the general path.
[[gnu::always_inline]] inline int32_t eval_fast(Cell* code, int32_t pos, int32_t end, bool no_infix,
                                                bool push) {
    if (!tracing) [[likely]] {
        const SeriesBuffer* b = buffer_of(code->w2);
        const int32_t limit = std::min<int64_t>(end, (b->tail - b->head) / sizeof(Cell));
        if (pos >= 0 && pos < limit) [[likely]] {
            const Cell* v = at<Cell>(b->head) + pos;
            const uint32_t t = type_of(*v);
            Cell* t0 = stack::top;
            const Cell* value = nullptr;
            bool done = false;
            if (t == TYPE_WORD) {
                if (const Cell* slot = word_slot(v); slot && type_of(*slot) < 64) {
                    if (!(ACTIVE_IN_WORD & type_bit(type_of(*slot)))) {
                        value = slot;
                    } else if (callable_type(type_of(*slot)) && lean_callable(slot)) {
                        pos = call_lean(slot, code, pos + 1, end, push, v);
                        done = true;
                    }
                }
            } else if (t < 64 && !(ACTIVE_IN_CODE & type_bit(t))) {
                value = v;
            } else if (t == TYPE_PAREN) {
                pos = eval_paren(v, pos, push, t0);
                done = true;
            } else if (t == TYPE_SET_WORD) {
                pos = eval_set_word(v, code, pos, end, push, t0);
                done = true;
            }
            if (value) {
                place(*value, push, t0);
                pos++;
                // Placing allocates nothing: the buffer is still where it was.
                if (no_infix || pos >= limit || type_of(v[1]) != TYPE_WORD) return pos;
                done = true;
            }
            if (done) {
                if (pending()) [[unlikely]]
                    return pos;
                if (!no_infix && next_is_word(code, pos, end)) {
                    pos = eval_infix(code, pos, end, push, t0);
                    if (pending()) [[unlikely]]
                        return pos;
                }
                if (tracing && !push) [[unlikely]]
                    trace_hook(TraceEvent::expr, code, pos, nullptr, stack::arguments);
                return pos;
            }
        }
    }
    return eval_expression(code, pos, end, no_infix, push, false);
}

}  // namespace

int32_t eval_expression(Cell* code, int32_t pos, int32_t end, bool no_infix, bool push,
                        bool quote_functions) {
    Cell* t0 = stack::top;
    const Cell* v = code_at(code, pos, end);
    if (!v) {
        place(UNSET, push, t0);
        return pos;
    }
    if (tracing) [[unlikely]] {
        trace_hook(TraceEvent::fetch, code, pos, nullptr, v);
        // The tracer ran Zem code: buffers may have moved.
        if (!(v = code_at(code, pos, end))) {
            place(UNSET, push, t0);
            return pos;
        }
    }
    const int32_t start = pos;
    bool pushed = true;  // the result is a value taken from the code, reported as pushed
    switch (type_of(*v)) {
        case TYPE_WORD: {
            const Cell* value = word_value(v);
            const uint32_t t = type_of(*value);
            if (callable_type(t)) {
                if (lean_callable(value)) {
                    pos = call_lean(value, code, pos + 1, end, push, v);
                } else {
                    Rooted name(*v);
                    pos = eval_code(value, code, pos + 1, end, push, nullptr, 0, name.get(), nullptr,
                                    0, false);
                }
                if (pending()) [[unlikely]]
                    return pos;
                pushed = false;
                break;
            }
            if (t == TYPE_UNSET) fire(ErrorId::script_no_value, v);
            if (t == TYPE_OP) fire(ErrorId::script_no_op_arg, v);
            place(*value, push, t0);
            pos++;
            break;
        }
        case TYPE_SET_WORD:
            pos = eval_set_word(v, code, pos, end, push, t0);
            if (pending()) [[unlikely]]
                return pos;
            pushed = false;
            break;
        case TYPE_SET_PATH: {
            Rooted path(*v);
            if (tracing) [[unlikely]]
                trace_hook(TraceEvent::push, code, pos, nullptr, path.get());
            pos++;
            if (!code_at(code, pos, end)) fire(ErrorId::script_need_value, path.get());
            stack::push_interp_native_frame(words::_set_path);
            pos = eval_expression(code, pos, end, false, true, false);
            if (pending()) [[unlikely]]
                return pos;
            eval_path(path.get(), -1, 0, nullptr, true, false, false, false);
            if (pending()) [[unlikely]]
                return pos;
            const Cell result = *stack::arguments;
            stack::pop_frame();
            place(result, push, t0);
            pushed = false;
            break;
        }
        case TYPE_GET_WORD:
            place(*word_value(v), push, t0);
            pos++;
            break;
        case TYPE_LIT_WORD: {
            Cell w = *v;
            w.header = TYPE_WORD;
            place(w, push, t0);
            pos++;
            break;
        }
        case TYPE_PATH:
        case TYPE_GET_PATH: {
            Rooted path(*v);
            pos = eval_path(path.get(), pos + 1, end, code, false, type_of(*v) == TYPE_GET_PATH,
                            push, false);
            if (pending()) [[unlikely]]
                return pos;
            break;
        }
        case TYPE_LIT_PATH: {
            Cell p = *v;
            p.header = TYPE_PATH;
            p.w3 = 0;
            place(p, push, t0);
            pos++;
            break;
        }
        case TYPE_PAREN:
            pos = eval_paren(v, pos, push, t0);
            if (pending()) [[unlikely]]
                return pos;
            pushed = false;
            break;
        case TYPE_OP: fire(ErrorId::internal_not_done);
        case TYPE_NATIVE:
        case TYPE_ACTION:
        case TYPE_FUNCTION:
        case TYPE_ROUTINE:
            pushed = false;
            if (quote_functions) {
                place(*v, push, t0);
                pos++;
                break;
            }
            pos = eval_code(v, code, pos + 1, end, push, nullptr, 0, nullptr, nullptr, 0, false);
            if (pending()) [[unlikely]]
                return pos;
            break;
        case TYPE_ISSUE: {
            const int32_t s = canon(*v);
            const Cell* next = code_at(code, pos + 1, end);
            if ((s == symbol::resolve(words::system) || s == symbol::resolve(words::system_global)) &&
                next && type_of(*next) == TYPE_BLOCK)
                fire(ErrorId::internal_zem_system);
            place(*v, push, t0);
            pos++;
            pushed = false;
            break;
        }
        default:
            place(*v, push, t0);
            pos++;
            break;
    }
    if (tracing && pushed) [[unlikely]]
        trace_hook(TraceEvent::push, code, start, nullptr, push ? t0 : stack::arguments);
    if (!no_infix && next_is_word(code, pos, end)) {
        pos = eval_infix(code, pos, end, push, t0);
        if (pending()) [[unlikely]]
            return pos;
    }
    if (tracing && !push) [[unlikely]]
        trace_hook(TraceEvent::expr, code, pos, nullptr, stack::arguments);
    return pos;
}

int32_t eval_next(Cell* code, int32_t pos, int32_t end, bool push) {
    Cell* t0 = stack::top;
    stack::push_interp_native_frame(words::_body_tag);
    pos = eval_fast(code, pos, end, false, false);
    if (pending()) [[unlikely]]
        return pos;
    const Cell result = *stack::arguments;
    stack::pop_frame();
    place(result, push, t0);
    return pos;
}

int32_t eval_next_frame(Cell* block) {
    const int32_t pos = int32_t(block->w1);
    if (pos >= length(block->w2)) {
        place(UNSET, false, nullptr);
        return pos;
    }
    return eval_next(block, pos, length(block->w2), false);
}

// --- Calls --------------------------------------------------------------------------------------

namespace {

// One argument at the position, by the cache typeset's mode, pushed.
int32_t fetch_one(uint32_t mode, Cell* code, int32_t pos, int32_t end, bool no_infix, bool safer,
                  const Cell* error_name, const Cell* fn, int32_t ci) {
    const Cell* v = code_at(code, pos, end);
    if (!v) {
        const Cell w = arg_word(fn, ci);
        fire(ErrorId::script_no_arg, error_name, &w);
    }
    if (mode == MODE_EVAL) {
        if (safer) return eval_expression(code, pos, pos + 1, true, true, false);
        return eval_fast(code, pos, end, no_infix, true);
    }
    if (tracing) [[unlikely]] {
        trace_hook(TraceEvent::fetch, code, pos, nullptr, v);
        // The tracer ran Zem code: buffers may have moved.
        if (!(v = code_at(code, pos, end))) {
            const Cell w = arg_word(fn, ci);
            fire(ErrorId::script_no_arg, error_name, &w);
        }
    }
    switch (mode == MODE_LIT ? type_of(*v) : uint32_t{TYPE_NONE}) {
        case TYPE_PAREN: {
            Rooted paren(*v);
            stack::push_interp_native_frame(words::_anon_tag);
            eval_block(paren.get(), true);
            if (pending()) [[unlikely]]
                return pos + 1;
            stack::pop_frame();
            break;
        }
        case TYPE_GET_WORD: stack::push(word::get(v)); break;
        case TYPE_GET_PATH: {
            Rooted path(*v);
            eval_path(path.get(), -1, 0, nullptr, false, true, true, false);
            if (pending()) [[unlikely]]
                return pos + 1;
            break;
        }
        default: stack::push(v); break;
    }
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::push, code, pos, nullptr, stack::top - 1);
    return pos + 1;
}

[[noreturn, gnu::noinline]] void fire_arg_type(const Cell* error_name, const Cell* fn, int32_t ci) {
    const Cell* v = stack::top - 1;
    const Cell dt = datatype_of(v);
    const Cell w = arg_word(fn, ci);
    fire(ErrorId::script_expect_arg, error_name, &dt, &w);
}

// The refinement of the element's name in the cache: its cache index (-1 when there is none),
// ordinal and argument slot (counted from the call's first argument).
struct Found {
    int32_t index = -1, ordinal = 0, slot = 0;
};
Found find_refinement(Off cache, const Cell& element) {
    Found f;
    const int32_t s = canon(element);
    int32_t slot = 0;
    for (int32_t i = 0; i < length(cache); i++) {
        const Cell& c = cells(cache)[i];
        if (type_of(c) == TYPE_REFINEMENT) {
            f.ordinal++;
            if (canon(c) == s) {
                f.index = i;
                f.slot = slot;
                return f;
            }
            slot++;
        } else if (type_of(c) == TYPE_TYPESET && (c.header & MODE_MASK) != MODE_RETURN) {
            slot++;
        }
    }
    return Found{};
}

void call_entry(const Cell* fn, const int32_t* refs) {
    const uint32_t index = fn->w1;
    // A break, continue, return, exit or throw that reached C++ code as an unwind (a callback
    // inside the native) becomes the pending code again here.
    try {
        if (type_of(*fn) == TYPE_NATIVE) {
            const natives::Entry e = index <= natives::ROOM ? natives::table[index] : nullptr;
            if (!e) fire(ErrorId::internal_not_done);
            e(false, refs);
        } else {
            const actions::Entry e = index <= actions::COUNT ? actions::table[index] : nullptr;
            if (!e) fire(ErrorId::internal_not_done);
            e(refs);
        }
    } catch (const Unwind&) {
        if (runtime::thrown >= THROW_THROW && runtime::thrown <= THROW_BREAK) return;
        throw;
    } catch (const std::bad_alloc&) {
        // A native's own C++ containers (codecs, captures, replies) found the heap full: the
        // script gets the error it can catch, not the end of the process.
        fire(ErrorId::internal_no_memory);
    }
}

int32_t fetch_args(const Cell* fn, Cell* code, int32_t pos, int32_t end, const Cell* path,
                   int32_t path_next, const Cell* error_name, int32_t apply, bool infix) {
    const uint32_t type = type_of(*fn);
    const bool function_like = type == TYPE_FUNCTION || type == TYPE_ROUTINE;
    const bool safer = (apply & APPLY_SAFER) != 0;
    if (infix) stack::push_reserve();  // the left operand is already in place
    Rooted cache(Cell{TYPE_BLOCK, 0, cache_of(fn), 0});
    int32_t refs[MAX_REFINEMENTS];
    std::fill(std::begin(refs), std::end(refs), -1);
    int32_t count = infix ? 1 : 0;
    bool active = true, left = infix, has_refinements = false;
    int32_t locals = 0;

    for (int32_t i = 0; i < length(cache->w2); i++) {
        const Cell c = cells(cache->w2)[i];
        switch (type_of(c)) {
            case TYPE_TYPESET: {
                const uint32_t mode = c.header & MODE_MASK;
                if (mode == MODE_RETURN) break;
                if (active) {
                    const bool at_end = !code_at(code, pos, end);
                    if (left) {
                        left = false;
                        check_arg(c, error_name, fn, i);
                    } else if (apply && at_end) {
                        stack::push(&NONE);
                    } else if (mode == MODE_LIT && at_end && typeset::has(&c, TYPE_UNSET)) {
                        stack::push(&UNSET);
                    } else {
                        pos = fetch_one(mode, code, pos, end, infix, safer, error_name, fn, i);
                        if (pending()) [[unlikely]]
                            return pos;
                        check_arg(c, error_name, fn, i);
                    }
                    count++;
                } else {
                    if (function_like) {
                        stack::push(&NONE);
                        count++;
                    }
                    if (apply == APPLY_ALL && !path && code_at(code, pos, end)) {
                        Cell* t = stack::top;
                        pos = fetch_one(mode, code, pos, end, false, safer, error_name, fn, i);
                        if (pending()) [[unlikely]]
                            return pos;
                        stack::top = t;
                    }
                }
                break;
            }
            case TYPE_REFINEMENT:
                has_refinements = true;
                if (apply && !path) {
                    const bool at_end = !code_at(code, pos, end);
                    if (at_end || (apply & APPLY_REFINES)) {
                        if (function_like) {
                            logic::push(false);
                            count++;
                        }
                        active = at_end;
                    } else {
                        Cell* t = stack::top;
                        pos = eval_expression(code, pos, end, false, true, false);
                        if (pending()) [[unlikely]]
                            return pos;
                        if (type_of(*t) != TYPE_LOGIC) {
                            // From the spec, not `c`: the evaluation may have moved the word's
                            // context, and the cache's copy carries the ordinal as its index.
                            const Cell dt = datatype_of(t);
                            const Cell w = arg_word(fn, i);
                            fire(ErrorId::script_expect_arg, error_name, &dt, &w);
                        }
                        active = logic::get(t);
                        if (function_like) {
                            count++;
                        } else {
                            if (active && int32_t(c.w3) <= MAX_REFINEMENTS) refs[c.w3 - 1] = count;
                            stack::top = t;
                        }
                    }
                } else {
                    if (function_like) {
                        logic::push(false);
                        count++;
                    }
                    active = false;
                }
                break;
            case TYPE_INTEGER:
                if (function_like) locals = integer::get(&c);
                break;
            default: break;
        }
    }

    // Refinements named by the path's later elements, or by refinement! values in apply code.
    if (path || (apply & APPLY_REFINES)) {
        int32_t next = path_next;
        for (;;) {
            Rooted element;
            if (path) {
                if (next >= length(path->w2)) break;
                element = cells(path->w2)[next++];
            } else {
                const Cell* v = code_at(code, pos, end);
                if (!v) break;
                element = *v;
            }
            const uint32_t et = type_of(element.value);
            const bool usable = et == TYPE_GET_WORD || (path ? et == TYPE_WORD : et == TYPE_REFINEMENT);
            if (!usable) {
                if (apply && !has_refinements) break;
                fire(ErrorId::script_bad_refine, element.get());
            }
            if (!path) pos++;
            bool on = true;
            if (et == TYPE_GET_WORD) {
                const Cell* value = word::get(element.get());
                if (type_of(*value) == TYPE_UNSET) fire(ErrorId::script_no_value, element.get());
                on = logic::true_q(value, false, nullptr);
            } else if (!path) {
                Cell* t = stack::top;
                if (!code_at(code, pos, end)) {
                    on = false;
                } else {
                    pos = eval_expression(code, pos, end, false, true, false);
                    if (pending()) [[unlikely]]
                        return pos;
                    if (type_of(*t) == TYPE_UNSET) fire(ErrorId::script_no_value, element.get());
                    on = logic::true_q(t, false, nullptr);
                    stack::top = t;
                }
            }
            const Found r = find_refinement(cache->w2, element.value);
            if (r.index < 0) fire(ErrorId::script_no_refine, error_name, element.get());
            const Cell* dup_report = path ? path : element.get();
            if (function_like) {
                Cell* slot = stack::arguments + r.slot;
                if (type_of(*slot) != TYPE_LOGIC || logic::get(slot))
                    fire(ErrorId::script_dup_refine, dup_report);
                *slot = Cell{TYPE_LOGIC, on ? 1u : 0u, 0, 0};
            } else if (on) {
                if (r.ordinal > MAX_REFINEMENTS) fire(ErrorId::internal_not_done);
                if (refs[r.ordinal - 1] != -1) fire(ErrorId::script_dup_refine, dup_report);
                refs[r.ordinal - 1] = count;
            }
            for (int32_t k = r.index + 1, a = 1; k < length(cache->w2); k++, a++) {
                const Cell c = cells(cache->w2)[k];
                if (type_of(c) != TYPE_TYPESET || (c.header & MODE_MASK) == MODE_RETURN) break;
                if (safer && !on) {
                    if (code_at(code, pos, end)) pos++;
                    continue;
                }
                Cell* t = stack::top;
                pos = fetch_one(c.header & MODE_MASK, code, pos, end, false, safer, error_name, fn, k);
                if (pending()) [[unlikely]]
                    return pos;
                if (!on) {
                    stack::top = t;
                    continue;
                }
                check_arg(c, error_name, fn, k);
                if (function_like) {
                    stack::arguments[r.slot + a] = *t;
                    stack::top = t;
                } else {
                    count++;
                }
            }
        }
    }

    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::call, code, apply ? -1 : pos, error_name, fn);
    if (function_like)
        function::push_absent_refinement(locals);
    else
        call_entry(fn, refs);
    return pos;
}

// call_function's work for a function called by the interpreter while no trace runs: the body
// in its frame (marked as the target of `return` and `exit`), the context's values on the stack.
[[gnu::always_inline]] inline void run_body_in_frame(const Cell* fn, const Cell* name) {
    TracingGuard restore;
    const Cell* entry = function::extension(fn, 3);
    if (type_of(*entry) == TYPE_INTEGER && integer::get(entry) != 0) [[unlikely]] {
        if (!run_native_code) fire(ErrorId::internal_not_done);
        if (run_native_code(integer::get(entry))) return;
    }
    context::cell_of(fn->w1)->w2 = off_of(stack::arguments);
    stack::frames_top[-1].header |= FRAME_BODY;
    // eval_block's work in place (the caller checked the C stack), on a copy of the body taken
    // before anything can move it.
    interrupt::check();
    if (library_active) [[unlikely]] {
        eval_block_in_library(function::extension(fn, 1), true);
    } else {
        Rooted body(*function::extension(fn, 1));
        eval_block_at<false>(body.get(), true);
    }
    if (const uint32_t code = pending()) {
        if (code != THROW_RETURN && code != THROW_EXIT) return;
        runtime::thrown = 0;  // the unwinding left the value in this call's result slot
    }
    if (tracing) [[unlikely]] {
        Rooted body(*function::extension(fn, 1));
        trace_hook(TraceEvent::epilog, body.get(), -1, name, fn);
    }
    stack::frames_top[-1].header &= ~FRAME_BODY;
}

// A library function's body runs in library mode.
[[gnu::noinline]] void run_library_body(const Cell* fn, const Cell* name) {
    LibraryPause pause;
    run_body_in_frame(fn, name);
}

inline void run_body(const Cell* fn, const Cell* name) {
    if (fn->header & function::FLAG_LIBRARY) [[unlikely]]
        return run_library_body(fn, name);
    run_body_in_frame(fn, name);
}

// The natives `if`, `unless` and `either` (indexes 1 to 3), run where they are called: the
// arguments are in their frame, the branch is evaluated into its result slot.
constexpr uint32_t BRANCH_NATIVES = 3;
inline void run_branch(uint32_t index) {
    Cell* args = stack::arguments;
    const uint32_t t = type_of(args[0]);
    const bool falsy = t == TYPE_NONE || (t == TYPE_LOGIC && args[0].w1 == 0);
    int32_t branch = 1;
    switch (index) {
        case 1:
        case 2:
            if (falsy == (index == 1)) {
                *args = NONE;
                stack::top = args + 1;
                return;
            }
            break;
        default:
            if (t == TYPE_UNSET) fire(ErrorId::script_no_return);
            branch = falsy ? 2 : 1;
            break;
    }
    // As call_entry: an unwinding that reached C++ code becomes the pending code again.
    try {
        eval_block_stable(args + branch, true);
    } catch (const Unwind&) {
        if (runtime::thrown >= THROW_THROW && runtime::thrown <= THROW_BREAK) return;
        throw;
    }
}

// A function's refinements left off in a lean call, from cache cell `i` on: false for each, none
// for each of their arguments, as fetch_args pushes them; answers the local count. A native's or
// action's take no cell.
[[gnu::noinline]] int32_t push_refinements_off(const Cell* fn, int32_t i) {
    int32_t locals = 0;
    const Off cache = cache_slot(fn)->w2;
    for (; i < length(cache); i++) {
        const Cell& c = cells(cache)[i];
        switch (type_of(c)) {
            case TYPE_REFINEMENT: logic::push(false); break;
            case TYPE_TYPESET:
                if ((c.header & MODE_MASK) != MODE_RETURN) stack::push(&NONE);
                break;
            case TYPE_INTEGER: locals = integer::get(&c); break;
            default: break;
        }
    }
    return locals;
}

// A call through the word `word` (in the code, just before `pos`) of a value that lean_callable
// admits: the general call's frames, checks, errors and events in the same order, without
// refinements to look for. The callee's copy on the data stack is the one used throughout: the
// collector keeps it there.
[[gnu::noinline]] int32_t call_lean(const Cell* callable, Cell* code, int32_t pos, int32_t end,
                                    bool push, const Cell* word) {
    check_c_stack();
    Rooted name_(*word);
    const Cell* name = name_.get();
    Cell* t0 = stack::top;
    Cell* fn = stack::push(callable);
    const bool function_like = type_of(*fn) == TYPE_FUNCTION;
    if (function_like) {
        stack::push_function_frame(name, fn->w1);
        if (!(fn->header & function::FLAG_LIBRARY)) stack::frames_top[-1].header |= FRAME_INTERP;
    } else {
        stack::push_interp_native_frame(name);
    }
    int32_t locals = 0;
    const Cell* slot = cache_slot(fn);
    const uint32_t shape = slot->w3;
    const int32_t count = int32_t(shape >> SHAPE_CELLS_SHIFT);
    // The cache's cells up to the first refinement hold no node: each is read into a local before
    // its argument, and the cache is found again after any evaluation that may move it.
    const Cell* cache = cells(slot->w2);
    for (int32_t i = 0; i < count; i++) {
        const Cell c = cache[i];
        if (type_of(c) == TYPE_INTEGER) {
            locals = integer::get(&c);
            continue;
        }
        if ((c.header & MODE_MASK) == MODE_RETURN) continue;
        const SeriesBuffer* b = buffer_of(code->w2);
        const int32_t limit = std::min<int64_t>(end, (b->tail - b->head) / sizeof(Cell));
        if (pos < 0 || pos >= limit) [[unlikely]] {
            const Cell w = arg_word(fn, i);
            fire(ErrorId::script_no_arg, name, &w);
        }
        // A value written in the code or held by a word, with built-in number operators on
        // plain numbers after it: what eval_fast would push, worked out without running anything.
        Cell acc;
        int32_t after = 0, op = NO_NUMERIC;
        if (!tracing && plain_prefix(code, pos, end, stack::top, acc, after, op) == Prefix::done) {
            *stack::top++ = acc;  // plain_prefix saw the room
            pos = after;
        } else {
            pos = eval_fast(code, pos, end, false, true);
            if (pending()) [[unlikely]]
                return pos;
            cache = cells(cache_slot(fn)->w2);
        }
        check_arg(c, name, fn, i);
    }
    if ((shape & SHAPE_REFINED) && function_like) locals = push_refinements_off(fn, count);
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::call, code, pos, name, fn);
    if (function_like) {
        function::push_absent_refinement(locals);
        if (tracing) [[unlikely]]
            call_function(fn, 0, name, 0);
        else
            run_body(fn, name);
    } else if (type_of(*fn) == TYPE_NATIVE && fn->w1 >= 1 && fn->w1 <= BRANCH_NATIVES) {
        run_branch(fn->w1);
    } else {
        call_entry(fn, NO_REFS);
    }
    if (pending()) [[unlikely]]
        return pos;
    const Cell result = *stack::arguments;
    if (function_like)
        stack::pop_function_frame();
    else
        stack::pop_frame();
    place(result, push, t0);
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::return_, code, pos, name, stack::top - 1);
    return pos;
}

}  // namespace

int32_t eval_code(const Cell* callable, Cell* code, int32_t pos, int32_t end, bool push,
                  const Cell* path, int32_t path_next, const Cell* name, const Cell* container,
                  int32_t apply_mode, bool infix) {
    check_c_stack();
    Rooted fn(*callable);
    Rooted ref;
    if (apply_mode >= 1 && name)
        ref = *name;
    else if (pos >= 1 && code && code_at(code, pos - 1, pos))
        ref = *code_at(code, pos - 1, pos);
    else if (path)
        ref = *path;
    Rooted frame_name(name ? *name : ref.value);
    if (type_of(frame_name.value) != TYPE_WORD) frame_name = *words::_anon_tag;
    if (tracing) [[unlikely]] {
        // An infix call's left operand lies at the top, not yet counted: keep it for the tracer.
        if (infix) stack::top++;
        trace_hook(TraceEvent::open, code, pos, nullptr, frame_name.get());
        if (infix) stack::top--;
    }

    Cell* t0 = stack::top;
    if (!infix) stack::push(fn.get());
    const uint32_t type = type_of(fn.value);
    switch (type) {
        case TYPE_NATIVE:
        case TYPE_ACTION:
            stack::push_interp_native_frame(frame_name.get());
            pos = fetch_args(fn.get(), code, pos, end, path, path_next, ref.get(), apply_mode, infix);
            break;
        case TYPE_ROUTINE:
            stack::push_interp_native_frame(frame_name.get());
            pos = fetch_args(fn.get(), code, pos, end, path, path_next, ref.get(), apply_mode, infix);
            if (pending()) [[unlikely]]
                return pos;
            call_routine(fn.get());
            break;
        case TYPE_FUNCTION: {
            stack::push_function_frame(frame_name.get(), fn->w1);
            if (!(fn->header & function::FLAG_LIBRARY)) stack::mark_interpreted();
            pos = fetch_args(fn.get(), code, pos, end, path, path_next, ref.get(), apply_mode, infix);
            if (pending()) [[unlikely]]
                return pos;
            // Compiled code runs in the object it was read from, else where it was defined.
            Off context = frame_name->w1;
            const Cell* defined = function::extension(fn.get(), 5);
            if (container && type_of(*container) == TYPE_OBJECT && container->w1 != context::global)
                context = container->w1;
            else if (type_of(*defined) == TYPE_CONTEXT)
                context = defined->w3;
            call_function(fn.get(), context, ref.get(), 0);
            break;
        }
        default: runtime::quit(101, runtime::caller_address());
    }
    if (pending()) [[unlikely]]
        return pos;
    const Cell result = *stack::arguments;
    if (type == TYPE_FUNCTION)
        stack::pop_function_frame();
    else
        stack::pop_frame();
    place(result, push, t0);
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::return_, code, pos, ref.get(), stack::top - 1);
    return pos;
}

bool (*run_native_code)(int32_t entry) = nullptr;

void call_function(const Cell* function, Off, const Cell* name, uint32_t kind) {
    TracingGuard restore;
    // Callbacks are traced only when the tracer asked for their kind; no tracer runs callbacks
    // yet, so a callback always runs untraced.
    if (tracing && kind != 0) tracing = false;
    const Cell* entry = function::extension(function, 3);
    if (type_of(*entry) == TYPE_INTEGER && integer::get(entry) != 0) [[unlikely]] {
        if (!run_native_code) fire(ErrorId::internal_not_done);
        if (run_native_code(integer::get(entry))) return;
    }
    Rooted body(*function::extension(function, 1));
    if (tracing && kind != 0) [[unlikely]]
        trace_hook(TraceEvent::call, nullptr, -1, name, function);
    eval_function_body(function, body.get(), name);
    if (tracing && kind != 0) [[unlikely]]
        trace_hook(TraceEvent::return_, nullptr, -1, name, stack::arguments);
}

namespace {
void eval_body_traced(const Cell* function, const Cell* body, const Cell* name);
}  // namespace

void eval_function_body(const Cell* function, const Cell* body, const Cell* name) {
    // The frame saved the context's values pointer; popping it (or the unwinding) restores it.
    context::cell_of(function->w1)->w2 = off_of(stack::arguments);
    stack::set_body_flag(true);
    if (function->header & function::FLAG_LIBRARY) [[unlikely]] {
        LibraryPause pause;
        eval_body_traced(function, body, name);
        return;
    }
    TracingGuard restore;
    if (function->header & function::FLAG_TRACE) tracing = trace_allowed;
    if (function->header & function::FLAG_NO_TRACE) tracing = false;
    eval_body_traced(function, body, name);
}

namespace {

// eval_function_body's work once the trace setting of the body is made.
void eval_body_traced(const Cell* function, const Cell* body, const Cell* name) {
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::prolog, body, -1, name, function);
    eval_block(body, true);
    if (const uint32_t code = pending()) {
        if (code != THROW_RETURN && code != THROW_EXIT) return;
        runtime::thrown = 0;  // the unwinding left the value in this call's result slot
    }
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::epilog, body, -1, name, function);
    stack::set_body_flag(false);
}

}  // namespace

void call_routine(const Cell* r) {
    const Cell* index = function::extension(r, 3);
    const routine::Entry* e = type_of(*index) == TYPE_INTEGER ? routine::entry(integer::get(index)) : nullptr;
    if (!e || !e->code) fire(ErrorId::internal_not_done);
    if (!(r->header & routine::FLAG_CELLS)) {
        // Each argument against the type block after its word, up to the first refinement or
        // set-word of the spec.
        const Off spec = r->w2;
        const int32_t any_type = symbol::resolve(words::any_type);
        int32_t arg = -1;
        for (int32_t i = 0; i < length(spec); i++) {
            const Cell c = cells(spec)[i];
            const uint32_t t = type_of(c);
            if (t == TYPE_REFINEMENT || t == TYPE_SET_WORD) break;
            if (word_kind(t)) {
                arg++;
                continue;
            }
            if (t != TYPE_BLOCK || arg < 0 || int32_t(c.w1) >= length(c.w2)) continue;
            const Cell first = cells(c.w2)[c.w1];
            if (type_of(first) != TYPE_WORD) fire(ErrorId::script_invalid_type_spec, &first);
            if (canon(first) == any_type) continue;
            const Cell* want = word::get(&first);
            const Cell* value = stack::arguments + arg;
            bool ok = true;
            if (type_of(*want) == TYPE_TYPESET)
                ok = typeset::has(want, type_of(*value));
            else if (type_of(*want) == TYPE_DATATYPE)
                ok = want->w1 == type_of(*value);
            if (!ok) {
                const Cell where = stack::running_function_name();
                const Cell dt = datatype_of(value);
                Cell w = cells(spec)[i - 1];
                w.header = TYPE_WORD;
                fire(ErrorId::script_expect_arg, &where, &dt, &w);
            }
        }
    }
    try {
        e->code();
    } catch (const std::bad_alloc&) {
        fire(ErrorId::internal_no_memory);
    }
}

// --- Paths --------------------------------------------------------------------------------------

namespace {

// Where a path's parent lives while a paren element runs, to find it again afterwards.
enum class Place { head_word, stack, series, context, copy };

}  // namespace

int32_t eval_path(const Cell* path_value, int32_t pos, int32_t end, Cell* code, bool set, bool get,
                  bool push, bool case_) {
    Cell* t0 = stack::top;
    Rooted path(*path_value);
    const int32_t head = int32_t(path->w1);
    if (head >= length(path->w2)) fire(ErrorId::script_empty_path);
    if (tracing) [[unlikely]]
        trace_hook(TraceEvent::enter, path.get(), 0, nullptr, nullptr);
    Rooted head_word(cells(path->w2)[head]);
    if (type_of(head_word.value) != TYPE_WORD) fire(ErrorId::script_word_first, path.get());
    Cell* parent = word::get(head_word.get());

    if (callable_type(type_of(*parent))) {
        if (set) fire(ErrorId::script_invalid_path_set, path.get());
        if (get) fire(ErrorId::script_invalid_path_get, path.get());
        pos = eval_code(parent, code, pos, end, true, path.get(), head + 1, head_word.get(), nullptr,
                        0, false);
        if (pending()) [[unlikely]]
            return pos;
        place(*(stack::top - 1), push, t0);
        return pos;
    }
    if (type_of(*parent) == TYPE_UNSET) fire(ErrorId::script_unset_path, path.get(), head_word.get());
    if (tracing) [[unlikely]] {
        trace_hook(TraceEvent::push, path.get(), 0, nullptr, parent);
        // The tracer ran Zem code: the head word's values may have moved.
        parent = word::get(head_word.get());
    }

    // s[0] the container, s[1] the previous element, s[2] the selector, s[3] and s[4] parents
    // kept by value, s[5] the parent before the step.
    constexpr int32_t CELLS = 6;
    Cell* s = stack::top;
    for (int k = 0; k < CELLS; k++) stack::push(&NONE);
    bool holder = false;
    const Off head_context = head_word->w1;
    if (head_context && head_context != context::global &&
        type_of(*context::owner_of(head_context)) != TYPE_OBJECT) {
        s[0] = *context::owner_of(head_context);
        holder = true;
    }
    s[1] = head_word.value;
    Rooted element;

    // Code run in the middle of the walk (a paren element, a tracer) may move buffers or shorten
    // the parent's container: where the parent lives is noted first and found again after.
    struct ParentPlace {
        Place kind;
        int32_t index;
    };
    auto remember_parent = [&]() -> ParentPlace {
        const uint32_t ct = type_of(s[0]);
        if (parent >= stack::bottom && parent < stack::end) return {Place::stack, 0};
        if (parent == word::get(head_word.get())) return {Place::head_word, 0};
        if (holder && block_like(ct) && parent >= cells(s[0].w2) &&
            parent < cells(s[0].w2) + length(s[0].w2))
            return {Place::series, int32_t(parent - cells(s[0].w2))};
        if (holder && (ct == TYPE_OBJECT || ct == TYPE_ERROR || ct == TYPE_PORT) &&
            !context::on_stack(s[0].w1) && context::word_count(s[0].w1) > 0 &&
            parent >= context::value_cell(s[0].w1, 0) &&
            parent < context::value_cell(s[0].w1, 0) + context::word_count(s[0].w1))
            return {Place::context, int32_t(parent - context::value_cell(s[0].w1, 0))};
        s[3] = *parent;
        parent = s + 3;
        return {Place::copy, 0};
    };
    auto find_parent = [&](ParentPlace place) {
        switch (place.kind) {
            case Place::head_word: parent = word::get(head_word.get()); break;
            case Place::series:
                if (place.index >= length(s[0].w2))
                    fire(ErrorId::script_invalid_path, path.get(), element.get());
                parent = cells(s[0].w2) + place.index;
                break;
            case Place::context:
                if (place.index >= context::word_count(s[0].w1))
                    fire(ErrorId::script_invalid_path, path.get(), element.get());
                parent = context::value_cell(s[0].w1, place.index);
                break;
            default: break;
        }
    };

    for (int32_t i = head + 1; i < length(path->w2); i++) {
        element = cells(path->w2)[i];
        if (tracing) [[unlikely]] {
            const ParentPlace place = remember_parent();
            trace_hook(TraceEvent::fetch, path.get(), i - head, nullptr, element.get());
            find_parent(place);
        }
        switch (type_of(element.value)) {
            case TYPE_GET_WORD: s[2] = *word::get(element.get()); break;
            case TYPE_PAREN: {
                // The paren may move buffers, or shorten the parent's container.
                const ParentPlace place = remember_parent();
                Rooted paren(element.value);
                eval_block(paren.get(), false);
                if (pending()) [[unlikely]]
                    return pos;
                s[2] = *(stack::top - 1);
                stack::top = s + CELLS;
                find_parent(place);
                break;
            }
            default: s[2] = element.value; break;
        }
        if (tracing) [[unlikely]] {
            const ParentPlace place = remember_parent();
            trace_hook(TraceEvent::push, path.get(), i - head, nullptr, s + 2);
            find_parent(place);
        }
        if (type_of(s[2]) == TYPE_UNSET) fire(ErrorId::script_invalid_path, path.get(), element.get());
        const bool last = i + 1 >= length(path->w2);
        Cell* value = set && last ? stack::arguments : nullptr;
        bool owner = false;
        if (set && last && holder && i - head >= 2) {
            const uint32_t ct = type_of(s[0]);
            owner = ct == TYPE_OBJECT ? s[0].w3 != 0 : block_like(ct);
        }
        s[5] = *parent;
        Cell* next = actions::eval_path_dispatch(parent, s + 2, value, path.get(),
                                                 holder ? s : nullptr, s + 1, i - head, case_, get,
                                                 last, owner);
        // A parent answered on the stack above the path's cells is kept by value.
        if (next >= s && next < stack::end) {
            s[4] = *next;
            next = s + 4;
        }
        stack::top = s + CELLS;
        if (!set && !get && callable_type(type_of(*next))) {
            s[0] = s[5];
            pos = eval_code(next, code, pos, end, true, path.get(), i + 1, element.get(), s, 0, false);
            if (pending()) [[unlikely]]
                return pos;
            place(*(stack::top - 1), push, t0);
            return pos;
        }
        s[0] = s[5];
        holder = true;
        s[1] = element.value;
        parent = next;
    }
    if (tracing) [[unlikely]] {
        s[4] = *parent;  // the tracer may move the parent's buffer
        parent = s + 4;
        trace_hook(TraceEvent::exit, path.get(), length(path->w2) - head, nullptr, parent);
    }
    place(*parent, push, t0);
    return pos;
}

}  // namespace zem::interpreter
