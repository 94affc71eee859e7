#include "datatypes/object.hpp"

#include <gtest/gtest.h>

#include "object_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class ObjectTest : public Objects {};

// Mold writes text that can be loaded again, with four spaces per level, while form drops the
// `make object!` wrapper and joins the fields with line breaks. With `[w: 'v]` the field holds the
// plain word v, because evaluation turns the lit-word into its word; the quote has to come back on
// output, or loading the text would read the value of v instead.
TEST_F(ObjectTest, MoldAndFormLayout) {
    struct Case {
        const char* spec;
        const char* mold;
        const char* flat;
        const char* form;
    } cases[] = {
        {"[]", "make object! []", "make object! []", ""},
        {"[a: 1 b: \"x\"]", "make object! [\n    a: 1\n    b: \"x\"\n]",
         "make object! [a: 1 b: \"x\"]", "a: 1\nb: \"x\""},
        {"[w: 'v]", "make object! [\n    w: 'v\n]", "make object! [w: 'v]", "w: 'v"},
        {"[a: [1 2]]", "make object! [\n    a: [1 2]\n]", "make object! [a: [1 2]]", "a: [1 2]"},
    };
    for (const Case& c : cases) {
        Cell* o = make_object(c.spec);
        EXPECT_EQ(mold_of(o), c.mold) << c.spec;
        EXPECT_EQ(mold_of(o, true), c.flat) << c.spec;
        EXPECT_EQ(form_of(o), c.form) << c.spec;
    }

    // Nested objects indent one level further and close at their own level.
    Cell* outer = make_object("[a: 1]");
    Cell* inner = make_object("[b: 2]");
    set_field(outer, "in", inner);
    EXPECT_EQ(mold_of(outer),
              "make object! [\n    a: 1\n    in: make object! [\n        b: 2\n    ]\n]");

    // An object holding itself writes the placeholder for the inner occurrence.
    set_field(inner, "me", inner);
    EXPECT_EQ(mold_of(inner, true), "make object! [b: 2 me: make object! [...]]");
    EXPECT_EQ(form_of(inner), "b: 2\nme: make object! [...]");
}

TEST_F(ObjectTest, HandlerFieldsShowOnlyWithAll) {
    Cell* o = make_object("[a: 1]");
    set_field(o, "on-change*", func("[word old new]", "[]"));
    EXPECT_EQ(mold_of(o, true), "make object! [a: 1]");
    EXPECT_EQ(mold_of(o, true, true), "make object! [a: 1 on-change*: func [word old new][]]");
}

TEST_F(ObjectTest, ClassIds) {
    Cell* proto = make_object("[a: 1]");
    // The class id stands for the object's shape, not its values. Deriving with `a: 2` only
    // overwrites a, so the id is kept; adding b takes a new, larger one. Building `[a: 1]` a
    // second time from scratch also takes a new id, although the words are the same.
    const int32_t id = int32_t(proto->w2);
    EXPECT_GT(id, object::FIRST_CLASS_ID);
    EXPECT_EQ(int32_t(derive(proto, "[a: 2]")->w2), id);  // no word added
    const int32_t grown = int32_t(derive(proto, "[b: 2]")->w2);
    EXPECT_GT(grown, id);
    EXPECT_GT(int32_t(make_object("[a: 1]")->w2), grown);  // every new shape gets its own

    // An object spec merges its fields in; the id follows the same rule.
    Cell* same = object::make(proto, make_object("[a: 5]"), TYPE_OBJECT);
    EXPECT_EQ(int32_t(same->w2), id);
    EXPECT_EQ(integer::get(field_of(same, "a")), 5);
    Cell* wider = object::make(proto, make_object("[z: 5]"), TYPE_OBJECT);
    EXPECT_NE(int32_t(wider->w2), id);
    EXPECT_EQ(object::word_count(wider), 2);
}

TEST_F(ObjectTest, DerivedObjectsCopyAndRebindTheirSeries) {
    Cell* proto = make_object("[b: [x] s: \"t\" x: 1]");
    Cell* child = derive(proto, "[x: 2]");
    Cell* b1 = field_of(proto, "b");
    Cell* b2 = field_of(child, "b");
    // Different nodes mean that the child has buffers of its own, so a later change to its block
    // or string leaves the prototype's as it was.
    EXPECT_NE(b1->w2, b2->w2);
    EXPECT_NE(field_of(proto, "s")->w2, field_of(child, "s")->w2);
    // The copied block's word now reads the child's field.
    const Cell inner = block::zs_head(field_of(child, "b"))[0];
    // If the copied block still carried the prototype's context in w1, x would answer 1, the
    // prototype's value, instead of the child's 2.
    EXPECT_EQ(inner.w1, child->w1);
    EXPECT_EQ(integer::get(context::get_value(&inner, inner.w1)), 2);
    // The spec's new-line flags and the changed marks are gone after make.
    Cell* o = make_object("[a:\n 1]");
    EXPECT_EQ(field_of(o, "a")->header & CELL_NEW_LINE, 0u);
    EXPECT_EQ(mold_of(object::reflect(o, int32_t(words::_changed->w2))), "[]");
}

