#include "datatypes/symbol.hpp"

#include <cstring>

#include "datatypes/string.hpp"
#include "runtime/collector.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::symbol {

Cell* table = nullptr;
Off index = 0;

namespace {

Off symbols_node() { return table->w2; }

const uint8_t* name_bytes(const Cell* e, uint32_t* n) {
    const SeriesBuffer* b = buffer_of(e->w3);
    *n = b->tail - b->head;
    return at(b->head);
}

Cell string_cell(Off node) { return Cell{TYPE_STRING, 0, node, 0}; }

using collector::NodesPinned;

// The name of a symbol! cell as a string! on the data stack: its cached string when it has one,
// else a fresh decoding of its bytes.
Cell* name_on_stack(const Cell* symbol) {
    if (symbol->w2) {
        const Cell s = string_cell(symbol->w2);
        return stack::push(&s);
    }
    uint32_t n = 0;
    const uint8_t* p = name_bytes(symbol, &n);
    const std::string name(reinterpret_cast<const char*>(p), n);
    return string::from_text(name.data(), n, string::ENCODING_UTF8);
}

}  // namespace

void make_table() {
    Off node = memory::alloc_cells(TABLE_CAPACITY);
    table = root::append();
    *table = Cell{TYPE_BLOCK, 0, node, 0};
}

void make_index() {
    hashtable::symbol_resolve = resolve;
    index = hashtable::init(int32_t(TABLE_CAPACITY), table, hashtable::KIND_SYMBOLS, 1);
    collector::roots.symbol_table = &index;
}

int32_t make(const char* name) { return intern_utf8(name, uint32_t(std::strlen(name))); }

int32_t make_canonical(const char* name) {
    return intern(index, name, uint32_t(std::strlen(name)), true);
}

// A name is shown by decoding its bytes: a name the decoder refuses would make a word that no
// form, mold or error report could print, so it is refused here, before the word exists.
int32_t intern_utf8(const char* text, uint32_t length) {
    unicode::check_utf8(reinterpret_cast<const uint8_t*>(text), length);
    return intern(index, text, length, false);
}

int32_t intern_string(Cell* string, int32_t limit) {
    const std::string bytes = string::to_utf8(string, limit);
    return intern_utf8(bytes.data(), uint32_t(bytes.size()));
}

Cell* entry(int32_t id) { return at<Cell>(buffer_of(symbols_node())->head) + (id - 1); }

Cell* get(int32_t id) {
    get_string(id);
    return entry(id);
}

Off get_string(int32_t id) {
    if (Off cached = entry(id)->w2) return cached;
    // Decoding allocates and may move the name: work from a copy.
    const std::string name = utf8(id);
    Off node = string::make_from_utf8(reinterpret_cast<const uint8_t*>(name.data()),
                                      uint32_t(name.size()));
    entry(id)->w2 = node;
    return node;
}

int32_t resolve(int32_t id) {
    int32_t alias = int32_t(entry(id)->w1);
    return alias > 0 ? alias : id;
}

int32_t alias_of(int32_t id) { return int32_t(entry(id)->w1); }

std::string utf8(int32_t id) {
    uint32_t n = 0;
    const uint8_t* p = name_bytes(entry(id), &n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

Cell* push_string(const Cell* word) {
    // A fresh buffer: the cached one stays private to the symbol.
    const std::string name = utf8(int32_t(word->w2));
    return string::from_text(name.data(), uint32_t(name.size()), string::ENCODING_UTF8);
}

int32_t compare_names(int32_t id1, int32_t id2, int32_t op) {
    get_string(id1);
    Off second = get_string(id2);
    Cell a = string_cell(entry(id1)->w2);
    Cell b = string_cell(second);
    return string::compare_strings(&a, &b, op, false);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_SYMBOL) return -2;
    // The cells may be copies of entries: read each name from the cell itself.
    NodesPinned pinned;
    const Cell first = *value1, second = *value2;
    Cell* base = stack::top;
    Cell* a = name_on_stack(&first);
    Cell* b = name_on_stack(&second);
    int32_t result = string::compare_strings(a, b, op, false);
    stack::top = base;
    return result;
}

void init() { datatype::register_(TYPE_SYMBOL, 0, "symbol!", Actions{.compare = compare}); }

}  // namespace zem::symbol
