#include "library/library.hpp"

#include <cstring>

#include "evaluator/source.hpp"

namespace zem::library {

void run_top_level() {
    for (const Source* s = zem_library_sources; s->name; ++s)
        source::run(s->text, std::strlen(s->text), s->name);
}

}  // namespace zem::library
