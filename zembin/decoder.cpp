// The reader's shared half: bounds, symbols, reference paths and the makers of decoded values.
#include "zembin/decoder.hpp"

#include <cmath>
#include <cstring>

#include "datatypes/binary.hpp"
#include "datatypes/bitset.hpp"
#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/date.hpp"
#include "datatypes/error.hpp"
#include "datatypes/function.hpp"
#include "datatypes/image.hpp"
#include "datatypes/map.hpp"
#include "datatypes/native.hpp"
#include "datatypes/object.hpp"
#include "datatypes/op.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/vector.hpp"
#include "datatypes/word.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/entry.hpp"
#include "runtime/error_ids.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"

namespace zem::zembin {

namespace {

// C stack a reader level must leave free: the evaluator's margin, so that the error raised
// here can still be made and reported.
constexpr size_t STACK_MARGIN = size_t{256} << 10;

// Fills a stack cell that is reserved before its node exists; the maker puts the real value over
// it.
const Cell NONE_CELL{TYPE_NONE, 0, 0, 0};

// The pointer goes into the series buffer, so callers fetch it again for each access instead of
// keeping it across an allocation.
inline Cell* cells_of(Off node) { return at<Cell>(buffer_of(node)->head); }

}  // namespace

// Positions count from 1. With p still on the first byte of a plain stream this reports 1; on the
// first byte of an expanded copy, where `before` is 12, it reports 13. The position is wherever p
// stands, which is why callers step p back to the offending byte first.
void Decoder::invalid() const {
    const Cell position{TYPE_INTEGER, 0, uint32_t(p - start + 1 + before), 0};
    fire(ErrorId::script_zb_invalid_record, &position);
}

// Level 5000 is accepted and level 5001 refused. The stack test is separate because a decode may
// begin when much of the C stack is already in use, and would then run out of it before the depth
// limit is met.
void Decoder::enter() {
    if (++depth > MAX_DEPTH) invalid();
    if (runtime::c_stack_remaining() < STACK_MARGIN) fire(ErrorId::internal_stack_overflow);
}

// Only the extent and the last byte are checked here; each offset is checked when its entry is
// first used. The extent is measured by left(), so `table` must be where p stands, and p is not
// moved: the caller steps over the table. With s = 3 and t = 10 the table takes 22 bytes.
void Decoder::take_table(const uint8_t* table, uint32_t s, uint32_t t) {
    // Every bound in 64 bits: S and T come from the stream.
    if ((uint64_t(s) * 4 > left()) || uint64_t(t) > left() - uint64_t(s) * 4) invalid();
    offsets = table;
    names = table + uint64_t(s) * 4;
    // A NUL in the last byte means that a name starting anywhere in the table also ends inside it.
    // With t = 0 there is no byte to look at, and every lookup then fails the offset test.
    if (t > 0 && names[t - 1] != 0) invalid();
    symbol_count = s;
    names_size = t;
    symbol_ids.assign(s, -1);
}

int32_t Decoder::symbol_of_entry(uint32_t e) const {
    if (e >= symbol_count) invalid();
    if (symbol_ids[e] >= 0) return symbol_ids[e];
    uint32_t offset;
    // Copied byte by byte because the table may start at any address, where a direct 32-bit read
    // could be misaligned.
    std::memcpy(&offset, offsets + uint64_t(e) * 4, 4);
    if (offset >= names_size) invalid();
    const char* name = reinterpret_cast<const char*>(names + offset);
    const size_t length = strnlen(name, names_size - offset);
    // An offset that points straight at a NUL names nothing and is refused before it can be
    // interned.
    if (length == 0) invalid();
    return symbol_ids[e] = symbol::intern_utf8(name, uint32_t(length));
}

// Counts from the buffer's head, whatever head position a value over it has. Three 16-byte cells
// put the tail 48 bytes on, which gives 3; a unit of 0 gives 0 instead of a division by zero.
uint32_t Decoder::length_of(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return unit_of(b) ? (b->tail - b->head) / unit_of(b) : 0;
}

void Decoder::append_keep(Cell* target, const Cell* held) {
    // The root block's buffer is fixed: it is never expanded.
    if (target == &root::block)
        *root::append() = *held;
    else
        block::append_copy(target, held);
}

// The copy goes into the target before the stack is cut, so the value is held by one or the other
// throughout. The cut drops `held` and whatever was pushed above it.
void Decoder::append(Cell* target, Cell* held) {
    append_keep(target, held);
    stack::top = held;
}

// The cell may be a C++ temporary, so it is put on the data stack first and stays there while the
// target takes its copy.
void Decoder::append_value(Cell* target, const Cell& value) {
    Cell* held = stack::push(&value);
    append(target, held);
}

// The target must hold at least one cell; for an empty block this would point before its first
// cell.
Cell* Decoder::last(const Cell* target) {
    const SeriesBuffer* b = buffer_of(target->w2);
    return at<Cell>(b->tail) - 1;
}

// --- Reference paths ------------------------------------------------------------------------

namespace {

bool block_like(uint32_t t) { return series::any_block(t) || t == TYPE_MAP; }

}  // namespace

// Walks from a copy of the target's cell, one index per step. Indexes count from 0 at the buffer's
// head, not from a value's own head position: path 2, 0 is the first cell of the target's third
// value. Each bound is the series' present length, so a path reaches only what has been decoded
// already.
Cell Decoder::resolve_reference() const {
    Cell current = *root;
    for (size_t step = 0; step < path.size(); ++step) {
        const uint32_t i = path[step];
        const uint32_t t = type_of(current);
        if (block_like(t)) {
            if (i >= length_of(current.w2)) invalid();
            current = cells_of(current.w2)[i];
            continue;
        }
        switch (t) {
            case TYPE_OBJECT: {
                const Off ctx = current.w1;
                // The context cell's w2 is read as a values node below, which is done only once a
                // stack context has been ruled out.
                if (context::on_stack(ctx)) invalid();
                const Off values = context::cell_of(ctx)->w2;
                if (i >= length_of(values)) invalid();
                current = cells_of(values)[i];
                continue;
            }
            case TYPE_ERROR:
                // Index 0 is FIELD_ARG1 itself and 5 the last field a path can reach.
                if (i >= 6) invalid();
                current = *error::field(&current, error::FIELD_ARG1 + int32_t(i));
                continue;
            case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
            case TYPE_REFINEMENT: {
                const Off ctx = current.w1;
                if (!ctx || ctx == context::global) invalid();
                // A word of a stack context leads to the function that owns it, since there is no
                // values node to index. The function takes the word's place in the walk and the
                // same index then picks its spec or body.
                if (context::on_stack(ctx)) {
                    current = *context::owner_of(ctx);
                    if (type_of(current) != TYPE_FUNCTION) invalid();
                    // At step 0 the unsigned decrement wraps and the loop's increment brings it
                    // back to 0. The walk cannot hang here: `current` is now a function, whose
                    // case either uses the index up or fails.
                    --step;  // the index is taken again, as for the function
                    continue;
                }
                const Off values = context::cell_of(ctx)->w2;
                if (i >= length_of(values)) invalid();
                current = cells_of(values)[i];
                continue;
            }
            case TYPE_NATIVE: case TYPE_ACTION:
                if (i >= length_of(current.w2)) invalid();
                current = cells_of(current.w2)[i];
                continue;
            case TYPE_FUNCTION: case TYPE_OP: {
                // An op over a function leads to its body too, so words first written through
                // such a body can be read back.
                const bool function = t == TYPE_FUNCTION || op::wrapped_type(&current) == TYPE_FUNCTION;
                // Index 0 gives the spec as a block at head 0, index 1 the body from the
                // function's extension. An op over anything but a function has index 0 only.
                if (i == 0) {
                    current = Cell{TYPE_BLOCK, 0, current.w2, 0};
                } else if (i == 1 && function) {
                    current = *function::extension(&current, 1);
                    if (type_of(current) != TYPE_BLOCK) invalid();
                } else {
                    invalid();
                }
                continue;
            }
            default:
                invalid();
        }
    }
    // Removed map entries and other cells that are no values never leave the reader.
    const uint32_t t = type_of(current);
    if (t == 0 || !datatype::registered(t)) invalid();
    return current;
}

// Numbers count from the first cell of this decode: with 100 cells in the target beforehand,
// number 5 is cell 105. The sum is made in 64 bits so that a large number cannot wrap round to an
// early cell.
Off Decoder::context_of_root(uint32_t number) const {
    const uint64_t at = uint64_t(root_base) + number;
    if (at >= length_of(root->w2)) invalid();
    return context_of_reference(cells_of(root->w2)[at]);
}

// With the word at 7 and its value at 8, the value is set into the word and the length goes back
// from 9 to 7. Both cells are copied to the stack first, so word::set works on copies and not on
// pointers into the target's buffer.
void Decoder::assign_word_value(Cell* target, uint32_t word_at) {
    Cell* word = stack::push(&cells_of(target->w2)[word_at]);
    // The record after the word may have added no cell; the word is then taken away without being
    // set.
    if (length_of(target->w2) > word_at + 1) {
        Cell* value = stack::push(&cells_of(target->w2)[word_at + 1]);
        word::set(word, value);
    }
    // Since both cells go, a word-with-value record takes up no root number.
    buffer_of(target->w2)->tail = buffer_of(target->w2)->head + word_at * uint32_t(sizeof(Cell));
    stack::top = word;
}

// The accepted kinds keep their context node in w1. A word with 0 there is unbound and gives no
// context; an op has one to give only when it wraps a function.
Off Decoder::context_of_reference(const Cell& r) const {
    switch (type_of(r)) {
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
        case TYPE_REFINEMENT:
            if (!r.w1) invalid();
            return r.w1;
        case TYPE_OBJECT: case TYPE_ERROR: case TYPE_FUNCTION:
            return r.w1;
        case TYPE_OP:
            if (op::wrapped_type(&r) != TYPE_FUNCTION) invalid();
            return r.w1;
        default:
            invalid();
    }
}

Cell Decoder::bound_word(uint32_t type, int32_t symbol, Off ctx, int32_t index) const {
    // The boot image names a slot it does not know by -1, to be looked up on first use.
    if (index == -1 && !codec) index = context::find_word(ctx, symbol, true);
    // In a codec stream -1 is accepted just for a context with HAS_SELF, and the word is made
    // without a slot. In boot mode an index still at -1 after the lookup is kept as it is.
    if (index == -1) {
        if (codec && !(context::cell_of(ctx)->header & context::HAS_SELF)) invalid();
    } else {
        if (index < 0 || index >= context::word_count(ctx)) invalid();
        // The slot must be the word's own: binding goes by case family.
        if (symbol::resolve(int32_t(context::word_in(ctx, index)->w2)) != symbol::resolve(symbol))
            invalid();
    }
    // The word keeps its own spelling, not that of the slot: `Foo` may be bound to a slot named
    // `foo`.
    return Cell{type, ctx, uint32_t(symbol), uint32_t(index)};
}

// --- Series ---------------------------------------------------------------------------------

Cell Decoder::shared_series(uint32_t type, uint32_t head, const Cell& r) const {
    const uint32_t rt = type_of(r);
    // Starts as a whole copy so that w3 is carried over for the kinds that need it, such as the
    // table of a hash!. The block, string and binary branches build the cell anew with w3 at 0.
    Cell made = r;
    if (series::any_block(type) && type != TYPE_HASH) {
        // Cells of a block kind, or the spec of a callable.
        if (!(series::any_block(rt) || rt == TYPE_FUNCTION || rt == TYPE_NATIVE ||
              rt == TYPE_ACTION || rt == TYPE_OP))
            invalid();
        made = Cell{type, head, r.w2, 0};
    } else if (series::any_string(type)) {
        // Any string kind may take the text of any other, for example a file! over the buffer of a
        // string!.
        if (!series::any_string(rt)) invalid();
        made = Cell{type, head, r.w2, 0};
    } else if (type == TYPE_BINARY) {
        if (rt != TYPE_BINARY) invalid();
        made = Cell{type, head, r.w2, 0};
    } else if (type == TYPE_HASH || type == TYPE_VECTOR || type == TYPE_IMAGE) {
        // The types must be equal here because the rest of the cell is reused: a shared hash!
        // works on the same table as the first. Setting the header to the bare type drops the
        // flags of the cell reached.
        if (rt != type) invalid();
        made.header = type;
        made.w1 = head;
    } else {  // map!, bitset!
        if (rt != type) invalid();
        made.header = type;
    }
    // An image's head counts pixels: 10 by 4 allows 0 to 40, and an image without a node allows 0
    // only. For the other kinds the head may equal the length, which is the tail position.
    if (type == TYPE_IMAGE) {
        if (!made.w2 ? head != 0 : head > uint32_t(image::width(&made)) * uint32_t(image::height(&made)))
            invalid();
    } else if (head > length_of(made.w2)) {
        invalid();
    }
    return made;
}

Cell* Decoder::push_string(uint32_t type, uint32_t head, uint32_t unit, const uint8_t* bytes,
                           uint32_t units) const {
    if (head > units) invalid();
    // Only 4-byte units can hold a number above the last code point; units of 1 or 2 bytes cannot
    // reach it.
    if (unit == 4)
        for (uint32_t i = 0; i < units; ++i) {
            uint32_t cp;
            std::memcpy(&cp, bytes + uint64_t(i) * 4, 4);
            if (cp > 0x10FFFF) invalid();
        }
    Cell* held = stack::push(&NONE_CELL);
    const Off node = memory::alloc_units(units, unit);
    SeriesBuffer* b = buffer_of(node);
    std::memcpy(at(b->head), bytes, size_t(units) * unit);
    // The tail is what gives the series its length: 5 units of 2 bytes put it 10 bytes after the
    // head.
    b->tail = b->head + units * unit;
    *held = Cell{type, head, node, 0};
    return held;
}

Cell* Decoder::push_binary(uint32_t type, uint32_t head, const uint8_t* bytes, uint32_t n) const {
    if (head > n) invalid();
    Cell* held = stack::push(&NONE_CELL);
    binary::make_at(held, n);
    SeriesBuffer* b = buffer_of(held->w2);
    std::memcpy(at(b->head), bytes, n);
    b->tail = b->head + n;
    // The type is written over what make_at left, which lets push_bitset build its bytes through
    // this method too.
    held->header = type;
    held->w1 = head;
    return held;
}

Cell* Decoder::push_vector(uint32_t head, uint32_t element, uint32_t width, const uint8_t* bytes,
                           uint32_t count) const {
    // Element type and width both come from the stream, so the pair is checked before make_at sees
    // it: a float of width 2 is refused. Head and count are in elements, not bytes.
    bool fits;
    switch (element) {
        case TYPE_INTEGER: case TYPE_CHAR: fits = width == 1 || width == 2 || width == 4; break;
        case TYPE_FLOAT: fits = width == 4 || width == 8; break;
        case TYPE_PERCENT: fits = width == 8; break;
        default: fits = false;
    }
    if (!fits || head > count) invalid();
    Cell* held = stack::push(&NONE_CELL);
    vector::make_at(held, count, element, width);
    SeriesBuffer* b = buffer_of(held->w2);
    std::memcpy(at(b->head), bytes, size_t(count) * width);
    b->tail = b->head + count * width;
    held->w1 = head;
    return held;
}

Cell* Decoder::push_bitset(const uint8_t* bytes, uint32_t n, bool complemented) const {
    Cell* held = push_binary(TYPE_BITSET, 0, bytes, n);
    // The flag is put on the series and not in the cell, so another cell that shares the buffer
    // finds it too.
    if (complemented) memory::set_series_flags(held->w2, bitset::COMPLEMENT);
    return held;
}

Cell* Decoder::push_image(uint32_t head, uint32_t width, uint32_t height, const uint8_t* argb) const {
    if (width > 65535 || height > 65535) invalid();
    const uint64_t pixels = uint64_t(width) * height;
    if (head > pixels) invalid();
    Cell* held = stack::push(&NONE_CELL);
    image::make_at(held, int32_t(width), int32_t(height), 0, nullptr);
    // An image with a side of 0 has no pixels to load and stays as make_at left it.
    if (pixels) {
        Cell* data = binary::load(argb, uint32_t(pixels * 4));
        image::set_data(held, data, 2);
        // Drops what the pixel load left above `held`, which must be the top cell when this
        // returns.
        stack::top = held + 1;
    }
    held->w1 = head;
    return held;
}

void Decoder::finish_map(Cell* target, Cell* held) const {
    // The cells are keys and values in turn, so the count must be even and each cell at an even
    // index must be of a type that can be a key.
    const uint32_t n = length_of(held->w2);
    if (n & 1) invalid();
    for (uint32_t i = 0; i < n; i += 2)
        if (!map::valid_key_type(type_of(cells_of(held->w2)[i]))) invalid();
    // make_at is given a plain block. The size passed is the number of pairs but at least 1: 6
    // cells give 3, an empty map gives 1. The copy in the target is found only afterwards, as the
    // call may allocate.
    held->header = TYPE_BLOCK;
    map::make_at(held, true, int32_t(n / 2 > 0 ? n / 2 : 1));
    *last(target) = *held;
}

void Decoder::finish_hash(Cell* target, Cell* held) {
    // The head is put aside because the cell is turned into a block at head 0 for the table, which
    // is built over all the cells and not just those from the head on.
    const uint32_t head = held->w1;
    const uint32_t n = length_of(held->w2);
    *held = Cell{TYPE_BLOCK, 0, held->w2, 0};
    const Off table = hashtable::init(int32_t(n < 1 ? 1 : n), held, hashtable::KIND_HASH, 0);
    *held = Cell{TYPE_HASH, head, held->w2, table};
    // The copy in the target was appended without the table, so it is rewritten; its new-line bit
    // is the one thing kept from the old header.
    Cell* in_target = last(target);
    *in_target = Cell{(in_target->header & CELL_NEW_LINE) | TYPE_HASH, head, held->w2, table};
}

// --- Scalars --------------------------------------------------------------------------------

void Decoder::check_date(uint32_t packed, double time) const {
    const int32_t month = date::month_of(packed);
    const int32_t day = int32_t(packed >> 7 & 31);
    const int32_t zone_hours = int32_t(packed >> 2 & 15);
    if (month < 1 || month > 12 || day < 1 || zone_hours > 15) invalid();
    // A day's seconds, give or take the largest zone offset.
    if (!std::isfinite(time) || time <= -86400.0 || time >= 2 * 86400.0) invalid();
}

// Bytes 1 to 11 hold two decimal digits each, one in each half: 0x49 passes, 0x4A is refused for
// its low half.
void Decoder::check_money(const uint8_t* payload) const {
    for (int i = 1; i < 12; ++i)
        if ((payload[i] >> 4) > 9 || (payload[i] & 15) > 9) invalid();
}

void Decoder::check_char(uint32_t code_point) const {
    if (code_point > 0x10FFFF) invalid();
}

void Decoder::check_datatype(uint32_t id) const {
    // The boot image is read before the view module registers event!, whose word it holds.
    if (!codec && id == TYPE_EVENT) return;
    if (id == 0 || !datatype::registered(id)) invalid();
}

// --- Contexts, functions, errors, natives ----------------------------------------------------

Off Decoder::make_context(const ContextShape& shape, const std::vector<int32_t>& symbols,
                          Cell* held) const {
    if (shape.kind > 2) invalid();
    const Off ctx = context::create(int32_t(symbols.size()), shape.stack, shape.self, nullptr,
                                    shape.kind);
    *held = Cell{TYPE_WORD, ctx, 0, word::NO_INDEX};
    // Slot i must go to symbol i, since bound words refer to slots by index. For the symbols a, b,
    // A the third is of a family already present, does not get slot 2, and the stream is refused.
    for (size_t i = 0; i < symbols.size(); ++i) {
        const Cell w{TYPE_WORD, 0, uint32_t(symbols[i]), 0};
        if (context::add_word(ctx, &w) != int32_t(i)) invalid();
    }
    return ctx;
}

void Decoder::check_function(const Cell* function) const {
    // The spec's argument words, one per case family, must be the context's words in order:
    // calls lay arguments out by the spec and read them through the context.
    const Cell spec_block{TYPE_BLOCK, 0, function->w2, 0};
    function::validate(&spec_block);
    const Off ctx = function->w1;
    const Off spec = function->w2;
    const uint32_t n = length_of(spec);
    // Counts the context words matched so far, and so is also the slot the next new spec word must
    // have.
    int32_t next = 0;
    const int32_t words = context::word_count(ctx);
    for (uint32_t i = 0; i < n; ++i) {
        const Cell item = cells_of(spec)[i];
        switch (type_of(item)) {
            case TYPE_WORD: case TYPE_GET_WORD: case TYPE_LIT_WORD: case TYPE_REFINEMENT: {
                const int32_t family = symbol::resolve(int32_t(item.w2));
                bool seen = false;
                for (int32_t k = 0; k < next; ++k)
                    if (symbol::resolve(int32_t(context::word_in(ctx, k)->w2)) == family) seen = true;
                // A repeated word takes no slot of its own. The break leaves the switch, and the
                // loop goes on.
                if (seen) break;
                if (next >= words ||
                    symbol::resolve(int32_t(context::word_in(ctx, next)->w2)) != family)
                    invalid();
                ++next;
                break;
            }
            default:
                break;
        }
    }
    // The context may have no word the spec does not give: the spec [a b /c d] needs a context of
    // exactly four.
    if (next != words) invalid();
}

Cell* Decoder::push_error(uint32_t code) const {
    if (code > 0xFFFF) invalid();
    const ErrorId id = ErrorId(code);
    Cell* made = nullptr;
    // Before the error catalog is ready, the code is looked up in the built-in name table instead.
    // A code found in neither way leaves `made` null and is refused below.
    if (error::ready()) {
        made = error::create(id, nullptr, nullptr, nullptr);
    } else {
        for (const ErrorIdName& e : error_id_names)
            if (e.id == id) made = error::create_unlisted(id, nullptr, nullptr, nullptr);
    }
    if (!made) invalid();
    return made;
}

Cell* Decoder::push_native(uint32_t type, uint32_t index, Cell* spec) const {
    // The index is compared as a signed number, so one with bit 31 set is negative and fails the
    // first test.
    if (int32_t(index) < 1 || !native::valid_index(type, int32_t(index))) invalid();
    // `make` holds the spec to the entry's own layout: an entry never reads what is not there.
    Cell* proto = stack::push(&NONE_CELL);
    // Builds the two-cell block of spec and index that native::make takes; native::define gets the
    // same two as arguments.
    Cell* pair = block::push_only(2);
    block::append_copy(pair, spec);
    const Cell i{TYPE_INTEGER, 0, index, 0};
    block::append_copy(pair, &i);
    Cell* made = codec ? native::make(proto, pair, int32_t(type))
                       : native::define(type, index, spec);
    *proto = *made;
    // The result was copied down into the cell reserved first, so the pair and anything above it
    // can go.
    stack::top = proto + 1;
    return proto;
}

}  // namespace zem::zembin
