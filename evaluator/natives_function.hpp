// The natives that make functions, read and write words, print, compare, evaluate and bind.
// Each entry follows the natives table's calling convention (evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::natives {

// The block print and prin reduce into (a root-block cell), and whether the last print or prin
// ended its output with a new line.
extern Cell* print_work_block;
extern bool last_lf;

// The parse engine, installed when it exists: input, rules, comparison code, the part limit as
// an absolute index (NO_LIMIT: none) and the /trace callback (or none); the answer goes into the
// result slot. Unset: parse raises internal not-done.
constexpr int32_t NO_LIMIT = -1;
extern void (*parse_run)(Cell* input, Cell* rules, int32_t compare, int32_t limit, Cell* callback);

// The worker of print (new_line) and prin.
void print_value(bool check, bool new_line);
// The identity test of same?.
bool same_value(Cell* value1, Cell* value2);
// Fills a target from the block, evaluating its parens; answers the target cell (pushed, or the
// /into cell when root and the cell is a real argument).
Cell* compose_block(Cell* block, bool deep, bool only, Cell* into, bool root);

void func_(bool check, const int32_t* refinements);
void function_(bool check, const int32_t* refinements);
void does_(bool check, const int32_t* refinements);
void has_(bool check, const int32_t* refinements);
void get_(bool check, const int32_t* refinements);
void set_(bool check, const int32_t* refinements);
void print_(bool check, const int32_t* refinements);
void prin_(bool check, const int32_t* refinements);
void equal_q(bool check, const int32_t* refinements);
void not_equal_q(bool check, const int32_t* refinements);
void strict_equal_q(bool check, const int32_t* refinements);
void lesser_q(bool check, const int32_t* refinements);
void greater_q(bool check, const int32_t* refinements);
void lesser_or_equal_q(bool check, const int32_t* refinements);
void greater_or_equal_q(bool check, const int32_t* refinements);
void same_q(bool check, const int32_t* refinements);
void not_(bool check, const int32_t* refinements);
void type_q(bool check, const int32_t* refinements);
void reduce_(bool check, const int32_t* refinements);
void compose_(bool check, const int32_t* refinements);
void stats_(bool check, const int32_t* refinements);
void bind_(bool check, const int32_t* refinements);
void in_(bool check, const int32_t* refinements);
void parse_(bool check, const int32_t* refinements);
void apply_(bool check, const int32_t* refinements);

}  // namespace zem::natives
