#include "runtime/datatype_registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zem::datatype {

NameEntry names[REGISTRY_ROWS];
Actions actions[REGISTRY_ROWS];
uint32_t top_id = 0;

void init_registry() {
    for (uint32_t i = 0; i < REGISTRY_ROWS; ++i) {
        names[i] = NameEntry{};
        actions[i] = Actions{};
    }
    top_id = 0;
}

namespace {
// A wrong registration is a build error: it must stop every build, the release one included.
[[noreturn]] void registration_fault(const char* what, uint32_t id, uint32_t parent) {
    std::fprintf(stderr, "*** Datatype Error: %s (type %u, parent %u)\n", what, id, parent);
    std::abort();
}

template <class F>
F resolve(F entry, F inherited, bool has_parent) {
    if (entry != static_cast<F>(INHERIT)) return entry;
    return has_parent ? inherited : nullptr;
}
}  // namespace

void register_(uint32_t id, uint32_t parent, const char* name, const Actions& row) {
    if (id == 0 || id >= REGISTRY_ROWS) registration_fault("type id out of range", id, parent);
    if (parent != 0 && (parent == id || !registered(parent)))
        registration_fault("parent registered after its child", id, parent);
    if (id > top_id) top_id = id;

    names[id].name = name;
    names[id].length = static_cast<uint32_t>(std::strlen(name)) - 1;
    names[id].word = nullptr;  // made by the words module once the root block exists

    // Inheritance is resolved here, once: later changes of the parent's row do not reach it.
    const Actions& up = actions[parent];
    Actions& out = actions[id];
#define ZEM_RESOLVE(n, slot, type) out.slot = resolve(row.slot, up.slot, parent != 0);
    ZEM_ACTION_SLOTS(ZEM_RESOLVE)
#undef ZEM_RESOLVE
}

}  // namespace zem::datatype
