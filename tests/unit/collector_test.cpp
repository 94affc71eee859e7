#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/collector.hpp"
#include "runtime/externals.hpp"
#include "runtime/hashtable.hpp"
#include "runtime/heap.hpp"
#include "runtime/rooted.hpp"
#include "runtime/value_slots.hpp"
#include "stack_fixture.hpp"

#ifdef ZEM_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace zem;
using namespace zem::test;

namespace {

constexpr Cell NONE{TYPE_NONE, 0, 0, 0};

// The collector switched on over fresh stacks, value slots and external table; the stress modes
// stay as the environment set them unless a test asks for quiet.
class Collector : public Stacks {
protected:
    bool saved_active = false, saved_compaction = false;
    collector::Stress saved_stress{};
    collector::Roots saved_roots{};
    Cell saved_slots{};
    int32_t saved_free = -1;
    externals::Table saved_externals{};
    RaisedError saved_raised{};

    void SetUp() override {
        Stacks::SetUp();
        saved_active = collector::active;
        saved_compaction = collector::node_compaction;
        saved_stress = collector::stress;
        saved_roots = collector::roots;
        saved_slots = value_slots::block;
        saved_free = value_slots::free_head;
        saved_externals = externals::table;
        saved_raised = runtime::raised;
        collector::roots = {};
        runtime::raised = {};
        externals::table = externals::Table{nullptr, 0, nullptr, 0, -1, -1};
        externals::init();
        value_slots::init();
        collector::active = true;
    }
    void TearDown() override {
        collector::active = saved_active;
        collector::node_compaction = saved_compaction;
        collector::stress = saved_stress;
        collector::roots = saved_roots;
        value_slots::block = saved_slots;
        value_slots::free_head = saved_free;
        runtime::free(externals::table.records);
        runtime::free(externals::table.kinds);
        externals::table = saved_externals;
        runtime::raised = saved_raised;
        Stacks::TearDown();
    }

    // Exact placement is only predictable without the stress modes.
    void quiet() {
        collector::stress = {};
        collector::node_compaction = false;
    }
    void relocate_nodes_next() {
        collector::stress.nodes = true;
        collector::node_compaction = true;
    }
};

// --- values built by hand ---

SeriesBuffer* buf(Off node) { return buffer_of(node); }
Cell* cells(Off node) { return at<Cell>(buf(node)->head); }

// A byte series of 16 bytes, all `tag`.
Off tagged_bytes(uint8_t tag) {
    Off n = memory::alloc_bytes(16);
    memory::fill(at(buf(n)->head), at(buf(n)->head + 16), tag);
    buf(n)->tail = buf(n)->head + 16;
    return n;
}
Cell bytes_cell(uint8_t type, Off node) { return Cell{type, 0, node, 0}; }

// A block of n none cells, pushed on the data stack (where it stays rooted).
Cell* push_block(uint32_t n) {
    Off node = memory::alloc_cells(n);
    for (uint32_t i = 0; i < n; i++) cells(node)[i] = NONE;
    buf(node)->tail = buf(node)->head + n * sizeof(Cell);
    Cell c{TYPE_BLOCK, 0, node, 0};
    return stack::push(&c);
}

// Sets cell i of the block held by `holder` (re-read: allocation may have moved it).
void put(const Cell* holder, uint32_t i, const Cell& v) { cells(holder->w2)[i] = v; }

// A node of two cells: the context cell (values in a block holding `value`) and the owner.
Off make_context(const Cell& value, const Cell& owner = Cell{TYPE_UNSET, 0, 0, 0}) {
    Cell* v = stack::push(&value);
    Cell* o = stack::push(&owner);
    Cell* values = push_block(1);
    put(values, 0, *v);
    Cell* ctx = push_block(2);
    put(ctx, 0, Cell{TYPE_CONTEXT, 0, values->w2, 0});
    put(ctx, 1, *o);
    Off node = ctx->w2;
    stack::pop(4);
    return node;
}
Cell* context_value(Off ctx) { return cells(cells(ctx)[0].w2); }

bool live(Off node) {
    Off b = *at<Off>(node);
    return b && at<SeriesBuffer>(b)->node == node && (at<SeriesBuffer>(b)->flags & SERIES_IN_USE);
}
bool holds_tag(Off node, uint8_t tag) {
    if (!live(node)) return false;
    const uint8_t* p = at(buf(node)->head);
    for (int i = 0; i < 16; i++)
        if (p[i] != tag) return false;
    return true;
}

// True when the node is on its frame's free list.
bool freed(Off node) {
    for (Off f = memory::record.node_frames; f; f = at<NodeFrame>(f)->next) {
        Off first = f + sizeof(NodeFrame);
        if (node < first || node >= first + 4 * at<NodeFrame>(f)->node_count) continue;
        for (Off n = at<NodeFrame>(f)->free_list; n; n = *at<Off>(n))
            if (n == node) return true;
        return false;
    }
    return false;
}

uint32_t used_nodes() {
    uint32_t n = 0;
    for (Off f = memory::record.node_frames; f; f = at<NodeFrame>(f)->next) n += at<NodeFrame>(f)->used;
    return n;
}
uint32_t series_frame_count() {
    uint32_t n = 0;
    for (Off f = memory::record.series_frames; f; f = at<SeriesFrame>(f)->next) n++;
    return n;
}
Off frame_of(Off buffer) {
    for (Off f = memory::record.series_frames; f; f = at<SeriesFrame>(f)->next)
        if (buffer > f && buffer < at<SeriesFrame>(f)->end) return f;
    return 0;
}

// [bytes tag, [bytes tag + 1]]: four buffers.
Cell graph(uint8_t tag) {
    Cell* outer = push_block(2);
    Cell* inner = push_block(1);
    put(inner, 0, bytes_cell(TYPE_BINARY, tagged_bytes(tag + 1)));
    put(outer, 1, *inner);
    put(outer, 0, bytes_cell(TYPE_BINARY, tagged_bytes(tag)));
    Cell g = *outer;
    stack::pop(2);
    return g;
}
void expect_graph(const Cell* g, uint8_t tag) {
    ASSERT_EQ(type_of(*g), TYPE_BLOCK);
    ASSERT_TRUE(live(g->w2));
    EXPECT_TRUE(holds_tag(cells(g->w2)[0].w2, tag));
    const Cell& inner = cells(g->w2)[1];
    ASSERT_TRUE(live(inner.w2));
    EXPECT_TRUE(holds_tag(cells(inner.w2)[0].w2, tag + 1));
}

// Takes every page of the arena that is still free, through the platform layer (the memory
// manager does not know of it); answers the runs for give_back.
std::vector<Off> fill_arena() {
    std::vector<Off> taken;
    for (uint64_t size = 1ull << 30; size >= platform::page_size;) {
        Off run = 0;
        if (catch_region(THROW_VMEM, [&] { run = platform::alloc_virtual(size); }) == 0) {
            taken.push_back(run);
        } else {
            runtime::thrown = 0;
            size /= 2;
        }
    }
    return taken;
}
void give_back(const std::vector<Off>& taken) {
    for (Off run : taken) platform::free_virtual(run);
}
bool arena_has_room(uint64_t size) {
    Off run = 0;
    if (catch_region(THROW_VMEM, [&] { run = platform::alloc_virtual(size); }) != 0) {
        runtime::thrown = 0;
        return false;
    }
    platform::free_virtual(run);
    return true;
}

Cell held_by_marker = NONE;
void marker() { collector::mark_values(&held_by_marker, &held_by_marker + 1); }
void other_marker() {}

}  // namespace

