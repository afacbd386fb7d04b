#pragma once

// Few-node convolution graphs for the fusion and folding passes, and the
// arithmetic that checks a fold: a 1x1 convolution evaluated at one pixel,
// so a test can compare the folded constants' output with the unfolded
// graph's, computed by hand from the constants before the pass.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kit/pass_fixtures.h"

namespace bryndal::conv_passes_test {

using passes_test::consumers;
using passes_test::expect_consistent;
using passes_test::floats;
using passes_test::GraphFixture;
using passes_test::has;
using passes_test::Names;
using passes_test::op;
using passes_test::operand;
using passes_test::producers;
using passes_test::rec;
using passes_test::refs;
using passes_test::skipping;

using Values = std::vector<double>;

// A 1x1 convolution of `in` input and `out` output channels (depthwise when
// `groups` is not 1: `in` == `out` and a filter [1, 1, out, 1]) with output
// [1, 1, 1, out], whose values the fold tests choose.
struct ConvSpec {
  std::int64_t in = 2;
  std::int64_t out = 3;
  std::int64_t groups = 1;
  std::vector<float> filter;  // row-major, in x out (or out for depthwise)
  std::vector<float> bias;    // empty: no bias key
  std::string activation = "linear";
  DType datatype = DType::float32;
  Ints output_shape;  // empty: [1, 1, 1, out]
};

inline Shape filter_shape(const ConvSpec& spec) {
  return spec.groups == 1 ? Shape{1, 1, spec.in, spec.out} : Shape{1, 1, spec.out, 1};
}

// The conv `name` reading `input`, with constants `name`_w and `name`_b.
inline GraphFixture& add_conv(GraphFixture& f, const std::string& name, const std::string& input,
                              const ConvSpec& spec) {
  std::vector<float> weights = spec.filter;
  if (weights.empty())
    for (std::int64_t i = 0; i < shape_size(filter_shape(spec)); ++i)
      weights.push_back(0.5f + 0.25f * static_cast<float>(i));
  f.constant(name + "_w", floats(weights, filter_shape(spec)));
  NodeAttributes record = op("conv", {{"input", operand(input)}, {"filter", operand(name + "_w")}});
  if (!spec.bias.empty()) {
    f.constant(name + "_b", floats(spec.bias, {spec.out}));
    record.set("bias", operand(name + "_b"));
  }
  record.set("groups", spec.groups);
  record.set("head", Ints{0, 0, 0, 0});
  record.set("tail", Ints{0, 0, 0, 0});
  record.set("activation", spec.activation);
  record.set("datatype", spec.datatype);
  record.set("output_shape", spec.output_shape.empty() ? Ints{1, 1, 1, spec.out} : spec.output_shape);
  return f.node(name, record);
}

// The conv's output at one pixel for input `x`: x . W + b.
inline Values conv_pixel(const Values& x, const Tensor& filter, const Tensor& bias,
                         std::int64_t groups) {
  const Values w = filter.as_doubles();
  const Values b = bias.as_doubles();
  const std::size_t out = b.size();
  Values y(out);
  for (std::size_t o = 0; o < out; ++o) {
    if (groups == 1) {
      for (std::size_t i = 0; i < x.size(); ++i) y[o] += x[i] * w[i * out + o];
    } else {
      y[o] = x[o] * w[o];
    }
    y[o] += b[o];
  }
  return y;
}

inline void expect_close(const Values& actual, const Values& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-5 * (1 + std::abs(expected[i])))
        << what << ", channel " << i;
}

inline const Tensor& value(const BryndalOptimizer& d, const std::string& name) {
  return d.tensor_dict.at(name);
}

// The conv's output after the pass, from the constants it names.
inline Values conv_output(const BryndalOptimizer& d, const std::string& conv, const Values& x) {
  const NodeAttributes& record = rec(d, conv);
  return conv_pixel(x, value(d, record.ref("filter")), value(d, record.ref("bias")),
                    record.integer("groups"));
}

}  // namespace bryndal::conv_passes_test
