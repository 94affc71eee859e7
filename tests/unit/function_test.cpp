/*
 * Tests how callable values come into being and run: checking a spec block, gathering the body's
 * locals, building the function or routine, then reading it back and filling its argument frame.
 * Cases are written as source text that spec() turns into block cells, and results are mostly
 * compared as molded text. The checks also look at raw cell fields, where sharing, binding and
 * flags show. State is shared through the data stack and runtime::raised, so an error's argument
 * has to be read before another error is raised.
 */
#include "datatypes/function.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "callable_fixture.hpp"
#include "datatypes/routine.hpp"
#include "runtime/collector.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class Function : public Callables {
protected:
    // On an error, error_of answers its id and the lambda never reaches the assignment, so *flags
    // keeps the caller's value.
    static std::optional<ErrorId> validate(const char* text, uint32_t* flags = nullptr) {
        Cell* s = spec(text);
        return error_of([&] {
            const uint32_t f = function::validate(s);
            if (flags) *flags = f;
        });
    }
    // The result is copied down into the slot that held the prototype before stack::top is cut
    // back to just above it. This leaves one new cell on the stack whatever make pushed, and the
    // copy must come first because cells above the top are given up.
    static Cell* make_function(Cell* argument) {
        Cell* proto = slot();
        *proto = Cell{TYPE_DATATYPE, TYPE_FUNCTION, 0, 0};
        Cell* made = function::make(proto, argument, TYPE_FUNCTION);
        *proto = *made;
        stack::top = proto + 1;
        return proto;
    }
};

TEST_F(Function, ValidateAcceptsTheSpecGrammar) {
    const char* good[] = {
        "",
        "a b",
        "[catch] \"doc\" a [integer! float!] \"arg doc\" b",
        "a [integer!] /only /part length [integer!] \"doc\"",
        "'a :b [block!]",
        "a return: [integer!] \"result\"",
        "a return: [integer!] /local b",
        "a /local b [integer!] c",
        "a [integer!] \"doc after the type block\"",
        "a [my-class]",  // a word naming a word: a class name
    };
    // A type block may hold a word whose value is itself a word. Without this set, my-class would
    // fail as no-such-type! does in the rejection cases, with script_no_value.
    Cell* class_name = global("my-class");
    word::set(class_name, global("face!"));
    for (const char* text : good) EXPECT_EQ(validate(text), std::nullopt) << text;
}

TEST_F(Function, ValidateRejectsMalformedSpecs) {
    // Three kinds of failure are kept apart: wrong order or form, a bad item inside a type block,
    // and a repeated name. Names repeat regardless of case and share one space across arguments,
    // refinements and locals, so "a /a" clashes, and so does a second /local.
    struct Case {
        const char* spec;
        ErrorId error;
    } cases[] = {
        {"a \"doc before the type block\" [integer!]", ErrorId::script_bad_func_def},
        {"a /local b /c d", ErrorId::script_bad_func_def},
        {"return: [integer!] a", ErrorId::script_bad_func_def},
        {"a return: [integer!] /only", ErrorId::script_bad_func_def},
        {"a return: [integer!] b", ErrorId::script_bad_func_def},
        {"a return: integer!", ErrorId::script_bad_func_def},
        {"a return: [integer!] return: [integer!]", ErrorId::script_bad_func_def},
        {"a b: [integer!]", ErrorId::script_bad_func_def},
        {"a /local 'b", ErrorId::script_bad_func_def},
        {"[catch 1] a", ErrorId::script_bad_func_def},
        {"a [integer!] [float!]", ErrorId::script_bad_func_def},
        {"a 1", ErrorId::script_bad_func_def},
        {"/only [integer!]", ErrorId::script_bad_func_def},
        {"a [integer! 1]", ErrorId::script_invalid_type_spec},
        {"a [no-such-type!]", ErrorId::script_no_value},
        {"a b A", ErrorId::script_dup_vars},
        {"a /a", ErrorId::script_dup_vars},
        {"a /local b /local", ErrorId::script_dup_vars},
    };
    for (const Case& c : cases) EXPECT_EQ(validate(c.spec), c.error) << c.spec;

    // The name whose first use comes first is reported, at its second use.
    for (const auto& [text, named] : {std::pair{"a b A", "A"}, {"x y Y X", "X"}, {"p q P p", "P"}}) {
        // In "x y Y X" the pair y/Y closes first, yet X is reported because x was used earlier. In
        // "p q P p" the answer is P, the second use, not the third.
        validate(text);
        EXPECT_EQ(name_of(runtime::raised.args[0]), named) << text;
    }
    validate("a [integer! 1]");
    EXPECT_EQ(integer::get(&runtime::raised.args[0]), 1);
}

