// The encoder's higher strategies: a binary tree of earlier positions (per short hash, ordered by
// the bytes that follow), match collection, the price model with its statistics, and the
// price-driven parse. Prices are in 1/256 of a bit.
#include <algorithm>
#include <cassert>

#include "compression/zstd_encode_internal.hpp"

namespace zem::zstd::enc {

namespace {

// Price of a slot that no match or literal run has reached yet. At 2^30 it loses to any real path
// over the few thousand slots of one parse, and a literal's price can still be added to it without
// overflowing int32.
constexpr int32_t UNREACHABLE = 0x40000000;

// Inserts position pos into its tree while searching it. Collect mode appends every match longer
// than the best so far to c.matches (from index *count) and answers the new count; otherwise it
// answers how many positions the caller may skip.
uint32_t tree_insert_and_search(Context& c, uint32_t pos, const uint8_t* end, uint32_t best, bool collect,
                                uint32_t count) {
    const uint8_t* base = c.base;
    const uint8_t* ip = base + pos;
    uint32_t h = hash8(ip, c.short_mask, 32 - c.hash_log);
    uint32_t cand = c.hash[h];
    // Positions are stored plus one, so 0 can mean an empty bucket or link. The new position
    // becomes the root, and the old root is the first candidate of the walk.
    c.hash[h] = pos + 1;
    uint32_t low = pos > c.window ? pos - c.window : 0;
    // A node's two links are reused tree_mask + 1 positions later. A candidate at or below
    // tree_low is the oldest still holding its own pair, so it may be linked but its children are
    // not followed. The value is signed because pos can be smaller than the mask.
    int64_t tree_low = int64_t(pos) - int64_t(c.tree_mask);
    // The two open links of the new node. The walk splits the old tree between them: each
    // candidate is hung on the side it belongs to, and that link then moves to the candidate's
    // child facing the new string.
    uint32_t* smaller = &c.chain[2 * (pos & c.tree_mask)];
    uint32_t* larger = smaller + 1;
    uint32_t dummy;
    uint32_t common_smaller = 0, common_larger = 0;
    // Starts at pos + 9 so that match_end - 8 is at least pos + 1, which keeps both kinds of
    // caller moving forward.
    uint32_t match_end = pos + 9;
    uint32_t max_len = uint32_t(end - ip);
    for (uint32_t budget = c.attempts; cand && budget; budget--) {
        uint32_t m = cand - 1;
        if (m < low) break;
        uint32_t* next = &c.chain[2 * (m & c.tree_mask)];
        // What is left of the tree sorts between the last smaller and the last larger candidate,
        // so it shares at least the shorter of their two prefixes. With 12 and 7 bytes in common,
        // comparing resumes at byte 7.
        uint32_t len = std::min(common_smaller, common_larger);
        len += match_length(ip + len, base + m + len, end);
        if (len > best) {
            best = len;
            if (m + len > match_end) match_end = m + len;
            if (collect) {
                assert(count < c.max_matches);
                c.matches[count++] = {pos - m + 3, len};
            }
            // Leaving here, cand is not yet linked, so the closing zeros cut it and the nodes
            // below it out of the tree.
            if (len > 4096) break;
        }
        if (len == max_len) break;  // no next byte to order it by
        if (base[m + len] < ip[len]) {
            *smaller = cand;
            common_smaller = len;
            if (int64_t(m) <= tree_low) {
                // The link to cand was just written. Pointing at dummy makes the closing zero land
                // there instead of erasing it.
                smaller = &dummy;
                break;
            }
            smaller = next + 1;
            cand = next[1];
        } else {
            *larger = cand;
            common_larger = len;
            if (int64_t(m) <= tree_low) {
                larger = &dummy;
                break;
            }
            larger = next;
            cand = next[0];
        }
    }
    *smaller = *larger = 0;
    if (collect) {
        // A long match that ends well past pos lets the positions inside it go uninserted. For pos
        // 1000 matching 300 bytes at 900, match_end is 1200 and insertion resumes at 1192.
        c.next_insert = match_end - 8;
        return count;
    }
    // Long matches in repetitive data allow a further jump: a best of 500 gives 116, and from 576
    // on it stays at 192. The larger of the two distances is returned, and it is at least 1.
    uint32_t skip = best > 384 ? std::min<uint32_t>(192, best - 384) : 0;
    return std::max(match_end - pos - 8, skip);
}

// Brings the tree up to target before a search there. With lazy_skip set, one position is inserted
// and the rest of the gap is passed over. A jump beyond target is dropped, since next_insert ends
// at target either way.
void tree_update(Context& c, uint32_t target, const uint8_t* end) {
    uint32_t p = c.next_insert;
    while (p < target) {
        p += tree_insert_and_search(c, p, end, 8, false, 0);
        if (c.lazy_skip) break;
    }
    c.next_insert = target;
}

// Matches at pos (repeat offsets, the 3-byte hash, then the tree), by rising length.
uint32_t collect_matches(Context& c, uint32_t pos, const uint8_t* end, const uint32_t rep[3], bool ll0) {
    // The position lies in a stretch that an earlier long match skipped, so it reports no matches
    // and the parse treats it as a literal.
    if (pos < c.next_insert) return 0;
    tree_update(c, pos, end);
    const uint8_t* base = c.base;
    const uint8_t* ip = base + pos;
    const uint32_t mm = uint32_t(c.min_match);
    const uint32_t max_len = uint32_t(end - ip);
    uint32_t best = mm - 1, count = 0;
    for (int k = 0; k < 3; k++) {
        // With no literals before the match, the repeat codes shift by one: repeat offsets 8, 20,
        // 50 are tried as 20, 50 and 7.
        uint32_t r = ll0 ? (k == 2 ? rep[0] - 1 : rep[k + 1]) : rep[k];
        // Rejects the zero that rep[0] - 1 can give, and distances that reach before the input or
        // outside the window, before any byte is read there.
        if (r < 1 || r > pos || r > c.window) continue;
        if (mm == 3 ? ((read32(ip) ^ read32(ip - r)) & 0xFFFFFF) != 0 : read32(ip) != read32(ip - r)) continue;
        uint32_t len = match_length(ip, ip - r, end);
        if (len > best && len >= mm) {
            c.matches[count++] = {uint32_t(k + 1), len};
            best = len;
            // Returns before pos enters the tree. next_insert is still pos, so the next
            // tree_update inserts it.
            if (len > c.sufficient || len == max_len) return count;
        }
    }
    if (mm == 3 && best < 3 && c.hash3) {
        const int shift = 32 - c.hash3_log;
        // The 3-byte table is filled lazily up to pos. The multiplier's low byte is zero, so the
        // fourth byte read drops out of the hash.
        for (uint32_t p = c.next3; p < pos; p++) c.hash3[(read32(base + p) * 0x35A7BD00u) >> shift] = p + 1;
        c.next3 = pos;
        uint32_t cand = c.hash3[(read32(ip) * 0x35A7BD00u) >> shift];
        if (cand) {
            uint32_t d = pos - (cand - 1);
            // At 262144 and beyond, the offset alone takes 18 raw bits, close to the 24 bits of
            // the three literals it would replace.
            if (d <= c.window && d < 262144) {
                uint32_t len = match_length(ip, ip - d, end);
                if (len >= 3) {
                    c.matches[count++] = {d + 3, len};
                    best = len;
                    if (len > c.sufficient || len == max_len) {
                        // Unlike the repeat-offset return above, this one leaves pos out of the
                        // tree for good.
                        c.next_insert = pos + 1;
                        return count;
                    }
                }
            }
        }
    }
    return tree_insert_and_search(c, pos, end, best, true, count);
}

// ---- Prices ----

int32_t weight(const Context& c, uint32_t x) {
    int hb = highbit(x + 1);
    int32_t w = hb * 256;
    if (c.opt_level >= 2) w += int32_t((uint64_t(x + 1) << 8) >> hb);
    return w;
}

// Caches the weight of each total, so that a symbol's price is base minus the weight of its count,
// roughly -log2 of its share. It has to run again after the counts change, or prices mix old
// totals with new counts.
void set_base_prices(Context& c) {
    Stats& s = *c.stats;
    s.lit_base = weight(c, s.lit_sum);
    s.ll_base = weight(c, s.ll_sum);
    s.ml_base = weight(c, s.ml_sum);
    s.of_base = weight(c, s.of_sum);
}

int32_t literal_price(const Context& c, uint8_t byte) {
    // The floor of 256 is one bit, the shortest a Huffman code can be.
    return std::max<int32_t>(256, c.stats->lit_base - weight(c, c.stats->lit[byte]));
}

int32_t literal_length_price(const Context& c, uint32_t ll) {
    int32_t extra = 0;
    // 131071 is the longest run the length codes reach, so a full 128 KB block of literals is
    // priced as that plus one bit.
    if (ll >= 131072) {
        ll = 131071;
        extra = 256;
    }
    uint32_t code = ll_code(ll);
    return LL_BITS[code] * 256 + c.stats->ll_base - weight(c, c.stats->ll[code]) + extra;
}

int32_t offset_price(const Context& c, uint32_t v) {
    int code = highbit(v);
    // An offset code also counts its raw bits: value 1003 has code 9 and 9 extra bits. The flat
    // 51, a fifth of a bit, tilts the parse toward fewer sequences.
    int32_t price = code * 256 + c.stats->of_base - weight(c, c.stats->of[code]) + 51;
    // Far offsets are penalised at opt_level 1 only: code 20 pays 2 bits more, code 22 pays 6.
    if (c.opt_level == 1 && code >= 20) price += (code - 19) * 512;
    return price;
}

int32_t match_price(const Context& c, uint32_t v, uint32_t len) {
    uint32_t code = ml_code(len);
    return offset_price(c, v) + ML_BITS[code] * 256 + c.stats->ml_base - weight(c, c.stats->ml[code]);
}

void update_stats(Context& c, const uint8_t* lits, uint32_t ll, uint32_t ml, uint32_t off) {
    Stats& s = *c.stats;
    // Each literal counts 2, and lit_sum grows by the same amount, so the sum stays equal to the
    // total of the counts.
    for (uint32_t i = 0; i < ll; i++) s.lit[lits[i]] += 2;
    s.lit_sum += 2 * ll;
    s.ll[ll_code(ll)]++;
    s.ll_sum++;
    s.ml[ml_code(ml)]++;
    s.ml_sum++;
    s.of[highbit(off)]++;
    s.of_sum++;
}

uint32_t sum_of(const uint32_t* counts, int n) {
    uint32_t sum = 0;
    for (int i = 0; i < n; i++) sum += counts[i];
    return sum;
}

// Shrinks counts so that newer data weighs more than old. Sums below 2^(limit + 1) are left alone;
// a sum of 20000 with limit 12 has factor 4, so each count is divided by 4. The added 1 keeps
// every symbol priced as possible.
void downscale(uint32_t* counts, int n, uint32_t& sum, int limit) {
    uint32_t factor = sum >> limit;
    if (factor <= 1) return;
    int shift = highbit(factor);
    for (int i = 0; i < n; i++) counts[i] = (counts[i] >> shift) + 1;
    sum = sum_of(counts, n);
}

void rescale_stats(Context& c, const uint8_t* start, const uint8_t* end) {
    Stats& s = *c.stats;
    if (!s.ready) {
        uint32_t occ[256] = {};
        for (const uint8_t* p = start; p < end; p++) occ[*p]++;
        // The first block is priced from its own byte histogram, strongly flattened: 700
        // occurrences become 3, and absent bytes stay 0.
        for (int i = 0; i < 256; i++) s.lit[i] = occ[i] ? (occ[i] >> 8) + 1 : 0;
        for (int i = 0; i < LL_SYMBOLS; i++) s.ll[i] = 1;
        s.ll[0] = 4;
        s.ll[1] = 2;
        for (int i = 0; i < ML_SYMBOLS; i++) s.ml[i] = 1;
        static constexpr uint32_t OF_SEED[11] = {6, 2, 1, 1, 2, 3, 4, 4, 4, 3, 2};
        for (int i = 0; i < OF_SYMBOLS; i++) s.of[i] = i < 11 ? OF_SEED[i] : 1;
        s.lit_sum = sum_of(s.lit, 256);
        s.ll_sum = sum_of(s.ll, LL_SYMBOLS);
        s.ml_sum = sum_of(s.ml, ML_SYMBOLS);
        s.of_sum = sum_of(s.of, OF_SYMBOLS);
        s.ready = true;
    } else {
        downscale(s.lit, 256, s.lit_sum, 12);
        downscale(s.ll, LL_SYMBOLS, s.ll_sum, 11);
        downscale(s.ml, ML_SYMBOLS, s.ml_sum, 11);
        downscale(s.of, OF_SYMBOLS, s.of_sum, 11);
    }
    set_base_prices(c);
}

}  // namespace

uint32_t tree_best_match(Context& c, const uint8_t* ip, const uint8_t* end, uint32_t* dist) {
    uint32_t pos = uint32_t(ip - c.base);
    if (pos < c.next_insert) return 0;
    tree_update(c, pos, end);
    uint32_t n = tree_insert_and_search(c, pos, end, 3, true, 0);
    // The placeholder offset has a high bit of 29, so the first candidate is accepted whatever its
    // distance.
    uint32_t best_len = 0, best_off = 999999999;
    for (uint32_t i = 0; i < n; i++) {
        const Match& m = c.matches[i];
        // One more byte of length is worth four offset bits. Against length 5 at distance 13,
        // length 6 at distance 4095 loses (8 bits more, 4 allowed), while length 8 wins (12
        // allowed).
        if (highbit(m.off - 2) - highbit(best_off) < 4 * (int(m.len) - int(best_len))) {
            best_len = m.len;
            best_off = m.off;
        }
    }
    if (!best_len) return 0;
    *dist = best_off - 3;
    return best_len;
}

// Works in rounds: price the positions reachable from ip, back-track the cheapest path, store its
// sequences, and restart after the last match. Statistics and repeat offsets carry over from round
// to round.
void find_optimal(Context& c, const uint8_t* start, const uint8_t* end) {
    rescale_stats(c, start, end);
    const uint8_t* base = c.base;
    // Searches hash 8 bytes at a position, so none starts within the last 8 bytes; these end up in
    // matches or in the last literals.
    const uint8_t* limit = end - 8;
    const uint8_t* ip = start;
    const uint8_t* anchor = start;
    if (ip == base) ip++;
    const uint32_t mm = uint32_t(c.min_match);
    Node* N = c.nodes;
    Match* M = c.matches;
    while (ip < limit) {
        uint32_t pos = uint32_t(ip - base);
        uint32_t run0 = uint32_t(ip - anchor);
        uint32_t n = collect_matches(c, pos, end, c.rep, run0 == 0);
        if (!n) {
            ip++;
            continue;
        }
        // The root already pays for the literals pending since anchor. Its mlen of 0 is what ends
        // the back-track.
        N[0] = {literal_length_price(c, run0), 0, 0, run0, {c.rep[0], c.rep[1], c.rep[2]}};
        const int32_t llp0 = literal_length_price(c, 0);
        uint32_t last;
        Node final_node;
        uint32_t final_pos;
        if (M[n - 1].len > c.sufficient) {
            final_node = {0, M[n - 1].off, M[n - 1].len, 0, {}};
            final_pos = M[n - 1].len;
        } else {
            for (uint32_t p = 1; p < mm; p++) N[p] = {UNREACHABLE, 0, 0, 1, {}};
            uint32_t len = mm;
            // Matches come by rising length, and each length is taken from the first one that
            // reaches it: with lengths 5 and 9, the second supplies 6 to 9.
            for (uint32_t i = 0; i < n; i++)
                for (; len <= M[i].len; len++)
                    N[len] = {N[0].price + llp0 + match_price(c, M[i].off, len), M[i].off, len, 0, {}};
            last = M[n - 1].len;
            assert(last < NODES - 1);
            bool shortcut = false;
            // Transitions only lead forward, so N[cur] is settled once its literal predecessor has
            // been compared.
            for (uint32_t cur = 1; cur <= last; cur++) {
                assert(cur < NODES - 1);
                Node& here = N[cur];
                // A match-reached entry takes the repeat offsets that follow its match.
                if (here.litlen == 0 && here.mlen) {
                    const Node& from = N[cur - here.mlen];
                    memcpy(here.rep, from.rep, sizeof here.rep);
                    update_rep(here.rep, here.off, from.litlen == 0);
                }
                // Kept because the literal path may overwrite this entry, while the match followed
                // by one literal may still win at the next position.
                const Node old = here;
                const Node& prev = N[cur - 1];
                uint32_t r = prev.litlen + 1;
                // prev.price already includes the price of a run of r - 1, so only the difference
                // to a run of r is added.
                int32_t lp = prev.price + literal_price(c, ip[cur - 1]) + literal_length_price(c, r) -
                             literal_length_price(c, r - 1);
                if (lp <= here.price) {
                    here = prev;
                    here.litlen = r;
                    here.price = lp;
                }
                if (c.opt_level >= 2 && old.litlen == 0 && old.mlen && cur + 1 <= last) {
                    int32_t llp1 = literal_length_price(c, 1);
                    if (llp1 < llp0) {
                        int32_t byte = literal_price(c, ip[cur]);
                        int32_t with_one = old.price + byte + llp1 - llp0;
                        int32_t lit_path = here.price + byte + literal_length_price(c, here.litlen + 1) -
                                           literal_length_price(c, here.litlen);
                        if (with_one < lit_path && with_one < N[cur + 1].price) {
                            // The copy carries its own match and repeat offsets, and back-tracking
                            // steps over literal and match together, so it does not depend on what
                            // N[cur] now holds.
                            N[cur + 1] = old;
                            N[cur + 1].litlen = 1;
                            N[cur + 1].price = with_one;
                        }
                    }
                }
                if (ip + cur > limit || cur == last) continue;
                // Skips the search when the next position costs at most half a bit more than this
                // one.
                if (c.opt_level == 1 && here.price + 128 >= N[cur + 1].price) continue;
                uint32_t k = collect_matches(c, pos + cur, end, here.rep, here.litlen == 0);
                if (!k) continue;
                uint32_t longest = M[k - 1].len;
                // Commits at once to a long match, to one that would overrun the price table, or
                // to one that ends the block.
                if (longest > c.sufficient || cur + longest > OPT_SPAN - 1 || ip + cur + longest == end) {
                    final_node = {0, M[k - 1].off, longest, 0, {}};
                    final_pos = cur + longest;
                    shortcut = true;
                    break;
                }
                const int32_t base_price = here.price + llp0;
                uint32_t lo = mm;
                for (uint32_t i = 0; i < k; i++) {
                    for (uint32_t l = M[i].len; l >= lo; l--) {
                        uint32_t p = cur + l;
                        int32_t price = base_price + match_price(c, M[i].off, l);
                        assert(p < NODES);
                        if (p > last) {
                            // Slots between the old end and p still hold entries of an earlier
                            // round and must be reset before they are compared.
                            for (uint32_t g = last + 1; g < p; g++) N[g] = {UNREACHABLE, 0, 0, 1, {}};
                            last = p;
                        } else if (price >= N[p].price) {
                            // Lengths are tried from long to short. opt_level 1 gives up on this
                            // match at the first one that does not improve; higher levels try the
                            // rest.
                            if (c.opt_level == 1) break;
                            continue;
                        }
                        N[p] = {price, M[i].off, l, 0, {}};
                    }
                    lo = M[i].len + 1;
                }
            }
            if (!shortcut) {
                final_node = N[last];
                final_pos = last;
            }
        }
        // Back-track from the final entry through the matches that lead to it.
        uint32_t* path = c.path;
        // The path is recorded last match first, so it is stored in reverse below.
        uint32_t count = 0;
        Node e = final_node;
        uint32_t at = final_pos;
        while (e.mlen) {
            uint32_t s = at - e.litlen - e.mlen;
            assert(count < NODES);
            path[3 * count] = s;
            path[3 * count + 1] = e.mlen;
            path[3 * count + 2] = e.off;
            count++;
            at = s;
            e = N[s];
        }
        if (!count) {
            // No match paid off: anchor stays, and the span joins the pending literals.
            ip += final_pos;
            continue;
        }
        for (uint32_t i = count; i-- > 0;) {
            const uint8_t* mstart = ip + path[3 * i];
            uint32_t ll = uint32_t(mstart - anchor), ml = path[3 * i + 1], off = path[3 * i + 2];
            update_stats(c, anchor, ll, ml, off);
            c.store(anchor, ll, ml, off);
            update_rep(c.rep, off, ll == 0);
            anchor = mstart + ml;
        }
        // Literals after the last match are not stored; they are parsed again in the next round.
        ip = anchor;
        set_base_prices(c);
    }
    c.store_last_literals(anchor, uint32_t(end - anchor));
}

}  // namespace zem::zstd::enc
