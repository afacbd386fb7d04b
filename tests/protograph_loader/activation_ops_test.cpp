// ONNX operators that the file computes with one layer or a short chain of
// layers: each converts a few-node model (an image behind a convolution,
// so the layout pass moves the operator to NHWC), and the written file,
// computed with the meanings its writers give the layers, gives the values
// of the operator's definition. What no layer computes is refused with one
// line.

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

namespace bryndal::onnx_test {
namespace activation_ops_test {

using testkit::Array;
using testkit::I32s;
using testkit::Values;

// N, C, H, W of the image every case reads.
const Ints kImage{1, 2, 3, 4};
constexpr std::size_t kCount = 24;

Values ramp(std::size_t n, double start, double step) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

onnx::TensorProto floats(const std::string& name, std::vector<std::int64_t> dims,
                         const Values& values) {
  return float_tensor(name, std::move(dims), std::vector<float>(values.begin(), values.end()));
}

// x [1, 2, 3, 4] read by an identity 1x1 convolution into `c`, so c = x and
// what reads c sits in the region the layout pass makes NHWC.
OnnxBuilder image_through_convolution(std::int64_t opset = 13) {
  OnnxBuilder b;
  set_opset(b.model(), opset);
  b.input("x", dims_of(kImage)).initializer(float_tensor("W", {2, 2, 1, 1}, {1, 0, 0, 1}));
  b.node("Conv", {"x", "W"}, {"c"});
  return b;
}

// NCHW values of `shape` in NHWC order, or (`back`) NHWC values in NCHW
// order.
Values reordered(const Values& v, const Ints& shape, bool back = false) {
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
std::string fused_activation(const vynx::LayerT& layer) {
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
std::string computes(const vynx::LayerT& layer) {
  if (layer.type == vynx::Op::conv2d && fused_activation(layer) != "linear")
    return fused_activation(layer);
  return vynx::EnumNameOp(layer.type);
}

// The values of `wanted` computed from the file, given x in NCHW order,
// in NCHW order again when the file keeps them NHWC (`nchw` is the shape
// the model gives the value).
Values computed(const testkit::VynFile& file, const Values& x, const Ints& x_shape,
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

void expect_close(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << "at " << i;
}

std::vector<vynx::Op> types_of(const testkit::VynFile& file) {
  std::vector<vynx::Op> types;
  for (std::size_t i = 0; i < file.layer_count(); ++i) types.push_back(file.layer(i).type);
  return types;
}

bool holds(const std::vector<vynx::Op>& types, vynx::Op type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Converts the model, whose output is y (of the image's shape unless
// given), and checks the values the file computes for y from x.
testkit::Converted convert_and_check(OnnxBuilder& b, const Values& x, const Values& want,
                                     const Ints& y_shape = kImage, const Ints& x_shape = kImage) {
  b.output("y");
  testkit::Converted converted = testkit::convert(b.bytes());
  EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
  if (converted.file.ok()) expect_close(computed(converted.file, x, x_shape, "y", y_shape), want);
  return converted;
}

// The element of a constant of `shape` that broadcasting pairs with the
// flat NCHW position `k` of the image.
double broadcast_in_image(const Values& v, const Ints& shape, std::size_t k) {
  return testkit::broadcast_at(Array{I32s(shape.begin(), shape.end()), v},
                               testkit::coordinates(k, I32s(kImage.begin(), kImage.end())));
}

// --- one layer each -----------------------------------------------------------

TEST(OnnxActivationOps, OneLayerFunctionsComputeTheirDefinitions) {
  const struct {
    const char* op;
    vynx::Op layer;
    double (*definition)(double);
    double start;
  } cases[] = {
      {"Abs", vynx::Op::abs, [](double v) { return std::abs(v); }, -2.3},
      {"Neg", vynx::Op::neg, [](double v) { return -v; }, -2.3},
      {"Sqrt", vynx::Op::sqrt, [](double v) { return std::sqrt(v); }, 0.05},
      {"Sin", vynx::Op::sin, [](double v) { return std::sin(v); }, -2.3},
      {"Cos", vynx::Op::cos, [](double v) { return std::cos(v); }, -2.3},
      {"Elu", vynx::Op::elu, [](double v) { return v >= 0 ? v : std::exp(v) - 1.0; }, -2.3},
      // A division of 1 by x: the rsqrt layer's epsilon would bound x from
      // below, which negative values must not be.
      {"Reciprocal", vynx::Op::divide, [](double v) { return 1.0 / v; }, -2.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const Values x = ramp(kCount, c.start, 0.2);
    Values want;
    for (const double v : x) want.push_back(c.definition(v));
    OnnxBuilder b = image_through_convolution();
    b.node(c.op, {"c"}, {"y"});
    const testkit::Converted converted = convert_and_check(b, x, want);
    EXPECT_TRUE(holds(types_of(converted.file), c.layer));
  }
}

TEST(OnnxActivationOps, EluOfOtherAlphasAndSeluAreReluPlusTheScaledEluPart) {
  const struct {
    const char* op;
    std::optional<float> alpha;
    std::optional<float> gamma;
    double want_alpha;
    double want_gamma;
  } cases[] = {
      {"Elu", 0.5f, std::nullopt, 0.5, 1.0},
      {"Elu", 2.0f, std::nullopt, 2.0, 1.0},
      {"Selu", std::nullopt, std::nullopt, 1.67326319217681884765625, 1.05070102214813232421875},
      {"Selu", 2.0f, 0.7f, 2.0, 0.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.want_alpha));
    const Values x = ramp(kCount, -2.3, 0.2);
    Values want;
    for (const double v : x)
      want.push_back(c.want_gamma * (v > 0 ? v : c.want_alpha * (std::exp(v) - 1.0)));
    OnnxBuilder b = image_through_convolution();
    onnx::NodeProto& node = b.node(c.op, {"c"}, {"y"});
    if (c.alpha) set_attribute(node, "alpha", *c.alpha);
    if (c.gamma) set_attribute(node, "gamma", *c.gamma);
    const testkit::Converted converted = convert_and_check(b, x, want);
    const auto types = types_of(converted.file);
    for (const vynx::Op layer : {vynx::Op::elu, vynx::Op::relu, vynx::Op::subtract,
                                 vynx::Op::multiply, vynx::Op::add})
      EXPECT_TRUE(holds(types, layer)) << vynx::EnumNameOp(layer);
  }
}

// --- PRelu ------------------------------------------------------------------

TEST(OnnxActivationOps, PreluTakesASlopeOfEveryShapeThatBroadcasts) {
  const struct {
    const char* label;
    Ints slope_shape;
    std::int64_t opset;
    // The shape the slope broadcasts as against NCHW.
    Ints as_broadcast;
  } cases[] = {
      {"per channel", {2, 1, 1}, 13, {2, 1, 1}},
      {"one slope", {1}, 13, {1}},
      {"along the width", {4}, 13, {4}},
      {"over the plane", {3, 4}, 13, {3, 4}},
      {"one per element", {1, 2, 3, 4}, 13, {1, 2, 3, 4}},
      {"per channel before broadcasting", {2}, 6, {2, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::int64_t size = 1;
    for (const auto d : c.slope_shape) size *= d;
    const Values slope = ramp(static_cast<std::size_t>(size), -0.5, 0.3);
    const Values x = ramp(kCount, -2.3, 0.2);
    Values want;
    for (std::size_t k = 0; k < kCount; ++k)
      want.push_back(x[k] >= 0 ? x[k] : x[k] * broadcast_in_image(slope, c.as_broadcast, k));
    OnnxBuilder b = image_through_convolution(c.opset);
    b.initializer(floats("s", c.slope_shape, slope));
    b.node("PRelu", {"c", "s"}, {"y"});
    const testkit::Converted converted = convert_and_check(b, x, want);
    EXPECT_TRUE(holds(types_of(converted.file), vynx::Op::prelu));
  }
}

// --- Sum and Mean -------------------------------------------------------------

TEST(OnnxActivationOps, SumAndMeanAddAnyNumberOfBroadcastInputs) {
  const Values bias = {0.5, -1.0};
  const Values row = {1.0, 2.0, -3.0, 0.25};
  const struct {
    const char* op;
    Names inputs;
    std::size_t terms;  // the add_n layer's inputs; 0 for none
  } cases[] = {
      {"Sum", {"c", "r", "b"}, 3},
      {"Sum", {"c", "c", "w"}, 3},
      {"Sum", {"c"}, 0},
      {"Mean", {"c", "r"}, 2},
      {"Mean", {"c", "r", "w"}, 3},
      {"Mean", {"c"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " of " + std::to_string(c.inputs.size()));
    const Values x = ramp(kCount, -2.3, 0.2);
    Values want(kCount, 0.0);
    for (std::size_t k = 0; k < kCount; ++k) {
      for (const std::string& input : c.inputs) {
        if (input == "c") want[k] += x[k];
        if (input == "r") want[k] += std::max(x[k], 0.0);
        if (input == "b") want[k] += broadcast_in_image(bias, {2, 1, 1}, k);
        if (input == "w") want[k] += broadcast_in_image(row, {4}, k);
      }
      if (std::string(c.op) == "Mean") want[k] /= static_cast<double>(c.inputs.size());
    }
    OnnxBuilder b = image_through_convolution();
    b.initializer(floats("b", {2, 1, 1}, bias)).initializer(floats("w", {4}, row));
    b.node("Relu", {"c"}, {"r"});
    b.node(c.op, c.inputs, {"y"});
    const testkit::Converted converted = convert_and_check(b, x, want);
    std::size_t terms = 0;
    for (std::size_t i = 0; i < converted.file.layer_count(); ++i)
      if (converted.file.layer(i).type == vynx::Op::add_n)
        terms = converted.file.layer(i).inputs.size();
    EXPECT_EQ(terms, c.terms);
  }
}

// --- GlobalMaxPool -----------------------------------------------------------

TEST(OnnxActivationOps, GlobalMaxPoolTakesTheLargestValueOfEachChannel) {
  const Values x = ramp(kCount, 2.3, -0.2);
  Values want = {x[0], x[12]};
  for (std::size_t k = 0; k < kCount; ++k) want[k / 12] = std::max(want[k / 12], x[k]);
  OnnxBuilder b = image_through_convolution();
  b.node("GlobalMaxPool", {"c"}, {"y"});
  const testkit::Converted converted = convert_and_check(b, x, want, {1, 2, 1, 1});
  const vynx::TensorT* pooling = testkit::VynFile::param(converted.file.layer("y"), "pooling");
  ASSERT_NE(pooling, nullptr);
  EXPECT_EQ(pooling->data_str, (std::vector<std::string>{"MAXIMUM"}));
}

// --- Dropout -----------------------------------------------------------------

TEST(OnnxActivationOps, DropoutPassesItsInputThroughAndRefusesANeededMask) {
  const auto boolean = [](const std::string& name, bool value) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(P::BOOL);
    t.add_int32_data(value ? 1 : 0);
    return t;
  };
  const struct {
    const char* label;
    std::int64_t opset;
    std::function<void(OnnxBuilder&)> build;
    const char* refusal;  // null: converts
  } cases[] = {
      {"ratio attribute", 7,
       [](OnnxBuilder& b) { set_attribute(b.node("Dropout", {"c"}, {"y"}), "ratio", 0.3f); },
       nullptr},
      {"a mask nothing reads", 10, [](OnnxBuilder& b) { b.node("Dropout", {"c"}, {"y", "m"}); },
       nullptr},
      {"ratio input", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("r", {}, {0.3f}));
         b.node("Dropout", {"c", "r"}, {"y"});
       },
       nullptr},
      {"not training", 13,
       [&](OnnxBuilder& b) {
         b.initializer(float_tensor("r", {}, {0.3f})).initializer(boolean("t", false));
         b.node("Dropout", {"c", "r", "t"}, {"y"});
       },
       nullptr},
      {"training with ratio 0", 13,
       [&](OnnxBuilder& b) {
         b.initializer(float_tensor("r", {}, {0.0f})).initializer(boolean("t", true));
         b.node("Dropout", {"c", "r", "t"}, {"y"});
       },
       nullptr},
      {"the mask an output", 10,
       [](OnnxBuilder& b) {
         b.node("Dropout", {"c"}, {"y", "m"});
         b.output("m");
       },
       "Dropout node 'y': its mask 'm' is read or is a model output"},
      {"the mask read", 10,
       [](OnnxBuilder& b) {
         b.node("Dropout", {"c"}, {"y", "m"});
         b.node("Identity", {"m"}, {"n"});
         b.output("n");
       },
       "Dropout node 'y': its mask 'm' is read or is a model output"},
      {"training", 13,
       [&](OnnxBuilder& b) {
         b.initializer(float_tensor("r", {}, {0.3f})).initializer(boolean("t", true));
         b.node("Dropout", {"c", "r", "t"}, {"y"});
       },
       "Dropout node 'y': training_mode Dropout is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Values x = ramp(kCount, -2.3, 0.2);
    OnnxBuilder b = image_through_convolution(c.opset);
    c.build(b);
    if (c.refusal) {
      b.output("y");
      EXPECT_NE(refusal_of(b).find(c.refusal), std::string::npos) << refusal_of(b);
    } else {
      convert_and_check(b, x, x);
    }
  }
}

// --- Upsample ---------------------------------------------------------------

TEST(OnnxActivationOps, UpsampleResamplesLikeTheResizeOfItsOperatorSet) {
  const struct {
    const char* label;
    std::int64_t opset;
    const char* mode;
    std::vector<float> scales;
  } cases[] = {
      {"nearest, scales attribute", 7, "nearest", {1, 1, 2, 2}},
      {"nearest, scales input", 9, "nearest", {1, 1, 2, 3}},
      {"linear, scales attribute", 7, "linear", {1, 1, 2, 2}},
      {"linear, scales input", 9, "linear", {1, 1, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Values x = ramp(kCount, -2.3, 0.2);
    const std::int64_t h = 3 * static_cast<std::int64_t>(c.scales[2]);
    const std::int64_t w = 4 * static_cast<std::int64_t>(c.scales[3]);
    // Output index i samples input i / scale: its floor for nearest, the
    // two around it (clamped to the last) weighted for linear.
    const bool linear = std::string(c.mode) == "linear";
    const auto at = [&](std::int64_t ch, std::int64_t y, std::int64_t xx) {
      return x[static_cast<std::size_t>((ch * 3 + std::min<std::int64_t>(y, 2)) * 4 +
                                        std::min<std::int64_t>(xx, 3))];
    };
    Values want;
    for (std::int64_t ch = 0; ch < 2; ++ch)
      for (std::int64_t i = 0; i < h; ++i)
        for (std::int64_t j = 0; j < w; ++j) {
          const double sy = static_cast<double>(i) / c.scales[2];
          const double sx = static_cast<double>(j) / c.scales[3];
          const auto y0 = static_cast<std::int64_t>(sy), x0 = static_cast<std::int64_t>(sx);
          if (!linear) {
            want.push_back(at(ch, y0, x0));
            continue;
          }
          const double fy = std::min(sy, 2.0) - static_cast<double>(std::min<std::int64_t>(y0, 2));
          const double fx = std::min(sx, 3.0) - static_cast<double>(std::min<std::int64_t>(x0, 3));
          want.push_back((1 - fy) * ((1 - fx) * at(ch, y0, x0) + fx * at(ch, y0, x0 + 1)) +
                         fy * ((1 - fx) * at(ch, y0 + 1, x0) + fx * at(ch, y0 + 1, x0 + 1)));
        }
    OnnxBuilder b = image_through_convolution(c.opset);
    onnx::NodeProto* node = nullptr;
    if (c.opset < 9) {
      node = &b.node("Upsample", {"c"}, {"y"});
      auto* scales = node->add_attribute();
      scales->set_name("scales");
      scales->set_type(onnx::AttributeProto::FLOATS);
      for (const float s : c.scales) scales->add_floats(s);
    } else {
      b.initializer(float_tensor("s", {4}, c.scales));
      node = &b.node("Upsample", {"c", "s"}, {"y"});
    }
    set_attribute(*node, "mode", c.mode);
    const testkit::Converted converted = convert_and_check(b, x, want, {1, 2, h, w});
    EXPECT_EQ(testkit::numbers_of(*testkit::VynFile::param(converted.file.layer("y"), "mode")),
              (Values{linear ? 1.0 : 0.0}));
  }

  OnnxBuilder shrink = image_through_convolution(9);
  shrink.initializer(float_tensor("s", {4}, {1, 1, 0.5f, 1}));
  shrink.node("Upsample", {"c", "s"}, {"y"});
  shrink.output("y");
  EXPECT_NE(refusal_of(shrink).find("Upsample node 'y': an Upsample scale is below 1"),
            std::string::npos);
}

// --- Gemm alpha and beta -------------------------------------------------------

TEST(OnnxActivationOps, GemmScalesItsConstantOperandsByAlphaAndBeta) {
  const Values a = ramp(8, -1.5, 0.4);       // [2, 4]
  const Values weights = ramp(12, 1.0, -0.2);  // [4, 3], or [3, 4] transposed
  const Values bias = {0.5, -1.0, 2.0};
  const struct {
    const char* label;
    float alpha;
    float beta;
    bool trans_b;
    Ints bias_shape;
  } cases[] = {
      {"alpha", 0.5f, 1.0f, false, {3}},
      {"beta", 1.0f, 2.5f, false, {3}},
      {"both, bias a row", 3.0f, 0.25f, false, {1, 3}},
      {"both, B transposed", -2.0f, 4.0f, true, {3}},
      {"beta 0", 1.0f, 0.0f, false, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Values want;
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t col = 0; col < 3; ++col) {
        double sum = 0;
        for (std::size_t j = 0; j < 4; ++j)
          sum += a[r * 4 + j] * weights[c.trans_b ? col * 4 + j : j * 3 + col];
        want.push_back(c.alpha * sum + c.beta * bias[col]);
      }
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({2, 4}));
    const std::vector<std::int64_t> b_shape =
        c.trans_b ? std::vector<std::int64_t>{3, 4} : std::vector<std::int64_t>{4, 3};
    b.initializer(floats("B", b_shape, weights));
    b.initializer(floats("C", c.bias_shape, bias));
    onnx::NodeProto& gemm = b.node("Gemm", {"x", "B", "C"}, {"y"});
    set_attribute(gemm, "alpha", c.alpha);
    set_attribute(gemm, "beta", c.beta);
    if (c.trans_b) set_attribute(gemm, "transB", std::int64_t{1});
    const testkit::Converted converted = convert_and_check(b, a, want, {2, 3}, {2, 4});
    // The weights the layer reads are B times alpha, [in, out] for a dense
    // layer (a pass turns a linear one dense), [out, in] for a linear one.
    const vynx::LayerT& layer = converted.file.layer("y");
    ASSERT_TRUE(layer.type == vynx::Op::dense || layer.type == vynx::Op::linear);
    const bool stored_transposed = c.trans_b != (layer.type == vynx::Op::linear);
    const vynx::LayerT& weights_layer = converted.file.layer(layer.inputs.at(1));
    const Values stored = testkit::numbers_of(*weights_layer.params.at(0));
    ASSERT_EQ(stored.size(), weights.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      // Stored [rows, columns], given as its transpose.
      const std::size_t columns = layer.type == vynx::Op::dense ? 3 : 4;
      const std::size_t rows = 12 / columns;
      const std::size_t given = stored_transposed ? i % columns * rows + i / columns : i;
      EXPECT_NEAR(stored[i], c.alpha * weights[given], 1e-6) << i;
    }
  }

  // A computed B or C takes no scale.
  for (const char* computed : {"B", "C"}) {
    SCOPED_TRACE(computed);
    OnnxBuilder b;
    b.input("x", dims_of({2, 4}));
    if (std::string(computed) == "B") b.input("B", dims_of({4, 3}));
    else b.initializer(floats("B", {4, 3}, weights));
    if (std::string(computed) == "C") b.input("C", dims_of({3}));
    else b.initializer(floats("C", {3}, bias));
    set_attribute(b.node("Gemm", {"x", "B", "C"}, {"y"}),
                  std::string(computed) == "B" ? "alpha" : "beta", 2.0f);
    b.output("y");
    EXPECT_NE(refusal_of(b).find(std::string("Gemm node 'y': Gemm with ") +
                                 (std::string(computed) == "B" ? "alpha" : "beta") +
                                 " other than 1 needs a constant float " + computed +
                                 " to scale, and '" + computed + "' is not one"),
              std::string::npos);
  }
}

// --- Clip, Max and Min -----------------------------------------------------------

TEST(OnnxActivationOps, ClipMaxAndMinWithTheBoundsOfAReluOrRelu6ConvertToThem) {
  const Values zeros(2, 0.0);
  const struct {
    const char* label;
    std::int64_t opset;
    std::function<void(OnnxBuilder&)> build;
    double (*definition)(double);
    const char* layer;  // what the layer of y computes last, where one layer makes it
  } cases[] = {
      {"Clip [0, inf) by input", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("lo", {}, {0.0f}));
         b.node("Clip", {"c", "lo"}, {"y"});
       },
       [](double v) { return std::max(v, 0.0); }, "relu"},
      {"Clip [0, inf) by attribute", 6,
       [](OnnxBuilder& b) { set_attribute(b.node("Clip", {"c"}, {"y"}), "min", 0.0f); },
       [](double v) { return std::max(v, 0.0); }, "relu"},
      {"Clip without bounds", 13, [](OnnxBuilder& b) { b.node("Clip", {"c", "", ""}, {"y"}); },
       [](double v) { return v; }, nullptr},
      {"Clip without attributes", 6, [](OnnxBuilder& b) { b.node("Clip", {"c"}, {"y"}); },
       [](double v) { return v; }, nullptr},
      {"Clip [0, 6]", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("lo", {}, {0.0f})).initializer(float_tensor("hi", {}, {6.0f}));
         b.node("Clip", {"c", "lo", "hi"}, {"y"});
       },
       [](double v) { return std::clamp(v, 0.0, 6.0); }, "relu6"},
      {"Max with zeros per channel", 13,
       [&](OnnxBuilder& b) {
         b.initializer(floats("z", {2, 1, 1}, zeros));
         b.node("Max", {"c", "z"}, {"y"});
       },
       [](double v) { return std::max(v, 0.0); }, "relu"},
      {"Max with a zero first", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {}, {0.0f}));
         b.node("Max", {"z", "c"}, {"y"});
       },
       [](double v) { return std::max(v, 0.0); }, "relu"},
      {"Min(Max(x, 0), 6)", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {}, {0.0f})).initializer(float_tensor("six", {}, {6.0f}));
         b.node("Max", {"c", "z"}, {"m"});
         b.node("Min", {"m", "six"}, {"y"});
       },
       [](double v) { return std::clamp(v, 0.0, 6.0); }, "relu6"},
      {"Min(6, Max(0, x))", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {}, {0.0f})).initializer(float_tensor("six", {1}, {6.0f}));
         b.node("Max", {"z", "c"}, {"m"});
         b.node("Min", {"six", "m"}, {"y"});
       },
       [](double v) { return std::clamp(v, 0.0, 6.0); }, "relu6"},
      {"Min of a Relu and 6, the Relu read as well", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("six", {}, {6.0f}));
         b.node("Relu", {"c"}, {"r"});
         b.node("Min", {"r", "six"}, {"m"});
         b.node("Add", {"m", "r"}, {"y"});
       },
       [](double v) { return std::clamp(v, 0.0, 6.0) + std::max(v, 0.0); }, "add"},
      {"Max of constants folds", 13,
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("k1", {2, 1, 1}, {1.0f, -1.0f}))
             .initializer(float_tensor("k2", {1}, {0.5f}));
         b.node("Max", {"k1", "k2"}, {"k"});
         b.node("Mul", {"c", "k"}, {"y"});
       },
       nullptr, "multiply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Values x = ramp(kCount, -7.1, 0.6);
    Values want;
    for (std::size_t k = 0; k < kCount; ++k)
      want.push_back(c.definition ? c.definition(x[k]) : x[k] * (k < 12 ? 1.0 : 0.5));
    OnnxBuilder b = image_through_convolution(c.opset);
    c.build(b);
    const testkit::Converted converted = convert_and_check(b, x, want);
    if (c.layer) {
      EXPECT_EQ(computes(converted.file.layer("y")), c.layer);
    }
  }
}

