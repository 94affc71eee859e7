#include "runtime/sort.hpp"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <iterator>

#include "runtime/fire.hpp"
#include "runtime/heap.hpp"

namespace zem::sort {

namespace {

constexpr uint32_t MIN_RUN = 24;
constexpr uint32_t PROBE_STRIDE = 97;
constexpr uint32_t GROWTH_STEP = 10;
constexpr uint32_t SHORTEST_RUN = 4;
constexpr uint32_t INSERTION_BELOW = 8;
constexpr uint32_t PLAIN_REGION = 63;  // median-of-three region of a large array without sample

Cell unavailable(const Cell*, const Cell*, const Cell*) { fire(ErrorId::internal_not_done); }

// An array of records with its comparator, addressed by record index.
struct Records {
    uint8_t* base;
    uint32_t width;
    bool bytewise;
    uintptr_t op;
    uint32_t extra;
    Compare compare;

    uint8_t* at(uint64_t i) const { return base + i * width; }
    int32_t cmp(uint64_t i, uint64_t j) const { return compare(at(i), at(j), op, extra); }
    int32_t cmp_to(uint64_t i, const uint8_t* p) const { return compare(at(i), p, op, extra); }
    void exchange(uint64_t i, uint64_t j) const {
        if (i != j) swap(at(i), at(j), width, bytewise);
    }
    void copy(uint8_t* to, const uint8_t* from) const { std::memcpy(to, from, width); }
    // Reverses records [first, end).
    void reverse(uint64_t first, uint64_t end) const {
        while (end > first + 1) exchange(first++, --end);
    }
    // Moves the block of k records at `from` to `to` by swaps, keeping its order; the records
    // found at `to` take the places left.
    void move_block(uint64_t from, uint64_t to, uint64_t k) const {
        if (to < from) {
            for (uint64_t t = 0; t < k; t++) exchange(to + t, from + t);
        } else if (to > from) {
            for (uint64_t t = k; t-- > 0;) exchange(to + t, from + t);
        }
    }
    // Adjacent swaps while the left record compares greater: records [first, end) sorted, with
    // [first, sorted) already in order.
    void insertion(uint64_t first, uint64_t sorted, uint64_t end) const {
        for (uint64_t i = std::max(sorted, first + 1); i < end; i++)
            for (uint64_t j = i; j > first && cmp(j - 1, j) > 0; j--) exchange(j - 1, j);
    }
};

Records records_of(uint8_t* base, uint32_t width, uintptr_t op, uint32_t extra, Compare compare) {
    return Records{base, width, width % 4 != 0, op, extra, compare};
}

// --- Merge sort ------------------------------------------------------------------------------

// The end of the run from `start`, extended by insertion to the minimum run.
uint32_t next_run(const Records& r, uint32_t start, uint32_t n) {
    const uint8_t* end = count_run(r.at(start), r.at(n), r.width, r.op, r.extra, r.compare);
    uint32_t run_end = uint32_t((end - r.base) / r.width);
    if (run_end - start < MIN_RUN) {
        const uint32_t extended = std::min(n, start + MIN_RUN);
        r.insertion(start, run_end, extended);
        run_end = extended;
    }
    return run_end;
}

// The node power of the boundary between runs [s1, e1) and [e1, e2) of n records: the first
// bit where the binary fractions of the two runs' midpoints differ.
uint32_t node_power(uint64_t s1, uint64_t e1, uint64_t e2, uint64_t n) {
    uint64_t a = s1 + e1, b = e1 + e2;
    uint32_t power = 1;
    while ((a >= n) == (b >= n)) {
        if (a >= n) {
            a -= n;
            b -= n;
        }
        a *= 2;
        b *= 2;
        power++;
    }
    return power;
}

// --- Quicksort -------------------------------------------------------------------------------

// Whether the pair (i, j) is in order in the direction (1 ascending, -1 descending); equal
// records always are.
bool in_order(const Records& r, uint64_t i, uint64_t j, int dir) {
    const int32_t c = r.cmp(i, j);
    return dir > 0 ? c <= 0 : c >= 0;
}

// Grows the prefix [0, prefix) in direction dir by runs found at probe points; answers its new
// length.
uint32_t grow_prefix(const Records& r, uint32_t n, uint32_t prefix, int dir) {
    uint64_t q = prefix - 1;
    while (q < n) {
        uint64_t lo = q;
        while (lo > prefix - 1 && in_order(r, lo - 1, lo, dir)) lo--;
        uint64_t hi = q + 1;
        while (hi < n && in_order(r, hi - 1, hi, dir)) hi++;
        const uint64_t len = hi - lo;
        if (len >= SHORTEST_RUN) {
            if (lo == prefix - 1) {
                // The run continues the prefix: one ordered stretch.
                prefix = uint32_t(hi);
            } else if (prefix == 1) {
                r.move_block(lo, 0, len);
                prefix = uint32_t(len);
            } else {
                const uint64_t k = std::min<uint64_t>(len / 2, (prefix - 1) / 4);
                uint64_t i = 0;
                while (i < k && !in_order(r, prefix - 1 - i, lo + i, dir)) i++;
                if (i < k) {
                    prefix -= uint32_t(i);
                    lo += i;
                    for (uint64_t t = 0; t < hi - lo; t++) r.exchange(prefix + t, lo + t);
                    prefix += uint32_t(hi - lo);
                }
            }
        }
        q = hi - 1 + GROWTH_STEP;
    }
    return prefix;
}

void core(const Records& r, int64_t s, uint32_t n);

// One partition step of the core on n records at r.base; answers false when the sort is done,
// else the next (s, n) to loop on.
bool partition_step(const Records& r, int64_t& s, uint32_t& n) {
    uint64_t m = n;
    uint64_t pivot = 0, upper_start = 0;
    const uint64_t a = uint64_t(s < 0 ? -s : s);
    if (a < 3) {
        if (n > 511) m = PLAIN_REGION;
        r.exchange(m / 2, 1);
        if (r.cmp(0, 1) > 0) r.exchange(0, 1);
        if (r.cmp(1, m - 1) > 0) {
            r.exchange(1, m - 1);
            if (r.cmp(0, 1) > 0) r.exchange(0, 1);
        }
        pivot = 1;
        upper_start = m - 1;
    } else {
        if (a <= n / 256) m = 16 * a - 1;
        bool front = s > 0;
        if (s < 0) {
            if (m < n) {
                r.move_block(n - a, 0, a);
                front = true;
            } else {
                const uint64_t h = (a + 1) / 2;
                r.move_block(n - a, 0, h);
                pivot = h - 1;
                upper_start = n - a / 2;
            }
        }
        if (front) {
            if (m < n) {
                const uint64_t stride = n / m;
                for (uint64_t t = a; t < m; t++) r.exchange(t, t * stride);
            }
            r.move_block(a - a / 2, m - a / 2, a / 2);
            pivot = (a - 1) / 2;
            upper_start = m - a / 2;
        }
    }
    const uint64_t lower = pivot;
    const uint64_t upper = m - upper_start;

    // Three-way partition of (pivot, upper_start): less, then greater, with the records equal to
    // the pivot gathered just after it.
    const uint8_t* p = r.at(pivot);
    int64_t i = int64_t(pivot) + 1, j = int64_t(upper_start) - 1, eq = int64_t(pivot) + 1;
    for (;;) {
        while (i <= j) {
            const int32_t c = r.cmp_to(uint64_t(i), p);
            if (c > 0) break;
            if (c == 0) r.exchange(uint64_t(eq++), uint64_t(i));
            i++;
        }
        int32_t cj = 1;
        while (j > i) {
            cj = r.cmp_to(uint64_t(j), p);
            if (cj <= 0) break;
            j--;
        }
        if (i >= j) break;
        r.exchange(uint64_t(i), uint64_t(j));
        if (cj == 0) r.exchange(uint64_t(eq++), uint64_t(i));
        i++;
        j--;
    }
    // The pivot and its equals go between the less and the greater records.
    const uint64_t equals = uint64_t(eq) - pivot, less = uint64_t(i - eq);
    const uint64_t k = std::min(equals, less);
    for (uint64_t t = 0; t < k; t++) r.exchange(pivot + t, uint64_t(i) - k + t);
    const uint64_t less_end = pivot + less;
    const uint64_t greater = m - uint64_t(i);

    if (greater > upper) {
        Records g = r;
        g.base = r.at(uint64_t(i));
        core(g, -int64_t(upper), uint32_t(greater));
    }
    if (m < n) {
        if (less_end > lower) core(r, int64_t(lower), uint32_t(less_end));
        s = int64_t(m);
        return true;
    }
    if (less_end <= lower) return false;
    n = uint32_t(less_end);
    s = int64_t(lower);
    return true;
}

void core(const Records& r, int64_t s, uint32_t n) {
    while (n >= INSERTION_BELOW)
        if (!partition_step(r, s, n)) return;
    r.insertion(0, 1, n);
}

}  // namespace

CallComparator call_comparator = unavailable;

void swap(uint8_t* a, uint8_t* b, uint32_t bytes, bool bytewise) {
    if (!bytewise && bytes % 4 == 0) {
        for (uint32_t k = 0; k < bytes; k += 4) {
            uint32_t x, y;
            std::memcpy(&x, a + k, 4);
            std::memcpy(&y, b + k, 4);
            std::memcpy(a + k, &y, 4);
            std::memcpy(b + k, &x, 4);
        }
        return;
    }
    for (uint32_t k = 0; k < bytes; k++) std::swap(a[k], b[k]);
}

WorkArea::~WorkArea() {
    if (data_) runtime::free(data_);
}

uint8_t* WorkArea::allocate(size_t bytes) {
    if (data_) runtime::free(data_);
    data_ = static_cast<uint8_t*>(runtime::alloc(bytes ? bytes : 1));
    return data_;
}

uint8_t* count_run(uint8_t* start, uint8_t* end, uint32_t width, uintptr_t op, uint32_t extra,
                   Compare compare) {
    const Records r = records_of(start, width, op, extra, compare);
    const uint64_t n = uint64_t(end - start) / width;
    if (n < 2) return end;
    uint64_t i = 1;
    if (r.cmp(0, 1) > 0) {
        while (i + 1 < n && r.cmp(i, i + 1) > 0) i++;
        r.reverse(0, i + 1);
    } else {
        while (i + 1 < n && r.cmp(i, i + 1) <= 0) i++;
    }
    return r.at(i + 1);
}

void merge(uint8_t* low, uint8_t* middle, uint8_t* high, uint8_t* work, const Context& c) {
    const uint32_t w = c.width;
    const size_t left = size_t(middle - low), right = size_t(high - middle);
    auto greater = [&](const uint8_t* x, const uint8_t* y) { return c.compare(x, y, c.op, c.extra) > 0; };
    if (left <= right) {
        std::memcpy(work, low, left);
        const uint8_t* l = work;
        const uint8_t* l_end = work + left;
        const uint8_t* r = middle;
        uint8_t* out = low;
        while (l < l_end && r < high) {
            if (greater(l, r)) {
                std::memcpy(out, r, w);
                r += w;
            } else {
                std::memcpy(out, l, w);
                l += w;
            }
            out += w;
        }
        std::memcpy(out, l, size_t(l_end - l));
    } else {
        std::memcpy(work, middle, right);
        const uint8_t* l = middle;  // one past the left record still to place
        const uint8_t* r = work + right;
        uint8_t* out = high;
        while (l > low && r > work) {
            out -= w;
            if (greater(l - w, r - w)) {
                l -= w;
                std::memcpy(out, l, w);
            } else {
                r -= w;
                std::memcpy(out, r, w);
            }
        }
        std::memcpy(low, work, size_t(r - work));
    }
}

void merge_sort(uint8_t* base, uint32_t n, uint32_t width, uintptr_t op, uint32_t extra,
                Compare compare, uint8_t* work) {
    if (n < 2) return;
    WorkArea own;
    if (!work) {
        const int64_t bytes = int64_t(n / 2) * width;
        if (bytes > INT32_MAX) fire(ErrorId::script_too_long);
        work = own.allocate(size_t(bytes));
    }
    const Records r = records_of(base, width, op, extra, compare);
    const Context c{width, op, extra, compare};
    struct Pending {
        uint32_t start;
        uint32_t power;
    };
    // Powers on the stack rise strictly and never pass log2(2n) + 1; entry 0 is a sentinel.
    Pending pending[66] = {};
    uint32_t top = 0;

    uint32_t a_start = 0;
    uint32_t a_end = next_run(r, 0, n);
    while (a_end < n) {
        const uint32_t b_end = next_run(r, a_end, n);
        const uint32_t power = node_power(a_start, a_end, b_end, n);
        while (pending[top].power > power) {
            merge(r.at(pending[top].start), r.at(a_start), r.at(a_end), work, c);
            a_start = pending[top--].start;
        }
        assert(top + 1 < std::size(pending));
        pending[++top] = Pending{a_start, power};
        a_start = a_end;
        a_end = b_end;
    }
    for (; top > 0; top--) {
        merge(r.at(pending[top].start), r.at(a_start), r.at(n), work, c);
        a_start = pending[top].start;
    }
}

void quick_sort(uint8_t* base, uint32_t n, uint32_t width, uintptr_t op, uint32_t extra,
                Compare compare) {
    if (n < 2) return;
    const Records r = records_of(base, width, op, extra, compare);

    // The leading stretch ordered in one direction (equal pairs fit either).
    int dir = 0;
    uint32_t stop = 1;
    for (; stop < n; stop++) {
        const int32_t c = r.cmp(stop - 1, stop);
        if (c == 0) continue;
        const int d = c < 0 ? 1 : -1;
        if (dir == 0) dir = d;
        else if (d != dir) break;
    }
    uint32_t prefix = stop;
    int64_t score = int64_t(prefix) * dir;

    // Sampled pairs beyond it tell how ordered the rest is.
    for (uint64_t j = uint64_t(stop) + 1; j < n; j += PROBE_STRIDE) {
        const int32_t c = r.cmp(j - 1, j);
        if (c < 0) score++;
        else if (c > 0) score--;
    }

    if (prefix < n && (score < 0 ? -score : score) > int64_t(n / 512)) {
        if ((score > 0 ? 1 : -1) != dir) {
            prefix = 1;
            dir = -dir;
        }
        prefix = grow_prefix(r, n, prefix, dir);
    }

    if (dir < 0) r.reverse(0, prefix);
    if (prefix < n) core(r, int64_t(prefix), n);
}

void quick_sort_core(uint8_t* base, int32_t s, uint32_t n, uint32_t width, uintptr_t op,
                     uint32_t extra, Compare compare) {
    core(records_of(base, width, op, extra, compare), s, n);
}

uint32_t column_flags(const Cell* compare, bool skip_given, bool all, int32_t size) {
    if (!skip_given || all) fire(ErrorId::script_bad_refines);
    const int32_t column = int32_t(compare->w2);
    if (column < 1 || column > size) fire(ErrorId::script_out_of_range, compare);
    return uint32_t(column - 1) << 2;
}

}  // namespace zem::sort
