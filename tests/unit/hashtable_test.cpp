#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/case.hpp"
#include "runtime/collector.hpp"
#include "runtime/hashtable.hpp"
#include "stack_fixture.hpp"

using namespace zem;
using namespace zem::test;
using hashtable::record_of;

namespace {

// Stand-ins for the services of modules that come later: values equal when their bits are, and
// symbols 2 and 5 are aliases of 1 and 4.
bool same_bits(const Cell* a, const Cell* b, int32_t) {
    return type_of(*a) == type_of(*b) && a->w1 == b->w1 && a->w2 == b->w2 && a->w3 == b->w3;
}
int32_t resolve(int32_t id) { return id == 2 ? 1 : id == 5 ? 4 : id; }

class HashTable : public Stacks {
protected:
    void SetUp() override {
        Stacks::SetUp();
        case_::init();
        hashtable::actions_compare = same_bits;
        hashtable::symbol_resolve = resolve;
    }
    void TearDown() override {
        hashtable::actions_compare = nullptr;
        hashtable::symbol_resolve = nullptr;
        Stacks::TearDown();
    }
};

Cell* cells(Off block) { return at<Cell>(buffer_of(block)->head); }
int32_t length(Off block) { return int32_t((buffer_of(block)->tail - buffer_of(block)->head) / 16); }

// Test values live on the data stack, where the collector finds them and keeps their nodes
// current: a test reads its nodes back from the stack cell after anything that may allocate.
struct Held {
    Cell* c;
    Off block() const { return c->w2; }
    Off table() const { return c->w3; }
    const hashtable::Record* record() const { return record_of(table()); }
};
Held keep(const Cell& v) { return {stack::push(&v)}; }

// A block of the values, with room for more.
Held block_of(const std::vector<Cell>& values, int32_t room = 0) {
    Off node = memory::alloc_cells(int64_t(values.size()) + room + 1);
    SeriesBuffer* b = buffer_of(node);
    for (const Cell& v : values) {
        *at<Cell>(b->tail) = v;
        b->tail += 16;
    }
    return keep(Cell{TYPE_BLOCK, 0, node, 0});
}
Held ints(std::initializer_list<int32_t> vs, int32_t room = 0) {
    std::vector<Cell> cs;
    for (int32_t v : vs) cs.push_back(integer(v));
    return block_of(cs, room);
}

// Indexes the held block, which becomes the hash! or map! value of the new table.
Held indexed(Held h, int32_t size, uint32_t kind) {
    Off t = hashtable::init(size, h.c, kind, 0);
    h.c->header = kind == hashtable::KIND_MAP ? TYPE_MAP : TYPE_HASH;
    h.c->w3 = t;
    return h;
}
// A table over a block of its own, held through the table alone.
Held table_of(int32_t size, uint32_t kind, int32_t extra = 0) {
    Off t = hashtable::init(size, nullptr, kind, extra);
    return keep(Cell{TYPE_HASH, 0, 0, t});
}

int32_t append(Off block, const Cell& v) {
    SeriesBuffer* b = buffer_of(block);
    if (b->tail + 16 > data_of(*at<Off>(block)) + b->size) memory::expand_series(*at<Off>(block), 0);
    *at<Cell>(buffer_of(block)->tail) = v;
    buffer_of(block)->tail += 16;
    return length(block) - 1;
}

// Appends a cell to the table's block and indexes it; answers where it lies afterwards.
int32_t append_and_put(Held h, const Cell& v, int32_t* status = nullptr) {
    int32_t p = append(h.block(), v);
    Cell* c = hashtable::put_key(h.table(), cells(h.block()) + p, status);
    return int32_t(c - cells(h.block()));
}

int32_t find(Held h, const Cell& v, int32_t start = 0, int32_t skip = 1, bool last = false, bool reverse = false) {
    Cell* c = hashtable::find(h.table(), &v, start, skip, hashtable::OP_EQUAL, last, reverse);
    return c ? int32_t(c - cells(h.record()->block)) : -1;
}

// A hash! index agrees with its block: every cell is found at its own position.
void expect_index_matches(Held h) {
    for (int32_t p = 0; p < length(h.block()); p++) {
        const Cell v = cells(h.block())[p];
        EXPECT_EQ(find(h, v, p), p) << "position " << p;
    }
}

Held string_of(const std::vector<uint32_t>& cps, uint32_t unit) {
    Off node = memory::alloc_units(int64_t(cps.size()), unit);
    SeriesBuffer* b = buffer_of(node);
    for (uint32_t c : cps) {
        std::memcpy(at(b->tail), &c, unit);  // little-endian: the low bytes
        b->tail += unit;
    }
    return keep(Cell{TYPE_STRING, 0, node, 0});
}

}  // namespace

