#include "datatypes/binary.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/float.hpp"
#include "datatypes/radix.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/cycle_guard.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/ownership.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::binary {

namespace {

using ownership::Word;
using Bytes = std::vector<uint8_t>;

constexpr char HEX[] = "0123456789ABCDEF";
constexpr char ALPHABET_58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char ALPHABET_64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t BITSET_COMPLEMENT = 0x80000;  // in a bitset's buffer flags
constexpr uint64_t MAX_BYTES = 0x7FFFFFFF;

// Decoding tables over 7-bit codes. Base 16: digit values, 255 elsewhere. Bases 58 and 64: digit
// values, SKIP for the separators (backspace, tab, line feed, form feed, carriage return, space
// and "'"), INVALID elsewhere; "=" is the base-64 pad.
constexpr uint8_t SKIP = 0x40, INVALID = 0x80;

struct Tables {
    std::array<uint8_t, 128> hex{}, b58{}, b64{};
    constexpr Tables() {
        for (int i = 0; i < 128; i++) hex[i] = 255, b58[i] = INVALID, b64[i] = INVALID;
        for (int i = 0; i < 10; i++) hex['0' + i] = uint8_t(i);
        for (int i = 0; i < 6; i++) hex['A' + i] = hex['a' + i] = uint8_t(10 + i);
        for (int i = 0; i < 58; i++) b58[uint8_t(ALPHABET_58[i])] = uint8_t(i);
        for (int i = 0; i < 64; i++) b64[uint8_t(ALPHABET_64[i])] = uint8_t(i);
        b64['='] = 0;
        for (uint8_t c : {uint8_t('\b'), uint8_t('\t'), uint8_t('\n'), uint8_t('\f'), uint8_t('\r'),
                          uint8_t(' '), uint8_t('\'')})
            b58[c] = b64[c] = SKIP;
    }
};
constexpr Tables tables;

// --- reading a value

SeriesBuffer* buf(const Cell* v) { return buffer_of(v->w2); }
Off buffer_off(const Cell* v) { return *at<Off>(v->w2); }
uint32_t length_of(const Cell* v) {
    const SeriesBuffer* b = buf(v);
    return b->tail - b->head;
}
// The head index, pulled back to the tail when it lies past it.
uint32_t clamp(Cell* v) {
    const uint32_t n = length_of(v);
    if (v->w1 > n) v->w1 = n;
    return v->w1;
}
uint32_t head_index(const Cell* v) { return std::min(v->w1, length_of(v)); }
uint8_t* bytes_at(const Cell* v, uint32_t i) { return at(buf(v)->head + i); }

bool in_arena(const void* p) {
    auto* q = static_cast<const uint8_t*>(p);
    return arena_base && q >= arena_base && q < arena_base + platform::ARENA_SIZE;
}

// Room for `need` bytes from the buffer's head: twice the size, or `need` when more.
void ensure_room(const Cell* v, uint64_t need) {
    const SeriesBuffer* b = buf(v);
    if (need <= b->size) return;
    if (need > MAX_BYTES) fire(ErrorId::internal_no_memory);
    memory::expand_series(buffer_off(v), int64_t(std::max<uint64_t>(2ull * b->size, need)));
}

// A new unit-1 buffer holding the bytes.
Off node_of_bytes(const uint8_t* bytes, size_t n) {
    if (n > MAX_BYTES) fire(ErrorId::internal_no_memory);
    const Off node = memory::alloc_bytes(int64_t(n));
    SeriesBuffer* b = buffer_of(node);
    if (n) std::memcpy(at(b->head), bytes, n);
    b->tail = b->head + uint32_t(n);
    return node;
}
Off node_of_bytes(const Bytes& v) { return node_of_bytes(v.data(), v.size()); }

// The UTF-8 of a string-family value from its head (no arena allocation).
std::string utf8_of(const Cell* s) {
    const SeriesBuffer* b = buf(s);
    const uint32_t unit = unit_of(b);
    const uint32_t total = (b->tail - b->head) / unit;
    const uint32_t head = std::min(s->w1, total);
    return unicode::to_utf8(unicode::Text{at(b->head + head * unit), total - head, unit});
}

Cell datatype_cell(uint32_t type) { return Cell{TYPE_DATATYPE, type, 0, 0}; }

[[noreturn]] void bad_to_arg(const Cell* value) {
    const Cell type = datatype_cell(TYPE_BINARY);
    fire(ErrorId::script_bad_to_arg, &type, value);
}

// --- bytes of a value

// The UTF-8 of the value's formed text; a type that cannot be formed is refused as by `to`.
void formed(Cell* v, Bytes& out) {
    act::Form form = datatype::actions[type_of(*v)].form;
    if (!form) bad_to_arg(v);
    Cell* buffer = string::make_at(stack::push_reserve(), 16);
    form(v, buffer, nullptr, INT32_MAX);
    const std::string text = utf8_of(buffer);
    out.insert(out.end(), text.begin(), text.end());
    stack::top = buffer;
}

void limit(Bytes& out, size_t from, int32_t part) {
    if (part >= 1 && out.size() - from > size_t(part)) out.resize(from + size_t(part));
}

// Appends the bytes of the value in the data-stack cell v to out. A part of 1 or more limits the
// bytes taken from one value; a block's part counts its values, or its bytes with only. With
// forming every other type gives its formed text, else it is refused. The bytes are gathered
// before the destination changes, so a value that shares the destination's buffer is read whole
// and a value refused halfway leaves the destination as it was.
void bytes_of(Cell* v, int32_t part, bool only, bool forming, Bytes& out) {
    const size_t from = out.size();
    const uint32_t type = type_of(*v);
    switch (type) {
        case TYPE_CHAR: {
            uint8_t utf8[4];
            const int n = unicode::encode_utf8_char(v->w2, utf8);
            out.insert(out.end(), utf8, utf8 + n);
            break;
        }
        case TYPE_INTEGER: {
            const int32_t i = int32_t(v->w2);
            if (i < -128 || i > 255) fire(ErrorId::script_invalid_arg, v);
            out.push_back(uint8_t(i));
            break;
        }
        case TYPE_BINARY: {
            const uint32_t head = head_index(v);
            const uint8_t* p = bytes_at(v, head);
            out.insert(out.end(), p, p + (length_of(v) - head));
            break;
        }
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_HASH: {
            // Nesting is bounded by the cycle guard: a block inside itself ends in too-deep.
            cycles::Guard guard(v->w2);
            const uint32_t count = (buf(v)->tail - buf(v)->head) / sizeof(Cell);
            uint32_t end = count;
            if (!only && part >= 1) end = uint32_t(std::min<uint64_t>(uint64_t(v->w1) + uint32_t(part), count));
            for (uint32_t i = v->w1; i < end && i < (buf(v)->tail - buf(v)->head) / sizeof(Cell); i++) {
                Cell* item = stack::push(at<Cell>(buf(v)->head) + i);
                bytes_of(item, -1, false, forming, out);
                stack::top = item;
                if (out.size() > MAX_BYTES) fire(ErrorId::internal_no_memory);
            }
            if (only) limit(out, from, part);
            return;
        }
        default:
            if (series::any_string(type)) {
                const std::string text = utf8_of(v);
                out.insert(out.end(), text.begin(), text.end());
            } else if (forming) {
                formed(v, out);
            } else {
                bad_to_arg(v);
            }
            break;
    }
    limit(out, from, part);
}

// --- codecs

struct Chars {
    const uint8_t* p;
    uint32_t count;
    uint32_t unit;
    uint32_t operator[](uint32_t i) const { return string::get_char(p + size_t(i) * unit, unit); }
};

// Reads the text once, before anything allocates: the characters may lie in a series buffer.
// `step` gets each character and answers false to reject the text; a ";" comment runs to the next
// line feed, which is then read as a separator, and input ending inside a comment ends there.
template <class Step>
bool walk(const Chars& text, Step&& step) {
    for (uint32_t i = 0; i < text.count; i++) {
        uint32_t c = text[i];
        if (c == ';') {
            while (i < text.count && text[i] != '\n') i++;
            if (i >= text.count) break;
            c = '\n';
        }
        if (!step(c, i)) return false;
    }
    return true;
}


// --- bitwise actions

enum class Bitwise : uint8_t { and_, or_, xor_ };

void bitwise(Bitwise op) {
    Cell* a = stack::arguments;
    Cell* b = a + 1;
    if (type_of(*b) != TYPE_BINARY) fire(ErrorId::script_invalid_arg, b);
    const uint32_t la = length_of(a) - head_index(a), lb = length_of(b) - head_index(b);
    const uint32_t n = std::max(la, lb);
    const Off node = memory::alloc_bytes(n);
    // The operands are read after the allocation, which may have moved their buffers.
    const uint8_t* pa = bytes_at(a, head_index(a));
    const uint8_t* pb = bytes_at(b, head_index(b));
    SeriesBuffer* r = buffer_of(node);
    uint8_t* out = at(r->head);
    const uint32_t common = std::min(la, lb);
    for (uint32_t i = 0; i < common; i++)
        out[i] = op == Bitwise::and_ ? pa[i] & pb[i] : op == Bitwise::or_ ? pa[i] | pb[i] : pa[i] ^ pb[i];
    const uint8_t* longer = la > lb ? pa : pb;
    for (uint32_t i = common; i < n; i++) out[i] = op == Bitwise::and_ ? 0 : longer[i];
    r->tail = r->head + n;
    *a = Cell{TYPE_BINARY, 0, node, 0};
}

// --- trimming

void remove_bytes(Cell* series, uint32_t pos, const std::array<bool, 256>& gone) {
    SeriesBuffer* b = buf(series);
    uint8_t* p = at(b->head);
    const uint32_t len = b->tail - b->head;
    uint32_t kept = pos;
    for (uint32_t i = pos; i < len; i++)
        if (!gone[p[i]]) p[kept++] = p[i];
    b->tail = b->head + kept;
}

void trim_zeros(Cell* series, uint32_t pos, bool head, bool tail) {
    SeriesBuffer* b = buf(series);
    uint8_t* p = at(b->head);
    uint32_t first = pos, end = b->tail - b->head;
    if (head)
        while (first < end && p[first] == 0) first++;
    if (tail)
        while (end > first && p[end - 1] == 0) end--;
    std::memmove(p + pos, p + first, end - first);
    b->tail = b->head + pos + (end - first);
}

}  // namespace

