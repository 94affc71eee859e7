// error!: an object of ten fixed fields describing one language error, and the error catalog that
// gives each error its category title and message.
//
// Cell: an object! cell of type 34 (class id 1, no change handlers). Fields, in this order:
// code, type, id, arg1, arg2, arg3, near, where, stack, files.
//
// The catalog (`system/catalog/errors`) is an object of ten categories; each category is an
// object whose first two fields are `code` (100 x its index) and `type` (its title), followed by
// one field per id whose value is its message: a string, a template block of strings and
// (get-)words naming the error's fields, or a word naming the field that holds the message.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/error_ids.hpp"

namespace zem::error {

enum Field : int32_t {
    FIELD_CODE, FIELD_TYPE, FIELD_ID, FIELD_ARG1, FIELD_ARG2, FIELD_ARG3, FIELD_NEAR,
    FIELD_WHERE, FIELD_STACK, FIELD_FILES,
    FIELD_COUNT
};
constexpr int32_t CLASS_ID = 1;
constexpr int32_t FIRST_ID_FIELD = 2;  // a category's fields before its ids: code and type

// Root cells holding the catalog object and the prototype `system/standard/error`; null until
// the system object is made.
extern Cell* catalog;
extern Cell* standard;
inline bool ready() { return catalog && standard; }

// The interpreter's near position (a block! at the expression being evaluated), installed when
// the interpreter exists; null until then, and errors are made with `near` none.
extern const Cell* interpreter_near;

// Pushes the catalog object, built from the catalog source, and the standard error prototype.
Cell* push_catalog();
Cell* push_standard();

// Makes an error from the category and id words and up to three arguments (null: none).
Cell* create(const Cell* category, const Cell* id, const Cell* arg1, const Cell* arg2,
             const Cell* arg3);
// The same for a catalog id (its two words fetched from the catalog by index); null when the
// program took the entry out of the catalog.
Cell* create(ErrorId id, const Cell* arg1, const Cell* arg2, const Cell* arg3);
// The error of a catalog id made without the catalog: code, and type and id as global words.
Cell* create_unlisted(ErrorId id, const Cell* arg1, const Cell* arg2, const Cell* arg3);

// Makes the errors raised when an error cannot be made, the stack-overflow and the no-memory
// error (start-up, once the catalog and the prototype exist), kept in the root block.
void make_spare();
// The one of the id (internal_stack_overflow or internal_no_memory) with its fields as made and
// `near` at the current expression; null before make_spare. Nothing allocates.
const Cell* spare_error(ErrorId id);

// Writes a template message; answers the budget left.
int32_t form_message(Cell* message, Cell* buffer, Cell* error, int32_t budget);

// Stores the value in `where` when it is still none.
void set_where(Cell* error, const Cell* value);
// The symbols of the `type` and `id` words (0 when the field holds no word).
int32_t get_type(const Cell* error);
int32_t get_id(const Cell* error);
inline int32_t stack_field_index() { return FIELD_STACK; }
// Turns an integer `stack` field (the frame position of the throw) into a block of call names
// and copies the running script files into `files`.
void capture_stack(Cell* error);
// The word naming argument n (0-based) of the function now being called, or `<anon>`.
Cell get_call_argument(int32_t n);

// The field n of an error (good until the next allocation).
Cell* field(const Cell* error, int32_t n);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify);
int32_t compare(Cell* value1, Cell* value2, int32_t op);

// Registers error! (after object!).
void init();

}  // namespace zem::error
