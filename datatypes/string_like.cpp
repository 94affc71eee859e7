/*
 * Gives url!, file!, tag!, email! and ref! what sets them apart from string!: how they are written
 * out, how a path continues them and, for URLs and files, their input and output. Each init
 * registers a row of action slots, where INHERIT stands for the parent's function; file! hangs
 * under url!, the other four under string!. Writers append to the caller's buffer and hand back
 * the budget less what they charge for it. URL reads and writes go to the HTTP service for http
 * and https and otherwise to a port built from the parsed URL. Arguments are pushed on the data
 * stack before steps that may allocate or run library code.
 */
#include "datatypes/string_like.hpp"

#include <algorithm>
#include <string>

#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_actions.hpp"
#include "datatypes/string_mold.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/unset.hpp"
#include "datatypes/block.hpp"
#include "datatypes/word.hpp"
#include "datatypes/context.hpp"
#include "datatypes/object.hpp"
#include "datatypes/port.hpp"
#include "evaluator/actions.hpp"
#include "evaluator/callback.hpp"
#include "evaluator/host/file_io.hpp"
#include "evaluator/host/http.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"
#include "runtime/words.hpp"

namespace zem {

namespace {

constexpr int32_t NO_LIMIT = 0x7FFFFFFF;
constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

// A budget less n, kept within 32 bits.
int32_t less(int32_t budget, int64_t n) {
    // The difference is taken in 64 bits, so a budget already far below 0 stops at INT32_MIN
    // instead of wrapping round to a large positive one.
    return int32_t(std::max<int64_t>(int64_t(budget) - n, INT32_MIN));
}

int hex_value(uint32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    return -1;
}

// Bytes of the UTF-8 sequence that b starts; 0 when b starts none.
int sequence_length(uint8_t b) {
    if (b < 0x80) return 1;
    // C0 and C1 are left out because they could start only overlong forms. Continuation bytes, 80
    // to BF, fall through to 0 as well.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool block_like(uint32_t t) { return t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_HASH; }

Cell* path_or_none(Cell* path) { return path ? path : stack::push(&NONE); }

// A new string! holding characters [from, to) of the value (indexes from the buffer start).
Cell* push_part(Cell* value, uint32_t from, uint32_t to) {
    // from must not exceed to, as the difference is unsigned. The source is read through its cell
    // at each character, because an append to the new string may allocate.
    Cell* out = string::make_at(stack::push_reserve(), to - from);
    for (uint32_t i = from; i < to; i++) string::append_char(out, string::char_at(value, i));
    return out;
}

// Whether the text from its head starts with the scheme and its colon, letters in either case.
bool has_scheme(Cell* value, const char* scheme) {
    // Only the text's letters are lowered, so the scheme has to be passed in lower case. The colon
    // must follow it at once; a text that ends before the colon answers false.
    const uint32_t n = string::length_from_head(value);
    uint32_t i = 0;
    for (; scheme[i]; i++) {
        if (i >= n) return false;
        uint32_t c = string::char_at(value, value->w1 + i);
        if (c >= 'A' && c <= 'Z') c += 32;
        if (c != uint8_t(scheme[i])) return false;
    }
    return i < n && string::char_at(value, value->w1 + i) == ':';
}

// http and https go to the HTTP service; anything else (httpx: included) through a port.
bool http_url(Cell* value) { return has_scheme(value, "http") || has_scheme(value, "https"); }

}  // namespace

// --- url! ---------------------------------------------------------------------------------------

namespace url {

// The strict table holds letters, digits and four marks; the lenient one adds characters that
// separate the parts of a URL. The percent sign is in neither, so encode_percent writes it as %25,
// and bytes from 80 hex up are escaped in both modes.
bool stands_for_itself(uint8_t b, int32_t mode) {
    if (b >= 0x80) return false;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
    if (b == '-' || b == '.' || b == '_' || b == '~') return true;
    if (mode == STRICT) return false;
    switch (b) {
        case '!': case '#': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
        case ',': case '/': case ':': case '=': case '?': case '@': return true;
        default: return false;
    }
}

void encode_percent(Cell* text, Cell* target, int32_t mode) {
    // Escapes stand for UTF-8 bytes, not characters: the character E9 becomes two escapes, for C3
    // and A9. The bytes are a copy of their own, so nothing here depends on where the text lies
    // while the target grows.
    const std::string bytes = string::to_utf8(text);
    for (const char ch : bytes) {
        const uint8_t b = uint8_t(ch);
        if (stands_for_itself(b, mode)) {
            string::append_char(target, b);
        } else {
            const std::string hex = string::byte_to_hex(b);
            string::append_char(target, '%');
            string::append_char(target, uint8_t(hex[0]));
            string::append_char(target, uint8_t(hex[1]));
        }
    }
}

// Decoding one of these could change how the URL splits into parts, so decode_percent can be told
// to leave their escapes alone. Parentheses are not among them: they decode, and url::mold escapes
// them again.
bool kept_escaped(uint8_t b) {
    switch (b) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case ',':
        case '/': case ':': case '=': case '?': case '@': return true;
        default: return false;
    }
}

// Walks the text from its position. Where an escape cannot be decoded or is to be kept, its
// percent sign is copied and the walk goes on one character later, so the digits pass as plain
// text: a kept %26 comes out as %26.
void decode_percent(Cell* text, Cell* target, bool keep_reserved) {
    const uint32_t end = string::length_from_start(text);
    // The escaped byte at character i, or -1 when no "%XX" stands there.
    auto escape_at = [&](uint32_t i) -> int {
        // Both digits must lie before the end; the sum is made in 64 bits so that it cannot wrap.
        if (uint64_t(i) + 2 >= end) return -1;
        if (string::char_at(text, i) != '%') return -1;
        const int hi = hex_value(string::char_at(text, i + 1));
        const int lo = hex_value(string::char_at(text, i + 2));
        // For %41 this is 4 * 16 + 1 = 65, the letter A.
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    };
    uint32_t i = text->w1;
    while (i < end) {
        const int b = escape_at(i);
        if (b < 0) {
            string::append_char(target, string::char_at(text, i));
            i++;
            continue;
        }
        const int n = sequence_length(uint8_t(b));
        if (keep_reserved && n <= 1 && kept_escaped(uint8_t(b))) {
            string::append_char(target, '%');
            i++;
            continue;
        }
        // Takes ASCII bytes and also bytes that start no sequence: FF becomes the character with
        // the number 255.
        if (n <= 1) {
            string::append_char(target, uint32_t(b));
            i += 3;
            continue;
        }
        // A lead byte: the whole sequence must follow as escapes of continuation bytes.
        uint32_t cp = uint32_t(b) & (0xFFu >> (n + 1));
        bool whole = true;
        // For %C3%A9 the lead byte leaves 3; shifted left by 6 that is C0, and the 29 from A9
        // makes it E9. The loop stops at the first escape that is missing or holds no continuation
        // byte.
        for (int k = 1; k < n && whole; k++) {
            const int c = escape_at(i + 3 * uint32_t(k));
            whole = c >= 0 && (c & 0xC0) == 0x80;
            if (whole) cp = (cp << 6) | uint32_t(c & 0x3F);
        }
        // The least value for each length turns down overlong forms: E0 80 AF would come to 2F,
        // below 800. Surrogates and values past 10FFFF are refused too. In these cases only the
        // lead's percent sign is copied, and the escapes behind it are then tried on their own.
        const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (!whole || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            string::append_char(target, '%');
            i++;
            continue;
        }
        string::append_char(target, cp);
        i += 3 * uint32_t(n);
    }
}

Cell* push(const Cell* value) { return stack::push(value); }

namespace {

// A URL composed from a block: scheme "://" host [":" port] then "/" (or "#" before an issue!)
// and each further element, all formed.
Cell* compose(Cell* proto, Cell* spec) {
    // The pushed copy keeps the block reachable while the text grows. A block of ftp, host, 21, a
    // and b yields the pieces ftp, ://, host, :21, /a and /b in that order. With the scheme alone
    // the text ends after the two slashes.
    Cell* block = stack::push(spec);
    const SeriesBuffer* b = buffer_of(block->w2);
    const uint32_t total = (b->tail - b->head) / sizeof(Cell);
    const uint32_t head = std::min(block->w1, total);
    if (head == total) {
        const Cell target{TYPE_DATATYPE, TYPE_URL, 0, 0};
        fire(ErrorId::script_bad_to_arg, &target, spec);
    }
    Cell* out = string::make_at(stack::push_reserve(), 32);
    // Elements are re-read from the block at each step: forming allocates.
    auto element = [&](uint32_t i) { return at<Cell>(buffer_of(block->w2)->head) + i; };
    auto count = [&] { return (buffer_of(block->w2)->tail - buffer_of(block->w2)->head) / sizeof(Cell); };
    string::form_into(element(head), out, NO_LIMIT);
    string::append_cstring(out, "://");
    uint32_t i = head + 1;
    if (i < count()) string::form_into(element(i++), out, NO_LIMIT);
    // An integer is a port only straight after the host; further on it is one more path element
    // behind a slash.
    if (i < count() && type_of(*element(i)) == TYPE_INTEGER) {
        string::append_char(out, ':');
        string::form_into(element(i++), out, NO_LIMIT);
    }
    for (; i < count(); i++) {
        string::append_char(out, type_of(*element(i)) == TYPE_ISSUE ? '#' : '/');
        string::form_into(element(i), out, NO_LIMIT);
    }
    *proto = *out;
    // The composed value was built as a string!, so the type is set here; the work cells from the
    // block upward are then dropped.
    proto->header = TYPE_URL;
    stack::top = block;
    return proto;
}

// The type is tested because file! inherits this slot: a file! made from a block goes on to
// string::make instead of being composed as a URL.
Cell* make(Cell* proto, Cell* spec, int32_t type) {
    if (type == TYPE_URL && block_like(type_of(*spec))) return compose(proto, spec);
    return string::make(proto, spec, type);
}

Cell* to(Cell* proto, Cell* spec, int32_t type) {
    if (type == TYPE_URL && block_like(type_of(*spec))) return compose(proto, spec);
    return string::to(proto, spec, type);
}

// Writes the text from its position and charges one for each character put out, so an escape costs
// three. The budget stops the writing only under /part, but it is counted down and handed back in
// either case.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    Cell* v = stack::push(value);
    const bool limited = series::given(part);
    const uint32_t end = string::length_from_start(v);
    bool scheme = true;
    for (uint32_t i = v->w1; i < end; i++) {
        if (limited && budget <= 0) break;
        const uint32_t c = string::char_at(v, i);
        // The colon ends the scheme before it is written itself, which it can be unescaped because
        // the lenient table holds it. A text without a colon is treated as scheme to its end.
        if (c == ':') scheme = false;
        // Before the first colon an escape would make another token: there the characters a
        // word may hold stay as they are. Parentheses would end the URL when it loads back:
        // they take escapes too. A "%" is written as it is: the text holds the escapes that the
        // scanner keeps (%26 is not &), and a "%" without two digits after it loads back as text.
        const bool word_char =
            scheme && (c >= 0x80 || c == '<' || c == '>' || c == '^' || c == '`' || c == '|');
        if (word_char || c == '%' ||
            (c < 0x80 && stands_for_itself(uint8_t(c), LENIENT) && c != '(' && c != ')')) {
            string::append_char(buffer, c);
            budget = less(budget, 1);
            continue;
        }
        uint8_t bytes[4];
        // A code past 10FFFF has no UTF-8 form; n is 0 then and nothing is written for it.
        const int n = c > 0x10FFFF ? 0 : unicode::encode_utf8_char(c, bytes);
        for (int k = 0; k < n; k++) {
            const std::string hex = "%" + string::byte_to_hex(bytes[k]);
            for (const char h : hex) {
                // Checked for each character of an escape, so a cut may fall inside one: with 2
                // left, a space comes out as %2.
                if (limited && budget <= 0) break;
                string::append_char(buffer, uint8_t(h));
                budget = less(budget, 1);
            }
        }
    }
    stack::top = v;
    return budget;
}

// A path element after a URL or file: a new value of the parent's type, joined with one "/".
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int32_t, bool,
                bool, bool, bool) {
    // A value to store means a set-path, which is refused: the joined text is a new series, so
    // there is no place in the parent to store into.
    if (value) fire(ErrorId::script_bad_path_set, path_or_none(path), element);
    Cell* base = stack::push(parent);
    Cell* item = stack::push(element);
    Cell* piece = string::make_at(stack::push_reserve(), 16);
    string::form_into(item, piece, NO_LIMIT);
    const uint32_t parent_length = string::length_from_head(base);
    const bool parent_slash =
        parent_length > 0 && string::char_at(base, base->w1 + parent_length - 1) == '/';
    const bool piece_slash = string::length_from_start(piece) > 0 && string::char_at(piece, 0) == '/';
    // The 1 is for the slash that may go between the two.
    Cell* out = string::make_at(stack::push_reserve(), parent_length + string::length_from_start(piece) + 1);
    string::concatenate(out, base, -1, 0, true, string::CONCAT_APPEND);
    // The parent dir and the piece a give dir/a; dir/ and /a give the same, as the piece then
    // starts at its second character. When just one side brings the slash, both are joined as they
    // are. An empty parent brings none, so a becomes /a.
    if (!parent_slash && !piece_slash) string::append_char(out, '/');
    if (parent_slash && piece_slash) piece->w1 = 1;
    string::concatenate(out, piece, -1, 0, true, string::CONCAT_APPEND);
    // The result takes the parent's type, which makes this serve file! through inheritance as
    // well.
    out->header = type_of(*base);
    *base = *out;
    stack::top = base + 1;
    return base;
}

// The library's url-parser/parse-url on the URL (without /throw-error): its parts object or none.
Cell* push_parsed(Cell* url) {
    Cell* base = stack::top;
    // This cell holds the function during the call and takes the result afterwards, since it is
    // the one at base.
    Cell* fn = stack::push(&NONE);
    // The symbols first: making one may move the global context's values.
    const int32_t parser = symbol::resolve(symbol::make("url-parser"));
    const int32_t parse = symbol::make("parse-url");
    const Cell field{TYPE_WORD, 0, uint32_t(parse), word::NO_INDEX};
    const int32_t n = context::find_word(context::global, parser, true);
    const Cell* object = n >= 0 ? context::value_cell(context::global, n) : nullptr;
    if (object && type_of(*object) == TYPE_OBJECT) *fn = *object::find_value(object, &field);
    // A missing word, a word that holds no object and a field that holds no function all end up
    // here, because fn is then still none or some other value.
    if (type_of(*fn) != TYPE_FUNCTION) fire(ErrorId::internal_not_done);
    Cell* name = word::push_global(parse);
    Cell* text = stack::push(url);
    stack::push_function_frame(name, fn->w1);
    stack::push(text);
    callback::call_function(fn, fn->w1, name, callback::KIND_INTERPRETER);
    // The result is copied out while the called function's frame still stands, as stack::arguments
    // refers to that frame.
    const Cell out = *stack::arguments;
    stack::pop_function_frame();
    *base = out;
    stack::top = base + 1;
    return base;
}

// Opens the port through its actor (object or native table) with the refinements.
void open_port(Cell* port, bool new_, bool read, bool write, bool seek, Cell* allow) {
    const Actions& row = actions::lookup_port_aware(TYPE_PORT, port, uint32_t(Slot::open));
    row.open(port, new_, read, write, seek, allow);
}

}  // namespace

