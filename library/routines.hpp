// The library's routines: C++ entries in the routine table (datatypes/routine.hpp), found at
// start-up by the name of the set-word that declares each routine. A routine declared inside an
// object whose own set-word names a group is registered as "group/name"; the lookup tries that
// qualified name first, then the plain one.
//
// Names the library's sources must use:
//   quit-return set-quiet set-slot-quiet shift-right shift-left shift-logical last-lf?
//   get-current-dir set-current-dir create-dir exists? os-info as-color as-ipv4 as-rgba
//   count-chars stack-size? pick-stack frame-index? collect-calls tracing? read-clipboard
//   write-clipboard write-stdout
//   the 48 type predicates (bitset? ... vector?) and the 14 typeset predicates (any-list? ...
//   planar?)
//   GC/active? GC/series-cycles GC/nodes-cycles: `GC: object [active?: routine [...] [...] ...]`
//     in system/state, each spec giving `return: [logic!]` or `return: [integer!]`
//   interpreted?: system/state's `interpreted?: routine ["Return TRUE if called from the
//     interpreter" return: [logic!]] [...]`
//   the image codecs' routines (library/routines_image.hpp)
#pragma once

namespace zem::library::routines {

// Adds the entries to the routine table (once per process) and makes the in-process clipboard's
// root cell and the typeset words' symbols (once per start-up).
void init();

}  // namespace zem::library::routines
