// The compact reader, the stream header and the codec's decode.
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/date.hpp"
#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/money.hpp"
#include "datatypes/object.hpp"
#include "datatypes/op.hpp"
#include "datatypes/series.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/error_ids.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/quit.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "compression/zstd_decode.hpp"
#include "zembin/decoder.hpp"
#include "zembin/record_reader.hpp"
#include "zembin/zembin.hpp"

namespace zem::zembin {

// Holds the mode of the latest decode: it is set at the start of each and not put back afterwards.
bool codec_q = true;

// The aligned variant's records (aligned.cpp).
void decode_records(Decoder& d, bool symbols);

namespace {

const Cell NONE_CELL{TYPE_NONE, 0, 0, 0};

// Lead bytes from 0x80 up are not type numbers. 0x80 to 0xBF are the integers 0 to 63, the values
// named here are prefixes or complete kinds, and the others are refused.
constexpr uint8_t PREFIX_NEW_LINE = 0xC0;
constexpr uint8_t PREFIX_SHARED = 0xC1;
constexpr uint8_t KIND_TRUE = 0xC2;
constexpr uint8_t KIND_FALSE = 0xC3;
constexpr uint8_t PREFIX_WORD_VALUE = 0xC4;
constexpr uint8_t KIND_REFERENCE = 0xFF;
// Bit 6 of a lead byte below 0x80, whose low six bits are the type. Its meaning goes by type: a
// head follows for most series, a time for a date, a binding for a word; it is the sign of a
// money! and the complement of a bitset.
constexpr uint8_t SHORT_FORM = 0x40;

// The last test relies on the word kinds being numbered in one run from TYPE_WORD to
// TYPE_REFINEMENT.
bool shareable(uint32_t t) {
    return series::is_series(t) || t == TYPE_MAP || t == TYPE_BITSET || t == TYPE_OBJECT ||
           t == TYPE_FUNCTION || (t >= TYPE_WORD && t <= TYPE_REFINEMENT);
}

// Known types that have no record. Keeping them apart from unknown numbers lets the error name the
// datatype instead of reporting an invalid record.
bool refused(uint32_t t) {
    return t == TYPE_ROUTINE || t == TYPE_TRIPLE || t == TYPE_HANDLE || t == TYPE_PORT ||
           t == TYPE_EVENT;
}

// Gives the shared record logic its fields from packed bytes: the class passes itself to
// RecordReader, so the base can call these readers without virtual methods. The reader methods
// check the bytes left before they move p.
struct CompactReader : RecordReader<CompactReader> {
    static constexpr uint64_t UNIT = 1;  // the fewest bytes of a record

    uint8_t read_byte() {
        if (p >= end) invalid();
        return *p++;
    }
    // Seven bits a byte, lowest first, with bit 7 set while more follow: 0xAC 0x02 is 44 + (2 <<
    // 7) = 300.
    uint32_t read_varint() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = read_byte();
            v |= uint32_t(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return v;
        }
        const uint8_t b = read_byte();
        // Four bytes have given 28 bits, so the fifth has room for four more and may not ask for a
        // sixth byte. Stepping back makes the error point at that byte.
        if (b & 0xF0) {
            --p;
            invalid();
        }
        return v | uint32_t(b) << 28;
    }
    // Counts, sizes, offsets and indexes: bit 31 is refused.
    uint32_t count() {
        // What passes fits an int32_t, so later casts to signed cannot turn a count negative.
        const uint32_t v = read_varint();
        if (v & 0x80000000u) invalid();
        return v;
    }
    // The sign is in bit 0, which keeps small negative numbers short: 0, 1, 2, 3 read as 0, -1, 1,
    // -2.
    int32_t read_zigzag() {
        const uint32_t u = read_varint();
        return int32_t((u >> 1) ^ (0u - (u & 1)));
    }
    // Fields in a compact stream have no alignment, hence the copy instead of a read through a
    // cast pointer.
    uint32_t read_u32() {
        need(4);
        uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    }
    double read_double() {
        need(8);
        double d;
        std::memcpy(&d, p, 8);
        p += 8;
        return d;
    }
    // Returns a pointer into the stream, not a copy. The size is 64 bits wide so that callers can
    // pass a product of two counts without its wrapping before the check.
    const uint8_t* bytes(uint64_t n) {
        need(n);
        const uint8_t* at = p;
        p += n;
        return at;
    }
    int32_t read_symbol() { return symbol_of_entry(count()); }

