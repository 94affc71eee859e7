#include "runtime/stack.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/string.hpp"
#include "datatypes/word.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/root.hpp"
#include "runtime/rooted.hpp"
#include "runtime/throw.hpp"

namespace zem::stack {

Cell* bottom = nullptr;
Cell* top = nullptr;
Cell* end = nullptr;
Cell* arguments = nullptr;
CallFrame* frames_bottom = nullptr;
CallFrame* frames_top = nullptr;
CallFrame* frames_end = nullptr;
CallFrame* throw_start = nullptr;
uint32_t body_symbol = 0;
uint32_t anon_symbol = 0;
Cell not_found_word = {TYPE_NONE, 0, 0, 0};
Cell* data_vector = nullptr;
Cell* frame_vector = nullptr;

namespace {

Cell* vector_cells(const Cell* block) { return at<Cell>(buffer_of(block->w2)->head); }

Cell* make_fixed_block(uint32_t cells) {
    Off node = memory::alloc_fixed_series(cells, sizeof(Cell), 0);
    Cell* c = root::append();
    *c = Cell{TYPE_BLOCK, 0, node, 0};
    return c;
}

// The first cell of a context: its word 2 is the values pointer.
Cell* context_cell(Off context) { return at<Cell>(buffer_of(context)->head); }

void restore_context(const CallFrame* f) {
    if (f->function_context) context_cell(f->function_context)->w2 = f->saved_values;
}

Cell* cell_at(Off o) { return at<Cell>(o); }
Off offset(const Cell* c) { return off_of(c); }

void set_unset(Cell* c) { *c = Cell{TYPE_UNSET, 0, 0, 0}; }

// Removes the top record; arguments go back to the caller's.
CallFrame* remove_top() {
    CallFrame* f = --frames_top;
    arguments = cell_at(f->saved_arguments);
    return f;
}

}  // namespace

void make_vectors() {
    data_vector = make_fixed_block(DATA_CELLS + OVERFLOW_RESERVE);
    frame_vector = make_fixed_block(FRAME_CELLS);
}

void init() {
    bottom = top = arguments = vector_cells(data_vector);
    end = bottom + DATA_CELLS;
    frames_bottom = frames_top = reinterpret_cast<CallFrame*>(vector_cells(frame_vector));
    frames_end = frames_bottom + FRAME_RECORDS;
    throw_start = nullptr;
}

void init(uint32_t body, uint32_t anon, const Cell& not_found) {
    init();
    set_frame_names(body, anon, not_found);
}

void set_frame_names(uint32_t body, uint32_t anon, const Cell& not_found) {
    body_symbol = body;
    anon_symbol = anon;
    not_found_word = not_found;
}

namespace {

bool overflowing = false;

// While the overflow error is made, thrown and (when no try takes it) printed, the cells past
// the end serve; the end is put back as the throw leaves. Code run meanwhile (a tracer told of
// the error) may overflow again: that raises the error made at start-up instead of recursing.
struct Overflowing {
    Cell* saved = end;
    Overflowing() {
        end = bottom + DATA_CELLS + OVERFLOW_RESERVE;
        overflowing = true;
    }
    ~Overflowing() {
        end = saved;
        overflowing = false;
    }
};

}  // namespace

void data_overflow() {
    top = end - OVERFLOW_DROP;
    if (overflowing) raise_spare_overflow();
    Overflowing raising;
    fire_overflow();
}

void frame_overflow() {
    top = top - OVERFLOW_DROP < bottom ? bottom : top - OVERFLOW_DROP;
    if (overflowing) raise_spare_overflow();
    Overflowing raising;
    fire_overflow();
}

void pop(int32_t n) {
    if (n <= 0) return;
    top = n > top - bottom ? bottom : top - n;
}

Cell* keep_first() {
    top = arguments + 1;
    return arguments;
}

Cell* set_last(const Cell* value) { return copy_cell(value, arguments); }

Cell* set_result(const Cell* value) {
    top = arguments + 1;
    return copy_cell(value, arguments);
}

Cell* get_top() { return top == bottom ? bottom : top - 1; }

uint32_t top_type() { return type_of(*get_top()); }

bool top_function() {
    uint32_t t = top_type();
    return t == TYPE_FUNCTION || t == TYPE_ROUTINE;
}

void drop_below_top() {
    if (top - bottom < 2) return;
    copy_cell(top - 1, top - 2);
    --top;
}

// Frames ------------------------------------------------------------------------------------

void push_compiled_frame(const Cell* word, Off context) {
    // The compiled function reads its arguments and locals in place on the data stack.
    context_cell(context)->w2 = offset(arguments);
    push_frame(word, FRAME_BODY | FRAME_NATIVE << FRAME_KIND_SHIFT);
}

void set_body_flag(bool on) {
    CallFrame* f = top_frame();
    if (!f) return;
    if (on)
        f->header |= FRAME_BODY;
    else
        f->header &= ~FRAME_BODY;
}

CallFrame* set_body_flag_below() {
    if (frames_top - frames_bottom < 2) return nullptr;
    CallFrame* f = frames_top - 2;
    if (f->header & FRAME_BODY) return nullptr;
    f->header |= FRAME_BODY;
    return f;
}

void clear_body_flag(CallFrame* f) { f->header &= ~FRAME_BODY; }

void mark_interpreted() {
    if (CallFrame* f = top_frame()) f->header |= FRAME_INTERP;
}

void rename_top_frame(const Cell* value) {
    if (type_of(*value) != TYPE_WORD) return;
    CallFrame* f = throw_start ? throw_start - 1 : top_frame();
    if (!f || f < frames_bottom) return;
    f->header = (f->header & ~FRAME_SYMBOL_MASK) | (value->w2 & FRAME_SYMBOL_MASK);
}

CallFrame* top_frame() { return frames_top > frames_bottom ? frames_top - 1 : nullptr; }

void set_frame_top(CallFrame* next_free) { frames_top = next_free; }

void pop_frame_drop() {
    remove_top();
    top = arguments;
}

void pop_function_frame_return() {
    Cell* inner = arguments;
    pop_function_frame();
    copy_cell(inner, arguments);
}

void pop_function_frame_drop() {
    restore_context(remove_top());
    top = arguments;
}

void pop_frame_restore() {
    CallFrame* f = --frames_top;
    if (frame_kind(f) == FRAME_FUNCTION) restore_context(f);
    if (frames_top == frames_bottom) {
        arguments = top = bottom;
    } else {
        top = arguments;
        arguments = cell_at(f->saved_arguments);
    }
}

void pop_frame_drop_last() {
    CallFrame* f = --frames_top;
    if (frame_kind(f) == FRAME_FUNCTION) restore_context(f);
    arguments = frames_top == frames_bottom ? bottom : cell_at(f->saved_arguments);
    if (top > bottom) --top;
}

// Unwinding ---------------------------------------------------------------------------------

namespace {

struct Unrolled {
    CallFrame* found;           // stays on the stack; null when there was no record
    CallFrame* lowest_removed;  // null when nothing was removed
};

Unrolled unroll_walk(uint32_t kind, bool keep) {
    Unrolled u{nullptr, nullptr};
    if (frames_top == frames_bottom) {
        top = arguments + 1;
        return u;
    }
    CallFrame* f = frames_top;
    for (;;) {
        --f;
        if (frame_kind(f) == FRAME_FUNCTION) restore_context(f);
        if (f <= frames_bottom || frame_kind(f) == kind || frame_kind(f) == FRAME_TRY_ALL) break;
        u.lowest_removed = f;
    }
    u.found = f;
    top = arguments + 1;  // the innermost call's result slot is kept
    // Without keep the arguments go to the found record's caller, also when nothing above it
    // was removed; with keep, to the found record's own level.
    if (f == frames_bottom && !keep)
        arguments = top = bottom;
    else if (!keep)
        arguments = cell_at(f->saved_arguments);
    else if (u.lowest_removed)
        arguments = cell_at(u.lowest_removed->saved_arguments);
    frames_top = f + 1;
    return u;
}

}  // namespace

void unroll(uint32_t kind, bool keep) { unroll_walk(kind, keep); }

void unroll_keep_value(uint32_t kind) {
    Cell* inner = arguments;
    Cell* level = arguments;
    Unrolled u = unroll_walk(kind, false);
    if (u.lowest_removed) level = cell_at(u.lowest_removed->saved_arguments);
    copy_cell(inner, level);
    arguments = top = level;
}

namespace {

enum class Target { loop, body, catch_ };

bool is_target(const CallFrame* f, Target t) {
    switch (t) {
        case Target::loop: return frame_kind(f) == FRAME_LOOP;
        case Target::body: return (f->header & FRAME_BODY) != 0;
        case Target::catch_: return frame_kind(f) == FRAME_CATCH;
    }
    return false;
}

// Finds the target below `from` (the next free record after any removal of the caller's own).
// Raises `error` with the stacks untouched when a try/all frame or the bottom comes first.
CallFrame* find_target(CallFrame* from, Target t, ErrorId error, const Cell* arg) {
    for (CallFrame* f = from; f > frames_bottom;) {
        --f;
        if (frame_kind(f) == FRAME_TRY_ALL) break;
        if (is_target(f, t)) return f;
    }
    fire(error, arg);
}

// The target stays; the removed records give their function contexts back; the arguments go
// to the level of the lowest removed record (the target's body level).
void leave_to(CallFrame* target, CallFrame* removed_from) {
    for (CallFrame* f = removed_from; f > target + 1;) {
        --f;
        if (frame_kind(f) == FRAME_FUNCTION) restore_context(f);
    }
    if (removed_from > target + 1) arguments = cell_at((target + 1)->saved_arguments);
    frames_top = target + 1;
    top = arguments;
}

}  // namespace

uint32_t unwind_break(bool value, bool continue_) {
    Cell* call = arguments;
    CallFrame* from = frames_top > frames_bottom ? frames_top - 1 : frames_top;
    CallFrame* loop = find_target(from, Target::loop,
                                  continue_ ? ErrorId::throw_continue : ErrorId::throw_break,
                                  nullptr);
    leave_to(loop, frames_top);
    if (value && !continue_)
        copy_cell(call, arguments);
    else
        set_unset(arguments);
    return continue_ ? THROW_CONTINUE : THROW_BREAK;
}

uint32_t unwind_return(bool value, bool keep_top) {
    Cell* call = arguments;
    CallFrame* from = !keep_top && frames_top > frames_bottom ? frames_top - 1 : frames_top;
    CallFrame* body = find_target(from, Target::body, ErrorId::throw_return, nullptr);
    leave_to(body, frames_top);
    if (value) {
        copy_cell(call, arguments);
        return THROW_RETURN;
    }
    set_unset(arguments);
    return THROW_EXIT;
}

uint32_t unwind_value(uint32_t code) {
    Cell* call = arguments;
    CallFrame* from = frames_top > frames_bottom ? frames_top - 1 : frames_top;
    if (!throw_start) throw_start = from;
    CallFrame* target = find_target(from, Target::catch_, ErrorId::throw_throw, call);
    Cell thrown = call[0];
    Cell name{TYPE_UNSET, 0, 0, 0};  // the /name argument, unset when absent
    if (call + 1 < top) name = call[1];
    leave_to(target, frames_top);
    push(&thrown);
    push(&name);
    return code;
}

void throw_break(bool value, bool continue_) { throw_code(unwind_break(value, continue_)); }
void throw_return(bool value, bool keep_top) { throw_code(unwind_return(value, keep_top)); }
void throw_value(uint32_t code) { throw_code(unwind_value(code)); }

void throw_error(const Cell* error) {
    // The copy goes on top of the stack as it is: room for it is found before the unwinding, so
    // an overflow is raised from the frames of the error and meets the same try.
    if (!room_for(top, 1)) data_overflow();
    Cell copy = *error;
    bool caught = false;
    if (frames_top > frames_bottom) {
        error_fields::set_where_if_none(&copy, running_function_name());
        error_fields::record_frame_top(&copy, static_cast<int32_t>(frames_top - frames_bottom),
                                       record_calls(frames_top));
        Cell* remembered = top;
        Unrolled u = unroll_walk(FRAME_TRY, false);
        CallFrame* found = u.found;
        caught = frame_kind(found) == FRAME_TRY || frame_kind(found) == FRAME_TRY_ALL;
        frames_top = found;  // the try record goes as well
        top = remembered;
    }
    if (!caught) {
        copy_cell(&copy, arguments);
        top = arguments + 1;  // the process ends: the whole stack serves the report
        error_fields::print_uncaught(&copy);
        runtime::free_tracked();
        std::fflush(stdout);
        std::exit(-2);
    }
    push(&copy);
    throw_code(THROW_ERROR);
}

void settle_result() {
    Cell* last = get_top();
    if (type_of(*last) == TYPE_ERROR) copy_cell(last, arguments);
    top = arguments + 1;
}

bool eval_q(const CallFrame* record, bool nearest_only) {
    const CallFrame* f = record ? record : frames_top;
    while (f > frames_bottom) {
        --f;
        if (f->header & FRAME_INTERP) return true;
        if (nearest_only) break;
    }
    return false;
}

const CallFrame* running_function_frame() {
    // A throw that was caught leaves its start behind; only a start inside the live records
    // still describes the stack.
    const CallFrame* f = throw_start && throw_start <= frames_top ? throw_start : frames_top;
    throw_start = nullptr;
    while (f > frames_bottom) {
        --f;
        uint32_t s = frame_symbol(f);
        if (s != body_symbol && s != anon_symbol) return f;
    }
    return nullptr;
}

Cell running_function_name() {
    const CallFrame* f = running_function_frame();
    if (!f) return not_found_word;
    // Bound to the frame's word context, looked up by symbol on first use.
    return Cell{TYPE_WORD, f->word_context, frame_symbol(f), 0xFFFFFFFFu};
}

// Call listings ------------------------------------------------------------------------------

namespace {

bool names_a_call(const CallFrame* f) {
    const uint32_t s = frame_symbol(f);
    return s != 0 && s != body_symbol && s != anon_symbol;  // 0: a record never written
}

// Whether a frame's word holds a function! is read without raising (the listing is made for an
// error report, which must not fail in turn), and only from live records: the collector follows
// (and rewrites) their nodes.

// The context the frame's word is looked up in.
Off lookup_context(const CallFrame* f) {
    const Off node = f->word_context;
    // A function's own words have values only while a call of it runs.
    if (node && context::on_stack(node) && context::cell_of(node)->w2 == 0) return context::global;
    return node;
}

bool holds_function(Off node, int32_t n) {
    return n >= 0 && type_of(*context::value_cell(node, n)) == TYPE_FUNCTION;
}

bool calls_function(const CallFrame* f) {
    const Off node = lookup_context(f);
    return node && holds_function(node, context::find_word(node, int32_t(frame_symbol(f)), true));
}

// The named records below `end`, clamped to the live ones.
std::vector<int32_t> live_symbols(int32_t level, int64_t end) {
    std::vector<int32_t> symbols;
    const CallFrame* last = frames_bottom + std::clamp<int64_t>(end, 0, frames_top - frames_bottom);
    for (const CallFrame* f = frames_bottom; f < last; ++f)
        if (names_a_call(f) && (level > 1 || calls_function(f))) symbols.push_back(int32_t(frame_symbol(f)));
    return symbols;
}

// Call lists taken at throws. An error is reported long after the records of its throw were
// popped and reused, so the list is taken while they are live: symbols and a function! flag,
// no nodes. Lists are interned as a tree of (caller's list, call): an error holds one number,
// and throws from the same calls share their entries. The tree grows only with new call paths;
// when it is full it starts again under a new generation, and errors of older generations list
// the live records instead.
constexpr uint32_t CALLS_FUNCTION = 0x80000000u;
constexpr uint32_t CALLS_EMPTY = 1;                // the list of no call
constexpr uint32_t CALLS_LIMIT = uint32_t(1) << 20;  // entries per generation
constexpr uint32_t GENERATION_SHIFT = 20;          // a list number: generation, then entry
struct CallEntry {
    uint32_t caller;  // entry of the list without this call
    uint32_t call;    // symbol, and CALLS_FUNCTION when its word held a function!
};
std::vector<CallEntry> call_entries;  // entry 0 is unused, entry 1 the empty list
std::vector<uint32_t> call_slots;     // open addressing over call_entries, 0 for free
uint32_t generation = 1;

uint32_t slot_of(uint32_t caller, uint32_t call) {
    uint64_t h = (uint64_t(caller) << 32 | call) * 0x9E3779B97F4A7C15u;
    return uint32_t(h >> 32) & uint32_t(call_slots.size() - 1);
}

void start_generation() {
    call_entries.assign({CallEntry{0, 0}, CallEntry{0, 0}});
    call_slots.assign(1024, 0);
    generation = (generation + 1) & ((uint32_t(1) << (32 - GENERATION_SHIFT)) - 1);
    if (generation == 0) generation = 1;
}

uint32_t intern_call(uint32_t caller, uint32_t call) {
    if (2 * call_entries.size() >= call_slots.size()) {
        std::vector<uint32_t> old(call_slots.size() * 2, 0);
        old.swap(call_slots);
        for (uint32_t n : old) {
            if (!n) continue;
            uint32_t i = slot_of(call_entries[n].caller, call_entries[n].call);
            while (call_slots[i]) i = (i + 1) & uint32_t(call_slots.size() - 1);
            call_slots[i] = n;
        }
    }
    uint32_t i = slot_of(caller, call);
    for (; call_slots[i]; i = (i + 1) & uint32_t(call_slots.size() - 1)) {
        const CallEntry& e = call_entries[call_slots[i]];
        if (e.caller == caller && e.call == call) return call_slots[i];
    }
    call_slots[i] = uint32_t(call_entries.size());
    call_entries.push_back(CallEntry{caller, call});
    return call_slots[i];
}

uint32_t entry_of_list(uint32_t list) {
    const uint32_t n = list & (CALLS_LIMIT - 1);
    return list >> GENERATION_SHIFT == generation && n != 0 && n < call_entries.size() ? n : 0;
}

std::vector<int32_t> recorded_symbols(int32_t level, uint32_t entry) {
    std::vector<int32_t> symbols;
    for (uint32_t n = entry; n > CALLS_EMPTY; n = call_entries[n].caller) {
        const uint32_t call = call_entries[n].call;
        if (level > 1 || (call & CALLS_FUNCTION)) symbols.push_back(int32_t(call & ~CALLS_FUNCTION));
    }
    std::reverse(symbols.begin(), symbols.end());
    return symbols;
}

// What a listing names for an error's `stack` integer: the list its throw took, else the live
// records below its index (a program may store any integer there).
std::vector<int32_t> listed_symbols(int32_t level, const Cell* end_cell) {
    if (const uint32_t entry = entry_of_list(end_cell->w3)) return recorded_symbols(level, entry);
    return live_symbols(level, integer::get(end_cell));
}

// The named records of the last throw: a throw from the same calls (an error raised in a loop)
// finds its list, and the slots of the words, without looking them up again. A slot is reused
// only while it still holds the same word; whether that word holds a function! is read anew.
struct Taken {
    uint32_t header;
    Off context;      // the context looked in
    int32_t slot;     // the word's slot there, -1 when absent
    uint32_t word;    // the symbol of that slot's word
    uint32_t call;
    uint32_t entry;   // of the list up to and with this call
};
std::vector<Taken> last_taken;

}  // namespace

uint32_t record_calls(const CallFrame* end_record) {
    if (call_entries.empty() || call_entries.size() + size_t(end_record - frames_bottom) >= CALLS_LIMIT) {
        start_generation();
        last_taken.clear();
    }
    uint32_t entry = CALLS_EMPTY;
    size_t k = 0;
    bool same_calls = true;  // every call so far as the last throw took it
    for (const CallFrame* f = frames_bottom; f < end_record; ++f) {
        if (!names_a_call(f)) continue;
        const Off node = lookup_context(f);
        const Taken* before = k < last_taken.size() ? &last_taken[k] : nullptr;
        int32_t slot = -1;
        if (before && before->header == f->header && before->context == node && before->slot >= 0 &&
            before->slot < context::word_count(node) &&
            context::word_in(node, before->slot)->w2 == before->word)
            slot = before->slot;
        else if (node)
            slot = context::find_word(node, int32_t(frame_symbol(f)), true);
        const uint32_t call = frame_symbol(f) | (node && holds_function(node, slot) ? CALLS_FUNCTION : 0);
        same_calls = same_calls && before && before->call == call;
        entry = same_calls ? before->entry : intern_call(entry, call);
        const Taken now{f->header, node, slot, slot >= 0 ? context::word_in(node, slot)->w2 : 0, call, entry};
        if (before)
            last_taken[k] = now;
        else
            last_taken.push_back(now);
        ++k;
    }
    last_taken.resize(k);
    return generation << GENERATION_SHIFT | entry;
}

void list_frames(int32_t level, Cell* block, const CallFrame* end) {
    for (int32_t symbol : live_symbols(level, end - frames_bottom)) word::make_in(symbol, block);
}

void list_frames(int32_t level, Cell* block, const Cell* end_cell) {
    for (int32_t symbol : listed_symbols(level, end_cell)) word::make_in(symbol, block);
}

int32_t list_calls(int32_t level, const Cell* end_cell, Cell* text, int32_t budget) {
    const std::vector<int32_t> symbols = listed_symbols(level, end_cell);
    Cell* scratch = push_reserve();
    *scratch = Cell{TYPE_NONE, 0, 0, 0};
    const act::Form form = datatype::actions[TYPE_WORD].form;
    for (int32_t symbol : symbols) {
        word::make_at(symbol, scratch);
        budget = form(scratch, text, nullptr, budget);
        string::append_char(text, ' ');
        --budget;
    }
    top = scratch;
    return budget;
}

void collect_calls(Cell* block) {
    // Live records only: the collector rewrites their nodes, so each is read after the last
    // allocation.
    for (CallFrame* f = frames_top; f - frames_bottom > 1;) {
        if (!names_a_call(--f)) continue;
        const Off node = f->function_context ? f->function_context : context::global;
        Rooted name(*context::word_or_global(node, int32_t(frame_symbol(f))));
        block::append_copy(block, name.get());
        integer::make_in(block, int32_t((f->saved_arguments - offset(bottom)) / sizeof(Cell)));
    }
}

void mark_frames(uint32_t self_symbol, void (*mark_series)(Off*), void (*mark_context)(Off*)) {
    for (CallFrame* f = frames_bottom; f < frames_top; ++f) {
        if (f->word_context) {
            if (frame_symbol(f) == self_symbol)
                mark_series(&f->word_context);
            else
                mark_context(&f->word_context);
        }
        if (f->function_context) {
            mark_context(&f->function_context);
            const uint32_t on_stack = 0x400000u;
            if (f->saved_values && !(context_cell(f->function_context)->header & on_stack))
                mark_series(&f->saved_values);
        }
    }
}

}  // namespace zem::stack