// Every kind of root keeps a graph alive and current (buffers and nodes may move under the stress
// modes), while an identical unrooted graph is reclaimed to the last node.
TEST_F(Collector, EveryRootKeepsItsGraphAndNothingElse) {
    using Locate = std::function<Cell*()>;
    using Body = std::function<void(const Locate&)>;
    struct Case {
        const char* root;
        std::function<void(const Body&)> hold;
    } cases[] = {
        {"data stack", [](const Body& body) {
             Cell* c = stack::push(&NONE);
             body([c] { return c; });
             stack::pop(1);
         }},
        {"Rooted local", [](const Body& body) {
             Rooted r;
             body([&r] { return r.get(); });
         }},
        {"RootedRange", [](const Body& body) {
             Cell area[3] = {NONE, NONE, NONE};
             RootedRange range(area, 3);
             body([&area] { return &area[1]; });
         }},
        {"root block", [](const Body& body) {
             Cell* c = root::append();
             body([c] { return c; });
             *c = NONE;
         }},
        {"value slot", [](const Body& body) {
             int32_t h = value_slots::store(&NONE);
             body([h] { return value_slots::get(h); });
             value_slots::release(h);
         }},
        {"marker callback", [](const Body& body) {
             collector::register_marker(marker);
             body([] { return &held_by_marker; });
             collector::unregister_marker(marker);
             held_by_marker = NONE;
         }},
        {"global context", [](const Body& body) {
             static Off global = 0;
             global = make_context(NONE);
             collector::roots.global_context = &global;
             body([] { return context_value(global); });
             collector::roots.global_context = nullptr;
         }},
        {"call frame", [](const Body& body) {
             Cell name = word(77);
             stack::push_function_frame(&name, make_context(NONE));
             CallFrame* f = stack::top_frame();
             body([f] { return context_value(f->function_context); });
             stack::arguments = at<Cell>(f->saved_arguments);
             stack::frames_top = f;
         }},
        {"error in flight", [](const Body& body) {
             body([] { return &runtime::raised.args[1]; });
             runtime::raised.args[1] = NONE;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        c.hold([](const Locate& locate) {
            Cell g = graph(0x10);
            *locate() = g;
            collector::collect();
            uint32_t kept = used_nodes();
            graph(0x20);
            collector::collect();
            EXPECT_EQ(used_nodes(), kept);
            expect_graph(locate(), 0x10);
        });
    }
}

// The marking table: for each type, the payload words that hold nodes keep them (reaching into
// contexts and tables), and words that hold something else are left alone. The same values stay
// whole when every node is relocated.
TEST_F(Collector, MarkingFollowsEachTypesPayload) {
    quiet();
    static std::vector<Off> image_bitmaps;
    image_bitmaps.clear();
    collector::roots.image_bitmap = [](Off node) { image_bitmaps.push_back(node); };

    using Drop = std::vector<Off>;
    struct Case {
        const char* name;
        std::vector<uint8_t> types;
        std::function<Cell(uint8_t type, uint8_t tag, Drop& drop)> build;
        std::function<void(const Cell& c, uint8_t tag)> check;
    };
    auto bytes_in_context = [](const Cell& c, uint8_t tag) {
        ASSERT_TRUE(live(c.w1));
        EXPECT_TRUE(holds_tag(context_value(c.w1)->w2, tag));
    };
    auto block_of_bytes = [](uint8_t tag) {
        Cell* b = push_block(1);
        put(b, 0, bytes_cell(TYPE_BINARY, tagged_bytes(tag)));
        Cell c = *b;
        stack::pop(1);
        return c.w2;
    };
    auto first_tag = [](Off block, uint8_t tag) {
        ASSERT_TRUE(live(block));
        EXPECT_TRUE(holds_tag(cells(block)[0].w2, tag));
    };
    // Nodes built on top of each other stay rooted on the data stack until the value holds them.
    auto keep = [](Off node) {
        Cell c{TYPE_BINARY, 0, node, 0};
        stack::push(&c);
        return node;
    };
    Case cases[] = {
        {"word kinds: the bound context",
         {TYPE_WORD, TYPE_SET_WORD, TYPE_LIT_WORD, TYPE_GET_WORD, TYPE_REFINEMENT, TYPE_ISSUE},
         [&](uint8_t t, uint8_t tag, Drop&) {
             Off owner = keep(block_of_bytes(tag + 1));
             Cell owner_value{TYPE_BLOCK, 0, owner, 0};
             Off ctx = make_context(bytes_cell(TYPE_BINARY, tagged_bytes(tag)), owner_value);
             stack::pop(1);
             return Cell{t, ctx, 5, 0};
         },
         [&](const Cell& c, uint8_t tag) {
             bytes_in_context(c, tag);
             first_tag(cells(c.w1)[1].w2, tag + 1);
         }},
        {"any-block: the node as a series",
         {TYPE_BLOCK, TYPE_PAREN, TYPE_PATH, TYPE_LIT_PATH, TYPE_SET_PATH, TYPE_GET_PATH},
         [&](uint8_t t, uint8_t tag, Drop&) { return Cell{t, 0, block_of_bytes(tag), 0}; },
         [&](const Cell& c, uint8_t tag) { first_tag(c.w2, tag); }},
        {"any-string: the text and its conversion cache",
         {TYPE_STRING, TYPE_FILE, TYPE_URL, TYPE_TAG, TYPE_EMAIL, TYPE_REF},
         [&](uint8_t t, uint8_t tag, Drop&) {
             Off text = keep(tagged_bytes(tag));
             Off cache = tagged_bytes(tag + 1);
             stack::pop(1);
             return Cell{t, 0, text, cache};
         },
         [](const Cell& c, uint8_t tag) {
             EXPECT_TRUE(holds_tag(c.w2, tag));
             EXPECT_TRUE(holds_tag(c.w3, tag + 1));
         }},
        {"symbol: the name and the cached string",
         {TYPE_SYMBOL},
         [&](uint8_t t, uint8_t tag, Drop&) {
             Off cached = keep(tagged_bytes(tag));
             Off name = tagged_bytes(tag + 1);
             stack::pop(1);
             return Cell{t, 0, cached, name};
         },
         [](const Cell& c, uint8_t tag) {
             EXPECT_TRUE(holds_tag(c.w2, tag));
             EXPECT_TRUE(holds_tag(c.w3, tag + 1));
         }},
        {"bit arrays: the node",
         {TYPE_BITSET, TYPE_VECTOR, TYPE_BINARY},
         [](uint8_t t, uint8_t tag, Drop&) { return Cell{t, 0, tagged_bytes(tag), 0}; },
         [](const Cell& c, uint8_t tag) { EXPECT_TRUE(holds_tag(c.w2, tag)); }},
        {"object kinds: the context and the change handlers",
         {TYPE_OBJECT, TYPE_ERROR, TYPE_PORT},
         [&](uint8_t t, uint8_t tag, Drop&) {
             Off handlers = keep(tagged_bytes(tag + 1));
             Off ctx = make_context(bytes_cell(TYPE_BINARY, tagged_bytes(tag)));
             stack::pop(1);
             return Cell{t, ctx, 1000001, handlers};
         },
         [&](const Cell& c, uint8_t tag) {
             bytes_in_context(c, tag);
             EXPECT_TRUE(holds_tag(c.w3, tag + 1));
         }},
        {"context: the values block",
         {TYPE_CONTEXT},
         [&](uint8_t t, uint8_t tag, Drop&) { return Cell{t, 0, block_of_bytes(tag), 0}; },
         [&](const Cell& c, uint8_t tag) { first_tag(c.w2, tag); }},
        {"context with values on the data stack: word 2 is no node",
         {TYPE_CONTEXT},
         [](uint8_t t, uint8_t tag, Drop& drop) {
             Off n = tagged_bytes(tag);
             drop.push_back(n);
             return Cell{t | 0x400000u, 0, n, 0};
         },
         nullptr},
        {"hash and map: the block and the table",
         {TYPE_HASH, TYPE_MAP},
         [&](uint8_t t, uint8_t tag, Drop&) {
             Off block = keep(block_of_bytes(tag));
             Off table = hashtable::init(4, nullptr, hashtable::KIND_NODES, 0);
             stack::pop(1);
             return Cell{t, 0, block, table};
         },
         [&](const Cell& c, uint8_t tag) {
             first_tag(c.w2, tag);
             ASSERT_TRUE(live(c.w3));
             const hashtable::Record* r = hashtable::record_of(c.w3);
             EXPECT_TRUE(live(r->keys) && live(r->flags) && live(r->block));
         }},
        {"function kinds: context, spec and extension",
         {TYPE_FUNCTION, TYPE_ROUTINE},
         [&](uint8_t t, uint8_t tag, Drop&) {
             Off spec = keep(block_of_bytes(tag + 1));
             Off more = keep(block_of_bytes(tag + 2));
             Off ctx = make_context(bytes_cell(TYPE_BINARY, tagged_bytes(tag)));
             stack::pop(2);
             return Cell{t, ctx, spec, more};
         },
         [&](const Cell& c, uint8_t tag) {
             bytes_in_context(c, tag);
             first_tag(c.w2, tag + 1);
             first_tag(c.w3, tag + 2);
         }},
        {"native kinds: spec and cache, the entry is no node",
         {TYPE_NATIVE, TYPE_ACTION, TYPE_OP},
         [&](uint8_t t, uint8_t tag, Drop& drop) {
             Off entry = keep(tagged_bytes(tag + 3));
             Off spec = keep(block_of_bytes(tag + 1));
             Off more = block_of_bytes(tag + 2);
             stack::pop(2);
             drop.push_back(entry);
             return Cell{uint32_t(t) | uint32_t(TYPE_NATIVE) << 16, entry, spec, more};
         },
         [&](const Cell& c, uint8_t tag) {
             first_tag(c.w2, tag + 1);
             first_tag(c.w3, tag + 2);
         }},
        {"op of a function: its context too",
         {TYPE_OP},
         [&](uint8_t t, uint8_t tag, Drop&) {
             Off spec = keep(block_of_bytes(tag + 1));
             Off ctx = make_context(bytes_cell(TYPE_BINARY, tagged_bytes(tag)));
             stack::pop(1);
             return Cell{uint32_t(t) | uint32_t(TYPE_FUNCTION) << 16, ctx, spec, 0};
         },
         bytes_in_context},
        {"image: the node, and its bitmap through the image module",
         {TYPE_IMAGE},
         [](uint8_t t, uint8_t tag, Drop&) { return Cell{t, 0, tagged_bytes(tag), 0}; },
         [](const Cell& c, uint8_t tag) {
             EXPECT_TRUE(holds_tag(c.w2, tag));
             EXPECT_NE(std::find(image_bitmaps.begin(), image_bitmaps.end(), c.w2), image_bitmaps.end());
         }},
        {"event with a series", {TYPE_EVENT},
         [&](uint8_t t, uint8_t tag, Drop&) { return Cell{t | 0x1000u, 0, block_of_bytes(tag), 0}; },
         [&](const Cell& c, uint8_t tag) { first_tag(c.w2, tag); }},
        {"event without: word 2 is no node", {TYPE_EVENT},
         [](uint8_t t, uint8_t tag, Drop& drop) {
             Off n = tagged_bytes(tag);
             drop.push_back(n);
             return Cell{t, 0, n, 0};
         },
         nullptr},
        {"scalars hold no node", {TYPE_INTEGER, TYPE_PAIR, TYPE_TUPLE, TYPE_DATE, TYPE_MONEY},
         [](uint8_t t, uint8_t tag, Drop& drop) {
             Off n = tagged_bytes(tag);
             drop.push_back(n);
             return Cell{t, n, n, n};
         },
         nullptr},
    };

    struct Built {
        const Case* c;
        uint8_t type, tag;
        Cell* cell;  // on the data stack
    };
    std::vector<Built> built;
    Drop drop;
    uint8_t tag = 1;
    for (const Case& c : cases)
        for (uint8_t t : c.types) {
            Cell v = c.build(t, tag, drop);
            built.push_back({&c, t, tag, stack::push(&v)});
            tag += 4;
        }
    collector::collect();
    for (const Built& b : built) {
        SCOPED_TRACE(std::string(b.c->name) + ", type " + std::to_string(b.type));
        if (b.c->check) b.c->check(*b.cell, b.tag);
    }
    for (Off n : drop) EXPECT_TRUE(freed(n));

    // Every node moves; every slot the marking passed now names the new node.
    std::vector<Cell> before;
    for (const Built& b : built) before.push_back(*b.cell);
    uint32_t nodes_cycles = collector::nodes_cycles;
    relocate_nodes_next();
    collector::collect();
    EXPECT_EQ(collector::nodes_cycles, nodes_cycles + 1);
    for (size_t i = 0; i < built.size(); i++) {
        const Built& b = built[i];
        if (!b.c->check) continue;
        SCOPED_TRACE(std::string("relocated: ") + b.c->name + ", type " + std::to_string(b.type));
        EXPECT_NE(std::memcmp(&before[i], b.cell, sizeof(Cell)), 0);
        b.c->check(*b.cell, b.tag);
    }
}

// Dead buffers are skipped over by sliding the live ones down, and what they vacate reads as
// poison; with nothing dead nothing moves. Each collection counts one cycle.
TEST_F(Collector, LiveBuffersSlideOverDeadOnes) {
    quiet();
    Cell v = bytes_cell(TYPE_BINARY, tagged_bytes(1));
    Cell* a = stack::push(&v);
    Off dead = tagged_bytes(2);
    v = bytes_cell(TYPE_BINARY, tagged_bytes(3));
    Cell* c = stack::push(&v);
    const uint32_t dead_extent = buf(dead)->size + SERIES_OVERHEAD;
    const Off a_at = *at<Off>(a->w2), c_at = *at<Off>(c->w2);
    const Off frame = frame_of(c_at);
    const Off old_free = at<SeriesFrame>(frame)->free;

    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "one dead buffer" : "nothing dead");
        uint32_t cycles = collector::cycles;
        collector::collect();
        EXPECT_EQ(collector::cycles, cycles + 1);
        EXPECT_EQ(*at<Off>(a->w2), a_at);
        EXPECT_EQ(*at<Off>(c->w2), c_at - dead_extent);
        EXPECT_TRUE(holds_tag(a->w2, 1));
        EXPECT_TRUE(holds_tag(c->w2, 3));
        EXPECT_EQ(at<SeriesFrame>(frame)->free, old_free - dead_extent);
    }
    EXPECT_TRUE(freed(dead));
    uint8_t* vacated = at(old_free - dead_extent);
#ifdef ZEM_ASAN
    EXPECT_NE(__asan_region_is_poisoned(vacated, dead_extent), nullptr);
#else
    for (uint32_t i = 0; i < dead_extent; i++) ASSERT_EQ(vacated[i], 0xDB) << i;
#endif
}

