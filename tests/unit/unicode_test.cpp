/*
 * Checks the conversions between UTF-8, UTF-16 and strings stored as 1, 2 or 4 bytes per
 * character. There are two decoders with different rules: the validating one raises an error on
 * bad input, while the fast one answers -1 and goes on. Loading runs in two steps, a scan that
 * finds the character count and unit width, then a load into storage of that size. The helpers
 * convert between code points and such storage, and raised turns an error thrown by the code into
 * a value that can be compared.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/entry.hpp"
#include "runtime/fire.hpp"
#include "runtime/throw.hpp"
#include "runtime/unicode.hpp"

namespace zem::runtime {
// Declared by hand so that raised can tell which error was thrown; the thrown code alone gives
// just its kind.
extern ErrorId fired;
}

using namespace zem;
using Bytes = std::vector<uint8_t>;
using Chars = std::vector<uint32_t>;

namespace {

// The error a body raised, or nothing.
template <class F>
std::optional<ErrorId> raised(F&& body) {
    uint32_t code = catch_region(THROW_ERROR, body);
    // Cleared whether or not an error came, so that one expected error is not still pending in the
    // next check.
    runtime::thrown = 0;
    // The last error's number is not cleared between calls, so it means something only when a code
    // was caught.
    if (code == 0) return std::nullopt;
    return runtime::fired;
}

// Characters of any unit, read back as code points.
Chars chars_of(const std::vector<uint8_t>& mem, uint32_t n, uint32_t unit) {
    Chars out;
    for (uint32_t i = 0; i < n; i++) {
        // Just the low unit bytes are copied over, so the rest must be zero. This relies on
        // little-endian order: AC 20 read with unit 2 becomes 0x20AC.
        uint32_t v = 0;
        std::memcpy(&v, mem.data() + i * unit, unit);
        out.push_back(v);
    }
    return out;
}

// Code points stored in the given unit, as string storage holds them.
std::vector<uint8_t> storage(const Chars& cs, uint32_t unit) {
    // Keeps the low bytes of each code point, so the unit must be wide enough: 0x20AC stored with
    // unit 1 would become 0xAC.
    std::vector<uint8_t> mem(cs.size() * unit);
    for (size_t i = 0; i < cs.size(); i++) std::memcpy(mem.data() + i * unit, &cs[i], unit);
    return mem;
}

struct Loaded {
    Chars chars;
    uint32_t unit;
    // The number of bytes at the end that begin a character but do not finish it; they are not
    // loaded.
    uint32_t rest;
};

// The unit passed in is the least width allowed, and the scan may widen it. The load must then
// write exactly the number of characters scanned, because the storage has no room for more.
Loaded load8(const Bytes& in, bool crlf, uint32_t unit = 1) {
    unicode::Utf8Scan scan = unicode::scan_utf8(in.data(), uint32_t(in.size()), unit, crlf);
    std::vector<uint8_t> mem(size_t{scan.chars} * scan.unit);
    uint32_t n = unicode::load_utf8(in.data(), uint32_t(in.size()), mem.data(), scan.unit, crlf);
    EXPECT_EQ(n, scan.chars);
    return {chars_of(mem, n, scan.unit), scan.unit, scan.rest};
}

Loaded load16(const std::vector<uint16_t>& units, bool cr) {
    // One byte off any alignment, as the bytes of a binary may be.
    std::vector<uint8_t> raw(units.size() * 2 + 1);
    for (size_t i = 0; i < units.size(); i++) {
        // Low byte first, as UTF-16LE has it.
        raw[1 + 2 * i] = uint8_t(units[i]);
        raw[2 + 2 * i] = uint8_t(units[i] >> 8);
    }
    uint32_t unit = unicode::utf16_unit(raw.data() + 1, uint32_t(units.size()));
    // One place per 16-bit unit is always enough, since a surrogate pair turns two units into one
    // character.
    std::vector<uint8_t> mem(units.size() * unit);
    uint32_t n = unicode::load_utf16(raw.data() + 1, uint32_t(units.size()), mem.data(), unit, cr);
    return {chars_of(mem, n, unit), unit, 0};
}

}  // namespace

TEST(Unicode, ValidatingDecoder) {
    struct Case {
        Bytes in;
        int32_t cp;      // -1: input ends inside the sequence
        uint32_t used;   // 0: raises invalid-utf8
    } cases[] = {
        {{0x41}, 0x41, 1},
        {{0xC3, 0xA9}, 0xE9, 2},
        {{0xC0, 0xAF}, 0x2F, 2},  // overlong forms pass
        {{0xE2, 0x82, 0xAC}, 0x20AC, 3},
        {{0xED, 0xA0, 0x80}, 0xD800, 3},
        {{0xEF, 0xBF, 0xBF}, 0xFFFF, 3},
        {{0xF0, 0x9F, 0x98, 0x80}, 0x1F600, 4},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 0x10FFFF, 4},
        {{0xE2, 0x82}, -1, 2},
        {{0xF0, 0x9F, 0x98}, -1, 3},
        {{0xED, 0xB2, 0x80}, 0, 0},  // U+DC80
        {{0xEF, 0xBF, 0xBE}, 0, 0},  // U+FFFE
        {{0xF4, 0x90, 0x80, 0x80}, 0, 0},
        {{0x80}, 0, 0},
        {{0xF8, 0x80, 0x80, 0x80}, 0, 0},
        {{0xC3, 0x41}, 0, 0},
        {{0xE2, 0x41, 0xAC}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        // Goes in as the number of bytes available and comes back as the number used. When the
        // input ends inside a sequence, the answer is -1 and all the bytes count as used, 3 for F0
        // 9F 98.
        uint32_t used = uint32_t(c.in.size());
        int32_t cp = 0;
        auto err = raised([&] { cp = unicode::decode_utf8_char(c.in.data(), &used); });
        if (c.used == 0) {
            EXPECT_EQ(err, ErrorId::access_invalid_utf8);
        } else {
            EXPECT_FALSE(err);
            EXPECT_EQ(cp, c.cp);
            EXPECT_EQ(used, c.used);
        }
        // The check without raising accepts exactly what decodes whole.
        EXPECT_EQ(unicode::well_formed_utf8(c.in.data(), uint32_t(c.in.size())), c.used != 0 && c.cp != -1);
    }
}

// The choice is made for the whole text. In C3 A9 FF the first two bytes would be a valid é, but
// the FF makes all three Latin-1, so they come out as C3 83, C2 A9 and C3 BF.
TEST(Unicode, Utf8OrLatin1) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},            // UTF-8 stays as it is
        {"caf\xE9", "caf\xC3\xA9"},                 // a lone byte at the end
        {"\xE9t\xE9 ok", "\xC3\xA9t\xC3\xA9 ok"},  // inside the text
        {"\xC3\xA9\xFF", "\xC3\x83\xC2\xA9\xC3\xBF"},  // one bad byte: every byte is Latin-1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(unicode::utf8_or_latin1(c.in.data(), c.in.size()), c.out);
    }
}

TEST(Unicode, EveryCodePointRoundTrips) {
    // The fast decoder is strict: surrogates and overlong forms are rejected.
    uint8_t buf[4];
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) {
        int n = unicode::encode_utf8_char(cp, buf);
        ASSERT_EQ(n, unicode::utf8_char_length(cp));
        // An ASCII byte answers 0 and not 1, because it starts no sequence.
        ASSERT_EQ(unicode::utf8_seq_length(buf[0]), n == 1 ? 0 : n);
        int32_t fast = 0;
        const uint8_t* after = unicode::fast_decode_utf8_char(buf, buf + n, &fast);
        // The encoder writes surrogates as three bytes, for example ED A0 80 for 0xD800, and it is
        // the strict decoder that refuses them. It stops after ED A0, hence the 2 below.
        bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        ASSERT_EQ(fast, surrogate ? -1 : int32_t(cp)) << cp;
        ASSERT_EQ(after, buf + (surrogate ? 2 : n)) << cp;  // rejected at the second byte
        // The validating decoder takes surrogates, except U+DC00-U+DCFF, and refuses U+FFFE.
        uint32_t used = uint32_t(n);
        int32_t slow = 0;
        auto err = raised([&] { slow = unicode::decode_utf8_char(buf, &used); });
        if ((cp >= 0xDC00 && cp <= 0xDCFF) || cp == 0xFFFE) {
            ASSERT_EQ(err, ErrorId::access_invalid_utf8) << cp;
        } else {
            ASSERT_EQ(slow, int32_t(cp));
            ASSERT_EQ(used, uint32_t(n));
        }
    }
    // The first number past the Unicode range, so the limit is tested exactly.
    EXPECT_EQ(raised([&] { unicode::encode_utf8_char(0x110000, buf); }), ErrorId::script_invalid_char);
    EXPECT_EQ(raised([] { unicode::utf8_char_length(0xFFFFFFFF); }), ErrorId::script_invalid_char);
}

TEST(Unicode, FastDecoderStopsAtEnd) {
    struct Case {
        Bytes in;
        Chars cps;  // one entry per decoded character
    } cases[] = {
        {{0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, {0x61, 0xE9, 0x20AC}},
        {{0xC0, 0xAF, 0x61}, {Chars::value_type(-1), Chars::value_type(-1), 0x61}},  // overlong
        {{0xC3, 0x41, 0x62}, {Chars::value_type(-1), 0x62}},  // the rejecting byte is skipped too
        {{0x61, 0xE2, 0x82}, {0x61, Chars::value_type(-1)}},  // input ends inside a sequence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        // Exactly sized on the heap: a read past the end is a sanitizer failure.
        std::unique_ptr<uint8_t[]> mem(new uint8_t[c.in.size()]);
        std::memcpy(mem.get(), c.in.data(), c.in.size());
        const uint8_t* p = mem.get();
        const uint8_t* end = p + c.in.size();
        Chars got;
        // Each call must move forward even on bad bytes, or this loop would not end.
        while (p < end) {
            int32_t cp;
            p = unicode::fast_decode_utf8_char(p, end, &cp);
            got.push_back(uint32_t(cp));
        }
        EXPECT_EQ(got, c.cps);
        // A rejected piece counts as one character, so the count matches what the loop decoded: C0
        // AF 61 is three.
        EXPECT_EQ(unicode::count_chars(mem.get(), end), c.cps.size());
        // Asking for more characters than there are stops at the end and does not run past it.
        EXPECT_EQ(unicode::skip_chars(mem.get(), end, 99), end);
    }
    Bytes text{0x61, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0x62};
    // Two characters are 61 and C3 A9, so 3 bytes; the third adds the 4 bytes of the emoji and
    // makes 7.
    EXPECT_EQ(unicode::skip_chars(text.data(), text.data() + text.size(), 2), text.data() + 3);
    EXPECT_EQ(unicode::skip_chars(text.data(), text.data() + text.size(), 3), text.data() + 7);
}

// The length is read from the first byte alone. Continuation bytes give 0 like ASCII, and F8 and
// above give 4 although no valid sequence starts with them, so the answer does not prove that the
// input is valid.
TEST(Unicode, SeqLengthOfLeadBytes) {
    std::pair<uint8_t, int> cases[] = {{0x41, 0}, {0x80, 0}, {0xBF, 0}, {0xC3, 2},
                                       {0xE2, 3}, {0xF0, 4}, {0xF8, 4}, {0xFF, 4}};
    for (auto [lead, len] : cases) EXPECT_EQ(unicode::utf8_seq_length(lead), len) << int(lead);
}

TEST(Unicode, TextToUtf8AndUtf16) {
    Chars text{0x61, 0x0A, 0xE9, 0x20AC, 0x1F600};
    Bytes utf8{0x61, 0x0A, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80};
    auto mem = storage(text, 4);
    unicode::Text t{mem.data(), uint32_t(text.size()), 4};
    EXPECT_EQ(unicode::utf8_measure(t), utf8.size());
    EXPECT_EQ(unicode::to_utf8(t), std::string(utf8.begin(), utf8.end()));

    Bytes with_cr = utf8;
    with_cr.insert(with_cr.begin() + 1, 0x0D);
    EXPECT_EQ(unicode::to_utf8(t, true), std::string(with_cr.begin(), with_cr.end()));
    // One byte more than the text, for the closing zero. The 0xEE filling shows that the zero was
    // really written, and the returned length does not count it.
    Bytes into(with_cr.size() + 1, 0xEE);
    EXPECT_EQ(unicode::to_utf8_into(t, into.data(), true, true), with_cr.size());
    EXPECT_EQ(into.back(), 0);
    EXPECT_TRUE(std::equal(with_cr.begin(), with_cr.end(), into.begin()));

    EXPECT_EQ(unicode::to_utf16(t), std::u16string(u"a\n\u00E9\u20AC\U0001F600"));
    EXPECT_EQ(unicode::to_utf16(t, true), std::u16string(u"a\r\n\u00E9\u20AC\U0001F600"));
    // Narrow units encode the same characters.
    auto narrow = storage({0xE9, 0x41}, 1);
    EXPECT_EQ(unicode::to_utf8({narrow.data(), 2, 1}), "\xC3\xA9" "A");
    auto two = storage({0x20AC, 0xD800}, 2);
    // A lone surrogate passes through both encoders unchanged, here as ED A0 80.
    EXPECT_EQ(unicode::to_utf8({two.data(), 2, 2}), "\xE2\x82\xAC\xED\xA0\x80");
    EXPECT_EQ(unicode::to_utf16({two.data(), 2, 2}), std::u16string({0x20AC, 0xD800}));

    auto big = storage({0x41, 0x110000}, 4);
    // The two directions fail differently for a number above 0x10FFFF: UTF-16 returns an empty
    // result, while UTF-8 raises an error, even when just measuring.
    EXPECT_FALSE(unicode::to_utf16({big.data(), 2, 4}).has_value());
    EXPECT_EQ(raised([&] { unicode::to_utf8({big.data(), 2, 4}); }), ErrorId::script_invalid_char);
    EXPECT_EQ(raised([&] { unicode::utf8_measure({big.data(), 2, 4}); }), ErrorId::script_invalid_char);

    char16_t pair[2];
    // The first and last code points that need a pair: 0x10000 less 0x10000 is 0, which gives the
    // lowest halves, and 0x10FFFF gives the highest. One beyond that returns 0 units.
    EXPECT_EQ(unicode::encode_utf16_char(0x10000, pair), 2);
    EXPECT_EQ(pair[0], 0xD800);
    EXPECT_EQ(pair[1], 0xDC00);
    EXPECT_EQ(unicode::encode_utf16_char(0x10FFFF, pair), 2);
    EXPECT_EQ(pair[0], 0xDBFF);
    EXPECT_EQ(pair[1], 0xDFFF);
    EXPECT_EQ(unicode::encode_utf16_char(0x110000, pair), 0);
}

// The room counts bytes, not characters, so a cut may fall inside one: with 3 bytes, é takes two
// and just the E2 of the euro sign fits.
TEST(Unicode, BoundedWriteCutsTheLastCharacter) {
    auto mem = storage({0xE9, 0x20AC, 0x41}, 2);
    unicode::Text t{mem.data(), 3, 2};
    struct Case {
        uint32_t room;
        Bytes out;
    } cases[] = {
        {0, {}},
        {1, {0xC3}},
        {3, {0xC3, 0xA9, 0xE2}},
        {5, {0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
        {9, {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x41}},
    };
    for (const Case& c : cases) {
        Bytes dst(12, 0xEE);
        uint32_t n = unicode::to_utf8_bounded(t, dst.data(), c.room, true);
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + n), c.out) << c.room;
        // The closing zero is not counted in the room, so the buffer must hold one byte more than
        // the room given. The untouched 0xEE behind it shows that nothing else was written.
        EXPECT_EQ(dst[n], 0) << c.room;
        EXPECT_EQ(dst[n + 1], 0xEE) << c.room;
    }
}

TEST(Unicode, LoadUtf8) {
    struct Case {
        Bytes in;
        bool crlf;
        Chars chars;
        uint32_t unit;
        uint32_t rest;
    } cases[] = {
        {{0x61, 0xC3, 0xA9}, false, {0x61, 0xE9}, 1, 0},
        {{0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, false, {0x61, 0xE9, 0x20AC}, 2, 0},
        {{0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, false,
         {0x61, 0xE9, 0x20AC, 0x1F600}, 4, 0},
        {{0x61, 0xF0, 0x9F, 0x98, 0x80}, false, {0x61, 0x1F600}, 4, 0},
        {{0x61, 0x62, 0xE2, 0x82}, false, {0x61, 0x62}, 1, 2},
        {{0x61, 0x0D, 0x0A, 0x62, 0x0D, 0x63, 0x0D}, true, {0x61, 0x0A, 0x62, 0x0A, 0x63, 0x0A}, 1, 0},
        {{0x61, 0x0D, 0x0A, 0x62, 0x0D}, false, {0x61, 0x0D, 0x0A, 0x62, 0x0D}, 1, 0},
        {{0xEF, 0xBB, 0xBF}, false, {}, 1, 0},
        {{0xEF, 0xBB, 0xBF, 0x78}, false, {0x78}, 1, 0},
        {{0xEF, 0xBB}, false, {}, 1, 2},
        {{}, false, {}, 1, 0},
        {{0xED, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}, false, {0xD800, 0xFFFF}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        Loaded got = load8(c.in, c.crlf);
        EXPECT_EQ(got.chars, c.chars);
        EXPECT_EQ(got.unit, c.unit);
        EXPECT_EQ(got.rest, c.rest);
    }
    // A target's unit is kept even when the text would fit a narrower one.
    Loaded kept = load8({0x61, 0x62}, false, 2);
    EXPECT_EQ(kept.unit, 2u);
    EXPECT_EQ(kept.chars, Chars({0x61, 0x62}));

    for (Bytes bad : {Bytes{0x61, 0xED, 0xB2, 0x80}, Bytes{0xEF, 0xBF, 0xBE}})
        EXPECT_EQ(raised([&] { load8(bad, false); }), ErrorId::access_invalid_utf8)
            << testing::PrintToString(bad);
}

TEST(Unicode, LoadUtf16) {
    struct Case {
        std::vector<uint16_t> in;
        bool cr;
        Chars chars;
        uint32_t unit;
    } cases[] = {
        {{0x41, 0xE9}, false, {0x41, 0xE9}, 1},
        {{0x41, 0x20AC}, false, {0x41, 0x20AC}, 2},
        {{0x41, 0xD83D, 0xDE00, 0x20AC}, false, {0x41, 0x1F600, 0x20AC}, 4},
        {{0xDC00, 0x41}, false, {0xDC00, 0x41}, 4},  // a lone low surrogate is kept
        {{0x61, 0x0D, 0x0A, 0x0D}, true, {0x61, 0x0A}, 1},
        {{0x61, 0x0D, 0x0A}, false, {0x61, 0x0D, 0x0A}, 1},
        {{}, false, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        Loaded got = load16(c.in, c.cr);
        EXPECT_EQ(got.chars, c.chars);
        EXPECT_EQ(got.unit, c.unit);
    }
    // A high surrogate needs a low one behind it, so both another character and the end of the
    // input are errors.
    for (auto bad : {std::vector<uint16_t>{0xD83D, 0x41}, std::vector<uint16_t>{0x41, 0xD83D}})
        EXPECT_EQ(raised([&] { load16(bad, false); }), ErrorId::access_invalid_utf8);
}

// The exit check matches the child's stderr, so standard output is pointed there before the
// message is printed. The booting flag is set in the child process and does not reach the other
// tests.
TEST(UnicodeDeathTest, BrokenUtf16WhileBootingEndsTheProcess) {
    // With no try frame to take the error, the input error ends the process with status 0.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            runtime::booting = 1;
            load16({0xD83D, 0x41}, false);
        },
        testing::ExitedWithCode(0), "^\\*\\*\\* Input Error: invalid UTF-16LE codepoint$");
}

TEST(Unicode, WideningKeepsEveryCharacter) {
    Chars text{0x41, 0xE9, 0x00, 0xFF, 0x7A};
    struct Case {
        uint32_t from, to;
        uint32_t (*widen)(uint8_t*, uint32_t);
    } cases[] = {
        {1, 2, unicode::widen_latin1_to_ucs2},
        {1, 4, unicode::widen_latin1_to_ucs4},
        {2, 4, unicode::widen_ucs2_to_ucs4},
    };
    for (const Case& c : cases) {
        uint32_t bytes = uint32_t(text.size()) * c.from;
        uint32_t room = unicode::widened_size(bytes, c.from, c.to);
        // Room for one character more than the text, in the new width: from 1 to 4 bytes, 5
        // characters need 6 * 4 = 24.
        EXPECT_EQ(room, (text.size() + 1) * c.to);
        std::vector<uint8_t> mem(room, 0xEE);
        auto narrow = storage(text, c.from);
        // The narrow text lies at the start of the buffer that receives the wide one, so widening
        // must not overwrite characters it has yet to read. The byte values 0x00 and 0xFF in the
        // text show that a zero does not end it and that no sign is extended.
        std::copy(narrow.begin(), narrow.end(), mem.begin());
        EXPECT_EQ(c.widen(mem.data(), bytes), text.size() * c.to);
        EXPECT_EQ(chars_of(mem, uint32_t(text.size()), c.to), text) << c.from << "->" << c.to;
    }
    // The same check for 2-byte units, where 0xFFFF must stay 0x0000FFFF.
    auto two = storage({0x20AC, 0xFFFF}, 2);
    std::vector<uint8_t> mem(unicode::widened_size(4, 2, 4));
    std::copy(two.begin(), two.end(), mem.begin());
    unicode::widen_ucs2_to_ucs4(mem.data(), 4);
    EXPECT_EQ(chars_of(mem, 2, 4), Chars({0x20AC, 0xFFFF}));
}