TEST_F(Function, ValidateAnswersTheTraceFlags) {
    struct Case {
        const char* spec;
        uint32_t flags;
    } cases[] = {
        {"a", 0},
        {"[trace] a", function::FLAG_TRACE},
        {"[no-trace catch]", function::FLAG_NO_TRACE},
        {"[trace no-trace]", function::FLAG_TRACE | function::FLAG_NO_TRACE},
    };
    for (const Case& c : cases) {
        // 99 matches no expected value, so a 0 read back must have come from validate.
        uint32_t flags = 99;
        ASSERT_EQ(validate(c.spec, &flags), std::nullopt) << c.spec;
        EXPECT_EQ(flags, c.flags) << c.spec;
    }
    Cell* s = spec("[trace] a");
    Cell* b = spec("a");
    // The flags validate answers are passed straight to build, which merges them into the
    // function's header next to the type.
    function::build(s, b, 0, 0, 0, function::validate(s));
    EXPECT_EQ(stack::get_top()->header, uint32_t(TYPE_FUNCTION) | function::FLAG_TRACE);
}

// Names are added to the spec itself in order of first use, keeping the first spelling: X: then x:
// gives one X. Nested blocks and parens are searched, existing arguments are passed over, and a
// get-word such as :v after foreach is not taken. /extern and its words leave the spec, and with
// no new name no /local is appended. The word local: yields a bare /local and an empty collected
// block.
TEST_F(Function, CollectLocalsAddsSetWordsAndLoopWords) {
    struct Case {
        const char* spec;
        const char* body;
        const char* new_spec;
        const char* collected;
    } cases[] = {
        {"a", "x: 1 foreach [k v] blk [y: k]", "[a /local x k v y]", "[x k v y]"},
        {"a /local b", "b: c: 1 (d: 2) repeat i 3 [] remove-each e s []",
         "[a /local b c d i e]", "[c d i e]"},
        {"a /extern x", "x: 1 y: 2", "[a /local y]", "[y]"},
        {"a /extern x /local z", "x: 1 y: 2", "[a /local z y]", "[z y]"},
        {"a", "X: 1 x: 2 a: 3 foreach w s [] foreach :v s []", "[a /local X w]", "[X w]"},
        {"a", "local: 1", "[a /local]", "[]"},
        {"a", "print a", "[a]", "[]"},
    };
    for (const Case& c : cases) {
        Cell* s = spec(c.spec);
        Cell* b = spec(c.body);
        Cell* collected = function::collect_locals(s, b);
        // The collected block is the topmost stack cell, so a caller can find it there and must
        // drop it when done.
        EXPECT_EQ(collected + 1, stack::top);
        EXPECT_EQ(mold(s), c.new_spec) << c.body;
        EXPECT_EQ(mold(collected), c.collected) << c.body;
    }
    // A non-word after /extern is an error, and the offending value travels as its first argument.
    Cell* s = spec("a /extern x 1");
    Cell* b = spec("y: 1");
    EXPECT_EQ(error_of([&] { function::collect_locals(s, b); }), ErrorId::script_bad_func_extern);
    EXPECT_EQ(integer::get(&runtime::raised.args[0]), 1);
}

TEST_F(Function, CollectLocalsSkipsABodyThatHoldsItself) {
    Cell* s = spec("a");
    Cell* b = spec("x: 1 []");
    Cell* inner = spec("y: 2");
    // inner becomes [y: 2 b], and its cell then replaces the empty block at index 2 of b, closing
    // the loop. The walk must end and still collect x and y once each.
    block::append_copy(inner, b);
    *(cells_of(b) + 2) = *inner;
    function::collect_locals(s, b);
    EXPECT_EQ(mold(s), "[a /local x y]");
}