TEST(OnnxActivationOps, MaxAndMinOfOtherValuesAreRefused) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
  } cases[] = {
      {"Max of two computed values", [](OnnxBuilder& b) { b.node("Max", {"c", "x"}, {"y"}); }},
      {"Max with a constant other than 0",
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {}, {0.5f}));
         b.node("Max", {"c", "z"}, {"y"});
       }},
      {"Max with zeros of a larger shape",
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {2, 2, 3, 4}, std::vector<float>(48, 0.0f)));
         b.node("Max", {"c", "z"}, {"y"});
       }},
      {"Max of three", [](OnnxBuilder& b) {
         b.initializer(float_tensor("z", {}, {0.0f}));
         b.node("Max", {"c", "z", "x"}, {"y"});
       }},
      {"Min with 6 of what is no relu",
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("six", {}, {6.0f}));
         b.node("Min", {"c", "six"}, {"y"});
       }},
      {"Min of a relu with 5",
       [](OnnxBuilder& b) {
         b.initializer(float_tensor("five", {}, {5.0f}));
         b.node("Relu", {"c"}, {"r"});
         b.node("Min", {"r", "five"}, {"y"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b = image_through_convolution();
    c.build(b);
    b.output("y");
    const std::string message = refusal_of(b);
    EXPECT_NE(message.find("node 'y': an element-wise Max or Min of values computed at run time "
                           "is not supported"),
              std::string::npos)
        << message;
  }
}

// --- integer and quantised data -----------------------------------------------------

// ONNX computes these operators on stored integers, the layers on the real
// values they stand for; a float computation between a dequantise and a
// quantise node converts.
TEST(OnnxActivationOps, ArithmeticOfIntegersIsRefusedAndOfDequantisedValuesConverts) {
  const auto quantised_input = [](OnnxBuilder& b) {
    b.input("q", dims_of({1, 4}), P::INT8)
        .initializer(float_tensor("s", {}, {0.5f}))
        .initializer(int8_tensor("z", {}, {0}));
  };
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    const char* refusal;  // null: converts
  } cases[] = {
      {"Abs of int8", [&](OnnxBuilder& b) { quantised_input(b); b.node("Abs", {"q"}, {"y"}); },
       "Abs node 'y': Abs of int8 values (input 'q') is not supported"},
      {"Neg of int8", [&](OnnxBuilder& b) { quantised_input(b); b.node("Neg", {"q"}, {"y"}); },
       "Neg node 'y': Neg of int8 values (input 'q') is not supported"},
      {"Min of an int8 relu and 6",
       [&](OnnxBuilder& b) {
         quantised_input(b);
         b.initializer(int8_tensor("six", {}, {6}));
         b.node("Relu", {"q"}, {"r"});
         b.node("Min", {"r", "six"}, {"y"});
       },
       "Min node 'y': Min of int8 values (input 'r') is not supported"},
      {"Abs between dequantise and quantise",
       [&](OnnxBuilder& b) {
         quantised_input(b);
         b.node("DequantizeLinear", {"q", "s", "z"}, {"d"});
         b.node("Abs", {"d"}, {"a"});
         b.node("QuantizeLinear", {"a", "s", "z"}, {"y"});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    c.build(b);
    b.output("y");
    if (c.refusal) {
      const std::string message = refusal_of(b);
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      EXPECT_NE(message.find("ONNX computes on the stored integers"), std::string::npos);
      continue;
    }
    const testkit::Converted converted = testkit::convert(b.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    EXPECT_TRUE(holds(types_of(converted.file), vynx::Op::abs));
  }
}

}  // namespace activation_ops_test
}  // namespace bryndal::onnx_test
