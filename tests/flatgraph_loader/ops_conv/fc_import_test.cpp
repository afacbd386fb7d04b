// FULLY_CONNECTED import: the `linear` node, the zero bias of a bias-less
// operator, the output shape with and without keep_num_dims, and folding.

#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

// Models with a single FULLY_CONNECTED operator are imported, and the resulting `linear` node is
// checked for its operands, shape, activation and folded value. FcModel describes such a model and
// fc_builder creates it with a graph input as data, so most tests set a few fields, import and
// compare. The folding test builds its models by hand instead, because there the data has to be a
// constant. Refused models go through loader_for and expect_error, which check the error's kind
// and message.
struct FcModel {
  Dims data{1, 1, 1, 1024};
  Dims weights{10, 1024};
  bool bias = false;
  // When false the operator lists two inputs only, even if bias is set. When true, a missing bias
  // is listed as index -1.
  bool list_bias_slot = true;
  TensorType output_type = TensorType::FLOAT32;
  tflite::BuiltinOptionsUnion options = testkit::fully_connected_options();
  std::optional<Quant> output_quant = std::nullopt;
};

// x -> FULLY_CONNECTED(w, b) -> fc.
TfliteBuilder fc_builder(FcModel m) {
  TfliteBuilder b;
  const int x = b.add_input("x", m.data);
  const int w = float_constant(b, "w", Shape(m.weights.begin(), m.weights.end()));
  // One bias value per output unit, the first weights dimension; the second is the length of a
  // data row.
  const int bias = m.bias ? float_constant(b, "b", {m.weights[0]}) : -1;
  const int fc = b.add_tensor("fc", {1, 1}, m.output_type, m.output_quant);
  // The model declares no output shape: the handler works it out.
  b.omit_shape(fc);
  std::vector<std::int32_t> inputs{x, w};
  if (m.list_bias_slot) inputs.push_back(bias);
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, inputs, {fc}, std::move(m.options));
  b.mark_output(fc);
  return b;
}

TEST(FullyConnectedImport, OperatorWithoutBiasGetsAZeroBiasConstantFirst) {
  // A bias can be absent as index -1 or through a shorter input list, and both must give the same
  // graph.
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "bias slot -1" : "two inputs listed");
    FcModel m;
    m.list_bias_slot = listed;
    const Imported imported = import_model(fc_builder(std::move(m)));
    // The zero bias stands ahead of fc, so each input of the layer comes before the node that
    // reads it.
    EXPECT_EQ(imported.node_names(), (Names{"x", "w", "fc_bd_linear_zeros_bias", "fc"}));
    const NodeAttributes& linear = imported.node("fc");
    EXPECT_EQ(linear.keys(), (Names{"op", "A", "B", "bias", "activation", "datatype",
                                    "output_shape"}));
    EXPECT_EQ(linear.op(), "linear");
    EXPECT_EQ(linear.ref("A"), "x");
    EXPECT_EQ(linear.ref("B"), "w");
    EXPECT_EQ(linear.ref("bias"), "fc_bd_linear_zeros_bias");
    // 1024 data values in rows of 1024 make one row, and the weights give it 10 units.
    EXPECT_EQ(linear.output_shape(), (Ints{1, 10}));
    EXPECT_EQ(imported.producers("fc"), (Names{"x", "w", "fc_bd_linear_zeros_bias"}));

    const NodeAttributes& zeros = imported.node("fc_bd_linear_zeros_bias");
    EXPECT_EQ(zeros.keys(), (Names{"op", "datatype", "output_shape", "np_tensor"}));
    EXPECT_EQ(zeros.op(), "constant");
    EXPECT_EQ(zeros.output_shape(), Ints{10});
    EXPECT_TRUE(zeros.tensor("np_tensor").equal(Tensor::zeros(DType::float32, {10})));
    EXPECT_TRUE(imported.producers("fc_bd_linear_zeros_bias").empty());
  }
}

