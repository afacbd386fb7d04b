// Tensor storage, byte views, construction, float16 conversion, layout
// operations and seeded random numbers. Arithmetic, conversion and reduction
// results are in tensor_math_test.cpp.

#include "bryndal/tensor.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "core/tensor_test_util.h"

namespace bryndal::tensor_test {

namespace {

using I64 = std::vector<std::int64_t>;

// Checks tensors from the outside: storage and byte views, 16-bit float rounding, layout
// operations and seeded random values. A typical test builds a small input, runs an operation and
// compares the outcome with a hand-written one through same_tensor, so dtype and shape count as
// well as values. Error tests hand a lambda to raises_value_error with fragments that the message
// must contain. Layout inputs often come from iota, where a value equals its row-major position,
// so a misplaced element shows at once. The tests share no state and can run in any order.
Tensor i64(I64 values, Shape shape) { return Tensor::from_vector(std::move(values), std::move(shape)); }

TEST(TensorStorage, ScalarAndDefaultShapes) {
  const Tensor s = Tensor::scalar<float>(2.5f);
  EXPECT_EQ(s.shape(), Shape{});
  // Rank 0 still holds one element, because the product over no extents is 1; index 1 is therefore
  // already out of range below.
  EXPECT_EQ(s.size(), 1);
  EXPECT_EQ(s.nbytes(), 4u);
  EXPECT_EQ(s.item_double(0), 2.5);
  EXPECT_TRUE(raises_value_error([&] { s.item_double(1); }, {"index 1", "[]"}));

  // A default tensor has the one-axis shape {0}, not the scalar shape {}, which is why its size is
  // 0 rather than 1.
  const Tensor empty;
  EXPECT_EQ(empty.dtype(), DType::float32);
  EXPECT_EQ(empty.shape(), Shape{0});
  EXPECT_EQ(empty.size(), 0);
}

TEST(TensorStorage, ViewsUnalignedExternalBytesWithoutCopying) {
  const float source[2] = {1.5f, -2.25f};
  // The spare byte in front lets the payload start at offset 1. It is filled with memcpy because
  // storing floats through a misaligned pointer is undefined.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(1 + sizeof source);
  std::memcpy(buffer->data() + 1, source, sizeof source);
  const std::uint8_t* where = buffer->data() + 1;  // odd address: misaligned for float
  // Observes the buffer's lifetime without extending it.
  std::weak_ptr<std::vector<std::uint8_t>> watch = buffer;

  Tensor t = Tensor::view(DType::float32, {2}, buffer, where, sizeof source);
  // With the local reference gone, the buffer lives on only if the tensor took its own share. The
  // assertion stops the test here otherwise, since the reads below would touch freed memory.
  buffer.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(t.bytes().data(), where);
  EXPECT_EQ(t.values<float>(), (std::vector<float>{1.5f, -2.25f}));
  // Arithmetic has to read both operands from the odd address too, not just values().
  EXPECT_TRUE(same_tensor(add(t, t), Tensor::from_vector<float>({3.0f, -4.5f}, {2})));

  // A reshape shares the view, so it keeps the owner alive on its own.
  Tensor reshaped = t.reshape({2, 1});
  EXPECT_EQ(reshaped.bytes().data(), where);
  // The reshaped tensor is now the last owner. Once it is cleared as well the buffer must be
  // freed, which shows that neither the view nor the addition kept a hidden reference.
  t = Tensor();
  EXPECT_FALSE(watch.expired());
  reshaped = Tensor();
  EXPECT_TRUE(watch.expired());
}

TEST(TensorStorage, ByteCountMustMatchShape) {
  const std::vector<std::uint8_t> six(6);
  // Two int32 values need 8 bytes; the message must name both the given and the needed count.
  EXPECT_TRUE(raises_value_error([&] { Tensor::from_bytes(DType::int32, {2}, six); },
                                 {"6 bytes", "int32", "[2]", "8"}));
  auto owner = std::make_shared<std::vector<std::uint8_t>>(six);
  // Four float16 values need 8 bytes, so the 6-byte owner is too short for the view.
  EXPECT_TRUE(raises_value_error(
      [&] { Tensor::view(DType::float16, {2, 2}, owner, owner->data(), owner->size()); },
      {"Tensor::view", "float16", "[2, 2]"}));
  EXPECT_TRUE(raises_value_error([&] { Tensor::zeros(DType::int8, {2, -1}); }, {"[2, -1]"}));
  EXPECT_TRUE(raises_value_error([&] { Tensor::from_vector<int>({1, 2, 3}, {2}); }, {"[2]"}));
  EXPECT_TRUE(raises_value_error([&] { Tensor::from_strings({"a"}, {2}); }, {"[2]"}));
  // The product is 2^90, which wraps to 0 in 64 bits, so an unchecked multiplication would make
  // this look like an empty tensor.
  EXPECT_TRUE(raises_value_error(
      [&] { Tensor::zeros(DType::float32, {1 << 30, 1 << 30, 1 << 30}); }, {"too many"}));
}

TEST(TensorStorage, BytesAreLittleEndianRowMajor) {
  const Tensor t = Tensor::from_vector<std::int32_t>({0x01020304, -2}, {2});
  // The low byte comes first: 0x01020304 is stored as 4, 3, 2, 1, and -2, which is 0xfffffffe, as
  // fe ff ff ff.
  const std::vector<std::uint8_t> want = {4, 3, 2, 1, 0xfe, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::vector<std::uint8_t>(t.bytes().begin(), t.bytes().end()), want);
}

// Every numeric type survives from_bytes -> layout operations -> bytes
// bit for bit (NaN payloads included), whatever its width.
TEST(TensorStorage, BytesRoundTripThroughLayoutForEveryType) {
  for (DType type : kAllDTypes) {
    // Strings have no fixed width and refuse bytes(), so they are left to their own test.
    if (type == DType::string) continue;
    SCOPED_TRACE(std::string(dtype_name(type)));
    std::vector<std::uint8_t> raw(6 * dtype_size(type));
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Booleans stay at 0 and 1. For other types the odd factor 0x9d keeps the low bytes of its
      // multiples distinct over 256 steps, so a swapped or lost byte changes the result.
      raw[i] = type == DType::boolean ? static_cast<std::uint8_t>(i % 2)
                                      : static_cast<std::uint8_t>(0x9d * (i + 1));
    }
    const Tensor t = Tensor::from_bytes(type, {2, 3}, raw);
    // Goes to {3, 2}, reverses the last axis twice and transposes back. The steps cancel out, so
    // the original bytes must return if elements are moved whole.
    const Tensor back = t.transpose().slice({{}, {std::nullopt, std::nullopt, -1}})
                            .slice({{}, {std::nullopt, std::nullopt, -1}})
                            .transpose();
    EXPECT_EQ(std::vector<std::uint8_t>(back.bytes().begin(), back.bytes().end()), raw);
    // Patterns that happen to be NaN don't spoil this check, because equal() treats NaN as equal
    // to NaN.
    EXPECT_TRUE(Tensor::from_bytes(type, {2, 3}, back.bytes()).equal(t));
  }
}

TEST(TensorStorage, TypedAccessChecksTheType) {
  const Tensor t = Tensor::from_vector<std::int32_t>({1, 2}, {2});
  EXPECT_TRUE(raises_value_error([&] { t.values<float>(); }, {"int32", "float32"}));
  EXPECT_TRUE(raises_value_error([&] { t.strings(); }, {"int32", "str"}));
  // Conversion to integers cuts toward zero: -2.9 gives -2, where rounding down would give -3.
  EXPECT_EQ(Tensor::from_vector<double>({2.9, -2.9}, {2}).as_int64s(), (I64{2, -2}));
  EXPECT_EQ(Tensor::from_vector<std::uint8_t>({7, 255}, {2}).as_doubles(),
            (std::vector<double>{7, 255}));
  EXPECT_EQ(Tensor::from_vector<bool>({true, false}, {2}).values<bool>(),
            (std::vector<bool>{true, false}));
  // The fill value is a double and is converted to the dtype by the same cut, 3.9 to 3.
  EXPECT_TRUE(same_tensor(Tensor::full(DType::int16, {2}, 3.9),
                          Tensor::from_vector<std::int16_t>({3, 3}, {2})));
  EXPECT_TRUE(same_tensor(Tensor::zeros(DType::complex64, {1}),
                          Tensor::from_vector<std::complex<float>>({{0, 0}}, {1})));
}

TEST(TensorStorage, EqualityAndPrinting) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The member equal() compares neither bits nor with plain ==: NaN matches NaN, and 0.0 matches
  // -0.0. A check through same_tensor therefore cannot see the sign of a zero.
  EXPECT_TRUE(Tensor::from_vector<double>({nan, 0.0}, {2})
                  .equal(Tensor::from_vector<double>({nan, -0.0}, {2})));
  // Equal values are not enough; a different shape or dtype makes tensors unequal.
  EXPECT_FALSE(i64({1, 2}, {2}).equal(i64({1, 2}, {1, 2})));
  EXPECT_FALSE(i64({1, 2}, {2}).equal(Tensor::from_vector<std::int32_t>({1, 2}, {2})));
  EXPECT_EQ(Tensor::from_vector<std::int8_t>({1, 2, 3, -4}, {2, 2}).to_string(),
            "int8[2, 2] {1, 2, 3, -4}");
  EXPECT_EQ(Tensor::from_strings({"a", "b"}, {2}).to_string(), "str[2] {\"a\", \"b\"}");
}

