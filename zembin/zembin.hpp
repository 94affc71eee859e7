// ZEMBIN: the system's binary form of values. A stream is the header ("ZEMBIN", version, flags),
// an optional symbol table, then records that rebuild cells: words are re-interned by name,
// contexts rebuilt, and a series or context met a second time is written once and named by a
// reference path afterwards (so shared structure and cycles survive a round trip).
//
// Two variants share the header: compact (bytes and variable-length integers) and aligned
// (little-endian 32-bit words). The writers produce version 2; the readers accept either variant
// and check every count, size, index and reference against the buffer and the values already
// decoded, so a hostile stream raises a language error, never a crash.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::zembin {

// True after an encode or a codec-mode decode; false while the boot image is read.
extern bool codec_q;

// Header flags.
constexpr uint8_t FLAG_COMPACT = 1;
constexpr uint8_t FLAG_COMPRESSED = 2;
constexpr uint8_t FLAG_SYMBOLS = 4;

// The shortest stream: header, count, length and one kind byte.
constexpr uint32_t MIN_STREAM = 11;

// Writers: push a new binary! holding the stream of the value (compact or aligned variant).
// A routine!, triple!, handle!, port! or event! inside raises access no-codec.
Cell* encode_cp(const Cell* value);
Cell* encode(const Cell* value);

// The boot image writer: a compact stream of version 1 whose records are word-with-value pairs,
// one for each word and value of `definitions` (word, value, word, value ...), then one plain
// record for each value of `modules`. Words are written as global words; each record is written
// whole, with no reference to another.
Cell* encode_boot(const Cell* definitions, const Cell* modules);

// Reader: decodes `length` bytes at `buffer` into the target block (a cell that stays put: data
// stack, Rooted or root block), appending one cell per top-level record. A bad stream raises
// script zb-invalid-record (1-based byte position) or, in codec mode, script invalid-data (with
// `payload` as arg1; none when null). The buffer must not lie in the arena's movable series:
// copy a binary!'s bytes out first (decode_binary does).
//
// With `codec` false the stream is a boot image: word-with-value records assign the datatype,
// action and native words, bound words name their context by its place among the cells this
// decode added, natives define their entries, and a stream that is no image (bad magic, or a
// payload that cannot be expanded) prints its message and ends the process. Answers the first
// cell added then (null in codec mode).
Cell* decode(const uint8_t* buffer, Cell* target, bool codec, int64_t length,
             const Cell* payload = nullptr);

// Start-up: decodes the boot image into the root block with collection off; unless `keep`, the
// first cell it added becomes root cell 0.
Cell* load_boot_image(const uint8_t* image, int64_t length, bool keep);

// The codec's decode: the payload must be a binary! of at least 11 bytes from its head (script
// invalid-data otherwise). Pushes the result: the only value decoded, else the block of them.
Cell* decode_binary(const Cell* payload);

}  // namespace zem::zembin
