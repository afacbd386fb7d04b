// CONCATENATION, RESHAPE, SQUEEZE and TRANSPOSE: the nodes they make, their
// folds of constant inputs, and the shapes they refuse.

#include "layout_fixtures.h"

namespace bryndal::ops_layout_test {
namespace {

// The activation defaults to NONE, so a case names one only when the fused activation is what it
// tests.
tflite::BuiltinOptionsUnion concat_options(
    int axis, tflite::ActivationFunctionType activation = tflite::ActivationFunctionType::NONE) {
  return testkit::options_of<tflite::ConcatenationOptionsT>([&](auto& o) {
    o.axis = axis;
    o.fused_activation_function = activation;
  });
}

// An absent list gives an operator with no options table at all, while an empty list gives a table
// whose squeeze_dims is empty. The squeeze cases need both forms, because an importer could easily
// treat them differently.
tflite::BuiltinOptionsUnion squeeze_options(std::optional<std::vector<std::int32_t>> dims) {
  if (!dims) return {};
  return testkit::options_of<tflite::SqueezeOptionsT>([&](auto& o) { o.squeeze_dims = *dims; });
}

// --- CONCATENATION ------------------------------------------------------------

TEST(Concatenation, SumsTheAxisOverTheInputsAndMakesTheAxisNonNegative) {
  // The axis is what the model holds and may count from the end; stored_axis is what the node must
  // hold, counted from the front. For inputs of rank 4, -1 becomes 3 and -4 becomes 0.
  struct Case {
    std::vector<Dims> inputs;
    int axis;
    std::int64_t stored_axis;
    Ints output_shape;
  };
  // Only the joined dimension grows: 16 + 32 = 48 on axis 3, 2 + 4 = 6 on axis 0, and 5 + 2 + 1 =
  // 8 on axis 1. A single input is a valid join and keeps its shape.
  const Case cases[] = {
      {{{1, 8, 8, 16}, {1, 8, 8, 32}}, -1, 3, {1, 8, 8, 48}},
      {{{2, 3}, {4, 3}}, 0, 0, {6, 3}},
      {{{1, 5}, {1, 2}, {1, 1}}, 1, 1, {1, 8}},
      {{{1, 4, 4, 8}}, -4, 0, {1, 4, 4, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_to_string(c.output_shape));
    TfliteBuilder b;
    std::vector<std::int32_t> inputs;
    NodeRefs values;
    // The expected references are gathered in operand order, since the order of the inputs decides
    // the order of the joined data.
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const std::string name = "in" + std::to_string(i);
      inputs.push_back(b.add_input(name, c.inputs[i], TensorType::INT8));
      values.push_back(NodeRef{name});
    }
    // The declared shape {} matches none of the expected ones, so a correct output_shape must have
    // been worked out from the inputs.
    const int y = b.add_tensor("y", {}, TensorType::INT8);
    b.add_operator(BuiltinOperator::CONCATENATION, inputs, {y}, concat_options(c.axis));
    const Imported imported = import_model(b);
    // The whole record is compared instead of single attributes. The tensors here have no
    // quantisation, so no scale or zero point belongs in it.
    const NodeAttributes expected{
        {"op", std::string("concat")}, {"values", values},
        {"axis", c.stored_axis},       {"activation", std::string("linear")},
        {"datatype", DType::int8},     {"output_shape", c.output_shape}};
    EXPECT_EQ(imported.node("y"), expected);
    Names names;
    for (const auto& value : values) names.push_back(value.name);
    EXPECT_EQ(imported.producers("y"), names);
    EXPECT_EQ(imported.loader->tensor_map.at(y), "y");
  }
}

// The values list must keep both references, because 3 + 3 = 6 columns come from reading the same
// tensor twice. The graph joins two nodes by a single edge, so the producers alone cannot tell how
// often an input is used.
TEST(Concatenation, AnInputNamedTwiceCountsTwiceAndHasOneEdge) {
  TfliteBuilder b;
  const int a = b.add_input("a", {1, 3});
  const int y = b.add_tensor("y", {1, 6});
  b.add_operator(BuiltinOperator::CONCATENATION, {a, a}, {y}, concat_options(1));
  const Imported imported = import_model(b);
  EXPECT_EQ(imported.node("y").refs("values"), (NodeRefs{{"a"}, {"a"}}));
  EXPECT_EQ(imported.node("y").output_shape(), (Ints{1, 6}));
  EXPECT_EQ(imported.producers("y"), (Names{"a"}));
}

// Axis -1 of two matrices is axis 1, so the join runs along each row: {1, 2} takes 5 and {3, 4}
// takes 6, giving {1, 2, 5, 3, 4, 6}. Appending one buffer to the other would give {1, 2, 3, 4, 5,
// 6}, which this test tells apart.
TEST(Concatenation, ConstantInputsFoldIntoTheJoinedValue) {
  TfliteBuilder b;
  const int a = i32_constant(b, "a", {1, 2, 3, 4}, {2, 2});
  const int c = i32_constant(b, "c", {5, 6}, {2, 1});
  const int y = b.add_tensor("y", {2, 3}, TensorType::INT32);
  b.add_operator(BuiltinOperator::CONCATENATION, {a, c}, {y}, concat_options(-1));
  // The second half runs the loader to its end, where the graph is cut down to what the outputs
  // need, so y has to be an output to survive.
  b.mark_output(y);
  const Imported imported = import_model(b);
  EXPECT_TRUE(imported.node("y")
                  .tensor("np_tensor")
                  .equal(Tensor::from_vector<std::int32_t>({1, 2, 5, 3, 4, 6}, {2, 3})));

  // After the full run the folded node stands as a constant of its own. Nothing reads a and c any
  // longer, so they must be gone from the result.
  ImportResult result;
  printed_by([&] { result = loader_for(b)->run(); });
  EXPECT_EQ(result.graph.node_names(), (Names{"y"}));
  EXPECT_EQ(result.graph.node("y").op(), "constant");
}

// A fold would lose the activation, or keep the inputs' own scales in the
// output's, so those joins are left to the runtime.
TEST(Concatenation, FoldsOnlyWhatNeedsNoConversion) {
  // The same stored integer means different numbers under these two scales: 3 stands for 1.5 at
  // 0.5 and for 0.75 at 0.25. Joining the stored bytes is right only when the scales agree.
  const Quant output_quant{{0.5f}, {0}};
  const Quant other_quant{{0.25f}, {0}};
  // The second_type field comes last and has a default, so a row names it only when it differs
  // from the output's INT8.
  struct Case {
    const char* what;
    bool second_constant;
    tflite::ActivationFunctionType activation;
    std::optional<Quant> second_quant;
    bool folds;
    TensorType second_type = TensorType::INT8;
  };
  // The first row is the one that folds. Each later row changes a single condition from it, so a
  // failure points at the condition that was missed.
  const Case cases[] = {
      {"all constant, same quantisation", true, tflite::ActivationFunctionType::NONE, output_quant,
       true},
      {"one input computed", false, tflite::ActivationFunctionType::NONE, output_quant, false},
      {"another scale", true, tflite::ActivationFunctionType::NONE, other_quant, false},
      {"an unquantised input", true, tflite::ActivationFunctionType::NONE, std::nullopt, false},
      {"another element type", true, tflite::ActivationFunctionType::NONE, output_quant, false,
       TensorType::INT16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    const int a =
        b.add_constant("a", Tensor::from_vector<std::int8_t>({1, 2}, {1, 2}), output_quant);
    // The value is built as int8 and then cast, so that 3 stays the same number in both element
    // types and only the type differs.
    const Tensor second =
        Tensor::from_vector<std::int8_t>({3}, {1, 1})
            .astype(c.second_type == TensorType::INT8 ? DType::int8 : DType::int16);
    // A constant takes its element type from the tensor, so second_type is passed on only for the
    // computed input.
    const int s = c.second_constant ? b.add_constant("s", second, c.second_quant)
                                    : b.add_input("s", {1, 1}, c.second_type, c.second_quant);
    const int y = b.add_tensor("y", {1, 3}, TensorType::INT8, output_quant);
    b.add_operator(BuiltinOperator::CONCATENATION, {a, s}, {y}, concat_options(1, c.activation));
    // Mixed element types are an error at import, not a join left unfolded. This row therefore
    // ends here and its folds flag is never read.
    if (c.second_type != TensorType::INT8) {
      // TensorFlow Lite's kernels join inputs of the output's type only.
      expect_error([&] { import_model(b); }, ErrorKind::value,
                   "operator 0 (CONCATENATION): its input 'a' is int8, its input 's' int16 and "
                   "its output 'y' int8; TensorFlow Lite's kernels do not pair these types");
      continue;
    }
    const Imported imported = import_model(b);
    // The presence of np_tensor is the sign of a fold. A join left to the runtime is an ordinary
    // result, so nothing may be printed in either case.
    EXPECT_EQ(imported.node("y").has("np_tensor"), c.folds);
    EXPECT_TRUE(imported.printed.empty());
  }
}

// Input and output are quantised differently here, so finding the output's numbers on the node
// shows which tensor they were taken from.
TEST(Concatenation, CopiesTheOutputQuantisationAndRefusesAFusedActivation) {
  TfliteBuilder b;
  const int a = b.add_input("a", {1, 2}, TensorType::INT8, Quant{{0.1f}, {3}});
  // This output is quantised per channel: two scales and two zero points along dimension 1, which
  // has size 2. The quantised dimension is separate from the join axis, which is 0.
  const int y = b.add_tensor("y", {1, 2}, TensorType::INT8, Quant{{0.5f, 0.25f}, {1, 2}, 1});
  b.add_operator(BuiltinOperator::CONCATENATION, {a}, {y}, concat_options(0));
  const Imported imported = import_model(b);
  EXPECT_TRUE(imported.printed.empty());
  const NodeAttributes& node = imported.node("y");
  EXPECT_EQ(node.text("activation"), "linear");
  EXPECT_TRUE(node.tensor("quant_scale").equal(Tensor::from_vector<float>({0.5f, 0.25f}, {2})));
  EXPECT_TRUE(node.tensor("zero_point").equal(Tensor::from_vector<std::int64_t>({1, 2}, {2})));
  EXPECT_EQ(node.integer("quant_axis"), 1);

  // A scale that comes without zero points does not count as quantisation, so neither the node nor
  // a later reader sees a quant_scale.
  TfliteBuilder without_zero_points;
  const int x = without_zero_points.add_input("x", {1, 2});
  const int z = without_zero_points.add_tensor("z", {1, 2}, TensorType::FLOAT32, Quant{{0.5f}, {}});
  without_zero_points.add_operator(BuiltinOperator::CONCATENATION, {x}, {z}, concat_options(0));
  EXPECT_FALSE(import_model(without_zero_points).node("z").has("quant_scale"));

  // TensorFlow Lite refuses every fused activation on a concatenation.
  TfliteBuilder fused;
  // The operands themselves are valid, so the activation is the only ground for refusing this
  // operator.
  const int f = fused.add_input("f", {1, 2});
  const int g = fused.add_tensor("g", {1, 2});
  fused.add_operator(BuiltinOperator::CONCATENATION, {f}, {g},
                     concat_options(0, tflite::ActivationFunctionType::RELU_N1_TO_1));
  testkit::expect_refused(fused, "g", g,
                          {"operator 0 (CONCATENATION): TensorFlow Lite does not apply the fused "
                           "activation RELU_N1_TO_1 (code 2) to CONCATENATION"});
}

// Each row breaks one rule of a join: the axis must name a dimension, the ranks must agree, and
// the sizes must agree everywhere except on the axis.
TEST(Concatenation, RefusesShapesItCannotJoin) {
  struct Case {
    const char* what;
    std::vector<Dims> inputs;
    int axis;
    std::string message;
  };
  // With rank 2 the axis may run from -2 to 1, so 2 and -3 are the nearest values outside on
  // either side. In the last row the sizes 4 and 2 clash in dimensions 1 and 2, while the join is
  // on 3.
  const Case cases[] = {
      {"axis past the rank", {{1, 4}, {1, 4}}, 2, "concatenation axis 2"},
      {"axis before the first", {{1, 4}, {1, 4}}, -3, "concatenation axis -3"},
      {"ranks differ", {{1, 4, 4, 8}, {1, 4, 8}}, 3, "of another rank"},
      {"off-axis sizes differ", {{1, 4, 4, 8}, {1, 2, 2, 8}}, 3, "off the axis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    std::vector<std::int32_t> inputs;
    for (std::size_t i = 0; i < c.inputs.size(); ++i)
      inputs.push_back(b.add_input("in" + std::to_string(i), c.inputs[i]));
    const int y = b.add_tensor("y", {});
    b.add_operator(BuiltinOperator::CONCATENATION, inputs, {y}, concat_options(c.axis));
    // The fragments ask for both the operator with its output and the reason, so that a user can
    // find the failing spot in the model.
    expect_refused(b, "y", y, {"operator 0 (CONCATENATION) 'y'", c.message});
  }
}

// --- RESHAPE ------------------------------------------------------------------

TEST(Reshape, ResolvesZeroAndMinusOneEntries) {
  // Here target_shape is the shape of the constant that holds the target, not the shape the target
  // describes.
  struct Case {
    Dims input;
    std::vector<std::int32_t> target;
    Shape target_shape;
    Ints output_shape;
  };
  // A 0 copies the input's dimension at the same position and a -1 takes what is left. For {1, 10,
  // 4} and {0, 5, -1}, the 0 becomes 1 and the -1 becomes 40 / (1 * 5) = 8. An unknown batch of -1
  // in the input counts as 1, so {-1, 8, 8, 3} holds 192 elements and {-1, 192} gives {1, 192}.
  const Case cases[] = {
      {{1, 4, 4, 8}, {1, -1}, {2}, {1, 128}},
      {{1, 4, 4, 8}, {0, -1}, {2}, {1, 128}},
      {{1, 10, 4}, {0, 5, -1}, {3}, {1, 5, 8}},
      {{-1, 8, 8, 3}, {-1, 192}, {2}, {1, 192}},
      {{2, 3, 4}, {4, 6}, {2}, {4, 6}},
      // A target stored with two dimensions is read flat.
      {{2, 3, 4}, {2, 3, 4, 1}, {2, 2}, {2, 3, 4, 1}},
      // The copied 10 counts in the volume the -1 shares out.
      {{10, 4}, {0, -1}, {2}, {10, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_to_string(c.output_shape));
    TfliteBuilder b;
    const int x = b.add_input("x", c.input);
    const int s = i32_constant(b, "s", c.target, c.target_shape);
    // A length of 9 fits none of the cases, so it could not pass for a resolved shape.
    const int y = b.add_tensor("y", {9});
    b.omit_shape(y);  // the model declares none
    b.add_operator(BuiltinOperator::RESHAPE, {x, s}, {y});
    const Imported imported = import_model(b);
    const NodeAttributes expected{{"op", std::string("reshape")},
                                  {"input", NodeRef{"x"}},
                                  {"datatype", DType::float32},
                                  {"format", std::string("none")},
                                  {"output_shape", c.output_shape}};
    EXPECT_EQ(imported.node("y"), expected);
    // The target is consumed during import and lives on only as output_shape, so its constant gets
    // no edge to the node.
    EXPECT_EQ(imported.producers("y"), (Names{"x"}));
    EXPECT_TRUE(imported.printed.empty());
  }
}

TEST(Reshape, ATargetThatDoesNotHoldTheDataIsAnImproperReshape) {
  struct Case {
    Dims input;
    std::vector<std::int32_t> target;
  };
  // The last row needs a check of its own: -2 * -2 = 4 equals the element count, so comparing
  // volumes alone would let the negative sizes through. The row with two -1 entries has no single
  // answer, as 24 can be split in many ways.
  const Case cases[] = {
      {{1, 6, 6, 3}, {1, -1, 5}},  // 108 elements share out to no whole -1
      {{2, 3, 4}, {4, 3}},         // 12 of 24 elements
      {{2, 3, 4}, {-1, -1}},
      {{4}, {0, 0}},  // no dimension 1 to copy
      {{4}, {-2, -2}},
  };
  for (const Case& c : cases) {
    // The target labels the case, because a refused reshape has no output shape to show.
    SCOPED_TRACE(shape_to_string(Ints(c.target.begin(), c.target.end())));
    TfliteBuilder b;
    const int x = b.add_input("x", c.input);
    const int s = i32_vector(b, "s", c.target);
    const int y = b.add_tensor("y", {});
    b.add_operator(BuiltinOperator::RESHAPE, {x, s}, {y});
    expect_refused(b, "y", y, {"Improper Reshape", "'y'"});
  }
}

// The sources have an order: a constant target operand or the options give the shape silently, and
// the output tensor's recorded shape is used with a warning when the target's values cannot be
// known.
TEST(Reshape, TakesTheTargetFromTheOptionsOrElseTheOutputTensor) {
  // Older converters keep the target in the options and give one input.
  TfliteBuilder in_options;
  const int x = in_options.add_input("x", {2, 6});
  const int y = in_options.add_tensor("y", {3, 4});
  in_options.add_operator(BuiltinOperator::RESHAPE, {x}, {y},
                          testkit::options_of<tflite::ReshapeOptionsT>([](auto& o) {
                            // The 2 * 6 = 12 elements leave 12 / 3 = 4 for the -1. The recorded
                            // output shape is {3, 4} too, so it is the lack of a warning below
                            // that shows the options were used.
                            o.new_shape = {3, -1};
                          }));
  const Imported from_options = import_model(in_options);
  EXPECT_EQ(from_options.node("y").output_shape(), (Ints{3, 4}));
  EXPECT_TRUE(from_options.printed.empty());

  // A computed target: the output tensor's recorded shape, with a warning.
  TfliteBuilder computed;
  const int a = computed.add_input("a", {2, 6});
  // The target is an input of the graph, so its two values exist only at run time.
  const int t = computed.add_input("t", {2}, TensorType::INT32);
  const int z = computed.add_tensor("z", {4, 3});
  computed.add_operator(BuiltinOperator::RESHAPE, {a, t}, {z});
  const Imported from_tensor = import_model(computed);
  // The message holds runs of 17 spaces between its parts, and the comparison covers the text
  // character by character.
  const std::string gap(17, ' ');
  EXPECT_EQ(from_tensor.printed, (Lines{"WARNING: Calculations are unable to provide" + gap +
                                        "output shape, using tensor shape, which may" + gap +
                                        "be incorrect in specific cases."}));
  EXPECT_EQ(from_tensor.node("z").output_shape(), (Ints{4, 3}));
  // The computed target is dropped from the graph as well: the node keeps a fixed shape and
  // depends on the data input alone.
  EXPECT_EQ(from_tensor.producers("z"), (Names{"a"}));
}

// A reshape leaves the elements in their row-by-row order, so the folded value has the same six
// numbers under the shape {3, 2}.
TEST(Reshape, AConstantInputFoldsAndTheShapeConstantIsPruned) {
  TfliteBuilder b;
  const int k = i32_constant(b, "k", {1, 2, 3, 4, 5, 6}, {2, 3});
  const int s = i32_vector(b, "s", {3, 2});
  const int y = b.add_tensor("y", {3, 2}, TensorType::INT32);
  b.add_operator(BuiltinOperator::RESHAPE, {k, s}, {y});
  b.mark_output(y);
  const Imported imported = import_model(b);
  EXPECT_TRUE(imported.node("y")
                  .tensor("np_tensor")
                  .equal(Tensor::from_vector<std::int32_t>({1, 2, 3, 4, 5, 6}, {3, 2})));

  // Both constants must be gone after the full run: the data of k now lives in y, and s was read
  // only to find the shape.
  ImportResult result;
  printed_by([&] { result = loader_for(b)->run(); });
  EXPECT_EQ(result.graph.node_names(), (Names{"y"}));
}

// Adding the node would merge it into the constant's record.
TEST(Reshape, AnOutputThatAlreadyHasANodeIsRefused) {
  TfliteBuilder b;
  const int x = b.add_input("x", {2, 2});
  const int s = i32_vector(b, "s", {4});
  // The operator below writes into this constant's tensor, so the name k has a node before the
  // reshape is imported.
  const int k = b.add_constant("k", Tensor::from_vector<float>({1, 2, 3, 4}, {4}));
  b.add_operator(BuiltinOperator::RESHAPE, {x, s}, {k});
  // The loader is held here, rather than inside import_model, so that its graph can still be
  // examined after the import has thrown.
  const auto loader = loader_for(b);
  // The capture of printed text sits inside the error check, so the exception has to pass out
  // through printed_by to be seen.
  const Error error = expect_error([&] { printed_by([&] { import_all(*loader); }); },
                                   ErrorKind::value, "operator 0 (RESHAPE) 'k'");
  EXPECT_NE(std::string(error.what()).find("already has a node"), std::string::npos);
  // The refusal must come before the graph is touched: k is still a constant, and no edge from x
  // has reached it.
  EXPECT_EQ(loader->nxgraph.node("k").op(), "constant");
  EXPECT_EQ(loader->nxgraph.in_degree("k"), 0u);
}

// --- SQUEEZE ------------------------------------------------------------------

TEST(Squeeze, DropsTheListedDimensionsOrEveryOne) {
  struct Case {
    Dims input;
    std::optional<std::vector<std::int32_t>> dims;
    Ints output_shape;
  };
  // Listed dimensions go and others stay, so {1, 1, 1, 1001} without 1 and 2 keeps its leading 1.
  // With no list, or an empty one, each dimension of size 1 goes. In rank 3 the entries 1 and -2
  // name the same dimension, which is dropped once. Entries outside the rank, such as 3 and -4,
  // are ignored, and a scalar stays a scalar.
  const Case cases[] = {
      {{1, 1, 1, 1001}, std::vector<std::int32_t>{1, 2}, {1, 1001}},
      {{1, 7, 1, 3}, std::nullopt, {7, 3}},
      {{1, 7, 1, 3}, std::vector<std::int32_t>{}, {7, 3}},
      {{4, 1}, std::vector<std::int32_t>{-1}, {4}},
      {{2, 1, 3}, std::vector<std::int32_t>{1, -2}, {2, 3}},
      {{2, 1, 3}, std::vector<std::int32_t>{3}, {2, 1, 3}},
      {{2, 1, 3}, std::vector<std::int32_t>{-4}, {2, 1, 3}},
      {{}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_to_string(Ints(c.input.begin(), c.input.end())));
    TfliteBuilder b;
    const int x = b.add_input("x", c.input, TensorType::UINT8, Quant{{0.25f}, {7}});
    const int y = b.add_tensor("y", {}, TensorType::UINT8, Quant{{0.25f}, {7}});
    b.add_operator(BuiltinOperator::SQUEEZE, {x}, {y}, squeeze_options(c.dims));
    const Imported imported = import_model(b);
    const NodeAttributes& node = imported.node("y");
    // The node is a plain reshape: the list of squeezed dimensions is not recorded, and
    // output_shape alone carries the result.
    EXPECT_EQ(node.keys(), (Names{"op", "input", "datatype", "output_shape", "quant_scale",
                                  "zero_point", "quant_axis"}));
    EXPECT_EQ(node.op(), "reshape");
    EXPECT_EQ(node.output_shape(), c.output_shape);
    EXPECT_TRUE(node.tensor("zero_point").equal(Tensor::from_vector<std::int64_t>({7}, {1})));
  }
}

// Dropping a dimension of size 3 would lose two thirds of the data. The output declares the shape
// {2} such a drop would leave, and that must not make the importer accept it.
TEST(Squeeze, ADimensionLongerThanOneIsRefused) {
  TfliteBuilder b;
  const int x = b.add_input("x", {2, 3});
  const int y = b.add_tensor("y", {2});
  b.add_operator(BuiltinOperator::SQUEEZE, {x}, {y}, squeeze_options(std::vector<std::int32_t>{1}));
  expect_refused(b, "y", y, {"operator 0 (SQUEEZE) 'y'", "squeeze dimension 1", "size 3"});
}

// Only the leading 1 is removed, so the three values move unchanged from shape {1, 3} to {3}.
TEST(Squeeze, AConstantInputFolds) {
  TfliteBuilder b;
  const int k = b.add_constant("k", Tensor::from_vector<float>({1, 2, 3}, {1, 3}));
  const int y = b.add_tensor("y", {3});
  b.add_operator(BuiltinOperator::SQUEEZE, {k}, {y}, squeeze_options(std::vector<std::int32_t>{0}));
  const Imported imported = import_model(b);
  EXPECT_TRUE(
      imported.node("y").tensor("np_tensor").equal(Tensor::from_vector<float>({1, 2, 3}, {3})));
  EXPECT_TRUE(imported.printed.empty());
}

// --- TRANSPOSE ----------------------------------------------------------------

TEST(Transpose, PermutesTheShapeAndKeepsThePermutationAsStored) {
  // Here perm_shape is the shape of the permutation constant itself, which a model may store with
  // more than one dimension.
  struct Case {
    Dims input;
    std::vector<std::int32_t> perm;
    Shape perm_shape;
    Ints output_shape;
  };
  // Output dimension i takes the input's dimension perm[i], so {0, 3, 1, 2} turns {1, 224, 224, 3}
  // into {1, 3, 224, 224}. The second row's {1, 3} constant is read flat, and the third row's -1
  // means dimension 3.
  const Case cases[] = {
      {{1, 224, 224, 3}, {0, 3, 1, 2}, {4}, {1, 3, 224, 224}},
      {{2, 3, 4}, {0, 2, 1}, {1, 3}, {2, 4, 3}},
      {{1, 8, 8, 3}, {0, -1, 1, 2}, {4}, {1, 3, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_to_string(c.output_shape));
    TfliteBuilder b;
    const int x = b.add_input("x", c.input, TensorType::INT16);
    const int p = i32_constant(b, "p", c.perm, c.perm_shape);
    const int y = b.add_tensor("y", {}, TensorType::INT16);
    b.add_operator(BuiltinOperator::TRANSPOSE, {x, p}, {y});
    const Imported imported = import_model(b);
    // The axes are expected just as the model stores them, negative entries included, although the
    // shape was computed from the resolved ones. Code that reads axes must therefore cope with a
    // -1.
    const NodeAttributes expected{{"op", std::string("transpose")},
                                  {"input", NodeRef{"x"}},
                                  {"axes", Ints(c.perm.begin(), c.perm.end())},
                                  {"datatype", DType::int16},
                                  {"output_shape", c.output_shape}};
    EXPECT_EQ(imported.node("y"), expected);
    EXPECT_EQ(imported.producers("y"), (Names{"x"}));
  }
}

TEST(Transpose, RefusesAPermutationThatIsNotOneOfTheInputsAxes) {
  struct Case {
    std::vector<std::int32_t> perm;
    std::string message;
  };
  // For rank 4 the entries may run from -4 to 3 and each dimension must appear once. The last row
  // hides its repeat: -3 means 1, which is also listed directly, so duplicates have to be sought
  // after the negative entries are resolved.
  const Case cases[] = {
      {{1, 0}, "has 2 entries for an input of rank 4"},
      {{0, 1, 2, 3, 0}, "has 5 entries"},
      {{0, 4, 1, 2}, "permutation entry 4 names no dimension"},
      {{0, 1, 1, 2}, "names dimension 1 twice"},
      {{0, -3, 1, 2}, "names dimension 1 twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 8, 8, 3});
    const int p = i32_vector(b, "p", c.perm);
    const int y = b.add_tensor("y", {});
    b.add_operator(BuiltinOperator::TRANSPOSE, {x, p}, {y});
    expect_refused(b, "y", y, {"operator 0 (TRANSPOSE) 'y'", c.message});
  }
}

TEST(Transpose, AComputedPermutationIsRefusedNamingItsNode) {
  TfliteBuilder b;
  const int x = b.add_input("x", {2, 3});
  // As a graph input the permutation has no values at import. Unlike a computed reshape target, it
  // has no fallback, because the output's shape alone does not settle the order of the axes.
  const int p = b.add_input("perm", {2}, TensorType::INT32);
  const int y = b.add_tensor("y", {3, 2});
  b.add_operator(BuiltinOperator::TRANSPOSE, {x, p}, {y});
  expect_refused(b, "y", y,
                 {"Unable to retrieve perm values from" + std::string(17, ' ') + "node perm."});
}

// The rows {1, 2, 3} and {4, 5, 6} become columns, so the result reads {1, 4}, {2, 5}, {3, 6}. The
// elements really move here, unlike in the folds of RESHAPE and SQUEEZE, which only change the
// shape.
TEST(Transpose, AConstantInputFolds) {
  TfliteBuilder b;
  const int k = i32_constant(b, "k", {1, 2, 3, 4, 5, 6}, {2, 3});
  const int p = i32_vector(b, "p", {1, 0});
  const int y = b.add_tensor("y", {3, 2}, TensorType::INT32);
  b.add_operator(BuiltinOperator::TRANSPOSE, {k, p}, {y});
  const Imported imported = import_model(b);
  EXPECT_EQ(imported.node("y").output_shape(), (Ints{3, 2}));
  EXPECT_TRUE(imported.node("y")
                  .tensor("np_tensor")
                  .equal(Tensor::from_vector<std::int32_t>({1, 4, 2, 5, 3, 6}, {3, 2})));
}

}  // namespace
}  // namespace bryndal::ops_layout_test
