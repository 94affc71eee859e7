// The `do-codec` native: runs a codec object's encode or decode function with the options built
// on the codec's settings (natives table calling convention, evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

namespace zem::natives {

void do_codec_(bool check, const int32_t* refinements);

}  // namespace zem::natives
