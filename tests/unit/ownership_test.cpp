#include "runtime/ownership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_fixture.hpp"
#include "datatypes/binary.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// What the stub handler saw of one notification.
struct Event {
    std::string action;
    std::string word;  // empty when the series was bound without one
    bool owner_expected;
    bool target_expected;
    int32_t index;
    int32_t part;
    uint32_t value_type;
};

std::vector<Event> events;
Cell* expected_owner = nullptr;   // data-stack cells, so their nodes follow the collector's moves
Cell* expected_target = nullptr;

std::string name_of(const Cell* word) { return type_of(*word) == TYPE_WORD ? symbol::utf8(int32_t(word->w2)) : ""; }

// Stands for the owner's handler. Like user code it may collect and move every buffer, so the
// actions must re-read their series afterwards.
void stub_handler(Cell* owner, Cell* word, Cell* target, Cell* action, Cell* value, int32_t index,
                  int32_t part) {
    events.push_back({name_of(action), name_of(word), owner->w1 == expected_owner->w1,
                      target->w2 == expected_target->w2, index, part, type_of(*value)});
    collector::collect();
}

class Owners : public Blocks {
protected:
    void SetUp() override {
        Blocks::SetUp();
        binary::init();
        ownership::init();
        ownership::object_fire_on_deep_change = stub_handler;
        events.clear();
    }
    void TearDown() override {
        ownership::object_fire_on_deep_change = nullptr;
        ownership::table = 0;
        expected_owner = expected_target = nullptr;
        Blocks::TearDown();
    }

    // An object on the data stack over a new object context; with handlers it carries (stand-in)
    // change-handler information.
    static Cell* object(bool handlers) {
        const Off node = context::create(4, false, true, nullptr, context::KIND_OBJECT);
        const Cell value{TYPE_OBJECT, node, 1000001, 0};
        Cell* obj = stack::push(&value);
        if (handlers) {
            const Off info = memory::alloc_cells(2);
            obj->w3 = info;
        }
        *context::owner_of(obj->w1) = *obj;
        return obj;
    }
    static void field(Cell* obj, const char* name, const Cell* value) {
        const Cell w{TYPE_WORD, 0, uint32_t(sym(name)), word::NO_INDEX};
        context::set_or_add_value(obj->w1, &w, value);
    }
    // Cell i of a block, pushed.
    static Cell* item(const Cell* block, uint32_t i) { return stack::push(cells_of(block) + i); }
    static Cell* bin(std::initializer_list<uint8_t> b) {
        const std::vector<uint8_t> v(b);
        return binary::load(v.data(), uint32_t(v.size()));
    }
    static void append_to_block(Cell* block, int32_t v) {
        Cell* series = stack::push(block);
        block::insert(series, push_int(v), -1, false, 1, true);
        stack::top = series;
    }
};

TEST_F(Owners, OwnedSeriesNotifyBeforeAndAfterTheChange) {
    Cell* items = load("[1 2]");
    Cell* data = bin({1});
    Cell* obj = object(true);
    field(obj, "items", items);
    field(obj, "data", data);
    ownership::bind_owner(obj, obj, nullptr);
    expected_owner = obj;

    expected_target = items;
    append_to_block(items, 3);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, "append");
    EXPECT_EQ(events[1].action, "appended");
    for (const Event& e : events) {
        EXPECT_EQ(e.word, "items");
        EXPECT_TRUE(e.owner_expected);
        EXPECT_TRUE(e.target_expected);
        EXPECT_EQ(e.value_type, TYPE_INTEGER);
    }
    EXPECT_EQ(whole(items), "[1 2 3]");

    // A binary announces insert as append/appended too; the bytes land after a collection moved
    // everything.
    events.clear();
    expected_target = data;
    Cell* series = stack::push(data);
    series->w1 = 1;
    binary::append(series, bin({2, 3}), -1, false, 1, false);
    ASSERT_EQ(events.size(), 2u);
    const Event want[] = {{"append", "data", true, true, 1, -1, TYPE_BINARY},
                          {"appended", "data", true, true, 1, 1, TYPE_BINARY}};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(events[i].action, want[i].action);
        EXPECT_EQ(events[i].word, want[i].word);
        EXPECT_TRUE(events[i].owner_expected && events[i].target_expected);
        EXPECT_EQ(events[i].index, want[i].index);
        EXPECT_EQ(events[i].part, want[i].part);
    }
    EXPECT_EQ(binary::zs_length(data), 3u);
    EXPECT_EQ(binary::byte_at(data, 2), 3);
    EXPECT_EQ(series->w1, 3u);
}

