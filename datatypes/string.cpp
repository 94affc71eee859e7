/*
 * Stores text in series buffers as fixed-width characters of 1, 2 or 4 bytes and reads, edits,
 * joins, compares, loads and converts it. A cell reaches its buffer through the node in w2 and
 * keeps its own position in w1, counted in characters, so cells that share a buffer also share
 * edits to it. Writers choose the unit a character needs, widen the buffer if it is narrower, make
 * room, and then fetch the buffer again, because an allocation may move it. Loading decodes into a
 * new or given buffer; conversion to UTF-8 or UTF-16 also leaves a copy in the cache node in w3.
 * Positional actions come from series! once init has registered string!.
 */
#include "datatypes/string.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datatypes/binary.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string_actions.hpp"
#include "datatypes/string_find.hpp"
#include "datatypes/string_mold.hpp"
#include "datatypes/string_sort.hpp"
#include "datatypes/vector.hpp"
#include "runtime/case.hpp"
#include "runtime/collector.hpp"
#include "runtime/datatype_registry.hpp"
#include "runtime/fire.hpp"
#include "runtime/float_text.hpp"
#include "runtime/heap.hpp"
#include "runtime/quit.hpp"
#include "runtime/root.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"

namespace zem::string {

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr uint32_t BITSET_COMPLEMENT = 0x80000;  // in a bitset's buffer flags

// The exchange area of swap_parts; grown for a larger exchange, shrunk back afterwards.
uint8_t* scratch = nullptr;
size_t scratch_size = 0;

// Stops the run on a unit other than 1, 2 or 4. Being noreturn, it lets the switches that call it
// have no value for their default case.
[[noreturn, gnu::noinline]] void bad_unit() {
    runtime::quit(runtime::RT_NO_SWITCH, runtime::caller_address());
}

// Gives the shift between bytes and characters: 12 bytes of unit 4 are 12 >> 2 = 3 characters.
// Some callers drop the result and use it only to reject a bad unit before they change anything.
inline uint32_t shift_of(uint32_t unit) {
    switch (unit) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        default: bad_unit();
    }
}

// Bits that do not fit the unit are cut off without notice, so the caller settles the unit first,
// usually with unit_for. memcpy keeps the wider writes free of alignment needs.
inline void put_char(uint8_t* p, uint32_t unit, uint32_t cp) {
    switch (unit) {
        case 1: *p = static_cast<uint8_t>(cp); break;
        case 2: {
            uint16_t v = static_cast<uint16_t>(cp);
            std::memcpy(p, &v, 2);
            break;
        }
        case 4: std::memcpy(p, &cp, 4); break;
        default: bad_unit();
    }
}

// Two steps: w2 leads to the node and the node holds the buffer's present offset. A pointer
// derived from it goes stale at the next allocation, hence the repeated buf(value) calls in the
// writers.
inline Off buffer_off(const Cell* value) { return *at<Off>(value->w2); }
inline SeriesBuffer* buf(const Cell* value) { return at<SeriesBuffer>(buffer_off(value)); }
inline uint32_t used_bytes(const SeriesBuffer* b) { return b->tail - b->head; }
inline uint32_t length_of(const SeriesBuffer* b) { return used_bytes(b) >> shift_of(unit_of(b)); }
// The head index, treating a position past the tail as the tail.
inline uint32_t head_index(const Cell* value, const SeriesBuffer* b) {
    // With w1 at 7 and only 5 characters left this gives 5, so a later length minus head cannot
    // wrap below zero. Unlike length_from_head, it leaves the cell unchanged.
    return std::min(value->w1, length_of(b));
}
inline uint8_t* char_address(const SeriesBuffer* b, uint32_t index) {
    return at(b->head + (index << shift_of(unit_of(b))));
}
// Changes only the label in the flags. The bytes must already be in that unit, or the buffer must
// be about to be emptied or filled.
inline void set_unit(SeriesBuffer* b, uint32_t unit) {
    b->flags = (b->flags & ~SERIES_UNIT_MASK) | unit;
}

// Unit 1 keeps ASCII for appends and Latin-1 for writes at a position; unit 2 up to 0xFFFF.
inline uint32_t unit_for(uint32_t cp, uint32_t unit, bool latin1_fits) {
    // The answer is never narrower than the present unit. In a unit 1 buffer 0xE9 stays at 1 when
    // latin1_fits is set and asks for 2 otherwise; 0x1F600 asks for 4 in each case.
    if (unit == 1 && cp <= (latin1_fits ? 0xFFu : 0x7Fu)) return 1;
    if (unit <= 2 && cp <= 0xFFFF) return 2;
    return 4;
}

// Grows the value's buffer to at least `need` bytes: twice its size, or `need` when more.
void ensure_room(Cell* value, uint64_t need) {
    SeriesBuffer* b = buf(value);
    if (need <= b->size) return;
    // The sum is done in 64 bits so that doubling cannot wrap before the limit test. A full buffer
    // of 100 bytes asked for 120 grows to 200; asked for 300 it grows to 300.
    uint64_t size = std::max<uint64_t>(2ull * b->size, need);
    if (size > 0x7FFFFFFF) fire(ErrorId::internal_no_memory);
    memory::expand_series(buffer_off(value), int64_t(size));
}

// A symbol! operand stands for its cached string (made by symbol::get), read from character 0.
Cell* text_operand(Cell* v, Cell& view) {
    // Other types come back as the same cell. For a symbol the result points into the caller's
    // view, so it must not outlive that variable.
    if (type_of(*v) != TYPE_SYMBOL) return v;
    assert(v->w2 && "the symbol's cached string is made before it is compared");
    view = Cell{TYPE_STRING, 0, v->w2, 0};
    return &view;
}