// A previous frame with room takes the live buffers of the frames after it; a frame left empty is
// returned unless it is the last.
TEST_F(Collector, BuffersMoveIntoAPreviousFrameWithRoom) {
    quiet();
    collector::active = false;  // build the frames without collections
    const Off first = memory::record.series_frames;
    std::vector<Cell*> live_ones;
    auto live_buffer = [&](uint8_t tag) {
        Cell v = bytes_cell(TYPE_BINARY, tagged_bytes(tag));
        live_ones.push_back(stack::push(&v));
    };
    while (series_frame_count() < 2) memory::alloc_bytes(60000);
    for (uint8_t t = 11; t <= 13; t++) live_buffer(t);
    while (series_frame_count() < 3) memory::alloc_bytes(60000);
    live_buffer(14);
    const Off last = memory::record.series_frames_tail;

    collector::collect();
    EXPECT_EQ(series_frame_count(), 2u);
    EXPECT_EQ(memory::record.series_frames, first);
    EXPECT_EQ(memory::record.series_frames_tail, last);
    EXPECT_EQ(at<SeriesFrame>(last)->free, last + sizeof(SeriesFrame));
    for (size_t i = 0; i < live_ones.size(); i++) {
        EXPECT_EQ(frame_of(*at<Off>(live_ones[i]->w2)), first);
        EXPECT_TRUE(holds_tag(live_ones[i]->w2, uint8_t(11 + i)));
    }
}

