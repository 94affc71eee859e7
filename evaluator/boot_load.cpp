/*
 * Turns definition texts into the values of global words. load has the lexer read a text into one
 * block on the stack, checks its header and walks the rest in groups of four values, each ending
 * with a word set to a typeset, native or action. Cells pushed for a group are dropped before the
 * next, and a group of the wrong shape ends the load through malformed. load_definitions fixes the
 * order: datatype words, typesets, actions, natives, and last the placeholder for native entries
 * that are still null.
 */
#include "evaluator/boot_load.hpp"

#include <cstring>

#include "datatypes/native.hpp"
#include "runtime/datatype_registry.hpp"
#include "datatypes/series.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/unset.hpp"
#include "datatypes/word.hpp"
#include "evaluator/natives_table.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "scanner/transcode.hpp"

namespace zem::boot_load {

namespace {

// Cell i of the block's buffer from its head, re-read after each allocation (the buffer moves).
const Cell* item(const Cell* block, uint32_t i) {
    return at<Cell>(buffer_of(block->w2)->head) + block->w1 + i;
}

// Only the cell's symbol is resolved here, so the caller must pass one that is already resolved,
// as load does.
bool word_named(const Cell* c, uint32_t type, int32_t symbol) {
    return type_of(*c) == type && symbol::resolve(int32_t(c->w2)) == symbol;
}

[[noreturn]] void malformed(const Cell* at) { fire(ErrorId::internal_zem_system, at); }

// The typeset of a member list (a stack cell): each word names a typeset defined before or a
// datatype (by its name, so types registered later, such as event!, count too). A typeset takes
// precedence: series! is both.
Cell make_typeset(const Cell* members) {
    Cell set{TYPE_TYPESET, 0, 0, 0};
    const uint32_t n = series::length_from_head(const_cast<Cell*>(members));
    for (uint32_t i = 0; i < n; i++) {
        if (type_of(*item(members, i)) != TYPE_WORD) malformed(item(members, i));
        const Cell* value = word::get(item(members, i));
        if (type_of(*value) == TYPE_TYPESET) {
            set.w1 |= value->w1;
            set.w2 |= value->w2;
            set.w3 |= value->w3;
            continue;
        }
        const int32_t name = symbol::resolve(int32_t(item(members, i)->w2));
        // Searches the type names from 1 upwards. When none matches, type ends at TYPE_TOTAL and
        // the member is refused, so a misspelt name never sets a bit.
        uint32_t type = 1;
        while (type < TYPE_TOTAL && symbol::resolve(symbol::make(TYPE_NAMES[type])) != name) type++;
        if (type == TYPE_TOTAL) malformed(item(members, i));
        typeset::set_bit(&set, type);
    }
    return set;
}

}  // namespace

void not_done(bool, const int32_t*) { fire(ErrorId::internal_not_done); }

void load(const char* text, uint32_t length) {
    Cell* values = stack::push(&unset_value);
    lexer::transcode(values, reinterpret_cast<const uint8_t*>(text), length, lexer::Modes{});
    const uint32_t n = series::length_from_head(values);
    const int32_t zem = symbol::resolve(symbol::make("Zem"));
    const int32_t make = symbol::resolve(symbol::make("make"));
    const int32_t native_ = symbol::resolve(symbol::make("native!"));
    const int32_t action_ = symbol::resolve(symbol::make("action!"));
    const int32_t typeset_ = symbol::resolve(symbol::make("typeset!"));
    // The header: `Zem [...]`.
    if (n < 2 || !word_named(item(values, 0), TYPE_WORD, zem) ||
        type_of(*item(values, 1)) != TYPE_BLOCK)
        malformed(values);
    // The header takes items 0 and 1, so groups start at 2. With n = 6 the one group is items 2 to
    // 5; with n = 7 the round at i = 6 finds 9 >= 7 and refuses the cut-off group.
    for (uint32_t i = 2; i < n; i += 4) {
        // word: make native! [[spec] index]
        if (i + 3 >= n || type_of(*item(values, i)) != TYPE_SET_WORD ||
            !word_named(item(values, i + 1), TYPE_WORD, make))
            malformed(item(values, i));
        const Cell* kind = item(values, i + 2);
        if (word_named(kind, TYPE_WORD, typeset_)) {
            if (type_of(*item(values, i + 3)) != TYPE_BLOCK) malformed(item(values, i));
            // The word and its member list are copied to stack cells, so neither is read through a
            // pointer into the block's buffer while the typeset is built.
            Cell* word = stack::push(item(values, i));
            const Cell set = make_typeset(stack::push(item(values, i + 3)));
            word::set(word, &set);
            stack::top = word;
            continue;
        }
        uint32_t type;
        if (word_named(kind, TYPE_WORD, native_))
            type = TYPE_NATIVE;
        else if (word_named(kind, TYPE_WORD, action_))
            type = TYPE_ACTION;
        else
            malformed(kind);
        const Cell* body = item(values, i + 3);
        if (type_of(*body) != TYPE_BLOCK || series::length_from_head(const_cast<Cell*>(body)) != 2 ||
            type_of(*item(body, 0)) != TYPE_BLOCK || type_of(*item(body, 1)) != TYPE_INTEGER ||
            !native::valid_index(type, int32_t(item(body, 1)->w2)))
            malformed(item(values, i));
        Cell* word = stack::push(item(values, i));
        Cell* spec = stack::push(item(body, 0));
        // Read before native::define runs, because body points into a block's buffer and an
        // allocation could move that buffer.
        const uint32_t index = item(body, 1)->w2;
        Cell* value = native::define(type, index, spec);
        word::set(word, value);
        // Drops the word and the spec, so stack use does not grow with the number of definitions.
        stack::top = word;
    }
    stack::top = values;
}

const Texts* texts = nullptr;

void set_datatype_words() {
    for (uint32_t t = 1; t < TYPE_TOTAL; t++) {
        const Cell type{TYPE_DATATYPE, t, 0, 0};
        // A registered type that has a word recorded keeps using that word; otherwise one is made
        // from the type's name.
        Cell* word = datatype::registered(t) && datatype::names[t].word
                         ? datatype::names[t].word
                         : word::make_global(TYPE_NAMES[t]);
        word::set(word, &type);
    }
}

void fill_missing_natives() {
    for (uint32_t i = 1; i <= natives::COUNT; i++)
        if (!natives::table[i]) natives::table[i] = not_done;
}

void load_definitions(const Texts& from) {
    set_datatype_words();
    // Typesets come before actions and natives, so that a typeset word has its value by the time a
    // spec naming it reaches native::define.
    load(from.typesets, uint32_t(std::strlen(from.typesets)));
    load(from.actions, uint32_t(std::strlen(from.actions)));
    load(from.natives, uint32_t(std::strlen(from.natives)));
    fill_missing_natives();
}

}  // namespace zem::boot_load
