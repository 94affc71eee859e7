// The lexer's tables against its rule file, the modes of a transcode, the callback protocol
// (through a stand-in for the evaluator's call), nesting and growth of the value buffer, and a
// bounded run over random bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lexer_fixture.hpp"
#include "runtime/rooted.hpp"

using namespace zem;
using namespace zem::test;

namespace {

// --- the rule file, read again ------------------------------------------------------------------

std::vector<std::string> split(const std::string& text, const std::string& by) {
    // Text without the separator comes back as one part, so the result has at least one element.
    // The separator must not be empty, or `from` would stop advancing.
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find(by, from)) != std::string::npos; from = at + by.size())
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

std::string trim(const std::string& s) {
    // Only spaces are stripped, not tabs. Text of nothing but spaces gives npos here and becomes
    // empty.
    const size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The cells of the numbered rows of each section.
std::map<std::string, std::vector<std::vector<std::string>>> rule_sections(std::vector<std::string>& small,
                                                                          std::map<std::string, int>& names) {
    // Three steps up lead from this source past its two directories to the root that holds tools,
    // so moving the source to another depth needs a change here.
    const auto file = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                      "tools" / "lexer_rules.txt";
    std::ifstream in(file);
    EXPECT_TRUE(in.good()) << file;
    std::map<std::string, std::vector<std::vector<std::string>>> out;
    std::string section, line;
    while (std::getline(in, line)) {
        // A section header is a bracketed line without a space in it. It is tested first, so that
        // a header also ends the small and names sections, which take every other line that is not
        // empty.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']' && line.find(' ') == std::string::npos) {
            section = line.substr(1, line.size() - 2);
        } else if (section == "small" && !line.empty()) {
            small.push_back(line);
        } else if (section == "names" && !line.empty()) {
            // The number follows the last space, so a name may itself contain spaces: "some name
            // 12" maps "some name" to 12.
            const size_t space = line.rfind(' ');
            names[line.substr(0, space)] = std::stoi(line.substr(space + 1));
        } else if (line.rfind("| ", 0) == 0) {
            std::vector<std::string> cells;
            // The first bar and the last character that is not a space are dropped before
            // splitting. For "| 3 | a |" the last bar is at 8, so substr(1, 7) leaves " 3 | a "
            // and the cells are "3" and "a".
            const size_t last = line.find_last_not_of(' ');
            for (const std::string& c : split(line.substr(1, last - 1), "|")) cells.push_back(trim(c));
            // Only rows whose first cell starts with a digit are kept, which leaves out column
            // titles and ruling lines.
            if (!cells.empty() && !cells[0].empty() && std::isdigit(uint8_t(cells[0][0])))
                out[section].push_back(cells);
        }
    }
    return out;
}

// Bytes named by a class row: two upper-case hex digits, a range of them, one character, or a
// range of characters; other words only describe.
std::vector<int> bytes_of(const std::string& text, bool named = false) {
    std::vector<int> out;
    std::istringstream words(text);
    // Reads two characters from `at`, so the callers check the length first. Lower-case digits are
    // refused, or a describing word such as "be" would count as a byte.
    auto hex = [](const std::string& t, size_t at) {
        return std::isxdigit(uint8_t(t[at])) && std::isxdigit(uint8_t(t[at + 1])) &&
               !std::islower(uint8_t(t[at])) && !std::islower(uint8_t(t[at + 1]));
    };
    for (std::string t; words >> t;) {
        // A comma after a word only separates it from the next; a comma standing alone is kept and
        // names the comma byte.
        if (t.size() > 1 && t.back() == ',') t.pop_back();
        if (named && (t == "tab" || t == "space")) {
            out.push_back(t == "tab" ? 9 : 32);
        } else if (t.size() == 2 && hex(t, 0)) {
            out.push_back(std::stoi(t, nullptr, 16));
        } else if (t.size() == 5 && t[2] == '-' && hex(t, 0) && hex(t, 3)) {
            // Both ends belong to the range: "30-39" gives 48 to 57.
            for (int b = std::stoi(t.substr(0, 2), nullptr, 16); b <= std::stoi(t.substr(3), nullptr, 16); ++b)
                out.push_back(b);
        } else if (t.size() == 1) {
            // A single character stands for its own code, even a digit: "7" gives 55, not 7.
            out.push_back(uint8_t(t[0]));
        } else if (t.size() == 3 && t[1] == '-') {
            for (int b = uint8_t(t[0]); b <= uint8_t(t[2]); ++b) out.push_back(b);
        }
    }
    return out;
}

