// string! storage: the text buffers shared by the string family (string!, file!, url!, tag!,
// email!, ref!), the character-level writers every text builder uses, concatenation, the
// comparison engine, the parse matching helpers, hexadecimal forming, loading text and the
// conversion cache.
//
// Cell: word 1 the head index in characters, word 2 the buffer's node, word 3 the node of the
// value's conversion cache (0 until a conversion makes it). Buffer: one code point per element in
// a unit of 1 (0-0xFF), 2 (0-0xFFFF) or 4 bytes; a buffer only ever widens, in place, keeping its
// node. Two equal texts may have different units; every reader accepts any unit.
//
// Every function taking a `Cell*` string value may allocate unless said otherwise: the value must
// live where the collector sees it (data stack, Rooted, root block), and the function re-reads
// its node from the cell after each allocation. Raw pointers answered here (zs_head,
// tail_pointer) are good only until the next allocation.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem::string {

// Text encodings of from_text_at and its companions.
constexpr int32_t ENCODING_UTF8 = 0;      // length in bytes
constexpr int32_t ENCODING_UTF16LE = -1;  // length in 16-bit units

// Modes of concatenate.
enum ConcatMode : int32_t { CONCAT_APPEND = 0, CONCAT_INSERT = 1, CONCAT_OVERWRITE = 2 };

// Standard size of the scratch block used by swap_parts.
constexpr uint32_t SCRATCH_SIZE = 64 * 1024;

// --- Reading a value (no allocation)

inline Off node_of(const Cell* value) { return value->w2; }
inline SeriesBuffer* buffer_of_value(const Cell* value) { return buffer_of(value->w2); }
// The unit (1, 2 or 4) of the value's buffer.
inline uint32_t unit_of_value(const Cell* value) { return unit_of(buffer_of_value(value)); }
// Code point stored at p in the given unit.
uint32_t get_char(const uint8_t* p, uint32_t unit);
// Characters of the whole buffer.
uint32_t length_from_start(const Cell* value);
// Characters from the head index to the tail; a head index past the tail is first pulled back
// to the tail (word 1 is rewritten) and 0 answered.
uint32_t length_from_head(Cell* value);
// Moves the head index by n when the new position is still within the tail (at most at it);
// answers true when the position, moved or not, is at or past the tail.
bool skip_head(Cell* value, int32_t n);
inline bool next_head(Cell* value) { return skip_head(value, 1); }
// Address of the character at the head index (pulled back to the tail first when past it).
uint8_t* zs_head(Cell* value);
// Address just past the last character.
uint8_t* tail_pointer(const Cell* value);
// True when the head index is at or past the tail.
bool at_tail(const Cell* value);
// Code point of character n counted from the buffer start; n below length_from_start.
uint32_t char_at(const Cell* value, uint32_t n);
// Offset from the head of the first character equal to cp (exact), -1 when none.
int32_t find_char(const Cell* value, uint32_t cp);
// Whether the character at head, head + step, head + 2 step ... before the tail equals cp; both
// sides folded to upper case unless case_sensitive.
bool contains_char(const Cell* value, uint32_t cp, int32_t step, bool case_sensitive);
// Whether the characters from the head begin with exactly the bytes of text (no folding).
bool match_literal(const Cell* value, const char* text);

// --- Making values

// The cell becomes an empty string! of unit 1 with room for capacity characters (0 counts as 1).
Cell* make_at(Cell* cell, uint32_t capacity);
// The same with a chosen unit (room for 16 bytes when capacity is 0).
Cell* make_at_unit(Cell* cell, uint32_t capacity, uint32_t unit);
// Pushes a copy of the value on the data stack.
Cell* push(const Cell* value);
// Decodes text in memory (encoding ENCODING_UTF8 or ENCODING_UTF16LE; any other is a caller's
// bug) into a new buffer in the cell, or in a new data-stack cell when cell is null. The text may
// lie anywhere, a series buffer included. Malformed UTF-8 raises access invalid-utf8.
Cell* from_text_at(const void* text, uint32_t length, Cell* cell, int32_t encoding);
Cell* from_text(const void* text, uint32_t length, int32_t encoding);
// Appends the new string at the block's tail; answers the cell (good until the next allocation).
Cell* from_text_in(const void* text, uint32_t length, const Cell* block, int32_t encoding);
Cell* from_text_in_root(const void* text, uint32_t length, int32_t encoding);
// Pushes a new string of the n code points as they are: no decoding, so every code below
// U+110000 is kept, noncharacters and lone surrogates included.
Cell* from_code_points(const char32_t* cps, uint32_t n);

// --- Writing characters (indexes count from the buffer start)

