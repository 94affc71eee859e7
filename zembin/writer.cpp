// The compact writer and the reference state both writers share.
#include "zembin/writer.hpp"

#include <cmath>
#include <cstring>

#include "datatypes/binary.hpp"
#include "datatypes/date.hpp"
#include "datatypes/bitset.hpp"
#include "datatypes/context.hpp"
#include "datatypes/error.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/image.hpp"
#include "datatypes/money.hpp"
#include "datatypes/op.hpp"
#include "datatypes/series.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/tuple.hpp"
#include "runtime/collector.hpp"
#include "runtime/entry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"
#include "zembin/zembin.hpp"

namespace zem::zembin {

namespace {

// Stack space that must still be free when a nested value is entered, 262144 bytes, so a deep
// structure ends in an error before the C stack itself runs out.
constexpr size_t STACK_MARGIN = size_t{256} << 10;

inline Cell* cells_of(Off node) { return at<Cell>(buffer_of(node)->head); }

}  // namespace

// Each symbol id gets an entry number in order of first use, and a repeat returns the same number.
// The name's start offset is taken before its text is added. The zero bytes after the text end the
// name and pad the pool, so the next name starts on a multiple of name_alignment.
uint32_t Writer::symbol_entry(int32_t id) {
    auto found = entries.find(id);
    if (found != entries.end()) return found->second;
    const uint32_t e = uint32_t(symbols.size());
    entries.emplace(id, e);
    symbols.push_back(id);
    name_offsets.push_back(uint32_t(names.size()));
    names += symbol::utf8(id);
    names.push_back('\0');
    while (names.size() % name_alignment) names.push_back('\0');
    return e;
}

// Step numbers start at 1, which leaves 0 free to mean that the node has not been written yet.
uint32_t Writer::find_shared_path(Off key) const {
    auto found = paths.find(key);
    return found == paths.end() ? 0 : found->second;
}

// Follows parent links from the step up to the root, which yields the indexes backwards, then
// reverses them. With steps {0, 3} and {1, 2}, path_of(2) collects 2, 3 and returns 3, 2: child 3
// at the top, then its child 2.
std::vector<uint32_t> Writer::path_of(uint32_t step) const {
    std::vector<uint32_t> path;
    for (; step; step = steps[step - 1].parent) path.push_back(steps[step - 1].index);
    return {path.rbegin(), path.rend()};
}

// Opens a level for a node about to be written. The path is registered before the children are
// encoded, so a child that leads back to this node finds it and becomes a reference instead of
// endless recursion. A key that already has a path keeps its first one.
void Writer::push_index(Off key) {
    cycles::push(key);
    steps.push_back({current, counter});
    current = uint32_t(steps.size());
    counter = 0;
    paths.emplace(key, current);
}

// Restores the index the node itself had, not the one after it; the caller still has to count the
// node. Its path stays registered, so later records can refer to it. Must pair with push_index.
void Writer::pop_index() {
    counter = steps[current - 1].index;
    current = steps[current - 1].parent;
    cycles::pop();
}

// Symbols and names are kept: only the paths belong to a single record, while the symbol table
// serves the whole stream.
void Writer::reset_paths() {
    paths.clear();
    steps.clear();
    current = 0;
    counter = 0;
}

// Run at the start of each value record, since nesting in the data becomes recursion here.
void Writer::enter() {
    if (runtime::c_stack_remaining() < STACK_MARGIN) fire(ErrorId::internal_stack_overflow);
}

void Writer::refuse(const Cell& value) {
    // Nothing of the refused encode survives: the state is the writer object's own.
    Cell* v = stack::push(&value);
    fire(ErrorId::access_no_codec, v);
}

// A zero context counts as global too. Callers test this before asking for an owner, because
// owner_type reads through the context it is given.
bool Writer::global_word(const Cell& word) {
    return word.w1 == 0 || word.w1 == context::global;
}

// The owner of a word's context when the reader can rebuild it inline (object! or function!);
// a word of any other non-global context can only be written as a reference or unbound.
uint32_t Writer::owner_type(Off ctx) {
    return type_of(*context::owner_of(ctx));
}

// Counts from the buffer's head, not from a value's own position, so cells before that position
// are included. The position is written separately.
uint32_t Writer::cells_in(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return (b->tail - b->head) / sizeof(Cell);
}

// Extension cell 1 holds the body. When it is not a block, the result is a block cell with node 0,
// so callers must test w2 before reading its buffer.
Cell Writer::function_body(const Cell& function) {
    const Cell body = *function::extension(&function, 1);
    return type_of(body) == TYPE_BLOCK ? body : Cell{TYPE_BLOCK, 0, 0, 0};
}

// Counts cells, not pairs: a value cell with header 0 marks a dead pair, so three pairs with one
// dead give 4. The result must equal the number of cells each_live_pair visits, because it is
// written as the count in front of them.
uint32_t Writer::live_map_cells(Off node) {
    const Cell* cells = cells_of(node);
    const uint32_t n = cells_in(node);
    uint32_t live = 0;
    for (uint32_t i = 0; i + 1 < n; i += 2)
        if (cells[i + 1].header != 0) live += 2;
    return live;
}

// False lets the record leave the values out altogether, for a context on the stack or one whose
// words are all unset. A single set value makes it true, and then all the values are written,
// unset ones included, to keep them in step with the words.
bool Writer::context_values_written(Off ctx) {
    if (context::cell_of(ctx)->header & context::ON_STACK) return false;
    const int32_t n = context::word_count(ctx);
    for (int32_t i = 0; i < n; ++i)
        if (type_of(*context::value_cell(ctx, i)) != TYPE_UNSET) return true;
    return false;
}

// Adds width * height * 4 bytes, as zeros when the image has no node: 2 by 3 gives 24. The size_t
// cast widens the product before it is multiplied. The extracted data is copied out before its
// stack slot is released.
void Writer::append_pixels(std::vector<uint8_t>& out, const Cell& image, uint32_t width,
                           uint32_t height) {
    if (image.w2 && width && height) {
        Cell* held = stack::push(&image);
        Cell* data = image::extract_data(held, 2);
        const SeriesBuffer* b = buffer_of(data->w2);
        out.insert(out.end(), at(b->head), at(b->head) + (b->tail - b->head));
        stack::top = held;
    } else {
        out.insert(out.end(), size_t(width) * height * 4, 0);
    }
}

// --- Compact records --------------------------------------------------------------------------

namespace {

// Appends records to `out` while the inherited state tracks symbols and paths. `counter` is the
// index of the next record within the current level, and a reference is a list of such indexes, so
// every record must advance it exactly as the reader counts.
struct CompactWriter : Writer {
    std::vector<uint8_t> out;

