// The dilated-convolution pattern: SPACE_TO_BATCH_ND, a convolution and
// BATCH_TO_SPACE_ND import as one dilated `conv` node whose padding is the
// one the paddings and crops describe.

#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

// The tests build small TensorFlow Lite models in memory, import them and compare the graph, or
// the error, with what a single dilated convolution requires. Pattern holds the choices a test may
// change, and its defaults describe a pattern that folds. pattern_builder turns it into a model,
// adding tensors in a fixed order that some tests rely on when they address the SPACE_TO_BATCH_ND
// output by index. The last three tests cover refusals: they run the import or the export inside
// expect_error and check the error's kind and text.
struct Pattern {
  Dims input{1, 64, 64, 16};
  // One block size per spatial dimension, which becomes the dilation: {2, 2} gives [1, 2, 2, 1] on
  // the node.
  std::vector<std::int32_t> block{2, 2};
  // [[top, bottom], [left, right]]
  std::vector<std::int32_t> paddings{2, 2, 2, 2};
  // Laid out as the paddings are. A crop is taken off the padding of its own side, so it may not
  // be larger.
  std::vector<std::int32_t> crops{0, 0, 0, 0};
  BuiltinOperator conv = BuiltinOperator::CONV_2D;
  tflite::BuiltinOptionsUnion options = testkit::conv2d_options(Padding::VALID, 1, 1);
  std::int32_t out_channels = 8;
  bool close = true;          // add the BATCH_TO_SPACE_ND
  bool consumer = true;       // a MAX_POOL_2D reads the result and is the output
};

// x -> SPACE_TO_BATCH_ND -> s, conv(s) -> c, BATCH_TO_SPACE_ND(c) -> r,
// then optionally MAX_POOL_2D(r) -> p. The batched tensors' stored shapes
// are left wrong on purpose: nothing may read them.
TfliteBuilder pattern_builder(Pattern p) {
  TfliteBuilder b;
  // The order of these calls fixes the tensor indices: x is 0, block 1, paddings 2 and s 3. Two
  // tests below use a literal 3 for s, so a tensor added before it would break them.
  const int x = b.add_input("x", p.input);
  const int block = int32_constant(b, "block", p.block, {2});
  const int paddings = int32_constant(b, "paddings", p.paddings, {2, 2});
  const int s = b.add_tensor("s", {9, 9, 9, 9});
  b.omit_shape(s);
  b.add_operator(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, paddings}, {s},
                 space_batch_options(BuiltinOperator::SPACE_TO_BATCH_ND));
  const bool depthwise = p.conv == BuiltinOperator::DEPTHWISE_CONV_2D;
  // A depthwise filter is [1, height, width, output channels], an ordinary one [output channels,
  // height, width, input channels].
  const Shape filter = depthwise ? Shape{1, 3, 3, p.out_channels}
                                 : Shape{p.out_channels, 3, 3, p.input[3]};
  const int w = float_constant(b, "w", filter);
  const int bias = float_constant(b, "bias", {p.out_channels});
  const int c = b.add_tensor("c", {9, 9, 9, 9});
  b.omit_shape(c);
  b.add_operator(p.conv, {s, w, bias}, {c}, std::move(p.options));
  // Follows the end of the chain: c, then r if the pattern closes, then p if there is a consumer.
  // Whatever it holds at the end is the model output.
  int last = c;
  if (p.close) {
    const int block_again = int32_constant(b, "block2", p.block, {2});
    const int crops = int32_constant(b, "crops", p.crops, {2, 2});
    last = b.add_tensor("r", {9, 9, 9, 9});
    b.omit_shape(last);
    b.add_operator(BuiltinOperator::BATCH_TO_SPACE_ND, {c, block_again, crops}, {last},
                   space_batch_options(BuiltinOperator::BATCH_TO_SPACE_ND));
  }
  // With the pool, r is an inner tensor and the convolution keeps the name c; without it r is the
  // model output and the convolution takes that name. A 1x1 window with stride 1 leaves the shape
  // alone.
  if (p.consumer) {
    const int pooled = b.add_tensor("p", {9, 9, 9, 9});
    b.omit_shape(pooled);
    b.add_operator(BuiltinOperator::MAX_POOL_2D, {last}, {pooled},
                   testkit::pool2d_options(Padding::SAME, 1, 1, 1, 1));
    last = pooled;
  }
  b.mark_output(last);
  return b;
}

