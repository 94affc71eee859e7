/*
 * Exercises native, action and op values: making them from a spec and a table index, then
 * reflecting, forming, molding and comparing them, and keeping their spec context through
 * collections. Specs are loaded onto the value stack, made into cells there and read back through
 * the functions of native or the row of datatype::actions for the value's type. Definitions have
 * to be entered with native::define before make can accept an index. Loops that build cells reset
 * stack::top to the first cell of a round.
 */
#include "datatypes/native.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "callable_fixture.hpp"
#include "datatypes/action.hpp"
#include "datatypes/op.hpp"
#include "runtime/collector.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class Native : public Callables {
protected:
    // The op is made above the prototype, then copied down over it with the top set just above. A
    // call thus leaves one cell, and several ops can sit side by side in an initializer list.
    static Cell* make_op(Cell* of) {
        Cell* proto = slot();
        *proto = Cell{TYPE_DATATYPE, TYPE_OP, 0, 0};
        Cell* made = op::make(proto, of, TYPE_OP);
        *proto = *made;
        stack::top = proto + 1;
        return proto;
    }
    // The row is picked by the left value's type alone, so swapping an op and a function tests two
    // different compare functions.
    static int32_t compare(Cell* a, Cell* b, int32_t op) {
        return datatype::actions[type_of(*a)].compare(a, b, op);
    }
};

TEST_F(Native, MakeTakesASpecAndAnIndexWithAnEntry) {
    // Natives 1, 2 and 108 and action 62 get their definitions here, and each case below that
    // expects success uses one of them.
    for (const auto& [type, index, text] : {std::tuple{TYPE_NATIVE, 1, "a"}, {TYPE_NATIVE, 108, "a"},
                                            {TYPE_ACTION, 62, "a"},
                                            {TYPE_NATIVE, 2, "a [integer! block!] b /r c [block!]"}}) {
        Cell* s = spec(text);
        native::define(type, uint32_t(index), s);
        stack::top = s;
    }
    struct Case {
        uint32_t type;
        const char* spec;
        bool ok;
    } cases[] = {
        {TYPE_NATIVE, "[a] 1", true},     {TYPE_NATIVE, "[a] 108", true},
        {TYPE_NATIVE, "[a] 109", false},  {TYPE_NATIVE, "[a] 120", false},
        {TYPE_NATIVE, "[a] 0", false},    {TYPE_NATIVE, "[a] -1", false},
        {TYPE_ACTION, "[a] 62", true},    {TYPE_ACTION, "[a] 8", false},
        {TYPE_ACTION, "[a] 63", false},   {TYPE_NATIVE, "[a] 1 2", false},
        {TYPE_NATIVE, "[a]", false},      {TYPE_NATIVE, "a 1", false},
        {TYPE_NATIVE, "[a] \"1\"", false},
        // The spec must keep the layout of the entry's definition and may only narrow its types.
        {TYPE_NATIVE, "[a] 3", false},    {TYPE_ACTION, "[a] 7", false},
        {TYPE_NATIVE, "[] 1", false},     {TYPE_NATIVE, "[a b] 1", false},
        {TYPE_NATIVE, "[a /r] 1", false},
        {TYPE_NATIVE, "[x [integer!] \"doc\" y /q z [block!]] 2", true},
        {TYPE_NATIVE, "[x [block!] y /q z [block!] return: [integer!] /local t] 2", true},
        {TYPE_NATIVE, "[x y /q z [block!]] 2", false},
        {TYPE_NATIVE, "[x [integer! string!] y /q z [block!]] 2", false},
        {TYPE_NATIVE, "[x [integer!] y /q z] 2", false},
        {TYPE_NATIVE, "[x [integer!] y /q] 2", false},
        {TYPE_NATIVE, "[x [integer!] y /q z [block!] w] 2", false},
        {TYPE_NATIVE, "[x [integer!] y z /q w [block!]] 2", false},
        {TYPE_NATIVE, "[x [integer!] y /q z [block!] /s] 2", false},
        {TYPE_NATIVE, "[x [integer!] /q y z [block!]] 2", false},
    };
    for (const Case& c : cases) {
        // A prototype is a datatype cell whose w1 holds the id of the type to make.
        Cell* proto = slot();
        *proto = Cell{TYPE_DATATYPE, c.type, 0, 0};
        Cell* s = spec(c.spec);
        Cell* made = nullptr;
        const std::optional<ErrorId> error =
            error_of([&] { made = datatype::actions[c.type].make(proto, s, int32_t(c.type)); });
        if (!c.ok) {
            EXPECT_EQ(error, ErrorId::script_bad_make_arg) << c.spec;
            // The error's second argument is the spec block that was refused, recognised by its
            // w2.
            EXPECT_EQ(runtime::raised.args[1].w2, s->w2) << c.spec;
            continue;
        }
        ASSERT_FALSE(error) << c.spec;
        EXPECT_EQ(type_of(*made), c.type) << c.spec;
        // In the argument block, cell 0 is the spec and cell 1 the index. The index becomes w1 of
        // the made value; w2 is taken over from the spec cell, so the spec block is shared.
        EXPECT_EQ(made->w1, uint32_t(integer::get(cells_of(s) + 1))) << c.spec;
        EXPECT_EQ(made->w2, cells_of(s)[0].w2) << c.spec;
        stack::top = proto;
    }
    Cell* proto = slot();
    *proto = Cell{TYPE_DATATYPE, TYPE_NATIVE, 0, 0};
    // An argument that is no block at all raises the same error as a malformed one.
    EXPECT_EQ(error_of([&] { native::make(proto, push_int(1), TYPE_NATIVE); }),
              ErrorId::script_bad_make_arg);
}