TEST(TensorStorage, StringsSupportLayoutAndEqualityOnly) {
  const Tensor s = Tensor::from_strings({"a", "b", "c", "d", "e", "f"}, {2, 3});
  EXPECT_EQ(s.transpose().strings(), (std::vector<std::string>{"a", "d", "b", "e", "c", "f"}));
  // The first spec keeps row 1, {d, e, f}; the second walks it backwards by two from its last
  // element, giving f, then d.
  EXPECT_EQ(s.slice({{1, std::nullopt, 1}, {std::nullopt, std::nullopt, -2}}).strings(),
            (std::vector<std::string>{"f", "d"}));
  // The slice keeps its axis with extent 1, shape {1, 3}, so the row counts add up to 2 + 1.
  EXPECT_EQ(Tensor::concatenate({s, s.slice({{0, 1}})}, 0).shape(), (Shape{3, 3}));
  // This is the free function, which compares element by element and broadcasts the scalar "b",
  // unlike the member equal() with its single answer.
  EXPECT_EQ(equal(s, Tensor::from_strings({"b"}, {})).values<bool>(),
            (std::vector<bool>{false, true, false, false, false, false}));
  EXPECT_TRUE(raises_value_error([&] { add(s, s); }, {"add", "str"}));
  EXPECT_TRUE(raises_value_error([&] { s.exp(); }, {"exp", "str"}));
  EXPECT_TRUE(raises_value_error([&] { s.sum(); }, {"sum", "str"}));
  EXPECT_TRUE(raises_value_error([&] { s.bytes(); }, {"str"}));
  EXPECT_TRUE(raises_value_error([&] { s.astype(DType::int8); }, {"str", "int8"}));
  // A string tensor and an int64 one have no common type to promote to, even though their shapes
  // fit.
  EXPECT_TRUE(raises_value_error([&] { Tensor::concatenate({s, iota({1, 3})}, 0); },
                                 {"str", "int64"}));
}

