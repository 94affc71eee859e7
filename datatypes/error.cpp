/*
 * Makes error values, writes their report text and supplies the message catalog they are named
 * from. An error is an object copied from a prototype, and its type and id words select a category
 * and a message in the catalog. make checks a spec against that catalog; the create functions
 * build on make, except create_unlisted, which fills a blank error directly. The catalog and the
 * prototype must be in place first. Once an error is made, set_where and capture_stack complete
 * it, and form looks the message up again when printing, because a program may have changed either
 * side since.
 */
#include "datatypes/error.hpp"

#include <algorithm>
#include <cstring>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/none.hpp"
#include "datatypes/object.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/error_catalog.hpp"
#include "runtime/fire.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::error {

Cell* catalog = nullptr;
Cell* standard = nullptr;
// When not null, the cell is copied into the near field of each new error. The pointer is read at
// that moment, so it must still point to a live cell then.
const Cell* interpreter_near = nullptr;

namespace {

// The errors made at start-up for when one cannot be made, and their fields as made (root-block
// cells).
struct Spare {
    ErrorId id;
    Cell* error;
    Cell* fields;
};
// The pointers stay null until make_spare fills them, and spare_error skips an entry whose error
// is still null.
Spare spares[] = {{ErrorId::internal_stack_overflow, nullptr, nullptr},
                  {ErrorId::internal_no_memory, nullptr, nullptr}};

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};
constexpr int32_t NEAR_LIMIT = 40;
// Counted afresh for each word in a message block, not over the whole message: two long arguments
// may each take about this many characters.
constexpr int32_t ARGUMENT_LIMIT = 80;

Off ctx_of(const Cell* c) { return c->w1; }

Cell* push_text(const char* text) {
    return string::from_text(text, uint32_t(std::strlen(text)), string::ENCODING_UTF8);
}

// The budget drops by the byte length, which equals the character count for the ASCII literals
// passed here. It may go below zero; nothing in this function stops at that point.
int32_t append_text(Cell* buffer, const char* text, int32_t budget) {
    const uint32_t n = uint32_t(std::strlen(text));
    string::append_cstring_part(buffer, text, n);
    return budget - int32_t(n);
}

// Characters of the buffer, for the writers whose own budget is a limit of their own.
int32_t length_of(Cell* buffer) { return int32_t(string::length_from_start(buffer)); }

// The handler works on a pushed copy, and resetting the top to that copy drops it along with
// anything the handler left above it. A type without a form action writes nothing and leaves the
// budget as it was.
int32_t form_cell(const Cell& value, Cell* buffer, Cell* part, int32_t budget) {
    Cell* v = stack::push(&value);
    if (act::Form f = datatype::actions[type_of(*v)].form) budget = f(v, buffer, part, budget);
    stack::top = v;
    return budget;
}

int32_t mold_cell(const Cell& value, Cell* buffer, bool only, bool flat, Cell* part,
                  int32_t budget) {
    Cell* v = stack::push(&value);
    if (act::Mold f = datatype::actions[type_of(*v)].mold)
        budget = f(v, buffer, only, false, flat, part, budget, 0);
    stack::top = v;
    return budget;
}

// Writes the value molded on one line without its outer brackets, stopping at the first value
// met once `NEAR_LIMIT` characters are written; answers the budget less what was written.
int32_t mold_near(const Cell& value, Cell* buffer, int32_t budget) {
    // The writer below is given its own limit of 40, so the budget it returns says nothing about
    // the caller's. The real cost is measured from the buffer: with a budget of 500 and a buffer
    // that grows from 12 to 47 characters, the answer is 465.
    const int32_t before = length_of(buffer);
    Cell* limit = stack::push_reserve();
    *limit = Cell{TYPE_INTEGER, 0, uint32_t(NEAR_LIMIT), 0};
    // Source text that failed to load stands for itself: it is shown as written.
    if (type_of(value) == TYPE_STRING)
        form_cell(value, buffer, limit, NEAR_LIMIT);
    else
        mold_cell(value, buffer, true, true, limit, NEAR_LIMIT);
    stack::top = limit;
    return budget - (length_of(buffer) - before);
}

