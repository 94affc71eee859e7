#include "evaluator/natives_codec.hpp"

#include "datatypes/error.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/word.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem::natives {

namespace {

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

inline Cell* arg(int32_t n) { return stack::arguments + n; }

inline bool word_kind(uint32_t t) {
    return t == TYPE_WORD || t == TYPE_GET_WORD || t == TYPE_LIT_WORD || t == TYPE_REFINEMENT;
}

// The first argument word of a function's spec, as a word! (an error argument); none when the
// spec has none.
Cell first_arg_word(const Cell* fn) {
    const SeriesBuffer* b = buffer_of(fn->w2);
    const Cell* cells = at<Cell>(b->head);
    const uint32_t n = (b->tail - b->head) / sizeof(Cell);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t t = type_of(cells[i]);
        if (t == TYPE_REFINEMENT || t == TYPE_SET_WORD) break;
        if (!word_kind(t)) continue;
        Cell w = cells[i];
        w.header = TYPE_WORD;
        return w;
    }
    return NONE;
}

// The data against the typeset the argument cache keeps for the function's first argument.
void check_data(const Cell* fn, const Cell* name, const Cell* data) {
    const Off cache = interpreter::build_arg_cache(fn);
    const SeriesBuffer* b = buffer_of(cache);
    if (b->tail == b->head) return;
    const Cell typeset = at<Cell>(b->head)[0];
    if (type_of(typeset) != TYPE_TYPESET || typeset::has(&typeset, type_of(*data))) return;
    const Cell dt{TYPE_DATATYPE, type_of(*data), 0, 0};
    const Cell w = first_arg_word(fn);
    fire(ErrorId::script_expect_arg, name, &dt, &w);
}

// The arguments as the native's own spec block types them: a call that skipped the
// interpreter's checks must not reach an object's fields through something else.
void check_args() {
    const uint32_t o = type_of(*arg(3));
    int32_t bad = type_of(*arg(0)) != TYPE_OBJECT ? 0
                  : type_of(*arg(1)) != TYPE_WORD ? 1
                  : o != TYPE_BLOCK && o != TYPE_OBJECT && o != TYPE_NONE ? 3
                                                                          : -1;
    if (bad < 0) return;
    const Cell where = stack::running_function_name();
    const Cell dt{TYPE_DATATYPE, type_of(*arg(bad)), 0, 0};
    const Cell w = error::get_call_argument(bad);
    fire(ErrorId::script_expect_arg, &where, &dt, &w);
}

}  // namespace

void do_codec_(bool, const int32_t*) {
    check_args();
    Cell* codec = arg(0);
    Cell* action = arg(1);
    Cell* options = arg(3);
    stack::top = arg(4);

    // The settings object is the prototype the options extend.
    const Cell settings_word{TYPE_WORD, 0, uint32_t(symbol::make("settings")), 0xFFFFFFFFu};
    Cell* settings = stack::push(object::find_value(codec, &settings_word));
    const bool has_proto = type_of(*settings) == TYPE_OBJECT;
    switch (type_of(*options)) {
        case TYPE_BLOCK: {
            Cell* made = object::construct(options, has_proto ? settings : &NONE, false);
            *options = *made;
            break;
        }
        case TYPE_OBJECT:
            if (has_proto) {
                Cell* made = object::make(settings, options, TYPE_OBJECT);
                *options = *made;
            }
            break;
        default: *options = *settings; break;
    }
    stack::top = arg(4);

    const Cell fn_value = *object::find_value(codec, action);
    const uint32_t t = type_of(fn_value);
    if (t != TYPE_FUNCTION && t != TYPE_ROUTINE) fire(ErrorId::access_no_codec, action);
    Cell* fn = stack::push(&fn_value);
    Cell* name = stack::push(action);
    // The frame moves stack::arguments: the call's own cells are taken before it.
    Cell* data = arg(2);
    if (t == TYPE_FUNCTION) {
        check_data(fn, name, data);
        stack::push_function_frame(name, fn->w1);
    } else {
        stack::push_native_frame(name);
    }
    stack::push(data);
    stack::push(options);
    callback::call_function(fn, fn->w1, name, callback::KIND_INTERPRETER);
    const Cell out = *stack::arguments;
    if (t == TYPE_FUNCTION)
        stack::pop_function_frame();
    else
        stack::pop_frame();
    stack::set_result(&out);
}

}  // namespace zem::natives
