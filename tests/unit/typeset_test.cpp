/*
 * Exercises typeset! values: making them from words, datatypes and other typesets, combining and
 * comparing them, and turning them into blocks or text. A set is one bit per type id in the 12
 * bytes behind a cell's type field, so molded names come out in id order whatever the order of the
 * spec. The helpers put operands on the evaluation stack and return pointers into it; those that
 * lower stack::top drop everything above their result, so a result must lie below whatever is
 * dropped. Most checks compare molded text, and a few read the raw bits.
 */
#include "datatypes/typeset.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "callable_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class Typeset : public Callables {
protected:
    // make typeset! of the spec text.
    static Cell* of(const char* text) {
        // The slot is taken before the spec is built, so it lies below the spec and survives when
        // the top is cut to just above it.
        Cell* proto = slot();
        *proto = Cell{TYPE_DATATYPE, TYPE_TYPESET, 0, 0};
        // The answer need not be the proto cell: a typeset given as the spec is returned itself.
        // The set is therefore copied into the slot.
        Cell* made = typeset::make(proto, spec(text), TYPE_TYPESET);
        *proto = *made;
        stack::top = proto + 1;
        return proto;
    }
    static Cell* type(uint32_t t) {
        const Cell c{TYPE_DATATYPE, t, 0, 0};
        return stack::push(&c);
    }
    // The action on the two operands as its generic entry calls it.
    template <class F>
    static Cell* on_pair(const Cell* a, const Cell* b, F&& action) {
        // The action expects its operands side by side and leaves its answer in the first one's
        // place. It works on pushed copies, so the caller can use the same cells for several
        // cases.
        Cell* first = stack::push(a);
        stack::push(b);
        on_arguments(first, action);
        stack::top = first + 1;
        return first;
    }
    static std::string names_of_all() {
        std::string all;
        // Ids without a registered type are skipped, as they have no name to print even when their
        // bit is set.
        for (uint32_t t = 1; t <= datatype::top_id; t++)
            if (datatype::registered(t)) all += std::string(all.empty() ? "" : " ") + datatype::names[t].name;
        return all;
    }
};

TEST_F(Typeset, BitsRunMostSignificantFirst) {
    Cell* ts = slot();
    *ts = Cell{TYPE_TYPESET, 0, 0, 0};
    typeset::set_bit(ts, TYPE_DATATYPE);
    typeset::set_bit(ts, TYPE_STRING);
    typeset::set_bit(ts, TYPE_INTEGER);
    // Skips the four bytes of the type field. Id t is in byte t / 8 under the mask 0x80 >> (t %
    // 8): ids 1 and 7 give 0x40 + 0x01, and id 11 gives 0x10 in the next byte.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ts) + 4;
    EXPECT_EQ(bytes[0], 0x41);  // 1 and 7
    EXPECT_EQ(bytes[1], 0x10);  // 11
    Cell* block = spec("");
    const Cell made = *typeset::make_default(block);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(&made) + 4;
    // Every bit is set but that of id 2, 0x80 >> 2 = 0x20, which is unset!.
    EXPECT_EQ(d[0], 0xDF);
    for (int i = 1; i < 12; i++) EXPECT_EQ(d[i], 0xFF);
    EXPECT_FALSE(typeset::has(&made, TYPE_UNSET));
    EXPECT_TRUE(typeset::has(&made, TYPE_NONE));
}

