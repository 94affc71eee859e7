// The file natives `size?` and `to-local-file` (natives table calling convention,
// evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

namespace zem::natives {

void size_q(bool check, const int32_t* refinements);
void to_local_file(bool check, const int32_t* refinements);

}  // namespace zem::natives
