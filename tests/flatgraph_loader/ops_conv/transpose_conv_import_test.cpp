// TRANSPOSE_CONV import: the requested output shape, its own SAME padding
// rule, the optional bias and the fused activation.

#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

// Builds one-operator TRANSPOSE_CONV models and checks the node that the import makes of them, or
// the warning or error it gives instead. A test changes a few fields of a DeconvModel,
// deconv_builder turns it into a model, and import_model or a loader runs it; the result is looked
// up by the output tensor's name, "y". The defaults are a float 3x3 SAME model at stride 2, from
// 7x7x4 to 14x14x8. The builder moves the options out of the model it is given, so the loops make
// a new DeconvModel for each case.
struct DeconvModel {
  Dims data{1, 7, 7, 4};
  Dims filter{8, 3, 3, 4};
  std::vector<std::int32_t> output_shape{1, 14, 14, 8};
  tflite::BuiltinOptionsUnion options = transpose_conv_options(Padding::SAME, 2, 2);
  // 3 inputs, 4 with the bias slot (-1 when `bias` is false).
  bool list_bias_slot = false;
  // A true `bias` adds the fourth input even while `list_bias_slot` is false.
  bool bias = false;
  bool constant_shape = true;
  bool constant_data = false;
  std::optional<Quant> output_quant = std::nullopt;
};

// (output shape, w, x [, b]) -> TRANSPOSE_CONV -> y. A non-constant output
// shape is a graph input of its own.
TfliteBuilder deconv_builder(DeconvModel m) {
  TfliteBuilder b;
  const int shape = m.constant_shape
                        ? int32_constant(b, "out_shape", m.output_shape, {4})
                        : b.add_input("out_shape", {4}, TensorType::INT32);
  const int w = float_constant(b, "w", Shape(m.filter.begin(), m.filter.end()));
  const int x = m.constant_data ? float_constant(b, "x", Shape(m.data.begin(), m.data.end()))
                                : b.add_input("x", m.data);
  // The operator takes the output shape first and the data last, so the filter comes before the
  // data.
  std::vector<std::int32_t> inputs{shape, w, x};
  // The bias holds one value per filter output, 8 by default. -1 is TensorFlow Lite's index for an
  // optional input left out.
  if (m.list_bias_slot || m.bias) inputs.push_back(m.bias ? float_constant(b, "b", {m.filter[0]}) : -1);
  // A stored shape the requested one replaces; without a constant request
  // it is the output, with the filter's 8 channels.
  const int y = b.add_tensor("y", {1, 2, 3, 8}, TensorType::FLOAT32, m.output_quant);
  if (m.constant_shape) b.omit_shape(y);
  b.add_operator(BuiltinOperator::TRANSPOSE_CONV, inputs, {y}, std::move(m.options));
  b.mark_output(y);
  return b;
}

