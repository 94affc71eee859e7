// Sorting the characters of a string-family or binary! series: the sort action and the
// comparators it hands to the sort engines (runtime/sort.hpp).
//
// Records are groups of /skip characters. The built-in comparators read one character (or with
// /all the whole record) in the buffer's unit; folding differs by unit on purpose: unit 1 lowers
// A-Z and nothing else, units 2 and 4 upper-case through the case tables, so "_" sorts before the
// letters in the first and after them in the others.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::string {

// The sort action (slot 45) of string! and of the types that take it from string!.
Cell* sort(Cell* series, bool case_, Cell* skip, Cell* compare, Cell* part, bool all, bool reverse,
           bool stable);

// Comparator flags: bit 0 reverse, bit 1 whole records; the built-in comparators take the record
// size (whole records) or the offset of the compared character in bits 2 and up; the function
// comparator takes the unit in bits 2-5 and the element type (TYPE_BINARY for binary!, 0 for
// text) in bits 6-11.
constexpr uint32_t SORT_REVERSE = 1, SORT_ALL = 2;

// Built-in comparators; `case_` non-zero compares exactly.
int32_t sort_compare_1(const uint8_t* a, const uint8_t* b, uintptr_t case_, uint32_t flags);
int32_t sort_compare_2(const uint8_t* a, const uint8_t* b, uintptr_t case_, uint32_t flags);
int32_t sort_compare_4(const uint8_t* a, const uint8_t* b, uintptr_t case_, uint32_t flags);

// The function comparator: `pair` is the address of a ComparePair. The function gets b then a
// (a then b under reverse), each the record's first element, or with whole records of more than
// one element a new series holding the record. Its answer: true 1, false -1, an integer n -n, a
// float above 0 -1 and below 0 1 (else 0), none -1, anything else 1.
struct ComparePair {
    const Cell* function;  // must stay put for the whole sort
    uint32_t skip;
};
int32_t user_compare(const uint8_t* a, const uint8_t* b, uintptr_t pair, uint32_t flags);

}  // namespace zem::string
