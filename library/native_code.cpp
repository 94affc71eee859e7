#include "library/native_code.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "datatypes/context.hpp"
#include "datatypes/function.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem::library::native_code {

namespace {

struct Entry {
    const char* word;  // the global word the library function is set to
    bool (*code)();
};
constexpr Entry ENTRIES[] = {
    {"load-json", load_json},
    {"to-json", to_json},
    {"rejoin", rejoin},
};

// The value a word in the block reduces to when reading it needs none of word::get's checks (a
// bound word of a context whose values are there); null otherwise.
const Cell* plain_word_value(const Cell* w) {
    const Off node = w->w1;
    const int32_t n = int32_t(w->w3);
    if (!node || n < 0 || !context::cell_of(node)->w2) return nullptr;
    return context::value_cell(node, n);
}

// The characters of a value as `form` and `append` to a string give them, for the types whose
// text is plain: string!, integer! and char!. False for any other type.
bool plain_text(const Cell* v, std::u32string& out) {
    switch (type_of(*v)) {
        case TYPE_STRING: {
            const uint32_t n = string::length_from_start(v);
            for (uint32_t i = v->w1; i < n; i++) out.push_back(string::char_at(v, i));
            return true;
        }
        case TYPE_INTEGER: {
            const int64_t i = int32_t(v->w2);
            uint64_t m = i < 0 ? uint64_t(-i) : uint64_t(i);
            char digits[12];
            int32_t k = 0;
            do digits[k++] = char('0' + m % 10); while (m /= 10);
            if (i < 0) out.push_back('-');
            while (k) out.push_back(uint32_t(digits[--k]));
            return true;
        }
        case TYPE_CHAR: out.push_back(v->w2); return true;
        default: return false;
    }
}

}  // namespace

void attach() {
    const char* off = std::getenv("ZEM_NO_NATIVE");
    if (off && *off && std::strcmp(off, "0") != 0) return;
    interpreter::run_native_code = run;
    for (int32_t i = 0; i < int32_t(std::size(ENTRIES)); i++) {
        Cell* word = word::push_global(symbol::make(ENTRIES[i].word));
        const Cell* value = word::get(word);
        if (type_of(*value) == TYPE_FUNCTION && (value->header & function::FLAG_LIBRARY)) {
            Cell* entry = function::extension(value, 3);
            *entry = Cell{TYPE_INTEGER, 0, uint32_t(i + 1), 0};
        }
        stack::top = word;
    }
}

bool run(int32_t entry) {
    if (entry < 1 || entry > int32_t(std::size(ENTRIES))) return false;
    Cell* top = stack::top;
    bool done = false;
    try {
        done = ENTRIES[entry - 1].code();
    } catch (const std::bad_alloc&) {
        // The body would have raised no-memory where the C++ heap ran out.
        fire(ErrorId::internal_no_memory);
    }
    if (done) return true;
    stack::top = top;
    return false;
}

// rejoin block: taken here when every element of the block is a string!, integer! or char!, or a
// word holding one, so reducing it can neither call, fail nor run an operator; the result is a
// new string! of the elements' texts, as the body's copy (or form) and append make it.
bool rejoin() {
    const Cell* block = stack::arguments;
    if (type_of(*block) != TYPE_BLOCK) return false;
    const SeriesBuffer* b = buffer_of(block->w2);
    const Cell* first = at<Cell>(b->head) + block->w1;
    const Cell* last = at<Cell>(b->tail);
    if (first >= last) return false;
    std::u32string text;
    uint32_t widest = 0;
    for (const Cell* c = first; c < last; c++) {
        const Cell* v = type_of(*c) == TYPE_WORD ? plain_word_value(c) : c;
        if (!v || !plain_text(v, text)) return false;
    }
    for (const char32_t cp : text) widest = std::max(widest, uint32_t(cp));
    // Nothing above allocated; the string is made in one step from here.
    Cell* result = stack::push(&*stack::arguments);
    string::make_at_unit(result, uint32_t(text.size()), widest < 0x80 ? 1 : widest <= 0xFFFF ? 2 : 4);
    for (const char32_t cp : text) string::append_char(result, uint32_t(cp));
    stack::set_result(result);
    return true;
}

}  // namespace zem::library::native_code
