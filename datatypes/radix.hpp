#pragma once

// Conversion of big non-negative numbers between base 2^32 and a smaller base, for the base-58
// codec of binary!. Long numbers are split in halves by powers of the base (dividing with a
// reciprocal, multiplying by Karatsuba or a number-theoretic transform), so the time grows a
// little faster than the length instead of with its square.

#include <cstdint>
#include <vector>

namespace zem::radix {

using Limbs = std::vector<uint32_t>;  // least significant first

// Five base-58 digits, the one base instantiated.
constexpr uint32_t BASE_58 = 58u * 58 * 58 * 58 * 58;

// The digits of `number` (base 2^32) in Base, without zero digits at the top: zero gives none.
template <uint32_t Base>
Limbs from_binary(Limbs number);

// The number whose digits in Base are `digits`, in base 2^32 without zero limbs at the top.
template <uint32_t Base>
Limbs to_binary(const Limbs& digits);

// Building blocks, exposed for the unit tests.
Limbs multiply(const Limbs& a, const Limbs& b);
Limbs reciprocal(const Limbs& a);  // within a few units of 2^(64 n) / a for a of n >= 2 limbs, top bit set

}  // namespace zem::radix
