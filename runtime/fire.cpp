#include "runtime/fire.hpp"

#include <cctype>
#include <string>

#include "datatypes/error.hpp"
#include "datatypes/string.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/heap.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"

namespace zem {

namespace runtime {
ErrorId fired = ErrorId::internal_not_done;
RaisedError raised{};
void (*trace_error)(Cell*) = nullptr;
}  // namespace runtime

namespace {
constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

// True while fire makes an error! value: an error raised meanwhile cannot be made in turn.
bool making = false;

struct Making {
    bool was = making;
    explicit Making(bool on) { making = on; }
    ~Making() { making = was; }
};

// An error! made by the catalog has a context; a bare one has none.
bool is_object(const Cell* error) { return error->w1 != 0; }

const ErrorIdName* entry_of(ErrorId id) {
    for (const ErrorIdName& e : error_id_names)
        if (e.id == id) return &e;
    return nullptr;
}

void print_bare(const Cell* error) {
    const ErrorIdName* e = entry_of(error_fields::id_of(error));
    if (!e) {
        print_line({PrintItem::str("*** Internal Error: invalid error object field value")});
        return;
    }
    // Category titles are the catalog's: "Script Error" and the like, "note" for notes.
    std::string title = e->category;
    if (title != "note") {
        title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
        title += " Error";
    }
    print_line({PrintItem::str("*** "), PrintItem::str(title.c_str()), PrintItem::str(": "),
                PrintItem::str(e->name)});
}
}  // namespace

void fire(ErrorId id, const Cell* arg1, const Cell* arg2, const Cell* arg3) {
    runtime::fired = id;
    // Before the stacks exist nothing can hold the error: the code alone travels.
    if (!stack::bottom) throw_code(THROW_ERROR);

    const Cell* given[3] = {arg1, arg2, arg3};
    Cell* kept[3] = {};
    for (int i = 0; i < 3; ++i)
        if (given[i]) kept[i] = stack::push(given[i]);

    RaisedError& e = runtime::raised;
    e.id = id;
    for (int i = 0; i < 3; ++i) e.args[i] = kept[i] ? *kept[i] : NONE;
    e.where = NONE;
    e.stack = NONE;

    // Until the catalog exists (early start-up, the lower layers' tests) no program runs.
    if (!error::ready()) {
        const Cell bare{TYPE_ERROR, 0, static_cast<uint32_t>(id), 0};
        stack::throw_error(stack::push(&bare));
    }
    // An error raised while one is made gives that one up. Out of memory, the no-memory error
    // made at start-up serves, since making another needs memory again.
    if (making) raise_spare(id == ErrorId::internal_no_memory ? id : ErrorId::internal_stack_overflow);
    Cell* error;
    {
        Making guard(true);
        error = error::create(id, kept[0], kept[1], kept[2]);
        // The program took the entry out of the catalog: the error is made without it.
        if (!error) error = error::create_unlisted(id, kept[0], kept[1], kept[2]);
    }
    if (runtime::trace_error) {
        const uint32_t thrown = runtime::thrown;
        runtime::thrown = 0;
        runtime::trace_error(error);
        runtime::thrown = thrown;
    }
    stack::throw_error(error);
}

void fire_overflow() {
    Making guard(false);
    fire(ErrorId::internal_stack_overflow);
}

void raise_spare(ErrorId id) {
    runtime::fired = id;
    const Cell* spare = error::spare_error(id);
    if (!spare) {
        const Cell bare{TYPE_ERROR, 0, static_cast<uint32_t>(id), 0};
        stack::throw_error(&bare);
    }
    stack::throw_error(spare);
}

void raise_spare_overflow() { raise_spare(ErrorId::internal_stack_overflow); }

namespace error_fields {

ErrorId id_of(const Cell* error) {
    if (!is_object(error)) return static_cast<ErrorId>(error->w2);
    const Cell* code = error::field(error, error::FIELD_CODE);
    return static_cast<ErrorId>(type_of(*code) == TYPE_INTEGER ? code->w2 : 0xFFFFu);
}

void set_where_if_none(Cell* error, const Cell& word) {
    if (is_object(error)) {
        error::set_where(error, &word);
        return;
    }
    if (type_of(runtime::raised.where) == TYPE_NONE) runtime::raised.where = word;
}

void record_frame_top(Cell* error, int32_t frame_index, uint32_t calls) {
    Cell* stack = is_object(error) ? error::field(error, error::stack_field_index())
                                   : &runtime::raised.stack;
    if (type_of(*stack) == TYPE_BLOCK) return;
    // Word 3 of an integer! is spare: it carries the call list of the throw.
    *stack = Cell{TYPE_INTEGER, 0, static_cast<uint32_t>(frame_index), calls};
}

void print_uncaught(const Cell* error) {
    // The report is made in memory: when making it raises again (memory is gone), the error
    // that raised is told by its name alone.
    static bool reporting = false;
    if (!is_object(error) || reporting) {
        print_bare(error);
        return;
    }
    reporting = true;
    Cell* e = stack::push(error);
    Cell* text = string::make_at(stack::push_reserve(), 64);
    act::Form form = datatype::actions[TYPE_ERROR].form;
    if (form) form(e, text, nullptr, INT32_MAX);
    const std::string report = string::to_utf8(text);
    print_line({PrintItem::str(report.c_str())});
    stack::top = e;
    reporting = false;
}

}  // namespace error_fields
}  // namespace zem
