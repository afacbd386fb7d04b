// The bulk element loops against the element-wise routines they replace:
// float16 widening against half_bits_to_float on every bit pattern, and the
// tiled transposes of numeric tensors against the position gather that
// string tensors take.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bryndal/float16.h"
#include "bryndal/tensor.h"

namespace bryndal {
namespace {

// Every binary16 pattern once, little-endian, starting `offset` bytes into
// the buffer: signed zeros, subnormals, normals, infinities, and NaNs with
// every payload, quiet and signalling.
std::vector<std::uint8_t> every_half(std::size_t offset) {
  std::vector<std::uint8_t> bytes(offset + 2 * 65536);
  for (std::size_t bits = 0; bits < 65536; ++bits) {
    bytes[offset + 2 * bits] = static_cast<std::uint8_t>(bits & 0xff);
    bytes[offset + 2 * bits + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return bytes;
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(BulkFloat16, WidensEveryPatternAsTheScalarRoutineDoes) {
  // Unaligned input, and counts that leave every possible remainder after
  // the vector steps.
  for (const std::size_t offset : {0u, 1u}) {
    const std::vector<std::uint8_t> bytes = every_half(offset);
    for (const std::size_t count : {65536u, 65535u, 65521u, 17u, 15u, 1u, 0u}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", count " + std::to_string(count));
      // Start within the range so that the short counts see NaNs too.
      const std::size_t first = 65536 - count;
      std::vector<float> out(count + 1, 1.5f);
      half_bits_to_floats(bytes.data() + offset + 2 * first, out.data(), count);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const auto half = static_cast<std::uint16_t>(first + i);
        const std::uint32_t want = bits_of(half_bits_to_float(half));
        if (bits_of(out[i]) != want && ++wrong <= 8)
          ADD_FAILURE() << std::hex << "half 0x" << half << ": got 0x" << bits_of(out[i])
                        << ", want 0x" << want;
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(out[count], 1.5f) << "wrote past the end";
    }
  }
}

TEST(BulkFloat16, SpotValuesKeepTheirBits) {
  struct Case {
    std::uint16_t half;
    std::uint32_t want;
  };
  const Case cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000},  // signed zeros
      {0x0001, 0x33800000}, {0x83ff, 0xb87fc000},  // smallest and largest subnormal
      {0x0400, 0x38800000}, {0x7bff, 0x477fe000},  // smallest and largest normal
      {0x7c00, 0x7f800000}, {0xfc00, 0xff800000},  // infinities
      {0x7c01, 0x7f802000}, {0xfd55, 0xffaaa000},  // signalling NaNs stay signalling
      {0x7e00, 0x7fc00000}, {0xffff, 0xffffe000},  // quiet NaNs keep their payload
  };
  for (const Case& c : cases) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(c.half & 0xff),
                                   static_cast<std::uint8_t>(c.half >> 8)};
    float out = 0;
    half_bits_to_floats(bytes, &out, 1);
    EXPECT_EQ(bits_of(out), c.want) << std::hex << c.half;
    EXPECT_EQ(bits_of(half_bits_to_float(c.half)), c.want) << std::hex << c.half;
  }
}

TEST(BulkFloat16, AstypeWidensEveryPatternElementWise) {
  const std::vector<std::uint8_t> bytes = every_half(0);
  const Tensor halves = Tensor::from_bytes(DType::float16, {256, 256}, bytes);
  const Tensor floats = halves.astype(DType::float32);
  const Tensor doubles = halves.astype(DType::float64);
  ASSERT_EQ(floats.shape(), halves.shape());
  const std::vector<float> got = floats.values<float>();
  const std::vector<double> wide = doubles.values<double>();
  std::size_t wrong = 0;
  for (std::size_t bits = 0; bits < 65536; ++bits) {
    const float want = half_bits_to_float(static_cast<std::uint16_t>(bits));
    const double want_wide = static_cast<double>(want);
    const bool same = bits_of(got[bits]) == bits_of(want) &&
                      std::memcmp(&wide[bits], &want_wide, sizeof want_wide) == 0;
    if (!same && ++wrong <= 8) ADD_FAILURE() << std::hex << "half 0x" << bits;
  }
  EXPECT_EQ(wrong, 0u);
}