// Data and weights stay float32 and only the output type changes, so the bias must take its type
// from the output. An INT16 output passes on its type but no quantisation attributes.
TEST(FullyConnectedImport, ZeroBiasOfAQuantisedOutputIsQuantisedInItsType) {
  const struct {
    TensorType type;
    DType dtype;
    bool quantised;
  } cases[] = {
      {TensorType::INT8, DType::int8, true},     {TensorType::UINT8, DType::uint8, true},
      {TensorType::INT32, DType::int32, true},   {TensorType::FLOAT32, DType::float32, false},
      {TensorType::INT16, DType::int16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dtype_name(c.dtype));
    FcModel m;
    m.output_type = c.type;
    const Imported imported = import_model(fc_builder(std::move(m)));
    const NodeAttributes& zeros = imported.node("fc_bd_linear_zeros_bias");
    EXPECT_EQ(zeros.datatype(), c.dtype);
    EXPECT_EQ(zeros.tensor("np_tensor").dtype(), c.dtype);
    EXPECT_EQ(zeros.has("quant_scale"), c.quantised);
    if (!c.quantised) continue;
    // The model states no output quantisation, so these values come from the import. With scale 1
    // and zero point 0, a stored 0 means exactly 0.
    EXPECT_TRUE(zeros.tensor("quant_scale").equal(Tensor::from_vector<float>({1.0f}, {1})));
    EXPECT_TRUE(zeros.tensor("zero_point").equal(Tensor::zeros(c.dtype, {1})));
    EXPECT_EQ(zeros.integer("quant_axis"), 0);
  }
}

TEST(FullyConnectedImport, ModelBiasIsUsedAsItIs) {
  FcModel m;
  m.bias = true;
  m.output_quant = Quant{{0.5f}, {4}, 0};
  const Imported imported = import_model(fc_builder(std::move(m)));
  EXPECT_EQ(imported.node_names(), (Names{"x", "w", "b", "fc"}));
  EXPECT_EQ(imported.node("fc").ref("bias"), "b");
  // The output's quantisation attributes are written after the layer's own, with the axis last.
  EXPECT_EQ(imported.node("fc").keys().back(), "quant_axis");
  EXPECT_EQ(imported.producers("fc"), (Names{"x", "w", "b"}));
}