// The value of the named field of an object value, or null.
Cell* object_field(const Cell* object, int32_t symbol) {
    // Accepting null and non-objects lets system_value chain two lookups without a check between
    // them: a missing outer step simply gives null for the inner one.
    if (!object || type_of(*object) != TYPE_OBJECT) return nullptr;
    const int32_t n = context::find_word(object->w1, symbol, true);
    return n < 0 ? nullptr : context::value_cell(object->w1, n);
}

// system/<outer>/<inner>, or null when any step is missing.
Cell* system_value(const char* outer, const char* inner) {
    const int32_t s = symbol::make("system");
    const int32_t o = symbol::make(outer);
    const int32_t i = symbol::make(inner);
    const int32_t n = context::find_word(context::global, s, true);
    if (n < 0) return nullptr;
    return object_field(object_field(context::value_cell(context::global, n), o), i);
}

// The category object of catalog entry n (a catalog under the program's hands may hold
// anything: null unless it is an object).
Cell* category_at(int32_t n) {
    Cell* c = context::value_cell(ctx_of(catalog), n);
    return type_of(*c) == TYPE_OBJECT ? c : nullptr;
}

// Index of the word's category in the catalog, -1 when it names none.
int32_t category_index(const Cell* word) {
    if (type_of(*word) != TYPE_WORD) return -1;
    // The position found is the category's number, the hundreds part of an error code. A catalog
    // field that is no longer an object counts as not found.
    const int32_t n = context::find_word(ctx_of(catalog), int32_t(word->w2), true);
    return n >= 0 && category_at(n) ? n : -1;
}

// Index of the word among the category's ids, -1 when it names none.
int32_t id_index(int32_t category, const Cell* word) {
    // A negative category is accepted, so the result of category_index can be passed in unchecked.
    // The slots before FIRST_ID_FIELD hold the category's own code and type, so the word type used
    // as an id is found in the object but still answers -1.
    if (category < 0 || type_of(*word) != TYPE_WORD) return -1;
    const int32_t n = context::find_word(ctx_of(category_at(category)), int32_t(word->w2), true);
    return n >= FIRST_ID_FIELD ? n : -1;
}

// The word is bound to the catalog itself: w1 is the catalog's context, w2 the symbol and the last
// word the slot index. The caller must have checked that n is a valid slot.
Cell category_word(int32_t n) {
    const Cell* e = context::word_in(ctx_of(catalog), n);
    return Cell{TYPE_WORD, ctx_of(catalog), e->w2, uint32_t(n)};
}

Cell id_word(int32_t category, int32_t n) {
    const Off ctx = ctx_of(category_at(category));
    const Cell* e = context::word_in(ctx, n);
    return Cell{TYPE_WORD, ctx, e->w2, uint32_t(n)};
}

// The shared word is copied before its header is reduced to a plain word, so the constant itself
// keeps its type. Does not return.
[[noreturn]] void invalid_spec_field(const Cell* which) {
    Cell* w = stack::push(which);
    w->header = TYPE_WORD;
    fire(ErrorId::script_invalid_spec_field, w);
}

void set_code(Cell* e, int32_t category, int32_t id) {
    // The inverse of the split in make: category 3 with its sixth id, in slot FIRST_ID_FIELD + 5,
    // gives 305. The scheme leaves room for 100 ids in a category, since a hundred-and-first would
    // run into the next category's codes.
    const int32_t code = 100 * category + id - FIRST_ID_FIELD;
    *field(e, FIELD_CODE) = Cell{TYPE_INTEGER, 0, uint32_t(code), 0};
}

