#pragma once

// The fixed-point arithmetic of integer kernels: a real multiplier held as
// a 31-bit fraction and a power of two, applied with rounding doubling high
// multiplication and a rounding right shift, as quantised runtimes of the
// TFLite family compute it.

#include <cmath>
#include <cstdint>
#include <limits>

namespace bryndal::model_check::detail {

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

}  // namespace bryndal::model_check::detail
