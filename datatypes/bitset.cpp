/*
 * Represents a set of bit numbers as a byte buffer plus a complement flag that answers for bits
 * past the stored bytes. Building, testing and changing a set go through process_spec, whose
 * walkers take a char, number, string or block and measure, test, set or clear the bits it names.
 * Making a set from members measures first, allocates once, then walks the spec again. The actions
 * push their arguments first, since growing a set may move buffers, and the changing ones call
 * ownership::check before the change and, if it answered true, again after it.
 */
#include "datatypes/bitset.hpp"

#include <algorithm>
#include <cmath>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/memory.hpp"
#include "runtime/ownership.hpp"
#include "runtime/stack.hpp"
#include "runtime/words.hpp"

namespace zem::bitset {

namespace {

using ownership::Word;

// Goes through the node at each call, so the answer is right after a buffer has moved; a raw
// pointer kept from before an allocation is not.
inline SeriesBuffer* buf(const Cell* b) { return buffer_of(b->w2); }
// Bytes between the buffer's own head and tail, whatever the cell's index. Blocks are counted with
// it too, through cell_count, so block positions start from w1 rather than 0.
inline uint32_t stored(const Cell* b) {
    const SeriesBuffer* s = buf(b);
    return s->tail - s->head;
}
inline uint8_t* bytes(const Cell* b) { return at<uint8_t>(buf(b)->head); }
// The byte that stands for eight bits past the stored part: all in for a complemented set, all out
// for a normal one.
inline uint8_t fill_of(const Cell* b) { return complemented(b) ? 0xFF : 0x00; }
// Bit 0 is the top bit of its byte. Bit 97 lies in byte 97 >> 3 = 12 with mask 0x80 >> 1 = 0x40.
inline uint8_t mask(int64_t n) { return uint8_t(0x80u >> (n & 7)); }
inline int64_t stored_bits(const Cell* b) { return int64_t(stored(b)) * 8; }

inline Cell datatype_of(uint32_t t) { return Cell{TYPE_DATATYPE, t, 0, 0}; }

// Makes the stored part at least `need` bytes long; new bytes take the complement fill.
void ensure_bytes(const Cell* b, int64_t need) {
    // Bounds the request before any size arithmetic. A float clamped to MAX_BITS asks for MAX_BITS
    // / 8 + 1 bytes and so ends here rather than in a huge allocation.
    if (need > MAX_BITS / 8) fire(ErrorId::internal_no_memory);
    const uint32_t have = stored(b);
    if (need <= int64_t(have)) return;
    SeriesBuffer* s = buf(b);
    const Off start = off_of(s) + sizeof(SeriesBuffer);
    // Room in front of the head counts against the buffer's size, so the test below adds it to the
    // bytes needed.
    const int64_t head_offset = int64_t(s->head - start);
    if (head_offset + need > int64_t(s->size)) {
        // At least doubling keeps a run of rising bit numbers from expanding the buffer at each
        // step.
        const int64_t size = std::max<int64_t>(head_offset + need, int64_t(s->size) * 2);
        memory::expand_series(off_of(s), size);
        // Expansion may move the buffer, so the old pointer is dropped and read again through the
        // node.
        s = buf(b);
    }
    // The new bytes must take the fill before the tail moves over them: those bits were answered
    // by the flag until now, and their membership must not change just because they become stored.
    memory::fill(at<uint8_t>(s->tail), at<uint8_t>(s->head) + need, fill_of(b));
    s->tail = s->head + uint32_t(need);
}

// Bit 100 needs (100 >> 3) + 1 = 13 bytes.
inline void ensure_bit(const Cell* b, int64_t n) { ensure_bytes(b, (n >> 3) + 1); }

// Membership of bit n: beyond the stored bytes (or negative) the complement flag answers.
bool member(const Cell* b, int64_t n) {
    // This check also keeps a negative number from indexing in front of the buffer. walk_number
    // passes -1 for a NaN, which therefore tests as the flag.
    if (n < 0 || n >= stored_bits(b)) return complemented(b);
    return (bytes(b)[n >> 3] & mask(n)) != 0;
}

// The bit must already be stored; change_bit grows the set first where needed.
void write_bit(const Cell* b, int64_t n, bool on) {
    uint8_t& byte = bytes(b)[n >> 3];
    byte = on ? uint8_t(byte | mask(n)) : uint8_t(byte & ~mask(n));
}

// Puts bit n in or out of the set. Only the stored bits that need it change: a member beyond the
// stored bytes of a complemented set is already in, a bit beyond those of a normal set already
// out; otherwise the set grows first.
void change_bit(const Cell* b, int64_t n, bool in) {
    if (n >= stored_bits(b)) {
        // Removing bit 500 from a one-byte normal set stops here. Removing it from a complemented
        // one goes on, grows the set to 63 bytes of 0xFF and then clears the one bit.
        if (in == complemented(b)) return;
        ensure_bit(b, n);
    }
    write_bit(b, n, in);
}

// Applies change_bit's growth rule to the range low to high, both included. The caller must have
// refused a negative low, as the loop indexes with it directly.
void change_range(const Cell* b, int64_t low, int64_t high, bool in) {
    if (high >= stored_bits(b)) {
        // The part past the stored bytes already has the wanted state, so the range is cut to the
        // stored bits. If low lies past them too, the loop does not run.
        if (in == complemented(b))
            high = stored_bits(b) - 1;
        else
            ensure_bit(b, high);
    }
    // Taken only after the possible growth above, which may have moved the bytes.
    uint8_t* p = bytes(b);
    for (int64_t n = low; n <= high; n++) {
        // Whole bytes inside the range are written at once. For 97 to 122, bits 97 to 103 go one
        // by one, bytes 13 and 14 in one write each, then bits 120 to 122 one by one. Adding 7
        // here and 1 in the loop header lands on the next byte.
        if ((n & 7) == 0 && n + 7 <= high) {
            p[n >> 3] = in ? 0xFF : 0x00;
            n += 7;
            continue;
        }
        p[n >> 3] = in ? uint8_t(p[n >> 3] | mask(n)) : uint8_t(p[n >> 3] & ~mask(n));
    }
}

// True when the whole range is in the set. A normal set has no members below 0 or past its stored
// bytes, so reaching there fails at once; in a complemented set those parts are in, and only the
// stored bits need a look.
bool test_range(const Cell* b, int64_t low, int64_t high) {
    if (high >= stored_bits(b) && !complemented(b)) return false;
    if (low < 0 && !complemented(b)) return false;
    const int64_t top = std::min(high, stored_bits(b) - 1);
    for (int64_t n = std::max<int64_t>(low, 0); n <= top; n++)
        if (!member(b, n)) return false;
    return true;
}

// The error depends on who asked: make and to name bitset! as the target along with the value,
// other callers report just an invalid argument.
[[noreturn]] void fire_foreign(const Cell* value, int32_t error_mode) {
    const Cell target = datatype_of(TYPE_BITSET);
    if (error_mode == FOR_MAKE) fire(ErrorId::script_bad_make_arg, &target, value);
    if (error_mode == FOR_TO) fire(ErrorId::script_bad_to_arg, &target, value);
    fire(ErrorId::script_invalid_arg, value);
}

// The bit number of a char!, integer! or float! (truncated toward zero); beyond any bitset's
// reach a float counts as MAX_BITS. A NaN has no bit number.
int64_t bit_number(const Cell* v, bool& valid) {
    valid = true;
    switch (type_of(*v)) {
        case TYPE_CHAR: return int64_t(v->w2);
        case TYPE_INTEGER: return int64_t(integer::get(v));
        default: {
            const double d = float_::get(v);
            if (std::isnan(d)) {
                valid = false;
                return -1;
            }
            // Both clamps come before the cast, since converting a double outside the range of
            // int64_t is undefined. Values between -1 and 0, such as -0.5, pass them and truncate
            // to bit 0.
            if (d >= double(MAX_BITS)) return MAX_BITS;
            if (d <= -1.0) return -1;
            return int64_t(d);
        }
    }
}

bool is_minus(const Cell* v) {
    return type_of(*v) == TYPE_WORD && int32_t(v->w2) == symbol::make("-");
}

inline Cell* cells_of(const Cell* block) { return at<Cell>(buf(block)->head); }
inline uint32_t cell_count(const Cell* block) { return stored(block) / sizeof(Cell); }

// Measure, set and clear answer the largest bit number met (-1 for none); test answers 1 or 0.
int64_t walk(Cell* spec, Cell* bits, int32_t mode, int32_t error_mode);

// Testing raises no error: a negative number or a NaN is asked as bit -1. The other modes refuse
// both as out of range, measuring included, so make fails before it allocates.
int64_t walk_number(Cell* v, Cell* bits, int32_t mode) {
    bool valid;
    const int64_t n = bit_number(v, valid);
    if (mode == TEST) return member(bits, valid ? n : -1) ? 1 : 0;
    if (!valid || n < 0) fire(ErrorId::script_out_of_range, v);
    if (mode != MEASURE) change_bit(bits, n, mode == SET);
    return n;
}

int64_t walk_string(Cell* text, Cell* bits, int32_t mode) {
    const uint32_t end = string::length_from_start(text);
    // The head index may lie past the end of the text, which then counts as empty.
    const uint32_t from = std::min(text->w1, end);
    // Every character must be in the set. An empty string therefore tests true, whereas walk_block
    // answers 0 for an empty block.
    if (mode == TEST) {
        for (uint32_t i = from; i < end; i++)
            if (!member(bits, string::char_at(text, i))) return 0;
        return 1;
    }
    int64_t top = -1;
    for (uint32_t i = from; i < end; i++) top = std::max<int64_t>(top, string::char_at(text, i));
    if (mode == MEASURE || top < 0) return top;
    const bool in = mode == SET;
    // Grows once to the highest character, so that the loop below does not expand the buffer piece
    // by piece. Nothing grows when the flag already gives the bits past the end the wanted state.
    if (top >= stored_bits(bits) && in != complemented(bits)) ensure_bit(bits, top);
    for (uint32_t i = from; i < end; i++) change_bit(bits, string::char_at(text, i), in);
    return top;
}

// Testing needs every item in the set and stops at the first that is not; the other modes keep the
// largest number met, from which process_spec derives the size.
int64_t walk_block(Cell* block, Cell* bits, int32_t mode, int32_t error_mode) {
    int64_t top = -1;
    bool any = false;
    // The block is re-read at each step: growing the bitset may move its buffer.
    for (uint32_t i = block->w1; i < cell_count(block); i++) {
        Cell* mark = stack::top;
        // The item is worked on from the stack, where it stays put while the set grows, even when
        // it is itself a block that walk enters again.
        Cell* item = stack::push(cells_of(block) + i);
        const uint32_t t = type_of(*item);
        int64_t r;
        // A range is a char or integer, the word - and an end of the same type. A float does not
        // open one: it is taken as a single number, and the - after it then reaches walk as a
        // foreign value.
        if ((t == TYPE_CHAR || t == TYPE_INTEGER) && i + 1 < cell_count(block) &&
            is_minus(cells_of(block) + i + 1)) {
            if (i + 2 >= cell_count(block)) fire(ErrorId::script_past_end);
            Cell* high_cell = stack::push(cells_of(block) + i + 2);
            if (type_of(*high_cell) != t) fire(ErrorId::script_invalid_arg, high_cell);
            const int64_t low = t == TYPE_CHAR ? int64_t(item->w2) : int64_t(integer::get(item));
            const int64_t high =
                t == TYPE_CHAR ? int64_t(high_cell->w2) : int64_t(integer::get(high_cell));
            if (low > high) fire(ErrorId::script_past_end);
            // A test lets a negative low through, since test_range has an answer for it; the other
            // modes refuse it before change_range could index with it.
            if (mode == TEST) {
                r = test_range(bits, low, high) ? 1 : 0;
            } else {
                if (low < 0) fire(ErrorId::script_out_of_range, item);
                if (mode != MEASURE) change_range(bits, low, high, mode == SET);
                r = high;
            }
            // Steps over the - and the end value; the loop header steps over the start.
            i += 2;
        } else {
            if (t == TYPE_BINARY) fire(ErrorId::internal_not_done);
            r = walk(item, bits, mode, error_mode);
        }
        // Drops the item, and the range end if one was pushed, so a long block does not fill the
        // stack.
        stack::top = mark;
        any = true;
        if (mode == TEST) {
            if (r == 0) return 0;
        } else {
            top = std::max(top, r);
        }
    }
    if (mode == TEST) return any ? 1 : 0;
    return top;
}

int64_t walk(Cell* spec, Cell* bits, int32_t mode, int32_t error_mode) {
    switch (type_of(*spec)) {
        case TYPE_CHAR: case TYPE_INTEGER: case TYPE_FLOAT: return walk_number(spec, bits, mode);
        case TYPE_STRING: return walk_string(spec, bits, mode);
        case TYPE_BLOCK: return walk_block(spec, bits, mode, error_mode);
        case TYPE_BINARY: fire(ErrorId::internal_not_done);
        default: fire_foreign(spec, error_mode);
    }
}

// A new bitset of n bytes, all `fill`, pushed.
Cell* push_new(int64_t n, uint8_t fill, bool complement_flag) {
    // Checked before allocating, so a measured size past the limit ends in an error and not in a
    // buffer.
    if (n > MAX_BITS / 8) fire(ErrorId::internal_no_memory);
    const Off node = memory::alloc_bytes(n);
    SeriesBuffer* s = buffer_of(node);
    // Covers every byte up to the new tail, so callers start from a uniform set and change only
    // the bits that differ.
    memory::fill(at<uint8_t>(s->head), at<uint8_t>(s->head) + n, fill);
    s->tail = s->head + uint32_t(n);
    if (complement_flag) s->flags |= COMPLEMENT;
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_BITSET, 0, node, 0};
    return c;
}

// A copy of the whole buffer, flags included but not the owner's mark, pushed.
Cell* push_copy(const Cell* b) {
    const Off node = memory::copy_series(*at<Off>(b->w2));
    // The copy belongs to nobody, so changing it must not be reported to the owner of the source.
    buffer_of(node)->flags &= ~SERIES_OWNED;
    Cell* c = stack::push_reserve();
    *c = Cell{TYPE_BITSET, 0, node, 0};
    return c;
}

// A value that clears when poked: none, false, 0 or 0.0.
bool falsy(const Cell* v) {
    switch (type_of(*v)) {
        case TYPE_NONE: return true;
        case TYPE_LOGIC: return v->w1 == 0;
        case TYPE_INTEGER: return integer::get(v) == 0;
        case TYPE_FLOAT: return float_::get(v) == 0.0;
        default: return false;
    }
}

// Works on fill bytes as well as on data: from 0x00 and 0xFF each case gives 0x00 or 0xFF again,
// which lets do_bitwise compute the result's flag with it.
uint8_t apply(int32_t op, uint8_t a, uint8_t b) {
    switch (op) {
        case 5: case 9: return a | b;
        case 6: case 10: return a & b;
        case 7: case 12: return a ^ b;
        default: return uint8_t(a & ~b);  // 11 exclude
    }
}

constexpr char HEX[] = "0123456789ABCDEF";

// The budget falls by each character written and may end below zero. It stops the output only when
// part is given.
int32_t write_text(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    Cell* v = stack::push(value);  // the value may lie in a buffer that appending moves
    const bool flag = complemented(v);
    const bool limited = series::given(part);
    string::append_cstring(buffer, "make bitset! ");
    budget -= 13;
    if (flag) {
        string::append_cstring(buffer, "[not ");
        budget -= 5;
    }
    string::append_cstring(buffer, "#{");
    budget -= 2;
    // The bytes of a complemented set are written inverted, so that [not #{...}] reads them back.
    for (uint32_t i = 0; i < stored(v); i++) {
        const uint8_t b = flag ? uint8_t(~bytes(v)[i]) : bytes(v)[i];
        string::append_char(buffer, uint8_t(HEX[b >> 4]));
        string::append_char(buffer, uint8_t(HEX[b & 15]));
        budget -= 2;
        // With a limit of 20 a normal set has 5 left after its 15-character prefix; three bytes
        // take that to 3, 1 and -1, the loop ends, and the closing brace is left out.
        if (limited && budget < 0) break;
    }
    if (!(limited && budget <= 0)) {
        string::append_char(buffer, '}');
        budget--;
        if (flag) {
            string::append_char(buffer, ']');
            budget--;
        }
    }
    stack::top = v;
    return budget;
}

}  // namespace