// The error being formed, made a copy of itself first (its fields are rewritten) and then
// turned into internal invalid-error carrying the offending value in arg1.
Cell* make_invalid(Cell* e, bool* copied, int32_t offending) {
    // form may get here more than once for the same error, so the flag keeps the copy to a single
    // one. Without the copy, printing a malformed error would rewrite the fields of the program's
    // own value.
    if (!*copied) {
        Cell* copy = stack::push(&NONE);
        object::copy_context(e, copy, false, nullptr, false);
        *e = *copy;
        stack::top = copy;
        *copied = true;
    }
    *field(e, FIELD_ARG1) = *field(e, offending);
    // The offending value has been saved in arg1 by now. That has to come first, because the type
    // and id written below replace the very field it was read from.
    const int32_t internal = category_index(words::_category_internal);
    const int32_t n = id_index(internal, words::_invalid_error);
    if (n < 0) return e;  // a catalog without it: the report stays without title and message
    *field(e, FIELD_TYPE) = category_word(internal);
    *field(e, FIELD_ID) = id_word(internal, n);
    return e;
}

// A new error on the stack: a copy of the prototype.
Cell* push_blank() {
    Cell* e = stack::push(&NONE);
    // Copying the prototype gives each error its own fields. The copy arrives as an object, so the
    // next steps change the type bits while keeping the other header flags, set the class id, and
    // store the same cell as the context's owner, so that the value and its context agree.
    object::copy_context(standard, e, false, nullptr, false);
    *e = Cell{(e->header & ~CELL_TYPE_MASK) | TYPE_ERROR, e->w1, uint32_t(CLASS_ID), 0};
    *context::owner_of(e->w1) = *e;
    return e;
}

// A linear search; null means that the id has no listed names, and create_unlisted then leaves
// type and id as none.
const ErrorIdName* entry_of(ErrorId id) {
    for (const ErrorIdName& e : error_id_names)
        if (e.id == id) return &e;
    return nullptr;
}

}  // namespace

Cell* field(const Cell* error, int32_t n) { return context::value_cell(ctx_of(error), n); }

// --- The catalog -------------------------------------------------------------------------------

Cell* push_catalog() {
    using namespace catalog_source;
    // The order of the categories fixes their numbers: make divides a code by 100 and uses the
    // result as a slot index in this object. Reordering the source table would therefore change
    // which category a code selects.
    Cell* errors = object::push_new(int32_t(std::size(categories)));
    for (const Category& c : categories) {
        Cell* category = object::push_new(c.count + FIRST_ID_FIELD);
        const Cell code{TYPE_INTEGER, 0, uint32_t(c.code), 0};
        object::set_named(category, "code", &code);
        object::set_named(category, "type", push_text(c.title));
        // A category's messages lie consecutively in the shared table. The k-th one, counted from
        // 0, lands in slot FIRST_ID_FIELD + k because code and type were set first, and k is the
        // last two digits of its error code.
        for (uint32_t m = c.first; m < uint32_t(c.first) + c.count; m++) {
            const Message& message = messages[m];
            Cell* value;
            if (message.kind == MESSAGE_TEXT) {
                value = push_text(message.text);
            } else if (message.kind == MESSAGE_WORD) {
                value = word::push_global(symbol::make(message.text));
            } else {
                // A message with gaps becomes a block of texts and words; form_message later
                // replaces each word by the error's field of that name.
                value = block::push_only(message.count);
                for (uint32_t p = message.first; p < uint32_t(message.first) + message.count; p++) {
                    const Piece& piece = pieces[p];
                    Cell* item;
                    if (piece.kind == PIECE_TEXT) {
                        item = push_text(piece.text);
                    } else {
                        item = word::push_global(symbol::make(piece.text));
                        if (piece.kind == PIECE_GET_WORD) item->header = TYPE_GET_WORD;
                    }
                    block::append_copy(value, item);
                    // Drops the item now that the block holds its own copy, so the stack does not
                    // grow with the number of pieces.
                    stack::top = item;
                }
            }
            object::set_named(category, message.id, value);
            stack::top = value;
        }
        object::set_named(errors, c.name, category);
        // Also drops the title text, which has stayed above the category since it was pushed. Only
        // the errors object is left on the stack for the next round and for the caller.
        stack::top = category;
    }
    return errors;
}