TEST_F(Owners, NestedSeriesNotifyTheSameOwnerThroughTheirField) {
    Cell* items = load("[a [b [c]]]");
    Cell* plain = object(false);
    Cell* text = string::from_text("x", 1, string::ENCODING_UTF8);
    field(plain, "name", text);
    Cell* obj = object(true);
    field(obj, "items", items);
    field(obj, "sub", plain);
    ownership::bind_owner(obj, obj, nullptr);
    expected_owner = obj;

    Cell* middle = item(items, 1);
    Cell* deepest = item(middle, 1);
    expected_target = deepest;
    append_to_block(deepest, 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].action, "appended");
    for (const Event& e : events) {
        EXPECT_EQ(e.word, "items");
        EXPECT_TRUE(e.owner_expected && e.target_expected);
    }

    // A plain object is walked through: its series answer to the owner with their own field.
    events.clear();
    expected_target = text;
    EXPECT_TRUE(ownership::check(text, ownership::Word::trim, nullptr, 0, 0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "trim");
    EXPECT_EQ(events[0].word, "name");
    EXPECT_EQ(events[0].value_type, TYPE_NONE);
    EXPECT_TRUE(events[0].owner_expected && events[0].target_expected);
}

TEST_F(Owners, TheFirstOwnerKeepsASharedSeries) {
    Cell* shared = load("[1]");
    Cell* first = object(true);
    Cell* second = object(true);
    field(first, "a", shared);
    field(second, "b", shared);
    ownership::bind_owner(first, first, nullptr);
    ownership::bind_owner(second, second, nullptr);
    expected_owner = first;
    expected_target = shared;
    append_to_block(shared, 2);
    ASSERT_EQ(events.size(), 2u);
    for (const Event& e : events) {
        EXPECT_TRUE(e.owner_expected);
        EXPECT_EQ(e.word, "a");
    }
    Cell* found = ownership::find_owner(shared->w2);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->w1, first->w1);

    // An owner met inside another owner keeps its series to itself, bound or not.
    Cell* later = load("[x]");
    field(first, "later", later);
    Cell* outer = object(true);
    field(outer, "inner", first);
    ownership::bind_owner(outer, outer, nullptr);
    EXPECT_FALSE(ownership::owned(later));
    EXPECT_EQ(ownership::find_owner(shared->w2)->w1, first->w1);
}

TEST_F(Owners, UnownedSeriesAnswerFalse) {
    Cell* loose = load("[1]");
    expected_target = loose;
    EXPECT_FALSE(ownership::check(loose, ownership::Word::append, nullptr, 0, 1));

    // Owned by an object without change handlers: recorded, but nobody is told.
    Cell* quiet = object(false);
    field(quiet, "q", loose);
    ownership::bind_owner(quiet, quiet, nullptr);
    EXPECT_TRUE(ownership::owned(loose));
    EXPECT_FALSE(ownership::check(loose, ownership::Word::append, nullptr, 0, 1));

    // Unbinding takes nested series off the table with their flags.
    Cell* items = load("[[1] #none]");
    Cell* obj = object(true);
    field(obj, "items", items);
    ownership::bind_owner(obj, obj, nullptr);
    Cell* inner = item(items, 0);
    ASSERT_TRUE(ownership::owned(inner));
    ownership::unbind(items);
    for (Cell* s : {items, inner}) {
        EXPECT_FALSE(ownership::owned(s));
        EXPECT_EQ(ownership::find_owner(s->w2), nullptr);
        EXPECT_FALSE(ownership::check(s, ownership::Word::clear, nullptr, 0, 1));
    }
    EXPECT_TRUE(events.empty());
}

}  // namespace
