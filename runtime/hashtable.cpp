/*
 * Finds cells by value, words by symbol and data by node through open-addressed indexes laid over
 * blocks of cells, and reuses the same probing for interning names and for a plain table of 32-bit
 * keys. A record ties together a flags series (two bits a slot), a keys series (a position or
 * offset a slot) and the block. Putting hashes a cell, probes for a match or a free slot and
 * stores its position; finding repeats that walk. Heap calls can move buffers, so offsets are kept
 * across them and pointers fetched again. Indexes hashed over node references carry a stamp that
 * tells when to re-index.
 */
#include "runtime/hashtable.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/case.hpp"
#include "runtime/collector.hpp"
#include "runtime/fire.hpp"
#include "runtime/heap.hpp"
#include "runtime/stack.hpp"

namespace zem {
namespace hashtable {

// These hooks start out null. Calling equal or resolve before the first two are set fires
// internal_not_done, while a null map_normalize_key just skips that step in put_all.
bool (*actions_compare)(const Cell*, const Cell*, int32_t) = nullptr;
int32_t (*symbol_resolve)(int32_t) = nullptr;
void (*map_normalize_key)(Off, uint32_t) = nullptr;

// Starting value for murmur3 and hash_string. Changing it while a table holds keys hashed through
// them would send later probes to other slots, and the stored keys would no longer be found.
uint32_t seed = 0x5A3C9E17u;

namespace {

// The states are two-bit codes. The fill byte 0xAA is 10 10 10 10 in binary, four empty slots,
// whereas zeroed flags would read as four live ones.
constexpr uint32_t S_LIVE = 0, S_DELETED = 1, S_EMPTY = 2;
// Above this many positions, shift_positions refuses the work and move_range rebuilds the index
// instead of renumbering it.
constexpr int32_t SHIFT_GIVE_UP = 30000;
// Deleting an entry writes 0 over this header, which is how re-indexing, marking and sweeping tell
// a dropped entry from one in use.
constexpr uint32_t ENTRY_IN_USE = TYPE_UNSET;  // header of an entry's first cell while in use
constexpr uint64_t MAX_SLOTS = 1u << 29;       // keys of 2 GiB are beyond what a series holds

// --- hashing -------------------------------------------------------------------------------

constexpr uint32_t C1 = 0xCC9E2D51u, C2 = 0x1B873593u;

// r must lie in 1..31, since a shift by 32 is undefined; the callers pass 13 and 15.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Mixes one 32-bit block into the running hash as MurmurHash3 does; the products wrap modulo 2^32
// on purpose.
inline uint32_t block_step(uint32_t h, uint32_t k) {
    k *= C1;
    k = rotl(k, 15);
    k *= C2;
    h ^= k;
    h = rotl(h, 13);
    return h * 5 + 0xE6546B64u;
}

// The length has to take part because zero bytes at the end add nothing to the last block: the
// bytes 61 and 61 00 both give k = 0x61 and differ only here.
inline uint32_t finish(uint32_t h, uint32_t length) {
    h ^= length;
    return mix32(h);
}

// Name bytes with A-Z lowered, so that every member of a case family hashes alike.
std::vector<uint8_t> fold_buffer(256);

// Works in one shared buffer that grows to the longest name met and does not shrink. Bytes outside
// A-Z stay as they are, so the folding must remain the same as in symbol::same_folded, or names
// that compare alike would start at different slots.
uint32_t hash_folded_name(const uint8_t* name, uint32_t n) {
    if (n > fold_buffer.size()) fold_buffer.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        uint8_t b = name[i];
        fold_buffer[i] = (b >= 'A' && b <= 'Z') ? uint8_t(b | 0x20) : b;
    }
    return murmur3(fold_buffer.data(), n);
}

// --- storage helpers -----------------------------------------------------------------------

Record* R(Off table) { return record_of(table); }

// The pointer is good only while the buffer stays where it is; callers fetch it again after a call
// that may allocate or compare.
uint32_t* flags_of(const Record* r) { return at<uint32_t>(buffer_of(r->flags)->head); }
int32_t* keys_of(const Record* r) { return at<int32_t>(buffer_of(r->keys)->head); }

// Sixteen slots share a word: slot 20 lies in word 1 at bits 8 and 9.
uint32_t slot_state(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15) * 2)) & 3; }
// Clears both bits before setting them, so any state can follow any other.
void set_slot_state(uint32_t* f, uint32_t i, uint32_t s) {
    uint32_t shift = (i & 15) * 2;
    f[i >> 4] = (f[i >> 4] & ~(3u << shift)) | (s << shift);
}

Cell* cells_of(Off block) { return at<Cell>(buffer_of(block)->head); }
// Counts up to the tail, not to the capacity; cells beyond the tail do not exist for the index.
int32_t cell_count(Off block) {
    const SeriesBuffer* b = buffer_of(block);
    return int32_t((b->tail - b->head) / sizeof(Cell));
}

// 32-bit words of a byte series: the words in use and the capacity end.
int32_t* words_of(Off node) { return at<int32_t>(buffer_of(node)->head); }
uint32_t word_count(Off node) {
    const SeriesBuffer* b = buffer_of(node);
    return (b->tail - b->head) / 4;
}
// The end is taken from the start of the buffer's data, not from head.
Off capacity_end(const SeriesBuffer* b) { return data_of(off_of(b)) + b->size; }

// Fills a byte series to its capacity and puts its tail at the end.
void fill_all(Off node, uint8_t byte) {
    // Covers the spare capacity as well, so a positions series may end up longer than was asked
    // for; its added entries are then -1, meaning not indexed.
    SeriesBuffer* b = buffer_of(node);
    Off end = capacity_end(b);
    std::memset(at(b->head), byte, end - b->head);
    b->tail = end;
}

// The tail is set by hand so that the filled bytes count as in use, which word_count and copies of
// the series rely on.
Off new_filled(uint64_t bytes, uint8_t byte) {
    Off node = memory::alloc_bytes_filled(int64_t(bytes), byte);
    SeriesBuffer* b = buffer_of(node);
    b->tail = b->head + uint32_t(bytes);
    return node;
}
// Four slots fit in a byte, so 64 slots take 16 bytes. Below 16 slots a full word is still needed,
// because the flags are read and written a word at a time.
Off new_flags(uint32_t slots) { return new_filled(slots < 16 ? 4 : slots / 4, 0xAA); }
Off new_keys(uint32_t slots) { return new_filled(uint64_t(slots) * 4, 0); }

// Makes room for `bytes` more at the tail and answers the old tail as an offset from the head;
// the buffer doubles, or grows to twice the request when that is larger.
uint32_t reserve_tail(Off node, uint32_t bytes) {
    // The reserved bytes are not initialised, so the caller must write them before anything reads
    // the series.
    SeriesBuffer* b = buffer_of(node);
    // The sum is taken in 64 bits, as a 32-bit one could wrap near the top of the heap and appear
    // to fit.
    if (uint64_t(b->tail) + bytes > capacity_end(b)) {
        // With a buffer of 16 bytes and a request for 100 the new size is 200; a request no larger
        // than the buffer passes 0.
        int64_t size = bytes > b->size ? 2 * int64_t(bytes) : 0;
        memory::expand_series(*at<Off>(node), size);
        b = buffer_of(node);
    }
    // An offset stays right when the buffer moves later, where an address would not.
    uint32_t offset = b->tail - b->head;
    b->tail += bytes;
    return offset;
}

// Reserves first and computes the address afterwards, since reserving may move the buffer.
void append_word(Off node, int32_t value) {
    uint32_t offset = reserve_tail(node, 4);
    *at<int32_t>(buffer_of(node)->head + offset) = value;
}

// Appends an unset cell to a block and answers its position.
uint32_t append_cell(Off block) {
    // The cell is made unset at once so that the block holds a valid value if an allocation runs
    // before the caller fills it in.
    uint32_t offset = reserve_tail(block, sizeof(Cell));
    Cell* c = at<Cell>(buffer_of(block)->head + offset);
    *c = Cell{TYPE_UNSET, 0, 0, 0};
    return offset / sizeof(Cell);
}

// --- sizes ---------------------------------------------------------------------------------

struct Size {
    // The slot count is a power of two, which Probe needs for its mask.
    uint32_t slots;
    // Compared with filled, which includes deleted slots, since those lengthen probes as much as
    // live ones. Staying under it keeps an empty slot for probes to stop at.
    uint32_t limit;
};

// Answers 1 for 0 and 1, and n itself when it is already a power of two; above MAX_SLOTS it fires
// an error.
uint32_t power_of_two_at_or_above(uint64_t n) {
    uint64_t p = 1;
    while (p < n) p <<= 1;
    if (p > MAX_SLOTS) fire(ErrorId::internal_no_memory);
    return uint32_t(p);
}

// Divides by the load factor so that the expected values fit without growing: 100 values ask for
// 129 slots, get 256, and the limit is 197.
Size initial_size(int64_t size) {
    uint32_t slots = power_of_two_at_or_above(uint64_t(double(size) / 0.77));
    return {slots, uint32_t(double(slots) * 0.77)};
}