// Whether a previous frame takes buffers depends on the room it has left: more than 52428 bytes,
// and only until a move brings it down to that.
struct RoomCase {
    const char* what;
    uint32_t room;  // left in the first frame, give or take 16 bytes
    uint32_t a_size;
    bool dead_between;  // a dead buffer between a and b, or one run of both
    bool a_moves, b_moves;
};
void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.what; }
class PreviousFrame : public Collector, public testing::WithParamInterface<RoomCase> {};

TEST_P(PreviousFrame, TakesBuffersWhileItHasRoom) {
    const RoomCase& k = GetParam();
    quiet();
    collector::active = false;
    const Off first = memory::record.series_frames;
    ASSERT_EQ(memory::record.series_frames_tail, first);
    const uint32_t room = at<SeriesFrame>(first)->end - at<SeriesFrame>(first)->free;
    const uint32_t fill_bytes = 16 * ((room - k.room - SERIES_OVERHEAD + 15) / 16);
    Cell fill = bytes_cell(TYPE_BINARY, memory::alloc_bytes(fill_bytes));
    stack::push(&fill);
    const Off second = memory::alloc_series_frame();
    ASSERT_GT(second, first);
    memory::record.current_series_frame = second;
    memory::alloc_bytes(16);
    Cell a = bytes_cell(TYPE_BINARY, memory::alloc_bytes_filled(k.a_size, 51));
    Cell* a_cell = stack::push(&a);
    if (k.dead_between) memory::alloc_bytes(16);
    Cell b = bytes_cell(TYPE_BINARY, tagged_bytes(52));
    Cell* b_cell = stack::push(&b);
    const Off first_free = at<SeriesFrame>(first)->free;
    const uint32_t a_extent = k.a_size + SERIES_OVERHEAD;

    collector::collect();
    const Off second_start = second + sizeof(SeriesFrame);
    EXPECT_EQ(*at<Off>(a_cell->w2), k.a_moves ? first_free : second_start);
    EXPECT_EQ(*at<Off>(b_cell->w2),
              k.b_moves ? first_free + a_extent : second_start + (k.a_moves ? 0 : a_extent));
    EXPECT_TRUE(holds_tag(a_cell->w2, 51));
    EXPECT_TRUE(holds_tag(b_cell->w2, 52));
}