    Cell reference_record() {
        const uint32_t n = count();
        // An index takes at least one byte, so a path longer than the bytes left cannot be real.
        // Testing this before the resize keeps a short stream from asking for a large vector.
        if (n < 1 || n > MAX_PATH || n > left()) invalid();
        path.resize(n);
        for (uint32_t i = 0; i < n; ++i) path[i] = count();
        return resolve_reference();
    }

    void decode_value(Cell* target);
    void record(Cell* target, uint32_t type, bool s, bool shared);
    void series_record(Cell* target, uint32_t type, bool s, bool shared);
    void word_record(Cell* target, uint32_t type, bool s, bool shared);
    Cell* decode_owner(Cell* target, bool s);
    Cell* decode_function_owner(Cell* target);
    void function_part(Cell* target, Cell* function, bool body);
    ContextShape context_header(std::vector<int32_t>& symbols);
};

// Reads one value with its prefixes and adds it to the target. The lead byte either is the whole
// value, as for small integers and logic, or gives a type whose fields `record` goes on to read.
void CompactReader::decode_value(Cell* target) {
    enter();
    if (p >= end) invalid();
    bool new_line = false;
    bool shared = false;
    bool word_value = false;
    // Prefixes may come in any order and may repeat; the loop stops with p on the lead byte. A
    // stream that ends after a prefix is refused.
    for (;;) {
        const uint8_t b = *p;
        if (b == PREFIX_NEW_LINE) {
            new_line = true;
        } else if (b == PREFIX_SHARED) {
            shared = true;
        } else if (b == PREFIX_WORD_VALUE) {
            // Word-with-value records belong to the boot image only.
            if (codec) invalid();
            word_value = true;
        } else {
            break;
        }
        ++p;
        if (p >= end) invalid();
    }
    const uint8_t kind = read_byte();
    uint32_t type = 0;
    if (kind >= 0x80) {
        // One-byte kinds and references have no content to share and are no words, so these two
        // prefixes cannot stand before them; a new-line prefix can.
        if (shared || word_value) {
            --p;
            invalid();
        }
        if (kind <= 0xBF) {
            // The value is the low six bits: 0x85 is 5.
            append_value(target, Cell{TYPE_INTEGER, 0, uint32_t(kind & 63), 0});
        } else if (kind == KIND_TRUE || kind == KIND_FALSE) {
            append_value(target, Cell{TYPE_LOGIC, kind == KIND_TRUE ? 1u : 0u, 0, 0});
        } else if (kind == KIND_REFERENCE) {
            append_value(target, reference_record());
        } else {
            --p;
            invalid();
        }
    } else {
        // Type 63 is an escape: the real number follows as a varint, which leaves room for types
        // that do not fit in six bits.
        type = kind & 63;
        if (type == 63) type = read_varint();
        if (type == 0) invalid();
        const bool word_kind = type >= TYPE_WORD && type <= TYPE_REFINEMENT;
        if (word_value && !word_kind && type != TYPE_ISSUE) invalid();
        // In the boot image a shared prefix before a word says nothing.
        if (!codec && word_kind) shared = false;
        if (shared && !shareable(type)) invalid();
        // The word is added at `word_at`, the next record is decoded behind it, and
        // assign_word_value then takes both cells away. No cell is left to carry a new-line flag,
        // so this path returns early and must call leave itself.
        if (word_value && word_kind) {
            const uint32_t word_at = length_of(target->w2);
            word_record(target, type, (kind & SHORT_FORM) != 0, false);
            decode_value(target);
            assign_word_value(target, word_at);
            leave();
            return;
        }
        record(target, type, (kind & SHORT_FORM) != 0, shared);
    }
    // The flag is set on the cell in the target once the value is complete. `type` is still 0 for
    // the one-byte kinds, which therefore get it too.
    if (new_line && type != TYPE_CONTEXT) last(target)->header |= CELL_NEW_LINE;
    leave();
}

void CompactReader::record(Cell* target, uint32_t type, bool s, bool shared) {
    switch (type) {
        case TYPE_DATATYPE: {
            const uint32_t id = count();
            check_datatype(id);
            append_value(target, Cell{TYPE_DATATYPE, id, 0, 0});
            return;
        }
        case TYPE_UNSET: case TYPE_NONE:
            append_value(target, Cell{type, 0, 0, 0});
            return;
        case TYPE_CHAR: {
            const uint32_t cp = read_varint();
            check_char(cp);
            append_value(target, Cell{TYPE_CHAR, 0, cp, 0});
            return;
        }
        case TYPE_INTEGER:
            append_value(target, Cell{TYPE_INTEGER, 0, uint32_t(read_zigzag()), 0});
            return;
        case TYPE_FLOAT: case TYPE_PERCENT: case TYPE_TIME: {
            double d;
            // The short form is a whole number in place of eight bytes. For a percent it counts
            // hundredths: a stored 50 becomes 0.5.
            if (s) {
                const int32_t i = read_zigzag();
                d = type == TYPE_PERCENT ? i / 100.0 : double(i);
            } else {
                d = read_double();
            }
            Cell c{type, 0, 0, 0};
            float_::set_double(&c, d);
            append_value(target, c);
            return;
        }
        case TYPE_PAIR: {
            const int32_t x = read_zigzag();
            const int32_t y = read_zigzag();
            append_value(target, Cell{TYPE_PAIR, 0, uint32_t(x), uint32_t(y)});
            return;
        }
        case TYPE_POINT2D: case TYPE_POINT3D: {
            // Values in braces are evaluated from left to right, so the first number read surely
            // lands in w1. The same reads as function arguments would have no fixed order.
            Cell c{type, read_u32(), read_u32(), 0};
            if (type == TYPE_POINT3D) c.w3 = read_u32();
            append_value(target, c);
            return;
        }
        case TYPE_DATE: {
            const uint32_t packed = read_u32();
            // The short-form bit and the flag inside the date both say whether a time follows, and
            // they must agree. Stepping back four bytes puts the error on the date word.
            if (((packed & date::HAS_TIME) != 0) != s) {
                p -= 4;
                invalid();
            }
            const double time = s ? read_double() : 0.0;
            check_date(packed, time);
            Cell c{TYPE_DATE, packed, 0, 0};
            float_::set_double(&c, time);
            append_value(target, c);
            return;
        }
        case TYPE_TYPESET: {
            const uint32_t n = read_byte();
            if (n > 12) invalid();
            // Starts as zeros so that a stream may leave off trailing zero bytes: with n = 2 the
            // other ten stay 0.
            uint8_t bits[12] = {};
            std::memcpy(bits, bytes(n), n);
            Cell c{TYPE_TYPESET, 0, 0, 0};
            // The 12 bytes fill w1, w2 and w3 in one copy.
            std::memcpy(&c.w1, bits, 12);
            append_value(target, c);
            return;
        }
        case TYPE_TUPLE: {
            // Three parts is the plain form and needs no count byte; another size is given in the
            // short form.
            const uint32_t n = s ? read_byte() : 3;
            if (n < 1 || n > 12) invalid();
            Cell c{TYPE_TUPLE, 0, 0, 0};
            tuple::store(&c, bytes(n), int32_t(n));
            append_value(target, c);
            return;
        }
        case TYPE_MONEY: {
            const uint8_t* payload = bytes(12);
            check_money(payload);
            // The sign is kept as a header flag, apart from the 12 payload bytes that fill the
            // other three words.
            Cell c{TYPE_MONEY | (s ? money::SIGN_FLAG : 0), 0, 0, 0};
            std::memcpy(&c.w1, payload, 12);
            append_value(target, c);
            return;
        }
        case TYPE_ISSUE: {
            const int32_t sym = read_symbol();
            // The pushed word supplies the symbol and the w1 of the new cell; only the type and
            // the index are replaced.
            Cell* w = word::push_global(sym);
            *w = Cell{TYPE_ISSUE, w->w1, w->w2, word::NO_INDEX};
            append(target, w);
            return;
        }
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
        case TYPE_REFINEMENT:
            word_record(target, type, s, shared);
            return;
        case TYPE_CONTEXT: {
            std::vector<int32_t> symbols;
            const ContextShape shape = context_header(symbols);
            context_record(target, shape, symbols);
            return;
        }
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_PATH: case TYPE_LIT_PATH: case TYPE_SET_PATH:
        case TYPE_GET_PATH: case TYPE_HASH: case TYPE_MAP: case TYPE_STRING: case TYPE_FILE:
        case TYPE_URL: case TYPE_TAG: case TYPE_EMAIL: case TYPE_REF: case TYPE_BINARY:
        case TYPE_VECTOR: case TYPE_BITSET: case TYPE_IMAGE:
            series_record(target, type, s, shared);
            return;
        case TYPE_ERROR:
            error_record(target, count());
            return;
        case TYPE_NATIVE: case TYPE_ACTION:
            native_record(target, type, count());
            return;
        case TYPE_OP:
            op_record(target, ANY_WRAPPED);  // the stream does not say what it wraps
            return;
        case TYPE_OBJECT:
            if (shared) {
                shared_object(target);
                return;
            }
            // With a target given, the object has been added to it already, so the returned cell
            // serves just to cut the stack back.
            stack::top = decode_owner(target, s);
            return;
        case TYPE_FUNCTION:
            if (shared) {
                shared_function(target);
                return;
            }
            stack::top = decode_function_owner(target);
            return;
        default:
            if (refused(type)) {
                const Cell t{TYPE_DATATYPE, type, 0, 0};
                fire(ErrorId::access_no_codec, &t);
            }
            invalid();
    }
}

void CompactReader::series_record(Cell* target, uint32_t type, bool s, bool shared) {
    // Maps and bitsets have no head. For a bitset the short-form bit means complemented and is
    // passed on to push_bitset below.
    const bool headed = type != TYPE_MAP && type != TYPE_BITSET;
    const uint32_t head = headed && s ? count() : 0;
    // A shared series has no content of its own: its head, if any, comes first and then the path
    // to the value whose buffer it takes.
    if (shared) {
        append_value(target, shared_series(type, head, reference_record()));
        return;
    }
    if (series::any_block(type) || type == TYPE_MAP) {
        block_record(target, type, head);
        return;
    }
    Cell* held;
    if (series::any_string(type)) {
        // One number holds both the length and the unit size: 22 is 5 units (22 >> 2) of code 2,
        // so 4 bytes each and 20 bytes of text. Code 3 would mean 8-byte units, which strings do
        // not have.
        const uint32_t u = count();
        const uint32_t code = u & 3;
        if (code == 3) invalid();
        const uint32_t unit = 1u << code;
        const uint32_t units = u >> 2;
        const uint8_t* raw = bytes(uint64_t(units) * unit);
        held = push_string(type, head, unit, raw, units);
    } else if (type == TYPE_BINARY) {
        const uint32_t n = count();
        held = push_binary(TYPE_BINARY, head, bytes(n), n);
    } else if (type == TYPE_VECTOR) {
        // The low two bits give the width as a power of two, from 1 to 8 bytes; the upper six are
        // the element type, which push_vector checks against that width.
        const uint32_t f = read_byte();
        const uint32_t width = 1u << (f & 3);
        const uint32_t n = count();
        held = push_vector(head, f >> 2, width, bytes(uint64_t(n) * width), n);
    } else if (type == TYPE_BITSET) {
        const uint32_t n = count();
        held = push_bitset(bytes(n), n, s);
    } else {  // image!
        const uint32_t w = count();
        const uint32_t h = count();
        // Checked before the pixels are taken, so that the error position is just after the two
        // sizes.
        if (w > 65535 || h > 65535) invalid();
        const uint8_t* argb = bytes(uint64_t(w) * h * 4);
        held = push_image(head, w, h, argb);
    }
    append(target, held);
}

void CompactReader::word_record(Cell* target, uint32_t type, bool s, bool shared) {
    const int32_t sym = read_symbol();
    // Without the short-form bit the symbol is all there is: the word is made global and then
    // given its own kind.
    if (!s) {
        Cell* w = word::push_global(sym);
        cell::set_type(w, type);
        append(target, w);
        return;
    }
    if (!codec) {
        // Boot image: the context is that of a root cell named by its number.
        const uint32_t number = count();
        const int32_t index = read_zigzag();
        Cell* held = stack::push(&NONE_CELL);
        *held = bound_word(type, sym, context_of_root(number), index);
        append(target, held);
        return;
    }
    // The index comes before the owner, but can be checked only in bound_word, once the context is
    // known.
    const int32_t index = read_zigzag();
    Cell* held = stack::push(&NONE_CELL);
    Off ctx;
    if (shared) {
        ctx = context_of_reference(reference_record());
    } else {
        // The owner comes inline: built, not added to the target, and the word takes its context.
        const uint8_t kind = read_byte();
        // Only a plain object or function lead byte may stand here; the prefixes are all above
        // 0x80 and are refused with the rest.
        if (kind >= 0x80) invalid();
        Cell* owner;
        if ((kind & 63) == TYPE_OBJECT) {
            owner = decode_owner(nullptr, (kind & SHORT_FORM) != 0);
        } else if ((kind & 63) == TYPE_FUNCTION) {
            owner = decode_function_owner(nullptr);
        } else {
            --p;
            invalid();
        }
        *held = *owner;
        // The owner is copied down into `held`, which keeps it on the data stack while everything
        // above is dropped. An object and a function both have their context in w1.
        stack::top = held + 1;
        ctx = held->w1;
    }
    *held = bound_word(type, sym, ctx, index);
    append(target, held);
}

// Bits 0 and 1 of the flags are the kind, bit 2 a stack context, bit 3 self, bit 4 that values
// follow: 0x18 is kind 0 with self and values. Bit 4 counts for nothing in a stack context.
Decoder::ContextShape CompactReader::context_header(std::vector<int32_t>& symbols) {
    const uint8_t flags = read_byte();
    ContextShape shape{uint32_t(flags & 3), (flags & 4) != 0, (flags & 8) != 0,
                       (flags & 16) != 0 && (flags & 4) == 0};
    const uint32_t n = count_within(1);
    symbols.resize(n);
    // The order matters: symbol i becomes slot i of the new context.
    for (uint32_t i = 0; i < n; ++i) symbols[i] = read_symbol();
    return shape;
}

// Reads the class id, the two handler numbers if the short-form bit is set, and then a context
// header that must follow directly. With a null target the object is built but not added anywhere,
// as an inline owner of a word needs.
Cell* CompactReader::decode_owner(Cell* target, bool s) {
    const int32_t class_id = read_zigzag();
    if (s) {
        // The handler words are rebuilt from the fields, which the handlers must be.
        read_zigzag();
        read_zigzag();
    }
    const uint8_t kind = read_byte();
    if (kind >= 0x80 || (kind & 63) != TYPE_CONTEXT) {
        --p;
        invalid();
    }
    std::vector<int32_t> symbols;
    const ContextShape shape = context_header(symbols);
    return object_owner_from(target, shape, symbols, class_id, s);
}

// The sizes of spec and body stand ahead of the context header, so they are read first and handed
// on along with its words.
Cell* CompactReader::decode_function_owner(Cell* target) {
    const uint32_t spec_size = count_within(1);
    const uint32_t body_size = count_within(1);
    const uint8_t kind = read_byte();
    if (kind >= 0x80 || (kind & 63) != TYPE_CONTEXT) {
        --p;
        invalid();
    }
    std::vector<int32_t> symbols;
    const ContextShape shape = context_header(symbols);
    return function_owner_from(target, shape, symbols, spec_size, body_size);
}

// Reads the lead of a spec or body, which must be a block record. A new-line prefix is accepted
// and dropped, as the part is not a value in a list; a shared prefix is passed on.
void CompactReader::function_part(Cell* target, Cell* function, bool body) {
    bool shared = false;
    for (;;) {
        const uint8_t b = read_byte();
        if (b == PREFIX_SHARED) {
            shared = true;
        } else if (b != PREFIX_NEW_LINE) {
            // Steps back so that the lead byte is read again below as the kind.
            --p;
            break;
        }
    }
    const uint8_t kind = read_byte();
    if (kind >= 0x80 || (kind & 63) != TYPE_BLOCK) {
        --p;
        invalid();
    }
    const uint32_t head = (kind & SHORT_FORM) ? count() : 0;
    function_block(target, function, body, shared, head);
}

void decode_records_cp(CompactReader& r, bool symbols) {
    const uint8_t* first = r.p;
    r.count();  // the writer's count of values: not needed
    const uint32_t length = r.count();
    if (r.p - first > 20) r.invalid();
    if (symbols) {
        const uint8_t* second = r.p;
        const uint32_t s = r.count();
        const uint32_t t = r.count();
        if (r.p - second > 20) r.invalid();
        // The table starts at p, where take_table measures its extent; p may be moved over it only
        // after that check.
        r.take_table(r.p, s, t);
        r.p += uint64_t(s) * 4 + t;
    }
    if (length > r.left()) r.invalid();
    // Drawing the end in to the stated length keeps a record from reading past it, and leaves any
    // bytes after it unread.
    r.end = r.p + length;
    while (r.p < r.end) r.decode_value(r.root);
}

[[noreturn]] void invalid_data(const Cell* payload) {
    fire(ErrorId::script_invalid_data, payload ? payload : &NONE_CELL);
}

// A boot image that cannot be read ends the start-up, as a failure the parent can see.
[[noreturn]] void boot_failure(const char* message) {
    print_line({PrintItem::str(message)});
    std::fflush(stdout);
    runtime::free_tracked();
    std::exit(1);
}

// A compressed stream: the payload size (a u32 after the flags) and a zstd frame of that many
// bytes, expanded into `out`. False when the size is 0, larger than what follows, or the frame
// does not decode; the expanded size is bounded by the decoder's own limit (2 GiB - 1).
bool expand(const uint8_t* buffer, int64_t length, std::vector<uint8_t>& out) {
    // Eight header bytes and the four of the size must be there before they are read.
    if (length < 12) return false;
    // Put together lowest byte first, whatever the byte order of the machine: 10 01 00 00 in hex
    // is 272.
    uint32_t size = uint32_t(buffer[8]) | uint32_t(buffer[9]) << 8 | uint32_t(buffer[10]) << 16 |
                    uint32_t(buffer[11]) << 24;
    if (size > uint64_t(length - 12) || size > uint32_t(INT32_MAX)) size = 0;
    if (size == 0) return false;
    int32_t n = 0;
    // The first call has no output and room for 0 bytes, so a frame with content answers TOO_SMALL
    // and leaves the size it needs in `n`. The second call does the work.
    const int32_t measured = zstd::decompress(nullptr, n, buffer + 12, int32_t(size));
    if (measured == zstd::DONE) return true;  // empty content: the records reader refuses it
    if (measured != zstd::TOO_SMALL || n <= 0) return false;
    try {
        out.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        // Turns the C++ exception into the language's own error, which callers of the decoder can
        // handle.
        fire(ErrorId::internal_no_memory);
    }
    int32_t got = n;
    return zstd::decompress(out.data(), got, buffer + 12, int32_t(size)) == zstd::DONE && got == n;
}

}  // namespace

