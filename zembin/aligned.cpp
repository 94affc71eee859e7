// The aligned variant: every field a little-endian 32-bit word, raw data padded to 4 bytes and
// doubles (high half first) preceded by padding to 8 bytes of the records. Padding is relative to
// the records, which the header, S, T, offsets and names precede: nothing is aligned in memory,
// so every field is copied out.
#include <cstring>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/bitset.hpp"
#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/date.hpp"
#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/image.hpp"
#include "datatypes/money.hpp"
#include "datatypes/object.hpp"
#include "datatypes/op.hpp"
#include "datatypes/series.hpp"
#include "datatypes/tuple.hpp"
#include "datatypes/word.hpp"
#include "runtime/collector.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "zembin/decoder.hpp"
#include "zembin/record_reader.hpp"
#include "zembin/writer.hpp"
#include "zembin/zembin.hpp"

namespace zem::zembin {

namespace {

// Fills a stack slot that gets its real value later, and replaces an error's stack field when that
// is not a block.
const Cell NONE_CELL{TYPE_NONE, 0, 0, 0};

// A zero word, so padding made of zero bytes reads as a header of this kind and can be skipped.
constexpr uint32_t TYPE_PADDING = 0;
// Marks a path to a value decoded earlier instead of a value of its own.
constexpr uint32_t TYPE_REFERENCE_RECORD = 255;
// Header bits; each means something only for the types named.
constexpr uint32_t UNIT_SHIFT = 8;             // tuple length, string and vector unit width
constexpr uint32_t WRAPPED_SHIFT = 16;         // op!
constexpr uint32_t BIT_SHARED = 1u << 19;      // series kinds, words, object!, function!
constexpr uint32_t BIT_NEGATIVE = 1u << 22;    // money!
constexpr uint32_t BIT_COMPLEMENT = 1u << 23;  // bitset!
constexpr uint32_t BIT_HANDLERS = 1u << 24;    // object!
constexpr uint32_t BIT_GLOBAL = 1u << 25;      // words
// Two bits, 26 and 27.
constexpr uint32_t KIND_SHIFT = 26;            // context records
constexpr uint32_t BIT_SELF = 1u << 28;
constexpr uint32_t BIT_STACK = 1u << 29;
// The values follow the symbols. The reader ignores this bit when BIT_STACK is set too.
constexpr uint32_t BIT_VALUES = 1u << 30;
constexpr uint32_t BIT_NEW_LINE = 1u << 31;

inline Cell* cells_of(Off node) { return at<Cell>(buffer_of(node)->head); }

// Tells for which types bit 19 means sharing. The check is needed because op! keeps its wrapped
// type in bits 16 to 23, which include bit 19.
bool shared_kind(uint32_t t) {
    return series::is_series(t) || t == TYPE_MAP || t == TYPE_BITSET || t == TYPE_OBJECT ||
           t == TYPE_FUNCTION || (t >= TYPE_WORD && t <= TYPE_REFINEMENT);
}

// 5 becomes 8 and 8 stays 8. The sum is done in 64 bits, so a size near 2^32 does not wrap to a
// small one.
uint64_t padded4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// --- Reader ---------------------------------------------------------------------------------

struct AlignedReader : RecordReader<AlignedReader> {
    static constexpr uint64_t UNIT = 4;  // the fewest bytes of a record

    uint32_t word() {
        need(4);
        uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    }
    // Refuses values with the top bit set, so sizes, head indexes, symbol entries and path steps
    // fit a signed 32-bit integer.
    uint32_t count() {
        const uint32_t v = word();
        if (v & 0x80000000u) invalid();
        return v;
    }
    // The halves are read in separate statements to fix their order. 1.0 comes as 0x3FF00000, then
    // 0.
    double high_low() {
        const uint64_t high = word();
        const uint64_t low = word();
        return std::bit_cast<double>(high << 32 | low);
    }
    // Raw data padded to 4 bytes.
    const uint8_t* raw(uint64_t n) {
        // The padding must be present as well: 5 bytes of data need and consume 8.
        need(padded4(n));
        const uint8_t* at = p;
        p += padded4(n);
        return at;
    }
    int32_t symbol() { return symbol_of_entry(count()); }
    // Skips the zero words the writer puts before doubles. On return p stands 4 bytes past the
    // header, which is why callers step back by 4 to raise an error at the header or to read it
    // again.
    uint32_t header() {
        uint32_t h = word();
        while ((h & 0xFF) == TYPE_PADDING) h = word();
        return h;
    }
    // Reads its own header, so a caller that has already consumed it must step p back first. The
    // steps go into path, which resolve_reference then turns into a cell.
    Cell reference_record() {
        if ((header() & 0xFF) != TYPE_REFERENCE_RECORD) {
            p -= 4;
            invalid();
        }
        const uint32_t n = count();
        // Checked before the resize, so a count larger than the remaining bytes can hold does not
        // cause a large allocation.
        if (n < 1 || n > MAX_PATH || uint64_t(n) * 4 > left()) invalid();
        path.resize(n);
        for (uint32_t i = 0; i < n; ++i) path[i] = count();
        return resolve_reference();
    }