struct HalfCase {
  double value;
  std::uint16_t bits;
};

TEST(TensorFloat16, RoundsToNearestEven) {
  // The gap between neighbouring values decides the result: 2^-24 for subnormals, 2^-10 from 1 to
  // 2, 2 from 2048 to 4096 and 32 just below 65536. For example, 2049 lies halfway between 0x6800
  // and 0x6801, and the pattern with the even last bit wins.
  const HalfCase cases[] = {
      {1.0, 0x3c00},
      {-2.0, 0xc000},
      {-0.0, 0x8000},
      {0.1, 0x2e66},                         // 0.0999755859375
      {65504.0, 0x7bff},                     // largest finite
      {65519.99, 0x7bff},                    // still rounds down
      {65520.0, 0x7c00},                     // halfway to 2^16: infinity
      {-1e6, 0xfc00},
      {std::numeric_limits<double>::infinity(), 0x7c00},
      {1e-8, 0x0000},                        // below half the smallest subnormal
      {0x1p-25, 0x0000},                     // exactly half: ties to even zero
      {3e-8, 0x0001},                        // just above half: smallest subnormal
      {0x1.8p-24, 0x0002},                   // 1.5 units: ties to even 2
      {0x1p-14 - 0x1p-26, 0x0400},           // subnormal rounding carries into normal
      {2049.0, 0x6800},                      // tie between 2048 and 2050: even 2048
      {2051.0, 0x6802},                      // tie between 2050 and 2052: even 2052
      {1.0 + 0x1p-11 + 0x1p-30, 0x3c01},     // above the tie; float32 would round to it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(half_bits_from_double(c.value), c.bits) << c.value;
  }
  // The payload of a NaN is left open. What matters is a full exponent with a nonzero fraction,
  // since a zero fraction would mean infinity.
  const std::uint16_t nan = half_bits_from_double(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);

  EXPECT_EQ(half_bits_to_float(0x0001), 0x1p-24f);
  EXPECT_EQ(half_bits_to_float(0x7bff), 65504.0f);
  // The exponent field is 13, so the scale is 2^-2, and the fraction is 341/1024: (1 + 341/1024) /
  // 4 = 0.333251953125.
  EXPECT_EQ(half_bits_to_float(0x3555), 0.333251953125f);
  // Negative zero compares equal to zero, so its sign has to be read with signbit.
  EXPECT_TRUE(std::signbit(half_bits_to_float(0x8000)));
  EXPECT_TRUE(std::isinf(half_bits_to_float(0xfc00)));
  EXPECT_TRUE(std::isnan(half_bits_to_float(0x7e00)));
}