// Expands a list of numbers and ranges, both ends included: "1, 4-6" gives 1, 4, 5, 6. Each part
// must begin with a number, since std::stoi throws on anything else, an empty part included.
std::vector<int> numbers_of(const std::string& text) {
    std::vector<int> out;
    for (const std::string& part : split(text, ",")) {
        const std::string p = trim(part);
        const size_t dash = p.find('-');
        if (dash == std::string::npos) {
            out.push_back(std::stoi(p));
        } else {
            for (int n = std::stoi(p.substr(0, dash)); n <= std::stoi(p.substr(dash + 1)); ++n) out.push_back(n);
        }
    }
    return out;
}

// Turns a type cell of a rule row into its id: 0 for "-", which marks a state without a type, and
// -1 for a name found in neither the registry nor the table below.
int type_id(const std::string& cell) {
    if (cell == "-") return 0;
    const std::string name = cell.substr(1, cell.size() - 2);  // without the backquotes
    // A registry row may have no name, so the pointer is tested before the strings are compared.
    for (uint32_t t = 1; t < datatype::REGISTRY_ROWS; ++t)
        if (datatype::names[t].name && name == datatype::names[t].name) return int(t);
    // Consulted only for names the registry loop did not find.
    static const std::map<std::string, int> later = {
        {"file!", TYPE_FILE},   {"issue!", TYPE_ISSUE}, {"tuple!", TYPE_TUPLE},     {"date!", TYPE_DATE},
        {"time!", TYPE_TIME},   {"pair!", TYPE_PAIR},   {"point2D!", TYPE_POINT2D}, {"money!", TYPE_MONEY},
        {"tag!", TYPE_TAG},     {"url!", TYPE_URL},     {"email!", TYPE_EMAIL},     {"ref!", TYPE_REF},
    };
    auto found = later.find(name);
    return found == later.end() ? -1 : found->second;
}

using Lexer = Lexing;

