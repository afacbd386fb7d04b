// The layout at a model's edges: what the file's inputs take and its outputs
// deliver when a transpose reads a graph input, or a graph output is also a
// convolution's weights.

#include <algorithm>
#include <cmath>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test::graph_edges {
namespace {

using testkit::Array;
using testkit::I32s;
using testkit::Values;

// Row-major strides of a shape.
std::vector<std::size_t> strides_of(const I32s& shape) {
  std::vector<std::size_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;)
    strides[i - 1] = strides[i] * static_cast<std::size_t>(shape[i]);
  return strides;
}

// Output axis i takes input axis perm[i], as ONNX Transpose does.
Array transposed(const Array& in, const std::vector<std::int32_t>& perm) {
  Array out;
  for (const auto axis : perm) out.shape.push_back(in.shape.at(static_cast<std::size_t>(axis)));
  out.v.resize(in.v.size());
  const auto in_strides = strides_of(in.shape);
  const auto out_strides = strides_of(out.shape);
  for (std::size_t flat = 0; flat < out.v.size(); ++flat) {
    std::size_t source = 0;
    for (std::size_t i = 0; i < perm.size(); ++i) {
      const std::size_t index = flat / out_strides[i] % static_cast<std::size_t>(out.shape[i]);
      source += index * in_strides[static_cast<std::size_t>(perm[i])];
    }
    out.v[flat] = in.v[source];
  }
  return out;
}

// The file's shuffle and relu layers, computed from its own parameters.
Array compute(const testkit::VynFile& file, const Values& input, const std::string& wanted) {
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    if (layer.type == vynx::Op::shuffle) {
      out.v = transposed(in(0), testkit::param_shape(layer, "axes")).v;
      return true;
    }
    if (layer.type != vynx::Op::relu) return false;
    for (std::size_t k = 0; k < out.v.size(); ++k) out.v[k] = std::max(in(0).v.at(k), 0.0);
    return true;
  };
  const auto input_of = [&](const vynx::LayerT&) { return input; };
  return testkit::compute_layers(file, wanted, input_of, compute_layer);
}

// x -> Transpose -> Relu. No convolution-like layer reads x, so the file's
// input takes the model's own data and the transpose stays a layer; before,
// the transpose was dropped and the input declared in the transposed shape,
// so the file computed relu(x) (or relu of x read in another order).
TEST(OnnxGraphEdges, ATransposeOfAnInputIsALayerUnlessTheInputIsNhwc) {
  const struct {
    I32s shape;
    std::vector<std::int32_t> perm;
    const char* format;
  } cases[] = {
      {{3, 3}, {1, 0}, "none"},
      {{2, 3}, {1, 0}, "none"},
      {{2, 3, 4}, {2, 0, 1}, "none"},
      {{1, 2, 3, 2}, {0, 3, 2, 1}, "none"},
      {{1, 2, 3, 4}, {0, 2, 3, 1}, "none"},
      {{1, 2, 3, 4}, {0, 2, 3, 1}, "nchw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape) + " perm " + testing::PrintToString(c.perm) +
                 " " + c.format);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of(Ints(c.shape.begin(), c.shape.end())));
    auto& transpose = b.node("Transpose", {"x"}, {"t"});
    set_attribute(transpose, "perm", Ints(c.perm.begin(), c.perm.end()));
    b.node("Relu", {"t"}, {"y"});
    b.output("y");
    OptimizerOptions options;
    options.onnx_input_format = c.format;
    const testkit::Converted converted = testkit::convert(b.bytes(), options);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer("x").shape, c.shape);

    Array x{c.shape, Values(testkit::count_of(c.shape))};
    for (std::size_t i = 0; i < x.v.size(); ++i) x.v[i] = static_cast<double>(i % 5) - 2.0 + 0.1 * i;
    Array expected = transposed(x, c.perm);
    for (double& v : expected.v) v = std::max(v, 0.0);
    const Array y = compute(file, x.v, "y");
    EXPECT_EQ(y.shape, expected.shape);
    EXPECT_EQ(y.v, expected.v);
  }

  // An input the layout rule makes NHWC, as a convolution reads it, still
  // takes the Transpose into NHWC beside it: both read the input directly.
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", dims_of({1, 2, 3, 4}));
  b.weights("w", {2, 2, 1, 1});
  b.node("Conv", {"x", "w"}, {"c"});
  auto& transpose = b.node("Transpose", {"x"}, {"t"});
  set_attribute(transpose, "perm", Ints{0, 2, 3, 1});
  b.node("Relu", {"t"}, {"y"});
  b.output("c");
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{1, 3, 4, 2}));
  EXPECT_EQ(file.layer("y").inputs, testkit::indices_of(file, {"x"}));
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    EXPECT_NE(file.layer(i).type, vynx::Op::shuffle) << file.layer(i).name;
}

