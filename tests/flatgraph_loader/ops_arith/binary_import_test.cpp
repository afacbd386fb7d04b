// ADD, SUB, MUL and DIV: the node each makes, the broadcast output shape, and
// the fold of two constant operands, plain and quantised.

#include "arith_fixtures.h"

namespace bryndal {
namespace {

using namespace arith_test;
using tflite::ActivationFunctionType;

struct Member {
  BuiltinOperator op;
  const char* operation;
};

// The operation string is the op value expected on the imported node. The written layer types are
// listed separately in the export test, since the file calls some of them by other names, such as
// subtract for "sub".
constexpr Member kMembers[] = {{BuiltinOperator::ADD, "add"},
                               {BuiltinOperator::SUB, "sub"},
                               {BuiltinOperator::MUL, "mul"},
                               {BuiltinOperator::DIV, "div"}};

// Each operator has an options type of its own, though the activation field has the same name in
// all four. DIV is handled by the default branch, so an operator added to the tests needs its own
// case or it would be given division's options.
tflite::BuiltinOptionsUnion options_for(BuiltinOperator op, ActivationFunctionType activation) {
  switch (op) {
    case BuiltinOperator::ADD:
      return testkit::options_of<tflite::AddOptionsT>(
          [&](auto& o) { o.fused_activation_function = activation; });
    case BuiltinOperator::SUB:
      return testkit::options_of<tflite::SubOptionsT>(
          [&](auto& o) { o.fused_activation_function = activation; });
    case BuiltinOperator::MUL:
      return testkit::options_of<tflite::MulOptionsT>(
          [&](auto& o) { o.fused_activation_function = activation; });
    default:
      return testkit::options_of<tflite::DivOptionsT>(
          [&](auto& o) { o.fused_activation_function = activation; });
  }
}

// x (input) op y (input or constant) -> z, z the output.
struct BinaryFixture {
  // The three numbers are tensor indices in the builder. An index that a test does not set stays
  // 0, as y does where one input is used twice.
  TfliteBuilder builder;
  int x = 0, y = 0, z = 0;
};

BinaryFixture computed(BuiltinOperator op, std::vector<std::int32_t> x_shape,
                       std::vector<std::int32_t> y_shape,
                       ActivationFunctionType activation = ActivationFunctionType::NONE,
                       std::optional<Quant> out_quant = std::nullopt,
                       TensorType out_type = TensorType::FLOAT32) {
  BinaryFixture f;
  // Quantised operands are of the output's type, as TensorFlow Lite's
  // kernels pair them.
  const bool quantised = out_type != TensorType::FLOAT32;
  // The quantisation is copied for both operands before it is moved into the output below. Moving
  // it any earlier would leave the later tensors with an emptied value.
  f.x = f.builder.add_input("x", std::move(x_shape), out_type,
                            quantised ? out_quant : std::nullopt);
  f.y = f.builder.add_input("y", std::move(y_shape), out_type,
                            quantised ? out_quant : std::nullopt);
  // The output is declared with an empty shape, so the output shapes that the tests see have to
  // come from the operands.
  f.z = f.builder.add_tensor("z", {}, out_type, std::move(out_quant));
  f.builder.add_operator(op, {f.x, f.y}, {f.z}, options_for(op, activation));
  f.builder.mark_output(f.z);
  return f;
}

TEST(BinaryImport, EachOperatorMakesOneNodeWithTheBroadcastShape) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.operation);
    // Each operand stretches the other: the first axis comes from y and the second from x, giving
    // [5, 4, 1]. Taking the shape of either operand alone would be wrong.
    BinaryFixture f = computed(member.op, {1, 4, 1}, {5, 1, 1});
    const Imported imported = import_fixture(f.builder);
    const NodeAttributes& z = imported.node("z");
    EXPECT_EQ(z.keys(), (Keys{"op", "x", "y", "activation", "datatype", "output_shape"}));
    EXPECT_EQ(z.op(), member.operation);
    EXPECT_EQ(z.ref("x"), "x");
    EXPECT_EQ(z.ref("y"), "y");
    // The key is present even without a fused activation, and its value is then "linear".
    EXPECT_EQ(z.text("activation"), "linear");
    EXPECT_EQ(z.datatype(), DType::float32);
    EXPECT_EQ(z.output_shape(), (Ints{5, 4, 1}));
    EXPECT_EQ(imported.predecessors("z"), (Names{"x", "y"}));
    EXPECT_EQ(imported.loader->tensor_map.at(f.z), "z");
    EXPECT_TRUE(imported.printed.empty());
  }
}