// Without keep_num_dims the row count is the number of data values divided by the second weights
// dimension: [2, 5, 256] holds 2560 values, and 2560 / 256 = 10 rows. With it, only the last
// dimension is replaced, by the 10 units. An unknown batch of -1 stays -1 and does not enter the
// division.
TEST(FullyConnectedImport, OutputShapeFoldsLeadingDimensionsUnlessKeepNumDims) {
  const struct {
    const char* label;
    Dims data;
    bool keep_num_dims;
    Ints output_shape;
  } cases[] = {
      {"rows of a matrix", {4, 256}, false, {4, 10}},
      {"an image flattens to one row", {1, 1, 1, 256}, false, {1, 10}},
      {"leading dimensions fold into rows", {2, 5, 256}, false, {10, 10}},
      {"a vector is one row", {256}, false, {1, 10}},
      {"an unknown batch keeps its place", {-1, 1, 256}, false, {-1, 10}},
      {"keep_num_dims keeps them", {2, 5, 256}, true, {2, 5, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FcModel m;
    m.data = c.data;
    m.weights = {10, 256};
    m.options = testkit::fully_connected_options(ActivationFunctionType::NONE, c.keep_num_dims);
    EXPECT_EQ(import_model(fc_builder(std::move(m))).node("fc").output_shape(), c.output_shape);
  }

  FcModel uneven;
  // 3 * 5 * 7 = 105 values cannot fill rows of 256, so there is no whole row count to give the
  // output.
  uneven.data = {3, 5, 7};
  uneven.weights = {10, 256};
  auto loader = loader_for(fc_builder(std::move(uneven)));
  expect_error([&] { printed_by([&] { import_all(*loader); }); }, ErrorKind::value,
               "operator 0 (FULLY_CONNECTED): data of shape [3, 5, 7] does not split into rows");
}

TEST(FullyConnectedImport, FusedActivationCodeIsMappedOrRefused) {
  FcModel relu;
  relu.options = testkit::fully_connected_options(ActivationFunctionType::RELU);
  EXPECT_EQ(import_model(fc_builder(std::move(relu))).node("fc").text("activation"), "relu");
  // The clamp to [-1, 1] becomes steps of its own when cleaned.
  FcModel clamped;
  clamped.options = testkit::fully_connected_options(ActivationFunctionType::RELU_N1_TO_1);
  EXPECT_EQ(import_model(fc_builder(std::move(clamped))).node("fc").text("activation"),
            "relu_n1_to_1");

  // TANH TensorFlow Lite refuses on a fully connected operator.
  const struct {
    ActivationFunctionType code;
    const char* message;
  } refused[] = {
      {ActivationFunctionType::TANH,
       "operator 0 (FULLY_CONNECTED): TensorFlow Lite does not apply the fused activation TANH "
       "(code 4) to FULLY_CONNECTED"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    // A fresh model for each case, because the builder call below moves it away.
    FcModel odd;
    odd.options = testkit::fully_connected_options(c.code);
    auto loader = loader_for(fc_builder(std::move(odd)));
    expect_error([&] { printed_by([&] { import_all(*loader); }); }, ErrorKind::value, c.message);
  }
}

TEST(FullyConnectedImport, ShuffledWeightsAreRefused) {
  FcModel m;
  // The weights format is the one setting that differs from the default model, so it alone
  // accounts for the refusal.
  m.options = testkit::options_of<tflite::FullyConnectedOptionsT>([](auto& o) {
    o.weights_format = tflite::FullyConnectedOptionsWeightsFormat::SHUFFLED4x16INT8;
  });
  auto loader = loader_for(fc_builder(std::move(m)));
  expect_error([&] { printed_by([&] { import_all(*loader); }); }, ErrorKind::unsupported,
               "operator 0 (FULLY_CONNECTED): weights stored as SHUFFLED4x16INT8");
}

// Constant data, weights and bias: the node carries the layer's value.
struct FoldCase {
  const char* label;
  Tensor data;
  Tensor weights;
  // None is passed as index -1, and the import then supplies the zero bias.
  std::optional<Tensor> bias;
  ActivationFunctionType activation;
  std::optional<Tensor> folded;  // none: the node does not fold
};

TEST(FullyConnectedImport, ConstantRealOperandsFoldWithTheirActivation) {
  const Tensor data = Tensor::from_vector<float>({1, 2, 3}, {1, 3});
  // The two rows pick out the first and second data values, so the product is [1, 2]. A bias of
  // [10, 20] makes it [11, 22]; a bias of [-10, 20] makes it [-9, 22], which relu turns into [0,
  // 22].
  const Tensor weights = Tensor::from_vector<float>({1, 0, 0, 0, 1, 0}, {2, 3});
  const FoldCase cases[] = {
      {"with a bias", data, weights, Tensor::from_vector<float>({10, 20}, {2}),
       ActivationFunctionType::NONE, Tensor::from_vector<float>({11, 22}, {1, 2})},
      {"the zero bias adds nothing", data, weights, std::nullopt, ActivationFunctionType::NONE,
       Tensor::from_vector<float>({1, 2}, {1, 2})},
      {"relu applies to the folded value", data, weights,
       Tensor::from_vector<float>({-10, 20}, {2}), ActivationFunctionType::RELU,
       Tensor::from_vector<float>({0, 22}, {1, 2})},
      {"quantised integers do not fold", Tensor::from_vector<std::int8_t>({1, 2, 3}, {1, 3}),
       Tensor::from_vector<std::int8_t>({1, 0, 0, 0, 1, 0}, {2, 3}), std::nullopt,
       ActivationFunctionType::NONE, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_constant("x", c.data);
    const int w = b.add_constant("w", c.weights);
    const int bias = c.bias ? b.add_constant("b", *c.bias) : -1;
    // The output takes the data's type, so the int8 case is integer throughout and has to stay
    // unfolded.
    const int fc = b.add_tensor("fc", {1, 2}, testkit::tflite_type_of(c.data.dtype()));
    b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, bias}, {fc},
                   testkit::fully_connected_options(c.activation));
    b.mark_output(fc);
    const Imported imported = import_model(b);
    // Nothing may be printed in either outcome: leaving a node unfolded is not reported as a
    // problem.
    EXPECT_TRUE(imported.printed.empty());
    const NodeAttributes& node = imported.node("fc");
    // This has to be an ASSERT, since the comparison below reads np_tensor and needs it to be
    // there.
    ASSERT_EQ(node.has("np_tensor"), c.folded.has_value());
    if (c.folded) {
      EXPECT_TRUE(node.tensor("np_tensor").equal(*c.folded)) << node.tensor("np_tensor").to_string();
    }
  }
}

// One operand known only at run time is enough to prevent folding, although the weights and the
// bias are constants.
TEST(FullyConnectedImport, ConstantWeightsWithLiveDataDoNotFold) {
  FcModel m;
  m.data = {1, 3};
  m.weights = {2, 3};
  m.bias = true;
  const Imported imported = import_model(fc_builder(std::move(m)));
  EXPECT_FALSE(imported.node("fc").has("np_tensor"));
  EXPECT_TRUE(imported.printed.empty());
}

}  // namespace
}  // namespace bryndal