// --- Byte primitives --------------------------------------------------------------------------

uint32_t zs_length(const Cell* value) { return length_of(value) - head_index(value); }

bool skip_head(Cell* value, int32_t n) {
    const int64_t p = int64_t(value->w1) + n;
    const int64_t len = length_of(value);
    if (p >= 0 && p <= len) value->w1 = uint32_t(p);
    return int64_t(value->w1) >= len;
}

uint8_t* zs_head(const Cell* value) { return bytes_at(value, head_index(value)); }
uint8_t* tail_pointer(const Cell* value) { return at(buf(value)->tail); }
bool at_tail(const Cell* value) { return value->w1 >= length_of(value); }
uint8_t byte_at(const Cell* value, uint32_t n) { return *bytes_at(value, n); }

void cut_at_head(const Cell* value) {
    SeriesBuffer* b = buf(value);
    b->tail = b->head + head_index(value);
}

void append_bytes(const Cell* value, const void* bytes, uint32_t n) {
    insert_bytes(value, zs_length(value), bytes, n);
}

void insert_bytes(const Cell* value, uint32_t offset, const void* bytes, uint32_t n) {
    if (n == 0) return;
    Bytes copy;
    if (in_arena(bytes)) {
        copy.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
        bytes = copy.data();
    }
    ensure_room(value, uint64_t(length_of(value)) + n);
    const uint32_t len = length_of(value);
    const uint32_t at_ = std::min(head_index(value) + offset, len);
    uint8_t* p = bytes_at(value, at_);
    std::memmove(p + n, p, len - at_);
    std::memcpy(p, bytes, n);
    buf(value)->tail += n;
}

