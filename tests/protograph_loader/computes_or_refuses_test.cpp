// Conversions that must either write a file computing what the ONNX model
// computes or stop with one line naming the node: resizes by scales, a
// resize read straight from a graph input (also the quantised upsampling
// chain that becomes one), PyTorch's shape arithmetic for a
// GRU's initial state, the default shape of a channels-last input, clips
// that have no layer, and a linear Resize of int16 values.

#include <algorithm>
#include <cmath>
#include <functional>

#include "kit/computed_layers.h"
#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"
#include "transposed_values.h"

namespace bryndal::onnx_test::computes_or_refuses {
namespace {

using I32s = std::vector<std::int32_t>;

void opset(OnnxBuilder& b, std::int64_t version) {
  auto* entry = b.model().add_opset_import();
  entry->set_domain("");
  entry->set_version(version);
}

// The refusal of a whole conversion: its one line.
std::string refusal(const OnnxBuilder& b) {
  const Error error = error_of([&] { testkit::convert(b.bytes()); });
  EXPECT_EQ(error.kind(), ErrorKind::unsupported) << error.what();
  const std::string message = error.what();
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

std::int64_t int_param(const vynx::LayerT& layer, const std::string& name) {
  const vynx::TensorT* param = testkit::VynFile::param(layer, name);
  if (!param || param->data_i16.size() != 1) {
    ADD_FAILURE() << layer.name << " has no one-value parameter " << name;
    return -1;
  }
  return param->data_i16[0];
}

// x [1, 2, side, side] -> 1x1 Conv -> Resize by 1.5 on both sides (linear,
// half_pixel).
OnnxBuilder conv_then_resize(std::int64_t side) {
  OnnxBuilder b;
  opset(b, 13);
  b.input("x", dims_of({1, 2, side, side}));
  b.weights("w", {2, 2, 1, 1});
  b.initializer(float_tensor("scales", {4}, {1, 1, 1.5f, 1.5f}));
  b.node("Conv", {"x", "w"}, {"c"});
  auto& resize = b.node("Resize", {"c", "", "scales"}, {"y"});
  set_attribute(resize, "mode", "linear");
  b.output("y");
  return b;
}

TEST(OnnxComputesOrRefuses, ResizeByScalesIsWrittenOnlyWhereTheSizesSampleAlike) {
  // 4 x 1.5 is 6: the layer's 4 / 6 is ONNX's 1 / 1.5.
  const testkit::Converted converted = testkit::convert(conv_then_resize(4).bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const auto& resize = file.layer("y");
  EXPECT_EQ(resize.type, vynx::Op::resize);
  EXPECT_EQ(resize.shape, (I32s{1, 6, 6, 2}));
  EXPECT_EQ(int_param(resize, "mode"), 1);
  EXPECT_EQ(int_param(resize, "half_pixel_centers"), 1);
  EXPECT_EQ(int_param(resize, "align_corners"), 0);

  // 5 x 1.5 is 7.5: seven outputs, which ONNX samples at (x + 0.5) / 1.5 -
  // 0.5 and the layer at (x + 0.5) * 5 / 7 - 0.5.
  EXPECT_EQ(refusal(conv_then_resize(5)),
            "model bytes: Resize node 'y': the scale 1.5 takes axis 2 from 5 to 7 elements (7.5 "
            "before rounding down), and with coordinate_transformation_mode 'half_pixel' output "
            "index 1 samples input 0.5, which the resize layer, mapping by the sizes, samples at "
            "0.571429; the layer cannot express this resize");
}

// A damaged scale that makes an output beyond any tensor is refused at once
// with one line; before, the product overflowed its integer and the sample
// check walked the output's billions of positions.
TEST(OnnxComputesOrRefuses, ResizeToAnOutputBeyondAnyTensorIsRefusedAtOnce) {
  const struct {
    float scale;
    const char* message;
  } cases[] = {
      {8.589935e9f, "model bytes: Resize node 'y': the scale 8.58993e+09 takes axis 3 from 4 to "
                    "more than 4294967296 elements"},
      {1e30f, "takes axis 3 from 4 to more than 4294967296 elements"},
      {2e8f, "model bytes: Resize node 'y': the output [1, 2, 4, 800000000] has more than "
             "4294967296 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    OnnxBuilder b;
    opset(b, 13);
    b.input("x", dims_of({1, 2, 4, 4}));
    b.weights("w", {2, 2, 1, 1});
    b.initializer(float_tensor("scales", {4}, {1, 1, 1, c.scale}));
    b.node("Conv", {"x", "w"}, {"c"});
    b.node("Resize", {"c", "", "scales"}, {"y"});
    b.output("y");
    const std::string message = error_of([&] { testkit::convert(b.bytes()); }).what();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(OnnxComputesOrRefuses, ResizeOfAGraphInputComputesInNhwc) {
  // Three channels of 2 x 4, upsampled 2 x 3 by nearest neighbour: nothing
  // but the resize decides the input's layout.
  OnnxBuilder b;
  opset(b, 13);
  b.input("x", dims_of({1, 3, 2, 4}));
  b.initializer(float_tensor("scales", {4}, {1, 1, 2, 3}));
  auto& resize = b.node("Resize", {"x", "", "scales"}, {"y"});
  set_attribute(resize, "coordinate_transformation_mode", "asymmetric");
  set_attribute(resize, "nearest_mode", "floor");
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{1, 2, 4, 3}));
  // The layer resamples the middle axes of NHWC data, which it reads
  // straight from the input, and delivers the output NHWC like a
  // convolution's.
  const auto& y = file.layer("y");
  EXPECT_EQ(y.type, vynx::Op::resize);
  EXPECT_EQ(y.shape, (I32s{1, 4, 12, 3}));
  EXPECT_EQ(y.inputs, testkit::indices_of(file, {"x"}));
  EXPECT_EQ(int_param(y, "mode"), 0);
  EXPECT_EQ(file.layer_count(), 2u) << testing::PrintToString(file.layer_names());
}

// The quantised form of a 2x nearest upsampling, as exporters write it:
// reshape to six dimensions, dequantise, expand, reshape back, quantise.
// The chain becomes one resize; when nothing else decides the input's
// layout, that resize must still move it to NHWC like any other.
TEST(OnnxComputesOrRefuses, QuantisedUpsamplingChainOfAGraphInputComputesInNhwc) {
  OnnxBuilder b;
  opset(b, 13);
  b.input("x", dims_of({1, 3, 2, 4}));
  b.initializer(float_tensor("s", {}, {0.5f}));
  onnx::TensorProto zero;
  zero.set_name("z");
  zero.set_data_type(P::UINT8);
  set_raw(zero, std::vector<std::uint8_t>{128});
  b.initializer(zero);
  b.initializer(int64_tensor("six", {6}, {1, 3, 2, 1, 4, 1}));
  b.initializer(int64_tensor("wide", {6}, {1, 3, 2, 2, 4, 2}));
  b.initializer(int64_tensor("four", {4}, {1, 3, 4, 8}));
  b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
  b.node("Reshape", {"q", "six"}, {"r"});
  b.node("DequantizeLinear", {"r", "s", "z"}, {"d"});
  b.node("Expand", {"d", "wide"}, {"e"});
  b.node("Reshape", {"e", "four"}, {"r2"});
  b.node("QuantizeLinear", {"r2", "s", "z"}, {"q2"});
  b.node("DequantizeLinear", {"q2", "s", "z"}, {"y"});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{1, 2, 4, 3}));
  const auto& resize = file.layer("q2");
  EXPECT_EQ(resize.type, vynx::Op::resize);
  EXPECT_EQ(resize.shape, (I32s{1, 4, 8, 3}));
  // The dequantised output keeps the model's NCHW order, through a layout
  // layer behind the resize.
  EXPECT_EQ(file.layer_names(),
            (std::vector<std::string>{"x", "q", "q2", "q2_post_nchw_transpose_bd", "y"}));
  EXPECT_EQ(file.layer("q2_post_nchw_transpose_bd").type, vynx::Op::shuffle);
  EXPECT_EQ(file.layer("y").shape, (I32s{1, 3, 4, 8}));
}

// A two-layer GRU as PyTorch exports nn.GRU without an initial state: the
// zero state's shape [2, batch, hidden] is made at run time from the input's
// shape (Shape, Gather by a scalar index, Unsqueeze, Concat) and filled by
// Expand or ConstantOfShape; each layer reads its slice of it.
OnnxBuilder two_layer_gru(std::int64_t version, bool expand) {
  constexpr std::int64_t kSteps = 3, kInput = 2, kHidden = 4;
  OnnxBuilder b;
  opset(b, version);
  b.input("input", dims_of({kSteps, 1, kInput}));
  const auto constant = [&](const std::string& name, const onnx::TensorProto& value) {
    set_attribute(b.node("Constant", {}, {name}), "value", value);
  };
  b.node("Shape", {"input"}, {"shape"});
  constant("one", int64_tensor("one", {}, {1}));
  b.node("Gather", {"shape", "one"}, {"batch"});
  if (version >= 13) {
    constant("axes", int64_tensor("axes", {1}, {0}));
    b.node("Unsqueeze", {"batch", "axes"}, {"batch_1d"});
  } else {
    set_attribute(b.node("Unsqueeze", {"batch"}, {"batch_1d"}), "axes", Ints{0});
  }
  constant("layers", int64_tensor("layers", {1}, {2}));
  constant("hidden", int64_tensor("hidden", {1}, {kHidden}));
  set_attribute(b.node("Concat", {"layers", "batch_1d", "hidden"}, {"h0_shape"}), "axis",
                std::int64_t{0});
  if (expand) {
    constant("zero", float_tensor("zero", {}, {0.0f}));
    b.node("Expand", {"zero", "h0_shape"}, {"h0"});
  } else {
    b.node("ConstantOfShape", {"h0_shape"}, {"h0"});
  }
  std::string x = "input";
  for (int layer = 0; layer < 2; ++layer) {
    const std::string n = std::to_string(layer);
    b.weights("W" + n, {1, 3 * kHidden, layer == 0 ? kInput : kHidden});
    b.weights("R" + n, {1, 3 * kHidden, kHidden});
    b.weights("B" + n, {1, 6 * kHidden});
    constant("start" + n, int64_tensor("s", {1}, {layer}));
    constant("end" + n, int64_tensor("e", {1}, {layer + 1}));
    b.node("Slice", {"h0", "start" + n, "end" + n}, {"h0_" + n});
    auto& gru = b.node("GRU", {x, "W" + n, "R" + n, "B" + n, "", "h0_" + n}, {"Y" + n, "Yh" + n});
    set_attribute(gru, "hidden_size", kHidden);
    set_attribute(gru, "linear_before_reset", std::int64_t{1});
    if (version >= 13) {
      constant("squeezed" + n, int64_tensor("q", {1}, {1}));
      b.node("Squeeze", {"Y" + n, "squeezed" + n}, {"out" + n});
    } else {
      set_attribute(b.node("Squeeze", {"Y" + n}, {"out" + n}), "axes", Ints{1});
    }
    x = "out" + n;
  }
  set_attribute(b.node("Concat", {"Yh0", "Yh1"}, {"h_n"}), "axis", std::int64_t{0});
  b.output("out1").output("h_n");
  return b;
}

TEST(OnnxComputesOrRefuses, ShapeArithmeticOfATwoLayerGruFoldsAndConverts) {
  for (const std::int64_t version : {11, 13}) {
    for (const bool expand : {true, false}) {
      SCOPED_TRACE("opset " + std::to_string(version) + (expand ? " Expand" : " ConstantOfShape"));
      const OnnxBuilder b = two_layer_gru(version, expand);
      // The scalar index removes the axis, so the batch is a scalar and
      // its Unsqueeze a one-entry vector that joins the other two.
      const auto loader = imported_nodes(b);
      const ModelGraph& g = loader->nxgraph;
      EXPECT_EQ(g.node("batch").output_shape(), Ints{});
      EXPECT_EQ(g.node("batch_1d").output_shape(), Ints{1});
      EXPECT_TRUE(g.node("h0_shape").tensor("np_tensor").equal(
          Tensor::from_vector<std::int64_t>({2, 1, 4}, {3})));
      EXPECT_EQ(g.node("h0").output_shape(), (Ints{2, 1, 4}));
      if (!expand) {
        EXPECT_EQ(g.node("h0").tensor("np_tensor").as_doubles(), std::vector<double>(8, 0.0));
      }

      const testkit::Converted converted = testkit::convert(b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      EXPECT_EQ(file.layer("out1").shape, (I32s{3, 1, 4}));
      EXPECT_EQ(file.layer("h_n").shape, (I32s{2, 1, 4}));
    }
  }
}

TEST(OnnxComputesOrRefuses, ChannelsLastInputTakesTheDefaultShapeInNhwc) {
  // An image input declared [N, H, W, 3], made NCHW for a 1x1 convolution.
  OnnxBuilder b;
  b.input("x", {std::string("N"), std::string("H"), std::string("W"), std::int64_t{3}});
  b.weights("w", {2, 3, 1, 1});
  set_attribute(b.node("Transpose", {"x"}, {"t"}), "perm", Ints{0, 3, 1, 2});
  b.node("Conv", {"t", "w"}, {"y"});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{1, 224, 224, 3}));
  EXPECT_TRUE(has_line(converted.lines,
                       "The ONNX model does not have a definitive input shape for input x, using "
                       "default shape provided of [1,224,224,3]. To choose another shape, change "
                       "--default-shape 1,224,224,3."))
      << converted.printed;
  const auto& conv = file.layer(file.layer_index("y") ? "y" : "y_post_nchw_transpose_bd");
  EXPECT_EQ(conv.shape.size(), 4u);
  std::size_t convs = 0;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const auto& layer = file.layer(i);
    if (layer.type != vynx::Op::conv2d) continue;
    ++convs;
    EXPECT_EQ(layer.shape, (I32s{1, 224, 224, 2}));
  }
  EXPECT_EQ(convs, 1u);
}

// A five-dimensional value with a leading 1 is stored without it; the axes
// a softmax, a mean or a gather names count in the model's shape and reach
// the layer counted in the stored one.
TEST(OnnxComputesOrRefuses, AxesOfAFiveDimensionalValueCountInItsStoredShape) {
  OnnxBuilder b;
  opset(b, 13);
  b.input("x", dims_of({1, 2, 3, 4, 5}));
  b.initializer(int64_tensor("i", {}, {1}));
  b.node("Relu", {"x"}, {"r"});
  b.node("LeakyRelu", {"r"}, {"l"});
  set_attribute(b.node("Softmax", {"l"}, {"s"}), "axis", std::int64_t{1});
  auto& mean = b.node("ReduceMean", {"r"}, {"m"});
  set_attribute(mean, "axes", Ints{2});
  set_attribute(mean, "keepdims", std::int64_t{1});
  set_attribute(b.node("Gather", {"r", "i"}, {"g"}), "axis", std::int64_t{2});
  // A constant folds along the same axis: c[0, 1] of the fixture's values.
  b.weights("c", {1, 2, 3, 4, 5});
  set_attribute(b.node("Gather", {"c", "i"}, {"folded"}), "axis", std::int64_t{1});
  b.output("s").output("m").output("g").output("folded");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("r").shape, (I32s{2, 3, 4, 5}));
  EXPECT_EQ(file.layer("s").type, vynx::Op::softmax);
  EXPECT_EQ(testkit::param_shape(file.layer("s"), "axes"), (I32s{0}));
  const auto& reduction = file.layer("m_mean_reduction_bd");
  EXPECT_EQ(testkit::param_shape(reduction, "axes"), (I32s{1}));
  EXPECT_EQ(reduction.shape, (I32s{2, 4, 5}));
  const auto& slice = file.layer("g_slice");
  EXPECT_EQ(testkit::param_shape(slice, "axes"), (I32s{0, 1, 2, 3}));
  EXPECT_EQ(testkit::param_shape(slice, "head"), (I32s{0, 1, 0, 0}));
  EXPECT_EQ(testkit::param_shape(slice, "tail"), (I32s{2, 2, 4, 5}));
  EXPECT_EQ(file.layer("g").shape, (I32s{1, 2, 4, 5}));
  const auto& folded = file.layer("folded");
  EXPECT_EQ(folded.shape, (I32s{1, 3, 4, 5}));
  ASSERT_EQ(folded.params.size(), 1u);
  const std::vector<float>& values = folded.params[0]->data_f32;
  ASSERT_EQ(values.size(), 60u);
  // The fixture holds (flat index % 7) - 3; c[0, 1] starts at flat index 60.
  for (std::size_t k = 0; k < values.size(); ++k)
    EXPECT_EQ(values[k], static_cast<float>((60 + k) % 7) - 3.0f) << k;
}