TEST(BinaryImport, OutputShapeIsTheBroadcastOfTheOperands) {
  struct Case {
    std::vector<std::int32_t> x, y;
    Ints expected;
  };
  // Shapes are aligned at their last axis, so [4] meets the 4 of [1, 4] and [16] the channels of
  // [1, 8, 8, 16]. On each axis a 1 gives way to the other size; an unknown size of -1 against 1
  // stays -1.
  const Case cases[] = {
      {{1, 4}, {4}, {1, 4}},
      {{-1, 4}, {1, 4}, {-1, 4}},
      {{1, 1, 3}, {2, 1, 1}, {2, 1, 3}},
      {{1, 4, 1}, {5, 1, 1}, {5, 4, 1}},
      {{1, 8, 8, 16}, {16}, {1, 8, 8, 16}},
  };
  for (const Case& c : cases) {
    BinaryFixture f = computed(BuiltinOperator::ADD, c.x, c.y);
    EXPECT_EQ(import_fixture(f.builder).node("z").output_shape(), c.expected)
        << shape_to_string(c.expected);
  }
}

TEST(BinaryImport, OperandsThatCannotBroadcastNameTheOperator) {
  BinaryFixture f = computed(BuiltinOperator::MUL, {2, 3}, {3, 2});
  // The loader lives outside the try block so that its graph can still be looked at after the
  // error.
  auto loader = loader_for(f.builder);
  try {
    printed_by([&] { import_all(*loader); });
    FAIL() << "[2, 3] and [3, 2] were combined";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(std::string(error.what()),
              "operator 0 (MUL): shapes [2, 3] and [3, 2] cannot be broadcast together");
  }
  // The shapes are checked before the node is added, so a failed operator leaves no half-made node
  // behind.
  EXPECT_FALSE(loader->nxgraph.has_node("z"));
}