TEST_F(Typeset, MakeFromWordsDatatypesAndTypesets) {
    Cell* by_words = of("integer! float!");
    Cell* by_types = spec("");
    block::append_copy(by_types, type(TYPE_FLOAT));
    block::append_copy(by_types, type(TYPE_INTEGER));
    // The datatypes have been copied into the block, so their stack cells above it can go.
    stack::top = by_types + 1;
    Cell* proto = slot();
    Cell* made = typeset::make(proto, by_types, TYPE_TYPESET);
    EXPECT_EQ(typeset::compare(by_words, made, 0), 0);
    EXPECT_EQ(typeset::count(made), 2);
    // A typeset in the spec is merged; a typeset spec is answered as it is.
    Cell* merged = stack::push(made);
    word::set(global("numbers!"), merged);
    EXPECT_EQ(mold(of("string! numbers!")), "make typeset! [string! integer! float!]");
    // Compares addresses: the spec cell itself comes back, not a copy of it.
    EXPECT_EQ(typeset::make(proto, merged, TYPE_TYPESET), merged);

    struct Case {
        const char* spec;
        ErrorId error;
    } cases[] = {
        {"integer! nothing-here", ErrorId::script_no_value},
        {"integer! 1", ErrorId::script_invalid_arg},
        {"[integer!]", ErrorId::script_invalid_arg},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { of(c.spec); }), c.error) << c.spec;
    error_of([&] { of("nothing-here"); });
    // The error carries the word that has no value, so the message can name it.
    EXPECT_EQ(name_of(runtime::raised.args[0]), "nothing-here");
    EXPECT_EQ(error_of([&] { typeset::make(proto, push_int(1), TYPE_TYPESET); }),
              ErrorId::script_bad_to_arg);
}

TEST_F(Typeset, MakeFromBlockForArgumentSpecs) {
    // The word's value is another word, face!, and the expected set shows that this is taken as
    // object!.
    word::set(global("my-class"), global("face!"));
    Cell* cache = spec("");
    struct Case {
        const char* spec;
        std::optional<ErrorId> error;
        uint32_t types[2];  // the types the set holds (0: none)
    } cases[] = {
        {"integer! [ignored] my-class", std::nullopt, {TYPE_INTEGER, TYPE_OBJECT}},
        {"block!", std::nullopt, {TYPE_BLOCK, 0}},
        {"integer! 1", ErrorId::script_invalid_type_spec, {}},
        {"nothing-here", ErrorId::script_invalid_type_spec, {}},
    };
    for (const Case& c : cases) {
        Cell* s = spec(c.spec);
        Cell made{};
        EXPECT_EQ(error_of([&] { made = *typeset::make_from_block(cache, s); }), c.error) << c.spec;
        if (c.error) continue;
        Cell expected{TYPE_TYPESET, 0, 0, 0};
        for (uint32_t t : c.types)
            if (t) typeset::set_bit(&expected, t);
        EXPECT_EQ(typeset::compare(&made, &expected, 2), 0) << c.spec;
        // The new set is also appended to the cache block, so its last cell must hold the same
        // first bits as the answer.
        EXPECT_EQ(cells_of(cache)[block::zs_length_q(cache) - 1].w1, made.w1);
    }
}

TEST_F(Typeset, BitwiseActionsTakeATypesetOrADatatype) {
    Cell* si = of("string! integer!");
    Cell* i = of("integer!");
    struct Case {
        const Cell* other;
        void (*action)();
        const char* molded;
    } cases[] = {
        {type(TYPE_BLOCK), typeset::or_, "make typeset! [block! string! integer!]"},
        {type(TYPE_INTEGER), typeset::and_, "make typeset! [integer!]"},
        {type(TYPE_FLOAT), typeset::and_, "make typeset! []"},
        {i, typeset::xor_, "make typeset! [string!]"},
    };
    for (const Case& c : cases) EXPECT_EQ(mold(on_pair(si, c.other, c.action)), c.molded);
    struct SetCase {
        int32_t op;
        const char* molded;
    } sets[] = {
        {8, "make typeset! [string! integer!]"},  {9, "make typeset! [string! integer! float!]"},
        {10, "make typeset! [integer!]"},         {11, "make typeset! [string!]"},
        {12, "make typeset! [string! float!]"},
    };
    Cell* fi = of("float! integer!");
    for (const SetCase& c : sets)
        EXPECT_EQ(mold(on_pair(si, fi, [&] { typeset::do_bitwise(c.op); })), c.molded) << c.op;
    EXPECT_EQ(error_of([&] { on_pair(si, push_int(1), typeset::or_); }), ErrorId::script_invalid_arg);
}