inline bool string_family(uint32_t t) {
    return t == TYPE_STRING || t == TYPE_FILE || t == TYPE_URL || t == TYPE_TAG ||
           t == TYPE_EMAIL || t == TYPE_REF;
}

inline uint32_t fold(uint32_t c, bool folding) { return folding ? case_::change_char(c, true) : c; }

// Memory the arena may move: text read from a series buffer must be copied out before anything
// allocates.
inline bool in_arena(const void* p) {
    auto* q = static_cast<const uint8_t*>(p);
    return arena_base && q >= arena_base && q < arena_base + platform::ARENA_SIZE;
}

// Reads `n` bytes at `source` safely across allocations: text inside the arena is copied out.
struct StableSource {
    // Text outside the arena is not copied, so the caller must keep it alive and unchanged for as
    // long as data is read.
    std::vector<uint8_t> copy;
    const uint8_t* data;
    StableSource(const void* source, size_t n) : data(static_cast<const uint8_t*>(source)) {
        if (n && in_arena(source)) {
            copy.assign(data, data + n);
            data = copy.data();
        }
    }
};

[[noreturn]] void unsupported_encoding() {
    // Only the runtime itself passes encodings: another one is a bug in the caller.
    std::fputs("*** Loading Error: input encoding unsupported\n", stderr);
    std::abort();
}

}  // namespace

// --- Reading

uint32_t get_char(const uint8_t* p, uint32_t unit) {
    switch (unit) {
        case 1: return *p;
        case 2: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        default: bad_unit();
    }
}

uint32_t length_from_start(const Cell* value) { return length_of(buf(value)); }

// Besides measuring, this repairs the cell: a w1 of 5 on a text cut to 3 characters becomes 3.
// zs_head, move_part and text_of call it first and then use w1 directly.
uint32_t length_from_head(Cell* value) {
    uint32_t n = length_from_start(value);
    if (value->w1 >= n) {
        value->w1 = n;
        return 0;
    }
    return n - value->w1;
}

bool skip_head(Cell* value, int32_t n) {
    int64_t len = length_from_start(value);
    // Computed in 64 bits so that a negative n cannot wrap. With length 5 and w1 at 3, moving by 4
    // would reach 7, so w1 stays at 3 and the answer is false; moving by 2 reaches 5 and answers
    // true.
    int64_t moved = int64_t(value->w1) + n;
    if (moved >= 0 && moved <= len) value->w1 = uint32_t(moved);
    return int64_t(value->w1) >= len;
}

// The clamp comes first so that the address is at most the tail. It points into the buffer and
// holds until the next allocation.
uint8_t* zs_head(Cell* value) {
    length_from_head(value);
    return char_address(buf(value), value->w1);
}

uint8_t* tail_pointer(const Cell* value) { return at(buf(value)->tail); }

bool at_tail(const Cell* value) { return value->w1 >= length_from_start(value); }

// The index counts from the start of the buffer, not from the head index, so callers add w1
// themselves, as move_part does.
uint32_t char_at(const Cell* value, uint32_t n) {
    const SeriesBuffer* b = buf(value);
    assert(n < length_of(b));
    return get_char(char_address(b, n), unit_of(b));
}

// Compares exact code points and answers relative to the head index: with the head at 2 and a
// match at index 5 the result is 3.
int32_t find_char(const Cell* value, uint32_t cp) {
    const SeriesBuffer* b = buf(value);
    uint32_t unit = unit_of(b), len = length_of(b), head = head_index(value, b);
    const uint8_t* p = char_address(b, head);
    for (uint32_t i = head; i < len; i++, p += unit)
        if (get_char(p, unit) == cp) return int32_t(i - head);
    return -1;
}

bool contains_char(const Cell* value, uint32_t cp, int32_t step, bool case_sensitive) {
    if (step < 1) step = 1;  // a step of 0 would never reach the tail
    const SeriesBuffer* b = buf(value);
    uint32_t unit = unit_of(b), len = length_of(b);
    uint32_t want = fold(cp, !case_sensitive);
    // The 64-bit index cannot wrap when a large step is added near the tail; it passes len and the
    // loop ends.
    for (uint64_t i = head_index(value, b); i < len; i += uint32_t(step))
        if (fold(get_char(char_address(b, uint32_t(i)), unit), !case_sensitive) == want) return true;
    return false;
}

// Tests for a prefix at the head index, case-sensitively. Each literal byte stands for one code
// point up to 0xFF, with no UTF-8 decoding, and an empty literal matches.
bool match_literal(const Cell* value, const char* text) {
    const SeriesBuffer* b = buf(value);
    uint32_t unit = unit_of(b), len = length_of(b), head = head_index(value, b);
    size_t n = std::strlen(text);
    if (len - head < n) return false;
    const uint8_t* p = char_address(b, head);
    for (size_t i = 0; i < n; i++, p += unit)
        if (get_char(p, unit) != static_cast<uint8_t>(text[i])) return false;
    return true;
}

// --- Making values

Cell* make_at(Cell* cell, uint32_t capacity) {
    cell->header = TYPE_UNSET;  // nothing to mark while the buffer is taken
    // Even a capacity of 0 takes room for one character, so the cell has a real buffer to grow
    // from. The cell becomes a string only once the node exists.
    Off node = memory::alloc_series(capacity == 0 ? 1 : capacity, 1, 0);
    *cell = Cell{TYPE_STRING, 0, node, 0};
    return cell;
}

Cell* make_at_unit(Cell* cell, uint32_t capacity, uint32_t unit) {
    // Called only for its check: a bad unit stops here, before the cell is touched.
    shift_of(unit);
    cell->header = TYPE_UNSET;
    Off node = memory::alloc_units(capacity, unit);
    *cell = Cell{TYPE_STRING, 0, node, 0};
    return cell;
}

