// Clip, Max and Min as the written file computes them in float32: clamps to
// any constant bounds are exact at every value, infinities and the
// neighbours of the bounds included, and the maximum or minimum of computed
// values is the larger or smaller one up to one rounding of a difference.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bryndal/binary_shape.h"
#include "kit/conversion_fixtures.h"
#include "kit/rounded_layers.h"
#include "onnx_conversion_checks.h"

namespace bryndal::onnx_test {
namespace extremum_clamp_test {

using testkit::Values;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLargest = std::numeric_limits<float>::max();

// The values every clamp is computed at: the ends of the float32 line,
// values far outside the bounds, the bounds of the cases and their
// neighbours, values near 0 and integers past 2^24.
Values edge_values() {
  std::vector<float> v{-kInf, kInf, -kLargest, kLargest, -1e30f, 1e30f, -1e6f, 1e6f,
                       16777218.0f, -16777218.0f, 16777219.0f * 2, -700.0f, -321.0f, 641.0f,
                       640.0f, 384.0f, 0.0f, -0.0f, 1e-30f, -1e-30f, 1e-3f, 0.15f, 0.1f,
                       0.7f, 7.0f, 12.0f, 1.4f, -1.4f};
  for (const float bound : {320.0f, -1.0f, 0.3f, 5.0f, -5.0f, -0.7f, 2.5f, -2.5f, 0.5f, -0.25f,
                            1.0f, 6.0f, -6.0f, 1.5f, 3.0f, 2.0f}) {
    v.push_back(bound);
    v.push_back(std::nextafter(bound, kInf));
    v.push_back(std::nextafter(bound, -kInf));
    v.push_back(2 * bound);
    v.push_back(std::nextafter(2 * bound, kInf));
    v.push_back(bound / 2);
    v.push_back(std::nextafter(bound / 2, 0.0f));
    v.push_back(-bound);
  }
  return Values(v.begin(), v.end());
}

// The model x [1, n] -> y, converted, and y computed from x in float32.
Values clamped_by_file(const OnnxBuilder& b, const Values& x) {
  const testkit::Converted converted = testkit::convert(b.bytes());
  EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
  if (!converted.file.ok()) return {};
  return testkit::rounded_values(converted.file, {{"x", x}}, "y");
}

OnnxBuilder with_input(std::int64_t n, std::int64_t opset = 13) {
  OnnxBuilder b;
  set_opset(b.model(), opset);
  b.input("x", {1, n});
  return b;
}

onnx::TensorProto scalar(const std::string& name, float value) {
  return float_tensor(name, {}, {value});
}

TEST(OnnxClamps, EveryBoundClampsExactlyAtEveryValue) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    float lo, hi;
    std::int64_t opset = 13;
  } cases[] = {
      {"Clip [-1, 320] by inputs", [](OnnxBuilder& b) {
         b.initializer(scalar("lo", -1)).initializer(scalar("hi", 320));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, -1, 320},
      {"Clip [-1, 320] by attributes", [](OnnxBuilder& b) {
         onnx::NodeProto& clip = b.node("Clip", {"x"}, {"y"});
         set_attribute(clip, "min", -1.0f);
         set_attribute(clip, "max", 320.0f);
       }, -1, 320, 6},
      {"Min(Max(x, 0), 320), a detector's box clamp", [](OnnxBuilder& b) {
         b.initializer(scalar("z", 0)).initializer(scalar("hi", 320));
         b.node("Max", {"x", "z"}, {"m"});
         b.node("Min", {"m", "hi"}, {"y"});
       }, 0, 320},
      {"Max(Min(x, 320), -1)", [](OnnxBuilder& b) {
         b.initializer(scalar("lo", -1)).initializer(float_tensor("hi", {1}, {320}));
         b.node("Min", {"hi", "x"}, {"m"});
         b.node("Max", {"m", "lo"}, {"y"});
       }, -1, 320},
      {"Min(Relu(x), 320)", [](OnnxBuilder& b) {
         b.initializer(scalar("hi", 320));
         b.node("Relu", {"x"}, {"r"});
         b.node("Min", {"r", "hi"}, {"y"});
       }, 0, 320},
      {"Clip to a positive range", [](OnnxBuilder& b) {
         b.initializer(scalar("lo", 0.3f)).initializer(scalar("hi", 5));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, 0.3f, 5},
      {"Clip to a negative range", [](OnnxBuilder& b) {
         b.initializer(scalar("lo", -5)).initializer(scalar("hi", -0.7f));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, -5, -0.7f},
      {"Clip from above only", [](OnnxBuilder& b) {
         b.initializer(scalar("hi", 2.5f));
         b.node("Clip", {"x", "", "hi"}, {"y"});
       }, -kInf, 2.5f},
      {"Clip from below only", [](OnnxBuilder& b) {
         b.initializer(scalar("lo", -2.5f));
         b.node("Clip", {"x", "lo"}, {"y"});
       }, -2.5f, kInf},
      {"Max with 0.5", [](OnnxBuilder& b) {
         b.initializer(scalar("k", 0.5f));
         b.node("Max", {"k", "x"}, {"y"});
       }, 0.5f, kInf},
      {"Min with -0.25", [](OnnxBuilder& b) {
         b.initializer(float_tensor("k", {1, 1}, {-0.25f}));
         b.node("Min", {"x", "k"}, {"y"});
       }, -kInf, -0.25f},
      {"Clip [-1, 1], each bound a relu6 level", [](OnnxBuilder& b) {
         b.initializer(scalar("lo", -1.5f)).initializer(scalar("hi", 3));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, -1.5f, 3},
      {"Clip [-6, 6]", [](OnnxBuilder& b) {
         b.initializer(scalar("lo", -6)).initializer(scalar("hi", 6));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, -6, 6},
      {"Clip [0, 0]", [](OnnxBuilder& b) {
         b.initializer(scalar("z", 0));
         b.node("Clip", {"x", "z", "z"}, {"y"});
       }, 0, 0},
      {"Clip [2, 2]", [](OnnxBuilder& b) {
         b.initializer(scalar("two", 2));
         b.node("Clip", {"x", "two", "two"}, {"y"});
       }, 2, 2},
      // ONNX's min(max(x, 2), 1): 1 everywhere.
      {"Clip [2, 1], bounds that cross", [](OnnxBuilder& b) {
         b.initializer(scalar("lo", 2)).initializer(scalar("hi", 1));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, 2, 1},
      {"Clip [6, 0] by attributes", [](OnnxBuilder& b) {
         onnx::NodeProto& clip = b.node("Clip", {"x"}, {"y"});
         set_attribute(clip, "min", 6.0f);
         set_attribute(clip, "max", 0.0f);
       }, 6, 0, 6},
  };
  const Values x = edge_values();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b = with_input(static_cast<std::int64_t>(x.size()), c.opset);
    c.build(b);
    b.output("y");
    const Values got = clamped_by_file(b, x);
    ASSERT_EQ(got.size(), x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      const float want = std::min(std::max(static_cast<float>(x[k]), c.lo), c.hi);
      EXPECT_EQ(got[k], want) << "at x = " << x[k];
    }
  }
}

// A finite bound beyond 2^127 has no relu6 level of its own: the clamp is
// 2^127 plus the excess over it clamped. Infinities, the ends of the line
// and every value of magnitude from 2^-1 come out exact; smaller ones pass a
// scaling by 2^-125 and keep their value to 2^-24. Float32's largest value
// as a bound (as a framework writes an open side) with the other bound
// within 2^127 is an open side: every finite value exact.
TEST(OnnxClamps, BoundsBeyondTwoToThe127ClampAtEveryValue) {
  const struct {
    float lo, hi;
  } cases[] = {
      {0.0f, kLargest}, {-kLargest, 2.0f}, {-kLargest, kLargest}, {3e38f, kLargest},
      {-kLargest, -3e38f}, {-1.0f, 2.5e38f}, {-kInf, kLargest},
  };
  const Values x = edge_values();
  for (const auto& c : cases) {
    SCOPED_TRACE("Clip [" + std::to_string(c.lo) + ", " + std::to_string(c.hi) + "]");
    OnnxBuilder b = with_input(static_cast<std::int64_t>(x.size()));
    b.initializer(scalar("lo", c.lo)).initializer(scalar("hi", c.hi));
    b.node("Clip", {"x", "lo", "hi"}, {"y"});
    b.output("y");
    const Values got = clamped_by_file(b, x);
    ASSERT_EQ(got.size(), x.size());
    // A bound at the largest float32, the other one within 2^127, is the
    // one-sided clamp: every finite value exact, an infinity past that bound
    // kept.
    const bool open_above = c.hi == kLargest && c.lo <= 0x1p127f;
    const bool open_below = c.lo == -kLargest && c.hi >= -0x1p127f;
    for (std::size_t k = 0; k < x.size(); ++k) {
      const float lo = open_below ? -kInf : c.lo;
      const float hi = open_above ? kInf : c.hi;
      const float want = std::min(std::max(static_cast<float>(x[k]), lo), hi);
      if (std::abs(want) >= 0.5f || std::isinf(want) || want == 0.0f || open_above || open_below)
        EXPECT_EQ(got[k], want) << "at x = " << x[k];
      else
        EXPECT_NEAR(got[k], want, std::ldexp(1.0, -24)) << "at x = " << x[k];
    }
  }
}

// Min(Max(x, a), b) and Max(Min(x, b), a) are the one clamp Clip(x, a, b)
// is: the one-sided clamp of the inner node, read by nothing else, goes.
TEST(OnnxClamps, NestedMaxAndMinAreOneClamp) {
  const auto layers = [](const std::function<void(OnnxBuilder&)>& build) {
    OnnxBuilder b = with_input(4);
    b.initializer(scalar("lo", -1)).initializer(scalar("hi", 320));
    build(b);
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
    return converted.file.layer_count();
  };
  const std::size_t clip = layers([](OnnxBuilder& b) { b.node("Clip", {"x", "lo", "hi"}, {"y"}); });
  EXPECT_EQ(layers([](OnnxBuilder& b) {
              b.node("Max", {"x", "lo"}, {"m"});
              b.node("Min", {"m", "hi"}, {"y"});
            }),
            clip);
  EXPECT_EQ(layers([](OnnxBuilder& b) {
              b.node("Min", {"hi", "x"}, {"m"});
              b.node("Max", {"m", "lo"}, {"y"});
            }),
            clip);
}

// Max and Min of computed values broadcast against each other: the result
// is one of the operands wherever the first operand is it, and within one
// rounding of the difference elsewhere.
TEST(OnnxClamps, MaxAndMinOfComputedValuesBroadcast) {
  const struct {
    const char* label;
    const char* op;
    std::vector<Ints> shapes;
  } cases[] = {
      {"Max of three broadcast inputs", "Max", {{2, 3, 4}, {3, 1}, {4}}},
      {"Max of a row and a column", "Max", {{3, 1}, {1, 4}}},
      {"Min of two", "Min", {{2, 3, 4}, {2, 3, 4}}},
      {"Min of three, the widest last", "Min", {{4}, {3, 1}, {2, 3, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    Names names;
    std::map<std::string, Values> inputs;
    Ints result;
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      const std::string name = std::string(1, static_cast<char>('a' + i));
      b.input(name, dims_of(c.shapes[i]));
      names.push_back(name);
      std::int64_t count = 1;
      for (const auto d : c.shapes[i]) count *= d;
      Values v;
      for (std::int64_t k = 0; k < count; ++k)
        v.push_back(static_cast<double>(static_cast<float>(std::sin(3.7 * k + i) * 50 * (i + 1))));
      inputs[name] = v;
      result = result.empty() ? c.shapes[i] : calc_binary_shape(result, c.shapes[i]);
    }
    b.node(c.op, names, {"y"});
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const Values got = testkit::rounded_values(converted.file, inputs, "y");
    const testkit::I32s shape(result.begin(), result.end());
    ASSERT_EQ(got.size(), testkit::count_of(shape));
    const bool max = std::string(c.op) == "Max";
    for (std::size_t k = 0; k < got.size(); ++k) {
      const auto at = testkit::coordinates(k, shape);
      double want = max ? -HUGE_VAL : HUGE_VAL;
      double scale = 0;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const testkit::I32s own(c.shapes[i].begin(), c.shapes[i].end());
        const double v = testkit::broadcast_at({own, inputs[names[i]]}, at);
        want = max ? std::max(want, v) : std::min(want, v);
        scale = std::max(scale, std::abs(v));
      }
      EXPECT_NEAR(got[k], want, scale * 0x1p-22) << "at " << k;
    }
  }
}

// A value of rank 0 keeps rank 0 through a clamp and a maximum.
TEST(OnnxClamps, ValuesOfRankZeroKeepRankZero) {
  OnnxBuilder b;
  b.input("x", {}).input("z", {});
  b.initializer(scalar("lo", -1)).initializer(scalar("hi", 320));
  b.node("Clip", {"x", "lo", "hi"}, {"c"});
  b.node("Max", {"c", "z"}, {"y"});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  EXPECT_TRUE(converted.file.layer("y").shape.empty());
  for (const auto& [x, z] : {std::pair{400.0, -5.0}, {-3.0, -2.0}, {7.5, 9.0}}) {
    const Values got = testkit::rounded_values(converted.file, {{"x", {x}}, {"z", {z}}}, "y");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::max(std::clamp(x, -1.0, 320.0), z)) << x << ", " << z;
  }
}

TEST(OnnxClamps, WhatNoExactLayersComputeIsRefusedWithOneLine) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    const char* message;
  } cases[] = {
      {"a NaN bound", [](OnnxBuilder& b) {
         b.input("x", {1, 4});
         b.initializer(scalar("lo", std::nanf(""))).initializer(scalar("hi", 1));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, "model bytes: Clip node 'y': a clamp to [nan, 1] is not supported: a bound is NaN"},
      {"Max of int8 values", [](OnnxBuilder& b) {
         b.input("x", {1, 4}, P::INT8).input("z", {1, 4}, P::INT8);
         b.node("Max", {"x", "z"}, {"y"});
       }, "model bytes: Max node 'y': an element-wise Max of int8 values (input 'x') is not "
          "supported: its layers compute on float32 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    c.build(b);
    b.output("y");
    EXPECT_EQ(refusal_of(b), c.message);
  }
}

}  // namespace extremum_clamp_test
}  // namespace bryndal::onnx_test
