#pragma once

// A float evaluator of the layers that move, join and combine values, the
// element-wise functions, matrix products, convolutions and transposed
// convolutions, pools and the reductions, computed from a written file as
// its writers mean them: NHWC data, [kH, kW, I, O] filters of one group.
// Inputs are given by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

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

// Adds the file's deconv2d of `data` ([1, H, W, C]) by `filter` ([kH, kW, C, M],
// real values) into `out`, which has the layer's shape and holds the bias or
// zeros: each input value adds its products with the filter turned 180
// degrees, and the full result is cropped by the layer's `head`.
inline void add_deconv2d(const vynx::LayerT& layer, const Array& data, const Array& filter,
                         Array& out) {
  const I32s strides = param_shape(layer, "strides");
  const I32s head = param_shape(layer, "head");
  const int kh = filter.shape.at(0), kw = filter.shape.at(1);
  const int channels = filter.shape.at(2), outputs = filter.shape.at(3);
  const auto at = [](const I32s& shape, int y, int x, int c) {
    return static_cast<std::size_t>((y * shape[2] + x) * shape[3] + c);
  };
  for (int iy = 0; iy < data.shape[1]; ++iy)
    for (int ix = 0; ix < data.shape[2]; ++ix)
      for (int a = 0; a < kh; ++a)
        for (int b = 0; b < kw; ++b) {
          const int y = iy * strides[1] + a - head[1];
          const int xx = ix * strides[2] + b - head[2];
          if (y < 0 || y >= out.shape[1] || xx < 0 || xx >= out.shape[2]) continue;
          for (int c = 0; c < channels; ++c)
            for (int m = 0; m < outputs; ++m)
              out.v[at(out.shape, y, xx, m)] +=
                  data.v[at(data.shape, iy, ix, c)] *
                  filter.v[static_cast<std::size_t>(
                      (((kh - 1 - a) * kw + (kw - 1 - b)) * channels + c) * outputs + m)];
        }
}

// The product of the file's matmul, dense or linear layer: A [..., M, K]
// by B [..., K, N], each read transposed in its last two extents where
// `transpose_a` or `transpose_b` says so (linear always reads B [N, K]),
// the batch extents broadcast, and a dense or linear bias added per column.
inline void multiply_matrices(const vynx::LayerT& layer, const Array& a, const Array& b,
                              const Array* bias, Array& out) {
  const bool ta = VynFile::param(layer, "transpose_a") != nullptr;
  const bool tb = layer.type == vynx::Op::linear || VynFile::param(layer, "transpose_b") != nullptr;
  const I32s& shape = layer.shape;
  const std::size_t rank = shape.size();
  const auto k_extent =
      static_cast<std::size_t>(ta ? a.shape.at(a.shape.size() - 2) : a.shape.back());
  for (std::size_t flat = 0; flat < out.v.size(); ++flat) {
    const auto at = coordinates(flat, shape);
    const std::size_t m = at[rank - 2], n = at[rank - 1];
    // Each operand's own position: its batch extents aligned to the right.
    const auto operand_at = [&](const Array& x, std::size_t row, std::size_t column) {
      std::vector<std::size_t> from(x.shape.size());
      const std::size_t lead = rank - x.shape.size();
      for (std::size_t d = 0; d + 2 < x.shape.size(); ++d)
        from[d] = x.shape[d] == 1 ? 0 : at[lead + d];
      from[x.shape.size() - 2] = row;
      from[x.shape.size() - 1] = column;
      return value_at(x, from);
    };
    double sum = bias ? bias->v.at(n) : 0.0;
    for (std::size_t k = 0; k < k_extent; ++k)
      sum += (ta ? operand_at(a, k, m) : operand_at(a, m, k)) *
             (tb ? operand_at(b, n, k) : operand_at(b, k, n));
    out.v[flat] = sum;
  }
}

