/*
 * Routes action calls to the function that a value's datatype registered for the action. An entry
 * finds its arguments at stack::arguments and receives `refs`, one integer per refinement, which
 * it turns into cells or booleans. It then looks up the slot by action number and calls it,
 * storing the answer as the call's result where the slot returns one. The dispatch workers do the
 * same lookup for callers that pass their cells explicitly and want the raw answer. Comparison has
 * a path of its own, because some types are compared here without an action. register_all fills
 * the entry table and gives the hash tables their comparison.
 */
#include "evaluator/actions.hpp"

#include <algorithm>

#include "datatypes/error.hpp"
#include "datatypes/image.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/unset.hpp"
#include "evaluator/actions_table.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/quit.hpp"
#include "runtime/stack.hpp"

namespace zem::actions {

// May stay null, in which case ports use the row of their datatype. A null answer from the
// function has the same effect for that one port.
const Actions* (*native_port_actor)(const Cell* port) = nullptr;

namespace {

// The largest int32_t, handed to form and mold slots when no /part limit is given.
constexpr int32_t NO_BUDGET = 2147483647;
// Actions numbered below this go to the port! datatype's own row even when an actor is installed;
// make (1) and form (5) are examples.
constexpr uint32_t FIRST_PORT_ACTOR_ACTION = 25;

// Offsets count from the running call's first argument, and `refs` holds such offsets for
// refinements that take arguments.
inline Cell* arg(int32_t n) { return stack::arguments + n; }
// A refinement with arguments: its first argument cell, null when absent.
inline Cell* ref_cell(const int32_t* refs, int k) { return refs[k] == -1 ? nullptr : arg(refs[k]); }
// A refinement without arguments: present for any integer but -1.
inline bool ref_flag(const int32_t* refs, int k) { return refs[k] != -1; }

inline Cell* set_result(const Cell* c) { return stack::set_result(c); }

// The slot of action `index` in a row, untyped (every slot is a function pointer).
inline bool slot_present(const Actions& row, uint32_t index) {
    // Reading a slot by position works only if the row is nothing but pointers. The build stops if
    // a member is added without raising ACTION_SLOTS.
    static_assert(sizeof(Actions) == ACTION_SLOTS * sizeof(void*));
    void* slot;
    // Action numbers start at 1, so action 25 lies 24 pointers into the row. An index of 0 would
    // read before the row.
    __builtin_memcpy(&slot, reinterpret_cast<const char*>(&row) + (index - 1) * sizeof(void*),
                     sizeof(slot));
    return slot != nullptr;
}

// Reports the running function, the refused type and the name of the first parameter, so it suits
// only actions that dispatch on their first argument.
[[noreturn]] void fire_expect_arg(uint32_t type) {
    const Cell name = stack::running_function_name();
    const Cell datatype{TYPE_DATATYPE, type, 0, 0};
    const Cell word = error::get_call_argument(0);
    fire(ErrorId::script_expect_arg, &name, &datatype, &word);
}

// Series kinds that append moves to their head and whose /part counts are measured.
bool measurable(uint32_t t) { return series::is_series(t); }

// An image's node is its bitmap record, not a series buffer: its length is its pixel count.
uint32_t length_of(const Cell* s) {
    if (type_of(*s) == TYPE_IMAGE) return uint32_t(image::width(s) * image::height(s));
    return series::length_from_start(s);
}

// A series value can be left past the tail when its buffer is shortened through another value.
// Only the given cell is moved; other values on the same buffer keep their positions.
void clamp_head(Cell* s) {
    const uint32_t n = length_of(s);
    if (s->w1 > n) s->w1 = n;
}

// The element count of a /part argument measured against `base` (a series whose head is already
// clamped). An integer is the count; anything else must be a series of base's type and buffer.
int32_t part_count(const Cell* base, const Cell* part, bool refuse_series) {
    if (type_of(*part) == TYPE_INTEGER) return integer::get(part);
    // Positions can be subtracted only within one buffer, so a series over other data is refused
    // even if its type matches. With `refuse_series` nothing but an integer passes.
    if (refuse_series || type_of(*part) != type_of(*base) || part->w2 != base->w2 ||
        type_of(*part) == TYPE_PORT)
        series::fire_refine_arg(series::Refinement::part, part);
    // A part position past the tail stands for the tail.
    const int64_t to = std::min<int64_t>(part->w1, length_of(part));
    // Negative when the part position lies before the base: base at 2 and part at 5 give 3, base
    // at 4 and part at 1 give -3. reach_back deals with the negative case.
    return int32_t(to - int64_t(base->w1));
}

// A negative count reaches backwards from `position`: the position moves back by the count (not
// below the head) and the count becomes the distance moved.
int32_t reach_back(Cell* position, int32_t count) {
    if (count >= 0) return count;
    // Position 7 with count -2 becomes position 5, count 2; position 3 with count -5 stops at the
    // head with count 3. The negation is done in 64 bits because the smallest int32_t has no
    // positive counterpart.
    const uint32_t back = uint32_t(std::min<int64_t>(-int64_t(count), position->w1));
    position->w1 -= back;
    return int32_t(back);
}

// append and insert (append true: the series goes to its head first, the result is the series
// at its head).
void insert_common(const int32_t* refs, bool append) {
    Cell* s = arg(0);
    Cell* value = arg(1);
    const uint32_t st = type_of(*s);
    if (measurable(st)) {
        if (append)
            s->w1 = 0;
        else
            clamp_head(s);
    }
    // -1 tells the slot that there is no /part limit.
    int32_t part = -1;
    if (Cell* p = ref_cell(refs, 0)) {
        const uint32_t vt = type_of(*value);
        // Here /part limits the value being added, not the target series, so the value itself must
        // be a series or map that has a buffer.
        if (!((measurable(vt) || vt == TYPE_MAP) && value->w2 != 0))
            fire(ErrorId::script_invalid_part, p);
        if (measurable(vt)) clamp_head(value);
        part = part_count(value, p, false);
        // Nothing would be added: the count is zero, or it reaches backwards from the head. The
        // target alone stays as the result and no slot is called.
        if (part == 0 || (part < 0 && value->w1 == 0)) {
            stack::keep_first();
            return;
        }
        part = reach_back(value, part);
    }
    int32_t dup = 1;
    if (Cell* d = ref_cell(refs, 2)) {
        // A count of zero or less is a call that does nothing, not an error.
        dup = integer::get(d);
        if (dup <= 0) {
            stack::keep_first();
            return;
        }
    }
    // The two actions have different slots but one signature, and `append` is passed on as well,
    // so a type can use the same function for both. No result is stored afterwards; that is left
    // to the slot.
    const act::Insert slot =
        append ? lookup_by_value(s, 25).append : lookup_by_value(s, 35).insert;
    slot(s, value, part, ref_flag(refs, 1), dup, append);
}

Cell* returned(Cell* c) { return set_result(c); }

}  // namespace

// --- Lookup ----------------------------------------------------------------------------------

const Actions& lookup_port_aware(uint32_t type, const Cell* value, uint32_t index) {
    // Once an actor row exists it decides alone: an action it lacks raises a port error and does
    // not fall back on the datatype's row.
    if (type == TYPE_PORT && index >= FIRST_PORT_ACTOR_ACTION && native_port_actor) {
        if (const Actions* row = native_port_actor(value)) {
            if (!slot_present(*row, index)) fire(ErrorId::access_no_port_action);
            return *row;
        }
    }
    const Actions& row = datatype::actions[type];
    // Callers use the slot without a null check of their own, so an empty one must end here in an
    // error.
    if (!slot_present(row, index)) fire_expect_arg(type);
    return row;
}

// Answers a usable function or raises an error, never null. The error shows the path up to the
// failing element when there is a path, and just the element otherwise.
act::EvalPath lookup_path_action(Cell* parent, Cell* path, Cell* element, int32_t element_index) {
    const uint32_t t = type_of(*parent);
    if (act::EvalPath f = datatype::actions[t].eval_path) return f;
    const Cell datatype{TYPE_DATATYPE, t, 0, 0};
    if (path && type_of(*path) != TYPE_NONE) {
        // The path cut after the element that gave the parent: its first element_index values.
        // The path may lie in code that the copy's allocation moves: it is read from the stack.
        Cell* whole = stack::push(path);
        // A negative index, which stands for no position, is taken as zero values to keep.
        Cell* keep = integer::push(std::max(element_index, 0));
        Cell* result = stack::push(&unset_value);
        Cell* cut = series::copy(whole, result, keep, false, nullptr);
        fire(ErrorId::script_bad_path_type, whole, &datatype, cut);
    }
    fire(ErrorId::script_bad_path_type2, element, &datatype);
}

// --- Comparison ------------------------------------------------------------------------------

int32_t compare_dispatch(Cell* value1, Cell* value2, int32_t code) {
    // Works on 64-bit differences: two unsigned 32-bit payloads can differ by more than an int32_t
    // holds, and a wrapped difference would reverse the order.
    auto sign = [](int64_t d) { return int32_t(d > 0) - int32_t(d < 0); };
    const uint32_t t = type_of(*value1);
    switch (t) {
        // Payloads of another type say nothing: such values cannot be compared.
        case TYPE_LOGIC:
            if (type_of(*value2) != t) return -2;
            // Any nonzero payload counts as true, so two true values with different payloads are
            // equal, and false sorts before true.
            return sign(int64_t(value1->w1 != 0) - int64_t(value2->w1 != 0));
        case TYPE_NATIVE: case TYPE_ACTION: case TYPE_OP:
            if (type_of(*value2) != t) return -2;
            return sign(int64_t(value1->w1) - int64_t(value2->w1));
        case TYPE_FUNCTION: case TYPE_ROUTINE:
            if (type_of(*value2) != t) return -2;
            return sign(int64_t(value1->w3) - int64_t(value2->w3));
        default: {
            const act::Compare f = datatype::actions[t].compare;
            // A type without a compare action gives the same -2 as values that cannot be compared.
            return f ? f(value1, value2, code) : -2;
        }
    }
}

bool compare(Cell* value1, Cell* value2, int32_t code) {
    // A bool cannot carry the order a sort needs, so the sort codes are refused along with codes
    // out of range. This ends the program; it is not an error the running code sees. Sorting has
    // to call compare_dispatch.
    if (code == SORT || code == CASE_SORT || code < 0 || code > KEY_EQUAL)
        runtime::quit(runtime::RT_NO_SWITCH, runtime::caller_address());
    const int32_t r = compare_dispatch(value1, value2, code);
    switch (code) {
        // Values that cannot be compared answer -2 and so count as different; the equality codes
        // in the default branch give false for them.
        case NOT_EQUAL: return r != 0;
        case LESSER: case LESSER_OR_EQUAL: case GREATER: case GREATER_OR_EQUAL:
            // An order between such values has no meaning, and -2 would otherwise pass for "less".
            if (r == -2) fire(ErrorId::script_invalid_compare, value1, value2);
            return code == LESSER ? r < 0 : code == LESSER_OR_EQUAL ? r <= 0
                 : code == GREATER ? r > 0 : r >= 0;
        default: return r == 0;
    }
}

void compare_op(int32_t code) { logic::box(compare(arg(0), arg(1), code)); }

// Logic picks the first of two for true and the second for false. Other types give 0, and pick and
// poke also pass the original cell, so a slot can still use an index that is not a number.
int32_t index_arg(const Cell* index) {
    switch (type_of(*index)) {
        case TYPE_INTEGER: return integer::get(index);
        case TYPE_CHAR: return int32_t(index->w2);
        case TYPE_LOGIC: return logic::get(index) ? 1 : 2;
        default: return 0;
    }
}

// --- Workers ---------------------------------------------------------------------------------

int32_t form_dispatch(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    // Returns the budget left after the value, which the form entry ignores since it cuts by
    // length.
    return lookup_by_value(value, 5).form(value, buffer, part, budget);
}

int32_t mold_dispatch(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                      int32_t budget, int32_t indent) {
    return lookup_by_value(value, 6).mold(value, buffer, only, all, flat, part, budget, indent);
}

Cell* copy_dispatch(Cell* value, Cell* result, Cell* part, bool deep, Cell* types) {
    return lookup_by_value(value, 30).copy(value, result, part, deep, types);
}

// The lookup raises its own error when the parent's type cannot be entered by a path, so `f` is
// not tested here.
Cell* eval_path_dispatch(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                         Cell* reached_by, int32_t index, bool case_, bool get, bool last,
                         bool owner) {
    const act::EvalPath f = lookup_path_action(parent, path, element, index);
    return f(parent, element, value, path, holder, reached_by, index, case_, get, last, owner);
}

// --- Entries ---------------------------------------------------------------------------------

namespace {
// make and to: a datatype! prototype names the type, any other prototype is its own type.
int32_t target_type(const Cell* proto) {
    return type_of(*proto) == TYPE_DATATYPE ? int32_t(proto->w1) : int32_t(type_of(*proto));
}

// form and mold: the budget is the /part limit, and the result is cut to it afterwards because
// a slot may write past its budget by the end of one value.
// `call` gets the buffer, the /part cell (or null) and the budget.
template <class Call>
void form_or_mold(const Cell* part_arg, Call call) {
    int32_t limit = NO_BUDGET;
    if (part_arg) {
        limit = integer::get(part_arg);
        // No slot is called for a limit of zero or less; the result is an empty string made in the
        // value's place.
        if (limit <= 0) {
            stack::keep_first();
            string::make_at(arg(0), 1);
            return;
        }
    }
    // Only the value stays; the limit is pushed again above the buffer for the slot.
    const Cell limit_cell = part_arg ? *part_arg : none_value;
    // This drops the refinement cells, so the limit had to be copied before it. The value stays at
    // arg(0), where the callbacks read it.
    stack::keep_first();
    // The reserved cell gets a valid value before string::make_at runs, so its earlier contents
    // are not mistaken for a live value.
    Cell* buffer = stack::push_reserve();
    *buffer = unset_value;
    string::make_at(buffer, 16);
    Cell* part = part_arg ? stack::push(&limit_cell) : nullptr;
    call(buffer, part, limit);
    // With a limit of 3, a slot that wrote "foobar" in one go leaves "foo".
    if (part) string::truncate(buffer, uint32_t(limit));
    set_result(buffer);
}
}  // namespace

void make(const int32_t*) {
    // The target type chooses the row, but the slot still receives the prototype itself and can
    // tell a datatype! from an example value.
    const int32_t t = target_type(arg(0));
    returned(lookup_port_aware(uint32_t(t), arg(0), 1).make(arg(0), arg(1), t));
}

void to(const int32_t*) {
    const int32_t t = target_type(arg(0));
    returned(lookup_port_aware(uint32_t(t), arg(0), 4).to(arg(0), arg(1), t));
}

void random(const int32_t* refs) {
    // The slot's answer is not stored here, so the content of the result slot is the slot
    // function's business. Other entries without `returned` work the same way unless they set a
    // result themselves.
    lookup_by_value(arg(0), 2).random(arg(0), ref_flag(refs, 0), ref_flag(refs, 1), ref_flag(refs, 2));
}

// The second argument is a word, and its symbol id selects the field.
void reflect(const int32_t*) {
    returned(lookup_by_value(arg(0), 3).reflect(arg(0), int32_t(arg(1)->w2)));
}

void form(const int32_t* refs) {
    form_or_mold(ref_cell(refs, 0), [&](Cell* buffer, Cell* part, int32_t budget) {
        form_dispatch(arg(0), buffer, part, budget);
    });
}

void mold(const int32_t* refs) {
    const bool only = ref_flag(refs, 0), all = ref_flag(refs, 1), flat = ref_flag(refs, 2);
    form_or_mold(ref_cell(refs, 3), [&](Cell* buffer, Cell* part, int32_t budget) {
        mold_dispatch(arg(0), buffer, only, all, flat, part, budget, 0);
    });
}

void eval_path(const int32_t* refs) {
    // Both 0 and -1 mean that no value was given, unlike the other entries, which test for -1
    // alone. Otherwise the value is the third argument.
    Cell* value = refs[0] != 0 && refs[0] != -1 ? arg(2) : nullptr;
    // There is no path, hence the null cells and index -1; a type without path access is then
    // reported by element only.
    returned(eval_path_dispatch(arg(0), arg(1), value, nullptr, nullptr, &none_value, -1, false,
                                false, true, false));
}

// Index 9 compares with an explicit code and is never called as an entry.
void compare(const int32_t*) { fire(ErrorId::internal_not_here); }

// For slots that take no parameters and work on the call's arguments directly. The lookup checks
// the slot with the given number while the call goes by name, so the two must agree: a wrong
// number would check one slot and call another.
#define ZEM_MATH_ENTRY(name, index)                        \
    void name(const int32_t*) { lookup_by_value(arg(0), index).name(); }
ZEM_MATH_ENTRY(absolute, 10)
ZEM_MATH_ENTRY(add, 11)
ZEM_MATH_ENTRY(divide, 12)
ZEM_MATH_ENTRY(multiply, 13)
ZEM_MATH_ENTRY(power, 15)
ZEM_MATH_ENTRY(remainder, 16)
ZEM_MATH_ENTRY(subtract, 18)
ZEM_MATH_ENTRY(and_, 21)
ZEM_MATH_ENTRY(or_, 23)
ZEM_MATH_ENTRY(xor_, 24)
ZEM_MATH_ENTRY(at, 26)
ZEM_MATH_ENTRY(back, 27)
ZEM_MATH_ENTRY(head, 32)
ZEM_MATH_ENTRY(head_q, 33)
ZEM_MATH_ENTRY(index_q, 34)
ZEM_MATH_ENTRY(next, 38)
ZEM_MATH_ENTRY(skip, 46)
ZEM_MATH_ENTRY(tail, 48)
ZEM_MATH_ENTRY(tail_q, 49)
#undef ZEM_MATH_ENTRY

void negate(const int32_t*) { lookup_by_value(arg(0), 14).negate(arg(0)); }
void clear(const int32_t*) { lookup_by_value(arg(0), 29).clear(arg(0)); }
void complement(const int32_t*) { returned(lookup_by_value(arg(0), 22).complement(arg(0))); }

// As above, but the slot is given the first argument and its answer becomes the result.
#define ZEM_PORT_ENTRY(name, index) \
    void name(const int32_t*) { returned(lookup_by_value(arg(0), index).name(arg(0))); }
ZEM_PORT_ENTRY(create, 52)
ZEM_PORT_ENTRY(close, 53)
ZEM_PORT_ENTRY(delete_, 54)
ZEM_PORT_ENTRY(query, 58)
ZEM_PORT_ENTRY(update, 61)
#undef ZEM_PORT_ENTRY

// No type fills open?'s slot with a value-taking form: the lookup raises its error.
void open_q(const int32_t*) {
    lookup_by_value(arg(0), 57).open_q();
}

void even_q(const int32_t*) { logic::box(lookup_by_value(arg(0), 19).even_q(arg(0))); }
void odd_q(const int32_t*) { logic::box(lookup_by_value(arg(0), 20).odd_q(arg(0))); }

void round(const int32_t* refs) {
    lookup_by_value(arg(0), 17).round(arg(0), ref_cell(refs, 0), ref_flag(refs, 1), ref_flag(refs, 2),
                                      ref_flag(refs, 3), ref_flag(refs, 4), ref_flag(refs, 5),
                                      ref_flag(refs, 6));
}

void modify(const int32_t* refs) {
    lookup_by_value(arg(0), 55).modify(arg(0), arg(1), arg(2), ref_flag(refs, 0));
    // The series stays as the result whatever the slot did with the other arguments.
    stack::keep_first();
}

void append(const int32_t* refs) { insert_common(refs, true); }
void insert(const int32_t* refs) { insert_common(refs, false); }

void change(const int32_t* refs) {
    Cell* s = arg(0);
    const uint32_t st = type_of(*s);
    // For ports and images the head is not clamped and /part must be an integer, since a position
    // in them is not measured against a series buffer.
    const bool fixed = st == TYPE_PORT || st == TYPE_IMAGE;
    if (measurable(st) && !fixed) clamp_head(s);
    int32_t part = -1;
    if (Cell* p = ref_cell(refs, 0)) {
        if (!fixed && !measurable(st)) fire(ErrorId::script_invalid_part, p);
        // Unlike insert, /part measures the series being changed, not the new value.
        part = part_count(s, p, fixed);
        if (part == 0 || (part < 0 && s->w1 == 0)) {
            stack::keep_first();
            return;
        }
        // A series at position 5 with part -2 is changed from position 3 over 2 elements. A port
        // or image does not move back; its negative count becomes 0.
        part = fixed && part < 0 ? 0 : reach_back(s, part);
    }
    int32_t dup = 1;
    if (Cell* d = ref_cell(refs, 2)) {
        dup = integer::get(d);
        if (dup <= 0) {
            stack::keep_first();
            return;
        }
    }
    lookup_by_value(s, 28).change(s, arg(1), part, ref_flag(refs, 1), dup);
}

void copy(const int32_t* refs) {
    if (const Cell* kind = ref_cell(refs, 2)) {
        const uint32_t t = type_of(*kind);
        // fire_expect_arg would name the first parameter, but the wrong argument is that of the
        // third refinement, so the error is built here with its own parameter name.
        if (t != TYPE_DATATYPE && t != TYPE_TYPESET) {
            const Cell name = stack::running_function_name();
            const Cell datatype{TYPE_DATATYPE, t, 0, 0};
            const Cell word{TYPE_WORD, 0, uint32_t(symbol::make("kind")), 0xFFFFFFFFu};
            fire(ErrorId::script_expect_arg, &name, &datatype, &word);
        }
    }
    // The copy is built in a cell above the arguments, so the source and the refinement cells stay
    // readable until the slot is done.
    Cell* result = stack::push(&unset_value);
    returned(copy_dispatch(arg(0), result, ref_cell(refs, 0), ref_flag(refs, 1), ref_cell(refs, 2)));
}

// The positions in `r` follow the order of the action's refinements. 0, 5 and 6 carry an argument
// and are passed as cells, null when absent; the rest are flags.
void find(const int32_t* r) {
    returned(lookup_by_value(arg(0), 31).find(arg(0), arg(1), ref_cell(r, 0), ref_flag(r, 1),
                                              ref_flag(r, 2), ref_flag(r, 3), ref_flag(r, 4),
                                              ref_cell(r, 5), ref_cell(r, 6), ref_flag(r, 7),
                                              ref_flag(r, 8), ref_flag(r, 9), ref_flag(r, 10)));
}

// Uses the same layout as find for its nine refinements, so a change to one order has to be
// matched in the other.
void select(const int32_t* r) {
    returned(lookup_by_value(arg(0), 44).select(arg(0), arg(1), ref_cell(r, 0), ref_flag(r, 1),
                                                ref_flag(r, 2), ref_flag(r, 3), ref_flag(r, 4),
                                                ref_cell(r, 5), ref_cell(r, 6), ref_flag(r, 7),
                                                ref_flag(r, 8)));
}

void length_q(const int32_t*) {
    const int32_t n = lookup_by_value(arg(0), 36).length_q(arg(0));
    // -1 is the slot's way of saying that there is no length, and the result is then none rather
    // than a number.
    if (n == -1)
        none::set_result();
    else
        integer::box(n);
}

void move(const int32_t* refs) {
    returned(lookup_by_value(arg(0), 37).move(arg(0), arg(1), ref_cell(refs, 0)));
}

void pick(const int32_t*) {
    returned(lookup_by_value(arg(0), 39).pick(arg(0), index_arg(arg(1)), arg(1)));
}

void poke(const int32_t*) {
    lookup_by_value(arg(0), 40).poke(arg(0), index_arg(arg(1)), arg(2), arg(1));
    // The result is the value that was stored, not the series.
    set_result(arg(2));
}

void put(const int32_t* refs) {
    returned(lookup_by_value(arg(0), 41).put(arg(0), arg(1), arg(2), ref_flag(refs, 0)));
}

void remove(const int32_t* refs) {
    lookup_by_value(arg(0), 42).remove(arg(0), ref_cell(refs, 0), ref_cell(refs, 1));
}

void reverse(const int32_t* refs) {
    lookup_by_value(arg(0), 43).reverse(arg(0), ref_cell(refs, 0), ref_cell(refs, 1));
}

void sort(const int32_t* r) {
    returned(lookup_by_value(arg(0), 45).sort(arg(0), ref_flag(r, 0), ref_cell(r, 1), ref_cell(r, 2),
                                              ref_cell(r, 3), ref_flag(r, 4), ref_flag(r, 5),
                                              ref_flag(r, 6)));
}

void swap(const int32_t*) { lookup_by_value(arg(0), 47).swap(arg(0), arg(1)); }

void take(const int32_t* refs) {
    returned(lookup_by_value(arg(0), 50).take(arg(0), ref_cell(refs, 0), ref_flag(refs, 1),
                                              ref_flag(refs, 2)));
}

void trim(const int32_t* r) {
    lookup_by_value(arg(0), 51).trim(arg(0), ref_flag(r, 0), ref_flag(r, 1), ref_flag(r, 2),
                                     ref_flag(r, 3), ref_flag(r, 4), ref_cell(r, 5));
}

void open(const int32_t* r) {
    returned(lookup_by_value(arg(0), 56).open(arg(0), ref_flag(r, 0), ref_flag(r, 1), ref_flag(r, 2),
                                              ref_flag(r, 3), ref_cell(r, 4)));
}

// Refinements 0, 1 and 5 carry arguments; passing one of them as a flag would lose its value.
void read(const int32_t* r) {
    returned(lookup_by_value(arg(0), 59).read(arg(0), ref_cell(r, 0), ref_cell(r, 1), ref_flag(r, 2),
                                              ref_flag(r, 3), ref_flag(r, 4), ref_cell(r, 5)));
}

void rename(const int32_t*) { returned(lookup_by_value(arg(0), 60).rename(arg(0), arg(1))); }

// The first four refinements are flags and the last four carry arguments.
void write(const int32_t* r) {
    returned(lookup_by_value(arg(0), 62).write(arg(0), arg(1), ref_flag(r, 0), ref_flag(r, 1),
                                               ref_flag(r, 2), ref_flag(r, 3), ref_cell(r, 4),
                                               ref_cell(r, 5), ref_cell(r, 6), ref_cell(r, 7)));
}

// --- Registration ----------------------------------------------------------------------------

namespace {
// The hash tables' comparison: the values are copied to the data stack first, since the keys
// may lie in buffers that a compare action's allocation moves.
bool compare_service(const Cell* value1, const Cell* value2, int32_t code) {
    // `code` must be one that compare accepts, since a sort code would end the program.
    Cell* a = stack::push(value1);
    Cell* b = stack::push(value2);
    const bool r = compare(a, b, code);
    // Resetting to `a` drops both copies and whatever was left above them, so a table lookup does
    // not grow the stack.
    stack::top = a;
    return r;
}
}  // namespace

// Like the compare entry, it answers any call with an error.
void set_path(const int32_t*) { fire(ErrorId::internal_not_here); }

void register_all() {
// The typed local `e` picks the entry among overloads: compare, for instance, also names the
// function that returns a bool, and a bare address inside the conditional could not be resolved.
// The number NO_ENTRY gets a null pointer in place of its entry.
#define ZEM_TABLE_ENTRY(n, name, type) \
    {                                  \
        const Entry e = &actions::name; \
        table[n] = n == NO_ENTRY ? nullptr : e; \
    }
    ZEM_ACTION_SLOTS(ZEM_TABLE_ENTRY)
#undef ZEM_TABLE_ENTRY
    hashtable::actions_compare = compare_service;
}

}  // namespace zem::actions
