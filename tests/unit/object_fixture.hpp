// Objects, errors and the system object over the well-known words, with stand-ins for the two
// interpreter services they use: evaluating a spec block (set-words followed by a literal, a
// lit-word standing for its word, or a word read for its value) and calling a change handler
// (each call recorded as the molded cells it was given).
//
// Values are written as text: integers, words, set-words (a:), lit-words ('a), get-words (:a),
// refinements (/a), strings ("..."), paths (a/b), #none #true #false, blocks and parens; a line
// break sets the new-line flag of the value after it. Every value lives on the data stack.
#pragma once
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "block_fixture.hpp"
#include "datatypes/error.hpp"
#include "datatypes/function.hpp"
#include "datatypes/object.hpp"
#include "datatypes/path.hpp"
#include "runtime/ownership.hpp"
#include "runtime/system_object.hpp"

namespace zem::test {

// One call of a change handler: the frame's symbol, the flags and each argument molded.
struct HandlerCall {
    std::string frame;
    uint32_t flags;
    std::vector<std::string> args;
};

class Objects : public Blocks {
protected:
    static inline std::vector<HandlerCall> calls;

    void SetUp() override {
        Blocks::SetUp();
        path::init();
        lit_path::init();
        set_path::init();
        get_path::init();
        function::init();
        object::init();
        error::init();
        ownership::init();
        system_object::init();
        object::eval_body = eval_stand_in;
        object::call_function = call_stand_in;
        calls.clear();
    }

    void TearDown() override {
        object::eval_body = nullptr;
        object::call_function = nullptr;
        ownership::object_fire_on_deep_change = nullptr;
        ownership::table = 0;
        error::catalog = error::standard = nullptr;
        calls.clear();
        Blocks::TearDown();
    }

    // Loads the text of one value.
    static Cell* value(const char* text) {
        const char* p = text;
        Cell* first = stack::top;
        items(p, '\0');
        return first;
    }

    // The text of an action slot on the value.
    static std::string mold_of(Cell* v, bool flat = false, bool all = false, bool only = false) {
        Cell* buffer = new_buffer();
        datatype::actions[type_of(*v)].mold(v, buffer, only, all, flat, nullptr, INT32_MAX, 0);
        std::string s = text_of(buffer);
        stack::top = buffer;
        return s;
    }
    static std::string form_of(Cell* v) {
        Cell* buffer = new_buffer();
        datatype::actions[type_of(*v)].form(v, buffer, nullptr, INT32_MAX);
        std::string s = text_of(buffer);
        stack::top = buffer;
        return s;
    }

    // `make object! spec`, `make proto spec`.
    static Cell* make_object(const char* spec) {
        Cell* type = datatype::push(TYPE_OBJECT);
        return object::make(type, value(spec), TYPE_OBJECT);
    }
    static Cell* derive(Cell* proto, const char* spec) {
        return object::make(proto, value(spec), TYPE_OBJECT);
    }

    // The element of the path read (value null) or set through the parent's eval-path slot, as
    // the last element unless said otherwise.
    static Cell* eval_path(Cell* parent, Cell* element, Cell* v, Cell* path, bool flag = false,
                           bool last = true) {
        act::EvalPath f = datatype::actions[type_of(*parent)].eval_path;
        return f(parent, element, v, path, nullptr, nullptr, -1, false, flag, last, false);
    }
    // `select object key`.
    static Cell* select_key(Cell* object, Cell* key) {
        return object::select(object, key, nullptr, false, false, false, false, nullptr, nullptr,
                              false, false);
    }

    // A function! built from spec and body, on the data stack.
    static Cell* func(const char* spec, const char* body) {
        Cell* s = value(spec);
        Cell* b = value(body);
        function::build(s, b, 0, 0, 0, 0);
        const Cell made = *stack::get_top();
        *s = made;
        stack::top = s + 1;
        return s;
    }

    // The value of the object's field.
    static Cell* field_of(Cell* object, const char* name) {
        const Cell w{TYPE_WORD, 0, uint32_t(sym(name)), 0};
        return object::find_value(object, &w);
    }
    static void set_field(Cell* object, const char* name, const Cell* v) {
        const Cell w{TYPE_WORD, 0, uint32_t(sym(name)), word::NO_INDEX};
        context::set_or_add_value(object->w1, &w, v);
    }