bool complemented(const Cell* bits) { return (buf(bits)->flags & COMPLEMENT) != 0; }
uint8_t* bits_start(const Cell* bits) { return bytes(bits); }
uint8_t* bits_end(const Cell* bits) { return at<uint8_t>(buf(bits)->tail); }
int32_t length_q(Cell* bits) { return int32_t(stored(bits)) * 8; }

Cell* push(const Cell* bits) { return stack::push(bits); }

// Measuring and setting answer a byte count, testing 1 or 0, clearing the largest bit number. When
// measuring, bits may be null, since no walker touches it in that mode.
int64_t process_spec(Cell* spec, Cell* bits, int32_t mode, bool nested, int32_t error_mode) {
    const int64_t r = walk(spec, bits, mode, error_mode);
    if (nested || (mode != MEASURE && mode != SET)) return r;
    // An empty spec still takes one byte. Bits 0 to 7 need 1 byte, bit 8 needs 2.
    const int64_t need = r < 0 ? 1 : r / 8 + 1;
    // Setting bits that a complemented set holds only through its flag skips growth in change_bit;
    // this call makes them stored all the same.
    if (mode == SET) ensure_bytes(bits, need);
    return need;
}

Cell* make_from_spec(Cell*, Cell* spec_arg, bool to_) {
    const int32_t error_mode = to_ ? FOR_TO : FOR_MAKE;
    Cell* spec = stack::push(spec_arg);
    bool negated = false;
    if (type_of(*spec) == TYPE_BLOCK && spec->w1 < cell_count(spec)) {
        const uint32_t not_symbol = uint32_t(symbol::make("not"));
        const Cell* first = cells_of(spec) + spec->w1;
        if (type_of(*first) == TYPE_WORD && first->w2 == not_symbol) {
            negated = true;
            // Moves the index of the pushed cell, so the walks start after the word not.
            spec->w1++;
            // [not #{...}] is the molded form of a complemented set.
            if (spec->w1 + 1 == cell_count(spec) && type_of(cells_of(spec)[spec->w1]) == TYPE_BINARY)
                *spec = cells_of(spec)[spec->w1];
        }
    }
    switch (type_of(*spec)) {
        case TYPE_BITSET:
            if (!negated) return push_copy(spec);
            break;
        case TYPE_INTEGER: case TYPE_FLOAT: {
            if (negated) break;
            if (to_) fire_foreign(spec, FOR_TO);
            bool valid;
            const int64_t n = bit_number(spec, valid);
            if (!valid || n < 0) fire(ErrorId::script_out_of_range, spec);
            // A number gives a size in bits, rounded up to whole bytes: 9 makes an empty set of 2
            // bytes.
            return push_new((n + 7) / 8, 0x00, false);
        }
        case TYPE_BINARY: {
            const uint32_t n = series::length_from_head(spec);
            Cell* made = push_new(n, 0x00, negated);
            // Both addresses are taken after push_new, whose allocation may move the source bytes.
            const uint8_t* from = at<uint8_t>(buf(spec)->head) + spec->w1;
            uint8_t* to = bytes(made);
            for (uint32_t i = 0; i < n; i++) to[i] = negated ? uint8_t(~from[i]) : from[i];
            return made;
        }
        default: break;
    }
    // The first pass finds the size and raises range and type errors before anything is allocated.
    // [#"a" - #"z"] has 122 as its largest bit, so 122 / 8 + 1 = 16 bytes.
    const int64_t need = process_spec(spec, nullptr, MEASURE, false, error_mode);
    Cell* made = push_new(need, negated ? 0xFF : 0x00, negated);
    // A negated spec starts from all bits in and takes its members out; the flag then keeps
    // everything past the stored bytes in.
    process_spec(spec, made, negated ? CLEAR : SET, false, error_mode);
    return made;
}