void overwrite_bytes(const Cell* value, uint32_t offset, const void* bytes, uint32_t n) {
    if (n == 0) return;
    Bytes copy;
    if (in_arena(bytes)) {
        copy.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
        bytes = copy.data();
    }
    const uint32_t len = length_of(value);
    const uint32_t at_ = std::min(head_index(value) + offset, len);
    ensure_room(value, uint64_t(at_) + n);
    std::memcpy(bytes_at(value, at_), bytes, n);
    SeriesBuffer* b = buf(value);
    b->tail = std::max(b->tail, b->head + at_ + n);
}

void append_int32(int32_t v, const Cell* value) {
    const uint32_t u = uint32_t(v);
    const uint8_t bytes[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
    append_bytes(value, bytes, 4);
}

Cell* make_at(Cell* cell, uint32_t capacity) {
    cell->header = TYPE_UNSET;  // nothing to mark while the buffer is taken
    const Off node = memory::alloc_bytes(capacity);
    *cell = Cell{TYPE_BINARY, 0, node, 0};
    return cell;
}

Cell* from_bytes_in(const void* bytes, uint32_t n, const Cell* block) {
    Bytes copy;
    if (in_arena(bytes)) {
        copy.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + n);
        bytes = copy.data();
    }
    Cell* made = stack::push_reserve();
    *made = Cell{TYPE_UNSET, 0, 0, 0};
    made->w2 = node_of_bytes(static_cast<const uint8_t*>(bytes), n);
    made->header = TYPE_BINARY;
    if (!block) return made;
    Cell* c = series::alloc_tail(block);
    *c = *made;
    stack::top = made;
    return c;
}

