// The natives of the process's surroundings: sleeping, the clock, the environment map and
// launching programs (natives table calling convention, evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

namespace zem::natives {

void wait_(bool check, const int32_t* refinements);
void list_env_(bool check, const int32_t* refinements);
void now_(bool check, const int32_t* refinements);
void call_(bool check, const int32_t* refinements);

}  // namespace zem::natives
