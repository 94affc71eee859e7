// Raising language errors from the catalog.
#pragma once
#include "runtime/cell.hpp"
#include "runtime/error_ids.hpp"

namespace zem {

// Makes the error named by `id` with up to three argument values (absent ones stay none) and
// unwinds to the nearest try frame. The arguments are copied before anything allocates, so they
// may point into movable buffers.
[[noreturn]] void fire(ErrorId id, const Cell* arg1 = nullptr, const Cell* arg2 = nullptr,
                       const Cell* arg3 = nullptr);

}  // namespace zem