// The element-wise function a one-input layer computes; false for a layer
// type that is none of them.
inline bool unary_function(const vynx::LayerT& layer, const Array& x, Array& out) {
  const auto apply = [&](double v) {
    switch (layer.type) {
      case vynx::Op::abs:
        return std::abs(v);
      case vynx::Op::neg:
        return -v;
      case vynx::Op::exp:
        return std::exp(v);
      case vynx::Op::tanh:
        return std::tanh(v);
      case vynx::Op::sigmoid:
        return 1.0 / (1.0 + std::exp(-v));
      default:
        return std::sqrt(v);
    }
  };
  switch (layer.type) {
    case vynx::Op::abs:
    case vynx::Op::neg:
    case vynx::Op::exp:
    case vynx::Op::tanh:
    case vynx::Op::sigmoid:
    case vynx::Op::sqrt:
      for (std::size_t k = 0; k < out.v.size(); ++k) out.v[k] = apply(x.v.at(k));
      return true;
    default:
      return false;
  }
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

// The file's reduce layer of `x` over its `axes`: the reduced dimensions
// dropped, in row-major order of the others.
inline Values reduce_layer(vynx::Op type, const Array& x, const I32s& axes) {
  Values out;
  for (const Values& group : groups_over(x.v, x.shape, axes)) {
    double result = type == vynx::Op::reduce_max   ? -INFINITY
                    : type == vynx::Op::reduce_min ? INFINITY
                    : type == vynx::Op::reduce_product ? 1.0
                                                       : 0.0;
    for (const double value : group) {
      if (type == vynx::Op::reduce_max) result = std::max(result, value);
      else if (type == vynx::Op::reduce_min) result = std::min(result, value);
      else if (type == vynx::Op::reduce_product) result *= value;
      else result += value;
    }
    if (type == vynx::Op::reduce_mean) result /= static_cast<double>(group.size());
    out.push_back(result);
  }
  return out;
}

// An NHWC pool: the mean of the window's cells inside the data, or their
// largest (padding takes part in neither).
inline void window_pool(const vynx::LayerT& layer, const Array& x, Array& out, bool maximum) {
  const I32s ksize = param_shape(layer, "ksize");
  const I32s strides = param_shape(layer, "strides");
  // A pool without padding may leave its head out.
  const I32s head = VynFile::param(layer, "head") ? param_shape(layer, "head") : I32s(4, 0);
  const int h = x.shape[1], w = x.shape[2], c = x.shape[3];
  for (int n = 0; n < out.shape[0]; ++n)
    for (int oy = 0; oy < out.shape[1]; ++oy)
      for (int ox = 0; ox < out.shape[2]; ++ox)
        for (int ch = 0; ch < c; ++ch) {
          double sum = 0;
          double largest = -HUGE_VAL;
          int cells = 0;
          for (int ky = 0; ky < ksize[1]; ++ky)
            for (int kx = 0; kx < ksize[2]; ++kx) {
              const int y = oy * strides[1] + ky - head[1];
              const int xx = ox * strides[2] + kx - head[2];
              if (y < 0 || y >= h || xx < 0 || xx >= w) continue;
              const double v = x.v[static_cast<std::size_t>(((n * h + y) * w + xx) * c + ch)];
              sum += v;
              largest = std::max(largest, v);
              ++cells;
            }
          out.v[static_cast<std::size_t>(((n * out.shape[1] + oy) * out.shape[2] + ox) * c + ch)] =
              maximum ? largest : sum / cells;
        }
}

inline void average_pool(const vynx::LayerT& layer, const Array& x, Array& out) {
  window_pool(layer, x, out, false);
}

// The file's pad: the layer's `value` everywhere, the input placed after
// `head` in each dimension.
inline void pad_with_value(const vynx::LayerT& layer, const Array& x, Array& out) {
  const I32s head = param_shape(layer, "head");
  const double fill = numbers_of(*VynFile::param(layer, "value")).at(0);
  std::fill(out.v.begin(), out.v.end(), fill);
  for (std::size_t flat = 0; flat < x.v.size(); ++flat) {
    std::size_t rest = flat;
    std::size_t target = 0;
    std::size_t stride = 1;
    for (std::size_t d = x.shape.size(); d-- > 0;) {
      const auto coord = rest % static_cast<std::size_t>(x.shape[d]);
      rest /= static_cast<std::size_t>(x.shape[d]);
      target += (coord + static_cast<std::size_t>(head[d])) * stride;
      stride *= static_cast<std::size_t>(out.shape[d]);
    }
    out.v[target] = x.v[flat];
  }
}

// The file's conv2d of one group: NHWC data, a [kH, kW, I, O] filter, its
// strides and dilations, zeros in the padding before `head`, and the bias.
inline void convolve(const vynx::LayerT& layer, const Array& x, const Array& filter,
                     const Array* bias, Array& out) {
  const I32s strides = param_shape(layer, "strides");
  const I32s dilations = param_shape(layer, "dilations");
  const I32s head = VynFile::param(layer, "head") ? param_shape(layer, "head") : I32s(4, 0);
  const int h = x.shape[1], w = x.shape[2], c = x.shape[3];
  const int kh = filter.shape[0], kw = filter.shape[1];
  // One group: [kH, kW, I, O]; several: [kH, kW, O, I / groups], output o
  // reading the input channels of its group.
  const vynx::TensorT* groups_param = VynFile::param(layer, "groups");
  const int groups = groups_param ? static_cast<int>(first_number(*groups_param)) : 1;
  const int outputs = groups == 1 ? filter.shape[3] : filter.shape[2];
  const int depth = groups == 1 ? filter.shape[2] : filter.shape[3];
  EXPECT_EQ(depth * groups, c) << layer.name;
  for (int n = 0; n < out.shape[0]; ++n)
    for (int oy = 0; oy < out.shape[1]; ++oy)
      for (int ox = 0; ox < out.shape[2]; ++ox)
        for (int o = 0; o < outputs; ++o) {
          double sum = bias ? bias->v.at(static_cast<std::size_t>(o)) : 0.0;
          const int first = o / (outputs / groups) * depth;
          for (int a = 0; a < kh; ++a)
            for (int b = 0; b < kw; ++b) {
              const int y = oy * strides[1] + a * dilations[1] - head[1];
              const int xx = ox * strides[2] + b * dilations[2] - head[2];
              if (y < 0 || y >= h || xx < 0 || xx >= w) continue;
              for (int i = 0; i < depth; ++i) {
                const int tap = groups == 1 ? ((a * kw + b) * c + i) * outputs + o
                                            : ((a * kw + b) * outputs + o) * depth + i;
                sum += x.v[static_cast<std::size_t>(((n * h + y) * w + xx) * c + first + i)] *
                       filter.v[static_cast<std::size_t>(tap)];
              }
            }
          out.v[static_cast<std::size_t>(((n * out.shape[1] + oy) * out.shape[2] + ox) *
                                             outputs +
                                         o)] = sum;
        }
}

// Computes one layer of the types below into `out` (zeros of its shape),
// with `in(k)` the values of its k-th input; false for another type, so
// that an evaluator of more types can fall back on this one.
template <class In>
bool compute_float_layer(const vynx::LayerT& layer, const In& in, Array& out) {
  const auto binary = [](vynx::Op op, double a, double b) {
    switch (op) {
      case vynx::Op::add:
        return a + b;
      case vynx::Op::subtract:
        return a - b;
      case vynx::Op::multiply:
        return a * b;
      case vynx::Op::pow:
        return std::pow(a, b);
      default:
        return a / b;
    }
  };
  const I32s& shape = layer.shape;
  switch (layer.type) {
    case vynx::Op::add:
    case vynx::Op::subtract:
    case vynx::Op::multiply:
    case vynx::Op::divide:
    case vynx::Op::pow:
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        const auto at = coordinates(k, shape);
        out.v[k] = binary(layer.type, broadcast_at(in(0), at), broadcast_at(in(1), at));
      }
      return true;
    case vynx::Op::add_n:
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        const auto at = coordinates(k, shape);
        for (std::size_t i = 0; i < layer.inputs.size(); ++i) out.v[k] += broadcast_at(in(i), at);
      }
      return true;
    case vynx::Op::rsqrt:
    case vynx::Op::log:
    case vynx::Op::relu:
    case vynx::Op::relu6: {
      const vynx::TensorT* epsilon = VynFile::param(layer, "epsilon");
      const double floor = epsilon ? first_number(*epsilon) : 0.0;
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        const double x = in(0).v.at(k);
        out.v[k] = layer.type == vynx::Op::rsqrt ? 1.0 / std::sqrt(std::max(x, floor))
                   : layer.type == vynx::Op::log ? std::log(x)
                   : layer.type == vynx::Op::relu ? std::max(x, 0.0)
                                                  : std::clamp(x, 0.0, 6.0);
      }
      return true;
    }
    case vynx::Op::matmul:
      multiply_matrices(layer, in(0), in(1), nullptr, out);
      return true;
    case vynx::Op::dense:
    case vynx::Op::linear: {
      const vynx::TensorT* activation = VynFile::param(layer, "activation");
      EXPECT_TRUE(!activation || activation->data_str.empty() ||
                  activation->data_str.front() == "linear")
          << layer.name;
      multiply_matrices(layer, in(0), in(1), &in(2), out);
      return true;
    }
    case vynx::Op::shuffle: {
      const I32s axes = param_shape(layer, "axes");
      const Array& x = in(0);
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        const auto at = coordinates(k, shape);
        std::vector<std::size_t> from(at.size());
        for (std::size_t d = 0; d < at.size(); ++d)
          from[static_cast<std::size_t>(axes[d])] = at[d];
        out.v[k] = value_at(x, from);
      }
      return true;
    }
    case vynx::Op::slice: {
      const I32s axes = param_shape(layer, "axes");
      const I32s head = param_shape(layer, "head");
      // Steps of 1 where the layer has no strides.
      const I32s strides = VynFile::param(layer, "strides") ? param_shape(layer, "strides")
                                                           : I32s(axes.size(), 1);
      const Array& x = in(0);
      EXPECT_EQ(x.shape.size(), shape.size()) << layer.name;
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        auto at = coordinates(k, shape);
        for (std::size_t i = 0; i < axes.size(); ++i) {
          auto& index = at[static_cast<std::size_t>(axes[i])];
          index = static_cast<std::size_t>(head[i]) + index * static_cast<std::size_t>(strides[i]);
        }
        out.v[k] = value_at(x, at);
      }
      return true;
    }
    case vynx::Op::concat: {
      const auto axis = static_cast<std::size_t>(first_number(*VynFile::param(layer, "axis")));
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        auto at = coordinates(k, shape);
        std::size_t part = 0;
        while (at[axis] >= static_cast<std::size_t>(in(part).shape.at(axis)))
          at[axis] -= static_cast<std::size_t>(in(part++).shape.at(axis));
        const Array& x = in(part);
        EXPECT_EQ(x.shape.size(), shape.size()) << layer.name;
        out.v[k] = value_at(x, at);
      }
      return true;
    }
    case vynx::Op::pad:
      pad_with_value(layer, in(0), out);
      return true;
    case vynx::Op::conv2d:
      convolve(layer, in(0), in(1), layer.inputs.size() > 2 ? &in(2) : nullptr, out);
      return true;
    case vynx::Op::deconv2d:
      EXPECT_EQ(in(0).shape.at(0), 1) << layer.name << ": one batch only";
      add_deconv2d(layer, in(0), in(1), out);
      if (layer.inputs.size() > 2)
        for (std::size_t k = 0; k < out.v.size(); ++k)
          out.v[k] += in(2).v.at(k % static_cast<std::size_t>(out.shape.back()));
      return true;
    case vynx::Op::reduce_max:
    case vynx::Op::reduce_mean:
    case vynx::Op::reduce_min:
    case vynx::Op::reduce_product:
    case vynx::Op::reduce_sum:
      out.v = reduce_layer(layer.type, in(0), param_shape(layer, "axes"));
      return true;
    case vynx::Op::pool2d:
      window_pool(layer, in(0), out, VynFile::param(layer, "pooling")->data_str.at(0) == "MAXIMUM");
      return true;
    default:
      return unary_function(layer, in(0), out);
  }
}