// The last input shows a double rounding. Passing through float32 would drop 2^-30 and leave an
// exact tie, which goes to the even 1.0; rounding straight from float64 sees a value above the tie
// and gives 1 + 2^-10.
TEST(TensorFloat16, AstypeFromFloat64RoundsOnce) {
  const Tensor t =
      Tensor::from_vector<double>({65504.0, 1e-8, 0.1, 1.0 + 0x1p-11 + 0x1p-30}, {4})
          .astype(DType::float16);
  EXPECT_EQ(t.dtype(), DType::float16);
  // Widening a float16 to double is exact, so the comparison needs no tolerance.
  EXPECT_EQ(t.as_doubles(), (std::vector<double>{65504.0, 0.0, 0.0999755859375, 1.0 + 0x1p-10}));
}

TEST(TensorLayout, ReshapeInfersOneDimensionAndSharesStorage) {
  const Tensor t = iota({2, 3});
  // The -1 is worked out from the element count: 6 / 2 = 3.
  const Tensor r = t.reshape({-1, 2});
  EXPECT_EQ(r.shape(), (Shape{3, 2}));
  EXPECT_EQ(r.bytes().data(), t.bytes().data());
  // Six elements cannot be divided into rows of four, so there is no extent to infer.
  EXPECT_TRUE(raises_value_error([&] { t.reshape({4, -1}); }, {"[2, 3]", "[4, -1]"}));
  EXPECT_TRUE(raises_value_error([&] { t.reshape({-1, -1}); }, {"[-1, -1]"}));
  EXPECT_TRUE(raises_value_error([&] { t.reshape({7}); }, {"[2, 3]", "[7]"}));
  // The product of -2 and -3 is 6, the right count, so the signs have to be checked apart from the
  // product.
  EXPECT_TRUE(raises_value_error([&] { t.reshape({-2, -3}); }, {"[-2, -3]"}));
  EXPECT_EQ(t.reshape({1, 2, 1, 3}).squeeze().shape(), (Shape{2, 3}));
  // Naming an axis removes just that one; the leading 1 stays.
  EXPECT_EQ(t.reshape({1, 6, 1}).squeeze({-1}).shape(), (Shape{1, 6}));
  // Axis 1 has extent 3, and dropping it would lose elements.
  EXPECT_TRUE(raises_value_error([&] { t.squeeze({1}); }, {"squeeze", "[2, 3]"}));
  // A negative position counts in the rank of the result, so -1 puts the new axis last rather than
  // before the last.
  EXPECT_EQ(t.expand_dims(-1).shape(), (Shape{2, 3, 1}));
  EXPECT_EQ(t.expand_dims(0).shape(), (Shape{1, 2, 3}));
}

