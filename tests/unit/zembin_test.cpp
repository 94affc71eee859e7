// The binary value format: exact encodings, round trips of every storable type in both variants,
// malformed streams refused with errors, and a seeded mutation run. Each test runs in a child
// process over the whole start-up (library, catalog, every datatype), reporting failures on its
// standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "evaluator/interpreter.hpp"
#include "runtime/collector.hpp"
#include "fresh_child.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/entry.hpp"
#include "runtime/error_ids.hpp"
#include "runtime/fire.hpp"
#include "runtime/print_hooks.hpp"
#include "runtime/stack.hpp"
#include "runtime/throw.hpp"
#include "scanner/lexer.hpp"
#include "scanner/transcode.hpp"
#include "zembin/zembin.hpp"

using namespace zem;

namespace {

// --- The child side ----------------------------------------------------------------------------

std::string failures;

void fail(const std::string& what) { failures += what + "\n"; }

// Evaluates the text; its last value is pushed.
Cell* eval(const std::string& text) {
    const Cell none{TYPE_NONE, 0, 0, 0};
    Cell* code = stack::push(&none);
    lexer::transcode(code, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), {});
    interpreter::eval_block(code, false);
    *code = *(stack::top - 1);
    stack::top = code + 1;
    return code;
}

std::string mold_all(Cell* v) {
    Cell* buffer = string::make_at(stack::push_reserve(), 16);
    datatype::actions[type_of(*v)].mold(v, buffer, false, true, false, nullptr, INT32_MAX, 0);
    std::string s = string::to_utf8(buffer);
    stack::top = buffer;
    return s;
}

std::vector<uint8_t> bytes_of(const Cell* binary) {
    const SeriesBuffer* b = buffer_of(binary->w2);
    const uint8_t* first = at<uint8_t>(b->head) + binary->w1;
    return std::vector<uint8_t>(first, static_cast<const uint8_t*>(at<uint8_t>(b->tail)));
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        s += two;
    }
    return s;
}

std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string error_name(ErrorId id) {
    for (const ErrorIdName& e : error_id_names)
        if (e.id == id) return e.name;
    return "?";
}

// Runs the body inside a try frame: "" when it completed, else "!id arg1" of the raised error.
template <class F>
std::string caught(F&& body) {
    if (!test::raises(body)) return "";
    std::string out = "!" + error_name(runtime::raised.id);
    const Cell& a = runtime::raised.args[0];
    if (type_of(a) == TYPE_INTEGER) out += " " + std::to_string(int32_t(a.w2));
    else if (type_of(a) == TYPE_DATATYPE) out += " " + std::string(TYPE_NAMES[a.w1]);
    return out;
}

enum class Variant { compact, aligned };

Cell* encode(const Cell* v, Variant variant) {
    return variant == Variant::compact ? zembin::encode_cp(v) : zembin::encode(v);
}

// The stream's bytes decoded through the codec's entry: the value pushed.
Cell* decode_bytes(const std::vector<uint8_t>& bytes) {
    Cell* bin = binary::load(bytes.data(), uint32_t(bytes.size()));
    Cell* made = zembin::decode_binary(bin);
    *bin = *made;
    stack::top = bin + 1;
    return bin;
}

std::string decode_error(const std::vector<uint8_t>& bytes) {
    Cell* base = stack::top;
    std::string e = caught([&] { decode_bytes(bytes); });
    stack::top = base;
    return e;
}

// --- Running a check in a started runtime ----------------------------------------------------

// Each check runs in a new process over the whole start-up. A forked copy of this process would
// carry the statics that earlier tests left behind (symbol ids cached for another symbol table
// among them), so the child executes this test binary afresh, running only ZembinFresh.Run, which
// starts the runtime with the check named in the environment. Its failures come back through
// file descriptor 3.

using Check = void (*)();
Check find_check(const std::string& name);  // the table at the end of the file
constexpr int REPORT_FD = 3;
Check current;

