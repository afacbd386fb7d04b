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

}  // namespace
}  // namespace bryndal::onnx_test::graph_edges