// Rebuilds each table from the rule file and compares it entry by entry with the lexer's, so a
// change to just one side fails. The section sizes are asserted first, because the numbers in the
// rows serve as indexes into the lexer's tables.
TEST_F(Lexer, TablesFollowTheRuleRows) {
    std::vector<std::string> small;
    std::map<std::string, int> names;
    auto sections = rule_sections(small, names);
    ASSERT_EQ(sections["classes"].size(), lexer::CLASS_COUNT);
    ASSERT_EQ(sections["pairs"].size(), lexer::PAIR_COUNT);
    ASSERT_EQ(sections["states"].size(), lexer::INNER_STATES);

    // Counts the class rows that claim each byte. Requiring exactly 1 afterwards catches a byte
    // left out as well as one put in two classes.
    std::vector<int> seen(256, 0);
    for (const auto& row : sections["classes"]) {
        const int cls = std::stoi(row[0]);
        const std::vector<int> members = bytes_of(row[1]);
        uint32_t flags = 0;
        std::map<int, uint32_t> ranged;
        // A part without " on " holds flags for the whole class; with it, the flags go only to the
        // bytes named. "200 on 41-46" adds 0x200 to A through F, as stoul stops at the space.
        // Those bytes are separated by spaces, since a comma and a space would begin a new part.
        for (const std::string& part : split(row[2], ", ")) {
            if (trim(part).empty()) continue;
            const uint32_t bits = uint32_t(std::stoul(part, nullptr, 16));
            const size_t on = part.find(" on ");
            if (on == std::string::npos) flags = bits;
            else for (int b : bytes_of(part.substr(on + 4))) ranged[b] = bits;
        }
        for (int b : members) {
            ++seen[b];
            // An entry packs the class number together with the flags of its class and of the byte
            // itself.
            const uint32_t want = uint32_t(cls) | flags | (ranged.count(b) ? ranged[b] : 0);
            EXPECT_EQ(lexer::char_classes[b], want) << "byte " << b;
        }
    }
    for (int b = 0; b < 256; ++b) EXPECT_EQ(seen[b], 1) << "byte " << b << " in one class";

    for (const auto& row : sections["pairs"]) {
        const int pair = std::stoi(row[0]);
        // Final states are numbered on from FIRST_FINAL in pair order, so pair 3 must be listed as
        // FIRST_FINAL + 3.
        EXPECT_EQ(std::stoi(row[1]), int(lexer::FIRST_FINAL) + pair);
        EXPECT_EQ(lexer::final_types[lexer::FIRST_FINAL + pair], std::stoi(row[5])) << "pair " << pair;
    }

    // A target is a state number or "end " and a name, which becomes FIRST_FINAL plus that name's
    // number. A name missing from the names section makes at() throw.
    auto target = [&](std::string t) {
        t = trim(t);
        if (t.rfind("end ", 0) == 0) return int(lexer::FIRST_FINAL) + names.at(t.substr(4));
        return std::stoi(t);
    };
    for (const auto& row : sections["states"]) {
        const int state = std::stoi(row[0]);
        EXPECT_EQ(lexer::final_types[state], type_id(row[2])) << "state " << state;
        // -1 marks a class that no rule of the row has mentioned; such classes take the row's
        // otherwise target when the transitions are compared.
        std::vector<int> want(lexer::CLASS_COUNT, -1);
        int otherwise = -1;
        for (const std::string& rule : split(row[3], "; ")) {
            if (rule.rfind("otherwise ", 0) == 0) {
                otherwise = target(rule.substr(10));
                continue;
            }
            // The target stands before the last " on " and the classes after it. "5 on 1-3, 7;
            // otherwise 0" sends classes 1, 2, 3 and 7 to state 5 and the others to 0.
            const size_t on = rule.rfind(" on ");
            for (int c : numbers_of(rule.substr(on + 4))) {
                // Without this check a class listed twice in a row would silently take the later
                // target.
                EXPECT_EQ(want[c], -1) << "state " << state << " class " << c << " twice";
                want[c] = target(rule.substr(0, on));
            }
        }
        for (uint32_t c = 0; c < lexer::CLASS_COUNT; ++c)
            EXPECT_EQ(lexer::transitions[state][c], want[c] < 0 ? otherwise : want[c])
                << "state " << state << " class " << c;
    }

    // Both lines are indexed below, so their number is asserted first. They are found by their
    // wording: the point bytes lie between "1 for " and ", 0 for", the path-ending classes between
    // "classes " and the semicolon.
    ASSERT_EQ(small.size(), 2u);
    const std::string point = small[0].substr(small[0].find("1 for ") + 6);
    // This list may spell out tab and space, which the class rows may not, hence the second
    // argument.
    const std::vector<int> point_members = bytes_of(point.substr(0, point.find(", 0 for")), true);
    // The count is 0 or 1 for a byte listed at most once; a byte listed twice gives 2 and shows up
    // as a mismatch.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(lexer::point_bytes[b], std::count(point_members.begin(), point_members.end(), b)) << b;
    const std::string ends = small[1].substr(small[1].find("classes ") + 8);
    const std::vector<int> end_classes = numbers_of(ends.substr(0, ends.find(';')));
    for (uint32_t c = 0; c < lexer::CLASS_COUNT; ++c)
        EXPECT_EQ(lexer::path_end_classes[c], std::count(end_classes.begin(), end_classes.end(), c)) << c;
}

// --- modes --------------------------------------------------------------------------------------

