// string! actions: make and to, path access, comparison, the insertion actions append, insert
// and change, swap, take and trim. The rest of the string family, binary! and vector! reach most
// of these through their inherited slots, so several branch on the value's own type: binary!
// elements are bytes read as integer! values, vector! elements values of the vector's element
// type, string family elements char! values.
//
// Series and value arguments must be cells the collector sees and that stay put (data stack,
// Rooted, root block): every action re-reads them after each allocation and after each owner
// notification, which may run code that changes the series.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::string {

// Forms the value at the buffer's tail through its type's form slot, with a part budget;
// answers the budget left (below 0: that many characters too many were written). The value is
// copied to the data stack first, so it may lie in a movable buffer.
int32_t form_into(const Cell* value, Cell* buffer, int32_t budget);

// Pushes element `index` (from the buffer start) of a series as a value: a char! for the string
// family, an integer! byte for binary!, an element of the vector's type for vector!.
Cell* push_element_at(const Cell* series, uint32_t index);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
Cell* to(Cell* proto, Cell* spec, int32_t type);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
// append? clear is the internal form: no owner notification.
void append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append_);
void insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append_);
void change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);
void swap(Cell* series1, Cell* series2);
Cell* take(Cell* series, Cell* part, bool deep, bool last);
void trim(Cell* series, bool head, bool tail, bool auto_, bool lines, bool all, Cell* with);

}  // namespace zem::string
