/*
 * Pins down how strings are written back as source text: the choice between quotes and braces, the
 * caret escapes, and the count of characters left in a budget. The tests mold into a fresh buffer
 * and compare its text. Results that depend on a limit call mold or form directly, because the
 * helper passes no limit and the largest budget.
 */
#include "datatypes/string_mold.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "string_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class StringMold : public StringValues {
protected:
    static std::string molded(const std::string& text, bool all = false) {
        Cell* s = str(text);
        Cell* buffer = new_buffer();
        string::mold(s, buffer, false, all, false, nullptr, INT_MAX, 0);
        return text_of(buffer);
    }
};

// Quotes are the default. A quote in the text, a third line break or a fiftieth character switches
// to braces, as the pairs of rows on both sides of those limits show.
TEST_F(StringMold, ChoosesQuotesOrBraces) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"ab", "\"ab\""},
        {"a\"b", "{a\"b}"},
        {"a\nb\nc", "\"a^/b^/c\""},
        {"a\nb\nc\nd", "{a^/b^/c^/d}"},
        {std::string(49, 'x'), "\"" + std::string(49, 'x') + "\""},
        {std::string(50, 'x'), "{" + std::string(50, 'x') + "}"},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(molded(c.text), c.want) << c.text;
}

// The leading quote in most texts is there to force braces. In "{a}}{ after that quote, the first
// pair balances and stays bare, while the extra closing brace and the last opening one get carets.
TEST_F(StringMold, KeepsBalancedBracesAndEscapesTheRest) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"\"{b}", "{\"{b}}"},
        {"\"{a", "{\"^{a}"},
        {"\"a}", "{\"a^}}"},
        {"\"{ {}", "{\"^{ ^{^}}"},        // after an unclosed brace even a closed one is escaped
        {"\"{a}}{", "{\"{a}^}^{}"},
        {"\"^\t", "{\"^^^-}"},
        {"{x}", "\"{x}\""},               // no escaping in quotes
    };
    for (const Case& c : cases) EXPECT_EQ(molded(c.text), c.want) << c.text;
}

TEST_F(StringMold, CaretEscapes) {
    struct Case {
        std::string text;
        // When set, characters above ASCII are written as hex too, so é becomes ^(E9). Without it
        // é stays as it is, but the control character 0x85 is still escaped.
        bool all;
        std::string want;
    } cases[] = {
        {"a^b", false, "\"a^^b\""},
        {"\x1E", false, "\"^(1E)\""},
        {"\xC2\x85", false, "\"^(85)\""},
        {"\x7F", false, "\"^~\""},
        {"\t", false, "\"^-\""},
        {std::string("\0", 1), false, "\"^@\""},
        {"\x1B", false, "\"^[\""},
        {"\xC3\xA9\xE2\x82\xAC", false, "\"\xC3\xA9\xE2\x82\xAC\""},
        {"\xC3\xA9\xE2\x82\xAC", true, "\"^(E9)^(20AC)\""},
    };
    for (const Case& c : cases) EXPECT_EQ(molded(c.text, c.all), c.want) << c.text;

    // char! molds through the same escapes.
    Cell* c = ch(0x1E);
    Cell* buffer = new_buffer();
    datatype::actions[TYPE_CHAR].mold(c, buffer, false, false, false, nullptr, INT_MAX, 0);
    EXPECT_EQ(text_of(buffer), "#\"^(1E)\"");
}

TEST_F(StringMold, PartBudgets) {
    Cell* s = str("abcdef");
    Cell* limit = integer_value(3);
    Cell* buffer = new_buffer();
    // The result is the budget less what was written, delimiters included: 3 - 5 = -2.
    EXPECT_EQ(string::mold(s, buffer, false, false, false, limit, 3, 0), -2);
    EXPECT_EQ(text_of(buffer), "\"abc\"");

    // The range under /part decides the quotes, the whole length the braces.
    Cell* quoted = str("ab\"" + std::string(60, 'x'));
    buffer = new_buffer();
    string::mold(quoted, buffer, false, false, false, limit, 2, 0);
    EXPECT_EQ(text_of(buffer), "{ab}");

    buffer = new_buffer();
    Cell* two = integer_value(2);
    // The charge is the length from the position, not the part written: 10 - 6 = 4, although two
    // characters reach the buffer.
    EXPECT_EQ(string::form(s, buffer, two, 10), 4);
    EXPECT_EQ(text_of(buffer), "ab");
    buffer = new_buffer();
    EXPECT_EQ(string::form(str_at("abcdef", 2), buffer, nullptr, INT_MAX), INT_MAX - 4);
    EXPECT_EQ(text_of(buffer), "cdef");
}

}  // namespace