// Entry a of the permutation names the input axis that becomes output axis a. For rank 3, {-1, 0,
// -2} means {2, 0, 1}, so {2, 3, 4} becomes {4, 2, 3}.
TEST(TensorLayout, TransposeAcceptsNegativeAxes) {
  // out[k][i][j] = in[i][j][k] = 12i + 4j + k
  EXPECT_TRUE(same_tensor(iota({2, 3, 4}).transpose({-1, 0, -2}),
                          i64({0, 4, 8, 12, 16, 20, 1, 5, 9, 13, 17, 21,
                               2, 6, 10, 14, 18, 22, 3, 7, 11, 15, 19, 23},
                              {4, 2, 3})));
  EXPECT_TRUE(same_tensor(iota({2, 3}).transpose(), i64({0, 3, 1, 4, 2, 5}, {3, 2})));
  // For rank 2, -2 is axis 0 again. Repeats must be looked for after negative axes are resolved.
  EXPECT_TRUE(raises_value_error([&] { iota({2, 3}).transpose({0, -2}); }, {"[0, -2]"}));
  EXPECT_TRUE(raises_value_error([&] { iota({2, 3}).transpose({0}); }, {"[0]", "[2, 3]"}));
  EXPECT_TRUE(raises_value_error([&] { iota({2, 3}).transpose({0, 2}); }, {"axis 2"}));
}

// Each output element, found by its own index arithmetic, is the input
// element the permutation names: for every element width, ranks 2 to 5, and
// an empty tensor. The last cases move in tiles (64 bytes a side) with
// partial tiles at the edges: a matrix, a filter [M, C, kH, kW] to
// [kH, kW, C, M], an image NCHW to NHWC (H and W move as one axis) and a
// depthwise filter [C, 1, kH, kW] to [kH, kW, C, 1].
TEST(TensorLayout, TransposeMovesEveryElementOfEveryWidth) {
  struct Case {
    Shape shape;
    std::vector<std::int64_t> perm;
  };
  const Case cases[] = {{{3, 5}, {1, 0}},
                        {{2, 3, 4, 5}, {0, 2, 3, 1}},
                        {{2, 3, 4, 5}, {0, 3, 1, 2}},
                        {{2, 3, 4, 5}, {3, 1, 0, 2}},
                        {{2, 1, 3, 2, 4}, {4, 2, 0, 3, 1}},
                        {{2, 0, 3}, {2, 0, 1}},
                        {{70, 66}, {1, 0}},
                        {{66, 65, 3, 1}, {2, 3, 1, 0}},
                        {{2, 65, 3, 67}, {0, 2, 3, 1}},
                        {{66, 1, 3, 5}, {2, 3, 0, 1}}};
  for (DType type : kAllDTypes) {
    if (type == DType::string) continue;
    const std::size_t width = dtype_size(type);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dtype_name(type)) + " " + shape_to_string(c.shape) + " by " +
                   shape_to_string(c.perm));
      const std::size_t count = static_cast<std::size_t>(shape_size(c.shape));
      std::vector<std::uint8_t> raw(count * width);
      // Adding i / 256 shifts the pattern after each 256 bytes. Without it the bytes would repeat
      // with that period, and in the larger cases an element misplaced by a multiple of 256 bytes
      // would go unnoticed.
      for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = type == DType::boolean ? static_cast<std::uint8_t>(i % 2)
                                        : static_cast<std::uint8_t>(0x9d * (i + 1) + i / 256);
      const Tensor out = Tensor::from_bytes(type, c.shape, raw).transpose(c.perm);
      const std::size_t rank = c.shape.size();
      Shape out_shape(rank);
      for (std::size_t a = 0; a < rank; ++a) out_shape[a] = c.shape[c.perm[a]];
      ASSERT_EQ(out.shape(), out_shape);
      std::vector<std::uint8_t> want(raw.size());
      // For the empty shape the count is 0 and the body does not run, which keeps the remainder
      // below from dividing by a zero extent.
      for (std::size_t flat = 0; flat < count; ++flat) {
        // Output index of `flat`, then the input position it reads.
        std::vector<std::int64_t> index(rank);
        std::size_t rest = flat;
        // Peels off the index from the last axis backwards; the decrement inside the condition
        // lets an unsigned counter reach 0 without wrapping. For output shape {5, 3}, flat 5 gives
        // 5 % 3 = 2, then 5 / 3 = 1, so the index is {1, 2}.
        for (std::size_t a = rank; a-- > 0;) {
          index[a] = static_cast<std::int64_t>(rest % out_shape[a]);
          rest /= out_shape[a];
        }
        std::vector<std::int64_t> in_index(rank);
        // Undoes the permutation: with {1, 0}, the output index {1, 2} reads input index {2, 1}.
        for (std::size_t a = 0; a < rank; ++a) in_index[c.perm[a]] = index[a];
        // Folds the input index back into a row-major position: in shape {3, 5}, {2, 1} becomes 2
        // * 5 + 1 = 11.
        std::size_t from = 0;
        for (std::size_t a = 0; a < rank; ++a)
          from = from * static_cast<std::size_t>(c.shape[a]) + in_index[a];
        std::memcpy(want.data() + flat * width, raw.data() + from * width, width);
      }
      EXPECT_EQ(std::vector<std::uint8_t>(out.bytes().begin(), out.bytes().end()), want);
    }
  }
}

