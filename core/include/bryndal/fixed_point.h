#pragma once

// The fixed-point arithmetic of integer kernels: a real multiplier held as
// a 31-bit fraction and a power of two, applied with rounding doubling high
// multiplication and a rounding right shift, as quantised runtimes of the
// TFLite family compute it. The evaluator computes quantised layers by it,
// and the TensorFlow Lite importer folds quantised constants by it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace bryndal::fixed_point {

struct FixedMultiplier {
  std::int32_t multiplier = 0;
  int shift = 0;  // positive: left
};

inline FixedMultiplier fixed_multiplier(double real) {
  FixedMultiplier out;
  if (real == 0.0 || !std::isfinite(real)) return out;
  int shift = 0;
  const double fraction = std::frexp(real, &shift);
  auto q = static_cast<std::int64_t>(std::llround(fraction * static_cast<double>(1LL << 31)));
  if (q == (1LL << 31)) {
    q /= 2;
    ++shift;
  }
  if (shift < -31) return out;
  if (shift > 30) {
    shift = 30;
    q = (1LL << 31) - 1;
  }
  out.multiplier = static_cast<std::int32_t>(q);
  out.shift = shift;
  return out;
}

inline std::int32_t rounding_doubling_high_multiply(std::int32_t a, std::int32_t b) {
  if (a == b && a == std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::max();
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  const std::int64_t nudge = product >= 0 ? (1LL << 30) : (1 - (1LL << 30));
  return static_cast<std::int32_t>((product + nudge) / (1LL << 31));
}

inline std::int32_t rounding_divide_by_power_of_two(std::int32_t x, int exponent) {
  if (exponent <= 0) return x;
  const std::int32_t mask = static_cast<std::int32_t>((1LL << exponent) - 1);
  const std::int32_t remainder = x & mask;
  const std::int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> exponent) + (remainder > threshold ? 1 : 0);
}

inline std::int32_t multiply_by_fixed(std::int32_t x, FixedMultiplier m) {
  const int left = m.shift > 0 ? m.shift : 0;
  const int right = m.shift > 0 ? 0 : -m.shift;
  // The shifted value wraps as the runtime's 32-bit product does.
  const auto shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << left);
  return rounding_divide_by_power_of_two(rounding_doubling_high_multiply(shifted, m.multiplier),
                                         right);
}

// A 64-bit sum (of 16-bit data by 8-bit weights) rescaled as the runtime
// rescales it: the multiplier rounded to 15 bits of fraction, one product
// and one shift whose halves round up, toward positive infinity. A product
// past int64, which no sum of 16-bit data reaches, saturates.
inline std::int64_t multiply_wide_by_fixed(std::int64_t x, FixedMultiplier m) {
  const std::int64_t reduced =
      m.multiplier < 0x7FFF0000 ? (static_cast<std::int64_t>(m.multiplier) + (1 << 15)) >> 16
                                : 0x7FFF;
  const int shift = 15 - m.shift;
  std::int64_t product = 0;
  constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
  constexpr auto kSmallest = std::numeric_limits<std::int64_t>::min();
  if (__builtin_mul_overflow(x, reduced, &product)) return x < 0 ? kSmallest : kLargest;
  if (shift <= 0) {
    const int left = std::min(-shift, 62);
    if (product > (kLargest >> left)) return kLargest;
    if (product < (kSmallest >> left)) return kSmallest;
    return product * (std::int64_t{1} << left);
  }
  if (shift > 62) return product >= 0 ? 0 : -1;
  // (product + 2^(shift-1)) >> shift, without the sum's overflow.
  return (product >> shift) + ((product >> (shift - 1)) & 1);
}

}  // namespace bryndal::fixed_point
