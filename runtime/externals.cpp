/*
 * Keeps external resources in one growable array of records, threaded by index into a used list
 * and a free list, so an index stays valid when the array moves. init must run before kinds are
 * registered or resources stored. A collection then marks the records it reaches, and sweep
 * releases the rest and clears the marks for the next round.
 */
#include "runtime/externals.hpp"

#include "runtime/fire.hpp"
#include "runtime/heap.hpp"

namespace zem::externals {

Table table = {nullptr, 0, nullptr, 0, -1, -1};

namespace {

// Chains records [from, to) into one list in index order; the last ends it.
void chain_free(int32_t from, int32_t to) {
    for (int32_t i = from; i < to; i++) {
        table.records[i] = Record{RECORD_FREE, i + 1 < to ? i + 1 : -1, nullptr};
    }
}

void to_free_list(int32_t index) {
    table.records[index] = Record{RECORD_FREE, table.free, nullptr};
    table.free = index;
}

// The mask drops the mark bit, so 0x80000003 gives kind 3 and reads kinds[2]. Kind 0 and
// unregistered numbers give null, which makes release do nothing.
ReleaseFn release_of(uint32_t kind_word) {
    int32_t kind = int32_t(kind_word & RECORD_KIND_MASK);
    if (kind == 0 || kind > table.kind_count) return nullptr;
    return table.kinds[kind - 1].release;
}

}  // namespace

void init() {
    // The kinds survive a repeated init, so numbers already handed out stay valid; the records
    // start afresh.
    if (!table.kinds) table.kinds = static_cast<Kind*>(runtime::alloc_zeroed(KIND_CAPACITY * sizeof(Kind)));
    if (table.records) runtime::free(table.records);
    table.records = static_cast<Record*>(runtime::alloc(INITIAL_RECORDS * sizeof(Record)));
    table.capacity = INITIAL_RECORDS;
    chain_free(0, INITIAL_RECORDS);
    table.free = 0;
    table.used = -1;
}

int32_t register_kind(const char* name, ReleaseFn release) {
    if (table.kind_count >= KIND_CAPACITY) fire(ErrorId::internal_limit_hit);
    table.kinds[table.kind_count] = Kind{name, release};
    return ++table.kind_count;
}

int32_t store(void* resource, int32_t kind) {
    int32_t index = table.free;
    // The free list must never run empty, so its last entry is linked to new records before it is
    // taken. With 1000 records, the array grows to 2000, the entry's next becomes 1000, and that
    // is the new head.
    if (table.records[index].next == -1) {
        int32_t c = table.capacity;
        table.records = static_cast<Record*>(runtime::realloc(table.records, size_t(2 * c) * sizeof(Record)));
        table.capacity = 2 * c;
        chain_free(c, 2 * c);
        table.records[index].next = c;
    }
    Record& r = table.records[index];
    table.free = r.next;
    r = Record{uint32_t(kind) & RECORD_KIND_MASK, table.used, resource};
    table.used = index;
    return index;
}

int32_t remove(int32_t index, bool release_it) {
    Record& r = table.records[index];
    if (release_it) release(r.kind, r.resource);
    if (table.used == index) {
        table.used = r.next;
    } else {
        // The list is singly linked, so unlinking needs a walk to the predecessor. It must precede
        // to_free_list, which overwrites next.
        for (int32_t i = table.used; i != -1; i = table.records[i].next) {
            if (table.records[i].next == index) {
                table.records[i].next = r.next;
                break;
            }
        }
    }
    to_free_list(index);
    return -1;
}

bool mark(int32_t index, void* resource) {
    Record& r = table.records[index];
    bool fresh = !(r.kind & RECORD_MARK);
    r.kind |= RECORD_MARK;
    if (resource) r.resource = resource;
    return fresh;
}

void sweep() {
    int32_t kept = -1;
    for (int32_t i = table.used; i != -1;) {
        Record& r = table.records[i];
        // Read first, because freeing the record redirects its next into the free list.
        int32_t next = r.next;
        if (r.kind & RECORD_MARK) {
            r.kind &= ~RECORD_MARK;
            kept = i;
        } else {
            release(r.kind, r.resource);
            if (kept == -1)
                table.used = next;
            else
                table.records[kept].next = next;
            to_free_list(i);
        }
        i = next;
    }
}

void release(uint32_t kind_word, void* resource) {
    if (ReleaseFn fn = release_of(kind_word)) fn(resource);
}

void replace(int32_t index, void* resource) {
    Record& r = table.records[index];
    void* old = r.resource;
    // The new resource is in place before the old one is released; storing the same pointer again
    // releases nothing.
    r.resource = resource;
    if (old != resource) release(r.kind, old);
}

void for_each(int32_t kind, void (*fn)(void* resource)) {
    for (int32_t i = table.used; i != -1; i = table.records[i].next) {
        const Record& r = table.records[i];
        if (int32_t(r.kind & RECORD_KIND_MASK) == kind) fn(r.resource);
    }
}

}  // namespace zem::externals
