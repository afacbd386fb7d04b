#pragma once

// A float evaluator of the layers that move, join and combine values, the
// element-wise functions and activations, the reductions (and 1x1
// convolutions), computed from a written file as its writers mean them:
// NHWC data, [kH, kW, I, O] filters of one group. Inputs are given by name.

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

// The values of the layer `wanted`.
inline Array compute_float_layers(const VynFile& file, const std::map<std::string, Values>& inputs,
                                  const std::string& wanted) {
  const auto binary = [](vynx::Op op, double a, double b) {
    switch (op) {
      case vynx::Op::add:
        return a + b;
      case vynx::Op::subtract:
        return a - b;
      case vynx::Op::multiply:
        return a * b;
      default:
        return a / b;
    }
  };
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    const I32s& shape = layer.shape;
    switch (layer.type) {
      case vynx::Op::add:
      case vynx::Op::subtract:
      case vynx::Op::multiply:
      case vynx::Op::divide:
        for (std::size_t k = 0; k < out.v.size(); ++k) {
          const auto at = coordinates(k, shape);
          out.v[k] = binary(layer.type, broadcast_at(in(0), at), broadcast_at(in(1), at));
        }
        return true;
      case vynx::Op::abs:
      case vynx::Op::neg:
      case vynx::Op::exp:
      case vynx::Op::log:
      case vynx::Op::sqrt:
      case vynx::Op::relu:
      case vynx::Op::relu6:
        for (std::size_t k = 0; k < out.v.size(); ++k) {
          const double v = in(0).v.at(k);
          switch (layer.type) {
            case vynx::Op::abs: out.v[k] = std::abs(v); break;
            case vynx::Op::neg: out.v[k] = -v; break;
            case vynx::Op::exp: out.v[k] = std::exp(v); break;
            case vynx::Op::log: out.v[k] = std::log(v); break;
            case vynx::Op::sqrt: out.v[k] = std::sqrt(v); break;
            case vynx::Op::relu: out.v[k] = std::max(v, 0.0); break;
            default: out.v[k] = std::clamp(v, 0.0, 6.0); break;
          }
        }
        return true;
      case vynx::Op::reduce_max:
      case vynx::Op::reduce_mean:
      case vynx::Op::reduce_min:
      case vynx::Op::reduce_product:
      case vynx::Op::reduce_sum:
        out.v = reduce_layer(layer.type, in(0), param_shape(layer, "axes"));
        return true;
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
        const Array& x = in(0);
        EXPECT_EQ(x.shape.size(), shape.size()) << layer.name;
        for (std::size_t k = 0; k < out.v.size(); ++k) {
          auto at = coordinates(k, shape);
          for (std::size_t i = 0; i < axes.size(); ++i)
            at[static_cast<std::size_t>(axes[i])] += static_cast<std::size_t>(head[i]);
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
      case vynx::Op::conv2d: {
        // 1x1 filters, stride 1.
        const Array& x = in(0);
        const Array& filter = in(1);
        const auto channels = static_cast<std::size_t>(x.shape.back());
        const auto outputs = static_cast<std::size_t>(filter.shape.back());
        for (std::size_t pixel = 0; pixel < out.v.size() / outputs; ++pixel)
          for (std::size_t o = 0; o < outputs; ++o) {
            double sum = layer.inputs.size() > 2 ? in(2).v.at(o) : 0.0;
            for (std::size_t i = 0; i < channels; ++i)
              sum += x.v.at(pixel * channels + i) * filter.v.at(i * outputs + o);
            out.v[pixel * outputs + o] = sum;
          }
        return true;
      }
      default:
        return false;
    }
  };
  const auto input_of = [&](const vynx::LayerT& layer) { return inputs.at(layer.name); };
  return compute_layers(file, wanted, input_of, compute_layer);
}

}  // namespace bryndal::testkit
