/*
 * Checks the binary datatype by direct calls: the base 64, 58, 16 and 2 codecs, conversion,
 * in-place edits, bitwise actions, molding, comparison and the error for bad UTF-8. Operands are
 * cells pushed on the data stack; the function under test runs on them, and the bytes are read
 * back into a vector for the check. A cell holds its position in w1 and its buffer in w2, so two
 * cells with the same w2 see each other's edits. Calls expected to raise run inside error_of,
 * which answers the error id, or nothing when no error came.
 */
#include "datatypes/binary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "block_fixture.hpp"
#include "runtime/unicode.hpp"

using namespace zem;
using namespace zem::test;

namespace {

using Bytes = std::vector<uint8_t>;

class Binaries : public Blocks {
protected:
    void SetUp() override {
        // The base fixture goes first, so the integer, char, float, block and string types are set
        // up before the binary type joins them.
        Blocks::SetUp();
        binary::init();
    }

    // The new cell lands on top of the data stack, which lets a test line up operands by calling
    // this twice.
    static Cell* bin(const Bytes& b) { return binary::load(b.data(), uint32_t(b.size())); }
    // Reads from the cell's position to the tail, so a test that moved w1 sets it back to 0 before
    // checking the whole series. The bytes are copied out, and the vector stays good when a later
    // allocation moves the buffer.
    static Bytes bytes(const Cell* b) {
        const uint8_t* p = binary::zs_head(b);
        return Bytes(p, p + binary::zs_length(b));
    }
    static Cell* text(const std::string& utf8) {
        return string::from_text(utf8.data(), uint32_t(utf8.size()), string::ENCODING_UTF8);
    }
    // The cell is built in a local and pushed as a copy; callers keep the stack address that push
    // answers.
    static Cell* flt(double d) {
        Cell c{TYPE_FLOAT, 0, 0, 0};
        float_::set_double(&c, d);
        return stack::push(&c);
    }
    // The code point goes into w2 unchecked, so tests can also build 0x110000, one past the last
    // Unicode code point.
    static Cell* chr(uint32_t cp) {
        const Cell c{TYPE_CHAR, 0, cp, 0};
        return stack::push(&c);
    }

    // The bytes a decoder gave for ASCII text, or nothing when it refused the text.
    using Decoder = Off (*)(const uint8_t*, uint32_t, uint32_t);
    static std::optional<Bytes> decode(Decoder d, const std::string& s) {
        // The last argument is the width of one character in bytes. A node of 0 means the text was
        // refused; empty text still gives a node, so "no bytes" and "refused" stay apart in the
        // optional.
        const Off node = d(reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()), 1);
        if (!node) return std::nullopt;
        const Cell made{TYPE_BINARY, 0, node, 0};
        return bytes(stack::push(&made));
    }
    using Encoder = uint8_t* (*)(uint8_t*, const uint8_t*, uint32_t);
    static std::string encode(Encoder e, const Bytes& b) {
        // Base 2 needs the most room, eight characters a byte, and the other encodings fit in the
        // same space with the 8 spare. An encoder answers the end of what it wrote, and the string
        // is cut there: two bytes in base 16 leave 4 of the 24 characters.
        std::string out(b.size() * 8 + 8, '\0');
        auto* start = reinterpret_cast<uint8_t*>(out.data());
        out.resize(size_t(e(start, b.data(), uint32_t(b.size())) - start));
        return out;
    }

    // Calls binary::mold itself rather than going through the action table as Blocks::mold does,
    // so the indent can be given. A null limit cell with INT32_MAX as the budget means the whole
    // value is written.
    static std::string molded(Cell* value, bool flat = false, int32_t indent = 0) {
        Cell* buffer = new_buffer();
        binary::mold(value, buffer, false, false, flat, nullptr, INT32_MAX, indent);
        return text_of(buffer);
    }
};

