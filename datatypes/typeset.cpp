/*
 * Builds, combines, tests and prints sets of datatypes kept as bits in a cell's payload. Single
 * types enter through set_bit and whole sets through merge; make_from_block and add_type apply
 * them to spec items under different rules. Counting, printing and conversion to a block go
 * through each_type, which consults the datatype registry, while equality and the bitwise
 * operations work on the raw words. Bits of unregistered types therefore affect equality but not
 * counts or text. The operator actions use do_bitwise, which overwrites the first argument on the
 * stack.
 */
#include "datatypes/typeset.hpp"

#include <cstring>

#include "datatypes/block.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/stack.hpp"

namespace zem::typeset {

namespace {

constexpr uint32_t BYTES = BITS / 8;

struct Bits {
    uint8_t b[BYTES];
};

// Copying the payload out as bytes makes bit positions follow memory order, as has reads them,
// whatever the byte order of the machine's words.
Bits bits_of(const Cell* typeset) {
    Bits out;
    std::memcpy(out.b, &typeset->w1, BYTES);
    return out;
}

void store(Cell* typeset, const Bits& bits) { std::memcpy(&typeset->w1, bits.b, BYTES); }

// Every registered type id whose bit is set, in increasing order.
template <class F>
void each_type(const Cell* typeset, F&& f) {
    // Starts at id 1 and stops at the highest registered id or the 96-bit limit; gaps in the
    // registry are passed over even if their bits are set.
    for (uint32_t t = 1; t <= datatype::top_id && t < BITS; t++)
        if (datatype::registered(t) && has(typeset, t)) f(t);
}

Cell* cells_of(const Cell* block) { return at<Cell>(buffer_of(block->w2)->head); }
// Counts from the head of the buffer, not from the block's index; loops over a spec start at its
// w1 to honour the index.
uint32_t total(const Cell* block) {
    const SeriesBuffer* b = buffer_of(block->w2);
    return (b->tail - b->head) / sizeof(Cell);
}

void merge(Cell* typeset, const Cell* other) {
    typeset->w1 |= other->w1;
    typeset->w2 |= other->w2;
    typeset->w3 |= other->w3;
}

}  // namespace

// Ids of 96 and up are ignored, which keeps the write inside the payload. Type 10, for example,
// sets bit 0x20 of byte 1.
void set_bit(Cell* typeset, uint32_t type) {
    if (type >= BITS) return;
    Bits bits = bits_of(typeset);
    bits.b[type / 8] |= uint8_t(0x80u >> (type % 8));
    store(typeset, bits);
}

void clear(Cell* typeset) { typeset->w1 = typeset->w2 = typeset->w3 = 0; }

int32_t count(const Cell* typeset) {
    int32_t n = 0;
    each_type(typeset, [&](uint32_t) { n++; });
    return n;
}

Cell* make_in(const Cell* block, uint32_t w1, uint32_t w2, uint32_t w3) {
    Cell* c = series::alloc_tail(block);
    *c = Cell{TYPE_TYPESET, w1, w2, w3};
    return c;
}

Cell* make_default(const Cell* block) {
    Cell model{TYPE_TYPESET, 0, 0, 0};
    Bits bits;
    std::memset(bits.b, 0xFF, BYTES);
    // 0xDF lacks only 0x20, which is 0x80 >> 2, the bit of type id 2.
    bits.b[0] = 0xDF;  // all but unset!
    store(&model, bits);
    return make_in(block, model.w1, model.w2, model.w3);
}

Cell* make_from_block(const Cell* block, const Cell* spec) {
    Cell* made = make_in(block, 0, 0, 0);
    // Nothing below allocates: the new cell stays where it is.
    for (uint32_t i = spec->w1; i < total(spec); i++) {
        const Cell* item = cells_of(spec) + i;
        // A word is looked up just once; if its value is again a word, that value is not followed
        // further.
        const Cell* v = type_of(*item) == TYPE_WORD ? word::get(item) : item;
        switch (type_of(*v)) {
            case TYPE_DATATYPE: set_bit(made, v->w1); break;
            case TYPE_TYPESET: merge(made, v); break;
            case TYPE_WORD: set_bit(made, TYPE_OBJECT); break;  // a class name given as a word
            case TYPE_BLOCK: break;
            // Reports the item as written in the spec, not the value the word led to.
            default: fire(ErrorId::script_invalid_type_spec, item);
        }
    }
    return made;
}

// Stricter than make_from_block: a block, or a word whose value is another word, is an invalid
// argument here.
void add_type(Cell* typeset, const Cell* value) {
    const Cell* v = value;
    if (type_of(*value) == TYPE_WORD) {
        v = word::get(value);
        // Checked only after a word lookup, so the error can name the word; an unset value given
        // directly falls through to invalid-arg.
        if (type_of(*v) == TYPE_UNSET) fire(ErrorId::script_no_value, value);
    }
    switch (type_of(*v)) {
        case TYPE_DATATYPE: set_bit(typeset, v->w1); break;
        case TYPE_TYPESET: merge(typeset, v); break;
        default: fire(ErrorId::script_invalid_arg, v);
    }
}

Cell* to_block(const Cell* typeset, Cell* result) {
    // Copied first, since typeset may point to the very cell that make_at is about to turn into a
    // block.
    const Cell set = *typeset;
    block::make_at(result, 4);
    each_type(&set, [&](uint32_t t) {
        const datatype::NameEntry& entry = datatype::names[t];
        // Reuses the registered word of the type if there is one, otherwise makes a word from its
        // name.
        Cell* w = entry.word ? block::append_copy(result, entry.word)
                             : word::make_in(symbol::make(entry.name), result);
        // Gives both kinds of cell the plain word! type and drops any other header flags.
        w->header = TYPE_WORD;
    });
    return result;
}

Cell* do_bitwise(int32_t op) {
    Cell* value1 = stack::arguments;
    const Cell* value2 = value1 + 1;
    // Returns before the second cell is looked at, as this operation has a single operand.
    if (op == 8) return value1;
    // A datatype operand becomes a set of one type, so the loop below has just one case to handle.
    // Whole words can be used because these operations never mix bit positions.
    Cell other{TYPE_TYPESET, 0, 0, 0};
    if (type_of(*value2) == TYPE_TYPESET)
        other = *value2;
    else if (type_of(*value2) == TYPE_DATATYPE)
        set_bit(&other, value2->w1);
    else
        fire(ErrorId::script_invalid_arg, value2);
    const uint32_t a[3] = {value1->w1, value1->w2, value1->w3};
    const uint32_t b[3] = {other.w1, other.w2, other.w3};
    uint32_t r[3];
    for (int i = 0; i < 3; i++) {
        switch (op) {
            case 5: case 9: r[i] = a[i] | b[i]; break;
            case 6: case 10: r[i] = a[i] & b[i]; break;
            case 7: case 12: r[i] = a[i] ^ b[i]; break;
            // Keeps the bits that are in the first set but not in the second.
            case 11: r[i] = a[i] & ~b[i]; break;
            default: r[i] = a[i]; break;
        }
    }
    *value1 = Cell{TYPE_TYPESET, r[0], r[1], r[2]};
    return value1;
}

int32_t mold_body(const Cell* typeset, Cell* buffer, bool only, bool, bool, Cell* part,
                  int32_t budget) {
    const Cell set = *typeset;
    if (!only) {
        string::append_cstring_part(buffer, "make typeset! [", 15);
        budget -= 15;
    }
    const bool limited = series::given(part);
    bool stopped = false;
    int32_t written = 0;
    each_type(&set, [&](uint32_t t) {
        // each_type cannot be left early, so this flag turns the remaining calls into no-ops. The
        // budget is tested before a name is written, so the text may run past the limit by part of
        // a name or more.
        if (stopped || (limited && budget < 0)) {
            stopped = true;
            return;
        }
        const datatype::NameEntry& entry = datatype::names[t];
        // The printed name is one character longer than entry.length; with the space after it,
        // each type costs length + 2.
        string::append_cstring_part(buffer, entry.name, entry.length + 1);
        string::append_char(buffer, ' ');
        budget -= int32_t(entry.length) + 2;
        written++;
    });
    const uint32_t n = string::length_from_start(buffer);
    if (only) {
        if (written) string::truncate(buffer, n - 1);
    } else if (written) {
        // The closing bracket replaces the last space, which is already paid for. For integer!
        // alone the cost is 15 + 9 = 24, the length of make typeset! [integer!]. An empty set has
        // no space to replace, so its bracket is appended and charged.
        string::write_char_at(buffer, n - 1, ']');
    } else {
        string::append_char(buffer, ']');
        budget--;
    }
    return budget;
}

// A typeset is returned as it is and a block is read from its index through add_type; an empty
// block gives an empty set. The type argument serves only to name the target in the error.
Cell* make(Cell* proto, Cell* spec, int32_t type) {
    if (type_of(*spec) == TYPE_TYPESET) return spec;
    if (type_of(*spec) != TYPE_BLOCK) {
        const Cell target{TYPE_DATATYPE, uint32_t(type), 0, 0};
        fire(ErrorId::script_bad_to_arg, &target, spec);
    }
    Cell* made = stack::push_reserve();
    *made = Cell{TYPE_TYPESET, 0, 0, 0};
    for (uint32_t i = spec->w1; i < total(spec); i++) add_type(made, cells_of(spec) + i);
    return made;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t budget) {
    return mold_body(value, buffer, false, false, false, part, budget);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part,
             int32_t budget, int32_t) {
    return mold_body(value, buffer, only, all, flat, part, budget);
}

// The first group of codes answers 0 for identical payloads and 1 otherwise, with no order
// implied. Codes 7 and 8 compare the number of registered types, so two different sets of equal
// size give 0.
int32_t compare(Cell* value1, Cell* value2, int32_t op) {
    if (type_of(*value2) != TYPE_TYPESET) return -2;
    switch (op) {
        case 0: case 1: case 2: case 9: case 12:
            return value1->w1 == value2->w1 && value1->w2 == value2->w2 && value1->w3 == value2->w3
                       ? 0
                       : 1;
        case 7: case 8: {
            const int32_t a = count(value1), b = count(value2);
            return a < b ? -1 : a > b ? 1 : 0;
        }
        default:
            return -2;  // sets have no order but their size
    }
}

void and_() { do_bitwise(6); }
void or_() { do_bitwise(5); }
void xor_() { do_bitwise(7); }

// Flips all 96 bits in place, including those of unregistered types, so a second complement
// restores the exact set.
Cell* complement(Cell* value) {
    value->w1 = ~value->w1;
    value->w2 = ~value->w2;
    value->w3 = ~value->w3;
    return value;
}

// A membership test: answers a shared logic cell rather than a position, and ignores the
// refinements.
Cell* find(Cell* series, Cell* value, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool,
           bool, bool) {
    if (type_of(*value) != TYPE_DATATYPE) fire(ErrorId::script_invalid_arg, value);
    return has(series, value->w1) ? &true_value : &false_value;
}

void init() {
    datatype::register_(TYPE_TYPESET, 0, "typeset!",
                        Actions{.make = make,
                                .to = make,
                                .form = form,
                                .mold = mold,
                                .compare = compare,
                                .and_ = and_,
                                .complement = complement,
                                .or_ = or_,
                                .xor_ = xor_,
                                .find = find});
}

}  // namespace zem::typeset