// A stored constant's values, (stored - zero) x scale with its own
// quantisation: one pair, or one per index along its axis.
Values dequantised(const vynx::LayerT& stored) {
  Values values = testkit::numbers_of(*stored.params.at(0));
  EXPECT_FALSE(stored.scale.empty()) << stored.name;
  EXPECT_EQ(stored.zero.size(), stored.scale.size()) << stored.name;
  const std::size_t axis = stored.scale.size() == 1 ? 0 : static_cast<std::size_t>(*stored.axis);
  const std::size_t inner = strides_of(stored.shape).at(axis);
  for (std::size_t flat = 0; flat < values.size(); ++flat) {
    const std::size_t channel = flat / inner % stored.scale.size();
    values[flat] = (values[flat] - stored.zero.at(channel)) * stored.scale.at(channel);
  }
  return values;
}

// The values of a written output: a constant's data, or a dequantised
// constant's with the constant's quantisation.
Values output_values(const testkit::VynFile& file, const std::string& name) {
  const vynx::LayerT& layer = file.layer(name);
  if (layer.type == vynx::Op::constant) return testkit::numbers_of(*layer.params.at(0));
  EXPECT_EQ(layer.type, vynx::Op::dequant) << name;
  const vynx::LayerT& stored = file.layer(layer.inputs.at(0));
  EXPECT_EQ(stored.scale.size(), 1u) << stored.name;
  return dequantised(stored);
}

