// Strings for the string action, mold and search tests: values made from UTF-8 on the data stack
// (so the collector's stress modes keep them), read back as UTF-8.
#pragma once
#include <cstring>
#include <initializer_list>
#include <string>

#include "block_fixture.hpp"
#include "datatypes/string.hpp"

namespace zem::test {

class StringValues : public Blocks {
protected:
    // A string of the given type holding the UTF-8 text (loaded: Latin-1 stays in one byte).
    static Cell* str(const std::string& utf8, uint32_t type = TYPE_STRING) {
        Cell* s = string::from_text(utf8.data(), uint32_t(utf8.size()), string::ENCODING_UTF8);
        s->header = type;
        return s;
    }
    // The same positioned at index.
    static Cell* str_at(const std::string& utf8, uint32_t index) {
        Cell* s = str(utf8);
        s->w1 = index;
        return s;
    }
    static Cell* ch(uint32_t cp) { return char_::push(int32_t(cp)); }
    static Cell* integer_value(int32_t v) { return integer::push(v); }
    // A binary! of the bytes (the datatype need not be registered: its cells are read directly).
    static Cell* bytes(std::initializer_list<uint8_t> list) {
        Cell* b = stack::push_reserve();
        *b = Cell{TYPE_UNSET, 0, 0, 0};
        const Off node = memory::alloc_bytes(int64_t(list.size()));
        *b = Cell{TYPE_BINARY, 0, node, 0};
        SeriesBuffer* buffer = buffer_of(node);
        for (uint8_t byte : list) *at(buffer->tail++) = byte;
        return b;
    }

    // The text from the position, and the whole text.
    static std::string utf8(const Cell* s) {
        Cell* copy = stack::push(s);
        std::string t = string::to_utf8(copy);
        stack::top = copy;
        return t;
    }
    static std::string whole_text(const Cell* s) {
        Cell* copy = stack::push(s);
        copy->w1 = 0;
        std::string t = string::to_utf8(copy);
        stack::top = copy;
        return t;
    }
    static uint32_t unit(const Cell* s) { return string::unit_of_value(s); }
};

}  // namespace zem::test
