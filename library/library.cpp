#include "library/library.hpp"

#include <cstring>

#include "evaluator/source.hpp"

namespace zem::library {

void run_top_level() { source::run(zem_library_base, std::strlen(zem_library_base)); }

}  // namespace zem::library