TEST_F(ObjectTest, MakeFromOtherValuesIsMalconstruct) {
    Cell* type = datatype::push(TYPE_OBJECT);
    Cell* e = caught([&] { object::make(type, integer::push(3), TYPE_OBJECT); });
    EXPECT_EQ(headline(e), "*** Syntax Error: 3 invalid construction spec at none");
}

// Construct takes the spec literally instead of evaluating it. Of `1 + 2` only the first value, 1,
// goes to a and the rest is skipped; a set-word at the end gets none, and `a: b: 1` gives both
// fields 1. Words such as true, off and none become their values while other words stay words;
// with `only` even true stays a word, hence the quote in `'true`.
TEST_F(ObjectTest, Construct) {
    struct Case {
        const char* spec;
        bool only;
        const char* mold;
    } cases[] = {
        {"[a: b: 1]", false, "make object! [a: 1 b: 1]"},
        {"[a: true b: off c: none d: word]", false,
         "make object! [a: true b: false c: none d: 'word]"},
        {"[a: true]", true, "make object! [a: 'true]"},
        {"[a: 1 + 2 b:]", false, "make object! [a: 1 b: none]"},
    };
    for (const Case& c : cases) {
        Cell* o = object::construct(value(c.spec), nullptr, c.only);
        EXPECT_EQ(mold_of(o, true), c.mold) << c.spec;
        EXPECT_GT(int32_t(o->w2), object::FIRST_CLASS_ID);
    }
    Cell* proto = make_object("[a: 1 b: [x]]");
    Cell* o = object::construct(value("[b: 2 c: 3]"), proto, false);
    EXPECT_EQ(mold_of(o, true), "make object! [a: 1 b: 2 c: 3]");
    // The prototype is only read: b was replaced in the new object, yet here it still holds its
    // block.
    EXPECT_EQ(mold_of(proto, true), "make object! [a: 1 b: [x]]");
}

TEST_F(ObjectTest, PathsReadAndSetFields) {
    Cell* o = make_object("[a: 1 u: 2]");
    *field_of(o, "u") = unset_value;
    Cell* path = value("o/a");
    Cell* a = global("a");
    EXPECT_EQ(integer::get(eval_path(o, a, nullptr, path)), 1);
    // The element now carries the binding it was found under.
    EXPECT_EQ(a->w1, o->w1);

    Cell* seven = integer::push(7);
    eval_path(o, global("a"), seven, path);
    EXPECT_EQ(integer::get(field_of(o, "a")), 7);

    // The path serves the reports alone, so they all name o/a whatever the element is. A missing
    // word is "cannot access" as the last element but "is unset" in the middle, where u, which
    // exists and holds unset, gives the same report. With the flag set, both cases answer unset
    // instead of raising an error. An integer is refused as an element.
    struct Case {
        const char* element;
        bool flag, last;
        const char* report;  // empty: answers unset
    } cases[] = {
        {"zz", false, true, "*** Script Error: cannot access zz in path o/a"},
        {"zz", false, false, "*** Script Error: zz is unset in path o/a"},
        {"u", false, false, "*** Script Error: u is unset in path o/a"},
        {"zz", true, true, ""},
        {"u", true, true, ""},
        {"1", false, true, "*** Script Error: cannot access 1 in path o/a"},
    };
    for (const Case& c : cases) {
        Cell* element = value(c.element);
        Cell* answer = nullptr;
        Cell* e = caught([&] {
            answer = eval_path(o, element, nullptr, path, c.flag, c.last);
        });
        if (*c.report) {
            EXPECT_EQ(headline(e), c.report) << c.element;
        } else {
            // caught answers none when its body raised nothing, so this also proves that the unset
            // answer came from a normal return.
            EXPECT_EQ(type_of(*e), TYPE_NONE) << c.element;
            EXPECT_EQ(type_of(*answer), TYPE_UNSET) << c.element;
        }
    }
}