// Parses the URL, makes a port from the parts and, if asked, opens it. The answer replaces the
// pushed URL, so the stack grows by one cell. With open false the port is only made, which is how
// read and write get one to hand to its actor.
Cell* to_port(Cell* url, bool new_, bool read, bool write, bool seek, Cell* allow, bool open) {
    Cell* u = stack::push(url);
    // Pushed before the parsing, which runs library code, so that the cell is still good when the
    // port is opened.
    Cell* a = allow ? stack::push(allow) : nullptr;
    Cell* parts = push_parsed(u);
    // The parser answers none for a text it cannot take apart; that is reported against the URL.
    if (type_of(*parts) != TYPE_OBJECT) fire(ErrorId::script_invalid_arg, u);
    Cell* port = port::make(nullptr, parts, TYPE_PORT);
    if (open) {
        // Whatever the actor leaves on the stack is dropped. Its answer is ignored too, as the
        // port itself is the result.
        Cell* mark = stack::top;
        open_port(port, new_, read, write, seek, a);
        stack::top = mark;
    }
    *u = *port;
    stack::top = u + 1;
    return u;
}

namespace {

// There is no test for http here: open makes a port for any scheme, unlike read and write.
Cell* open(Cell* url, bool new_, bool read, bool write, bool seek, Cell* allow) {
    return to_port(url, new_, read, write, seek, allow, true);
}

Cell* read(Cell* source, Cell* part, Cell* seek, bool binary, bool lines, bool info, Cell* as) {
    if (!http_url(source)) {
        // to_port runs the library's parser, so the arguments are moved to the stack first and the
        // port's read gets those copies.
        Cell* s = stack::push(source);
        Cell* p = part ? stack::push(part) : nullptr;
        Cell* k = seek ? stack::push(seek) : nullptr;
        Cell* t = as ? stack::push(as) : nullptr;
        Cell* port = to_port(s, false, false, false, seek != nullptr, nullptr, false);
        // The row is looked up with the port itself, since the action depends on that port's actor
        // and not on the port! type alone.
        const Actions& row = actions::lookup_port_aware(TYPE_PORT, port, uint32_t(Slot::read));
        return row.read(port, p, k, binary, lines, info, t);
    }
    if (part || seek || as) fire(ErrorId::internal_not_done);
    Cell* method = word::push_global(words::get);
    Cell* reply = http::request(method, source, nullptr, nullptr, binary, lines, info);
    // A null reply means that no answer was had at all, and it is raised as a connection error on
    // the URL.
    if (!reply) fire(ErrorId::access_no_connect, source);
    return reply;
}

// The body of an HTTP request must be one of these.
void check_body(Cell* body) {
    const uint32_t t = type_of(*body);
    if (t != TYPE_BLOCK && t != TYPE_STRING && t != TYPE_BINARY)
        fire(ErrorId::script_invalid_arg, body);
}

Cell* write(Cell* destination, Cell* data, bool binary, bool lines, bool info, bool append, Cell* part,
            Cell* seek, Cell* allow, Cell* as) {
    if (!http_url(destination)) {
        Cell* d = stack::push(destination);
        Cell* v = stack::push(data);
        Cell* p = part ? stack::push(part) : nullptr;
        Cell* k = seek ? stack::push(seek) : nullptr;
        Cell* a = allow ? stack::push(allow) : nullptr;
        Cell* t = as ? stack::push(as) : nullptr;
        // The port is made but not opened; its write action gets it in that state.
        Cell* port = to_port(d, false, false, false, seek != nullptr, nullptr, false);
        const Actions& row = actions::lookup_port_aware(TYPE_PORT, port, uint32_t(Slot::write));
        return row.write(port, v, binary, lines, info, append, p, k, a, t);
    }
    if (seek || allow || as) fire(ErrorId::internal_not_done);
    Cell* method = nullptr;
    Cell* headers = nullptr;
    Cell* body = nullptr;
    if (type_of(*data) == TYPE_BLOCK) {
        // A request description: method word, then a block of headers, then the body.
        Cell* request = stack::push(data);
        const uint32_t total = uint32_t(block::zs_length_q(request));
        // The parts of the request are copied to the stack one by one, with the block's head
        // fetched anew each time. Elements after the third are not looked at.
        Cell* first = total > 0 ? stack::push(block::zs_head(request)) : nullptr;
        if (first && type_of(*first) != TYPE_WORD) fire(ErrorId::script_invalid_arg, first);
        if (total > 1) {
            headers = stack::push(block::zs_head(request) + 1);
            if (type_of(*headers) != TYPE_BLOCK) fire(ErrorId::script_invalid_arg, headers);
        }
        if (total > 2) {
            body = stack::push(block::zs_head(request) + 2);
            check_body(body);
        }
        // An empty block sends a GET with neither headers nor body.
        method = first ? first : word::push_global(words::get);
    } else {
        check_body(data);
        body = data;
        // Plain data, a string! or binary!, becomes the body of a POST without further headers.
        method = word::push_global(words::post);
    }
    Cell* reply = http::request(method, destination, headers, body, binary, lines, info);
    if (!reply) fire(ErrorId::access_no_connect, destination);
    return reply;
}

}  // namespace

