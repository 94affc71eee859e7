#include "runtime/fire.hpp"

#include "runtime/throw.hpp"

namespace zem {

namespace runtime {
// The id of the last error raised, until error! values exist to carry it.
ErrorId fired = ErrorId::internal_not_done;
}

void fire(ErrorId id, const Cell*, const Cell*, const Cell*) {
    runtime::fired = id;
    throw_code(THROW_ERROR);
}

}  // namespace zem
