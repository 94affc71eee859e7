/*
 * Implements the actions that series types share. A cell names a node in w2 and a zero-based
 * element position in w1, while the node leads to the buffer whose head and tail are byte offsets,
 * so several cells can stand at different places in one buffer. Changes happen in place and are
 * bracketed by ownership checks; the first check may run a handler that alters the series, so
 * lengths are read again before bytes are touched. For a hash!, w3 holds an index that has to
 * follow each move of its cells, and for a vector! it holds the element type.
 */
#include "datatypes/series.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "datatypes/datatype.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/none.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/vector.hpp"
#include "datatypes/block.hpp"
#include "datatypes/word.hpp"
#include "evaluator/random.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/ownership.hpp"
#include "runtime/stack.hpp"
#include "runtime/rooted.hpp"
#include "runtime/words.hpp"

namespace zem::series {

namespace {
using ownership::Word;

// Goes through the node on each call. A pointer obtained here must be fetched again after anything
// that may expand the buffer, since expansion can give the node another buffer.
SeriesBuffer* buf(const Cell* s) { return buffer_of(s->w2); }
Off end_of(const SeriesBuffer* b) { return b->head + b->size; }
// Capacity in bytes counted from the head pointer.
Off capacity_end(const SeriesBuffer* b) { return data_of(off_of(b)) + b->size; }
// Here i counts from the head of the buffer, not from the position of the cell; callers add s->w1
// themselves.
uint8_t* element(const Cell* s, uint32_t i) {
    const SeriesBuffer* b = buf(s);
    return zem::at(b->head + i * unit_of(b));
}
Cell* cell_at(const Cell* s, uint32_t i) { return zem::at<Cell>(buf(s)->head) + i; }

// The index of a hash! value, 0 for every other series.
Off table_of(const Cell* s) { return type_of(*s) == TYPE_HASH ? s->w3 : 0; }

// Widened to signed 64 bits so that adding a negative offset gives a negative number instead of
// wrapping around.
int64_t signed_index(const Cell* s) { return int64_t(s->w1); }

// Calls length_from_head for its side effect: a position beyond the tail, left behind when the
// buffer shrank through another cell, is pulled back to the tail.
uint32_t clamp_position(Cell* s) {
    length_from_head(s);
    return s->w1;
}

// The count a /part argument gives from the position of `s`: an integer! as it is, or the
// distance to the position of the same series (same type and node).
int64_t part_count(const Cell* s, const Cell* part) {
    if (type_of(*part) == TYPE_INTEGER) return integer::get(part);
    if (type_of(*part) != type_of(*s) || part->w2 != s->w2) fire_refine_arg(Refinement::part, part);
    // The other position is capped at the tail. The distance is negative when it lies before s:
    // from index 5 to index 2 gives -3, and each caller decides what that means.
    const int64_t to = std::min<int64_t>(part->w1, length_from_start(part));
    return to - signed_index(s);
}

[[noreturn]] void out_of_range(int32_t index) {
    const Cell c{TYPE_INTEGER, 0, uint32_t(index), 0};
    fire(ErrorId::script_out_of_range, &c);
}

// Element offset of pick and poke: index 1 is the position, -1 the element before it.
int64_t pick_offset(const Cell* s, int32_t index) {
    // From position 2, index 1 gives offset 2, index 3 gives 4 and index -1 gives 1. Index 0 would
    // give 2 as well, so pick and poke reject it separately.
    return index > 0 ? signed_index(s) + index - 1 : signed_index(s) + index;
}

// Grows the buffer so that it holds `bytes` bytes from its head, twice that when doubling.
void ensure_bytes(const Cell* s, uint64_t bytes, bool doubling) {
    const SeriesBuffer* b = buf(s);
    // Summed in 64 bits, so a large request can't wrap around and look as if it fitted.
    if (uint64_t(b->head) + bytes <= capacity_end(b)) return;
    if (bytes > 0x7FFFFFFFu) fire(ErrorId::internal_no_memory);
    // Element pointers taken before this call are stale after it.
    memory::expand_series(*zem::at<Off>(s->w2), int64_t(doubling ? bytes * 2 : bytes));
}

// hash! upkeep: a cell is taken out of the index before it changes and entered again after.
void unindex(const Cell* s, uint32_t i) {
    if (Off t = table_of(s)) hashtable::delete_(t, cell_at(s, i));
}
void reindex(const Cell* s, uint32_t i) {
    if (Off t = table_of(s)) hashtable::put(t, cell_at(s, i));
}

// Renumbers a hash! index after `distance` elements were inserted (> 0) or removed (< 0) in
// front of position `first`, where `count` elements now follow; rebuilds it when that is cheaper.
void shift_index(const Cell* s, int32_t distance, uint32_t first, uint32_t count) {
    // Callers move the tail first, because a rebuild is sized by the length the series has now.
    Off t = table_of(s);
    if (!t) return;
    if (hashtable::shift_positions(t, distance, int32_t(first), int32_t(count), true))
        hashtable::resize(s->w3, int32_t(length_from_start(s)));
}

const Cell* arg_word(const char* name, Cell& out) {
    out = Cell{TYPE_WORD, 0, uint32_t(symbol::make(name)), 0xFFFFFFFFu};
    return &out;
}
}  // namespace

void fire_refine_arg(Refinement which, const Cell* arg) {
    const Cell* refinement = which == Refinement::part   ? words::ref_part
                             : which == Refinement::skip ? words::ref_skip
                                                         : words::ref_compare;
    fire(ErrorId::script_invalid_refine_arg, refinement, arg);
}

// --- Storage helpers -------------------------------------------------------------------------

Cell* alloc_tail(const Cell* block) { return alloc_tail_buffer(*zem::at<Off>(block->w2)); }

// Appends one cell slot and answers a pointer into the buffer, good until the next expansion. Only
// the header is set, so the other three words hold leftovers until the caller fills them.
Cell* alloc_tail_buffer(Off buffer) {
    SeriesBuffer* b = zem::at<SeriesBuffer>(buffer);
    // Expansion answers the offset of the buffer to use from then on, so b has to be replaced.
    if (b->tail >= end_of(b)) b = zem::at<SeriesBuffer>(memory::expand_series(buffer, 0));
    Cell* c = zem::at<Cell>(b->tail);
    c->header = TYPE_UNSET;
    b->tail += sizeof(Cell);
    return c;
}

// Reserves n bytes, not elements, and answers the offset where they begin. The bytes are not
// initialised, yet the tail already covers them, so the caller must fill them.
Off reserve_tail(Off buffer, int64_t n) {
    SeriesBuffer* b = zem::at<SeriesBuffer>(buffer);
    if (int64_t(b->tail) + n > int64_t(end_of(b))) {
        // Twice the larger of the request and the present size: with a size of 64, a request for
        // 10 bytes asks for 128 and one for 100 asks for 200.
        int64_t size = n > int64_t(b->size) ? 2 * n : 2 * int64_t(b->size);
        b = zem::at<SeriesBuffer>(memory::expand_series(buffer, size));
    }
    Off old = b->tail;
    b->tail = static_cast<Off>(old + n);
    return old;
}

// Repeats the first n bytes at p until there are k copies, and answers the end of them. The caller
// has written the first copy and made room for n * k bytes. With n = 3 and k = 5 the filled part
// grows from 3 to 6 to 12, and a last copy of 3 bytes completes the 15.
uint8_t* fill_dup(uint8_t* p, int64_t n, int64_t k) {
    if (n <= 0 || k <= 0) return p;
    const int64_t total = n * k;
    int64_t run = n;
    // Each copy doubles the filled prefix.
    while (total - run >= run) {
        std::memcpy(p + run, p, size_t(run));
        run *= 2;
    }
    // The rest is shorter than the filled prefix, so source and destination don't overlap; it may
    // be 0 bytes.
    std::memcpy(p + run, p, size_t(total - run));
    return p + total;
}

// --- Positions -------------------------------------------------------------------------------

uint32_t length_from_start(const Cell* s) {
    const SeriesBuffer* b = buf(s);
    return (b->tail - b->head) / unit_of(b);
}

// Greater counts too, because a cell can stand past the tail after its buffer was shortened
// through another cell.
bool at_tail(const Cell* s) { return s->w1 >= length_from_start(s); }

// Moves by n only when the target lies between head and tail, but answers whether the target
// reaches the tail either way. With length 5 and position 4, n = 1 moves to 5 and n = 2 leaves 4;
// both answer true.
bool skip_head(Cell* s, int32_t n) {
    const int64_t p = signed_index(s) + n;
    const int64_t len = length_from_start(s);
    if (p >= 0 && p <= len) s->w1 = uint32_t(p);
    return p >= len;
}

// Mode 1 counts from one, mode 0 from zero: at position 3, an offset of 2 gives 4 in mode 1 and 5
// in mode 0. Zero and negative offsets mean the same in both, and the result is kept between head
// and tail.
uint32_t compute_position(int32_t mode) {
    const Cell* s = stack::arguments;
    const Cell* offset = s + 1;
    if (type_of(*offset) != TYPE_INTEGER) fire(ErrorId::script_invalid_arg, offset);
    const int64_t o = integer::get(offset);
    int64_t p = signed_index(s) + (mode == 1 && o >= 1 ? o - 1 : o);
    return uint32_t(std::clamp<int64_t>(p, 0, length_from_start(s)));
}

// Answers the elements from the position to the tail, and corrects the cell itself when its
// position lies past the tail. With from_start the cell is left as it is.
uint32_t length_from_head(Cell* s, bool from_start) {
    const uint32_t len = length_from_start(s);
    if (from_start) return len;
    if (s->w1 > len) {
        s->w1 = len;
        return 0;
    }
    return len - s->w1;
}

// Closes the gap over removed elements without giving back capacity. It tells no owner, so callers
// make the ownership checks around it.
void cut_range(const Cell* s, uint32_t first, uint32_t count) {
    const uint32_t len = length_from_start(s);
    if (first >= len || count == 0) return;
    // Written as a subtraction from len, so a huge count is cut down without first + count
    // overflowing.
    count = std::min(count, len - first);
    SeriesBuffer* b = buf(s);
    const uint32_t u = unit_of(b);
    uint8_t* p = zem::at(b->head);
    // Source and target may overlap, hence memmove. With 10 elements, first 2 and count 3,
    // elements 5 to 9 land at 2 to 6.
    std::memmove(p + first * u, p + (first + count) * u, size_t(len - first - count) * u);
    b->tail -= count * u;
    // Positions are given in the numbering from before the cut, with the tail already lowered.
    shift_index(s, -int32_t(count), first + count, len - first - count);
}

// --- Navigation ------------------------------------------------------------------------------

void at() { stack::arguments->w1 = compute_position(1); }
void skip() { stack::arguments->w1 = compute_position(0); }

void back() {
    Cell* s = stack::arguments;
    // Clamping first makes a stale position step back from the real tail; at the head nothing
    // moves.
    if (clamp_position(s) >= 1) s->w1--;
}

void next() {
    Cell* s = stack::arguments;
    clamp_position(s);
    // At the tail the step would leave the range, so skip_head keeps the position there.
    skip_head(s, 1);
}

void head() { stack::arguments->w1 = 0; }
void tail() { stack::arguments->w1 = length_from_start(stack::arguments); }

void head_q() { logic::box(stack::arguments->w1 == 0); }
void tail_q() { logic::box(at_tail(stack::arguments)); }
void index_q() { integer::box(int32_t(stack::arguments->w1) + 1); }

int32_t length_q(Cell* s) { return int32_t(length_from_head(s)); }

// --- random ----------------------------------------------------------------------------------

void random(Cell* s, bool seed, bool secure, bool only) {
    // Seeding hashes the raw bytes from the position to the tail, then turns the argument cell
    // into unset as the result.
    if (seed) {
        // Equal contents give equal seeds.
        const uint32_t n = length_from_head(s);
        random::seed(hashtable::murmur3(element(s, s->w1), size_t(n) * unit(s)));
        *s = Cell{TYPE_UNSET, 0, 0, 0};
        return;
    }
    if (only) {
        const uint32_t n = length_from_head(s);
        if (n == 0) {
            *s = none_value;
            return;
        }
        // For strings, binaries and vectors pick pushes its answer on the data stack, so the cell
        // is copied out and the top restored before s is overwritten.
        Cell* const top = stack::top;
        const Cell picked = *pick(s, random::int_(secure, int32_t(n)), nullptr);
        stack::top = top;
        *s = picked;
        return;
    }
    uint32_t count = length_from_head(s);
    if (count == 0) return;
    const bool owned = ownership::check(s, Word::random, nullptr, int32_t(s->w1), int32_t(count));
    // The handler may have shrunk the series.
    count = length_from_head(s);
    const uint32_t pos = s->w1;
    const uint32_t u = unit(s);
    uint8_t scratch[sizeof(Cell)];
    // A Fisher-Yates shuffle: each place swaps with one drawn from itself to the end, then stays
    // fixed. With pos 2 and count 4, the first draw of 1 to 4 gives an element from 2 to 5.
    // Drawing from the whole range each time would make some orders likelier than others.
    for (uint32_t p = pos, left = count; left > 0; ++p, --left) {
        const uint32_t other = p + uint32_t(random::int_(secure, int32_t(left))) - 1;
        if (other == p) continue;
        unindex(s, p);
        unindex(s, other);
        uint8_t* a = element(s, p);
        uint8_t* b = element(s, other);
        std::memcpy(scratch, a, u);
        std::memcpy(a, b, u);
        std::memcpy(b, scratch, u);
        reindex(s, p);
        reindex(s, other);
    }
    if (owned) ownership::check(s, Word::randomized, nullptr, int32_t(pos), int32_t(count));
}

// --- Elements --------------------------------------------------------------------------------

Cell* pick(Cell* s, int32_t index, Cell*) {
    // Out of range answers none, where poke raises an error.
    const int64_t offset = pick_offset(s, index);
    if (index == 0 || offset < 0 || offset >= length_from_start(s)) return &none_value;
    const uint32_t type = type_of(*s);
    // A block's answer points straight into its buffer, so it is good only until that buffer
    // changes or moves; other types get a fresh cell on the data stack.
    if (any_block(type)) return cell_at(s, uint32_t(offset));
    return string::push_element(element(s, uint32_t(offset)), unit(s),
                                type == TYPE_BINARY   ? uint32_t(TYPE_BINARY)
                                : type == TYPE_VECTOR ? s->w3
                                                      : uint32_t(TYPE_CHAR));
}

Cell* poke(Cell* series, int32_t index, Cell* value, Cell*) {
    // A path hands in its parent as a cell of an object's or a block's buffer, which the owner's
    // handler may move: the series is worked on through a copy on the data stack.
    Cell* s = stack::push(series);
    int64_t offset = pick_offset(s, index);
    if (index == 0 || offset < 0 || offset >= length_from_start(s)) out_of_range(index);
    const uint32_t type = type_of(*s);
    const uint32_t vt = type_of(*value);
    // The kind of value is checked before the owner hears of a change that cannot happen.
    if (!any_block(type)) {
        const bool fits = type == TYPE_BINARY   ? vt == TYPE_INTEGER || vt == TYPE_CHAR
                          : type == TYPE_VECTOR ? vt == s->w3
                                                : vt == TYPE_CHAR;
        if (!fits) fire(ErrorId::script_invalid_arg, value);
    }
    const bool owned = ownership::check(s, Word::poke, value, int32_t(offset), 1);
    // The owner's handler may have shortened the series, so the range test is repeated before
    // writing.
    offset = pick_offset(s, index);
    if (offset < 0 || offset >= length_from_start(s)) out_of_range(index);
    const uint32_t i = uint32_t(offset);
    if (any_block(type)) {
        unindex(s, i);
        copy_cell(value, cell_at(s, i));
        reindex(s, i);
    } else if (type == TYPE_BINARY) {
        *element(s, i) = uint8_t(value->w2);
    } else if (type == TYPE_VECTOR) {
        vector::set_element(element(s, i), value, unit(s));
    } else {
        string::write_char_at(s, i, value->w2);
    }
    if (owned) ownership::check(s, Word::poked, value, int32_t(i), 1);
    return value;
}

// Drops the elements from the position on by lowering the tail; those before it and the buffer's
// capacity stay. With nothing after the position, the owner hears nothing.
void clear(Cell* s) {
    const uint32_t n = length_from_head(s);
    if (n == 0) return;
    ownership::check(s, Word::clear, nullptr, int32_t(s->w1), int32_t(n));
    // The handler may have shrunk the series: the tail only ever moves down.
    const uint32_t len = length_from_start(s);
    const uint32_t pos = s->w1;
    if (pos < len) {
        // The index entries go first, while the cells they refer to still lie in front of the
        // tail.
        if (Off t = table_of(s)) hashtable::remove_range(t, int32_t(pos), int32_t(len - pos));
        SeriesBuffer* b = buf(s);
        b->tail = b->head + pos * unit_of(b);
    }
    ownership::check(s, Word::cleared, nullptr, int32_t(pos), 0);
}

Cell* copy(Cell* value, Cell* result, Cell* part, bool, Cell*) {
    const int64_t total = length_from_start(value);
    int64_t offset = signed_index(value);
    int64_t count = std::max<int64_t>(total - offset, 0);
    if (given(part)) {
        if (type_of(*part) == TYPE_PAIR) {
            const int64_t x = int32_t(part->w2), y = int32_t(part->w3);
            offset = x > 0 ? offset + x - 1 : offset + x;
            count = y < x ? 0 : y - x;
        } else {
            count = part_count(value, part);
        }
    }
    // A negative count asks for elements before the position: offset 5 with -2 becomes 3 with 2,
    // while offset 1 with -4 is cut at the head to 0 with 1.
    if (count < 0) {
        count = -count;
        if (offset - count < 0) {
            count = offset;
            offset = 0;
        } else {
            offset -= count;
        }
    }
    if (offset < 0) offset = 0;
    // A position past the tail yields an empty copy rather than an error.
    if (offset > total) offset = total, count = 0;
    count = std::min(count, total - offset);

    const uint32_t u = unit(value);
    *result = Cell{TYPE_UNSET, 0, 0, 0};
    const Off node = memory::alloc_units(count, u);
    result->w2 = node;
    // Both buffers are looked up after the allocation, so no buffer pointer is held across it.
    const SeriesBuffer* from = buf(value);
    SeriesBuffer* to = buffer_of(node);
    // Memory-manager bits are the new buffer's own; the owner is not copied.
    constexpr uint32_t kept = ~(SERIES_UNIT_MASK | SERIES_IN_USE | SERIES_MADE | SERIES_MARK |
                                SERIES_BIG | SERIES_FIXED | SERIES_OWNED);
    to->flags |= from->flags & kept;
    std::memcpy(zem::at(to->head), zem::at(from->head + uint32_t(offset) * u), size_t(count) * u);
    to->tail = to->head + uint32_t(count) * u;
    // Header bits other than the type and the new-line mark are dropped, and the copy starts at
    // its own head.
    result->header = value->header & (CELL_TYPE_MASK | CELL_NEW_LINE);
    result->w1 = 0;
    // A hash! gets 0, which table_of reads as having no index, so the copy does not share the
    // original's.
    result->w3 = type_of(*value) == TYPE_VECTOR ? value->w3 : 0;
    return result;
}

// --- Moving and removing ---------------------------------------------------------------------

namespace {
// Moves count elements of one series from src in front of dst (dst outside the range); answers
// the range's new index.
uint32_t move_within(const Cell* s, uint32_t src, uint32_t dst, uint32_t count) {
    const uint32_t len = length_from_start(s);
    SeriesBuffer* b = buf(s);
    const uint32_t u = unit_of(b);
    uint8_t* p = zem::at(b->head);
    // The range is saved first because the sliding elements overwrite it.
    std::vector<uint8_t> range(p + src * u, p + (src + count) * u);
    uint32_t landed;
    if (dst > src) {
        // The elements up to the target, the target included unless it is the tail, slide down.
        const uint32_t end = dst < len ? dst + 1 : len;
        std::memmove(p + src * u, p + (src + count) * u, size_t(end - src - count) * u);
        landed = end - count;
    } else {
        // Moving towards the head, the elements between dst and src slide up: d e of a b c d e
        // moved to 1 gives a d e b c.
        std::memmove(p + (dst + count) * u, p + dst * u, size_t(src - dst) * u);
        landed = dst;
    }
    std::memcpy(p + landed * u, range.data(), range.size());
    if (Off t = table_of(s)) {
        // The same bound as end above, in the numbering from before the move.
        const uint32_t before = dst > src ? (dst < len ? dst + 1 : len) : dst;
        hashtable::move_range(t, int32_t(before), int32_t(src), int32_t(count));
    }
    return landed;
}

bool series_cell(const Cell* c) { return is_series(type_of(*c)) && c->w2 != 0; }
}  // namespace

// Takes elements out of origin and puts them into target, answering target except for one refused
// case. Cells on the same node are handled within the one buffer; otherwise the elements are
// inserted into one buffer and cut from the other.
Cell* move(Cell* origin, Cell* target, Cell* part) {
    if (!series_cell(target)) {
        Cell arg;
        arg_word("target", arg);  // may allocate: made before the other arguments are read
        const Cell name = stack::running_function_name();
        const Cell type{TYPE_DATATYPE, type_of(*target), 0, 0};
        fire(ErrorId::script_expect_arg, &name, &type, &arg);
    }
    int64_t count = 1;
    if (given(part)) {
        if (type_of(*part) != TYPE_INTEGER) fire_refine_arg(Refinement::part, part);
        count = integer::get(part);
    }
    if (at_tail(origin) || count <= 0) return target;
    count = std::min<int64_t>(count, length_from_head(origin));

    if (origin->w2 == target->w2) {
        auto refused = [&](uint32_t src, uint32_t dst, uint32_t n, uint32_t len) {
            // Refuses a target inside the moved range, or one after it with fewer than n elements
            // left before the tail. With 6 elements, src 0 and n 3, dst 4 is refused, while 3 and
            // the tail at 6 are allowed.
            return (dst >= src && dst < src + n) || (dst >= src + n && dst < len && len - dst < n);
        };
        uint32_t len = length_from_start(origin);
        uint32_t src = clamp_position(origin), dst = clamp_position(target);
        if (refused(src, dst, uint32_t(count), len)) return dst >= src && dst < src + count ? target : origin;
        ownership::check(origin, Word::move, origin, int32_t(src), int32_t(count));
        // After the handler the length, both positions and the refusal test are worked out again,
        // since the earlier answers may no longer hold.
        len = length_from_start(origin);
        src = clamp_position(origin), dst = clamp_position(target);
        count = std::min<int64_t>(count, len - src);
        if (count <= 0 || refused(src, dst, uint32_t(count), len)) return target;
        const uint32_t landed = move_within(origin, src, dst, uint32_t(count));
        ownership::check(origin, Word::moved, nullptr, int32_t(landed), int32_t(count));
        return target;
    }

    const uint32_t to = type_of(*origin), tt = type_of(*target);
    const bool units_differ = unit(origin) != unit(target);
    // Both sides must hold cells or neither may, and different element sizes are accepted only
    // between two strings, where string::move_part does the work.
    if (any_block(to) != any_block(tt) || (units_differ && !(any_string(to) && any_string(tt)))) {
        const Cell a{TYPE_DATATYPE, to, 0, 0}, b{TYPE_DATATYPE, tt, 0, 0};
        fire(ErrorId::script_move_bad, &a, &b);
    }
    ownership::check(origin, Word::move, origin, int32_t(origin->w1), int32_t(count));
    count = std::min<int64_t>(count, length_from_head(origin));
    if (count <= 0) return target;
    const uint32_t tpos = clamp_position(target);
    if (units_differ) {
        Cell* moving = stack::push(target);  // move_part advances its target
        // This count is in bytes of the origin's unit, unlike the element counts elsewhere in this
        // function.
        string::move_part(origin, moving, uint32_t(count) * unit(origin));
        stack::top = moving;
    } else {
        const uint32_t u = unit(target);
        const uint32_t tlen = length_from_start(target);
        // Growth has to come before the raw pointers below are taken.
        ensure_bytes(target, (uint64_t(tlen) + uint64_t(count)) * u, true);
        {
            NoGcScope raw;
            SeriesBuffer* tb = buf(target);
            uint8_t* tp = zem::at(tb->head);
            // Opens a gap of count elements at the target position, then fills it from the origin;
            // the origin is cut only after its bytes were copied.
            std::memmove(tp + (tpos + count) * u, tp + tpos * u, size_t(tlen - tpos) * u);
            std::memcpy(tp + tpos * u, element(origin, origin->w1), size_t(count) * u);
            tb->tail += uint32_t(count) * u;
        }
        shift_index(target, int32_t(count), tpos, tlen - tpos);
        cut_range(origin, origin->w1, uint32_t(count));
        if (table_of(target))
            for (uint32_t i = 0; i < count; i++) reindex(target, tpos + i);
    }
    // The origin is told of a loss at its position with count 0, the target of the new range and
    // where it came from.
    ownership::check(origin, Word::moved, nullptr, int32_t(origin->w1), 0);
    ownership::check(target, Word::moved, origin, int32_t(tpos), int32_t(count));
    return target;
}

void remove(Cell* s, Cell* part, Cell* key) {
    int64_t count = 1;
    if (given(part)) count = part_count(s, part);
    // A /part position before the series gives a negative count, which removes nothing here,
    // unlike in copy.
    if (count <= 0) return;
    int64_t start = clamp_position(s);
    if (given(key)) {
        // The lookup goes by the value's own type, and a type without a find action leaves the
        // series unchanged.
        act::Find find = datatype::actions[type_of(*s)].find;
        if (!find) return;
        Cell* mark = stack::top;
        // The answer is copied out of whatever cell find returns before the stack top is restored.
        const Cell found = *find(s, key, nullptr, false, true, false, false, nullptr, nullptr,
                                 false, false, false, false);
        stack::top = mark;
        if (type_of(found) == TYPE_NONE) return;
        start = found.w1;
        // The key goes together with what follows it: by default 2 elements, key and value, and
        // with /part 2 there are 3.
        count += 1;
    }
    int64_t len = length_from_start(s);
    if (start >= len) return;
    count = std::min(count, len - start);
    ownership::check(s, Word::remove, nullptr, int32_t(start), int32_t(count));
    len = length_from_start(s);
    // Cut to the length left after the handler, which may have removed elements itself.
    if (start < len) cut_range(s, uint32_t(start), uint32_t(std::min(count, len - start)));
    ownership::check(s, Word::removed, nullptr, int32_t(start), 0);
}

// Swaps whole records of step elements from both ends towards the middle, so the order inside a
// record is kept.
void reverse(Cell* s, Cell* part, Cell* skip) {
    if (at_tail(s)) return;
    int64_t count = length_from_head(s);
    if (given(part)) count = part_count(s, part);
    if (count <= 0) return;
    int64_t step = 1;
    if (given(skip)) {
        if (type_of(*skip) != TYPE_INTEGER) fire_refine_arg(Refinement::skip, skip);
        step = integer::get(skip);
        // A single record is its own reverse, so this returns before the owner is told of a
        // change.
        if (step == count) return;
        if (step <= 0) fire(ErrorId::script_out_of_range, skip);
        if (step > count || count % step != 0) fire_refine_arg(Refinement::skip, skip);
    }
    count = std::min<int64_t>(count, length_from_head(s));
    const bool owned = ownership::check(s, Word::reverse, nullptr, int32_t(s->w1), int32_t(count));
    count = std::min<int64_t>(count, length_from_head(s));
    const uint32_t pos = s->w1;
    const Off table = table_of(s);
    const uint32_t u = unit(s);
    const size_t record = size_t(step) * u;
    // A record can be longer than one cell, so the swap space is sized at run time.
    std::vector<uint8_t> scratch(record);
    // With step 2, a b c d e f becomes e f c d a b in one swap; then i and j meet at 2 and the
    // middle record stays.
    for (int64_t i = 0, j = count - step; i < j; i += step, j -= step) {
        if (table)
            for (int64_t k = 0; k < step; k++) unindex(s, pos + uint32_t(i + k)), unindex(s, pos + uint32_t(j + k));
        uint8_t* a = element(s, pos + uint32_t(i));
        uint8_t* b = element(s, pos + uint32_t(j));
        std::memcpy(scratch.data(), a, record);
        std::memcpy(a, b, record);
        std::memcpy(b, scratch.data(), record);
        if (table)
            for (int64_t k = 0; k < step; k++) reindex(s, pos + uint32_t(i + k)), reindex(s, pos + uint32_t(j + k));
    }
    if (owned) ownership::check(s, Word::reversed, nullptr, int32_t(pos), int32_t(count));
}

// --- take ------------------------------------------------------------------------------------

TakeRange take_range(Cell* s, Cell* part, bool last) {
    TakeRange r{};
    const uint32_t len = length_from_head(s);
    if (len == 0) {
        r.none = true;
        return r;
    }
    const int64_t total = length_from_start(s);
    const int64_t pos = s->w1;
    int64_t count = 1;
    bool before = false;
    if (given(part)) {
        if (type_of(*part) == TYPE_INTEGER) {
            const int64_t n = integer::get(part);
            before = n < 0;
            // Elements before the position, never with /last; 0 takes nothing.
            count = before ? (last ? 0 : std::min(-n, pos)) : std::min<int64_t>(n, len);
        } else {
            const int64_t distance = part_count(s, part);
            const int64_t from = std::min<int64_t>(part->w1, total);
            // With 10 elements, s at 2 and part at 7, /last takes the 3 elements from 7 to the
            // tail; without it the 5 from 2 to 6 are taken.
            count = last ? std::min<int64_t>(total - from, len) : std::clamp<int64_t>(distance, 0, len);
        }
    } else if (last) {
        count = 1;
    }
    int64_t start = before ? pos - count : last ? total - count : pos;
    // Returns with owned still false, so take_finish sends no message for an empty range.
    if (count <= 0) return r;
    r.owned = ownership::check(s, Word::take, nullptr, int32_t(start), int32_t(count));
    const int64_t now = length_from_start(s);
    // The start is kept and only the count shrinks if the handler shortened the series.
    count = start >= now ? 0 : std::min(count, now - start);
    r.start = uint32_t(start);
    r.count = uint32_t(count);
    return r;
}

// Call it after the elements have been copied, since the cut overwrites their place.
void take_finish(Cell* s, const TakeRange& r) {
    cut_range(s, r.start, r.count);
    if (r.owned) ownership::check(s, Word::taken, nullptr, int32_t(r.start), 0);
}

Cell* take(Cell* s, Cell* part, bool, bool last) {
    const TakeRange r = take_range(s, part, last);
    if (r.none) return &none_value;
    Cell* result = stack::push_reserve();
    *result = Cell{TYPE_UNSET, 0, 0, 0};
    const uint32_t u = unit(s);
    // Sized by the count left after the handler ran. The source address is worked out after this
    // allocation, when the bytes are copied.
    const Off node = memory::alloc_units(r.count, u);
    *result = Cell{type_of(*s), 0, node, type_of(*s) == TYPE_VECTOR ? s->w3 : 0};
    SeriesBuffer* to = buffer_of(node);
    std::memcpy(zem::at(to->head), element(s, r.start), size_t(r.count) * u);
    to->tail = to->head + r.count * u;
    take_finish(s, r);
    return result;
}

// Only the field `owned` means something for a series: none detaches it from its owner, a block
// [owner word] makes the owner's on-deep-change* hear of its changes through that word.
void modify(Cell* target, Cell* field, Cell* value, bool) {
    if (!word::any_word_type(type_of(*field))) return;
    // Both words are resolved, so spellings that lead to the same symbol match; other fields are
    // ignored without an error.
    if (symbol::resolve(int32_t(field->w2)) != symbol::resolve(words::owned)) return;
    ownership::modify_owned(target, value, true);
}

// No find is registered here, which is why remove fetches it from the table entry of the concrete
// type.
void init() {
    datatype::register_(TYPE_SERIES, 0, "series!",
                        Actions{.random = random,
                                .at = at,
                                .back = back,
                                .clear = clear,
                                .copy = copy,
                                .head = head,
                                .head_q = head_q,
                                .index_q = index_q,
                                .length_q = length_q,
                                .move = move,
                                .next = next,
                                .pick = pick,
                                .poke = poke,
                                .remove = remove,
                                .reverse = reverse,
                                .skip = skip,
                                .tail = tail,
                                .tail_q = tail_q,
                                .take = take,
                                .modify = modify});
}

}  // namespace zem::series