void launch() {
    current();
    const char* name = std::getenv("ZEM_ZEMBIN_CHECK");
    const int fd = name ? REPORT_FD : STDOUT_FILENO;
    std::fflush(stdout);
    for (size_t done = 0; done < failures.size();) {
        const ssize_t n = write(fd, failures.data() + done, failures.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

using Outcome = test::ChildOutcome;

// The check runs in a new process of this binary. With `fresh` it reports through the pipe;
// without, the pipe is its standard output too (for the start-up's own messages), taken from
// where the test framework's banner for ZembinFresh.Run ends.
Outcome run_child(const char* name, bool fresh = true) {
    return test::run_fresh("ZembinFresh.Run", "ZEM_ZEMBIN_CHECK", name, REPORT_FD, fresh);
}

#define EXPECT_CHILD(check)                  \
    do {                                     \
        const Outcome o = run_child(#check); \
        EXPECT_EQ(o.out, "");                \
        EXPECT_EQ(o.status, 0);              \
    } while (0)

// --- Exact encodings ---------------------------------------------------------------------------

constexpr const char* HEADER = "5A454D42494E0201";

void exact_encodings() {
    struct Case {
        const char* code;
        const char* want;
    };
    const Case cases[] = {
        {"[a 1]", "5A454D42494E02050105010200000000610005020F0081"},
        {"5", "5A454D42494E0201010185"},
        {"3.0", "010 2 4C06"},
        {"2.5", "01 09 0C 0000000000000440"},
        {"-0.0", "01 09 0C 0000000000000080"},
        {"1e10", "01 09 0C 000000205FA00242"},
        {"50%", "01 02 6664"},
        {"12.5%", "01 09 26 000000000000C03F"},
        {"1.2.3", "01 04 27010203"},
        {"1.2.3.4", "01 06 6704 01020304"},
        {"make typeset! []", "01 02 2100"},
        {"next next #{010203}", "01 06 6902 03010203"},
        {"b: [1] reduce [b b]", "01 0A 0502 050181 C105020000"},
        {"b: [1] append/only b b", "01 07 0502 81 C1050100"},
        {"m: make map! [a 1 b 2] remove/key m 'a m",
         "5A454D42494E0205 01 05 01 02 00000000 6200 2802 1000 82"},
        {"-70", "01 03 0B8B01"},
        {"64", "01 03 0B8001"},
        {"true", "01 01 C2"},
        {"#\"A\"", "01 02 0A41"},
        {"10:00", "01 04 6BC0B204"},
        {"1x-2", "01 03 250203"},
        {"\"ab\"", "01 04 070861 62"},
    };
    for (const Case& c : cases) {
        Cell* v = eval(c.code);
        Cell* bin = zembin::encode_cp(v);
        // Streams without symbols are given from the count on.
        const std::string want = hex(unhex(c.want[0] == '5' ? c.want : std::string(HEADER) + c.want));
        const std::string got = hex(bytes_of(bin));
        if (got != want) fail(std::string(c.code) + ": " + got + " want " + want);
        Cell* back = decode_bytes(bytes_of(bin));
        if (mold_all(back) != mold_all(v)) fail(std::string(c.code) + ": decodes to " + mold_all(back));
        stack::top = v;
    }
}

TEST(Zembin, ExactCompactEncodings) { EXPECT_CHILD(exact_encodings); }

// A port! refuses to be written, in either variant, and the next encode starts afresh.
void refused_values() {
    eval("append system/schemes reduce ['keep make system/standard/scheme [name: 'keep "
         "actor: make object! [open: func [port] [port]]]] "
         "p: make port! [scheme: 'keep] b: [x]");
    for (Variant variant : {Variant::compact, Variant::aligned}) {
        const std::string e = caught([&] { encode(eval("reduce [b b p]"), variant); });
        if (e != "!no-codec") fail("port: " + e);
    }
    const std::string after = hex(bytes_of(zembin::encode_cp(eval("[a 1]"))));
    if (after != "5A454D42494E02050105010200000000610005020F0081") fail("after: " + after);
}

TEST(Zembin, RefusedValues) { EXPECT_CHILD(refused_values); }

// Aligned streams: a zero word pads the records before a double, names are padded to 8 bytes,
// raw data to 4, and a word of the global context carries its flag and no owner.
void exact_aligned_encodings() {
    struct Case {
        const char* code;
        const char* want;  // a prefix of the stream
    };
    const Case cases[] = {
        {"[1 2.5]",
         "5A454D42494E0200 01000000 24000000 05000000 00000000 02000000 0B000000 01000000 "
         "00000000 0C000000 00000440 00000000"},
        {"\"abcde\"",
         "5A454D42494E0200 01000000 14000000 07010000 00000000 05000000 6162636465000000"},
        {"[abcdefg abcdefgh]",
         "5A454D42494E0204 01000000 24000000 02000000 18000000 00000000 08000000 "
         "6162636465666700 61626364656667680000000000000000 05000000 00000000 02000000 "
         "0F000002 00000000"},
        {"1.2.3.4", "5A454D42494E0200 01000000 10000000 27040000 01020304 00000000 00000000"},
        {"-$1", "5A454D42494E0200 01000000 10000000 31004000"},
    };
    for (const Case& c : cases) {
        Cell* v = eval(c.code);
        const std::string got = hex(bytes_of(zembin::encode(v)));
        const std::string want = hex(unhex(c.want));
        if (got.compare(0, want.size(), want) != 0) fail(std::string(c.code) + ": " + got + " want " + want);
        stack::top = v;
    }
}

TEST(Zembin, ExactAlignedEncodings) { EXPECT_CHILD(exact_aligned_encodings); }

// --- Round trips -------------------------------------------------------------------------------

// Each value is encoded and decoded, and molds with /all as it did. Decoding and encoding again
// comes back to the same bytes (from the second stream on: a decoded object has no class id).
const char* const ROUND_TRIPS[] = {
    "0", "63", "64", "-1", "2147483647", "-2147483648",
    "3.0", "-2.5", "1e300", "-0.0", "2147483000.0", "2147483001.0",
    "50%", "12.5%", "-0.01%", "0:00:01.5", "-10:00", "10:00",
    "#\"a\"", "#\"^(10FFFF)\"", "true", "false", "none", "()",
    "integer!", "block!", "1x2", "-3x-4",
    "1.2.3", "1.2.3.4.5.6.7.8.9.10.11.12", "$1.25", "-$1234567.89", "EUR$5",
    "make typeset! [integer! string! image!]", "make typeset! []",
    "1-Jan-2000", "29-Feb-2024/10:11:12+5:30", "1-Mar-1999/0:00-8:00",
    "#issue", "[a b: :c 'd /e]",
    "[]", "[1 [2 [3 []]] (4 5)]", "next [1 2 3]", "pick [(a b)] 1",
    "'a/b/c", "[a/b: :a/b x/y (p/q)]",
    "\"text\"", "\"kāţ\"", "\"😀 wide\"", "next \"abc\"", "%file.txt", "http://example.com/x",
    "<tag a=1>", "me@example.com", "@ref", "#{}", "#{00FF10}", "skip #{0102030405} 3",
    "make vector! [integer! 8 [1 -2 3]]", "make vector! [integer! 16 [1000 -2000]]",
    "make vector! [integer! 32 [70000]]", "make vector! [float! 32 [1.5 2.5]]",
    "make vector! [float! 64 [1.5]]", "next make vector! [char! 8 [#\"a\" #\"b\"]]",
    "make bitset! [#\"a\" - #\"z\"]", "complement make bitset! \"abc\"", "make bitset! 0",
    "make hash! [a 1 b 2]", "next make hash! [1 2 3]",
    "make map! [a 1 \"b\" [2] 3 4]", "make map! []",
    "make image! 2x2", "next make image! [3x1 #{FF000000FF000000FF00}]",
    "make object! [a: 1 b: \"x\" c: [1 2]]",
    "make object! [a: 1 f: func [x] [x + a]]",
    "make object! [a: 1 on-change*: func [w old new] [print w]]",
    "o: make object! [v: 1] reduce [o o]",
    "o: make object! [v: none] o/v: o o",
    "b: [1 2] reduce [b next b b]",
    "b: [1] append/only b b",
    "s: \"ab\" reduce [s next s]",
    "func [a /b c] [a + c]",
    "f: func [x] [either x > 0 [x * f x - 1] [1]] :f",
    "f: function [x] [y: x + 1 z: reduce [x y]] :f",
    "reduce [:add :append :if]",
    "reduce [:+ :-]",
    "make op! func [a b] [a - b]",
    "f: func [a b] [a - b] reduce [:f make op! :f]",
    "o: make op! func [a b] [[x] a - b] reduce [:o pick reflect :o 'body 1]",
    "e: make error! \"x\" reduce [bind [arg1] e e]",
    "e: make error! \"x\" reduce [e bind [arg1] e]",
    "o: make object! [a: 1 b: func [] [a]] reduce [o :o/b]",
    "make error! [type: 'math id: 'zero-divide]",
    "reduce [make error! [type: 'user id: 'message arg1: make image! 1x1 arg2: [1]]]",
    "try [make error! \"custom\"]",
    "make error! [type: 'user id: 'message arg1: \"x\"]",
    "o: make object! [x: 5] bind [x] o",
    "o: make object! [x: 5] reduce [bind [x] o bind [x + 1] o]",
    "f: func [a] [a] reflect :f 'body", "reflect :append 'spec",
    "reduce [make object! [a: make object! [b: 1]]]",
    "b: [] loop 900 [b: reduce [b]] b",
};

void round_trips(Variant variant) {
    for (const char* code : ROUND_TRIPS) {
        Cell* v = stack::top;
        const std::string failure = caught([&] {
            v = eval(code);
            const std::string molded = mold_all(v);
            Cell* bin = encode(v, variant);
            const std::vector<uint8_t> bytes = bytes_of(bin);
            Cell* back = decode_bytes(bytes);
            if (mold_all(back) != molded) fail(std::string(code) + ": " + mold_all(back) + " want " + molded);
            const std::vector<uint8_t> second = bytes_of(encode(back, variant));
            const std::vector<uint8_t> third = bytes_of(encode(decode_bytes(second), variant));
            if (third != second)
                fail(std::string(code) + ": encodes again to " + hex(third) + " not " + hex(second));
        });
        if (!failure.empty()) fail(std::string(code) + ": " + failure);
        stack::top = v;
    }
}

void compact_round_trips() { round_trips(Variant::compact); }
void aligned_round_trips() { round_trips(Variant::aligned); }

// --- Streams written by hand ----------------------------------------------------------------------

// H: compact, no symbols; HS: compact with a table holding `a` (entry 0) and `b` (entry 1).
const std::string H = "5A454D42494E0201 ";
const std::string HS = "5A454D42494E0205 ";
const std::string AB = " 02 04 00000000 02000000 61006200 ";
const std::string A = "5A454D42494E0200 ";

struct Stream {
    std::string bytes;  // hex
    const char* want;   // the value molded, or the error
};

void hand_written_streams() {
    const Stream cases[] = {
        // Accepted forms.
        {H + "01 01 85", "5"},
        {H + "07 01 85", "5"},                                   // the count is not read
        {H + "01 03 7F 0C 06", "3.0"},                           // type id as a varint
        {H + "01 04 07 05 41 00", "\"A\""},                    // U = 5: one 2-byte unit
        {H + "01 02 21 00", "make typeset! []"},
        {H + "01 04 68 02 81 82", "#[\n    1 2\n]"},            // S on a map reads no head
        {H + "01 09 05 02 C0 C0 C1 05 01 00 81", "[\n    [...] 1\n]"},  // repeated prefixes
        {H + "01 02 81 82", "[1 2]"},                            // several values: the block
        {H + "01 00 00", "[]"},                                  // none: the empty block
        {H + "01 05 2F 8010A00F", "1-Jan-2000"},
        // A function whose body starts at its second cell runs from there.
        {HS + "01 0D 01 02 00000000 6100 18 00 02 0E 05 00 05 00 45 01 02 81 82",
         "func [][2]"},
        // Refused and malformed.
        {"5A454D42494E02010101", "!invalid-data"},               // 10 bytes
        {"5A454D42494F0201010185", "!invalid-data"},             // magic
        {"5A454D42494E0203 00000000 01 01 85", "!invalid-data"}, // compressed, size 0
        // Compressed: a zstd frame of the variant header and records. Positions inside count
        // as if the expanded bytes followed the 12 header bytes.
        {"5A454D42494E0203 0C000000 28B52FFD005819000001 0185", "5"},
        {"5A454D42494E0203 0C000000 28B52FFD005819000001 0585", "!zb-invalid-record 15"},
        {"5A454D42494E0203 0D000000 28B52FFD005819000001 0185", "!invalid-data"},  // size past end
        {"5A454D42494E0203 0B000000 28B52FFD005819000001 01", "!invalid-data"},    // frame cut
        {"5A454D42494E0203 0C000000 28B52FFD005819000001 0185 85", "5"},  // bytes after it
        {H + "01 8080808010 85", "!zb-invalid-record 14"},       // fifth varint byte too big
        {H + "01 808080800F 85", "!zb-invalid-record 15"},       // a negative length
        {H + "01 05 85", "!zb-invalid-record 11"},               // length past the end
        {H + "01 01 40", "!zb-invalid-record 12"},               // type 0
        {H + "01 01 C5", "!zb-invalid-record 11"},               // no such kind
        {H + "01 02 C1 81", "!zb-invalid-record 12"},            // shared integer kind
        {H + "01 02 C1 0B 02", "!zb-invalid-record 13"},         // shared integer record
        {H + "01 02 C4 0F", "!zb-invalid-record 11"},            // boot records only
        {H + "01 01 04", "!zb-invalid-record 12"},               // logic by type id
        {H + "01 02 01 37", "!zb-invalid-record 13"},            // unregistered datatype
        {H + "01 02 0F 00", "!zb-invalid-record 13"},            // no symbol table
        {HS + "01 02" + AB + "0F 02", "!zb-invalid-record 27"},   // entry outside the table
        {HS + "01 02 01 02 05000000 6100 0F 00", "!zb-invalid-record 21"},  // offset outside
        {HS + "01 02 01 02 00000000 6161 0F 00", "!zb-invalid-record 13"},  // names end in 0
        {HS + "01 02 10 00 0F 00", "!zb-invalid-record 13"},     // S above the bytes left
        {H + "01 02 FF 00", "!zb-invalid-record 13"},            // empty path
        {H + "01 03 FF 01 00", "!zb-invalid-record 14"},         // names a later record
        {H + "01 07 05 02 81 FF 02 00 05", "!zb-invalid-record 18"},  // index past the block
        {H + "01 03 07 03 00", "!zb-invalid-record 13"},         // unit code 3
        {H + "01 03 07 09 41", "!zb-invalid-record 13"},         // units past the end
        {H + "01 05 2F 8010A10F", "!zb-invalid-record 12"},      // time bit without S
        {H + "01 0D 6F 8010A00F 0000000000000000", "!zb-invalid-record 12"},  // S without it
        {H + "01 05 2F 0010A00F", "!zb-invalid-record 16"},      // day 0
        {H + "01 02 21 0D", "!zb-invalid-record 13"},            // typeset of 13 bytes
        {H + "01 02 67 0D", "!zb-invalid-record 13"},            // tuple of 13
        {H + "01 02 67 00", "!zb-invalid-record 13"},            // tuple of 0
        {H + "01 05 35 808004 01", "!zb-invalid-record 16"},     // image side of 65536
        {H + "01 07 35 FFFF03 FFFF03", "!zb-invalid-record 18"}, // 65535 x 65535 pixels
        {H + "01 10 35 02 02 000000000000000000000000000000", "!zb-invalid-record 14"},
        {H + "01 05 23 31 01 0000", "!zb-invalid-record 16"},    // float of 2 bytes
        {H + "01 04 23 14 01 00", "!zb-invalid-record 15"},      // vector of block!
        {H + "01 04 45 02 01 81", "!zb-invalid-record 14"},      // head past the cells
        {H + "01 0A 05 02 05 01 81 C1 07 02 00 00", "!zb-invalid-record 21"},  // text from cells
        {H + "01 0A 05 02 07 04 61 C1 29 02 00 00", "!zb-invalid-record 21"},  // bytes from text
        {H + "01 0A 05 02 05 01 81 C1 24 02 00 00", "!zb-invalid-record 21"},  // hash from block
        {H + "01 0A 05 02 29 01 61 C1 1E 02 00 00", "!zb-invalid-record 21"},  // bitset from bytes
        {H + "01 02 22 63", "!zb-invalid-record 13"},            // no such error code
        {H + "01 04 15 00 05 00", "!zb-invalid-record 15"},      // native 0
        {H + "01 03 15 01 81", "!zb-invalid-record 14"},         // spec not a block
        {H + "01 02 17 81", "!zb-invalid-record 13"},            // op over an integer
        {H + "01 03 28 01 81", "!zb-invalid-record 14"},         // map of odd cells
        {H + "01 05 28 02 05 00 81", "!zb-invalid-record 16"},   // block key
        {H + "01 05 0A 80808C01", "!zb-invalid-record 16"},      // code point past Unicode
        {H + "01 0D 31 00 AAAAAAAAAAAAAAAAAAAAAA", "!zb-invalid-record 24"},  // money digits
        {H + "01 01 2E", "!no-codec handle!"},
        {H + "01 01 1D", "!no-codec routine!"},
        {H + "01 01 0D", "!zb-invalid-record 12"},               // symbol! is no record
        // Contexts: an object [a b] whose values are 1 and 2, then a word bound through a path.
        {HS + "01 0C" + AB + "05 02 20 00 0E 1A 02 00 01 81 82 C1 4F 00 0A 02 00 00",
         "!zb-invalid-record 37"},                               // index 5 of 2
        {HS + "01 0C" + AB + "05 02 20 00 0E 12 02 00 01 81 82 C1 4F 00 01 02 00 00",
         "!zb-invalid-record 37"},                               // self in a context without
        {HS + "01 0C" + AB + "05 02 20 00 0E 1A 02 00 01 81 82 C1 4F 00 02 02 00 00",
         "!zb-invalid-record 37"},                               // a bound to b's slot
        {HS + "01 0C" + AB + "05 02 20 00 0E 1A 02 00 00 81 82 C1 4F 00 00 02 00 00",
         "!zb-invalid-record 34"},                               // a twice
        {HS + "01 09" + AB + "20 00 0E 1E 02 00 01 81 82", "!zb-invalid-record 32"},  // on stack
        {HS + "01 05" + AB + "0E 06 02 00 01", "!zb-invalid-record 30"},  // stack context
        {HS + "01 07" + AB + "4F 00 00 05 00 00 00", "!zb-invalid-record 28"},  // owner a block
        // A function whose spec names b while its context holds a.
        {HS + "01 0D" + AB + "18 01 00 0E 05 01 00 05 01 0F 01 05 00", "!zb-invalid-record 38"},
        {HS + "01 0B" + AB + "18 00 00 0E 12 01 00 05 00 05 00", "!zb-invalid-record 32"},  // heap
    };
    for (const Stream& c : cases) {
        const std::vector<uint8_t> bytes = unhex(c.bytes);
        std::string got;
        const std::string failure = caught([&] { got = mold_all(decode_bytes(bytes)); });
        if (!failure.empty()) got = failure;
        if (got != c.want) fail(c.bytes + ": " + got + " want " + c.want);
    }

    // The function with a body head of 1 runs from its second cell, also after a round trip.
    const std::string headed = HS + "01 0D 01 02 00000000 6100 18 00 02 0E 05 00 05 00 45 01 02 81 82";
    const std::string run = caught([&] {
        Cell* f = decode_bytes(unhex(headed));
        Cell* w = word::push_global(symbol::make("f"));
        word::set(w, f);
        Cell* twice = zembin::encode_cp(f);
        Cell* g = decode_bytes(bytes_of(twice));
        Cell* wg = word::push_global(symbol::make("g"));
        word::set(wg, g);
        const std::string got = mold_all(eval("reduce [f g]"));
        if (got != "[2 2]") fail("body head: " + got);
    });
    if (!run.empty()) fail("body head: " + run);

    // A path of 65537 indexes, and records nested deeper than the reader follows.
    std::vector<uint8_t> long_path = unhex(H + "01 858004 FF 818004");
    long_path.resize(long_path.size() + 65537, 0);
    const std::string path_error = decode_error(long_path);
    if (path_error != "!zb-invalid-record 17") fail("long path: " + path_error);
    std::vector<uint8_t> deep = unhex(H + "01 A09C01");
    for (int i = 0; i < 10000; ++i) {
        deep.push_back(0x05);
        deep.push_back(0x01);
    }
    const std::string deep_error = decode_error(deep);
    if (deep_error != "!zb-invalid-record 10013") fail("deep: " + deep_error);
}

TEST(Zembin, HandWrittenStreams) { EXPECT_CHILD(hand_written_streams); }

// Decoded values work as the ones written: an object's change handler runs, a hash! and a map!
// find their keys through the rebuilt index, a function calls itself.
void decoded_values_work() {
    struct Case {
        const char* make;  // sets `v`
        const char* use;   // run with `v` set to the decoded value
        const char* want;
    };
    const Case cases[] = {
        {"log: copy [] v: make object! [a: 1 on-change*: func [w old new] [append log w]]",
         "v/a: 5 log", "[a]"},
        {"v: make hash! [a 1 b 2 c 3]", "select v 'c", "3"},
        {"v: make map! [a 1 b 2]", "reduce [v/b length? v]", "[2 2]"},
        {"v: func [n] [either n > 1 [n * v n - 1] [1]]", "v 5", "120"},
        {"v: make object! [n: 0 bump: does [n: n + 1]]", "v/bump v/bump", "2"},
    };
    for (const Case& c : cases) {
        const std::string failure = caught([&] {
            eval(c.make);
            Cell* made = eval(":v");
            Cell* back = decode_bytes(bytes_of(zembin::encode_cp(made)));
            word::set(word::push_global(symbol::make("v")), back);
            const std::string got = mold_all(eval(c.use));
            if (got != c.want) fail(std::string(c.use) + ": " + got + " want " + c.want);
        });
        if (!failure.empty()) fail(std::string(c.use) + ": " + failure);
    }
}

TEST(Zembin, DecodedValuesWork) { EXPECT_CHILD(decoded_values_work); }

// --- Boot images ---------------------------------------------------------------------------------

// The boot image's own records, decoded in boot mode into a block: word-with-value records assign
// their words and leave nothing behind, and bound words name their context by its root number.
void boot_records() {
    const std::string table = " 02 04 00000000 02000000 61006200 ";  // a, b
    struct Case {
        std::string bytes;
        const char* want;  // the block molded, then the value of `a`
    };
    const Case cases[] = {
        {"5A454D42494E0105 01 06" + table + "C4 0F 00 85 0F 01", "[b] 5"},
        {"5A454D42494E0105 01 07" + table + "C4 C1 0F 00 86 14 01", "[#b] 6"},
        // A context record, then `a` bound through root number 0 by index and by lookup.
        {"5A454D42494E0105 01 0D" + table + "0E 1A 01 00 87 4F 00 00 00 4F 00 00 01",
         "[make object! [\n    a: 7\n] a a] 6"},
        {"5A454D42494E0105 01 09" + table + "0E 1A 01 00 87 4F 00 03 00",
         "!zb-invalid-record 34"},  // no root cell 3
        {"5A454D42494E0105 01 05" + table + "81 4F 00 00 00", "!zb-invalid-record 30"},  // no context
        {"5A454D42494E0105 01 03" + table + "C4 0B 02", "!zb-invalid-record 27"},  // not a word
        // The aligned form: bit 25 on a boot word says its value follows.
        {"5A454D42494E0104 01000000 28000000 02000000 10000000 00000000 08000000 "
         "6100000000000000 6200000000000000 "
             "0F000002 00000000 FFFFFFFF 00000000 0B000000 08000000 0F000000 01000000 "
             "FFFFFFFF 00000000",
         "[b] 8"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = unhex(c.bytes);
        std::string got;
        const std::string failure = caught([&] {
            Cell* target = block::push_only(4);
            Cell* first = zembin::decode(bytes.data(), target, false, int64_t(bytes.size()));
            if (first != at<Cell>(buffer_of(target->w2)->head)) fail(c.bytes + ": first cell");
            got = mold_all(target) + " " + mold_all(eval("a"));
        });
        if (!failure.empty()) got = failure;
        if (got != c.want) fail(c.bytes + ": " + got + " want " + c.want);
    }
}

TEST(Zembin, BootRecords) { EXPECT_CHILD(boot_records); }

// The boot writer: one word-with-value record a definition, then the modules as plain records,
// version 1, read back in boot mode.
void boot_writer() {
    const std::string failure = caught([&] {
        Cell* definitions = eval("reduce [pick [a] 1 9 pick [b] 1 [x]]");
        Cell* modules = eval("[[c 1]]");
        const std::vector<uint8_t> bytes = bytes_of(zembin::encode_boot(definitions, modules));
        const std::string want =
            hex(unhex("5A454D42494E0105 03 10 04 08 00000000 02000000 04000000 06000000 "
                      "6100620078006300 C4 0F 00 89 C4 0F 01 05 01 0F 02 05 02 0F 03 81"));
        if (hex(bytes) != want) fail("boot writer: " + hex(bytes) + " want " + want);
        eval("a: b: none");
        Cell* target = block::push_only(1);
        zembin::decode(bytes.data(), target, false, int64_t(bytes.size()));
        const std::string got = mold_all(target) + " " + mold_all(eval("reduce [a b]"));
        if (got != "[[c 1]] [9 [x]]") fail("boot writer read back: " + got);
    });
    if (!failure.empty()) fail("boot writer: " + failure);
}

TEST(Zembin, BootWriter) { EXPECT_CHILD(boot_writer); }

void boot_without_magic() {
    const std::vector<uint8_t> bytes = unhex("5A454D42494F0105 01 01 85");
    Cell* target = block::push_only(1);
    zembin::decode(bytes.data(), target, false, int64_t(bytes.size()));
    fail("went on");
}

void boot_compressed() {
    const std::vector<uint8_t> bytes = unhex("5A454D42494E0107 03000000 010203");
    Cell* target = block::push_only(1);
    zembin::decode(bytes.data(), target, false, int64_t(bytes.size()));
    fail("went on");
}

// A boot image that is none prints its message and ends the start-up.
TEST(Zembin, BootImageFailuresEndTheProcess) {
    const Outcome magic = run_child("boot_without_magic", false);
    EXPECT_EQ(magic.out, "Error: Not a Zembin file!\n");
    EXPECT_EQ(magic.status, 1);
    const Outcome compressed = run_child("boot_compressed", false);
    EXPECT_EQ(compressed.out, "Error: Zembin compressed data corrupted!\n");
    EXPECT_EQ(compressed.status, 1);
}

// --- Seeded mutations ----------------------------------------------------------------------------

// Streams of the round-trip values with a few bytes changed, inserted, dropped or cut off: each
// decodes or raises an error, and what decodes can be molded and written again. The sanitizer
// build runs it too. Under a collector stress mode fewer streams are tried.
void mutations() {
    std::vector<std::vector<uint8_t>> corpus;
    for (const char* code : ROUND_TRIPS) {
        caught([&] {
            Cell* v = eval(code);
            corpus.push_back(bytes_of(zembin::encode_cp(v)));
            corpus.push_back(bytes_of(zembin::encode(v)));
        });
    }
    std::mt19937 random(20261217);
    const int rounds = collector::stress.every ? 500 : 30000;
    const uint8_t specials[] = {0x00, 0x01, 0x05, 0x7F, 0x80, 0xC0, 0xC1, 0xC4, 0xFF, 0x3F, 0x40};
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes = corpus[random() % corpus.size()];
        const int changes = 1 + int(random() % 4);
        for (int c = 0; c < changes && bytes.size() > 12; ++c) {
            // Mutations land after the magic and the flags, which only ever give invalid-data.
            const size_t at = 8 + random() % (bytes.size() - 8);
            switch (random() % 5) {
                case 0: bytes[at] = uint8_t(random()); break;
                case 1: bytes[at] = specials[random() % sizeof specials]; break;
                case 2: bytes.insert(bytes.begin() + long(at), uint8_t(random())); break;
                case 3: bytes.erase(bytes.begin() + long(at)); break;
                default: bytes.resize(at); break;
            }
        }
        caught([&] {
            Cell* v = decode_bytes(bytes);
            mold_all(v);
            zembin::encode_cp(v);
            zembin::encode(v);
        });
    }
}

TEST(Zembin, SeededMutationsDecodeOrRaise) { EXPECT_CHILD(mutations); }

TEST(Zembin, CompactRoundTrips) { EXPECT_CHILD(compact_round_trips); }
TEST(Zembin, AlignedRoundTrips) { EXPECT_CHILD(aligned_round_trips); }

Check find_check(const std::string& name) {
    struct Named {
        const char* name;
        Check check;
    };
    static const Named checks[] = {
        {"exact_encodings", exact_encodings},
        {"refused_values", refused_values},
        {"exact_aligned_encodings", exact_aligned_encodings},
        {"hand_written_streams", hand_written_streams},
        {"decoded_values_work", decoded_values_work},
        {"boot_records", boot_records},
        {"boot_writer", boot_writer},
        {"boot_without_magic", boot_without_magic},
        {"boot_compressed", boot_compressed},
        {"mutations", mutations},
        {"compact_round_trips", compact_round_trips},
        {"aligned_round_trips", aligned_round_trips},
    };
    for (const Named& n : checks)
        if (name == n.name) return n.check;
    return nullptr;
}

// The child side of every check above: runs only when a check started this process.
TEST(ZembinFresh, Run) {
    const char* name = std::getenv("ZEM_ZEMBIN_CHECK");
    if (!name) GTEST_SKIP() << "runs only as a check's child process";
    current = find_check(name);
    if (!current) _exit(126);
    char program[] = "zem";
    char* argv[] = {program, nullptr};
    runtime::entry(1, argv, launch);
}

}  // namespace
