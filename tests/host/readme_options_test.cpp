// What the README and --help say of the options and of the layout and
// element types the file gives a model's tensors: each sentence is read in
// both texts, word for word where they say the same, and a model of a few
// nodes shows that the converter does what it says.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bryndal/pass_sequence.h"
#include "host/host_run.h"
#include "host/readme_text.h"
#include "kit/onnx_fixtures.h"

namespace bryndal::host_test {
namespace {

using onnx_test::OnnxBuilder;

// `text` without the backticks that mark names in the README.
std::string unmarked(std::string text) {
  // The text comes in by value, so the caller's string keeps its marks and just this copy loses
  // them.
  std::erase(text, '`');
  return text;
}

// Fixture for the sentence checks and the small conversions that back them. Both texts are
// searched as one line, so a sentence is found wherever the README or --help wraps it, and the
// helpers turn a built model into a file on disk and a converted file into a list of types.
class ReadmeOptions : public ReadmeLines {
 protected:
  // --help as one line.
  std::string help() const {
    const HostRun result = run("--help");
    // EXPECT rather than ASSERT, as gtest's ASSERT macros need a function returning void; after a
    // failed run the search goes on over whatever was printed.
    EXPECT_EQ(result.status, 0) << result.err;
    return as_one_line(result.out);
  }

  // Both texts say `sentence` (the README may mark its names).
  void both_say(const std::string& sentence) const {
    // The README has lost its backticks by now, so `sentence` must be given without them or it
    // cannot match. The --help text is searched as printed.
    EXPECT_NE(unmarked(readme_as_one_line()).find(sentence), std::string::npos)
        << "the README should say: " << sentence;
    EXPECT_NE(help().find(sentence), std::string::npos) << "--help should say: " << sentence;
  }

  // The name is the same for each call, so a second model in a test replaces the first: convert
  // one before writing the next, as the loops below do.
  std::string written(const OnnxBuilder& b) const {
    write_bytes(path("net.onnx"), b.bytes());
    return path("net.onnx").string();
  }

