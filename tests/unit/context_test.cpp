#include "datatypes/context.hpp"

#include <gtest/gtest.h>

#include "datatypes/series.hpp"
#include "words_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class Contexts : public Words {
protected:
    // An object! on the data stack over a new object-kind context holding the given words; the
    // context's owner is that object.
    static Cell* object(std::initializer_list<const char*> names, bool self = true) {
        const Off node = context::create(int32_t(names.size()), false, self, nullptr, context::KIND_OBJECT);
        const Cell value{TYPE_OBJECT, node, 1000001, 0};
        Cell* obj = stack::push(&value);
        for (const char* n : names) {
            const Cell w{TYPE_WORD, 0, uint32_t(sym(n)), word::NO_INDEX};
            context::add_word(obj->w1, &w);
        }
        *context::owner_of(obj->w1) = *obj;
        return obj;
    }
    // A word on the data stack bound in the context (its index looked up case-insensitively).
    static Cell* bound(const Cell* holder, const char* name) {
        const int32_t symbol = sym(name);
        const Cell w{TYPE_WORD, holder->w1, uint32_t(symbol),
                     uint32_t(context::find_word(holder->w1, symbol, true))};
        return stack::push(&w);
    }
    static Cell* integer(int32_t v) {
        const Cell c{TYPE_INTEGER, 0, uint32_t(v), 0};
        return stack::push(&c);
    }
    static int32_t int_of(const Cell* c) { return int32_t(c->w2); }
};

TEST_F(Contexts, BindingIsDeepCaseInsensitiveAndEndsOnCycles) {
    Cell* obj = object({"a", "b"});
    Cell* inner = block_of({*global("B"), *global("other")}, TYPE_PAREN);
    Cell* path = block_of({*global("a"), *global("b")}, TYPE_PATH);
    const Cell issue{TYPE_ISSUE, context::global, uint32_t(sym("a")), 0};
    Cell* body = block_of({*global("a", TYPE_SET_WORD), *inner, *path, *global("self"), *global("Self"), issue});
    // The block holds itself, directly and through its paren.
    *series::alloc_tail(inner) = *body;
    *series::alloc_tail(body) = *body;

    context::bind(body, obj->w1, true);
    const Off ctx = obj->w1, global = context::global;
    Cell* c = cells_of(body);
    Cell* in_paren = cells_of(&c[1]);
    Cell* in_path = cells_of(&c[2]);
    struct Expect {
        const Cell* cell;
        Off context;
        uint32_t index;
    } expected[] = {
        {&c[0], ctx, 0}, {&in_paren[0], ctx, 1}, {&in_path[0], ctx, 0}, {&in_path[1], ctx, 1},
        {&c[3], ctx, word::NO_INDEX},                 // `self` reads the owner
        {&in_paren[1], global, in_paren[1].w3},       // not in the context: unchanged
        {&c[4], global, c[4].w3},                     // Self is an ordinary word
        {&c[5], global, 0},                           // issues are left alone
    };
    for (const Expect& e : expected) {
        EXPECT_EQ(e.cell->w1, e.context) << symbol::utf8(int32_t(e.cell->w2));
        EXPECT_EQ(e.cell->w3, e.index) << symbol::utf8(int32_t(e.cell->w2));
    }
    EXPECT_EQ(cycles::top, cycles::bottom);
    EXPECT_EQ(context::get_value(&c[3], ctx)->w1, ctx);  // the object itself
    EXPECT_EQ(error_of([&] { word::get(&cells_of(body)[4]); }), std::nullopt);
    const Cell stray{TYPE_WORD, obj->w1, uint32_t(sym("stray")), word::NO_INDEX};
    EXPECT_EQ(error_of([&] { context::get_value(&stray, stray.w1); }), ErrorId::script_no_value);
}