// Only make, to, mold, eval_path and the three I/O actions differ from string!; form stays
// inherited, so a formed URL gets none of mold's escapes.
void init() {
    datatype::register_(TYPE_URL, TYPE_STRING, "url!",
                        Actions{.make = make,
                                .to = to,
                                .form = INHERIT,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = INHERIT,
                                .append = INHERIT,
                                .at = INHERIT,
                                .back = INHERIT,
                                .change = INHERIT,
                                .clear = INHERIT,
                                .copy = INHERIT,
                                .find = INHERIT,
                                .head = INHERIT,
                                .head_q = INHERIT,
                                .index_q = INHERIT,
                                .insert = INHERIT,
                                .length_q = INHERIT,
                                .move = INHERIT,
                                .next = INHERIT,
                                .pick = INHERIT,
                                .poke = INHERIT,
                                .remove = INHERIT,
                                .reverse = INHERIT,
                                .select = INHERIT,
                                .skip = INHERIT,
                                .swap = INHERIT,
                                .tail = INHERIT,
                                .tail_q = INHERIT,
                                .take = INHERIT,
                                .modify = INHERIT,
                                .open = open,
                                .read = read,
                                .write = write});
}

}  // namespace url

// --- file! --------------------------------------------------------------------------------------

namespace file {

Cell* push(const Cell* value) { return stack::push(value); }

namespace {

// Characters that keep a bare file name from loading back as one: those the lenient table
// escapes, DEL, the C1 controls, and the few the scanner ends a file token at.
bool needs_quotes(uint32_t c) {
    // The lenient table lets parentheses, the colon and the at sign through, so they are named
    // here. Spaces, quotes and percent signs are not in that table and ask for quotes through the
    // last test.
    if (c < 0x80) {
        return c == 0x7F || c == '(' || c == ')' || c == ':' || c == '@' ||
               !url::stands_for_itself(uint8_t(c), url::LENIENT);
    }
    // Characters from A0 up may stand in a bare name.
    return c <= 0x9F;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    Cell* v = stack::push(value);
    const uint32_t whole = string::length_from_head(v);
    uint32_t count = whole;
    // One of the budget goes to the percent sign: with a budget of 5, abcdef is cut to abcd and
    // %abcd uses it up. The test for 1 or less also keeps a negative budget from turning into a
    // huge unsigned count.
    if (series::given(part)) count = budget <= 1 ? 0 : std::min(whole, uint32_t(budget - 1));
    const uint32_t head = v->w1;
    // An empty name is written as %"", since a percent sign alone would show no name. The same
    // happens when the budget leaves no room for a character.
    bool quoted = count == 0;
    // Only the characters about to be written decide: one that needs quotes but lies past the cut
    // does not bring them in.
    for (uint32_t i = head; i < head + count && !quoted; i++) quoted = needs_quotes(string::char_at(v, i));
    string::append_char(buffer, '%');
    if (quoted) string::append_char(buffer, '"');
    // Inside quotes, what would not load back (a caret, controls) takes a caret escape; a quote
    // takes the hexadecimal one, as the scanner ends a quoted name at any quote.
    for (uint32_t i = head; i < head + count; i++) {
        const uint32_t c = string::char_at(v, i);
        if (!quoted)
            string::append_char(buffer, c);
        else if (c == '"')
            string::append_cstring(buffer, "^(22)");
        else
            string::escape_char(buffer, c, false);
    }
    if (quoted) string::append_char(buffer, '"');
    stack::top = v;
    // The 1 is the percent sign and the 2 the quotes: the three characters of a quoted a b cost 3
    // + 1 + 2 = 6.
    return less(budget, int64_t(count) + 1 + (quoted ? 2 : 0));
}

Cell* delete_(Cell* value) { return logic::push(file_io::delete_(value)); }

Cell* query(Cell* value) { return file_io::modified_date(value); }

Cell* rename(Cell* from, Cell* to) {
    // The source is a file! by way of the action's dispatch, but the new name can be any value, so
    // its type is tested here.
    if (!series::any_string(type_of(*to))) fire(ErrorId::script_invalid_arg, to);
    return logic::push(file_io::rename(from, to));
}

Cell* read(Cell* source, Cell* part, Cell* seek, bool binary, bool lines, bool, Cell* as) {
    if (as) fire(ErrorId::internal_not_done);
    return file_io::read(source, part, seek, binary, lines);
}

Cell* write(Cell* destination, Cell* data, bool binary, bool lines, bool, bool append, Cell* part,
            Cell* seek, Cell* allow, Cell* as) {
    if (allow || as) fire(ErrorId::internal_not_done);
    // The argument order differs from this function's own: part and seek come before the flags,
    // and append before lines.
    simple_io::write(destination, data, part, seek, binary, append, lines);
    return stack::push(&unset_value);
}

}  // namespace

// The parent is url!, so eval_path joins with a slash as there, and make and to pass through
// url!'s functions. mold, read and write are replaced, which keeps files away from the HTTP and
// port code.
void init() {
    datatype::register_(TYPE_FILE, TYPE_URL, "file!",
                        Actions{.make = INHERIT,
                                .to = INHERIT,
                                .form = INHERIT,
                                .mold = mold,
                                .eval_path = INHERIT,
                                .compare = INHERIT,
                                .append = INHERIT,
                                .at = INHERIT,
                                .back = INHERIT,
                                .change = INHERIT,
                                .clear = INHERIT,
                                .copy = INHERIT,
                                .find = INHERIT,
                                .head = INHERIT,
                                .head_q = INHERIT,
                                .index_q = INHERIT,
                                .insert = INHERIT,
                                .length_q = INHERIT,
                                .move = INHERIT,
                                .next = INHERIT,
                                .pick = INHERIT,
                                .poke = INHERIT,
                                .remove = INHERIT,
                                .reverse = INHERIT,
                                .select = INHERIT,
                                .skip = INHERIT,
                                .swap = INHERIT,
                                .tail = INHERIT,
                                .tail_q = INHERIT,
                                .take = INHERIT,
                                .delete_ = delete_,
                                .modify = INHERIT,
                                .query = query,
                                .read = read,
                                .rename = rename,
                                .write = write});
}

}  // namespace file