std::size_t count_of(const Ints& shape) {
  std::int64_t count = 1;
  for (const std::int64_t extent : shape) count *= extent;
  return static_cast<std::size_t>(count);
}

// y, the NHWC output of a 1x1 Conv of four filters of (flat index % 7) - 3
// (the fixture's weights), is that convolution of `read`, NCHW values of
// the shape `nchw`.
void expect_four_filter_convolution(const testkit::Array& y, const testkit::Values& read,
                                    const Ints& nchw) {
  const std::int64_t channels = nchw[1];
  const std::int64_t plane = nchw[2] * nchw[3];
  ASSERT_EQ(y.shape, (I32s{1, static_cast<std::int32_t>(nchw[2]),
                           static_cast<std::int32_t>(nchw[3]), 4}));
  for (std::int64_t at = 0; at < plane; ++at) {
    for (std::int64_t o = 0; o < 4; ++o) {
      double want = 0.0;
      for (std::int64_t k = 0; k < channels; ++k)
        want += static_cast<double>((o * channels + k) % 7 - 3) *
                read[static_cast<std::size_t>(k * plane + at)];
      EXPECT_NEAR(y.v[static_cast<std::size_t>(at * 4 + o)], want, 1e-4) << at << ", " << o;
    }
  }
}

// ONNX's Softmax of row-major values of `shape` along `axis`.
testkit::Values softmax_along(const testkit::Values& x, const Ints& shape, std::int64_t axis) {
  if (axis < 0) axis += static_cast<std::int64_t>(shape.size());
  const auto extent = static_cast<std::size_t>(shape[static_cast<std::size_t>(axis)]);
  std::size_t inner = 1;
  for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < shape.size(); ++d)
    inner *= static_cast<std::size_t>(shape[d]);
  testkit::Values y(x.size());
  for (std::size_t outer = 0; outer < x.size() / (extent * inner); ++outer) {
    for (std::size_t i = 0; i < inner; ++i) {
      const auto at = [&](std::size_t k) { return (outer * extent + k) * inner + i; };
      double top = x[at(0)];
      for (std::size_t k = 1; k < extent; ++k) top = std::max(top, x[at(k)]);
      double sum = 0.0;
      for (std::size_t k = 0; k < extent; ++k) sum += std::exp(x[at(k)] - top);
      for (std::size_t k = 0; k < extent; ++k) y[at(k)] = std::exp(x[at(k)] - top) / sum;
    }
  }
  return y;
}

