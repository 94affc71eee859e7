// The loaders of date and time literals: they check every field of the token's text, make the
// date! or time! when loading, and refuse anything else as invalid of their datatype.
#pragma once
#include <cstdint>

#include "scanner/lexer.hpp"

namespace zem::lexer {

void load_date(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);
void load_time(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);

}  // namespace zem::lexer