// A 3x3 kernel at dilation 2 spans (3 - 1) * 2 + 1 = 5 positions. With padding 2 + 2 the output is
// 64 + 4 - 5 + 1 = 64, so height and width do not change.
TEST(DilatedConv, PatternBecomesOneDilatedConvolutionOnTheUnbatchedInput) {
  const ImportResult result = run_import(pattern_builder({}));
  const NodeAttributes& conv = result.graph.node("c");
  EXPECT_EQ(conv.op(), "conv");
  EXPECT_EQ(conv.ref("input"), "x");
  EXPECT_EQ(conv.ints("dilation"), (Ints{1, 2, 2, 1}));
  EXPECT_EQ(conv.ints("stride"), (Ints{1, 1, 1, 1}));
  EXPECT_EQ(conv.ints("head"), (Ints{0, 2, 2, 0}));
  EXPECT_EQ(conv.ints("tail"), (Ints{0, 2, 2, 0}));
  EXPECT_EQ(conv.output_shape(), (Ints{1, 64, 64, 8}));
  // The consumer of the BATCH_TO_SPACE_ND output reads the conv itself.
  EXPECT_EQ(result.graph.node("p").ref("input"), "c");
  EXPECT_EQ(names_of(result.graph.in_edges("c"), true), (Names{"x", "w", "bias"}));
  // No marker, and none of the pattern's block, paddings or crops constants.
  EXPECT_EQ(result.graph.node_names(), (Names{"x", "w", "bias", "c", "p"}));
}

// A clamp to [-1, 1] fused into the dilated convolution is written behind
// it; the pattern still closes, and the consumer reads the clamp's last step.
TEST(DilatedConv, AFusedClampToOneStaysBehindTheDilatedConvolution) {
  Pattern p;
  p.options =
      testkit::conv2d_options(Padding::VALID, 1, 1, ActivationFunctionType::RELU_N1_TO_1);
  const ImportResult result = run_import(pattern_builder(std::move(p)));
  // The convolution moves to a derived name and turns linear, while the clamp's closing sub takes
  // over the name c. Readers of c get the clamped value without being rewired.
  const NodeAttributes& conv = result.graph.node("c_bd_preclamp");
  EXPECT_EQ(conv.op(), "conv");
  EXPECT_EQ(conv.ref("input"), "x");
  EXPECT_EQ(conv.ints("dilation"), (Ints{1, 2, 2, 1}));
  EXPECT_EQ(conv.text("activation"), "linear");
  EXPECT_EQ(result.graph.node("c").op(), "sub");
  EXPECT_EQ(result.graph.node("p").ref("input"), "c");
}

struct PaddingCase {
  const char* label;
  Dims input;
  std::vector<std::int32_t> paddings;
  std::vector<std::int32_t> crops;
  Padding inner;
  Ints head, tail, output_shape;
};

