// Passes over fully connected layers: zero biases, folded activations and
// output-major weights stored input-major. The transposition is checked by
// its numbers: the layer computes what it computed before, quantised
// per-channel weights included.

#include <sstream>

#include "dense_fixtures.h"

namespace bryndal::dense_passes_test::layer_test {
namespace {

constexpr const char* kZeroBias = "matmul_add_zero_bias";
constexpr const char* kActivation = "matmul_activation_folding_optimization";
constexpr const char* kToDense = "linear_to_dense_optimization";
// The fixed start of the warning. The test of refused layers appends a count when there is more
// than one layer, then the newline.
constexpr const char* kWarning =
    "WARNING: Currently unable to modify linear to dense for filters that are shared or are not "
    "constants.";

// x [2, 3] -> `layer_op` fc (weights fc_w, no bias) [2, 2].
GraphFixture one_layer(const std::string& layer_op, DType datatype = DType::float32) {
  GraphFixture f;
  f.input("x", {2, kInputs});
  // A linear layer reads its weights output-major as [2, 3], the other layers as [3, 2]. Both
  // forms hold the same matrix, so the choice of layer does not change the product.
  f.constant("fc_w", weights(layer_op == "linear"));
  // The record has neither a bias nor an activation key, and the fixture declares no model output;
  // tests that need one of these add it themselves.
  f.node("fc", op(layer_op, {{"A", operand("x")}, {"B", operand("fc_w")},
                             {"datatype", datatype}, {"output_shape", Ints{2, 2}}}));
  return f;
}

// --- zero biases ---------------------------------------------------------------

TEST(DenseZeroBias, EveryLayerWithoutBiasGetsZerosOfItsOwnType) {
  const struct {
    const char* what;
    const char* layer_op;
    std::optional<DType> datatype;  // none: an IR layer, which records none
    std::optional<Value> bias;      // none: no bias key
    DType stored;
  } cases[] = {
      {"float32 linear", "linear", DType::float32, std::nullopt, DType::float32},
      {"bias none", "dense", DType::float32, Value(None{}), DType::float32},
      {"bias a number", "dense", DType::float32, Value(0.0), DType::float32},
      {"int16 layer", "dense", DType::int16, std::nullopt, DType::int16},
      {"float16 layer", "dense", DType::float16, std::nullopt, DType::float16},
      {"no datatype", "dense", std::nullopt, std::nullopt, DType::float32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = one_layer(c.layer_op).driver();
    NodeAttributes& fc = d->qz_nx_graph.node("fc");
    // The weights have only 2 output columns, so a bias of 10 zeros shows that its length comes
    // from the last dimension of the layer's output_shape.
    fc.set("output_shape", Ints{1, 10});
    if (c.datatype) {
      fc.set("datatype", *c.datatype);
    } else {
      // one_layer always writes a datatype, so the row without one has to erase it; the zeros are
      // then expected as float32.
      fc.erase("datatype");
    }
    // None and a plain number are present under the key but name no node, and the pass has to
    // treat both like a missing bias.
    if (c.bias) fc.set("bias", *c.bias);
    EXPECT_TRUE(d->run_pass(kZeroBias));
    EXPECT_EQ(rec(*d, "fc").ref("bias"), "fc_zero_bias");
    const NodeAttributes& bias = rec(*d, "fc_zero_bias");
    EXPECT_EQ(bias.ints("shape"), (Ints{10}));
    EXPECT_EQ(bias.output_shape(), (Ints{10}));
    EXPECT_EQ(bias.datatype(), c.stored);
    EXPECT_FALSE(bias.has("quant_scale"));
    EXPECT_TRUE(value(*d, "fc_zero_bias").equal(Tensor::zeros(c.stored, {10})));
    EXPECT_EQ(consumers(*d, "fc_zero_bias"), (Names{"fc"}));
    expect_consistent(*d);
  }
}

// An int8 or uint8 layer's bias is stored int32 at input scale x weight
// scale; the operands' zero points may be of any integer type.
TEST(DenseZeroBias, QuantisedLayersGetInt32ZerosAtTheAccumulatorScale) {
  // The expected scale is input scale x weight scale, channel by channel: 0.5 x 0.1 = 0.05 and 0.5
  // x 0.2 = 0.1. Multiplying by 0.5 only lowers a float's exponent, so the results can be compared
  // exactly.
  const struct {
    DType datatype;
    Tensor input_scale;
    Tensor weight_scale;
    DType zero_type;
    Tensor expected_scale;
  } cases[] = {
      {DType::int8, floats({0.5f}, {1}), floats({0.1f, 0.2f}, {2}), DType::int64,
       floats({0.05f, 0.1f}, {2})},
      {DType::uint8, floats({0.5f}, {1}), floats({0.25f}, {1}), DType::uint8,
       floats({0.125f}, {1})},
      {DType::int8, floats({0.5f}, {1}), floats({0.25f}, {1}), DType::int16,
       floats({0.125f}, {1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(dtype_name(c.datatype)) + " with " + std::string(dtype_name(c.zero_type)) +
                 " zero points");
    auto d = one_layer("dense", c.datatype).driver();
    QuantParams{c.input_scale, zero_points(c.zero_type, 1), 0}.write(d->qz_nx_graph.node("x"));
    // The weights are [3, 2], so their output channels lie on axis 1, and a row may give one scale
    // for the whole tensor or one for each of the two channels.
    QuantParams{c.weight_scale, zero_points(c.zero_type, c.weight_scale.size()), 1}.write(
        d->qz_nx_graph.node("fc_w"));
    EXPECT_TRUE(d->run_pass(kZeroBias));
    const NodeAttributes& bias = rec(*d, "fc_zero_bias");
    // The record keeps the layer's 8-bit datatype although the stored tensor is int32; code that
    // needs the element type of the bias must ask the tensor, not the record.
    EXPECT_EQ(bias.datatype(), c.datatype);
    EXPECT_TRUE(bias.tensor("quant_scale").equal(c.expected_scale));
    EXPECT_TRUE(bias.tensor("zero_point")
                    .equal(Tensor::zeros(DType::int32, {c.expected_scale.size()})));
    // The bias has a single dimension, so the channel axis is 0 here and not the 1 of the weights.
    EXPECT_EQ(bias.integer("quant_axis"), 0);
    // The number of zeros follows the outputs and not the scales: the rows with one weight scale
    // still get two.
    EXPECT_TRUE(value(*d, "fc_zero_bias").equal(Tensor::zeros(DType::int32, {2})));
  }
}

// fc and fc3 need a bias, fc2 already has one, and m is a matmul, which the pass does not touch.
// All four read fc_w, so shared weights do not stop the pass.
TEST(DenseZeroBias, LayersWithABiasAndOtherNodesAreLeftAlone) {
  GraphFixture f = one_layer("dense");
  f.constant("b", floats({1, 2}, {2}));
  f.node("fc2", op("linear", {{"A", operand("x")}, {"B", operand("fc_w")}, {"bias", operand("b")},
                              {"datatype", DType::float32}, {"output_shape", Ints{2, 2}}}));
  f.node("m", op("matmul", {{"A", operand("x")}, {"B", operand("fc_w")},
                            {"output_shape", Ints{2, 2}}}));
  f.node("fc3", op("dense", {{"A", operand("x")}, {"B", operand("fc_w")},
                             {"datatype", DType::float32}, {"output_shape", Ints{2, 2}}}));
  f.node("fc_zero_bias", op("neg", {{"x", operand("x")}}));  // the first name is taken
  auto d = f.driver();
  const Names before = d->qz_nx_graph.node_names();
  EXPECT_TRUE(d->run_pass(kZeroBias));
  EXPECT_EQ(rec(*d, "fc2").ref("bias"), "b");
  EXPECT_FALSE(rec(*d, "m").has("bias"));
  // New constants come last, in the order their layers stand.
  Names expected = before;
  expected.push_back("fc_zero_bias_1");
  expected.push_back("fc3_zero_bias");
  EXPECT_EQ(d->qz_nx_graph.node_names(), expected);
  EXPECT_EQ(rec(*d, "fc").ref("bias"), "fc_zero_bias_1");
  EXPECT_EQ(rec(*d, "fc_zero_bias").op(), "neg");
  expect_consistent(*d);
}

// --- activations --------------------------------------------------------------

TEST(DenseActivationFold, FoldsTheFourActivationsIntoALayerWithoutOne) {
  // An existing "linear" counts as no activation, while an existing relu blocks the fold, since a
  // layer holds one activation and relu followed by tanh needs two.
  const struct {
    const char* activation;
    const char* layer_op;
    DType datatype;
    const char* existing;  // the layer's own activation; "" for no key
    bool folds;
  } cases[] = {
      {"relu", "dense", DType::float32, "", true},
      {"relu6", "linear", DType::float32, "linear", true},
      {"tanh", "dense", DType::float32, "", true},
      {"sigmoid", "dense", DType::int8, "", true},
      {"tanh", "linear", DType::uint8, "", true},
      {"tanh", "dense", DType::float32, "relu", false},
      {"softmax", "dense", DType::float32, "", false},
      {"leaky_relu", "dense", DType::float32, "", false},
      {"relu", "matmul", DType::float32, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layer_op) + " then " + c.activation);
    GraphFixture f = one_layer(c.layer_op, c.datatype);
    f.node("a", op(c.activation, {{"x", operand("fc")}, {"output_shape", Ints{2, 2}}}));
    // Reads the activation so that the test can see its operand move to fc, and serves as the
    // model output in place of the activation itself.
    f.node("p", op("neg", {{"x", operand("a")}, {"output_shape", Ints{2, 2}}}));
    f.output("p");
    auto d = f.driver();
    if (*c.existing) d->qz_nx_graph.node("fc").set("activation", std::string(c.existing));
    EXPECT_EQ(d->run_pass(kActivation), c.folds);
    EXPECT_EQ(has(*d, "a"), !c.folds);
    if (c.folds) {
      EXPECT_EQ(rec(*d, "fc").text("activation"), c.activation);
      EXPECT_EQ(rec(*d, "p").ref("x"), "fc");
      EXPECT_EQ(d->relabeled_names, (std::vector<std::pair<std::string, std::string>>{{"a", "fc"}}));
    }
    expect_consistent(*d);
  }
}

// The activation is a model output read by another node: the layer takes
// its name, its reader names the layer, and the layer's output is stored at
// the activation's scale and zero point.
TEST(DenseActivationFold, AnOutputActivationGivesTheLayerItsNameAndQuantisation) {
  GraphFixture f = one_layer("dense", DType::int8);
  f.node("r", op("relu", {{"x", operand("fc")}, {"output_shape", Ints{2, 2}}}));
  f.node("z", op("relu6", {{"x", operand("r")}}));
  f.output("r").output("z");
  auto d = f.driver();
  // The layer's range [0, 63.75] reaches the relu's top, 63.5, in finer steps.
  QuantParams{floats({0.25f}, {1}), Tensor::from_vector<std::int8_t>({-128}, {1}), 0}.write(
      d->qz_nx_graph.node("fc"));
  QuantParams{floats({0.5f}, {1}), zero_points(DType::int16, 1), 0}.write(d->qz_nx_graph.node("r"));
  EXPECT_TRUE(d->run_pass(kActivation));
  // The layer under its new name stands last, behind its reader z, so position in the list says
  // nothing about the order of evaluation.
  EXPECT_EQ(d->qz_nx_graph.node_names(), (Names{"x", "fc_w", "z", "r"}));
  EXPECT_EQ(rec(*d, "r").op(), "dense");
  EXPECT_EQ(rec(*d, "r").text("activation"), "relu");
  EXPECT_EQ(rec(*d, "z").ref("x"), "r");
  EXPECT_TRUE(rec(*d, "r").tensor("quant_scale").equal(floats({0.5f}, {1})));
  // The pair is again activation first, layer second, as in the ordinary fold, although here the
  // activation's name is the one that survives.
  EXPECT_EQ(d->relabeled_names, (std::vector<std::pair<std::string, std::string>>{{"r", "fc"}}));
  expect_consistent(*d);
}

TEST(DenseActivationFold, OnlyTheFirstActivationOfAChainFoldsAndNotIntoAnOutput) {
  for (const bool layer_is_output : {false, true}) {
    SCOPED_TRACE(layer_is_output ? "layer is an output" : "chain");
    GraphFixture f = one_layer("dense");
    f.node("r", op("relu", {{"x", operand("fc")}}));
    f.node("r6", op("relu6", {{"x", operand("r")}}));
    f.output("r6");
    // As a model output, fc must keep its values from before the relu; folding would replace them,
    // so the pass has to refuse.
    if (layer_is_output) f.output("fc");
    auto d = f.driver();
    EXPECT_EQ(d->run_pass(kActivation), !layer_is_output);
    EXPECT_EQ(has(*d, "r"), layer_is_output);
    // Once relu is folded, the layer has an activation and relu6 cannot join it; it stays as a
    // node and reads fc directly.
    EXPECT_TRUE(has(*d, "r6"));
    if (!layer_is_output) {
      EXPECT_EQ(rec(*d, "r6").ref("x"), "fc");
    }
    expect_consistent(*d);
  }
}

// --- linear to dense -------------------------------------------------------------

TEST(LinearToDense, PrivateWeightsAreTransposedAndComputeTheSame) {
  GraphFixture f;
  f.input("x", {2, kInputs});
  f.constant("w", floats({1, 2, 3, 4, 5, 6}, {2, 3}));
  f.constant("b", floats({0.5f, -1}, {2}));
  f.node("fc", op("linear", {{"A", operand("x")}, {"B", operand("w")}, {"bias", operand("b")},
                             {"activation", std::string("relu")}, {"datatype", DType::float32},
                             {"output_shape", Ints{2, 2}}}));
  auto d = f.driver();
  // Computed while the layer is still linear and w output-major. Row 0 gives -0.25 + 0.5 = 0.25
  // and 0.5 - 1 = -0.5, which relu makes 0, so bias and activation both affect the comparison.
  const Values before = layer_output(*d, "fc", kRows);
  // The refusal warning goes to standard output, so capturing nothing shows that the layer was
  // converted without one.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(d->run_pass(kToDense));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(rec(*d, "fc").op(), "dense");
  // The rows {1, 2, 3} and {4, 5, 6} become columns. The record's shape has to change with the
  // tensor, while the layer's own output shape stays [2, 2].
  EXPECT_TRUE(value(*d, "w").equal(floats({1, 4, 2, 5, 3, 6}, {3, 2})));
  EXPECT_EQ(rec(*d, "w").output_shape(), (Ints{3, 2}));
  EXPECT_EQ(rec(*d, "fc").output_shape(), (Ints{2, 2}));
  EXPECT_EQ(rec(*d, "fc").ref("bias"), "b");
  EXPECT_EQ(rec(*d, "fc").text("activation"), "relu");
  expect_close(layer_output(*d, "fc", kRows), before, "dense");
}

// Per-channel scales lie along the output channels, which the transposition
// moves from axis 0 to axis 1 (and back for a scale given on axis 1).
TEST(LinearToDense, PerChannelScalesMoveWithTheirAxis) {
  // A negative axis counts from the end, so -2 means 0 and -1 means 1; the expected axis is
  // written as a non-negative number. Two scales fit the two outputs, three fit the three inputs.
  const struct {
    std::int64_t axis;
    Shape scales;
    std::int64_t expected_axis;
  } cases[] = {{0, {2}, 1}, {-2, {2}, 1}, {1, {3}, 0}, {-1, {3}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("quant_axis " + std::to_string(c.axis));
    GraphFixture f;
    f.input("x", {2, kInputs});
    const Tensor scale = c.scales[0] == 2 ? floats({0.5f, 0.125f}, {2}) : floats({0.5f, 0.25f, 2}, {3});
    f.constant("w", Tensor::from_vector<std::int8_t>({1, -2, 3, 40, 5, -60}, {2, 3}),
               {{"quant_scale", scale},
                {"zero_point", zero_points(DType::int16, c.scales[0])},
                {"quant_axis", c.axis}});
    f.node("fc", op("linear", {{"A", operand("x")}, {"B", operand("w")},
                               {"datatype", DType::int8}, {"output_shape", Ints{2, 2}}}));
    auto d = f.driver();
    const Values before = layer_output(*d, "fc", kRows);
    EXPECT_TRUE(d->run_pass(kToDense));
    EXPECT_EQ(value(*d, "w").dtype(), DType::int8);
    EXPECT_EQ(rec(*d, "w").integer("quant_axis"), c.expected_axis);
    // Only the axis moves, the scales keep their order. With axis 0, the weight -60 at [1][2] has
    // scale 0.125 and means -7.5; transposed to [2][1] it finds the same scale on axis 1.
    EXPECT_TRUE(rec(*d, "w").tensor("quant_scale").equal(scale));
    expect_close(layer_output(*d, "fc", kRows), before, "per-channel dense");
  }
}

// Weights shared or not constant: the layer stays linear, one warning line
// for each layer refused.
TEST(LinearToDense, SharedOrNonConstantWeightsStayWithOneWarningThatCountsThem) {
  // In each row the weights cannot be transposed in place: another reader would see them changed,
  // or there is no constant to transpose.
  const struct {
    const char* what;
    int linear_layers;
    bool other_reader;
    bool external;
  } cases[] = {
      {"weights of two linear layers", 2, false, false},
      {"weights read by another node too", 1, true, false},
      {"weights a graph input", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GraphFixture f;
    f.input("x", {2, kInputs});
    if (c.external) {
      f.input("w", {2, kInputs});
    } else {
      f.constant("w", weights(true));
    }
    for (int i = 0; i < c.linear_layers; ++i)
      f.node("fc" + std::to_string(i), op("linear", {{"A", operand("x")}, {"B", operand("w")},
                                                    {"output_shape", Ints{2, 2}}}));
    if (c.other_reader) f.node("n", op("neg", {{"x", operand("w")}}));
    auto d = f.driver();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d->run_pass(kToDense));
    // The whole output must be one line even when two layers are refused. One layer gets the bare
    // text; two add " (2 linear layers, the first 'fc0')".
    const std::string expected =
        std::string(kWarning) +
        (c.linear_layers == 1 ? "" : " (" + std::to_string(c.linear_layers) +
                                         " linear layers, the first 'fc0')") +
        "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    for (int i = 0; i < c.linear_layers; ++i)
      EXPECT_EQ(rec(*d, "fc" + std::to_string(i)).op(), "linear");
    // Only rows where w is a constant have a tensor to compare; it must still be in the
    // output-major form.
    if (!c.external) {
      EXPECT_TRUE(value(*d, "w").equal(weights(true)));
    }
  }
}

}  // namespace
}  // namespace bryndal::dense_passes_test::layer_test