// Takes a number of slots, not of values, and rounds the limit to nearest: asking for 17 gives 32
// slots with a limit of 25, where initial_size would truncate to 24.
Size grown_size(int64_t asked) {
    uint32_t slots = power_of_two_at_or_above(uint64_t(asked < 4 ? 4 : asked));
    if (slots < 4) slots = 4;
    return {slots, uint32_t(double(slots) * 0.77 + 0.5)};
}

// For n values; the limit follows the final slot count, so a small table (n of 0 or 1) still
// leaves room to put its values instead of rebuilding again at once.
Size rebuilt_size(int64_t n) {
    // Ten values ask for 15 slots and get 16 with a limit of 12. The factor 1.5 times 0.77 is
    // above 1, so indexing n values does not reach the limit halfway and start another rebuild.
    uint32_t slots = power_of_two_at_or_above(uint64_t(double(n < 0 ? 0 : n) * 1.5));
    if (slots < 4) slots = 4;
    return {slots, uint32_t(double(slots) * 0.77)};
}

// The slot count an insertion asks for once filled has reached the limit: the same size when
// most filled slots are deleted ones, else twice; map! always doubles, symbol and word tables
// take 16 times that.
int64_t asked_growth(const Record* r) {
    // One less or one more than the slot count steers the rounding to a power of two: with 64
    // slots, 20 live ones ask for 63 and get 64 again, 40 live ones ask for 65 and get 128.
    bool same = r->kind != KIND_MAP && int64_t(r->count) * 2 < int64_t(r->slots);
    int64_t asked = same ? int64_t(r->slots) - 1 : int64_t(r->slots) + 1;
    // A symbol table of 64 slots that is mostly live asks for 65 * 16 = 1040 and gets 2048 slots.
    return r->kind == KIND_SYMBOLS ? asked * 16 : asked;
}

// --- probing -------------------------------------------------------------------------------

struct Probe {
    // Slots must be a power of two. The growing steps then reach every slot before the walk ends:
    // with 4 slots and home 0 it goes 0, 1, 3, 2, 2, 3, 1 and back to 0.
    uint32_t mask, home, slot, step;
    Probe(uint32_t hash, uint32_t slots) : mask(slots - 1), home(hash & (slots - 1)), slot(home), step(0) {}
    // Moves on; false once the sequence is back at its home slot.
    bool next() {
        // find_next repeats this formula by hand, so a change of the sequence must be made in both
        // places or its walk would miss stored keys.
        slot = (slot + ++step) & mask;
        return slot != home;
    }
};

// --- services of later modules ---------------------------------------------------------------

bool equal(const Cell* a, const Cell* b, int32_t op) {
    // The hook may move heap buffers, so callers pass copies of cells and fetch the record, flags
    // and keys again afterwards.
    if (!actions_compare) fire(ErrorId::internal_not_done);
    return actions_compare(a, b, op);
}

// Maps a symbol id to the id that stands for its case family, which is what word hashes are built
// on.
int32_t resolve(int32_t id) {
    if (!symbol_resolve) fire(ErrorId::internal_not_done);
    return symbol_resolve(id);
}

// Marks the types whose keys make put_position stamp a hash! table, so that it is re-indexed after
// a nodes cycle. The default case relies on the numeric order of the type codes.
bool is_identity_type(uint32_t t) {
    switch (t) {
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_OBJECT: case TYPE_ERROR: case TYPE_HASH:
        case TYPE_MAP: case TYPE_PORT: case TYPE_IMAGE: case TYPE_EVENT:
            return true;
        default:
            return t >= TYPE_NATIVE && t <= TYPE_GET_PATH;
    }
}

// A range test, so it depends on the word types having neighbouring type codes.
bool is_word_type(uint32_t t) { return t >= TYPE_WORD && t <= TYPE_GET_WORD; }

using collector::NodesPinned;

// A table that nothing refers to yet is kept reachable by a hash! cell on the data stack, which
// the collector marks through the table in its third word (its second word, 0, marks nothing).
void hold(Off table) {
    Cell c{TYPE_HASH, 0, 0, table};
    stack::push(&c);
}
// Pops the top cell whatever it is, so work done between hold and release must leave the stack at
// the height it found.
void release_hold() { stack::pop(1); }

// --- hash! duplicate chains and position array ----------------------------------------------

Off chain_node(const Record* r, int32_t key) { return Off(words_of(r->chains)[-key - 1]); }

// A key of 0 or more is a position itself; -1 names chain 1, stored at index 0 of the list, and so
// on. A live slot's chain holds at least one position, because delete_position kills the slot
// along with the last one.
int32_t first_position(const Record* r, int32_t key) {
    return key >= 0 ? key : words_of(chain_node(r, key))[0];
}

// Starts a chain holding `first` and answers its 1-based number in the chains list.
int32_t new_chain(Off table, int32_t first) {
    // The list gets its room first, so the new chain is referred to as soon as it exists.
    uint32_t offset = reserve_tail(R(table)->chains, 4);
    *at<int32_t>(buffer_of(R(table)->chains)->head + offset) = 0;  // marked as cleared meanwhile
    // The allocation may run the collector, which skips the zero word written above and reaches
    // the table through its own references; hence both are looked up again below.
    Off chain = memory::alloc_bytes(16);
    SeriesBuffer* cb = buffer_of(chain);
    *at<int32_t>(cb->head) = first;
    cb->tail = cb->head + 4;
    *at<int32_t>(buffer_of(R(table)->chains)->head + offset) = int32_t(chain);
    // Numbered from 1 because the number is stored negated, and a negated 0 could not be told from
    // position 0.
    return int32_t(offset / 4) + 1;
}

// Removes one occurrence of p; answers false when p was not in the chain.
bool chain_remove(Off chain, int32_t p) {
    // Closes the gap and keeps the order of the rest, so another position becomes the chain's
    // first when p was the first.
    SeriesBuffer* b = buffer_of(chain);
    int32_t* w = at<int32_t>(b->head);
    uint32_t n = (b->tail - b->head) / 4;
    for (uint32_t i = 0; i < n; i++) {
        if (w[i] != p) continue;
        std::memmove(w + i, w + i + 1, (n - i - 1) * 4);
        b->tail -= 4;
        return true;
    }
    return false;
}

// Makes the position array hold at least n positions (new ones -1).
void ensure_positions(Off table, uint32_t n) {
    // Growing in one go to twice the bytes needed, and claiming the whole capacity at once, lets
    // the following positions return early at the length test.
    Off node = R(table)->positions;
    SeriesBuffer* b = buffer_of(node);
    uint32_t have = (b->tail - b->head) / 4;
    if (n <= have) return;
    if (uint64_t(b->head) + uint64_t(n) * 4 > capacity_end(b)) {
        memory::expand_series(*at<Off>(node), int64_t(n) * 8);
        b = buffer_of(node);
    }
    Off end = capacity_end(b);
    // Bytes of 0xFF make each new word -1, which delete_position and the renumbering code skip as
    // not indexed.
    std::memset(at(b->tail), 0xFF, end - b->tail);
    b->tail = end;
}

// Stores the slot number plus one, so that slot 0 can be told from an entry of 0 or -1, both of
// which mean no slot.
void set_position(Off table, uint32_t pos, uint32_t slot) {
    ensure_positions(table, pos + 1);
    words_of(R(table)->positions)[pos] = int32_t(slot) + 1;
}

// Takes position p out of the index of a hash! table; the slot dies with its last position.
void delete_position(Off table, int32_t p) {
    // An entry in the position array is only a hint, since it is not erased when its slot dies. It
    // is therefore checked against the slot count, the slot's state and the stored key before
    // anything is removed.
    Record* r = R(table);
    if (p < 0 || uint32_t(p) >= word_count(r->positions)) return;
    int32_t e = words_of(r->positions)[p];
    if (e <= 0 || uint32_t(e) > r->slots) return;
    uint32_t s = uint32_t(e - 1);
    uint32_t* f = flags_of(r);
    if (slot_state(f, s) != S_LIVE) return;
    int32_t key = keys_of(r)[s];
    if (key < 0) {
        Off chain = chain_node(r, key);
        if (!chain || !chain_remove(chain, p)) return;
        // Other positions still share the value, so the slot stays live and count does not change.
        if (word_count(chain)) return;
        // The list entry is zeroed but not given out again, since removing it would renumber the
        // chains behind it.
        words_of(r->chains)[-key - 1] = 0;
    } else if (key != p) {
        return;  // the slot has been given to another position since
    }
    // Deleted rather than empty, because an empty slot would end the probes of keys stored further
    // along. For the same reason filled is left alone.
    set_slot_state(f, s, S_DELETED);
    r->count--;
}

// Empties the index of a hash! table without touching its block.
void reset_index(Off table) {
    // Slots, limit and stamp stay as they are; the flags alone decide whether a key word counts,
    // so old keys need no clearing.
    Record* r = R(table);
    fill_all(r->flags, 0xAA);
    r->count = r->filled = 0;
    // Other kinds must be left out: node-keyed tables use the positions field for the size of an
    // entry in bytes.
    if (r->kind == KIND_HASH) {
        fill_all(r->positions, 0xFF);
        SeriesBuffer* cb = buffer_of(r->chains);
        cb->tail = cb->head;
    }
}