    void decode_value(Cell* target);
    void record(Cell* target, uint32_t h);
    void series_record(Cell* target, uint32_t h, uint32_t type);
    ContextShape context_header(uint32_t h, std::vector<int32_t>& symbols);
    Cell* object_owner(Cell* target, uint32_t h);
    Cell* function_owner(Cell* target);
    void function_part(Cell* target, Cell* function, bool body);
};

// Reads one record, with any padding before it, and appends its value to target. Nested records
// come back through here, each bracketed by enter and leave.
void AlignedReader::decode_value(Cell* target) {
    enter();
    const uint32_t h = header();
    const uint32_t type = h & 0xFF;
    record(target, h);
    // The mark is set last because the cell does not exist until the record has been appended.
    // Context records carry no such mark.
    if ((h & BIT_NEW_LINE) && type != TYPE_CONTEXT) last(target)->header |= CELL_NEW_LINE;
    leave();
}

// Chooses by the low byte of the header. Each case must consume exactly the fields encode_value
// writes, in the same order, or the next header is read from the wrong place.
void AlignedReader::record(Cell* target, uint32_t h) {
    const uint32_t type = h & 0xFF;
    const bool shared = shared_kind(type) && (h & BIT_SHARED);
    switch (type) {
        case TYPE_DATATYPE: {
            const uint32_t id = word();
            check_datatype(id);
            append_value(target, Cell{TYPE_DATATYPE, id, 0, 0});
            return;
        }
        case TYPE_UNSET: case TYPE_NONE:
            append_value(target, Cell{type, 0, 0, 0});
            return;
        case TYPE_LOGIC:
            // Any non-zero word is stored as 1.
            append_value(target, Cell{TYPE_LOGIC, word() ? 1u : 0u, 0, 0});
            return;
        case TYPE_CHAR: {
            const uint32_t cp = word();
            check_char(cp);
            append_value(target, Cell{TYPE_CHAR, 0, cp, 0});
            return;
        }
        case TYPE_INTEGER:
            append_value(target, Cell{TYPE_INTEGER, 0, word(), 0});
            return;
        case TYPE_FLOAT: case TYPE_PERCENT: case TYPE_TIME: {
            Cell c{type, 0, 0, 0};
            float_::set_double(&c, high_low());
            append_value(target, c);
            return;
        }
        case TYPE_PAIR: {
            const uint32_t x = word();
            append_value(target, Cell{TYPE_PAIR, 0, x, word()});
            return;
        }
        case TYPE_POINT2D: case TYPE_POINT3D: {
            // Braces evaluate their items from left to right, so the first word read becomes word
            // 1. The same calls as function arguments would have no fixed order.
            Cell c{type, word(), word(), 0};
            if (type == TYPE_POINT3D) c.w3 = word();
            append_value(target, c);
            return;
        }
        case TYPE_DATE: {
            const uint32_t packed = word();
            const double time = high_low();
            // The double is present even when the date has no time, and must then be zero, as the
            // writer makes it.
            if (!(packed & date::HAS_TIME) && time != 0.0) invalid();
            check_date(packed, time);
            Cell c{TYPE_DATE, packed, 0, 0};
            float_::set_double(&c, time);
            append_value(target, c);
            return;
        }
        case TYPE_TYPESET: {
            const uint32_t w1 = word();
            const uint32_t w2 = word();
            append_value(target, Cell{TYPE_TYPESET, w1, w2, word()});
            return;
        }
        case TYPE_TUPLE: {
            // The length sits in bits 8 to 15 of the header, but 12 bytes follow whatever it is,
            // so a tuple of 3 still takes three words.
            const uint32_t n = h >> UNIT_SHIFT & 0xFF;
            if (n < 1 || n > 12) invalid();
            uint8_t bytes[12];
            for (int i = 0; i < 3; ++i) {
                const uint32_t w = word();
                std::memcpy(bytes + 4 * i, &w, 4);
            }
            Cell c{TYPE_TUPLE, 0, 0, 0};
            tuple::store(&c, bytes, int32_t(n));
            append_value(target, c);
            return;
        }
        case TYPE_MONEY: {
            uint8_t payload[12];
            for (int i = 0; i < 3; ++i) {
                const uint32_t w = word();
                std::memcpy(payload + 4 * i, &w, 4);
            }
            check_money(payload);
            // The sign travels in bit 22 of the record header and becomes the cell's own sign
            // flag; the 12 payload bytes are copied over words 1 to 3.
            Cell c{TYPE_MONEY | ((h & BIT_NEGATIVE) ? money::SIGN_FLAG : 0), 0, 0, 0};
            std::memcpy(&c.w1, payload, 12);
            append_value(target, c);
            return;
        }
        case TYPE_ISSUE: {
            // push_global is used to get a cell with words 1 and 2 filled for the symbol; it is
            // then rewritten as an issue without an index.
            Cell* w = word::push_global(symbol());
            *w = Cell{TYPE_ISSUE, w->w1, w->w2, word::NO_INDEX};
            append(target, w);
            return;
        }
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
        case TYPE_REFINEMENT: {
            const int32_t sym = symbol();
            // Boot images and codec data lay out a word differently, and bit 25 differs in
            // meaning: here it announces a value record, below it marks a global word.
            if (!codec) {
                // Boot image: a root number (-1: the global context), then the index; bit 25
                // says the word's value record follows.
                const uint32_t number = word();
                const int32_t index = int32_t(word());
                Cell* held = word::push_global(sym);
                cell::set_type(held, type);
                if (number != 0xFFFFFFFFu) *held = bound_word(type, sym, context_of_root(number), index);
                // Taken before the append, so it is the word's own position. The value is decoded
                // into target behind the word, and assign_word_value needs this position to find
                // the pair.
                const uint32_t word_at = length_of(target->w2);
                append(target, held);
                if (h & BIT_GLOBAL) {
                    decode_value(target);
                    assign_word_value(target, word_at);
                }
                return;
            }
            // Read before the global test because the writer puts an index into all three forms of
            // a word record; a global word leaves it unused.
            const int32_t index = int32_t(word());
            if (h & BIT_GLOBAL) {
                Cell* w = word::push_global(sym);
                cell::set_type(w, type);
                append(target, w);
                return;
            }
            // Reserves a slot below whatever decoding the owner pushes, so the stack can be cut
            // back to it afterwards.
            Cell* held = stack::push(&NONE_CELL);
            Off ctx;
            if (shared) {
                ctx = context_of_reference(reference_record());
            } else {
                // The first word bound to an owner that has not been written yet carries that
                // owner's record inside its own. A shared owner would have come as a reference, so
                // the shared bit is refused here.
                const uint32_t owner = header();
                Cell* made;
                if ((owner & 0xFF) == TYPE_OBJECT && !(owner & BIT_SHARED)) {
                    // With a null target the owner is decoded without being appended to the block
                    // that receives the word.
                    made = object_owner(nullptr, owner);
                } else if ((owner & 0xFF) == TYPE_FUNCTION && !(owner & BIT_SHARED)) {
                    made = function_owner(nullptr);
                } else {
                    p -= 4;
                    invalid();
                }
                *held = *made;
                // Drops everything above the copied owner. Word 1 of both an object and a function
                // cell is its context node, so one line serves both.
                stack::top = held + 1;
                ctx = held->w1;
            }
            *held = bound_word(type, sym, ctx, index);
            append(target, held);
            return;
        }
        case TYPE_CONTEXT: {
            std::vector<int32_t> symbols;
            const ContextShape shape = context_header(h, symbols);
            context_record(target, shape, symbols);
            return;
        }
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_PATH: case TYPE_LIT_PATH: case TYPE_SET_PATH:
        case TYPE_GET_PATH: case TYPE_HASH: case TYPE_MAP: case TYPE_STRING: case TYPE_FILE:
        case TYPE_URL: case TYPE_TAG: case TYPE_EMAIL: case TYPE_REF: case TYPE_BINARY:
        case TYPE_VECTOR: case TYPE_BITSET: case TYPE_IMAGE:
            series_record(target, h, type);
            return;
        case TYPE_ERROR:
            error_record(target, word());
            return;
        case TYPE_NATIVE: case TYPE_ACTION:
            native_record(target, type, word());
            return;
        case TYPE_OP: {
            const uint32_t wrapped = h >> WRAPPED_SHIFT & 0xFF;
            op_record(target, wrapped);
            return;
        }
        case TYPE_OBJECT:
            if (shared) {
                shared_object(target);
                return;
            }
            // object_owner returns its cell on the stack. Setting the top to that cell removes it,
            // as the object is already in target. The function case below works the same way.
            stack::top = object_owner(target, h);
            return;
        case TYPE_FUNCTION:
            if (shared) {
                shared_function(target);
                return;
            }
            stack::top = function_owner(target);
            return;
        case TYPE_REFERENCE_RECORD: {
            // record was given the header already read, while reference_record reads one itself.
            p -= 4;
            append_value(target, reference_record());
            return;
        }
        // These types have no record form; the error names the datatype. encode_value refuses the
        // same ones.
        case TYPE_ROUTINE: case TYPE_TRIPLE: case TYPE_HANDLE: case TYPE_PORT: case TYPE_EVENT: {
            const Cell t{TYPE_DATATYPE, type, 0, 0};
            fire(ErrorId::access_no_codec, &t);
        }
        default:
            p -= 4;
            invalid();
    }
}

// Fields come in the order head index, then either a reference or the contents. Maps and bitsets
// have no head index.
void AlignedReader::series_record(Cell* target, uint32_t h, uint32_t type) {
    const bool headed = type != TYPE_MAP && type != TYPE_BITSET;
    const uint32_t head = headed ? count() : 0;
    if (h & BIT_SHARED) {
        // The head index belongs to this value and the buffer to the one referred to, so two
        // series can share data at different positions.
        append_value(target, shared_series(type, head, reference_record()));
        return;
    }
    if (series::any_block(type) || type == TYPE_MAP) {
        block_record(target, type, head);
        return;
    }
    Cell* held;
    if (series::any_string(type)) {
        const uint32_t unit = h >> UNIT_SHIFT & 0xFF;
        if (unit != 1 && unit != 2 && unit != 4) invalid();
        // Counts units, not bytes: 3 units of width 2 are 6 bytes of data and take 8 in the
        // stream.
        const uint32_t units = count();
        const uint8_t* bytes = raw(uint64_t(units) * unit);
        held = push_string(type, head, unit, bytes, units);
    } else if (type == TYPE_BINARY) {
        const uint32_t n = count();
        held = push_binary(TYPE_BINARY, head, raw(n), n);
    } else if (type == TYPE_VECTOR) {
        const uint32_t width = h >> UNIT_SHIFT & 0xFF;
        const uint32_t n = count();
        const uint32_t element = word();
        // The width is checked after all three fields are read but before it is used to size the
        // data.
        if (width != 1 && width != 2 && width != 4 && width != 8) invalid();
        held = push_vector(head, element, width, raw(uint64_t(n) * width), n);
    } else if (type == TYPE_BITSET) {
        const uint32_t n = count();
        held = push_bitset(raw(n), n, (h & BIT_COMPLEMENT) != 0);
    } else {  // image!
        // Height is in the upper 16 bits and width in the lower: 100x50 is 0x00320064, followed by
        // 100 * 50 * 4 = 20000 bytes. The product is formed in 64 bits because the largest sizes
        // exceed 32.
        const uint32_t size = word();
        const uint32_t w = size & 0xFFFF;
        const uint32_t ht = size >> 16;
        held = push_image(head, w, ht, raw(uint64_t(w) * ht * 4));
    }
    append(target, held);
}

// Reads the symbols and leaves the values, if any, to the caller's next step. The bound of 4 is
// the size of one symbol entry.
Decoder::ContextShape AlignedReader::context_header(uint32_t h, std::vector<int32_t>& symbols) {
    ContextShape shape{h >> KIND_SHIFT & 3, (h & BIT_STACK) != 0, (h & BIT_SELF) != 0,
                       (h & BIT_VALUES) != 0 && !(h & BIT_STACK)};
    const uint32_t n = count_within(4);
    symbols.resize(n);
    for (uint32_t i = 0; i < n; ++i) symbols[i] = symbol();
    return shape;
}

// Expects the object header to be consumed already. The class id, the two optional handler words
// and the context header follow in the order object_body writes them.
Cell* AlignedReader::object_owner(Cell* target, uint32_t h) {
    const int32_t class_id = int32_t(word());
    const bool handlers = (h & BIT_HANDLERS) != 0;
    if (handlers) {
        // These two words are consumed to stay in step with the stream. object_owner_from is told
        // just that handlers were present.
        word();
        word();
    }
    const uint32_t ch = header();
    if ((ch & 0xFF) != TYPE_CONTEXT) {
        p -= 4;
        invalid();
    }
    std::vector<int32_t> symbols;
    const ContextShape shape = context_header(ch, symbols);
    return object_owner_from(target, shape, symbols, class_id, handlers);
}

// The sizes of spec and body stand before the context, while the two blocks come after it and are
// read through function_part.
Cell* AlignedReader::function_owner(Cell* target) {
    const uint32_t spec_size = count_within(4);
    const uint32_t body_size = count_within(4);
    const uint32_t ch = header();
    if ((ch & 0xFF) != TYPE_CONTEXT) {
        p -= 4;
        invalid();
    }
    std::vector<int32_t> symbols;
    const ContextShape shape = context_header(ch, symbols);
    return function_owner_from(target, shape, symbols, spec_size, body_size);
}

// Reads the header of a function's spec or body, as body tells. It must be a block, though it may
// be a shared one.
void AlignedReader::function_part(Cell* target, Cell* function, bool body) {
    const uint32_t h = header();
    if ((h & 0xFF) != TYPE_BLOCK) {
        p -= 4;
        invalid();
    }
    // The count read here is the block's head index; the number of cells, or the reference, is
    // still to come.
    function_block(target, function, body, (h & BIT_SHARED) != 0, count());
}

// --- Writer ---------------------------------------------------------------------------------

struct AlignedWriter : Writer {
    // Holds the records alone when values are encoded. Its size is therefore an offset from the
    // start of the records, which is what pad_binary works on.
    std::vector<uint8_t> out;

