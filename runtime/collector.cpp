#include "runtime/collector.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "runtime/externals.hpp"
#include "runtime/fire.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/heap.hpp"
#include "runtime/memory.hpp"
#include "runtime/root.hpp"
#include "runtime/rooted.hpp"
#include "runtime/stack.hpp"
#include "runtime/value_slots.hpp"

namespace zem {

Rooted* Rooted::top = nullptr;
RootedRange* RootedRange::top = nullptr;

namespace collector {

namespace {

#ifdef ZEM_ASAN
constexpr bool DEBUG_BUILD = true;
#else
constexpr bool DEBUG_BUILD = false;
#endif

bool env_flag(const char* name, bool fallback) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    return *v && std::strcmp(v, "0") != 0;
}

uint32_t env_count(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    return *v && end && !*end && n <= 0xFFFFFFFFul ? uint32_t(n) : 0;
}

Stress stress_from_environment() {
    Stress s{};
    s.every = env_count("ZEM_GC_STRESS", 0);
    s.evacuate = env_flag("ZEM_GC_EVACUATE", DEBUG_BUILD);
    s.nodes = env_flag("ZEM_GC_NODES", false);
    s.quarantine = env_count("ZEM_GC_QUARANTINE", DEBUG_BUILD ? 8 : 0);
    return s;
}

}  // namespace

Stress stress = stress_from_environment();
bool active = false;
bool running = false;
bool node_compaction = stress.nodes;
uint32_t cycles = 0;
uint32_t nodes_cycles = 0;
uint64_t allocations = 0;
uint64_t allocated = 0;
uint64_t survived = 0;
int no_gc_depth = 0;
Roots roots = {};

namespace {

constexpr uint32_t DEAD_NODE_CAPACITY = 20000;
constexpr uint32_t HISTORY_MASK = (1u << (5 + 1)) - 1;  // history threshold 5: six stable passes
constexpr uint32_t SPARSE_FRAME_USED = 5000;            // a frame with fewer used nodes may be emptied
constexpr int64_t SPARE_NODES = 10000;                  // ... while more nodes than this are free
constexpr uint32_t CONTEXT_ON_STACK = 0x400000u;        // context! header: values on the data stack
constexpr uint32_t EVENT_HOLDS_SERIES = 0x1000u;        // event! header: word 2 is a series node
constexpr uint32_t OWNER_ENTRY_IN_USE = TYPE_UNSET;     // header of a live owner-table entry's first cell

// A growable array in tracked heap memory: the collector takes no series memory of its own.
template <class T>
struct Table {
    T* items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    void push(T v) {
        if (count == capacity) {
            uint32_t c = capacity ? capacity * 2 : 1000;
            items = static_cast<T*>(runtime::realloc(items, size_t(c) * sizeof(T)));
            capacity = c;
        }
        items[count++] = v;
    }
};

Off* dead_nodes = nullptr;
uint32_t dead_count = 0;

// Pending marking work: buffers marked whose contents are still to be marked.
enum WorkKind : uint32_t { WORK_SERIES, WORK_CONTEXT };
struct Work {
    Off node;
    WorkKind kind;
};
Table<Work> work;

Table<Off> node_table;   // node frames sorted by address
Table<Off> frame_list;   // scratch list of frames
Table<Off> fresh_frames;  // the frames an evacuation fills

ptrtable::Table* relocation = nullptr;  // old node -> new node while nodes move

Marker markers[MARKERS] = {};
int32_t marker_count = 0;

inline NodeFrame* NF(Off f) { return at<NodeFrame>(f); }
inline SeriesFrame* SF(Off f) { return at<SeriesFrame>(f); }
inline uint32_t extent(const SeriesBuffer* b) { return b->size + SERIES_OVERHEAD; }
inline uint32_t room(Off f) { return SF(f)->end - SF(f)->free; }

const hashtable::MarkOps ops = {mark_node, mark_series, mark_values};

void mark_external(uint32_t index) {
    if (int32_t(index) < externals::table.capacity && externals::table.records)
        externals::mark(int32_t(index), nullptr);
}

// The marking table: which payload words of a cell hold nodes, and how they are marked.
void mark_cell(Cell* c) {
    switch (type_of(*c)) {
        case TYPE_WORD: case TYPE_SET_WORD: case TYPE_LIT_WORD: case TYPE_GET_WORD:
        case TYPE_REFINEMENT: case TYPE_ISSUE:
            if (roots.self_symbol && c->w2 == roots.self_symbol)
                mark_series(&c->w1);
            else
                mark_context(&c->w1);
            break;
        case TYPE_BLOCK: case TYPE_PAREN: case TYPE_PATH: case TYPE_LIT_PATH: case TYPE_SET_PATH:
        case TYPE_GET_PATH:
            mark_series(&c->w2);
            break;
        case TYPE_SYMBOL:
            mark_node(&c->w3);
            mark_node(&c->w2);
            break;
        case TYPE_STRING: case TYPE_FILE: case TYPE_URL: case TYPE_TAG: case TYPE_EMAIL: case TYPE_REF:
            mark_node(&c->w2);
            mark_node(&c->w3);
            break;
        case TYPE_BITSET: case TYPE_VECTOR: case TYPE_BINARY:
            mark_node(&c->w2);
            break;
        case TYPE_OBJECT: case TYPE_ERROR: case TYPE_PORT:
            mark_context(&c->w1);
            mark_node(&c->w3);
            break;
        case TYPE_CONTEXT:
            hashtable::mark(&c->w1, ops);
            if (!(c->header & CONTEXT_ON_STACK)) mark_series(&c->w2);
            if (c->w3) mark_context(&c->w3);  // a context! value held by a callable: its node
            break;
        case TYPE_HASH: case TYPE_MAP:
            mark_series(&c->w2);
            hashtable::mark(&c->w3, ops);
            break;
        case TYPE_FUNCTION: case TYPE_ROUTINE:
            mark_context(&c->w1);
            mark_series(&c->w2);
            mark_series(&c->w3);
            break;
        case TYPE_NATIVE: case TYPE_ACTION: case TYPE_OP: {
            mark_series(&c->w2);
            mark_series(&c->w3);
            uint32_t wrapped = (c->header >> 16) & 0xFF;
            if (type_of(*c) == TYPE_OP && (wrapped == TYPE_FUNCTION || wrapped == TYPE_ROUTINE))
                mark_context(&c->w1);
            break;
        }
        case TYPE_IMAGE:
            if (c->w2) {
                mark_node(&c->w2);
                if (roots.image_bitmap) roots.image_bitmap(c->w2);
            }
            break;
        case TYPE_HANDLE:
            if (int32_t(c->w3) >= 0) mark_external(c->w3);
            break;
        case TYPE_EVENT:
            if (c->header & EVENT_HOLDS_SERIES) mark_series(&c->w2);
            break;
        default:
            break;
    }
}

void drain() {
    while (work.count) {
        Work w = work.items[--work.count];
        const SeriesBuffer* b = buffer_of(w.node);
        if (w.kind == WORK_SERIES) {
            mark_values(at<Cell>(b->head), at<Cell>(b->tail));
        } else if (b->size >= 2 * sizeof(Cell)) {
            // The context cell, then the owner value.
            Cell* c = at<Cell>(b->head);
            hashtable::mark(&c->w1, ops);
            if (!(c->header & CONTEXT_ON_STACK)) mark_series(&c->w2);
            mark_values(c + 1, c + 2);
        }
    }
}

void mark_roots() {
    if (type_of(root::block) == TYPE_BLOCK) mark_block(&root::block);
    if (roots.symbol_table) hashtable::mark(roots.symbol_table, ops);
    if (roots.owner_table) hashtable::mark(roots.owner_table, ops);  // its own series only
    if (stack::data_vector) mark_node(&stack::data_vector->w2);
    if (stack::frame_vector) mark_node(&stack::frame_vector->w2);
    if (stack::bottom) mark_values(stack::bottom, stack::top);
    if (stack::frames_bottom) stack::mark_frames(roots.self_symbol, mark_series, mark_context);
    // The error in flight keeps its arguments until the next one is raised.
    mark_values(runtime::raised.args, runtime::raised.args + 3);
    mark_values(&runtime::raised.where, &runtime::raised.where + 1);
    mark_values(&runtime::raised.stack, &runtime::raised.stack + 1);
    if (roots.global_context) mark_context(roots.global_context);
    if (roots.take_scratch) mark_node(roots.take_scratch);
    if (roots.interpreter_block) mark_series(roots.interpreter_block);
    if (roots.scanner) roots.scanner();
    if (value_slots::block.w2) mark_series(&value_slots::block.w2);
    for (Rooted* r = Rooted::top; r; r = r->below()) mark_values(r->get(), r->get() + 1);
    for (RootedRange* r = RootedRange::top; r; r = r->below()) mark_values(r->begin(), r->end());
    drain();
    for (int32_t i = 0; i < marker_count; i++) {
        markers[i]();
        drain();
    }
}

// The owner table is weak: an entry whose series or owner died goes, and the entries that stay
// get their nodes rewritten like every other marked slot.
void sweep_owner_table() {
    if (!roots.owner_table || !*roots.owner_table) return;
    hashtable::sweep_dead_keys(roots.owner_table);
    const hashtable::Record* r = hashtable::record_of(*roots.owner_table);
    const SeriesBuffer* b = buffer_of(r->block);
    uint32_t bytes = r->positions;
    for (Off e = b->head; e + bytes <= b->tail; e += bytes) {
        Cell* entry = at<Cell>(e);
        if (entry->header != OWNER_ENTRY_IN_USE) continue;
        mark_node(&entry->w1);
        mark_values(entry + 1, entry + bytes / sizeof(Cell));
    }
    drain();
}

// --- node compaction ---

void record_move(Off old_node, Off new_node, Off buffer) {
    *at<Off>(new_node) = buffer;
    at<SeriesBuffer>(buffer)->node = new_node;
    ptrtable::put(relocation, old_node, new_node);
}

Off take_free_node(Off frame) {
    NodeFrame* nf = NF(frame);
    Off node = nf->free_list;
    nf->free_list = *at<Off>(node);
    nf->used++;
    return node;
}

// Calls fn(node, buffer) for every live node of the frame: a free node holds 0 or a link inside
// its own frame's node area.
template <class F>
void for_each_live_node(Off frame, F&& fn) {
    Off first = frame + sizeof(NodeFrame);
    Off end = first + 4 * NF(frame)->node_count;
    for (Off n = first; n < end; n += 4) {
        Off v = *at<Off>(n);
        if (v && (v < first || v >= end)) fn(n, v);
    }
}

// The frame that takes the nodes of `emptied`: the current one while it has room, else the next
// in list order (from the head after the last) that has room, is not `emptied` and is kept.
Off next_target(Off& current, Off emptied) {
    auto usable = [&](Off f) { return f != emptied && !NF(f)->release && NF(f)->free_list; };
    if (current && usable(current)) return current;
    Off f = current;
    for (Off g = memory::record.node_frames; g; g = NF(g)->next) {
        f = f && NF(f)->next ? NF(f)->next : memory::record.node_frames;
        if (usable(f)) return current = f;
    }
    return 0;
}

void compact_node_frames() {
    Off current = 0;
    for (Off f = memory::record.node_frames; f && !current; f = NF(f)->next)
        if (NF(f)->free_list) current = f;
    if (!current) return;
    int64_t free_nodes = 0;
    for (Off f = memory::record.node_frames; f; f = NF(f)->next)
        if (!NF(f)->release) free_nodes += NF(f)->node_count - NF(f)->used;
    bool emptied = false;
    // A frame that takes nodes becomes current and stays so until it is full, so no node moves
    // twice in one collection.
    for (Off e = memory::record.node_frames_tail; e; e = NF(e)->previous) {
        NodeFrame* ef = NF(e);
        if ((ef->history & HISTORY_MASK) != HISTORY_MASK || ef->used >= SPARSE_FRAME_USED ||
            free_nodes <= SPARE_NODES || e == current)
            continue;
        if (!relocation) relocation = ptrtable::make(20000);
        for_each_live_node(e, [&](Off node, Off buffer) {
            // The spare-node rule leaves room for every node of the frame in the others.
            Off target = next_target(current, e);
            assert(target);
            record_move(node, take_free_node(target), buffer);
            NF(e)->used--;
        });
        ef->release = 1;
        free_nodes -= SPARE_NODES;
        emptied = true;
    }
    if (emptied) {
        memory::record.current_node_frame = current;
        nodes_cycles++;
    }
}

// Stress mode: every node moves to a fresh frame. The fresh frames are all taken first: when the
// arena cannot give them, no node moves in this collection.
void relocate_every_node() {
    Off last_old = memory::record.node_frames_tail;
    if (!last_old) return;
    uint64_t live = 0;
    for (Off e = memory::record.node_frames; e; e = NF(e)->next) live += NF(e)->used;
    fresh_frames.count = 0;
    while (uint64_t(fresh_frames.count) * NODE_FRAME_NODES < live) {
        Off f = memory::try_alloc_node_frame(NODE_FRAME_NODES);
        if (!f) {
            // Unused frames: the housekeeping at the end of the collection returns them.
            return;
        }
        fresh_frames.push(f);
    }
    relocation = ptrtable::make(20000);
    uint32_t t = 0;
    for (Off e = memory::record.node_frames;; e = NF(e)->next) {
        for_each_live_node(e, [&](Off node, Off buffer) {
            if (!NF(fresh_frames.items[t])->free_list) t++;
            assert(t < fresh_frames.count && "more live nodes than the frames' use counts say");
            record_move(node, take_free_node(fresh_frames.items[t]), buffer);
            NF(e)->used--;
        });
        NF(e)->release = 1;
        if (e == last_old) break;
    }
    if (fresh_frames.count) memory::record.current_node_frame = fresh_frames.items[t];
    nodes_cycles++;
}

// --- series compaction ---

// Points the node of the buffer now at `to` there and moves head and tail with it.
void relink(Off to, int64_t distance) {
    SeriesBuffer* h = at<SeriesBuffer>(to);
    if (h->node) *at<Off>(h->node) = to;
    h->head = Off(int64_t(h->head) + distance);
    h->tail = Off(int64_t(h->tail) + distance);
}

void move_run(Off from, Off to, uint32_t length) {
    if (from == to) return;
    std::memmove(at(to), at(from), length);
    int64_t distance = int64_t(to) - int64_t(from);
    for (Off b = to; b < to + length; b += extent(at<SeriesBuffer>(b))) relink(b, distance);
}

void compact_frame(Off f) {
    SeriesFrame* frame = SF(f);
    const Off previous = frame->previous;
    bool use_previous = previous && room(previous) > FRAME_ROOM_RULE;
    const Off old_free = frame->free;
    Off write = 0;
    Off p = f + sizeof(SeriesFrame);
    while (p < old_free) {
        SeriesBuffer* h = at<SeriesBuffer>(p);
        if (!(h->flags & SERIES_MARK)) {
            queue_dead_node(h->node);
            if (!write) write = p;
            p += extent(h);
            continue;
        }
        // A run of live buffers; while the previous frame takes buffers, it grows only until it
        // fills the room left there.
        const Off start = p;
        uint32_t length = 0, last = 0;
        uint32_t limit = use_previous ? room(previous) : UINT32_MAX;
        while (p < old_free && (at<SeriesBuffer>(p)->flags & SERIES_MARK) && length < limit) {
            last = extent(at<SeriesBuffer>(p));
            length += last;
            p += last;
        }
        if (use_previous && length > limit && length > last) {
            length -= last;  // the last buffer starts the next run
            p -= last;
        }
        for (Off b = start; b < start + length; b += extent(at<SeriesBuffer>(b)))
            at<SeriesBuffer>(b)->flags &= ~SERIES_MARK;
        if (use_previous && length <= limit) {
            if (!write) write = start;
            Off to = SF(previous)->free;
            memory::unpoison(at(to), at(to + length));
            move_run(start, to, length);
            SF(previous)->free += length;
            if (room(previous) <= FRAME_ROOM_RULE) use_previous = false;
        } else if (write) {
            memory::unpoison(at(write), at(write + length));  // an expansion's leftover may lie there
            move_run(start, write, length);
            write += length;
        } else {
            use_previous = false;
        }
    }
    if (write) {
        frame->free = write;
        memory::poison(at(write), at(old_free));
    }
    if (previous && frame->free == f + sizeof(SeriesFrame) && frame->next) memory::unlink_series_frame(f);
}

void compact_series_frames() {
    for (Off f = memory::record.series_frames; f;) {
        Off next = SF(f)->next;
        compact_frame(f);
        f = next;
    }
}

// Calls fn(buffer) for every marked buffer of the series frames in frame_list, in order.
template <class F>
void for_each_marked_buffer(F&& fn) {
    for (uint32_t i = 0; i < frame_list.count; i++) {
        Off f = frame_list.items[i];
        for (Off p = f + sizeof(SeriesFrame); p < SF(f)->free; p += extent(at<SeriesBuffer>(p)))
            if (at<SeriesBuffer>(p)->flags & SERIES_MARK) fn(p);
    }
}

// Evacuation: every live buffer moves to a fresh frame and every old frame is returned. The
// fresh frames are all taken before anything moves, so that when the arena cannot give them the
// collection compacts in place instead of raising. Answers whether it evacuated.
bool evacuate_series_frames() {
    const uint32_t payload = memory::record.max_frame_size;  // a series frame's buffer fits any
    frame_list.count = 0;
    for (Off f = memory::record.series_frames; f; f = SF(f)->next) frame_list.push(f);
    uint32_t needed = 0;
    uint64_t filled = payload;
    for_each_marked_buffer([&](Off p) {
        uint32_t need = extent(at<SeriesBuffer>(p));
        if (filled + need >= payload) {
            needed++;
            filled = 0;
        }
        filled += need;
    });
    fresh_frames.count = 0;
    while (fresh_frames.count < needed) {
        Off f = memory::try_alloc_series_frame(payload);
        if (!f) {
            for (uint32_t i = 0; i < fresh_frames.count; i++) memory::unlink_series_frame(fresh_frames.items[i]);
            return false;
        }
        fresh_frames.push(f);
    }
    uint32_t t = 0;
    for (uint32_t i = 0; i < frame_list.count; i++) {
        Off f = frame_list.items[i];
        for (Off p = f + sizeof(SeriesFrame); p < SF(f)->free;) {
            SeriesBuffer* h = at<SeriesBuffer>(p);
            uint32_t need = extent(h);
            if (!(h->flags & SERIES_MARK)) {
                queue_dead_node(h->node);
            } else {
                h->flags &= ~SERIES_MARK;
                Off target = fresh_frames.items[t];
                if (uint64_t(SF(target)->free) + need >= SF(target)->end) target = fresh_frames.items[++t];
                Off to = SF(target)->free;
                SF(target)->free += need;
                std::memcpy(at(to), at(p), need);
                relink(to, int64_t(to) - int64_t(p));
            }
            p += need;
        }
    }
    for (uint32_t i = 0; i < frame_list.count; i++) memory::unlink_series_frame(frame_list.items[i]);
    if (needed) memory::record.current_series_frame = fresh_frames.items[needed - 1];
    return true;
}

// Evacuation: every live big buffer moves to a frame of its own made now (or stays when the
// arena has no room for the copy); the sweep that follows returns the old frames, whose buffers
// are left unmarked and without node.
void evacuate_big_frames() {
    Off last_old = 0;
    for (Off f = memory::record.big_frames; f; f = at<BigFrame>(f)->next) last_old = f;
    if (!last_old) return;
    for (Off f = memory::record.big_frames;; f = at<BigFrame>(f)->next) {
        SeriesBuffer* h = at<SeriesBuffer>(f + sizeof(BigFrame));
        if (h->flags & SERIES_MARK) {
            uint32_t need = at<BigFrame>(f)->size;
            Off to = memory::try_alloc_big(need);
            if (!to) {
                if (f == last_old) break;
                continue;
            }
            h = at<SeriesBuffer>(f + sizeof(BigFrame));
            std::memcpy(at(to), h, need);
            relink(to, int64_t(to) - int64_t(f + sizeof(BigFrame)));
            h->flags &= ~SERIES_MARK;
            h->node = 0;
        }
        if (f == last_old) break;
    }
}

void build_node_table() {
    node_table.count = 0;
    for (Off f = memory::record.node_frames; f; f = NF(f)->next) node_table.push(f);
    std::sort(node_table.items, node_table.items + node_table.count);
}

// Leaves the collector's state sane when a collection is cut short by an error.
struct RunningGuard {
    NoGcScope no_gc;
    RunningGuard() { running = true; }
    ~RunningGuard() {
        if (relocation) ptrtable::destroy(relocation);
        relocation = nullptr;
        work.count = 0;
        running = false;
    }
};

}  // namespace

// --- marking ---

bool mark_node(Off* slot) {
    Off node = *slot;
    if (!node) return false;
    if (relocation) {
        if (const uint32_t* moved = ptrtable::get(relocation, node)) *slot = node = *moved;
    }
    Off buffer = *at<Off>(node);
    if (!buffer) return false;
    SeriesBuffer* h = at<SeriesBuffer>(buffer);
    if (h->flags & SERIES_MARK) return false;
    h->flags |= SERIES_MARK;
    return true;
}

void mark_series(Off* slot) {
    if (!mark_node(slot)) return;
    const SeriesBuffer* b = buffer_of(*slot);
    if (unit_of(b) == sizeof(Cell) && b->tail > b->head) work.push(Work{*slot, WORK_SERIES});
}

void mark_block(Cell* value) { mark_series(&value->w2); }

void mark_context(Off* slot) {
    if (mark_node(slot)) work.push(Work{*slot, WORK_CONTEXT});
}

void mark_values(Cell* first, Cell* end) {
    for (Cell* c = first; c < end; ++c) mark_cell(c);
}

void unmark_node(Off node) { buffer_of(node)->flags &= ~SERIES_MARK; }

void relocate_pointers(Off* first, Off* end) {
    if (!relocation) return;
    for (Off* p = first; p < end; ++p)
        if (const uint32_t* moved = ptrtable::get(relocation, *p)) *p = *moved;
}

// --- a collection ---

void collect() {
    if (running) return;
    RunningGuard guard;
    if (node_compaction) {
        if (stress.nodes)
            relocate_every_node();
        else
            compact_node_frames();
    }
    mark_roots();
    sweep_owner_table();
    if (relocation && roots.cycle_guard) roots.cycle_guard();
    externals::sweep();
    if (stress.evacuate && evacuate_series_frames())
        evacuate_big_frames();
    else
        compact_series_frames();
    memory::sweep_big_frames();
    free_dead_nodes();
    memory::release_node_frames();
    for (Off b : memory::fixed_buffers()) at<SeriesBuffer>(b)->flags &= ~SERIES_MARK;
    cycles++;
    uint64_t in_use = 0;
    for (Off f = memory::record.series_frames; f; f = SF(f)->next) in_use += SF(f)->free - (f + sizeof(SeriesFrame));
    for (Off f = memory::record.big_frames; f; f = at<BigFrame>(f)->next) in_use += at<BigFrame>(f)->size;
    survived = in_use;
    allocated = 0;
    memory::age_quarantine();
}

void collect_if_enabled() {
    if (active && !running) collect();
}

bool collect_if_due() {
    if (!active || running || allocated < std::max(PACE_MINIMUM, survived)) return false;
    collect();
    return true;
}

void allocation_point() {
    assert(no_gc_depth == 0 && "series allocation inside a NoGcScope");
    allocations++;
    if (stress.every && active && !running && allocations % stress.every == 0) collect();
}

// --- marker callbacks ---

void register_marker(Marker fn) {
    if (marker_count >= MARKERS) fire(ErrorId::internal_limit_hit);
    markers[marker_count++] = fn;
}

void unregister_marker(Marker fn) {
    assert(!running);
    for (int32_t i = 0; i < marker_count; i++) {
        if (markers[i] != fn) continue;
        // The others keep their order, and the slot is free again.
        std::copy(markers + i + 1, markers + marker_count, markers + i);
        markers[--marker_count] = nullptr;
        return;
    }
}

// --- counters and dead nodes ---

void reset_stats() {
    cycles = 0;
    nodes_cycles = 0;
}

void init_dead_node_list() {
    if (!dead_nodes) dead_nodes = static_cast<Off*>(runtime::alloc(DEAD_NODE_CAPACITY * sizeof(Off)));
    dead_count = 0;
}

void queue_dead_node(Off node) {
    if (!node) return;
    if (dead_count == DEAD_NODE_CAPACITY) free_dead_nodes();
    dead_nodes[dead_count++] = node;
}

// In address order, walked together with the address-sorted node frames.
void free_dead_nodes() {
    if (!dead_count) return;
    std::sort(dead_nodes, dead_nodes + dead_count);
    build_node_table();
    uint32_t fi = 0;
    for (uint32_t i = 0; i < dead_count; i++) {
        Off node = dead_nodes[i];
        while (fi < node_table.count &&
               node >= node_table.items[fi] + sizeof(NodeFrame) + 4 * NF(node_table.items[fi])->node_count)
            fi++;
        if (fi == node_table.count) break;
        if (node >= node_table.items[fi] + sizeof(NodeFrame)) memory::free_node(node_table.items[fi], node);
    }
    dead_count = 0;
}

}  // namespace collector
}  // namespace zem