// Places a key that is known to be absent at the first empty slot of its probe.
void place_new(Off table, uint32_t hash, int32_t key) {
    // Makes no comparison and passes over deleted slots without reusing them, so it suits an index
    // that has just been reset. The caller must know that the key is not there yet.
    Record* r = R(table);
    uint32_t* f = flags_of(r);
    Probe pr(hash, r->slots);
    while (slot_state(f, pr.slot) != S_EMPTY)
        if (!pr.next()) fire(ErrorId::internal_not_done);  // the load limit keeps empty slots
    keys_of(r)[pr.slot] = key;
    set_slot_state(f, pr.slot, S_LIVE);
    r->count++;
    r->filled++;
}

// Slots keep no hash, so growing computes it anew from the cell. It must equal the hash used when
// inserting and looking up, including the case folding.
uint32_t hash_at(Off block, int32_t pos) {
    Cell key = cells_of(block)[pos];
    return hash_value(&key, false);
}

// map!: drops the removed pairs (value header 0) from the block and re-indexes it, so that put
// and remove churn does not grow the table and block for ever. The pair at `keep` (being put) is
// kept; answers its new position.
uint32_t purge_removed_pairs(Off table, uint32_t keep) {
    // The caller gives the position of a key cell, which lies at an even index. With pairs a, b
    // (removed) and c at 0, 2 and 4 and c being put, c moves to 2 and the answer is 2.
    Record* r = R(table);
    Off block = r->block;
    int32_t n = cell_count(block);
    Cell* c = cells_of(block);
    int32_t write = 0;
    uint32_t kept = keep;
    int32_t read = 0;
    for (; read + 1 < n; read += 2) {
        // The pair being put is kept even when its value header is 0, as its value may not have
        // been written yet.
        if (uint32_t(read) != keep && c[read + 1].header == 0) continue;
        if (uint32_t(read) == keep) kept = uint32_t(write);
        c[write] = c[read];
        c[write + 1] = c[read + 1];
        write += 2;
    }
    if (read < n) {  // a key without its value yet
        if (uint32_t(read) == keep) kept = uint32_t(write);
        c[write++] = c[read];
    }
    SeriesBuffer* b = buffer_of(block);
    b->tail = b->head + uint32_t(write) * sizeof(Cell);
    reset_index(table);
    // The kept pair is left out of the index here, because put_position goes on to place it;
    // indexing it twice would leave two slots for one key.
    for (int32_t k = 0; k < write; k += 2)
        if (uint32_t(k) != kept) place_new(table, hash_at(block, k), k);
    return kept;
}

// Indexes position `pos` of the block; answers where that cell lies afterwards.
uint32_t put_position(Off table, uint32_t pos, int32_t* status) {
    // Status becomes 2 when the whole block was indexed by a rebuild instead of this one position,
    // and stays 0 otherwise.
    if (status) *status = 0;
    Record* r = R(table);
    if (r->filled >= int32_t(r->limit)) {
        if (r->kind == KIND_HASH) {
            // The rebuild walks the block and so indexes pos as well; carrying on would enter the
            // position a second time.
            rebuild(table, cell_count(r->block));
            if (status) *status = 2;
            return pos;
        }
        // More filled slots than counted pairs means that removed pairs remain. Dropping them may
        // make enough room, so the limit is tested again before growing.
        if (r->kind == KIND_MAP && r->filled > r->count) pos = purge_removed_pairs(table, pos);
        r = R(table);
        if (r->filled >= int32_t(r->limit)) grow(table, int32_t(asked_growth(r)));
        r = R(table);
    }
    // The cell is copied because the compare hook may move the block while the key is still in
    // use.
    Off block = r->block;
    const Cell key = cells_of(block)[pos];
    if (r->kind == KIND_HASH && r->stamp == 0 && is_identity_type(type_of(key)))
        r->stamp = collector::nodes_cycles + 1;

    Probe pr(hash_value(&key, false), r->slots);
    int32_t match = -1, deleted = -1, empty = -1;
    do {
        r = R(table);  // a compare may have moved the buffers
        uint32_t st = slot_state(flags_of(r), pr.slot);
        if (st == S_EMPTY) {
            empty = int32_t(pr.slot);
            break;
        }
        if (st == S_DELETED) {
            deleted = int32_t(pr.slot);
            // In this loop continue goes to the condition at the bottom, which moves the probe on.
            // The search cannot stop at a deleted slot, since an equal key may lie behind it.
            continue;
        }
        int32_t k = keys_of(r)[pr.slot];
        if (r->kind == KIND_MAP) {
            const Cell stored = cells_of(block)[k];
            if (equal(&stored, &key, OP_STRICT_EQUAL)) match = int32_t(pr.slot);
        } else if (r->kind == KIND_HASH) {
            // The first position stands for its whole chain, as the members were found equal to
            // the first when they were added.
            const Cell stored = cells_of(block)[first_position(r, k)];
            if (type_of(stored) == type_of(key) && equal(&stored, &key, OP_EQUAL)) match = int32_t(pr.slot);
        }
    } while (match < 0 && pr.next());

    if (match >= 0) {
        // For a map! a match changes nothing: the index keeps naming the earlier key cell, and
        // put_all avoids the case by looking the key up first.
        if (R(table)->kind == KIND_HASH) {
            int32_t k = keys_of(R(table))[match];
            if (k >= 0) {
                // The first duplicate turns the slot from a plain position into a chain. With
                // position 3 stored and 7 arriving, a chain holding 3 is made, its negated number
                // goes into the slot, and 7 is appended.
                k = -new_chain(table, k);
                keys_of(R(table))[match] = k;
            }
            append_word(chain_node(R(table), k), int32_t(pos));
            set_position(table, pos, uint32_t(match));
        }
        return pos;
    }
    // Reusing a deleted slot shortens later probes and uses up no empty slot, which is why filled
    // rises only in the other case.
    int32_t slot = deleted >= 0 ? deleted : empty;
    if (slot < 0) fire(ErrorId::internal_not_done);  // the load limit keeps empty slots
    r = R(table);
    uint32_t* f = flags_of(r);
    if (slot_state(f, uint32_t(slot)) == S_EMPTY) r->filled++;
    keys_of(r)[slot] = int32_t(pos);
    set_slot_state(f, uint32_t(slot), S_LIVE);
    r->count++;
    if (r->kind == KIND_HASH) set_position(table, pos, uint32_t(slot));
    return pos;
}

// Answers a position in the block, or -1. For a hash! table start, skip, last and reverse choose
// among equal values; for the other kinds they have no effect, since a slot names a single
// position.
int32_t find_position(Off table, const Cell* value, int32_t start, int32_t skip, int32_t op, bool last,
                      bool reverse) {
    // The search works on its own copy, taken before a refresh may move buffers: the caller's
    // cell is never retyped.
    Cell key = *value;
    // Must come before the hash is computed and the slot count read, because a refresh may replace
    // the index.
    refresh_if_stale(table);
    Record* r = R(table);
    // In a map! a word of any of the four word types is looked up as a set-word. The hash is the
    // same for them, but the type test further down is not.
    if (r->kind == KIND_MAP && is_word_type(type_of(key))) cell::set_type(&key, TYPE_SET_WORD);
    if (skip < 1) skip = 1;
    if (reverse) last = true;
    Probe pr(hash_value(&key, false), r->slots);
    do {
        r = R(table);
        uint32_t st = slot_state(flags_of(r), pr.slot);
        if (st == S_EMPTY) return -1;
        if (st == S_DELETED) continue;
        Off block = r->block;
        int32_t k = keys_of(r)[pr.slot];
        if (r->kind != KIND_HASH) {
            const Cell stored = cells_of(block)[k];
            if (type_of(stored) == type_of(key) && equal(&stored, &key, op)) return k;
            continue;
        }
        const Cell first = cells_of(block)[first_position(r, k)];
        // A loose comparison with the chain's first member picks the slot; the caller's op is then
        // applied to each candidate, so that a case-sensitive search can prefer one duplicate over
        // another.
        if (!equal(&first, &key, OP_EQUAL)) continue;
        uint32_t n = k >= 0 ? 1 : word_count(chain_node(R(table), k));
        int32_t best = -1;
        for (uint32_t i = 0; i < n; i++) {
            r = R(table);
            int32_t p = k >= 0 ? k : words_of(chain_node(r, k))[i];
            // A position at or past the tail names no cell of the block now, so it is passed over.
            if (p >= cell_count(r->block)) continue;
            if (reverse ? p >= start : p < start) continue;
            // Going forward from 2 with a skip of 3 accepts 2, 5 and 8; in reverse from 6 with a
            // skip of 2 it accepts 5, 3 and 1, since start itself is excluded.
            int32_t distance = last ? start - 1 - p : p - start;
            if (distance % skip != 0) continue;
            // Chains are not kept sorted, so the best position so far is compared instead of
            // stopping at the first hit: the lowest one, or the highest when last is set.
            if (best >= 0 && (last ? p < best : p > best)) continue;
            const Cell candidate = cells_of(r->block)[p];
            if (equal(&candidate, &key, op)) best = p;
        }
        if (best >= 0) return best;
    } while (pr.next());
    return -1;
}

