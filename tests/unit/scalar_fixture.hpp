// Calling the action slots of the scalar types as the generic entries do: the operands at the
// arguments base of a native call, inside a try frame that takes the errors they raise.
#pragma once
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "datatypes/float.hpp"
#include "datatypes/string.hpp"
#include "stack_fixture.hpp"

namespace zem::test {

inline Cell chr(uint32_t cp) { return Cell{TYPE_CHAR, 0, cp, 0}; }
inline Cell logic_cell(bool v) { return Cell{TYPE_LOGIC, v ? 1u : 0u, 0, 0}; }
inline Cell of_type(uint32_t type) { return Cell{type, 0, 0, 0}; }
inline Cell flt(double d, uint32_t type = TYPE_FLOAT) {
    Cell c{type, 0, 0, 0};
    float_::set_double(&c, d);
    return c;
}
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// What a slot left behind: the error it raised, or the result.
struct Outcome {
    std::optional<ErrorId> error;
    Cell value{};
};

inline std::string describe(const Cell& c) {
    switch (type_of(c)) {
        case TYPE_INTEGER: return "integer " + std::to_string(int32_t(c.w2));
        case TYPE_CHAR: return "char " + std::to_string(c.w2);
        case TYPE_LOGIC: return c.w1 ? "true" : "false";
        case TYPE_FLOAT: return "float " + std::to_string(float_::get(&c));
        default: return "type " + std::to_string(type_of(c));
    }
}

// Same type and payload; floats by their double (NaN equal to NaN).
inline bool same_value(const Cell& a, const Cell& b) {
    if (type_of(a) != type_of(b)) return false;
    switch (type_of(a)) {
        case TYPE_FLOAT:
        case TYPE_PERCENT:
        case TYPE_TIME: {
            double x = float_::get(&a), y = float_::get(&b);
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case TYPE_LOGIC: return a.w1 == b.w1;
        case TYPE_NONE:
        case TYPE_UNSET: return true;
        default: return a.w2 == b.w2;
    }
}

// An expected outcome in a table: a value or an error.
struct Expect {
    Expect(const Cell& c) : value(c) {}
    Expect(ErrorId e) : error(e) {}
    Cell value{};
    std::optional<ErrorId> error;
};

class Scalars : public Stacks {
protected:
    // Runs `body` with `operands` at the arguments base of a native call and answers the result
    // slot, or the error raised.
    template <class F>
    Outcome call(std::initializer_list<Cell> operands, F&& body) {
        Cell t = word(1), n = word(2);
        stack::push_try_frame(&t);
        stack::push_native_frame(&n);
        for (const Cell& c : operands) stack::push(&c);
        runtime::fired = ErrorId::internal_not_done;
        Outcome o;
        if (run(THROW_ERROR, [&] { body(); })) {
            o.error = runtime::fired;
            return o;  // the throw unwound both frames
        }
        o.value = *stack::arguments;
        stack::pop_frame_drop();
        stack::pop_frame_drop();
        return o;
    }

    // A math slot on (left, right).
    Outcome math(void (*slot)(), const Cell& left, const Cell& right) {
        return call({left, right}, slot);
    }

    // A fresh, empty string! on the data stack, for form and mold.
    static Cell* text_buffer() { return string::make_at(stack::push_reserve(), 16); }

    static void check(const Outcome& got, const Expect& want) {
        if (want.error) {
            ASSERT_TRUE(got.error) << "no error, got " << describe(got.value);
            EXPECT_EQ(int(*got.error), int(*want.error));
            return;
        }
        ASSERT_FALSE(got.error) << "error " << int(*got.error);
        EXPECT_TRUE(same_value(got.value, want.value))
            << "got " << describe(got.value) << ", want " << describe(want.value);
    }
};

}  // namespace zem::test
