// SOFTMAX, PRELU, LEAKY_RELU and HARD_SWISH: their nodes, the softmax fold
// and beta, and the two forms of hard swish, through to the written layers.

#include "arith_fixtures.h"
#include "kit/error_capture.h"

namespace bryndal {
namespace {

using namespace arith_test;

// The lambda holds beta by reference, so it has to run before this function returns. Each softmax
// test here builds its options this way, so beta is stated explicitly and none of them leans on
// the schema's default.
tflite::BuiltinOptionsUnion softmax_options(float beta) {
  return testkit::options_of<tflite::SoftmaxOptionsT>([&](auto& o) { o.beta = beta; });
}

tflite::BuiltinOptionsUnion leaky_options(float alpha) {
  return testkit::options_of<tflite::LeakyReluOptionsT>([&](auto& o) { o.alpha = alpha; });
}

// in -> OP -> out, `in` an input or a constant.
TfliteBuilder one_operator(BuiltinOperator op, std::vector<std::int32_t> shape,
                           tflite::BuiltinOptionsUnion options,
                           std::optional<Tensor> constant = std::nullopt,
                           TensorType out_type = TensorType::FLOAT32,
                           std::optional<Quant> out_quant = std::nullopt,
                           std::optional<Quant> in_quant = std::nullopt) {
  // The input is added before the output, and the shapeless hard swish test counts on that order
  // when it drops the shapes of tensors 0 and 1.
  TfliteBuilder b;
  // A constant brings its own shape and element type, so `shape` and `out_type` then describe the
  // output alone and the caller has to keep them in step with it. Without a constant, `out_type`
  // types the input as well as the output.
  const int in = constant ? b.add_constant("in", *constant, in_quant)
                          : b.add_input("in", shape, out_type, in_quant);
  const int out = b.add_tensor("out", shape, out_type, std::move(out_quant));
  b.add_operator(op, {in}, {out}, std::move(options));
  b.mark_output(out);
  return b;
}

// --- softmax --------------------------------------------------------------------

TEST(SoftmaxImport, NormalisesOverTheLastAxisOfTheInput) {
  struct Case {
    std::vector<std::int32_t> shape;
    Ints axes;
  };
  // The axis is the input's rank minus one: [1, 10] gives 1, [1, 8, 8, 3] gives 3 and [5] gives 0.
  // It is stored as a non-negative index, not as -1.
  for (const Case& c : {Case{{1, 10}, {1}}, Case{{1, 8, 8, 3}, {3}}, Case{{5}, {0}}}) {
    const Imported imported =
        import_fixture(one_operator(BuiltinOperator::SOFTMAX, c.shape, softmax_options(1.0f)));
    const NodeAttributes& out = imported.node("out");
    // The tensors have no quantisation, so the node has no scale, zero point or quantisation axis
    // among its keys.
    EXPECT_EQ(out.keys(),
              (Keys{"op", "x", "axes", "beta", "datatype", "format", "output_shape"}));
    EXPECT_EQ(out.op(), "softmax");
    EXPECT_EQ(out.ref("x"), "in");
    EXPECT_EQ(out.ints("axes"), c.axes);
    EXPECT_EQ(out.number("beta"), 1.0);
    EXPECT_EQ(out.text("format"), "none");
    // The edge comes straight from the input: with beta 1 no scaling node is put in between.
    EXPECT_EQ(imported.predecessors("out"), Names{"in"});
    EXPECT_TRUE(imported.printed.empty());
  }
}

// The expected values are exp(beta x) divided by its sum over the last axis. For [1, 2] the first
// is 1 / (1 + e) = 0.2689414 with beta 1 and 1 / (1 + e^2) = 0.1192029 with beta 2; beta 0 makes
// all exponents equal, hence 0.5 each.
TEST(SoftmaxImport, AConstantInputFoldsAlongItsLastAxis) {
  struct Case {
    const char* what;
    Tensor input;
    float beta;
    std::vector<double> expected;
  };
  // The shapes catch a wrong axis. In [1, 2, 2] the values 0, 1, 0, 1 would give 0.5 throughout
  // along axis 1, since equal values face each other there. In the last case exp(1000) is infinite
  // even in double, and infinity over infinity is NaN, so 0.5 needs the exponents shifted first,
  // for instance by the row's maximum to exp(0) = 1.
  const Case cases[] = {
      {"beta 1", floats_of({1, 2}, {1, 2}), 1.0f, {0.2689414, 0.7310586}},
      {"beta 2", floats_of({1, 2}, {1, 2}), 2.0f, {0.1192029, 0.8807971}},
      {"beta 0", floats_of({1, 2}, {1, 2}), 0.0f, {0.5, 0.5}},
      {"row by row", floats_of({0, 0, 0, 1, 2, 3}, {2, 3}), 1.0f,
       {0.3333333, 0.3333333, 0.3333333, 0.0900306, 0.2447285, 0.6652410}},
      {"three dimensions, last axis", floats_of({0, 1, 0, 1}, {1, 2, 2}), 1.0f,
       {0.2689414, 0.7310586, 0.2689414, 0.7310586}},
      {"large values do not overflow", floats_of({1000, 1000}, {1, 2}), 1.0f, {0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto shape = c.input.shape();
    // The builder takes int32 dimensions, so the tensor's shape is copied element by element; the
    // output is thereby declared with the constant's own shape.
    const Imported imported = import_fixture(one_operator(
        BuiltinOperator::SOFTMAX, std::vector<std::int32_t>(shape.begin(), shape.end()),
        softmax_options(c.beta), c.input));
    // The comparison allows a tolerance because the expected values are decimals cut at seven
    // places. The value sits on the output's own node, also where beta is not 1.
    expect_near(imported.node("out").tensor("np_tensor"), DType::float32, shape, c.expected);
    EXPECT_TRUE(imported.printed.empty());
  }
}

// Stored 0 and 4 at scale 0.5 are the reals 0 and 2, and the softmax has to be taken of those.
// Taken of the stored integers it would be 0.018 for the first element, which is 5 - 128 in the
// output's quantisation and not 31 - 128.
TEST(SoftmaxImport, AQuantisedConstantFoldsToTheOutputsQuantisation) {
  // Reals [0, 2]; the output quantisation of an int8 softmax, 1/256 and -128.
  const Imported imported = import_fixture(
      one_operator(BuiltinOperator::SOFTMAX, {1, 2}, softmax_options(1.0f),
                   Tensor::from_vector<std::int8_t>({0, 4}, {1, 2}), TensorType::INT8,
                   Quant{{1.0f / 256}, {-128}}, Quant{{0.5f}, {0}}));
  // 0.1192029 x 256 = 30.52 rounds to 31, 0.8807971 x 256 = 225.48 to 225.
  EXPECT_TRUE(imported.node("out").tensor("np_tensor").equal(
      Tensor::from_vector<std::int8_t>({31 - 128, 225 - 128}, {1, 2})))
      << imported.node("out").tensor("np_tensor").to_string();
}

// The layer has no beta: a float softmax gets its input scaled by beta in a
// multiplication of its own, and the softmax carries beta 1.
TEST(SoftmaxImport, ABetaOtherThanOneScalesAFloatInput) {
  const TfliteBuilder b = one_operator(BuiltinOperator::SOFTMAX, {1, 4}, softmax_options(0.5f));
  const Imported imported = import_fixture(b);
  // The list is in graph order: the constant and the product stand before the softmax that reads
  // them. The generated names start with the output's name, so they can be traced back to the
  // operator.
  EXPECT_EQ(imported.loader->nxgraph.node_names(),
            (Names{"in", "out_bd_beta", "out_bd_scaled", "out"}));
  const NodeAttributes& scaled = imported.node("out_bd_scaled");
  EXPECT_EQ(scaled.op(), "mul");
  EXPECT_EQ(scaled.ref("x"), "in");
  EXPECT_EQ(scaled.ref("y"), "out_bd_beta");
  // Shape [1] broadcasts over [1, 4] without changing the product's shape.
  EXPECT_TRUE(imported.node("out_bd_beta").tensor("np_tensor").equal(floats_of({0.5f}, {1})));
  EXPECT_EQ(imported.node("out").ref("x"), "out_bd_scaled");
  // The product has already applied the 0.5. Were the softmax node to keep it too, the input would
  // be scaled by 0.25 in all.
  EXPECT_EQ(imported.node("out").number("beta"), 1.0);

  // The same builder is converted again from the start, so the written layers can be compared with
  // the nodes checked above.
  const Converted converted = convert_fixture(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  EXPECT_EQ(converted.file.layer("out_bd_scaled").type, vynx::Op::multiply);
  EXPECT_EQ(converted.file.layer("out_bd_scaled").inputs,
            indices_of(converted.file, {"in", "out_bd_beta"}));
  EXPECT_EQ(converted.file.layer("out").inputs, indices_of(converted.file, {"out_bd_scaled"}));
  // Other printed lines are allowed; the test fails on a line that starts with WARNING.
  EXPECT_TRUE(converted.lines.end() ==
              std::find_if(converted.lines.begin(), converted.lines.end(),
                           [](const std::string& line) { return line.starts_with("WARNING"); }));
}

TEST(SoftmaxExport, TheLayerCarriesItsAxesAsAShapeWithoutData) {
  const Converted converted = convert_fixture(
      one_operator(BuiltinOperator::SOFTMAX, {1, 8, 8, 3}, softmax_options(1.0f)));
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const auto& layer = converted.file.layer("out");
  EXPECT_EQ(layer.type, vynx::Op::softmax);
  // The count is asserted because params[0] is read next. It also shows that no beta parameter is
  // written.
  ASSERT_EQ(layer.params.size(), 1u);
  EXPECT_EQ(layer.params[0]->name, "axes");
  // The 3 is the index of the last axis of a four-dimensional input, held in the parameter's shape
  // field. It is not the length of some data, so a reader of the file must not expect three values
  // behind it.
  EXPECT_EQ(layer.params[0]->shape, std::vector<std::int32_t>{3});
  EXPECT_TRUE(layer.params[0]->data_f32.empty() && layer.params[0]->data_i16.empty());
}

// No node can scale stored integers by a float, and the softmax layer has no
// beta: a quantised softmax of beta other than 1 is refused, not written
// with beta 1.
TEST(SoftmaxExport, AQuantisedSoftmaxWithBetaIsRefused) {
  // Both output quantisations suit probabilities. For int8, 1/256 with zero point -128 spans 0 to
  // 255/256; for int16, 1/32768 with zero point 0 reaches 32767/32768.
  const struct {
    TensorType type;
    Quant in, out;
  } cases[] = {
      {TensorType::INT8, Quant{{0.1f}, {3}}, Quant{{1.0f / 256}, {-128}}},
      {TensorType::INT16, Quant{{0.001f}, {0}}, Quant{{1.0f / 32768}, {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tflite::EnumNameTensorType(c.type));
    const Error error = testkit::error_of([&] {
      convert_fixture(one_operator(BuiltinOperator::SOFTMAX, {1, 4}, softmax_options(0.5f),
                                   std::nullopt, c.type, c.out, c.in));
    });
    EXPECT_EQ(std::string(error.what()),
              "operator 0 (SOFTMAX) 'out': a softmax of quantised values with beta 0.5 cannot be "
              "written: the softmax layer has no beta");
    // The control case: the same types and quantisations convert with beta 1, so the refusal above
    // rests on beta and not on the element types.
    const Converted beta_one = convert_fixture(one_operator(BuiltinOperator::SOFTMAX, {1, 4},
                                                            softmax_options(1.0f), std::nullopt,
                                                            c.type, c.out, c.in));
    EXPECT_TRUE(beta_one.file.ok()) << beta_one.file.problem();
  }
}

// --- prelu and leaky relu ------------------------------------------------------------

TEST(PreluImport, DataAndSlopesAreTheTwoOperands) {
  TfliteBuilder b;
  const int in = b.add_input("in", {1, 2, 2, 3});
  // Shape [1, 1, 3] against data of [1, 2, 2, 3] gives one slope per channel, shared by all
  // positions.
  const int slopes = b.add_constant("slopes", floats_of({0.1f, 0.2f, 0.3f}, {1, 1, 3}));
  const int out = b.add_tensor("out", {1, 2, 2, 3});
  b.add_operator(BuiltinOperator::PRELU, {in, slopes}, {out});
  b.mark_output(out);
  const Imported imported = import_fixture(b);
  const NodeAttributes& node = imported.node("out");
  EXPECT_EQ(node.keys(), (Keys{"op", "x", "scales", "datatype", "output_shape"}));
  EXPECT_EQ(node.op(), "prelu");
  EXPECT_EQ(node.ref("scales"), "slopes");
  EXPECT_EQ(node.output_shape(), (Ints{1, 2, 2, 3}));
  // The data operand comes first and the slopes second. The written layer repeats this order in
  // its inputs, which is how a reader tells one from the other.
  EXPECT_EQ(imported.predecessors("out"), (Names{"in", "slopes"}));
  EXPECT_TRUE(imported.printed.empty());

  const Converted converted = convert_fixture(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  EXPECT_EQ(converted.file.layer("out").type, vynx::Op::prelu);
  EXPECT_EQ(converted.file.layer("out").inputs, indices_of(converted.file, {"in", "slopes"}));
}

// A constant input leaves the node as an operation with its edge in place, and one printed line
// tells the user that no value was computed. This differs from the softmax above, which folds.
TEST(ParametricImport, AConstantDataInputIsReportedAndNotFolded) {
  struct Case {
    BuiltinOperator op;
    const char* name;
  };
  for (const Case& c : {Case{BuiltinOperator::PRELU, "PRELU"},
                        Case{BuiltinOperator::LEAKY_RELU, "LEAKY_RELU"}}) {
    SCOPED_TRACE(c.name);
    TfliteBuilder b;
    const int in = b.add_constant("in", floats_of({-1, 2}, {2}));
    const int out = b.add_tensor("out", {2});
    // PRELU needs two operands, so the constant serves as data and slopes alike. Both uses share
    // one edge, which is why a single predecessor list fits both operators below.
    if (c.op == BuiltinOperator::PRELU)
      b.add_operator(c.op, {in, in}, {out});
    else
      b.add_operator(c.op, {in}, {out}, leaky_options(0.1f));
    b.mark_output(out);
    const Imported imported = import_fixture(b);
    EXPECT_FALSE(imported.node("out").has("np_tensor"));
    EXPECT_EQ(imported.predecessors("out"), Names{"in"});
    EXPECT_EQ(imported.printed, Lines{std::string("Calculation not implemented for ") + c.name});
  }
}

TEST(LeakyReluImport, TheSlopeComesFromTheOptions) {
  struct Case {
    tflite::BuiltinOptionsUnion options;
    double alpha;
  };
  // The comparison is exact, so the expected slope is the float 0.2f widened to double, about
  // 0.200000003, and not the double 0.2. The second case leaves the options at their defaults,
  // where alpha is 0.
  Case cases[] = {{leaky_options(0.2f), static_cast<double>(0.2f)},
                  {testkit::options_of<tflite::LeakyReluOptionsT>(), 0.0}};
  for (Case& c : cases) {
    const TfliteBuilder b = one_operator(BuiltinOperator::LEAKY_RELU, {1, 4}, c.options);
    const Imported imported = import_fixture(b);
    const NodeAttributes& node = imported.node("out");
    EXPECT_EQ(node.keys(), (Keys{"op", "x", "alpha", "datatype", "output_shape"}));
    EXPECT_EQ(node.number("alpha"), c.alpha);

    const Converted converted = convert_fixture(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const auto& layer = converted.file.layer("out");
    EXPECT_EQ(layer.type, vynx::Op::leaky_relu);
    const vynx::TensorT* alpha = testkit::VynFile::param(layer, "alpha");
    // Asserted before the pointer is dereferenced: a layer without the parameter should fail the
    // test, not crash it.
    ASSERT_NE(alpha, nullptr);
    // Narrowing back to float loses nothing, because the double on the node came from a float to
    // begin with.
    EXPECT_EQ(alpha->data_f32, std::vector<float>{static_cast<float>(c.alpha)});
  }
}

// --- hard swish -------------------------------------------------------------------

TEST(HardSwishImport, AFloatOutputExpandsIntoOperationsTheRuntimeHas) {
  // The four steps compute x * relu6(x + 3) / 6. For x = 1 that is 4, 4, 4/6 and 0.667; x = -4 is
  // clamped to 0 at the relu6; x = 5 gives 8, clamped to 6, then 1, then 5 again.
  TfliteBuilder b;
  const int feat = b.add_input("feat", {1, 7, 7, 16});
  const int hs = b.add_tensor("hs", {1, 7, 7, 16});
  b.add_operator(BuiltinOperator::HARD_SWISH, {feat}, {hs});
  b.mark_output(hs);
  const Imported imported = import_fixture(b);
  // Each constant stands just before the step that uses it, so no node comes ahead of its
  // operands.
  EXPECT_EQ(imported.loader->nxgraph.node_names(),
            (Names{"feat", "hs_bd_3", "hs_bd_plus_3", "hs_bd_relu6", "hs_bd_6", "hs_bd_div6", "hs"}));
  const Ints shape{1, 7, 7, 16};
  struct Step {
    const char* name;
    const char* op;
    Names operands;
  };
  const Step steps[] = {{"hs_bd_plus_3", "add", {"feat", "hs_bd_3"}},
                        {"hs_bd_relu6", "relu6", {"hs_bd_plus_3"}},
                        {"hs_bd_div6", "div", {"hs_bd_relu6", "hs_bd_6"}},
                        {"hs", "mul", {"feat", "hs_bd_div6"}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const NodeAttributes& node = imported.node(step.name);
    EXPECT_EQ(node.op(), step.op);
    EXPECT_EQ(node.output_shape(), shape);
    // The add and mul steps have no activation key at all, whereas nodes imported from ADD or MUL
    // carry "linear" there. Code that reads the key has to allow for both.
    EXPECT_FALSE(node.has("activation"));
    EXPECT_EQ(imported.predecessors(step.name), step.operands);
  }
  EXPECT_TRUE(imported.node("hs_bd_3").tensor("np_tensor").equal(floats_of({3}, {1})));
  EXPECT_TRUE(imported.node("hs_bd_6").tensor("np_tensor").equal(floats_of({6}, {1})));
  // The input is read twice, by the first addition and by the final product, so it needs both
  // edges to stay alive until the end.
  EXPECT_EQ(imported.loader->nxgraph.successors("feat"), (Names{"hs_bd_plus_3", "hs"}));
  // The last step takes over the model tensor's name and index, so later operators that read this
  // tensor find the finished value and not an intermediate one.
  EXPECT_EQ(imported.loader->tensor_map.at(hs), "hs");

  const Converted converted = convert_fixture(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const auto& file = converted.file;
  EXPECT_EQ(file.layer("hs_bd_plus_3").type, vynx::Op::add);
  EXPECT_EQ(file.layer("hs_bd_relu6").type, vynx::Op::relu6);
  EXPECT_EQ(file.layer("hs_bd_div6").type, vynx::Op::divide);
  EXPECT_EQ(file.layer("hs").type, vynx::Op::multiply);
  EXPECT_EQ(file.layer("hs").inputs, indices_of(file, {"feat", "hs_bd_div6"}));
}

// A model tensor may already bear a generated name; the expansion takes
// another one instead of writing over that tensor's node.
TEST(HardSwishImport, GeneratedNamesAvoidTheModelsTensors) {
  // The second input feeds no operator; it is there to occupy the name that the constant 3 would
  // otherwise get.
  TfliteBuilder b;
  const int feat = b.add_input("feat", {4});
  const int taken = b.add_input("hs_bd_3", {4});
  const int hs = b.add_tensor("hs", {4});
  b.add_operator(BuiltinOperator::HARD_SWISH, {feat}, {hs});
  b.mark_output(hs);
  b.mark_output(taken);
  const Imported imported = import_fixture(b);
  // Still an input, so the constant did not replace it. The constant has moved to a name with the
  // suffix _1, and the addition refers to it there.
  EXPECT_EQ(imported.node("hs_bd_3").op(), "external");
  EXPECT_EQ(imported.node("hs_bd_plus_3").ref("y"), "hs_bd_3_1");
  EXPECT_EQ(imported.node("hs_bd_3_1").op(), "constant");
}

// The same when the tensor is made by a later operator: its node comes
// after the expansion, and both outputs reach the file as the model made
// them.
TEST(HardSwishImport, GeneratedNamesAvoidTensorsOfLaterOperators) {
  // When the hard swish is expanded, the RELU's output has no node yet. Checking a generated name
  // against the graph's existing nodes would therefore find it free; it has to be checked against
  // the model's tensors as well.
  TfliteBuilder b;
  const int feat = b.add_input("feat", {4});
  const int hs = b.add_tensor("hs", {4});
  const int relu = b.add_tensor("hs_bd_plus_3", {4});
  b.add_operator(BuiltinOperator::HARD_SWISH, {feat}, {hs});
  b.add_operator(BuiltinOperator::RELU, {feat}, {relu});
  b.mark_output(hs);
  b.mark_output(relu);
  const Converted converted = convert_fixture(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const auto& file = converted.file;
  EXPECT_EQ(file.layer("hs_bd_plus_3").type, vynx::Op::relu);
  EXPECT_EQ(file.layer("hs_bd_plus_3").inputs, indices_of(file, {"feat"}));
  EXPECT_EQ(file.layer("hs_bd_plus_3_1").type, vynx::Op::add);
  // Later steps must follow the renamed addition. Using the unsuffixed name here would wire the
  // relu6 to the model's own RELU.
  EXPECT_EQ(file.layer("hs_bd_relu6").inputs, indices_of(file, {"hs_bd_plus_3_1"}));
  EXPECT_EQ(file.layer("hs").inputs, indices_of(file, {"feat", "hs_bd_div6"}));
}

// The expansion's [1] constants would give the steps of a shapeless input
// a dimension its tensor lacks (found by the mutation runs as a converter
// fault of the finished graph); the importer refuses it first, in one
// line, declared as a scalar or not declared at all.
TEST(HardSwishImport, AFloatInputWithoutDimensionsIsRefused) {
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared []" : "no shape");
    TfliteBuilder b = one_operator(BuiltinOperator::HARD_SWISH, {}, no_options());
    if (!declared) {
      // These are the tensor indices in the order in which one_operator adds them.
      b.omit_shape(0);  // in
      b.omit_shape(1);  // out
    }
    const Error error = testkit::error_of([&] { convert_fixture(b); });
    EXPECT_EQ(error.kind(), ErrorKind::unsupported);
    // The message is the same for both cases: an undeclared shape is also reported as [].
    EXPECT_EQ(std::string(error.what()),
              "operator 0 (HARD_SWISH) 'out': a float hard swish of 'in', whose shape is [], is "
              "not supported");
  }
}

TEST(HardSwishImport, OtherElementTypesMakeOneSwishNode) {
  struct Case {
    TensorType type;
    std::optional<Quant> quant;
  };
  for (const Case& c : {Case{TensorType::INT8, Quant{{0.02f}, {-10}}},
                        Case{TensorType::FLOAT16, std::nullopt}}) {
    // The quantisation goes to the output alone, and the input is declared without any.
    const TfliteBuilder b = one_operator(BuiltinOperator::HARD_SWISH, {1, 4}, no_options(),
                                         std::nullopt, c.type, c.quant);
    const Imported imported = import_fixture(b);
    EXPECT_EQ(imported.loader->nxgraph.node_names(), (Names{"in", "out"}));
    const NodeAttributes& node = imported.node("out");
    EXPECT_EQ(node.op(), "swish");
    // Integers, unlike a softmax's beta: the file stores them as int16.
    for (const char* key : {"hard", "beta"}) {
      EXPECT_TRUE(std::holds_alternative<std::int64_t>(node.at(key))) << key;
      EXPECT_EQ(node.integer(key), 1) << key;
    }
    // The quantisation keys follow the output tensor: the float16 case has none, so its node has
    // no scale.
    EXPECT_EQ(node.has("quant_scale"), c.quant.has_value());
  }
}

TEST(HardSwishExport, TheSwishLayerCarriesBetaThenHard) {
  const Converted converted =
      convert_fixture(one_operator(BuiltinOperator::HARD_SWISH, {1, 4}, no_options(),
                                   std::nullopt, TensorType::INT8, Quant{{0.02f}, {-10}}));
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const auto& layer = converted.file.layer("out");
  EXPECT_EQ(layer.type, vynx::Op::swish);
  // Asserted first because the two parameters are then read by position; their order in the file
  // is part of what is tested.
  ASSERT_EQ(layer.params.size(), 2u);
  EXPECT_EQ(layer.params[0]->name, "beta");
  EXPECT_EQ(layer.params[1]->name, "hard");
  for (const auto& param : layer.params) EXPECT_EQ(param->data_i16, std::vector<std::int16_t>{1});
  EXPECT_EQ(layer.scale, std::vector<float>{0.02f});
}

// Unlike a quantised softmax, a quantised hard swish of a constant is not folded: the node stays
// without a value and the user gets one line about it.
TEST(HardSwishImport, AConstantQuantisedInputIsReported) {
  const Imported imported = import_fixture(one_operator(
      BuiltinOperator::HARD_SWISH, {2}, no_options(), Tensor::from_vector<std::int8_t>({1, 2}, {2}),
      TensorType::INT8, Quant{{0.1f}, {0}}, Quant{{0.1f}, {0}}));
  EXPECT_FALSE(imported.node("out").has("np_tensor"));
  EXPECT_EQ(imported.printed, Lines{"Calculation not implemented for HARD_SWISH"});
}

}  // namespace
}  // namespace bryndal
