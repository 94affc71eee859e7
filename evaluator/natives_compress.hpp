// The `compress` and `decompress` natives: they choose the coder by method word, size its output
// and make the binary! (natives table calling convention, evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

namespace zem::natives {

void compress_(bool check, const int32_t* refinements);
void decompress_(bool check, const int32_t* refinements);

}  // namespace zem::natives