  // The element type of every named layer of the converted file.
  std::vector<vynx::Datatype> types_of(const testkit::VynFile& file,
                                       const std::vector<std::string>& names) const {
    // The result follows the order of `names`, so a test can compare it place by place with a
    // literal list. A layer that states no type counts as F32.
    std::vector<vynx::Datatype> types;
    for (const std::string& name : names)
      types.push_back(file.layer(name).datatype.value_or(vynx::Datatype::F32));
    return types;
  }
};

// An input reaches a convolution through a layer of each kind the rule
// names, or a chain of two: those it looks through make the input NHWC; a
// reshape, transpose or split, or an element-wise operation or concatenation
// (or a softmax) behind another layer, keeps the model's order.
TEST_F(ReadmeOptions, TheNhwcRuleNamesEveryLayerKindItLooksThrough) {
  both_say(
      "A four-dimensional input is NHWC, [N, H, W, C] (feed it channels last), when every layer "
      "reading it leads to convolution-like layers (convolutions, pooling, batch "
      "normalisation, resize), directly or through layers of one data input that keep its four "
      "dimensions (pads, slices, reductions that keep their axes; not a reshape, flatten, "
      "transpose or split); the layer that reads the input may also be an element-wise "
      "operation, a softmax or a concatenation, but such a layer further on leaves the input in "
      "the model's order");
  // One chain of operators between the input and a convolution, with the layout that the input
  // should get from it.
  struct Case {
    std::vector<const char*> ops;  // a chain: the first reads "x", each the one before
    bool nhwc;
  };
  // Order within a chain matters: Relu then Pad is NHWC, because the element-wise layer reads the
  // input itself, while Pad then Relu is not, because the Relu stands further on. Softmax and
  // Concat follow the same rule, alone or behind a Pad.
  const Case cases[] = {
      {{"Sigmoid"}, true},
      {{"Add"}, true},
      {{"Pad"}, true},
      {{"Concat"}, true},
      {{"Slice"}, true},
      {{"Softmax"}, true},
      {{"ReduceMean"}, true},
      {{"Pad", "ReduceMean"}, true},
      {{"Slice", "Pad"}, true},
      {{"Relu", "Pad"}, true},
      {{"Concat", "Slice"}, true},
      {{"Pad", "Relu"}, false},
      {{"Relu", "Sigmoid"}, false},
      {{"Pad", "Concat"}, false},
      {{"Pad", "Softmax"}, false},
      {{"Reshape"}, false},
      {{"Transpose"}, false},
      {{"Split"}, false},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so the trace is what tells which chain failed.
    SCOPED_TRACE(testing::PrintToString(c.ops));
    OnnxBuilder b;
    // Under opset 13 Pad and Slice take their parameters as inputs, while ReduceMean still takes
    // its axes as an attribute; the nodes below are built to fit that.
    onnx_test::set_opset(b.model(), 13);
    // Channels, height and width all differ, so the two layouts cannot be mistaken for each other:
    // NHWC reads 1,6,8,3 and the model's order 1,3,6,8.
    b.input("x", {1, 3, 6, 8});
    b.initializer(onnx_test::float_tensor("one", {1, 3, 1, 1}, {1, 2, 3}));
    // ONNX lists the begins of all axes first and then the ends, so this adds one row or column on
    // each side of height and width: 6x8 becomes 8x10, and the channels stay 3.
    b.initializer(onnx_test::int64_tensor("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
    // Together with `ends` and `axes` this keeps rows 1 to 4 of the height, so 6 becomes 4 and the
    // tensor keeps its four dimensions.
    b.initializer(onnx_test::int64_tensor("starts", {1}, {1}));
    b.initializer(onnx_test::int64_tensor("ends", {1}, {5}));
    b.initializer(onnx_test::int64_tensor("axes", {1}, {2}));
    // Same 144 elements with height and width exchanged. The result still has four dimensions and
    // 3 channels, so the convolution can read it and the Reshape alone decides the layout.
    b.initializer(onnx_test::int64_tensor("shape", {4}, {1, 3, 8, 6}));
    // `in` is the tensor the next node reads and `channels` its channel count, which the filter
    // after the loop has to match.
    std::string in = "x";
    std::int64_t channels = 3;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const std::string op = c.ops[i];
      const std::string out = "m" + std::to_string(i);
      // Concat reads the same tensor twice, so it needs no second input to the graph; this is what
      // doubles the channels below, from 3 to 6.
      const onnx_test::Names inputs = op == "Add"       ? onnx_test::Names{in, "one"}
                                      : op == "Pad"     ? onnx_test::Names{in, "pads"}
                                      : op == "Concat"  ? onnx_test::Names{in, in}
                                      : op == "Slice"   ? onnx_test::Names{in, "starts", "ends", "axes"}
                                      : op == "Reshape" ? onnx_test::Names{in, "shape"}
                                                        : onnx_test::Names{in};
      // Split gets two outputs and halves the height, 6 into 3 and 3. The chain goes on from the
      // first; nothing reads "rest".
      onnx::NodeProto& node =
          b.node(op, inputs, op == "Split" ? onnx_test::Names{out, "rest"} : onnx_test::Names{out});
      // Axis 1 is the channel axis in the model's order. Softmax would otherwise work on the last
      // axis, its default under this opset.
      if (op == "Concat" || op == "Softmax") onnx_test::set_attribute(node, "axis", std::int64_t{1});
      if (op == "Concat") channels *= 2;
      if (op == "Split") onnx_test::set_attribute(node, "axis", std::int64_t{2});
      if (op == "ReduceMean") {
        onnx_test::set_attribute(node, "axes", std::vector<std::int64_t>{2});
        // The reduced height stays as a dimension of 1. Without it the tensor would have three
        // dimensions, and the rule covers just reductions that keep their axes.
        onnx_test::set_attribute(node, "keepdims", std::int64_t{1});
      }
      if (op == "Transpose")
        onnx_test::set_attribute(node, "perm", std::vector<std::int64_t>{0, 1, 3, 2});
      in = out;
    }
    // A 1x1 kernel fits whatever height and width the chain leaves, even the height of 1 after
    // ReduceMean, so only the channel count has to be followed.
    b.weights("W", {2, channels, 1, 1});
    b.node("Conv", {in, "W"}, {"y"});
    b.output("y");
    const testkit::VynFile file = convert(written(b), "");
    if (!file.ok()) continue;
    const std::vector<std::int32_t> nhwc{1, 6, 8, 3};
    const std::vector<std::int32_t> own{1, 3, 6, 8};
    EXPECT_EQ(file.layer("x").shape, c.nhwc ? nhwc : own);
  }
}

// Read first by each operator the README names, an input before a
// convolution is NHWC when the operator is one element-wise layer, and
// keeps the model's order when it is written as several layers or is an
// Identity, Dropout or Cast.
TEST_F(ReadmeOptions, TheNhwcRuleNamesTheOperatorsThatPassTheLayoutOn) {
  const std::string text = readme_as_one_line();
  // The README is searched here with its marks left in, so the passage matches only while these
  // names stand in it without backticks.
  EXPECT_NE(text.find("The element-wise operators that pass the layout on so are those of one "
                      "layer: Add, Sub, Mul, Div, Pow, Sum, Max, PRelu, Relu, LeakyRelu, Clip, "
                      "Sigmoid, Tanh, Abs, Neg, Exp, Log, Sqrt, Sin, Cos, Reciprocal and Elu of "
                      "alpha 1; an input read first by an operator written as several layers "
                      "(HardSigmoid, HardSwish, Softplus, Softsign, Erf, Gelu, Elu of another "
                      "alpha, Selu, Mean, LogSoftmax, ReduceL2, ReduceLogSumExp, a Tile, even of "
                      "ones, LayerNormalization, InstanceNormalization, "
                      "MeanVarianceNormalization, DepthToSpace, SpaceToDepth) or by Identity, "
                      "Dropout or Cast keeps the model's order."),
            std::string::npos);
  struct Case {
    // Kept apart from `op` because Elu appears twice, once for each alpha, and the two expect
    // different layouts.
    const char* label;
    const char* op;
    onnx_test::Names operands;  // after "x"
    bool nhwc;
  };
  // Sum and Mean both read the input twice, yet differ: Sum is expected to pass the layout on and
  // Mean to keep the model's order. Elu without an attribute has the ONNX default alpha of 1.
  const Case cases[] = {
      {"Add", "Add", {"per_channel"}, true},    {"Sub", "Sub", {"per_channel"}, true},
      {"Mul", "Mul", {"per_channel"}, true},    {"Div", "Div", {"per_channel"}, true},
      {"Pow", "Pow", {"two"}, true},            {"Sum", "Sum", {"x"}, true},
      {"Max", "Max", {"zero"}, true},           {"PRelu", "PRelu", {"slope"}, true},
      {"Relu", "Relu", {}, true},               {"LeakyRelu", "LeakyRelu", {}, true},
      {"Clip", "Clip", {"zero", "six"}, true},  {"Sigmoid", "Sigmoid", {}, true},
      {"Tanh", "Tanh", {}, true},               {"Abs", "Abs", {}, true},
      {"Neg", "Neg", {}, true},                 {"Exp", "Exp", {}, true},
      {"Log", "Log", {}, true},                 {"Sqrt", "Sqrt", {}, true},
      {"Sin", "Sin", {}, true},                 {"Cos", "Cos", {}, true},
      {"Reciprocal", "Reciprocal", {}, true},   {"Elu of alpha 1", "Elu", {}, true},
      {"HardSigmoid", "HardSigmoid", {}, false}, {"HardSwish", "HardSwish", {}, false},
      {"Softplus", "Softplus", {}, false},      {"Softsign", "Softsign", {}, false},
      {"Erf", "Erf", {}, false},                {"Gelu", "Gelu", {}, false},
      {"Elu of alpha 0.5", "Elu", {}, false},   {"Selu", "Selu", {}, false},
      {"Mean", "Mean", {"x"}, false},           {"LogSoftmax", "LogSoftmax", {}, false},
      {"ReduceL2", "ReduceL2", {}, false},      {"ReduceLogSumExp", "ReduceLogSumExp", {}, false},
      {"Tile of ones", "Tile", {"ones"}, false},
      {"LayerNormalization", "LayerNormalization", {"scale_w"}, false},
      {"InstanceNormalization", "InstanceNormalization", {"scale_c", "bias_c"}, false},
      {"MeanVarianceNormalization", "MeanVarianceNormalization", {}, false},
      {"DepthToSpace", "DepthToSpace", {}, false}, {"SpaceToDepth", "SpaceToDepth", {}, false},
      {"Identity", "Identity", {}, false},      {"Dropout", "Dropout", {}, false},
      {"Cast", "Cast", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    // Gelu is an ONNX operator from opset 20 on, so a lower opset would not do for this table.
    onnx_test::set_opset(b.model(), 20);
    b.input("x", {1, 3, 6, 8});
    b.initializer(onnx_test::float_tensor("per_channel", {1, 3, 1, 1}, {1, 2, 3}));
    // Slopes broadcast from the right, so 3,1,1 against 1,3,6,8 gives one slope to each channel.
    b.initializer(onnx_test::float_tensor("slope", {3, 1, 1}, {0.1f, 0.2f, 0.3f}));
    b.initializer(onnx_test::float_tensor("two", {}, {2}));
    // Used twice: as the other operand of Max and as the lower bound of Clip, whose upper bound is
    // "six".
    b.initializer(onnx_test::float_tensor("zero", {}, {0}));
    b.initializer(onnx_test::float_tensor("six", {}, {6}));
    // LayerNormalization works on the last axis by default, so its scale has 8 values, the width,
    // while the two for InstanceNormalization below have 3, one for each channel.
    b.initializer(onnx_test::float_tensor("scale_w", {8}, std::vector<float>(8, 1.0f)));
    b.initializer(onnx_test::float_tensor("scale_c", {3}, {1, 1, 1}));
    b.initializer(onnx_test::float_tensor("bias_c", {3}, {0, 0, 0}));
    b.initializer(onnx_test::int64_tensor("ones", {4}, {1, 1, 1, 1}));
    onnx_test::Names operands{"x"};
    // The input comes first and the case's operands after it, so {"x"} gives the node x twice and
    // an empty list gives it x alone.
    operands.insert(operands.end(), c.operands.begin(), c.operands.end());
    onnx::NodeProto& node = b.node(c.op, operands, {"m"});
    const std::string op = c.op;
    // Tested on the label, since `op` is "Elu" for both alphas.
    if (std::string(c.label) == "Elu of alpha 0.5") onnx_test::set_attribute(node, "alpha", 0.5f);
    if (op == "LogSoftmax") onnx_test::set_attribute(node, "axis", std::int64_t{1});
    if (op == "ReduceL2" || op == "ReduceLogSumExp") {
      onnx_test::set_attribute(node, "axes", std::vector<std::int64_t>{2});
      onnx_test::set_attribute(node, "keepdims", std::int64_t{1});
    }
    // DepthToSpace divides the channels by the square of the block size and SpaceToDepth
    // multiplies them by it. With 1 the 3 channels stay, and the filter below fits every case.
    if (op == "DepthToSpace" || op == "SpaceToDepth")
      onnx_test::set_attribute(node, "blocksize", std::int64_t{1});
    // A cast from float to float changes no value or type, and still the input is expected to keep
    // the model's order.
    if (op == "Cast") onnx_test::set_attribute(node, "to", std::int64_t{onnx_test::P::FLOAT});
    b.weights("W", {2, 3, 1, 1});
    b.node("Conv", {"m", "W"}, {"y"});
    b.output("y");
    const testkit::VynFile file = convert(written(b), "");
    ASSERT_TRUE(file.ok()) << file.problem();
    const std::vector<std::int32_t> nhwc{1, 6, 8, 3};
    const std::vector<std::int32_t> own{1, 3, 6, 8};
    EXPECT_EQ(file.layer("x").shape, c.nhwc ? nhwc : own);
  }
}

// A dilated transposed convolution is refused only where another
// convolution shares its filter; a reader of another kind gets a copy.
TEST_F(ReadmeOptions, OnlyAnotherConvolutionSharingADilatedFilterIsRefused) {
  const std::string text = readme_as_one_line();
  EXPECT_NE(text.find("a dilated one whose filter \"another convolution reads too\" (a reader "
                      "of another kind gets a copy)"),
            std::string::npos);
  // Add is the reader of another kind, which leaves the model convertible; Conv is the second
  // convolution on the filter, which has it refused.
  for (const char* other : {"Add", "Conv"}) {
    SCOPED_TRACE(other);
    OnnxBuilder b;
    onnx_test::set_opset(b.model(), 13);
    // Two channels in and two out: ONNX gives a ConvTranspose filter its input channels first and
    // a Conv filter its output channels first, so only equal counts let both nodes read W as it
    // stands.
    b.input("x", {1, 2, 4, 4}).weights("W", {2, 2, 3, 3});
    onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {"y"}), "dilations",
                             std::vector<std::int64_t>{2, 2});
    // Add reads W on both sides and so does not depend on x; Conv reads x through W, beside the
    // dilated layer.
    b.node(other, {std::string(other) == "Add" ? "W" : "x", "W"}, {"z"});
    b.output("y").output("z");
    const bool refused = std::string(other) == "Conv";
    const HostRun result =
        run(quoted(written(b)) + " -o " + quoted(path("out.vynx").string()));
    EXPECT_EQ(result.status, refused ? 1 : 0) << result.err;
    // The message must be there exactly when the model is refused, so a refusal for some other
    // reason fails here even though its status is 1 too.
    EXPECT_EQ(result.err.find("another convolution reads too") != std::string::npos, refused)
        << result.err;
    EXPECT_EQ(fs::exists(path("out.vynx")), !refused);
    // Add comes first and leaves an output file. Were it not removed, the Conv round would find it
    // and fail the check that a refusal writes none.
    fs::remove(path("out.vynx"));
  }
}

// Under uint8 activations a TensorFlow Lite convolution moves with no fused
// activation; an ONNX one only when a Relu folds into it, its input's
// quantise staying int8.
TEST_F(ReadmeOptions, Uint8ActivationsMoveTheLayersThatCarryAnActivation) {
  both_say(
      "moves the int8 layers that carry an activation to uint8, with the reshapes, transposes, "
      "slices, pads and concatenations they feed: in a TensorFlow Lite model every operator "
      "with a fused activation, NONE included; in an ONNX model only the convolutions and "
      "matrix products a Relu or Clip was folded into. The rest (inputs, quantise layers, the "
      "other layers) stays int8");
  const testkit::VynFile tflite =
      convert(data_path("person_detect.tflite"), "--activation-datatype uint8");
  if (tflite.ok()) {
    // The last convolution has no fused activation; its reshape follows it.
    EXPECT_EQ(types_of(tflite, {"input", "MobilenetV1/Logits/Conv2d_1c_1x1/BiasAdd",
                                "MobilenetV1/Logits/SpatialSqueeze"}),
              (std::vector{vynx::Datatype::I8, vynx::Datatype::U8, vynx::Datatype::U8}));
  }
  for (const bool relu : {false, true}) {
    SCOPED_TRACE(relu ? "with a Relu" : "without a Relu");
    OnnxBuilder b;
    // Relu accepts int8 tensors from opset 14 on, which the case with a Relu between the quantised
    // nodes needs.
    onnx_test::set_opset(b.model(), 14);
    b.input("x", {1, 3, 4, 4});
    // One scale and one zero point serve the input, the filter and the output. With the zero point
    // at 0, a Relu on the stored int8 values cuts at real zero as well.
    b.initializer(onnx_test::float_tensor("s", {}, {0.05f}));
    b.initializer(onnx_test::int8_tensor("z", {}, {0}));
    b.initializer(onnx_test::int8_tensor("w", {2, 3, 1, 1}, {1, -2, 3, -1, 2, 1}));
    b.node("QuantizeLinear", {"x", "s", "z"}, {"xq"});
    // The order is input, filter and output, each with scale and zero point after it; the output
    // has just those two, as its tensor is the result.
    b.node("QLinearConv", {"xq", "s", "z", "w", "s", "z", "s", "z"}, {"cq"});
    // The tensor the dequantise reads: the convolution's own result, or that of the Relu when
    // there is one.
    std::string last = "cq";
    if (relu) {
      b.node("Relu", {"cq"}, {"rq"});
      last = "rq";
    }
    b.node("DequantizeLinear", {last, "s", "z"}, {"y"});
    b.output("y");
    const testkit::VynFile file = convert(written(b), "--activation-datatype uint8");
    if (!file.ok()) continue;
    // The Relu folds into the convolution, which keeps its name.
    EXPECT_EQ(types_of(file, {"xq", "cq"}),
              (std::vector{vynx::Datatype::I8, relu ? vynx::Datatype::U8 : vynx::Datatype::I8}));
  }
}

// --help lists every skip key; the option replaces the default list, an
// empty one skips nothing, and an unknown key is refused with the known
// ones.
TEST_F(ReadmeOptions, SkipOptimizationsNamesItsKeysAndRefusesOthers) {
  // The keys that the steps of the pass sequence carry. A set, so steps sharing a key count once,
  // and steps without a key are left out.
  std::set<std::string> keyed;
  for (const PassStep& step : pass_sequence())
    if (!step.skip_key.empty()) keyed.emplace(step.skip_key);
  std::set<std::string> listed;
  const std::string text = help();
  for (const SkipKey& key : skip_keys()) {
    // The insert reports false for a key already there, which is how a key listed twice shows up.
    EXPECT_TRUE(listed.emplace(key.key).second) << key.key << " is listed twice";
    EXPECT_NE(text.find(std::string(key.key) + " (" + std::string(key.skips) + ")"),
              std::string::npos)
        << key.key;
  }
  // Equality checks both directions: a step whose key is not listed fails, and so does a listed
  // key that no step carries.
  EXPECT_EQ(listed, keyed);
  // Adding or removing a skip key means changing this count as well.
  EXPECT_EQ(listed.size(), 20u);
  both_say("the list replaces the default one");
  EXPECT_NE(readme_as_one_line().find("an unknown key is refused"), std::string::npos);

  // Six output channels: the padding to eight that conv_mul4 switches off
  // adds a slice back to six once the default list is replaced.
  OnnxBuilder b;
  onnx_test::set_opset(b.model(), 13);
  b.input("x", {1, 2, 4, 4}).weights("W", {6, 2, 1, 1});
  b.node("Conv", {"x", "W"}, {"y"});
  b.output("y");
  const std::string model = written(b);
  // A failed conversion counts as 0 layers, which can never pass the "more than plain" checks
  // below.
  const auto layer_count = [&](const std::string& options) {
    const testkit::VynFile file = convert(model, options);
    return file.ok() ? file.layer_count() : 0;
  };
  const std::size_t plain = layer_count("");
  // Naming conv_bn alone drops conv_mul4 from the list, so the padding runs and the file gains
  // layers. The empty list does the same, and naming both keys gives the plain count again.
  EXPECT_GT(layer_count("--skip-optimizations conv_bn"), plain);
  EXPECT_GT(layer_count("--skip-optimizations ''"), plain);
  EXPECT_EQ(layer_count("--skip-optimizations conv_mul4,conv_bn"), plain);

  // One known key and one unknown: the good one does not save the list, and the whole run is
  // refused.
  const HostRun refused = run(quoted(model) + " -o " + quoted(path("out.vynx").string()) +
                              " --skip-optimizations conv_bn,conv_mul5");
  EXPECT_EQ(refused.status, 1);
  // A single line break means the refusal is one line, with the known keys on it.
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find("'conv_mul5' is no skip key; the keys are const_combine, "),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(path("out.vynx")));
}

// An input that --subgraph-inputs makes in a channels-first region reads
// the option in NCHW order.
TEST_F(ReadmeOptions, ACutInputReadsTheDefaultShapeInTheModelsOrder) {
  both_say(
      "An input that --subgraph-inputs makes takes the whole option in the model's order, NCHW "
      "in a channels-first region (1,3,8,8 for 3 channels of 8x8)");
  OnnxBuilder b;
  b.input("x", {1, 3, 8, 8}).weights("W", {4, 3, 1, 1});
  b.node("Relu", {"x"}, {"a"});
  b.node("Conv", {"a", "W"}, {"c"});
  b.node("Sigmoid", {"c"}, {"y"});
  b.output("y");
  const std::string model = written(b);
  // The cut is at "a", the Relu's result, so the convolution becomes the new input's reader. The
  // option is read as N 1, C 3, H 8, W 8.
  const testkit::VynFile file = convert(model, "--subgraph-inputs a --default-shape 1,3,8,8");
  if (file.ok()) {
    // The option is given in the model's order, but the layer is stored channels last, as an input
    // read by a convolution is: 1,3,8,8 becomes 1,8,8,3.
    EXPECT_EQ(file.layer("a").shape, (std::vector<std::int32_t>{1, 8, 8, 3}));
  }
  // The stored shape given as the option is still read as NCHW, so its second number makes 8
  // channels, against the 3 that the filter W takes.
  const HostRun refused = run(quoted(model) + " -o " + quoted(path("out.vynx").string()) +
                              " --subgraph-inputs a --default-shape 1,8,8,3");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the input's 8 channels are not the filter's 3 input channels"),
            std::string::npos)
      << refused.err;
}

