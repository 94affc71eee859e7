/*
 * Hands out runs of whole pages from one reserved address range, named by their offset from its
 * base. reserve_arena must come first, since it fills the list of free runs. A run moves from
 * free_runs to used_runs when taken, lowest fitting one first, and back when freed, joining its
 * free neighbours. Reserved pages are inaccessible until committed, and failures are thrown as
 * codes.
 */
#include "runtime/platform/vmem.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <iterator>
#include <map>

#include "runtime/throw.hpp"

namespace zem::platform {

uint32_t page_size = 4096;

namespace {

uint8_t* base = nullptr;
// Free and handed-out runs of the run region, start -> byte length.
std::map<Off, uint64_t> free_runs;
std::map<Off, uint64_t> used_runs;

uint64_t round_pages(uint64_t size) { return (size + page_size - 1) / page_size * page_size; }

// True when [at, at + size) lies inside one handed-out run (the fixed region counts as one).
bool inside_run(Off at, uint64_t size) {
    // Steps back to the last run that starts at or before at; the sums below are 64-bit so they
    // cannot wrap.
    auto it = used_runs.upper_bound(at);
    if (it == used_runs.begin()) return false;
    --it;
    return uint64_t(at) + size <= uint64_t(it->first) + it->second;
}

bool commit(Off at, uint64_t size) {
    return mprotect(base + at, size, PROT_READ | PROT_WRITE) == 0;
}

// Gives the pages back: zero-filled if they are ever committed again.
bool decommit(Off at, uint64_t size) {
    return madvise(base + at, size, MADV_DONTNEED) == 0 && mprotect(base + at, size, PROT_NONE) == 0;
}

Off take_run(uint64_t size) {
    if (size == 0 || size > RUNS_END - RUNS_START) throw_code(THROW_VMEM_ALLOC);
    for (auto it = free_runs.begin(); it != free_runs.end(); ++it) {
        if (it->second < size) continue;
        Off at = it->first;
        uint64_t rest = it->second - size;
        free_runs.erase(it);
        // The tail stays free: taking 0x4000 from a run of 0x10000 leaves 0xC000 at at + 0x4000.
        if (rest) free_runs.emplace(Off(at + size), rest);
        used_runs.emplace(at, size);
        return at;
    }
    throw_code(THROW_VMEM_ALLOC);
}

// With 0x1000 bytes free at 0x1000 and at 0x3000, giving back 0x1000 at 0x2000 first absorbs the
// upper run, then grows the lower one to 0x3000.
void give_run(Off at, uint64_t size) {
    auto next = free_runs.lower_bound(at);
    if (next != free_runs.end() && uint64_t(at) + size == next->first) {
        size += next->second;
        next = free_runs.erase(next);
    }
    if (next != free_runs.begin()) {
        auto prev = std::prev(next);
        if (uint64_t(prev->first) + prev->second == at) {
            prev->second += size;
            return;
        }
    }
    free_runs.emplace(at, size);
}

}  // namespace

uint8_t* reserve_arena() {
    if (base) return base;
    long ps = sysconf(_SC_PAGESIZE);
    if (ps > 0) page_size = uint32_t(ps);
    void* p = mmap(nullptr, ARENA_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw_code(THROW_VMEM_ALLOC);
    base = static_cast<uint8_t*>(p);
    free_runs.emplace(RUNS_START, RUNS_END - RUNS_START);
    used_runs.emplace(FIXED_REGION, FIXED_REGION_SIZE);
    return base;
}

Off alloc_virtual(uint64_t size) {
    size = round_pages(size);
    Off at = take_run(size);
    if (!commit(at, size)) {
        // Undone before throwing, so a failed request leaves the range available.
        used_runs.erase(at);
        give_run(at, size);
        throw_code(THROW_VMEM_ALLOC);
    }
    return at;
}

// Only the first page is usable at first; commit_virtual opens the rest as needed.
Off reserve_virtual(uint64_t size) {
    size = round_pages(size);
    Off at = take_run(size);
    if (!commit(at, page_size)) {
        used_runs.erase(at);
        give_run(at, size);
        throw_code(THROW_VMEM_ALLOC);
    }
    return at;
}

uint64_t free_virtual(Off at) {
    auto it = used_runs.find(at);
    if (it == used_runs.end() || at == FIXED_REGION) throw_code(THROW_VMEM_FREE);
    uint64_t size = it->second;
    // Done before the maps change, so a refused call leaves the run recorded as used.
    if (!decommit(at, size)) throw_code(THROW_VMEM_FREE);
    used_runs.erase(it);
    give_run(at, size);
    return size;
}

uint64_t run_length(Off at) {
    auto it = used_runs.find(at);
    return it == used_runs.end() || at == FIXED_REGION ? 0 : it->second;
}

void commit_virtual(Off at, uint64_t size) {
    Off first = at / page_size * page_size;
    // Widens to every page touched: with 4096-byte pages, 0x1000 bytes at 0x1800 become 0x2000 at
    // 0x1000.
    uint64_t span = round_pages(uint64_t(at) + size) - first;
    if (!inside_run(first, span) || !commit(first, span)) throw_code(THROW_VMEM_ALLOC);
}

// Rounds outward too, so everything on an edge page is lost, including bytes outside the range.
void decommit_virtual(Off at, uint64_t size) {
    Off first = at / page_size * page_size;
    uint64_t span = round_pages(uint64_t(at) + size) - first;
    if (!inside_run(first, span) || !decommit(first, span)) throw_code(THROW_VMEM_FREE);
}

}  // namespace zem::platform
