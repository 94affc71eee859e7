#include "datatypes/radix.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <utility>

namespace zem::radix {

namespace {

constexpr size_t KARATSUBA = 40;  // shorter factors multiply limb by limb
constexpr size_t DIRECT = 256;    // numbers this long convert digit by digit
constexpr size_t SCHOOL_RECIPROCAL = 32;  // divisors this long are inverted by long division

void trim(Limbs& a) {
    while (!a.empty() && a.back() == 0) a.pop_back();
}

int compare(const Limbs& a, const Limbs& b) {  // both trimmed
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// a += b × 2^(32 off), growing a as needed.
void add_at(Limbs& a, const uint32_t* b, size_t nb, size_t off) {
    if (a.size() < off + nb) a.resize(off + nb, 0);
    uint64_t carry = 0;
    size_t i = off;
    for (size_t j = 0; j < nb; j++, i++) {
        carry += uint64_t(a[i]) + b[j];
        a[i] = uint32_t(carry);
        carry >>= 32;
    }
    for (; carry; i++) {
        if (i == a.size()) a.push_back(0);
        carry += a[i];
        a[i] = uint32_t(carry);
        carry >>= 32;
    }
}

void add_at(Limbs& a, const Limbs& b, size_t off = 0) { add_at(a, b.data(), b.size(), off); }

// a -= b; a is not below b, b trimmed.
void subtract(Limbs& a, const Limbs& b) {
    uint64_t borrow = 0;
    size_t i = 0;
    for (; i < b.size(); i++) {
        const uint64_t t = uint64_t(a[i]) - b[i] - borrow;
        a[i] = uint32_t(t);
        borrow = t >> 63;
    }
    for (; borrow; i++) {
        const uint64_t t = uint64_t(a[i]) - borrow;
        a[i] = uint32_t(t);
        borrow = t >> 63;
    }
    trim(a);
}

void add_one(Limbs& a) {
    const uint32_t one = 1;
    add_at(a, &one, 1, 0);
}

void subtract_one(Limbs& a) { subtract(a, Limbs{1}); }

// r (zeroed, na + nb limbs) = a × b, limb by limb.
void multiply_school(uint32_t* r, const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
    for (size_t j = 0; j < nb; j++) {
        const uint64_t bj = b[j];
        uint64_t carry = 0;
        for (size_t i = 0; i < na; i++) {
            carry += bj * a[i] + r[i + j];
            r[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        r[j + na] = uint32_t(carry);
    }
}

Limbs sum(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
    Limbs r(a, a + na);
    add_at(r, b, nb, 0);
    return r;
}

// --- long factors: number-theoretic transform modulo 2^64 - 2^32 + 1 over 16-bit pieces, whose
// products summed over any length up to 2^32 pieces stay below the modulus, so one prime does.

constexpr uint64_t PRIME = 0xFFFFFFFF00000001ull;
constexpr uint64_t EPSILON = 0xFFFFFFFFull;  // 2^64 mod PRIME
constexpr size_t TRANSFORM = 1500;           // limbs of the shorter factor from which it pays

// Without branches: on transformed data every comparison is a coin toss.
uint64_t mod_add(uint64_t a, uint64_t b) {
    uint64_t s;
    const bool carry = __builtin_add_overflow(a, b, &s);
    s += EPSILON & -uint64_t(carry);
    return s - (PRIME & -uint64_t(s >= PRIME));
}

uint64_t mod_sub(uint64_t a, uint64_t b) {
    uint64_t d;
    const bool borrow = __builtin_sub_overflow(a, b, &d);
    return d - (EPSILON & -uint64_t(borrow));
}

uint64_t mod_mul(uint64_t a, uint64_t b) {
    const unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
    const uint64_t lo = uint64_t(x), hi = uint64_t(x >> 64);
    // x = lo + (hi mod 2^32) 2^64 + (hi / 2^32) 2^96, with 2^64 = 2^32 - 1 and 2^96 = -1.
    uint64_t t;
    const bool borrow = __builtin_sub_overflow(lo, hi >> 32, &t);
    t -= EPSILON & -uint64_t(borrow);
    uint64_t r;
    const bool carry = __builtin_add_overflow(t, (hi & EPSILON) * EPSILON, &r);
    r += EPSILON & -uint64_t(carry);
    return r - (PRIME & -uint64_t(r >= PRIME));
}

uint64_t mod_pow(uint64_t a, uint64_t e) {
    uint64_t r = 1;
    for (; e; e >>= 1, a = mod_mul(a, a))
        if (e & 1) r = mod_mul(r, a);
    return r;
}

// The roots of unity of each round side by side, those of the round of length len from len / 2
// on.
std::vector<uint64_t> roots_for(size_t n) {
    std::vector<uint64_t> roots(n, 0);
    for (size_t len = 2; len <= n; len <<= 1) {
        const uint64_t w = mod_pow(7, (PRIME - 1) / len);  // 7 generates the multiplicative group
        const size_t half = len / 2;
        roots[half] = 1;
        for (size_t k = 1; k < half; k++) roots[half + k] = mod_mul(roots[half + k - 1], w);
    }
    return roots;
}

// In place, size a power of two. The inverse is this followed by reversing all but the first
// value and dividing by the size.
void transform(std::vector<uint64_t>& v, const std::vector<uint64_t>& roots) {
    const size_t n = v.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) std::swap(v[i], v[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2;
        const uint64_t* w = roots.data() + half;
        for (size_t i = 0; i < n; i += len) {
            uint64_t* x = v.data() + i;
            uint64_t* y = x + half;
            for (size_t k = 0; k < half; k++) {
                const uint64_t s = x[k], d = mod_mul(y[k], w[k]);
                x[k] = mod_add(s, d);
                y[k] = mod_sub(s, d);
            }
        }
    }
}

Limbs multiply_transform(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
    size_t n = 1;
    while (n < 2 * (na + nb)) n <<= 1;
    std::vector<uint64_t> fa(n, 0), fb;
    for (size_t i = 0; i < na; i++) fa[2 * i] = a[i] & 0xFFFF, fa[2 * i + 1] = a[i] >> 16;
    if (a != b || na != nb) {
        fb.assign(n, 0);
        for (size_t i = 0; i < nb; i++) fb[2 * i] = b[i] & 0xFFFF, fb[2 * i + 1] = b[i] >> 16;
    }
    const std::vector<uint64_t> roots = roots_for(n);
    transform(fa, roots);
    if (a == b && na == nb) {  // a square: one transform does
        for (size_t i = 0; i < n; i++) fa[i] = mod_mul(fa[i], fa[i]);
    } else {
        transform(fb, roots);
        for (size_t i = 0; i < n; i++) fa[i] = mod_mul(fa[i], fb[i]);
    }
    transform(fa, roots);
    std::reverse(fa.begin() + 1, fa.end());
    const uint64_t scale = mod_pow(n, PRIME - 2);
    Limbs r(na + nb, 0);
    unsigned __int128 carry = 0;
    for (size_t i = 0; i < 2 * (na + nb); i++) {
        carry += mod_mul(fa[i], scale);
        const uint32_t piece = uint32_t(carry & 0xFFFF);
        r[i / 2] |= i % 2 ? piece << 16 : piece;
        carry >>= 16;
    }
    return r;
}

Limbs multiply_limbs(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
    while (na && a[na - 1] == 0) na--;
    while (nb && b[nb - 1] == 0) nb--;
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if (nb == 0) return {};
    Limbs r(na + nb, 0);
    if (nb < KARATSUBA) {
        multiply_school(r.data(), a, na, b, nb);
    } else if (nb >= TRANSFORM) {
        r = multiply_transform(a, na, b, nb);
    } else if (na >= 2 * nb) {
        for (size_t off = 0; off < na; off += nb) {
            const Limbs part = multiply_limbs(a + off, std::min(nb, na - off), b, nb);
            add_at(r, part, off);
        }
    } else {
        // (a1 x + a0)(b1 x + b0) with x = 2^(32 h); nb > na / 2 leaves b1 at most a limb short.
        const size_t h = (na + 1) / 2;
        const size_t b0 = std::min(h, nb), b1 = nb - b0;
        const Limbs low = multiply_limbs(a, h, b, b0);
        const Limbs high = multiply_limbs(a + h, na - h, b + h, b1);
        const Limbs sa = sum(a, h, a + h, na - h), sb = sum(b, b0, b + h, b1);
        Limbs middle = multiply_limbs(sa.data(), sa.size(), sb.data(), sb.size());
        subtract(middle, low);
        subtract(middle, high);
        add_at(r, low);
        add_at(r, middle, h);
        add_at(r, high, 2 * h);
    }
    trim(r);
    return r;
}

Limbs product(const Limbs& a, const Limbs& b) { return multiply_limbs(a.data(), a.size(), b.data(), b.size()); }

Limbs shift_left(const Limbs& a, unsigned bits) {
    if (bits == 0) return a;
    Limbs r(a.size() + 1, 0);
    for (size_t i = 0; i < a.size(); i++) {
        r[i] |= a[i] << bits;
        r[i + 1] = a[i] >> (32 - bits);
    }
    trim(r);
    return r;
}

Limbs shift_right(const Limbs& a, unsigned bits) {
    if (bits == 0) return a;
    Limbs r(a.size(), 0);
    for (size_t i = 0; i < a.size(); i++) {
        r[i] = a[i] >> bits;
        if (i + 1 < a.size()) r[i] |= a[i + 1] << (32 - bits);
    }
    trim(r);
    return r;
}

// floor(u / v) by long division; v has two limbs or more and its top bit set.
Limbs divide_school(Limbs u, const Limbs& v) {
    const size_t n = v.size();
    assert(n >= 2 && (v.back() >> 31));
    if (u.size() < n) return {};
    const size_t m = u.size() - n;
    u.push_back(0);
    Limbs q(m + 1, 0);
    constexpr uint64_t BASE = uint64_t(1) << 32;
    for (size_t j = m + 1; j-- > 0;) {
        const uint64_t top = uint64_t(u[j + n]) << 32 | u[j + n - 1];
        uint64_t qhat = top / v[n - 1], rhat = top % v[n - 1];
        while (qhat >= BASE || qhat * v[n - 2] > (rhat << 32 | u[j + n - 2])) {
            qhat--;
            rhat += v[n - 1];
            if (rhat >= BASE) break;
        }
        uint64_t borrow = 0, carry = 0;
        for (size_t i = 0; i < n; i++) {
            const uint64_t p = qhat * v[i] + carry;
            carry = p >> 32;
            const uint64_t t = uint64_t(u[i + j]) - (p & 0xFFFFFFFFu) - borrow;
            u[i + j] = uint32_t(t);
            borrow = t >> 63;
        }
        const uint64_t t = uint64_t(u[j + n]) - carry - borrow;
        u[j + n] = uint32_t(t);
        if (t >> 63) {  // one too many: add the divisor back
            qhat--;
            uint64_t c = 0;
            for (size_t i = 0; i < n; i++) {
                c += uint64_t(u[i + j]) + v[i];
                u[i + j] = uint32_t(c);
                c >>= 32;
            }
            u[j + n] += uint32_t(c);
        }
        q[j] = uint32_t(qhat);
    }
    trim(q);
    return q;
}

Limbs power_of_limb_base(size_t n) {  // 2^(32 n)
    Limbs p(n + 1, 0);
    p[n] = 1;
    return p;
}

// The powers base^(2^j) and, for those used as divisors, their normalised form and reciprocal.
struct Level {
    Limbs power;
    unsigned shift = 0;  // the power shifted left by this has its top bit set
    Limbs normal, inverse;
};

struct Ladder {
    uint32_t base;
    std::vector<Level> levels;

    const Level& at(size_t j) {
        while (levels.size() <= j) {
            Level next;
            next.power = levels.empty() ? Limbs{base} : product(levels.back().power, levels.back().power);
            levels.push_back(std::move(next));
        }
        return levels[j];
    }

    const Level& divisor(size_t j) {
        at(j);
        Level& level = levels[j];
        if (level.inverse.empty()) {
            level.shift = unsigned(__builtin_clz(level.power.back()));
            level.normal = shift_left(level.power, level.shift);
            level.inverse = reciprocal(level.normal);
        }
        return level;
    }
};

// q, r of n by the level's power; n is below the power's square.
void divide(const Limbs& n, const Level& level, Limbs& q, Limbs& r) {
    const Limbs x = shift_left(n, level.shift);  // below 2^(64 k)
    const size_t k = level.normal.size();
    if (x.size() < k) {
        q.clear();
        r = n;
        return;
    }
    const Limbs top(x.begin() + std::ptrdiff_t(k - 1), x.end());
    q = product(top, level.inverse);
    q.erase(q.begin(), q.begin() + std::ptrdiff_t(std::min(q.size(), k + 1)));
    // The estimate is within a few units of the quotient, the reciprocal being within a few too.
    Limbs qd = product(q, level.normal);
    while (compare(qd, x) > 0) {
        subtract(qd, level.normal);
        subtract_one(q);
    }
    r = x;
    subtract(r, qd);
    while (compare(r, level.normal) >= 0) {
        subtract(r, level.normal);
        add_one(q);
    }
    r = shift_right(r, level.shift);
}

// The digits of n, least significant first, by repeated division by the base: several divisions
// run in one sweep over the limbs, each taking the quotient limbs of the one before as they
// come, so that their chains of remainders overlap.
template <uint32_t Base>
Limbs digits_directly(Limbs n) {
    constexpr int SWEEP = 8;
    trim(n);
    Limbs digits;
    while (!n.empty()) {
        uint64_t remainder[SWEEP] = {};
        for (size_t k = n.size(); k-- > 0;) {
            uint64_t x = n[k];
            for (int j = 0; j < SWEEP; j++) {
                const uint64_t t = remainder[j] << 32 | x;
                x = t / Base;
                remainder[j] = t % Base;
            }
            n[k] = uint32_t(x);
        }
        trim(n);
        digits.insert(digits.end(), remainder, remainder + SWEEP);
    }
    trim(digits);
    return digits;
}

// Writes the `count` lowest digits of n (below base^count) at out, least significant first.
template <uint32_t Base>
void write_digits(const Limbs& n, uint32_t* out, size_t count, Ladder& ladder, size_t j) {
    if (n.size() <= DIRECT) {
        const Limbs digits = digits_directly<Base>(n);
        assert(digits.size() <= count);
        std::copy(digits.begin(), digits.end(), out);
        std::fill(out + digits.size(), out + count, 0);
        return;
    }
    Limbs q, r;
    divide(n, ladder.divisor(j), q, r);
    const size_t half = count / 2;
    write_digits<Base>(r, out, half, ladder, j - 1);
    write_digits<Base>(q, out + half, half, ladder, j - 1);
}

Limbs read_digits(const uint32_t* digits, size_t count, Ladder& ladder) {
    if (count <= DIRECT) {
        Limbs n;
        for (size_t i = count; i-- > 0;) {
            uint64_t carry = digits[i];
            for (uint32_t& limb : n) {
                carry += uint64_t(limb) * ladder.base;
                limb = uint32_t(carry);
                carry >>= 32;
            }
            if (carry) n.push_back(uint32_t(carry));
        }
        return n;
    }
    // The low part takes the largest power of two of digits below the count.
    const size_t j = size_t(63 - __builtin_clzll(uint64_t(count - 1)));
    const size_t low_count = size_t(1) << j;
    Limbs n = product(read_digits(digits + low_count, count - low_count, ladder), ladder.at(j).power);
    add_at(n, read_digits(digits, low_count, ladder));
    trim(n);
    return n;
}

}  // namespace

Limbs multiply(const Limbs& a, const Limbs& b) { return product(a, b); }

Limbs reciprocal(const Limbs& a) {
    const size_t n = a.size();
    const Limbs whole = power_of_limb_base(2 * n);
    if (n <= SCHOOL_RECIPROCAL) return divide_school(whole, a);
    // From the reciprocal of the top half, x0 = that × 2^(32 l), one Newton step
    // x1 = x0 + x0 (2^(64 n) - a x0) / 2^(64 n) leaves x1 within a few units of the quotient.
    // The error's lowest n - 2 limbs change the step by less than one: they are dropped.
    const size_t h = (n + 1) / 2, l = n - h, dropped = n - 2;
    const Limbs top_inverse = reciprocal(Limbs(a.begin() + std::ptrdiff_t(l), a.end()));
    Limbs ax = product(a, top_inverse);
    ax.insert(ax.begin(), l, 0);
    const bool over = compare(ax, whole) > 0;
    Limbs error = over ? ax : whole;
    subtract(error, over ? whole : ax);
    error.erase(error.begin(), error.begin() + std::ptrdiff_t(std::min(error.size(), dropped)));
    Limbs step = product(top_inverse, error);
    step.erase(step.begin(), step.begin() + std::ptrdiff_t(std::min(step.size(), 2 * n - l - dropped)));
    Limbs x = top_inverse;
    x.insert(x.begin(), l, 0);
    if (over) {
        subtract(x, step);
    } else {
        add_at(x, step);
        trim(x);
    }
    return x;
}

template <uint32_t Base>
Limbs from_binary(Limbs number) {
    trim(number);
    if (number.size() <= DIRECT) return digits_directly<Base>(std::move(number));
    Ladder ladder{Base, {}};
    // The smallest j whose power squared exceeds the number: 2^(j+1) digits hold it.
    size_t j = 0;
    while (compare(ladder.at(j + 1).power, number) <= 0) j++;
    const size_t count = size_t(2) << j;
    Limbs digits(count, 0);
    write_digits<Base>(number, digits.data(), count, ladder, j);
    trim(digits);
    return digits;
}

template <uint32_t Base>
Limbs to_binary(const Limbs& digits) {
    Ladder ladder{Base, {}};
    Limbs n = read_digits(digits.data(), digits.size(), ladder);
    trim(n);
    return n;
}

template Limbs from_binary<BASE_58>(Limbs);
template Limbs to_binary<BASE_58>(const Limbs&);

}  // namespace zem::radix
