#pragma once

// What the tests of the ONNX operators that one layer or a short chain of
// layers computes share: an image behind a convolution, so the layout pass
// moves the operator to NHWC, the layers as their writers mean them, and
// the values the written file computes, read back in NCHW order.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "onnx_conversion_checks.h"

namespace bryndal::onnx_test::activation_ops_test {

using testkit::Array;
using testkit::I32s;
using testkit::Values;

// N, C, H, W of the image every case reads.
inline const Ints kImage{1, 2, 3, 4};
constexpr std::size_t kCount = 24;

inline Values ramp(std::size_t n, double start, double step) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

inline onnx::TensorProto floats(const std::string& name, std::vector<std::int64_t> dims,
                         const Values& values) {
  return float_tensor(name, std::move(dims), std::vector<float>(values.begin(), values.end()));
}

// x [1, 2, 3, 4] read by an identity 1x1 convolution into `c`, so c = x and
// what reads c sits in the region the layout pass makes NHWC.
inline OnnxBuilder image_through_convolution(std::int64_t opset = 13) {
  OnnxBuilder b;
  set_opset(b.model(), opset);
  b.input("x", dims_of(kImage)).initializer(float_tensor("W", {2, 2, 1, 1}, {1, 0, 0, 1}));
  b.node("Conv", {"x", "W"}, {"c"});
  return b;
}

// NCHW values of `shape` in NHWC order, or (`back`) NHWC values in NCHW
// order.
inline Values reordered(const Values& v, const Ints& shape, bool back = false) {
  const auto [n, c, h, w] = std::array{shape[0], shape[1], shape[2], shape[3]};
  Values out(v.size());
  for (std::int64_t i = 0; i < n * c * h * w; ++i) {
    const std::int64_t x = i % w, y = i / w % h, k = i / (w * h) % c, b = i / (w * h * c);
    const auto nchw = static_cast<std::size_t>(i);
    const auto nhwc = static_cast<std::size_t>(((b * h + y) * w + x) * c + k);
    if (back) out[nchw] = v[nhwc];
    else out[nhwc] = v[nchw];
  }
  return out;
}

// The activation text of a convolution, "linear" when it writes none.
inline std::string fused_activation(const vynx::LayerT& layer) {
  const vynx::TensorT* activation = testkit::VynFile::param(layer, "activation");
  if (!activation || activation->data_str.empty() || activation->data_str.front() == "none" ||
      activation->data_str.front().empty())
    return "linear";
  return activation->data_str.front();
}

// The layers of this family and those around them, as the writers mean
// them; the rest as the kit's evaluator computes them.
bool compute_layer(const vynx::LayerT& layer, const auto& in, Array& out) {
  const auto each = [&](double (*f)(double)) {
    for (std::size_t k = 0; k < out.v.size(); ++k) out.v[k] = f(in(0).v.at(k));
    return true;
  };
  const I32s& shape = layer.shape;
  switch (layer.type) {
    case vynx::Op::abs:
      return each([](double v) { return std::abs(v); });
    case vynx::Op::neg:
      return each([](double v) { return -v; });
    case vynx::Op::sqrt:
      return each([](double v) { return std::sqrt(v); });
    case vynx::Op::sin:
      return each([](double v) { return std::sin(v); });
    case vynx::Op::cos:
      return each([](double v) { return std::cos(v); });
    case vynx::Op::relu:
      return each([](double v) { return std::max(v, 0.0); });
    case vynx::Op::relu6:
      return each([](double v) { return std::clamp(v, 0.0, 6.0); });
    case vynx::Op::elu:
      return each([](double v) { return v > 0 ? v : std::exp(v) - 1.0; });
    case vynx::Op::prelu:
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        const double x = in(0).v.at(k);
        out.v[k] = x >= 0 ? x : x * testkit::broadcast_at(in(1), testkit::coordinates(k, shape));
      }
      return true;
    case vynx::Op::add_n:
      for (std::size_t k = 0; k < out.v.size(); ++k)
        for (std::size_t i = 0; i < layer.inputs.size(); ++i)
          out.v[k] += testkit::broadcast_at(in(i), testkit::coordinates(k, shape));
      return true;
    case vynx::Op::pool2d: {
      // A window over the whole NHWC plane (the global pools).
      const Array& x = in(0);
      EXPECT_EQ(shape, (I32s{x.shape[0], 1, 1, x.shape[3]})) << layer.name;
      const auto plane = static_cast<std::size_t>(x.shape[1] * x.shape[2]);
      const auto channels = static_cast<std::size_t>(x.shape[3]);
      for (std::size_t c = 0; c < channels; ++c) {
        out.v[c] = x.v[c];
        for (std::size_t p = 0; p < plane; ++p)
          out.v[c] = std::max(out.v[c], x.v[p * channels + c]);
      }
      return true;
    }
    case vynx::Op::resize: {
      // NHWC, both flags false: input coordinate = output index * in / out.
      const Array& x = in(0);
      const bool bilinear = testkit::numbers_of(*testkit::VynFile::param(layer, "mode")).at(0) != 0;
      const auto sample = [&](int y, int xx, int c) {
        return x.v.at(static_cast<std::size_t>((y * x.shape[2] + xx) * x.shape[3] + c));
      };
      for (std::size_t k = 0; k < out.v.size(); ++k) {
        const auto at = testkit::coordinates(k, shape);
        const double sy = static_cast<double>(at[1]) * x.shape[1] / shape[1];
        const double sx = static_cast<double>(at[2]) * x.shape[2] / shape[2];
        const int c = static_cast<int>(at[3]);
        const int y0 = static_cast<int>(std::floor(sy)), x0 = static_cast<int>(std::floor(sx));
        if (!bilinear) {
          out.v[k] = sample(std::min(y0, x.shape[1] - 1), std::min(x0, x.shape[2] - 1), c);
          continue;
        }
        const int y1 = std::min(y0 + 1, x.shape[1] - 1), x1 = std::min(x0 + 1, x.shape[2] - 1);
        const double fy = sy - y0, fx = sx - x0;
        out.v[k] = (1 - fy) * ((1 - fx) * sample(y0, x0, c) + fx * sample(y0, x1, c)) +
                   fy * ((1 - fx) * sample(y1, x0, c) + fx * sample(y1, x1, c));
      }
      return true;
    }
    case vynx::Op::dense:
    case vynx::Op::linear: {
      // dense: A x B with B [in, out]; linear: A x B^T with B [out, in].
      const Array& a = in(0);
      const Array& b = in(1);
      const bool transposed = layer.type == vynx::Op::linear;
      const auto inner = static_cast<std::size_t>(transposed ? b.shape.at(1) : b.shape.at(0));
      const auto columns = static_cast<std::size_t>(transposed ? b.shape.at(0) : b.shape.at(1));
      for (std::size_t r = 0; r < a.v.size() / inner; ++r)
        for (std::size_t c = 0; c < columns; ++c) {
          double sum = layer.inputs.size() > 2 ? in(2).v.at(c) : 0.0;
          for (std::size_t j = 0; j < inner; ++j)
            sum += a.v[r * inner + j] * b.v[transposed ? c * inner + j : j * columns + c];
          out.v[r * columns + c] = sum;
        }
      return true;
    }
    case vynx::Op::conv2d: {
      if (!testkit::compute_float_layer(layer, in, out)) return false;
      const std::string activation = fused_activation(layer);
      for (double& v : out.v) {
        if (activation == "relu") v = std::max(v, 0.0);
        else if (activation == "relu6") v = std::clamp(v, 0.0, 6.0);
        else EXPECT_EQ(activation, "linear") << layer.name;
      }
      return true;
    }
    default:
      return testkit::compute_float_layer(layer, in, out);
  }
}

