// Conversions between the string storage (characters of 1, 2 or 4 bytes, always the narrowest
// unit the content needed) and UTF-8 / UTF-16LE, over plain memory. The string layer wraps them
// for its buffers; nothing here allocates from the arena but the binary! that an invalid-utf8
// error carries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace zem::unicode {

// The UTF-8 automaton: 256 byte classes, then 9 states x 12 classes of transitions with the
// states pre-multiplied by 12 (0 accepts, 12 rejects).
extern const uint8_t utf8_automaton[256 + 108];
inline constexpr uint8_t UTF8_ACCEPT = 0;
inline constexpr uint8_t UTF8_REJECT = 12;

// Characters of one unit in memory: `length` characters of `unit` (1, 2 or 4) bytes each.
struct Text {
    const void* data;
    uint32_t length;
    uint32_t unit;
};

// --- Decoding and measuring UTF-8

// Decodes one character at p, never reading at or past end. Answers the position after it and
// stores the code point, or -1 for an invalid sequence (the bytes read up to the rejection are
// skipped) and for input ending inside a sequence (everything up to end is skipped).
const uint8_t* fast_decode_utf8_char(const uint8_t* p, const uint8_t* end, int32_t* cp);
// Validating decoder: *count holds the bytes available and receives the bytes used. Answers the
// code point, or -1 when the input ends inside a sequence. A malformed sequence raises access
// invalid-utf8 with a binary! of the (up to) four bytes at p. Overlong forms and surrogates other
// than U+DC00-U+DCFF are accepted; U+FFFE is not.
int32_t decode_utf8_char(const uint8_t* p, uint32_t* count);
// Whether the bytes decode whole by decode_utf8_char's rules (no sequence cut at the end).
bool well_formed_utf8(const uint8_t* p, uint32_t n);
// Raises access invalid-utf8, as decode_utf8_char does, at the first sequence that is malformed
// or cut short at the end; well-formed bytes pass.
void check_utf8(const uint8_t* p, uint32_t n);
// Text the host hands over (environment entries, reply header values): the bytes as they are
// when they are UTF-8, else each byte as its Latin-1 character, so that a foreign byte neither
// fails the whole answer nor is lost.
std::string utf8_or_latin1(const char* p, size_t n);
// Characters between start and end, by the fast decoder.
uint32_t count_chars(const uint8_t* start, const uint8_t* end);
// The position after n characters from start, never past end.
const uint8_t* skip_chars(const uint8_t* start, const uint8_t* end, uint32_t n);
// Length announced by a lead byte: 4, 3 or 2 for its top bits, 0 for ASCII and continuations.
int utf8_seq_length(uint8_t lead);
// UTF-8 length of a code point (1-4); script invalid-char above U+10FFFF.
int utf8_char_length(uint32_t cp);
// UTF-8 bytes of the characters of s; script invalid-char for one above U+10FFFF.
uint32_t utf8_measure(Text s);

// --- Encoding one character

// Writes the UTF-8 of cp (surrogates like any other code point); answers the bytes written.
// Script invalid-char above U+10FFFF.
int encode_utf8_char(uint32_t cp, uint8_t* dst);
// The same, writing only the first bytes of the sequence that fit in room.
int encode_utf8_char_bounded(uint32_t cp, uint8_t* dst, uint32_t room);
// Writes cp as UTF-16 units: 1 below U+10000, a surrogate pair up to U+10FFFF, nothing above.
int encode_utf16_char(uint32_t cp, char16_t* dst);

// --- Whole texts

// The UTF-8 of s; with crlf every LF is written as CR LF.
std::string to_utf8(Text s, bool crlf = false);
// Writes the UTF-8 of s into dst (room: utf8_measure, twice that with crlf, plus the NUL) and
// answers the bytes written without the NUL.
uint32_t to_utf8_into(Text s, uint8_t* dst, bool nul, bool crlf = false);
// Never writes more than room bytes of characters: the last character may be cut to its first
// bytes and later ones write nothing. The NUL, when asked, follows the bytes written.
uint32_t to_utf8_bounded(Text s, uint8_t* dst, uint32_t room, bool nul);
// The UTF-16 of s (CR LF for each LF with crlf); nothing when a character is U+110000 or above.
std::optional<std::u16string> to_utf16(Text s, bool crlf = false);

// --- Loading UTF-8 into string storage, in two passes: scan_utf8 tells the characters and unit
// the text needs, the caller provides that storage, load_utf8 fills it. The source must be the
// same bytes at both calls (re-derive its address after allocating).

struct Utf8Scan {
    uint32_t chars;  // characters to store
    uint32_t unit;   // narrowest unit holding them, never narrower than the unit asked for
    uint32_t rest;   // bytes left unconsumed when the input ends inside a sequence, else 0
};
// A leading byte order mark is skipped. With crlf a CR LF loads as LF and a lone CR as LF.
// A malformed sequence raises access invalid-utf8.
Utf8Scan scan_utf8(const uint8_t* src, uint32_t n, uint32_t unit, bool crlf);
// Stores the characters scan_utf8 counted, in `unit` (at least the scanned one); answers their
// count.
uint32_t load_utf8(const uint8_t* src, uint32_t n, void* dst, uint32_t unit, bool crlf);

// --- Loading UTF-16LE (count units at src, any alignment)

// The narrowest unit for the text: 4 when a unit is a surrogate, else 2 when one is above 0xFF,
// else 1.
uint32_t utf16_unit(const void* src, uint32_t count);
// Stores the characters in `unit` (utf16_unit's or wider; room for count characters); with cr
// every CR is dropped. A surrogate pair gives its code point and a lone low surrogate is kept; a
// high surrogate not followed by a low one raises access invalid-utf8 with the (up to) four bytes
// from it (while booting, with no try frame to take it, it prints the input error and ends the
// process with status 0). Answers the characters stored.
uint32_t load_utf16(const void* src, uint32_t count, void* dst, uint32_t unit, bool cr);

// --- Widening storage in place

// Bytes a buffer holding `bytes` of content in unit `from` needs once widened to `to`: the
// widened content plus one character.
uint32_t widened_size(uint32_t bytes, uint32_t from, uint32_t to);
// Each spreads the content from the last character to the first, so nothing unread is
// overwritten; the buffer must hold widened_size bytes. Answer the widened content's bytes.
uint32_t widen_latin1_to_ucs2(uint8_t* data, uint32_t bytes);
uint32_t widen_latin1_to_ucs4(uint8_t* data, uint32_t bytes);
uint32_t widen_ucs2_to_ucs4(uint8_t* data, uint32_t bytes);

}  // namespace zem::unicode
