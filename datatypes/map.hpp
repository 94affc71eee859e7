// map!: a dictionary of keys and values kept in insertion order.
//
// Cell: word 1 an iteration index (0 when made; foreach advances it in its own copy), word 2 the
// node of the key/value block, word 3 the node of a map-kind hash table over that block. The
// block holds pairs, the key at an even position and its value right after it. Removing an entry
// leaves both cells in place with the value cell's header set to 0: the key stays indexed, so a
// later put of an equal key revives the pair in its old position, and the table's key count
// counts live entries only. The table drops such gaps when it has to grow (see hashtable.cpp), so
// a map with rolling keys stays bounded, at the price of forgetting the old place of a key
// removed long ago.
//
// Keys are normalised before they are stored: the word kinds become set-word!, the string kinds
// and binary! are copied, a fixed set of scalars is kept as it is; other types are refused.
//
// Map values passed by address must stay put across allocations (data stack, root block): the
// functions re-read the block and the table through the cell.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::map {

bool valid_key_type(uint32_t type);
// Normalises the key in place; a refused type raises script invalid-path naming `path` (none
// when null) and the key's datatype.
void normalize_key(Cell* key, const Cell* path);
// Turns `cell` into a map over the block it holds (`block` non-null: the cell itself holds a
// block that the map takes over) or over a new empty block of `size` cells, indexing the pairs
// already there: a key met again gives its value to the first pair and its own pair is dropped.
Cell* make_at(Cell* cell, bool over_block, int32_t size);
// Live entries.
int32_t count(const Cell* map);
// The worker of extend: the pairs of the block (or the live pairs of a map) put in order.
Cell* extend_from_block(Cell* map, Cell* block, bool case_);
// The foreach step: sets the n words of the block to the next key and value from the map's
// iteration index, skipping removed pairs; answers whether a word was set from the map.
bool foreach_next(const Cell* words, Cell* map, int32_t n);
Cell* push(const Cell* map);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* reflect(Cell* value, int32_t field);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void clear(Cell* series);
Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
           Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match);
int32_t length_q(Cell* series);
Cell* put(Cell* series, Cell* key, Cell* value, bool case_);
void remove(Cell* series, Cell* part, Cell* key);
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse);

// Registers map! (after error!).
void init();

}  // namespace zem::map