// Finds the slot of a node key; `deleted` and `empty` get the last deleted slot passed and the
// empty slot where the probe stopped (-1 when none).
int32_t find_entry_slot(Off table, Off key, int32_t* deleted, int32_t* empty) {
    // The raw pointers can be held for the whole walk because nothing in it allocates or calls a
    // hook.
    Record* r = R(table);
    uint32_t* f = flags_of(r);
    int32_t* keys = keys_of(r);
    const uint8_t* entries = at(buffer_of(r->block)->head);
    if (deleted) *deleted = -1;
    if (empty) *empty = -1;
    Probe pr(mix32(key), r->slots);
    do {
        uint32_t st = slot_state(f, pr.slot);
        if (st == S_EMPTY) {
            if (empty) *empty = int32_t(pr.slot);
            return -1;
        }
        if (st == S_DELETED) {
            if (deleted) *deleted = int32_t(pr.slot);
            continue;
        }
        // For these kinds a key word is a byte offset into the entries block, not a cell position.
        const Cell* entry = reinterpret_cast<const Cell*>(entries + keys[pr.slot]);
        if (entry->w1 == key) return int32_t(pr.slot);
    } while (pr.next());
    return -1;
}

// In node-keyed tables positions holds the bytes of an entry, set by init as extra value cells
// plus one for the key.
uint32_t cells_per_entry(const Record* r) { return r->positions / sizeof(Cell); }

Cell* entry_at(const Record* r, int32_t offset) {
    return at<Cell>(buffer_of(r->block)->head + uint32_t(offset));
}

// Re-indexes a node-keyed table over its entries block, in place.
void reindex_entries(Off table) {
    // Offsets stay valid because no entry moves; only the hashes are new, taken from the keys as
    // they stand now. Deleted entries lose their slots here, while their cells remain in the block
    // until rebuild_entries.
    Record* r = R(table);
    fill_all(r->flags, 0xAA);
    r->count = r->filled = 0;
    const SeriesBuffer* b = buffer_of(r->block);
    uint32_t bytes = r->positions;
    for (uint32_t o = 0; o + bytes <= b->tail - b->head; o += bytes) {
        const Cell* e = at<Cell>(b->head + o);
        if (e->header == ENTRY_IN_USE) place_new(table, mix32(e->w1), int32_t(o));
    }
    R(table)->stamp = collector::nodes_cycles + 1;
}

// Kinds 3-4: a fresh index of `asked` slots over a fresh entries block holding the live entries
// in their order (deleted ones are dropped).
void rebuild_entries(Off table, int32_t asked) {
    // Entries get new offsets and a new block, so cells answered earlier by put_ptr or get_ptr
    // must not be used afterwards.
    Size s = grown_size(asked);
    Record* r = R(table);
    uint32_t bytes = r->positions;
    // Counted first because the new block's size depends on it; with no live entries it still gets
    // room for one.
    uint32_t live = 0;
    {
        const SeriesBuffer* b = buffer_of(r->block);
        for (uint32_t o = 0; o + bytes <= b->tail - b->head; o += bytes)
            if (at<Cell>(b->head + o)->header == ENTRY_IN_USE) live++;
    }
    Off keys = new_keys(s.slots);
    R(table)->keys = keys;
    Off flags = new_flags(s.slots);
    r = R(table);
    r->flags = flags;
    r->slots = s.slots;
    r->limit = s.limit;
    r->count = r->filled = 0;
    // The old entries block stays reachable through the record until the copy is done, and
    // nothing allocates between taking the new block and storing it.
    Off fresh = memory::alloc_cells(int64_t(live ? live : 1) * (bytes / sizeof(Cell)));
    r = R(table);
    const SeriesBuffer* ob = buffer_of(r->block);
    SeriesBuffer* nb = buffer_of(fresh);
    for (uint32_t o = 0; o + bytes <= ob->tail - ob->head; o += bytes) {
        const Cell* e = at<Cell>(ob->head + o);
        if (e->header != ENTRY_IN_USE) continue;
        uint32_t to = nb->tail - nb->head;
        std::memcpy(at(nb->tail), e, bytes);
        nb->tail += bytes;
        // The slot takes the offset in the new block, though the record still names the old one
        // until the loop ends; place_new can be used because it does not read the block.
        place_new(table, mix32(e->w1), int32_t(to));
    }
    r->block = fresh;
    r->stamp = collector::nodes_cycles + 1;
}

}  // namespace

// --- hashing -------------------------------------------------------------------------------

uint32_t mix32(uint32_t x) {
    // The finishing step of MurmurHash3. Each step can be undone, so distinct inputs give distinct
    // outputs, and 0 stays 0.
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

// MurmurHash3 in its 32-bit form, started from seed. Whole blocks are read in the machine's byte
// order.
uint32_t murmur3(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t h = seed;
    size_t blocks = length / 4;
    for (size_t i = 0; i < blocks; i++) {
        uint32_t k;
        // Copied rather than read through a cast pointer, as the data need not be aligned to four
        // bytes.
        std::memcpy(&k, p + i * 4, 4);
        h = block_step(h, k);
    }
    const uint8_t* tail = p + blocks * 4;
    uint32_t k = 0;
    // The cases fall through to collect the last one to three bytes: 01 02 03 gives k = 0x030201.
    // These bytes skip the rotate and add of block_step.
    switch (length & 3) {
        case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
        case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= C1;
            k = rotl(k, 15);
            k *= C2;
            h ^= k;
    }
    return finish(h, uint32_t(length));
}

// Feeds one block per character instead of the raw bytes, so the same text hashes alike whether it
// is stored in units of 1, 2 or 4 bytes.
uint32_t hash_string(const Cell* value, bool case_sensitive) {
    const SeriesBuffer* b = buffer_of(value->w2);
    uint32_t unit = unit_of(b);
    uint64_t from = uint64_t(b->head) + uint64_t(value->w1) * unit;
    // An index beyond the tail counts as an empty string, which avoids the wrapped difference of
    // the subtraction.
    uint32_t count = from < b->tail ? uint32_t((b->tail - from) / unit) : 0;
    const uint8_t* p = at(uint32_t(from));
    uint32_t h = seed;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t c = unit == 1 ? p[i] : unit == 2 ? reinterpret_cast<const uint16_t*>(p)[i]
                                                  : reinterpret_cast<const uint32_t*>(p)[i];
        if (!case_sensitive) c = case_::change_char(c, true);
        h = block_step(h, c);
    }
    // The length is given as if each character took four bytes, which keeps the storage width out
    // of the hash.
    return finish(h, count * 4);
}

// Values meant to match in a lookup must hash alike, so each type hashes just the words that carry
// its value. Where those words are node references the hash changes when the references do, which
// is what the stamps track.
uint32_t hash_value(const Cell* value, bool case_sensitive) {
    const Cell& v = *value;
    switch (type_of(v)) {
        case TYPE_UNSET: return uint32_t(-2);
        case TYPE_NONE: return uint32_t(-1);
        case TYPE_DATATYPE: case TYPE_LOGIC: case TYPE_OBJECT: case TYPE_ERROR: case TYPE_PORT:
            return mix32(v.w1);
        case TYPE_CHAR: case TYPE_INTEGER: case TYPE_MAP: case TYPE_HANDLE: case TYPE_EVENT:
            return mix32(v.w2);
        case TYPE_NATIVE: case TYPE_ACTION:
            return mix32(v.w3);
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
        case TYPE_REFINEMENT: case TYPE_ISSUE:
            // Hashing the resolved symbol puts spellings of one case family, and the different
            // word types, on the same probe path; put_word computes the same hash for its tables.
            return mix32(uint32_t(resolve(int32_t(v.w2))));
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_PATH: case TYPE_LIT_PATH: case TYPE_SET_PATH:
        case TYPE_GET_PATH: case TYPE_HASH: case TYPE_IMAGE: case TYPE_POINT2D:
            return murmur3(&v.w1, 8);
        case TYPE_FLOAT: case TYPE_PAIR: case TYPE_PERCENT: case TYPE_TIME:
            return murmur3(&v.w2, 8);
        case TYPE_OP: case TYPE_FUNCTION: case TYPE_TRIPLE: case TYPE_TYPESET: case TYPE_DATE:
        case TYPE_POINT3D:
            return murmur3(&v.w1, 12);
        case TYPE_TUPLE: {
            // The number of parts sits in header bits 19 to 22 and can read up to 15, while only
            // 12 bytes of the cell carry parts.
            uint32_t n = (v.header >> 19) & 0xF;
            return murmur3(&v.w1, n > 12 ? 12 : n);
        }
        case TYPE_BINARY: {
            const SeriesBuffer* b = buffer_of(v.w2);
            uint64_t from = uint64_t(b->head) + v.w1;
            return murmur3(at(uint32_t(from)), from < b->tail ? b->tail - from : 0);
        }
        case TYPE_STRING: case TYPE_FILE: case TYPE_URL: case TYPE_TAG: case TYPE_EMAIL: case TYPE_REF:
            return hash_string(value, case_sensitive);
        case TYPE_SYMBOL: {
            const SeriesBuffer* b = buffer_of(v.w3);
            // This must remain the hash that intern computes, since growing a symbol table places
            // its cells through hash_at.
            return hash_folded_name(at(b->head), b->tail - b->head);
        }
        case TYPE_MONEY: {
            // Only the sign flag (header bit 14) of the header takes part.
            Cell c = v;
            c.header = TYPE_MONEY | (v.header & 0x4000u);
            return murmur3(&c, sizeof c);
        }
        // Types not listed share hash 0 and so one probe path; they stay correct but are told
        // apart by comparison alone.
        default: return 0;
    }
}

