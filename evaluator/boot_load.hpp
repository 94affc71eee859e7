// The boot definitions: the action and native words of the global context, loaded at start-up
// from the source text of boot/actions.zem and boot/natives.zem built into the executable.
#pragma once
#include <cstdint>

namespace zem::boot_load {

// The embedded texts (evaluator/boot_load.S), each ending with a NUL.
extern "C" const char zem_boot_actions[];
extern "C" const char zem_boot_natives[];
extern "C" const char zem_boot_typesets[];

// Loads the files into the global context: the datatype words get their datatypes, then the
// predefined typesets, each
// `word: make typeset! [names]` (datatype names, registered or not, and typesets defined before
// it), then each `word: make action! [[spec] index]` (or native!) sets the word to that value. Natives whose code is not there yet get one shared
// entry that raises internal not-done. Needs the lexer, the global context and the datatype
// words; a malformed definition raises internal zem-system.
void load_definitions();

// One definitions text of `length` bytes (tests load their own).
void load(const char* text, uint32_t length);

// The entry of natives whose code comes later.
void not_done(bool check, const int32_t* refinements);

}  // namespace zem::boot_load