TEST_F(Contexts, FunctionContextsHaveValuesOnlyWhileRunning) {
    Cell* doc = string::from_text("doc", 3, string::ENCODING_UTF8);
    Cell* spec = block_of({*global("a"), *doc, *global("A", TYPE_GET_WORD), *global("b", TYPE_LIT_WORD),
                           *global("return", TYPE_SET_WORD), *global("ref", TYPE_REFINEMENT), *global("c")});
    const Off made = context::make_from_spec(spec, true, false, context::KIND_FUNCTION);
    const Cell value{TYPE_FUNCTION, made, 0, 0};
    Cell* fn = stack::push(&value);  // as the function value would hold it
    fn->w2 = spec->w2;
    fn->w3 = spec->w2;
    EXPECT_EQ(context::word_count(fn->w1), 4);  // a (in two cases), b, ref, c
    EXPECT_EQ(context::find_word(fn->w1, sym("return"), true), -1);

    Cell* b = bound(fn, "b");
    Cell* one = integer(1);
    EXPECT_EQ(error_of([&] { word::get(b); }), ErrorId::script_not_in_context);
    EXPECT_EQ(error_of([&] { word::set(b, one); }), ErrorId::script_not_defined);
    EXPECT_EQ(error_of([&] { word::push_local(fn->w1, 1); }), ErrorId::script_not_defined);

    // A call runs: its arguments are on the data stack.
    Cell* args = stack::top;
    for (int i = 0; i < 4; ++i) integer(10 + i);
    context::cell_of(fn->w1)->w2 = off_of(args);
    EXPECT_EQ(int_of(word::get(b)), 11);
    word::set(b, one);
    EXPECT_EQ(int_of(&args[1]), 1);
    EXPECT_EQ(int_of(word::push_local(fn->w1, 3)), 13);

    context::cell_of(fn->w1)->w2 = 0;  // the call returned
    EXPECT_EQ(error_of([&] { word::get(b); }), ErrorId::script_not_in_context);
}

TEST_F(Contexts, GlobalFamilyMembersShareOneSlot) {
    Cell* lower = stack::push(word::make_global("print"));
    Cell* upper = stack::push(word::make_global("Print"));
    EXPECT_NE(lower->w2, upper->w2);
    EXPECT_EQ(lower->w3, upper->w3);
    EXPECT_EQ(upper->w1, context::global);

    // The symbol alone, strictly: an entry of its own, still on the family's slot.
    Cell* shout = stack::push(word::make_global_from_symbol(sym("PRINT")));
    EXPECT_EQ(shout->w3, lower->w3);
    EXPECT_EQ(shout->w2, uint32_t(sym("PRINT")));

    // The canonical name added after another name of its family joins that name's slot.
    const int32_t canonical = sym("zz");
    Cell* alias = stack::push(word::make_global_from_symbol(sym("ZZ")));
    EXPECT_EQ(stack::push(word::make_global_from_symbol(canonical))->w3, alias->w3);

    word::set(upper, integer(7));
    EXPECT_EQ(int_of(word::get(lower)), 7);
    EXPECT_EQ(int_of(word::get(shout)), 7);
    EXPECT_EQ(int_of(context::value_of_symbol(sym("pRINT"), context::global)), 7);
}

TEST_F(Contexts, AddingKeepsOrOverwritesValues) {
    Cell* obj = object({"a"});
    Cell* a = bound(obj, "A");
    Cell* one = integer(1);
    Cell* two = integer(2);
    context::set_or_add_value(obj->w1, a, one);
    EXPECT_EQ(context::add_word_value(obj->w1, a, two), nullptr);
    EXPECT_EQ(int_of(word::get(a)), 1);
    context::set_or_add_value(obj->w1, a, two);
    EXPECT_EQ(int_of(word::get(a)), 2);

    const Cell fresh{TYPE_WORD, 0, uint32_t(sym("fresh")), word::NO_INDEX};
    Cell* added = context::add_word_value(obj->w1, &fresh, one);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(int_of(added), 1);
    EXPECT_EQ(context::word_count(obj->w1), 2);
}

