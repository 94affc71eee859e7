// port!: an object (class id 2) whose fields name an external resource, its scheme and its
// actor. Every series and port action on a port goes to the actor: a function of the action's
// name in an actor object, or the slot of a native actor table. A native table is reached through
// a handle! whose value indexes the registry below, never through an address.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/datatype_registry.hpp"

namespace zem::port {

constexpr int32_t CLASS_ID = 2;
enum Field : int32_t { SPEC, SCHEME, ACTOR, AWAKE, STATE, DATA, EXTRA };

// The prototypes kept in system/standard (every field none) and the empty scheme registry.
Cell* push_standard_port();
Cell* push_standard_url_parts();
Cell* push_standard_scheme();

// Native actor tables: a table (kept for the life of the process) gets an index from 1; a handle
// with that value names it as a scheme's actor. A value that is not a registered index names none.
int32_t register_actor(const Actions* table);
Cell* push_actor_handle(int32_t index);
const Actions* actor_table(const Cell* handle);

Cell* make(Cell* proto, Cell* spec, int32_t type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t indent);

// Registers port! (after object! and date!) and installs the native actor lookup.
void init();

}  // namespace zem::port