INSTANTIATE_TEST_SUITE_P(
    Room, PreviousFrame,
    testing::Values(RoomCase{"too little: both slide", 40000, 256, true, false, false},
                    RoomCase{"room for one run only", FRAME_ROOM_RULE + 140, 256, true, true, false},
                    RoomCase{"a run too long: its head", 60050, 60000, false, true, false},
                    RoomCase{"plenty: both move", 200000, 256, true, true, true}),
    [](const testing::TestParamInfo<RoomCase>& i) { return std::to_string(i.index); });

TEST_F(Collector, BigFramesLiveWhileReachable) {
    quiet();
    auto big_count = [] {
        uint32_t n = 0;
        for (Off f = memory::record.big_frames; f; f = at<BigFrame>(f)->next) n++;
        return n;
    };
    Cell v = bytes_cell(TYPE_BINARY, memory::alloc_bytes_filled(3 << 20, 5));
    Cell* kept = stack::push(&v);
    Off lost = memory::alloc_bytes_filled(3 << 20, 6);
    ASSERT_EQ(big_count(), 2u);
    collector::collect();
    EXPECT_EQ(big_count(), 1u);
    EXPECT_TRUE(holds_tag(kept->w2, 5));
    EXPECT_FALSE(buf(kept->w2)->flags & SERIES_MARK);
    EXPECT_TRUE(freed(lost));
}