Cell* push_standard() {
    // The order must match the FIELD_ constants, because field() reads by position and not by
    // name.
    static const char* const names[FIELD_COUNT] = {"code", "type", "id", "arg1", "arg2",
                                                   "arg3", "near", "where", "stack", "files"};
    Cell* e = object::push_new(FIELD_COUNT);
    for (const char* name : names) object::set_named(e, name, &NONE);
    return e;
}

// --- Making ------------------------------------------------------------------------------------

Cell* make(Cell*, Cell* spec, int32_t) {
    if (!ready()) fire(ErrorId::internal_not_done);
    // The pushed copy of the spec is also the result slot: the finished error is written over it
    // and the top is set just above it, so one value is left whatever was pushed in between.
    Cell* s = stack::push(spec);
    const uint32_t t = type_of(*s);
    if (t == TYPE_STRING) {
        // A string becomes a user error with the id message and the text in arg1. create wraps the
        // two words in a block and calls make again, which then takes the block branch, so the
        // recursion is one level deep.
        Cell* id = word::push_global(symbol::make("message"));
        Cell* made = create(words::_category_user, id, s, nullptr, nullptr);
        *s = *made;
        stack::top = s + 1;
        return s;
    }

    Cell* e = push_blank();
    if (t == TYPE_INTEGER) {
        const int32_t code = int32_t(s->w2);
        const int32_t categories = context::word_count(ctx_of(catalog));
        if (code < 0 || code / 100 >= categories || !category_at(code / 100))
            fire(ErrorId::script_out_of_range, s);
        // Code 305 gives category 3 and slot FIRST_ID_FIELD + 5. A negative code, a category
        // beyond the catalog and an id beyond the category's last slot are refused as out of
        // range.
        const int32_t category = code / 100;
        const int32_t n = code % 100 + FIRST_ID_FIELD;
        if (n >= context::word_count(ctx_of(category_at(category))))
            fire(ErrorId::script_out_of_range, s);
        *field(e, FIELD_CODE) = *s;
        *field(e, FIELD_TYPE) = category_word(category);
        *field(e, FIELD_ID) = id_word(category, n);
    } else if (t == TYPE_BLOCK) {
        const int32_t length = block::zs_length_q(s);
        // An empty block gets type 0, so its head is not read, and it ends in the last branch as
        // an internal invalid-error.
        const uint32_t first = length > 0 ? type_of(*block::zs_head(s)) : 0;
        if (first == TYPE_WORD) {
            const Cell type = block::zs_head(s)[0];
            const int32_t category = category_index(&type);
            if (category < 0) invalid_spec_field(words::_type);
            if (length < 2) invalid_spec_field(words::_id);
            const Cell id = block::zs_head(s)[1];
            // A second value that is not a word is reported as a bad argument; a word that is not
            // an id of this category is reported below as a bad id field.
            if (type_of(id) != TYPE_WORD) fire(ErrorId::script_invalid_arg, stack::push(&id));
            const int32_t n = id_index(category, &id);
            if (n < 0) invalid_spec_field(words::_id);
            *field(e, FIELD_TYPE) = type;
            *field(e, FIELD_ID) = id;
            set_code(e, category, n);
        } else if (first == TYPE_SET_WORD) {
            // Binding the block to the new error's context makes its set-words assign the error's
            // own fields when it is evaluated. Type and id are checked only afterwards, and the
            // code is then computed from them, replacing a code the block may have set.
            context::bind(s, e->w1, false);
            if (!object::eval_body) fire(ErrorId::internal_not_done);
            object::eval_body(s);
            const int32_t category = category_index(field(e, FIELD_TYPE));
            if (category < 0) invalid_spec_field(words::_type);
            const int32_t n = id_index(category, field(e, FIELD_ID));
            if (n < 0) invalid_spec_field(words::_id);
            set_code(e, category, n);
        } else {
            fire(ErrorId::internal_invalid_error);
        }
    } else {
        const Cell type{TYPE_DATATYPE, TYPE_ERROR, 0, 0};
        fire(ErrorId::script_bad_make_arg, &type, s);
    }
    // Done last, so when the interpreter supplies a position it replaces a near value set by the
    // spec block.
    if (interpreter_near) *field(e, FIELD_NEAR) = *interpreter_near;
    *s = *e;
    stack::top = s + 1;
    return s;
}

