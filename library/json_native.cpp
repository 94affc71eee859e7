// Native code of load-json and to-json. Each gives exactly what the Zem body in
// library/json.zem gives, and declines what it does not reproduce itself: text that is not JSON
// (the body builds the error report), escapes the body raises on, object keys whose word the
// scanner decides, values of kinds the encoder forms or molds, numbers the float text refuses.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/map.hpp"
#include "datatypes/none.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "library/native_code.hpp"
#include "runtime/float_text.hpp"
#include "runtime/stack.hpp"

namespace zem::library::native_code {

namespace {

// Nesting deeper than this is left to the body.
constexpr int32_t MAX_DEPTH = 256;

// The string's characters from its head, appended to `to`.
void append_chars(Cell* s, std::u32string& to) {
    const uint32_t unit = string::unit_of_value(s);
    const uint8_t* p = string::zs_head(s);
    const uint8_t* end = string::tail_pointer(s);
    to.reserve(to.size() + (end - p) / unit);
    for (; p < end; p += unit) to.push_back(string::get_char(p, unit));
}

// --- Decoding -------------------------------------------------------------------------------

// Characters that end a word in the key test, as the decoder's not-word-char set.
bool not_word_char(uint32_t c) {
    switch (c) {
        case '/': case '\\': case '^': case ',': case '[': case ']': case '(': case ')': case '{':
        case '}': case '"': case '#': case '%': case '$': case '@': case ':': case ';': case 10:
        case 160: case ' ': case 9: case 13: case '<': case '>':
            return true;
        default: return false;
    }
}

struct Decoder {
    std::u32string text;
    size_t pos = 0;
    int32_t depth = 0;
    std::u32string str;  // the last string's characters
    std::unordered_map<std::string, int32_t> symbols;

    bool at(char32_t c) const { return pos < text.size() && text[pos] == c; }
    void skip_ws() {
        while (pos < text.size()) {
            const char32_t c = text[pos];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
            pos++;
        }
    }
    bool room() const { return stack::room_for(stack::top, 16); }

    static int32_t hex(char32_t c) {
        if (c >= '0' && c <= '9') return int32_t(c - '0');
        if (c >= 'a' && c <= 'f') return int32_t(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return int32_t(c - 'A' + 10);
        return -1;
    }
    // Four hex digits from i; -1 when they are not.
    int32_t hex4(size_t i) const {
        if (i + 4 > text.size()) return -1;
        int32_t code = 0;
        for (size_t k = 0; k < 4; k++) {
            const int32_t d = hex(text[i + k]);
            if (d < 0) return -1;
            code = code << 4 | d;
        }
        return code;
    }

    // A string literal into `str`. False for text the grammar refuses, and for a high surrogate
    // without its low half (the body raises that one).
    bool string_literal() {
        if (!at('"')) return false;
        pos++;
        str.clear();
        while (true) {
            if (pos >= text.size()) return false;
            char32_t c = text[pos];
            if (c == '"') break;
            if (c < 32) return false;
            if (c != '\\') {
                str.push_back(c);
                pos++;
                continue;
            }
            if (pos + 1 >= text.size()) return false;
            const char32_t e = text[pos + 1];
            pos += 2;
            switch (e) {
                case '"': case '\\': case '/': c = e; break;
                case 'b': c = 8; break;
                case 'f': c = 12; break;
                case 'n': c = 10; break;
                case 'r': c = 13; break;
                case 't': c = 9; break;
                case 'u': {
                    const int32_t code = hex4(pos);
                    if (code < 0) return false;
                    pos += 4;
                    c = char32_t(code);
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (!(at('\\') && pos + 1 < text.size() && text[pos + 1] == 'u')) return false;
                        const int32_t low = hex4(pos + 2);
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        pos += 6;
                        c = char32_t(0x10000 + (code - 0xD800) * 1024 + (low - 0xDC00));
                    }
                    break;
                }
                default: return false;
            }
            str.push_back(c);
        }
        pos++;
        return true;
    }

    // The string `str` pushed as a string! value, its characters as they are (lone surrogates
    // and noncharacters included, as the body writes them).
    bool push_string() {
        string::from_code_points(str.data(), uint32_t(str.size()));
        return true;
    }

    // An object key: a word when it passes the word test and is plainly a word (letters first,
    // then letters, digits, "-" and "_"), a string when it fails the test; any other key that
    // passes is declined, its word being the scanner's decision.
    bool push_key() {
        bool word_test = !str.empty() && !not_word_char(str[0]) && !(str[0] >= '0' && str[0] <= '9') &&
                         str[0] != '\'';
        for (size_t i = 1; word_test && i < str.size(); i++)
            if (not_word_char(str[i])) word_test = false;
        if (!word_test) return push_string();
        auto letter = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!letter(str[0])) return false;
        std::string name(1, char(str[0]));
        for (size_t i = 1; i < str.size(); i++) {
            const char32_t c = str[i];
            if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
            name.push_back(char(c));
        }
        // A document repeats its keys: each name is interned once a call.
        auto known = symbols.find(name);
        const int32_t sym = known != symbols.end() ? known->second : symbol::make(name.c_str());
        if (known == symbols.end()) symbols.emplace(name, sym);
        Cell* cell = stack::push(&none_value);
        word::make_at(sym, cell);
        return true;
    }