TEST_F(Typeset, ComplementOfTheEmptySetNamesEveryType) {
    Cell* empty = of("");
    EXPECT_EQ(mold(empty), "make typeset! []");
    // The complement is taken of a pushed copy, so the empty set is not changed should the action
    // work in place.
    Cell* all = typeset::complement(stack::push(empty));
    EXPECT_EQ(mold(all), "make typeset! [" + names_of_all() + "]");
    EXPECT_EQ(mold(all, false, true), names_of_all());
    EXPECT_EQ(form(all), mold(all));
    EXPECT_EQ(all->w3, 0xFFFFFFFFu);  // unregistered bits are set too
}

TEST_F(Typeset, FindTakesADatatype) {
    Cell* ts = of("integer! block!");
    EXPECT_TRUE(logic::get(typeset::find(ts, type(TYPE_INTEGER), nullptr, false, false, false,
                                          false, nullptr, nullptr, false, false, false, false)));
    EXPECT_FALSE(logic::get(typeset::find(ts, type(TYPE_FLOAT), nullptr, false, false, false,
                                           false, nullptr, nullptr, false, false, false, false)));
    // The word integer! is refused although it names a type: find takes the datatype value and
    // does not look words up.
    EXPECT_EQ(error_of([&] {
                  typeset::find(ts, global("integer!"), nullptr, false, false, false, false, nullptr,
                                nullptr, false, false, false, false);
              }),
              ErrorId::script_invalid_arg);
}

TEST_F(Typeset, CompareIsEqualityOrSizeOrder) {
    Cell* a = of("integer! float!");
    Cell* b = of("float! integer!");
    Cell* c = of("string!");
    struct Case {
        Cell *x, *y;
        // Operations 0 and 1 answer 0 for equal sets and 1 for others. Operations 7 and 8 order by
        // the number of types, so one type against two gives -1. The answer -2 means not
        // comparable, as for 3 and 6 on these sets or for an integer operand.
        int32_t op, want;
    } cases[] = {
        {a, b, 0, 0},  {a, c, 0, 1},  {a, c, 1, 1},  {a, b, 9, 0},   {a, c, 3, -2}, {a, c, 6, -2},
        {c, a, 7, -1}, {a, c, 8, 1},  {a, b, 7, 0},  {a, push_int(1), 0, -2},
    };
    for (const Case& k : cases) EXPECT_EQ(typeset::compare(k.x, k.y, k.op), k.want) << k.op;
}

TEST_F(Typeset, ToBlockInTypeIdOrder) {
    Cell* ts = of("integer! string! datatype!");
    Cell* result = slot();
    typeset::to_block(ts, result);
    EXPECT_EQ(mold(result), "[datatype! string! integer!]");
    EXPECT_EQ(type_of(cells_of(result)[0]), uint32_t(TYPE_WORD));
    // to block! and to paren! of a typeset go through it.
    for (uint32_t t : {TYPE_BLOCK, TYPE_PAREN}) {
        Cell* proto = slot();
        Cell* made = datatype::actions[t].to(proto, ts, int32_t(t));
        EXPECT_EQ(type_of(*made), t);
        // The type was checked above; as a block, both results mold with the same brackets.
        cell::set_type(made, TYPE_BLOCK);
        EXPECT_EQ(mold(made), "[datatype! string! integer!]");
    }
}

TEST_F(Typeset, MoldStopsOnTheBudget) {
    Cell* ts = of("string! integer! float!");
    Cell* buffer = new_buffer();
    Cell* limit = push_int(24);
    // The budget is tested after each name, so it can go below zero. The opening takes 15 and
    // leaves 9, "string! " leaves 1, and "integer! " leaves -8, where it stops before float!.
    const int32_t left = typeset::mold_body(ts, buffer, false, false, false, limit, 24);
    EXPECT_EQ(text_of(buffer), "make typeset! [string! integer!]");
    EXPECT_EQ(left, 24 - 15 - 8 - 9);
    buffer = new_buffer();
    // With names only, the opening is not charged, and the null limit lets all three names
    // through. Each name is charged with its space, 8 + 9 + 7, though the text does not end in
    // one.
    EXPECT_EQ(typeset::mold_body(ts, buffer, true, false, false, nullptr, 100), 100 - 8 - 9 - 7);
    EXPECT_EQ(text_of(buffer), "string! integer! float!");
}

}  // namespace
