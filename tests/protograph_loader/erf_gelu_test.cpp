// Erf, which has no layer of its own, as the rational approximation of
// Abramowitz and Stegun 7.1.26 on element-wise layers (within 1e-6 of the
// error function everywhere, odd, and 0 at 0), and with it the exact GELU
// exporters write as x * 0.5 * (1 + Erf(x / sqrt(2))); the Gelu operator in
// both of its forms.

#include <limits>
#include <numbers>

#include "lowered_fixture.h"

namespace bryndal::onnx_test {
namespace erf_gelu_test {

using lowered::Sandwich;
using testkit::Values;

// Zero comes first and each later value is followed by its negative. The oddness check walks the
// list in those pairs, so a new point must be added together with its mirror, after the zero.
const Values kPoints{0,    1e-30, -1e-30, 1e-7, -1e-7, 0.01, -0.01, 0.3,  -0.3, 0.9, -0.9,
                     1.7, -1.7,  2.5,    -2.5, 3.7,   -3.7, 6,     -6,    30,   -30};

// erfc(-t) equals 1 + erf(t) but keeps its digits for negative x, where the sum would cancel: at x
// = -6 the factor is about 2e-9. At -inf this is -inf * 0, a NaN, so it gives no reference there.
double gelu(double x) { return 0.5 * x * std::erfc(-x / std::numbers::sqrt2); }
double tanh_gelu(double x) {
  return 0.5 * x * (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x)));
}

// EXPECT rather than ASSERT, because a gtest ASSERT returns no value and cannot stand in a
// function that returns one. A failed conversion is recorded and the caller carries on with that
// file.
testkit::VynFile converted(const OnnxBuilder& b) {
  testkit::VynFile file = testkit::convert(b.bytes()).file;
  EXPECT_TRUE(file.ok()) << file.problem();
  return file;
}

// Feeds kPoints to "x" and reads "y", so a model passed through here must use those two names and
// an input of shape [1, 21].
Values computed(const testkit::VynFile& file) {
  return testkit::compute_float_layers(file, {{"x", kPoints}}, "y").v;
}

TEST(OnnxErf, IsWithinAMillionthOfTheErrorFunctionOddAndZeroAtZero) {
  OnnxBuilder b;
  b.input("x", dims_of({1, static_cast<std::int64_t>(kPoints.size())}));
  b.node("Erf", {"x"}, {"y"});
  b.output("y");
  const testkit::VynFile file = converted(b);
  // The node's output name ends up on the last layer of the chain that replaces Erf, here a
  // multiply.
  EXPECT_EQ(file.layer("y").type, vynx::Op::multiply);
  const Values got = computed(file);
  ASSERT_EQ(got.size(), kPoints.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(kPoints[i]);
    EXPECT_NEAR(got[i], std::erf(kPoints[i]), 1e-6);
    // The tolerance alone would accept a wrong sign at 1e-30 or 1e-7, so the sign bit is compared
    // too. Zero is left out because either signed zero is acceptable.
    if (kPoints[i] != 0) {
      EXPECT_EQ(std::signbit(got[i]), std::signbit(kPoints[i]));
    }
  }
  EXPECT_EQ(got[0], 0.0);
  // Exact equality, not a tolerance: index 1 is compared with 2, 3 with 4, up to 19 with 20.
  for (std::size_t i = 1; i + 1 < got.size(); i += 2) EXPECT_EQ(got[i], -got[i + 1]) << kPoints[i];
}