// --- making and indexing -------------------------------------------------------------------

Off init(int32_t size, const Cell* block, uint32_t kind, int32_t extra) {
    NodesPinned pinned;
    if (kind == KIND_SYMBOLS && extra == 2 && block) {
        // Context inheritance: an independent copy of the template's word table and words.
        Off model = block->w1;
        // The copy shares the template's block for a moment; the words are copied next, so that
        // adding a word to one context does not change the other.
        Off table = copy(model, R(model)->block);
        hold(table);
        Off words = memory::copy_series(*at<Off>(R(table)->block));
        R(table)->block = words;
        release_hold();
        return table;
    }
    Off given = block ? block->w2 : 0;
    if (size < 4) size = 4;
    if (kind == KIND_SYMBOLS && size >= 4000) size *= 2;
    Size s = initial_size(size);

    // A zero-filled record lets mark run over a half-built table, since it skips references that
    // are 0.
    Off table = new_filled(sizeof(Record), 0);
    Record* r = R(table);
    r->slots = s.slots;
    r->limit = s.limit;
    r->kind = kind;
    if (kind >= KIND_NODES) {
        r->positions = uint32_t(extra + 1) * sizeof(Cell);
        r->stamp = collector::nodes_cycles + 1;
    }
    // From here on allocations may collect, so the table is put within reach first and each new
    // series is stored in the record as soon as it exists.
    hold(table);
    Off keys = new_keys(s.slots);
    R(table)->keys = keys;
    Off flags = new_flags(s.slots);
    R(table)->flags = flags;
    if (kind == KIND_HASH) {
        Off positions = new_filled(uint64_t(size) * 4, 0xFF);
        R(table)->positions = positions;
        Off chains = memory::alloc_bytes(16);
        R(table)->chains = chains;
    }
    // Node-keyed tables own their entries block, so a block passed in for them is ignored.
    if (!given || kind >= KIND_NODES) {
        Off fresh = memory::alloc_cells(size);
        R(table)->block = fresh;
        given = 0;
    } else {
        R(table)->block = given;
    }
    // Indexes the values already present; in a map! they come as key and value pairs, so the step
    // is two.
    if (given) put_all(table, 0, kind == KIND_MAP ? 2 : 1);
    release_hold();
    return table;
}

Cell* put_key(Off table, Cell* cell, int32_t* status) {
    NodesPinned pinned;
    // The cell must lie in the table's own block. Its position is taken before indexing, and the
    // answer is a fresh address, because the pair may have been moved by a purge.
    uint32_t pos = uint32_t((off_of(cell) - buffer_of(R(table)->block)->head) / sizeof(Cell));
    pos = put_position(table, pos, status);
    return cells_of(R(table)->block) + pos;
}

Cell* put(Off table, Cell* cell) { return put_key(table, cell, nullptr); }

void put_all(Off table, int32_t first, int32_t step) {
    NodesPinned pinned;
    if (step < 1) step = 1;
    int32_t pos = first < 0 ? 0 : first;
    // The count is read again on each round, since dropping repeated map! keys shortens the block.
    while (pos < cell_count(R(table)->block)) {
        Off block = R(table)->block;
        if (R(table)->kind != KIND_MAP) {
            int32_t status = 0;
            put_position(table, uint32_t(pos), &status);
            // Status 2 means a rebuild has already indexed the remaining cells.
            if (status == 2) break;
            pos += step;
            continue;
        }
        const Cell key = cells_of(block)[pos];
        int32_t earlier = find_position(table, &key, 0, 1, OP_STRICT_EQUAL, false, false);
        if (earlier >= 0) {
            // A repeated key: the earlier key cell stays, with the later value; the later pair goes.
            SeriesBuffer* b = buffer_of(block);
            Cell* c = at<Cell>(b->head);
            int32_t n = cell_count(block);
            // A key at the very end may lack a value; then one cell goes instead of two and the
            // earlier value is kept.
            int32_t gone = pos + 1 < n ? 2 : 1;
            if (gone == 2) c[earlier + 1] = c[pos + 1];
            std::memmove(c + pos, c + pos + gone, size_t(n - pos - gone) * sizeof(Cell));
            b->tail -= uint32_t(gone) * sizeof(Cell);
            // The position stays put, as the next pair has slid into it. Thus [a 1 b 2 a 3]
            // becomes [a 3 b 2].
            continue;
        }
        // A purge may move the pair, so the walk continues from the position answered.
        pos = int32_t(put_position(table, uint32_t(pos), nullptr));
        if (map_normalize_key) map_normalize_key(R(table)->block, uint32_t(pos));
        pos += step;
    }
}

// --- lookups -------------------------------------------------------------------------------

Cell* find(Off table, const Cell* value, int32_t start, int32_t skip, int32_t op, bool last, bool reverse) {
    int32_t p = find_position(table, value, start, skip, op, last, reverse);
    return p < 0 ? nullptr : cells_of(R(table)->block) + p;
}

// Walks the values equal to the key one call at a time. The caller starts with slot below 0 and
// step not negative, then hands the three variables back unchanged; step turns -1 when the walk is
// over. Putting into the table in between would break the walk.
Cell* find_next(Off table, const Cell* value, int32_t& slot, int32_t& start_slot, int32_t& step) {
    if (step < 0) return nullptr;  // the walk is over
    const Cell key = *value;
    Record* r = R(table);
    uint32_t mask = r->slots - 1;
    if (slot < 0) {
        start_slot = int32_t(hash_value(&key, false) & mask);
        slot = start_slot;
        step = 0;
    } else {
        slot = int32_t((uint32_t(slot) + uint32_t(++step)) & mask);
        if (slot == start_slot) {
            step = -1;
            return nullptr;
        }
    }
    for (;;) {
        r = R(table);
        uint32_t st = slot_state(flags_of(r), uint32_t(slot));
        if (st == S_EMPTY) break;
        if (st == S_LIVE) {
            int32_t k = keys_of(r)[slot];
            // A value with duplicates is answered once, by the first position of its chain.
            if (r->kind == KIND_HASH) k = first_position(r, k);
            const Cell stored = cells_of(r->block)[k];
            if (type_of(stored) == type_of(key) && equal(&stored, &key, OP_EQUAL)) return cells_of(R(table)->block) + k;
        }
        slot = int32_t((uint32_t(slot) + uint32_t(++step)) & mask);
        if (slot == start_slot) break;
    }
    step = -1;
    return nullptr;
}

// --- removing and renumbering --------------------------------------------------------------

void delete_(Off table, Cell* key) {
    // Leaves the cells in the block. For a map! the key's slot also stays live, with a value
    // header of 0 marking the removal, so that filled still counts it and a later purge can drop
    // it.
    Record* r = R(table);
    int32_t pos = int32_t((off_of(key) - buffer_of(r->block)->head) / sizeof(Cell));
    if (r->kind == KIND_HASH) {
        delete_position(table, pos);
    } else if (r->kind == KIND_MAP) {
        if (pos + 1 >= cell_count(r->block)) return;
        Cell* value = cells_of(r->block) + pos + 1;
        if (value->header == 0) return;  // already removed: counted once
        value->header = 0;
        r->count--;
    }
}

// Limits the range to the block, then takes its positions out of the index of a hash! table. Later
// positions keep their numbers; shift_positions does the renumbering.
void remove_range(Off table, int32_t first, int32_t count) {
    Record* r = R(table);
    int32_t n = cell_count(r->block);
    if (first < 0) first = 0;
    if (count > n - first) count = n - first;
    if (count <= 0) return;
    // Emptying the whole index at once also frees the deleted slots, which removing one by one
    // would leave behind.
    if (first == 0 && count == n) {
        reset_index(table);
        return;
    }
    for (int32_t p = first; p < first + count; p++) delete_position(table, p);
}