// A convolution's filter that is also a graph output. The output keeps the
// model's order [M, C, kH, kW] under its own name, and the convolution
// reads a copy laid out [kH, kW, C, M]: before, the output was that laid-out
// filter, or (its dequantised form read by a merged quantised convolution)
// a dequantise of the laid-out weights declared in the model's shape.
TEST(OnnxGraphEdges, AFilterThatIsAGraphOutputKeepsTheModelsOrder) {
  constexpr std::int64_t kM = 4, kC = 3;
  std::vector<float> weights;
  for (std::int64_t i = 0; i < kM * kC * 9; ++i) weights.push_back(static_cast<float>(i % 11 - 5));
  const struct {
    const char* name;
    bool quantised;
    bool quantised_output;
  } cases[] = {
      {"float filter", false, false},
      {"dequantised filter, float convolution", true, false},
      {"dequantised filter, quantised convolution", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, kC, 5, 5}));
    std::string filter = "w";
    if (c.quantised) {
      b.initializer(int8_tensor("wq", {kM, kC, 3, 3}, {weights.begin(), weights.end()}));
      b.initializer(float_tensor("ws", {}, {0.5f}));
      b.initializer(float_tensor("xs", {}, {0.25f}));
      for (const char* zero : {"wz", "xz"}) b.initializer(int8_tensor(zero, {}, {0}));
      b.node("QuantizeLinear", {"x", "xs", "xz"}, {"xq"});
      b.node("DequantizeLinear", {"xq", "xs", "xz"}, {"xf"});
      b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"wf"});
      filter = "wf";
    } else {
      b.initializer(float_tensor("w", {kM, kC, 3, 3}, weights));
    }
    auto& conv = b.node("Conv", {c.quantised ? "xf" : "x", filter}, {"c"});
    set_attribute(conv, "pads", Ints{1, 1, 1, 1});
    if (c.quantised_output) {
      b.node("QuantizeLinear", {"c", "xs", "xz"}, {"cq"});
      b.node("DequantizeLinear", {"cq", "xs", "xz"}, {"y"});
    } else {
      b.node("Identity", {"c"}, {"y"});
    }
    b.output("y");
    b.output(filter);
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();

    const double scale = c.quantised ? 0.5 : 1.0;
    Values model_order;
    for (const float v : weights) model_order.push_back(v * scale);
    EXPECT_EQ(file.layer(filter).shape, (I32s{kM, kC, 3, 3}));
    EXPECT_EQ(output_values(file, filter), model_order);
    EXPECT_EQ(file.unpacked().outputs, testkit::indices_of(file, {"y", filter}));

    // The convolution's own filter: the writer's layout, the same numbers.
    const vynx::LayerT* conv_layer = nullptr;
    for (std::size_t i = 0; i < file.layer_count(); ++i)
      if (file.layer(i).type == vynx::Op::conv2d) conv_layer = &file.layer(i);
    ASSERT_NE(conv_layer, nullptr);
    const vynx::LayerT& read = file.layer(conv_layer->inputs.at(1));
    EXPECT_NE(read.name, filter);
    EXPECT_EQ(read.shape, (I32s{3, 3, kC, kM}));
    const Array laid_out = transposed({{kM, kC, 3, 3}, model_order}, {2, 3, 1, 0});
    if (c.quantised_output) {
      // The merged convolution reads the stored weights with their scale.
      Values stored = testkit::numbers_of(*read.params.at(0));
      for (double& v : stored) v *= scale;
      EXPECT_EQ(stored, laid_out.v);
    } else {
      EXPECT_EQ(output_values(file, read.name), laid_out.v);
    }
  }
}

// The layers of a convolution whose weights another node reads, computed
// from the file's own parameters: quantise, dequantise, shuffle, relu,
// add, multiply (by a value or a scalar) and a float NHWC convolution,
// filter [kH, kW, C, M].
Array compute_weights_model(const testkit::VynFile& file, const Values& input,
                            const std::string& wanted) {
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    switch (layer.type) {
      case vynx::Op::quant:
        for (std::size_t k = 0; k < out.v.size(); ++k)
          out.v[k] = std::clamp(std::nearbyint(in(0).v.at(k) / layer.scale.at(0)) + layer.zero.at(0),
                                -128.0, 127.0);
        return true;
      case vynx::Op::shuffle:
        out.v = transposed(in(0), testkit::param_shape(layer, "axes")).v;
        return true;
      case vynx::Op::dequant:
        out.v = dequantised(file.layer(layer.inputs.at(0)));
        return true;
      case vynx::Op::relu:
        for (std::size_t k = 0; k < out.v.size(); ++k) out.v[k] = std::max(in(0).v.at(k), 0.0);
        return true;
      case vynx::Op::add:
      case vynx::Op::multiply:
        for (std::size_t k = 0; k < out.v.size(); ++k) {
          const Values& other = in(1).v;
          const double b = other.size() == 1 ? other[0] : other.at(k);
          out.v[k] = layer.type == vynx::Op::add ? in(0).v.at(k) + b : in(0).v.at(k) * b;
        }
        return true;
      case vynx::Op::conv2d: {
        const Array& x = in(0);
        const Array& filter = in(1);
        const I32s head = testkit::param_shape(layer, "head");
        const int kh = filter.shape[0], kw = filter.shape[1], c = filter.shape[2];
        const int m = filter.shape[3];
        for (int oy = 0; oy < layer.shape[1]; ++oy)
          for (int ox = 0; ox < layer.shape[2]; ++ox)
            for (int o = 0; o < m; ++o) {
              double sum = in(2).v.at(static_cast<std::size_t>(o));
              for (int a = 0; a < kh; ++a)
                for (int b = 0; b < kw; ++b) {
                  const int y = oy + a - head[1], xx = ox + b - head[2];
                  if (y < 0 || y >= x.shape[1] || xx < 0 || xx >= x.shape[2]) continue;
                  for (int i = 0; i < c; ++i)
                    sum += x.v[static_cast<std::size_t>((y * x.shape[2] + xx) * c + i)] *
                           filter.v[static_cast<std::size_t>(((a * kw + b) * c + i) * m + o)];
                }
              out.v[static_cast<std::size_t>((oy * layer.shape[2] + ox) * m + o)] = sum;
            }
        return true;
      }
      default:
        return false;
    }
  };
  const auto input_of = [&](const vynx::LayerT&) { return input; };
  return testkit::compute_layers(file, wanted, input_of, compute_layer);
}