TEST_F(Binaries, Base64PadsAndDecodesAcrossSeparatorsAndComments) {
    // FB FF BF splits into the six-bit groups 62, 63, 62, 63, which covers both digits that are
    // neither letters nor numerals: "+/+/". The lone 00 after it becomes "AA" and two padding
    // signs.
    const struct {
        Bytes bytes;
        const char* text;
    } pairs[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"},
                 {{0xFB, 0xFF, 0xBF, 0x00}, "+/+/AA=="}};
    for (const auto& p : pairs) {
        EXPECT_EQ(encode(binary::encode_64, p.bytes), p.text);
        EXPECT_EQ(decode(binary::decode_64, p.text), p.bytes) << p.text;
    }
    // Blanks, line feeds, tabs and comments running from a semicolon to the line end may stand
    // between digits, but a vertical tab may not. Padding ends the reading, so the "!!" after
    // "Zg==" is harmless while the "!" after "Zm9v" is refused. "Z===" fails because one digit
    // carries six bits, less than a byte.
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"Zm9v\nYmFy", Bytes{'f', 'o', 'o', 'b', 'a', 'r'}},
        {" Zm 9v ; a comment = !\n\tYg==", Bytes{'f', 'o', 'o', 'b'}},
        {"Zm9v ; the input ends in a comment", Bytes{'f', 'o', 'o'}},
        {"Zg==trailing !! text", Bytes{'f'}},
        {"Zm9vYg", Bytes{'f', 'o', 'o'}},  // digits left without padding are dropped
        {"Z===", std::nullopt},
        {"Zm9v!", std::nullopt},
        {"Zm\v9v", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(binary::decode_64, c.text), c.bytes) << c.text;
}

