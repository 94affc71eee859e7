// string! search and set operations: find and select in every element unit without copying the
// series, and the string side of union, intersect, exclude, difference and unique.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::string {

// Action slots. find answers a new data-stack cell: the series at the match, or none!.
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
           Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match);
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
             Cell* with, Cell* skip, bool last, bool reverse);

// The set operations on the two series at stack::arguments and the cell after it (one for
// unique), records of skip characters compared by their first character. The result replaces
// the first series (which keeps its type). Codes: 8 unique, 9 union, 10 intersect, 11 exclude,
// 12 difference.
enum SetOp : int32_t { SET_UNIQUE = 8, SET_UNION, SET_INTERSECT, SET_EXCLUDE, SET_DIFFERENCE };
Cell* do_set_op(bool case_, Cell* skip, int32_t op);

}  // namespace zem::string
