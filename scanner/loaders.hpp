// The scanners and loaders of the lexer's token pairs: a scanner checks a token and handles
// structure (series, braced strings, paths); a loader turns the token's bytes into one value at
// the tail of the value buffer. Each takes the state, the token's first byte, the byte that ended
// it, the token's class flags and the load flag (0: only validate), and leaves the input position
// after the token. Refusals raise through lexer::throw_error.
//
// Literals whose datatypes do not exist yet (issue!, file!, url!, email!, ref!, tag!, map!) are
// refused as invalid of their datatype until their modules arrive.
#pragma once
#include <cstdint>

#include "scanner/lexer.hpp"

namespace zem::lexer {

using Entry = void (*)(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load);

// By pair number; null where a pair has none.
extern const Entry scanners[PAIR_COUNT];
extern const Entry loaders[PAIR_COUNT];

// The escape after a ^ at p: answers the position after it and stores its code point, or -1
// when it is invalid. Never reads at or past end.
const uint8_t* char_escape(const uint8_t* p, const uint8_t* end, int32_t* cp);
// Whether [start, end) is a decimal float text (at most 312 bytes).
bool float_syntax(const uint8_t* start, const uint8_t* end);
// Whether the bytes after a ( make a point literal: at least 4 bytes, point bytes up to a comma
// or the end of the input.
bool point_ahead(const uint8_t* p, const uint8_t* end);

}  // namespace zem::lexer