// On each side the result is the padding less the crop, plus the inner convolution's own padding
// times the dilation.
TEST(DilatedConv, PaddingIsWhatThePaddingsAndCropsAskFor) {
  // Third row, height: 65 + 2 + 3 = 70 splits into 35, the VALID kernel leaves 33, joining gives
  // 66 and the crop of 1 gives 65; the tail is 3 - 1 = 2. Fourth row: the batched height is 32,
  // SAME pads it by 1 on each side, and 1 * 2 = 2.
  const PaddingCase cases[] = {
      {"SAME: the paddings add the dilated kernel's overhang", {1, 64, 64, 16}, {2, 2, 2, 2},
       {0, 0, 0, 0}, Padding::VALID, {0, 2, 2, 0}, {0, 2, 2, 0}, {1, 64, 64, 8}},
      {"VALID: no padding, the output shrinks", {1, 64, 64, 16}, {0, 0, 0, 0}, {0, 0, 0, 0},
       Padding::VALID, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 60, 60, 8}},
      {"crops take back what divisibility added", {1, 65, 63, 16}, {2, 3, 2, 3}, {0, 1, 0, 1},
       Padding::VALID, {0, 2, 2, 0}, {0, 2, 2, 0}, {1, 65, 63, 8}},
      {"the inner convolution's own SAME padding scales by the dilation", {1, 64, 64, 16},
       {0, 0, 0, 0}, {0, 0, 0, 0}, Padding::SAME, {0, 2, 2, 0}, {0, 2, 2, 0}, {1, 64, 64, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pattern p;
    p.input = c.input;
    p.paddings = c.paddings;
    p.crops = c.crops;
    p.options = testkit::conv2d_options(c.inner, 1, 1);
    const ImportResult result = run_import(pattern_builder(std::move(p)));
    const NodeAttributes& conv = result.graph.node("c");
    EXPECT_EQ(conv.ints("head"), c.head);
    EXPECT_EQ(conv.ints("tail"), c.tail);
    EXPECT_EQ(conv.output_shape(), c.output_shape);
  }
}

TEST(DilatedConv, DepthwiseConvolutionReadsThroughTheMarkerToo) {
  Pattern p;
  p.conv = BuiltinOperator::DEPTHWISE_CONV_2D;
  // 16 input channels times the depth multiplier 2 passed below; the two must change together,
  // since the filter and bias sizes come from this value.
  p.out_channels = 32;
  p.options = testkit::depthwise_conv2d_options(Padding::VALID, 1, 1, 2);
  const ImportResult result = run_import(pattern_builder(std::move(p)));
  const NodeAttributes& conv = result.graph.node("c");
  EXPECT_EQ(conv.integer("groups"), 16);
  EXPECT_EQ(conv.ints("dilation"), (Ints{1, 2, 2, 1}));
  EXPECT_EQ(conv.output_shape(), (Ints{1, 64, 64, 32}));
}

TEST(DilatedConv, ModelOutputNamedAfterTheClosingTensorKeepsItsNode) {
  Pattern p;
  p.consumer = false;
  const ImportResult result = run_import(pattern_builder(std::move(p)));
  EXPECT_EQ(result.outputs, Names{"r"});
  ASSERT_TRUE(result.graph.has_node("r"));
  EXPECT_EQ(result.graph.node("r").op(), "conv");
  EXPECT_FALSE(result.graph.has_node("c"));
  EXPECT_EQ(names_of(result.graph.in_edges("r"), true), (Names{"x", "w", "bias"}));
}

TEST(DilatedConv, MarkerStandsForTheUnbatchedTensor) {
  Pattern p;
  // Without the closing operator and the consumer, the model holds just SPACE_TO_BATCH_ND and the
  // convolution, so cutting the list to one operator leaves the marker alone.
  p.close = false;
  p.consumer = false;
  TfliteBuilder b = pattern_builder(std::move(p));
  // Only the SPACE_TO_BATCH_ND: its output is the model output.
  b.model().subgraphs[0]->operators.resize(1);
  // Index 3 is s. The output list pointed at c, which no operator produces once the convolution is
  // gone.
  b.model().subgraphs[0]->outputs = {3};
  const Imported imported = import_model(b);
  const NodeAttributes& marker = imported.node("s");
  EXPECT_EQ(marker.keys(), (Names{"op", "input", "dilation", "datatype", "output_shape"}));
  EXPECT_EQ(marker.op(), "space_to_batch");
  EXPECT_EQ(marker.ref("input"), "x");
  EXPECT_EQ(marker.ints("dilation"), (Ints{2, 2}));
  EXPECT_EQ(marker.datatype(), DType::float32);
  // This is the shape of x. The batched tensor would be [4, 34, 34, 16], from a batch of 2 * 2 and
  // (64 + 4) / 2 = 34.
  EXPECT_EQ(marker.output_shape(), (Ints{1, 64, 64, 16}));
  EXPECT_EQ(imported.producers("s"), Names{"x"});
}

TEST(DilatedConv, TwoConvolutionsMayShareOneMarker) {
  TfliteBuilder b = pattern_builder({});
  // A second convolution on the same SPACE_TO_BATCH_ND output, closed alike.
  const int w = float_constant(b, "w_second", {8, 3, 3, 16});
  const int c2 = b.add_tensor("c2", {9, 9, 9, 9});
  b.omit_shape(c2);
  const int block = int32_constant(b, "block3", {2, 2}, {2});
  const int crops = int32_constant(b, "crops3", {0, 0, 0, 0}, {2, 2});
  const int r2 = b.add_tensor("r2", {9, 9, 9, 9});
  b.omit_shape(r2);
  // Input 3 is s, which the first convolution reads too; -1 leaves out the bias.
  b.add_operator(BuiltinOperator::CONV_2D, {3, w, -1}, {c2},
                 testkit::conv2d_options(Padding::VALID, 1, 1));
  b.add_operator(BuiltinOperator::BATCH_TO_SPACE_ND, {c2, block, crops}, {r2},
                 space_batch_options(BuiltinOperator::BATCH_TO_SPACE_ND));
  b.mark_output(r2);
  const Imported imported = import_model(b);
  // The second is a model output through its BATCH_TO_SPACE_ND, whose name it takes.
  for (const char* conv : {"c", "r2"}) {
    EXPECT_EQ(imported.node(conv).ref("input"), "x") << conv;
    EXPECT_EQ(imported.node(conv).ints("head"), (Ints{0, 2, 2, 0})) << conv;
  }
  // With both convolutions reading x directly, the marker has no reader left and must be gone.
  EXPECT_FALSE(imported.loader->nxgraph.has_node("s"));
}

TEST(DilatedConv, LoneBatchToSpaceIsReportedNotDropped) {
  // BATCH_TO_SPACE_ND on a graph input rearranges real data.
  TfliteBuilder b;
  const int x = b.add_input("x", {4, 8, 8, 3});
  const int block = int32_constant(b, "block", {2, 2}, {2});
  const int crops = int32_constant(b, "crops", {0, 0, 0, 0}, {2, 2});
  const int r = b.add_tensor("r", {1, 16, 16, 3});
  b.add_operator(BuiltinOperator::BATCH_TO_SPACE_ND, {x, block, crops}, {r},
                 space_batch_options(BuiltinOperator::BATCH_TO_SPACE_ND));
  const int p = b.add_tensor("p", {1, 16, 16, 3});
  // The pool brings out the error: the unsupported operator leaves no node for r, and the import
  // fails when this next operator needs it.
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {r}, {p},
                 testkit::pool2d_options(Padding::SAME, 1, 1, 1, 1));
  b.mark_output(p);
  auto loader = loader_for(b);
  StdoutCapture capture;
  expect_error([&] { import_all(*loader); }, ErrorKind::lookup,
               "operator 1 (MAX_POOL_2D): input 0 is tensor 'r'");
  const Lines printed = split_lines(capture.take());
  EXPECT_EQ(printed, Lines{"Operation BATCH_TO_SPACE_ND not supported"});
}