TEST_F(Function, BuildCopiesTheSpecFromItsHeadAndTheBodyDeeply) {
    Cell* s = spec("ignored a b");
    // w1 is the block's position: 1 puts it past the word "ignored", so the copied spec starts at
    // a.
    s->w1 = 1;
    Cell* b = spec("a [b (c) [d e]]");
    // Retyping [d e] as a path puts a block, a paren and a path in the body, so the deep copy is
    // checked for all three.
    cell::set_type(cells_of(cells_of(b) + 1) + 2, TYPE_PATH);
    const Off ctx = function::build(s, b, 0, 0, 0, 0);
    Cell* f = stack::get_top();
    EXPECT_EQ(f->w1, ctx);
    EXPECT_NE(f->w2, s->w2);
    EXPECT_EQ(mold(function::reflect(f, words::spec)), "[a b]");
    // Edits to the given body, at any depth, leave the function alone.
    Cell* nested = cells_of(b) + 1;
    // One cell is overwritten at each level. A copy that shared a nested buffer would show one of
    // these integers when f is molded.
    cells_of(cells_of(nested) + 1)[0] = test::integer(4);
    cells_of(cells_of(nested) + 2)[0] = test::integer(3);
    cells_of(nested)[0] = test::integer(2);
    cells_of(b)[0] = test::integer(1);
    EXPECT_EQ(mold(b), "[1 [2 (4) 3/e]]");
    EXPECT_EQ(mold(f), "func [a b][a [b (c) d/e]]");
    // The copy's words are bound to the new context; its owner is the function.
    const Cell* body = function::extension(f, 1);
    EXPECT_EQ(body->w1, 0u);
    EXPECT_EQ(cells_of(body)[0].w1, f->w1);
    EXPECT_EQ(cells_of(cells_of(body) + 1)[0].w1, f->w1);
    // The context's owner cell and the function cell carry the same w3, which lets the function be
    // reached from its context.
    EXPECT_EQ(context::owner_of(f->w1)->w3, f->w3);
    // Extension cells: body, cache, entry, op, defining context.
    const uint32_t types[] = {TYPE_BLOCK, TYPE_UNSET, TYPE_UNSET, TYPE_UNSET, TYPE_UNSET};
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(type_of(*function::extension(f, i + 1)), types[i]);
}

TEST_F(Function, BuildOverAGivenContextKeepsBindingsAndRecordsTheCode) {
    Cell* holder = func("x y", "x");  // keeps a context alive for the test
    Cell* s = spec("a");
    Cell* b = spec("a");
    // Passing a context makes build use it as is: the body's words keep their bindings, and the
    // spec's a is not added, so the word count stays at the holder's 2. The 42 goes to extension
    // cell 3 and the defining context to cell 5.
    const Off ctx = function::build(s, b, holder->w1, 42, holder->w1, 0);
    Cell* f = stack::get_top();
    EXPECT_EQ(ctx, holder->w1);
    EXPECT_EQ(f->w1, holder->w1);
    EXPECT_EQ(cells_of(function::extension(f, 1))[0].w1, cells_of(b)[0].w1);  // not rebound
    EXPECT_EQ(integer::get(function::extension(f, 3)), 42);
    EXPECT_EQ(type_of(*function::extension(f, 5)), uint32_t(TYPE_CONTEXT));
    // After a collection, cell 5 and f->w1 must still name the same context, so both references
    // have to be kept alive and in step.
    collector::collect();
    EXPECT_EQ(native::context_of(*function::extension(f, 5)), f->w1);
    EXPECT_EQ(context::word_count(f->w1), 2);
}

TEST_F(Function, ASelfContainingBodyIsRefused) {
    Cell* s = spec("a");
    Cell* b = spec("a []");
    Cell* inner = spec("b");
    block::append_copy(inner, b);
    *(cells_of(b) + 1) = *inner;
    // A deep copy of a cycle has no end, so build raises an error where collect_locals merely
    // skips the repeat.
    EXPECT_EQ(error_of([&] { function::build(s, b, 0, 0, 0, 0); }), ErrorId::internal_no_cycle);
}

