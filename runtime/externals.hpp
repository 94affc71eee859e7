// The external-resource table: resources the collector cannot see (platform bitmaps and the like)
// registered with a kind whose release function the first collection that finds them unmarked
// calls. Records are referred to by index; values keep that index (a handle! in its third word).
#pragma once
#include <cstdint>

namespace zem::externals {

using ReleaseFn = void (*)(void* resource);

constexpr int32_t KIND_CAPACITY = 20;
constexpr int32_t INITIAL_RECORDS = 1000;
constexpr uint32_t RECORD_MARK = 0x80000000u;
constexpr uint32_t RECORD_FREE = 0x40000000u;  // the kind word of a free record
constexpr uint32_t RECORD_KIND_MASK = 0xFFu;

struct Kind {
    const char* name;
    ReleaseFn release;
};

struct Record {
    uint32_t kind;   // kind number in bits 0-7, the mark in bit 31; RECORD_FREE when free
    int32_t next;    // next index in the used or the free list, -1 ending it
    void* resource;  // null when free
};

struct Table {
    Kind* kinds;
    int32_t kind_count;
    Record* records;
    int32_t capacity;
    int32_t used;  // head of the used list, -1 when empty
    int32_t free;  // head of the free list
};
extern Table table;

void init();
// Answers the kind's number, from 1. More than KIND_CAPACITY kinds raise internal limit-hit.
int32_t register_kind(const char* name, ReleaseFn release);
// Answers the record's index; the records double when the free list is down to its last entry.
int32_t store(void* resource, int32_t kind);
// Drops a record, calling the kind's release function first when asked; answers -1.
int32_t remove(int32_t index, bool release);
// Marks a record (and sets its resource when one is given); true when it was not marked yet.
bool mark(int32_t index, void* resource);
// After marking: releases and frees every unmarked record, clears the marks of the others.
void sweep();
void release(uint32_t kind_word, void* resource);
void replace(int32_t index, void* resource);
void for_each(int32_t kind, void (*fn)(void* resource));

}  // namespace zem::externals