// Appends one character; unit 1 keeps ASCII only, anything above 0x7F widens it.
void append_char(Cell* value, uint32_t cp);
// Stores cp over character index (below the capacity); unit 1 keeps up to 0xFF.
void write_char_at(Cell* value, uint32_t index, uint32_t cp);
// Replaces character index, or extends the text when index is the tail; grows as needed.
void overwrite_char(Cell* value, uint32_t index, uint32_t cp);
// Inserts one character before character index (at most the tail).
void insert_char(Cell* value, uint32_t index, uint32_t cp);
// Remove characters; nothing at or past the tail; at most up to the tail.
void remove_char(Cell* value, uint32_t index);
void remove_part(Cell* value, uint32_t index, uint32_t count);
// Lowers the tail to character n when n lies before the tail.
void truncate(Cell* value, uint32_t n);
// Empties the buffer, sets its unit to 1 and the head index to 0.
void reset_to_empty(Cell* value);
// Widens the buffer in place to unit `to` (2 or 4; nothing when it is not wider).
void widen(Cell* value, uint32_t to);
// Copies source characters [source_offset, source_end) (source_end 0: to the tail) into target
// at character target_offset, converted to target_unit (at least the source's unit). With a null
// target the source's node gets a new buffer of `size` bytes and that is the target (its content
// is only what is written). Unless keep_target, the target's tail becomes the end of what was
// written and its unit target_unit.
void copy_widened(Cell* source, Cell* target, uint32_t size, uint32_t target_unit,
                  uint32_t source_offset, uint32_t target_offset, uint32_t source_end,
                  bool keep_target);
// Moves the characters of the first `bytes` bytes from the source's head into the target at its
// head index (advancing it), then removes them from the source.
void move_part(Cell* source, Cell* target, uint32_t bytes);
// Appends, inserts or overwrites the characters of source (from its head; part < 0: all, else at
// most part) in destination at offset characters from its head (insert and overwrite). Without
// keep_source a narrower source buffer is widened in place to the destination's unit.
void concatenate(Cell* destination, Cell* source, int32_t part, int32_t offset, bool keep_source,
                 ConcatMode mode);
// Append 8-bit text, one code point per byte (bytes 0x80-0xFF widen a unit-1 buffer).
void append_cstring(Cell* value, const char* text);               // up to its NUL
void append_cstring_part(Cell* value, const char* text, uint32_t n);  // n bytes, NULs included

// --- Numbers and bytes

// Two upper-case hexadecimal digits.
std::string byte_to_hex(uint8_t b);
// Eight digits (negative values filled with F), or with short_form the digits without leading
// zeros ("00" for 0).
std::string int_to_hex(int32_t v, bool short_form);
// The double denoted by count ASCII bytes; *error set when the text is not a whole number.
double to_float(const char* text, uint32_t count, bool* error);
// Exchanges the adjacent byte ranges [a, a + la) and [a + la, a + la + lb): afterwards the second
// stands at a, then gap bytes for the caller, then the first. Does not allocate series memory.
void swap_parts(uint8_t* a, uint32_t la, uint8_t* b, uint32_t lb, uint32_t gap);
// Pushes the element at p: a char! (type 0 or TYPE_CHAR), an integer! byte (TYPE_BINARY).
Cell* push_element(const uint8_t* p, uint32_t unit, uint32_t type);

// --- Comparison and parse matching (no allocation)

// -1, 0 or 1 under a comparison operator; with match, 0 when value 2 is a prefix of value 1
// from their heads. Folds case except under operators 2 and 8.
int32_t compare_strings(Cell* value1, Cell* value2, int32_t op, bool match);
// Whether the character at the head is in the bitset (bit 0x80 of byte 0 is code point 0; code
// points beyond its bits are in it when the bitset is complemented). No match at the tail.
bool head_char_in_bitset(const Cell* value, const Cell* bitset);
// Whether the text at the head reads "<", as many characters as the tag, ">".
bool match_tag(const Cell* value, const Cell* tag);
// Parse matching of a char!, tag! or string-family rule at the input's head.
bool match_value(Cell* input, Cell* rule, int32_t op);

// --- Conversion cache: the UTF-8 / UTF-16 text of the value from its head (limit < 0: all
// characters, else at most limit), written into the value's cache and answered as a copy.

std::string to_utf8(Cell* value, int32_t limit = -1);
std::string to_utf8_crlf(Cell* value, int32_t limit, bool crlf);
// Into the caller's memory (room: utf8 size of the text + 1): answers the bytes without the NUL.
uint32_t to_utf8_into(Cell* value, uint8_t* destination, int32_t limit, bool nul);
// Never more than room bytes of characters (the last one may be cut); the NUL follows.
uint32_t to_utf8_bounded(Cell* value, uint8_t* destination, uint32_t room, int32_t limit,
                         bool nul);
// Nothing when a character is U+110000 or above.
std::optional<std::u16string> to_utf16(Cell* value, int32_t limit = -1, bool crlf = false);
inline std::optional<std::u16string> to_utf16_crlf(Cell* value) { return to_utf16(value, -1, true); }

// --- Loading into string buffers

// Decodes n bytes of UTF-8 into the target's buffer (replacing its content, keeping at least its
// unit), or into a new buffer when target is null; answers the buffer's node. A leading byte
// order mark is skipped; with crlf CR LF and lone CR load as LF. When the input ends inside a
// sequence, the bytes left are stored through rest (when given; callers set it to 0 first).
Off load_utf8(const uint8_t* source, uint32_t n, Cell* target, uint32_t* rest, bool crlf);
inline Off make_from_utf8(const uint8_t* source, uint32_t n) {
    return load_utf8(source, n, nullptr, nullptr, false);
}
// Decodes count UTF-16LE units the same way; with cr every CR is dropped.
Off load_utf16(const void* source, uint32_t count, Cell* target, bool cr);

// Allocates the scratch block and registers string!. series! must be registered first.
void init();

}  // namespace zem::string