uint8_t byte_of(const Cell* value) {
    const uint32_t t = type_of(*value);
    if (t != TYPE_INTEGER && t != TYPE_CHAR) fire(ErrorId::script_invalid_arg, value);
    return uint8_t(value->w2);
}

// --- Parse support ----------------------------------------------------------------------------

int32_t compare_to(const Cell* value1, const Cell* value2, int32_t op, bool match) {
    const uint32_t t2 = type_of(*value2);
    const bool text = series::any_string(t2);
    if (!text && t2 != TYPE_BINARY) return -2;
    const bool equality = op == 0 || op == 1 || op == 2 || op == 12;
    if (value1->w2 == value2->w2 && value1->w1 == value2->w1 && !text) {
        if (equality || op == 9) return 0;
    }
    if (op == 9) return -1;
    std::string utf8;
    const uint8_t* p2;
    uint32_t len2;
    if (text) {
        utf8 = utf8_of(value2);
        p2 = reinterpret_cast<const uint8_t*>(utf8.data());
        len2 = uint32_t(utf8.size());
    } else {
        p2 = zs_head(value2);
        len2 = zs_length(value2);
    }
    const uint8_t* p1 = zs_head(value1);
    const uint32_t len1 = zs_length(value1);
    if (match) {
        if (len2 == 0) return op == 0 || op == 2 || op == 12 ? 0 : 1;
        if (len2 > len1) return 1;
        const int r = std::memcmp(p1, p2, len2);
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    if (len1 != len2 && equality) return 1;
    const uint32_t n = std::min(len1, len2);
    const int r = n ? std::memcmp(p1, p2, n) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
    return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

bool match(const Cell* input, const Cell* value, int32_t op) {
    const uint32_t t = type_of(*value);
    if (t == TYPE_CHAR) return !at_tail(input) && *zs_head(input) == value->w2;
    if (t != TYPE_BINARY && !series::any_string(t)) return false;
    return compare_to(input, value, op, true) == 0;
}

bool head_byte_in_bitset(const Cell* input, const Cell* bitset) {
    if (at_tail(input)) return false;
    const uint32_t c = *zs_head(input);
    const SeriesBuffer* bits = buffer_of(bitset->w2);
    if (c >= uint64_t(bits->tail - bits->head) * 8) return (bits->flags & BITSET_COMPLEMENT) != 0;
    return (at(bits->head)[c >> 3] & (0x80u >> (c & 7))) != 0;
}

// --- Codecs -----------------------------------------------------------------------------------

uint8_t* encode_2(uint8_t* out, const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        for (int bit = 7; bit >= 0; bit--) *out++ = (bytes[i] >> bit) & 1 ? '1' : '0';
    return out;
}

uint8_t* encode_16(uint8_t* out, const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        *out++ = uint8_t(HEX[bytes[i] >> 4]);
        *out++ = uint8_t(HEX[bytes[i] & 15]);
    }
    return out;
}

uint8_t* encode_58(uint8_t* out, const uint8_t* bytes, uint32_t n) {
    uint32_t zeros = 0;
    while (zeros < n && bytes[zeros] == 0) zeros++;
    for (uint32_t i = 0; i < zeros; i++) *out++ = '1';
    // Four bytes a limb, least significant first.
    radix::Limbs limbs((n - zeros + 3) / 4, 0);
    for (uint32_t i = zeros; i < n; i++) {
        const uint32_t from_end = n - 1 - i;
        limbs[from_end / 4] |= uint32_t(bytes[i]) << (8 * (from_end % 4));
    }
    Bytes digits;  // least significant first
    for (uint32_t limb : radix::from_binary<radix::BASE_58>(std::move(limbs)))
        for (int i = 0; i < 5; i++, limb /= 58) digits.push_back(uint8_t(limb % 58));
    while (!digits.empty() && digits.back() == 0) digits.pop_back();
    for (auto d = digits.rbegin(); d != digits.rend(); ++d) *out++ = uint8_t(ALPHABET_58[*d]);
    return out;
}

uint8_t* encode_64(uint8_t* out, const uint8_t* bytes, uint32_t n) {
    uint32_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) *out++ = uint8_t(ALPHABET_64[(v >> shift) & 63]);
    }
    if (i < n) {
        const bool two = n - i == 2;
        const uint32_t v = uint32_t(bytes[i]) << 16 | (two ? uint32_t(bytes[i + 1]) << 8 : 0);
        *out++ = uint8_t(ALPHABET_64[v >> 18]);
        *out++ = uint8_t(ALPHABET_64[(v >> 12) & 63]);
        *out++ = two ? uint8_t(ALPHABET_64[(v >> 6) & 63]) : '=';
        *out++ = '=';
    }
    return out;
}