Cell* push(const Cell* value) { return stack::push(value); }

Cell* from_text_at(const void* text, uint32_t length, Cell* cell, int32_t encoding) {
    if (encoding != ENCODING_UTF8 && encoding != ENCODING_UTF16LE) unsupported_encoding();
    // Without a cell the result goes to a new stack slot. The cell stays unset while loading
    // allocates or raises an error, so it is never seen as a string without a buffer.
    if (!cell) cell = stack::push_reserve();
    *cell = Cell{TYPE_UNSET, 0, 0, 0};
    Off node;
    if (encoding == ENCODING_UTF8) {
        // The last bytes are kept aside first: loading allocates, and the text may lie in a
        // buffer that moves.
        uint8_t last[4];
        const uint32_t kept = std::min<uint32_t>(length, 4);
        if (kept) std::memcpy(last, static_cast<const uint8_t*>(text) + length - kept, kept);
        // load_utf8 writes rest only when bytes are left over, so it has to start at 0. For a
        // 5-byte text ending in E2 82, kept is 4 and rest is 2, so the error's binary starts at
        // last + 2.
        uint32_t rest = 0;
        node = load_utf8(static_cast<const uint8_t*>(text), length, nullptr, &rest, false);
        // A whole text that stops inside a sequence is malformed, not shorter: the error carries
        // the bytes left over.
        if (rest) fire(ErrorId::access_invalid_utf8, binary::load(last + kept - rest, rest));
    } else {
        // For this encoding length counts 16-bit units, not bytes: load_utf16 reads twice that
        // many bytes.
        node = load_utf16(text, length, nullptr, false);
    }
    // The node goes in before the type, so the header never announces a string whose w2 is still
    // 0.
    cell->w2 = node;
    cell->header = TYPE_STRING;
    return cell;
}

Cell* from_text(const void* text, uint32_t length, int32_t encoding) {
    return from_text_at(text, length, nullptr, encoding);
}

Cell* from_text_in(const void* text, uint32_t length, const Cell* block, int32_t encoding) {
    // Decoded on the stack first: appending to the block may move the text's buffer and back.
    Cell* temp = from_text_at(text, length, nullptr, encoding);
    // The stack cell keeps the new text reachable while the block grows, so it is popped only
    // after the block's cell refers to the same node. The slot is filled at once because its
    // address holds only until the next allocation.
    Cell* c = series::alloc_tail(block);
    *c = *temp;
    stack::pop(1);
    return c;
}

Cell* from_text_in_root(const void* text, uint32_t length, int32_t encoding) {
    Cell* temp = from_text_at(text, length, nullptr, encoding);
    Cell* c = root::append();
    *c = *temp;
    stack::pop(1);
    return c;
}

Cell* from_code_points(const char32_t* cps, uint32_t n) {
    uint32_t top = 0;
    for (uint32_t i = 0; i < n; i++) top = std::max<uint32_t>(top, cps[i]);
    // The largest code point decides the unit for the whole text: a top of 0xE9 gives 1, 0x20AC
    // gives 2, and no characters at all give 1. Latin-1 stays in one byte here, unlike in
    // append_char.
    const uint32_t unit = top <= 0xFF ? 1 : top <= 0xFFFF ? 2 : 4;
    // This allocates before cps is read the second time, so the array must lie in memory that an
    // allocation does not move.
    Cell* cell = make_at_unit(stack::push_reserve(), n, unit);
    SeriesBuffer* b = buf(cell);
    uint8_t* p = at(b->head);
    for (uint32_t i = 0; i < n; i++) put_char(p + i * unit, unit, cps[i]);
    b->tail = b->head + n * unit;
    return cell;
}

// --- Writing characters

void widen(Cell* value, uint32_t to) {
    SeriesBuffer* b = buf(value);
    uint32_t from = unit_of(b);
    shift_of(from);
    if (to <= from) return;
    assert(to == 2 || to == 4);
    uint32_t bytes = used_bytes(b);
    uint32_t need = unicode::widened_size(bytes, from, to);
    // The in-place conversion needs its full room beforehand: 3 Latin-1 characters going to unit 4
    // turn 3 bytes into 12. Growing may move the buffer, so b is read again.
    if (b->size < need) {
        memory::expand_series(buffer_off(value), need);
        b = buf(value);
    }
    uint8_t* data = at(b->head);
    uint32_t widened = from == 2           ? unicode::widen_ucs2_to_ucs4(data, bytes)
                       : to == 2           ? unicode::widen_latin1_to_ucs2(data, bytes)
                                           : unicode::widen_latin1_to_ucs4(data, bytes);
    // Tail and unit change together after the conversion; a length taken between the two would
    // divide the new byte count by the old unit.
    b->tail = b->head + widened;
    set_unit(b, to);
}

void append_char(Cell* value, uint32_t cp) {
    uint32_t unit = unit_of(buf(value));
    // Appending keeps only ASCII in unit 1, so adding 0xE9 to such a text widens it to unit 2,
    // while the functions that write at an index would leave it at 1.
    uint32_t need = unit_for(cp, unit, false);
    if (need > unit) {
        widen(value, need);
        unit = need;
    }
    // The offset is turned into an address only after the call, since reserving may move the
    // buffer.
    Off p = series::reserve_tail(buffer_off(value), unit);
    put_char(at(p), unit, cp);
}

// Stores a character without moving the tail; the caller accounts for the length. When no widening
// is needed, room for the index must already be there.
void write_char_at(Cell* value, uint32_t index, uint32_t cp) {
    uint32_t unit = unit_of(buf(value));
    uint32_t need = unit_for(cp, unit, true);
    if (need > unit) {
        widen(value, need);
        unit = need;
        // Widening makes room just for the characters up to the tail, while index may lie beyond
        // them: index 9 at unit 2 needs 20 bytes.
        ensure_room(value, (uint64_t(index) + 1) * unit);
    }
    SeriesBuffer* b = buf(value);
    assert((uint64_t(index) + 1) * unit <= b->size);
    put_char(char_address(b, index), unit, cp);
}

