// Element-wise arithmetic, comparison, unary math and astype: numpy's result
// types and values, computed by hand from numpy's rules.

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "bryndal/tensor.h"
#include "core/tensor_test_util.h"

namespace bryndal::tensor_test {

namespace {

// NaN is not equal to itself under ==, so a row that expects it relies on same_tensor taking two
// NaNs as the same.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A one-dimensional tensor as long as the list. The element type is written out at each call,
// because it decides the dtype and a braced list alone does not give it.
template <class T>
Tensor vec(std::vector<T> values) {
  // Taken before the call below, since the vector is moved from there and its size can no longer
  // be relied on.
  const auto n = static_cast<std::int64_t>(values.size());
  return Tensor::from_vector<T>(std::move(values), {n});
}

using Binary = Tensor (*)(const Tensor&, const Tensor&);

// `name` only serves the failure message and is not tied to `fn`, so the two have to be kept in
// step by hand.
struct PromotionCase {
  const char* name;
  Binary fn;
  DType a, b, want;
};

TEST(TensorMath, BinaryResultTypesFollowNumpy) {
  // Mixed integers go to the smallest type that holds both ranges: int8 with uint8 needs -128 to
  // 255, hence int16. No integer type holds both int64 and uint64, so that pair gives float64. An
  // integer too wide for the float's precision widens it: float16 keeps its type with int8 but
  // becomes float32 with int16. True division of integers gives float64 even for 8 bits, and
  // comparisons give bool whatever goes in.
  const PromotionCase cases[] = {
      {"add", add, DType::int8, DType::uint8, DType::int16},
      {"add", add, DType::int32, DType::float32, DType::float64},
      {"add", add, DType::int64, DType::uint64, DType::float64},
      {"add", add, DType::float16, DType::int8, DType::float16},
      {"add", add, DType::float16, DType::int16, DType::float32},
      {"add", add, DType::boolean, DType::boolean, DType::boolean},
      {"add", add, DType::uint32, DType::int32, DType::int64},
      {"add", add, DType::uint16, DType::int8, DType::int32},
      {"add", add, DType::boolean, DType::uint8, DType::uint8},
      {"multiply", multiply, DType::complex64, DType::float64, DType::complex128},
      {"multiply", multiply, DType::complex64, DType::int16, DType::complex64},
      {"divide", divide, DType::int32, DType::int32, DType::float64},
      {"divide", divide, DType::uint8, DType::uint8, DType::float64},
      {"divide", divide, DType::int8, DType::int8, DType::float64},
      {"divide", divide, DType::boolean, DType::boolean, DType::float64},
      {"divide", divide, DType::float16, DType::int8, DType::float16},
      {"floor_divide", floor_divide, DType::boolean, DType::boolean, DType::int8},
      {"floor_divide", floor_divide, DType::int16, DType::uint8, DType::int16},
      {"trunc_divide", trunc_divide, DType::int32, DType::int32, DType::int32},
      {"power", power, DType::int32, DType::int32, DType::int32},
      {"maximum", maximum, DType::uint8, DType::int8, DType::int16},
      {"less", less, DType::int8, DType::float32, DType::boolean},
      {"equal", equal, DType::complex128, DType::complex128, DType::boolean},
  };
  for (const auto& c : cases) {
    // The second operand is filled with ones, so no division meets a zero and no power a negative
    // exponent; the rows are about types alone. The lengths 2 and 1 make each call broadcast as
    // well.
    const Tensor out = c.fn(Tensor::zeros(c.a, {2}), Tensor::full(c.b, {1}, 1.0));
    EXPECT_EQ(out.dtype(), c.want) << c.name << "(" << dtype_name(c.a) << ", " << dtype_name(c.b)
                                   << ") gave " << dtype_name(out.dtype());
  }
}

// The operands are whole tensors, so several operations can be run on the same pair and their
// results compared side by side.
struct ValueCase {
  const char* name;
  Binary fn;
  Tensor a, b, want;
};

TEST(TensorMath, BinaryValues) {
  // Divided by -1 this would be 2^31, one more than int32 holds. In C++ that division is
  // undefined, so the kernels have to treat it apart to give the wrapped result expected below.
  const std::int32_t min32 = std::numeric_limits<std::int32_t>::min();
  const std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
  // Together with the next line: the four sign combinations of 7 and 2, a zero divisor, the
  // overflowing MIN / -1, and a zero dividend. For 7 and -2 the quotient is -3.5, so floor gives
  // -4 and truncation -3, and the remainder that goes with the floor is 7 - (-4)(-2) = -1.
  const Tensor ia = vec<std::int32_t>({7, -7, 7, -7, 5, min32, 0});
  const Tensor ib = vec<std::int32_t>({2, 2, -2, -2, 0, -1, 3});
  // The same signs for doubles: 7.5 / -2 is -3.75, floored to -4, with the remainder 7.5 - 8 =
  // -0.5. Division by zero gives signed infinities here, and its remainder NaN, where the integer
  // rows give 0.
  const Tensor fa = vec<double>({7.5, -7.5, 7.5, -7.5, 1.0, -1.0});
  const Tensor fb = vec<double>({2, 2, -2, -2, 0, 0});
  // Wrapping keeps the low bits: 65536 * 65536 is 2^32, whose low 32 bits are 0, and 2 to the 7th
  // is 128, which reads as -128 in int8. The uint16 product 65535 * 65535 = 4294836225 leaves 1 in
  // its low 16 bits; C++ promotes such operands to int, where the product would overflow, so it
  // has to be formed in an unsigned type.
  const ValueCase cases[] = {
      // Integer division: floor, divisor-signed remainder, C truncation; a
      // zero divisor gives 0 and MIN / -1 wraps.
      {"floor_divide", floor_divide, ia, ib, vec<std::int32_t>({3, -4, -4, 3, 0, min32, 0})},
      {"remainder", remainder, ia, ib, vec<std::int32_t>({1, 1, -1, -1, 0, 0, 0})},
      {"trunc_divide", trunc_divide, ia, ib, vec<std::int32_t>({3, -3, -3, 3, 0, min32, 0})},
      {"floor_divide", floor_divide, fa, fb, vec<double>({3, -4, -4, 3, kInf, -kInf})},
      {"remainder", remainder, fa, fb, vec<double>({1.5, 0.5, -0.5, -1.5, kNan, kNan})},
      {"trunc_divide", trunc_divide, fa, fb, vec<double>({3, -3, -3, 3, kInf, -kInf})},
      {"divide", divide, vec<std::int8_t>({1, -7}), vec<std::int8_t>({4, 2}),
       vec<double>({0.25, -3.5})},
      // Fixed-width wrapping.
      {"add", add, vec<std::int8_t>({127}), vec<std::int8_t>({1}), vec<std::int8_t>({-128})},
      {"subtract", subtract, vec<std::uint8_t>({0}), vec<std::uint8_t>({1}),
       vec<std::uint8_t>({255})},
      {"multiply", multiply, vec<std::int32_t>({65536}), vec<std::int32_t>({65536}),
       vec<std::int32_t>({0})},
      {"multiply", multiply, vec<std::uint16_t>({65535}), vec<std::uint16_t>({65535}),
       vec<std::uint16_t>({1})},
      {"add", add, vec<std::int64_t>({max64}), vec<std::int64_t>({1}),
       vec<std::int64_t>({std::numeric_limits<std::int64_t>::min()})},
      {"power", power, vec<std::int32_t>({2, 3, -2, 0}), vec<std::int32_t>({10, 0, 3, 0}),
       vec<std::int32_t>({1024, 1, -8, 1})},
      {"power", power, vec<std::int8_t>({2}), vec<std::int8_t>({7}), vec<std::int8_t>({-128})},
      {"power", power, vec<float>({4, 2}), vec<float>({0.5f, -1}), vec<float>({2, 0.5f})},
      // bool + is "or", bool * is "and".
      {"add", add, vec<bool>({true, false, false}), vec<bool>({true, true, false}),
       vec<bool>({true, true, false})},
      {"multiply", multiply, vec<bool>({true, false}), vec<bool>({true, true}),
       vec<bool>({true, false})},
      // NaN wins in maximum/minimum.
      {"maximum", maximum, vec<double>({1, kNan, 5}), vec<double>({kNan, 2, 3}),
       vec<double>({kNan, kNan, 5})},
      {"minimum", minimum, vec<double>({1, 5}), vec<double>({3, 2}), vec<double>({1, 2})},
      // Promoted before comparing: -1 < 255 although -1 is 255 as a uint8.
      {"less", less, vec<std::int8_t>({-1, 2}), vec<std::uint8_t>({255, 2}),
       vec<bool>({true, false})},
      {"greater_equal", greater_equal, vec<float>({1, 2}), vec<double>({1, 3}),
       vec<bool>({true, false})},
      {"not_equal", not_equal, vec<double>({kNan, 1}), vec<double>({kNan, 1}),
       vec<bool>({true, false})},
  };
  for (const auto& c : cases) {
    // Several rows carry the same name, the integer and the double floor_divide for example, so a
    // failure tells the operation but not the row.
    EXPECT_TRUE(same_tensor(c.fn(c.a, c.b), c.want)) << c.name;
  }
}

TEST(TensorMath, Float16ArithmeticRoundsEachResult) {
  // 0.0999755859375 + 0.199951171875 lies exactly between two halves.
  const Tensor sum = add(Tensor::scalar(Float16(0.1)), Tensor::scalar(Float16(0.2)));
  EXPECT_EQ(sum.dtype(), DType::float16);
  // The exact sum is 0.2999267578125. In this range halves lie 2^-12 apart, and the two neighbours
  // are 1228 and 1229 times that step; the tie goes to the even one, 1228 / 4096 = 0.2998046875.
  EXPECT_EQ(sum.item_double(0), 0.2998046875);
}

TEST(TensorMath, BroadcastsAsNumpy) {
  // Each operand is stretched along an axis where the other has its full extent: this one is
  // repeated 5 times along axis 0, the next 4 times along axis 1.
  const Tensor a = iota({1, 4, 1});
  const Tensor b = Tensor::from_vector<std::int64_t>({0, 10, 20, 30, 40}, {5, 1, 1});
  std::vector<std::int64_t> want;
  // The first axis is the outer loop, so the values come out in the row-major order in which
  // from_vector lays them out.
  for (std::int64_t i = 0; i < 5; ++i) {
    for (std::int64_t j = 0; j < 4; ++j) want.push_back(10 * i + j);
  }
  EXPECT_TRUE(same_tensor(add(a, b), Tensor::from_vector(want, {5, 4, 1})));
  EXPECT_TRUE(same_tensor(multiply(iota({2, 2}), Tensor::scalar<std::int64_t>(3)),
                          Tensor::from_vector<std::int64_t>({0, 3, 6, 9}, {2, 2})));
  // The shorter shape is filled up with ones in front: [3, 1] counts as [1, 3, 1] and meets [2, 1,
  // 4] axis by axis.
  EXPECT_EQ(broadcast_shapes({3, 1}, {2, 1, 4}), (Shape{2, 3, 4}));
  // An extent of 1 stretches to the other extent even when that is 0, so taking the larger of the
  // two would be wrong here.
  EXPECT_EQ(broadcast_shapes({0}, {1}), (Shape{0}));
  // A failing operation has to name itself along with both shapes; the bare broadcast_shapes call
  // below is only asked for the shapes.
  EXPECT_TRUE(raises_value_error([] { add(iota({2, 3}), iota({4})); }, {"add", "[2, 3]", "[4]"}));
  EXPECT_TRUE(raises_value_error([] { broadcast_shapes({2}, {3}); }, {"[2]", "[3]"}));
}

// Both operands broadcast at once, each along other axes, with a rank
// difference: every element pairs the operands' elements numpy pairs.
TEST(TensorMath, BroadcastPairsTheElementsOfBothOperands) {
  const Tensor hundred = Tensor::scalar<std::int64_t>(100);
  const Tensor a = iota({3, 1, 4, 1});                 // a[i][0][k][0] = 4i + k
  const Tensor b = multiply(iota({2, 1, 5}), hundred);  // b[j][0][l] = 100 (5j + l)
  std::vector<std::int64_t> sum;
  std::vector<bool> less_than;
  // The axes are nested in the order of the result [3, 2, 4, 5], the last one running fastest, so
  // the expected values line up with its row-major layout.
  for (std::int64_t i = 0; i < 3; ++i)
    for (std::int64_t j = 0; j < 2; ++j)
      for (std::int64_t k = 0; k < 4; ++k)
        for (std::int64_t l = 0; l < 5; ++l) {
          // The part from `a` stays below 12 and the part from `b` is a multiple of 100, so each
          // sum shows which two elements were paired: i = 2, j = 1, k = 3, l = 4 gives 11 + 900 =
          // 911. Any wrong pairing changes the number.
          sum.push_back(4 * i + k + 100 * (5 * j + l));
          // Lowering `b` by 100 mixes the answers: -100 is below all of `a`, 0 is below all but
          // its first element, and from 100 upwards nothing is. Unshifted values would give true
          // only where `b` is 0.
          less_than.push_back(100 * (5 * j + l) - 100 < 4 * i + k);
        }
  EXPECT_TRUE(same_tensor(add(a, b), Tensor::from_vector(sum, {3, 2, 4, 5})));
  // The operands change places here, so the first one now lacks the leading axis, the reverse of
  // the addition above.
  EXPECT_TRUE(same_tensor(less(subtract(b, hundred), a),
                          Tensor::from_vector(less_than, {3, 2, 4, 5})));
  // An empty axis wins over an extent of 1: the result has no elements but keeps its full shape.
  EXPECT_EQ(add(iota({0, 3}), iota({1, 3})).shape(), (Shape{0, 3}));
  // Two operands of rank 0 give a result of rank 0, not a vector of one element.
  EXPECT_TRUE(same_tensor(subtract(Tensor::scalar<std::int64_t>(7), hundred),
                          Tensor::scalar<std::int64_t>(-93)));
}

// A view at an odd address, from `values`, kept alive by the result.
template <class T>
Tensor unaligned(std::vector<T> values, Shape shape) {
  // One byte more than the values take, so that they can start at offset 1. The vector's own
  // storage is aligned, which makes that address odd.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(1 + values.size() * sizeof(T));
  // Copied bytewise, since storing a T through a misaligned pointer is undefined. T cannot be
  // bool, because std::vector<bool> has no data().
  std::memcpy(buffer->data() + 1, values.data(), values.size() * sizeof(T));
  // The buffer is passed without a move: its address is read in the same call, and the order in
  // which arguments are evaluated is not fixed.
  return Tensor::view(dtype_of<T>(), std::move(shape), buffer, buffer->data() + 1,
                      values.size() * sizeof(T));
}

// Operands are read where they lie: misaligned views, each way a row meets
// the other operand (element by element, against one value of either
// side), and bool bytes other than 0 and 1, which read as true.
TEST(TensorMath, OperandsAreReadInPlaceWhereverTheyLie) {
  // The three operands give the three ways a row is met: `row` supplies a value for each column,
  // while `column` supplies one value for a whole row of `x`.
  const Tensor x = unaligned<float>({1.5f, -2.0f, 3.0f, 0.25f, 8.0f, -1.0f}, {2, 3});
  const Tensor row = unaligned<float>({2.0f, 4.0f, 8.0f}, {3});
  const Tensor column = unaligned<float>({10.0f, -1.0f}, {2, 1});
  EXPECT_TRUE(same_tensor(multiply(x, row),
                          Tensor::from_vector<float>({3, -8, 24, 0.5f, 32, -8}, {2, 3})));
  // Each row of `x` meets one value on the right: 10 for the first and -1 for the second, so 0.25
  // - (-1) = 1.25.
  EXPECT_TRUE(same_tensor(subtract(x, column),
                          Tensor::from_vector<float>({-8.5f, -12, -7, 1.25f, 9, 0}, {2, 3})));
  // Here the single value is on the left and both operands are stretched. Division shows a swap of
  // the sides: 10 / 2 is 5, whereas 2 / 10 would be 0.2.
  EXPECT_TRUE(same_tensor(divide(column, row),
                          Tensor::from_vector<float>({5, 2.5f, 1.25f, -0.5f, -0.25f, -0.125f},
                                                     {2, 3})));
  EXPECT_TRUE(same_tensor(maximum(x, column),
                          Tensor::from_vector<float>({10, 10, 10, 0.25f, 8, -1}, {2, 3})));
  EXPECT_TRUE(
      same_tensor(add(unaligned<std::int32_t>({7, -9}, {2}), Tensor::scalar<std::int32_t>(2)),
                  Tensor::from_vector<std::int32_t>({9, -7}, {2})));
  // The expected values are sums of the same doubles, because 0.1 + 0.2 is not the double written
  // as 0.3.
  EXPECT_TRUE(same_tensor(add(unaligned<double>({0.1, 0.2}, {2}), unaligned<double>({0.2}, {1})),
                          Tensor::from_vector<double>({0.1 + 0.2, 0.2 + 0.2}, {2})));
  // 2 and 255 stand for true without being the byte 1. They are handed over as raw bytes, as a
  // bool value in C++ could not carry them.
  const std::uint8_t bytes[] = {0, 2, 1, 255};
  const Tensor flags = Tensor::from_bytes(DType::boolean, {4}, bytes);
  // The second byte shows why operands must be read as truth values: 2 and true give true, though
  // a bitwise and of the bytes 2 and 1 is 0.
  EXPECT_TRUE(same_tensor(multiply(flags, vec<bool>({true, true, false, true})),
                          vec<bool>({false, true, false, true})));
  // Comparing the raw bytes would make 2 and 255 differ from true, so equality too has to work on
  // truth values.
  EXPECT_TRUE(same_tensor(equal(flags, vec<bool>({true})), vec<bool>({false, true, true, true})));
}

// These combinations must raise an error that names the operation, instead of giving some value.
// Bool has addition and multiplication, as "or" and "and", but no subtraction or negation.
TEST(TensorMath, RejectsWhatNumpyRejects) {
  const Tensor b = vec<bool>({true});
  EXPECT_TRUE(raises_value_error([&] { subtract(b, b); }, {"subtract", "bool"}));
  EXPECT_TRUE(raises_value_error([&] { b.neg(); }, {"neg"}));
  // 2 to the power -1 is 0.5, which int32 cannot hold. With float operands the same power is
  // allowed and is among the value rows above.
  EXPECT_TRUE(raises_value_error(
      [] { power(vec<std::int32_t>({2}), vec<std::int32_t>({-1})); }, {"power", "negative"}));
  // Complex numbers have no order, so `less` and the floor are refused for them, while `equal`
  // accepts them in the promotion table.
  const Tensor z = vec<std::complex<float>>({{1, 2}});
  EXPECT_TRUE(raises_value_error([&] { less(z, z); }, {"less", "complex"}));
  EXPECT_TRUE(raises_value_error([&] { floor_divide(z, z); }, {"floor_divide", "complex"}));
}

// A std::function here, unlike the plain pointer for two operands, because the rows mix pointers
// to member functions with lambdas that bind the bounds of clip.
struct UnaryCase {
  const char* name;
  std::function<Tensor(const Tensor&)> fn;
  Tensor in, want;
};

TEST(TensorMath, UnaryResultTypesAndValues) {
  // The float16 nearest to e is 2.71875, as halves lie 2^-9 apart between 2 and 4. The last value
  // of the first round row is the double just below 0.5: adding 0.5 and taking the floor would
  // give 1, since the sum itself rounds up to 1. For int32 the clip bounds -1.5 and 2.5 become -1
  // and 2, and bounds outside the range of uint8 leave its values alone.
  const UnaryCase cases[] = {
      // Float functions on integers: float16 for 8 bits, float32 for 16, float64 above.
      {"exp", &Tensor::exp, vec<std::int8_t>({0, 1}),
       Tensor::from_vector<Float16>({Float16(1.0), Float16(2.71875)}, {2})},
      {"sqrt", &Tensor::sqrt, vec<std::int16_t>({4, 2}), vec<float>({2, std::sqrt(2.0f)})},
      {"sqrt", &Tensor::sqrt, vec<std::int32_t>({2}), vec<double>({std::sqrt(2.0)})},
      {"log", &Tensor::log, vec<std::uint64_t>({1}), vec<double>({0})},
      {"sigmoid", &Tensor::sigmoid, vec<std::uint8_t>({0}),
       Tensor::from_vector<Float16>({Float16(0.5)}, {1})},
      {"sigmoid", &Tensor::sigmoid, vec<float>({0}), vec<float>({0.5f})},
      {"rsqrt", &Tensor::rsqrt, vec<double>({4}), vec<double>({0.5})},
      {"tanh", &Tensor::tanh, vec<float>({0}), vec<float>({0})},
      {"floor", &Tensor::floor, vec<double>({-1.5, 2.5}), vec<double>({-2, 2})},
      {"ceil", &Tensor::ceil, vec<double>({-1.5, 2.5}), vec<double>({-1, 3})},
      {"floor", &Tensor::floor, vec<bool>({true}), Tensor::from_vector<Float16>({Float16(1.0)}, {1})},
      // neg/abs keep integer types and wrap.
      {"neg", &Tensor::neg, vec<std::int8_t>({-128, 5}), vec<std::int8_t>({-128, -5})},
      {"neg", &Tensor::neg, vec<std::uint8_t>({1}), vec<std::uint8_t>({255})},
      {"abs", &Tensor::abs, vec<std::int8_t>({-128, -3}), vec<std::int8_t>({-128, 3})},
      {"abs", &Tensor::abs, vec<std::complex<float>>({{3, 4}}), vec<float>({5})},
      {"sign", &Tensor::sign, vec<std::int8_t>({-5, 0, 3}), vec<std::int8_t>({-1, 0, 1})},
      {"sign", &Tensor::sign, vec<double>({-2, 0, kNan}), vec<double>({-1, 0, kNan})},
      // Half to even; integers unchanged.
      {"round", &Tensor::round, vec<double>({0.5, 1.5, 2.5, -1.5, -2.5, 3.7, 0.49999999999999994}),
       vec<double>({0, 2, 2, -2, -2, 4, 0})},
      {"round", &Tensor::round, vec<float>({0.5f, 1.5f, -3.5f}), vec<float>({0, 2, -4})},
      {"round", &Tensor::round, vec<std::int32_t>({7}), vec<std::int32_t>({7})},
      // clip keeps the dtype; integer bounds round inwards.
      {"clip", [](const Tensor& t) { return t.clip(0, 6); }, vec<float>({-2, 0.5f, 9, (float)kNan}),
       vec<float>({0, 0.5f, 6, (float)kNan})},
      {"clip", [](const Tensor& t) { return t.clip(-1.5, 2.5); }, vec<std::int32_t>({-5, 1, 9}),
       vec<std::int32_t>({-1, 1, 2})},
      {"clip", [](const Tensor& t) { return t.clip(-10, 300); }, vec<std::uint8_t>({0, 200}),
       vec<std::uint8_t>({0, 200})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_tensor(c.fn(c.in), c.want)) << c.name;
  }
  // Rounding a small negative value gives -0.0, which equals 0.0 under ==, so only the sign bit
  // can show it. -0.5 gets there as a tie, -0.4 by plain rounding.
  EXPECT_TRUE(std::signbit(vec<double>({-0.5}).round().item_double(0)));
  EXPECT_TRUE(std::signbit(vec<double>({-0.4}).round().item_double(0)));
}

// The input's own dtype is the source of the cast; `to` is the target, and `want` holds the result
// in that type.
struct CastCase {
  Tensor in;
  DType to;
  Tensor want;
};

TEST(TensorCast, AstypeFollowsNumpy) {
  const std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
  // Integers keep their low bits: 300 - 256 = 44. A float loses its fraction first, so 300.7 takes
  // the same way through 300. Casting to bool asks whether the value is nonzero and does not
  // truncate: -0.5 is true, and so is a complex value with only an imaginary part, though a cast
  // to a real type drops that part. 2049 lies midway between the halves 2048 and 2050 and goes to
  // the even one, 2048.
  const CastCase cases[] = {
      {vec<std::uint8_t>({200}), DType::int8, vec<std::int8_t>({-56})},
      {vec<std::int32_t>({300, -1}), DType::int8, vec<std::int8_t>({44, -1})},
      {vec<std::int32_t>({-1}), DType::uint8, vec<std::uint8_t>({255})},
      {vec<float>({2.7f, -2.7f}), DType::int32, vec<std::int32_t>({2, -2})},
      {vec<double>({300.7}), DType::int8, vec<std::int8_t>({44})},
      {vec<double>({-1.0}), DType::uint64, vec<std::uint64_t>({18446744073709551615u})},
      {vec<double>({0x1p63}), DType::uint64, vec<std::uint64_t>({9223372036854775808u})},
      // Not defined by numpy; ours: NaN -> 0, beyond int64 saturates.
      {vec<double>({kNan, kInf, -kInf, 1e30}), DType::int32,
       vec<std::int32_t>({0, max32, std::numeric_limits<std::int32_t>::min(), max32})},
      {vec<double>({1e300, -1e300, 0x1.fffffefp127}), DType::float32,
       vec<float>({(float)kInf, -(float)kInf, std::numeric_limits<float>::max()})},
      {vec<double>({0.0, kNan, -0.5}), DType::boolean, vec<bool>({false, true, true})},
      {vec<std::int64_t>({2, 0}), DType::boolean, vec<bool>({true, false})},
      {vec<bool>({true, false}), DType::float32, vec<float>({1, 0})},
      {vec<std::complex<float>>({{3, 4}}), DType::float32, vec<float>({3})},
      {vec<std::complex<float>>({{0, 1}, {0, 0}}), DType::boolean, vec<bool>({true, false})},
      {vec<std::int8_t>({-3}), DType::complex128, vec<std::complex<double>>({{-3, 0}})},
      {Tensor::from_vector<Float16>({Float16(-2.5), Float16(100.0)}, {2}), DType::int8,
       vec<std::int8_t>({-2, 100})},
      {vec<std::int32_t>({2049, 65504}), DType::float16,
       Tensor::from_vector<Float16>({Float16(2048.0), Float16(65504.0)}, {2})},
  };
  for (const auto& c : cases) {
    // The message prints the input but not the target type, so two rows with alike inputs are told
    // apart by their values.
    EXPECT_TRUE(same_tensor(c.in.astype(c.to), c.want)) << c.in.to_string();
  }
}

}  // namespace
}  // namespace bryndal::tensor_test