Off decode_2(const uint8_t* chars, uint32_t count, uint32_t unit) {
    Bytes out;
    out.reserve(count / 8);
    uint32_t acc = 0, bits = 0;
    const bool valid = walk(Chars{chars, count, unit}, [&](uint32_t c, uint32_t&) {
        if (c <= 32) return true;
        if (c != '0' && c != '1') return false;
        acc = acc << 1 | (c - '0');
        if (++bits == 8) {
            out.push_back(uint8_t(acc));
            acc = bits = 0;
        }
        return true;
    });
    if (!valid || bits != 0) return 0;
    return node_of_bytes(out);
}

Off decode_16(const uint8_t* chars, uint32_t count, uint32_t unit) {
    Bytes out;
    out.reserve(count / 2);
    int32_t high = -1;
    const bool valid = walk(Chars{chars, count, unit}, [&](uint32_t c, uint32_t&) {
        const uint32_t low = c & 0x7F;
        if (low <= 32) return true;
        const uint8_t digit = tables.hex[low];
        if (digit > 15) return false;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(uint8_t(high << 4 | digit));
            high = -1;
        }
        return true;
    });
    if (!valid) return 0;
    return node_of_bytes(out);  // a single digit left at the end is dropped
}

Off decode_58(const uint8_t* chars, uint32_t count, uint32_t unit) {
    Bytes digits;
    const Chars text{chars, count, unit};
    bool valid = true;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t c = text[i];
        if (c == ';') {
            while (i < count && text[i] != '\n') i++;
            if (i >= count) break;
            c = '\n';
        }
        if (c > 127) break;  // ends the input
        const uint8_t v = tables.b58[c];
        if (v == SKIP) continue;
        if (v == INVALID) {
            valid = false;
            break;
        }
        digits.push_back(v);
    }
    if (!valid) return 0;
    size_t zeros = 0;
    while (zeros < digits.size() && digits[zeros] == 0) zeros++;
    // Five digits a limb, least significant first; the last one short when the count is not a
    // multiple of five.
    const size_t n = digits.size();
    radix::Limbs limbs((n - zeros + 4) / 5, 0);
    for (size_t i = zeros; i < n; i++) {
        uint32_t& limb = limbs[(n - 1 - i) / 5];
        limb = limb * 58 + digits[i];
    }
    Bytes number;  // least significant first
    for (uint32_t limb : radix::to_binary<radix::BASE_58>(limbs))
        for (int i = 0; i < 4; i++, limb >>= 8) number.push_back(uint8_t(limb));
    while (!number.empty() && number.back() == 0) number.pop_back();
    Bytes out(zeros, 0);
    out.insert(out.end(), number.rbegin(), number.rend());
    return node_of_bytes(out);
}