Cell* do_bitwise(int32_t op) {
    Cell* left = stack::arguments;
    Cell* right = left + 1;
    if (op == 8) return left;
    if (type_of(*right) != TYPE_BITSET) {
        const Cell d = datatype_of(type_of(*right));
        fire(ErrorId::script_invalid_type, &d);
    }
    const uint32_t n1 = stored(left), n2 = stored(right);
    const uint8_t f1 = fill_of(left), f2 = fill_of(right);
    // Each operand counts with its own fill beyond its stored bytes, so the result's flag is the
    // same operation on the two flags.
    const uint8_t fr = apply(op, f1, f2);
    uint32_t n = std::max(n1, n2);
    Cell* made = push_new(n, 0x00, fr != 0);
    // The operands are read only after push_new, which may have moved their buffers.
    const uint8_t* a = bytes(left);
    const uint8_t* b = bytes(right);
    uint8_t* r = bytes(made);
    for (uint32_t i = 0; i < n; i++) r[i] = apply(op, i < n1 ? a[i] : f1, i < n2 ? b[i] : f2);
    // and~ ends at the common length where that loses nothing.
    if (op == 6) {
        const uint32_t common = std::min(n1, n2);
        while (n > common && r[n - 1] == fr) n--;
        buf(made)->tail = buf(made)->head + n;
    }
    *left = *made;
    stack::top = left + 1;
    return left;
}

