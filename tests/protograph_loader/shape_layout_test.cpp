// Transpose, ReduceMean, Softmax and Resize: permutations and layout tags,
// reduced axes, the softmax axis by operator set, and what the resize layer
// can compute.

#include <cmath>
#include <functional>

#include "kit/conversion_fixtures.h"
#include "kit/float_layers.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

void use_opset(OnnxBuilder& b, std::int64_t version) {
  auto* entry = b.model().add_opset_import();
  entry->set_domain("");
  entry->set_version(version);
}

TEST(ProtographTranspose, PermutesShapeTagAndChannelAxis) {
  const struct {
    std::optional<Ints> perm;
    Ints shape;
    const char* format;
    std::int64_t quant_axis;
  } cases[] = {
      {Ints{0, 2, 3, 1}, {1, 224, 224, 3}, "nhwc", 3},
      // Without perm ONNX reverses the dimensions.
      {std::nullopt, {224, 224, 3, 1}, "whcn", 2},
  };
  for (const auto& c : cases) {
    OnnxBuilder b;
    b.input("x", dims_of({1, 3, 224, 224}), P::INT8);
    onnx::NodeProto& node = b.node("Transpose", {"x"}, {"t"});
    if (c.perm) set_attribute(node, "perm", *c.perm);
    auto loader = loader_for(b, {.input_format = "nchw"});
    printed_by([&] {
      loader->generate_import_graph();
      loader->import_inputs();
      NodeAttributes& x = loader->nxgraph.node("x");
      x.set("quant_scale", Tensor::from_vector<float>({1, 2, 3}, {3}));
      x.set("zero_point", Tensor::from_vector<std::int64_t>({0, 0, 0}, {3}));
      x.set("quant_axis", std::int64_t{1});
      loader->import_nodes();
    });
    const NodeAttributes& t = loader->nxgraph.node("t");
    EXPECT_EQ(t.output_shape(), c.shape);
    EXPECT_EQ(t.text("format"), c.format);
    EXPECT_EQ(t.integer("quant_axis"), c.quant_axis);
  }
  OnnxBuilder bad;
  bad.input("x", dims_of({1, 3, 4, 4}));
  set_attribute(bad.node("Transpose", {"x"}, {"t"}), "perm", Ints{0, 1});
  EXPECT_EQ(error_of([&] { imported_nodes(bad); }).kind(), ErrorKind::value);
}

TEST(ProtographTranspose, FoldsAndShortensFiveDimensions) {
  OnnxBuilder b;
  std::vector<float> values(12);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  b.initializer(float_tensor("k", {1, 3, 2, 2}, values));
  b.input("x", dims_of({1, 2, 3, 4, 5}));
  set_attribute(b.node("Transpose", {"k"}, {"kt"}), "perm", Ints{0, 2, 3, 1});
  set_attribute(b.node("Transpose", {"x"}, {"xt"}), "perm", Ints{0, 1, 3, 2, 4});
  const auto loader = imported_nodes(b);
  const Tensor& kt = loader->nxgraph.node("kt").tensor("np_tensor");
  ASSERT_EQ(kt.shape(), (Shape{1, 2, 2, 3}));
  // Element [0, i, j, c] is the constant's [0, c, i, j].
  EXPECT_EQ(kt.item_double(((0 * 2 + 1) * 2 + 0) * 3 + 2), values[(2 * 2 + 1) * 2 + 0]);
  const NodeAttributes& xt = loader->nxgraph.node("xt");
  EXPECT_EQ(xt.output_shape(), (Ints{2, 4, 3, 5}));
  EXPECT_EQ(xt.ints("axes"), (Ints{0, 2, 1, 3}));
  EXPECT_EQ(xt.ints("base_shape"), (Ints{1, 2, 4, 3, 5}));
  EXPECT_EQ(xt.ints("base_axes"), (Ints{0, 1, 3, 2, 4}));
}

