// Source text to values: every literal form the scanner loads, and the syntax errors it raises
// (category syntax: id, then the line, the datatype or missing character, and the text).
#include <gtest/gtest.h>

#include <string>

#include "lexer_fixture.hpp"
#include "scanner/scan_number.hpp"

using namespace zem;
using namespace zem::test;

namespace {

using Scanner = Lexing;

TEST_F(Scanner, LoadsTextOrRaisesTheSyntaxError) {
    using namespace std::string_literals;
    struct Case {
        std::string text, want;
    } cases[] = {
        // Words of every kind; Unicode spaces around words are skipped.
        {"a b: 'c :d /e", "a b: 'c :d /e"},
        {"+ - / // < <= <> >= % |", "+ - / // < <= <> >= % |"},
        {"Zem [title: \"x\"] 1", "Zem [title: \"x\"] 1"},
        {"\xC2\xA0" "a\xE2\x80\x80" "b\xC2\xA0", "a b"},
        {"\xC2\xA0", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"'a:", "!invalid (line 1) | lit-word! | 'a:"},
        {":a:", "!invalid (line 1) | word! | :a:"},
        {"a\x80", "!invalid (line 1) | word! | a\xC2\x80"},
        {"/a /1", "/a /1"},
        // Integers: overflow and more than ten digits read as floats, -2147483648 excepted.
        {"2147483647 -2147483648 +5 -0 1'000", "2147483647 -2147483648 5 0 1000"},
        {"2147483648 -2147483649 12345678901", "2147483648.0 -2147483649.0 12345678901.0"},
        {"1''000", "!invalid (line 1) | integer! | 1''000"},
        {"FFh 0FFh FFFFFFFFh ffh", "255 255 -1 ffh"},
        {"Fh", "!invalid (line 1) | word! | Fh"},
        {"1h", "!invalid (line 1) | integer! | 1h"},
        {"123456789h", "!invalid (line 1) | integer! | 123456789h"},
        // Floats and the special floats.
        {"1.5 .5 1. 1e3 2.5E-3 1'000.5 -0.0", "1.5 0.5 1.0 1000.0 0.0025 1000.5 -0.0"},
        {"1.#INF -1.#inf 1.#NaN", "1.#INF -1.#INF 1.#NaN"},
        {"1e", "!invalid (line 1) | float! | 1e"},
        {"1.#INX", "!invalid (line 1) | float! | 1.#INX"},
        // Strings: both delimiters, escapes, nesting, raw strings, lines.
        {"\"ab\" {a{b}c} {a^}b}", "\"ab\" \"a{b}c\" \"a}b\""},
        {"\"a^/b^(41)^(line)^^^(tab)^-^\"\"", "{a^/bA^/^^^-^-\"}"},
        {"{ab\ncd}", "\"ab^/cd\""},
        {"\"ab\ncd\"", "!invalid (line 1) | string! | \"ab"},
        {"\"abc", "!invalid (line 1) | string! | \"abc"},
        {"{abc", "!invalid (line 1) | string! | {abc"},
        {"{a{b}", "!invalid (line 1) | string! | {a{b}"},
        {"\"a\x80\"", "!invalid (line 1) | string! | \"a\xC2\x80\""},
        {"\"^(110000)\"", "!invalid (line 1) | string! | \"^(110000)\""},
        {"%{a^/b}% %%{a}% b}%%", "\"a^^/b\" \"a}% b\""},
        {"%%{x}%", "!invalid (line 1) | string! | %%{x}%"},
        {"%{x}%%", "!invalid (line 1) | string! | %{x}%%"},
        // Characters.
        {"#\"A\" #\"^(41)\" #\"^(line)\" #\"^\"\" #\"^(1F600)\"",
         "#\"A\" #\"A\" #\"^/\" #\"^\"\" #\"\xF0\x9F\x98\x80\""},
        {"#\"ab\"", "!invalid (line 1) | char! | #\"ab\""},
        {"#\"\"", "!invalid (line 1) | char! | #\"\""},
        // Binaries in bases 16, 2 and 64, with whitespace and comments.
        {"#{0a 0B ; c\n ff} 2#{0100 0001} 64#{SGVsbG8=} 64#{QQ==}",
         "#{0A0BFF} #{41} #{48656C6C6F} #{41}"},
        {"16#{ABC}", "!invalid (line 1) | binary! | 16#{ABC}"},
        {"8#{00}", "!invalid (line 1) | binary! | 8#{00}"},
        {"64#{S=GV}", "!invalid (line 1) | binary! | 64#{S=GV}"},
        // Constructs: the construct words exactly, datatypes by name with or without the !.
        {"#(true) #(FALSE) #(none) #(integer!) #(Integer)", "true false none integer! integer!"},
        {"#(int)", "!malconstruct (line 1) | #(int)"},
        {"#(foo)", "!malconstruct (line 1) | #(foo)"},
        // Blocks, parens, line breaks and comments.
        {"[1 [2] (3)]", "[1 [2] (3)]"},
        {"a\n[\nb] ; note\nc", "a\n[\n    b\n]\nc"},
        {"[1 2", "!missing (line 1) | #\"]\" | [1 2"},
        {"[1 2)", "!missing (line 1) | #\"]\" | [1 2)"},
        {"(1 2]", "!missing (line 1) | #\")\" | (1 2]"},
        {")", "!missing (line 1) | #\"(\" | )"},
        {"a\nb\n\"x", "!invalid (line 3) | string! | \"x"},
        {"1\0 2"s, "1"},
        // Paths.
        {"a/b a/b: 'a/b :a/b a/1/(b c)/\"d\" [x/y]", "a/b a/b: 'a/b :a/b a/1/(b c)/\"d\" [x/y]"},
        {"a/", "!invalid (line 1) | path! | a/"},
        {"a/:", "!invalid (line 1) | path! | a/:"},
        {"a/b:/c", "!invalid (line 1) | path! | a/b:/c"},
        {"a/b\\c", "!invalid (line 1) | path! | a/b\\c"},
        {"'a/b:", "!missing (line 1) | #\"^@\" | 'a/b:"},
        // Refused bytes and commas.
        {"}", "!bad-char (line 1) | }"},
        {"a \xFF", "!bad-char (line 1) | \xC3\xBF"},
        {"1 , 2", "!invalid (line 1) | point2D! | , 2"},
        {"a, b", "!invalid (line 1) | word! | a, b"},
        {"(\"x\", y)", "!invalid (line 1) | point2D! | (\"x\", y)"},
        // Percents, money, pairs, points and tuples.
        {"10% $1 1x2 (1, 2) (1, 2, 3) 1.2.3", "10% $1.00 1x2 (1, 2) (1, 2, 3) 1.2.3"},
        {"$1.234567", "!invalid (line 1) | money! | $1.234567"},
        {"1x2.5", "!invalid (line 1) | pair! | 1x2.5"},
        {"1.2..3", "!invalid (line 1) | tuple! | 1.2..3"},
        // The string-like literals: percent escapes decoded in files and URLs, carets only in
        // quoted file names.
        {"#foo", "#foo"},
        {"%file", "%file"},
        {"%a%20b", "%\"a b\""},
        {"%\"a^(22)^^b\"", "%\"a^(22)^^b\""},
        {"%\"ab", "!invalid (line 1) | file! | %\"ab"},
        {"http://x.org/a%20b", "http://x.org/a%20b"},
        {"'a:b", "!invalid (line 1) | lit-word! | 'a:b"},
        {"a@b", "a@b"},
        {"@ref", "@ref"},
        {"<tag>", "<tag>"},
        {"<a^b>", "<a^b>"},
        // Date and time literals whose fields do not check out.
        {"1-Ju-2000", "!invalid (line 1) | date! | 1-Ju-2000"},
        {"1:30:", "!invalid (line 1) | time! | 1:30:"},
        // Maps: an even count of values, and keys of the kinds a map takes.
        {"#[a 1 \"b\" 2]", "#[\n    a: 1\n    \"b\" 2\n]"},
        {"#[a 1 b]", "!invalid (line 1) | map! | #[a 1 b]"},
        {"#[[1] 2]", "!invalid (line 1) | map! | #[[1] 2]"},
    };
    for (const Case& c : cases) EXPECT_EQ(loaded(c.text), c.want) << c.text;
}

// Escapes decide the unit: a hexadecimal escape of more than 4 digits needs 4-byte characters.
TEST_F(Scanner, EscapesChooseTheStringUnit) {
    struct Case {
        const char* text;
        uint32_t unit;
    } cases[] = {{"\"^(1F600)\"", 4}, {"\"^(e9)\"", 1}, {"\"^(0041)\"", 2}, {"\"\xC3\xA9\"", 2}};
    for (const Case& c : cases) {
        Cell* target = stack::push(&none_value);
        const std::string text = c.text;
        lexer::Modes one;
        one.one = true;
        lexer::transcode(target, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), one);
        EXPECT_EQ(string::unit_of_value(target), c.unit) << c.text;
        stack::top = target;
    }
}

// The sign shortcut for -2147483648 must not ignore what follows it.
TEST_F(Scanner, IntegerTextsCheckEveryCharacter) {
    struct Case {
        const char* text;
        bool failed;
    } cases[] = {{"-2147483648", false}, {"-2147483648abc", true}, {"-21474836489", true}};
    for (const Case& c : cases) {
        bool failed = false;
        const int32_t v = scan_number::integer(c.text, int32_t(std::strlen(c.text)), 1, failed);
        EXPECT_EQ(failed, c.failed) << c.text;
        if (!c.failed) {
            EXPECT_EQ(v, INT32_MIN);
        }
    }
}

}  // namespace