Off decode_64(const uint8_t* chars, uint32_t count, uint32_t unit) {
    Bytes out;
    out.reserve((uint64_t(count) + 3) * 3 / 4);
    uint32_t acc = 0, pending = 0;
    bool padded = false;
    const Chars text{chars, count, unit};
    const bool valid = walk(text, [&](uint32_t c, uint32_t& i) {
        if (padded) return true;  // anything after the padding is ignored
        if (c > 127) return false;
        if (c == '=') {
            if (pending == 3) {
                out.push_back(uint8_t(acc >> 10));
                out.push_back(uint8_t(acc >> 2));
            } else if (pending == 2) {
                i++;  // the second pad
                out.push_back(uint8_t(acc >> 4));
            } else {
                return false;
            }
            padded = true;
            return true;
        }
        const uint8_t v = tables.b64[c];
        if (v == SKIP) return true;
        if (v == INVALID) return false;
        acc = acc << 6 | v;
        if (++pending == 4) {
            out.push_back(uint8_t(acc >> 16));
            out.push_back(uint8_t(acc >> 8));
            out.push_back(uint8_t(acc));
            acc = pending = 0;
        }
        return true;
    });
    if (!valid) return 0;
    return node_of_bytes(out);  // digits left without padding are dropped
}

// --- Actions ----------------------------------------------------------------------------------