// A graph input of five dimensions transposed, alone or into a reshape: the
// shortened transpose reads the input in its four-dimensional form, and the
// file moves every value where the permutation puts it. A permutation that
// moves the leading 1 while another 1 comes first holds the same elements
// in the same order as one that swaps those two ones, so it converts too,
// also behind a Relu.
TEST(ProtographTranspose, AFiveDimensionalInputTransposedConvertsAndComputes) {
  const struct {
    Ints in;
    Ints perm;
    Ints reshaped;  // the reshape's target
    bool relu;      // the transpose reads a Relu of x
  } cases[] = {
      {{1, 2, 3, 4, 3}, {0, 3, 2, 4, 1}, {6, 4, 3}, false},
      {{1, 1, 3, 4, 5}, {1, 0, 2, 3, 4}, {3, 4, 5}, false},
      {{1, 1, 3, 4, 5}, {1, 2, 0, 3, 4}, {3, 4, 5}, false},
      {{1, 2, 1, 4, 3}, {2, 1, 0, 3, 4}, {2, 4, 3}, true},
      {{1, 2, 1, 4, 3}, {2, 3, 4, 0, 1}, {4, 3, 2}, false},
      {{1, 2, 3, 4, 1}, {4, 1, 2, 3, 0}, {2, 3, 4}, true},
  };
  for (const auto& c : cases) {
    for (const bool reshaped : {false, true}) {
      SCOPED_TRACE(shape_to_string(c.in) + " by " + shape_to_string(c.perm) +
                   (reshaped ? ", then a reshape" : ""));
      OnnxBuilder b;
      b.input("x", dims_of(c.in));
      if (c.relu) b.node("Relu", {"x"}, {"r"});
      set_attribute(b.node("Transpose", {c.relu ? "r" : "x"}, {reshaped ? "t" : "y"}), "perm",
                    c.perm);
      if (reshaped) {
        b.initializer(int64_tensor("s", {3}, c.reshaped));
        b.node("Reshape", {"t", "s"}, {"y"});
      }
      b.output("y");
      const testkit::Converted converted = testkit::convert(b.bytes());
      ASSERT_TRUE(converted.file.ok()) << converted.printed;
      std::int64_t count = 1;
      for (const std::int64_t extent : c.in) count *= extent;
      // Values of both signs, which a Relu makes 0 or keeps.
      testkit::Values x;
      for (std::int64_t k = 0; k < count; ++k) x.push_back(static_cast<double>(k % 9) - 4.0);
      const std::optional<testkit::Array> y =
          testkit::computed_layer(converted.file, {{"x", x}}, "y");
      ASSERT_TRUE(y);
      // out[i0, i1, i2, i3, i4] = x at the index whose axis perm[k] is i_k.
      Ints out(5);
      for (std::size_t k = 0; k < 5; ++k) out[k] = c.in[static_cast<std::size_t>(c.perm[k])];
      ASSERT_EQ(y->v.size(), x.size());
      std::size_t flat = 0;
      for (std::int64_t a = 0; a < out[0]; ++a)
        for (std::int64_t d1 = 0; d1 < out[1]; ++d1)
          for (std::int64_t d = 0; d < out[2]; ++d)
            for (std::int64_t e = 0; e < out[3]; ++e)
              for (std::int64_t f = 0; f < out[4]; ++f) {
                const std::int64_t at[5] = {a, d1, d, e, f};
                std::int64_t index[5] = {};
                for (std::size_t k = 0; k < 5; ++k) index[c.perm[k]] = at[k];
                std::int64_t source = 0;
                for (std::size_t k = 0; k < 5; ++k) source = source * c.in[k] + index[k];
                const double value = x[static_cast<std::size_t>(source)];
                EXPECT_EQ(y->v[flat++], c.relu ? std::max(value, 0.0) : value);
              }
    }
  }
}