void overwrite_char(Cell* value, uint32_t index, uint32_t cp) {
    SeriesBuffer* b = buf(value);
    uint32_t len = length_of(b);
    assert(index <= len && "overwriting past the tail would leave a gap");
    uint32_t unit = unit_for(cp, unit_of(b), true);
    widen(value, unit);
    ensure_room(value, (uint64_t(index) + 1) * unit);
    b = buf(value);
    put_char(char_address(b, index), unit, cp);
    // Writing exactly at the tail appends: with 3 characters at unit 2, index 3 moves the tail to
    // head + 8. Within the text the length stays the same.
    if (index >= len) b->tail = b->head + (index + 1) * unit;
}

void insert_char(Cell* value, uint32_t index, uint32_t cp) {
    SeriesBuffer* b = buf(value);
    uint32_t len = length_of(b);
    assert(index <= len);
    // Where assertions are compiled out, an index past the tail turns into an append, which also
    // keeps len - index from wrapping.
    if (index > len) index = len;
    uint32_t unit = unit_for(cp, unit_of(b), true);
    widen(value, unit);
    ensure_room(value, (uint64_t(len) + 1) * unit);
    b = buf(value);
    uint8_t* p = char_address(b, index);
    // The rest moves up one unit before the character is stored, otherwise the character at index
    // would be lost. The ranges overlap, hence memmove. At the tail nothing moves.
    std::memmove(p + unit, p, size_t(len - index) * unit);
    b->tail += unit;
    put_char(p, unit, cp);
}

void remove_char(Cell* value, uint32_t index) { remove_part(value, index, 1); }

void remove_part(Cell* value, uint32_t index, uint32_t count) {
    SeriesBuffer* b = buf(value);
    uint32_t len = length_of(b), unit = unit_of(b);
    if (index >= len) return;
    // Comparing with len - index avoids adding index and count, which could overflow. With 5
    // characters, index 3 and count 9, only 2 are removed.
    count = std::min(count, len - index);
    uint8_t* p = char_address(b, index);
    std::memmove(p, p + size_t(count) * unit, size_t(len - index - count) * unit);
    b->tail -= count * unit;
}

void truncate(Cell* value, uint32_t n) {
    SeriesBuffer* b = buf(value);
    uint32_t shift = shift_of(unit_of(b));
    // Only ever shortens; a larger n changes nothing. The shift is done in 64 bits so that a huge
    // n cannot wrap into a small size. w1 is not adjusted and may then lie past the new tail.
    if ((uint64_t(n) << shift) <= b->size && n < length_of(b)) b->tail = b->head + (n << shift);
}

void reset_to_empty(Cell* value) {
    SeriesBuffer* b = buf(value);
    // With no characters left the unit can drop back to 1 without converting anything. The buffer
    // keeps its size for reuse.
    set_unit(b, 1);
    b->tail = b->head;
    value->w1 = 0;
}

// Copies a range of characters into target while changing their unit. With a null target it gives
// the source itself a new buffer instead, where size is the room in bytes. keep_target leaves the
// target's tail and unit as they were.
void copy_widened(Cell* source, Cell* target, uint32_t size, uint32_t target_unit,
                  uint32_t source_offset, uint32_t target_offset, uint32_t source_end,
                  bool keep_target) {
    shift_of(target_unit);
    Off fresh_node = 0;
    // Rounds up to whole characters: 5 bytes at unit 2 make room for 3.
    if (!target) {
        // A new buffer for the source's node; the old one stays readable until it is swapped out.
        uint32_t count = (size + target_unit - 1) / target_unit;
        fresh_node = memory::alloc_series(count == 0 ? 1 : count, target_unit, 0);
    }
    // Both buffers are looked up only after the allocation above, which may have moved them.
    const SeriesBuffer* s = buf(source);
    uint32_t su = unit_of(s);
    assert(target_unit >= su);
    uint32_t len = length_of(s);
    // A source_end of 0 means up to the tail. Clamping the end first and the start to it next
    // keeps end - start from going negative.
    uint32_t end = source_end > 0 ? std::min(source_end, len) : len;
    uint32_t start = std::min(source_offset, end);
    SeriesBuffer* t = target ? buf(target) : buffer_of(fresh_node);
    assert(uint64_t(target_offset + (end - start)) * target_unit <= t->size);
    const uint8_t* from = char_address(s, start);
    uint8_t* to = at(t->head + target_offset * target_unit);
    if (su == target_unit) {
        std::memmove(to, from, size_t(end - start) * su);
    } else {
        for (uint32_t i = start; i < end; i++, from += su, to += target_unit)
            put_char(to, target_unit, get_char(from, su));
    }
    if (!keep_target) {
        t->tail = t->head + (target_offset + (end - start)) * target_unit;
        set_unit(t, target_unit);
    }
    if (fresh_node) {
        // Swap the two buffers' nodes: the source keeps its node, the old buffer dies with the
        // fresh node at the next collection.
        Off old_buffer = buffer_off(source);
        Off new_buffer = *at<Off>(fresh_node);
        SeriesBuffer* o = at<SeriesBuffer>(old_buffer);
        SeriesBuffer* n = at<SeriesBuffer>(new_buffer);
        // These flags describe the buffer itself, such as its unit, and stay with it. The others,
        // ownership among them, pass from the old buffer to the new one, as they belong to the
        // series.
        constexpr uint32_t own = SERIES_UNIT_MASK | SERIES_BIG | SERIES_FIXED | SERIES_MARK;
        n->flags = (o->flags & ~own) | (n->flags & own);
        *at<Off>(source->w2) = new_buffer;
        // Node and buffer point at each other, so both directions must change for both pairs.
        n->node = source->w2;
        *at<Off>(fresh_node) = old_buffer;
        o->node = fresh_node;
        o->flags &= ~SERIES_OWNED;
    }
}

