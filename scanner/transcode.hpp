// The entries of the lexer: text or a string's characters to values, one value, or only the
// datatype of the first token; and the runtime's helpers that load one value from a string.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::lexer {

// Modes of a transcode. one: stop after the first complete value or typed token. prescan: only
// token types (no values) unless a callback asks for more. scan: only token types and validation,
// no values. block: with one, still answer a block. With neither prescan nor scan, values load.
struct Modes {
    bool one = false;
    bool prescan = false;
    bool scan = false;
    bool block = false;
};

// Start-up: the UTF-8 area transcode_string writes into.
void transcode_init();

// Reads `length` bytes of UTF-8 text (which must not move meanwhile) and answers the type of the
// last token (error! for a refused one in the scan modes). Unless scanning, the values go into
// `target` as a block!, or with `one` (and not `block`) the first value itself; with `into` they
// are appended to that block instead. target and into must stay put (data stack, Rooted).
// `consumed` receives how far the scan got: characters for a string! source, bytes otherwise.
// `callback` (a function!, or null) receives the lexer events; `source` is the string! or
// binary! the text comes from, as the callback sees it. Syntax errors are raised as errors.
int32_t transcode(Cell* target, const uint8_t* text, uint32_t length, const Modes& modes,
                  int32_t* consumed = nullptr, const Cell* callback = nullptr,
                  const Cell* source = nullptr, Cell* into = nullptr);

// The same over the characters of a string! from its head: `length` of them, or all for -1
// (never more than there are).
int32_t transcode_string(Cell* target, Cell* string, int32_t length, const Modes& modes,
                         int32_t* consumed = nullptr, const Cell* callback = nullptr,
                         Cell* into = nullptr);

}  // namespace zem::lexer

namespace zem::value {

// One value loaded from the whole text of the string from its head: the value (good until the
// next allocation), none when text is left after it, or the destination made unset! when there
// is no value. The destination holds the block of loaded values meanwhile.
Cell* load_from_text_at(Cell* string, Cell* destination);
// The same into the running call's result slot.
Cell* load_from_text(Cell* string);

}  // namespace zem::value