Cell* create(const Cell* category, const Cell* id, const Cell* arg1, const Cell* arg2,
             const Cell* arg3) {
    // The category and id go through make, so an unknown pair fires an error instead of returning.
    // The arguments are stored afterwards, and a null one keeps the none copied from the
    // prototype. The result ends up in the slot that held the spec.
    Cell* spec = block::push_only(2);
    block::append_copy(spec, category);
    block::append_copy(spec, id);
    Cell* e = make(nullptr, spec, TYPE_ERROR);
    const Cell* args[3] = {arg1, arg2, arg3};
    for (int32_t i = 0; i < 3; i++)
        if (args[i]) *field(e, FIELD_ARG1 + i) = *args[i];
    *spec = *e;
    stack::top = spec + 1;
    return spec;
}

Cell* create(ErrorId id, const Cell* arg1, const Cell* arg2, const Cell* arg3) {
    const int32_t code = int32_t(id);
    // The program may have replaced parts of the catalog: an entry it lost cannot be made.
    const int32_t n = code / 100;
    // Answers null instead of firing, so the caller can fall back on create_unlisted as make_spare
    // does. The category is checked first because the id check reads its context.
    if (n >= context::word_count(ctx_of(catalog)) || !category_at(n)) return nullptr;
    if (code % 100 + FIRST_ID_FIELD >= context::word_count(ctx_of(category_at(n)))) return nullptr;
    const Cell category = category_word(code / 100);
    const Cell word = id_word(code / 100, code % 100 + FIRST_ID_FIELD);
    Cell* c = stack::push(&category);
    Cell* w = stack::push(&word);
    Cell* e = create(c, w, arg1, arg2, arg3);
    *c = *e;
    stack::top = c + 1;
    return c;
}

// Does not look in the catalog, so it still works when the entry is gone. The code is set from the
// id in any case; type and id are global words here, not words bound to the catalog.
Cell* create_unlisted(ErrorId id, const Cell* arg1, const Cell* arg2, const Cell* arg3) {
    const ErrorIdName* names = entry_of(id);
    Cell* e = push_blank();
    *field(e, FIELD_CODE) = Cell{TYPE_INTEGER, 0, uint32_t(id), 0};
    if (names) {
        Cell* type = word::push_global(symbol::make(names->category));
        *field(e, FIELD_TYPE) = *type;
        Cell* name = word::push_global(symbol::make(names->name));
        *field(e, FIELD_ID) = *name;
        stack::top = e + 1;
    }
    const Cell* args[3] = {arg1, arg2, arg3};
    for (int32_t i = 0; i < 3; i++)
        if (args[i]) *field(e, FIELD_ARG1 + i) = *args[i];
    if (interpreter_near) *field(e, FIELD_NEAR) = *interpreter_near;
    return e;
}

void make_spare() {
    for (Spare& spare : spares) {
        // Each round returns the stack to this point; what must last is copied into root cells
        // before that.
        Cell* base = stack::top;
        Cell* e = create(spare.id, nullptr, nullptr, nullptr);
        if (!e) e = create_unlisted(spare.id, nullptr, nullptr, nullptr);
        Cell* fields = block::push_only(FIELD_COUNT);
        // The block keeps the field cells as they were first made, separate from the error's
        // context, so later changes to the error's fields do not reach it.
        for (int32_t i = 0; i < FIELD_COUNT; i++) block::append_copy(fields, field(e, i));
        spare.error = root::append();
        *spare.error = *e;
        spare.fields = root::append();
        *spare.fields = *fields;
        stack::top = base;
    }
}

