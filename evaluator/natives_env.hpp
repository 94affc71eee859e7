// The process environment: the `get-env` and `set-env` natives (natives table calling convention,
// evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

namespace zem::natives {

void get_env_(bool check, const int32_t* refinements);
void set_env_(bool check, const int32_t* refinements);

}  // namespace zem::natives
