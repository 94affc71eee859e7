/*
 * Checks how error values are built, reported, compared and raised. An error comes from
 * error::make on a value a program supplies, from error::create with an ErrorId and up to three
 * arguments, or from fire, which throws one that caught hands back. Results are then read as text:
 * single fields through field_text, whole reports through form_of, first lines through headline.
 * The tests share the data stack and runtime state such as the catalog, system/state and the trace
 * hook, so the order of pushes, writes and resets of stack::top matters.
 */
#include "datatypes/error.hpp"

#include <gtest/gtest.h>

#include "datatypes/none.hpp"
#include "object_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class ErrorTest : public Objects {
protected:
    // The pushed datatype cell stands for error! as the prototype of MAKE. A refused spec raises
    // out of here, so callers that expect refusals wrap the call in caught.
    static Cell* make_error(Cell* spec) {
        return error::make(datatype::push(TYPE_ERROR), spec, TYPE_ERROR);
    }
    // Molds a pushed copy of the field, then sets the top back to that copy, which drops it and
    // whatever was pushed above it. Loops can therefore read many fields without growing the
    // stack.
    static std::string field_text(Cell* e, int32_t n) {
        Cell* f = stack::push(error::field(e, n));
        std::string s = mold_of(f);
        stack::top = f;
        return s;
    }
    // system/state/<name>
    static Cell* state(const char* name) {
        // The result is the field's own cell, not a copy, so a test can assign through it to
        // change a setting such as stack-trace.
        Cell* system = word::get(global("system"));
        return field_of(field_of(system, "state"), name);
    }
};