// Two constants; the node holds the value with its fused activation applied,
// and cleaning turns it into a constant whose shape is its data's.
TEST(BinaryImport, ConstantOperandsFold) {
  struct Case {
    const char* what;
    BuiltinOperator op;
    Tensor x, y;
    ActivationFunctionType activation;
    Tensor expected;
  };
  const auto ints = [](std::vector<std::int32_t> v, Shape s) {
    return Tensor::from_vector<std::int32_t>(std::move(v), std::move(s));
  };
  // Each case pins one rule. In the broadcast product each of y's five values multiplies the four
  // of x, which makes 20. Truncation turns -7 / 2 = -3.5 into -3, where rounding down would give
  // -4, and 6 / -4 = -1.5 into -1. With relu6 the products 4, 16 and -1 become 4, 6 and 0, so the
  // clamp follows the arithmetic.
  const Case cases[] = {
      {"sum", BuiltinOperator::ADD, floats_of({1, 2}, {2}), floats_of({3, -5}, {2}),
       ActivationFunctionType::NONE, floats_of({4, -3}, {2})},
      {"difference, first minus second", BuiltinOperator::SUB, floats_of({1, 2}, {2}),
       floats_of({3, 5}, {2}), ActivationFunctionType::NONE, floats_of({-2, -3}, {2})},
      {"broadcast product", BuiltinOperator::MUL, floats_of({1, 2, 3, 4}, {1, 4, 1}),
       floats_of({1, 10, 100, 1000, -1}, {5, 1, 1}), ActivationFunctionType::NONE,
       floats_of({1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 300, 400, 1000, 2000, 3000, 4000, -1, -2,
                  -3, -4},
                 {5, 4, 1})},
      {"float quotient", BuiltinOperator::DIV, floats_of({1, 3}, {2}), floats_of({2, 4}, {2}),
       ActivationFunctionType::NONE, floats_of({0.5, 0.75}, {2})},
      {"integer quotient truncates toward zero", BuiltinOperator::DIV, ints({7, -7, 6}, {3}),
       ints({2, 2, -4}, {3}), ActivationFunctionType::NONE, ints({3, -3, -1}, {3})},
      {"fused relu", BuiltinOperator::ADD, floats_of({1, -2}, {2}), floats_of({1, -2}, {2}),
       ActivationFunctionType::RELU, floats_of({2, 0}, {2})},
      {"fused relu6", BuiltinOperator::MUL, floats_of({2, 4, -1}, {3}), floats_of({2, 4, 1}, {3}),
       ActivationFunctionType::RELU6, floats_of({4, 6, 0}, {3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    const int x = b.add_constant("x", c.x);
    const int y = b.add_constant("y", c.y);
    // The output is declared with the expected value's element type, so the integer quotient is
    // imported as int32 and the others as float.
    const int z = b.add_tensor("z", {}, testkit::tflite_type_of(c.expected.dtype()));
    b.add_operator(c.op, {x, y}, {z}, options_for(c.op, c.activation));
    b.mark_output(z);

    const Imported imported = import_fixture(b);
    const NodeAttributes& node = imported.node("z");
    // Asserted because the tensor is read on the next line.
    ASSERT_TRUE(node.has("np_tensor"));
    EXPECT_TRUE(node.tensor("np_tensor").equal(c.expected)) << node.tensor("np_tensor").to_string();
    EXPECT_EQ(node.output_shape(), c.expected.shape());
    // After the import alone the node still has its operation and its edges, with the value held
    // beside them.
    EXPECT_EQ(imported.predecessors("z"), (Names{"x", "y"}));
    EXPECT_TRUE(imported.printed.empty());

    // The full run also cleans the graph: the node becomes a constant, and its operands, which
    // nothing reads any more, are gone, so one name is left.
    const ImportResult result = run_fixture(b);
    const NodeAttributes& folded = result.graph.node("z");
    EXPECT_EQ(folded.op(), "constant");
    // The activation is already part of the value. Left on the node, it could be applied a second
    // time.
    EXPECT_FALSE(folded.has("activation"));
    EXPECT_EQ(folded.output_shape(), folded.tensor("np_tensor").shape());
    EXPECT_EQ(result.graph.node_names(), Names{"z"});
  }
}

// Integer division by zero is undefined in C++, so the fold has to look at the divisor before it
// divides. One zero is enough for a refusal, here the second element, and the message names the
// tensor that holds it.
TEST(BinaryImport, IntegerDivisionByAConstantZeroIsRefused) {
  TfliteBuilder b;
  const int x = b.add_constant("x", Tensor::from_vector<std::int32_t>({4, 5}, {2}));
  const int y = b.add_constant("zeros", Tensor::from_vector<std::int32_t>({1, 0}, {2}));
  const int z = b.add_tensor("z", {2}, TensorType::INT32);
  b.add_operator(BuiltinOperator::DIV, {x, y}, {z}, options_for(BuiltinOperator::DIV, {}));
  b.mark_output(z);
  auto loader = loader_for(b);
  try {
    printed_by([&] { import_all(*loader); });
    FAIL() << "divided by zero";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_NE(std::string(error.what()).find("'zeros' holds 0"), std::string::npos) << error.what();
  }
}

// Stored int8 values of different scales stand for different numbers: the
// fold adds the real values and stores them in the output's quantisation.
TEST(BinaryImport, QuantisedConstantsFoldInRealValues) {
  struct Case {
    const char* what;
    BuiltinOperator op;
    ActivationFunctionType activation;
    std::vector<std::int8_t> expected;
  };
  // x reals [5, 10], y reals [0.5, 1.5]; output scale 0.1, zero point -5.
  const Case cases[] = {
      {"sum", BuiltinOperator::ADD, ActivationFunctionType::NONE, {50, 110}},
      {"difference with relu", BuiltinOperator::SUB, ActivationFunctionType::RELU, {40, 80}},
      {"negative difference clamps at relu's zero", BuiltinOperator::SUB,
       ActivationFunctionType::RELU, {-5, -5}},
      {"product saturates at the type's range", BuiltinOperator::MUL,
       ActivationFunctionType::NONE, {20, 127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The operand order hangs on the case's name: one that starts with "negative" computes y - x.
    // Renaming that case would change what it tests.
    const bool swapped = std::string(c.what).starts_with("negative");
    TfliteBuilder b;
    // Stored 10 and 20 at scale 0.5 are 5 and 10. For y the zero point is taken off first: (4 - 2)
    // * 0.25 = 0.5 and (8 - 2) * 0.25 = 1.5.
    const int x = b.add_constant("x", Tensor::from_vector<std::int8_t>({10, 20}, {2}),
                                 Quant{{0.5f}, {0}});
    const int y = b.add_constant("y", Tensor::from_vector<std::int8_t>({4, 8}, {2}),
                                 Quant{{0.25f}, {2}});
    const int z = b.add_tensor("z", {2}, TensorType::INT8, Quant{{0.1f}, {-5}});
    b.add_operator(c.op, swapped ? std::vector<std::int32_t>{y, x} : std::vector<std::int32_t>{x, y},
                   {z}, options_for(c.op, c.activation));
    b.mark_output(z);
    const Imported imported = import_fixture(b);
    const NodeAttributes& node = imported.node("z");
    EXPECT_TRUE(node.tensor("np_tensor").equal(Tensor::from_vector<std::int8_t>(c.expected, {2})))
        << node.tensor("np_tensor").to_string();
    // The folded node keeps the output's scale, without which its stored integers could not be
    // read back as real values.
    EXPECT_TRUE(node.tensor("quant_scale").equal(floats_of({0.1f}, {1})));
  }
}

TEST(BinaryImport, TheOutputTensorsQuantisationIsCopied) {
  struct Case {
    const char* what;
    Quant quant;
  };
  // The second case has one scale and one zero point for each of the two channels on axis 3, which
  // matches the last dimension of the shapes used below.
  const Case cases[] = {{"per tensor", Quant{{0.05f}, {-3}, 0}},
                        {"per channel", Quant{{0.5f, 0.25f}, {0, 1}, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BinaryFixture f = computed(BuiltinOperator::ADD, {1, 2, 2, 2}, {1, 2, 2, 2},
                               ActivationFunctionType::NONE, c.quant, TensorType::INT8);
    const Imported imported = import_fixture(f.builder);
    const NodeAttributes& z = imported.node("z");
    EXPECT_EQ(z.keys(), (Keys{"op", "x", "y", "activation", "datatype", "output_shape",
                              "quant_scale", "zero_point", "quant_axis"}));
    EXPECT_EQ(z.datatype(), DType::int8);
    EXPECT_EQ(z.tensor("quant_scale").values<float>(), c.quant.scale);
    // The zero points are held as int64 even though the tensor itself is int8.
    EXPECT_EQ(z.tensor("zero_point").values<std::int64_t>(), c.quant.zero_point);
    EXPECT_EQ(z.integer("quant_axis"), c.quant.axis);
  }
}

// A clamp to [-1, 1] would need a layer of its own, which the file has not;
// TANH and SIGN_BIT TensorFlow Lite's arithmetic ignores. Either is refused
// in one line, printing nothing, rather than written as something else.
TEST(BinaryImport, AFusedCodeNoLayerComputesAsTfliteDoesIsRefused) {
  const struct {
    BuiltinOperator op;
    ActivationFunctionType code;
    std::string message;
  } cases[] = {
      {BuiltinOperator::ADD, ActivationFunctionType::TANH,
       "operator 0 (ADD): TensorFlow Lite does not apply the fused activation TANH (code 4) to "
       "ADD"},
      {BuiltinOperator::MUL, ActivationFunctionType::TANH,
       "operator 0 (MUL): TensorFlow Lite does not apply the fused activation TANH (code 4) to "
       "MUL"},
      {BuiltinOperator::SUB, ActivationFunctionType::SIGN_BIT,
       "operator 0 (SUB): TensorFlow Lite does not apply the fused activation SIGN_BIT (code 5) "
       "to SUB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    BinaryFixture f = computed(c.op, {4}, {4}, c.code);
    const auto loader = loader_for(f.builder);
    // The capture starts after the loader is built, so it covers what the import itself prints.
    testing::internal::CaptureStdout();
    try {
      import_all(*loader);
      // ADD_FAILURE does not leave the function, unlike FAIL, so the capture is still ended below
      // when nothing was thrown. Returning here would leave stdout captured for the tests that
      // follow.
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// Both references name the same node, but the graph keeps one edge between two nodes however often
// the operand is used. The fold must therefore take its operands from x and y and not from the
// list of predecessors: 1.5 + 1.5 = 3 and -2 + -2 = -4.
TEST(BinaryImport, OneOperandTwiceGivesOneEdgeAndFoldsWithItself) {
  TfliteBuilder b;
  const int k = b.add_constant("k", floats_of({1.5f, -2}, {2}));
  const int z = b.add_tensor("z", {2});
  b.add_operator(BuiltinOperator::ADD, {k, k}, {z}, options_for(BuiltinOperator::ADD, {}));
  b.mark_output(z);
  const Imported imported = import_fixture(b);
  EXPECT_EQ(imported.node("z").ref("x"), imported.node("z").ref("y"));
  EXPECT_EQ(imported.predecessors("z"), Names{"k"});
  EXPECT_TRUE(imported.node("z").tensor("np_tensor").equal(floats_of({3, -4}, {2})));
}

// Folding needs both operands constant. With one of them an input, the addition survives cleaning
// as well, and the constant stays in the graph because the addition still reads it.
TEST(BinaryImport, OneConstantOperandStaysAnOperand) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 3});
  const int bias = b.add_constant("bias", floats_of({1, 2, 3}, {3}));
  const int z = b.add_tensor("z", {1, 3});
  b.add_operator(BuiltinOperator::ADD, {x, bias}, {z}, options_for(BuiltinOperator::ADD, {}));
  b.mark_output(z);
  const Imported imported = import_fixture(b);
  EXPECT_FALSE(imported.node("z").has("np_tensor"));
  EXPECT_TRUE(imported.printed.empty());
  const ImportResult result = run_fixture(b);
  EXPECT_EQ(result.graph.node("z").op(), "add");
  EXPECT_EQ(result.graph.predecessors("z"), (Names{"x", "bias"}));
}

// Two values under one name would merge into one record.
TEST(BinaryImport, AnOutputThatAlreadyHoldsAValueIsRefused) {
  TfliteBuilder b;
  const int x = b.add_input("x", {2});
  const int k = b.add_constant("k", floats_of({1, 2}, {2}));
  // The constant is operand and output at once, so its node already exists when the operator's
  // result is to be stored.
  b.add_operator(BuiltinOperator::ADD, {x, k}, {k}, options_for(BuiltinOperator::ADD, {}));
  b.mark_output(k);
  auto loader = loader_for(b);
  try {
    printed_by([&] { import_all(*loader); });
    FAIL() << "the constant was overwritten";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(error.subject(), "k");
    EXPECT_NE(std::string(error.what()).find("operator 0 (ADD): its output tensor 'k' already"),
              std::string::npos)
        << error.what();
  }
  // The refusal comes before anything is written, so the constant's node is as it was.
  EXPECT_EQ(loader->nxgraph.node("k").op(), "constant");
}

// Converters may leave the options table out; TensorFlow Lite reads that as
// no fused activation.
TEST(BinaryImport, MissingOptionsMeanNoActivation) {
  BinaryFixture f;
  f.x = f.builder.add_input("x", {2});
  f.z = f.builder.add_tensor("z", {2});
  // Built by hand because the shared fixture passes an options table with each operator, and this
  // case needs the table to be absent.
  f.builder.add_operator(BuiltinOperator::MUL, {f.x, f.x}, {f.z});
  f.builder.mark_output(f.z);
  EXPECT_EQ(import_fixture(f.builder).node("z").text("activation"), "linear");
}

// A written model: arithmetic layers name their operand layers, and a fused
// activation of an unfolded node is a layer of its own after it.
TEST(BinaryExport, ArithmeticLayersWithTheirActivations) {
  struct Case {
    BuiltinOperator op;
    vynx::Op type;
  };
  const Case cases[] = {{BuiltinOperator::ADD, vynx::Op::add},
                        {BuiltinOperator::SUB, vynx::Op::subtract},
                        {BuiltinOperator::MUL, vynx::Op::multiply},
                        {BuiltinOperator::DIV, vynx::Op::divide}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    BinaryFixture f = computed(c.op, {1, 4, 1}, {5, 1, 1}, ActivationFunctionType::RELU6);
    const Converted converted = convert_fixture(f.builder);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    // The arithmetic moves to a generated name, and the activation takes the model's output name.
    // Whoever reads z from the file thus gets the clamped value, and the layer it depends on
    // stands before it.
    EXPECT_EQ(converted.file.layer_names(), (Names{"x", "y", "z_preact_bd", "z"}));
    const auto& arithmetic = converted.file.layer("z_preact_bd");
    EXPECT_EQ(arithmetic.type, c.type);
    EXPECT_EQ(arithmetic.inputs, indices_of(converted.file, {"x", "y"}));
    EXPECT_EQ(arithmetic.shape, (std::vector<std::int32_t>{5, 4, 1}));
    // The activation is not recorded on the arithmetic layer in any form; the relu6 layer after it
    // is what applies it.
    EXPECT_TRUE(arithmetic.params.empty());
    const auto& activation = converted.file.layer("z");
    EXPECT_EQ(activation.type, vynx::Op::relu6);
    EXPECT_EQ(activation.inputs, indices_of(converted.file, {"z_preact_bd"}));
    EXPECT_EQ(activation.datatype, vynx::Datatype::F32);
  }
}

TEST(BinaryExport, QuantisedLayerCarriesItsScaleAndZeroPoint) {
  // Built by hand because the shared fixture gives the operands the output's quantisation. Here
  // all three tensors differ, so a scale or zero point taken from an operand would show.
  BinaryFixture f;
  f.x = f.builder.add_input("x", {1, 4}, TensorType::INT8, Quant{{0.5f}, {1}});
  f.y = f.builder.add_input("y", {1, 4}, TensorType::INT8, Quant{{0.25f}, {-1}});
  f.z = f.builder.add_tensor("z", {1, 4}, TensorType::INT8, Quant{{0.75f}, {-4}});
  f.builder.add_operator(BuiltinOperator::ADD, {f.x, f.y}, {f.z},
                         options_for(BuiltinOperator::ADD, {}));
  f.builder.mark_output(f.z);
  const Converted converted = convert_fixture(f.builder);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const auto& z = converted.file.layer("z");
  EXPECT_EQ(z.type, vynx::Op::add);
  EXPECT_EQ(z.datatype, vynx::Datatype::I8);
  EXPECT_EQ(z.scale, std::vector<float>{0.75f});
  EXPECT_EQ(z.zero, std::vector<std::int32_t>{-4});
  // The quantisation is per tensor and states no axis, and the layer then carries 0.
  EXPECT_EQ(z.axis, 0);
}

}  // namespace
}  // namespace bryndal