// --- tag!, email!, ref! -------------------------------------------------------------------------

namespace {

// The row of a string child that keeps string!'s make, reflect, to, form, compare and series
// actions; each type then sets its own slots.
Actions string_child_row() {
    // mold, eval_path and put are not set in this row, so a type that wants them adds them. The
    // row is returned by value, so a change made for one type does not reach the others.
    return Actions{.make = INHERIT,
                   .reflect = INHERIT,
                   .to = INHERIT,
                   .form = INHERIT,
                   .compare = INHERIT,
                   .append = INHERIT,
                   .at = INHERIT,
                   .back = INHERIT,
                   .change = INHERIT,
                   .clear = INHERIT,
                   .copy = INHERIT,
                   .find = INHERIT,
                   .head = INHERIT,
                   .head_q = INHERIT,
                   .index_q = INHERIT,
                   .insert = INHERIT,
                   .length_q = INHERIT,
                   .move = INHERIT,
                   .next = INHERIT,
                   .pick = INHERIT,
                   .poke = INHERIT,
                   .remove = INHERIT,
                   .reverse = INHERIT,
                   .select = INHERIT,
                   .skip = INHERIT,
                   .swap = INHERIT,
                   .tail = INHERIT,
                   .tail_q = INHERIT,
                   .take = INHERIT,
                   .modify = INHERIT};
}

}  // namespace