TEST_F(ErrorTest, MakeFromCodes) {
    // The hundreds of a code select the category and the rest the entry: 302 is entry 2 of script,
    // 400 entry 0 of math. 394, 600 and 700 lie between valid codes yet are refused, so a check
    // against 0 and 999 alone would not do.
    struct Case {
        int32_t code;
        const char* type;  // null: out of range
        const char* id;
    } cases[] = {
        {302, "script", "not-defined"}, {0, "throw", "break"},       {400, "math", "zero-divide"},
        {913, "internal", "deprecated"}, {800, "user", "message"},   {1000, nullptr, nullptr},
        {-1, nullptr, nullptr},          {394, nullptr, nullptr},    {600, nullptr, nullptr},
        {700, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Cell* spec = integer::push(c.code);
        // A slot pushed before the call receives the new error. When make raises, the assignment
        // is skipped and the slot stays none.
        Cell* e = stack::push(&none_value);
        Cell* raised = caught([&] { *e = *make_error(spec); });
        if (!c.type) {
            EXPECT_EQ(headline(raised), "*** Script Error: value out of range: " +
                                            std::to_string(c.code));
            continue;
        }
        // caught gives none when nothing was raised, so this stops the test before it reads fields
        // from a slot that was not filled.
        ASSERT_EQ(type_of(*raised), TYPE_NONE) << c.code;
        EXPECT_EQ(type_of(*e), TYPE_ERROR);
        EXPECT_EQ(int32_t(e->w2), error::CLASS_ID);
        EXPECT_EQ(field_text(e, error::FIELD_CODE), std::to_string(c.code));
        EXPECT_EQ(field_text(e, error::FIELD_TYPE), c.type);
        EXPECT_EQ(field_text(e, error::FIELD_ID), c.id);
    }
}

TEST_F(ErrorTest, MakeFromBlocksStringsAndOtherValues) {
    // A block gives type and id either by position, where case is ignored and extra values are
    // accepted, or by set-words. The word code is refused as an id just like an unknown word, and
    // a block with no usable type or id word reports the value none.
    struct Case {
        const char* spec;
        const char* result;  // the code, or the report's first line
    } cases[] = {
        {"[math zero-divide]", "400"},
        {"[Script NO-VALUE extra values]", "300"},
        {"[type: 'math id: 'overflow arg1: 5]", "401"},
        {"[math]", "*** Script Error: invalid id field in spec block"},
        {"[nothing here]", "*** Script Error: invalid type field in spec block"},
        {"[math nothing]", "*** Script Error: invalid id field in spec block"},
        {"[math code]", "*** Script Error: invalid id field in spec block"},
        {"[math 5]", "*** Script Error: invalid argument: 5"},
        {"[type: 'math]", "*** Script Error: invalid id field in spec block"},
        {"[]", "*** Internal Error: invalid error object field value: none"},
        {"[5]", "*** Internal Error: invalid error object field value: none"},
        {"7", "*** Script Error: value out of range: 7"},
        {"#true", "*** Script Error: cannot MAKE error! from: true"},
    };
    for (const Case& c : cases) {
        Cell* spec = value(c.spec);
        Cell* e = stack::push(&none_value);
        Cell* raised = caught([&] { *e = *make_error(spec); });
        // Whether make raised decides how result is read: as the code of the new error, or as the
        // first line of the raised one.
        if (type_of(*raised) == TYPE_NONE)
            EXPECT_EQ(field_text(e, error::FIELD_CODE), c.result) << c.spec;
        else
            EXPECT_EQ(headline(raised), c.result) << c.spec;
    }
    Cell* e = make_error(value("[type: 'math id: 'overflow arg1: 5]"));
    EXPECT_EQ(field_text(e, error::FIELD_ARG1), "5");

    Cell* text = make_error(value("\"disk is full\""));
    EXPECT_EQ(field_text(text, error::FIELD_CODE), "800");
    EXPECT_EQ(field_text(text, error::FIELD_ID), "message");
    EXPECT_EQ(form_of(text), "*** User Error: disk is full\n*** Where: ???\n*** Near : none");
}

// Every id of the generated enum names the catalog entry of the same code.
TEST_F(ErrorTest, CatalogMatchesTheIds) {
    // Setting the top back to e at the end of the body releases the error, so the stack does not
    // grow with the length of the catalog.
    for (const ErrorIdName& n : error_id_names) {
        Cell* e = error::create(n.id, nullptr, nullptr, nullptr);
        EXPECT_EQ(field_text(e, error::FIELD_CODE), std::to_string(int32_t(n.id)));
        EXPECT_EQ(field_text(e, error::FIELD_TYPE), n.category);
        EXPECT_EQ(field_text(e, error::FIELD_ID), n.name);
        stack::top = e;
    }
}

TEST_F(ErrorTest, ReportLayout) {
    Cell* arg = global("foo");
    Cell* e = error::create(ErrorId::script_no_value, arg, nullptr, nullptr);
    *error::field(e, error::FIELD_WHERE) = *global("probe");
    *error::field(e, error::FIELD_NEAR) =
        *value("[alpha beta gamma delta epsilon zeta eta theta iota kappa]");
    *error::field(e, error::FIELD_STACK) = *value("[f g]");
    *error::field(e, error::FIELD_FILES) = *value("[\"a.zem\" \"b.zem\"]");
    // Near shows the first eight of the ten words, leaving out iota and kappa. The blocks lose
    // their brackets, but the file names keep their quotes.
    EXPECT_EQ(form_of(e),
              "*** Script Error: foo has no value\n"
              "*** Where: probe\n"
              "*** Near : alpha beta gamma delta epsilon zeta eta theta\n"
              "*** Stack: f g\n"
              "*** Files: \"a.zem\" \"b.zem\"");

    // No Stack line at stack-trace 0, no Files line without a files block; a where string is
    // written as it is; a near block at its tail writes nothing.
    *state("stack-trace") = Cell{TYPE_INTEGER, 0, 0, 0};
    *error::field(e, error::FIELD_FILES) = none_value;
    Cell* where = string::from_text("here", 4, string::ENCODING_UTF8);
    *error::field(e, error::FIELD_WHERE) = *where;
    Cell* near = value("[x]");
    // w1 is the block's index; in a block of one value, index 1 is the tail.
    near->w1 = 1;
    *error::field(e, error::FIELD_NEAR) = *near;
    EXPECT_EQ(form_of(e), "*** Script Error: foo has no value\n*** Where: here\n*** Near : ");
}

TEST_F(ErrorTest, ArgumentsAreFormedForSyntaxErrorsAndMoldedOtherwise) {
    Cell* text = string::from_text("abc", 3, string::ENCODING_UTF8);
    Cell* blk = value("[1 \"s\"]");
    Cell* type = datatype::push(TYPE_ERROR);
    Cell* seven = integer::push(7);
    // The same text cell reads abc in the syntax error and "abc" in a script error, and the block
    // loses its brackets only when formed. A null argument that the message uses shows as none,
    // and a note's headline has no "Error" after its category.
    struct Case {
        ErrorId id;
        Cell *a1, *a2, *a3;
        const char* headline;
    } cases[] = {
        {ErrorId::syntax_invalid, text, blk, text, "*** Syntax Error: abc invalid 1 s at abc"},
        {ErrorId::script_invalid_arg, text, nullptr, nullptr,
         "*** Script Error: invalid argument: \"abc\""},
        {ErrorId::script_invalid_arg, blk, nullptr, nullptr,
         "*** Script Error: invalid argument: [1 \"s\"]"},
        {ErrorId::script_bad_make_arg, type, seven, nullptr,
         "*** Script Error: cannot MAKE error! from: 7"},
        {ErrorId::throw_throw, nullptr, nullptr, nullptr,
         "*** Throw Error: no catch for throw: none"},
        {ErrorId::internal_deprecated, text, blk, nullptr,
         "*** Internal Error: \"abc\" is DEPRECATED, please use [1 \"s\"] instead"},
        {ErrorId::note_no_load, seven, nullptr, nullptr, "*** note: cannot load:  7"},
    };
    for (const Case& c : cases) {
        Cell* e = error::create(c.id, c.a1, c.a2, c.a3);
        EXPECT_EQ(headline(e), c.headline);
    }
}

// A malformed error reports internal invalid-error, and forming it changes none of its fields.
TEST_F(ErrorTest, MalformedErrorsFormFromACopy) {
    struct Case {
        int32_t field;
        const char* word;
        const char* headline;
    } cases[] = {
        {error::FIELD_TYPE, "bogus", "*** Internal Error: invalid error object field value: bogus"},
        {error::FIELD_ID, "bogus", "*** Internal Error: invalid error object field value: bogus"},
        {error::FIELD_ID, "code", "*** Internal Error: invalid error object field value: code"},
    };
    for (const Case& c : cases) {
        Cell* arg = integer::push(42);
        Cell* e = error::create(ErrorId::script_invalid_arg, arg, nullptr, nullptr);
        *error::field(e, c.field) = *global(c.word);
        // The report puts the bad word where an argument goes. Comparing the mold before and after
        // shows that this did not overwrite arg1, which must still be 42.
        const std::string before = mold_of(e);
        EXPECT_EQ(headline(e), c.headline);
        EXPECT_EQ(mold_of(e), before);
        EXPECT_EQ(field_text(e, error::FIELD_ARG1), "42");
    }
    // The user message is the value of arg1: a string is written, anything else nothing.
    Cell* e = error::create(ErrorId::user_message, integer::push(3), nullptr, nullptr);
    EXPECT_EQ(headline(e), "*** User Error: ");
}

TEST_F(ErrorTest, MoldPathsAndCompare) {
    Cell* e = error::create(ErrorId::math_zero_divide, nullptr, nullptr, nullptr);
    EXPECT_EQ(mold_of(e, true),
              "make error! [code: 400 type: 'math id: 'zero-divide "
              "arg1: none arg2: none arg3: none "
              "near: none where: none stack: none files: none]");
    // The 30 characters end two spaces into the line after code, enough to show the indented
    // layout without listing all the fields.
    EXPECT_EQ(mold_of(e).substr(0, 30), "make error! [\n    code: 400\n  ");

    Cell* path = value("e/stack");
    // A null value makes eval_path read and a given one makes it write. The stack field is refused
    // both ways, with the same set-path message.
    for (Cell* v : {static_cast<Cell*>(nullptr), integer::push(1)}) {
        Cell* element = global("stack");
        EXPECT_EQ(headline(caught([&] { eval_path(e, element, v, path); })),
                  "*** Script Error: unsupported type in e/stack set-path");
    }
    // The element selects the field; the path still says e/stack, yet code is read.
    Cell* code = eval_path(e, global("code"), nullptr, path);
    EXPECT_EQ(integer::get(code), 400);

    Cell* same = error::create(ErrorId::math_zero_divide, nullptr, nullptr, nullptr);
    Cell* other = error::create(ErrorId::math_overflow, nullptr, nullptr, nullptr);
    // same is a separate error with equal fields, so the 0 comes from contents, not identity. An
    // object that is not an error gives -2 instead of an ordinary unequal result.
    EXPECT_EQ(error::compare(e, same, 0), 0);
    EXPECT_EQ(error::compare(e, same, 9), -1);
    EXPECT_NE(error::compare(e, other, 0), 0);
    Cell* plain = make_object("[a: 1]");
    EXPECT_EQ(error::compare(e, plain, 0), -2);
    EXPECT_EQ(type_of(*same), TYPE_ERROR);
}

// A program may replace parts of the catalog: errors it no longer describes are still raised as
// whole errors and reported, never read through the missing entry.
TEST_F(ErrorTest, ACatalogMissingACategoryStillRaisesAndReports) {
    // Made while the script category still exists, so this error is whole and loses its catalog
    // entry only afterwards.
    Cell* made = error::create(ErrorId::script_invalid_arg, nullptr, nullptr, nullptr);
    *field_of(error::catalog, "script") = none_value;
    // create gives null when the category is gone; fire below must still raise a complete error,
    // with code 309 and the type and id words filled in.
    EXPECT_EQ(error::create(ErrorId::script_invalid_arg, nullptr, nullptr, nullptr), nullptr);
    Cell* arg = integer::push(7);
    Cell* e = caught([&] { fire(ErrorId::script_invalid_arg, arg); });
    EXPECT_EQ(runtime::fired, ErrorId::script_invalid_arg);
    ASSERT_EQ(type_of(*e), TYPE_ERROR);
    EXPECT_EQ(field_text(e, error::FIELD_CODE), "309");
    EXPECT_EQ(field_text(e, error::FIELD_TYPE), "script");
    EXPECT_EQ(field_text(e, error::FIELD_ID), "invalid-arg");
    EXPECT_EQ(field_text(e, error::FIELD_ARG1), "7");
    EXPECT_EQ(headline(made), "*** Internal Error: invalid error object field value: script");
    EXPECT_EQ(headline(e), "*** Internal Error: invalid error object field value: script");
}

// fire makes the catalog's error, fills where and stack as it throws, and the call list is the
// one of the throw, whatever calls and collections come after; get-call-argument reads the
// running function's spec.
TEST_F(ErrorTest, FiredErrorsCarryWhereAndTheirCalls) {
    Cell* f = global("worker");
    word::set(f, func("[a 'b /c d \"doc\" :e]", "[]"));
    Cell* arg = integer::push(5);
    std::vector<std::string> arguments;
    Cell* e = caught([&] {
        stack::push_function_frame(f, 0);
        // The spec has five arguments, so index 5 is one past the end and gives <anon>. The doc
        // string is not counted, the refinement is, and 'b and :e come back as plain names. The
        // loop has to run before fire, while worker's frame is still the running one.
        for (int32_t n = 0; n < 6; n++) {
            const Cell w = error::get_call_argument(n);
            arguments.push_back(symbol::utf8(int32_t(w.w2)));
        }
        fire(ErrorId::script_invalid_arg, arg);
    });
    const std::vector<std::string> expected{"a", "b", "c", "d", "e", "<anon>"};
    EXPECT_EQ(arguments, expected);
    EXPECT_EQ(runtime::fired, ErrorId::script_invalid_arg);
    EXPECT_EQ(symbol::utf8(error::get_type(e)), "script");
    EXPECT_EQ(symbol::utf8(error::get_id(e)), "invalid-arg");
    EXPECT_EQ(field_text(e, error::FIELD_WHERE), "worker");
    // The call list is still an integer here; capture_stack below turns it into a block of names.
    EXPECT_EQ(type_of(*error::field(e, error::FIELD_STACK)), TYPE_INTEGER);
    // Later calls reuse the records of the throw, and the collector runs.
    Cell* later = global("later");
    // The frames pushed next move the argument base and the top, so both are put back by hand
    // before the collector runs.
    Cell* level = stack::arguments;
    for (int i = 0; i < 3; i++) stack::push_native_frame(later);
    for (int i = 0; i < 3; i++) stack::pop_frame_drop();
    stack::top = later + 1;
    stack::arguments = level;
    collector::collect();
    EXPECT_EQ(form_of(e),
              "*** Script Error: invalid argument: 5\n*** Where: worker\n*** Near : none\n"
              "*** Stack: worker ");

    Cell* name = string::from_text("a.zem", 5, string::ENCODING_UTF8);
    // The pushed cell refers to the same block as system/state/source-files, so the append shows
    // up there too.
    Cell* files = stack::push(state("source-files"));
    block::append_copy(files, name);
    error::capture_stack(e);
    EXPECT_EQ(field_text(e, error::FIELD_STACK), "[worker]");
    EXPECT_EQ(field_text(e, error::FIELD_FILES), "[\"a.zem\"]");
    // Differing w2 means the error holds its own copy of the list, so later additions to
    // source-files do not reach it.
    EXPECT_NE(error::field(e, error::FIELD_FILES)->w2, state("source-files")->w2);
    error::capture_stack(e);  // a captured list stays
    EXPECT_EQ(field_text(e, error::FIELD_STACK), "[worker]");
}

// Raising needs room on the data stack. An error raised with the stack nearly full becomes the
// stack-overflow error, made in the cells kept past the end; when even those run out (a tracer
// runs Zem code as the error is raised), the stack-overflow error made at start-up goes, with
// the fields a program changed put back. What reaches the program is always a whole error.
TEST_F(ErrorTest, AnErrorWithoutRoomIsAWholeStackOverflowError) {
    Cell* arg = integer::push(5);
    struct Case {
        const char* name;
        void (*tracer)(Cell*);
        bool spare;
    } cases[] = {
        {"script error at the end", nullptr, false},
        {"reserve exhausted", [](Cell*) { for (;;) none::push(); }, true},
        {"reserve exhausted again", [](Cell*) { for (;;) none::push(); }, true},
    };
    // Pushed below the part of the stack that the loop fills, so it outlives the reset at the end
    // of each round and carries the start-up error from one row to the next.
    Cell* spare_seen = stack::push(&none_value);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::trace_error = c.tracer;
        // The loop leaves three free cells, too few for fire to build the script error it was
        // asked for.
        Cell* e = caught([&] {
            while (stack::end - stack::top > 3) none::push();
            fire(ErrorId::script_invalid_arg, arg);
        });
        // Cleared before anything else runs: the tracer pushes without end, so a later raise would
        // exhaust the stack again.
        runtime::trace_error = nullptr;
        ASSERT_EQ(type_of(*e), TYPE_ERROR);
        ASSERT_NE(e->w1, 0u);
        EXPECT_EQ(runtime::fired, ErrorId::internal_stack_overflow);
        EXPECT_EQ(headline(e), "*** Internal Error: stack overflow");
        EXPECT_EQ(field_text(e, error::FIELD_ARG1), "none");
        // The row order matters. The second row finds spare_seen still none and expects no match;
        // the third finds the error saved by the second and expects the same object. The second
        // row also sets arg1 to 5, so the third row's check for none shows that the field was put
        // back.
        EXPECT_EQ(e->w1 == spare_seen->w1, c.spare && type_of(*spare_seen) == TYPE_ERROR);
        if (c.spare) {
            *spare_seen = *e;
            *error::field(e, error::FIELD_ARG1) = *arg;  // the program changes what it caught
        }
        stack::top = spare_seen + 1;
    }
}

}  // namespace