// A bound without a value is an omitted one, whose default depends on the sign of the step. The
// length of the wanted values also fixes the expected shape.
struct SliceCase {
  std::optional<std::int64_t> begin, end;
  std::int64_t step;
  I64 want;
};

TEST(TensorLayout, SliceFollowsPythonClamping) {
  const std::nullopt_t none = std::nullopt;
  // Negative bounds count from the end, then bounds are clamped. With end -8 and step -3 on ten
  // elements, the end is 2 and the walk gives 9, 6, 3. Begin 100 is clamped to 9 for a backward
  // walk, while begin -100 lands before the first element and yields nothing. At the step limits,
  // 3 plus the largest step overflows and the smallest step cannot be negated, so the count needs
  // care.
  const SliceCase cases[] = {
      {none, none, -1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {8, 2, -2, {8, 6, 4}},
      {-3, none, 1, {7, 8, 9}},
      {-100, 100, 3, {0, 3, 6, 9}},
      {5, 2, 1, {}},
      {none, -8, -3, {9, 6, 3}},
      {100, none, -4, {9, 5, 1}},
      {-100, none, -1, {}},
      {2, -100, -1, {2, 1, 0}},
      // Steps at the 64-bit limits take the first element and no more.
      {none, none, std::numeric_limits<std::int64_t>::max(), {0}},
      {3, none, std::numeric_limits<std::int64_t>::max(), {3}},
      {none, none, std::numeric_limits<std::int64_t>::min(), {9}},
      {4, none, std::numeric_limits<std::int64_t>::min() + 1, {4}},
  };
  for (const auto& c : cases) {
    const Tensor got = iota({10}).slice({{c.begin, c.end, c.step}});
    // An omitted bound is printed as -999, a value that no case uses.
    EXPECT_TRUE(same_tensor(got, i64(c.want, {static_cast<std::int64_t>(c.want.size())})))
        << c.begin.value_or(-999) << ":" << c.end.value_or(-999) << ":" << c.step;
  }
}

TEST(TensorLayout, SliceSeveralAxes) {
  const std::nullopt_t none = std::nullopt;
  // The rows come in the order 2, 1, 0 and each gives its columns 1 and 3, so row 2 contributes 9
  // and 11 first.
  EXPECT_TRUE(same_tensor(iota({3, 4}).slice({{none, none, -1}, {1, none, 2}}),
                          i64({9, 11, 5, 7, 1, 3}, {3, 2})));
  // Axes without a spec stay whole.
  EXPECT_TRUE(same_tensor(iota({3, 4}).slice({{1, 2}}), i64({4, 5, 6, 7}, {1, 4})));
  // With a forward step, bounds that cross select nothing, but the axis remains with extent 0.
  EXPECT_EQ(iota({3, 4}).slice({{}, {3, 1}}).shape(), (Shape{3, 0}));
  EXPECT_TRUE(raises_value_error([&] { iota({3}).slice({{0, 1, 0}}); }, {"step 0"}));
  // Two specs are too many for one axis, even when both are empty and would change nothing.
  EXPECT_TRUE(raises_value_error([&] { iota({3}).slice({{}, {}}); }, {"[3]"}));
}

TEST(TensorLayout, ConcatenateAndSplitRoundTrip) {
  const Tensor a = iota({2, 3});
  const Tensor b = i64({10, 11}, {2, 1});
  const Tensor joined = Tensor::concatenate({a, b}, -1);
  EXPECT_TRUE(same_tensor(joined, i64({0, 1, 2, 10, 3, 4, 5, 11}, {2, 4})));
  // One split point gives two pieces, columns 0 to 2 and column 3, which undoes the concatenation.
  const auto pieces = joined.split_at({3}, -1);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(same_tensor(pieces[0], a));
  EXPECT_TRUE(same_tensor(pieces[1], b));

  const Tensor rows = iota({4, 3});
  // Here the 2 is a number of equal sections, not a split point as in split_at.
  const auto halves = rows.split(2, 0);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_TRUE(same_tensor(halves[1], i64({6, 7, 8, 9, 10, 11}, {2, 3})));
  EXPECT_TRUE(same_tensor(Tensor::concatenate(halves, 0), rows));

  // numpy split points clamp, so out-of-order points give empty pieces.
  const auto odd = iota({5}).split_at({2, 1, 9}, 0);
  // The points 2, 1, 9 on five elements give the ranges 0 to 2, 2 to 1, 1 to 5 and 5 to 5, the 9
  // being clamped. The second and fourth are empty, and element 1 appears in two pieces.
  ASSERT_EQ(odd.size(), 4u);
  EXPECT_EQ(odd[1].shape(), (Shape{0}));
  EXPECT_TRUE(same_tensor(odd[2], i64({1, 2, 3, 4}, {4})));
  EXPECT_EQ(odd[3].shape(), (Shape{0}));

  EXPECT_TRUE(raises_value_error([&] { rows.split(5, 1); }, {"[4, 3]", "5 equal sections"}));
  // Axes other than the joined one must agree; here 3 rows meet 2.
  EXPECT_TRUE(raises_value_error([&] { Tensor::concatenate({a, iota({3, 1})}, 1); },
                                 {"[3, 1]", "[2, 3]"}));
  EXPECT_TRUE(raises_value_error([&] { Tensor::concatenate({a, a}, 2); }, {"axis 2"}));
  // An empty list offers neither a dtype nor a shape for the result.
  EXPECT_TRUE(raises_value_error([&] { Tensor::concatenate({}, 0); }, {"concatenate"}));
}

TEST(TensorLayout, ConcatenatePromotesAsNumpy) {
  // Neither input type can hold both -2 and 200, so the result widens to int16.
  const Tensor joined = Tensor::concatenate({Tensor::from_vector<std::int8_t>({1, -2}, {2}),
                                             Tensor::from_vector<std::uint8_t>({200}, {1})},
                                            0);
  EXPECT_TRUE(same_tensor(joined, Tensor::from_vector<std::int16_t>({1, -2, 200}, {3})));
  EXPECT_EQ(Tensor::concatenate({Tensor::from_vector<std::int8_t>({1}, {1}),
                                 Tensor::from_vector<float>({0.5f}, {1})},
                                0)
                .dtype(),
            DType::float32);
}

TEST(TensorLayout, BroadcastTo) {
  EXPECT_TRUE(same_tensor(i64({1, 2, 3}, {3}).broadcast_to({2, 3}),
                          i64({1, 2, 3, 1, 2, 3}, {2, 3})));
  // The stretched axis is the last one, so single elements repeat side by side instead of whole
  // rows.
  EXPECT_TRUE(same_tensor(i64({1, 2}, {2, 1}).broadcast_to({2, 2}), i64({1, 1, 2, 2}, {2, 2})));
  EXPECT_TRUE(raises_value_error([&] { iota({2}).broadcast_to({3}); }, {"[2]", "[3]"}));
  // A middle axis, new leading axes, a scalar, an empty output, and the
  // other widths: each element where numpy puts it.
  EXPECT_TRUE(same_tensor(i64({1, 2, 3, 4}, {2, 1, 2}).broadcast_to({2, 3, 2}),
                          i64({1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}, {2, 3, 2})));
  EXPECT_TRUE(same_tensor(i64({5, 6}, {2}).broadcast_to({2, 1, 2}),
                          i64({5, 6, 5, 6}, {2, 1, 2})));
  EXPECT_TRUE(same_tensor(Tensor::scalar<std::int8_t>(-7).broadcast_to({3}),
                          Tensor::from_vector<std::int8_t>({-7, -7, -7}, {3})));
  // An extent of 1 may also become 0, which leaves an empty tensor and copies no element.
  EXPECT_TRUE(same_tensor(i64({1, 2}, {1, 2}).broadcast_to({0, 2}), i64({}, {0, 2})));
  EXPECT_TRUE(same_tensor(Tensor::from_vector<Float16>({Float16(1.5)}, {1}).broadcast_to({2, 2}),
                          Tensor::from_vector<Float16>(std::vector<Float16>(4, Float16(1.5)),
                                                       {2, 2})));
  EXPECT_TRUE(same_tensor(Tensor::from_strings({"a", "b"}, {2, 1}).broadcast_to({2, 2}),
                          Tensor::from_strings({"a", "a", "b", "b"}, {2, 2})));
  // A negative extent is refused as a target; unlike in reshape, -1 infers nothing here.
  EXPECT_TRUE(raises_value_error([&] { iota({1}).broadcast_to({-1}); }, {"[-1]"}));
}

TEST(TensorRandom, SeedDecidesTheValues) {
  const Tensor a = Tensor::random_uniform(42, {64}, -1.0, 3.0);
  EXPECT_EQ(a.dtype(), DType::float32);
  EXPECT_TRUE(same_tensor(a, Tensor::random_uniform(42, {64}, -1.0, 3.0)));
  EXPECT_FALSE(a.equal(Tensor::random_uniform(43, {64}, -1.0, 3.0)));
  for (double v : a.as_doubles()) {
    // The range is half open: the lower bound may occur, but a float32 result rounded up to 3.0
    // would fail.
    EXPECT_GE(v, -1.0);
    EXPECT_LT(v, 3.0);
  }
  const Tensor n = Tensor::random_normal(7, {5}, 0.0, 1.0, DType::float64);
  EXPECT_TRUE(same_tensor(n, Tensor::random_normal(7, {5}, 0.0, 1.0, DType::float64)));
  EXPECT_FALSE(n.equal(Tensor::random_normal(8, {5}, 0.0, 1.0, DType::float64)));
}

TEST(TensorRandom, NormalHasTheRequestedMoments) {
  // For 20000 samples with deviation 2 the mean has a standard error of about 2 / 141 = 0.014 and
  // the deviation one of about 0.01, so a tolerance of 0.05 leaves room for chance. The fixed seed
  // makes the outcome repeatable.
  const Tensor n = Tensor::random_normal(1, {20000}, 3.0, 2.0, DType::float64);
  const double mean = n.mean().item_double(0);
  // The scalar is broadcast over the samples. Averaging the squares of the centred values then
  // gives the variance, whose root is compared with the requested deviation.
  const Tensor centred = subtract(n, Tensor::scalar(mean));
  const double variance = multiply(centred, centred).mean().item_double(0);
  EXPECT_NEAR(mean, 3.0, 0.05);
  EXPECT_NEAR(std::sqrt(variance), 2.0, 0.05);
}

}  // namespace
}  // namespace bryndal::tensor_test
