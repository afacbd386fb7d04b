// CONV_2D and DEPTHWISE_CONV_2D import: geometry, groups, bias, fused
// activation, quantisation and the failures that leave the graph unchanged.

#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

// The defaults describe a proper convolution: four 3x3 filters over the 3 channels of an 8x8
// image. A test changes just the fields it is about, so a failure points to those. The filter is
// [O, H, W, I] for CONV_2D and [1, H, W, O] for DEPTHWISE_CONV_2D.
struct ConvModel {
  Dims input{1, 8, 8, 3};
  Dims filter{4, 3, 3, 3};
  BuiltinOperator op = BuiltinOperator::CONV_2D;
  tflite::BuiltinOptionsUnion options = testkit::conv2d_options(Padding::SAME, 1, 1);
  bool bias = true;
  // Inputs listed: 3 with the bias slot (-1 when there is no bias), or 2.
  bool list_bias_slot = true;
  // Left empty, y carries no quantisation and the node gets no quantisation keys.
  std::optional<Quant> output_quant = std::nullopt;
  bool constant_input = false;
};

// x -> conv(w, b) -> y.
TfliteBuilder conv_builder(ConvModel m) {
  // Tensors are numbered in the order they are added: x 0, w 1, b 2, y 3. Tests look y up in
  // tensor_map as 3, so a tensor added before it would break them. Without a bias constant y is 2.
  TfliteBuilder b;
  Shape input_shape(m.input.begin(), m.input.end());
  const int x = m.constant_input ? float_constant(b, "x", input_shape) : b.add_input("x", m.input);
  const int w = float_constant(b, "w", Shape(m.filter.begin(), m.filter.end()));
  // The output channels are the first filter dimension for CONV_2D but the last for the depthwise
  // operator; the bias needs one value for each of them.
  const std::int64_t out = m.op == BuiltinOperator::CONV_2D ? m.filter[0] : m.filter[3];
  const int bias = m.bias ? float_constant(b, "b", {out}) : -1;
  // The shape given here is a placeholder that omit_shape drops again.
  const int y = b.add_tensor("y", {1, 1, 1, 1}, TensorType::FLOAT32, m.output_quant);
  // The model declares no output shape: the handler works it out.
  b.omit_shape(y);
  std::vector<std::int32_t> inputs{x, w};
  // A bias of -1 is still listed, which is how a model marks an optional input as absent. A test
  // that clears list_bias_slot should clear bias too, or the constant b is left with no reader.
  if (m.list_bias_slot) inputs.push_back(bias);
  b.add_operator(m.op, inputs, {y}, std::move(m.options));
  b.mark_output(y);
  return b;
}

// Strides and dilations are kept height first, while the option helpers take width first. The
// expected shape and paddings are in NHWC order.
struct GeometryCase {
  const char* label;
  Dims input;
  Dims filter;
  Padding padding;
  int stride_h, stride_w, dilation_h, dilation_w;
  Ints output_shape, head, tail;
};