TEST_F(Native, ReflectGivesTheSpecAndTheTableIndex) {
    Cell* n = make_native(TYPE_NATIVE, "value [block!]", 7);
    Cell* a = make_native(TYPE_ACTION, "series", 25);
    Cell* s = native::reflect(n, words::spec);
    EXPECT_EQ(mold(s), "[value [block!]]");
    EXPECT_EQ(s->w2, n->w2);  // shared, not copied
    EXPECT_EQ(integer::get(native::reflect(n, words::body)), 7);
    EXPECT_EQ(integer::get(datatype::actions[TYPE_ACTION].reflect(a, words::body)), 25);
    EXPECT_EQ(error_of([&] { native::reflect(n, words::words); }), ErrorId::internal_not_done);

    // An op reflects what it wraps: over a function its body is that function's block, over an
    // action it is the table index, here 11.
    Cell* f = func("a b", "a + b");
    Cell* o = make_op(f);
    EXPECT_EQ(mold(datatype::actions[TYPE_OP].reflect(o, words::body)), "[a + b]");
    Cell* oa = make_op(a = make_native(TYPE_ACTION, "a b", 11));
    EXPECT_EQ(integer::get(native::reflect(oa, words::body)), 11);
}

TEST_F(Native, FormAndMoldShowTheSpecButNoIndex) {
    struct Case {
        Cell* value;
        const char* formed;
        const char* molded;
    } cases[] = {
        {make_native(TYPE_NATIVE, "cond [any-type!] \"doc\" /only", 1), "?native?",
         "make native! [[cond [any-type!] \"doc\" /only]]"},
        {make_native(TYPE_ACTION, "series", 25), "?action?", "make action! [[series]]"},
        {make_op(func("a b", "add a b")), "?op?", "make op! func [a b][add a b]"},
        {make_op(make_native(TYPE_ACTION, "a b", 11)), "?op?", "make op! [[a b]]"},
    };
    // The row's functions take a budget of characters and return what is left of it. The four
    // characters of "?op?" turn 100 into 96, and the 23 of "make action! [[series]]" turn 1000
    // into 977.
    for (const Case& c : cases) {
        EXPECT_EQ(form(c.value), c.formed);
        EXPECT_EQ(mold(c.value), c.molded);
        Cell* buffer = new_buffer();
        const Actions& row = datatype::actions[type_of(*c.value)];
        EXPECT_EQ(row.mold(c.value, buffer, false, false, false, nullptr, 1000, 0),
                  1000 - int32_t(std::strlen(c.molded)));
        EXPECT_EQ(row.form(c.value, buffer, nullptr, 100), 100 - int32_t(std::strlen(c.formed)));
    }
    // The op's spec is molded under a frame of its own, which is gone afterwards.
    EXPECT_EQ(stack::frames_top, stack::frames_bottom);
}