TEST_F(ObjectTest, OnChangeRunsForPathPutAndSetButNotForItsOwnField) {
    Cell* o = make_object("[a: 1 b: 2]");
    // The words after /local must not add to what is passed: each recorded call holds just word,
    // old and new.
    set_field(o, "on-change*", func("[word old new /local x y]", "[]"));
    // Has to follow set_field, because the information is built from the handler fields that the
    // object holds at this moment.
    object::set_on_set_info(o);

    Cell* path = value("o/a");
    eval_path(o, global("a"), integer::push(5), path);
    Cell* key = global("b");
    object::put(o, key, integer::push(6), false);
    // `set` on the object: each field but the handler gets the value.
    object::set_values(o, integer::push(9), false, false, false);
    // A word bound to the object, assigned the way a set-word is.
    Cell* bound = stack::push(block::zs_head(object::reflect(o, words::words)));
    word::set(bound, integer::push(4));

    // The handler's other slots are the calling service's to fill.
    ASSERT_EQ(calls.size(), 5u);
    // Each old value is the new one of the previous change to that field: a goes 1, 5, 9, 4 by
    // path, set and bound word, and b goes 2, 6, 9 by put and set.
    const std::vector<std::string> expected[] = {
        {"a", "1", "5"}, {"b", "2", "6"}, {"a", "5", "9"}, {"b", "6", "9"}, {"a", "9", "4"},
    };
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].frame, "on-change*");
        EXPECT_EQ(calls[i].flags, 8u);
        EXPECT_EQ(calls[i].args, expected[i]) << i;
    }
    // Had set_values stored 9 here too, the word::set after it could no longer have run the
    // handler.
    EXPECT_EQ(type_of(*field_of(o, "on-change*")), TYPE_FUNCTION);
    EXPECT_EQ(integer::get(field_of(o, "a")), 4);

    // A handler field that holds no function is refused when the information is built, and one
    // replaced by another value afterwards when it would run.
    Cell* bad = make_object("[a: 1]");
    set_field(bad, "on-change*", integer::push(3));
    EXPECT_EQ(headline(caught([&] { object::set_on_set_info(bad); })),
              "*** Script Error: cannot set on-change* field to integer! datatype");
    set_field(o, "on-change*", integer::push(3));
    EXPECT_EQ(headline(caught([&] { object::put(o, key, integer::push(1), false); })),
              "*** Script Error: invalid object event handler: 3");
}

TEST_F(ObjectTest, OnDeepChangeRunsForItsSeries) {
    Cell* o = make_object("[list: [1 2]]");
    set_field(o, "on-deep-change*", func("[owner word target action new index part]", "[]"));
    // Besides building the information, this makes the object the owner of the series in its
    // fields, so the check below finds an owner without a bind_owner call.
    object::set_on_set_info(o);
    EXPECT_TRUE(object::has_on_deep_change(o));
    EXPECT_EQ(mold_of(object::reflect(o, words::owner)), "true");

    // field_of points into the context's buffer, which can move when the handler collects; the
    // copy on the data stack stays usable afterwards.
    Cell* list = stack::push(field_of(o, "list"));
    EXPECT_TRUE(ownership::check(list, ownership::Word::append, integer::push(3), 2, 1));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].frame, "on-deep-change*");
    EXPECT_EQ(calls[0].flags, 16u);
    // The seven arguments follow the handler's spec: owner, word, target, action, new, index and
    // part. The last four are passed on from the check call above as append, 3, 2 and 1.
    const std::vector<std::string> args{"make object! [\n    list: [1 2]\n]", "list", "[1 2]",
                                        "append", "3", "2", "1"};
    EXPECT_EQ(calls[0].args, args);

    // Another object's series handed to this owner through `modify ... 'owned [owner word]`
    // (each reached through its own field), and let go with none.
    Cell* other = make_object("[s: [x]]");
    Cell* s = stack::push(field_of(other, "s"));
    Cell* spec = block::push_only(2);
    block::append_copy(spec, o);
    block::append_copy(spec, global("via"));
    Cell* owned = global("owned");
    object::modify(other, owned, spec, false);
    EXPECT_TRUE(ownership::check(s, ownership::Word::clear, nullptr, 0, 1));
    ASSERT_EQ(calls.size(), 2u);
    // The same molded text as in the first call shows that o was told, not the object whose field
    // holds the series.
    EXPECT_EQ(calls[1].args[0], args[0]);
    // The word in the spec was via, but the handler hears s, the field through which the series
    // was reached.
    EXPECT_EQ(calls[1].args[1], "s");
    object::modify(other, owned, stack::push(&none_value), false);
    EXPECT_FALSE(ownership::check(s, ownership::Word::clear, nullptr, 0, 1));
}