// A transpose that moves the leading 1 of five dimensions and brings a
// larger extent first makes a value the layers cannot hold: one line names
// the node, where the 1 goes and what comes first.
TEST(ProtographTranspose, AMovedLeadingOneBehindALargerExtentIsRefusedNamingIt) {
  const struct {
    Ints perm;
    const char* line;
  } cases[] = {
      {{1, 0, 2, 3, 4}, "to axis 1 and brings 2 first, [2, 1, 3, 4, 5]"},
      {{2, 1, 3, 4, 0}, "to axis 4 and brings 3 first, [3, 2, 4, 5, 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shape_to_string(c.perm));
    OnnxBuilder b;
    b.input("x", dims_of({1, 2, 3, 4, 5}));
    set_attribute(b.node("Transpose", {"x"}, {"y"}), "perm", c.perm);
    b.output("y");
    const Error error = error_of([&] { testkit::convert(b.bytes()); });
    EXPECT_EQ(error.kind(), ErrorKind::unsupported);
    EXPECT_EQ(std::string(error.what()),
              "model bytes: Transpose node 'y': it moves the leading extent of 1 of [1, 2, 3, 4, "
              "5] " + std::string(c.line) +
                  ": a layer holds at most four dimensions, so a value of 5 is held only without "
                  "a leading 1; --subgraph-outputs can end the model before it");
  }
}

TEST(ProtographReduceMean, AxesFromAttributeOrInputAndTheDefaultOfAll) {
  const struct {
    std::optional<Ints> axes;
    bool as_input;
    std::int64_t keepdims;
    Ints reduced;
    Ints shape;
    const char* format;
  } cases[] = {
      {Ints{2, 3}, false, 1, {2, 3}, {1, 3, 1, 1}, "nchw"},
      {Ints{2, 3}, false, 0, {2, 3}, {1, 3}, "none"},
      {Ints{-1, -2}, true, 1, {2, 3}, {1, 3, 1, 1}, "nchw"},
      // Without axes every dimension is reduced.
      {std::nullopt, false, 0, {0, 1, 2, 3}, {}, "none"},
  };
  for (const auto& c : cases) {
    OnnxBuilder b;
    b.input("x", dims_of({1, 3, 224, 224}));
    Names inputs{"x"};
    if (c.axes && c.as_input) {
      b.initializer(int64_tensor("a", {static_cast<std::int64_t>(c.axes->size())}, *c.axes));
      inputs.push_back("a");
    }
    onnx::NodeProto& node = b.node("ReduceMean", inputs, {"m"});
    if (c.axes && !c.as_input) set_attribute(node, "axes", *c.axes);
    set_attribute(node, "keepdims", c.keepdims);
    const auto loader = imported_nodes(b, {.input_format = "nchw"});
    const NodeAttributes& m = loader->nxgraph.node("m");
    EXPECT_EQ(m.ints("axes"), c.reduced);
    EXPECT_EQ(m.boolean("keep_dims"), c.keepdims != 0);
    EXPECT_EQ(m.output_shape(), c.shape);
    EXPECT_EQ(m.text("format"), c.format);
  }
}

TEST(ProtographSoftmax, AxisByOperatorSet) {
  const struct {
    std::int64_t opset;
    Ints input;
    std::optional<std::int64_t> axis;
    std::int64_t expected;  // -1: refused
  } cases[] = {
      {13, {1, 3, 4, 5}, std::nullopt, 3},
      {13, {1, 3, 4, 5}, -2, 2},
      {13, {1, 3, 4, 5}, 1, 1},
      {11, {1, 10}, std::nullopt, 1},
      {11, {1, 10, 1, 1}, std::nullopt, 1},
      // The flattened tail from the axis has one dimension of more than one
      // element: the softmax is over it.
      {11, {1, 1, 10}, std::nullopt, 2},
      {11, {1, 1, 1, 7}, std::nullopt, 3},
      {11, {1, 1, 7, 1}, 0, 2},
      // The earlier form normalises the flattened tail, which differs here.
      {11, {1, 3, 4, 5}, std::nullopt, -1},
      {11, {1, 1, 4, 5}, std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.opset) + " " + shape_to_string(c.input));
    OnnxBuilder b;
    use_opset(b, c.opset);
    b.input("x", dims_of(c.input));
    onnx::NodeProto& node = b.node("Softmax", {"x"}, {"s"});
    if (c.axis) set_attribute(node, "axis", *c.axis);
    if (c.expected < 0) {
      EXPECT_EQ(error_of([&] { imported_nodes(b); }).kind(), ErrorKind::unsupported);
      continue;
    }
    const auto loader = imported_nodes(b);
    EXPECT_EQ(loader->nxgraph.node("s").ints("axes"), (Ints{c.expected}));
  }
}