// A convolution's weights, float or dequantised, that another node reads
// too: that node reads them in the model's order [M, C, kH, kW], and the
// convolution reads a copy laid out for the writer. Before, the float form
// was refused, and in the dequantised forms the other reader was given the
// laid-out weights, so the file had a layer whose input did not fit it.
TEST(OnnxGraphEdges, WeightsThatAnotherNodeReadsKeepTheModelsOrderThere) {
  constexpr std::int64_t kM = 4, kC = 3, kSide = 5;
  enum class Weights { float_values, per_tensor, per_channel, two_dequantises };
  const struct {
    const char* name;
    Weights weights;
    const char* reader;
    bool quantised_convolution;
  } cases[] = {
      {"float weights, Relu", Weights::float_values, "Relu", false},
      {"dequantised, Relu", Weights::per_tensor, "Relu", false},
      {"dequantised, Add of itself", Weights::per_tensor, "Add", false},
      {"dequantised per channel, Mul", Weights::per_channel, "Mul", false},
      {"two dequantises of the weights, Relu of one", Weights::two_dequantises, "Relu", false},
      {"dequantised, quantised convolution, Relu", Weights::per_tensor, "Relu", true},
      {"dequantised per channel, quantised convolution, Mul", Weights::per_channel, "Mul", true},
  };
  std::vector<float> weights;
  for (std::int64_t i = 0; i < kM * kC * 9; ++i) weights.push_back(static_cast<float>(i % 11 - 5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool per_channel = c.weights == Weights::per_channel;
    const std::vector<float> scales =
        per_channel ? std::vector<float>{0.5f, 0.25f, 1.0f, 0.125f} : std::vector<float>{0.5f};
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, kC, kSide, kSide}));
    std::string filter = "w", other = "w";
    if (c.weights == Weights::float_values) {
      b.initializer(float_tensor("w", {kM, kC, 3, 3}, weights));
    } else {
      const Ints channels = per_channel ? Ints{kM} : Ints{};
      b.initializer(int8_tensor("wq", {kM, kC, 3, 3}, {weights.begin(), weights.end()}));
      b.initializer(float_tensor("ws", channels, scales));
      b.initializer(int8_tensor("wz", channels, std::vector<std::int8_t>(scales.size(), 0)));
      auto& dequantise = b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"wf"});
      if (per_channel) set_attribute(dequantise, "axis", std::int64_t{0});
      filter = other = "wf";
      if (c.weights == Weights::two_dequantises) {
        b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"wg"});
        other = "wg";
      }
    }
    std::string conv_input = "x";
    if (c.quantised_convolution) {
      b.initializer(float_tensor("xs", {}, {0.25f}));
      b.initializer(int8_tensor("xz", {}, {0}));
      b.node("QuantizeLinear", {"x", "xs", "xz"}, {"xq"});
      b.node("DequantizeLinear", {"xq", "xs", "xz"}, {"xf"});
      conv_input = "xf";
    }
    set_attribute(b.node("Conv", {conv_input, filter}, {"c"}), "pads", Ints{1, 1, 1, 1});
    if (c.quantised_convolution) {
      b.node("QuantizeLinear", {"c", "xs", "xz"}, {"cq"});
      b.node("DequantizeLinear", {"cq", "xs", "xz"}, {"y"});
    } else {
      b.node("Identity", {"c"}, {"y"});
    }
    const std::string reader = c.reader;
    if (reader == "Mul") b.initializer(float_tensor("k", {}, {2.0f}));
    b.node(reader, reader == "Relu"  ? std::vector<std::string>{other}
                   : reader == "Add" ? std::vector<std::string>{other, other}
                                     : std::vector<std::string>{other, "k"},
           {"r"});
    b.output("y");
    b.output("r");
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();

    // The weights as the model means them, [M, C, 3, 3].
    Array model_order{{kM, kC, 3, 3}, {}};
    for (std::size_t i = 0; i < weights.size(); ++i)
      model_order.v.push_back(weights[i] * (c.weights == Weights::float_values
                                                ? 1.0
                                                : scales[i / (kC * 9) % scales.size()]));
    Values read = model_order.v;
    for (double& v : read)
      v = reader == "Relu" ? std::max(v, 0.0) : reader == "Add" ? v + v : v * 2.0;
    Array x{{1, kC, kSide, kSide}, Values(kC * kSide * kSide)};
    for (std::size_t i = 0; i < x.v.size(); ++i) x.v[i] = static_cast<double>(i % 7) - 3.0;
    // The input is NHWC unless a quantise reads it before the layout moves.
    const Values input =
        file.layer("x").shape == x.shape ? x.v : transposed(x, {0, 2, 3, 1}).v;
    const Array r = compute_weights_model(file, input, "r");
    EXPECT_EQ(r.shape, model_order.shape);
    EXPECT_EQ(r.v, read);

    // The convolution's own filter: the writer's layout, the same numbers.
    const vynx::LayerT* conv = nullptr;
    for (std::size_t i = 0; i < file.layer_count(); ++i)
      if (file.layer(i).type == vynx::Op::conv2d) conv = &file.layer(i);
    ASSERT_NE(conv, nullptr);
    const vynx::LayerT& laid_out = file.layer(conv->inputs.at(1));
    EXPECT_EQ(laid_out.shape, (I32s{3, 3, kC, kM}));
    const Values filter_values = laid_out.type == vynx::Op::dequant
                                     ? dequantised(file.layer(laid_out.inputs.at(0)))
                                 : laid_out.type == vynx::Op::constant && !laid_out.scale.empty()
                                     ? dequantised(laid_out)
                                     : testkit::numbers_of(*laid_out.params.at(0));
    EXPECT_EQ(filter_values, transposed(model_order, {2, 3, 1, 0}).v);
    if (c.quantised_convolution) continue;

    // A float convolution, computed: ONNX's NCHW one with pads 1.
    Array expected{{1, kM, kSide, kSide}, Values(kM * kSide * kSide, 0.0)};
    for (std::int64_t m = 0; m < kM; ++m)
      for (std::int64_t oy = 0; oy < kSide; ++oy)
        for (std::int64_t ox = 0; ox < kSide; ++ox) {
          double sum = 0;
          for (std::int64_t i = 0; i < kC; ++i)
            for (std::int64_t a = 0; a < 3; ++a)
              for (std::int64_t bx = 0; bx < 3; ++bx) {
                const std::int64_t y = oy + a - 1, xx = ox + bx - 1;
                if (y < 0 || y >= kSide || xx < 0 || xx >= kSide) continue;
                sum += x.v[static_cast<std::size_t>((i * kSide + y) * kSide + xx)] *
                       model_order.v[static_cast<std::size_t>(((m * kC + i) * 3 + a) * 3 + bx)];
              }
          expected.v[static_cast<std::size_t>((m * kSide + oy) * kSide + ox)] = sum;
        }
    const Array y = compute_weights_model(file, input, "y");
    EXPECT_EQ(y.v, transposed(expected, {0, 2, 3, 1}).v);
  }
}

}  // namespace
}  // namespace bryndal::onnx_test::graph_edges