// x of `declared` [1, ...] -> Softmax along `axis` -> Reshape without the
// leading 1 -> 1x1 Conv of four filters.
OnnxBuilder softmax_then_conv(const Ints& declared, std::int64_t axis) {
  OnnxBuilder b;
  opset(b, 13);
  b.input("x", dims_of(declared));
  b.weights("w", {4, declared[2], 1, 1});
  set_attribute(b.node("Softmax", {"x"}, {"s"}), "axis", axis);
  b.initializer(int64_tensor("shape", {4}, Ints(declared.begin() + 1, declared.end())));
  b.node("Reshape", {"s", "shape"}, {"q"});
  b.node("Conv", {"q", "w"}, {"y"});
  b.output("y");
  return b;
}

// The one line of a conversion refused as a bad model.
std::string refusal_line(const OnnxBuilder& b) {
  const Error error = error_of([&] { testkit::convert(b.bytes()); });
  EXPECT_EQ(error.kind(), ErrorKind::value) << error.what();
  const std::string message = error.what();
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

// x [1, 1, C, H, W] -> Relu [-> Transpose -> Reshape] -> 1x1 Conv: the relu
// takes x without its leading 1 and computes in NHWC. Where one channel or
// a single spatial element leaves the element order alone, x is written in
// the NHWC form the relu reads; otherwise x keeps its declared shape and
// the relu reads it through a transpose of its four-dimensional form.
// Either way the file computes the model's convolution.
TEST(OnnxComputesOrRefuses, FiveDimensionalInputReadInNhwcIsReadInPlaceOrThroughATranspose) {
  const struct {
    const char* label;
    Ints declared;
    Ints perm;      // empty: no transpose and no reshape
    Ints reshaped;  // the convolution's input, NCHW
    bool relu;
    I32s written;   // the input's layer
  } cases[] = {
      {"channels and plane", {1, 1, 3, 8, 8}, {}, {1, 3, 8, 8}, true, {1, 1, 3, 8, 8}},
      {"one channel", {1, 1, 1, 8, 8}, {}, {1, 1, 8, 8}, true, {1, 8, 8, 1}},
      {"one spatial element", {1, 1, 3, 1, 1}, {}, {1, 3, 1, 1}, true, {1, 1, 1, 3}},
      {"a transpose and a reshape", {1, 1, 3, 1, 2}, {0, 1, 2, 4, 3}, {1, 3, 2, 1}, true,
       {1, 1, 3, 1, 2}},
      {"the same without the relu", {1, 1, 3, 1, 2}, {0, 1, 2, 4, 3}, {1, 3, 2, 1}, false,
       {1, 1, 3, 1, 2}},
      {"a plane of 4 x 2", {1, 1, 3, 4, 2}, {0, 1, 2, 4, 3}, {1, 3, 2, 4}, true, {1, 1, 3, 4, 2}},
      {"channels moved", {1, 2, 3, 4, 5}, {0, 2, 1, 3, 4}, {1, 3, 2, 20}, true, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    opset(b, 13);
    b.input("x", dims_of(c.declared));
    const std::int64_t channels = c.reshaped[1];
    b.weights("w", {4, channels, 1, 1});
    std::string data = "x";
    if (c.relu) {
      b.node("Relu", {"x"}, {"r"});
      data = "r";
    }
    if (!c.perm.empty()) {
      set_attribute(b.node("Transpose", {data}, {"t"}), "perm", c.perm);
      b.initializer(int64_tensor("s", {4}, c.reshaped));
      b.node("Reshape", {"t", "s"}, {"q"});
      data = "q";
    }
    b.node("Conv", {data, "w"}, {"y"});
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    EXPECT_EQ(converted.file.layer("x").shape, c.written);
    testkit::Values x;
    for (std::size_t k = 0; k < count_of(c.declared); ++k)
      x.push_back(static_cast<double>(k % 11) - 5.0);
    testkit::Values read = x;
    if (c.relu)
      for (double& value : read) value = std::max(value, 0.0);
    if (!c.perm.empty()) read = transposed(read, c.declared, c.perm);
    const std::optional<testkit::Array> y = testkit::computed_layer(converted.file, {{"x", x}}, "y");
    ASSERT_TRUE(y);
    expect_four_filter_convolution(*y, read, c.reshaped);
  }
}

// A softmax of x [1, 1, C, H, W] along each axis, then a reshape and a 1x1
// Conv: converted to NHWC, the softmax counts its axis in the four
// dimensions it reads, where the leading 1 has no place; along that 1 it
// works as along the next where that is a 1 as well, and is refused where
// it is not.
TEST(OnnxComputesOrRefuses, ASoftmaxOfAFiveDimensionalInputInNhwcNormalisesAlongTheModelsAxis) {
  const Ints declared_shapes[] = {{1, 1, 1, 4, 2}, {1, 1, 3, 4, 2}};
  for (const Ints& declared : declared_shapes) {
    for (const std::int64_t axis : {0, 1, 2, 3, 4, -1}) {
      SCOPED_TRACE(shape_to_string(declared) + " along " + std::to_string(axis));
      const Ints reshaped(declared.begin() + 1, declared.end());
      OnnxBuilder b = softmax_then_conv(declared, axis);
      const testkit::Converted converted = testkit::convert(b.bytes());
      ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
      testkit::Values x;
      for (std::size_t k = 0; k < count_of(declared); ++k)
        x.push_back(static_cast<double>(k % 11) / 4.0 - 1.0);
      const std::optional<testkit::Array> y =
          testkit::computed_layer(converted.file, {{"x", x}}, "y");
      ASSERT_TRUE(y);
      expect_four_filter_convolution(*y, softmax_along(x, declared, axis), reshaped);
    }
  }
  EXPECT_EQ(refusal_line(softmax_then_conv({1, 2, 3, 4, 5}, 0)),
            "model bytes: node 's' works along the leading axis of extent 1 of the graph input "
            "'x' of [1, 2, 3, 4, 5], which has no form within four dimensions");
}

// The same input read in place by the relu and, in the model's order, by a
// softmax: the softmax reads it through a reshape back to its declared
// shape, in which its axis counts, so every layer holds the shape of what
// it reads.
TEST(OnnxComputesOrRefuses, AFiveDimensionalInputReadInBothOrdersKeepsEachReadersShape) {
  OnnxBuilder b;
  opset(b, 13);
  b.input("x", dims_of({1, 1, 1, 8, 8}));
  b.weights("w", {4, 1, 1, 1});
  b.node("Relu", {"x"}, {"r"});
  b.node("Conv", {"r", "w"}, {"y"});
  set_attribute(b.node("Softmax", {"x"}, {"s"}), "axis", std::int64_t{2});
  b.output("y").output("s");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{1, 8, 8, 1}));
  const auto& own_order = file.layer("x_own_order_bd");
  EXPECT_EQ(own_order.type, vynx::Op::reshape);
  EXPECT_EQ(own_order.shape, (I32s{1, 1, 1, 8, 8}));
  const auto index = [&](const char* name) {
    return std::vector<std::uint32_t>{static_cast<std::uint32_t>(*file.layer_index(name))};
  };
  EXPECT_EQ(own_order.inputs, index("x"));
  EXPECT_EQ(file.layer("s").inputs, index("x_own_order_bd"));
  EXPECT_EQ(file.layer("s").shape, (I32s{1, 1, 8, 8}));
  EXPECT_EQ(testkit::param_shape(file.layer("s"), "axes"), (I32s{2}));
  EXPECT_EQ(file.layer("r").inputs, index("x"));
}

