// The owner notifications of the string actions, seen by a stub handler that collects (moving
// every buffer) and, when asked, empties the series while the action waits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datatypes/context.hpp"
#include "datatypes/string_actions.hpp"
#include "runtime/case.hpp"
#include "runtime/ownership.hpp"
#include "string_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// One notification as the handler received it. The defaulted comparison lets a whole list be
// checked at once, order included.
struct Seen {
    std::string action;
    int32_t index;
    int32_t part;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen;
// Matched against the exact word, so naming "insert" empties the series before the change but
// leaves the result alone when "inserted" arrives.
std::string empty_on;  // the action word at which the handler empties the series

// Truncating comes before the collection, so the waiting action meets both a shorter series and a
// moved buffer. An action that kept a raw pointer or an old length across the call would fail
// here.
void handler(Cell*, Cell*, Cell* target, Cell* action, Cell*, int32_t index, int32_t part) {
    // The action arrives as a word cell whose w2 is the symbol's number.
    const std::string name = symbol::utf8(int32_t(action->w2));
    seen.push_back({name, index, part});
    if (name == empty_on) string::truncate(target, 0);
    collector::collect();
}

class StringOwner : public StringValues {
protected:
    void SetUp() override {
        StringValues::SetUp();
        ownership::init();
        ownership::object_fire_on_deep_change = handler;
        seen.clear();
        // The recorder and the trigger are globals, so they are cleared here to keep one test from
        // affecting the next.
        empty_on.clear();
    }
    void TearDown() override {
        // The handler and the table are dropped before the base class tears down, so nothing here
        // still refers to them afterwards.
        ownership::object_fire_on_deep_change = nullptr;
        ownership::table = 0;
        StringValues::TearDown();
    }

    // The text as a field of an object with change handlers.
    static Cell* owned_text(const char* text, uint32_t position) {
        Cell* s = str_at(text, position);
        const Off node = context::create(4, false, true, nullptr, context::KIND_OBJECT);
        const Cell value{TYPE_OBJECT, node, 1000001, 0};
        Cell* obj = stack::push(&value);
        const Off info = memory::alloc_cells(2);
        // Must be set before the object cell is copied into the context as its owner, so that both
        // cells carry the same w3.
        obj->w3 = info;
        *context::owner_of(obj->w1) = *obj;
        const Cell w{TYPE_WORD, 0, uint32_t(sym("text")), word::NO_INDEX};
        context::set_or_add_value(obj->w1, &w, s);
        // Binding comes last, when the field already holds the series. The caller gets the stack
        // cell s back and runs the action on that.
        ownership::bind_owner(obj, obj, nullptr);
        return s;
    }
};

// Most actions report once before and once after the change; uppercase reports once. Append names
// the tail as its index, 2 for "ab", though the value stands at 0. For change, the part is first
// the length of "XY", 2, and afterwards the length written by two copies, 4.
TEST_F(StringOwner, ActionsNotifyBeforeAndAfter) {
    using Call = std::function<void(Cell*)>;
    struct Case {
        const char* what;
        const char* text;
        uint32_t position;
        Call call;
        std::vector<Seen> want;
        const char* result;
    } cases[] = {
        {"append", "ab", 0, [](Cell* s) { string::append(s, str("cd"), -1, false, 1, true); },
         {{"append", 2, -1}, {"appended", 2, 1}}, "abcd"},
        {"insert", "ab", 1, [](Cell* s) { string::insert(s, str("xy"), -1, false, 1, false); },
         {{"insert", 1, -1}, {"inserted", 1, 1}}, "axyb"},
        {"insert at the tail", "ab", 2, [](Cell* s) { string::insert(s, ch('c'), -1, false, 1, false); },
         {{"insert", 2, -1}, {"inserted", 2, 1}}, "abc"},
        {"change", "abcd", 1, [](Cell* s) { string::change(s, str("XY"), -1, false, 2); },
         {{"change", 1, 2}, {"changed", 1, 4}}, "aXYXY"},
        {"swap", "ab", 0, [](Cell* s) { string::swap(s, str("z")); },
         {{"swap", 0, 1}, {"swaped", 0, 1}}, "zb"},
        {"take", "abc", 1, [](Cell* s) { string::take(s, nullptr, false, false); },
         {{"take", 1, 1}, {"taken", 1, 0}}, "ac"},
        {"trim", " a ", 0, [](Cell* s) { string::trim(s, false, false, false, false, false, nullptr); },
         {{"trim", 0, 0}, {"trimmed", 0, 0}}, "a"},
        {"uppercase", "abc", 1, [](Cell* s) { case_::change_string(s, nullptr, true); },
         {{"uppercase", 1, 2}}, "aBC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before the value is built, and the lists are compared whole, so building an
        // owned text must not report anything itself.
        seen.clear();
        Cell* s = owned_text(c.text, c.position);
        c.call(s);
        EXPECT_EQ(seen, c.want);
        EXPECT_EQ(whole_text(s), c.result);
    }
}

// The series is "abcd" at 2, and the handler cuts it to nothing during the first notification.
// Insert and change must then work from the new tail, 0, and end after the two characters written,
// at 2.
TEST_F(StringOwner, ActionsFollowAHandlerThatEmptiesTheSeries) {
    struct Case {
        const char* what;
        const char* on;
        std::function<void(Cell*)> call;
        const char* result;
        int32_t position;  // -1: the action leaves it as it was
    } cases[] = {
        {"insert falls to the tail", "insert",
         [](Cell* s) { string::insert(s, str("xy"), -1, false, 1, false); }, "xy", 2},
        {"change falls to the tail", "change",
         [](Cell* s) { string::change(s, integer_value(12), -1, false, 1); }, "12", 2},
        {"trim of nothing", "trim",
         [](Cell* s) { string::trim(s, false, false, false, true, false, nullptr); }, "", 0},
        {"take of nothing left", "take", [](Cell* s) { string::take(s, nullptr, false, false); }, "", -1},
        {"swap at the tail", "swap", [](Cell* s) { string::swap(s, str("z")); }, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        empty_on = c.on;
        Cell* s = owned_text("abcd", 2);
        c.call(s);
        EXPECT_EQ(whole_text(s), c.result);
        // The test comes first because w1 is unsigned and -1 would turn into a huge index.
        if (c.position >= 0) {
            EXPECT_EQ(s->w1, uint32_t(c.position));
        }
    }
}

}  // namespace
