// The string-like types: url!, file! (a child of url!), tag!, email! and ref!. They keep their text
// in an ordinary string series (the string! cell layout) and differ from string! only in make and
// to (url!), forming and molding, path access and the port actions; everything else is string!'s.
//
// Also the percent-coding of URL text: a strict table (A-Z a-z 0-9 and - . _ ~ stand for
// themselves) and a lenient one (the strict set and ! # $ & ' ( ) * + , / : = ? @); bytes from
// 0x80 up are always escaped, as "%" and two upper-case hexadecimal digits.
//
// Text arguments must be cells the collector sees and that stay put (data stack, Rooted, root).
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem {

namespace url {

constexpr int32_t STRICT = 0xFE;
constexpr int32_t LENIENT = 0xFF;

// Whether the byte is written as itself under the table (mode STRICT, anything else lenient).
bool stands_for_itself(uint8_t b, int32_t mode);

// Appends the UTF-8 bytes of the text from its head to the target, escaped by the table.
void encode_percent(Cell* text, Cell* target, int32_t mode);
// Appends the text from its head to the target with its %XX escapes decoded: a run of escapes
// spelling one UTF-8 sequence (its continuation bytes checked) gives its code point, an escape of
// a byte that starts no sequence gives that byte as a code point, anything else stays as it is.
// With keep_reserved, the escapes of the delimiters a URL may hold as themselves (and of "%")
// stay escaped: %26 and & mean different things to a server.
void decode_percent(Cell* text, Cell* target, bool keep_reserved = false);
// The characters whose escapes a URL's text keeps: ! # $ % & ' * + , / : = ? @.
bool kept_escaped(uint8_t b);

// Pushes a copy of the cell.
Cell* push(const Cell* value);

// The URL split by the library's parse-url and made a port of its scheme (script invalid-arg
// when it does not split), opened through its actor with the refinements when `open` is set.
// Pushes the port.
Cell* to_port(Cell* url, bool new_, bool read, bool write, bool seek, Cell* allow, bool open);

void init();

}  // namespace url

namespace file {
Cell* push(const Cell* value);
void init();
}  // namespace file

namespace tag {
Cell* push(const Cell* value);
void init();
}  // namespace tag

namespace email {
Cell* push(const Cell* value);
void init();
}  // namespace email

namespace ref {
Cell* push(const Cell* value);
void init();
}  // namespace ref

}  // namespace zem
