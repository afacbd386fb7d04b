// binary16 <-> float/double conversion by bit manipulation, so that results do
// not depend on the host having half-precision instructions.

#include <bit>
#include <cmath>
#include <cstring>

#ifdef __F16C__
#include <immintrin.h>
#endif

#include "bryndal/float16.h"

namespace bryndal {
namespace {

// half_bits_to_float without a branch, so that a loop of it vectorises: the
// exponent and mantissa move into place in one shift, the exponent is
// rebiased (infinities and NaNs to 0xff), and subnormals are counted in
// units of 2^-24, which float32 holds exactly.
inline std::uint32_t float_bits_of_half(std::uint32_t bits) {
  constexpr std::uint32_t kRebias = std::uint32_t{127 - 15} << 23;
  const std::uint32_t sign = (bits & 0x8000u) << 16;
  const std::uint32_t magnitude = bits & 0x7fffu;
  const std::uint32_t exponent = magnitude & 0x7c00u;
  // All ones where the condition holds: selections by mask, not by branch.
  const std::uint32_t special = 0u - static_cast<std::uint32_t>(exponent == 0x7c00u);
  const std::uint32_t subnormal = 0u - static_cast<std::uint32_t>(exponent == 0);
  const std::uint32_t wide = (magnitude << 13) + kRebias + (special & kRebias);
  const std::uint32_t units = std::bit_cast<std::uint32_t>(
      static_cast<float>(static_cast<std::int32_t>(magnitude)) * 0x1p-24f);
  return sign | (wide & ~subnormal) | (units & subnormal);
}

// Values per step of the bulk conversion: a fixed count, so that the
// compiler vectorises the step without a remainder loop of its own.
constexpr std::size_t kHalvesPerStep = 16;

#ifdef __F16C__
// Eight halves by the processor's instruction. It returns signalling NaNs
// quieted; the scalar routine (and numpy) keep them as they are, so the
// quiet bit is cleared again where the input's was clear.
inline void convert_eight(const std::uint8_t* halves, float* out) {
  const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(halves));
  const __m128 converted[2] = {_mm_cvtph_ps(bits), _mm_cvtph_ps(_mm_unpackhi_epi64(bits, bits))};
  const __m128i wide[2] = {_mm_unpacklo_epi16(bits, _mm_setzero_si128()),
                           _mm_unpackhi_epi16(bits, _mm_setzero_si128())};
  for (int k = 0; k < 2; ++k) {
    const __m128i nan_without_quiet_bit =
        _mm_cmpeq_epi32(_mm_and_si128(wide[k], _mm_set1_epi32(0x7e00)), _mm_set1_epi32(0x7c00));
    const __m128i payload_zero =
        _mm_cmpeq_epi32(_mm_and_si128(wide[k], _mm_set1_epi32(0x01ff)), _mm_setzero_si128());
    const __m128i signalling = _mm_andnot_si128(payload_zero, nan_without_quiet_bit);
    const __m128i quiet_bit = _mm_and_si128(signalling, _mm_set1_epi32(0x00400000));
    const __m128 kept = _mm_andnot_ps(_mm_castsi128_ps(quiet_bit), converted[k]);
    _mm_storeu_ps(out + 4 * k, kept);
  }
}
#endif

}  // namespace

void half_bits_to_floats(const std::uint8_t* halves, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + kHalvesPerStep <= count; i += kHalvesPerStep) {
#ifdef __F16C__
    for (std::size_t k = 0; k < kHalvesPerStep; k += 8) convert_eight(halves + 2 * (i + k), out + i + k);
#else
    std::uint16_t bits[kHalvesPerStep];
    std::memcpy(bits, halves + 2 * i, sizeof bits);
    std::uint32_t floats[kHalvesPerStep];
    for (std::size_t k = 0; k < kHalvesPerStep; ++k) floats[k] = float_bits_of_half(bits[k]);
    std::memcpy(out + i, floats, sizeof floats);
#endif
  }
  for (; i < count; ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, halves + 2 * i, sizeof bits);
    const std::uint32_t floats = float_bits_of_half(bits);
    std::memcpy(out + i, &floats, sizeof floats);
  }
}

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