// --- Actions ------------------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int32_t) { return make_from_spec(proto, spec, false); }

// Only the owned field is answered, with none when the set has no owner.
Cell* reflect(Cell* value, int32_t field) {
    if (symbol::resolve(field) != symbol::resolve(words::owned)) fire(ErrorId::internal_not_done);
    const Cell* owner = ownership::owned(value) ? ownership::find_owner(value->w2) : nullptr;
    return stack::push(owner ? owner : &none_value);
}

// Fields other than owned are passed over without an error.
void modify(Cell* target, Cell* field, Cell* value, bool) {
    if (!word::any_word_type(type_of(*field))) return;
    if (symbol::resolve(int32_t(field->w2)) != symbol::resolve(words::owned)) return;
    ownership::modify_owned(target, value, false);
}
Cell* to(Cell* proto, Cell* spec, int32_t) { return make_from_spec(proto, spec, true); }

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    return write_text(value, buffer, part, budget);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t budget, int32_t) {
    return write_text(value, buffer, part, budget);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell*, Cell*, Cell*, int32_t, bool,
                bool, bool, bool) {
    const uint32_t t = type_of(*element);
    if (t != TYPE_CHAR && t != TYPE_INTEGER) {
        const Cell d = datatype_of(t);
        fire(ErrorId::script_invalid_type, &d);
    }
    // Without a value the path is a read and gives a logic value; with one it puts the bit in or
    // takes it out.
    if (!value) return pick(parent, 0, element);
    return poke(parent, 0, value, element);
}