TEST(HashFunctions, Murmur3MatchesPublishedVectors) {
    struct Case {
        const char* text;
        uint32_t seed, hash;
    } cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7},
        {"", 0xFFFFFFFF, 0x81F16F39},
        {"a", 0x9747B28C, 0x7FA09EA6},
        {"ab", 0x9747B28C, 0x74875592},
        {"abc", 0x9747B28C, 0xC84A62DD},
        {"abcd", 0x9747B28C, 0xF0478627},
        {"Hello, world!", 0x9747B28C, 0x24884CBA},
        {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
    };
    uint32_t saved = hashtable::seed;
    for (const Case& c : cases) {
        hashtable::seed = c.seed;
        EXPECT_EQ(hashtable::murmur3(c.text, std::strlen(c.text)), c.hash) << '"' << c.text << '"';
    }
    hashtable::seed = 0;
    EXPECT_EQ(hashtable::murmur3("\0\0\0\0", 4), 0x2362F9DEu);
    hashtable::seed = saved;
    EXPECT_EQ(hashtable::mix32(0), 0u);
}

TEST_F(HashTable, ValuesHashByTheirKind) {
    Cell unset{TYPE_UNSET, 0, 0, 0}, none{TYPE_NONE, 0, 0, 0};
    EXPECT_EQ(hashtable::hash_value(&unset, false), uint32_t(-2));
    EXPECT_EQ(hashtable::hash_value(&none, false), uint32_t(-1));

    // Strings hash their code points, whatever the unit, folded to upper case unless asked not to.
    Held narrow = string_of({'a', 'B', 'c'}, 1), wide = string_of({'A', 'B', 'C'}, 4);
    EXPECT_EQ(hashtable::hash_value(narrow.c, false), hashtable::hash_value(wide.c, false));
    EXPECT_NE(hashtable::hash_string(narrow.c, true), hashtable::hash_string(wide.c, true));
    const uint32_t upper[3] = {'A', 'B', 'C'};
    EXPECT_EQ(hashtable::hash_string(wide.c, true), hashtable::murmur3(upper, sizeof upper));

    // Words hash by their canonical symbol; money by its value and sign alone.
    Cell w{TYPE_WORD, 0, 2, 0}, sw{TYPE_SET_WORD, 0, 1, 7};
    EXPECT_EQ(hashtable::hash_value(&w, false), hashtable::hash_value(&sw, false));
    Cell m1{TYPE_MONEY | 0x4000 | 0x100, 1, 2, 3}, m2{TYPE_MONEY | 0x4000, 1, 2, 3}, m3{TYPE_MONEY, 1, 2, 3};
    EXPECT_EQ(hashtable::hash_value(&m1, false), hashtable::hash_value(&m2, false));
    EXPECT_NE(hashtable::hash_value(&m2, false), hashtable::hash_value(&m3, false));
}

TEST_F(HashTable, TablesAreSizedByTheLoadLimit) {
    struct Case {
        int32_t size;
        uint32_t kind, slots, limit;
    } cases[] = {
        {3, hashtable::KIND_MAP, 8, 6},  // size 4: 4 / 0.77 = 5.19, up to 8; 8 * 0.77 = 6.16
        {0, hashtable::KIND_HASH, 8, 6},
        {100, hashtable::KIND_MAP, 256, 197},
        {4000, hashtable::KIND_SYMBOLS, 16384, 12615},  // made for 8000
    };
    for (const Case& c : cases) {
        Held h = table_of(c.size, c.kind);
        EXPECT_EQ(h.record()->slots, c.slots) << c.size;
        EXPECT_EQ(h.record()->limit, c.limit) << c.size;
    }
    // The insertion that finds 6 slots filled grows the table first.
    Held m = indexed(block_of({}, 16), 3, hashtable::KIND_MAP);
    for (int32_t k = 1; k <= 7; k++) {
        append_and_put(m, integer(k));
        append(m.block(), integer(k * 10));
        EXPECT_EQ(m.record()->slots, k <= 6 ? 8u : 16u) << "key " << k;
    }
}

