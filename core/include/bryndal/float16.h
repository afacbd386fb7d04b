#pragma once
#pragma GCC visibility push(default)

#include <cstddef>
#include <cstdint>

namespace bryndal {

// IEEE 754 binary16 conversions. Rounding is to nearest, ties to even, taken
// straight from double so that a float64 constant narrowed to float16 is not
// rounded twice (through float32 first) and matches numpy's astype.
std::uint16_t half_bits_from_double(double value);
float half_bits_to_float(std::uint16_t bits);
// `count` binary16 values, little-endian at `halves` (any alignment), to
// float32 at `out`: bit for bit what half_bits_to_float gives, NaN payloads
// included, at vector speed.
void half_bits_to_floats(const std::uint8_t* halves, float* out, std::size_t count);

// A float16 element as stored in a tensor. It only converts: arithmetic on
// float16 tensors runs in float32 and rounds each result back, as numpy does,
// so no half-precision operators are needed (or wanted, since chaining them
// would round differently).
struct Float16 {
  std::uint16_t bits = 0;

  constexpr Float16() = default;
  explicit Float16(double value) : bits(half_bits_from_double(value)) {}

  static constexpr Float16 from_bits(std::uint16_t raw) {
    Float16 h;
    h.bits = raw;
    return h;
  }

  explicit operator float() const { return half_bits_to_float(bits); }
  explicit operator double() const { return half_bits_to_float(bits); }

  // Value comparison (NaN unequal, -0 == +0), like the float it stands for.
  friend bool operator==(Float16 a, Float16 b) {
    return half_bits_to_float(a.bits) == half_bits_to_float(b.bits);
  }
};

static_assert(sizeof(Float16) == 2, "Float16 must be exactly the binary16 bytes");

}  // namespace bryndal

#pragma GCC visibility pop