const Cell* spare_error(ErrorId id) {
    if (!ready()) return nullptr;
    for (Spare& spare : spares) {
        // Hands out the same error object on every call for an id, with its fields written back in
        // place and nothing new pushed. An error caught earlier is therefore reset when its id is
        // asked for again. Null means that no spare was made for the id.
        if (spare.id != id || !spare.error) continue;
        // A program that caught it earlier may have changed its fields.
        for (int32_t i = 0; i < FIELD_COUNT; i++) *field(spare.error, i) = block::zs_head(spare.fields)[i];
        if (interpreter_near) *field(spare.error, FIELD_NEAR) = *interpreter_near;
        return spare.error;
    }
    return nullptr;
}

// --- The report --------------------------------------------------------------------------------

int32_t form_message(Cell* message, Cell* buffer, Cell* error, int32_t budget) {
    Cell* base = stack::top;
    // Message and error are pushed as copies, and base is taken before them, so the final reset
    // removes both together with the limit cell. The native frame opened below is popped before
    // that reset.
    Cell* m = stack::push(message);
    Cell* e = stack::push(error);
    const Cell* type = field(e, FIELD_TYPE);
    // Arguments of syntax errors are formed, so a string among them appears as plain text; those
    // of other errors are molded, so it appears as a literal.
    const bool syntax = type_of(*type) == TYPE_WORD &&
                        symbol::resolve(int32_t(type->w2)) ==
                            symbol::resolve(int32_t(words::_category_syntax->w2));
    Cell* limit = stack::push_reserve();
    *limit = Cell{TYPE_INTEGER, 0, uint32_t(ARGUMENT_LIMIT), 0};
    stack::push_native_frame(words::_body_tag);
    // A negative length is raised to 0, which makes the loop run no rounds.
    const int32_t count = std::max(block::zs_length_q(m), 0);
    for (int32_t i = 0; i < count; i++) {
        const Cell item = block::zs_head(m)[i];
        const uint32_t t = type_of(item);
        if (t == TYPE_STRING) {
            budget = form_cell(item, buffer, nullptr, budget);
        } else if (t == TYPE_WORD || t == TYPE_GET_WORD) {
            // A word that names no field of the error adds nothing, but the space after it is
            // still written. A block of three items thus always gets two separators.
            const int32_t n = context::find_word(e->w1, int32_t(item.w2), true);
            if (n >= 0) {
                const Cell value = *context::value_cell(e->w1, n);
                const int32_t before = length_of(buffer);
                if (syntax)
                    form_cell(value, buffer, limit, ARGUMENT_LIMIT);
                else
                    mold_cell(value, buffer, false, true, limit, ARGUMENT_LIMIT);
                // The argument was written against its own limit, so its length is taken from the
                // buffer and charged to the caller's budget.
                budget -= length_of(buffer) - before;
            }
        }
        if (i + 1 < count) budget = append_text(buffer, " ", budget);
    }
    stack::pop_frame();
    stack::top = base;
    return budget;
}

