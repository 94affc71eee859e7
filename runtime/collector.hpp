// The garbage collector: a precise mark-and-compact collector over the arena.
//
// One collection marks every buffer reachable from the roots (root block, symbol table, data
// stack, call frames, global context, interpreter and scanner state, value slots, the C++ locals
// registered through runtime/rooted.hpp, then the marker callbacks), sweeps the external
// resources and the owner table, slides the live buffers of each series frame together (into the
// previous frame's tail when that has room), frees big frames and nodes of dead buffers, and
// returns empty frames. Before marking it may empty sparsely used node frames into others; every
// node slot that marking passes is then rewritten to the node's new place.
//
// Marking works off an explicit work stack: deep data never deepens the C stack.
//
// Pace: besides `recycle`, a collection runs when an allocation finds no frame with room (and
// before a big buffer) once the bytes allocated since the last collection reach what survived it
// (at least PACE_MINIMUM). Until then a new frame is taken instead, so building a large live heap
// marks it a bounded number of times over, not once per new frame.
//
// Stress modes, read from the environment at start-up: ZEM_GC_STRESS=N collects at every N-th
// series allocation while collection is on; ZEM_GC_EVACUATE=1 moves every live buffer at each
// collection; ZEM_GC_NODES=1 switches node compaction on and relocates every node at each
// collection; ZEM_GC_QUARANTINE=N keeps what a collection vacates out of reuse and unreadable
// through the next N collections (runtime/memory.hpp). Vacated memory is filled with 0xDB (and
// poisoned in the sanitizer build).
//
// The sanitizer build is the debug build, and there every collection evacuates and the quarantine
// holds 8 collections unless the environment says otherwise (ZEM_GC_EVACUATE=0,
// ZEM_GC_QUARANTINE=0): a pointer kept across a collection then faults at its first use, whatever
// the mode. runtime/rooted.hpp says why this was chosen.
#pragma once
#include <cstdint>

#include "runtime/cell.hpp"
#include "runtime/platform/vmem.hpp"

namespace zem::collector {

// Collections run only while true: off through start-up, switched on by the entry.
extern bool active;
// True while a collection is in progress.
extern bool running;
// Node compaction runs only while true; code that keeps node offsets in C++ locals across an
// allocation switches it off meanwhile (saved and restored). Off unless ZEM_GC_NODES=1.
extern bool node_compaction;
// Node offsets held in C++ locals across an allocation would go stale under node compaction: code
// that keeps them holds compaction off meanwhile (restored on unwinding too).
struct NodesPinned {
    bool was = node_compaction;
    NodesPinned() { node_compaction = false; }
    ~NodesPinned() { node_compaction = was; }
    NodesPinned(const NodesPinned&) = delete;
    NodesPinned& operator=(const NodesPinned&) = delete;
};
// Collection suspended for a scope (restored on unwinding too).
struct CollectionOff {
    bool was = active;
    CollectionOff() { active = false; }
    ~CollectionOff() { active = was; }
    CollectionOff(const CollectionOff&) = delete;
    CollectionOff& operator=(const CollectionOff&) = delete;
};
// Completed collections and collections that compacted node frames.
extern uint32_t cycles;
extern uint32_t nodes_cycles;
// Series buffers taken since start-up; the stress mode collects at every N-th.
extern uint64_t allocations;

struct Stress {
    uint32_t every;       // collect at every N-th allocation; 0: off
    bool evacuate;        // move every live buffer at each collection
    bool nodes;           // relocate every node at each collection (while node_compaction is on)
    uint32_t quarantine = 0;  // collections that vacated memory stays out of reuse; 0: none
};
extern Stress stress;

// Roots kept by modules built on top of the collector, marked at their place in the order. Each
// module sets its own at start-up; a null entry is skipped.
struct Roots {
    Off* symbol_table;       // hash table, marked in full
    Off* owner_table;        // hash table held weakly: an entry dies with its series or its owner
    Off* global_context;     // context node
    Off* take_scratch;       // node of the one-cell scratch series of `take` (its buffer only)
    Off* interpreter_block;  // node of the block being evaluated
    void (*scanner)();       // marks the values of the active scanner states
    // After node compaction: rewrites the cycle stack's nodes (with relocate_pointers).
    void (*cycle_guard)();
    // Marks an image's platform record; called with the node of every image! that has one.
    void (*image_bitmap)(Off node);
    uint32_t self_symbol;  // words bound to `self` hold a context node marked as a series
};
extern Roots roots;

// Bytes of series buffers (size + 24 each) taken since the last collection, and in use in series
// and big frames right after it.
extern uint64_t allocated;
extern uint64_t survived;
constexpr uint64_t PACE_MINIMUM = 4u << 20;

// One full collection, whether collection is on or not (`recycle`).
void collect();
void collect_if_enabled();
// Called by the allocator before a big buffer and when no series frame has room: collects when
// collection is on and the pace calls for it. Answers whether it collected.
bool collect_if_due();
// Called by the allocator for every series buffer: counts it, checks it is allowed here, and
// collects when the stress mode asks for it.
void allocation_point();

// Marking, for marker callbacks and the modules that mark their own structures. A slot holds a
// node; during node compaction marking rewrites it to the node's new place.
bool mark_node(Off* slot);  // true when the buffer was not marked yet
void mark_series(Off* slot);  // and the buffer's cells, when it holds cells
void mark_block(Cell* value);  // a series cell's node
void mark_context(Off* slot);
void mark_values(Cell* first, Cell* end);
void unmark_node(Off node);
// During a collection that compacted node frames: every word of [first, end) that holds a moved
// node gets the node's new place.
void relocate_pointers(Off* first, Off* end);

// Marker callbacks: called in registration order at every collection, for values that modules
// keep in globals. They must not allocate series memory. More than MARKERS raise limit-hit.
constexpr int32_t MARKERS = 100;
using Marker = void (*)();
void register_marker(Marker fn);
void unregister_marker(Marker fn);

void reset_stats();

// Nodes whose buffers died in the current collection, returned to their frames in one pass.
void init_dead_node_list();
void queue_dead_node(Off node);
void free_dead_nodes();

}  // namespace zem::collector