TEST_F(Function, MakeTakesASpecBlockAndABodyBlock) {
    Cell* f = make_function(spec("[a] [a + 1]"));
    EXPECT_EQ(mold(f), "func [a][a + 1]");
    EXPECT_EQ(form(f), "?function?");
    const char* bad[] = {"[a]", "[a] 1", "a [a]", ""};
    for (const char* text : bad) {
        Cell* arg = spec(text);
        EXPECT_EQ(error_of([&] { make_function(arg); }), ErrorId::script_bad_func_def) << text;
    }
    // The shape is right here, two blocks, so the error comes from the spec check that make
    // applies.
    Cell* arg = spec("[a a] []");
    EXPECT_EQ(error_of([&] { make_function(arg); }), ErrorId::script_dup_vars);
}

TEST_F(Function, ReflectAndMoldWithoutABody) {
    Cell* s = spec("a /b c");
    // A null body is stored so that it molds and reflects as none.
    function::build(s, nullptr, 0, 0, 0, 0);
    Cell* f = stack::get_top();
    EXPECT_EQ(mold(f), "func [a /b c] none");
    EXPECT_EQ(type_of(*function::reflect(f, words::body)), uint32_t(TYPE_NONE));
    Cell* names = function::reflect(f, words::words);
    EXPECT_EQ(mold(names), "[a b c]");
    // Reflected words include the refinement's name as a plain word, and are bound to the
    // function's context.
    EXPECT_EQ(cells_of(names)[2].w1, f->w1);
    EXPECT_EQ(error_of([&] { function::reflect(f, words::class_); }), ErrorId::internal_not_done);
    Cell* buffer = new_buffer();
    // mold answers what is left of the length limit: "func [a /b c] none" is 18 characters, so 82
    // of 100 remain.
    EXPECT_EQ(function::mold(f, buffer, true, false, false, nullptr, 100, 0), 100 - 18);
}

TEST_F(Function, EqualOnlyToItself) {
    Cell* f = func("a", "a");
    Cell* g = func("a", "a");
    // A second cell holding the same function must compare equal; g, built from identical text,
    // must not.
    Cell* same = stack::push(f);
    EXPECT_EQ(function::compare(f, same, 0), 0);
    EXPECT_EQ(function::compare(f, same, 9), 0);
    EXPECT_NE(function::compare(f, g, 0), 0);
    EXPECT_EQ(function::compare(f, g, 3), -2);
    EXPECT_EQ(function::compare(f, push_int(1), 0), -2);
}

// Counting starts at the given head and /local counts itself, in any case: "/Local b" gives 2, its
// doc string and type block adding nothing. Starting at 2 in "a /local b" is already past /local.
// When no /local is found, strict answers -1 and plain answers 0, so only strict tells that apart
// from an empty count.
TEST_F(Function, CountLocalSlots) {
    struct Case {
        const char* spec;
        uint32_t head;
        int32_t plain, strict;
    } cases[] = {
        {"a /local b c /d e", 0, 4, 4},
        {"a b", 0, 0, -1},
        {"a /local", 0, 1, 1},
        {"a /local b", 2, 0, -1},
        {"a /Local b \"doc\" [integer!]", 0, 2, 2},
    };
    for (const Case& c : cases) {
        Cell* s = spec(c.spec);
        EXPECT_EQ(function::count_local_slots(s->w2, c.head, false), c.plain) << c.spec;
        EXPECT_EQ(function::count_local_slots(s->w2, c.head, true), c.strict) << c.spec;
    }
}

// An absent refinement takes false for itself and none for each of its arguments, here 1 + 2
// cells.
TEST_F(Function, PushAbsentRefinement) {
    Cell* base = stack::top;
    function::push_absent_refinement(3);
    ASSERT_EQ(stack::top, base + 3);
    EXPECT_EQ(base[0].header, uint32_t(TYPE_LOGIC));
    EXPECT_FALSE(logic::get(base));
    EXPECT_EQ(type_of(base[1]), uint32_t(TYPE_NONE));
    EXPECT_EQ(type_of(base[2]), uint32_t(TYPE_NONE));
}

