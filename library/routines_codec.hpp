// The C++ entries of the codec objects' routines kept in system/codecs: registered under
// "<codec name>/<routine>", since a codec object has no set-word of its own.
//
// Names the library's sources must use: Zembin/encode* Zembin/decode (the zembin codec object,
// whose `name` field is the word Zembin).
#pragma once

namespace zem::library::routines {

// Adds the entries to the routine table (once per process).
void init_codecs();

}  // namespace zem::library::routines