TEST(DilatedConv, MarkerReadByAnythingButAConvolutionFailsTheExport) {
  // SPACE_TO_BATCH_ND straight into MAX_POOL_2D.
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8, 8, 3});
  const int block = int32_constant(b, "block", {2, 2}, {2});
  const int paddings = int32_constant(b, "paddings", {0, 0, 0, 0}, {2, 2});
  const int s = b.add_tensor("s", {4, 4, 4, 3});
  b.add_operator(BuiltinOperator::SPACE_TO_BATCH_ND, {x, block, paddings}, {s},
                 space_batch_options(BuiltinOperator::SPACE_TO_BATCH_ND));
  const int p = b.add_tensor("p", {4, 4, 4, 3});
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {s}, {p},
                 testkit::pool2d_options(Padding::SAME, 1, 1, 1, 1));
  b.mark_output(p);
  StdoutCapture capture;
  // The import keeps the marker as a node, so this test has to go on to the export, where the
  // pool's read of s fails. The driver is built outside expect_error and must succeed.
  BryndalOptimizer driver(make_model_bytes(b.finish()));
  BryndalExporter exporter(driver, "model", test::no_map());
  expect_error([&] { exporter.run(); }, ErrorKind::lookup, "node 'p' reads 's' through 'input'");
  const auto lines = test::lines_of(capture.take());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING: unsupported op space_to_batch"),
            lines.end());
}

TEST(DilatedConv, FormsOneConvolutionCannotReproduceAreRefused) {
  // Each row departs from the default Pattern to break one condition of the folding. In the last
  // row the top padding would come out as 0 - 1 = -1.
  const struct {
    const char* label;
    Pattern pattern;
    std::string reason;
  } cases[] = {
      {"stride on the batched tensor",
       {.options = testkit::conv2d_options(Padding::VALID, 2, 2)},
       "the convolution has a stride or dilation of its own"},
      {"output read by another operator", {.close = false},
       "its output is read by operator 2 (MAX_POOL_2D)"},
      {"output is a model output", {.close = false, .consumer = false},
       "its output is a model output"},
      {"crops larger than the paddings", {.paddings = {0, 0, 0, 0}, .crops = {1, 0, 0, 0}},
       "the crops remove more than the paddings add"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto loader = loader_for(pattern_builder(c.pattern));
    // SPACE_TO_BATCH_ND is operator 0 in each row, so the convolution is operator 1 and only the
    // reason varies.
    expect_error([&] { printed_by([&] { import_all(*loader); }); }, ErrorKind::unsupported,
                 "operator 1 (CONV_2D) reads a SPACE_TO_BATCH_ND output: " + c.reason);
  }
}

}  // namespace
}  // namespace bryndal
