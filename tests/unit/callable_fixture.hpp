// Values for the callable, path and typeset tests: the types registered over the block fixture,
// the global words of the datatype names holding their datatypes (as the boot image sets them),
// and a loader that also reads the spec forms: set-words (a:), get-words (:a), refinements (/a),
// lit-words ('a) and strings ("doc").
#pragma once
#include <cstring>
#include <string>

#include "block_fixture.hpp"
#include "datatypes/action.hpp"
#include "datatypes/function.hpp"
#include "datatypes/native.hpp"
#include "datatypes/op.hpp"
#include "datatypes/path.hpp"
#include "datatypes/routine.hpp"
#include "datatypes/typeset.hpp"

namespace zem::test {

class Callables : public Blocks {
protected:
    void SetUp() override {
        Blocks::SetUp();
        native::init();
        action::init();
        op::init();
        path::init();
        lit_path::init();
        set_path::init();
        get_path::init();
        function::init();
        routine::init();
        typeset::init();
        for (uint32_t t = 1; t <= datatype::top_id; t++) {
            if (!datatype::registered(t)) continue;
            Cell* w = global(datatype::names[t].name);
            const Cell type{TYPE_DATATYPE, t, 0, 0};
            word::set(w, &type);
            stack::top = w;
        }
    }

    // The values of the text (no outer brackets) in a new block on the data stack.
    static Cell* spec(const char* text) {
        const char* p = text;
        return nested(p, '\0', TYPE_BLOCK);
    }

    // A new unset cell on the data stack (the collector reads every cell below the top).
    static Cell* slot() { return stack::push(&unset_value); }

    static Cell* str(const char* text) {
        return string::from_text(text, uint32_t(std::strlen(text)), string::ENCODING_UTF8);
    }

    // The name of the word-like value (an error argument).
    static std::string name_of(const Cell& word) { return symbol::utf8(int32_t(word.w2)); }

    // A pushed function of the spec and body texts.
    static Cell* func(const char* spec_text, const char* body_text) {
        Cell* s = spec(spec_text);
        Cell* b = spec(body_text);
        function::build(s, b, 0, 0, 0, function::validate(s));
        *s = *stack::get_top();
        stack::top = s + 1;
        return s;
    }

    // A pushed native! or action! as the boot image's maker pushes it, over any spec: `make`
    // holds a spec to the entry's definition (native_test.cpp).
    static Cell* make_native(uint32_t type, const char* spec_text, int32_t index) {
        Cell* proto = slot();
        Cell* s = spec(spec_text);
        *proto = *native::push(type, uint32_t(index), s);
        stack::top = proto + 1;
        return proto;
    }

private:
    static void items(const char*& p, char close) {
        while (*p && *p != close) {
            const char c = *p;
            if (c == ' ' || c == '\n') {
                p++;
            } else if (c == '[' || c == '(') {
                p++;
                nested(p, c == '[' ? ']' : ')', c == '[' ? TYPE_BLOCK : TYPE_PAREN);
            } else if (c == '"') {
                const char* start = ++p;
                while (*p && *p != '"') p++;
                string::from_text(start, uint32_t(p - start), string::ENCODING_UTF8);
                if (*p) p++;
            } else if ((c >= '0' && c <= '9') || (c == '-' && p[1] >= '0' && p[1] <= '9')) {
                char* end;
                integer::push(int32_t(std::strtol(p, &end, 10)));
                p = end;
            } else if (std::strncmp(p, "#none", 5) == 0) {
                stack::push(&none_value);
                p += 5;
            } else {
                uint32_t type = TYPE_WORD;
                if (c == '\'' || c == ':' || c == '/') {
                    type = c == '\'' ? TYPE_LIT_WORD : c == ':' ? TYPE_GET_WORD : TYPE_REFINEMENT;
                    p++;
                }
                const char* start = p;
                while (*p && !std::strchr(" \n[]()", *p)) p++;
                std::string name(start, p);
                if (type == TYPE_WORD && name.size() > 1 && name.back() == ':') {
                    type = TYPE_SET_WORD;
                    name.pop_back();
                }
                global(name.c_str(), type);
            }
        }
    }

    // The values up to `close`, moved into a new series of the type that replaces them.
    static Cell* nested(const char*& p, char close, uint32_t type) {
        Cell* first = stack::top;
        items(p, close);
        if (*p == close && close) p++;
        const uint32_t n = uint32_t(stack::top - first);
        Cell* made = stack::push_reserve();
        *made = Cell{TYPE_UNSET, 0, 0, 0};
        block::make_at(made, int32_t(n));
        SeriesBuffer* b = buffer_of(made->w2);
        std::memcpy(at<Cell>(b->head), first, n * sizeof(Cell));
        b->tail = b->head + n * uint32_t(sizeof(Cell));
        cell::set_type(made, type);
        *first = *made;
        stack::top = first + 1;
        return first;
    }
};

}  // namespace zem::test
