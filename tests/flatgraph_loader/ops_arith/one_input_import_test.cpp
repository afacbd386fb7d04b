// The one-input template (functions, activations and CAST) and the QUANTIZE
// and DEQUANTIZE operators.

#include "arith_fixtures.h"

namespace bryndal {
namespace {

using namespace arith_test;

// One row of the table that the first two tests walk. builtin is the name that messages print,
// operation the node's op. They can differ: LOGISTIC becomes "sigmoid".
struct OneInputMember {
  BuiltinOperator op;
  const char* builtin;
  const char* operation;
  // Where this is false, a constant input still gives the node, but without np_tensor and with one
  // printed "Calculation not implemented for" line.
  bool folds;  // a constant input gives the node its value
};

// A member added here is checked twice: with a computed int8 input and with a constant float one.
// Two rows are special in the int8 check: CAST carries no quantisation keys and NEG is refused.
const OneInputMember kOneInputMembers[] = {
    {BuiltinOperator::FLOOR, "FLOOR", "floor", true},
    {BuiltinOperator::L2_NORMALIZATION, "L2_NORMALIZATION", "l2_normalization", false},
    {BuiltinOperator::LOGISTIC, "LOGISTIC", "sigmoid", true},
    {BuiltinOperator::RELU, "RELU", "relu", false},
    {BuiltinOperator::RELU6, "RELU6", "relu6", false},
    {BuiltinOperator::TANH, "TANH", "tanh", true},
    {BuiltinOperator::EXP, "EXP", "exp", true},
    {BuiltinOperator::CAST, "CAST", "cast", true},
    {BuiltinOperator::NEG, "NEG", "neg", false},
    {BuiltinOperator::SIN, "SIN", "sin", false},
    {BuiltinOperator::SQRT, "SQRT", "sqrt", false},
    {BuiltinOperator::ABS, "ABS", "abs", true},
    {BuiltinOperator::COS, "COS", "cos", false},
    {BuiltinOperator::ELU, "ELU", "elu", false},
};

// Builds the model in -> op -> out with one tensor on each side. When constant is given, it takes
// the place of the graph input and brings its own type and shape: in_type is then ignored, and
// shape describes the output alone. The DEQUANTIZE cases rely on this, passing INT8 as in_type for
// uint8 and float16 constants too.
TfliteBuilder one_operator(BuiltinOperator op, std::vector<std::int32_t> shape,
                           std::optional<Tensor> constant = std::nullopt,
                           TensorType in_type = TensorType::FLOAT32,
                           std::optional<Quant> in_quant = std::nullopt,
                           TensorType out_type = TensorType::FLOAT32,
                           std::optional<Quant> out_quant = std::nullopt,
                           tflite::BuiltinOptionsUnion options = {}) {
  TfliteBuilder b;
  const int in = constant ? b.add_constant("in", *constant, in_quant)
                          : b.add_input("in", shape, in_type, in_quant);
  const int out = b.add_tensor("out", shape, out_type, std::move(out_quant));
  b.add_operator(op, {in}, {out}, std::move(options));
  b.mark_output(out);
  return b;
}

TEST(OneInputImport, EachMemberMakesItsNodeWithTheOutputsTypeAndQuantisation) {
  for (const OneInputMember& member : kOneInputMembers) {
    SCOPED_TRACE(member.builtin);
    // The two sides have different quantisations, step 0.5 with zero point 1 against step 0.25
    // with zero point -2, so a node that took its parameters from the input would fail the
    // quant_scale check below, which expects 0.25.
    const TfliteBuilder b =
        one_operator(member.op, {1, 3}, std::nullopt, TensorType::INT8, Quant{{0.5f}, {1}},
                     TensorType::INT8, Quant{{0.25f}, {-2}});
    // NEG has no int8 node to inspect, so its whole error message is compared instead and the loop
    // moves on to the next member.
    if (member.op == BuiltinOperator::NEG) {
      // TensorFlow Lite negates the stored values, whatever their
      // quantisation.
      EXPECT_EQ(testkit::error_of([&] { import_fixture(b); }).message(),
                "operator 0 (NEG): its input 'in' is int8 and its output 'out' int8; "
                "TensorFlow Lite's kernels do not pair these types");
      continue;
    }
    const Imported imported = import_fixture(b);
    const NodeAttributes& node = imported.node("out");
    // CAST's output tensor is given a quantisation like the others, yet its node must not carry
    // the three quantisation keys.
    const bool quantised = member.op != BuiltinOperator::CAST;
    const Keys keys = quantised ? Keys{"op", "x", "datatype", "output_shape", "quant_scale",
                                       "zero_point", "quant_axis"}
                                : Keys{"op", "x", "datatype", "output_shape"};
    EXPECT_EQ(node.keys(), keys);
    EXPECT_EQ(node.op(), member.operation);
    EXPECT_EQ(node.ref("x"), "in");
    EXPECT_EQ(node.datatype(), DType::int8);
    EXPECT_EQ(node.output_shape(), (Ints{1, 3}));
    if (quantised) {
      EXPECT_EQ(node.tensor("quant_scale").values<float>(), std::vector<float>{0.25f});
    }
    EXPECT_EQ(imported.predecessors("out"), Names{"in"});
    // The input is computed, not constant, so even the members that cannot fold have nothing to
    // report.
    EXPECT_TRUE(imported.printed.empty());
  }
}

TEST(OneInputImport, AConstantInputFoldsOrIsReported) {
  // The negative value is harmless for SQRT, which does not fold: its node is made without
  // evaluating anything.
  const Tensor input = floats_of({-1.5f, 2.5f}, {2});
  for (const OneInputMember& member : kOneInputMembers) {
    SCOPED_TRACE(member.builtin);
    // Types and quantisations stay at their defaults, so this is float32 in and out. CAST
    // therefore folds here as float to float; its change of type has a test of its own.
    const Imported imported = import_fixture(one_operator(member.op, {2}, input));
    // Node and message must agree: np_tensor present and nothing printed, or np_tensor absent and
    // exactly one line naming the builtin. Looking up "out" also shows that the node exists either
    // way.
    EXPECT_EQ(imported.node("out").has("np_tensor"), member.folds);
    EXPECT_EQ(imported.printed, member.folds ? Lines{}
                                             : Lines{std::string("Calculation not implemented for ") +
                                                     member.builtin});
  }
}

TEST(OneInputImport, FoldsComputeTheFunction) {
  struct Case {
    BuiltinOperator op;
    std::vector<float> input;
    std::vector<double> expected;
  };
  // The folding members of the table except CAST. The inputs separate functions that are easily
  // confused: floor(-1.5) is -2 where truncation gives -1, and sigmoid(2) = 1 / (1 + e^-2) =
  // 0.8807971.
  const Case cases[] = {
      {BuiltinOperator::LOGISTIC, {0, 2}, {0.5, 0.8807971}},
      {BuiltinOperator::EXP, {0, 1}, {1, 2.7182818}},
      {BuiltinOperator::FLOOR, {-1.5, 2.5}, {-2, 2}},
      {BuiltinOperator::ABS, {-3, 4}, {3, 4}},
      {BuiltinOperator::TANH, {0, 1}, {0, 0.7615942}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(c.op));
    const TfliteBuilder b = one_operator(c.op, {2}, floats_of(c.input, {2}));
    // import_fixture shows the node as the importer made it, with the folded value held in
    // np_tensor.
    expect_near(import_fixture(b).node("out").tensor("np_tensor"), DType::float32, {2},
                c.expected);
    // The full run goes further: "out" ends as a "constant" node and is the one node left, so the
    // folded operator's input must have been dropped from the graph.
    const ImportResult result = run_fixture(b);
    EXPECT_EQ(result.graph.node_names(), Names{"out"});
    EXPECT_EQ(result.graph.node("out").op(), "constant");
  }
}

// A function of stored int8 values means nothing; it applies to the real
// values, and the result is stored in the output's quantisation.
TEST(OneInputImport, AQuantisedConstantFoldsInRealValues) {
  // The stored 4 means 4 x 0.5 = 2. Applying the sigmoid to the stored number instead would give
  // 0.982 x 256 - 128, stored as 123, so the expected 97 tells the two readings apart.
  const Imported imported = import_fixture(one_operator(
      BuiltinOperator::LOGISTIC, {2}, Tensor::from_vector<std::int8_t>({0, 4}, {2}),
      TensorType::INT8, Quant{{0.5f}, {0}}, TensorType::INT8, Quant{{1.0f / 256}, {-128}}));
  // sigmoid(0) x 256 = 128 and sigmoid(2) x 256 = 225.48, less the zero point.
  EXPECT_TRUE(imported.node("out").tensor("np_tensor").equal(
      Tensor::from_vector<std::int8_t>({0, 97}, {2})))
      << imported.node("out").tensor("np_tensor").to_string();
}

// The conversion truncates toward zero: 1.7 becomes 1 and -1.7 becomes -1. Flooring would give -2
// for the second value, and rounding to nearest 2 and -2.
TEST(OneInputImport, AConstantCastConvertsToTheOutputType) {
  const Imported imported =
      import_fixture(one_operator(BuiltinOperator::CAST, {3}, floats_of({1.7f, -1.7f, 0}, {3}),
                                  TensorType::FLOAT32, std::nullopt, TensorType::INT32));
  EXPECT_TRUE(imported.node("out").tensor("np_tensor").equal(
      Tensor::from_vector<std::int32_t>({1, -1, 0}, {3})));
  EXPECT_TRUE(imported.printed.empty());
}

// Cleaning gives the fused activation a node after the normalisation.
// TensorFlow Lite refuses an L2_NORMALIZATION with any fused activation, so
// there is no meaning to carry over.
TEST(OneInputImport, L2NormalizationWithAFusedActivationIsRefused) {
  const auto options = testkit::options_of<tflite::L2NormOptionsT>(
      [](auto& o) { o.fused_activation_function = tflite::ActivationFunctionType::RELU; });
  // The input is float32 without quantisation, so the fused activation is the one thing left to
  // refuse.
  const auto builder = one_operator(BuiltinOperator::L2_NORMALIZATION, {1, 4}, std::nullopt,
                                    TensorType::FLOAT32, std::nullopt, TensorType::FLOAT32,
                                    std::nullopt, options);
  // The refusal has to come out of the whole run. Without the ADD_FAILURE after the call, a run
  // that accepted the model would let the test pass silently.
  try {
    run_fixture(builder);
    ADD_FAILURE() << "not refused";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "operator 0 (L2_NORMALIZATION): TensorFlow Lite does not apply the fused "
              "activation RELU (code 1) to L2_NORMALIZATION");
  }
}

// Goes past the imported node to the layer in the converted file. NEG is among these cases because
// the data is float32; the refusal in the first test concerns int8. FLOOR, L2_NORMALIZATION and
// CAST are not checked here.
TEST(OneInputExport, ActivationsAndFunctionsAreLayersOfTheirOwnTypes) {
  struct Case {
    BuiltinOperator op;
    vynx::Op type;
  };
  const Case cases[] = {
      {BuiltinOperator::LOGISTIC, vynx::Op::sigmoid}, {BuiltinOperator::RELU, vynx::Op::relu},
      {BuiltinOperator::RELU6, vynx::Op::relu6},      {BuiltinOperator::TANH, vynx::Op::tanh},
      {BuiltinOperator::EXP, vynx::Op::exp},          {BuiltinOperator::ABS, vynx::Op::abs},
      {BuiltinOperator::SQRT, vynx::Op::sqrt},        {BuiltinOperator::NEG, vynx::Op::neg},
      {BuiltinOperator::SIN, vynx::Op::sin},          {BuiltinOperator::COS, vynx::Op::cos},
      {BuiltinOperator::ELU, vynx::Op::elu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(c.op));
    const Converted converted = convert_fixture(one_operator(c.op, {1, 5}));
    // ASSERT rather than EXPECT: looking up a layer in a file that did not read back properly
    // would only hide the problem printed here.
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const auto& layer = converted.file.layer("out");
    EXPECT_EQ(layer.type, c.type);
    // A layer refers to its inputs by index, so the expected name is translated through the same
    // file before comparing.
    EXPECT_EQ(layer.inputs, indices_of(converted.file, {"in"}));
    EXPECT_EQ(layer.shape, (std::vector<std::int32_t>{1, 5}));
    // These functions have no settings, so their type alone must describe them.
    EXPECT_TRUE(layer.params.empty());
  }
}

// --- quantize and dequantize -----------------------------------------------------------

TEST(QuantizeImport, MakesAQuantNodeWithTheOutputsParameters) {
  struct Case {
    const char* what;
    TensorType in_type;
    std::optional<Quant> in_quant;
  };
  // A float input and an input that is already quantised must lead to the same node and layer. The
  // expectations below are shared by both cases and mention the output's step 0.25 and zero point
  // 128, never the input's 0.5 and -1.
  for (const Case& c : {Case{"float to int8", TensorType::FLOAT32, std::nullopt},
                        Case{"int8 to uint8", TensorType::INT8, Quant{{0.5f}, {-1}}}}) {
    SCOPED_TRACE(c.what);
    const TfliteBuilder b = one_operator(BuiltinOperator::QUANTIZE, {1, 4}, std::nullopt, c.in_type,
                                         c.in_quant, TensorType::UINT8, Quant{{0.25f}, {128}});
    const Imported imported = import_fixture(b);
    const NodeAttributes& node = imported.node("out");
    // Unlike the nodes of the one-input template, a quant node also has a "format" key.
    EXPECT_EQ(node.keys(), (Keys{"op", "x", "datatype", "format", "output_shape", "quant_scale",
                                 "zero_point", "quant_axis"}));
    EXPECT_EQ(node.op(), "quant");
    EXPECT_EQ(node.datatype(), DType::uint8);
    EXPECT_EQ(node.tensor("zero_point").values<std::int64_t>(), std::vector<std::int64_t>{128});

    // The same model is converted as well, to see the parameters arrive in the file. The zero
    // point changes width on the way: int64 in the node's tensor, int32 in the layer.
    const Converted converted = convert_fixture(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const auto& layer = converted.file.layer("out");
    EXPECT_EQ(layer.type, vynx::Op::quant);
    EXPECT_EQ(layer.datatype, vynx::Datatype::U8);
    EXPECT_EQ(layer.scale, std::vector<float>{0.25f});
    EXPECT_EQ(layer.zero, std::vector<std::int32_t>{128});
    EXPECT_EQ(layer.inputs, indices_of(converted.file, {"in"}));
  }
}

// QUANTIZE behaves like the non-folding members of the table: the node is made without np_tensor
// and one line is printed, although input and parameters are both known.
TEST(QuantizeImport, AConstantInputIsReportedAndNotFolded) {
  const Imported imported =
      import_fixture(one_operator(BuiltinOperator::QUANTIZE, {2}, floats_of({1, 2}, {2}),
                                  TensorType::FLOAT32, std::nullopt, TensorType::INT8,
                                  Quant{{0.1f}, {0}}));
  EXPECT_FALSE(imported.node("out").has("np_tensor"));
  EXPECT_EQ(imported.printed, Lines{"Calculation not implemented for QUANTIZE"});
}

TEST(DequantizeImport, ConstantsBecomeFloatValues) {
  struct Case {
    const char* what;
    Tensor stored;
    std::optional<Quant> in_quant;
    // Has no influence on the expected values; its presence decides whether the node carries
    // quant_scale.
    std::optional<Quant> out_quant;
    std::vector<double> expected;
  };
  // The expected values are (stored - zero point) x scale, with the scale picked by the position
  // along the axis. In the first case (6 + 2) x 0.5 = 4. On the first axis, the second group uses
  // scale 2 and zero point 1, so its stored 1, 2, 3 give 0, 2, 4. For uint8, (255 - 128) x 0.5 =
  // 63.5. 65504 is the largest finite float16, so the widening is tried at the edge of its range.
  const Case cases[] = {
      {"per tensor", Tensor::from_vector<std::int8_t>({-2, 0, 6}, {3}), Quant{{0.5f}, {-2}},
       std::nullopt, {0, 1, 4}},
      // The stored integers mean what the input's parameters say; those of
      // a float output describe nothing that was stored.
      {"the input's parameters, not the output's", Tensor::from_vector<std::int8_t>({-2, 0, 6}, {3}),
       Quant{{0.5f}, {-2}}, Quant{{0.25f}, {0}}, {0, 1, 4}},
      {"per channel on the last axis", Tensor::from_vector<std::int8_t>({1, 1, 1, 2, 2, 2}, {2, 3}),
       Quant{{1, 2, 3}, {0, 0, 0}, 1}, std::nullopt, {1, 2, 3, 2, 4, 6}},
      // A filter [O=2, H=1, W=1, I=3] quantised along its output channels.
      {"per channel on the first axis",
       Tensor::from_vector<std::int8_t>({1, 2, 3, 1, 2, 3}, {2, 1, 1, 3}),
       Quant{{0.5f, 2}, {0, 1}, 0}, std::nullopt, {0.5, 1, 1.5, 0, 2, 4}},
      {"uint8", Tensor::from_vector<std::uint8_t>({0, 128, 255}, {3}), Quant{{0.5f}, {128}},
       std::nullopt, {-64, 0, 63.5}},
      // Float16 weights carry no quantisation: DEQUANTIZE widens them.
      {"float16", Tensor::from_vector<double>({1.5, -2.25, 65504}, {3}).astype(DType::float16),
       std::nullopt, std::nullopt, {1.5, -2.25, 65504}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto shape = c.stored.shape();
    const TfliteBuilder b = one_operator(
        BuiltinOperator::DEQUANTIZE, std::vector<std::int32_t>(shape.begin(), shape.end()),
        c.stored, TensorType::INT8, c.in_quant, TensorType::FLOAT32, c.out_quant);
    const Imported imported = import_fixture(b);
    const NodeAttributes& node = imported.node("out");
    EXPECT_EQ(node.op(), "dequant");
    // The allowance is zero: the scales and results are exactly representable in float32, so any
    // difference is a wrong parameter or axis and not rounding.
    expect_near(node.tensor("np_tensor"), DType::float32, shape, c.expected, 0.0);
    EXPECT_EQ(node.has("quant_scale"), c.out_quant.has_value());
    EXPECT_TRUE(imported.printed.empty());

    // As with the other folds, a full run must leave a single constant, here of float32 although
    // the model stored integers or float16.
    const ImportResult result = run_fixture(b);
    EXPECT_EQ(result.graph.node_names(), Names{"out"});
    EXPECT_EQ(result.graph.node("out").op(), "constant");
    EXPECT_EQ(result.graph.node("out").datatype(), DType::float32);
  }
}

// With no stored value to convert, the operator stays in the graph. Its output is plain float32,
// so the node has no quantisation keys, and nothing is printed because nothing could have folded.
TEST(DequantizeImport, AComputedInputGivesADequantNode) {
  const TfliteBuilder b = one_operator(BuiltinOperator::DEQUANTIZE, {1, 4}, std::nullopt,
                                       TensorType::INT8, Quant{{0.5f}, {3}});
  const Imported imported = import_fixture(b);
  const NodeAttributes& node = imported.node("out");
  EXPECT_EQ(node.keys(), (Keys{"op", "x", "datatype", "output_shape"}));
  EXPECT_TRUE(imported.printed.empty());

  const Converted converted = convert_fixture(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  EXPECT_EQ(converted.file.layer("out").type, vynx::Op::dequant);
  EXPECT_EQ(converted.file.layer("out").datatype, vynx::Datatype::F32);
  EXPECT_EQ(converted.file.layer("out").inputs, indices_of(converted.file, {"in"}));
}

// Parameters that do not fit the stored tensor must stop the import. Absent parameters are a
// lookup error; present but inconsistent ones are value errors.
TEST(DequantizeImport, BadQuantisationIsAClearError) {
  struct Case {
    const char* what;
    Tensor stored;
    std::optional<Quant> quant;
    ErrorKind kind;
    std::string fragment;
  };
  // The axis 4 case has two scales for a [2, 2] tensor: the count matches both extents, so
  // comparing counts alone would not catch it and the axis itself has to be checked against the
  // rank. In the last case two scales meet one zero point.
  const Case cases[] = {
      {"integers without parameters", Tensor::from_vector<std::int8_t>({1, 2}, {2}), std::nullopt,
       ErrorKind::lookup, "'in' holds int8 values without quant_scale and zero_point"},
      {"channels that are not the axis's", Tensor::from_vector<std::int8_t>({1, 2, 3, 4}, {2, 2}),
       Quant{{1, 2, 3}, {0, 0, 0}, 1}, ErrorKind::value,
       "'in' has 3 per-channel quantisation scales along axis 1, but its shape is [2, 2]"},
      {"an axis it does not have, of two extents of its count",
       Tensor::from_vector<std::int8_t>({1, 2, 3, 4}, {2, 2}), Quant{{1, 2}, {0, 0}, 4},
       ErrorKind::value,
       "'in' has 2 per-channel quantisation scales along axis 4, but its shape is [2, 2]"},
      {"scales and zero points of two lengths", Tensor::from_vector<std::int8_t>({1, 2}, {2}),
       Quant{{1, 2}, {0}, 0}, ErrorKind::value, "must be two vectors of one length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The loader is made by hand, not through import_fixture, so that its graph can still be
    // examined after the exception.
    auto loader = loader_for(one_operator(BuiltinOperator::DEQUANTIZE, {2}, c.stored,
                                          TensorType::INT8, c.quant));
    try {
      printed_by([&] { import_all(*loader); });
      ADD_FAILURE() << "dequantised";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
      // The failed operator must not leave a half-made node behind in the graph.
      EXPECT_FALSE(loader->nxgraph.has_node("out"));
    }
  }
}

}  // namespace
}  // namespace bryndal