// What the change handler was called with; it then grows the context, so its values move.
struct Fired {
    int calls = 0;
    int32_t old_value = 0, new_value = 0;
    uint32_t symbol = 0;
};
Fired fired;

void on_set(Cell* owner, Cell* word, Cell* old_value, Cell* new_value) {
    ++fired.calls;
    fired.symbol = word->w2;
    fired.old_value = int32_t(old_value->w2);
    fired.new_value = int32_t(new_value->w2);
    for (int i = 0; i < 200; ++i) {
        const Cell w{TYPE_WORD, 0, uint32_t(symbol::make(("more" + std::to_string(i)).c_str())), 0};
        context::add_word(owner->w1, &w);
    }
}

TEST_F(Contexts, ObjectAssignmentMarksAndFires) {
    Cell* obj = object({"x", "y"});
    context::object_fire_on_set = on_set;
    fired = Fired{};
    Cell* one = integer(1);
    Cell* two = integer(2);
    auto changed = [&](int n) { return (context::word_in(obj->w1, n)->header & context::WORD_CHANGED) != 0; };

    // No handler: marked, nothing called.
    Cell* x = bound(obj, "x");
    context::set_in(x, one, obj->w1, true);
    EXPECT_TRUE(changed(0));
    EXPECT_FALSE(changed(1));

    // The object has change handlers from here on.
    const Off handlers = memory::alloc_cells(2);
    obj->w3 = context::owner_of(obj->w1)->w3 = handlers;
    Cell* y = bound(obj, "y");
    context::set_in(y, one, obj->w1, false);  // the quiet path
    EXPECT_TRUE(changed(1));
    EXPECT_EQ(fired.calls, 0);

    Cell* slot = context::set_in(y, two, obj->w1, true);
    EXPECT_EQ(fired.calls, 1);
    EXPECT_EQ(fired.symbol, y->w2);
    EXPECT_EQ(fired.old_value, 1);
    EXPECT_EQ(fired.new_value, 2);
    EXPECT_EQ(slot, context::value_cell(obj->w1, 1));  // re-read after the handler grew the context
    EXPECT_EQ(int_of(slot), 2);

    // An unresolved word is looked up, or added, on assignment.
    obj->w3 = context::owner_of(obj->w1)->w3 = 0;
    const Cell unresolved{TYPE_WORD, obj->w1, uint32_t(sym("z")), word::NO_INDEX};
    Cell* z = stack::push(&unresolved);
    context::set_in(z, two, obj->w1, true);
    EXPECT_EQ(z->w3, uint32_t(context::find_word(obj->w1, sym("z"), true)));
    EXPECT_EQ(int_of(word::get(z)), 2);
}

TEST_F(Contexts, CloneEmptyAndCollectSetWords) {
    Cell* obj = object({"a", "b"});
    Cell* a = bound(obj, "a");
    context::set_in(a, integer(1), obj->w1, false);

    Cell* clone = stack::push(obj);
    context::clone_empty(clone, context::KIND_OBJECT);
    EXPECT_NE(clone->w1, obj->w1);
    EXPECT_EQ(context::word_count(clone->w1), 2);
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(context::word_in(clone->w1, n)->w1, clone->w1);
        EXPECT_EQ(type_of(*context::value_cell(clone->w1, n)), uint32_t(TYPE_UNSET));
    }
    EXPECT_EQ(int_of(word::get(a)), 1);  // the old context keeps its values

    Cell* body = block_of({*global("b", TYPE_SET_WORD), *global("c"), *global("d", TYPE_SET_WORD)});
    EXPECT_TRUE(context::collect_set_words(clone->w1, body));
    EXPECT_EQ(context::word_count(clone->w1), 3);
    EXPECT_EQ(context::find_word(clone->w1, sym("c"), true), -1);
    EXPECT_FALSE(context::collect_set_words(clone->w1, body));
}

}  // namespace
