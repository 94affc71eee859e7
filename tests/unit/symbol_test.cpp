#include "datatypes/symbol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "words_fixture.hpp"

using namespace zem;
using namespace zem::test;

namespace {

class Symbols : public Words {
protected:
    static uint32_t table_length() {
        const SeriesBuffer* b = buffer_of(symbol::table->w2);
        return (b->tail - b->head) / sizeof(Cell);
    }
};

TEST_F(Symbols, CaseFamiliesAliasTheFirstInternedName) {
    // Each step interns a name (or looks its family up) and names the id it must give, as the
    // index of an earlier step (-1: a new id), and the canonical id as an earlier step.
    struct Step {
        const char* name;
        bool canonical_lookup;
        int same_as;       // step whose id this is, -1 for a fresh one
        int canonical_of;  // step whose id is the canonical one (itself when the same index)
    } steps[] = {
        {"print", false, -1, 0},  {"Print", false, -1, 0},        {"PRINT", false, -1, 0},
        {"Print", false, 1, 0},   {"pRINT", true, 0, 0},          {"Zebra", false, -1, 5},
        {"zebra", false, -1, 5},  {"zEBRA", true, 5, 5},          {"\xC3\xA9t\xC3\xA9", false, -1, 8},
        {"\xC3\x89t\xC3\xA9", false, -1, 9},  // é and É are no ASCII letters: two families
    };
    std::vector<int32_t> ids;
    for (const Step& s : steps) {
        const uint32_t before = table_length();
        int32_t id = s.canonical_lookup ? symbol::make_canonical(s.name) : symbol::make(s.name);
        ids.push_back(id);
        int index = int(ids.size()) - 1;
        if (s.same_as >= 0) {
            EXPECT_EQ(id, ids[s.same_as]) << s.name;
            EXPECT_EQ(table_length(), before) << s.name;  // nothing added
        } else {
            EXPECT_EQ(uint32_t(id), before + 1) << s.name;
        }
        const int32_t canonical = ids[s.canonical_of];
        EXPECT_EQ(symbol::resolve(id), canonical) << s.name;
        EXPECT_EQ(symbol::alias_of(id), id == canonical ? -1 : canonical) << s.name;
        EXPECT_EQ(symbol::utf8(id), steps[s.same_as >= 0 ? s.same_as : index].name);
    }
}

TEST_F(Symbols, FamiliesStayWholeAfterTheIndexGrows) {
    // A table of its own with a small index, which grows soon: two members of many families go
    // in until it grows and re-places them all.
    symbol::make_table();
    symbol::index = hashtable::init(4, symbol::table, hashtable::KIND_SYMBOLS, 1);
    auto name = [](const char* prefix, int i) { return prefix + std::to_string(i); };
    const uint32_t slots = hashtable::record_of(symbol::index)->slots;
    std::vector<int32_t> first;
    for (int i = 0; hashtable::record_of(symbol::index)->slots == slots; ++i) {
        first.push_back(sym(name("ab", i).c_str()));
        sym(name("AB", i).c_str());
    }
    const uint32_t before = table_length();
    for (int i = 0; i < int(first.size()); i += 3) {
        const int32_t third = sym(name("Ab", i).c_str());
        EXPECT_EQ(symbol::alias_of(third), first[i]) << i;
        EXPECT_EQ(symbol::make_canonical(name("aB", i).c_str()), first[i]) << i;
        EXPECT_EQ(symbol::resolve(sym(name("AB", i).c_str())), first[i]) << i;
    }
    EXPECT_EQ(table_length(), before + (uint32_t(first.size()) + 2) / 3);
}

TEST_F(Symbols, NameStringIsCachedAndNeverHandedOut) {
    const int32_t id = sym("caf\xC3\xA9");
    const Off cached = symbol::get_string(id);
    EXPECT_EQ(symbol::get_string(id), cached);
    EXPECT_EQ(symbol::get(id)->w2, cached);

    Cell* word = global("caf\xC3\xA9");
    Cell* copy = symbol::push_string(word);
    EXPECT_NE(copy->w2, cached);
    EXPECT_EQ(text_of(copy), "caf\xC3\xA9");
    string::append_char(copy, '!');
    Cell* formed = new_buffer();
    word::form(word, formed, nullptr, 100);
    EXPECT_EQ(text_of(formed), "caf\xC3\xA9");
}

TEST_F(Symbols, CompareGoesByName) {
    struct Case {
        const char* a;
        const char* b;
        int32_t op;
        int32_t result;
    } cases[] = {
        {"abc", "ABC", 0, 0}, {"abc", "ABC", 2, 1},  {"abc", "abd", 3, -1},
        {"b", "A", 5, 1},     {"B", "a", 8, -1},     {"ab", "abc", 3, -1},
    };
    for (const Case& c : cases) {
        Cell* a = stack::push(symbol::entry(sym(c.a)));
        Cell* b = stack::push(symbol::entry(sym(c.b)));
        int32_t r = symbol::compare(a, b, c.op);
        EXPECT_EQ(r < 0 ? -1 : r > 0 ? 1 : 0, c.result) << c.a << " " << c.b << " op " << c.op;
    }
    Cell* a = stack::push(symbol::entry(sym("a")));
    Cell integer{TYPE_INTEGER, 0, 1, 0};
    EXPECT_EQ(symbol::compare(a, &integer, 0), -2);
}

}  // namespace