// Along each axis the total is (in - 1) * stride + kernel - out. The head gets half of it rounded
// down, but never less than 0, and the tail gets the rest. For 8 rows, a kernel of 5 and 16 rows
// out at stride 2, the total is 14 + 5 - 16 = 3: head 1, tail 2. For 7 rows, a kernel of 1 and 16
// out it is -3: head 0, tail -3.
TEST(TransposeConvImport, SamePaddingCutsTheSmallerHalfBeforeTheData) {
  const struct {
    const char* label;
    Dims data, filter;
    std::vector<std::int32_t> output_shape;
    Padding padding;
    int stride_h, stride_w;
    // Both lists are in NHWC order; the batch and channel entries stay 0.
    Ints head, tail;
  } cases[] = {
      {"total 1", {1, 7, 7, 4}, {8, 3, 3, 4}, {1, 14, 14, 8}, Padding::SAME, 2, 2, {0, 0, 0, 0},
       {0, 1, 1, 0}},
      {"total 2", {1, 7, 7, 4}, {8, 4, 4, 4}, {1, 14, 14, 8}, Padding::SAME, 2, 2, {0, 1, 1, 0},
       {0, 1, 1, 0}},
      {"total 3", {1, 8, 8, 4}, {8, 5, 5, 4}, {1, 16, 16, 8}, Padding::SAME, 2, 2, {0, 1, 1, 0},
       {0, 2, 2, 0}},
      {"height and width apart", {1, 7, 5, 4}, {8, 3, 3, 4}, {1, 14, 5, 8}, Padding::SAME, 2, 1,
       {0, 0, 1, 0}, {0, 1, 1, 0}},
      {"a negative total is kept after the data", {1, 7, 7, 4}, {8, 1, 1, 4}, {1, 14, 14, 8},
       Padding::SAME, 2, 2, {0, 0, 0, 0}, {0, -1, -1, 0}},
      {"a negative total of 3 crops nothing before the data", {1, 7, 7, 4}, {8, 1, 1, 4},
       {1, 16, 16, 8}, Padding::SAME, 2, 2, {0, 0, 0, 0}, {0, -3, -3, 0}},
      {"VALID pads nothing", {1, 7, 7, 4}, {8, 3, 3, 4}, {1, 15, 15, 8}, Padding::VALID, 2, 2,
       {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeconvModel m;
    m.data = c.data;
    m.filter = c.filter;
    m.output_shape = c.output_shape;
    // The options take the stride's width before its height, the reverse of the case's fields. The
    // case with strides 2 and 1 would show a swap.
    m.options = transpose_conv_options(c.padding, c.stride_w, c.stride_h);
    const Imported imported = import_model(deconv_builder(std::move(m)));
    const NodeAttributes& node = imported.node("y");
    EXPECT_EQ(node.output_shape(), Ints(c.output_shape.begin(), c.output_shape.end()));
    EXPECT_EQ(node.ints("stride"), (Ints{1, c.stride_h, c.stride_w, 1}));
    EXPECT_EQ(node.ints("head"), c.head);
    EXPECT_EQ(node.ints("tail"), c.tail);
  }
}

// The keys are compared as an ordered list, so a key that moves fails the test as well as one that
// is missing. A bias slot of -1 must give the same node as three inputs.
TEST(TransposeConvImport, NodeHoldsItsKeysInOrderWithTheBiasAfterThem) {
  const struct {
    const char* label;
    bool list_bias_slot;
    bool bias;
  } cases[] = {{"three inputs", false, false}, {"bias slot -1", true, false}, {"a bias", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeconvModel m;
    m.list_bias_slot = c.list_bias_slot;
    m.bias = c.bias;
    // Only y is quantised here, which is what puts the three quantisation keys at the end of the
    // list.
    m.output_quant = Quant{{0.5f}, {0}, 0};
    const Imported imported = import_model(deconv_builder(std::move(m)));
    const NodeAttributes& node = imported.node("y");
    Names keys{"op", "input", "filter", "dilation", "stride", "head", "tail", "activation",
               "datatype", "format", "output_shape"};
    // "out_shape" is no producer: the constant is read into `output_shape` during the import.
    Names producers{"x", "w"};
    if (c.bias) {
      keys.push_back("bias");
      producers.push_back("b");
    }
    keys.insert(keys.end(), {"quant_scale", "zero_point", "quant_axis"});
    EXPECT_EQ(node.keys(), keys);
    EXPECT_EQ(imported.producers("y"), producers);
    EXPECT_EQ(node.op(), "transpose_conv");
    EXPECT_EQ(node.ref("input"), "x");
    EXPECT_EQ(node.ref("filter"), "w");
    EXPECT_EQ(node.ints("dilation"), (Ints{1, 1, 1, 1}));
    EXPECT_EQ(node.text("activation"), "linear");
    EXPECT_EQ(node.text("format"), "nhwc");
    EXPECT_TRUE(imported.printed.empty());
  }
}

TEST(TransposeConvImport, APaddingCodeOtherThanSameAndValidIsRefused) {
  DeconvModel m;
  // The cast is needed because Padding has names for 0 and 1 only.
  m.options = transpose_conv_options(static_cast<Padding>(2), 2, 2);
  const std::string message =
      testkit::error_of([&] { import_model(deconv_builder(std::move(m))); }).what();
  EXPECT_EQ(message, "operator 0 (TRANSPOSE_CONV): its padding code 2 is neither SAME (0) nor "
                     "VALID (1)");
}

TEST(TransposeConvImport, OutputShapeThatIsNoConstantFallsBackToTheStoredShape) {
  DeconvModel m;
  m.constant_shape = false;
  // VALID keeps the stored shape out of the padding; under SAME its height of 2 would give a total
  // of 12 + 3 - 2 = 13.
  m.options = transpose_conv_options(Padding::VALID, 2, 2);
  const Imported imported = import_model(deconv_builder(std::move(m)));
  // The warning is one printed line whose three parts are joined by 17 spaces, so the spacing is
  // compared too.
  const std::string gap(17, ' ');
  EXPECT_EQ(imported.printed,
            Lines{"WARNING: Calculations are unable to provide" + gap +
                  "output shape, using tensor shape, which may" + gap +
                  "be incorrect in specific cases."});
  EXPECT_EQ(imported.node("y").output_shape(), (Ints{1, 2, 3, 8}));
}

TEST(TransposeConvImport, FusedActivationIsKeptAndSplitOffWhenCleaned) {
  DeconvModel m;
  m.options = transpose_conv_options(Padding::SAME, 2, 2, ActivationFunctionType::RELU6);
  auto loader = loader_for(deconv_builder(std::move(m)));
  ImportResult result;
  printed_by([&] { result = loader->run(); });
  // The activation takes over the name "y", so whatever refers to the output gets the clamped
  // values; the convolution moves to a derived name.
  EXPECT_EQ(result.graph.node("y").op(), "relu6");
  EXPECT_EQ(result.graph.node("y_preact_bd").op(), "transpose_conv");
}

TEST(TransposeConvImport, ConstantDataIsReportedAndStrideZeroRefused) {
  DeconvModel constant;
  constant.constant_data = true;
  const Imported imported = import_model(deconv_builder(std::move(constant)));
  // With all inputs constant the output could be folded, but the import only reports that it has
  // no calculation and keeps the node without a computed tensor.
  EXPECT_EQ(imported.printed, Lines{"Calculation not implemented for TRANSPOSE_CONV"});
  EXPECT_FALSE(imported.node("y").has("np_tensor"));

  DeconvModel zero;
  // The last argument is the height's stride, hence `stride_h` in the message.
  zero.options = transpose_conv_options(Padding::SAME, 2, 0);
  auto loader = loader_for(deconv_builder(std::move(zero)));
  expect_error([&] { printed_by([&] { import_all(*loader); }); }, ErrorKind::value,
               "operator 0 (TRANSPOSE_CONV): stride_h is 0");
  // The loader outlives the error, so its graph can show that the refused operator left no node
  // behind.
  EXPECT_FALSE(loader->nxgraph.has_node("y"));
}

}  // namespace
}  // namespace bryndal
