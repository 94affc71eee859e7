/*
 * Expands the word lists three ways: into zeroed ids and null cell pointers, then into the
 * start-up calls that fill them. build assigns the symbols first, because the S entries of the
 * global words read those ids; had they run earlier, they would make words from symbol 0. The
 * refinements, the issue and the words of the datatypes are filled by separate calls, so a pointer
 * stays null until its own builder has run.
 */
#include "runtime/words.hpp"

#include "datatypes/context.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/root.hpp"

namespace zem {

namespace words {

#define ZEM_DEFINE_SYMBOL(name, spelling) int32_t name = 0;
ZEM_WELL_KNOWN_SYMBOLS(ZEM_DEFINE_SYMBOL)
#undef ZEM_DEFINE_SYMBOL

#define ZEM_DEFINE_WORD(name, from) Cell* name = nullptr;
ZEM_WELL_KNOWN_WORDS(ZEM_DEFINE_WORD, ZEM_DEFINE_WORD)
ZEM_WELL_KNOWN_REFINEMENTS(ZEM_DEFINE_WORD)
#undef ZEM_DEFINE_WORD

Cell* issue_ooo = nullptr;

void build() {
#define ZEM_MAKE_SYMBOL(name, spelling) name = symbol::make(spelling);
    ZEM_WELL_KNOWN_SYMBOLS(ZEM_MAKE_SYMBOL)
#undef ZEM_MAKE_SYMBOL
    collector::roots.self_symbol = uint32_t(self);

#define ZEM_FROM_SYMBOL(name, symbol) name = word::make_global_from_symbol(symbol);
#define ZEM_FROM_NAME(name, spelling) name = word::make_global(spelling);
    ZEM_WELL_KNOWN_WORDS(ZEM_FROM_SYMBOL, ZEM_FROM_NAME)
#undef ZEM_FROM_NAME
#undef ZEM_FROM_SYMBOL
}

void build_refinements() {
#define ZEM_MAKE_REFINEMENT(name, spelling) name = refinement::make_in_root(spelling);
    ZEM_WELL_KNOWN_REFINEMENTS(ZEM_MAKE_REFINEMENT)
#undef ZEM_MAKE_REFINEMENT
}

void build_issues() {
    // An issue! is a word cell of its own type, bound to the global context.
    Cell issue{TYPE_NONE, 0, 0, 0};
    word::make_at(symbol::make("ooo"), &issue);
    issue.header = TYPE_ISSUE;
    // The slot is taken once the cell is complete, so nothing runs between getting its address and
    // filling it.
    issue_ooo = root::append();
    *issue_ooo = issue;
}

}  // namespace words

namespace datatype {

void make_words() {
    for (uint32_t t = 1; t <= top_id; ++t)
        if (registered(t)) names[t].word = word::make_global(names[t].name);
}

}  // namespace datatype

}  // namespace zem