// What a layer computes last: its type, or the activation a convolution
// applies when a pass folded one into it.
inline std::string computes(const vynx::LayerT& layer) {
  if (layer.type == vynx::Op::conv2d && fused_activation(layer) != "linear")
    return fused_activation(layer);
  return vynx::EnumNameOp(layer.type);
}

// The values of `wanted` computed from the file, given x in NCHW order,
// in NCHW order again when the file keeps them NHWC (`nchw` is the shape
// the model gives the value).
inline Values computed(const testkit::VynFile& file, const Values& x, const Ints& x_shape,
                const std::string& wanted, const Ints& nchw) {
  const auto nhwc_of = [](const Ints& s) {
    return s.size() == 4 ? I32s{static_cast<std::int32_t>(s[0]), static_cast<std::int32_t>(s[2]),
                                static_cast<std::int32_t>(s[3]), static_cast<std::int32_t>(s[1])}
                         : I32s(s.begin(), s.end());
  };
  const bool nhwc_input = x_shape.size() == 4 && file.layer("x").shape == nhwc_of(x_shape) &&
                          nhwc_of(x_shape) != I32s(x_shape.begin(), x_shape.end());
  const auto input_of = [&](const vynx::LayerT&) { return nhwc_input ? reordered(x, x_shape) : x; };
  const auto layer_of = [](const vynx::LayerT& layer, const auto& in, Array& out) {
    return compute_layer(layer, in, out);
  };
  const Array got = testkit::compute_layers(file, wanted, input_of, layer_of);
  if (nchw.size() == 4 && got.shape == nhwc_of(nchw) && got.shape != I32s(nchw.begin(), nchw.end()))
    return reordered(got.v, nchw, true);
  return got.v;
}

inline void expect_close(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << "at " << i;
}

inline std::vector<vynx::Op> types_of(const testkit::VynFile& file) {
  std::vector<vynx::Op> types;
  for (std::size_t i = 0; i < file.layer_count(); ++i) types.push_back(file.layer(i).type);
  return types;
}

inline bool holds(const std::vector<vynx::Op>& types, vynx::Op type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Converts the model, whose output is y (of the image's shape unless
// given), and checks the values the file computes for y from x.
inline testkit::Converted convert_and_check(OnnxBuilder& b, const Values& x, const Values& want,
                                     const Ints& y_shape = kImage, const Ints& x_shape = kImage) {
  b.output("y");
  testkit::Converted converted = testkit::convert(b.bytes());
  EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
  if (converted.file.ok()) expect_close(computed(converted.file, x, x_shape, "y", y_shape), want);
  return converted;
}

// The element of a constant of `shape` that broadcasting pairs with the
// flat NCHW position `k` of the image.
inline double broadcast_in_image(const Values& v, const Ints& shape, std::size_t k) {
  return testkit::broadcast_at(Array{I32s(shape.begin(), shape.end()), v},
                               testkit::coordinates(k, I32s(kImage.begin(), kImage.end())));
}

}  // namespace bryndal::onnx_test::activation_ops_test
