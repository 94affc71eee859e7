#include "evaluator/host/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/map.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/string_actions.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/host/file_io.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::http {

namespace {

constexpr int32_t NO_LIMIT = 0x7FFFFFFF;
// A reply a series cannot hold is abandoned rather than growing until memory runs out; the
// request then raises no-memory.
constexpr size_t MAX_REPLY = 0x7FFFFFFF;

const char* const DEFAULT_HEADERS[] = {
    "Content-Type: application/x-www-form-urlencoded",
    "Accept-Charset: UTF-8",
    "User-Agent: Mozilla/5.0 (Windows NT 6.1; Win64; x64)",
};

// libcurl, and the two dozen libraries it brings along, are opened at the first request rather
// than at every start of the process: most runs never fetch anything.
struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) setopt;
    decltype(&::curl_easy_perform) perform;
    decltype(&::curl_easy_getinfo) getinfo;
    decltype(&::curl_easy_cleanup) cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

template <typename F>
bool find(void* library, const char* name, F& entry) {
    entry = reinterpret_cast<F>(dlsym(library, name));
    return entry != nullptr;
}

// The library with its global state set up, or null when it cannot be had (the request fails).
const Curl* curl_library() {
    static const Curl* const loaded = []() -> const Curl* {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        static Curl c;
        const bool found = find(library, "curl_global_init", c.global_init) &&
                           find(library, "curl_easy_init", c.easy_init) &&
                           find(library, "curl_easy_setopt", c.setopt) &&
                           find(library, "curl_easy_perform", c.perform) &&
                           find(library, "curl_easy_getinfo", c.getinfo) &&
                           find(library, "curl_easy_cleanup", c.cleanup) &&
                           find(library, "curl_slist_append", c.slist_append) &&
                           find(library, "curl_slist_free_all", c.slist_free_all);
        if (!found || c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return &c;
    }();
    return loaded;
}

struct CurlDeleter {
    const Curl* api;
    void operator()(CURL* c) const { api->cleanup(c); }
};
struct ListDeleter {
    const Curl* api;
    void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

bool is_word_kind(uint32_t t) {
    return t == TYPE_WORD || t == TYPE_SET_WORD || t == TYPE_GET_WORD || t == TYPE_LIT_WORD;
}

// The value's formed text as UTF-8; the value is copied first, as forming allocates.
std::string formed(const Cell* value) {
    Cell* v = stack::push(value);
    Cell* buffer = string::make_at(stack::push_reserve(), 16);
    string::form_into(v, buffer, NO_LIMIT);
    std::string text = string::to_utf8(buffer);
    stack::top = v;
    return text;
}

// Text that would end the line it goes out on, or cut it short at the C boundary.
void refuse_line_breaks(const std::string& text, const Cell* culprit) {
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        fire(ErrorId::script_invalid_arg, culprit);
}

std::string method_text(const Cell* method) {
    std::string text = symbol::utf8(int32_t(method->w2));
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    refuse_line_breaks(text, method);
    return text;
}

// A url! holds its escapes decoded ("a%20b" holds a space): what cannot stand on the request line
// as it is goes out escaped again. A "%" stays: a URL made from text keeps the escapes written
// in it.
std::string wire_address(const std::string& text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto b = uint8_t(ch);
        if (b <= 0x20 || b >= 0x7F || std::strchr("\"<>\\^`{|}", ch)) {
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool same_name(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

struct Reply {
    std::string body;
    std::string headers;
    bool too_big = false;
};

// Appends to a part of the reply; false (the transfer is then abandoned) when the part would
// outgrow a series or the heap. Nothing may unwind through the library's C frames.
bool keep(Reply* reply, std::string& part, const char* data, size_t n) {
    if (part.size() + n > MAX_REPLY) {
        reply->too_big = true;
        return false;
    }
    try {
        part.append(data, n);
    } catch (const std::bad_alloc&) {
        reply->too_big = true;
        return false;
    }
    return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    Reply* reply = static_cast<Reply*>(user);
    const size_t n = size * count;
    return keep(reply, reply->body, data, n) ? n : 0;
}

// Each reply (an interim one, a redirect) starts with its status line: the headers kept are
// those of the last one, without the status line.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    Reply* reply = static_cast<Reply*>(user);
    const size_t n = size * count;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        reply->headers.clear();
        return n;
    }
    return keep(reply, reply->headers, data, n) ? n : 0;
}

}  // namespace

Cell* request(Cell* method, Cell* url, Cell* headers, Cell* body, bool binary, bool lines, bool info) {
    Cell* const base = stack::top;
    // Everything the caller gave is checked and turned into bytes before curl sees any of it.
    const std::string verb = method_text(method);
    const std::string text = string::to_utf8(url);
    refuse_line_breaks(text, url);
    const std::string address = wire_address(text);

    std::vector<std::string> lines_out;
    bool gave_content_type = false, gave_expect = false;
    if (!headers) {
        for (const char* h : DEFAULT_HEADERS) lines_out.emplace_back(h);
        gave_content_type = true;
    } else {
        Cell* block = stack::push(headers);
        const int32_t n = block::zs_length_q(block);
        for (int32_t i = 0; i + 1 < n; i += 2) {
            Cell* name_cell = stack::push(block::zs_head(block) + i);
            Cell* value_cell = stack::push(block::zs_head(block) + i + 1);
            const std::string name = is_word_kind(type_of(*name_cell))
                                         ? symbol::utf8(int32_t(name_cell->w2))
                                         : formed(name_cell);
            const std::string value =
                type_of(*value_cell) == TYPE_STRING ? string::to_utf8(value_cell) : formed(value_cell);
            refuse_line_breaks(name, name_cell);
            refuse_line_breaks(value, value_cell);
            // "Name;" is how an empty value is sent: "Name:" alone would drop the header.
            lines_out.push_back(name + (value.empty() ? ";" : ": " + value));
            gave_content_type |= same_name(name, "Content-Type");
            gave_expect |= same_name(name, "Expect");
            stack::top = name_cell;
        }
        stack::top = block;
    }
    // The library would add a form content type to every body, and ask the server before a large
    // one; neither was asked for.
    if (!gave_content_type) lines_out.emplace_back("Content-Type:");
    if (!gave_expect) lines_out.emplace_back("Expect:");

    const bool no_body = verb == "GET" || verb == "HEAD" || !body;
    std::string payload;
    if (!no_body) {
        if (type_of(*body) == TYPE_BINARY) {
            const uint8_t* p = binary::zs_head(body);
            payload.assign(reinterpret_cast<const char*>(p), size_t(binary::tail_pointer(body) - p));
        } else {
            payload = type_of(*body) == TYPE_STRING ? string::to_utf8(body) : formed(body);
        }
    }

    const Curl* const api = curl_library();
    if (!api) return nullptr;
    std::unique_ptr<CURL, CurlDeleter> curl(api->easy_init(), CurlDeleter{api});
    if (!curl) return nullptr;
    curl_slist* list = nullptr;
    for (const std::string& line : lines_out) {
        curl_slist* grown = api->slist_append(list, line.c_str());
        if (!grown) {
            api->slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    std::unique_ptr<curl_slist, ListDeleter> header_list(list, ListDeleter{api});

    Reply reply;
    CURL* c = curl.get();
    api->setopt(c, CURLOPT_URL, address.c_str());
    api->setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api->setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api->setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api->setopt(c, CURLOPT_MAXREDIRS, 20L);
    api->setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    api->setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // One thread: no alarm signals for name look-ups.
    api->setopt(c, CURLOPT_NOSIGNAL, 1L);
    api->setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
    // A reply that stalls (under one byte a second for 30 s) ends the request.
    api->setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    api->setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    api->setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    api->setopt(c, CURLOPT_WRITEDATA, &reply);
    api->setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api->setopt(c, CURLOPT_HEADERDATA, &reply);
    if (verb == "HEAD") {
        api->setopt(c, CURLOPT_NOBODY, 1L);
    } else if (verb == "GET") {
        api->setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        if (!no_body) {
            api->setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
            api->setopt(c, CURLOPT_POSTFIELDS, payload.data());
        }
        if (verb != "POST" || no_body) api->setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    const CURLcode done = api->perform(c);
    if (reply.too_big) {
        // What was received may be what filled memory: it goes before the error is made.
        curl.reset();
        std::string().swap(reply.body);
        std::string().swap(reply.headers);
        fire(ErrorId::internal_no_memory);
    }
    if (done != CURLE_OK) return nullptr;
    long status = 0;
    const bool have_status = api->getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    curl.reset();
    header_list.reset();

    Cell* result = nullptr;
    if (info) {
        result = block::push_only(3);
        if (have_status) {
            Cell* code = stack::push(&none_value);
            *code = Cell{TYPE_INTEGER, 0, uint32_t(int32_t(status)), 0};
            block::append_copy(result, code);
            Cell* map = parse_headers(reply.headers.data(), reply.headers.size());
            block::append_copy(result, map);
            stack::top = result + 1;
        }
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(reply.body.data());
    Cell* value = binary ? binary::load(bytes, uint32_t(reply.body.size()))
                  : lines ? simple_io::lines_to_block(bytes, reply.body.size())
                          : simple_io::text_to_string(bytes, reply.body.size());
    if (info) {
        block::append_copy(result, value);
        stack::top = result + 1;
        return result;
    }
    *base = *value;
    stack::top = base + 1;
    return base;
}

Cell* parse_headers(const char* text, size_t n) {
    Cell* map = stack::push(&none_value);
    block::make_at(map, 40);
    map::make_at(map, true, 20);
    size_t start = 0;
    while (start < n) {
        const char* lf = static_cast<const char*>(std::memchr(text + start, '\n', n - start));
        const size_t end = lf ? size_t(lf - text) : n;
        const size_t next = lf ? end + 1 : n;
        // The value runs from past the colon and its optional blanks to the line's end.
        const char* line = text + start;
        size_t length = end - start;
        while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == ' ' || line[length - 1] == '\t'))
            length--;
        const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
        start = next;
        if (!colon || colon == line) continue;
        const std::string name = unicode::utf8_or_latin1(line, size_t(colon - line));
        size_t from = size_t(colon - line) + 1;
        while (from < length && (line[from] == ' ' || line[from] == '\t')) from++;
        // Each distinct name a server sends stays interned for the life of the process.
        Cell* key = stack::push(&none_value);
        word::make_at(symbol::intern_utf8(name.data(), uint32_t(name.size())), key);
        // A value that is not UTF-8 is read as Latin-1, the header's historical charset: a
        // server's stray byte must neither fail the whole request nor be dropped.
        const std::string text = unicode::utf8_or_latin1(line + from, length - from);
        Cell* value = stack::push(&none_value);
        const Off node = string::load_utf8(reinterpret_cast<const uint8_t*>(text.data()),
                                           uint32_t(text.size()), nullptr, nullptr, false);
        *value = Cell{TYPE_STRING, 0, node, 0};
        Cell* old = map::select(map, key, nullptr, false, false, false, false, nullptr, nullptr, false, false);
        const uint32_t t = type_of(*old);
        if (t == TYPE_STRING) {
            Cell* both = block::push_only(2);
            block::append_copy(both, old);
            block::append_copy(both, value);
            map::put(map, key, both, false);
        } else if (t == TYPE_BLOCK) {
            block::append_copy(old, value);
        } else {
            map::put(map, key, value, false);
        }
        stack::top = map + 1;
    }
    return map;
}

}  // namespace zem::http