// An operator-set-11 Softmax of x [1, 1, 6] (axis 1 by default) normalises
// the flattened [1, 6] tail: the file's softmax over the last axis computes
// exp(x) / sum(exp(x)) of the six values.
TEST(ProtographSoftmax, AnEarlySoftmaxOverUnitLeadingExtentsComputesItsDefinition) {
  OnnxBuilder b;
  use_opset(b, 11);
  b.input("x", dims_of({1, 1, 6}));
  b.node("Softmax", {"x"}, {"y"});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes());
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const testkit::Values x{0.5, -1.0, 2.0, 0.0, 3.5, -0.25};
  const auto compute_layer = [](const vynx::LayerT& layer, const auto& in, testkit::Array& out) {
    if (layer.type != vynx::Op::softmax) return testkit::compute_float_layer(layer, in, out);
    EXPECT_EQ(testkit::param_shape(layer, "axes"), (testkit::I32s{2}));
    double sum = 0;
    for (const double v : in(0).v) sum += std::exp(v);
    for (std::size_t k = 0; k < out.v.size(); ++k) out.v[k] = std::exp(in(0).v.at(k)) / sum;
    return true;
  };
  const testkit::Array y = testkit::compute_layers(
      converted.file, "y", [&](const vynx::LayerT&) { return x; }, compute_layer);
  double sum = 0;
  for (const double v : x) sum += std::exp(v);
  ASSERT_EQ(y.v.size(), x.size());
  for (std::size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(y.v[k], std::exp(x[k]) / sum, 1e-12);
}

TEST(ProtographResize, ModesMapToTheLayerOrAreRefused) {
  const struct {
    const char* mode;
    const char* coordinates;  // nullptr: the default
    const char* nearest;
    Ints sizes;
    std::int64_t layer_mode;  // -1: refused
    bool align_corners;
    bool half_pixel_centers;
  } cases[] = {
      {nullptr, nullptr, nullptr, {1, 3, 8, 8}, 0, false, true},
      {"linear", "half_pixel", nullptr, {1, 3, 8, 8}, 1, false, true},
      {"linear", "pytorch_half_pixel", nullptr, {1, 3, 8, 8}, 1, false, true},
      {"linear", "pytorch_half_pixel", nullptr, {1, 3, 1, 8}, -1, false, false},
      {"linear", "align_corners", nullptr, {1, 3, 8, 8}, 1, true, false},
      {"linear", "asymmetric", nullptr, {1, 3, 8, 8}, 1, false, false},
      {"linear", "tf_half_pixel_for_nn", nullptr, {1, 3, 8, 8}, -1, false, false},
      {"nearest", "asymmetric", "floor", {1, 3, 8, 8}, 0, false, false},
      {"nearest", "asymmetric", "round_prefer_floor", {1, 3, 8, 8}, -1, false, false},
      {"nearest", "tf_half_pixel_for_nn", "floor", {1, 3, 8, 8}, 0, false, true},
      {"nearest", "align_corners", "round_prefer_ceil", {1, 3, 8, 8}, 0, true, false},
      // Halving meets exact halves, where round_prefer_floor parts from
      // the layer's rounding.
      {"nearest", "half_pixel", "round_prefer_floor", {1, 3, 2, 2}, -1, false, false},
      {"cubic", nullptr, nullptr, {1, 3, 8, 8}, -1, false, false},
      {nullptr, "half_pixel", "floor", {1, 3, 8, 8}, -1, false, false},
      {"linear", "tf_crop_and_resize", nullptr, {1, 3, 8, 8}, -1, false, false},
      // Only the two spatial dimensions can change.
      {"linear", nullptr, nullptr, {1, 6, 8, 8}, -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "default") + " " +
                 (c.coordinates ? c.coordinates : "default") + " " +
                 (c.nearest ? c.nearest : "default") + " " + shape_to_string(c.sizes));
    OnnxBuilder b;
    use_opset(b, 13);
    b.input("x", dims_of({1, 3, 4, 4}));
    b.initializer(int64_tensor("sizes", {4}, c.sizes));
    onnx::NodeProto& node = b.node("Resize", {"x", "", "", "sizes"}, {"r"});
    if (c.mode) set_attribute(node, "mode", c.mode);
    if (c.coordinates) set_attribute(node, "coordinate_transformation_mode", c.coordinates);
    if (c.nearest) set_attribute(node, "nearest_mode", c.nearest);
    if (c.layer_mode < 0) {
      const Error error = error_of([&] { imported_nodes(b); });
      EXPECT_NE(std::string(error.what()).find("Resize node 'r'"), std::string::npos)
          << error.what();
      continue;
    }
    const auto loader = imported_nodes(b, {.input_format = "nchw"});
    const NodeAttributes& r = loader->nxgraph.node("r");
    EXPECT_EQ(r.integer("mode"), c.layer_mode);
    EXPECT_EQ(r.boolean("align_corners"), c.align_corners);
    EXPECT_EQ(r.boolean("half_pixel_centers"), c.half_pixel_centers);
    EXPECT_EQ(r.output_shape(), c.sizes);
  }
}

