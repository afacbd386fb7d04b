#pragma once

// Few-node graphs of matrix products and fully connected layers, and the
// arithmetic that checks a fold: a layer evaluated on a few rows from the
// constants it names, so a test can compare the folded layer's output with
// the unfolded graph's, computed from the constants before the pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kit/pass_fixtures.h"

namespace bryndal::dense_passes_test {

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
using passes_test::skipping;

using Values = std::vector<double>;

// Two rows of three inputs.
inline const Values kRows{1.5, -2.0, 0.75, -0.5, 3.0, 1.25};
constexpr std::int64_t kInputs = 3;

// Weights [3 inputs, 2 outputs], or stored output-major [2, 3].
inline Tensor weights(bool output_major) {
  return output_major ? floats({0.5f, -1.0f, 2.0f, 0.25f, 1.5f, -0.75f}, {2, 3})
                      : floats({0.5f, 0.25f, -1.0f, 1.5f, 2.0f, -0.75f}, {3, 2});
}

// The product `name` = `input` x `name`_w, [2, 2].
inline GraphFixture& add_product(GraphFixture& f, const std::string& name, const std::string& input,
                                 bool transpose_b, DType datatype = DType::float32) {
  f.constant(name + "_w", weights(transpose_b));
  return f.node(name, op("matmul", {{"A", operand(input)},
                                    {"B", operand(name + "_w")},
                                    {"transposeA", false},
                                    {"transposeB", transpose_b},
                                    {"datatype", datatype},
                                    {"output_shape", Ints{2, 2}}}));
}

// Real values of a stored tensor: (q - zero point) x scale along the
// record's quant_axis; a plain float tensor as it stands.
inline Values real_values(const Tensor& stored, const NodeAttributes& record) {
  Values values = stored.as_doubles();
  if (!record.has_value("quant_scale") || !is_integer(stored.dtype())) return values;
  const Values scale = record.tensor("quant_scale").as_doubles();
  const Values zero = record.tensor("zero_point").as_doubles();
  std::int64_t axis = record.has_value("quant_axis") ? record.integer("quant_axis") : 0;
  if (axis < 0) axis += stored.rank();
  std::int64_t inner = 1;
  for (std::int64_t i = axis + 1; i < stored.rank(); ++i) inner *= stored.shape()[i];
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t c = scale.size() == 1 ? 0 : (i / inner) % stored.shape()[axis];
    values[i] = (values[i] - zero[zero.size() == 1 ? 0 : c]) * scale[c];
  }
  return values;
}

inline double activated(double v, const std::string& activation) {
  if (activation == "relu") return std::max(0.0, v);
  if (activation == "relu6") return std::clamp(v, 0.0, 6.0);
  if (activation == "tanh") return std::tanh(v);
  if (activation == "sigmoid") return 1.0 / (1.0 + std::exp(-v));
  EXPECT_EQ(activation, "linear");
  return v;
}

// rows x W + bias, W stored [K, C] or, output-major, [C, K].
inline Values fully_connected(const Values& rows, const Values& w, bool output_major,
                              std::int64_t outputs, const Values& bias,
                              const std::string& activation = "linear") {
  const std::size_t k = w.size() / outputs;
  const std::size_t n = rows.size() / k;
  Values y(n * outputs);
  for (std::size_t r = 0; r < n; ++r)
    for (std::int64_t o = 0; o < outputs; ++o) {
      double sum = bias.empty() ? 0.0 : bias[bias.size() == 1 ? 0 : o];
      for (std::size_t i = 0; i < k; ++i)
        sum += rows[r * k + i] * w[output_major ? o * k + i : i * outputs + o];
      y[r * outputs + o] = activated(sum, activation);
    }
  return y;
}

inline const Tensor& value(const BryndalOptimizer& d, const std::string& name) {
  return d.tensor_dict.at(name);
}

// The output of a matmul, linear or dense node on `rows`, from the constants
// it names (in real values) and its fused activation.
inline Values layer_output(const BryndalOptimizer& d, const std::string& layer, const Values& rows) {
  const NodeAttributes& record = rec(d, layer);
  const std::string& w = record.ref("B");
  const Tensor& stored = value(d, w);
  const bool output_major = record.op() == "linear" ||
                            (record.op() == "matmul" && record.boolean("transposeB"));
  const std::int64_t outputs = stored.shape()[output_major ? 0 : 1];
  Values bias;
  if (const auto b = record.optional_ref("bias")) bias = real_values(value(d, *b), rec(d, *b));
  const std::string activation =
      record.has_value("activation") ? record.text("activation") : std::string("linear");
  return fully_connected(rows, real_values(stored, rec(d, w)), output_major, outputs, bias,
                         activation);
}

inline void expect_close(const Values& actual, const Values& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-5 * (1 + std::abs(expected[i]))) << what << ", " << i;
}

// Zero points of every integer element type a pass may meet before the
// last pass of the sequence makes them int32.
inline Tensor zero_points(DType type, std::int64_t count) { return Tensor::zeros(type, {count}); }

}  // namespace bryndal::dense_passes_test