TEST_F(Lexer, ScanModesAnswerTheTypeOfTheFirstToken) {
    // With scan or prescan and `one`, the target keeps the none it was pushed with, while prescan
    // alone leaves an empty block, shown as no text. `one` makes the target the loaded value
    // itself, and adding `block` wraps that value in a block, so "[a b] c" shows as "a b" and then
    // as "[a b]".
    lexer::Modes scan_one, prescan_one, prescan, one, one_block;
    scan_one.scan = scan_one.one = true;
    prescan_one.prescan = prescan_one.one = true;
    prescan.prescan = true;
    one.one = true;
    one_block.one = one_block.block = true;
    struct Case {
        std::string text;
        lexer::Modes modes;
        int32_t type, consumed;
        std::string values;
    } cases[] = {
        {"123 abc", scan_one, TYPE_INTEGER, 3, "none"},
        {"[a b] c", scan_one, TYPE_BLOCK, 5, "none"},
        {"a/b c", scan_one, TYPE_PATH, 3, "none"},
        {"\"ab", scan_one, TYPE_ERROR, 3, "none"},
        {"}", scan_one, TYPE_ERROR, 1, "none"},
        {"", scan_one, 0, 0, "none"},
        {"[a", prescan_one, TYPE_ERROR, 2, "none"},
        {"a b", prescan, TYPE_WORD, 1, ""},
        {"[a b] c", one, TYPE_BLOCK, 5, "a b"},  // the block itself
        {"[a b] c", one_block, TYPE_BLOCK, 5, "[a b]"},
        {"", one_block, 0, 0, ""},
        {"a b", lexer::Modes{}, TYPE_WORD, 3, "a b"},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a transcode that failed to write the count would be noticed even
        // for empty text, where 0 is right.
        int32_t type = -1, consumed = -1;
        EXPECT_EQ(loaded(c.text, c.modes, &type, &consumed), c.values) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
}

// The near text starts at most 20 characters before the fault and moves on to a word's start. In
// the third case 20 back lands in `alpha`, so it begins at `beta`; in the fifth there is no later
// word start before the fault, so it is cut at `g`, exactly 20 letters back.
TEST_F(Lexer, TheNearTextIsTheFaultsLineAroundIt) {
    struct Case {
        const char* text;
        const char* fault;  // the text from the fault on (first occurrence)
        const char* near;
    } cases[] = {
        {"a: 1\nb: [2 3\nc: 4", "[2", "b: [2 3"},
        {"\t  x: #{zz}", "#{zz}", "x: #{zz}"},
        // At most 20 characters before the fault, from a word's start.
        {"values: [alpha beta gamma delta #{zz}]", "#{zz}", "beta gamma delta #{zz}]"},
        {"abcdefghijklmnopqrstuvwxyz0123 #{zz}", "#{zz}", "#{zz}"},
        {"x abcdefghijklmnopqrstuvwxyz#{zz}", "#{zz}", "ghijklmnopqrstuvwxyz#{zz}"},
        // Whole characters, counted as one each; a byte that starts none stands for itself.
        {"\xC3\xA9\xC3\xA9 \xFF #{zz} \xE2\x82\xAC", "#{zz}", "\xC3\xA9\xC3\xA9 \xC3\xBF #{zz} \xE2\x82\xAC"},
        // The line ends at a line feed, a carriage return or a NUL; 40 characters at most.
        {"x: #{zz}\r\ny: 2", "#{zz}", "x: #{zz}"},
        {"#{zz}1234567890123456789012345678901234567890", "#{zz}",
         "#{zz}12345678901234567890123456789012345"},
    };
    for (const Case& c : cases) {
        const auto* start = reinterpret_cast<const uint8_t*>(c.text);
        const uint8_t* at = start + (std::strstr(c.text, c.fault) - c.text);
        Cell* near = lexer::push_near_text(start, start + std::strlen(c.text), at);
        EXPECT_EQ(form(near), c.near) << c.text;
        stack::top = near;
    }
    // The length comes from sizeof, because strlen would stop at the embedded NUL and hide it from
    // the lexer. The fault is at offset 3, the `#`.
    const char nul[] = "x: #{zz}\0y";
    const auto* start = reinterpret_cast<const uint8_t*>(nul);
    EXPECT_EQ(form(lexer::push_near_text(start, start + sizeof nul - 1, start + 3)), "x: #{zz}");
}

TEST_F(Lexer, ASyntaxErrorLeavesItsNearTextWhereAsked) {
    Rooted near;
    // The pointer refers to a local of this test, so it is cleared again before any ASSERT, which
    // returns at once on failure.
    lexer::near_text = near.get();
    EXPECT_EQ(caught([] { load_block("a: 1\nb: [2 3"); }).substr(0, 8), "!missing");
    lexer::near_text = nullptr;
    ASSERT_EQ(type_of(near.value), TYPE_STRING);
    EXPECT_EQ(form(near.get()), "b: [2 3");
}

TEST_F(Lexer, StringsLoadFromTheirHeadAndCountCharacters) {
    Cell* text = Callables::str("x \xC3\xA9 [b] c");
    text->w1 = 2;  // from the é
    Cell* target = stack::push(&none_value);
    int32_t consumed = 0;
    // Five characters from the head are é, a space, [, b and ]. As é takes two bytes, a limit
    // counted in bytes would cut off the closing bracket.
    lexer::transcode_string(target, text, 5, lexer::Modes{}, &consumed);
    EXPECT_EQ(mold(target, false, true), "\xC3\xA9 [b]");
    EXPECT_EQ(consumed, 5);
    // The same target is used again, and the expected text shows that a load replaces its block
    // and does not add to it. Seven characters remain from the head, so the limit of 100 is cut to
    // 7.
    lexer::transcode_string(target, text, 100, lexer::Modes{}, &consumed);  // no more than there is
    EXPECT_EQ(mold(target, false, true), "\xC3\xA9 [b] c");
    EXPECT_EQ(consumed, 7);

    struct Case {
        const char* text;
        std::string want;
    } cases[] = {{"1 2", "none"}, {"", "unset"}, {" 42", "42"}, {"[a] ", "none"}, {"[a]", "[a]"}};
    // Text that is exactly one value gives that value, and a blank before it is accepted; a second
    // value or a blank after it gives none, and empty text gives unset.
    for (const Case& c : cases) {
        Cell* s = Callables::str(c.text);
        Cell* destination = stack::push(&none_value);
        // The checked cell is the one the call answers, not the destination.
        Cell* answer = stack::push(value::load_from_text_at(s, destination));
        EXPECT_EQ(mold(answer), c.want) << c.text;
        stack::top = s;
    }
}

// --- the callback protocol ----------------------------------------------------------------------

// What the stand-in for the evaluator does with each call.
struct Policy {
    bool refuse_errors = false;    // answer false to error events
    bool refuse_integers = false;  // answer false to load events of integers
    int32_t move_to = -1;          // on the load of the word `jump`, set the input index here
    bool fail = false;             // raise a script error
};

// Puts stand_in where the lexer would call the evaluator, so a test steers the answers through
// `policy` and reads the events back from `calls`. These are static because stand_in has no
// fixture object to reach them through, and SetUp therefore resets them for each test.
class Callbacks : public Lexing {
protected:
    static inline Policy policy;
    static inline std::vector<std::string> calls;  // each call: event type line token @input
    // The first 16 characters of the block that stand_in loaded while an outer load was under way.
    static inline std::string nested_result;

    void SetUp() override {
        Lexing::SetUp();
        // Must follow the base SetUp, which sets run_callback to null.
        lexer::run_callback = stand_in;
        policy = Policy{};
        calls.clear();
        nested_result.clear();
    }
    void TearDown() override {
        calls.clear();
        Lexing::TearDown();
    }

    // Reads w2 as a symbol id without checking the type, so the cell has to be a word.
    static std::string name_of(const Cell& c) { return symbol::utf8(int32_t(c.w2)); }

    // The evaluator's part: records the call and answers as the policy says. On the load of the
    // word `nest` it loads 2500 values itself, in one-value mode.
    static void stand_in(const Cell*) {
        // The arguments lie in the order of the callback's spec: event, input, type, line, token.
        // The input's w1 is its index, which the lexer reads back after the call.
        Cell* args = stack::arguments;
        const std::string event = name_of(args[0]);
        Cell* type = stack::push(&args[2]);
        Cell* token = stack::push(&args[4]);
        // A token without a value is a pair! of its positions (pair! has no mold yet).
        const std::string where = type_of(*token) == TYPE_PAIR
                                      ? std::to_string(token->w2) + "x" + std::to_string(token->w3)
                                      : mold(token);
        calls.push_back(event + " " + mold(type) + " " + std::to_string(int32_t(args[3].w2)) + " " +
                        where + " @" + std::to_string(int32_t(args[1].w1)));
        stack::top = type;
        bool answer = true;
        if (event == "error" && policy.refuse_errors) answer = false;
        if (event == "load" && type_of(args[4]) == TYPE_INTEGER && policy.refuse_integers) answer = false;
        // Raised once the call is recorded and the stack is back at its level. The error leaves
        // the function here, so no answer is written.
        if (policy.fail) fire(ErrorId::script_invalid_arg, &args[0]);
        const bool word_loaded = event == "load" && word::any_word_type(type_of(args[4]));
        if (word_loaded && name_of(args[4]) == "jump") args[1].w1 = uint32_t(policy.move_to);
        if (word_loaded && name_of(args[4]) == "nest") {
            // Builds "[0 1 2 ... 2499 ]". In one-value mode the target becomes this block itself,
            // without an outer block around it.
            std::string inner = "[";
            for (int i = 0; i < 2500; ++i) inner += std::to_string(i) + " ";
            inner += "]";
            Cell* made = stack::push(&none_value);
            lexer::Modes one;
            one.one = true;
            lexer::transcode(made, reinterpret_cast<const uint8_t*>(inner.data()), uint32_t(inner.size()), one);
            nested_result = mold(made).substr(0, 16);
            stack::top = made;
        }
        // The answer goes into the first argument's cell and overwrites the event word, so it is
        // written after the last use of that word.
        args[0] = answer ? true_value : false_value;
    }

    // The text as a string!, loaded under a callback whose body is the given text.
    std::string traced(const char* text, const char* body, lexer::Modes modes = {}) {
        Cell* fn = func("event input type line token", body);
        Cell* source = Callables::str(text);
        Cell* target = stack::push(&none_value);
        // A length of -1 loads the whole string.
        std::string failure = caught([&] { lexer::transcode_string(target, source, -1, modes, nullptr, fn); });
        std::string out = failure.empty() ? mold(target, false, true) : failure;
        // Dropping back to the function's cell discards the source and the target along with it.
        stack::top = fn;
        return out;
    }
};

// Token positions count from 1 and end one past the token, while the index after @ counts from 0.
// In `[a] "s"` the word is 2x3 with the input at @2, and the string is 5x7 when prescanned, before
// its closing quote, and 5x8 when scanned.
TEST_F(Callbacks, EveryEventReachesTheCallback) {
    lexer::exit_states = *spec("eof error! block! block! paren! paren! string! string! map! path!");
    EXPECT_EQ(traced("[a] \"s\"", "true"), "[a] \"s\"");
    const std::vector<std::string> want = {
        "prescan block! 1 1x1 @0", "open block! 1 1x2 @0",   "prescan word! 1 2x3 @2",
        "scan word! 1 2x3 @2",     "load word! 1 a @2",      "prescan block! 1 3x3 @2",
        "close block! 1 1x4 @3",   "prescan string! 1 5x7 @6", "scan string! 1 5x8 @7",
        "load string! 1 \"s\" @7",
    };
    EXPECT_EQ(calls, want);
}

TEST_F(Callbacks, AnErrorOnlyCallbackSkipsRefusedTokens) {
    policy.refuse_errors = true;
    EXPECT_EQ(traced("1 } 2\n\"x", "[error] true"), "1 2");
    const std::vector<std::string> want = {"error error! 1 3x3 @2", "error string! 2 7x9 @8"};
    EXPECT_EQ(calls, want);
}

TEST_F(Callbacks, AnswersDropValuesAndMoveTheInput) {
    policy.refuse_integers = true;
    EXPECT_EQ(traced("1 a 2", "[load] true"), "a");
    // Clears refuse_integers, so that the second half tests the move alone.
    policy = Policy{};
    // In "jump b c d" index 8 is the space before `d`, so `b` and `c` are passed over.
    policy.move_to = 8;
    EXPECT_EQ(traced("jump b c d", "[load] true"), "jump d");
}

// Under a callback that accepts, a prescan still loads the block, and the series is then passed
// twice; each bracket must nevertheless be reported only once.
TEST_F(Callbacks, PrescanningOpensASeriesOnce) {
    lexer::Modes prescan;
    prescan.prescan = true;
    EXPECT_EQ(traced("[a]", "[open close] true", prescan), "[a]");
    const std::vector<std::string> want = {"open block! 1 1x2 @0", "close block! 1 1x4 @3"};
    EXPECT_EQ(calls, want);
}

TEST_F(Callbacks, AnErrorInTheCallbackUnwindsTheLexer) {
    policy.fail = true;
    // The arguments follow the id in the text, so only the start is compared.
    EXPECT_EQ(traced("a b", "true").rfind("!invalid-arg", 0), 0u);
    // No lexer may stay active after the unwinding. The load below has no callback, so the failing
    // policy does not touch it, and it shows that the next transcode starts afresh.
    EXPECT_EQ(lexer::active, nullptr);
    EXPECT_EQ(loaded("c d"), "c d");
}

// Values of a transcode run from a callback stack up after the outer ones, and the buffer that
// holds both moves as it grows.
TEST_F(Callbacks, NestedTranscodesKeepTheOuterValues) {
    // `nest` is the third of 1500 outer values, so the 2500 inner ones are loaded while three
    // outer values are held and 1497 are still to come. The outer text must come back unchanged,
    // and the start of the inner block is checked apart.
    std::string text = "1 2 nest";
    std::string want = "1 2 nest";
    for (int i = 3; i < 1500; ++i) {
        text += " " + std::to_string(i);
        want += " " + std::to_string(i);
    }
    EXPECT_EQ(traced(text.c_str(), "[load] true"), want);
    EXPECT_EQ(nested_result, "[0 1 2 3 4 5 6 7");
}

// --- random input -------------------------------------------------------------------------------

// Bytes that matter to the automaton, and any byte now and then: every mode must end in values,
// a type or a syntax error, never a crash, a read past the input (the sanitizer build watches)
// or a scan that never ends. The last mode traces under a callback that skips every refused
// token, so that scanning goes on after each error.
TEST_F(Callbacks, RandomBytesEndInValuesOrSyntaxErrors) {
    static const char alphabet[] = "[](){}\"#'/:;,.%$@^<>=+-xXhTeE0123456789abcAF \n\t\\|!~_";
    // The fixed seed and the plain remainders, instead of library distributions, give the same
    // inputs on every run.
    std::mt19937 random(20240531);
    // Setting the variable, whatever its value, cuts the runs to 2000.
    const int runs = std::getenv("ZEM_GC_STRESS") ? 2000 : 100000;
    lexer::Modes modes[5];
    modes[1].scan = modes[1].one = true;
    modes[2].prescan = true;
    modes[3].one = true;
    policy.refuse_errors = true;
    // Pushed once, below every run's target, so resetting the stack to that target leaves it in
    // place.
    Cell* fn = func("event input type line token", "[error load] true");
    for (int run = 0; run < runs; ++run) {
        // Lengths run from 0 to 39, so empty input is covered too. Seven bytes in eight come from
        // the alphabet, whose terminating NUL is left out by the -1; the eighth may be any byte,
        // NUL included.
        std::string text(random() % 40, ' ');
        for (char& c : text)
            c = random() % 8 ? alphabet[random() % (sizeof alphabet - 1)] : char(random() % 256);
        // A block of the exact size, so that a read past the end is a sanitizer report.
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        // Modes 0 to 3 run without a callback. Mode 4 wraps round to modes[0], the plain load, and
        // adds the callback.
        const int mode = run % 5;
        Cell* target = stack::push(&none_value);
        const std::string failure = caught([&] {
            lexer::transcode(target, copy, uint32_t(text.size()), modes[mode % 4], nullptr,
                             mode == 4 ? fn : nullptr);
        });
        // Released before the values are molded below, so a value still pointing into the input
        // would be read after its release.
        std::free(copy);
        // The space after each id matters: "!invalid " accepts that syntax error but not the
        // script error "!invalid-arg".
        EXPECT_TRUE(failure.empty() || failure.rfind("!invalid ", 0) == 0 || failure.rfind("!missing ", 0) == 0 ||
                    failure.rfind("!bad-char ", 0) == 0 || failure.rfind("!malconstruct ", 0) == 0)
            << failure << " for " << text;
        // The callback refuses each error event, so none may be raised here.
        if (mode == 4) {
            EXPECT_EQ(failure, "") << text;
        }
        EXPECT_EQ(lexer::active, nullptr);
        // Molding walks through the loaded values, and a damaged one would show there. Modes 1 and
        // 2 only scan or prescan and are left out.
        if (failure.empty() && mode != 1 && mode != 2) mold(target);
        stack::top = target;
        // Mode 4 records its events, which would otherwise pile up over all the runs.
        calls.clear();
    }
}

}  // namespace