namespace tag {

Cell* push(const Cell* value) { return stack::push(value); }

namespace {

// The brackets are written whatever the budget is and charged afterwards, while the text gets the
// full budget. With a budget of 4 and the text abcd the answer is therefore 4 - 4 - 2 = -2, which
// tells the caller that two characters too many were written.
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    string::append_char(buffer, '<');
    budget = string::form(value, buffer, part, budget);
    string::append_char(buffer, '>');
    return less(budget, 2);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return form(value, buffer, part, budget);
}

}  // namespace

// form is replaced along with mold, so a tag keeps its brackets when formed, for instance as an
// element of a composed URL.
void init() {
    Actions row = string_child_row();
    row.form = form;
    row.mold = mold;
    row.eval_path = INHERIT;
    row.put = INHERIT;
    datatype::register_(TYPE_TAG, TYPE_STRING, "tag!", row);
}

}  // namespace tag

namespace email {

Cell* push(const Cell* value) { return stack::push(value); }

namespace {

// The text goes out as it is, with neither quotes nor escapes.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return string::form(value, buffer, part, budget);
}

// user and host name the text before and after the first "@" (all of it is the user without
// one); an integer picks a character as for string!.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* holder,
                Cell* reached_by, int32_t index, bool case_, bool flag, bool last, bool notify) {
    if (type_of(*element) == TYPE_INTEGER)
        return string::eval_path(parent, element, value, path, holder, reached_by, index, case_,
                                 flag, last, notify);
    bool user = false;
    bool host = false;
    if (type_of(*element) == TYPE_WORD) {
        // Both sides go through resolve, so that spellings which resolve to one symbol select the
        // same part.
        const int32_t name = symbol::resolve(int32_t(element->w2));
        user = name == symbol::resolve(symbol::make("user"));
        host = name == symbol::resolve(symbol::make("host"));
    }
    // Any other word, and any element that is neither word nor integer, is an error rather than
    // none.
    if (!user && !host) fire(ErrorId::script_invalid_path, path_or_none(path), element);
    Cell* base = stack::push(parent);
    const uint32_t length = string::length_from_head(base);
    const uint32_t head = base->w1;
    const int32_t at_sign = string::find_char(base, '@');
    // In ab@cd the sign is at 2 and the length is 5, so the user is [0, 2) and the host [3, 5). In
    // ab, without a sign, split is 2; the host would start at 3 but is held at the end, 2, and
    // comes out empty.
    const uint32_t split = at_sign < 0 ? head + length : head + uint32_t(at_sign);
    const uint32_t from = user ? head : std::min(split + 1, head + length);
    const uint32_t to = user ? split : head + length;
    if (!value) {
        // Reading gives a new string! with a copy of the characters, so changing it leaves the
        // email! alone.
        Cell* out = push_part(base, from, to);
        *base = *out;
        stack::top = base + 1;
        return base;
    }
    Cell* v = stack::push(value);
    // base is a copy on the stack, so moving its position does not move the parent's, while the
    // change reaches the buffer both share. Setting the user of ab@cd to xyz replaces the 2
    // characters from 0 on and gives xyz@cd. The answer is the value that was set.
    base->w1 = from;
    string::change(base, v, int32_t(to - from), false, 1);
    *base = *v;
    stack::top = base + 1;
    return base;
}

}  // namespace

void init() {
    Actions row = string_child_row();
    row.mold = mold;
    row.eval_path = eval_path;
    row.put = INHERIT;
    datatype::register_(TYPE_EMAIL, TYPE_STRING, "email!", row);
}

}  // namespace email

namespace ref {

Cell* push(const Cell* value) { return stack::push(value); }

namespace {

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    // The sign is written before the budget is looked at and charged at the end, so the answer can
    // come to -1 when the text alone uses the budget up.
    string::append_char(buffer, '@');
    return less(string::form(value, buffer, part, budget), 1);
}

}  // namespace

// form stays string!'s, so the at sign shows when a ref! is molded but not when it is formed.
void init() {
    Actions row = string_child_row();
    row.mold = mold;
    // Takes the inherited append out of the row again, which leaves ref! without that action while
    // insert and change stay.
    row.append = nullptr;
    datatype::register_(TYPE_REF, TYPE_STRING, "ref!", row);
}

}  // namespace ref

}  // namespace zem
