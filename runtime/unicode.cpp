/*
 * Converts text between UTF-8, UTF-16 and the fixed-width character buffers of one, two or four
 * bytes that strings use. Two UTF-8 decoders serve different needs: a table-driven one that
 * reports bad input as -1 and moves on, used for counting and skipping, and a strict one that
 * raises an error, used for loading. Loading takes two passes: a scan finds the character count
 * and the narrowest sufficient unit, then a load with the same arguments fills a buffer of that
 * size. The widening functions grow a buffer's unit in place, from the last character back.
 */
#include "runtime/unicode.hpp"

#include <cstring>

#include "datatypes/binary.hpp"
#include "runtime/entry.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/quit.hpp"
#include "runtime/stack.hpp"

namespace zem::unicode {

// The first 256 entries map a byte to its class; the rest are transitions indexed by state plus
// class. States are multiples of 12, the row length, so no multiplication is needed: C3 has class
// 2, which leads from the start to state 24, and A9 has class 7, which leads from 24 back to 0,
// accepted.
const uint8_t utf8_automaton[256 + 108] = {
    // Byte classes.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 00-0F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 10-1F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 20-2F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 30-3F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 40-4F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 50-5F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 60-6F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 70-7F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 80-8F
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  // 90-9F
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  // A0-AF
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  // B0-BF
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // C0-CF
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // D0-DF
    10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3,  // E0-EF
    11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,  // F0-FF
    // Transitions: one row of 12 classes per state.
    0, 12, 24, 36, 60, 96, 84, 12, 12, 12, 48, 72,    // 0: start
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 12: rejected
    12, 0, 12, 12, 12, 12, 12, 0, 12, 0, 12, 12,      // 24: one continuation left
    12, 24, 12, 12, 12, 12, 12, 24, 12, 24, 12, 12,  // 36: two left
    12, 12, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12,  // 48: after E0 (no overlong)
    12, 24, 12, 12, 12, 12, 12, 12, 12, 24, 12, 12,  // 60: after ED (no surrogate)
    12, 12, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12,  // 72: after F0 (no overlong)
    12, 36, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12,  // 84: after F1-F3
    12, 36, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 96: after F4 (up to U+10FFFF)
};

namespace {

[[noreturn]] void invalid_char(uint32_t cp) {
    Cell arg{TYPE_INTEGER, 0, cp, 0};
    fire(ErrorId::script_invalid_char, &arg);
}

// The error carries up to four bytes from the offending position as a binary!. They are copied
// out before the binary is made: the input may lie in a buffer that the allocation moves.
[[noreturn]] void invalid_utf8(const void* at, uint32_t available) {
    uint8_t bytes[4];
    const uint32_t n = available < 4 ? available : 4;
    std::memcpy(bytes, at, n);
    if (!stack::bottom) fire(ErrorId::access_invalid_utf8);  // too early for any value
    fire(ErrorId::access_invalid_utf8, binary::load(bytes, n));
}

// Bad UTF-16 from outside (clipboard, codecs) is the caller's error to catch; while booting there
// is no try frame to take it, so the input error ends the process as it always has.
[[noreturn]] void broken_surrogate_pair(const void* at, uint32_t units_left) {
    if (!runtime::booting) invalid_utf8(at, units_left < 2 ? 2 * units_left : 4);
    runtime::print_list({PrintItem::str("*** Input Error: invalid UTF-16LE codepoint")});
    runtime::quit(0, 0);
}

// The index is widened to size_t before scaling, since a 32-bit product would wrap at 2^31
// two-byte characters. The memcpy makes the read independent of alignment and uses the host's byte
// order.
inline uint32_t read_char(const void* data, uint32_t i, uint32_t unit) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (unit == 1) return p[i];
    if (unit == 2) {
        uint16_t v;
        std::memcpy(&v, p + 2 * size_t{i}, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p + 4 * size_t{i}, 4);
    return v;
}

// Bits that don't fit the unit are dropped silently, so callers must have chosen a unit wide
// enough for cp beforehand.
inline void write_char(void* data, uint32_t i, uint32_t unit, uint32_t cp) {
    uint8_t* p = static_cast<uint8_t*>(data);
    if (unit == 1) {
        p[i] = static_cast<uint8_t>(cp);
    } else if (unit == 2) {
        uint16_t v = static_cast<uint16_t>(cp);
        std::memcpy(p + 2 * size_t{i}, &v, 2);
    } else {
        std::memcpy(p + 4 * size_t{i}, &cp, 4);
    }
}

// Built from single bytes, so external UTF-16LE reads the same on any host: 41 00 gives 0x0041.
inline uint16_t read_u16le(const void* src, uint32_t i) {
    const uint8_t* p = static_cast<const uint8_t*>(src) + 2 * size_t{i};
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// One pass over UTF-8 input: counts (and with Store, writes) the characters it loads.
template <bool Store>
Utf8Scan walk_utf8(const uint8_t* src, uint32_t n, void* dst, uint32_t unit, bool crlf) {
    // The unit starts at the caller's minimum and can only grow, so text to be added to an
    // existing wide string isn't measured narrower than that string.
    Utf8Scan r{0, unit < 1 ? 1 : unit, 0};
    uint32_t i = 0;
    // A leading byte order mark is skipped and not counted as a character.
    if (n >= 3 && src[0] == 0xEF && src[1] == 0xBB && src[2] == 0xBF) i = 3;
    while (i < n) {
        uint32_t used = n - i;
        int32_t cp = decode_utf8_char(src + i, &used);
        // Malformed bytes raise inside the decoder, so a negative result here means just a
        // sequence cut off by the end of input. Its bytes are reported in rest, letting the caller
        // join them with what follows.
        if (cp < 0) {
            r.rest = n - i;
            break;
        }
        i += used;
        if (crlf && cp == '\r') {
            // The CR of a CR LF pair is dropped and the LF loads on the next turn; a lone CR
            // becomes LF. So "a CR LF b CR" loads as four characters, with an LF second and last.
            if (i < n && src[i] == '\n') continue;
            cp = '\n';
        }
        if (Store) {
            write_char(dst, r.chars, unit, static_cast<uint32_t>(cp));
        } else if (cp > 0xFFFF) {
            r.unit = 4;
        } else if (cp > 0xFF && r.unit < 2) {
            r.unit = 2;
        }
        r.chars++;
    }
    return r;
}

}  // namespace

// Consumes at least one byte whenever input remains, even when it sets cp to -1, so loops over it
// terminate. A sequence cut off by end returns end.
const uint8_t* fast_decode_utf8_char(const uint8_t* p, const uint8_t* end, int32_t* cp) {
    if (p >= end) {
        *cp = -1;
        return end;
    }
    uint8_t b = *p++;
    uint32_t cls = utf8_automaton[b];
    // The class doubles as a shift that strips the lead byte's length bits: for C3, class 2, 0x3F
    // & 0xC3 leaves 3. Adding A9 then gives 3 << 6 | 0x29 = 0xE9.
    uint32_t c = (0xFFu >> cls) & b;
    uint32_t state = utf8_automaton[256 + cls];
    while (state != UTF8_ACCEPT && state != UTF8_REJECT) {
        if (p >= end) {
            *cp = -1;
            return end;
        }
        b = *p++;
        c = (b & 0x3Fu) | (c << 6);
        state = utf8_automaton[256 + state + utf8_automaton[b]];
    }
    *cp = state == UTF8_ACCEPT ? static_cast<int32_t>(c) : -1;
    return p;
}

// On entry count holds the bytes available, on success the bytes used. A truncated sequence gives
// -1 and leaves count alone, while malformed bytes raise an error. Length is tested before the
// continuation bytes, so E2 41 with nothing after it counts as truncated, not malformed.
int32_t decode_utf8_char(const uint8_t* p, uint32_t* count) {
    uint32_t a = *count;
    if (a == 0) return -1;
    uint8_t lead = p[0];
    if (lead < 0x80) {
        *count = 1;
        return lead;
    }
    if (lead < 0xC0 || lead >= 0xF8) invalid_utf8(p, a);
    if (lead < 0xE0) {
        if (a < 2) return -1;
        if (!is_continuation(p[1])) invalid_utf8(p, a);
        *count = 2;
        return (lead - 0xC0) << 6 | (p[1] - 0x80);
    }
    if (lead < 0xF0) {
        if (a < 3) return -1;
        if (!is_continuation(p[1]) || !is_continuation(p[2])) invalid_utf8(p, a);
        int32_t cp = (lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
        // Beyond bad structure, U+DC00 to U+DCFF and U+FFFE are refused. well_formed_utf8 repeats
        // these tests and must change along with them.
        if ((cp >= 0xDC00 && cp <= 0xDCFF) || cp == 0xFFFE) invalid_utf8(p, a);
        *count = 3;
        return cp;
    }
    if (a < 4) return -1;
    if (!is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) invalid_utf8(p, a);
    int32_t cp = (lead & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    if (cp > 0x10FFFF) invalid_utf8(p, a);
    *count = 4;
    return cp;
}

// Accepts what decode_utf8_char accepts, but answers false instead of raising, and a truncated
// tail also counts as false. It makes no values, so it can run before the stack exists.
bool well_formed_utf8(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n;) {
        const uint8_t lead = p[i];
        if (lead < 0x80) {
            i++;
            continue;
        }
        const uint32_t length = lead < 0xC0 || lead >= 0xF8 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Comparing the remaining count, rather than i + length with n, avoids overflow near the
        // 32-bit limit.
        if (length == 0 || n - i < length) return false;
        for (uint32_t k = 1; k < length; k++)
            if (!is_continuation(p[i + k])) return false;
        if (length == 3) {
            const uint32_t cp = (lead & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
            if ((cp >= 0xDC00 && cp <= 0xDCFF) || cp == 0xFFFE) return false;
        } else if (length == 4) {
            const uint32_t cp = (lead & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 |
                                (p[i + 3] & 0x3Fu);
            if (cp > 0x10FFFF) return false;
        }
        i += length;
    }
    return true;
}

void check_utf8(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n;) {
        uint32_t count = n - i;
        if (decode_utf8_char(p + i, &count) < 0) invalid_utf8(p + i, n - i);
        i += count;
    }
}

// The choice covers the whole text: one malformed sequence makes every byte a Latin-1 character,
// including those that formed valid sequences. "caf" followed by E9 fails, as E9 needs two more
// bytes, and the E9 becomes C3 A9.
std::string utf8_or_latin1(const char* p, size_t n) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(p);
    if (n <= 0xFFFFFFFFu && well_formed_utf8(bytes, uint32_t(n))) return std::string(p, n);
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        if (bytes[i] < 0x80) {
            out += char(bytes[i]);
        } else {
            out += char(0xC0 | bytes[i] >> 6);
            out += char(0x80 | (bytes[i] & 0x3F));
        }
    }
    return out;
}

// A malformed or truncated sequence counts as one character, including the byte that broke it: C3
// 41 42 counts as two.
uint32_t count_chars(const uint8_t* start, const uint8_t* end) {
    uint32_t n = 0;
    int32_t cp;
    while (start < end) {
        start = fast_decode_utf8_char(start, end, &cp);
        n++;
    }
    return n;
}

// Stops at end if fewer than n characters remain. It steps exactly as count_chars does, so the two
// agree on malformed input.
const uint8_t* skip_chars(const uint8_t* start, const uint8_t* end, uint32_t n) {
    int32_t cp;
    while (n > 0 && start < end) {
        start = fast_decode_utf8_char(start, end, &cp);
        n--;
    }
    return start;
}

// The longest prefix is tested first because F0 also satisfies the shorter masks. ASCII and
// continuation bytes both give 0, so callers must tell them apart themselves.
int utf8_seq_length(uint8_t lead) {
    if ((lead & 0xF0) == 0xF0) return 4;
    if ((lead & 0xE0) == 0xE0) return 3;
    if ((lead & 0xC0) == 0xC0) return 2;
    return 0;
}

int utf8_char_length(uint32_t cp) {
    if (cp <= 0x7F) return 1;
    if (cp <= 0x7FF) return 2;
    if (cp <= 0xFFFF) return 3;
    if (cp <= 0x10FFFF) return 4;
    invalid_char(cp);
}

// Counts neither the CRs that crlf adds nor a closing NUL; a buffer for to_utf8_into needs extra
// room for those.
uint32_t utf8_measure(Text s) {
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < s.length; i++) bytes += utf8_char_length(read_char(s.data, i, s.unit));
    return bytes;
}

// Writes up to four bytes at dst: U+20AC becomes E2 82 AC. Surrogate values aren't refused and
// take three bytes; values above U+10FFFF raise.
int encode_utf8_char(uint32_t cp, uint8_t* dst) {
    if (cp <= 0x7F) {
        dst[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp <= 0x7FF) {
        dst[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
        dst[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        dst[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
        dst[1] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
        dst[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp <= 0x10FFFF) {
        dst[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
        dst[1] = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F));
        dst[2] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
        dst[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 4;
    }
    invalid_char(cp);
}

// Encodes into a local buffer first so that dst receives no more than room bytes. The sequence may
// be cut: U+20AC with room for 2 writes E2 82.
int encode_utf8_char_bounded(uint32_t cp, uint8_t* dst, uint32_t room) {
    uint8_t seq[4];
    uint32_t n = static_cast<uint32_t>(encode_utf8_char(cp, seq));
    if (n > room) n = room;
    std::memcpy(dst, seq, n);
    return static_cast<int>(n);
}

// Returns 0 above U+10FFFF instead of raising. For U+1F600 the offset is 0xF600, whose top bits
// 0x3D give D83D and low ten bits 0x200 give DE00.
int encode_utf16_char(uint32_t cp, char16_t* dst) {
    if (cp < 0x10000) {
        dst[0] = static_cast<char16_t>(cp);
        return 1;
    }
    if (cp < 0x110000) {
        dst[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        dst[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        return 2;
    }
    return 0;
}

// With crlf a CR goes before each LF regardless of what precedes it, so text that already holds CR
// LF ends up with CR CR LF.
std::string to_utf8(Text s, bool crlf) {
    std::string out;
    out.reserve(s.length);
    uint8_t seq[4];
    for (uint32_t i = 0; i < s.length; i++) {
        uint32_t cp = read_char(s.data, i, s.unit);
        if (crlf && cp == '\n') out.push_back('\r');
        int n = encode_utf8_char(cp, seq);
        out.append(reinterpret_cast<const char*>(seq), static_cast<size_t>(n));
    }
    return out;
}

// The returned length leaves out the NUL.
uint32_t to_utf8_into(Text s, uint8_t* dst, bool nul, bool crlf) {
    uint8_t* p = dst;
    for (uint32_t i = 0; i < s.length; i++) {
        uint32_t cp = read_char(s.data, i, s.unit);
        if (crlf && cp == '\n') *p++ = '\r';
        p += encode_utf8_char(cp, p);
    }
    if (nul) *p = 0;
    return static_cast<uint32_t>(p - dst);
}

// With nul set, dst must hold room + 1 bytes, as the NUL may land just past a full room. The last
// character may be cut mid-sequence.
uint32_t to_utf8_bounded(Text s, uint8_t* dst, uint32_t room, bool nul) {
    uint32_t written = 0;
    for (uint32_t i = 0; i < s.length && written < room; i++)
        written += encode_utf8_char_bounded(read_char(s.data, i, s.unit), dst + written, room - written);
    if (nul) dst[written] = 0;
    return written;
}

// One unencodable character discards the whole result.
std::optional<std::u16string> to_utf16(Text s, bool crlf) {
    std::u16string out;
    out.reserve(s.length);
    char16_t units[2];
    for (uint32_t i = 0; i < s.length; i++) {
        uint32_t cp = read_char(s.data, i, s.unit);
        if (crlf && cp == '\n') out.push_back(u'\r');
        int n = encode_utf16_char(cp, units);
        if (n == 0) return std::nullopt;
        out.append(units, static_cast<size_t>(n));
    }
    return out;
}

Utf8Scan scan_utf8(const uint8_t* src, uint32_t n, uint32_t unit, bool crlf) {
    return walk_utf8<false>(src, n, nullptr, unit, crlf);
}

uint32_t load_utf8(const uint8_t* src, uint32_t n, void* dst, uint32_t unit, bool crlf) {
    return walk_utf8<true>(src, n, dst, unit, crlf).chars;
}

uint32_t utf16_unit(const void* src, uint32_t count) {
    uint32_t unit = 1;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t u = read_u16le(src, i);
        // Any surrogate settles on four bytes at once; whether it is properly paired is left to
        // load_utf16.
        if (u >= 0xD800 && u <= 0xDFFF) return 4;
        if (u > 0xFF) unit = 2;
    }
    return unit;
}

// Expects a unit obtained from utf16_unit, or a wider one, and room for up to count characters.
// With cr set every CR is dropped, even one without an LF, unlike the UTF-8 loader.
uint32_t load_utf16(const void* src, uint32_t count, void* dst, uint32_t unit, bool cr) {
    uint32_t chars = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t cp = read_u16le(src, i);
        if (cr && cp == '\r') continue;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate in the last position gets 0 as its partner, which fails the range
            // test without reading past the input.
            uint32_t low = i + 1 < count ? read_u16le(src, i + 1) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                broken_surrogate_pair(static_cast<const uint8_t*>(src) + 2 * size_t{i}, count - i);
            // D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 = U+1F600.
            cp = (((cp & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
            i++;
        }
        write_char(dst, chars++, unit, cp);
    }
    return chars;
}

// Leaves space for one extra unit after the characters: 6 bytes going from unit 2 to 4 need 3 * 4
// + 4 = 16.
uint32_t widened_size(uint32_t bytes, uint32_t from, uint32_t to) {
    return bytes / from * to + to;
}

uint32_t widen_latin1_to_ucs2(uint8_t* data, uint32_t bytes) {
    // Runs backwards because the wider characters overlap the unread ones: going forwards, writing
    // character 0 would overwrite byte 1 before it was read. The buffer must already have the
    // larger size.
    for (uint32_t i = bytes; i-- > 0;) write_char(data, i, 2, data[i]);
    return bytes * 2;
}

uint32_t widen_latin1_to_ucs4(uint8_t* data, uint32_t bytes) {
    for (uint32_t i = bytes; i-- > 0;) write_char(data, i, 4, data[i]);
    return bytes * 4;
}

// bytes counts the old data, so half as many characters are moved and the new size is twice as
// large.
uint32_t widen_ucs2_to_ucs4(uint8_t* data, uint32_t bytes) {
    for (uint32_t i = bytes / 2; i-- > 0;) write_char(data, i, 4, read_char(data, i, 2));
    return bytes * 2;
}

}  // namespace zem::unicode
