// binary16 <-> float/double conversion by bit manipulation, so that results do
// not depend on the host having half-precision instructions.

#include <cmath>
#include <cstring>

#include "bryndal/float16.h"

namespace bryndal {

std::uint16_t half_bits_from_double(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
  const std::uint64_t exponent = (bits >> 52) & 0x7ffu;
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);

  if (exponent == 0x7ff) {
    if (mantissa == 0) return sign | 0x7c00u;  // infinity
    // Keep the top payload bits and force a quiet NaN.
    return static_cast<std::uint16_t>(sign | 0x7e00u | (mantissa >> 42));
  }
  const int unbiased = static_cast<int>(exponent) - 1023;
  if (unbiased >= 16) return sign | 0x7c00u;  // 65536 and above overflow
  if (unbiased < -25) return sign;            // below half the smallest subnormal

  const std::uint64_t significand = mantissa | (std::uint64_t{1} << 52);
  if (unbiased < -14) {
    // Subnormal result: count units of 2^-24.
    const int shift = 52 - (unbiased + 24);  // 43..53
    std::uint64_t units = significand >> shift;
    const std::uint64_t rest = significand & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (units & 1))) ++units;
    // A carry into 0x400 is exactly the smallest normal number's encoding.
    return static_cast<std::uint16_t>(sign | units);
  }
  auto result = static_cast<std::uint16_t>(((unbiased + 15) << 10) | (mantissa >> 42));
  const std::uint64_t rest = mantissa & ((std::uint64_t{1} << 42) - 1);
  const std::uint64_t half = std::uint64_t{1} << 41;
  // A carry out of the mantissa bumps the exponent, up to infinity: that is
  // the correct rounding of values from 65520 on.
  if (rest > half || (rest == half && (result & 1))) ++result;
  return static_cast<std::uint16_t>(sign | result);
}

float half_bits_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  const std::uint32_t mantissa = bits & 0x3ffu;
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  std::uint32_t out;
  if (exponent == 0x1f) {
    out = sign | 0x7f800000u | (mantissa << 13);
  } else {
    out = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &out, sizeof value);
  return value;
}

}  // namespace bryndal