// Stored length decides first, then the flag, then the highest byte that differs. Two normal sets
// with the same members are thus unequal when one has an extra zero byte at its end.
int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_BITSET) return -2;
    if (op == 9) return value1->w2 == value2->w2 ? 0 : 1;
    const uint32_t n1 = stored(value1), n2 = stored(value2);
    if (n1 != n2) return n1 < n2 ? -1 : 1;
    const bool c1 = complemented(value1), c2 = complemented(value2);
    if (c1 != c2) return c1 ? 1 : -1;
    const uint8_t* a = bytes(value1);
    const uint8_t* b = bytes(value2);
    for (uint32_t i = n1; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The flag and the stored bytes flip together, so the bits past the end change sides along with
// the stored ones.
Cell* complement(Cell* value) {
    Cell* made = push_copy(value);
    SeriesBuffer* s = buf(made);
    s->flags ^= COMPLEMENT;
    uint8_t* p = at<uint8_t>(off_of(s) + sizeof(SeriesBuffer));
    // Runs over the buffer's full size, not just up to the tail, so the spare bytes are inverted
    // too.
    for (uint32_t i = 0; i < s->size; i++) p[i] = uint8_t(~p[i]);
    return made;
}

void negate(Cell* value) {
    Cell* mark = stack::top;
    // Copied out before the stack drops back, as the pushed cell is free for reuse from then on.
    // The value gets a new buffer, and other cells on the old one see no change.
    const Cell made = *complement(value);
    stack::top = mark;
    *value = made;
}

void and_() { do_bitwise(6); }
void or_() { do_bitwise(5); }
void xor_() { do_bitwise(7); }

// Serves append as well, since a set has no position to insert at.
void insert(Cell* series, Cell* value, int32_t, bool, int32_t, bool) {
    Cell* bits = stack::push(series);
    Cell* v = stack::push(value);
    const bool owned = ownership::check(bits, Word::insert, v, 0, 0);
    process_spec(v, bits, SET, false, FOR_OTHER);
    // The stored size is read after the change, so it includes any growth.
    if (owned) ownership::check(bits, Word::inserted, v, 0, int32_t(stored(bits)));
    stack::top = bits;
}

// The stored length does not shrink, so length_q answers the same number before and after.
void clear(Cell* series) {
    Cell* bits = stack::push(series);
    const bool owned = ownership::check(bits, Word::clear, nullptr, 0, int32_t(stored(bits)));
    // Every stored member goes; the flag stays, so the set gains nothing.
    memory::fill(bytes(bits), bits_end(bits), 0x00);
    if (owned) ownership::check(bits, Word::cleared, nullptr, 0, 0);
    stack::top = bits;
}

Cell* copy(Cell* value, Cell* result, Cell*, bool, Cell*) {
    Cell* mark = stack::top;
    const Cell made = *push_copy(value);
    stack::top = mark;
    *result = made;
    return result;
}

Cell* find(Cell* series, Cell* value, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool,
           bool, bool) {
    // Comparing addresses is enough, because pick answers one of two fixed cells. A hit gives
    // true, not a position.
    return pick(series, 0, value) == &true_value ? &true_value : &none_value;
}

// A string or block as key asks whether all its members are in the set.
Cell* pick(Cell* series, int32_t, Cell* index_cell) {
    Cell* mark = stack::top;
    Cell* bits = stack::push(series);
    Cell* key = stack::push(index_cell);
    const bool in = process_spec(key, bits, TEST, false, FOR_OTHER) != 0;
    stack::top = mark;
    return in ? &true_value : &false_value;
}

Cell* poke(Cell* series, int32_t, Cell* value, Cell* index_cell) {
    Cell* mark = stack::top;
    Cell* bits = stack::push(series);
    Cell* key = stack::push(index_cell);
    Cell* v = stack::push(value);
    const bool owned = ownership::check(bits, Word::poke, v, 0, 1);
    // The value only chooses the direction: none, false and zero take the key's bits out, any
    // other value puts them in.
    process_spec(key, bits, falsy(v) ? CLEAR : SET, false, FOR_OTHER);
    if (owned) ownership::check(bits, Word::poked, v, 0, 1);
    stack::top = mark;
    return value;
}

// A key is required, since a set has no head element to remove by default.
void remove(Cell* series, Cell*, Cell* key) {
    if (!series::given(key)) fire(ErrorId::script_missing_arg);
    Cell* bits = stack::push(series);
    Cell* k = stack::push(key);
    const bool owned = ownership::check(bits, Word::remove, k, 0, 0);
    // Clearing takes the key's members out of a complemented set as well as of a normal one.
    process_spec(k, bits, CLEAR, false, FOR_OTHER);
    if (owned) ownership::check(bits, Word::removed, k, 0, 0);
    stack::top = bits;
}

void init() {
    // The named initializers must keep the order in which Actions declares its members, or C++
    // rejects them.
    datatype::register_(TYPE_BITSET, 0, "bitset!",
                        Actions{.make = make,
                                .reflect = reflect,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .negate = negate,
                                .and_ = and_,
                                .complement = complement,
                                .or_ = or_,
                                .xor_ = xor_,
                                .append = insert,
                                .clear = clear,
                                .copy = copy,
                                .find = find,
                                .insert = insert,
                                .length_q = length_q,
                                .pick = pick,
                                .poke = poke,
                                .remove = remove,
                                .modify = modify});
}

}  // namespace zem::bitset