// Surplus arguments are dropped: 3 given to "a b" leaves "1 2". /local is filled like an unused
// refinement, false and then none per word. Doc strings, type blocks, the leading attribute block
// and return: take no slot.
TEST_F(Function, CompleteFrameFillsEverySlotAfterTheGivenArguments) {
    struct Case {
        const char* spec;
        int32_t given;
        const char* frame;
    } cases[] = {
        {"a b", 2, "1 2"},
        {"a b", 1, "1 none"},
        {"a b", 3, "1 2"},
        {"", 2, ""},
        {"word old new /r x", 3, "1 2 3 false none"},
        {"a /r x /local y", 1, "1 false none false none"},
        {"[catch] a [integer!] \"doc\" 'b /r :x return: [integer!] /local y", 0,
         "none none false none false none"},
    };
    for (const Case& c : cases) {
        Cell* f = func(c.spec, "");
        Cell* saved = stack::arguments;
        // The frame must begin just above the function cell, so arguments is moved there before
        // the values are pushed.
        stack::arguments = stack::top;
        for (int32_t i = 1; i <= c.given; i++) push_int(i);
        function::complete_frame(f);
        std::string frame;
        for (Cell* v = stack::arguments; v < stack::top; v++) frame += (frame.empty() ? "" : " ") + mold(v);
        EXPECT_EQ(frame, c.frame) << c.spec << " given " << c.given;
        stack::arguments = saved;
        // Cutting back to f drops the frame and the function, so the next case starts from the
        // same stack height.
        stack::top = f;
    }
}

TEST_F(Function, RoutineBuildCountsWordsAndKeepsItsEntry) {
    const int32_t index = routine::register_("test/nop", [] {});
    EXPECT_EQ(routine::find("test/nop"), index);
    // 0 means not found, so index 0 has no entry and registered routines use other indexes.
    EXPECT_EQ(routine::find("test/absent"), 0);
    EXPECT_EQ(routine::entry(0), nullptr);
    Cell* s = spec("a [integer!] b [logic!] \"doc\" /c d return: [integer!]");
    Cell* r = routine::build(s, nullptr, index, TYPE_INTEGER, true);
    EXPECT_EQ(type_of(*r), uint32_t(TYPE_ROUTINE));
    // 3 matches the plain words a, b and d; type blocks and the doc string add nothing.
    EXPECT_EQ(routine::arg_count(r), 3u);
    EXPECT_TRUE(r->header & routine::FLAG_CELLS);
    EXPECT_EQ(r->w2, s->w2);  // not copied
    EXPECT_EQ(integer::get(function::extension(r, 3)), index);
    // For a routine, cell 5 holds the return type, where a function keeps its defining context.
    // Code reading that cell has to check the callable's type first.
    EXPECT_EQ(integer::get(function::extension(r, 5)), int32_t(TYPE_INTEGER));
    EXPECT_EQ(type_of(*context::owner_of(r->w1)), uint32_t(TYPE_UNSET));
    EXPECT_EQ(mold(r), "routine [a [integer!] b [logic!] \"doc\" /c d return: [integer!]] none");
    EXPECT_EQ(form(r), "?routine?");
    EXPECT_EQ(datatype::actions[TYPE_ROUTINE].make, nullptr);
    EXPECT_EQ(datatype::actions[TYPE_ROUTINE].reflect, function::reflect);

    Cell* b = spec("x");
    Cell* with_body = routine::build(spec("a"), b, index, -1, false);
    EXPECT_EQ(mold(with_body), "routine [a][x]");
    // Different routines are ordered by w3, which depends on allocation, so the expected sign is
    // worked out from the cells.
    EXPECT_EQ(routine::compare(r, with_body, 0), r->w3 < with_body->w3 ? -1 : 1);

    // The count never spills into the flags above it.
    std::string many;
    // 40 words exceed the count's maximum, which stays at 31 instead of wrapping to 40 - 32 = 8.
    for (int i = 0; i < 40; i++) many += "w" + std::to_string(i) + " ";
    Cell* wide = routine::build(spec(many.c_str()), nullptr, index, -1, false);
    EXPECT_EQ(routine::arg_count(wide), 31u);
    EXPECT_EQ(wide->header & ~routine::ARG_COUNT_MASK, uint32_t(TYPE_ROUTINE));
}

}  // namespace
