// typeset!: a set of datatypes held in the cell itself. The three payload words hold 96 type
// bits as 12 bytes (cell bytes 4 to 15): type id t is bit 0x80 >> (t mod 8) of byte t / 8, most
// significant bit first. Bits beyond the registered types are kept (complement sets them).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::typeset {

constexpr uint32_t BITS = 96;

// Bit of type t: byte t / 8 of the payload words (from word 1), most significant bit first.
inline bool has(const Cell* typeset, uint32_t type) {
    if (type >= BITS) return false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&typeset->w1);
    return (bytes[type / 8] & (0x80u >> (type % 8))) != 0;
}
void set_bit(Cell* typeset, uint32_t type);

// Clears all 96 bits.
void clear(Cell* typeset);
// The number of registered type ids whose bit is set.
int32_t count(const Cell* typeset);
// Appends a typeset with the given payload words; answers the new cell (good until the next
// allocation).
Cell* make_in(const Cell* block, uint32_t w1, uint32_t w2, uint32_t w3);
// Appends the default typeset: every bit but unset!'s.
Cell* make_default(const Cell* block);
// Appends the typeset of an argument's type spec: datatypes and typesets (or words holding
// them); a word whose value is still a word counts as object!; blocks are skipped. Script
// invalid-type-spec for anything else.
Cell* make_from_block(const Cell* block, const Cell* spec);
// Adds a datatype!, the types of a typeset!, or those of the value of a word holding either.
// Script no-value for a word without a value, invalid-arg for anything else.
void add_type(Cell* typeset, const Cell* value);
// A new block in the result cell (a cell that stays put) holding the word! of each type's name in
// the set, in type-id order.
Cell* to_block(const Cell* typeset, Cell* result);
// The bitwise actions and the set operations on the typeset at stack::arguments and the operand
// after it (a typeset, or a datatype standing for its one type): 5 or~ and 9 union, 6 and~ and
// 10 intersect, 7 xor~ and 12 difference, 11 exclude, 8 unique (the typeset unchanged). The
// result replaces the first argument and is answered.
Cell* do_bitwise(int32_t op);
// "make typeset! [" (unless only), the names of the set's types separated by spaces, "]".
int32_t mold_body(const Cell* typeset, Cell* buffer, bool only, bool all, bool flat, Cell* part,
                  int32_t budget);

// Action slots.
Cell* make(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int32_t op);
void and_();
void or_();
void xor_();
Cell* complement(Cell* value);
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_, bool same, bool any,
           Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match);

// Registers typeset! (after float!).
void init();

}  // namespace zem::typeset
