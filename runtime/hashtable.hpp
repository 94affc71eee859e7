// The one open-addressing hash table behind every keyed lookup of the runtime: `hash!` and `map!`
// values, the symbol table, the word tables of contexts, and tables keyed by series nodes (the
// owner table among them). A table indexes cells that stay in an ordinary block; it never copies
// values. All of its storage is series, reached from a 44-byte record through nodes, so the
// collector moves and frees it like anything else.
//
// Slots are a power of two; each has a 2-bit state (empty, deleted, live). A probe starts at
// hash & mask and its step grows by one at each probe. A table grows (or rebuilds at the same
// size when most filled slots are deleted ones) once `filled` reaches `limit` (77 % of the slots).
//
// Hashes are exact while `equal?` is tolerant: 1 and 1.0, 0.0 and -0.0, or two floats that are
// `equal?` without being bit-identical hash differently, so `hash!` and `map!` lookups tell them
// apart.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/memory.hpp"

namespace zem {

namespace hashtable {

enum Kind : uint32_t {
    KIND_HASH = 0,     // hash!: every cell of the block; equal values share a duplicate chain
    KIND_MAP = 1,      // map!: the keys at even positions; a removed pair keeps its key live
    KIND_SYMBOLS = 2,  // the symbol table and the word tables of contexts
    KIND_NODES = 3,    // entries keyed by a series node
    KIND_OWNERS = 4,   // the owner table: node-keyed, four cells an entry, held weakly
};

// The table record, eleven 32-bit words at the head of a byte series.
struct Record {
    int32_t count;       // live keys
    uint32_t positions;  // hash!: node of the position array; kinds 3-4: entry size in bytes
    Off chains;          // hash!: node of the list of duplicate-chain nodes (0 = cleared entry)
    Off flags;           // node of the 2-bit slot states, 16 slots a word
    Off keys;            // node of one word per slot: a block position, -n for chain n, or an entry offset
    Off block;           // node of the indexed block (kinds 0-2) or of the entries block (kinds 3-4)
    int32_t filled;      // live or deleted slots
    uint32_t slots;      // a power of two, at least 4
    uint32_t limit;      // the filled count at which the next insertion grows or rebuilds
    uint32_t kind;
    uint32_t stamp;      // 0, or nodes_cycles + 1 when the index was last built over node offsets
};
static_assert(sizeof(Record) == 44);

inline Record* record_of(Off table) { return at<Record>(buffer_of(table)->head); }

// Operators handed to the compare service.
enum CompareOp : int32_t { OP_EQUAL = 0, OP_STRICT_EQUAL = 2 };

// Services of modules built after this one; each such module installs its own at start-up.
// Reaching one that is not installed raises internal not-done.
extern bool (*actions_compare)(const Cell* value1, const Cell* value2, int32_t op);
extern int32_t (*symbol_resolve)(int32_t id);
// Prepares the map key at `position` of `block` (just indexed) for storage.
extern void (*map_normalize_key)(Off block, uint32_t position);

// The runtime's hash seed: fixed for the run, set once before any table is made.
extern uint32_t seed;

uint32_t murmur3(const void* data, size_t length);
uint32_t mix32(uint32_t x);
uint32_t hash_string(const Cell* value, bool case_sensitive);
uint32_t hash_value(const Cell* value, bool case_sensitive);

// A new table. `block` (or null) is the value whose buffer gets indexed; kind 2 with extra 2 copies
// the word table of the given context cell instead. Kinds 3-4 have entries of (extra + 1) cells.
Off init(int32_t size, const Cell* block, uint32_t kind, int32_t extra);

// Indexes a cell of the backing block. `status` gets 2 when a hash! table was rebuilt from its
// whole block instead (the cell is then indexed), else 0. Answers the cell, wherever it lies now.
Cell* put_key(Off table, Cell* cell, int32_t* status);
Cell* put(Off table, Cell* cell);
void put_all(Off table, int32_t first, int32_t step);

// The matching key cell of the block, or null.
Cell* find(Off table, const Cell* value, int32_t start, int32_t skip, int32_t op, bool last, bool reverse);
// The next key cell along the probe sequence that has the value's type and equals it; the three
// integers (slot -1 to start) carry the walk from one call to the next.
Cell* find_next(Off table, const Cell* value, int32_t& slot, int32_t& start_slot, int32_t& step);

// Removes a key cell of the block from the index (hash!, map!).
void delete_(Off table, Cell* key);
// hash!: drops the index of positions [first, first + count) before the block loses them.
void remove_range(Off table, int32_t first, int32_t count);
// hash!: renumbers the index after `distance` cells were inserted (> 0) or removed (< 0) just
// before position `first`; `count` positions from `first` move. Answers true when it gave up
// (too many positions) and the caller must rebuild.
bool shift_positions(Off table, int32_t distance, int32_t first, int32_t count, bool structural);
// hash!: keeps the index in step when `count` cells at `source` move in front of the cell at
// `destination` (old numbering).
void move_range(Off table, int32_t destination, int32_t source, int32_t count);
// hash!: rebuilds the index for n values from the block.
void resize(Off table, int32_t n);
// Rebuilds with node compaction held off: hash! tables for n values, node-keyed ones for n slots.
void rebuild(Off table, int32_t n);
// Grows the slots in place (map!, symbol and word tables).
void grow(Off table, int32_t slots);

// Node-keyed tables: the entry's first value cell (every cell of the entry typed unset!).
Cell* put_ptr(Off table, Off key);
Cell* get_ptr(Off table, Off key);
// Deletes the entry and answers its first value cell, or null when absent.
Cell* delete_ptr(Off table, Off key);
// Re-indexes a table whose node offsets were changed by node compaction.
void refresh_if_stale(Off table);

// Word tables. Lookup (context 0): the word's position or -1. Add: appends a word! bound to
// `context` when absent (answers -1), else answers the position; `result` gets the position.
int32_t put_word(Off table, int32_t symbol, Off context, int32_t* result, bool case_insensitive);

// A copy indexing `block`; the two tables share no series.
Off copy(Off table, Off block);
// Empties the index and the backing block.
void clear(Off table);

// What the collector lends the table for marking.
struct MarkOps {
    bool (*mark_node)(Off* slot);    // marks the buffer of a node; true when newly marked
    void (*mark_series)(Off* slot);  // the same, then the buffer's cells as values
    void (*mark_values)(Cell* first, Cell* end);
};
// Marks everything the table in `slot` holds. The owner table is held weakly: its keys and
// entries are not marked, sweep_dead_keys drops the ones that died.
void mark(Off* slot, const MarkOps& ops);
// After marking: deletes the node-keyed entries whose key (or, in the owner table, owner) died.
void sweep_dead_keys(Off* slot);

}  // namespace hashtable

namespace symbol {
// Index side of interning: the symbol id (1-based position in the symbols block) of the name,
// adding it when absent. A new name of an existing case family (ASCII letters folded) becomes a
// symbol of its own aliased to the family's canonical symbol; with `canonical_lookup` only a
// family is looked for and the canonical id answered.
int32_t intern(Off table, const char* name, uint32_t length, bool canonical_lookup);
}  // namespace symbol

// A pointer table outside the collected heap, keyed by 32-bit words (node offsets); the collector
// keeps old node -> new node in one while it compacts node frames.
namespace ptrtable {
struct Entry {
    uint32_t key;
    uint32_t value;
};
struct Table {
    int32_t count;
    uint32_t* flags;
    Entry* entries;
    int32_t filled;
    uint32_t slots;
    uint32_t limit;
};
Table* make(int32_t size);
void put(Table* t, uint32_t key, uint32_t value);
uint32_t* get(Table* t, uint32_t key);  // the value word, or null
void delete_(Table* t, uint32_t key);
Entry* next(Table* t, Entry* entry);  // the live entry after `entry` (null: the first), or null
int32_t count(const Table* t);
void clear(Table* t);
void destroy(Table* t);
}  // namespace ptrtable

}  // namespace zem
