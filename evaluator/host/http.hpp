// The HTTP request service of url! read and write: one synchronous request over libcurl.
//
// Only http and https are spoken, redirects included (a server cannot send us to file: or ftp:),
// and certificates are verified. A CR, LF or NUL in the URL, the method or a header would let the
// caller's data write extra request lines: such values raise script invalid-arg.
//
// Cell* arguments must live where the collector sees them (data stack, Rooted, root block).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/cell.hpp"

namespace zem::http {

// Performs the request and pushes the reply: its body as a string! (CR LF folded), a binary!
// or a block! of lines; with info a block! [status headers-map body]. headers is a block! of
// name/value pairs or null (then three default headers go out); body is null for none. Answers
// null, pushing nothing, when the request could not be made or got no complete reply.
Cell* request(Cell* method, Cell* url, Cell* headers, Cell* body, bool binary, bool lines, bool info);

// The reply header lines (status line excluded) as a map! of words to strings, pushed; a name
// met more than once maps to a block! of its strings in the order received.
Cell* parse_headers(const char* text, size_t n);

}  // namespace zem::http