// The values of the layer `wanted`.
inline Array compute_float_layers(const VynFile& file, const std::map<std::string, Values>& inputs,
                                  const std::string& wanted) {
  const auto compute_layer = [](const vynx::LayerT& layer, const auto& in, Array& out) {
    return compute_float_layer(layer, in, out);
  };
  const auto input_of = [&](const vynx::LayerT& layer) { return inputs.at(layer.name); };
  return compute_layers(file, wanted, input_of, compute_layer);
}

// The stored values of the layer `wanted`, the file computed from stored
// inputs given by name as its layers mean it: each layer reads its inputs'
// real values (their producers' parameters) and stores its result in its
// own quantisation; a dequant gives the real values, a quant stores them.
inline Values stored_layer_values(const VynFile& file, const std::map<std::string, Values>& inputs,
                                  const std::string& wanted) {
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    std::vector<Array> reals;
    for (std::size_t k = 0; k < layer.inputs.size(); ++k) {
      Array real = in(k);
      const LayerQuant quant = quant_of(file.layer(layer.inputs[k]));
      for (double& v : real.v) v = real_of(quant, v);
      reals.push_back(std::move(real));
    }
    const auto real_in = [&](std::size_t k) -> const Array& { return reals.at(k); };
    if (layer.type == vynx::Op::dequant || layer.type == vynx::Op::quant)
      out.v = reals.at(0).v;
    else if (!compute_float_layer(layer, real_in, out))
      return false;
    const LayerQuant own = quant_of(layer);
    for (double& v : out.v) v = stored_of(own, v);
    return true;
  };
  const auto input_of = [&](const vynx::LayerT& layer) { return inputs.at(layer.name); };
  return compute_layers(file, wanted, input_of, compute_layer).v;
}

}  // namespace bryndal::testkit
