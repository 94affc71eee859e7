// Date and time texts through the scanner: valid texts and seeded mutations of them end in a
// value or a syntax error, never a crash or a read past the token; what loads molds to a text
// that loads to the same text again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "lexer_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

using DateLiterals = Lexing;

const char* const SEEDS[] = {
    "15-Mar-2024", "1-Jan-0099", "5/Jan/-0044", "15-Mar-2024/10:30:00+05:30", "2020-01-15",
    "15/1/2020", "2020/Jan/15", "1-JANUARY-20", "2020-01-15T10:30:00+05:30", "20200115T103000Z",
    "20200115T103000-0330", "2020-W05-3", "2021-W01-1T08:00", "2020-032", "29-Feb-2020",
    "1-Jan-2020/0:00:59.5", "2020-01-15/10:30-00:30", "0:00:00", "10:30", "1:02:03.5",
    "-0:30:00", "+1:30", "1:30.5", "1:75", "100:00:15.1235", "1'000:00", "-2147483648:00",
};

// Bytes the date and time tokens are made of, and some that end or break them.
const char ALPHABET[] = "0123456789-/:.+TZWzte'JanFebMarSep ,[]()\"#$%";

// A syntax error as the fixture writes it: "!id (line n) | ...".
bool refusal(const std::string& out) {
    const size_t space = out.find(' ');
    return !out.empty() && out[0] == '!' && space != std::string::npos &&
           out.compare(space, 7, " (line ") == 0;
}

// Hours beyond integer! are a time no literal can write.
bool beyond_literal_hours(const std::string& mold) {
    const size_t from = mold[0] == '-' ? 1 : 0;
    const size_t colon = mold.find(':');
    return colon != std::string::npos && colon - from > 9;
}

std::string mutate(std::string text, std::mt19937& random) {
    const int edits = 1 + int(random() % 3);
    for (int i = 0; i < edits; ++i) {
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        const char c =
            random() % 8 ? ALPHABET[random() % (sizeof ALPHABET - 1)] : char(random() % 256);
        switch (random() % 3) {
            case 0: text.insert(at, 1, c); break;
            case 1: if (at < text.size()) text[at] = c; break;
            default: if (at < text.size()) text.erase(at, 1); break;
        }
    }
    return text;
}

TEST_F(DateLiterals, ValidAndMutatedTextsEndInValuesOrSyntaxErrors) {
    std::mt19937 random(20240315);
    const int runs = std::getenv("ZEM_GC_STRESS") ? 3000 : 60000;
    for (int run = 0; run < runs; ++run) {
        const std::string seed = SEEDS[random() % (sizeof SEEDS / sizeof *SEEDS)];
        const std::string text = run % 10 == 0 ? seed : mutate(seed, random);
        const std::string out = loaded(text);
        if (refusal(out)) {
            EXPECT_TRUE(out.rfind("!invalid ", 0) == 0 || out.rfind("!missing ", 0) == 0 ||
                        out.rfind("!bad-char ", 0) == 0 || out.rfind("!malconstruct ", 0) == 0)
                << out << " for " << text;
            EXPECT_NE(run % 10, 0) << "a valid text refused: " << text << " " << out;
            continue;
        }
        // Seconds that round up to 60 in a date's text, and hours beyond integer!, are molds
        // that no literal can write.
        const std::string again = loaded(out);
        if (refusal(again) && (out.find(":60") != std::string::npos || beyond_literal_hours(out)))
            continue;
        EXPECT_EQ(again, out) << "for " << text;
    }
}

}  // namespace