// Checks the header, expands the body if it is compressed, and has the compact or the aligned
// reader fill `target`. In codec mode the result is null and the values are in the target; in boot
// mode it is the first cell this decode added.
Cell* decode(const uint8_t* buffer, Cell* target, bool codec, int64_t length, const Cell* payload) {
    // Node offsets are kept in locals across allocations throughout.
    collector::NodesPinned pinned;
    codec_q = codec;
    if (length < 8 || std::memcmp(buffer, "ZEMBIN", 6) != 0) {
        // In boot mode a bad header ends the process with a message; in codec mode it is raised as
        // an error that carries the payload.
        if (!codec) boot_failure("Error: Not a Zembin file!");
        invalid_data(payload);
    }
    CompactReader r;
    r.start = buffer;
    r.p = buffer + 8;
    r.end = buffer + length;
    r.root = target;
    r.codec = codec;
    const uint8_t flags = buffer[7];
    // Declared at this level because the reader's pointers go into it until the last record is
    // read.
    std::vector<uint8_t> expanded;
    if (flags & FLAG_COMPRESSED) {
        if (!expand(buffer, length, expanded)) {
            if (!codec) boot_failure("Error: Zembin compressed data corrupted!");
            invalid_data(payload);
        }
        // From here on the reader sees only the expanded copy, so its start moves along with p;
        // `before` accounts for the 12 bytes ahead of the frame in error positions.
        r.start = r.p = expanded.data();
        r.end = r.p + expanded.size();
        r.before = 12;
    }
    // Taken before any record is read, as it marks where the cells of this decode begin.
    r.root_base = Decoder::length_of(target->w2);
    if (flags & FLAG_COMPACT) {
        decode_records_cp(r, (flags & FLAG_SYMBOLS) != 0);
    } else {
        // The aligned variant's count and length words must be there at least.
        if (r.left() < 8) invalid_data(payload);
        decode_records(r, (flags & FLAG_SYMBOLS) != 0);
    }
    if (codec) return nullptr;
    // Worked out afresh from the node after decoding. If the stream held no values, this is the
    // tail of the block.
    return at<Cell>(buffer_of(target->w2)->head) + r.root_base;
}