TEST(ProtographResize, OperatorSet10SamplesByTheScaleAlone) {
  OnnxBuilder b;
  use_opset(b, 10);
  b.input("x", dims_of({1, 3, 4, 4}));
  b.initializer(float_tensor("scales", {4}, {1, 1, 2, 2}));
  b.node("Resize", {"x", "scales"}, {"r"});
  const auto loader = imported_nodes(b);
  const NodeAttributes& r = loader->nxgraph.node("r");
  EXPECT_FALSE(r.boolean("half_pixel_centers"));
  EXPECT_FALSE(r.boolean("align_corners"));
  EXPECT_EQ(r.text("nearest_mode"), "floor");
}

TEST(ProtographResize, ScalesAndSizesAreToldApartByTheOperand) {
  OnnxBuilder b;
  b.input("x", {std::string("N"), std::int64_t{3}, std::int64_t{10}, std::int64_t{5}});
  b.initializer(float_tensor("scales", {4}, {1.0f, 1.0f, 0.5f, 1.6f}));
  onnx::TensorProto doubles;
  doubles.set_name("scales64");
  doubles.set_data_type(P::DOUBLE);
  doubles.add_dims(4);
  for (const double v : {1.0, 1.0, 2.0, 2.0}) doubles.add_double_data(v);
  b.initializer(doubles);
  b.initializer(float_tensor("roi", {0}, {}));
  b.node("Resize", {"x", "scales"}, {"early"});
  b.node("Resize", {"x", "roi", "scales64"}, {"wide"});
  const auto loader = imported_nodes(b);
  // The float32 1.6 lies just above 1.6, and 5 becomes 8.
  EXPECT_EQ(loader->nxgraph.node("early").output_shape(), (Ints{-1, 3, 5, 8}));
  EXPECT_EQ(loader->nxgraph.node("wide").output_shape(), (Ints{-1, 3, 20, 10}));
  EXPECT_EQ(loader->nxgraph.node("wide").keys(),
            (Names{"op", "input", "mode", "align_corners", "half_pixel_centers", "cubic_coeff_a",
                   "exclude_outside", "extrap_value", "nearest_mode", "datatype", "format",
                   "output_shape"}));
}

