// The file natives `size?`, `to-local-file` and `browse` (natives table calling convention,
// evaluator/natives_table.hpp).
#pragma once
#include <cstdint>

namespace zem::natives {

void size_q(bool check, const int32_t* refinements);
void to_local_file(bool check, const int32_t* refinements);
// Opens a web or mail address, or a plain file, with the desktop's opener (xdg-open); anything
// else raises script invalid-arg, and a missing opener access cannot-open (the value).
void browse(bool check, const int32_t* refinements);

}  // namespace zem::natives