TEST(OnnxComputesOrRefuses, ClipWithoutALayerIsRefusedAtItsNode) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> bounds;
    const char* message;
  } cases[] = {
      {"inputs", [](OnnxBuilder& b) {
         b.input("hi", dims_of({1}));
         b.initializer(float_tensor("lo", {}, {-1.0f}));
         b.node("Clip", {"r", "lo", "hi"}, {"y"});
       }, "model bytes: Clip node 'y': a clip to [-1, a value computed at run time] cannot be "
          "written: clip has no layer, and only Clip(0, 6) becomes relu6"},
      {"default lower bound", [](OnnxBuilder& b) {
         b.input("hi", dims_of({1}));
         b.node("Clip", {"r", "", "hi"}, {"y"});
       }, "model bytes: Clip node 'y': a clip to [-inf, a value computed at run time] cannot be "
          "written: clip has no layer, and only Clip(0, 6) becomes relu6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of({1, 4}));
    b.node("Relu", {"x"}, {"r"});
    c.bounds(b);
    b.output("y");
    EXPECT_EQ(refusal(b), c.message);
  }
}

// --- a linear Resize of int16 values -----------------------------------

// x quantised to int16, a row widened from 3 to 7 by a linear Resize to
// sizes (half_pixel, ONNX's default) and dequantised: the file blends the
// stored values at ONNX's exact sample positions, (o + 0.5) * 3 / 7 - 0.5
// clamped into the row, to within one of the output's steps. Samples on
// 1/1024ths of a pixel instead would be up to about 20 steps off here.
TEST(OnnxExactLayers, ALinearResizeOfInt16ValuesBlendsAtTheExactPositions) {
  constexpr float kStep = 0.001f;
  OnnxBuilder b;
  set_opset(b.model(), 13);
  onnx::TensorProto zero;
  zero.set_name("z");
  zero.set_data_type(P::INT16);
  set_raw(zero, std::vector<std::int16_t>{0});
  b.input("x", dims_of({1, 1, 1, 3}))
      .initializer(float_tensor("q", {}, {kStep}))
      .initializer(zero)
      .initializer(int64_tensor("sizes", {4}, {1, 1, 1, 7}));
  b.node("QuantizeLinear", {"x", "q", "z"}, {"xq"});
  set_attribute(b.node("Resize", {"xq", "", "", "sizes"}, {"r"}), "mode", "linear");
  b.node("DequantizeLinear", {"r", "q", "z"}, {"y"});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();

  // The int16 span end to end between neighbours.
  const testkit::Values x = {-32.768, 32.767, -32.768};
  testkit::Values want;
  for (int o = 0; o < 7; ++o) {
    const double at = std::clamp((o + 0.5) * 3.0 / 7.0 - 0.5, 0.0, 2.0);
    const auto low = static_cast<std::size_t>(std::floor(at));
    const std::size_t high = std::min<std::size_t>(low + 1, 2);
    want.push_back(x[low] * (1 - (at - low)) + x[high] * (at - low));
  }
  const std::optional<testkit::Array> got = testkit::computed_layer(file, {{"x", x}}, "y");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->v.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got->v[i], want[i], kStep) << i;
}

}  // namespace
}  // namespace bryndal::onnx_test::computes_or_refuses