// The buffer an expansion replaced has no node; the next collection reclaims its room.
TEST_F(Collector, ExpansionLeftoversAreReclaimed) {
    quiet();
    Cell v = bytes_cell(TYPE_BINARY, tagged_bytes(9));
    Cell* c = stack::push(&v);
    const Off old_at = *at<Off>(c->w2);
    const uint32_t old_extent = buf(c->w2)->size + SERIES_OVERHEAD;
    memory::expand_series(old_at, 0);
    const Off frame = frame_of(old_at);
    const Off free_before = at<SeriesFrame>(frame)->free;
    collector::collect();
    EXPECT_EQ(*at<Off>(c->w2), old_at);
    EXPECT_EQ(buf(c->w2)->size, 32u);
    EXPECT_TRUE(holds_tag(c->w2, 9));
    EXPECT_EQ(at<SeriesFrame>(frame)->free, free_before - old_extent);
}

TEST_F(Collector, MarkerCallbacksKeepTheirValuesUntilUnregistered) {
    quiet();
    held_by_marker = bytes_cell(TYPE_BINARY, tagged_bytes(4));
    collector::register_marker(marker);
    collector::collect();
    collector::collect();
    EXPECT_TRUE(holds_tag(held_by_marker.w2, 4));
    collector::unregister_marker(marker);
    collector::collect();
    EXPECT_TRUE(freed(held_by_marker.w2));
    held_by_marker = NONE;

    // Registering past the last slot raises instead of writing beyond; an unregistered slot is
    // free again. Other modules may hold slots already.
    static int added;
    added = 0;
    Cell t = word(1);
    stack::push_try_frame(&t);
    EXPECT_EQ(run(THROW_ERROR, [] {
                  for (;;) {
                      collector::register_marker(other_marker);
                      added++;
                  }
              }),
              THROW_ERROR);
    EXPECT_EQ(runtime::raised.id, ErrorId::internal_limit_hit);
    EXPECT_GT(added, 0);
    EXPECT_LE(added, collector::MARKERS);
    collector::unregister_marker(other_marker);
    collector::register_marker(marker);
    collector::unregister_marker(marker);
    for (int i = 1; i < added; i++) collector::unregister_marker(other_marker);
}

TEST_F(Collector, ExternalsAreReleasedOnceNoHandleHoldsThem) {
    quiet();
    static std::vector<intptr_t> released;
    released.clear();
    int32_t kind = externals::register_kind(
        "image", [](void* p) { released.push_back(reinterpret_cast<intptr_t>(p)); });
    int32_t kept = externals::store(reinterpret_cast<void*>(1), kind);
    externals::store(reinterpret_cast<void*>(2), kind);
    Cell h{TYPE_HANDLE, 0, 0, uint32_t(kept)}, none_handle{TYPE_HANDLE, 0, 0, uint32_t(-1)};
    stack::push(&h);
    stack::push(&none_handle);
    collector::collect();
    collector::collect();
    EXPECT_EQ(released, std::vector<intptr_t>{2});
    stack::pop(2);
    collector::collect();
    EXPECT_EQ(released, (std::vector<intptr_t>{2, 1}));
}

// A node frame is emptied into the others once its use count held still for six passes, when it
// uses fewer than 5000 nodes and more than 10000 are free; the values follow their nodes.
TEST_F(Collector, SparseNodeFramesAreEmptiedBelowFiveThousandUsed) {
    quiet();
    collector::node_compaction = true;
    collector::active = false;
    auto frames = [] {
        std::vector<Off> v;
        for (Off f = memory::record.node_frames; f; f = at<NodeFrame>(f)->next) v.push_back(f);
        return v;
    };
    Cell* holder = push_block(30000);
    uint32_t n = 0;
    while (frames().size() < 3 || at<NodeFrame>(memory::record.node_frames_tail)->free_list) {
        Off b = tagged_bytes(uint8_t(n));
        put(holder, n++, bytes_cell(TYPE_BINARY, b));
    }
    const std::vector<Off> f = frames();
    auto in = [](Off frame, Off node) {
        return node >= frame + sizeof(NodeFrame) && node < frame + sizeof(NodeFrame) + 4 * NODE_FRAME_NODES;
    };
    // Leave 4999 used nodes in the second frame, 5000 in the third, and the first nearly empty.
    uint32_t dropped[3] = {0, 0, 0};
    const uint32_t drop_limit[3] = {NODE_FRAME_NODES, 5001, 5000};
    for (uint32_t i = 0; i < n; i++) {
        Off node = cells(holder->w2)[i].w2;
        for (int k = 0; k < 3; k++)
            if (in(f[k], node) && dropped[k] < drop_limit[k]) {
                cells(holder->w2)[i] = NONE;
                dropped[k]++;
            }
    }
    collector::active = true;
    const uint32_t nodes_cycles = collector::nodes_cycles;
    for (int pass = 0; pass < 10; pass++) collector::collect();

    EXPECT_EQ(collector::nodes_cycles, nodes_cycles + 1);
    EXPECT_EQ(frames(), (std::vector<Off>{f[0], f[2]}));
    EXPECT_EQ(at<NodeFrame>(f[2])->used, 5000u);
    for (uint32_t i = 0; i < n; i++) {
        const Cell& c = cells(holder->w2)[i];
        if (type_of(c) != TYPE_BINARY) continue;
        ASSERT_TRUE(holds_tag(c.w2, uint8_t(i))) << i;
    }
}

// Marking keeps no recursion: a million nested blocks survive whole, then go to the last node.
TEST_F(Collector, AMillionNestedBlocksNeitherOverflowNorLeak) {
    const collector::Stress asked = collector::stress;
    quiet();  // a million allocations under stress would take far too long
    collector::collect();
    const uint32_t base = used_nodes();
    Cell* head = push_block(1);
    put(head, 0, integer(-1));
    constexpr uint32_t DEPTH = 1000000;
    for (uint32_t i = 0; i < DEPTH; i++) {
        Cell* next = push_block(1);
        put(next, 0, *head);
        *head = *next;
        stack::pop(1);
    }
    collector::stress = asked;
    collector::node_compaction = asked.nodes;
    collector::collect();
    uint32_t depth = 0;
    Cell c = *head;
    while (type_of(c) == TYPE_BLOCK) {
        c = cells(c.w2)[0];
        depth++;
    }
    EXPECT_EQ(depth, DEPTH + 1);
    EXPECT_EQ(c.w2, uint32_t(-1));
    stack::pop(1);
    collector::collect();
    EXPECT_EQ(used_nodes(), base);
}