// Takes whole characters only: 7 bytes at unit 2 are 7 >> 1 = 3. They are inserted at the target's
// position, which ends just after them, and are then removed from the source in one step.
void move_part(Cell* source, Cell* target, uint32_t bytes) {
    uint32_t shift = shift_of(unit_of(buf(source)));
    uint32_t count = std::min(bytes >> shift, length_from_head(source));
    for (uint32_t i = 0; i < count; i++) {
        // Read through the cell each time, because the previous insertion may have moved buffers.
        // length_from_head above has already brought the source's w1 within the text.
        uint32_t cp = char_at(source, source->w1 + i);
        length_from_head(target);
        insert_char(target, target->w1, cp);
        // Stepping past the inserted character keeps the order; otherwise the next one would land
        // in front of it.
        target->w1++;
    }
    remove_part(source, source->w1, count);
}

void concatenate(Cell* destination, Cell* source, int32_t part, int32_t offset, bool keep_source,
                 ConcatMode mode) {
    // A symbol's view cell is a C++ local the collector cannot rewrite: keep nodes in place.
    collector::NodesPinned pinned;
    Cell destination_view, source_view;
    destination = text_operand(destination, destination_view);
    source = text_operand(source, source_view);
    uint32_t u1 = unit_of(buf(destination)), u2 = unit_of(buf(source));
    // The destination must hold the wider characters, so it is widened first. A narrower source is
    // converted during the copy, unless keep_source is false: then its own buffer is widened too.
    if (u1 < u2) {
        widen(destination, u2);
        u1 = u2;
    } else if (u1 > u2 && !keep_source) {
        widen(source, u1);
        u2 = u1;
    }
    uint32_t n = length_from_head(source);
    // A negative part means no limit. The byte count that follows is in the destination's unit,
    // since that is what gets written.
    if (part >= 0 && uint32_t(part) < n) n = uint32_t(part);
    uint64_t bytes = uint64_t(n) * u1;
    if (bytes == 0) return;

    SeriesBuffer* d = buf(destination);
    uint32_t len = length_of(d);
    // Appending ignores the offset. Otherwise it counts from the head index and is clamped to the
    // text: head 2 with offset -5 gives 0.
    uint32_t pos = mode == CONCAT_APPEND
                       ? len
                       : uint32_t(std::clamp<int64_t>(int64_t(head_index(destination, d)) + offset, 0, len));
    uint64_t used = used_bytes(d);
    // Overwriting needs more only where it runs past the tail: with 10 bytes used, 8 bytes written
    // at position 4 of unit 1 need 12, while inserting or appending them needs 18.
    uint64_t need = mode == CONCAT_OVERWRITE ? std::max(used, uint64_t(pos) * u1 + bytes) : used + bytes;
    if (need > 0x7FFFFFFF) fire(ErrorId::internal_no_memory);
    if (need > d->size) memory::expand_series(buffer_off(destination), int64_t(2 * need));

    // Expanding may have moved either buffer, and they may be one and the same, so both are read
    // again before addresses are taken.
    d = buf(destination);
    const SeriesBuffer* s = buf(source);
    // Only inserting needs the saved copy: appending writes beyond the old text, and when
    // overwriting, the memmove below copes with the overlap.
    const bool same = destination->w2 == source->w2;
    const uint8_t* from = char_address(s, head_index(source, s));
    uint8_t* to = char_address(d, pos);
    std::vector<uint8_t> saved;
    if (mode == CONCAT_INSERT) {
        // Moving the rest up would shift a source that shares the buffer: take it first.
        if (same) {
            saved.assign(from, from + bytes);
            from = saved.data();
        }
        std::memmove(to + bytes, to, size_t(len - pos) * u1);
    }
    // Different units imply different buffers, so this forward loop cannot overwrite characters it
    // has yet to read.
    if (u2 != u1) {
        for (uint32_t i = 0; i < n; i++, from += u2, to += u1) put_char(to, u1, get_char(from, u2));
    } else {
        std::memmove(to, from, size_t(bytes));
    }
    uint64_t written_end = uint64_t(pos) * u1 + bytes;
    // Overwriting inside the text must not shorten it: 2 bytes written at the start of 10 leave
    // the tail at 10.
    d->tail = d->head + uint32_t(mode == CONCAT_INSERT ? used + bytes : std::max(used, written_end));
}

void append_cstring(Cell* value, const char* text) { append_cstring_part(value, text, uint32_t(std::strlen(text))); }

void append_cstring_part(Cell* value, const char* text, uint32_t n) {
    if (n == 0) return;
    // Widening and reserving both allocate, and text may itself lie in a series buffer.
    StableSource src(text, n);
    text = reinterpret_cast<const char*>(src.data);
    uint32_t unit = unit_of(buf(value));
    if (unit == 1) {
        // Bytes become code points one for one, without UTF-8 decoding. A single byte above 0x7F
        // widens the whole buffer to unit 2, the same rule as in append_char.
        for (uint32_t i = 0; i < n; i++)
            if (static_cast<uint8_t>(text[i]) > 0x7F) {
                widen(value, 2);
                unit = 2;
                break;
            }
    }
    Off p = series::reserve_tail(buffer_off(value), int64_t(n) * unit);
    uint8_t* out = at(p);
    if (unit == 1) {
        std::memcpy(out, text, n);
    } else {
        for (uint32_t i = 0; i < n; i++, out += unit) put_char(out, unit, static_cast<uint8_t>(text[i]));
    }
}

