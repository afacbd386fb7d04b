// Float32 MAXIMUM and MINIMUM that are no relu or relu6: against one
// constant value a clamp exact at every value, infinities and the
// neighbours of the bound included; of two computed tensors, broadcast,
// the larger or smaller one up to one rounding of their difference.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "arith_fixtures.h"
#include "kit/error_capture.h"
#include "kit/float_layers.h"
#include "kit/rounded_layers.h"

namespace bryndal {
namespace tflite_extremes_test {

using namespace arith_test;
using testkit::Values;

// Serves as the open side of a clamp with one bound, and as the direction in which nextafter
// steps.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Adds a FLOAT32 constant that holds one value and hands back its tensor index for use as an
// operand. The default shape {1} has rank one; passing {} gives a rank-zero scalar, so both ways
// of storing a single bound can be tried.
int scalar(TfliteBuilder& b, const std::string& name, float value,
           std::vector<std::int32_t> shape = {1}) {
  return b.add_constant(name, raw_bytes(std::vector<float>{value}), std::move(shape),
                        TensorType::FLOAT32);
}

// Gives 48 inputs: 12 listed ones, then for each of three bounds the bound, its double, its half
// and its negative, each with its two float neighbours (3 * 4 * 3 = 36). The list holds no NaN, so
// the exact comparisons made on it stay meaningful.
Values edges() {
  // 16777218 is 2^24 + 2, where neighbouring float32 values lie 2 apart; steps that subtract a
  // small bound from such an input and add it back would lose it.
  std::vector<float> v{-kInf, kInf, -std::numeric_limits<float>::max(), 1e30f, -1e30f,
                       16777218.0f, -16777218.0f, 0.0f, 1e-30f, -0.5f, 3.0f, 700.0f};
  for (const float bound : {320.0f, -1.0f, 0.75f}) {
    for (const float near : {bound, 2 * bound, bound / 2, -bound}) {
      v.push_back(near);
      v.push_back(std::nextafter(near, kInf));
      v.push_back(std::nextafter(near, -kInf));
    }
  }
  // Every entry began as a float, so the test's cast back to float changes nothing.
  return Values(v.begin(), v.end());
}

TEST(TfliteExtremes, ClampsAgainstOneConstantAreExactAtEveryValue) {
  const Values x = edges();
  const auto n = static_cast<std::int32_t>(x.size());
  // Each build adds its operators between the tensors it is given, and lo and hi state the clamp
  // they must amount to, with an infinity where there is no bound.
  const struct {
    const char* label;
    std::function<void(TfliteBuilder&, int x, int y)> build;
    float lo, hi;
  } cases[] = {
      {"MAXIMUM with -1",
       [](TfliteBuilder& b, int in, int out) {
         b.add_operator(BuiltinOperator::MAXIMUM, {in, scalar(b, "k", -1)}, {out});
       },
       -1, kInf},
      {"MINIMUM of a scalar 0.75 and x",
       [](TfliteBuilder& b, int in, int out) {
         // Here the constant is both the first operand and of rank zero, while the case before it
         // has the constant second and with shape {1}.
         b.add_operator(BuiltinOperator::MINIMUM, {scalar(b, "k", 0.75f, {}), in}, {out});
       },
       -kInf, 0.75f},
      {"MINIMUM(MAXIMUM(x, -1), 320)",
       [n](TfliteBuilder& b, int in, int out) {
         // m links the two operators and is no output of the model; only the combined clamp is
         // checked at y.
         const int m = b.add_tensor("m", {1, n});
         b.add_operator(BuiltinOperator::MAXIMUM, {in, scalar(b, "lo", -1)}, {m});
         b.add_operator(BuiltinOperator::MINIMUM, {m, scalar(b, "hi", 320)}, {out});
       },
       -1, 320},
      {"MINIMUM(RELU(x), 320), a box clamp",
       [n](TfliteBuilder& b, int in, int out) {
         const int r = b.add_tensor("r", {1, n});
         b.add_operator(BuiltinOperator::RELU, {in}, {r});
         b.add_operator(BuiltinOperator::MINIMUM, {r, scalar(b, "hi", 320)}, {out});
       },
       0, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int in = b.add_input("x", {1, n});
    const int out = b.add_tensor("y", {1, n});
    c.build(b, in, out);
    b.mark_output(out);
    const Converted converted = convert_fixture(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const Values got = testkit::rounded_values(converted.file, {{"x", x}}, "y");
    ASSERT_EQ(got.size(), x.size());
    // Equality is exact, without a tolerance. With bounds 0 and 320, -0.5 must give 0, 640 must
    // give 320, and the infinities must give the bounds themselves; with an upper bound of +inf,
    // an input of +inf must come back as +inf.
    for (std::size_t k = 0; k < x.size(); ++k)
      EXPECT_EQ(got[k], std::min(std::max(static_cast<float>(x[k]), c.lo), c.hi))
          << "at x = " << x[k];
  }
}

TEST(TfliteExtremes, MaximumAndMinimumOfComputedTensorsBroadcast) {
  for (const BuiltinOperator op : {BuiltinOperator::MAXIMUM, BuiltinOperator::MINIMUM}) {
    // The output is {2, 3} in both orders, so the operand that needs broadcasting is tried in
    // either position.
    for (const bool wide_first : {true, false}) {
      SCOPED_TRACE(std::string(tflite::EnumNameBuiltinOperator(op)) +
                   (wide_first ? ", the wide operand first" : ", the wide operand second"));
      TfliteBuilder b;
      const int x = b.add_input("x", {2, 3});
      const int z = b.add_input("z", {3});
      const int y = b.add_tensor("y", {2, 3});
      b.add_operator(op, wide_first ? std::vector<int>{x, z} : std::vector<int>{z, x}, {y});
      b.mark_output(y);
      const Converted converted = convert_fixture(b);
      ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
      // z repeats over both rows of x, giving the pairs (-7.5, 2), (1e6, 0.5), (0, -1), (0.5, 2),
      // (-2, 0.5) and (8, -1). Each operand is the larger one in three of them.
      const Values xv{-7.5, 1e6, 0.0, 0.5, -2.0, 8.0}, zv{2.0, 0.5, -1.0};
      const Values got = testkit::rounded_values(converted.file, {{"x", xv}, {"z", zv}}, "y");
      ASSERT_EQ(got.size(), xv.size());
      for (std::size_t i = 0; i < xv.size(); ++i) {
        const double a = xv[i], c = zv[i % 3];
        const double want = op == BuiltinOperator::MAXIMUM ? std::max(a, c) : std::min(a, c);
        // The tolerance follows the larger magnitude of the pair, even when the smaller value is
        // the answer: for 1e6 and 0.5 it is about 0.12, for 0 and -1 about 1.2e-7.
        EXPECT_NEAR(got[i], want, std::max(std::abs(a), std::abs(c)) * 0x1p-23) << i;
      }
    }
  }
}

// int8 and uint8 MAXIMUM and MINIMUM of two computed tensors stored like
// the output (a Keras Maximum or Minimum layer quantised): TensorFlow
// Lite's stored extreme, exactly, over every pair of stored values.
TEST(TfliteExtremes, QuantisedExtremesOfTwoTensorsAreTheStoredExtremes) {
  for (const TensorType type : {TensorType::INT8, TensorType::UINT8}) {
    for (const BuiltinOperator op : {BuiltinOperator::MAXIMUM, BuiltinOperator::MINIMUM}) {
      SCOPED_TRACE(std::string(tflite::EnumNameTensorType(type)) + " " +
                   tflite::EnumNameBuiltinOperator(op));
      const bool is_int8 = type == TensorType::INT8;
      // The two zero points describe the same real numbers, since uint8 112 less 128 is int8 -16.
      // One shared positive scale makes the order of the stored values the order of the real ones.
      const Quant quant{{0.0114f}, {is_int8 ? -16 : 112}};
      const double low = is_int8 ? -128 : 0;
      Values av, bv;
      // Steps of 5 and 7 give 52 values of a and 37 of c, 1924 pairs in all, with a reaching both
      // ends of the stored range.
      for (double a = low; a < low + 256; a += 5)
        for (double c = low; c < low + 256; c += 7) {
          av.push_back(a);
          bv.push_back(c);
        }
      const auto n = static_cast<std::int32_t>(av.size());
      TfliteBuilder b;
      const int x = b.add_input("a", {1, n}, type, quant);
      const int z = b.add_input("b", {1, n}, type, quant);
      const int y = b.add_tensor("y", {1, n}, type, quant);
      b.add_operator(op, {x, z}, {y});
      b.mark_output(y);
      const Converted converted = convert_fixture(b);
      ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
      const Values got = testkit::stored_layer_values(converted.file, {{"a", av}, {"b", bv}}, "y");
      ASSERT_EQ(got.size(), av.size());
      for (std::size_t i = 0; i < av.size(); ++i)
        EXPECT_EQ(got[i], op == BuiltinOperator::MAXIMUM ? std::max(av[i], bv[i])
                                                         : std::min(av[i], bv[i]))
            << av[i] << ", " << bv[i];
    }
  }
  // An operand stored otherwise than the output: the stored values the
  // kernel compares stand for other numbers.
  TfliteBuilder b;
  // Stored 3 in a stands for 1.5 and stored 4 in b for 1.0, so a comparison of stored values would
  // pick b although a is larger. Only b differs from the output here, and that is enough for the
  // refusal.
  const int x = b.add_input("a", {1, 4}, TensorType::INT8, Quant{{0.5f}, {0}});
  const int z = b.add_input("b", {1, 4}, TensorType::INT8, Quant{{0.25f}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::MAXIMUM, {x, z}, {y});
  b.mark_output(y);
  EXPECT_EQ(testkit::error_of([&] { convert_fixture(b); }).message(),
            "operator 0 (MAXIMUM) 'y': the maximum of 'a' and 'b' is not supported unless both "
            "are quantised like the output, with one scale: TensorFlow Lite compares their stored "
            "values");
}

// Scalars stay scalars through the steps of the lowering.
TEST(TfliteExtremes, AMaximumOfScalarsKeepsRankZero) {
  TfliteBuilder b;
  const int x = b.add_input("x", {});
  const int z = b.add_input("z", {});
  const int y = b.add_tensor("y", {});
  b.add_operator(BuiltinOperator::MAXIMUM, {x, z}, {y});
  b.mark_output(y);
  const Converted converted = convert_fixture(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  // An empty shape is rank zero; a shape of {1} would hold the same single value but fail here.
  EXPECT_TRUE(converted.file.layer("y").shape.empty());
  EXPECT_EQ(testkit::rounded_values(converted.file, {{"x", {-3}}, {"z", {2.5}}}, "y"),
            (Values{2.5}));
}

}  // namespace tflite_extremes_test
}  // namespace bryndal