// The owner table holds nothing alive: an entry goes with its series or its owner, and the
// entries that stay follow their nodes when nodes move.
TEST_F(Collector, OwnerTableEntriesDieWithTheirSeriesOrOwner) {
    quiet();
    static Off owners;
    owners = hashtable::init(8, nullptr, hashtable::KIND_OWNERS, 3);
    collector::roots.owner_table = &owners;
    Cell* pairs[3][2];
    for (uint8_t i = 0; i < 3; i++) {
        Cell s = bytes_cell(TYPE_BINARY, tagged_bytes(30 + i));
        pairs[i][0] = stack::push(&s);
        Cell o{TYPE_OBJECT, make_context(NONE), 1000001, 0};
        pairs[i][1] = stack::push(&o);
    }
    for (auto& p : pairs) {
        Cell* e = hashtable::put_ptr(owners, p[0]->w2);
        e[0] = *p[0];
        e[1] = *p[1];
        e[2] = Cell{TYPE_WORD, p[1]->w1, 5, 0};
    }
    const Off lost_owner = pairs[1][1]->w1, lost_series = pairs[2][0]->w2;
    *pairs[1][1] = NONE;
    *pairs[2][0] = NONE;

    collector::collect();
    EXPECT_EQ(hashtable::record_of(owners)->count, 1);
    EXPECT_NE(hashtable::get_ptr(owners, pairs[0][0]->w2), nullptr);
    EXPECT_EQ(hashtable::get_ptr(owners, pairs[1][0]->w2), nullptr);
    EXPECT_TRUE(freed(lost_owner));
    EXPECT_TRUE(freed(lost_series));

    const Cell series_before = *pairs[0][0];
    relocate_nodes_next();
    collector::collect();
    quiet();
    ASSERT_NE(pairs[0][0]->w2, series_before.w2);
    const Cell* e = hashtable::get_ptr(owners, pairs[0][0]->w2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0].w2, pairs[0][0]->w2);
    EXPECT_EQ(e[1].w1, pairs[0][1]->w1);
    EXPECT_EQ(e[2].w1, pairs[0][1]->w1);
    EXPECT_TRUE(holds_tag(e[0].w2, 30));
}

TEST_F(Collector, EvacuationMovesEveryLiveBuffer) {
    quiet();
    Cell v = bytes_cell(TYPE_BINARY, tagged_bytes(41));
    Cell* small = stack::push(&v);
    v = bytes_cell(TYPE_BINARY, memory::alloc_bytes_filled(3 << 20, 42));
    Cell* big = stack::push(&v);
    Off lost = tagged_bytes(43);
    std::vector<Off> old_frames;
    for (Off f = memory::record.series_frames; f; f = at<SeriesFrame>(f)->next) old_frames.push_back(f);
    const Off small_at = *at<Off>(small->w2), big_at = *at<Off>(big->w2);

    collector::stress.evacuate = true;
    collector::collect();
    EXPECT_NE(*at<Off>(small->w2), small_at);
    EXPECT_NE(*at<Off>(big->w2), big_at);
    EXPECT_TRUE(holds_tag(small->w2, 41));
    EXPECT_TRUE(holds_tag(big->w2, 42));
    EXPECT_TRUE(freed(lost));
    for (Off f = memory::record.series_frames; f; f = at<SeriesFrame>(f)->next)
        EXPECT_EQ(std::find(old_frames.begin(), old_frames.end(), f), old_frames.end());
}

TEST_F(Collector, StressModeCollectsAtEveryNthAllocationWhileOn) {
    quiet();
    collector::stress.every = 3;
    const uint64_t saved = collector::allocations;
    collector::allocations = 0;
    for (bool on : {true, false}) {
        collector::active = on;
        uint32_t cycles = collector::cycles;
        for (int i = 0; i < 9; i++) memory::alloc_bytes(1);
        EXPECT_EQ(collector::cycles - cycles, on ? 3u : 0u);
    }
    collector::allocations = saved;
}

#ifndef NDEBUG
TEST_F(Collector, AllocatingInsideNoGcScopeFails) {
    quiet();
    EXPECT_DEATH(
        {
            NoGcScope no_gc;
            memory::alloc_bytes(1);
        },
        "NoGcScope");
}
#endif