TEST_F(HashTable, HashFindsWithStartSkipLastAndReverse) {
    Held h = indexed(ints({1, 2, 1, 3, 1}), 5, hashtable::KIND_HASH);
    EXPECT_EQ(h.record()->count, 3);  // one live slot holds the chain of the three 1s

    struct Case {
        int32_t value, start, skip;
        bool last, reverse;
        int32_t found;
    } cases[] = {
        {1, 0, 1, false, false, 0}, {1, 1, 1, false, false, 2}, {1, 1, 1, true, false, 4},
        {1, 3, 1, false, true, 2},  {1, 0, 1, false, true, -1}, {2, 0, 1, false, false, 1},
        {3, 0, 2, false, false, -1}, {3, 1, 2, false, false, 3}, {1, 1, 2, false, false, -1},
        {9, 0, 1, false, false, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find(h, integer(c.value), c.start, c.skip, c.last, c.reverse), c.found)
            << c.value << " from " << c.start << " skip " << c.skip << (c.last ? " last" : "")
            << (c.reverse ? " reverse" : "");

    // Deleting two of the three 1s leaves the slot live; the third one deletes it.
    struct Step {
        int32_t position, next, count;
    } steps[] = {{0, 2, 3}, {2, 4, 3}, {4, -1, 2}};
    for (const Step& st : steps) {
        hashtable::delete_(h.table(), cells(h.block()) + st.position);
        EXPECT_EQ(find(h, integer(1)), st.next);
        EXPECT_EQ(h.record()->count, st.count);
    }
}

TEST_F(HashTable, HashReusesDeletedSlotsAndRebuildsWhenFull) {
    Held h = indexed(ints({10, 20}), 3, hashtable::KIND_HASH);
    hashtable::delete_(h.table(), cells(h.block()));
    EXPECT_EQ(h.record()->count, 1);
    EXPECT_EQ(h.record()->filled, 2);
    EXPECT_EQ(append_and_put(h, integer(10)), 2);  // the same home slot, so the deleted slot is taken
    EXPECT_EQ(h.record()->count, 2);
    EXPECT_EQ(h.record()->filled, 2);

    // Limit 6: the put that finds it reached rebuilds the index from the whole block.
    int32_t status = 0;
    for (int32_t v = 30; status == 0; v += 10) append_and_put(h, integer(v), &status);
    EXPECT_EQ(status, 2);
    // The block is what counts: the 10 deleted from the index is indexed again.
    EXPECT_EQ(length(h.block()), 8);
    EXPECT_EQ(h.record()->slots, 16u);  // 8 values * 1.5 = 12, up to 16
    EXPECT_EQ(h.record()->count, 7);
    expect_index_matches(h);

    // A block value hashes by its node, so node compaction makes the index stale: the next find
    // rebuilds it, even for a single value.
    Held inner = block_of({});
    Held one = indexed(block_of({*inner.c}), 1, hashtable::KIND_HASH);
    EXPECT_EQ(one.record()->stamp, collector::nodes_cycles + 1);
    uint32_t saved = collector::nodes_cycles;
    collector::nodes_cycles++;
    expect_index_matches(one);
    EXPECT_EQ(one.record()->stamp, collector::nodes_cycles + 1);
    collector::nodes_cycles = saved;
}

TEST_F(HashTable, HashIndexFollowsInsertRemoveAndMove) {
    Held h = indexed(ints({1, 2, 1, 3, 4, 1}, 8), 6, hashtable::KIND_HASH);
    auto values = [&] {
        std::vector<uint32_t> out;
        for (int32_t p = 0; p < length(h.block()); p++) out.push_back(cells(h.block())[p].w2);
        return out;
    };

    // Insert 5 at position 1.
    int32_t n = length(h.block());
    std::memmove(cells(h.block()) + 2, cells(h.block()) + 1, size_t(n - 1) * 16);
    buffer_of(h.block())->tail += 16;
    cells(h.block())[1] = integer(5);
    EXPECT_FALSE(hashtable::shift_positions(h.table(), 1, 1, n - 1, true));
    hashtable::put(h.table(), cells(h.block()) + 1);
    EXPECT_EQ(values(), (std::vector<uint32_t>{1, 5, 2, 1, 3, 4, 1}));
    expect_index_matches(h);

    // Remove positions 1 and 2 (5 and 2).
    n = length(h.block());
    std::memmove(cells(h.block()) + 1, cells(h.block()) + 3, size_t(n - 3) * 16);
    buffer_of(h.block())->tail -= 32;
    EXPECT_FALSE(hashtable::shift_positions(h.table(), -2, 3, n - 3, true));
    EXPECT_EQ(values(), (std::vector<uint32_t>{1, 1, 3, 4, 1}));
    expect_index_matches(h);
    EXPECT_EQ(find(h, integer(5)), -1);
    EXPECT_EQ(find(h, integer(2)), -1);

    // Move [0, 2) in front of position 4, then [3, 5) in front of position 1.
    struct Move {
        int32_t to, from, count;
        std::vector<uint32_t> after;
    } moves[] = {{4, 0, 2, {3, 4, 1, 1, 1}}, {1, 3, 2, {3, 1, 1, 4, 1}}};
    for (const Move& m : moves) {
        std::vector<Cell> now(cells(h.block()), cells(h.block()) + length(h.block()));
        std::vector<Cell> range(now.begin() + m.from, now.begin() + m.from + m.count);
        now.erase(now.begin() + m.from, now.begin() + m.from + m.count);
        now.insert(now.begin() + (m.to > m.from ? m.to - m.count : m.to), range.begin(), range.end());
        std::memcpy(cells(h.block()), now.data(), now.size() * 16);
        hashtable::move_range(h.table(), m.to, m.from, m.count);
        EXPECT_EQ(values(), m.after);
        expect_index_matches(h);
    }
    EXPECT_TRUE(hashtable::shift_positions(h.table(), 1, 0, 30001, true));  // the caller rebuilds instead
}

TEST_F(HashTable, HashRemoveRangeAndCopy) {
    Held h = indexed(ints({1, 2, 1, 3}), 4, hashtable::KIND_HASH);
    Held twin = ints({1, 2, 1, 3});
    Off copied = hashtable::copy(h.table(), twin.block());
    twin.c->header = TYPE_HASH;
    twin.c->w3 = copied;
    const hashtable::Record *a = h.record(), *r = twin.record();
    for (Off hashtable::Record::*f : {&hashtable::Record::flags, &hashtable::Record::keys, &hashtable::Record::chains})
        EXPECT_NE(a->*f, r->*f);
    EXPECT_NE(a->positions, r->positions);

    hashtable::remove_range(h.table(), 1, 2);  // one of the 1s and the 2
    EXPECT_EQ(find(h, integer(2)), -1);
    EXPECT_EQ(find(h, integer(1)), 0);
    EXPECT_EQ(h.record()->count, 2);
    hashtable::remove_range(h.table(), 0, 4);
    EXPECT_EQ(h.record()->count, 0);
    EXPECT_EQ(find(h, integer(1)), -1);

    // The copy kept its own chain and index.
    expect_index_matches(twin);
    EXPECT_EQ(twin.record()->count, 3);
}

TEST_F(HashTable, MapKeepsTheFirstKeyAndTheLastValue) {
    Held m = indexed(ints({1, 10, 2, 20, 1, 30}), 3, hashtable::KIND_MAP);
    EXPECT_EQ(length(m.block()), 4);
    EXPECT_EQ(cells(m.block())[1].w2, 30u);
    EXPECT_EQ(m.record()->count, 2);
    int32_t slot = -1, start = 0, step = 0;
    Cell one = integer(1);
    EXPECT_EQ(hashtable::find_next(m.table(), &one, slot, start, step), cells(m.block()));
    EXPECT_EQ(hashtable::find_next(m.table(), &one, slot, start, step), nullptr);
    EXPECT_EQ(hashtable::find_next(m.table(), &one, slot, start, step), nullptr);

    // A removed key stays live with a value of header 0, counted once however often removed.
    hashtable::delete_(m.table(), cells(m.block()));
    hashtable::delete_(m.table(), cells(m.block()));
    EXPECT_EQ(cells(m.block())[1].header, 0u);
    EXPECT_EQ(m.record()->count, 1);
    EXPECT_EQ(m.record()->filled, 2);
    EXPECT_EQ(find(m, integer(1)), 0);
}

TEST_F(HashTable, MapSearchesWordsAsSetWordsWithoutTouchingTheCallersCell) {
    Held m = indexed(block_of({Cell{TYPE_SET_WORD, 0, 1, 0}, integer(10)}), 3, hashtable::KIND_MAP);
    Cell w{TYPE_WORD, 0, 1, 0};
    EXPECT_EQ(find(m, w), 0);
    EXPECT_EQ(type_of(w), uint32_t(TYPE_WORD));

    // Even when the compare raises an error.
    hashtable::actions_compare = [](const Cell*, const Cell*, int32_t) -> bool { fire(ErrorId::script_invalid_arg); };
    Cell tw = word(1);
    stack::push_try_frame(&tw);
    EXPECT_EQ(run(THROW_ERROR, [&] { find(m, w); }), THROW_ERROR);
    EXPECT_EQ(type_of(w), uint32_t(TYPE_WORD));
}

TEST_F(HashTable, MapChurnStaysBounded) {
    Held m = indexed(ints({1, 10}), 3, hashtable::KIND_MAP);
    for (int32_t k = 100; k < 1100; k++) {
        int32_t p = append_and_put(m, integer(k));
        append(m.block(), integer(k));
        hashtable::delete_(m.table(), cells(m.block()) + p);
    }
    EXPECT_LE(m.record()->slots, 16u);
    EXPECT_LE(length(m.block()), 16);
    EXPECT_EQ(m.record()->count, 1);
    int32_t p = find(m, integer(1));
    ASSERT_GE(p, 0);
    EXPECT_EQ(cells(m.block())[p + 1].w2, 10u);
}

TEST_F(HashTable, NodeKeyedEntries) {
    Held h = table_of(3, hashtable::KIND_NODES, 1);
    // Keys are series nodes, held on the data stack as binary! values.
    Cell* keys = stack::top;
    for (int i = 0; i < 100; i++) keep(Cell{TYPE_BINARY, 0, memory::alloc_bytes(1), 0});
    auto key = [&](int i) { return keys[i].w2; };

    Cell* v = hashtable::put_ptr(h.table(), key(0));
    EXPECT_EQ(type_of(v[-1]), uint32_t(TYPE_UNSET));
    *v = integer(7);
    EXPECT_EQ(hashtable::get_ptr(h.table(), key(0))->w2, 7u);
    EXPECT_EQ(hashtable::delete_ptr(h.table(), key(0))->w2, 7u);
    EXPECT_EQ(hashtable::get_ptr(h.table(), key(0)), nullptr);
    int32_t cells_before = length(h.record()->block);
    hashtable::put_ptr(h.table(), key(0));  // the deleted slot's entry is reused
    EXPECT_EQ(length(h.record()->block), cells_before);

    // Growing keeps every entry and its value.
    for (int i = 0; i < 100; i++) *hashtable::put_ptr(h.table(), key(i)) = integer(i);
    EXPECT_EQ(h.record()->count, 100);
    for (int i = 0; i < 100; i++) EXPECT_EQ(hashtable::get_ptr(h.table(), key(i))->w2, uint32_t(i));

    // Node compaction gives a key a new node: the next lookup re-indexes before probing.
    Off moved = keep(Cell{TYPE_BINARY, 0, memory::alloc_bytes(1), 0}).block();
    Cell* entry = hashtable::get_ptr(h.table(), key(5)) - 1;
    entry->w1 = moved;
    uint32_t saved = collector::nodes_cycles;
    collector::nodes_cycles++;
    ASSERT_NE(hashtable::get_ptr(h.table(), moved), nullptr);
    EXPECT_EQ(hashtable::get_ptr(h.table(), moved)->w2, 5u);
    EXPECT_EQ(hashtable::get_ptr(h.table(), key(5)), nullptr);
    EXPECT_EQ(h.record()->stamp, collector::nodes_cycles + 1);
    collector::nodes_cycles = saved;
}

namespace {
// A collector stand-in: marks buffers as the collector does, values of block! type only.
bool mark_node(Off* slot) {
    SeriesBuffer* b = buffer_of(*slot);
    bool fresh = !(b->flags & SERIES_MARK);
    b->flags |= SERIES_MARK;
    return fresh;
}
void mark_values(Cell* first, Cell* end) {
    for (Cell* c = first; c < end; c++)
        if (type_of(*c) == TYPE_BLOCK) mark_node(&c->w2);
}
void mark_series(Off* slot) {
    if (!mark_node(slot)) return;
    SeriesBuffer* b = buffer_of(*slot);
    mark_values(at<Cell>(b->head), at<Cell>(b->tail));
}
bool marked(Off node) { return buffer_of(node)->flags & SERIES_MARK; }
}  // namespace

TEST_F(HashTable, MarkingAndSweepingNodeKeyedTables) {
    // Everything is made first and held on the data stack; the marking below allocates nothing,
    // so the marks it sets meet no collection.
    auto node = [](Off n) { return keep(Cell{TYPE_BINARY, 0, n, 0}).c; };
    Cell *k1 = node(memory::alloc_bytes(1)), *k2 = node(memory::alloc_bytes(1));
    Cell *held = node(memory::alloc_cells(1)), *stale = node(memory::alloc_cells(1));
    struct Entry {
        Cell *key, *owner;
        bool key_alive, owner_alive;
    } entries[] = {{node(memory::alloc_bytes(1)), node(memory::alloc_cells(2)), true, true},
                   {node(memory::alloc_bytes(1)), node(memory::alloc_cells(2)), false, true},
                   {node(memory::alloc_bytes(1)), node(memory::alloc_cells(2)), true, false}};
    Held t = table_of(3, hashtable::KIND_NODES, 1);
    Held owners = table_of(3, hashtable::KIND_OWNERS, 3);
    *hashtable::put_ptr(t.table(), k1->w2) = Cell{TYPE_BLOCK, 0, held->w2, 0};
    *hashtable::put_ptr(t.table(), k2->w2) = Cell{TYPE_BLOCK, 0, stale->w2, 0};
    hashtable::delete_ptr(t.table(), k2->w2);
    for (const Entry& e : entries) hashtable::put_ptr(owners.table(), e.key->w2)[1] = Cell{TYPE_OBJECT, e.owner->w2, 0, 0};
    const hashtable::MarkOps ops{mark_node, mark_series, mark_values};

    // A node-keyed table marks its live entries, never the cells of a deleted one.
    hashtable::mark(&t.c->w3, ops);
    EXPECT_TRUE(marked(k1->w2) && marked(held->w2) && marked(t.record()->keys));
    EXPECT_FALSE(marked(k2->w2) || marked(stale->w2));

    // The owner table holds its entries weakly: an entry goes once its series or owner died.
    hashtable::mark(&owners.c->w3, ops);
    for (const Entry& e : entries) EXPECT_FALSE(marked(e.key->w2) || marked(e.owner->w2));
    EXPECT_TRUE(marked(owners.table()) && marked(owners.record()->block));
    for (const Entry& e : entries) {
        if (e.key_alive) buffer_of(e.key->w2)->flags |= SERIES_MARK;
        if (e.owner_alive) buffer_of(e.owner->w2)->flags |= SERIES_MARK;
    }
    hashtable::sweep_dead_keys(&owners.c->w3);
    for (const Entry& e : entries)
        EXPECT_EQ(hashtable::get_ptr(owners.table(), e.key->w2) != nullptr, e.key_alive && e.owner_alive);
    EXPECT_EQ(owners.record()->count, 1);
}

TEST_F(HashTable, InterningKeepsCaseFamilies) {
    Held h = table_of(4, hashtable::KIND_SYMBOLS, 1);
    auto intern = [&](const std::string& s, bool canonical = false) {
        return symbol::intern(h.table(), s.data(), uint32_t(s.size()), canonical);
    };
    auto alias = [&](int32_t id) { return int32_t(cells(h.record()->block)[id - 1].w1); };
    struct Case {
        const char* name;
        bool canonical;
        int32_t id, alias;
    } cases[] = {
        {"foo", false, 1, -1}, {"foo", false, 1, -1}, {"Foo", false, 2, 1},  {"FOO", false, 3, 1},
        {"fOO", true, 1, -1},  {"bar", true, 4, -1},  {"\xC3\xA9t\xC3\xA9", false, 5, -1},
        {"\xC3\x89t\xC3\xA9", false, 6, -1},  // é and É are not ASCII letters: two families
    };
    for (const Case& c : cases) {
        EXPECT_EQ(intern(c.name, c.canonical), c.id) << c.name;
        EXPECT_EQ(alias(c.id), c.alias) << c.name;
    }
    EXPECT_EQ(length(h.record()->block), 6);

    // Growth re-places the entries; aliases still name the first-interned member.
    for (int i = 0; i < 500; i++) intern("n" + std::to_string(i));
    for (int i = 0; i < 500; i++) {
        std::string upper = "N" + std::to_string(i);
        int32_t id = intern(upper);
        EXPECT_EQ(alias(id), intern("n" + std::to_string(i)));
        EXPECT_EQ(intern(upper, true), alias(id));
    }
    EXPECT_GT(h.record()->slots, 1024u);
    const SeriesBuffer* name = buffer_of(cells(h.record()->block)[1].w3);
    EXPECT_EQ(name->tail - name->head, 3u);
    EXPECT_EQ(std::memcmp(at(name->head), "Foo", 4), 0);  // with its zero byte
}

TEST_F(HashTable, WordTablesFindAndAdd) {
    Held h = table_of(4, hashtable::KIND_SYMBOLS);
    const Off ctx = 0x1230;
    int32_t result = -9;
    // Symbols 1 and 2 are one family.
    struct Step {
        int32_t symbol;
        bool add, case_insensitive;
        int32_t answer, result;
    } steps[] = {
        {1, false, true, -1, -9}, {1, true, true, -1, 0},   {2, false, true, 0, 0},  {2, false, false, -1, 0},
        {2, true, false, -1, 1},  {2, false, false, 1, 1}, {1, true, true, 0, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(hashtable::put_word(h.table(), s.symbol, s.add ? ctx : 0, &result, s.case_insensitive), s.answer);
        EXPECT_EQ(result, s.result);
    }
    const Cell& w = cells(h.record()->block)[1];
    EXPECT_EQ(type_of(w), uint32_t(TYPE_WORD));
    EXPECT_EQ(w.w1, ctx);
    EXPECT_EQ(w.w2, 2u);
    EXPECT_EQ(w.w3, 1u);

    // A derived context gets its own copy of the words.
    Cell model{TYPE_CONTEXT, h.table(), 0, 0};
    Held derived = keep(Cell{TYPE_HASH, 0, 0, hashtable::init(0, &model, hashtable::KIND_SYMBOLS, 2)});
    EXPECT_NE(derived.record()->block, h.record()->block);
    EXPECT_EQ(hashtable::put_word(derived.table(), 9, ctx, &result, true), -1);
    EXPECT_EQ(hashtable::put_word(h.table(), 9, 0, &result, true), -1);
    EXPECT_EQ(hashtable::put_word(derived.table(), 2, 0, &result, false), 1);

    // Word tables grow 16- to 32-fold.
    for (int32_t s = 10; s < 15; s++) hashtable::put_word(h.table(), s, ctx, &result, true);
    EXPECT_EQ(h.record()->slots, 256u);  // 16 * (8 + 1), up to a power of two
    for (int32_t s = 10; s < 15; s++) EXPECT_EQ(hashtable::put_word(h.table(), s, 0, &result, true), s - 8);
}

TEST(PointerTable, PutGetDeleteAndGrow) {
    ptrtable::Table* t = ptrtable::make(3);
    for (uint32_t k = 1; k <= 100; k++) ptrtable::put(t, k * 16, k);
    ptrtable::put(t, 16, 1000);  // replaces
    for (uint32_t k = 2; k <= 100; k += 2) ptrtable::delete_(t, k * 16);
    EXPECT_EQ(ptrtable::count(t), 50);
    EXPECT_GE(t->slots, 128u);
    for (uint32_t k = 1; k <= 100; k++) {
        uint32_t* v = ptrtable::get(t, k * 16);
        if (k % 2 == 0) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(*v, k == 1 ? 1000 : k);
        }
    }
    int32_t walked = 0;
    for (ptrtable::Entry* e = ptrtable::next(t, nullptr); e; e = ptrtable::next(t, e)) walked++;
    EXPECT_EQ(walked, 50);
    ptrtable::clear(t);
    EXPECT_EQ(ptrtable::get(t, 16), nullptr);
    ptrtable::destroy(t);
}