Cell* to(Cell* proto, Cell* spec, int32_t) {
    Bytes bytes;
    Cell* v = stack::push(spec);
    switch (type_of(*v)) {
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_HASH:
            bytes_of(v, -1, false, false, bytes);
            break;
        case TYPE_CHAR:
            if (v->w2 >= 0x110000) fire(ErrorId::math_overflow);
            bytes_of(v, -1, false, false, bytes);
            break;
        case TYPE_INTEGER: {
            const uint32_t u = v->w2;
            bytes = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
            break;
        }
        case TYPE_FLOAT: case TYPE_PERCENT: {
            const uint64_t u = std::bit_cast<uint64_t>(float_::get(v));
            for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(uint8_t(u >> shift));
            break;
        }
        case TYPE_ISSUE: {
            const std::string name = symbol::utf8(int32_t(v->w2));
            const Off node = decode_16(reinterpret_cast<const uint8_t*>(name.data()), uint32_t(name.size()), 1);
            if (!node) fire(ErrorId::script_invalid_data, v);
            *proto = Cell{TYPE_BINARY, 0, node, 0};
            stack::top = v;
            return proto;
        }
        case TYPE_BINARY:
            bytes_of(v, -1, false, false, bytes);
            break;
        default:
            // bitset!, tuple! and image! bring their bytes once those types exist.
            if (!series::any_string(type_of(*v))) bad_to_arg(v);
            bytes_of(v, -1, false, false, bytes);
            break;
    }
    const Off node = memory::alloc_bytes(int64_t(std::max<size_t>(bytes.size(), 16)));
    SeriesBuffer* b = buffer_of(node);
    if (!bytes.empty()) std::memcpy(at(b->head), bytes.data(), bytes.size());
    b->tail = b->head + uint32_t(bytes.size());
    *proto = Cell{TYPE_BINARY, 0, node, 0};
    stack::top = v;
    return proto;
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool, bool flat, Cell* part, int32_t budget,
             int32_t indent) {
    const bool limited = series::given(part);
    if (indent < 0) indent = 0;
    std::string text;
    auto put = [&](const std::string& s) {
        text += s;
        budget -= int32_t(s.size());
    };
    const std::string inner_break = "\n" + std::string(size_t(indent + 1) * 4, ' ');
    if (!only) put("#{");
    const uint32_t n = zs_length(value);
    const uint8_t* p = zs_head(value);
    bool stopped = false;
    if (n > 30 && !flat) put(inner_break);
    for (uint32_t i = 0; i < n; i++) {
        text += HEX[p[i] >> 4];
        text += HEX[p[i] & 15];
        budget -= 2;
        if ((i + 1) % 32 == 0 && !flat) put(inner_break);
        if (limited && budget <= 0) {
            stopped = true;
            break;
        }
    }
    if (!stopped) {
        if (n > 30 && n % 32 != 0 && !flat) put("\n" + std::string(size_t(indent) * 4, ' '));
        if (!only) put("}");
    }
    // Written once the text is whole: appending may move the value's buffer.
    string::append_cstring_part(buffer, text.data(), uint32_t(text.size()));
    return budget;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    return mold(value, buffer, false, false, false, part, budget, 0);
}

int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_BINARY) return -2;
    return compare_to(value1, value2, op, false);
}

void and_() { bitwise(Bitwise::and_); }
void or_() { bitwise(Bitwise::or_); }
void xor_() { bitwise(Bitwise::xor_); }

Cell* complement(Cell* value) {
    uint8_t* p = zs_head(value);
    for (uint32_t i = 0, n = zs_length(value); i < n; i++) p[i] = uint8_t(~p[i]);
    return value;
}

void append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append) {
    if (dup <= 0) return;
    clamp(series);
    // Insert is announced as append/appended as well: reactivity relies on these notification
    // words, so they stay as they are.
    const bool owned = ownership::check(series, Word::append, value, int32_t(length_of(series)), part);
    Bytes bytes;
    Cell* v = stack::push(value);
    bytes_of(v, part, only, false, bytes);
    stack::top = v;
    if (bytes.empty()) return;
    const uint64_t total = uint64_t(bytes.size()) * uint64_t(dup);
    const uint32_t len = length_of(series);
    if (total > MAX_BYTES || len + total > MAX_BYTES) fire(ErrorId::internal_no_memory);
    ensure_room(series, len + total);
    const uint32_t pos = clamp(series);
    const uint32_t into = append || pos == len ? len : pos;
    uint8_t* p = bytes_at(series, into);
    std::memmove(p + total, p, len - into);
    std::memcpy(p, bytes.data(), bytes.size());
    series::fill_dup(p, int64_t(bytes.size()), dup);
    buf(series)->tail += uint32_t(total);
    if (owned) ownership::check(series, Word::appended, value, int32_t(len), part >= 0 ? part : 1);
    series->w1 = append ? 0 : into + uint32_t(total);
}