// Collections follow the live heap: building a large live heap collects a few times, not at every
// new frame or big buffer (which made building N values cost N squared), and garbage is still
// reclaimed within the pace.
TEST_F(Collector, CollectionsArePacedByTheLiveHeap) {
    quiet();
    struct Case {
        const char* what;
        uint32_t size, count;
        bool kept;
    } cases[] = {
        {"64 MB kept in 64 KB buffers", 64 << 10, 1024, true},
        {"72 MB kept in big buffers", 3 << 20, 24, true},
        {"256 MB dropped in 64 KB buffers", 64 << 10, 4096, false},
        {"192 MB dropped in big buffers", 3 << 20, 64, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        collector::collect();
        const uint64_t base = memory::record.used;
        const uint32_t cycles = collector::cycles;
        uint64_t peak = base;
        Cell* holder = push_block(c.kept ? c.count : 1);
        for (uint32_t i = 0; i < c.count; i++) {
            Off b = memory::alloc_bytes(c.size);
            if (c.kept) put(holder, i, bytes_cell(TYPE_BINARY, b));
            peak = std::max(peak, memory::record.used);
        }
        if (c.kept) {
            // At every doubling of the live heap from the pace's minimum, give or take one.
            EXPECT_LE(collector::cycles - cycles, 7u);
        } else {
            EXPECT_LE(peak - base, 4 * collector::PACE_MINIMUM);
        }
        stack::pop(1);
    }
}

// Under evacuation every collection moves every buffer, and the quarantine keeps what was vacated
// out of reuse: a pointer kept across allocations faults at its use however many collections came
// between. Without the quarantine a buffer moved twice was back at its old address.
TEST_F(Collector, AStalePointerFaultsAfterAnyNumberOfCollections) {
    quiet();
    collector::stress = {1, true, false, 8};
    for (int between = 0; between <= 6; between++) {
        SCOPED_TRACE(between);
        Cell v = bytes_cell(TYPE_BINARY, tagged_bytes(7));
        Cell* kept = stack::push(&v);
        const volatile uint8_t* stale = at(buf(kept->w2)->head);
        memory::alloc_bytes(16);  // moves it
        for (int i = 0; i < between; i++) memory::alloc_bytes(16);
        EXPECT_TRUE(holds_tag(kept->w2, 7));
        EXPECT_DEATH((void)*stale, "");
        stack::pop(1);
    }
}

// Quarantined memory goes back to the platform after its N collections, or at once when the arena
// runs out (a collection or an allocation never fails because of the quarantine).
TEST_F(Collector, QuarantinedMemoryReturnsAfterItsCollectionsOrWhenTheArenaIsFull) {
    quiet();
    memory::release_quarantine();
    constexpr uint64_t SIZE = 64 << 20;
    collector::stress.quarantine = 2;
    memory::free_virtual(memory::alloc_virtual(SIZE));
    std::vector<Off> taken = fill_arena();
    for (int collections = 0; collections <= 3; collections++) {
        SCOPED_TRACE(collections);
        EXPECT_EQ(arena_has_room(SIZE), collections == 3);
        collector::collect();
    }
    collector::stress.quarantine = 100;
    memory::free_virtual(memory::alloc_virtual(SIZE));
    EXPECT_FALSE(arena_has_room(SIZE));
    uint8_t* again = nullptr;
    Cell t = word(1);
    stack::push_try_frame(&t);
    EXPECT_EQ(run(THROW_ERROR, [&] { again = memory::alloc_virtual(SIZE); }), 0u);
    if (again) memory::free_virtual(again);
    collector::stress.quarantine = 0;
    memory::release_quarantine();
    give_back(taken);
}

// A collection raises nothing for want of room: with the arena full, evacuation and node
// relocation leave every buffer and node where it is (the frames are compacted instead) and the
// values stay whole; with room again the same collection moves them.
TEST_F(Collector, AFullArenaCompactsInPlaceInsteadOfRaising) {
    quiet();
    memory::release_quarantine();
    Cell v = bytes_cell(TYPE_BINARY, tagged_bytes(61));
    Cell* small = stack::push(&v);
    v = bytes_cell(TYPE_BINARY, memory::alloc_bytes_filled(3 << 20, 62));
    Cell* big = stack::push(&v);
    tagged_bytes(63);  // garbage
    const Off small_node = small->w2, big_node = big->w2;
    const Off frame = frame_of(*at<Off>(small_node)), big_at = *at<Off>(big_node);
    collector::stress.evacuate = true;
    relocate_nodes_next();

    Cell t = word(1);
    stack::push_try_frame(&t);  // so that a raise fails the test instead of ending it
    std::vector<Off> taken = fill_arena();
    EXPECT_EQ(run(THROW_ERROR, [] { collector::collect(); }), 0u);
    give_back(taken);
    EXPECT_EQ(small->w2, small_node);
    EXPECT_EQ(big->w2, big_node);
    EXPECT_EQ(frame_of(*at<Off>(small_node)), frame);
    EXPECT_EQ(*at<Off>(big_node), big_at);
    EXPECT_TRUE(holds_tag(small->w2, 61));
    EXPECT_TRUE(holds_tag(big->w2, 62));

    collector::collect();
    EXPECT_NE(small->w2, small_node);
    EXPECT_NE(big->w2, big_node);
    EXPECT_NE(frame_of(*at<Off>(small->w2)), frame);
    EXPECT_NE(*at<Off>(big->w2), big_at);
    EXPECT_TRUE(holds_tag(small->w2, 61));
    EXPECT_TRUE(holds_tag(big->w2, 62));
}

#ifdef ZEM_ASAN
// The sanitizer build poisons the buffer an expansion replaced: a pointer kept into it fails at
// its next use, with no collection in between. The collector still reclaims that buffer and
// poisons the room it leaves like any other.
TEST_F(Collector, APointerIntoAnExpandedBufferFaultsAtOnce) {
    quiet();
    Cell v = bytes_cell(TYPE_BINARY, tagged_bytes(8));
    Cell* kept = stack::push(&v);
    const Off old_at = *at<Off>(kept->w2);
    const volatile uint8_t* stale = at(buf(kept->w2)->head);
    memory::expand_series(old_at, 0);
    EXPECT_TRUE(holds_tag(kept->w2, 8));
    EXPECT_DEATH((void)*stale, "use-after-poison");

    stack::pop(1);
    collector::collect();
    EXPECT_EQ(at<SeriesFrame>(frame_of(old_at))->free, old_at);
}
#endif