    AlignedWriter() { name_alignment = 8; }

    void word(uint32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    }
    // As records are multiples of 4 bytes, padding to 8 adds nothing or one zero word: 12 becomes
    // 16. That word is what header() skips.
    void pad_binary(size_t to) {
        while (out.size() % to) out.push_back(0);
    }
    // Callers write the unpadded size first, since the reader needs it to work out how much
    // padding follows.
    void raw(const uint8_t* p, size_t n) {
        out.insert(out.end(), p, p + n);
        pad_binary(4);
    }
    void high_low(double d) {
        const uint64_t bits = std::bit_cast<uint64_t>(d);
        word(uint32_t(bits >> 32));
        word(uint32_t(bits));
    }
    // Writes the header, the number of steps and the steps, the layout reference_record reads.
    void emit_reference(uint32_t step) {
        const std::vector<uint32_t> path = path_of(step);
        word(TYPE_REFERENCE_RECORD);
        word(uint32_t(path.size()));
        for (uint32_t i : path) word(i);
    }

    void encode_value(Cell v);
    void series(const Cell& v, uint32_t t, uint32_t nl);
    void word_record(const Cell& v, uint32_t t, uint32_t nl);
    void context_record(Off ctx);
    void object_body(Cell object, uint32_t nl);
    void function_body_record(Cell function, uint32_t nl);
};

// Writes one value, nested ones included, and moves counter on by one at the end. The layouts here
// must match those in AlignedReader::record field by field.
void AlignedWriter::encode_value(const Cell v) {
    enter();
    const uint32_t nl = (v.header & CELL_NEW_LINE) ? BIT_NEW_LINE : 0;
    const uint32_t t = type_of(v);
    switch (t) {
        case TYPE_UNSET: case TYPE_NONE:
            word(t | nl);
            break;
        case TYPE_DATATYPE:
            word(t | nl);
            word(v.w1);
            break;
        case TYPE_LOGIC:
            word(t | nl);
            word(v.w1 ? 1 : 0);
            break;
        case TYPE_CHAR: case TYPE_INTEGER:
            word(t | nl);
            word(v.w2);
            break;
        case TYPE_FLOAT: case TYPE_PERCENT: case TYPE_TIME:
            // The padding goes before the header, not between header and double, so the reader
            // meets it where it looks for a header.
            pad_binary(8);
            word(t | nl);
            high_low(float_::get(&v));
            break;
        case TYPE_PAIR:
            word(t | nl);
            word(v.w2);
            word(v.w3);
            break;
        case TYPE_POINT2D: case TYPE_POINT3D:
            word(t | nl);
            word(v.w1);
            word(v.w2);
            if (t == TYPE_POINT3D) word(v.w3);
            break;
        case TYPE_DATE:
            word(t | nl);
            word(v.w1);
            // Without a time the cell's double is not used; 0.0 is written because the reader
            // accepts nothing else there.
            high_low((v.w1 & date::HAS_TIME) ? float_::get(&v) : 0.0);
            break;
        case TYPE_TYPESET: case TYPE_MONEY:
            // A typeset and a money value are both three plain words; the sign bit is added for
            // money alone.
            word(t | nl | ((t == TYPE_MONEY && (v.header & money::SIGN_FLAG)) ? BIT_NEGATIVE : 0));
            word(v.w1);
            word(v.w2);
            word(v.w3);
            break;
        case TYPE_TUPLE:
            word(t | nl | uint32_t(tuple::length(&v)) << UNIT_SHIFT);
            word(v.w1);
            word(v.w2);
            word(v.w3);
            break;
        case TYPE_ISSUE:
            word(t | nl);
            word(symbol_entry(int32_t(v.w2)));
            break;
        case TYPE_ERROR: {
            push_index(v.w1);
            const Cell code = *error::field(&v, error::FIELD_CODE);
            word(t | nl);
            // A code that is not an integer is written as 0.
            word(type_of(code) == TYPE_INTEGER ? code.w2 : 0);
            for (int32_t i = error::FIELD_ARG1; i <= error::FIELD_STACK; ++i) {
                Cell field = *error::field(&v, i);
                // The stack field is written as a block or as none, so a value of another type
                // there does not reach encode_value.
                if (i == error::FIELD_STACK && type_of(field) != TYPE_BLOCK) field = NONE_CELL;
                encode_value(field);
            }
            pop_index();
            break;
        }
        case TYPE_NATIVE: case TYPE_ACTION:
            word(t | nl);
            word(v.w1);
            encode_value(Cell{TYPE_BLOCK, 0, v.w2, 0});
            // The spec block went through encode_value, which moved counter on. Taking that back
            // makes the native and its spec count as one value; the op case does the same.
            --counter;
            break;
        case TYPE_OP: {
            const uint32_t wrapped = op::wrapped_type(&v);
            // Tested before the header is written, as a routine has no record that could follow
            // it.
            if (wrapped == TYPE_ROUTINE) refuse(v);
            word(t | nl | wrapped << WRAPPED_SHIFT);
            // The op's three words are written as a cell of the wrapped type, so the record holds
            // a full native, action or function record after its own header.
            encode_value(Cell{wrapped, v.w1, v.w2, v.w3});
            --counter;
            break;
        }
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
        case TYPE_REFINEMENT:
            word_record(v, t, nl);
            break;
        case TYPE_OBJECT:
            // A non-zero path means the context is already in the stream, so a reference replaces
            // the body. Otherwise the body is written between push_index and pop_index, which
            // bracket its nested values.
            if (const uint32_t path = find_shared_path(v.w1)) {
                word(t | nl | BIT_SHARED);
                emit_reference(path);
                break;
            }
            push_index(v.w1);
            object_body(v, nl);
            pop_index();
            break;
        case TYPE_FUNCTION:
            if (const uint32_t path = find_shared_path(v.w1)) {
                word(t | nl | BIT_SHARED);
                emit_reference(path);
                break;
            }
            push_index(v.w1);
            function_body_record(v, nl);
            pop_index();
            break;
        case TYPE_ROUTINE: case TYPE_EVENT: case TYPE_HANDLE: case TYPE_TRIPLE: case TYPE_PORT:
            refuse(v);
        default:
            if (series::is_series(t) || t == TYPE_MAP || t == TYPE_BITSET) {
                series(v, t, nl);
                break;
            }
            refuse(v);
    }
    ++counter;
}

// The counterpart of series_record. The header and the head index are written for shared and
// unshared series alike; the contents follow for an unshared one.
void AlignedWriter::series(const Cell& v, uint32_t t, uint32_t nl) {
    const Off node = v.w2;
    const bool headed = t != TYPE_MAP && t != TYPE_BITSET;
    const uint32_t path = node ? find_shared_path(node) : 0;
    uint32_t h = t | nl | (path ? BIT_SHARED : 0);
    // A null node has no buffer to ask, so the width falls back to 1.
    const uint32_t unit = node ? unit_of(buffer_of(node)) : 1;
    if (series::any_string(t) || t == TYPE_VECTOR) h |= unit << UNIT_SHIFT;
    if (t == TYPE_BITSET && bitset::complemented(&v)) h |= BIT_COMPLEMENT;
    word(h);
    if (headed) word(v.w1);
    if (path) {
        emit_reference(path);
        return;
    }
    if (node) push_index(node);
    if (series::any_block(t)) {
        const uint32_t n = cells_in(node);
        word(n);
        for (uint32_t i = 0; i < n; ++i) encode_value(cells_of(node)[i]);
    } else if (t == TYPE_MAP) {
        // The number in front and the cells after it both leave out entries that are not live, so
        // the two agree.
        word(live_map_cells(node));
        each_live_pair(node, [this](const Cell& c) { encode_value(c); });
    } else if (t == TYPE_IMAGE) {
        const uint32_t w = uint32_t(image::width(&v));
        const uint32_t ht = uint32_t(image::height(&v));
        word(ht << 16 | w);
        append_pixels(out, v, w, ht);  // a multiple of 4 bytes: no padding
    } else {
        const SeriesBuffer* b = buffer_of(node);
        // The extent in bytes divided by the width: 6 bytes of width 2 give 3 units. The data is
        // written from the buffer's head, not from the value's index, since that index was written
        // on its own.
        const uint32_t n = (b->tail - b->head) / unit;
        word(n);
        if (t == TYPE_VECTOR) word(v.w3);
        raw(at(b->head), size_t(n) * unit);
    }
    if (node) pop_index();
}

// A word takes one of three forms: global, bound with a reference to an owner already written, or
// bound with the owner's record inside. All three start with header, symbol entry and index.
void AlignedWriter::word_record(const Cell& v, uint32_t t, uint32_t nl) {
    const uint32_t entry = symbol_entry(int32_t(v.w2));
    const Off ctx = v.w1;
    // The tests on global_word come first so that the context of a global word is not searched for
    // an owner or a path.
    const uint32_t owner = global_word(v) ? uint32_t(TYPE_NONE) : owner_type(ctx);
    const uint32_t path = global_word(v) ? 0 : find_shared_path(ctx);
    // A context owned by neither an object nor a function has no record to refer to, so the word
    // is written as a global one.
    if (!path && owner != TYPE_OBJECT && owner != TYPE_FUNCTION) {
        word(t | nl | BIT_GLOBAL);
        word(entry);
        word(v.w3);
        return;
    }
    word(t | nl | (path ? BIT_SHARED : 0));
    word(entry);
    word(v.w3);
    if (path) {
        emit_reference(path);
        return;
    }
    push_index(ctx);
    const Cell holder = *context::owner_of(ctx);
    // The new-line mark is already in the word's own header, so the owner's record gets 0.
    if (owner == TYPE_OBJECT)
        object_body(holder, 0);
    else
        function_body_record(holder, 0);
    pop_index();
}

// Writes the header with its flags, the word count, one symbol entry per word and, if BIT_VALUES
// is set, one full record per value in the same order.
void AlignedWriter::context_record(Off ctx) {
    const Cell c = *context::cell_of(ctx);
    const bool stack = (c.header & context::ON_STACK) != 0;
    const int32_t n = context::word_count(ctx);
    const bool values = context_values_written(ctx);
    // The kind is shifted down from its place in the cell header before going to bits 26 and 27 of
    // the record.
    word(TYPE_CONTEXT | ((c.header & context::KIND_MASK) >> context::KIND_SHIFT) << KIND_SHIFT |
         ((c.header & context::HAS_SELF) ? BIT_SELF : 0) | (stack ? BIT_STACK : 0) |
         (values ? BIT_VALUES : 0));
    word(uint32_t(n));
    for (int32_t i = 0; i < n; ++i) word(symbol_entry(int32_t(context::word_in(ctx, i)->w2)));
    if (values)
        for (int32_t i = 0; i < n; ++i) encode_value(*context::value_cell(ctx, i));
}

// The header bit and the two handler words depend on the same test of word 3, so the reader knows
// from the header whether to expect them.
void AlignedWriter::object_body(const Cell object, uint32_t nl) {
    const bool handlers = object.w3 != 0;
    word(TYPE_OBJECT | nl | (handlers ? BIT_HANDLERS : 0));
    word(object.w2);
    if (handlers) {
        word(cells_of(object.w3)[0].w2);
        word(cells_of(object.w3)[1].w2);
    }
    context_record(object.w1);
}

// Both sizes are written ahead of the context, and a missing body counts as 0 cells.
void AlignedWriter::function_body_record(const Cell function, uint32_t nl) {
    const Cell body = function_body(function);
    word(TYPE_FUNCTION | nl);
    word(cells_in(function.w2));
    word(body.w2 ? cells_in(body.w2) : 0);
    context_record(function.w1);
    // The context's values may have moved counter. Resetting it gives the spec position 0 and the
    // body position 1.
    counter = 0;
    encode_value(Cell{TYPE_BLOCK, 0, function.w2, 0});
    if (body.w2) {
        encode_value(body);
    } else {
        // A missing body becomes an empty block: header, head index 0, count 0. counter is moved
        // on by hand because encode_value was not called.
        word(TYPE_BLOCK);
        word(0);
        word(0);
        ++counter;
    }
}

}  // namespace

// Reads the sizes, takes the symbol table if there is one, and appends the records to root until
// the declared length is used up.
void decode_records(Decoder& d, bool symbols) {
    AlignedReader r;
    // Copies the state of the general decoder into this reader, which then works on its own copy
    // of the position.
    static_cast<Decoder&>(r) = d;
    r.count();  // the writer's count of values: not needed
    const uint32_t length = r.count();
    if (symbols) {
        const uint32_t s = r.count();
        const uint32_t t = r.count();
        // The table is s offsets of 4 bytes followed by t bytes of names. It must be taken before
        // the records, whose symbol fields are indexes into it.
        r.take_table(r.p, s, t);
        r.p += uint64_t(s) * 4 + t;
    }
    // Checked before end is moved, so the records cannot reach past the input.
    if (length > r.left()) r.invalid();
    r.end = r.p + length;
    while (r.p < r.end) {
        // Padding at the end of the records is no record.
        const uint8_t* at = r.p;
        uint32_t h = 0;
        if (r.left() >= 4) std::memcpy(&h, at, 4);
        // The word is looked at without moving p. Left to decode_value, header() would skip the
        // padding and then demand a record that is not there.
        if (r.left() >= 4 && (h & 0xFF) == TYPE_PADDING) {
            r.p += 4;
            continue;
        }
        r.decode_value(r.root);
    }
}

// The result replaces the pushed copy of the argument, so the call leaves one cell on the stack.
Cell* encode(const Cell* value) {
    Cell* held = stack::push(value);
    codec_q = true;
    std::vector<uint8_t> stream;
    {
        // The writer finds shared buffers by their node, so nodes must stay put while it runs. The
        // scope ends before binary::load makes the result.
        collector::NodesPinned pinned;
        AlignedWriter w;
        // The records are written first because their length and the symbol table, both of which
        // stand before them, are known only afterwards.
        w.encode_value(*held);
        // A second writer used just for its word function, which builds the header.
        AlignedWriter head;
        const uint8_t flags = w.symbols.empty() ? uint8_t(0) : FLAG_SYMBOLS;
        const uint8_t magic[8] = {'Z', 'E', 'M', 'B', 'I', 'N', 2, flags};
        head.out.assign(magic, magic + 8);
        // The number of values, which is one here. With the length after it the fixed header is 16
        // bytes.
        head.word(1);
        head.word(uint32_t(w.out.size()));
        // Matches the flag byte above: without symbols neither the two sizes nor the table is
        // written, and the records follow the length directly.
        if (!w.symbols.empty()) {
            head.word(uint32_t(w.symbols.size()));
            head.word(uint32_t(w.names.size()));
            for (uint32_t o : w.name_offsets) head.word(o);
            head.out.insert(head.out.end(), w.names.begin(), w.names.end());
        }
        stream = std::move(head.out);
        stream.insert(stream.end(), w.out.begin(), w.out.end());
    }
    Cell* made = binary::load(stream.data(), uint32_t(stream.size()));
    *held = *made;
    // Cuts off the cell binary::load returned, now that it has been copied to held.
    stack::top = held + 1;
    return held;
}

}  // namespace zem::zembin