TEST_F(Binaries, Base58KeepsLeadingZerosAndRoundTrips) {
    // Each leading zero byte becomes one "1", the digit of value 0, since the number itself cannot
    // show how many zeros came before it.
    EXPECT_EQ(encode(binary::encode_58, {0}), "1");
    EXPECT_EQ(encode(binary::encode_58, {0, 1}), "12");
    EXPECT_EQ(encode(binary::encode_58, {}), "");
    EXPECT_EQ(encode(binary::encode_58, {0x01, 0x00}), "5R");  // 256 = 4 x 58 + 24
    const Bytes samples[] = {{0, 0, 0xFF}, {0x61, 0x62, 0x63}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0}};
    for (const Bytes& b : samples) {
        const std::string t = encode(binary::encode_58, b);
        EXPECT_EQ(decode(binary::decode_58, t), b) << t;
        // The separators fall after the first digit. For the bytes 0, 0 the text is "11", so the
        // count of leading zeros has to carry on across the line feed and the apostrophe. Each
        // sample encodes to at least two digits, so both substr calls have something to take.
        EXPECT_EQ(decode(binary::decode_58, " " + t.substr(0, 1) + "\n'" + t.substr(1) + " ; x"), b);
    }
    // Values at the edges of the four-byte and five-digit limbs the conversion works in.
    const struct {
        Bytes bytes;
        const char* text;
    } limbs[] = {
        {{0, 0, 0, 0, 1}, "11112"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "7YXq9G"},
        {{0x01, 0, 0, 0, 0}, "7YXq9H"},
        {{0x27, 0x1F, 0x35, 0xA0}, "211111"},  // 58^5
        {{0x27, 0x1F, 0x35, 0x9F}, "zzzzz"},
        {{0, 0, 0, 0x27, 0x1F, 0x35, 0xA0}, "111211111"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "4FzkJ37568tQv"},
        {{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "118DfbjXLth7APvt3qQPgtf"},
        {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2nRsUetjWAaYUizRkgBxGETimfUU"},
    };
    // "zzzzz" is five digits of 57, the largest value one five-digit limb holds, and adding one
    // carries into a sixth digit: "211111". The zeros of that lower limb must still be written in
    // full, and they must not be mistaken for leading zero bytes, which the case with three such
    // bytes tells apart.
    for (const auto& c : limbs) {
        EXPECT_EQ(encode(binary::encode_58, c.bytes), c.text);
        EXPECT_EQ(decode(binary::decode_58, c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(decode(binary::decode_58, "12l"), std::nullopt);  // "l" is not a digit
    EXPECT_EQ(decode(binary::decode_58, "0"), std::nullopt);
    // A character above 127 ends the input.
    const char16_t wide[] = {u'1', u'2', 0xE9, u'!'};
    // The length counts characters, not bytes: 4 covers eight bytes at width 2. Only "12" is read,
    // which gives 0, 1.
    const Off node = binary::decode_58(reinterpret_cast<const uint8_t*>(wide), 4, 2);
    ASSERT_NE(node, 0u);
    const Cell made{TYPE_BINARY, 0, node, 0};
    EXPECT_EQ(bytes(stack::push(&made)), (Bytes{0, 1}));
}

TEST_F(Binaries, Base16AndBase2) {
    EXPECT_EQ(encode(binary::encode_16, {0x0A, 0xBC, 0xFF}), "0ABCFF");
    EXPECT_EQ(encode(binary::encode_2, {0x41, 0x80}), "0100000110000000");
    // The two decoders treat leftover digits differently: base 16 drops an odd last digit, while
    // base 2 refuses a text whose digits do not fill whole bytes. Hex digits may be in either
    // case, and both accept blanks and comments between digits.
    const struct {
        Decoder decoder;
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {binary::decode_16, "0abC ff\n", Bytes{0x0A, 0xBC, 0xFF}},
        {binary::decode_16, "0102f", Bytes{0x01, 0x02}},  // the odd final digit is dropped
        {binary::decode_16, "01 ; 02\n03", Bytes{0x01, 0x03}},
        {binary::decode_16, "", Bytes{}},
        {binary::decode_16, "0g", std::nullopt},
        {binary::decode_2, "0100 0001\t10000000", Bytes{0x41, 0x80}},
        {binary::decode_2, "0100000", std::nullopt},  // seven bits
        {binary::decode_2, "01000001 ; 1\n", Bytes{0x41}},
        {binary::decode_2, "0100002", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.decoder, c.text), c.bytes) << c.text;
    // Characters of any unit are read.
    const char32_t wide[] = {U'4', U'1', U' ', U'f', U'F'};
    const Off node = binary::decode_16(reinterpret_cast<const uint8_t*>(wide), 5, 4);
    ASSERT_NE(node, 0u);
    const Cell made{TYPE_BINARY, 0, node, 0};
    EXPECT_EQ(bytes(stack::push(&made)), (Bytes{0x41, 0xFF}));
}

// An integer gives four bytes and a float eight, highest byte first; text and characters give
// their UTF-8 bytes, and an issue is read as hex digits. Inside a block the rules of append hold
// instead: an integer there must fit one byte, so 300 is refused, and nested blocks are flattened.
TEST_F(Binaries, ToBinaryByValueType) {
    const struct {
        // A function rather than a cell, so that each operand is pushed when its case runs and not
        // while the table is being built.
        std::function<Cell*()> spec;
        std::optional<Bytes> bytes;
        ErrorId error = ErrorId::internal_not_done;
    } cases[] = {
        {[] { return push_int(1); }, Bytes{0, 0, 0, 1}},
        {[] { return push_int(-2); }, Bytes{0xFF, 0xFF, 0xFF, 0xFE}},
        {[] { return flt(1.0); }, Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {[] { return text("a\xC3\xA9"); }, Bytes{0x61, 0xC3, 0xA9}},
        {[] { return chr(0xE9); }, Bytes{0xC3, 0xA9}},
        {[] { return chr(0x110000); }, std::nullopt, ErrorId::math_overflow},
        {[] { return global("0aFF", TYPE_ISSUE); }, Bytes{0x0A, 0xFF}},
        {[] { return global("xy", TYPE_ISSUE); }, std::nullopt, ErrorId::script_invalid_data},
        {[] { return bin({1, 2}); }, Bytes{1, 2}},
        {[] {
             // The loader's notation has no strings or characters, so they are appended to the
             // loaded block by hand. Insert copies the cells into the block, after which the top
             // is moved back to leave the block as the one value pushed.
             Cell* b = load("[1 -1 [2]]");
             Cell* s = text("a");
             Cell* c = chr('b');
             block::insert(b, s, -1, true, 1, true);
             block::insert(b, c, -1, true, 1, true);
             stack::top = b + 1;
             return b;
         },
         Bytes{1, 0xFF, 2, 'a', 'b'}},
        {[] { return load("[1 300]"); }, std::nullopt, ErrorId::script_invalid_arg},
        {[] { return load("[1 #none]"); }, std::nullopt, ErrorId::script_bad_to_arg},
        {[] { return load("#none"); }, std::nullopt, ErrorId::script_bad_to_arg},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        Cell* spec = cases[i].spec();
        // The result lies above the value it is made from. The reserved slot is given an unset
        // value first, so it holds no leftover data when binary::to starts.
        Cell* result = stack::push_reserve();
        *result = Cell{TYPE_UNSET, 0, 0, 0};
        const auto error = error_of([&] { binary::to(result, spec, TYPE_BINARY); });
        if (!cases[i].bytes) {
            // An optional without a value is unequal to any error id, so a conversion that wrongly
            // succeeds fails here.
            EXPECT_EQ(error, cases[i].error) << "case " << i;
            continue;
        }
        ASSERT_FALSE(error) << "case " << i << " raised " << int(*error);
        ASSERT_EQ(type_of(*result), TYPE_BINARY);
        EXPECT_EQ(bytes(result), *cases[i].bytes) << "case " << i;
    }
    // A binary converts to a copy.
    Cell* original = bin({7});
    Cell* copy = stack::push_reserve();
    binary::to(copy, original, TYPE_BINARY);
    // Complement works in place. The original keeps its 7 only if the copy has a buffer of its
    // own.
    binary::complement(copy);
    EXPECT_EQ(bytes(original), Bytes{7});
}

// Integers go in as one byte: -1 and 255 both give FF, while -129 and 256 raise. A part of -1
// stands for no limit, and dup repeats the value's bytes. Character 0x110000 raises
// script_invalid_char here but math_overflow in the conversion test, so the two ids are not
// interchangeable.
TEST_F(Binaries, AppendAndInsertTakeTheBytesOfEachValue) {
    const struct {
        std::function<Cell*()> value;
        int32_t part, dup;
        bool only;
        std::optional<Bytes> bytes;  // appended after 01 02; nothing when the append raises
        ErrorId error = ErrorId::internal_not_done;
    } cases[] = {
        {[] { return push_int(-1); }, -1, 1, false, Bytes{0xFF}},
        {[] { return push_int(255); }, -1, 1, false, Bytes{0xFF}},
        {[] { return push_int(256); }, -1, 1, false, std::nullopt, ErrorId::script_invalid_arg},
        {[] { return push_int(-129); }, -1, 1, false, std::nullopt, ErrorId::script_invalid_arg},
        {[] { return text("\xC3\xA9"); }, -1, 1, false, Bytes{0xC3, 0xA9}},
        {[] { return chr(0xE9); }, -1, 1, false, Bytes{0xC3, 0xA9}},
        {[] { return chr(0x110000); }, -1, 1, false, std::nullopt, ErrorId::script_invalid_char},
        {[] { return text("abc"); }, 2, 1, false, Bytes{'a', 'b'}},
        {[] { return bin({9, 8, 7}); }, 1, 1, false, Bytes{9}},
        {[] { return bin({0xAB, 0xCD}); }, -1, 3, false, Bytes{0xAB, 0xCD, 0xAB, 0xCD, 0xAB, 0xCD}},
        {[] { return load("[1 2 3]"); }, 2, 1, false, Bytes{1, 2}},
        {[] { return load("[10 20 30]"); }, 2, 1, true, Bytes{10, 20}},
        {[] { return load("[1 [2 [3]]]"); }, -1, 1, false, Bytes{1, 2, 3}},
        // A value refused halfway leaves the series as it was.
        {[] { return load("[1 2 999]"); }, -1, 1, false, std::nullopt, ErrorId::script_invalid_arg},
        {[] { return flt(1.5); }, -1, 1, false, std::nullopt, ErrorId::script_bad_to_arg},
        {[] { return text(""); }, -1, 1, false, Bytes{}},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        Cell* series = bin({1, 2});
        Cell* value = c.value();
        const auto error = error_of([&] { binary::append(series, value, c.part, c.only, c.dup, true); });
        // The expectation starts from the original 1, 2, so a case that raises also checks that
        // the series was left untouched.
        Bytes want{1, 2};
        if (c.bytes) {
            ASSERT_FALSE(error) << "case " << i << " raised " << int(*error);
            want.insert(want.end(), c.bytes->begin(), c.bytes->end());
        } else {
            EXPECT_EQ(error, c.error) << "case " << i;
        }
        EXPECT_EQ(bytes(series), want) << "case " << i;
        // Appending leaves the position alone, unlike the inserts below, which move it.
        EXPECT_EQ(series->w1, 0u);
    }

    // Insert: at the position, which then lies past the new bytes; the value may be the series.
    Cell* s = bin({1, 2, 3});
    // Two bytes go in at position 1, so the position ends at 3.
    s->w1 = 1;
    binary::append(s, bin({0xEE, 0xFF}), -1, false, 1, false);
    EXPECT_EQ(s->w1, 3u);
    s->w1 = 0;
    EXPECT_EQ(bytes(s), (Bytes{1, 0xEE, 0xFF, 2, 3}));
    // The copy shares the buffer and starts at index 3, so its value is 2, 3. Inserting that twice
    // at the head shifts the very bytes being copied; the position ends at 4, past both copies.
    Cell* same = stack::push(s);
    same->w1 = 3;
    binary::append(s, same, -1, false, 2, false);
    EXPECT_EQ(s->w1, 4u);
    s->w1 = 0;
    EXPECT_EQ(bytes(s), (Bytes{2, 3, 2, 3, 1, 0xEE, 0xFF, 2, 3}));
}

// Without a part, the new bytes overwrite as many old ones and run on past the tail when they are
// longer. With a part, that many bytes are replaced whatever the new length is: part 1 with three
// bytes grows the series by two, and part 1 with an empty value just removes one. A float is taken
// as its formed text "1.5", though append refuses it.
TEST_F(Binaries, ChangeOverwritesFromThePositionAndFormsOtherValues) {
    const struct {
        uint32_t at;
        std::function<Cell*()> value;
        int32_t part, dup;
        Bytes bytes;
        uint32_t position;
    } cases[] = {
        {1, [] { return bin({0xFF}); }, -1, 1, {1, 0xFF, 3, 4}, 2},
        {1, [] { return bin({0xAA, 0xBB, 0xCC}); }, 1, 1, {1, 0xAA, 0xBB, 0xCC, 3, 4}, 4},
        {3, [] { return bin({0xAA, 0xBB}); }, -1, 2, {1, 2, 3, 0xAA, 0xBB, 0xAA, 0xBB}, 7},
        {0, [] { return flt(1.5); }, -1, 1, {'1', '.', '5', 4}, 3},
        {2, [] { return bin({}); }, 1, 1, {1, 2, 4}, 2},
        {9, [] { return push_int(7); }, -1, 1, {1, 2, 3, 4, 7}, 5},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        Cell* s = bin({1, 2, 3, 4});
        // One case starts at 9, beyond the four bytes. It is treated as the tail, so the 7 lands
        // at index 4 and the position ends at 5.
        s->w1 = c.at;
        binary::change(s, c.value(), c.part, false, c.dup);
        EXPECT_EQ(s->w1, c.position) << "case " << i;
        s->w1 = 0;
        EXPECT_EQ(bytes(s), c.bytes) << "case " << i;
    }
}

// With no flag, zeros go from both ends, and those between other bytes stay. Given bytes are
// removed wherever they stand, each on its own and not as a sequence: 1 and 2 both go although a
// zero lies between them.
TEST_F(Binaries, TrimRemovesZerosOrTheGivenBytes) {
    const struct {
        bool head, tail, all;
        std::function<Cell*()> with;
        Bytes bytes;
    } cases[] = {
        {false, false, false, nullptr, {9, 1, 0, 2}},
        {true, false, false, nullptr, {9, 1, 0, 2, 0, 0}},
        {false, true, false, nullptr, {9, 0, 0, 1, 0, 2}},
        {false, false, true, nullptr, {9, 1, 2}},
        {false, false, false, [] { return bin({1, 2}); }, {9, 0, 0, 0, 0, 0}},
        {false, false, false, [] { return text("\x01"); }, {9, 0, 0, 0, 2, 0, 0}},
        {false, false, true, [] { return push_int(0); }, {9, 1, 2}},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        Cell* s = bin({9, 0, 0, 1, 0, 2, 0, 0});
        s->w1 = 1;  // the byte before the position stays
        Cell* with = c.with ? c.with() : nullptr;
        binary::trim(s, c.head, c.tail, false, false, c.all, with);
        EXPECT_EQ(s->w1, 1u);
        s->w1 = 0;
        EXPECT_EQ(bytes(s), c.bytes) << "case " << i;
    }
    // The two flags between tail and all raise internal_not_done instead of trimming.
    Cell* s = bin({0, 1});
    EXPECT_EQ(error_of([&] { binary::trim(s, false, false, true, false, false, nullptr); }),
              ErrorId::internal_not_done);
    EXPECT_EQ(error_of([&] { binary::trim(s, false, false, false, true, false, nullptr); }),
              ErrorId::internal_not_done);
}

// The shorter operand counts as if zeros followed it: FF 00 FF and 0F give 0F 00 00, while 01 or
// 02 03 gives 03 03.
TEST_F(Binaries, BitwiseActionsSpanTheLongerOperand) {
    using Slot = void (*)();
    const struct {
        Slot slot;
        Bytes a, b, result;
    } cases[] = {
        {binary::and_, {0xFF, 0x00, 0xFF}, {0x0F}, {0x0F, 0x00, 0x00}},
        {binary::or_, {0x01}, {0x02, 0x03}, {0x03, 0x03}},
        {binary::xor_, {0xFF, 0x0F}, {0x0F, 0x0F, 0x80}, {0xF0, 0x00, 0x80}},
        {binary::and_, {}, {}, {}},
    };
    for (const auto& c : cases) {
        Cell* a = bin(c.a);
        // The second operand is only pushed: the action finds it directly above the first,
        // counting from the arguments base, and leaves its result in the first operand's slot.
        bin(c.b);
        on_arguments(a, c.slot);
        EXPECT_EQ(bytes(a), c.result);
        stack::top = a;
    }
    Cell* a = bin({1});
    push_int(1);
    EXPECT_EQ(error_of([&] { on_arguments(a, binary::or_); }), ErrorId::script_invalid_arg);

    Cell* c = bin({0x00, 0xF0, 0x5A});
    // Complement starts at the position, so the 00 before it must stay 00 and not become FF.
    c->w1 = 1;
    binary::complement(c);
    c->w1 = 0;
    EXPECT_EQ(bytes(c), (Bytes{0x00, 0x0F, 0xA5}));
}

// Up to 30 bytes stay on one line, and longer values break into lines of 32 bytes. At exactly 32
// the closing brace stands at the inner indentation, while at 31 and 33 it returns to the outer
// one. Each indent level adds four spaces to both, and flat mode writes one line at any length.
TEST_F(Binaries, MoldBreaksLinesAroundLongValues) {
    // Spells out n bytes counting up from a value, the same sequence that of_length stores, so a
    // line's expected text can be built from its first byte and its count.
    auto hex = [](uint32_t from, uint32_t n) {
        std::string s;
        for (uint32_t i = from; i < from + n; i++) s += string::byte_to_hex(uint8_t(i));
        return s;
    };
    auto of_length = [](uint32_t n) {
        Bytes b(n);
        for (uint32_t i = 0; i < n; i++) b[i] = uint8_t(i);
        return bin(b);
    };
    EXPECT_EQ(molded(of_length(0)), "#{}");
    EXPECT_EQ(molded(of_length(30)), "#{" + hex(0, 30) + "}");
    EXPECT_EQ(molded(of_length(31)), "#{\n    " + hex(0, 31) + "\n}");
    EXPECT_EQ(molded(of_length(32)), "#{\n    " + hex(0, 32) + "\n    }");
    EXPECT_EQ(molded(of_length(33)), "#{\n    " + hex(0, 32) + "\n    " + hex(32, 1) + "\n}");
    EXPECT_EQ(molded(of_length(31), false, 1), "#{\n        " + hex(0, 31) + "\n    }");
    EXPECT_EQ(molded(of_length(31), true), "#{" + hex(0, 31) + "}");

    Cell* b = bin({1, 2, 3});
    b->w1 = 1;
    Cell* buffer = new_buffer();
    // The answer is the budget that is left: "#{0203}" takes 7 of the 100. Only the bytes from
    // position 1 on are written.
    EXPECT_EQ(binary::form(b, buffer, nullptr, 100), 100 - 7);
    EXPECT_EQ(text_of(buffer), "#{0203}");
    // With a limit the writing stops once the budget is spent, before the closing brace.
    b->w1 = 0;
    Cell* limited = new_buffer();
    Cell* part = push_int(5);
    // The budget of 5 falls to 3 after "#{", to 1 after the first byte and to -1 after the second,
    // where the writing stops. Bytes are written whole, so the text may pass the limit by one
    // character.
    EXPECT_EQ(binary::mold(b, limited, false, false, false, part, 5, 0), -1);
    EXPECT_EQ(text_of(limited), "#{0102");
}

TEST_F(Binaries, CompareByBytesAndLengths) {
    const struct {
        Bytes a, b;
        int32_t op, result;
    } cases[] = {
        {{1, 2}, {1}, 3, 1},  // ordering: the longer is greater when the common bytes agree
        {{1}, {1, 2}, 3, -1},
        {{2}, {1, 2}, 3, 1},  // the first differing byte decides
        {{1, 2}, {1}, 0, 1},  // equality: unequal lengths are unequal
        {{1, 2}, {1, 2}, 0, 0},
        {{0x80}, {0x7F}, 5, 1},  // bytes are unsigned
        {{}, {}, 0, 0},
        {{1}, {1}, 9, -1},  // same? only for the same buffer and head
    };
    // C++ leaves open which of the two is pushed first, which does no harm here: compare works
    // from the two pointers and not from their order on the stack.
    for (const auto& c : cases)
        EXPECT_EQ(binary::compare(bin(c.a), bin(c.b), c.op), c.result);
    Cell* x = bin({1});
    // The pushed cell is a copy of x with the same buffer and position, which is what op 9 asks
    // for.
    EXPECT_EQ(binary::compare(x, stack::push(x), 9), 0);
    // -2 marks types that do not compare, even though both hold the single byte 1. The compare_to
    // call below is the one that takes text.
    EXPECT_EQ(binary::compare(x, text("\x01"), 0), -2);
    // Text compares by its UTF-8 bytes; match mode reads only the value's length.
    Cell* e = bin({0xC3, 0xA9, 0x21});
    EXPECT_EQ(binary::compare_to(e, text("\xC3\xA9!"), 0, false), 0);
    EXPECT_TRUE(binary::match(e, text("\xC3\xA9"), 0));
    EXPECT_FALSE(binary::match(e, bin({0xC3, 0xAA}), 0));
    // In a match a character stands for the one byte of its value. As UTF-8, 0xC3 would be C3 83
    // and would fail against the A9 that comes second.
    EXPECT_TRUE(binary::match(e, chr(0xC3), 0));
}

// The raised error carries the bad bytes as a binary, starting at the first byte of the faulty
// sequence and not at the start of the text. ED B2 80 would spell the surrogate 0xDC80, which
// UTF-8 does not allow.
TEST_F(Binaries, InvalidUtf8CarriesTheOffendingBytes) {
    const struct {
        std::string text;
        Bytes carried;
    } cases[] = {
        {"a\xC3", {0xC3}},                          // the text ends inside a sequence
        {"ab\xE2\x82", {0xE2, 0x82}},
        {"\xC3(xyz", {0xC3, '(', 'x', 'y'}},         // malformed: four bytes from the position
        {"a\xED\xB2\x80", {0xED, 0xB2, 0x80}},       // fewer when the text ends first
    };
    for (const auto& c : cases) {
        const auto error = error_of([&] { text(c.text); });
        // A fatal check, because the raised arguments read next belong to this case only if the
        // load did raise.
        ASSERT_EQ(error, ErrorId::access_invalid_utf8);
        const Cell* arg = &runtime::raised.args[0];
        ASSERT_EQ(type_of(*arg), TYPE_BINARY);
        EXPECT_EQ(bytes(arg), c.carried);
    }
}

}  // namespace