// Writes the title and message on the first line, then Where and Near, then Stack and Files when
// there is something to show. It works on a pushed copy of the value, which make_invalid can point
// to a substitute error if the type or id is not in the catalog.
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t budget) {
    Cell* base = stack::top;
    Cell* e = stack::push(value);
    bool copied = false;
    budget = append_text(buffer, "*** ", budget);

    int32_t category = category_index(field(e, FIELD_TYPE));
    if (category < 0) {
        make_invalid(e, &copied, FIELD_TYPE);
        category = category_index(field(e, FIELD_TYPE));
    }
    // An id is only meaningful within its category, so it is looked up after the type has been
    // settled. After a bad id both lookups are repeated, since make_invalid has changed both
    // fields.
    int32_t n = id_index(category, field(e, FIELD_ID));
    if (category >= 0 && n < 0) {
        make_invalid(e, &copied, FIELD_ID);
        category = category_index(field(e, FIELD_TYPE));
        n = id_index(category, field(e, FIELD_ID));
    }
    // Slot 1 is the category's type text, stored there by push_catalog right after the code.
    // Without a usable entry the title is empty and the line begins with the colon.
    const Cell title = n < 0 ? NONE : *context::value_cell(ctx_of(category_at(category)), 1);
    if (type_of(title) == TYPE_STRING) budget = form_cell(title, buffer, nullptr, budget);
    budget = append_text(buffer, ": ", budget);

    Cell message = n < 0 ? NONE : *context::value_cell(ctx_of(category_at(category)), n);
    // A message that is a word names a field of the error holding the real message, so the text
    // can come from the error itself, for example from arg1.
    if (type_of(message) == TYPE_WORD) {
        const int32_t f = context::find_word(e->w1, int32_t(message.w2), true);
        message = f < 0 ? NONE : *context::value_cell(e->w1, f);
    }
    if (type_of(message) == TYPE_STRING) {
        budget = form_cell(message, buffer, nullptr, budget);
    } else if (type_of(message) == TYPE_BLOCK) {
        Cell* m = stack::push(&message);
        budget = form_message(m, buffer, e, budget);
        stack::top = m;
    } else if (n >= 0) {
        make_invalid(e, &copied, FIELD_TYPE);
    }

    budget = append_text(buffer, "\n*** Where: ", budget);
    const Cell where = *field(e, FIELD_WHERE);
    if (type_of(where) == TYPE_WORD || type_of(where) == TYPE_STRING)
        budget = form_cell(where, buffer, nullptr, budget);
    else
        budget = append_text(buffer, "???", budget);

    budget = append_text(buffer, "\n*** Near : ", budget);
    budget = mold_near(*field(e, FIELD_NEAR), buffer, budget);

    const Cell* trace = system_value("state", "stack-trace");
    if (trace && type_of(*trace) == TYPE_INTEGER && int32_t(trace->w2) > 0) {
        const int32_t level = int32_t(trace->w2);
        Cell* frames = stack::push(field(e, FIELD_STACK));
        // An integer means that the calls have not been captured yet, so they are listed from the
        // stack itself. A block is the list that capture_stack has already stored.
        if (type_of(*frames) == TYPE_INTEGER) {
            budget = append_text(buffer, "\n*** Stack: ", budget);
            budget = stack::list_calls(level, frames, buffer, budget);
        } else if (type_of(*frames) == TYPE_BLOCK) {
            budget = append_text(buffer, "\n*** Stack: ", budget);
            budget = form_cell(*frames, buffer, nullptr, budget);
        }
        stack::top = frames;
    }

    const Cell files = *field(e, FIELD_FILES);
    if (type_of(files) == TYPE_BLOCK) {
        budget = append_text(buffer, "\n*** Files: ", budget);
        budget = mold_near(files, buffer, budget);
    }
    stack::top = base;
    return budget;
}

// With only set, just the body is written, without the opening text or the bracket. The body is
// one level deeper than the error, and the closing bracket gets four spaces for each level: at
// indent 2 it follows eight spaces.
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent) {
    // An error that holds itself: the inner one is written as a placeholder.
    if (cycles::find(value->w1)) return append_text(buffer, "...", budget);
    if (!only) budget = append_text(buffer, "make error! [", budget);
    budget =
        object::mold_body(value, buffer, only, all, flat, part, budget, true, indent + 1, true);
    if (!only) {
        if (indent > 0)
            for (int32_t i = 0; i < indent; i++) budget = append_text(buffer, "    ", budget);
        budget = append_text(buffer, "]", budget);
    }
    return budget;
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify) {
    if (type_of(*element) == TYPE_WORD &&
        symbol::resolve(int32_t(element->w2)) == symbol::resolve(words::stack)) {
        // The path is the error's argument but may be null, and none then takes its place. Both
        // sides of the test above are resolved symbols, so it does not depend on which alias of
        // the word was used.
        Cell* p = stack::push(path ? path : &NONE);
        fire(ErrorId::script_invalid_path_set, p);
    }
    return object::eval_path(parent, element, value, path, holder, reached_by, index, case_, flag,
                             last, notify);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    // -2 is the answer for a right-hand value that is not an error; the object comparison is then
    // not attempted.
    if (type_of(*value2) != TYPE_ERROR) return -2;
    // Compared as objects through a copy: the value itself is never retyped.
    Cell* other = stack::push(value2);
    cell::set_type(other, TYPE_OBJECT);
    const int32_t r = object::compare(value1, other, op);
    stack::top = other;
    return r;
}

