// Blocks written as text for the series and block tests: "[a 1 [b] (c)]" loads integers, words
// (bound globally), lit-words ('a), #none, nested blocks and parens, and a line break sets the
// new-line flag of the value after it. Values are built on the data stack, so they survive the
// collections of the stress modes.
#pragma once
#include <climits>
#include <cstring>
#include <string>

#include "datatypes/block.hpp"
#include "datatypes/char.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/paren.hpp"
#include "datatypes/series.hpp"
#include "datatypes/unset.hpp"
#include "words_fixture.hpp"

namespace zem::test {

class Blocks : public Words {
protected:
    void SetUp() override {
        Words::SetUp();
        unset::init();
        none::init();
        logic::init();
        integer::init();
        char_::init();
        float_::init();
        series::init();
        block::init();
        paren::init();
        string::init();
    }

    // Loads the text of one value (a block or paren when it starts with one).
    static Cell* load(const char* text) {
        const char* p = text;
        Cell* first = stack::top;
        items(p, '\0');
        return first;  // the first value loaded
    }

    static std::string mold(Cell* value, bool flat = false, bool only = false) {
        Cell* buffer = new_buffer();
        datatype::actions[type_of(*value)].mold(value, buffer, only, false, flat, nullptr, INT32_MAX, 0);
        std::string s = text_of(buffer);
        stack::top = buffer;
        return s;
    }

    static std::string form(Cell* value) {
        Cell* buffer = new_buffer();
        datatype::actions[type_of(*value)].form(value, buffer, nullptr, INT32_MAX);
        std::string s = text_of(buffer);
        stack::top = buffer;
        return s;
    }

    // The whole series from its head, molded, and its position (1-based).
    static std::string whole(const Cell* series) {
        Cell* h = stack::push(series);
        h->w1 = 0;
        std::string s = mold(h);
        stack::top = h;
        return s;
    }

    static Cell* push_int(int32_t v) { return integer::push(v); }
    static Cell* push_word(const char* name, uint32_t type = TYPE_WORD) { return global(name, type); }

    // Runs a slot that works on the result slot, with the operands from `first` on as the call's
    // arguments.
    template <class F>
    static void on_arguments(Cell* first, F&& body) {
        Cell* saved = stack::arguments;
        stack::arguments = first;
        body();
        stack::arguments = saved;
    }

private:
    // Pushes the values up to `close`; answers when it is met (or the text ends).
    static void items(const char*& p, char close) {
        uint32_t flag = 0;
        while (*p && *p != close) {
            const char c = *p;
            if (c == '\n') {
                flag = CELL_NEW_LINE;
                p++;
                continue;
            }
            if (c == ' ') {
                p++;
                continue;
            }
            Cell* v;
            if (c == '[' || c == '(') {
                p++;
                v = nested(p, c == '[' ? ']' : ')', c == '[' ? TYPE_BLOCK : TYPE_PAREN);
            } else if ((c >= '0' && c <= '9') || (c == '-' && p[1] >= '0' && p[1] <= '9')) {
                char* end;
                v = integer::push(int32_t(std::strtol(p, &end, 10)));
                p = end;
            } else if (std::strncmp(p, "#none", 5) == 0) {
                v = stack::push(&none_value);
                p += 5;
            } else {
                const bool lit = c == '\'';
                if (lit) p++;
                const char* start = p;
                while (*p && !std::strchr(" \n[]()", *p)) p++;
                v = global(std::string(start, p).c_str(), lit ? TYPE_LIT_WORD : TYPE_WORD);
            }
            v->header |= flag;
            flag = 0;
        }
    }

    static Cell* nested(const char*& p, char close, uint32_t type) {
        Cell* first = stack::top;
        items(p, close);
        if (*p == close) p++;
        const uint32_t n = uint32_t(stack::top - first);
        const Off node = memory::alloc_cells(n + 1);
        SeriesBuffer* b = buffer_of(node);
        std::memcpy(at<Cell>(b->head), first, n * sizeof(Cell));
        b->tail = b->head + n * uint32_t(sizeof(Cell));
        stack::top = first;
        Cell* made = stack::push_reserve();
        *made = Cell{type, 0, node, 0};
        return made;
    }
};

}  // namespace zem::test