// The permutations conversions make, at sizes that leave partial tiles for
// every element width: TensorFlow Lite filters [O, H, W, I] to [H, W, I, O]
// and to [H, W, O, I], depthwise ones [1, H, W, O], ONNX filters
// [O, I, kH, kW] to [kH, kW, I, O], images NCHW to NHWC and back, matrices.
// Moves of axes of length 1 alone keep the storage, and must not be taken
// for such a move where a longer axis changes place too.
TEST(BulkTranspose, NumericTensorsMoveAsTheGenericGatherDoes) {
  struct Case {
    Shape shape;
    std::vector<std::int64_t> perm;
  };
  const Case cases[] = {{{17, 33}, {1, 0}},
                        {{1, 65}, {1, 0}},
                        {{24, 3, 3, 17}, {1, 2, 3, 0}},
                        {{24, 3, 3, 17}, {1, 2, 0, 3}},
                        {{1, 3, 3, 40}, {1, 2, 3, 0}},
                        {{1, 5, 5, 33}, {1, 2, 0, 3}},
                        {{33, 17, 3, 3}, {2, 3, 1, 0}},
                        {{40, 1, 3, 3}, {2, 3, 0, 1}},
                        {{2, 19, 5, 7}, {0, 2, 3, 1}},
                        {{2, 5, 7, 19}, {0, 3, 1, 2}},
                        {{3, 4, 5, 6, 7}, {4, 0, 3, 1, 2}},
                        {{1, 5, 5, 33}, {1, 2, 3, 0}},
                        {{2, 1, 3}, {1, 0, 2}},
                        {{1, 1, 1}, {2, 0, 1}},
                        {{3, 1, 4}, {1, 2, 0}},
                        {{1, 6, 1, 5}, {2, 0, 3, 1}},
                        {{4, 1, 1, 4}, {3, 1, 2, 0}}};
  const DType types[] = {DType::uint8, DType::float16, DType::float32, DType::float64,
                         DType::complex128};
  for (const DType type : types) {
    const std::size_t width = dtype_size(type);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dtype_name(type)) + " " + shape_to_string(c.shape) + " by " +
                   shape_to_string(c.perm));
      const auto count = static_cast<std::size_t>(shape_size(c.shape));
      // Element i holds i's bytes (low bytes first) and a view starts one
      // byte into its buffer, as a view of a model file may.
      auto raw = std::make_shared<std::vector<std::uint8_t>>(1 + count * width);
      std::vector<std::string> names(count);
      for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < width; ++b)
          (*raw)[1 + i * width + b] = static_cast<std::uint8_t>((i >> (8 * (b % 4))) + b);
        names[i] = std::to_string(i);
      }
      const Tensor numbers = Tensor::view(type, c.shape, raw, raw->data() + 1, count * width);
      const Tensor moved = numbers.transpose(c.perm);
      const Tensor gathered = Tensor::from_strings(names, c.shape).transpose(c.perm);
      ASSERT_EQ(moved.shape(), gathered.shape());
      std::vector<std::uint8_t> want(count * width);
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t from = std::stoul(gathered.strings()[j]);
        std::memcpy(want.data() + j * width, raw->data() + 1 + from * width, width);
      }
      EXPECT_EQ(std::vector<std::uint8_t>(moved.bytes().begin(), moved.bytes().end()), want);
      std::vector<std::int64_t> longer_axes;
      for (const std::int64_t axis : c.perm)
        if (c.shape[static_cast<std::size_t>(axis)] != 1) longer_axes.push_back(axis);
      const bool in_order = std::is_sorted(longer_axes.begin(), longer_axes.end());
      EXPECT_EQ(moved.bytes().data() == numbers.bytes().data(), in_order);
    }
  }
}

}  // namespace
}  // namespace bryndal