// --- Throwing and reporting --------------------------------------------------------------------

void set_where(Cell* error, const Cell* value) {
    Cell* w = field(error, FIELD_WHERE);
    // Only the first caller's value is kept, so an outer function that calls this later does not
    // replace the place recorded first.
    if (type_of(*w) == TYPE_NONE) *w = *value;
}

// Answers the word's symbol, or 0 when a program has put something other than a word in the field.
int32_t get_type(const Cell* error) {
    const Cell* t = field(error, FIELD_TYPE);
    return type_of(*t) == TYPE_WORD ? int32_t(t->w2) : 0;
}

int32_t get_id(const Cell* error) {
    const Cell* t = field(error, FIELD_ID);
    return type_of(*t) == TYPE_WORD ? int32_t(t->w2) : 0;
}

void capture_stack(Cell* error) {
    if (type_of(*error) != TYPE_ERROR) return;
    // The field holds an integer until the calls are captured and a block from then on, so a
    // second capture does nothing.
    if (type_of(*field(error, FIELD_STACK)) != TYPE_INTEGER) return;
    Cell* base = stack::top;
    Cell* e = stack::push(error);
    const Cell* trace = system_value("state", "stack-trace");
    // A missing, non-integer or non-positive setting counts as level 1, so the calls are recorded
    // even when form would not print them.
    const int32_t level =
        trace && type_of(*trace) == TYPE_INTEGER && int32_t(trace->w2) > 0 ? int32_t(trace->w2) : 1;
    Cell* end = stack::push(field(e, FIELD_STACK));
    Cell* calls = block::push_only(20);
    stack::list_frames(level, calls, end);
    *field(e, FIELD_STACK) = *calls;
    if (const Cell* files = system_value("state", "source-files");
        files && type_of(*files) == TYPE_BLOCK && block::zs_length_q(files) > 0) {
        // The error gets its own copy of the list, so later changes to the system's block do not
        // alter what this error reports.
        Cell* copy = block::clone(files, false, false);
        *field(e, FIELD_FILES) = *copy;
    }
    stack::top = base;
}

Cell get_call_argument(int32_t n) {
    const Cell anon = *words::_anon_tag;
    const Cell name = stack::running_function_name();
    // A name without a context gives the anonymous tag. One whose context is on the stack is
    // looked up among the global words instead. The function is found again through its name, so
    // the answer describes what that name holds now.
    Off ctx = name.w1;
    if (!ctx) return anon;
    if (context::on_stack(ctx)) ctx = context::global;
    const int32_t k = context::find_word(ctx, int32_t(name.w2), true);
    if (k < 0) return anon;
    const Cell fn = *context::value_cell(ctx, k);
    switch (type_of(fn)) {
        case TYPE_NATIVE: case TYPE_ACTION: case TYPE_OP: case TYPE_FUNCTION: case TYPE_ROUTINE:
            break;
        default:
            return anon;
    }
    const SeriesBuffer* spec = buffer_of(fn.w2);
    int32_t count = 0;
    // Counts from 0 over words, lit-words, get-words and refinements, skipping type blocks and doc
    // strings. In a spec of a, a type block, /only and b, n = 2 answers b, because the refinement
    // takes number 1. An n beyond the last one gives the anonymous tag.
    for (const Cell* c = at<Cell>(spec->head); c < at<Cell>(spec->tail); ++c) {
        switch (type_of(*c)) {
            case TYPE_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD: case TYPE_REFINEMENT:
                if (count++ == n) return *c;
                break;
            default:
                break;
        }
    }
    return anon;
}

void init() {
    // Object is the parent type, so the slots marked INHERIT use its actions; the ones named here
    // need error-specific behaviour.
    datatype::register_(TYPE_ERROR, TYPE_OBJECT, "error!",
                        Actions{.make = make,
                                .reflect = INHERIT,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .copy = INHERIT,
                                .find = INHERIT,
                                .select = INHERIT});
}

}  // namespace zem::error
