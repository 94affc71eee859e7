// symbol!: the one global table of interned names. A symbol id is the 1-based position of its
// entry in the symbols block and stays the same for the whole run.
//
// Names equal up to the case of the ASCII letters A-Z form a case family. The first member
// interned is the family's canonical symbol; each later member gets an id of its own whose alias
// is the canonical id. Two words are the same word when their canonical ids (`resolve`) are equal;
// forming, molding and strict comparison keep the exact id.
//
// Entry (a symbol! cell): word 1 the alias (-1 for a canonical symbol), word 2 the node of the
// name decoded into a string! buffer (0 until first asked for), word 3 the node of the exact UTF-8
// bytes, with a zero byte after the tail.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/cell.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/memory.hpp"

namespace zem::symbol {

// The root-block cell holding the symbols block, and the node of its index (kind 2 hash table).
extern Cell* table;
extern Off index;

constexpr uint32_t TABLE_CAPACITY = 4000;

// Start-up, in this order: the symbols block in the root block; then (once the case tables
// exist) its index, which also installs the services the hash table and collector take from here.
void make_table();
void make_index();

// Interning. Every maker ends in `intern` (runtime/hashtable.hpp) over the index.
int32_t make(const char* name);            // NUL-terminated UTF-8
int32_t make_canonical(const char* name);  // only the family is looked for: its canonical id
int32_t intern_utf8(const char* text, uint32_t length);
// The string from its head (limit < 0: all of it, else at most limit characters).
int32_t intern_string(Cell* string, int32_t limit);

// The entry of id, in the symbols block: good until the next allocation. `get` makes the
// cached string first.
Cell* entry(int32_t id);
Cell* get(int32_t id);
// The node of the entry's name as a string!, made on the first call.
Off get_string(int32_t id);
// The canonical id; the raw alias word (-1 for a canonical symbol).
int32_t resolve(int32_t id);
int32_t alias_of(int32_t id);
// The exact UTF-8 name.
std::string utf8(int32_t id);

// Pushes a new string! holding the name of the symbol in word 2 of `word` (a word of any kind).
// The string is a copy: changing it never changes the word's name.
Cell* push_string(const Cell* word);

// Action slot 9: the two entries' names through the string comparison engine.
int32_t compare(Cell* value1, Cell* value2, int32_t op);
// Names of two symbols through the string comparison engine, under `op`.
int32_t compare_names(int32_t id1, int32_t id2, int32_t op);

// Registers symbol!.
void init();

}  // namespace zem::symbol