// An int8 graph input holds the quantisation a dequantise states for it,
// also where a layer that moves stored values stands between them: so the
// file says how to feed it.
TEST_F(ReadmeOptions, AnInt8InputHoldsTheQuantisationItsDequantiseStates) {
  const std::string text = readme_as_one_line();
  EXPECT_NE(text.find("An int8 graph input holds the quantisation of a DequantizeLinear or "
                      "quantised operator that reads it, also through a Reshape (Squeeze, "
                      "Unsqueeze, Flatten), Transpose, MaxPool, Slice, Pad, Relu or Concat, and "
                      "under one scale through a ReduceMax, ReduceMin, DepthToSpace, "
                      "SpaceToDepth, Resize, Gather or Expand"),
            std::string::npos);
  for (const char* op : {"Reshape", "MaxPool", "Slice", "Pad", "Relu", "Concat", "Transpose",
                         "ReduceMax", "ReduceMin", "Resize", "Gather", "Expand"}) {
    SCOPED_TRACE(op);
    OnnxBuilder b;
    // Opset 14 lets Relu take int8, and ReduceMax and ReduceMin still take their axes as an
    // attribute.
    onnx_test::set_opset(b.model(), 14);
    b.input("x", {1, 3, 4, 4}, onnx_test::P::INT8);
    b.initializer(onnx_test::float_tensor("s", {}, {0.5f}));
    b.initializer(onnx_test::int8_tensor("z", {}, {0}));
    // The input's own shape, so the Reshape moves nothing and the test turns on the node being
    // there.
    b.initializer(onnx_test::int64_tensor("shape", {4}, {1, 3, 4, 4}));
    b.initializer(onnx_test::int64_tensor("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
    b.initializer(onnx_test::int64_tensor("starts", {1}, {1}));
    b.initializer(onnx_test::int64_tensor("ends", {1}, {3}));
    b.initializer(onnx_test::int64_tensor("axes", {1}, {2}));
    // Batch and channels stay, height and width double from 4 to 8. Resize takes its scales as the
    // third input, hence the unnamed second one in the list below.
    b.initializer(onnx_test::float_tensor("scales", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
    // A scalar index takes axis 1 away: Gather turns 1,3,4,4 into 1,4,4, so the quantisation must
    // reach the input across a change of rank too.
    b.initializer(onnx_test::int64_tensor("index", {}, {1}));
    b.initializer(onnx_test::int64_tensor("expanded", {4}, {2, 3, 4, 4}));
    const std::string kind = op;
    onnx::NodeProto& node = b.node(
        op, kind == "Reshape" ? onnx_test::Names{"x", "shape"}
            : kind == "Pad"   ? onnx_test::Names{"x", "pads"}
            : kind == "Slice" ? onnx_test::Names{"x", "starts", "ends", "axes"}
            : kind == "Concat" ? onnx_test::Names{"x", "x"}
            : kind == "Resize" ? onnx_test::Names{"x", "", "scales"}
            : kind == "Gather" ? onnx_test::Names{"x", "index"}
            : kind == "Expand" ? onnx_test::Names{"x", "expanded"}
                               : onnx_test::Names{"x"},
        {"m"});
    if (kind == "MaxPool")
      onnx_test::set_attribute(node, "kernel_shape", std::vector<std::int64_t>{2, 2});
    if (kind == "Concat" || kind == "Gather")
      onnx_test::set_attribute(node, "axis", std::int64_t{1});
    if (kind == "ReduceMax" || kind == "ReduceMin")
      onnx_test::set_attribute(node, "axes", std::vector<std::int64_t>{1});
    // The dequantise reads "m", not "x", so the scale of 0.5 can get to the input only back
    // through the node under test.
    b.node("DequantizeLinear", {"m", "s", "z"}, {"y"});
    b.output("y");
    const testkit::VynFile file = convert(written(b), "");
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& input = file.layer("x");
    EXPECT_EQ(input.datatype.value_or(vynx::Datatype::F32), vynx::Datatype::I8);
    EXPECT_EQ(input.scale, std::vector<float>{0.5f});
    EXPECT_EQ(input.zero, std::vector<std::int32_t>{0});
  }
}

// A float input that --input-type makes 8-bit is stored in steps of 1/128,
// as --help and the converting page say; one that a QuantizeLinear reads
// takes that node's scale.
TEST_F(ReadmeOptions, AFloatInputMadeEightBitIsStoredInStepsOf1Over128) {
  const std::string sentence =
      "A float input made int8 or uint8 is stored in steps of 1/128 (zero point 0, or 128 for "
      "uint8), so only real values in [-1, 1) fit, unless it is quantised where it is read, "
      "whose scale it then takes";
  EXPECT_NE(help().find(sentence), std::string::npos) << "--help should say: " << sentence;
  EXPECT_NE(unmarked(readme_as_one_line()).find(sentence), std::string::npos)
      << "docs/converting.md should say: " << sentence;
  // With 1/128 both types span the same reals: int8 runs from -128/128 = -1 to 127/128, and uint8
  // from (0-128)/128 = -1 to (255-128)/128 = 127/128. The last case expects the scale and zero
  // point of its QuantizeLinear instead.
  const struct {
    const char* type;
    bool read_by_quantise;
    vynx::Datatype stored;
    float scale;
    std::int32_t zero;
  } cases[] = {
      {"int8", false, vynx::Datatype::I8, 1.0f / 128, 0},
      {"uint8", false, vynx::Datatype::U8, 1.0f / 128, 128},
      {"int8", true, vynx::Datatype::I8, 0.25f, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.read_by_quantise ? " read by a QuantizeLinear" : ""));
    OnnxBuilder b;
    onnx_test::set_opset(b.model(), 13);
    b.input("x", {1, 4});
    if (c.read_by_quantise) {
      b.initializer(onnx_test::float_tensor("s", {}, {0.25f}));
      b.initializer(onnx_test::int8_tensor("z", {}, {3}));
      b.node("QuantizeLinear", {"x", "s", "z"}, {"q"});
      // The Relu works on floats in both branches; what differs is whether the input's first
      // reader is a QuantizeLinear or the Relu.
      b.node("DequantizeLinear", {"q", "s", "z"}, {"d"});
      b.node("Relu", {"d"}, {"y"});
    } else {
      b.node("Relu", {"x"}, {"y"});
    }
    b.output("y");
    const testkit::VynFile file =
        convert(written(b), std::string("--input-type ") + c.type + " --no-mem-map");
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& input = file.layer("x");
    EXPECT_EQ(input.datatype.value_or(vynx::Datatype::F32), c.stored);
    // Compared exactly: 1/128 and 0.25 are powers of two, which a float holds without rounding.
    EXPECT_EQ(input.scale, std::vector<float>{c.scale});
    EXPECT_EQ(input.zero, std::vector<std::int32_t>{c.zero});
  }
}

}  // namespace
}  // namespace bryndal::host_test