TEST_F(Native, OpNeedsTwoArgumentsAndAPlainLeftOne) {
    struct Case {
        const char* spec;
        bool ok;
    } cases[] = {
        {"a b", true},          {"a 'b", true},           {"a :b", true},
        {"a b /local c", true}, {"a b /extern c", true},  {"a b return: [integer!]", true},
        {"\"doc\" a b", true},  {"a b c", false},         {"a", false},
        {"'a b", false},        {":a b", false},          {"a /only b", false},
    };
    // Exactly two arguments must come before any refinement. Locals, externs, the return type and
    // a doc string do not count, but in "a /only b" the b belongs to the refinement, leaving one.
    // The second argument may be a lit-word or get-word, the first may not.
    for (const Case& c : cases) {
        Cell* f = func(c.spec, "a");
        const std::optional<ErrorId> error = error_of([&] { make_op(f); });
        if (c.ok)
            EXPECT_FALSE(error) << c.spec;
        else
            EXPECT_EQ(error, ErrorId::script_bad_op_spec) << c.spec;
    }
    EXPECT_EQ(error_of([&] { make_op(push_int(1)); }), ErrorId::script_invalid_type);
    // The error names the datatype of the refused value.
    EXPECT_EQ(runtime::raised.args[0].w1, uint32_t(TYPE_INTEGER));
}

TEST_F(Native, OpCopiesTheWrappedValueAndIsKeptByAFunction) {
    Cell* f = func("a b", "a");
    // The flag is set on the function so that the exact header check below shows it is not carried
    // into the op.
    f->header |= CELL_NEW_LINE;
    Cell* o = make_op(f);
    // An op's header has its own type in the low bits and the wrapped value's type from bit 16 up.
    EXPECT_EQ(o->header, uint32_t(TYPE_OP) | uint32_t(TYPE_FUNCTION) << 16);
    EXPECT_EQ(o->w1, f->w1);
    EXPECT_EQ(o->w3, f->w3);
    // Once the op is made, extension 4 of the function holds a function cell with the same w3.
    const Cell* kept = function::extension(f, 4);
    EXPECT_EQ(type_of(*kept), uint32_t(TYPE_FUNCTION));
    EXPECT_EQ(kept->w3, f->w3);
}

TEST_F(Native, CompareByEntryWithoutOrder) {
    Cell* n1 = make_native(TYPE_NATIVE, "a", 3);
    Cell* n2 = make_native(TYPE_NATIVE, "b", 3);
    Cell* n3 = make_native(TYPE_NATIVE, "a", 4);
    Cell* a3 = make_native(TYPE_ACTION, "a", 3);
    Cell* f = func("a b", "a");
    Cell* o1 = make_op(f);
    Cell* o2 = make_op(f);
    Cell* g = func("a b", "a");
    Cell* o3 = make_op(g);
    struct Case {
        Cell *x, *y;
        int32_t op, want;
    } cases[] = {
        {n1, n2, 0, 0},  {n1, n3, 0, -1}, {n3, n1, 2, 1},  {n1, n2, 9, 0},  {n1, n3, 3, -2},
        {n1, a3, 0, -2}, {o1, o2, 0, 0},  {o1, o3, 0, o1->w1 < o3->w1 ? -1 : 1},
        {o1, f, 0, -2},  {f, o1, 0, -2},  {o1, o2, 5, -2},
    };
    // Entries are compared by index, so n1 and n2 are equal although their specs differ, and index
    // 3 against 4 gives -1. The answer -2 stands for no result: for operations 3 and 5, and for
    // values of different types. Ops over separate functions compare by w1, which is known only at
    // run time, so the expected sign is worked out from it.
    for (const Case& c : cases) EXPECT_EQ(compare(c.x, c.y, c.op), c.want) << c.op;
}

TEST_F(Native, TheSpecContextOutlivesCollections) {
    // A context without words is held by the native alone.
    Cell* bare = make_native(TYPE_NATIVE, "", 2);
    Cell* n = make_native(TYPE_NATIVE, "a b /c", 1);
    collector::collect();
    collector::collect();
    for (Cell* v : {bare, n}) {
        const Off ctx = native::context_of_callable(v);
        const Off buffer = *at<Off>(ctx);  // a freed node holds its free-list link instead
        // A live node points to a buffer whose header points back to it, so both directions are
        // checked.
        ASSERT_TRUE(buffer && at<SeriesBuffer>(buffer)->node == ctx);
    }
    const Off ctx = native::context_of_callable(n);
    // The spec "a b /c" gives three words, the refinement being stored by its plain name, and the
    // words refer to their context through w1.
    ASSERT_EQ(context::word_count(ctx), 3);
    EXPECT_EQ(name_of(context::words(ctx)[2]), "c");
    EXPECT_EQ(context::words(ctx)[2].w1, ctx);
    // The native's w3 leads to a block that starts with the context cell, followed by none.
    const Cell* more = at<Cell>(buffer_of(n->w3)->head);
    EXPECT_EQ(type_of(more[0]), uint32_t(TYPE_CONTEXT));
    EXPECT_EQ(type_of(more[1]), uint32_t(TYPE_NONE));
}

}  // namespace