// Renumbers the positions from first on by distance. True means that nothing was changed because
// count is too large, and the caller has to rebuild the index. With structural false the stored
// positions change but the position array does not.
bool shift_positions(Off table, int32_t distance, int32_t first, int32_t count, bool structural) {
    if (count > SHIFT_GIVE_UP) return true;
    NodesPinned pinned;
    if (count < 0) count = 0;
    // A shift down lands on the positions just before first, so their values leave the index
    // before they are overwritten.
    if (structural && distance < 0)
        for (int32_t q = first + distance < 0 ? 0 : first + distance; q < first; q++) delete_position(table, q);

    Record* r = R(table);
    uint32_t have = word_count(r->positions);
    // Several positions of the range can lead to the same chain; without this flag it would be
    // shifted once for each of them.
    std::vector<bool> adjusted(word_count(r->chains), false);
    for (int32_t p = first; p < first + count && uint32_t(p) < have; p++) {
        int32_t e = words_of(r->positions)[p];
        if (e <= 0 || uint32_t(e) > r->slots || slot_state(flags_of(r), uint32_t(e - 1)) != S_LIVE) continue;
        int32_t& k = keys_of(r)[e - 1];
        if (k >= 0) {
            // The key is compared first because a leftover entry may point at a slot that now
            // belongs to another position.
            if (k == p) k = p + distance;
            continue;
        }
        uint32_t j = uint32_t(-k - 1);
        if (adjusted[j]) continue;
        adjusted[j] = true;
        Off chain = Off(words_of(r->chains)[j]);
        int32_t* w = words_of(chain);
        for (uint32_t i = 0, n = word_count(chain); i < n; i++)
            if (w[i] >= first) w[i] += distance;
    }
    if (!structural || distance == 0) return false;

    // With first 5, count 3 and distance -2, entries 5..7 move to 3..5, and 6..7 are then set to
    // -1.
    if (distance < 0) {
        uint32_t end = std::min<uint64_t>(uint64_t(first) + uint64_t(count), have);
        int32_t* w = words_of(r->positions);
        uint32_t to = uint32_t(first + distance < 0 ? 0 : first + distance);
        if (uint32_t(first) < end) std::memmove(w + to, w + first, (end - uint32_t(first)) * 4);
        uint32_t cleared = to + (end > uint32_t(first) ? end - uint32_t(first) : 0);
        for (uint32_t i = cleared; i < end; i++) w[i] = -1;
    } else {
        uint32_t end = std::min<uint64_t>(uint64_t(first) + uint64_t(count), have);
        // Makes room before the move and fetches the array again after it, as growing may move the
        // buffer. With first 3, count 3 and distance 2, entries 3..5 go to 5..7 and 3..4 become
        // -1.
        ensure_positions(table, (end > uint32_t(first) ? end : uint32_t(first)) + uint32_t(distance));
        int32_t* w = words_of(R(table)->positions);
        if (uint32_t(first) < end) std::memmove(w + first + distance, w + first, (end - uint32_t(first)) * 4);
        for (int32_t i = first; i < first + distance; i++) w[i] = -1;
    }
    return false;
}

// Destination and source are both numbered as before the move. A destination inside the moved
// range changes nothing.
void move_range(Off table, int32_t destination, int32_t source, int32_t count) {
    int32_t b = destination, c = source, n = count;
    if (n <= 0 || c < 0 || b < 0 || (b >= c && b < c + n)) return;
    NodesPinned pinned;
    int32_t between = b < c ? c - b : b - (c + n);
    if (n > SHIFT_GIVE_UP || between > SHIFT_GIVE_UP) {
        // The rebuild reads the cells as they lie at this moment, so the block must already be in
        // its new order.
        resize(table, cell_count(R(table)->block));
        return;
    }
    int32_t lo = b < c ? b : c;
    int32_t hi = b < c ? c + n : b;
    // Where each position of [lo, hi) goes.
    auto moved = [&](int32_t p) {
        // Moving 2 cells from 4 to 1 sends 4, 5 to 1, 2 and 1..3 to 3..5. Moving 2 cells from 1 to
        // 5 sends 1, 2 to 3, 4 and 3, 4 to 1, 2.
        if (b < c) return p < c ? p + n : p - (c - b);
        return p < c + n ? p + (b - n - c) : p - n;
    };
    ensure_positions(table, uint32_t(hi));
    Record* r = R(table);
    int32_t* positions = words_of(r->positions);
    std::vector<bool> adjusted(word_count(r->chains), false);
    for (int32_t p = lo; p < hi; p++) {
        int32_t e = positions[p];
        if (e <= 0 || uint32_t(e) > r->slots || slot_state(flags_of(r), uint32_t(e - 1)) != S_LIVE) continue;
        int32_t& k = keys_of(r)[e - 1];
        if (k >= 0) {
            if (k == p) k = moved(p);
            continue;
        }
        uint32_t j = uint32_t(-k - 1);
        if (adjusted[j]) continue;
        adjusted[j] = true;
        Off chain = Off(words_of(r->chains)[j]);
        int32_t* w = words_of(chain);
        for (uint32_t i = 0, m = word_count(chain); i < m; i++)
            if (w[i] >= lo && w[i] < hi) w[i] = moved(w[i]);
    }
    // Every target lies inside the same range, so writing in place without a copy would overwrite
    // entries not yet moved.
    std::vector<int32_t> saved(positions + lo, positions + hi);
    for (int32_t p = lo; p < hi; p++) positions[moved(p)] = saved[size_t(p - lo)];
}

void resize(Off table, int32_t n) {
    NodesPinned pinned;
    // Remembered so that a nodes cycle during the rebuild leaves a stamp that looks old, and the
    // next lookup indexes again instead of relying on a mix of hashes.
    uint32_t cycles_at_start = collector::nodes_cycles;
    Size s = rebuilt_size(n);
    Off keys = new_keys(s.slots);
    R(table)->keys = keys;
    Off flags = new_flags(s.slots);
    Record* r = R(table);
    r->flags = flags;
    r->slots = s.slots;
    r->limit = s.limit;
    r->count = r->filled = 0;
    // Cleared so that put_position sets it again only if the block still holds a value hashed by
    // reference; 0 means the index does not go stale.
    r->stamp = 0;
    fill_all(r->positions, 0xFF);
    SeriesBuffer* cb = buffer_of(r->chains);
    cb->tail = cb->head;
    put_all(table, 0, 1);
    r = R(table);
    if (r->stamp) r->stamp = cycles_at_start + 1;
}

// The meaning of n depends on the kind: a number of values for a hash! table, a number of slots
// for the others.
void rebuild(Off table, int32_t n) {
    NodesPinned pinned;
    switch (R(table)->kind) {
        case KIND_HASH: resize(table, n); break;
        case KIND_NODES: case KIND_OWNERS: rebuild_entries(table, n); break;
        default: grow(table, n); break;
    }
}

void grow(Off table, int32_t asked) {
    NodesPinned pinned;
    Size s = grown_size(asked);
    Record* r = R(table);
    // If the live values would not stay under the new limit, the table is left as it was.
    if (r->count >= int32_t(s.limit)) return;
    // The live keys are gathered before the old series are replaced; they are positions or
    // offsets, which stay valid because the block itself is not touched.
    std::vector<int32_t> live;
    live.reserve(size_t(r->filled));
    for (uint32_t i = 0; i < r->slots; i++)
        if (slot_state(flags_of(r), i) == S_LIVE) live.push_back(keys_of(r)[i]);
    int32_t count = r->count;
    Off keys = new_keys(s.slots);
    R(table)->keys = keys;
    Off flags = new_flags(s.slots);
    r = R(table);
    r->flags = flags;
    r->slots = s.slots;
    r->limit = s.limit;
    r->count = r->filled = 0;
    bool entries = r->kind >= KIND_NODES;
    for (int32_t k : live) {
        r = R(table);
        // Node-keyed entries hash their key word, the other kinds the cell itself, matching the
        // lookups of each.
        uint32_t h = entries ? mix32(entry_at(r, k)->w1) : hash_at(r->block, k);
        place_new(table, h, k);
    }
    // A map! keeps counting its removed pairs as filled.
    R(table)->count = count;
}

// --- node-keyed tables ---------------------------------------------------------------------

void refresh_if_stale(Off table) {
    // Stamps are the cycle number plus one, which leaves 0 free for tables that need no refresh.
    // While the collector runs, the index is left alone.
    Record* r = R(table);
    if (r->stamp == 0 || r->stamp == collector::nodes_cycles + 1 || collector::running) return;
    if (r->kind == KIND_HASH)
        rebuild(table, cell_count(r->block));
    else if (r->kind >= KIND_NODES)
        reindex_entries(table);
}

// Answers the first value cell of the key's entry, adding the entry if needed. The pointer lasts
// only until the block grows or is rebuilt.
Cell* put_ptr(Off table, Off key) {
    NodesPinned pinned;
    refresh_if_stale(table);
    Record* r = R(table);
    // Done before the search, because a rebuild would make the slots it finds meaningless.
    if (r->filled >= int32_t(r->limit)) rebuild(table, int32_t(asked_growth(r)));
    int32_t deleted, empty;
    int32_t slot = find_entry_slot(table, key, &deleted, &empty);
    r = R(table);
    int32_t offset;
    if (slot >= 0) {
        offset = keys_of(r)[slot];
    } else if (deleted >= 0) {
        // A deleted slot still holds the offset of its old entry, so the cells are used again and
        // the block does not grow.
        offset = keys_of(r)[deleted];
        set_slot_state(flags_of(r), uint32_t(deleted), S_LIVE);
        r->count++;
    } else {
        if (empty < 0) fire(ErrorId::internal_not_done);  // the load limit keeps empty slots
        offset = int32_t(reserve_tail(r->block, r->positions));
        r = R(table);
        keys_of(r)[empty] = offset;
        set_slot_state(flags_of(r), uint32_t(empty), S_LIVE);
        r->count++;
        r->filled++;
    }
    Cell* e = entry_at(r, offset);
    // Runs for a key already present too, so putting it again resets its value cells to unset.
    for (uint32_t i = 0, n = cells_per_entry(r); i < n; i++) e[i].header = TYPE_UNSET;
    e->w1 = key;
    return e + 1;
}