void change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
    if (dup <= 0) return;
    Bytes bytes;
    Cell* v = stack::push(value);
    bytes_of(v, -1, only, true, bytes);
    stack::top = v;
    const uint64_t written = uint64_t(bytes.size()) * uint64_t(dup);
    if (written > MAX_BYTES) fire(ErrorId::internal_no_memory);
    const bool owned = ownership::check(series, Word::change, nullptr, int32_t(clamp(series)), int32_t(written));
    const uint32_t pos = clamp(series);
    const uint32_t len = length_of(series);
    const uint32_t left = len - pos;
    const uint32_t replaced = uint32_t(std::min<uint64_t>(part >= 0 ? uint64_t(part) : written, left));
    const uint64_t new_len = uint64_t(len) - replaced + written;
    if (new_len > MAX_BYTES) fire(ErrorId::internal_no_memory);
    ensure_room(series, new_len);
    uint8_t* p = bytes_at(series, pos);
    std::memmove(p + written, p + replaced, len - pos - replaced);
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    series::fill_dup(p, int64_t(bytes.size()), dup);
    SeriesBuffer* b = buf(series);
    b->tail = b->head + uint32_t(new_len);
    if (owned) ownership::check(series, Word::changed, nullptr, int32_t(pos), int32_t(written));
    series->w1 = uint32_t(std::min<uint64_t>(pos + written, length_of(series)));
}

void trim(Cell* series, bool head, bool tail, bool auto_, bool lines, bool all, Cell* with) {
    if (auto_ || lines) fire(ErrorId::internal_not_done);
    const uint32_t pos = clamp(series);
    if (all || series::given(with)) {
        std::array<bool, 256> gone{};
        if (!series::given(with)) {
            gone[0] = true;
        } else {
            const uint32_t t = type_of(*with);
            if (t == TYPE_CHAR || t == TYPE_INTEGER) {
                if (with->w2 < 256) gone[with->w2] = true;
            } else if (t == TYPE_BINARY) {
                const uint8_t* p = zs_head(with);
                for (uint32_t i = 0, n = zs_length(with); i < n; i++) gone[p[i]] = true;
            } else if (series::any_string(t)) {
                const uint32_t n = string::length_from_start(with);
                for (uint32_t i = std::min(with->w1, n); i < n; i++) {
                    const uint32_t c = string::char_at(with, i);
                    if (c < 256) gone[c] = true;
                }
            } else {
                fire(ErrorId::script_invalid_arg, with);
            }
        }
        remove_bytes(series, pos, gone);
    } else {
        trim_zeros(series, pos, head || !tail, tail || !head);
    }
    ownership::check(series, Word::trim, nullptr, int32_t(pos), 0);
}

void init() {
    datatype::register_(TYPE_BINARY, TYPE_STRING, "binary!",
                        Actions{.make = INHERIT,
                                .random = INHERIT,
                                .reflect = INHERIT,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .eval_path = INHERIT,
                                .compare = compare,
                                .and_ = and_,
                                .complement = complement,
                                .or_ = or_,
                                .xor_ = xor_,
                                .append = append,
                                .at = INHERIT,
                                .back = INHERIT,
                                .change = change,
                                .clear = INHERIT,
                                .copy = INHERIT,
                                .find = INHERIT,
                                .head = INHERIT,
                                .head_q = INHERIT,
                                .index_q = INHERIT,
                                .insert = append,
                                .length_q = INHERIT,
                                .move = INHERIT,
                                .next = INHERIT,
                                .pick = INHERIT,
                                .poke = INHERIT,
                                .remove = INHERIT,
                                .reverse = INHERIT,
                                .select = INHERIT,
                                .sort = INHERIT,
                                .skip = INHERIT,
                                .swap = INHERIT,
                                .tail = INHERIT,
                                .tail_q = INHERIT,
                                .take = INHERIT,
                                .trim = trim,
                                .modify = INHERIT});
}

}  // namespace zem::binary
