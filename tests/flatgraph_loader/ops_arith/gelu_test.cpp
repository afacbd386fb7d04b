// GELU, which has no layer of its own: element-wise float layers that
// compute x Phi(x), with the error function as the rational approximation
// the ONNX Erf shares, or, with `approximate`, the tanh form. An int8 or
// uint8 GELU computes those layers on the input's real values and stores
// the result in the output's quantisation.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "arith_fixtures.h"
#include "kit/error_capture.h"
#include "kit/float_layers.h"

namespace bryndal {
namespace {

using namespace arith_test;
using testkit::Quant;
using testkit::Values;

const Values kPoints{0,    1e-20, -1e-20, 0.05, -0.05, 0.4, -0.4, 1.1,
                     -1.1, 2.3,   -2.3,   4.5,  -4.5,  9,   -9};

TfliteBuilder gelu_model(std::optional<bool> approximate, TensorType type = TensorType::FLOAT32,
                         std::vector<std::int32_t> shape = {1, static_cast<int>(kPoints.size())}) {
  TfliteBuilder b;
  const std::optional<Quant> quant =
      type == TensorType::FLOAT32 ? std::nullopt : std::optional<Quant>(Quant{{0.05f}, {0}});
  const int x = b.add_input("x", shape, type, quant);
  const int y = b.add_tensor("y", shape, type, quant);
  tflite::BuiltinOptionsUnion options;
  if (approximate)
    options = testkit::options_of<tflite::GeluOptionsT>(
        [&](auto& o) { o.approximate = *approximate; });
  b.add_operator(BuiltinOperator::GELU, {x}, {y}, std::move(options));
  b.mark_output(y);
  return b;
}

TEST(GeluConversion, BothFormsComputeTheirDefinitions) {
  const struct {
    const char* label;
    std::optional<bool> approximate;
    double (*reference)(double);
  } cases[] = {
      {"no options: exact", std::nullopt,
       [](double x) { return 0.5 * x * std::erfc(-x / std::numbers::sqrt2); }},
      {"exact", false, [](double x) { return 0.5 * x * std::erfc(-x / std::numbers::sqrt2); }},
      {"approximate", true,
       [](double x) {
         return 0.5 * x *
                (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Converted converted = convert_fixture(gelu_model(c.approximate));
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    EXPECT_EQ(converted.file.layer("y").type, vynx::Op::multiply);
    const Values got = testkit::compute_float_layers(converted.file, {{"x", kPoints}}, "y").v;
    ASSERT_EQ(got.size(), kPoints.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.reference(kPoints[i]), 1e-6 * std::max(1.0, std::abs(kPoints[i])))
          << kPoints[i];
  }
}

// The exact form keeps +inf (its sign step takes a clamped value, so no
// step makes inf / inf), and a value of rank 0 keeps rank 0: its constants
// are [] beside it.
TEST(GeluConversion, InfinityAndRankZeroKeepTheirForm) {
  for (const bool approximate : {false, true}) {
    SCOPED_TRACE(approximate);
    const Converted infinite = convert_fixture(gelu_model(approximate, TensorType::FLOAT32, {1}));
    ASSERT_TRUE(infinite.file.ok()) << infinite.file.problem();
    EXPECT_EQ(testkit::compute_float_layers(infinite.file, {{"x", {INFINITY}}}, "y").v,
              Values{INFINITY});
    const Converted scalar = convert_fixture(gelu_model(approximate, TensorType::FLOAT32, {}));
    ASSERT_TRUE(scalar.file.ok()) << scalar.file.problem();
    const testkit::Array y = testkit::compute_float_layers(scalar.file, {{"x", {-1.5}}}, "y");
    EXPECT_EQ(y.shape, std::vector<std::int32_t>{});
    ASSERT_EQ(y.v.size(), 1u);
    EXPECT_NEAR(y.v[0], -0.75 * std::erfc(1.5 / std::numbers::sqrt2), approximate ? 1e-3 : 1e-6);
  }
}

// TensorFlow Lite's int8 and uint8 kernels read a table: each stored input
// q dequantised in float32, its GELU in float32, divided by the output
// scale, rounded half away from zero, offset by the output zero point and
// clamped to the type. The file computes every entry within one step (the
// float layers' error function is an approximation).
TEST(GeluConversion, Int8AndUint8ComputeTheKernelsTableWithinAStep) {
  for (const bool approximate : {false, true})
    for (const TensorType type : {TensorType::INT8, TensorType::UINT8}) {
      const bool is_int8 = type == TensorType::INT8;
      SCOPED_TRACE(std::string(approximate ? "approximate " : "exact ") +
                   (is_int8 ? "int8" : "uint8"));
      const std::int64_t offset = is_int8 ? 0 : 128;
      const Quant in{{0.0470588f}, {-1 + offset}};
      const Quant out{{0.0241955f}, {-121 + offset}};
      TfliteBuilder b;
      const int x = b.add_input("x", {1, 256}, type, in);
      const int y = b.add_tensor("y", {1, 256}, type, out);
      b.add_operator(BuiltinOperator::GELU, {x}, {y},
                     testkit::options_of<tflite::GeluOptionsT>(
                         [&](auto& o) { o.approximate = approximate; }));
      b.mark_output(y);
      const Converted converted = convert_fixture(b);
      ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
      EXPECT_EQ(converted.file.layer("y").type, vynx::Op::quant);
      Values stored;
      for (std::int64_t q = -128 + offset; q <= 127 + offset; ++q)
        stored.push_back(static_cast<double>(q));
      const std::optional<testkit::Array> got =
          testkit::computed_layer(converted.file, {{"x", stored}}, "y");
      ASSERT_TRUE(got);
      ASSERT_EQ(got->v.size(), stored.size());
      int off = 0;
      for (std::size_t i = 0; i < stored.size(); ++i) {
        const float real = in.scale[0] * static_cast<float>(stored[i] - in.zero_point[0]);
        const float gelu =
            approximate
                ? 0.5f * real *
                      (1.0f + std::tanh(0.7978845608f * (real + 0.044715f * real * real * real)))
                : 0.5f * real * (1.0f + std::erf(real * 0.70710678f));
        const double table =
            std::clamp(std::round(gelu / out.scale[0]) + static_cast<double>(out.zero_point[0]),
                       -128.0 + static_cast<double>(offset), 127.0 + static_cast<double>(offset));
        EXPECT_NEAR(got->v[i], table, 1.0) << "stored input " << stored[i];
        off += got->v[i] != table;
      }
      // Steps apart only where the float result lies near a rounding edge.
      EXPECT_LE(off, 8);
    }
}

TEST(GeluConversion, WhatItsLayersCannotComputeIsRefused) {
  const struct {
    const char* label;
    TfliteBuilder model;
    const char* expected;
  } cases[] = {
      {"int16 values", gelu_model(false, TensorType::INT16),
       "operator 0 (GELU) 'y': GELU is not supported in its quantised form (int16)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::expect_refused(c.model, "y", 1, {c.expected}, ErrorKind::unsupported);
  }
}

}  // namespace
}  // namespace bryndal