TEST(ConvImport, OutputShapeAndPaddingFollowTheSameAndValidRules) {
  // SAME gives ceil(in / stride) outputs and pads (out - 1) * stride + extent - in, the odd one
  // going to the tail: 224 at stride 2 gives 112 and 111 * 2 + 3 - 224 = 1, so head 0 and tail 1.
  // Dilation 2 stretches 3 taps to 5, so 16 pads by 4. For 6 at stride 4 the total is 4 + 1 - 6 =
  // -1, taken as 0. VALID gives (in - extent) / stride + 1: (10 - 5) / 1 + 1 = 6.
  const GeometryCase cases[] = {
      {"SAME stride 2 splits an odd total into the tail", {1, 224, 224, 3}, {32, 3, 3, 3},
       Padding::SAME, 2, 2, 1, 1, {1, 112, 112, 32}, {0, 0, 0, 0}, {0, 1, 1, 0}},
      {"SAME with dilation 2 pads the dilated extent", {1, 16, 16, 4}, {8, 3, 3, 4},
       Padding::SAME, 1, 1, 2, 2, {1, 16, 16, 8}, {0, 2, 2, 0}, {0, 2, 2, 0}},
      {"SAME with a total below 0 pads nothing", {1, 6, 6, 1}, {2, 1, 1, 1}, Padding::SAME, 4, 4,
       1, 1, {1, 2, 2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"height and width are computed apart", {1, 8, 5, 2}, {3, 3, 3, 2}, Padding::SAME, 2, 1, 1,
       1, {1, 4, 5, 3}, {0, 0, 1, 0}, {0, 1, 1, 0}},
      {"VALID drops what does not fill a window", {1, 7, 7, 1}, {1, 3, 3, 1}, Padding::VALID, 2,
       2, 1, 1, {1, 3, 3, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"VALID with dilation", {1, 10, 10, 1}, {1, 3, 3, 1}, Padding::VALID, 1, 1, 2, 2,
       {1, 6, 6, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConvModel m;
    m.input = c.input;
    m.filter = c.filter;
    // Width goes before height in this helper, for strides and dilations alike. The case with
    // stride 2 down and 1 across would fail if the two were swapped.
    m.options = testkit::conv2d_options(c.padding, c.stride_w, c.stride_h,
                                        ActivationFunctionType::NONE, c.dilation_w, c.dilation_h);
    const Imported imported = import_model(conv_builder(std::move(m)));
    const NodeAttributes& conv = imported.node("y");
    EXPECT_EQ(conv.output_shape(), c.output_shape);
    EXPECT_EQ(conv.ints("head"), c.head);
    EXPECT_EQ(conv.ints("tail"), c.tail);
    // The attributes cover all four NHWC dimensions, so batch and channels take a step of 1.
    EXPECT_EQ(conv.ints("stride"), (Ints{1, c.stride_h, c.stride_w, 1}));
    EXPECT_EQ(conv.ints("dilation"), (Ints{1, c.dilation_h, c.dilation_w, 1}));
    // In each case the filter reads as many channels as the input has, which makes one group.
    EXPECT_EQ(conv.integer("groups"), 1);
  }
}

// A padding code that is neither SAME nor VALID: TensorFlow Lite's kernels
// give the operator an output of no elements.
TEST(ConvImport, APaddingCodeOtherThanSameAndValidIsRefused) {
  for (const int code : {2, 5}) {
    for (const bool depthwise : {false, true}) {
      SCOPED_TRACE(std::to_string(code) + (depthwise ? " depthwise" : ""));
      // Apart from the padding code both models are proper: one input channel with two outputs,
      // and for the depthwise one a multiplier of 2 that agrees with them. The padding is then the
      // one thing left to refuse.
      ConvModel m;
      m.input = {1, 7, 7, 1};
      const auto padding = static_cast<Padding>(code);
      if (depthwise) {
        m.op = BuiltinOperator::DEPTHWISE_CONV_2D;
        m.filter = {1, 3, 3, 2};
        m.options = testkit::depthwise_conv2d_options(padding, 1, 1, 2);
      } else {
        m.filter = {2, 3, 3, 1};
        m.options = testkit::conv2d_options(padding, 1, 1);
      }
      const std::string message =
          testkit::error_of([&] { import_model(conv_builder(std::move(m))); }).what();
      EXPECT_EQ(message, std::string("operator 0 (") +
                             (depthwise ? "DEPTHWISE_CONV_2D" : "CONV_2D") +
                             "): its padding code " + std::to_string(code) +
                             " is neither SAME (0) nor VALID (1)");
    }
  }
}

TEST(ConvImport, NodeHoldsItsKeysInOrderWithEdgesFromInputFilterAndBias) {
  const Imported imported = import_model(conv_builder({}));
  const NodeAttributes& conv = imported.node("y");
  // The comparison covers the order of the keys as well as their presence, so a handler that sets
  // an attribute earlier or later fails here.
  EXPECT_EQ(conv.keys(), (Names{"op", "input", "filter", "bias", "dilation", "stride", "head",
                                "tail", "groups", "activation", "datatype", "format",
                                "output_shape"}));
  EXPECT_EQ(conv.op(), "conv");
  EXPECT_EQ(conv.ref("input"), "x");
  EXPECT_EQ(conv.ref("filter"), "w");
  EXPECT_EQ(conv.ref("bias"), "b");
  EXPECT_EQ(conv.text("format"), "nhwc");
  EXPECT_EQ(conv.text("activation"), "linear");
  EXPECT_EQ(conv.datatype(), DType::float32);
  EXPECT_EQ(imported.producers("y"), (Names{"x", "w", "b"}));
  // Index 3 is y in the builder's numbering. The entry is what lets a later operator that reads
  // tensor 3 find this node.
  EXPECT_EQ(imported.loader->tensor_map.at(3), "y");
  EXPECT_TRUE(imported.printed.empty());
}

TEST(ConvImport, AbsentBiasLeavesTheNodeWithoutOne) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "bias slot -1" : "two inputs listed");
    ConvModel m;
    m.bias = false;
    m.list_bias_slot = listed;
    auto loader = loader_for(conv_builder(std::move(m)));
    // The run leaves the convolution without a bias in both forms. The zero bias that
    // conversion_test.cpp finds in written files is therefore not yet in this graph.
    ImportResult result;
    printed_by([&] { result = loader->run(); });
    const NodeAttributes& conv = result.graph.node("y");
    EXPECT_FALSE(conv.has("bias"));
    EXPECT_EQ(names_of(result.graph.in_edges("y"), true), (Names{"x", "w"}));
  }
}

// `groups` is the expected result; the cases that end in an error set it to 0 and do not read it.
struct DepthwiseCase {
  const char* label;
  std::int32_t in_channels;
  std::int32_t out_channels;
  int multiplier;
  std::int64_t groups;
};

TEST(ConvImport, DepthwiseHasOneGroupPerInputChannel) {
  const DepthwiseCase cases[] = {
      {"multiplier 2", 32, 64, 2, 32},
      {"multiplier 1", 8, 8, 1, 8},
      {"one input channel, multiplier 8", 1, 8, 8, 1},
      {"multiplier left out (0) is taken from the shapes", 16, 32, 0, 16},
      // TensorFlow Lite's float32, int8 and uint8 kernels read the shapes for
      // a multiplier that is not positive or does not divide the output
      // channels (the int16 ones are refused).
      {"a multiplier that does not divide the output channels", 2, 4, 3, 2},
      {"a negative multiplier", 2, 4, -1, 2},
      {"as many outputs as inputs, multiplier 2", 3, 3, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConvModel m;
    m.op = BuiltinOperator::DEPTHWISE_CONV_2D;
    m.input = {1, 12, 12, c.in_channels};
    m.filter = {1, 3, 3, c.out_channels};
    m.options = testkit::depthwise_conv2d_options(Padding::SAME, 2, 2, c.multiplier);
    const Imported imported = import_model(conv_builder(std::move(m)));
    const NodeAttributes& conv = imported.node("y");
    EXPECT_EQ(conv.op(), "conv");
    // Groups equal the input channels whatever the multiplier says: with 2 inputs, 4 outputs and a
    // stored multiplier of 3 there are still 2 groups, each making 4 / 2 = 2 outputs.
    EXPECT_EQ(conv.integer("groups"), c.groups);
    EXPECT_EQ(conv.output_shape(), (Ints{1, 6, 6, c.out_channels}));
  }
}

TEST(ConvImport, ImproperDepthMultiplierIsRefusedBeforeTheGraphChanges) {
  // The first two fail on the shapes alone: 63 and 48 are not multiples of 32. In the third 64 /
  // 32 would be 2, but the stored 4 divides 64 and so implies 64 / 4 = 16 input channels.
  const DepthwiseCase cases[] = {
      {"output channels no multiple of the input's", 32, 63, 2, 0},
      {"left out, and the shapes give none", 32, 48, 0, 0},
      // The optimised kernels read the filter as 16 input channels, the
      // reference kernel as 32.
      {"dividing the output channels, but not into the input's", 32, 64, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConvModel m;
    m.op = BuiltinOperator::DEPTHWISE_CONV_2D;
    m.input = {1, 112, 112, c.in_channels};
    m.filter = {1, 3, 3, c.out_channels};
    m.options = testkit::depthwise_conv2d_options(Padding::SAME, 1, 1, c.multiplier);
    auto loader = loader_for(conv_builder(std::move(m)));
    printed_by([&] {
      loader->generate_import_graph();
      loader->import_inputs();
      loader->import_constants();
    });
    // Inputs and constants are imported by now, so a name that appears after this snapshot can
    // come only from the operator.
    const Names before = loader->nxgraph.node_names();
    // The remainder picks the expected text. The second text has the numbers of the one case that
    // reaches it written in, so another case of that kind needs a text of its own.
    const std::string message =
        c.out_channels % c.in_channels != 0
            ? "operator 0 (DEPTHWISE_CONV_2D): improper depth multiplier for input channels " +
                  std::to_string(c.in_channels) + ", output channels " +
                  std::to_string(c.out_channels) + " and depth multiplier " +
                  std::to_string(c.multiplier)
            : "operator 0 (DEPTHWISE_CONV_2D): the depth multiplier 4 stands for 16 input "
              "channels where the input has 32 and 64 output channels; TensorFlow Lite's "
              "optimised and reference kernels then compute different values";
    const Error error = expect_error([&] { loader->import_operations(); }, ErrorKind::value, message);
    EXPECT_EQ(std::string(error.what()), message);
    EXPECT_EQ(loader->nxgraph.node_names(), before);
    // y must stay unmapped as well: an entry without its node would send later readers to
    // something that is not in the graph.
    EXPECT_FALSE(loader->tensor_map.count(3));
  }
}

TEST(ConvImport, Conv2dFilterWithFewerChannelsIsAGroupedConvolution) {
  // Filters that read 4 of the 8 channels make 8 / 4 = 2 groups, and the 6 filters divide evenly
  // among them. With 3 channels per filter, 8 / 3 leaves a remainder and there is no such
  // grouping.
  ConvModel grouped;
  grouped.input = {1, 8, 8, 8};
  grouped.filter = {6, 3, 3, 4};
  EXPECT_EQ(import_model(conv_builder(std::move(grouped))).node("y").integer("groups"), 2);

  ConvModel broken;
  broken.input = {1, 8, 8, 8};
  broken.filter = {6, 3, 3, 3};
  auto loader = loader_for(conv_builder(std::move(broken)));
  expect_error([&] { printed_by([&] { import_all(*loader); }); }, ErrorKind::value,
               "operator 0 (CONV_2D): the input has 8 channels");
}

TEST(ConvImport, FusedActivationStaysOnTheConvolution) {
  const struct {
    ActivationFunctionType code;
    const char* activation;
    Lines printed;
  } cases[] = {
      {ActivationFunctionType::NONE, "linear", {}},
      {ActivationFunctionType::RELU, "relu", {}},
      {ActivationFunctionType::RELU6, "relu6", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activation);
    ConvModel m;
    m.options = testkit::conv2d_options(Padding::SAME, 1, 1, c.code);
    auto loader = loader_for(conv_builder(std::move(m)));
    ImportResult result;
    const Lines printed = printed_by([&] { result = loader->run(); });
    // The cleaning passes split activations off every node but a conv.
    EXPECT_EQ(result.graph.node("y").text("activation"), c.activation);
    // The four are x, w, b and y; an activation split off into a node of its own would make five.
    EXPECT_EQ(result.graph.node_count(), 4u);
    // The last two printed lines are left out of the comparison, so the run has to print at least
    // two for this range to be valid.
    EXPECT_EQ(Lines(printed.begin(), printed.end() - 2), c.printed);
  }
}

// No layer activation clamps to [-1, 1]: a float convolution computes the
// sums unclamped, and steps of their own behind it clamp them; the last one
// bears the output's name.
TEST(ConvImport, AFusedClampToOneBecomesStepsBehindTheConvolution) {
  ConvModel m;
  m.options = testkit::conv2d_options(Padding::SAME, 1, 1, ActivationFunctionType::RELU_N1_TO_1);
  auto loader = loader_for(conv_builder(std::move(m)));
  ImportResult result;
  printed_by([&] { result = loader->run(); });
  // The steps compute relu6(3 (z + 1)) / 3 - 1. A sum of 2 goes 9, 6, 2, 1 and a sum of -2 goes
  // -3, 0, 0, -1. The convolution gives up the name y to the last step, so readers of y get the
  // clamped values.
  const NodeAttributes& conv = result.graph.node("y_bd_preclamp");
  EXPECT_EQ(conv.op(), "conv");
  EXPECT_EQ(conv.text("activation"), "linear");
  EXPECT_EQ(result.graph.node("y_bd_relu6").op(), "relu6");
  EXPECT_EQ(result.graph.node("y").op(), "sub");
  EXPECT_EQ(result.graph.node("y").ref("x"), "y_bd_div3");
}

TEST(ConvImport, QuantisationIsCopiedOnlyWhenScaleAndZeroPointArePresent) {
  ConvModel quantised;
  // One scale for each of the 4 output channels.
  quantised.output_quant = Quant{{0.5f, 0.25f, 2.0f, 4.0f}, {1, 2, 3, 4}, 3};
  const Imported quantised_import = import_model(conv_builder(std::move(quantised)));
  // The quantisation keys are added behind the usual ones, which is why quant_axis is the last.
  const NodeAttributes& with = quantised_import.node("y");
  EXPECT_EQ(with.keys().back(), "quant_axis");
  EXPECT_EQ(with.tensor("quant_scale").values<float>(),
            (std::vector<float>{0.5f, 0.25f, 2.0f, 4.0f}));
  EXPECT_EQ(with.tensor("zero_point").as_int64s(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(with.integer("quant_axis"), 3);

  // A scale without zero points is not a full quantisation: none of the three keys is set, not
  // even the scale that is there.
  ConvModel scale_only;
  scale_only.output_quant = Quant{{0.5f}, {}, 0};
  const Imported imported = import_model(conv_builder(std::move(scale_only)));
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
    EXPECT_FALSE(imported.node("y").has(key)) << key;
}

TEST(ConvImport, ConstantDataInputIsReportedAndImportedAsUsual) {
  ConvModel m;
  m.constant_input = true;
  // Nothing is computed ahead for a constant input: the import prints one line, then builds the
  // ordinary node without a stored result.
  const Imported imported = import_model(conv_builder(std::move(m)));
  EXPECT_EQ(imported.printed, Lines{"Calculation not implemented for CONV_2D"});
  EXPECT_EQ(imported.node("y").op(), "conv");
  EXPECT_FALSE(imported.node("y").has("np_tensor"));
}

TEST(ConvImport, BadOptionsAndShapesFailNamingTheOperator) {
  // Each case sets one field and keeps the proper defaults for the rest. The helper takes width
  // first, so (1, 0) is a stride_h of 0, and dilations (0, 1) are a dilation_w_factor of 0.
  const struct {
    const char* label;
    ConvModel model;
    std::string message;
  } cases[] = {
      {"stride 0", {.options = testkit::conv2d_options(Padding::SAME, 1, 0)},
       "operator 0 (CONV_2D): stride_h is 0"},
      {"dilation 0",
       {.options = testkit::conv2d_options(Padding::VALID, 1, 1, ActivationFunctionType::NONE, 0,
                                           1)},
       "operator 0 (CONV_2D): dilation_w_factor is 0"},
      {"options of another operator", {.options = testkit::pool2d_options(Padding::SAME, 1, 1, 1, 1)},
       "operator 0 (CONV_2D): its builtin options are missing or of another kind"},
      {"no options", {.options = {}},
       "operator 0 (CONV_2D): its builtin options are missing or of another kind"},
      {"three-dimensional input", {.input = {1, 8, 8}},
       "operator 0 (CONV_2D): its data input 'x' has shape [1, 8, 8]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The builder takes its model by value, so it gets a copy here and the constant case list
    // stays whole.
    auto loader = loader_for(conv_builder(c.model));
    printed_by([&] {
      loader->generate_import_graph();
      loader->import_inputs();
      loader->import_constants();
    });
    // Counted after inputs and constants are in, so an equal count later means that the failing
    // operator added no node.
    const std::size_t before = loader->nxgraph.node_count();
    expect_error([&] { loader->import_operations(); }, ErrorKind::value, c.message);
    EXPECT_EQ(loader->nxgraph.node_count(), before);
  }
}

}  // namespace
}  // namespace bryndal
