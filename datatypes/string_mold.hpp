// string! forming and molding: the text as it is, or in the language's string literal syntax
// ("..." or {...}) with caret escapes and braces kept balanced inside a braced literal.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::string {

// Appends the code point in caret notation where it needs one: "^(" hex ")" for 30, 0x80-0x9F
// and (with all) everything above 0x7F; "^" and a letter for control characters, the double
// quote and the caret; "^~" for 127. Shared with the mold of char!.
void escape_char(Cell* buffer, uint32_t c, bool all);

// Adds the double quotes and line feeds in [start, end) to the two counts. No allocation.
void count_quotes_and_lines(const uint8_t* start, const uint8_t* end, uint32_t unit,
                            uint32_t* quotes, uint32_t* lines);
// Whether the opening brace at `brace` is closed before `end`. No allocation.
bool brace_closed(const uint8_t* brace, const uint8_t* end, uint32_t unit);

// Action slots.
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);

}  // namespace zem::string
