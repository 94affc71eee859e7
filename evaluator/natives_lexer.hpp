// The lexer's native: `transcode`, the front of the scanner for language code.
// Each entry follows the natives table's calling convention (evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

namespace zem::natives {

void transcode_(bool check, const int32_t* refinements);

}  // namespace zem::natives