// --- Numbers and bytes

std::string byte_to_hex(uint8_t b) { return {HEX_DIGITS[b >> 4], HEX_DIGITS[b & 15]}; }

std::string int_to_hex(int32_t v, bool short_form) {
    char area[8];
    const int32_t fill = v < 0 ? -1 : 0;
    int i = 8;
    // Digits are written from the right until only copies of the sign are left. 255 writes FF and
    // -2 writes E; the full form then pads them to 000000FF and FFFFFFFE. The test on i stops
    // values that use all eight digits.
    while (v != fill && i > 0) {
        area[--i] = HEX_DIGITS[v & 15];
        v >>= 4;  // arithmetic: a negative value ends at -1
    }
    if (short_form) return i == 8 ? std::string("00") : std::string(area + i, area + 8);
    while (i > 0) area[--i] = fill ? 'F' : '0';
    return std::string(area, 8);
}

// Converts exactly count characters, so no terminating NUL is needed. A value is returned even
// when error reports unparsed text, so the caller has to look at the flag.
double to_float(const char* text, uint32_t count, bool* error) {
    float_::FromText r = float_::from_text(text, text + count, 0);
    *error = r.unparsed != 0;
    return r.value;
}

// Exchanges two adjacent parts and opens gap bytes between them, so there must be room for gap
// bytes after b. With abc and de and no gap the result is deabc. The gap's content is left for the
// caller to fill.
void swap_parts(uint8_t* a, uint32_t la, uint8_t* b, uint32_t lb, uint32_t gap) {
    assert(b == a + la);
    uint32_t small = std::min(la, lb);
    // Covers a call made before init has taken the area.
    if (!scratch) {
        scratch = static_cast<uint8_t*>(runtime::alloc(SCRATCH_SIZE));
        scratch_size = SCRATCH_SIZE;
    }
    if (small > scratch_size) {
        scratch = static_cast<uint8_t*>(runtime::realloc(scratch, small));
        scratch_size = small;
    }
    // Only the smaller part goes through scratch, which bounds the extra memory. It has to be
    // saved before the memmove, which writes over it; the larger part may overlap its own new
    // place.
    if (la > lb) {
        std::memcpy(scratch, b, lb);
        std::memmove(a + lb + gap, a, la);
        std::memcpy(a, scratch, lb);
    } else {
        std::memcpy(scratch, a, la);
        std::memmove(a, b, lb);
        std::memcpy(a + lb + gap, scratch, la);
    }
    if (scratch_size > SCRATCH_SIZE) {
        scratch = static_cast<uint8_t*>(runtime::realloc(scratch, SCRATCH_SIZE));
        scratch_size = SCRATCH_SIZE;
    }
}

Cell* push_element(const uint8_t* p, uint32_t unit, uint32_t type) {
    Cell* c = stack::push_reserve();
    if (type == 0 || type == TYPE_CHAR) {
        *c = Cell{TYPE_CHAR, 0, get_char(p, unit), 0};
    } else if (type == TYPE_BINARY) {
        *c = Cell{TYPE_INTEGER, 0, *p, 0};
    } else {
        // Gives back the slot just reserved before vector::push_element makes the result for the
        // remaining element types. Type 0 counts as a character above.
        stack::top = c;
        return vector::push_element(p, unit, type);
    }
    return c;
}

// --- Comparison and parse matching

namespace {

template <class A, class B>
int32_t compare_chars(const uint8_t* p1, const uint8_t* p2, uint32_t n, bool folding) {
    for (uint32_t i = 0; i < n; i++) {
        A a;
        B b;
        std::memcpy(&a, p1 + i * sizeof(A), sizeof(A));
        std::memcpy(&b, p2 + i * sizeof(B), sizeof(B));
        // Raw equality is tested first so that folding is spent only on characters that differ.
        // Values of different widths compare by code point.
        if (a == b) continue;
        uint32_t c1 = fold(a, folding), c2 = fold(b, folding);
        if (c1 != c2) return c1 < c2 ? -1 : 1;
    }
    return 0;
}

// Settles the second unit once, outside the loop. Together with the switch in compare_strings this
// covers the nine pairs of units.
template <class A>
int32_t compare_with(const uint8_t* p1, const uint8_t* p2, uint32_t u2, uint32_t n, bool folding) {
    switch (u2) {
        case 1: return compare_chars<A, uint8_t>(p1, p2, n, folding);
        case 2: return compare_chars<A, uint16_t>(p1, p2, n, folding);
        case 4: return compare_chars<A, uint32_t>(p1, p2, n, folding);
        default: bad_unit();
    }
}

}  // namespace