// Appends the image's values to the root block with collection off for the whole load. Unless
// `keep` is set, root::base moves to the first of the new cells.
Cell* load_boot_image(const uint8_t* image, int64_t length, bool keep) {
    codec_q = false;
    collector::CollectionOff off;
    Cell* first = decode(image, &root::block, false, length);
    if (!keep) root::base = first;
    return first;
}

Cell* decode_binary(const Cell* payload) {
    // This cell holds the payload while it is read and then becomes the result, so the caller
    // finds one value at the top of the stack.
    Cell* result = stack::push(payload);
    if (type_of(*result) != TYPE_BINARY) invalid_data(result);
    const SeriesBuffer* b = buffer_of(result->w2);
    // The binary is read from its own head position, not from the start of its buffer. The sum is
    // made in 64 bits, and a head at or past the tail gives a size of 0, which is refused as too
    // short.
    const uint64_t from = uint64_t(b->head) + result->w1;
    const uint32_t n = from < b->tail ? uint32_t(b->tail - from) : 0;
    if (n < MIN_STREAM) invalid_data(result);
    // The reader keeps pointers into the bytes across allocations: it reads a copy.
    std::vector<uint8_t> bytes(at<uint8_t>(Off(from)), at<uint8_t>(Off(from)) + n);
    Cell* block = block::push_only(1);
    decode(bytes.data(), block, true, int64_t(n), result);
    // A stream of exactly one value gives that value itself; none or several give the block, which
    // is therefore empty for an empty stream.
    if (Decoder::length_of(block->w2) == 1)
        *result = *at<Cell>(buffer_of(block->w2)->head);
    else
        *result = *block;
    stack::top = result + 1;
    return result;
}

}  // namespace zem::zembin
