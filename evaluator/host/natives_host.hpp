// The natives of the process's surroundings: sleeping, the clock, the environment map,
// launching programs and the collector (natives table calling convention, evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

namespace zem::natives {

void wait_(bool check, const int32_t* refinements);
void list_env_(bool check, const int32_t* refinements);
void now_(bool check, const int32_t* refinements);
void call_(bool check, const int32_t* refinements);
// The collector's switch, or one collection answering the bytes still in use.
void recycle_(bool check, const int32_t* refinements);

}  // namespace zem::natives