    void write_byte(uint32_t b) { out.push_back(uint8_t(b)); }
    // Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
    // 0x02.
    void write_varint(uint32_t v) {
        while (v >= 0x80) {
            out.push_back(uint8_t(v | 0x80));
            v >>= 7;
        }
        out.push_back(uint8_t(v));
    }
    // Folds the sign into the lowest bit so small negatives stay short: 0, -1, 1, -2 become 0, 1,
    // 2, 3. One byte covers -64 to 63.
    void write_zigzag(int32_t s) { write_varint((uint32_t(s) << 1) ^ uint32_t(s >> 31)); }
    // Copies the bytes in the machine's own order; write_double does the same.
    void write_u32(uint32_t v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
    }
    void write_double(double d) {
        uint8_t b[8];
        std::memcpy(b, &d, 8);
        out.insert(out.end(), b, b + 8);
    }
    void append_bytes(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
    // The type takes the low six bits and the flag `s` takes 0x40, so the byte never exceeds 0x7F.
    // That leaves 0x80 and above for the one-byte integers and markers. A type of 63 or more is
    // written as 63 followed by the type as a varint.
    void write_kind(uint32_t type, bool s) {
        if (type < 63) {
            write_byte(type | (s ? 0x40 : 0));
        } else {
            write_byte(63 | (s ? 0x40 : 0));
            write_varint(type);
        }
    }
    // The step count comes first, then the indexes from the outermost level inwards.
    void write_reference(uint32_t step) {
        const std::vector<uint32_t> path = path_of(step);
        write_varint(uint32_t(path.size()));
        for (uint32_t i : path) write_varint(i);
    }

    void encode_value_cp(Cell v);
    void encode_context_cp(Off ctx);
    void object_body(Cell object);
    void function_body_record(Cell function);
    void series(const Cell& v, uint32_t t);
    void word(const Cell& v, uint32_t t);
};

// Whole doubles in the 32-bit range (and not -0.0) take the short form.
bool short_whole(double x, int32_t& i) {
    // The negated test also turns away NaN, which fails both comparisons, before the conversion to
    // int32_t.
    if (!(x >= -2147483000.0 && x <= 2147483000.0)) return false;
    if (x != std::trunc(x) || (x == 0 && std::signbit(x))) return false;
    i = int32_t(x);
    return true;
}

// Holds a percent as whole hundredths of the stored value when dividing gives back exactly the
// same double. 0.5 becomes 50. 0.125 rounds to 13, and 0.13 is not 0.125, so it takes the full
// form. The range keeps the product within int32_t, and -0.0 is refused because an integer would
// lose its sign.
bool short_percent(double x, int32_t& i) {
    if (!(x >= -21474836.0 && x <= 21474836.0)) return false;
    if (x == 0 && std::signbit(x)) return false;
    const double hundred = std::round(x * 100.0);  // half away from zero
    if (hundred / 100.0 != x) return false;
    i = int32_t(hundred);
    return true;
}

void CompactWriter::encode_value_cp(const Cell v) {
    enter();
    // A marker in front of the record it applies to, references included; it takes no index of its
    // own.
    if (v.header & CELL_NEW_LINE) write_byte(0xC0);
    const uint32_t t = type_of(v);
    switch (t) {
        case TYPE_UNSET: case TYPE_NONE:
            write_kind(t, false);
            break;
        case TYPE_DATATYPE:
            write_kind(t, false);
            write_varint(v.w1);
            break;
        case TYPE_LOGIC:
            write_byte(v.w1 ? 0xC2 : 0xC3);
            break;
        case TYPE_INTEGER: {
            const int32_t n = int32_t(v.w2);
            // 0 to 63 fit in a single byte from 0x80 to 0xBF, so 5 is 0x85. Other integers,
            // negatives included, take a kind byte and a zigzag varint.
            if (n >= 0 && n <= 63) {
                write_byte(0x80 + uint32_t(n));
            } else {
                write_kind(t, false);
                write_zigzag(n);
            }
            break;
        }
        case TYPE_CHAR:
            write_kind(t, false);
            write_varint(v.w2);
            break;
        case TYPE_PAIR:
            write_kind(t, false);
            write_zigzag(int32_t(v.w2));
            write_zigzag(int32_t(v.w3));
            break;
        case TYPE_POINT2D: case TYPE_POINT3D:
            write_kind(t, false);
            write_u32(v.w1);
            write_u32(v.w2);
            if (t == TYPE_POINT3D) write_u32(v.w3);
            break;
        case TYPE_FLOAT: case TYPE_TIME: case TYPE_PERCENT: {
            const double x = float_::get(&v);
            int32_t i;
            // The kind's flag records which form follows, since the type alone cannot tell a
            // zigzag integer from eight raw bytes.
            if (t == TYPE_PERCENT ? short_percent(x, i) : short_whole(x, i)) {
                write_kind(t, true);
                write_zigzag(i);
            } else {
                write_kind(t, false);
                write_double(x);
            }
            break;
        }
        case TYPE_DATE: {
            const bool timed = (v.w1 & date::HAS_TIME) != 0;
            write_kind(t, timed);
            write_u32(v.w1);
            if (timed) write_double(float_::get(&v));
            break;
        }
        case TYPE_TYPESET: {
            // The set fills w1 to w3. Trailing zero bytes are dropped and the remaining length is
            // written first, so an empty typeset is just a zero length.
            uint8_t bits[12];
            std::memcpy(bits, &v.w1, 12);
            uint32_t n = 12;
            while (n > 0 && bits[n - 1] == 0) --n;
            write_kind(t, false);
            write_byte(n);
            append_bytes(bits, n);
            break;
        }
        case TYPE_TUPLE: {
            const int32_t n = tuple::length(&v);
            // Three bytes is the unflagged case and carries no length; any other length sets the
            // flag and is written out.
            write_kind(t, n != 3);
            if (n != 3) write_byte(uint32_t(n));
            append_bytes(tuple::bytes(&v), size_t(n));
            break;
        }
        case TYPE_MONEY:
            // The sign lives in the cell header, which the 12 copied bytes do not include, so the
            // flag has to carry it.
            write_kind(t, (v.header & money::SIGN_FLAG) != 0);
            append_bytes(reinterpret_cast<const uint8_t*>(&v.w1), 12);
            break;
        case TYPE_ISSUE:
            write_kind(t, false);
            write_varint(symbol_entry(int32_t(v.w2)));
            break;
        case TYPE_ERROR: {
            // A level of its own: its fields are children 0 to 5 for later paths.
            const Cell code = *error::field(&v, error::FIELD_CODE);
            push_index(v.w1);
            write_kind(t, false);
            // A code that is not an integer is written as 0.
            write_varint(type_of(code) == TYPE_INTEGER ? code.w2 : 0);
            for (int32_t i = error::FIELD_ARG1; i <= error::FIELD_STACK; ++i) {
                Cell field = *error::field(&v, i);
                // A frame number means nothing outside this run: only a list of calls is kept.
                if (i == error::FIELD_STACK && type_of(field) != TYPE_BLOCK)
                    field = Cell{TYPE_NONE, 0, 0, 0};
                encode_value_cp(field);
            }
            pop_index();
            break;
        }
        case TYPE_NATIVE: case TYPE_ACTION:
            write_kind(t, false);
            write_varint(v.w1);
            // The spec's cells are the native's own children: it takes the native's index.
            encode_value_cp(Cell{TYPE_BLOCK, 0, v.w2, 0});
            // Undoes the increment made by the nested spec record. With counter at 4, the spec
            // leaves 5, this returns to 4, and the end of the function moves to 5, so the native
            // and its spec use one index.
            --counter;
            break;
        case TYPE_OP: {
            const uint32_t wrapped = op::wrapped_type(&v);
            // A routine has no record of its own, so an op made from one is refused before its
            // kind byte is written.
            if (wrapped == TYPE_ROUTINE) refuse(v);
            write_kind(t, false);
            encode_value_cp(Cell{wrapped, v.w1, v.w2, v.w3});
            --counter;  // the op and what it wraps take one index
            break;
        }
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
        case TYPE_REFINEMENT:
            word(v, t);
            break;
        case TYPE_OBJECT: {
            // The key is the context node, not the cell. An object therefore also becomes a
            // reference when a bound word wrote its context first, and the other way round.
            if (const uint32_t path = find_shared_path(v.w1)) {
                write_byte(0xC1);
                write_kind(t, false);
                write_reference(path);
                break;
            }
            push_index(v.w1);
            object_body(v);
            pop_index();
            break;
        }
        case TYPE_FUNCTION: {
            if (const uint32_t path = find_shared_path(v.w1)) {
                write_byte(0xC1);
                write_kind(t, false);
                write_reference(path);
                break;
            }
            // Keyed by the function's context, so words in its spec or body that are bound to it
            // find this path while the function is still being written.
            push_index(v.w1);
            function_body_record(v);
            pop_index();
            break;
        }
        case TYPE_ROUTINE: case TYPE_EVENT: case TYPE_HANDLE: case TYPE_TRIPLE: case TYPE_PORT:
            refuse(v);
        default:
            if (series::is_series(t) || t == TYPE_MAP || t == TYPE_BITSET) {
                series(v, t);
                break;
            }
            refuse(v);
    }
    // Inline records and references alike end here, so each takes one index in its level.
    ++counter;
}

void CompactWriter::series(const Cell& v, uint32_t t) {
    const Off node = v.w2;
    const bool headed = t != TYPE_MAP && t != TYPE_BITSET;
    // The flag means complemented for a bitset and "not at the head" for a series with a position.
    // A map never sets it.
    const bool s = t == TYPE_BITSET ? bitset::complemented(&v) : headed && v.w1 != 0;
    const uint32_t path = node ? find_shared_path(node) : 0;
    if (path) write_byte(0xC1);
    write_kind(t, s);
    // The position goes before any reference, so two values at different places in one series can
    // share its node and still keep their own positions.
    if (headed && s) write_varint(v.w1);
    if (path) {
        write_reference(path);
        return;
    }
    // Opened before the contents are written, so a block that contains itself meets its own path.
    // A value without a node opens no level.
    if (node) push_index(node);
    if (series::any_block(t)) {
        const uint32_t n = (buffer_of(node)->tail - buffer_of(node)->head) / sizeof(Cell);
        write_varint(n);
        // The cells are looked up again for each child, so no pointer into the buffer is held
        // across a nested encode.
        for (uint32_t i = 0; i < n; ++i) encode_value_cp(cells_of(node)[i]);
    } else if (t == TYPE_MAP) {
        write_varint(live_map_cells(node));
        each_live_pair(node, [this](const Cell& c) { encode_value_cp(c); });
    } else if (t == TYPE_IMAGE) {
        const uint32_t w = uint32_t(image::width(&v));
        const uint32_t h = uint32_t(image::height(&v));
        write_varint(w);
        write_varint(h);
        append_pixels(out, v, w, h);
    } else {
        const SeriesBuffer* b = buffer_of(node);
        const uint32_t unit = unit_of(b);
        const uint32_t n = (b->tail - b->head) / unit;
        // Unit sizes 1, 2 and 4 give 0, 1 and 2, and any other size gives 3, so the code fits in
        // two bits. A string packs it under its length: 5 characters of 2 bytes are written as 5
        // << 2 | 1, which is 21.
        const uint32_t log2 = unit == 1 ? 0 : unit == 2 ? 1 : unit == 4 ? 2 : 3;
        if (series::any_string(t)) {
            write_varint(n << 2 | log2);
        } else if (t == TYPE_VECTOR) {
            // One byte holds both parts, so only the low six bits of w3 are kept.
            write_byte(v.w3 << 2 | log2);
            write_varint(n);
        } else {  // binary!, bitset!
            write_varint(n);
        }
        append_bytes(at(b->head), size_t(n) * unit);
    }
    if (node) pop_index();
}

// Writes one of three forms: unbound (no flag), bound by reference (0xC1 marker and flag), or
// bound with the context's owner written inline (flag only). Both bound forms carry the word's
// index after the symbol entry.
void CompactWriter::word(const Cell& v, uint32_t t) {
    const uint32_t entry = symbol_entry(int32_t(v.w2));
    const Off ctx = v.w1;
    const uint32_t owner = global_word(v) ? uint32_t(TYPE_NONE) : owner_type(ctx);
    const uint32_t path = global_word(v) ? 0 : find_shared_path(ctx);
    // Without a path, only an object's or a function's context can be rebuilt inline; words of
    // any other context are written unbound.
    if (!path && owner != TYPE_OBJECT && owner != TYPE_FUNCTION) {
        write_kind(t, false);
        write_varint(entry);
        return;
    }
    if (path) write_byte(0xC1);
    write_kind(t, true);
    write_varint(entry);
    write_zigzag(int32_t(v.w3));
    if (path) {
        write_reference(path);
        return;
    }
    // The context becomes a level of its own, registered under the same key an object or function
    // uses. Later words of this context, and the owner itself, then refer back here.
    push_index(ctx);
    const Cell holder = *context::owner_of(ctx);
    if (owner == TYPE_OBJECT)
        object_body(holder);
    else
        function_body_record(holder);
    pop_index();
}

// Order matters: flags, word count, all the symbols, then any values. The reader can build the
// whole context before decoding values that may refer to it. The values are children of the level
// the caller opened, numbered from 0 in word order.
void CompactWriter::encode_context_cp(Off ctx) {
    const Cell c = *context::cell_of(ctx);
    const bool stack = (c.header & context::ON_STACK) != 0;
    const int32_t n = context::word_count(ctx);
    const bool values = context_values_written(ctx);
    write_kind(TYPE_CONTEXT, false);
    // The kind sits in the low bits, with 4 for on the stack, 8 for self and 16 for values
    // present. A kind of 1 with self and values gives 1 + 8 + 16 = 25.
    write_byte(((c.header & context::KIND_MASK) >> context::KIND_SHIFT) | (stack ? 4 : 0) |
         ((c.header & context::HAS_SELF) ? 8 : 0) | (values ? 16 : 0));
    write_varint(uint32_t(n));
    for (int32_t i = 0; i < n; ++i) write_varint(symbol_entry(int32_t(context::word_in(ctx, i)->w2)));
    if (values)
        for (int32_t i = 0; i < n; ++i) encode_value_cp(*context::value_cell(ctx, i));
}

// The caller must have opened the level for object.w1. The class is signed because -1 is a
// possible value. With handlers, two integers from the first two cells of the w3 block come before
// the context.
void CompactWriter::object_body(const Cell object) {
    const bool handlers = object.w3 != 0;
    write_kind(TYPE_OBJECT, handlers);
    write_zigzag(int32_t(object.w2));
    if (handlers) {
        write_zigzag(int32_t(cells_of(object.w3)[0].w2));
        write_zigzag(int32_t(cells_of(object.w3)[1].w2));
    }
    encode_context_cp(object.w1);
}

void CompactWriter::function_body_record(const Cell function) {
    const Cell body = function_body(function);
    // Both sizes go ahead of the context because the reader allocates the spec and body blocks,
    // and so the complete function, before it decodes either block's records.
    const uint32_t spec_size = cells_in(function.w2);
    const uint32_t body_size = body.w2 ? cells_in(body.w2) : 0;
    write_kind(TYPE_FUNCTION, false);
    write_varint(spec_size);
    write_varint(body_size);
    encode_context_cp(function.w1);
    // Context values, if any were written, have advanced the counter. Starting again makes the
    // spec child 0 and the body child 1 whether or not there were values.
    counter = 0;
    encode_value_cp(Cell{TYPE_BLOCK, 0, function.w2, 0});
    if (body.w2) {
        encode_value_cp(body);
    } else {
        // Without a body node, an empty block is written by hand. It must advance the counter
        // itself, as encode_value_cp would have done.
        write_kind(TYPE_BLOCK, false);
        write_varint(0);
        ++counter;
    }
}


}  // namespace

namespace {

// The stream around the records: header, count, length and the symbol table.
Cell* finish_stream(CompactWriter& w, uint8_t version, uint32_t count, Cell* held) {
    std::vector<uint8_t> stream;
    // The header goes into a second writer because the record length and symbol table that precede
    // the records are known only once the records are finished.
    CompactWriter head;
    const uint8_t magic[8] = {'Z', 'E', 'M', 'B', 'I', 'N', version,
                              uint8_t(FLAG_COMPACT | (w.symbols.empty() ? 0 : FLAG_SYMBOLS))};
    head.out.assign(magic, magic + 8);
    head.write_varint(count);
    // Covers the records alone, not the symbol table that comes between this header and them.
    head.write_varint(uint32_t(w.out.size()));
    if (!w.symbols.empty()) {
        head.write_varint(uint32_t(w.symbols.size()));
        head.write_varint(uint32_t(w.names.size()));
        // Offsets are relative to the start of the name pool that follows, in entry order, so a
        // record's entry number indexes this list directly.
        for (uint32_t o : w.name_offsets) head.write_u32(o);
        head.append_bytes(reinterpret_cast<const uint8_t*>(w.names.data()), w.names.size());
    }
    stream = std::move(head.out);
    stream.insert(stream.end(), w.out.begin(), w.out.end());
    Cell* made = binary::load(stream.data(), uint32_t(stream.size()));
    *held = *made;
    // Leaves the result as the single slot above what the caller had on the stack, dropping
    // whatever the load pushed.
    stack::top = held + 1;
    return held;
}

}  // namespace

Cell* encode_cp(const Cell* value) {
    Cell* held = stack::push(value);
    codec_q = true;
    // Paths are looked up by node offset, so a node's offset must keep meaning the same node until
    // the encode is done.
    collector::NodesPinned pinned;
    CompactWriter w;
    w.encode_value_cp(*held);
    return finish_stream(w, 2, 1, held);
}

// Writes the definitions as word and value pairs, then the modules as plain records, into one
// stream with a shared symbol table.
Cell* encode_boot(const Cell* definitions, const Cell* modules) {
    Cell* held = stack::push(definitions);
    Cell* more = stack::push(modules);
    collector::NodesPinned pinned;
    CompactWriter w;
    // Each record stands alone: nothing in it is written as a reference to another.
    const uint32_t n = Writer::cells_in(held->w2) / 2;
    for (uint32_t i = 0; i < n; ++i) {
        w.reset_paths();
        const Cell word = cells_of(held->w2)[2 * i];
        const Cell value = cells_of(held->w2)[2 * i + 1];
        // Marks a definition: a word's kind and symbol entry follow without a binding, then its
        // value. The word bypasses encode_value_cp and takes no index, so the value is record 0 of
        // its paths.
        w.write_byte(0xC4);
        w.write_kind(type_of(word), false);
        w.write_varint(w.symbol_entry(int32_t(word.w2)));
        w.encode_value_cp(value);
    }
    const uint32_t m = Writer::cells_in(more->w2);
    for (uint32_t i = 0; i < m; ++i) {
        w.reset_paths();
        w.encode_value_cp(cells_of(more->w2)[i]);
    }
    stack::top = more;
    // A pair counts as one record, so 10 definition cells and 3 modules give a count of 8.
    return finish_stream(w, 1, n + m, held);
}

}  // namespace zem::zembin
