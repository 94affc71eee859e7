/*
 * Implements true and false as a flag in word 1 of a cell, and decides which values of other types
 * count as true. Conditions are tested on a given cell, on the result slot or on the stack top,
 * all through one shared rule. The bitwise slots combine the first two argument cells and leave
 * the answer in the first.
 */
#include "datatypes/logic.hpp"

#include "datatypes/float.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "evaluator/random.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem {

// `to` returns the addresses of these shared cells, so a caller that wants to change its answer
// must copy the cell first.
Cell true_value{TYPE_LOGIC, 1, 0, 0};
Cell false_value{TYPE_LOGIC, 0, 0, 0};

namespace logic {

namespace {
// Only none and false count as false. Zero, empty text and even unset! count as true, so callers
// that must refuse unset! check for it first.
bool truthy(const Cell* v) {
    uint32_t t = type_of(*v);
    return t != TYPE_NONE && !(t == TYPE_LOGIC && v->w1 == 0);
}

// top points just past the last pushed cell. With nothing above the arguments base, the result
// slot is used instead.
const Cell* stack_top() {
    return stack::top > stack::arguments ? stack::top - 1 : stack::arguments;
}
}  // namespace

Cell* box(bool value) {
    *stack::arguments = Cell{TYPE_LOGIC, value ? 1u : 0u, 0, 0};
    return stack::arguments;
}

Cell* push(bool value) {
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_LOGIC, value ? 1u : 0u, 0, 0};
    return c;
}

Cell* make_in(const Cell* block, bool value) {
    Cell* c = series::alloc_tail(block);
    *c = Cell{TYPE_LOGIC, value ? 1u : 0u, 0, 0};
    return c;
}

bool true_q(const Cell* value, bool check, const Cell* report) {
    if (check && type_of(*value) == TYPE_UNSET) fire(ErrorId::script_no_value, report);
    return truthy(value);
}

bool result_false_q() { return !truthy(stack::arguments); }

bool result_true_checked_q() {
    if (type_of(*stack::arguments) == TYPE_UNSET) fire(ErrorId::script_no_return);
    return truthy(stack::arguments);
}

bool stack_top_false_q() { return !truthy(stack_top()); }
bool stack_top_true_q() { return truthy(stack_top()); }

// Numbers are tested against zero only here: make turns 0 into false, while `to` turns 0 into
// true.
Cell* make(Cell* proto, Cell* spec, int32_t type) {
    bool v;
    switch (type_of(*spec)) {
        case TYPE_INTEGER: v = spec->w2 != 0; break;
        case TYPE_FLOAT:
        case TYPE_PERCENT: {
            // -0.0 == 0.0 gives false; NaN compares unequal and gives true.
            double d = float_::get(spec);
            v = d != 0.0;
            break;
        }
        default: return to(proto, spec, type);
    }
    *proto = Cell{TYPE_LOGIC, v ? 1u : 0u, 0, 0};
    return proto;
}

Cell* to(Cell* proto, Cell* spec, int32_t type) {
    switch (type_of(*spec)) {
        case TYPE_LOGIC: return spec;
        case TYPE_NONE: return &false_value;
        default: return &true_value;
    }
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    if (get(value)) {
        string::append_cstring(buffer, "true");
        // The budget falls by the length of the text written, here 4 for "true".
        return budget - 4;
    }
    string::append_cstring(buffer, "false");
    return budget - 5;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    // Plain words are written unless `all` is set, which selects the "#(true)" form.
    if (!all) return form(value, buffer, part, budget);
    if (get(value)) {
        string::append_cstring(buffer, "#(true)");
        return budget - 7;
    }
    string::append_cstring(buffer, "#(false)");
    return budget - 8;
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_LOGIC) return -2;
    switch (op) {
        case 0: case 1: case 2: case 7: case 8: case 9: case 12:
            return int32_t(get(value1)) - int32_t(get(value2));  // false sorts first
        default:
            return -2;  // no order
    }
}

Cell* complement(Cell* value) {
    // Relies on word 1 being exactly 0 or 1, as the constructors here write it.
    value->w1 ^= 1;
    return value;
}

void do_bitwise(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    // Both sides must be logic!; the error names the running function and the type of the right
    // operand.
    if (type_of(*right) != TYPE_LOGIC) {
        Cell name = stack::running_function_name();
        Cell type{TYPE_DATATYPE, type_of(*right), 0, 0};
        fire(ErrorId::script_expect_arg, &name, &type);
    }
    // The codes match integer::MathOp: 5 is or, 6 is and, 7 is xor.
    switch (op) {
        case 5: left->w1 |= right->w1; break;
        case 6: left->w1 &= right->w1; break;
        default: left->w1 ^= right->w1; break;
    }
}

// /only is ignored.
void random(Cell* value, bool seed, bool secure, bool) {
    if (seed) {
        random::seed(get(value) ? 1 : 0);
        *value = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    // The threshold is the middle of the non-negative 32-bit range: 0x3FFFFFFF gives false and
    // 0x40000000 gives true. The old value plays no part.
    const int32_t draw = secure ? random::secure_int() : random::next();
    *value = Cell{TYPE_LOGIC, draw > 0x3FFFFFFF ? 1u : 0u, 0, 0};
}

void and_() { do_bitwise(6); }
void or_() { do_bitwise(5); }
void xor_() { do_bitwise(7); }

void init() {
    // Writes both shared cells afresh, so each init starts from known values.
    true_value = Cell{TYPE_LOGIC, 1, 0, 0};
    false_value = Cell{TYPE_LOGIC, 0, 0, 0};
    datatype::register_(TYPE_LOGIC, 0, "logic!",
                        Actions{.make = make,
                                .random = random,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .compare = compare,
                                .and_ = and_,
                                .complement = complement,
                                .or_ = or_,
                                .xor_ = xor_});
}

}  // namespace logic
}  // namespace zem