Cell* get_ptr(Off table, Off key) {
    refresh_if_stale(table);
    int32_t slot = find_entry_slot(table, key, nullptr, nullptr);
    if (slot < 0) return nullptr;
    Record* r = R(table);
    return entry_at(r, keys_of(r)[slot]) + 1;
}

// Answers the value cells of the entry just removed, or null when the key is absent. They remain
// readable until the entry is reused or the block is rebuilt.
Cell* delete_ptr(Off table, Off key) {
    refresh_if_stale(table);
    int32_t slot = find_entry_slot(table, key, nullptr, nullptr);
    if (slot < 0) return nullptr;
    Record* r = R(table);
    Cell* e = entry_at(r, keys_of(r)[slot]);
    // Needed along with the slot's state, since re-indexing and marking look at the headers and
    // not at the flags.
    e->header = 0;
    set_slot_state(flags_of(r), uint32_t(slot), S_DELETED);
    r->count--;
    return e + 1;
}

// --- word tables and the symbol table --------------------------------------------------------

int32_t put_word(Off table, int32_t symbol, Off context, int32_t* result, bool case_insensitive) {
    // With a context of 0 this is a pure lookup. Otherwise a missing word is added, and -1 is
    // still answered, so that the caller can tell a new word from one found; its position comes
    // through result.
    NodesPinned pinned;
    Record* r = R(table);
    if (context && r->filled >= int32_t(r->limit)) grow(table, int32_t(asked_growth(r)));
    int32_t canonical = resolve(symbol);
    r = R(table);
    // Probing by the canonical symbol lets one walk serve both the exact and the case-insensitive
    // comparison.
    Probe pr(mix32(uint32_t(canonical)), r->slots);
    int32_t empty = -1;
    do {
        uint32_t st = slot_state(flags_of(r), pr.slot);
        if (st == S_EMPTY) {
            empty = int32_t(pr.slot);
            break;
        }
        if (st != S_LIVE) continue;
        int32_t pos = keys_of(r)[pr.slot];
        int32_t id = int32_t(cells_of(r->block)[pos].w2);
        if (case_insensitive ? resolve(id) == canonical : id == symbol) {
            if (context && result) *result = pos;
            return pos;
        }
    } while (pr.next());
    if (!context) return -1;
    if (empty < 0) fire(ErrorId::internal_not_done);  // the load limit keeps empty slots
    uint32_t pos = append_cell(r->block);
    r = R(table);
    // The word cell carries its context, its symbol as spelled, and its own position in the block.
    cells_of(r->block)[pos] = Cell{TYPE_WORD, context, uint32_t(symbol), pos};
    keys_of(r)[empty] = int32_t(pos);
    set_slot_state(flags_of(r), uint32_t(empty), S_LIVE);
    r->count++;
    r->filled++;
    if (result) *result = int32_t(pos);
    return -1;
}

// --- copying and clearing ------------------------------------------------------------------

Off copy(Off table, Off block) {
    NodesPinned pinned;
    // Copies the record bytes, so at first the new table names the old one's series; they are
    // replaced one by one. The block is supplied by the caller and is expected to hold the same
    // cells at the same positions.
    Off fresh = memory::copy_series(*at<Off>(table));
    hold(fresh);
    R(fresh)->block = block;
    Off flags = memory::copy_series(*at<Off>(R(table)->flags));
    R(fresh)->flags = flags;
    Off keys = memory::copy_series(*at<Off>(R(table)->keys));
    R(fresh)->keys = keys;
    if (R(table)->kind == KIND_HASH) {
        Off positions = memory::copy_series(*at<Off>(R(table)->positions));
        R(fresh)->positions = positions;
        Off chains = memory::copy_series(*at<Off>(R(table)->chains));
        R(fresh)->chains = chains;
        // The copied list still names the original chains. Without twins, a duplicate added to one
        // table would show up in the other.
        for (uint32_t i = 0; i < word_count(chains); i++) {
            Off chain = Off(words_of(chains)[i]);
            if (!chain) continue;
            Off twin = memory::copy_series(*at<Off>(chain));
            words_of(chains)[i] = int32_t(twin);
        }
    }
    release_hold();
    return fresh;
}

// Drops the index and the cells but keeps their capacity for reuse.
void clear(Off table) {
    reset_index(table);
    SeriesBuffer* b = buffer_of(R(table)->block);
    b->tail = b->head;
}

// --- collector entry points ----------------------------------------------------------------

void mark(Off* slot, const MarkOps& ops) {
    // Goes no deeper when mark_node answers false, and from there on marks the series through the
    // record's own fields.
    if (!*slot || !ops.mark_node(slot)) return;
    Record* r = R(*slot);
    if (r->kind == KIND_HASH) {
        if (r->positions) ops.mark_node(&r->positions);
        if (r->chains) {
            ops.mark_node(&r->chains);
            int32_t* w = words_of(r->chains);
            for (uint32_t i = 0, n = word_count(r->chains); i < n; i++)
                if (w[i]) ops.mark_node(reinterpret_cast<Off*>(&w[i]));
        }
    }
    if (r->flags) ops.mark_node(&r->flags);
    if (r->keys) ops.mark_node(&r->keys);
    if (!r->block) return;
    // In these kinds the block holds ordinary values, so it is marked together with its contents;
    // entry blocks are marked as bare nodes and their entries handled below.
    if (r->kind < KIND_NODES) {
        ops.mark_series(&r->block);
        return;
    }
    ops.mark_node(&r->block);
    if (r->kind == KIND_OWNERS) return;  // held weakly: sweep_dead_keys drops what died
    // Only entries in use are marked: a deleted entry's cells may name dead nodes.
    SeriesBuffer* b = buffer_of(r->block);
    uint32_t bytes = r->positions;
    for (uint32_t o = 0; o + bytes <= b->tail - b->head; o += bytes) {
        Cell* e = at<Cell>(b->head + o);
        if (e->header != ENTRY_IN_USE || !e->w1) continue;
        // A unit as large as a cell means that the key is a series of values, whose contents have
        // to be marked too.
        if (unit_of(buffer_of(e->w1)) == sizeof(Cell))
            ops.mark_series(&e->w1);
        else
            ops.mark_node(&e->w1);
        ops.mark_values(e + 1, e + bytes / sizeof(Cell));
    }
}

// Reads the mark bits, so it must run after marking and before they are cleared. It drops the
// entries whose key was not marked.
void sweep_dead_keys(Off* slot) {
    if (!*slot) return;
    Off table = *slot;
    Record* r = R(table);
    if (r->kind < KIND_NODES) return;
    bool owners = r->kind == KIND_OWNERS;
    uint32_t bytes = r->positions;
    for (uint32_t o = 0;; o += bytes) {
        r = R(table);
        SeriesBuffer* b = buffer_of(r->block);
        if (o + bytes > b->tail - b->head) break;
        Cell* e = at<Cell>(b->head + o);
        if (e->header != ENTRY_IN_USE) continue;
        bool dead = !(buffer_of(e->w1)->flags & SERIES_MARK);
        // An owners entry also dies with the node named in its second value cell, when there is
        // one.
        if (owners && !dead && e[2].w1) dead = !(buffer_of(e[2].w1)->flags & SERIES_MARK);
        if (!dead) continue;
        delete_ptr(table, e->w1);
        // Repeated here because delete_ptr leaves the entry as it is when its lookup finds no
        // slot; the key is cleared last since that lookup needs it.
        e->header = 0;
        e->w1 = 0;
    }
}

}  // namespace hashtable

// --- interning -----------------------------------------------------------------------------