    // The error raised by the body as an error! value (none when it raised nothing).
    template <class F>
    static Cell* caught(F&& body) {
        Cell* slot = stack::push(&none_value);
        Cell t = word(1);
        stack::push_try_frame(&t);
        if (run(THROW_ERROR, [&] {
                body();
                stack::pop_frame();
            }))
            *slot = *stack::get_top();
        stack::top = slot + 1;
        return slot;
    }

    // The first line of an error's report: "*** Title: message".
    static std::string headline(Cell* error) {
        const std::string report = form_of(error);
        return report.substr(0, report.find('\n'));
    }

private:
    static void eval_stand_in(Cell* block) {
        Cell* b = stack::push(block);
        const uint32_t n = uint32_t(block::zs_length_q(b));
        for (uint32_t i = 0; i < n;) {
            uint32_t j = i;
            while (j < n && type_of(block::zs_head(b)[j]) == TYPE_SET_WORD) j++;
            Cell* v = stack::push(j < n ? block::zs_head(b) + j : &none_value);
            if (type_of(*v) == TYPE_LIT_WORD) v->header = TYPE_WORD;
            else if (type_of(*v) == TYPE_WORD) *v = *word::get(v);
            for (uint32_t k = i; k < j; k++) {
                Cell* w = stack::push(block::zs_head(b) + k);
                word::set(w, v);
                stack::top = w;
            }
            stack::top = v;
            i = j + 1;
        }
        stack::top = b;
    }

    static void call_stand_in(Cell*, Off, int32_t frame_symbol, uint32_t flags) {
        HandlerCall call{symbol::utf8(frame_symbol), flags, {}};
        // Like user code, the handler may collect: everything must survive it.
        collector::collect();
        for (Cell* c = stack::arguments; c < stack::top; ++c) call.args.push_back(mold_of(c));
        calls.push_back(call);
    }

    static void items(const char*& p, char close) {
        uint32_t flag = 0;
        while (*p && *p != close) {
            const char c = *p;
            if (c == '\n' || c == ' ') {
                if (c == '\n') flag = CELL_NEW_LINE;
                p++;
                continue;
            }
            Cell* v;
            if (c == '[' || c == '(') {
                p++;
                v = nested(p, c == '[' ? ']' : ')', c == '[' ? TYPE_BLOCK : TYPE_PAREN);
            } else if (c == '"') {
                const char* start = ++p;
                while (*p && *p != '"') p++;
                v = string::from_text(start, uint32_t(p - start), string::ENCODING_UTF8);
                if (*p) p++;
            } else if ((c >= '0' && c <= '9') || (c == '-' && p[1] >= '0' && p[1] <= '9')) {
                char* end;
                v = integer::push(int32_t(std::strtol(p, &end, 10)));
                p = end;
            } else if (c == '#') {
                const char* start = p;
                while (*p && !std::strchr(" \n[]()", *p)) p++;
                const std::string name(start, p);
                const Cell* named = name == "#true"    ? &true_value
                                    : name == "#false" ? &false_value
                                                       : &none_value;
                v = stack::push(named);
            } else {
                v = word_or_path(p);
            }
            v->header |= flag;
            flag = 0;
        }
    }

    static Cell* word_or_path(const char*& p) {
        uint32_t type = TYPE_WORD;
        if (*p == '\'') type = TYPE_LIT_WORD, p++;
        else if (*p == ':') type = TYPE_GET_WORD, p++;
        else if (*p == '/') type = TYPE_REFINEMENT, p++;
        Cell* first = stack::top;
        for (;;) {
            const char* start = p;
            while (*p && !std::strchr(" \n[]()/", *p)) p++;
            std::string name(start, p);
            uint32_t t = type;
            if (name.size() > 1 && name.back() == ':') {
                name.pop_back();
                t = TYPE_SET_WORD;
            }
            global(name.c_str(), t);
            if (*p != '/' || type == TYPE_REFINEMENT) break;
            p++;
        }
        if (stack::top - first == 1) return first;
        return gather(first, TYPE_PATH);
    }

    static Cell* nested(const char*& p, char close, uint32_t type) {
        Cell* first = stack::top;
        items(p, close);
        if (*p == close) p++;
        return gather(first, type);
    }

    // The cells pushed from `first` become one series of the type, in their place.
    static Cell* gather(Cell* first, uint32_t type) {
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
