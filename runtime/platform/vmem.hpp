// Page-granular virtual memory inside the one arena that every runtime buffer lives in.
//
// The arena is 4 GiB of address space reserved at start-up without access. Its first 64 KiB are
// never committed, so offset 0 is a safe null; its last 64 KiB are never handed out either, so an
// offset just past any block never wraps. Right after the low guard lies the fixed region (buffers
// that never move); everything above it is handed out in runs of pages, first fit over a sorted
// list of free runs. Failures throw THROW_VMEM_ALLOC / THROW_VMEM_FREE (runtime/throw.hpp); the
// memory manager turns them into language errors.
#pragma once
#include <cstdint>

namespace zem {

using Off = uint32_t;  // an offset into the arena; 0 is null

namespace platform {

constexpr uint64_t ARENA_SIZE = 1ull << 32;
constexpr uint32_t ARENA_GUARD = 0x10000;           // never committed, at both ends
constexpr uint32_t FIXED_REGION = ARENA_GUARD;      // start of the fixed region
constexpr uint32_t FIXED_REGION_SIZE = 256u << 20;  // address space for buffers that never move
constexpr uint32_t RUNS_START = FIXED_REGION + FIXED_REGION_SIZE;
constexpr uint64_t RUNS_END = ARENA_SIZE - ARENA_GUARD;

// 4096 on every machine we run on; read from the system at arena set-up.
extern uint32_t page_size;

// Reserves the arena on the first call and answers its base; later calls answer the same base.
uint8_t* reserve_arena();

// A fresh run of committed, zero-filled read/write pages of at least `size` bytes.
Off alloc_virtual(uint64_t size);
// Releases the whole run that starts at `at` (it must be one this layer handed out); answers its
// length in bytes.
uint64_t free_virtual(Off at);
// The length of the handed-out run that starts at `at`; 0 when no run starts there.
uint64_t run_length(Off at);
// A run of at least `size` bytes whose first page alone is committed.
Off reserve_virtual(uint64_t size);
// Commits / decommits the pages covering [at, at + size); the range must lie inside one run
// handed out by this layer, or inside the fixed region.
void commit_virtual(Off at, uint64_t size);
void decommit_virtual(Off at, uint64_t size);

}  // namespace platform
}  // namespace zem
