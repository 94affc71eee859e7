#include "runtime/fire.hpp"

#include <cctype>
#include <string>

#include "runtime/heap.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"

namespace zem {

namespace runtime {
ErrorId fired = ErrorId::internal_not_done;
RaisedError raised{};
}  // namespace runtime

namespace {
constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

const ErrorIdName* entry_of(ErrorId id) {
    for (const ErrorIdName& e : error_id_names)
        if (e.id == id) return &e;
    return nullptr;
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
    Cell error{TYPE_ERROR, 0, static_cast<uint32_t>(id), 0};
    stack::throw_error(stack::push(&error));
}

namespace error_fields {

ErrorId id_of(const Cell* error) { return static_cast<ErrorId>(error->w2); }

void set_where_if_none(Cell*, const Cell& word) {
    if (type_of(runtime::raised.where) == TYPE_NONE) runtime::raised.where = word;
}

void record_frame_top(Cell*, int32_t frame_index) {
    if (type_of(runtime::raised.stack) == TYPE_BLOCK) return;
    runtime::raised.stack = Cell{TYPE_INTEGER, 0, static_cast<uint32_t>(frame_index), 0};
}

void print_uncaught(const Cell* error) {
    const ErrorIdName* e = entry_of(id_of(error));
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

}  // namespace error_fields
}  // namespace zem