namespace symbol {

using namespace hashtable;

namespace {
// Must fold exactly as hash_folded_name does. The caller has already checked that both names have
// n bytes.
bool same_folded(const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        uint8_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x |= 0x20;
        if (y >= 'A' && y <= 'Z') y |= 0x20;
        if (x != y) return false;
    }
    return true;
}

struct Pass {
    int32_t position;  // of the entry met, -1 when none
    int32_t empty;     // the empty slot where the pass stopped, -1 when it came back home
};

// Both sorts of pass start from the folded hash, so an exact and a folding search walk the same
// slots and differ only in what they accept.
Pass run_pass(Off table, const std::string& name, uint32_t hash, bool folding) {
    Record* r = record_of(table);
    const uint32_t* f = at<uint32_t>(buffer_of(r->flags)->head);
    const int32_t* keys = at<int32_t>(buffer_of(r->keys)->head);
    const Cell* entries = at<Cell>(buffer_of(r->block)->head);
    Probe pr(hash, r->slots);
    do {
        uint32_t st = (f[pr.slot >> 4] >> ((pr.slot & 15) * 2)) & 3;
        if (st == S_EMPTY) return {-1, int32_t(pr.slot)};
        if (st != S_LIVE) continue;
        int32_t pos = keys[pr.slot];
        const SeriesBuffer* nb = buffer_of(entries[pos].w3);
        if (nb->tail - nb->head != name.size()) continue;
        const uint8_t* bytes = at(nb->head);
        const uint8_t* asked = reinterpret_cast<const uint8_t*>(name.data());
        if (folding ? same_folded(bytes, asked, uint32_t(name.size()))
                    : std::memcmp(bytes, asked, name.size()) == 0)
            return {pos, -1};
    } while (pr.next());
    return {-1, -1};
}

// Ids are positions plus one. The alias word holds the canonical id, or -1 for a symbol that is
// itself canonical.
int32_t canonical_id(Off table, int32_t position) {
    const Cell& c = at<Cell>(buffer_of(record_of(table)->block)->head)[position];
    int32_t alias = int32_t(c.w1);
    return alias > 0 ? alias : position + 1;
}
}  // namespace

// Answers the id of a name, adding it when missing. Starting empty, Foo gets id 1 and foo then
// gets id 2 with alias 1; asking for FOO with canonical_lookup answers 1 and adds nothing. If no
// family member exists, canonical_lookup adds the name too.
int32_t intern(Off table, const char* name, uint32_t length, bool canonical_lookup) {
    NodesPinned pinned;
    const std::string text(name, length);  // the name may lie in a buffer that allocation moves
    Record* r = record_of(table);
    // Growing comes before the passes, because the free slot they find is used much further down
    // and must still be right.
    if (r->filled >= int32_t(r->limit)) grow(table, int32_t(asked_growth(r)));
    uint32_t hash = hash_folded_name(reinterpret_cast<const uint8_t*>(text.data()), length);

    int32_t alias = -1;
    int32_t slot = -1;
    if (!canonical_lookup) {
        Pass exact = run_pass(table, text, hash, false);
        if (exact.position >= 0) return exact.position + 1;
        // Kept for the case where the folding pass stops at a relative and so reports no empty
        // slot of its own.
        slot = exact.empty;
    }
    Pass family = run_pass(table, text, hash, true);
    if (family.position >= 0) {
        // A family member met first need not be the first interned once the index has grown:
        // its own alias names the canonical symbol.
        int32_t canonical = canonical_id(table, family.position);
        if (canonical_lookup) return canonical;
        alias = canonical;
    } else {
        slot = family.empty;
    }
    if (slot < 0) fire(ErrorId::internal_not_done);  // the load limit keeps empty slots

    Off symbols = record_of(table)->block;
    uint32_t pos = append_cell(symbols);
    Off bytes = memory::alloc_bytes(int64_t(length) + 1);
    SeriesBuffer* nb = buffer_of(bytes);
    std::memcpy(at(nb->head), text.data(), length);
    *at(nb->head + length) = 0;
    // The closing zero byte stays outside the tail, so it takes no part in lengths, comparisons or
    // hashes.
    nb->tail = nb->head + length;
    cells_of(symbols)[pos] = Cell{TYPE_SYMBOL, uint32_t(alias), 0, bytes};
    r = record_of(table);
    keys_of(r)[slot] = int32_t(pos);
    set_slot_state(flags_of(r), uint32_t(slot), S_LIVE);
    r->count++;
    r->filled++;
    return int32_t(pos) + 1;
}

}  // namespace symbol

// --- the pointer table of the tracked heap ------------------------------------------------------

namespace ptrtable {

namespace {
// Uses the same two-bit layout as the heap-based tables, but over memory taken from
// runtime::alloc, so that pointers here do not move with the collector.
uint32_t state_of(const Table* t, uint32_t i) { return (t->flags[i >> 4] >> ((i & 15) * 2)) & 3; }
void set_state(Table* t, uint32_t i, uint32_t s) {
    uint32_t shift = (i & 15) * 2;
    t->flags[i >> 4] = (t->flags[i >> 4] & ~(3u << shift)) | (s << shift);
}

// Slots below 16 still need one whole word; otherwise the slot count is a multiple of 16.
uint32_t flag_words(uint32_t slots) { return slots < 16 ? 1 : slots / 16; }

// Overwrites the table's pointers without freeing them, so grow saves a copy of the old table
// first.
void allocate(Table* t, uint32_t slots, uint32_t limit) {
    t->flags = static_cast<uint32_t*>(runtime::alloc(flag_words(slots) * 4));
    std::memset(t->flags, 0xAA, flag_words(slots) * 4);
    t->entries = static_cast<Entry*>(runtime::alloc_zeroed(size_t(slots) * sizeof(Entry)));
    t->slots = slots;
    t->limit = limit;
    t->count = t->filled = 0;
}

// Reports the last deleted slot passed and the empty slot that ended the walk, so that put can
// choose where to insert without probing again.
int32_t find_slot(const Table* t, uint32_t key, int32_t* deleted, int32_t* empty) {
    *deleted = *empty = -1;
    hashtable::Probe pr(hashtable::mix32(key), t->slots);
    do {
        uint32_t st = state_of(t, pr.slot);
        if (st == hashtable::S_EMPTY) {
            *empty = int32_t(pr.slot);
            return -1;
        }
        if (st == hashtable::S_DELETED)
            *deleted = int32_t(pr.slot);
        else if (t->entries[pr.slot].key == key)
            return int32_t(pr.slot);
    } while (pr.next());
    return -1;
}

void grow(Table* t) {
    // Keeps the size when less than half the slots are live, which clears out deleted ones, and
    // doubles it otherwise.
    int64_t asked = int64_t(t->count) * 2 < int64_t(t->slots) ? int64_t(t->slots) - 1 : int64_t(t->slots) + 1;
    hashtable::Size s = hashtable::grown_size(asked);
    Table old = *t;
    allocate(t, s.slots, s.limit);
    // Putting cannot call grow again here, since the new limit is above the number of live
    // entries.
    for (uint32_t i = 0; i < old.slots; i++)
        if (state_of(&old, i) == hashtable::S_LIVE) put(t, old.entries[i].key, old.entries[i].value);
    runtime::free(old.flags);
    runtime::free(old.entries);
}
}  // namespace

// The table belongs to the caller until it is given to destroy.
Table* make(int32_t size) {
    if (size < 4) size = 4;
    hashtable::Size s = hashtable::initial_size(size);
    auto* t = static_cast<Table*>(runtime::alloc(sizeof(Table)));
    allocate(t, s.slots, s.limit);
    return t;
}

// Replaces the value of a key already present. The limit is tested first, so even such a put can
// grow the table and invalidate pointers obtained from get or next.
void put(Table* t, uint32_t key, uint32_t value) {
    if (t->filled >= int32_t(t->limit)) grow(t);
    int32_t deleted, empty;
    int32_t slot = find_slot(t, key, &deleted, &empty);
    if (slot < 0) {
        slot = deleted >= 0 ? deleted : empty;
        if (slot < 0) fire(ErrorId::internal_not_done);  // the load limit keeps empty slots
        if (state_of(t, uint32_t(slot)) == hashtable::S_EMPTY) t->filled++;
        set_state(t, uint32_t(slot), hashtable::S_LIVE);
        t->count++;
        t->entries[slot].key = key;
    }
    t->entries[slot].value = value;
}

// The pointer allows the value to be changed in place; it is null when the key is absent.
uint32_t* get(Table* t, uint32_t key) {
    int32_t deleted, empty;
    int32_t slot = find_slot(t, key, &deleted, &empty);
    return slot < 0 ? nullptr : &t->entries[slot].value;
}

void delete_(Table* t, uint32_t key) {
    int32_t deleted, empty;
    int32_t slot = find_slot(t, key, &deleted, &empty);
    if (slot < 0) return;
    // The entry's key and value are left in memory, so an Entry pointer being used with next still
    // works after its entry is deleted.
    set_state(t, uint32_t(slot), hashtable::S_DELETED);
    t->count--;
}

// Start with null and pass back the entry last answered; null marks the end. The order is that of
// the slots, and a put that grows the table ends the validity of the entry held.
Entry* next(Table* t, Entry* entry) {
    uint32_t i = entry ? uint32_t(entry - t->entries) + 1 : 0;
    for (; i < t->slots; i++)
        if (state_of(t, i) == hashtable::S_LIVE) return &t->entries[i];
    return nullptr;
}

int32_t count(const Table* t) { return t->count; }

// Old entries stay in memory but cannot be met, because probes and next look at the flags first.
void clear(Table* t) {
    std::memset(t->flags, 0xAA, flag_words(t->slots) * 4);
    t->count = t->filled = 0;
}

void destroy(Table* t) {
    if (!t) return;
    runtime::free(t->flags);
    runtime::free(t->entries);
    runtime::free(t);
}

}  // namespace ptrtable
}  // namespace zem
