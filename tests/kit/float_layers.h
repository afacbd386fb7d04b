#pragma once

// The layers of a written file computed on real values, in the call shapes
// the tests use: each computation goes through the evaluator of model files
// (kit/computed_layers.h), which computes float32 layers as a float32
// runtime does. The index helpers below serve the tests' own expectations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "kit/computed_layers.h"
#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/stored_layers.h"

namespace bryndal::testkit {

inline std::vector<std::size_t> coordinates(std::size_t flat, const I32s& shape) {
  std::vector<std::size_t> at(shape.size());
  for (std::size_t d = shape.size(); d-- > 0;) {
    at[d] = flat % static_cast<std::size_t>(shape[d]);
    flat /= static_cast<std::size_t>(shape[d]);
  }
  return at;
}

// The element of `x` at the position `at` of its own shape.
inline double value_at(const Array& x, const std::vector<std::size_t>& at) {
  std::size_t source = 0;
  for (std::size_t d = 0; d < at.size(); ++d)
    source = source * static_cast<std::size_t>(x.shape.at(d)) + at[d];
  return x.v.at(source);
}

// The element of `x` that broadcasting (extents aligned to the right)
// pairs with position `at` of a result of rank at.size().
inline double broadcast_at(const Array& x, const std::vector<std::size_t>& at) {
  std::size_t source = 0;
  const std::size_t lead = at.size() - x.shape.size();
  for (std::size_t d = 0; d < x.shape.size(); ++d) {
    const auto extent = static_cast<std::size_t>(x.shape[d]);
    source = source * extent + (extent == 1 ? 0 : at[lead + d]);
  }
  return x.v.at(source);
}

// The elements of `x` of `shape` grouped by their position in the
// dimensions other than `axes`, the groups in row-major order of those.
inline std::vector<Values> groups_over(const Values& x, const I32s& shape, const I32s& axes) {
  const auto reduced = [&](std::size_t d) {
    return std::find(axes.begin(), axes.end(), static_cast<std::int32_t>(d)) != axes.end();
  };
  std::size_t count = 1;
  for (std::size_t d = 0; d < shape.size(); ++d)
    if (!reduced(d)) count *= static_cast<std::size_t>(shape[d]);
  std::vector<Values> groups(count);
  for (std::size_t k = 0; k < x.size(); ++k) {
    const auto at = coordinates(k, shape);
    std::size_t target = 0;
    for (std::size_t d = 0; d < at.size(); ++d)
      if (!reduced(d)) target = target * static_cast<std::size_t>(shape[d]) + at[d];
    groups[target].push_back(x[k]);
  }
  return groups;
}

// The layer computed alone on the given operands into `out`; false after a
// test failure when it cannot be.
inline bool compute_alone_into(const vynx::LayerT& layer, const std::vector<const Array*>& operands,
                               Array& out) {
  const std::optional<Values> values = computed_alone(layer, operands);
  if (!values) return false;
  out.v = *values;
  return true;
}

// Adds the file's deconv2d of `data` ([1, H, W, C]) by `filter` (real
// values) into `out`, which has the layer's shape and holds the bias or
// zeros.
inline void add_deconv2d(const vynx::LayerT& layer, const Array& data, const Array& filter,
                         Array& out) {
  Array product{out.shape, {}};
  if (!compute_alone_into(layer, {&data, &filter}, product)) return;
  for (std::size_t k = 0; k < out.v.size() && k < product.v.size(); ++k) out.v[k] += product.v[k];
}

// The product of the file's matmul, dense or linear layer, with the bias of
// a dense or linear one.
inline void multiply_matrices(const vynx::LayerT& layer, const Array& a, const Array& b,
                              const Array* bias, Array& out) {
  if (bias) compute_alone_into(layer, {&a, &b, bias}, out);
  else compute_alone_into(layer, {&a, &b}, out);
}

// An NHWC pool of the file: the mean of the window's cells inside the data,
// or their largest.
inline void average_pool(const vynx::LayerT& layer, const Array& x, Array& out) {
  compute_alone_into(layer, {&x}, out);
}

// The file's pad of `x`.
inline void pad_with_value(const vynx::LayerT& layer, const Array& x, Array& out) {
  compute_alone_into(layer, {&x}, out);
}

// The file's conv2d of `x` by `filter` with the bias.
inline void convolve(const vynx::LayerT& layer, const Array& x, const Array& filter,
                     const Array* bias, Array& out) {
  if (bias) compute_alone_into(layer, {&x, &filter, bias}, out);
  else compute_alone_into(layer, {&x, &filter}, out);
}

// Computes one layer into `out` (zeros of its shape), with `in(k)` the
// values of its k-th input; false, after a test failure, for a layer that
// cannot be computed.
template <class In>
bool compute_float_layer(const vynx::LayerT& layer, const In& in, Array& out) {
  std::vector<const Array*> operands;
  for (std::size_t k = 0; k < layer.inputs.size(); ++k) operands.push_back(&in(k));
  return compute_alone_into(layer, operands, out);
}

// The values of the layer `wanted` when the file is computed.
inline Array compute_float_layers(const VynFile& file, const std::map<std::string, Values>& inputs,
                                  const std::string& wanted) {
  return computed_layer(file, inputs, wanted).value_or(Array{});
}

}  // namespace bryndal::testkit