// Given scales, ONNX samples output index x at a coordinate made with
// 1 / scale, the layer with its in / out sizes: the two meet only where the
// input extent times the scale is the output extent. Elsewhere the resize
// is refused, naming the node and the sample that differs.
TEST(ProtographResize, ScalesThatTheSizesDoNotMatchAreRefused) {
  const struct {
    const char* mode;
    const char* coordinates;
    std::vector<float> scales;
    Ints input;
    Ints output;  // empty: refused
  } cases[] = {
      {"linear", "half_pixel", {1, 1, 0.6f, 0.6f}, {1, 1, 2, 4}, {}},
      {"linear", "align_corners", {1, 1, 0.6f, 0.6f}, {1, 1, 2, 4}, {}},
      {"linear", "asymmetric", {1, 1, 1.5f, 1.5f}, {1, 2, 5, 5}, {}},
      {"nearest", "asymmetric", {1, 1, 1.3f, 1}, {1, 2, 5, 5}, {}},
      // Here floor(x / 1.5) and floor(x * 5 / 7) pick the same rows.
      {"nearest", "asymmetric", {1, 1, 1.5f, 1}, {1, 2, 5, 5}, {1, 2, 7, 5}},
      // 1.05 leaves 10 at 10, but ONNX still samples x / 1.05.
      {"linear", "half_pixel", {1, 1, 1.05f, 1}, {1, 1, 10, 4}, {}},
      {"linear", "half_pixel", {1, 1, 1.5f, 1.5f}, {1, 2, 4, 6}, {1, 2, 6, 9}},
      {"linear", "align_corners", {1, 1, 0.5f, 2}, {1, 2, 4, 3}, {1, 2, 2, 6}},
      {"nearest", "asymmetric", {1, 1, 3, 0.5f}, {1, 2, 2, 8}, {1, 2, 6, 4}},
      // An axis of one element reads its one value whatever the mapping.
      {"linear", "half_pixel", {1, 1, 1.5f, 2}, {1, 2, 1, 3}, {1, 2, 1, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.coordinates + " " + shape_to_string(c.input));
    OnnxBuilder b;
    use_opset(b, 13);
    b.input("x", dims_of(c.input));
    b.initializer(float_tensor("scales", {4}, c.scales));
    onnx::NodeProto& node = b.node("Resize", {"x", "", "scales"}, {"r"});
    set_attribute(node, "mode", c.mode);
    set_attribute(node, "coordinate_transformation_mode", c.coordinates);
    if (std::string(c.mode) == "nearest") set_attribute(node, "nearest_mode", "floor");
    if (c.output.empty()) {
      const Error error = error_of([&] { imported_nodes(b); });
      EXPECT_EQ(error.kind(), ErrorKind::unsupported);
      const std::string message = error.what();
      EXPECT_EQ(message.find("model bytes: Resize node 'r': the scale "), 0u) << message;
      EXPECT_NE(message.find("the layer cannot express this resize"), std::string::npos)
          << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      continue;
    }
    const auto loader = imported_nodes(b);
    EXPECT_EQ(loader->nxgraph.node("r").output_shape(), c.output);
  }
}

// Attributes of later operator sets that the layer has no counterpart of.
TEST(ProtographResize, AttributesTheLayerCannotExpressAreRefused) {
  const struct {
    const char* label;
    std::function<void(onnx::NodeProto&)> set;
    const char* message;
  } cases[] = {
      {"antialias", [](auto& n) {
         set_attribute(n, "mode", "linear");
         set_attribute(n, "antialias", std::int64_t{1});
       }, "an antialiased downsampling"},
      {"axes", [](auto& n) { set_attribute(n, "axes", Ints{2, 3}); }, "resizing only the axes"},
      {"aspect", [](auto& n) { set_attribute(n, "keep_aspect_ratio_policy", "not_larger"); },
       "keep_aspect_ratio_policy 'not_larger'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    use_opset(b, 18);
    b.input("x", dims_of({1, 2, 4, 4}));
    b.initializer(int64_tensor("sizes", {4}, {1, 2, 2, 2}));
    onnx::NodeProto& node = b.node("Resize", {"x", "", "", "sizes"}, {"r"});
    set_attribute(node, "coordinate_transformation_mode", "asymmetric");
    set_attribute(node, "nearest_mode", "floor");
    c.set(node);
    const Error error = error_of([&] { imported_nodes(b); });
    EXPECT_EQ(error.kind(), ErrorKind::unsupported);
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace bryndal::onnx_test
