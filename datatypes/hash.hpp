// hash!: a block whose every cell is indexed, for searches that do not walk the cells.
//
// Cell: word 1 the head index, word 2 the block's node, word 3 the node of a hash-kind table over
// the whole block (duplicates included). The block actions keep the table in step as they change
// cells; this module adds the ways a hash! is made, copied and molded, and answers plain searches
// through the table.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::hash {

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* to(Cell* proto, Cell* spec, int32_t type);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
Cell* copy(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
           Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match);
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse);

// Registers hash! (after map!).
void init();

}  // namespace zem::hash