TEST(OnnxErf, TheGeluFormsComputeTheirDefinitions) {
  const struct {
    const char* label;
    std::int64_t opset;
    std::function<void(OnnxBuilder&)> add;
    double (*reference)(double);
  } cases[] = {
      {"x * 0.5 * (1 + Erf(x / sqrt(2))), as exporters write it", 17,
       [](OnnxBuilder& b) {
         // The constants have no dimensions, so they broadcast against x of any shape. Rounding
         // sqrt(2) to float is part of the error the tolerance must cover.
         b.initializer(float_tensor("root2", {}, {static_cast<float>(std::numbers::sqrt2)}));
         b.initializer(float_tensor("one", {}, {1.0f}));
         b.initializer(float_tensor("half", {}, {0.5f}));
         b.node("Div", {"x", "root2"}, {"u"});
         b.node("Erf", {"u"}, {"e"});
         b.node("Add", {"e", "one"}, {"p"});
         b.node("Mul", {"x", "p"}, {"m"});
         b.node("Mul", {"m", "half"}, {"y"});
       },
       gelu},
      {"Gelu", 20, [](OnnxBuilder& b) { b.node("Gelu", {"x"}, {"y"}); }, gelu},
      {"Gelu with approximate tanh", 20,
       [](OnnxBuilder& b) { set_attribute(b.node("Gelu", {"x"}, {"y"}), "approximate", "tanh"); },
       tanh_gelu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), c.opset);
    b.input("x", dims_of({1, static_cast<std::int64_t>(kPoints.size())}));
    c.add(b);
    b.output("y");
    const Values got = computed(converted(b));
    ASSERT_EQ(got.size(), kPoints.size());
    // The bound grows with |x| because GELU multiplies the Erf error by x / 2: an error of 1e-6
    // becomes 1.5e-5 at x = 30, within the 3e-5 allowed there, while points up to 1 in size keep
    // the plain 1e-6.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.reference(kPoints[i]), 1e-6 * std::max(1.0, std::abs(kPoints[i])))
          << kPoints[i];
  }
}

// At the infinities the error function is +-1 and GELU keeps +inf in each
// of its forms: the sign is taken of a clamped value, so no step makes
// inf / inf.
TEST(OnnxErf, TheInfinitiesKeepTheirLimits) {
  const double inf = std::numeric_limits<double>::infinity();
  OnnxBuilder erf;
  erf.input("x", dims_of({1, 2}));
  erf.node("Erf", {"x"}, {"y"});
  erf.output("y");
  EXPECT_EQ(testkit::compute_float_layers(converted(erf), {{"x", {inf, -inf}}}, "y").v,
            (Values{1.0, -1.0}));
  for (const char* approximate : {"none", "tanh"}) {
    SCOPED_TRACE(approximate);
    OnnxBuilder b;
    set_opset(b.model(), 20);
    b.input("x", dims_of({1, 1}));
    set_attribute(b.node("Gelu", {"x"}, {"y"}), "approximate", approximate);
    b.output("y");
    // Only +inf is fed, since at -inf the definition itself is an infinity times zero.
    EXPECT_EQ(testkit::compute_float_layers(converted(b), {{"x", {inf}}}, "y").v, Values{inf});
  }
}

// Between two convolutions the chain, its constants broadcasting alike in
// either layout, computes in NHWC with no transpose left.
TEST(OnnxErf, GeluBetweenConvolutionsComputesInNhwc) {
  const Sandwich s{{1, 3, 4, 5}, 4, {1, 4, 4, 5}};
  const testkit::VynFile file =
      converted(s.model([](OnnxBuilder& b) { b.node("Gelu", {"a"}, {"b"}); }, 20));
  EXPECT_EQ(lowered::layers_of_type(file, vynx::Op::shuffle), 0u);
  const Values x = lowered::spread(lowered::count_of(s.input));
  lowered::expect_close(lowered::file_values(file, x, s.input, "y", s.output()),
                        s.reference(x,
                                    [](const Values& a) {
                                      // The reference works on one value at a time, so it holds
                                      // whatever order the values are laid out in.
                                      Values out(a.size());
                                      for (std::size_t i = 0; i < a.size(); ++i)
                                        out[i] = gelu(a[i]);
                                      return out;
                                    }),
                        1e-5);
}

TEST(OnnxErf, WhatTheLayersCannotComputeIsRefusedWithOneLine) {
  // Each case breaks one condition only: the unknown approximation comes with float input, and the
  // integer input with a valid approximation, so the expected message can have just one cause.
  const struct {
    const char* label;
    std::int32_t type;
    const char* approximate;
    const char* expected;
  } cases[] = {
      {"an unknown approximation", P::FLOAT, "fast", "approximate 'fast' is neither none nor tanh"},
      {"integer values", P::INT64, "none",
       "holds int64 values; the layers it becomes compute on float32 ones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 20);
    b.input("x", dims_of({1, 4}), c.type);
    set_attribute(b.node("Gelu", {"x"}, {"y"}), "approximate", c.approximate);
    b.output("y");
    lowered::expect_refusal(b, "Gelu", c.expected);
  }
}

}  // namespace erf_gelu_test
}  // namespace bryndal::onnx_test
