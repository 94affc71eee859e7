/*
 * Checks big-number products, reciprocals and base conversion against slow schoolbook versions
 * kept here. Numbers are vectors of 32-bit limbs with the least significant first and no zero limb
 * at the top, so zero is an empty vector and equal numbers compare equal as vectors. Digit lists
 * follow the same order. Inputs are random with fixed seeds, joined by values that force long
 * carries or lie at a power of the base.
 */
#include "datatypes/radix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace zem;
using radix::Limbs;

namespace {

constexpr uint32_t BASE = radix::BASE_58;

// Plain long multiplication and digit-by-digit division: slow, but plainly right.
Limbs multiply_plainly(const Limbs& a, const Limbs& b) {
    Limbs r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); j++) {
            // Cannot overflow 64 bits: the largest product plus two 32-bit values is exactly 2^64
            // - 1.
            carry += uint64_t(a[i]) * b[j] + r[i + j];
            r[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        // Earlier rows have not reached this limb, so the carry can be stored rather than added.
        r[i + b.size()] = uint32_t(carry);
    }
    while (!r.empty() && r.back() == 0) r.pop_back();
    return r;
}

// Takes its argument by value because the repeated division consumes it.
Limbs digits_plainly(Limbs n) {
    Limbs digits;
    while (!n.empty()) {
        uint64_t rest = 0;
        for (size_t k = n.size(); k-- > 0;) {
            // The remainder from the limb above is less than BASE, so the quotient fits in 32
            // bits.
            const uint64_t t = rest << 32 | n[k];
            n[k] = uint32_t(t / BASE);
            rest = t % BASE;
        }
        while (!n.empty() && n.back() == 0) n.pop_back();
        // The remainder of the whole pass is the next digit, least significant first.
        digits.push_back(uint32_t(rest));
    }
    return digits;
}

Limbs random_limbs(std::mt19937& rng, size_t n) {
    Limbs a(n);
    for (uint32_t& x : a) x = rng();
    // Setting the lowest bit is enough to make the top limb nonzero.
    if (n) a.back() |= 1;  // no zero at the top
    return a;
}

TEST(Radix, ProductsOfEverySizeClassMatchLongMultiplication) {
    std::mt19937 rng(7);
    // Sizes on either side of the limb-by-limb, halving and transform thresholds, balanced and not.
    const std::pair<size_t, size_t> sizes[] = {{0, 5},     {1, 1},     {39, 40},   {40, 40},    {41, 97},
                                               {300, 301}, {80, 1000}, {1499, 1500}, {1500, 1500}, {1600, 4000}};
    for (const auto& [na, nb] : sizes) {
        const Limbs a = random_limbs(rng, na), b = random_limbs(rng, nb);
        EXPECT_EQ(radix::multiply(a, b), multiply_plainly(a, b)) << na << " x " << nb;
    }
    // All ones: every carry runs the whole length; a square takes the transform's shortcut.
    const Limbs ones(2000, 0xFFFFFFFFu);
    EXPECT_EQ(radix::multiply(ones, ones), multiply_plainly(ones, ones));
}

bool less(const Limbs& a, const Limbs& b) {  // both without zeros at the top
    if (a.size() != b.size()) return a.size() < b.size();
    // Reverse iterators start at the most significant limb, where the first difference decides.
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

// Needs big to be at least small, as a borrow out of the top limb is lost.
Limbs difference(const Limbs& big, const Limbs& small) {
    Limbs d = big;
    int64_t borrow = 0;
    for (size_t i = 0; i < d.size(); i++) {
        const int64_t t = int64_t(d[i]) - (i < small.size() ? int64_t(small[i]) : 0) - borrow;
        // A negative value wraps by 2^32 and is repaid through the borrow: 0 - 1 stores 0xFFFFFFFF
        // and borrows 1.
        d[i] = uint32_t(t);
        borrow = t < 0;
    }
    while (!d.empty() && d.back() == 0) d.pop_back();
    return d;
}

TEST(Radix, ReciprocalIsWithinAFewUnits) {
    std::mt19937 rng(11);
    for (size_t n : {2, 33, 64, 301, 1700}) {
        // The smallest and largest top limbs that have their high bit set.
        for (uint32_t top : {0x80000000u, 0xFFFFFFFFu}) {
            Limbs a = random_limbs(rng, n);
            a.back() = top;
            const Limbs ax = radix::multiply(a, radix::reciprocal(a));
            Limbs whole(2 * n + 1, 0);
            // This is 2^(64n), the value that a times its reciprocal should come close to.
            whole[2 * n] = 1;
            const Limbs gap = less(ax, whole) ? difference(whole, ax) : difference(ax, whole);
            // A gap below 64 * a means the reciprocal is off by less than 64 units.
            EXPECT_TRUE(less(gap, radix::multiply(a, Limbs{64}))) << n;
        }
    }
}

TEST(Radix, DigitsMatchDivisionOneDigitAtATimeAndComeBack) {
    std::mt19937 rng(3);
    std::vector<Limbs> numbers;
    for (size_t n : {0, 1, 2, 255, 256, 257, 600, 1100, 2600}) numbers.push_back(random_limbs(rng, n));
    numbers.push_back(Limbs(1500, 0xFFFFFFFFu));
    // The base's powers and the numbers just below them, whose digits are all zero or all top.
    for (size_t count : {300, 320, 2048, 2049}) {
        Limbs power(count + 1, 0);
        // Read as digits, a one above count zeros is BASE^count; count digits of BASE - 1 make the
        // number just below it.
        power.back() = 1;
        numbers.push_back(radix::to_binary<BASE>(power));
        numbers.push_back(radix::to_binary<BASE>(Limbs(count, BASE - 1)));
    }
    for (const Limbs& n : numbers) {
        const Limbs digits = radix::from_binary<BASE>(n);
        EXPECT_EQ(digits, digits_plainly(n)) << n.size() << " limbs";
        EXPECT_EQ(radix::to_binary<BASE>(digits), n) << n.size() << " limbs";
    }
}

}  // namespace
