// The lexer over the callable fixture (paths and functions registered) with binary! and the
// literal types of the loaders added: text
// loaded into a block on the data stack and shown molded, or the syntax error it raised shown as
// "!id arg1 | arg2 | arg3" (strings formed, other arguments molded); and the helpers that set up
// globals, natives and code for the evaluator's tests.
#pragma once
#include <climits>
#include <cstring>
#include <string>

#include "callable_fixture.hpp"
#include "datatypes/binary.hpp"
#include "datatypes/date.hpp"
#include "datatypes/map.hpp"
#include "datatypes/issue.hpp"
#include "datatypes/string_like.hpp"
#include "datatypes/time.hpp"
#include "datatypes/money.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/percent.hpp"
#include "datatypes/tuple.hpp"
#include "evaluator/natives_table.hpp"
#include "runtime/error_ids.hpp"
#include "scanner/lexer.hpp"
#include "scanner/transcode.hpp"

namespace zem::test {

class Lexing : public Callables {
protected:
    void SetUp() override {
        Callables::SetUp();
        binary::init();
        // The literal types the loaders make.
        pair::init();
        percent::init();
        tuple::init();
        time_::init();
        date::init();
        money::init();
        point::init_2d();
        point::init_3d();
        map::init();
        issue::init();
        url::init();
        file::init();
        tag::init();
        email::init();
        ref::init();
        lexer::init();
        lexer::run_callback = nullptr;
        lexer::exit_states = none_value;
    }

    void TearDown() override {
        lexer::run_callback = nullptr;
        lexer::exit_states = none_value;
        Callables::TearDown();
    }

    // The text's values in a new block on the data stack.
    static Cell* load_block(const char* text) {
        Cell* target = stack::push(&none_value);
        lexer::transcode(target, reinterpret_cast<const uint8_t*>(text), uint32_t(std::strlen(text)), {});
        return target;
    }

    static void set_global(const char* name, const Cell* value) {
        Cell* w = global(name);
        word::set(w, value);
        stack::top = w;
    }

    // A native! of the spec behind the entry, set to the global word (or made an infix operator).
    static void native(int32_t index, const char* name, const char* spec_text, natives::Entry entry,
                       bool infix = false) {
        natives::table[index] = entry;
        Cell* text = load_block(spec_text);
        Cell* made = native::push(TYPE_NATIVE, uint32_t(index), text);
        if (infix) made->header = TYPE_OP | (TYPE_NATIVE << op::WRAPPED_SHIFT);
        set_global(name, made);
        stack::top = text;
    }

    static std::string error_name(ErrorId id) {
        for (const ErrorIdName& e : error_id_names)
            if (e.id == id) return e.name;
        return "?";
    }

    // The raised error, as the tables write it.
    static std::string raised_text() {
        const RaisedError& e = runtime::raised;
        std::string out = "!" + error_name(e.id);
        for (int i = 0; i < 3; ++i) {
            if (type_of(e.args[i]) == TYPE_NONE) continue;
            Cell* arg = stack::push(&e.args[i]);
            out += (i ? " | " : " ") + (type_of(*arg) == TYPE_STRING ? form(arg) : mold(arg));
            stack::top = arg;
        }
        return out;
    }

    // Runs the body inside a try frame: "" when it completed, else the raised error's text.
    template <class F>
    static std::string caught(F&& body) {
        std::string failure;
        if (auto id = error_of(body)) failure = raised_text();
        return failure;
    }

    // The text's bytes loaded in the given modes into a block, molded without its brackets, or
    // the error. The type the transcode answered goes to *type when asked.
    static std::string loaded(const std::string& text, lexer::Modes modes = {},
                              int32_t* type = nullptr, int32_t* consumed = nullptr) {
        Cell* target = stack::push(&none_value);
        int32_t answer = 0;
        std::string failure = caught([&] {
            answer = lexer::transcode(target, reinterpret_cast<const uint8_t*>(text.data()),
                                      uint32_t(text.size()), modes, consumed);
        });
        if (type) *type = answer;
        std::string out = failure;
        if (failure.empty()) out = type_of(*target) == TYPE_BLOCK ? mold(target, false, true) : mold(target);
        stack::top = target;
        return out;
    }
};

}  // namespace zem::test
