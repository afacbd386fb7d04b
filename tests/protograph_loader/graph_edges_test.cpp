// The layout at a model's edges: what the file's inputs take and its outputs
// deliver when a transpose reads a graph input, or a graph output is also a
// convolution's weights.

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

// The values of a written output: a constant's data, or a dequantised
// constant's (stored - zero) x scale with the constant's quantisation.
Values output_values(const testkit::VynFile& file, const std::string& name) {
  const vynx::LayerT& layer = file.layer(name);
  if (layer.type == vynx::Op::constant) return testkit::numbers_of(*layer.params.at(0));
  EXPECT_EQ(layer.type, vynx::Op::dequant) << name;
  const vynx::LayerT& stored = file.layer(layer.inputs.at(0));
  EXPECT_EQ(stored.scale.size(), 1u) << stored.name;
  EXPECT_EQ(stored.zero.size(), 1u) << stored.name;
  Values values = testkit::numbers_of(*stored.params.at(0));
  for (double& v : values) v = (v - stored.zero.at(0)) * stored.scale.at(0);
  return values;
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
      onnx::TensorProto stored;
      stored.set_name("wq");
      stored.set_data_type(P::INT8);
      for (const auto d : {kM, kC, std::int64_t{3}, std::int64_t{3}}) stored.add_dims(d);
      set_raw(stored, std::vector<std::int8_t>(weights.begin(), weights.end()));
      b.initializer(stored);
      b.initializer(float_tensor("ws", {}, {0.5f}));
      b.initializer(float_tensor("xs", {}, {0.25f}));
      for (const char* zero : {"wz", "xz"}) {
        onnx::TensorProto z;
        z.set_name(zero);
        z.set_data_type(P::INT8);
        set_raw(z, std::vector<std::int8_t>{0});
        b.initializer(z);
      }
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

}  // namespace
}  // namespace bryndal::onnx_test::graph_edges