// Answers 0 for equal, or the sign of the order. With match, value2 is a pattern that only has to
// be a prefix of value1. It allocates nothing, so the addresses taken inside stay good.
int32_t compare_strings(Cell* value1, Cell* value2, int32_t op, bool match) {
    Cell view1, view2;
    const Cell* v1 = text_operand(value1, view1);
    const Cell* v2 = text_operand(value2, view2);
    const bool same_position = v1->w2 == v2->w2 && v1->w1 == v2->w1;
    // This op looks only at buffer and position: two separate buffers with the same characters
    // answer -1.
    if (op == 9) return same_position ? 0 : -1;
    if (same_position && (op == 0 || op == 1 || op == 2 || op == 12)) return 0;
    const SeriesBuffer* b1 = buf(v1);
    const SeriesBuffer* b2 = buf(v2);
    uint32_t h1 = head_index(v1, b1), h2 = head_index(v2, b2);
    uint32_t len1 = length_of(b1) - h1, len2 = length_of(b2) - h2;
    uint32_t n;
    if (match) {
        if (len2 == 0) return op == 12 ? 1 : 0;  // an empty pattern matches, except as a key
        if (len2 > len1) return 1;
        n = len2;
    } else {
        if (len1 != len2) {
            // For these ops only equality matters, so different lengths decide without reading a
            // character. The other ops go on to an ordering in which an empty text comes first.
            if (op == 0 || op == 1 || op == 2 || op == 12) return 1;
            if (len2 == 0) return 1;
            if (len1 == 0) return -1;
        }
        n = std::min(len1, len2);
    }
    // Ops 2 and 8 compare characters exactly; the others ignore case.
    const bool folding = op != 2 && op != 8;
    const uint8_t* p1 = char_address(b1, h1);
    const uint8_t* p2 = char_address(b2, h2);
    uint32_t u2 = unit_of(b2);
    int32_t r;
    switch (unit_of(b1)) {
        case 1: r = compare_with<uint8_t>(p1, p2, u2, n, folding); break;
        case 2: r = compare_with<uint16_t>(p1, p2, u2, n, folding); break;
        case 4: r = compare_with<uint32_t>(p1, p2, u2, n, folding); break;
        default: bad_unit();
    }
    if (r != 0 || match) return r;
    // When the common part is equal the shorter text comes first: ab against abc answers -1.
    return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

bool head_char_in_bitset(const Cell* value, const Cell* bitset) {
    const SeriesBuffer* b = buf(value);
    uint32_t head = head_index(value, b);
    if (head >= length_of(b)) return false;
    uint32_t c = get_char(char_address(b, head), unit_of(b));
    const SeriesBuffer* bits = buf(bitset);
    // Characters beyond the stored bits belong only to a complemented bitset: 32 bytes cover 0 to
    // 255, so 0x100 is answered by the flag alone.
    if (uint64_t(c) >= uint64_t(used_bytes(bits)) * 8) return bits->flags & BITSET_COMPLEMENT;
    // Bits run from the high end of each byte: character 65 is byte 8 with mask 0x80 >> 1 = 0x40.
    return at(bits->head)[c >> 3] & (0x80u >> (c & 7));
}

// Checks only the brackets and their distance, and leaves the text between them to match_value. A
// tag of one character needs at least 3 characters of input.
bool match_tag(const Cell* value, const Cell* tag) {
    const SeriesBuffer* b = buf(value);
    const SeriesBuffer* t = buf(tag);
    uint32_t head = head_index(value, b);
    uint64_t tag_len = length_of(t) - head_index(tag, t);
    if (uint64_t(length_of(b) - head) < tag_len + 2) return false;
    uint32_t unit = unit_of(b);
    return get_char(char_address(b, head), unit) == '<' &&
           get_char(char_address(b, head + 1 + uint32_t(tag_len)), unit) == '>';
}

bool match_value(Cell* input, Cell* rule, int32_t op) {
    uint32_t type = type_of(*rule);
    if (type == TYPE_CHAR) {
        const SeriesBuffer* b = buf(input);
        uint32_t head = head_index(input, b);
        if (head >= length_of(b)) return false;
        bool folding = op != 2;
        return fold(get_char(char_address(b, head), unit_of(b)), folding) == fold(rule->w2, folding);
    }
    if (type == TYPE_TAG) {
        if (!match_tag(input, rule)) return false;
        uint32_t saved = input->w1;
        // The tag holds no brackets, so the input steps past the opening one for the comparison.
        // The change is made in the caller's cell and has to be undone on both outcomes.
        input->w1 = head_index(input, buf(input)) + 1;
        int32_t r = compare_strings(input, rule, op, true);
        input->w1 = saved;
        return r == 0;
    }
    if (string_family(type)) return compare_strings(input, rule, op, true) == 0;
    return false;
}

// --- Conversion cache

namespace {

// Borrows the characters without copying, so the result is good only until the next allocation. A
// negative limit means up to the tail, 0 gives an empty text, and w1 may be clamped on the way.
unicode::Text text_of(Cell* value, int32_t limit) {
    uint32_t n = length_from_head(value);
    if (limit >= 0 && uint32_t(limit) < n) n = uint32_t(limit);
    const SeriesBuffer* b = buf(value);
    return unicode::Text{char_address(b, value->w1), n, unit_of(b)};
}

// The value's cache with room for `size` bytes: made on first use, enlarged (content kept).
uint8_t* cache_of(Cell* value, uint32_t size) {
    if (value->w3 == 0) {
        Off node = memory::alloc_bytes(size);
        value->w3 = node;
    } else if (buffer_of(value->w3)->size < size) {
        memory::expand_series(*at<Off>(value->w3), size);
    }
    // Fetched after either branch has allocated. The tail goes back to the head, so a previous
    // conversion no longer counts as content.
    SeriesBuffer* c = buffer_of(value->w3);
    c->tail = c->head;
    return at(c->head);
}

// Keeps the conversion in the cache, NUL-terminated by `nul_bytes` zero bytes.
void keep_in_cache(Cell* value, uint32_t size, const void* data, uint32_t bytes, uint32_t nul_bytes) {
    uint8_t* cache = cache_of(value, std::max(size, bytes + nul_bytes));
    std::memcpy(cache, data, bytes);
    std::memset(cache + bytes, 0, nul_bytes);
    SeriesBuffer* c = buffer_of(value->w3);
    // The tail stops before the zero bytes: the cache's length is that of the text, though the
    // terminator follows it in memory.
    c->tail = c->head + bytes;
}

}  // namespace

std::string to_utf8(Cell* value, int32_t limit) { return to_utf8_crlf(value, limit, false); }

std::string to_utf8_crlf(Cell* value, int32_t limit, bool crlf) {
    unicode::Text t = text_of(value, limit);
    // Room for the longest encoding of the unit, the CR of each LF and the NUL.
    uint32_t per_char = t.unit == 1 ? 2 : t.unit == 2 ? 3 : 4;
    uint64_t size = (uint64_t(t.length) + 1) * per_char;
    if (size > 0x7FFFFFFF) fire(ErrorId::internal_no_memory);
    // The result is built outside the arena before the cache is touched, because t points into a
    // buffer that the cache allocation may move.
    std::string out = unicode::to_utf8(t, crlf);
    keep_in_cache(value, uint32_t(size), out.data(), uint32_t(out.size()), 1);
    return out;
}

// Takes no size for the destination, so the caller must have provided room for the encoded text,
// and for the NUL when asked for.
uint32_t to_utf8_into(Cell* value, uint8_t* destination, int32_t limit, bool nul) {
    return unicode::to_utf8_into(text_of(value, limit), destination, nul);
}

uint32_t to_utf8_bounded(Cell* value, uint8_t* destination, uint32_t room, int32_t limit,
                         bool nul) {
    // Here a limit of 0 also means no limit, while to_utf8 and to_utf8_into take 0 as no
    // characters.
    return unicode::to_utf8_bounded(text_of(value, limit > 0 ? limit : -1), destination, room, nul);
}

std::optional<std::u16string> to_utf16(Cell* value, int32_t limit, bool crlf) {
    unicode::Text t = text_of(value, limit);
    std::optional<std::u16string> out = unicode::to_utf16(t, crlf);
    // A text that cannot be converted returns early and leaves the cache as it was.
    if (!out) return out;
    // Two bytes a character, a pair from U+10000 up, CR before each LF, the NUL.
    uint64_t size = 2 * (uint64_t(out->size()) + 1);
    if (size > 0x7FFFFFFF) fire(ErrorId::internal_no_memory);
    keep_in_cache(value, uint32_t(size), out->data(), uint32_t(2 * out->size()), 2);
    return out;
}

// --- Loading

namespace {

// The target's buffer made ready for `chars` characters of `unit`, its content replaced.
Off prepare_target(Cell* target, uint32_t chars, uint32_t unit) {
    uint64_t need = uint64_t(chars) * unit;
    if (need > 0x7FFFFFFF) fire(ErrorId::internal_no_memory);
    SeriesBuffer* b = buf(target);
    if (b->size < need) memory::expand_buffer(buffer_off(target), int64_t(need));
    b = buf(target);
    set_unit(b, unit);
    b->tail = b->head;
    return target->w2;
}

}  // namespace

// Works in two passes: the scan finds the number of characters and the unit, then the decoder
// fills a buffer of that size. The source is made stable first because it may lie in the very
// buffer being replaced.
Off load_utf8(const uint8_t* source, uint32_t n, Cell* target, uint32_t* rest, bool crlf) {
    StableSource src(source, n);
    unicode::Utf8Scan scan = unicode::scan_utf8(src.data, n, target ? unit_of(buf(target)) : 1, crlf);
    Off node = target ? prepare_target(target, scan.chars, scan.unit)
                      : memory::alloc_series(scan.chars == 0 ? 1 : scan.chars, scan.unit, 0);
    SeriesBuffer* b = buffer_of(node);
    // An incomplete sequence at the end is left out: abc followed by E2 82 loads 3 characters and
    // reports a rest of 2. The caller's rest is not written when nothing is left over.
    uint32_t chars = unicode::load_utf8(src.data, n - scan.rest, at(b->head), scan.unit, crlf);
    b->tail = b->head + chars * scan.unit;
    if (scan.rest && rest) *rest = scan.rest;
    return node;
}

Off load_utf16(const void* source, uint32_t count, Cell* target, bool cr) {
    StableSource src(source, size_t(count) * 2);
    // The buffer is sized for count characters, an upper bound, as a surrogate pair becomes one
    // character. The tail is therefore set from the number really decoded.
    uint32_t unit = unicode::utf16_unit(src.data, count);
    Off node = target ? prepare_target(target, count, unit)
                      : memory::alloc_series(count == 0 ? 1 : count, unit, 0);
    SeriesBuffer* b = buffer_of(node);
    uint32_t chars = unicode::load_utf16(src.data, count, at(b->head), unit, cr);
    b->tail = b->head + chars * unit;
    return node;
}

// --- Registration

void init() {
    if (!scratch) {
        scratch = static_cast<uint8_t*>(runtime::alloc(SCRATCH_SIZE));
        scratch_size = SCRATCH_SIZE;
    }
    // INHERIT slots resolve to the actions of series!, so series! has to be registered first. The
    // slots filled in here are those where text needs its own treatment.
    datatype::register_(TYPE_STRING, TYPE_SERIES, "string!",
                        Actions{.make = make,
                                .random = INHERIT,
                                .reflect = INHERIT,
                                .to = to,
                                .form = form,
                                .mold = mold,
                                .eval_path = eval_path,
                                .compare = compare,
                                .append = append,
                                .at = INHERIT,
                                .back = INHERIT,
                                .change = change,
                                .clear = INHERIT,
                                .copy = INHERIT,
                                .find = find,
                                .head = INHERIT,
                                .head_q = INHERIT,
                                .index_q = INHERIT,
                                .insert = insert,
                                .length_q = INHERIT,
                                .move = INHERIT,
                                .next = INHERIT,
                                .pick = INHERIT,
                                .poke = INHERIT,
                                .remove = INHERIT,
                                .reverse = INHERIT,
                                .select = select,
                                .sort = sort,
                                .skip = INHERIT,
                                .swap = swap,
                                .tail = INHERIT,
                                .tail_q = INHERIT,
                                .take = take,
                                .trim = trim,
                                .modify = INHERIT});
}

}  // namespace zem::string
