// The boot definitions: the datatype, typeset, action and native words of the global context.
// The executable gets them from its boot image; the image writer loads them from the source
// texts of boot/ and writes the image from what they made.
#pragma once
#include <cstdint>

namespace zem::boot_load {

// The definition texts (evaluator/boot_load.S), each ending with a NUL. Only the image writer
// and the tests link them: the executable starts from its boot image.
extern "C" const char zem_boot_actions[];
extern "C" const char zem_boot_natives[];
extern "C" const char zem_boot_typesets[];

struct Source {
    const char* name;
    const char* text;
};

// What start-up reads when it has no boot image (the image writer, which makes it): the
// definition texts, and the library's, the view engine's and the console's texts in running
// order, each list ended by a null name.
struct Texts {
    const char* typesets;
    const char* actions;
    const char* natives;
    const Source* library;
    const Source* view;
    const Source* console;
};
extern const Texts* texts;

// The definition texts alone (for the programs that link them).
inline Texts definition_texts() { return {zem_boot_typesets, zem_boot_actions, zem_boot_natives, nullptr, nullptr, nullptr}; }

// Gives every datatype word its datatype, also the words of types whose modules come later
// (argument specs name them).
void set_datatype_words();

// Natives whose code is not there yet get one shared entry that raises internal not-done.
void fill_missing_natives();

// From the texts: the datatype words, then the predefined typesets, each
// `word: make typeset! [names]` (datatype names, registered or not, and typesets defined before
// it), then each `word: make action! [[spec] index]` (or native!) sets the word to that value;
// then the missing natives are filled. Needs the lexer, the global context and the datatype
// words; a malformed definition raises internal zem-system.
void load_definitions(const Texts& from);

// One definitions text of `length` bytes (tests load their own).
void load(const char* text, uint32_t length);

// The entry of natives whose code comes later.
void not_done(bool check, const int32_t* refinements);

}  // namespace zem::boot_load