    // A number as the scanner loads its text: an integer of at most 10 digits that fits 32 bits
    // is an integer!, anything else a float!.
    bool number() {
        const size_t start = pos;
        if (at('-')) pos++;
        const size_t digits = pos;
        if (at('0')) {
            pos++;
        } else if (pos < text.size() && text[pos] >= '1' && text[pos] <= '9') {
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') pos++;
        } else {
            return false;
        }
        const size_t int_end = pos;
        bool is_float = false;
        if (at('.')) {
            pos++;
            if (!(pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) return false;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') pos++;
            is_float = true;
        }
        if (at('e') || at('E')) {
            pos++;
            if (at('+') || at('-')) pos++;
            if (!(pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) return false;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') pos++;
            is_float = true;
        }
        std::string t(pos - start, '\0');
        for (size_t i = start; i < pos; i++) t[i - start] = char(text[i]);
        if (!is_float && int_end - digits <= 10) {
            const long long v = std::strtoll(t.c_str(), nullptr, 10);
            if (v >= INT32_MIN && v <= INT32_MAX) {
                const Cell c{TYPE_INTEGER, 0, uint32_t(int32_t(v)), 0};
                stack::push(&c);
                return true;
            }
        }
        // Out of range either way: left to the scanner's own rule.
        errno = 0;
        const double d = std::strtod(t.c_str(), nullptr);
        if (errno == ERANGE || !std::isfinite(d)) return false;
        float_::push(d);
        return true;
    }

    // The value on top of the stack appended to the block at `block`, then dropped: members
    // never pile up on the stack, however long the array.
    static void append_top(Cell* block) {
        block::append_copy(block, stack::top - 1);
        stack::top--;
    }

    bool value() {
        skip_ws();
        if (!room() || pos >= text.size()) return false;
        const char32_t c = text[pos];
        switch (c) {
            case 't': case 'f': case 'n': {
                const char* word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                const size_t n = std::strlen(word);
                if (pos + n > text.size()) return false;
                for (size_t i = 0; i < n; i++)
                    if (text[pos + i] != char32_t(word[i])) return false;
                pos += n;
                const Cell v = c == 'n' ? none_value : Cell{TYPE_LOGIC, c == 't' ? 1u : 0u, 0, 0};
                stack::push(&v);
                break;
            }
            case '[': {
                if (++depth > MAX_DEPTH) return false;
                pos++;
                Cell* base = block::push_only(4);
                skip_ws();
                if (!at(']')) {
                    while (true) {
                        if (!value()) return false;
                        append_top(base);
                        if (at(']')) break;
                        if (!at(',')) return false;
                        pos++;
                    }
                }
                pos++;
                depth--;
                break;
            }
            case '{': {
                if (++depth > MAX_DEPTH) return false;
                pos++;
                Cell* base = block::push_only(4);
                skip_ws();
                if (!at('}')) {
                    while (true) {
                        skip_ws();
                        if (!room() || !string_literal() || !push_key()) return false;
                        append_top(base);
                        skip_ws();
                        if (!at(':')) return false;
                        pos++;
                        if (!value()) return false;
                        append_top(base);
                        if (at('}')) break;
                        if (!at(',')) return false;
                        pos++;
                    }
                }
                pos++;
                // As make map! of the pairs, without copying the block first: nothing else
                // holds it.
                {
                    const SeriesBuffer* b = buffer_of(base->w2);
                    const int32_t n = int32_t((b->tail - b->head) / sizeof(Cell));
                    map::make_at(base, true, n > 0 ? n : 2);
                }
                depth--;
                break;
            }
            case '"':
                if (!string_literal() || !push_string()) return false;
                break;
            default:
                if (!number()) return false;
        }
        skip_ws();
        return true;
    }
};

// --- Encoding -------------------------------------------------------------------------------

struct Encoder {
    std::u32string out;  // code points: the text need not pass through UTF-8
    std::u32string indent;
    bool pretty = false;
    bool ascii = false;
    int32_t level = 0;
    int32_t depth = 0;

    void put(const char* ascii) {
        while (*ascii) out.push_back(char32_t(uint8_t(*ascii++)));
    }
    void put_hex4(uint32_t code) {
        static const char DIGITS[] = "0123456789ABCDEF";
        put("\\u");
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(DIGITS[code >> shift & 15]);
    }
    void put_indent() {
        for (int32_t i = 0; i < level; i++) out += indent;
    }

    // A string value's characters from its head.
    void put_string(Cell* s) {
        const uint32_t unit = string::unit_of_value(s);
        const uint8_t* p = string::zs_head(s);
        const uint8_t* end = string::tail_pointer(s);
        out.push_back('"');
        for (; p < end; p += unit) {
            const uint32_t c = string::get_char(p, unit);
            const bool normal = ascii ? (c >= 32 && c <= 127 && c != 34 && c != 92) : (c >= 32 && c != 34 && c != 92);
            if (normal) {
                out.push_back(c);
                continue;
            }
            switch (c) {
                case '"': put("\\\""); break;
                case '\\': put("\\\\"); break;
                case 8: put("\\b"); break;
                case 12: put("\\f"); break;
                case 10: put("\\n"); break;
                case 13: put("\\r"); break;
                case 9: put("\\t"); break;
                default:
                    if (c <= 0xFFFF) {
                        put_hex4(c);
                    } else {
                        const uint32_t n = c - 0x10000;
                        put_hex4((n >> 10) + 0xD800);
                        put_hex4((n & 1023) + 0xDC00);
                    }
            }
        }
        out.push_back('"');
    }

    bool put_text(const std::string& utf8) {
        out.push_back('"');
        for (const char ch : utf8) {
            const uint8_t c = uint8_t(ch);
            // Key names of words and integers are plain ASCII here.
            if (c < 32 || c == '"' || c == '\\' || c >= 127) return false;
            out.push_back(char32_t(c));
        }
        out.push_back('"');
        return true;
    }

    void open(char bracket) {
        out.push_back(bracket);
        if (pretty) {
            out.push_back('\n');
            level++;
            put_indent();
        }
    }
    void next_member() {
        out.push_back(',');
        if (pretty) {
            out.push_back('\n');
            put_indent();
        }
    }
    void close(char bracket) {
        if (pretty) {
            out.push_back('\n');
            level--;
            put_indent();
        }
        out.push_back(bracket);
    }

    bool value(Cell* v) {
        switch (type_of(*v)) {
            case TYPE_NONE: put("null"); return true;
            case TYPE_LOGIC: put(v->w1 ? "true" : "false"); return true;
            case TYPE_INTEGER: put(std::to_string(int32_t(v->w2)).c_str()); return true;
            case TYPE_FLOAT: {
                const double d = float_::get(v);
                if (!std::isfinite(d)) return false;
                put(float_::to_text(d, 0, true).c_str());
                return true;
            }
            case TYPE_STRING: put_string(v); return true;
            case TYPE_BLOCK: {
                const SeriesBuffer* b = buffer_of(v->w2);
                const uint32_t n = (b->tail - b->head) / sizeof(Cell);
                if (v->w1 >= n) {
                    put("[]");
                    return true;
                }
                if (++depth > MAX_DEPTH) return false;
                open('[');
                for (uint32_t i = v->w1; i < n; i++) {
                    if (i > v->w1) next_member();
                    if (!value(at<Cell>(buffer_of(v->w2)->head) + i)) return false;
                }
                close(']');
                depth--;
                return true;
            }
            case TYPE_MAP: {
                const SeriesBuffer* b = buffer_of(v->w2);
                const uint32_t n = (b->tail - b->head) / sizeof(Cell);
                bool first = true;
                if (++depth > MAX_DEPTH) return false;
                for (uint32_t i = 0; i + 1 < n; i += 2) {
                    Cell* pair = at<Cell>(buffer_of(v->w2)->head) + i;
                    if (pair[1].header == 0) continue;  // a removed entry
                    if (first) {
                        open('{');
                        first = false;
                    } else {
                        next_member();
                    }
                    const uint32_t kt = type_of(pair[0]);
                    if (kt == TYPE_SET_WORD || kt == TYPE_WORD) {
                        if (!put_text(symbol::utf8(int32_t(pair[0].w2)))) return false;
                    } else if (kt == TYPE_STRING) {
                        put_string(pair);
                    } else if (kt == TYPE_INTEGER) {
                        put_text(std::to_string(int32_t(pair[0].w2)));
                    } else {
                        return false;
                    }
                    put(pretty ? ": " : ":");
                    if (!value(pair + 1)) return false;
                }
                if (first)
                    put("{}");
                else
                    close('}');
                depth--;
                return true;
            }
            default: return false;
        }
    }
};

}  // namespace

// load-json input: the arguments are the input string.
bool load_json() {
    Cell* input = stack::arguments;
    if (type_of(*input) != TYPE_STRING) return false;
    Decoder d;
    append_chars(input, d.text);
    Cell* base = stack::top;
    if (!d.value() || d.pos != d.text.size() || stack::top != base + 1) return false;
    const Cell result = *base;
    stack::set_result(&result);
    return true;
}

// to-json data /pretty indent /ascii: the arguments in that order.
bool to_json() {
    Cell* args = stack::arguments;
    auto on = [](const Cell& c) {
        return !(type_of(c) == TYPE_NONE || (type_of(c) == TYPE_LOGIC && c.w1 == 0));
    };
    Encoder e;
    e.pretty = on(args[1]);
    e.ascii = on(args[3]);
    if (e.pretty) {
        if (type_of(args[2]) != TYPE_STRING) return false;
        append_chars(args + 2, e.indent);
    }
    e.out.reserve(4000);
    if (!e.value(args)) return false;
    string::from_code_points(e.out.data(), uint32_t(e.out.size()));
    stack::set_result(stack::top - 1);
    return true;
}

}  // namespace zem::library::native_code
