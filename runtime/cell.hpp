// The value cell: a 32-bit header (type id in bits 0-7, flags above) and three 32-bit payload
// words whose meaning depends on the type. Cells inside buffers are only 4-byte aligned.
#pragma once
#include <cstdint>

namespace zem {

struct Cell {
    uint32_t header;
    uint32_t w1;
    uint32_t w2;
    uint32_t w3;
};
static_assert(sizeof(Cell) == 16);

enum TypeId : uint8_t {
    TYPE_DATATYPE = 1, TYPE_UNSET, TYPE_NONE, TYPE_LOGIC, TYPE_BLOCK, TYPE_PAREN, TYPE_STRING,
    TYPE_FILE, TYPE_URL, TYPE_CHAR, TYPE_INTEGER, TYPE_FLOAT, TYPE_SYMBOL, TYPE_CONTEXT,
    TYPE_WORD, TYPE_SET_WORD, TYPE_LIT_WORD, TYPE_GET_WORD, TYPE_REFINEMENT, TYPE_ISSUE,
    TYPE_NATIVE, TYPE_ACTION, TYPE_OP, TYPE_FUNCTION, TYPE_PATH, TYPE_LIT_PATH, TYPE_SET_PATH,
    TYPE_GET_PATH, TYPE_ROUTINE, TYPE_BITSET, TYPE_TRIPLE, TYPE_OBJECT, TYPE_TYPESET, TYPE_ERROR,
    TYPE_VECTOR, TYPE_HASH, TYPE_PAIR, TYPE_PERCENT, TYPE_TUPLE, TYPE_MAP, TYPE_BINARY,
    TYPE_SERIES, TYPE_TIME, TYPE_TAG, TYPE_EMAIL, TYPE_HANDLE, TYPE_DATE, TYPE_PORT, TYPE_MONEY,
    TYPE_REF, TYPE_POINT2D, TYPE_POINT3D, TYPE_IMAGE, TYPE_EVENT,
    TYPE_TOTAL  // one past the last type id
};
static_assert(TYPE_EVENT == 54);

// Header flags shared by every type.
constexpr uint32_t CELL_TYPE_MASK = 0xFFu;
constexpr uint32_t CELL_NEW_LINE = 0x40000000u;  // the value starts a new line when molded

// The name of every type id, registered yet or not (index 0 unused).
inline constexpr const char* TYPE_NAMES[TYPE_TOTAL] = {
    nullptr,
    "datatype!", "unset!", "none!", "logic!", "block!", "paren!",
    "string!", "file!", "url!", "char!", "integer!", "float!",
    "symbol!", "context!", "word!", "set-word!", "lit-word!", "get-word!",
    "refinement!", "issue!", "native!", "action!", "op!", "function!",
    "path!", "lit-path!", "set-path!", "get-path!", "routine!", "bitset!",
    "triple!", "object!", "typeset!", "error!", "vector!", "hash!",
    "pair!", "percent!", "tuple!", "map!", "binary!", "series!",
    "time!", "tag!", "email!", "handle!", "date!", "port!",
    "money!", "ref!", "point2D!", "point3D!", "image!", "event!",
};

inline uint32_t type_of(const Cell& c) { return c.header & CELL_TYPE_MASK; }

// Copies the whole cell, source first; a cell copied onto itself is left alone.
inline Cell* copy_cell(const Cell* source, Cell* destination) {
    if (source != destination) *destination = *source;
    return destination;
}

namespace cell {

// Re-types a cell without touching its flags (new-line and the type-specific bits).
inline void set_type(Cell* c, uint32_t type) {
    c->header = (c->header & ~CELL_TYPE_MASK) | (type & CELL_TYPE_MASK);
}

inline void clear_new_line(Cell* c) { c->header &= ~CELL_NEW_LINE; }

}  // namespace cell
}  // namespace zem
