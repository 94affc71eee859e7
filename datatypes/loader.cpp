#include "datatypes/loader.hpp"

#include "runtime/fire.hpp"

namespace zem::loader {

Cell* (*load_one)(Cell*, Cell*) = nullptr;
void (*load_all)(Cell*, Cell*) = nullptr;
int32_t (*scan_type)(Cell*) = nullptr;

// Only a runtime started without its scanner (a unit test's) meets an unset hook.
Cell* one(Cell* string, Cell* destination) {
    if (!load_one) fire(ErrorId::internal_not_done);
    return load_one(string, destination);
}

void all(Cell* string, Cell* target) {
    if (!load_all) fire(ErrorId::internal_not_done);
    load_all(string, target);
}

int32_t type_of_text(Cell* string) {
    if (!scan_type) fire(ErrorId::internal_not_done);
    return scan_type(string);
}

}  // namespace zem::loader
