// The natives that compute on data: set operations, sign predicates, max and min, shifts,
// hexadecimal and base-N text, trigonometry and logarithms, case changes, the pair, point and
// money constructors, object and word utilities, new-line markers and `as`. Each entry follows the
// natives table's calling convention (evaluator/natives_table.hpp).
//
// Types that are not built yet (date!, money!, pair!, point2D!, point3D!, tuple!, map!, file!,
// url!) each have one marked place below where they plug in; until then those branches raise
// internal not-done.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::natives {

// Registers the entries in the natives table at their fixed indexes.
void init_data();

// Percent-coding of URL text, kept here until url! owns it. Tables: STRICT lets A-Z a-z 0-9 and
// - . _ ~ stand for themselves; LENIENT also ! # $ & ' ( ) * + , / : = ? @. Bytes from 0x80 up
// are always escaped.
namespace percent {
constexpr int32_t STRICT = 0xFE;
constexpr int32_t LENIENT = 0xFF;
// Appends the UTF-8 bytes of the text from its head to the target, escaped as "%XX" by the table.
void encode(Cell* text, Cell* target, int32_t mode);
// Appends the text from its head to the target with its %XX escapes decoded: a run of escapes
// spelling one UTF-8 sequence gives its code point, an escape of a byte that starts no sequence
// gives that byte as a code point, anything else stays as it is.
void decode(Cell* text, Cell* target);
}  // namespace percent

}  // namespace zem::natives
