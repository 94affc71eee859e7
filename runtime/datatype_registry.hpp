// The datatype registry: per type id its name and its row of 62 action slots, in the fixed
// action order. Each datatype module registers its row once at start-up; a slot marked INHERIT
// takes the parent's entry as it stands at that moment (the parent registers first).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem {

// One C++ signature per action slot. Cells are passed by address; refinement arguments with a
// value arrive as the address of their argument cell, null when absent; refinement flags as
// bools.
namespace act {
using Make = Cell* (*)(Cell* proto, Cell* spec, int32_t type);
using Random = void (*)(Cell* value, bool seed, bool secure, bool only);
using Reflect = Cell* (*)(Cell* value, int32_t field);
using To = Cell* (*)(Cell* proto, Cell* spec, int32_t type);
using Form = int32_t (*)(Cell* value, Cell* buffer, Cell* part, int32_t budget);
using Mold = int32_t (*)(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                         int32_t budget, int32_t indent);
using EvalPath = Cell* (*)(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                           Cell* reached_by, int32_t index, bool case_, bool flag, bool last,
                           bool notify);
using SetPath = void (*)();  // no type fills it
using Compare = int32_t (*)(Cell* value1, Cell* value2, int32_t op);
using Math = void (*)();      // operands are the result slot and the cell after it
using Negate = void (*)(Cell* value);
using Round = void (*)(Cell* value, Cell* to, bool even, bool down, bool half_down, bool floor,
                       bool ceiling, bool half_ceiling);
using Test = bool (*)(Cell* value);
using Complement = Cell* (*)(Cell* value);
using Insert = void (*)(Cell* series, Cell* value, int32_t part, bool only, int32_t dup,
                        bool append);
using Position = void (*)();  // works on the result slot (and the cell after it)
using Change = void (*)(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);
using Clear = void (*)(Cell* series);
using Copy = Cell* (*)(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
using Find = Cell* (*)(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same,
                       bool any, Cell* with, Cell* skip, bool last, bool reverse, bool tail,
                       bool match);
using Length = int32_t (*)(Cell* series);
using Move = Cell* (*)(Cell* origin, Cell* target, Cell* part);
using Pick = Cell* (*)(Cell* series, int32_t index, Cell* index_cell);
using Poke = Cell* (*)(Cell* series, int32_t index, Cell* value, Cell* index_cell);
using Put = Cell* (*)(Cell* series, Cell* key, Cell* value, bool case_);
using Remove = void (*)(Cell* series, Cell* part, Cell* key);
using Reverse = void (*)(Cell* series, Cell* part, Cell* skip);
using Select = Cell* (*)(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same,
                         bool any, Cell* with, Cell* skip, bool last, bool reverse);
using Sort = Cell* (*)(Cell* series, bool case_, Cell* skip, Cell* compare, Cell* part, bool all,
                       bool reverse, bool stable);
using Swap = void (*)(Cell* series1, Cell* series2);
using Take = Cell* (*)(Cell* series, Cell* part, bool deep, bool last);
using Trim = void (*)(Cell* series, bool head, bool tail, bool auto_, bool lines, bool all,
                      Cell* with);
using Port = Cell* (*)(Cell* value);  // create, close, delete, query, update
using Modify = void (*)(Cell* target, Cell* field, Cell* value, bool case_);
using Open = Cell* (*)(Cell* port, bool new_, bool read, bool write, bool seek, Cell* allow);
using OpenQ = void (*)();  // no type fills it
using Read = Cell* (*)(Cell* source, Cell* part, Cell* seek, bool binary, bool lines, bool info,
                       Cell* as);
using Rename = Cell* (*)(Cell* from, Cell* to);
using Write = Cell* (*)(Cell* destination, Cell* data, bool binary, bool lines, bool info,
                        bool append, Cell* part, Cell* seek, Cell* allow, Cell* as);
}  // namespace act

// The 62 slots in action order: X(number, name, signature).
#define ZEM_ACTION_SLOTS(X)                                                                      \
    X(1, make, act::Make) X(2, random, act::Random) X(3, reflect, act::Reflect)                  \
    X(4, to, act::To) X(5, form, act::Form) X(6, mold, act::Mold)                                \
    X(7, eval_path, act::EvalPath) X(8, set_path, act::SetPath) X(9, compare, act::Compare)      \
    X(10, absolute, act::Math) X(11, add, act::Math) X(12, divide, act::Math)                    \
    X(13, multiply, act::Math) X(14, negate, act::Negate) X(15, power, act::Math)                \
    X(16, remainder, act::Math) X(17, round, act::Round) X(18, subtract, act::Math)              \
    X(19, even_q, act::Test) X(20, odd_q, act::Test) X(21, and_, act::Math)                      \
    X(22, complement, act::Complement) X(23, or_, act::Math) X(24, xor_, act::Math)              \
    X(25, append, act::Insert) X(26, at, act::Position) X(27, back, act::Position)               \
    X(28, change, act::Change) X(29, clear, act::Clear) X(30, copy, act::Copy)                   \
    X(31, find, act::Find) X(32, head, act::Position) X(33, head_q, act::Position)               \
    X(34, index_q, act::Position) X(35, insert, act::Insert) X(36, length_q, act::Length)        \
    X(37, move, act::Move) X(38, next, act::Position) X(39, pick, act::Pick)                     \
    X(40, poke, act::Poke) X(41, put, act::Put) X(42, remove, act::Remove)                       \
    X(43, reverse, act::Reverse) X(44, select, act::Select) X(45, sort, act::Sort)               \
    X(46, skip, act::Position) X(47, swap, act::Swap) X(48, tail, act::Position)                 \
    X(49, tail_q, act::Position) X(50, take, act::Take) X(51, trim, act::Trim)                   \
    X(52, create, act::Port) X(53, close, act::Port) X(54, delete_, act::Port)                   \
    X(55, modify, act::Modify) X(56, open, act::Open) X(57, open_q, act::OpenQ)                  \
    X(58, query, act::Port) X(59, read, act::Read) X(60, rename, act::Rename)                    \
    X(61, update, act::Port) X(62, write, act::Write)

// One row of the action table. A null slot means the type does not support the action.
struct Actions {
#define ZEM_ACTION_FIELD(n, name, type) type name = nullptr;
    ZEM_ACTION_SLOTS(ZEM_ACTION_FIELD)
#undef ZEM_ACTION_FIELD
};

constexpr uint32_t ACTION_SLOTS = 62;

// Slot numbers, 1-based in action order.
enum class Slot : uint8_t {
#define ZEM_ACTION_ENUM(n, name, type) name = n,
    ZEM_ACTION_SLOTS(ZEM_ACTION_ENUM)
#undef ZEM_ACTION_ENUM
};

// The "take the parent's entry" marker of a registration row: `.copy = INHERIT`. Each slot
// signature gets a marker function of its own, never called.
namespace act {
template <class F>
struct Marker;
template <class R, class... A>
struct Marker<R (*)(A...)> {
    [[noreturn]] static R fn(A...) { __builtin_trap(); }
};
struct Inherit {
    template <class F>
    constexpr operator F() const {
        return &Marker<F>::fn;
    }
};
}  // namespace act
inline constexpr act::Inherit INHERIT{};

namespace datatype {

// Rows for type ids 0..56; ids 55 and 56 are never registered by the runtime itself.
constexpr uint32_t REGISTRY_ROWS = 57;

struct NameEntry {
    const char* name;  // e.g. "block!", as registered
    uint32_t length;   // without the final "!"
    Cell* word;        // the type's word! (a root-block cell); null until words exist
};

extern NameEntry names[REGISTRY_ROWS];
extern Actions actions[REGISTRY_ROWS];
// The highest type id registered so far; loops over all types run from 1 to it.
extern uint32_t top_id;

// Empties both tables (start-up, before the first registration).
void init_registry();

// Registers type `id` under `parent` (0: none). Slots marked INHERIT take the parent's entry as
// it is now; with no parent they stay unsupported. A type id beyond the table or a parent not yet
// registered is a build error and stops the process.
void register_(uint32_t id, uint32_t parent, const char* name, const Actions& row);

inline bool registered(uint32_t id) { return id < REGISTRY_ROWS && names[id].name != nullptr; }

}  // namespace datatype
}  // namespace zem