TEST_F(ObjectTest, Compare) {
    Cell* a = make_object("[x: 1 y: \"s\"]");
    Cell* copy = object::copy(a, stack::push(&none_value), nullptr, false, nullptr);
    Cell* other = make_object("[x: 2 y: \"s\"]");
    Cell* wider = make_object("[x: 1 y: \"s\" z: 0]");
    // The answer is -1, 0 or 1 by order: x decides 1 against 2, and the object with fewer fields
    // comes first. Under op 9 an equal copy no longer answers 0, while the object itself still
    // does.
    struct Case {
        Cell* left;
        Cell* right;
        int32_t op;
        int32_t answer;
    } cases[] = {
        {a, a, 9, 0},     {a, copy, 0, 0},   {a, copy, 9, -1}, {a, other, 3, -1},
        {other, a, 5, 1}, {a, wider, 0, -1}, {wider, a, 5, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(object::compare(c.left, c.right, c.op), c.answer) << c.op;
    // -2 lies outside the three ordering answers and says that the two values can't be compared.
    EXPECT_EQ(object::compare(a, integer::push(1), 0), -2);

    // Objects that hold each other compare without endless recursion.
    Cell* p = make_object("[n: 1]");
    Cell* q = make_object("[n: 1]");
    set_field(p, "peer", q);
    set_field(q, "peer", p);
    // Comparing p with q leads to q with p through peer, and from there back to p with q, so the
    // walk must notice a pair it is already in.
    EXPECT_EQ(object::compare(p, q, 0), 0);
}

TEST_F(ObjectTest, Reflect) {
    Cell* o = make_object("[a: 'w p: x/y n: 1]");
    EXPECT_EQ(mold_of(object::reflect(o, words::words)), "[a p n]");
    EXPECT_EQ(mold_of(object::reflect(o, words::values)), "[w x/y 1]");
    // The body quotes words and paths, unlike the plain values above, so that evaluating it gives
    // the same fields again: a bare w would be looked up.
    EXPECT_EQ(mold_of(object::reflect(o, words::body)), "[\n    a: 'w\n    p: 'x/y\n    n: 1\n]");
    Cell* words_block = object::reflect(o, words::words);
    // The listed words are bound to the object, which lets a caller read or set a field through
    // them.
    EXPECT_EQ(block::zs_head(words_block)[2].w1, o->w1);
    EXPECT_EQ(integer::get(object::reflect(o, words::class_)), int32_t(o->w2));
    EXPECT_EQ(mold_of(object::reflect(o, words::events_q)), "false");

    // The changed marks: set through a path, cleared by modify.
    eval_path(o, global("n"), integer::push(2), value("o/n"));
    EXPECT_EQ(mold_of(object::reflect(o, int32_t(words::_changed->w2))), "[n]");
    Cell* changed = stack::push(words::_changed);
    // The marks can only be cleared, with none; another value such as 1 is refused.
    EXPECT_EQ(headline(caught([&] { object::modify(o, changed, integer::push(1), false); })),
              "*** Script Error: invalid argument: 1");
    object::modify(o, changed, stack::push(&none_value), false);
    EXPECT_EQ(mold_of(object::reflect(o, int32_t(words::_changed->w2))), "[]");

    EXPECT_EQ(headline(caught([&] { object::reflect(o, sym("spec")); })),
              "*** Internal Error: reserved for future use (or not yet implemented)");
}

TEST_F(ObjectTest, CopyRules) {
    Cell* o = make_object("[b: [1 [2]] s: \"t\"]");
    Cell* shallow = object::copy(o, stack::push(&none_value), nullptr, false, nullptr);
    EXPECT_NE(shallow->w1, o->w1);
    // A shallow copy gets its own context but shares the series, so a change inside b shows in
    // both objects.
    EXPECT_EQ(field_of(shallow, "b")->w2, field_of(o, "b")->w2);
    Cell* deep = object::copy(o, stack::push(&none_value), nullptr, true, nullptr);
    EXPECT_NE(field_of(deep, "b")->w2, field_of(o, "b")->w2);
    EXPECT_NE(block::zs_head(field_of(deep, "b"))[1].w2, block::zs_head(field_of(o, "b"))[1].w2);
    EXPECT_NE(field_of(deep, "s")->w2, field_of(o, "s")->w2);
    // A copy has the same words, so it keeps the class id.
    EXPECT_EQ(int32_t(deep->w2), int32_t(o->w2));
    // /types copies only the values of the types given.
    Cell* types = datatype::push(TYPE_STRING);
    Cell* typed = object::copy(o, stack::push(&none_value), nullptr, false, types);
    EXPECT_EQ(field_of(typed, "b")->w2, field_of(o, "b")->w2);
    EXPECT_NE(field_of(typed, "s")->w2, field_of(o, "s")->w2);

    Cell* part = integer::push(1);
    Cell* into = stack::push(&none_value);
    EXPECT_EQ(headline(caught([&] { object::copy(o, into, part, false, nullptr); })),
              "*** Script Error: invalid part argument: 1");

    // A function field is rebuilt over the copy: its body reads the copy's fields.
    Cell* m = make_object("[n: 1]");
    set_field(m, "get-n", func("[]", "[n]"));
    Cell* c = object::copy(m, stack::push(&none_value), nullptr, false, nullptr);
    // Extension 1 of the function is its body. Its word n must carry the copy's context, or get-n
    // called on the copy would read the original's n.
    Cell* body = function::extension(field_of(c, "get-n"), 1);
    EXPECT_EQ(block::zs_head(body)[0].w1, c->w1);
    EXPECT_NE(field_of(c, "get-n")->w3, field_of(m, "get-n")->w3);
}

TEST_F(ObjectTest, SelectPutAndModifyKeys) {
    Cell* o = make_object("[a: 1]");
    // Keys match without regard to case: A finds the field a.
    Cell* a = global("A");
    EXPECT_EQ(integer::get(select_key(o, a)), 1);
    EXPECT_EQ(type_of(*select_key(o, global("zz"))), TYPE_NONE);
    Cell* one = integer::push(1);
    EXPECT_EQ(headline(caught([&] { select_key(o, one); })),
              "*** Script Error: integer! type is not allowed here");
    Cell* lit = global("a", TYPE_LIT_WORD);
    EXPECT_EQ(headline(caught([&] { object::put(o, lit, one, false); })),
              "*** Script Error: invalid key type: lit-word!");
    Cell* missing = global("zz");
    // put changes existing fields and adds none, so an unknown word is an error; the report says
    // "path none" because there is no path here.
    EXPECT_EQ(headline(caught([&] { object::put(o, missing, one, false); })),
              "*** Script Error: cannot access zz in path none");
    Cell* owned = global("owned");
    // An owner is given as an object followed by a word, so a block of two integers is refused.
    EXPECT_EQ(headline(caught([&] { object::modify(o, owned, value("[1 2]"), false); })),
              "*** Script Error: invalid argument: [1 2]");
}

// A block is spread over the fields by position, and fields beyond its end become none. With
// `some`, a none in the block leaves its field alone, so b keeps 2; with `only`, each field
// receives the whole block.
TEST_F(ObjectTest, SetValuesFromBlocksAndObjects) {
    struct Case {
        const char* from;
        bool any, only, some;
        const char* result;
    } cases[] = {
        {"[7 8 9]", false, false, false, "make object! [a: 7 b: 8 c: 9]"},
        {"[7]", false, false, false, "make object! [a: 7 b: none c: none]"},
        {"[7 #none 9]", false, false, true, "make object! [a: 7 b: 2 c: 9]"},
        {"[7 8]", false, true, false, "make object! [a: [7 8] b: [7 8] c: [7 8]]"},
    };
    for (const Case& c : cases) {
        Cell* o = make_object("[a: 1 b: 2 c: 3]");
        object::set_values(o, value(c.from), c.any, c.only, c.some);
        EXPECT_EQ(mold_of(o, true), c.result) << c.from;
    }
    Cell* o = make_object("[a: 1 b: 2]");
    object::set_values(o, make_object("[b: 5 z: 6]"), false, false, false);
    // An object as the source is matched by name instead: b takes 5, a has no counterpart and
    // keeps 1, and z is dropped rather than added.
    EXPECT_EQ(mold_of(o, true), "make object! [a: 1 b: 5]");
    EXPECT_EQ(mold_of(object::reflect(o, int32_t(words::_changed->w2))), "[b]");

    Cell* holes = make_object("[b: 1]");
    *field_of(holes, "b") = unset_value;
    // With `any` false, an unset value in the source is refused.
    EXPECT_EQ(headline(caught([&] { object::set_values(o, holes, false, false, false); })),
              "*** Script Error: b needs a value");
}

}  // namespace
