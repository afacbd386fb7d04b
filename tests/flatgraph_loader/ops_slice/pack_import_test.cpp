// PACK, EXPAND_DIMS, SHAPE and FILL: new dimensions, stacked inputs with
// their reshapes, and the constants that shape arithmetic resolves to.

#include "slice_fixtures.h"

namespace bryndal::ops_slice_test {
namespace {

// --- PACK ----------------------------------------------------------------------

NodeAttributes pack_reshape(const std::string& input, Ints shape, DType type = DType::float32) {
  // The full record expected of a reshape that PACK inserts. It has no format entry, unlike the
  // reshape that EXPAND_DIMS becomes, so the two expectations cannot share one helper as they
  // stand.
  return {{"op", text("reshape")},
          {"input", NodeRef{input}},
          {"datatype", type},
          {"output_shape", std::move(shape)}};
}

TEST(Pack, InputsGetANewAxisThroughOneReshapeEach) {
  // The axis is given as the operator stores it; piece is the shape of one input once the new
  // dimension of 1 is in place, and stored_axis is the axis the concatenation must record, counted
  // from the front. Negative axes count from the output's rank, which is one above the inputs':
  // for inputs [2, 3], -1 becomes -1 + 3 = 2 and -3 becomes 0.
  struct Case {
    int axis;
    Ints piece;
    std::int64_t stored_axis;
    Ints output;
  };
  const Case cases[] = {
      {0, {1, 2, 3}, 0, {3, 2, 3}},
      {-1, {2, 3, 1}, 2, {2, 3, 3}},
      {2, {2, 3, 1}, 2, {2, 3, 3}},
      {-3, {1, 2, 3}, 0, {3, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis);
    TfliteBuilder b;
    const int a = b.add_input("a", {2, 3});
    const int bb = b.add_input("b", {2, 3});
    const int cc = b.add_input("c", {2, 3});
    // The output is declared with an empty shape, so the shape expected below has to come from the
    // inputs and the axis.
    const int y = b.add_tensor("y", {});
    b.add_operator(BuiltinOperator::PACK, {a, bb, cc}, {y}, pack_options(c.axis, 3));
    const Imported imported = import_model(b);
    for (const char* input : {"a", "b", "c"}) {
      // The reshape is named after the input it reads, not after the PACK, which matters when an
      // input is repeated or shared between packs, as the tests below show.
      const std::string reshape = std::string(input) + "_bd_pack_reshape";
      EXPECT_EQ(imported.node(reshape), pack_reshape(input, c.piece));
      EXPECT_EQ(imported.producers(reshape), (Names{input}));
    }
    // The PACK itself becomes a concatenation of the reshaped inputs along the new axis: three
    // pieces of [1, 2, 3] on axis 0 give [3, 2, 3].
    const NodeAttributes expected{
        {"op", text("concat")},
        {"values", NodeRefs{{"a_bd_pack_reshape"}, {"b_bd_pack_reshape"}, {"c_bd_pack_reshape"}}},
        {"axis", c.stored_axis},
        {"activation", text("linear")},
        {"datatype", DType::float32},
        {"output_shape", c.output}};
    EXPECT_EQ(imported.node("y"), expected);
    // The output tensor must map to the concatenation and not to one of the reshapes, since later
    // operators find their inputs through this map.
    EXPECT_EQ(imported.loader->tensor_map.at(y), "y");
  }
}

TEST(Pack, ARepeatedInputHasOneReshapeAndOneEdge) {
  TfliteBuilder b;
  const int x = b.add_input("x", {4});
  const int z = b.add_input("z", {4});
  const int y = b.add_tensor("y", {4, 3});
  // x is stacked twice, so the list of values names its reshape twice and the new axis has size 3,
  // while the graph holds a single edge from that reshape. The number of inputs must therefore be
  // read from the values and not from the edges.
  b.add_operator(BuiltinOperator::PACK, {x, x, z}, {y}, pack_options(1, 3));
  const Imported imported = import_model(b);
  EXPECT_EQ(imported.node("y").refs("values"),
            (NodeRefs{{"x_bd_pack_reshape"}, {"x_bd_pack_reshape"}, {"z_bd_pack_reshape"}}));
  EXPECT_EQ(imported.node("y").output_shape(), (Ints{4, 3}));
  EXPECT_EQ(imported.producers("y"), (Names{"x_bd_pack_reshape", "z_bd_pack_reshape"}));
  EXPECT_EQ(imported.node("x_bd_pack_reshape").output_shape(), (Ints{4, 1}));
}

TEST(Pack, ScalarConstantsJoinWithoutReshapesAndFold) {
  TfliteBuilder b;
  const int seven = int32_constant(b, "seven", {7}, {});
  const int eight = int32_constant(b, "eight", {8}, {});
  const int nine = int32_constant(b, "nine", {9}, {});
  const int y = b.add_tensor("y", {3}, TensorType::INT32);
  // Axis -1 counts in the output of rank 1 and so is stored as 0. A scalar constant can be joined
  // as if it had shape [1], which is why no reshape is needed here; a computed scalar does get
  // one, as a later test shows.
  b.add_operator(BuiltinOperator::PACK, {seven, eight, nine}, {y}, pack_options(-1, 3));
  b.mark_output(y);
  const Imported imported = import_model(b);
  const NodeAttributes& pack = imported.node("y");
  EXPECT_EQ(pack.refs("values"), (NodeRefs{{"seven"}, {"eight"}, {"nine"}}));
  EXPECT_EQ(pack.integer("axis"), 0);
  EXPECT_EQ(pack.output_shape(), (Ints{3}));
  EXPECT_TRUE(pack.tensor("np_tensor").equal(int32s({7, 8, 9}, {3})));
  // Three constants and the PACK make four nodes. This import keeps the constants that the folded
  // result no longer needs; the one used for the pruning test below drops them.
  EXPECT_EQ(imported.node_names().size(), 4u) << "no reshape was made";
}

TEST(Pack, OneElementVectorsStackIntoANewAxis) {
  for (const bool constant : {false, true}) {
    SCOPED_TRACE(constant ? "constants of shape [1]" : "inputs of shape [1]");
    TfliteBuilder b;
    // A vector of one element must not be taken for a scalar. With axis 1 each [1] first becomes
    // [1, 1], and joining the two gives [1, 2]; treated as scalars they would give [2]. The same
    // shapes are expected of constants and of graph inputs.
    const int p =
        constant ? b.add_constant("p", int32s({1}, {1})) : b.add_input("p", {1}, TensorType::INT32);
    const int q =
        constant ? b.add_constant("q", int32s({2}, {1})) : b.add_input("q", {1}, TensorType::INT32);
    const int y = b.add_tensor("y", {1, 2}, TensorType::INT32);
    b.add_operator(BuiltinOperator::PACK, {p, q}, {y}, pack_options(1, 2));
    b.mark_output(y);
    const Imported imported = import_model(b);
    EXPECT_EQ(imported.node("y").output_shape(), (Ints{1, 2}));
    EXPECT_EQ(imported.node("p_bd_pack_reshape").output_shape(), (Ints{1, 1}));
    // The folded value is present exactly when both inputs are constants; with graph inputs the
    // node stays an operation.
    EXPECT_EQ(imported.node("y").has("np_tensor"), constant);
    if (constant) {
      EXPECT_TRUE(imported.node("y").tensor("np_tensor").equal(int32s({1, 2}, {1, 2})));
    }
  }
}

TEST(Pack, ConstantVectorsFoldStackedAlongTheAxisAndTheReshapesArePruned) {
  for (const int axis : {0, 1}) {
    SCOPED_TRACE(axis);
    TfliteBuilder b;
    const int p = b.add_constant("p", int32s({1, 2}, {2}));
    const int q = b.add_constant("q", int32s({3, 4}, {2}));
    const int y = b.add_tensor("y", {2, 2}, TensorType::INT32);
    b.add_operator(BuiltinOperator::PACK, {p, q}, {y}, pack_options(axis, 2));
    b.mark_output(y);
    // Runs the complete import, whose result is a graph in which the folded PACK has turned into a
    // plain constant and the nodes that fed it are gone.
    const ImportResult result = run_import(b);
    // Stacking [1, 2] and [3, 4] on axis 0 gives the rows [1, 2] and [3, 4]; on axis 1 they become
    // the columns, so the rows are [1, 3] and [2, 4]. Both outputs have shape [2, 2], so only the
    // values can tell a wrong axis.
    const Tensor expected = axis == 0 ? int32s({1, 2, 3, 4}, {2, 2}) : int32s({1, 3, 2, 4}, {2, 2});
    EXPECT_EQ(result.graph.node("y").op(), "constant");
    EXPECT_TRUE(result.graph.node("y").tensor("np_tensor").equal(expected));
    EXPECT_EQ(result.graph.node_names(), (Names{"y"}));
  }
}

TEST(Pack, TwoPacksOfOneInputAtOtherAxesKeepTheirOwnReshapes) {
  TfliteBuilder b;
  const int x = b.add_input("x", {2, 3});
  const int first = b.add_tensor("first", {1, 2, 3});
  const int second = b.add_tensor("second", {2, 3, 1});
  b.add_operator(BuiltinOperator::PACK, {x}, {first}, pack_options(0, 1));
  // The same input at another axis needs another shape, [2, 3, 1] instead of [1, 2, 3], so the
  // first reshape cannot be shared. Its name is already taken, and the second one gets the suffix
  // _1.
  b.add_operator(BuiltinOperator::PACK, {x}, {second}, pack_options(2, 1));
  const Imported imported = import_model(b);
  EXPECT_EQ(imported.node("first").refs("values"), (NodeRefs{{"x_bd_pack_reshape"}}));
  EXPECT_EQ(imported.node("second").refs("values"), (NodeRefs{{"x_bd_pack_reshape_1"}}));
  EXPECT_EQ(imported.node("x_bd_pack_reshape").output_shape(), (Ints{1, 2, 3}));
  EXPECT_EQ(imported.node("x_bd_pack_reshape_1").output_shape(), (Ints{2, 3, 1}));
}

TEST(Pack, AReshapeKeepsItsInputsQuantisationOnTheSameChannel) {
  TfliteBuilder b;
  // Two scales, one for each entry along axis 1 of the [3, 2] input. A reshape that inserts a
  // dimension in front has to move the channel axis along with the data.
  const testkit::Quant per_channel{{0.5f, 0.25f}, {0, 0}, 1};
  const int x = b.add_input("x", {3, 2}, TensorType::INT8, per_channel);
  // This input has no quantisation, so that the test also shows that a reshape adds none of its
  // own.
  const int z = b.add_input("z", {3, 2}, TensorType::INT8);
  // The output's scale differs from both of x's, so the last check can tell that the PACK keeps
  // the output's own quantisation and does not take over its input's.
  const int y = b.add_tensor("y", {2, 3, 2}, TensorType::INT8, testkit::Quant{{0.125f}, {4}, 0});
  b.add_operator(BuiltinOperator::PACK, {x, z}, {y}, pack_options(0, 2));
  const Imported imported = import_model(b);
  const NodeAttributes& reshape = imported.node("x_bd_pack_reshape");
  EXPECT_EQ(reshape.datatype(), DType::int8);
  EXPECT_TRUE(reshape.tensor("quant_scale").equal(imported.node("x").tensor("quant_scale")));
  // The channels were axis 1 of [3, 2]; they are axis 2 of [1, 3, 2].
  EXPECT_EQ(reshape.integer("quant_axis"), 2);
  EXPECT_FALSE(imported.node("z_bd_pack_reshape").has("quant_scale"));
  EXPECT_TRUE(
      imported.node("y").tensor("quant_scale").equal(Tensor::from_vector<float>({0.125f}, {1})));
}

// TensorFlow's 16x8 files store the scalar constants of a shape built from
// the batch (a Flatten's, a recurrent layer's zero state) with no shape
// field: a scalar, as an empty one is, which joins a computed scalar. A
// constant the model gives as [1] is a vector, and stays refused beside it.
TEST(Pack, AConstantWithoutAShapeIsAScalarBesideAComputedOne) {
  for (const bool declared_vector : {false, true}) {
    SCOPED_TRACE(declared_vector ? "a constant of shape [1]" : "a constant without a shape");
    TfliteBuilder b;
    const int batch = b.add_input("batch", {}, TensorType::INT32);
    const int four = int32_constant(b, "four", {4}, declared_vector ? Shape{1} : Shape{});
    // Removes the shape field altogether, which differs from storing an empty one in the file
    // although both have to be read as a scalar.
    if (!declared_vector) b.omit_shape(four);
    const int y = b.add_tensor("y", {2}, TensorType::INT32);
    b.add_operator(BuiltinOperator::PACK, {batch, four}, {y}, pack_options(0, 2));
    b.mark_output(y);
    if (declared_vector) {
      // A constant of shape [1] beside a scalar is refused even though both hold one element: PACK
      // needs inputs of equal shape, and the message compares each input with the first.
      expect_refused(b, "y", y, {"input 1 ('four') has shape [1], the first input []"});
      continue;
    }
    const Imported imported = import_model(b);
    // The computed scalar goes through a reshape to [1], while the constant joins directly;
    // together they give an output of shape [2].
    EXPECT_EQ(imported.node("y").refs("values"), (NodeRefs{{"batch_bd_pack_reshape"}, {"four"}}));
    EXPECT_EQ(imported.node("y").output_shape(), (Ints{2}));
    EXPECT_EQ(imported.node("batch_bd_pack_reshape"), pack_reshape("batch", {1}, DType::int32));
  }
}

TEST(Pack, InputsOfOtherShapesOrAnAxisOutsideAreRefused) {
  TfliteBuilder mixed;
  const int s = int32_constant(mixed, "s", {7}, {});
  const int v = mixed.add_input("v", {2}, TensorType::INT32);
  const int y = mixed.add_tensor("y", {}, TensorType::INT32);
  // A scalar in front of a vector of two elements. The first input sets the shape the others must
  // have, so the message names input 1 as the one that differs.
  mixed.add_operator(BuiltinOperator::PACK, {s, v}, {y}, pack_options(0, 2));
  expect_refused(mixed, "y", y, {"operator 0 (PACK) 'y'", "input 1 ('v') has shape [2]"});

  TfliteBuilder far;
  const int x = far.add_input("x", {2, 3});
  const int out = far.add_tensor("out", {});
  // Two input dimensions plus the new one give an output of rank 3, whose axes run from -3 to 2,
  // so 4 is refused. EXPAND_DIMS behaves differently in the test further down, where an axis of 5
  // is accepted.
  far.add_operator(BuiltinOperator::PACK, {x}, {out}, pack_options(4, 1));
  expect_refused(far, "out", out, {"pack axis 4 names no dimension of a rank-3 output"});
}

// --- EXPAND_DIMS ---------------------------------------------------------------

TfliteBuilder expand_builder(bool constant_data, std::optional<int> axis) {
  // Builds one EXPAND_DIMS from data that is constant or a graph input. Without an axis value the
  // axis becomes a graph input too, so the importer cannot know where the new dimension goes. The
  // tensors are added in the order x, axis, y, which gives y the index 2 that the refusal check
  // passes.
  TfliteBuilder b;
  const int x = constant_data ? b.add_constant("x", iota_int32({2, 3}))
                              : b.add_input("x", {2, 3}, TensorType::INT32);
  const int a =
      axis ? int32_constant(b, "axis", {*axis}, {}) : b.add_input("axis", {}, TensorType::INT32);
  const int y = b.add_tensor("y", {}, TensorType::INT32);
  b.add_operator(BuiltinOperator::EXPAND_DIMS, {x, a}, {y});
  b.mark_output(y);
  return b;
}

TEST(ExpandDims, EveryAxisPlacesTheNewDimension) {
  // Within [-3, 2] the axis names a place in the output of rank 3. Outside that range nothing is
  // refused, and these cases fix where the dimension lands: 5 puts it at the end, -6 at the front,
  // and -4 before the last input dimension, giving [2, 1, 3].
  const std::pair<int, Ints> cases[] = {
      {0, {1, 2, 3}},  {1, {2, 1, 3}}, {2, {2, 3, 1}},  {-1, {2, 3, 1}}, {-2, {2, 1, 3}},
      {-3, {1, 2, 3}}, {5, {2, 3, 1}}, {-4, {2, 1, 3}}, {-6, {1, 2, 3}},
  };
  for (const auto& [axis, shape] : cases) {
    SCOPED_TRACE(axis);
    const Imported imported = import_model(expand_builder(false, axis));
    // The operator becomes a reshape that names its data as the only input. The axis is used up in
    // working out the output shape, so it leaves neither an attribute nor an edge, as the check of
    // the producers confirms.
    const NodeAttributes expected{{"op", text("reshape")},
                                  {"input", NodeRef{"x"}},
                                  {"datatype", DType::int32},
                                  {"format", text("none")},
                                  {"output_shape", shape}};
    EXPECT_EQ(imported.node("y"), expected);
    EXPECT_EQ(imported.producers("y"), (Names{"x"}));
  }
}

TEST(ExpandDims, ConstantDataFoldsAndAnUnknownAxisIsRefused) {
  const Imported imported = import_model(expand_builder(true, 1));
  // Inserting a dimension of 1 leaves the order of the elements as it was, so the folded data is
  // the same count upwards in the shape [2, 1, 3].
  EXPECT_TRUE(imported.node("y").tensor("np_tensor").equal(iota_int32({2, 1, 3})));
  expect_refused(expand_builder(false, std::nullopt), "y", 2,
                 {"Cannot determine dimension to expand: y"});
}

// --- SHAPE and FILL ------------------------------------------------------------

TEST(Shape, TheInputsShapeIsAConstantWithoutEdgesOrQuantisation) {
  for (const bool constant : {false, true}) {
    SCOPED_TRACE(constant ? "constant input" : "graph input");
    TfliteBuilder b;
    const int x = constant ? b.add_constant("x", Tensor::zeros(DType::float32, {1, 224, 224, 3}))
                           : b.add_input("x", {1, 224, 224, 3});
    // The output is declared with a quantisation on purpose: the record expected below has no such
    // entry, since the dimensions are plain integers.
    const int y = b.add_tensor("y", {4}, TensorType::INT32, testkit::Quant{{1.0f}, {0}, 0});
    b.add_operator(BuiltinOperator::SHAPE, {x}, {y});
    const Imported imported = import_model(b);
    const NodeAttributes expected{{"op", text("constant")},
                                  {"datatype", DType::int32},
                                  {"output_shape", Ints{4}},
                                  {"np_tensor", int32s({1, 224, 224, 3}, {4})}};
    // Only the input's shape matters, so a graph input and a constant give the same record. The
    // input's values are not needed, and the missing edges on both sides keep a SHAPE from holding
    // its input in the graph.
    EXPECT_EQ(imported.node("y"), expected);
    EXPECT_TRUE(imported.loader->nxgraph.in_edges("y").empty());
    EXPECT_TRUE(imported.loader->nxgraph.out_edges("x").empty());
  }
}

// The defaults describe a fill that can be resolved when the model is imported; each test changes
// just the fields it is about. An absent dims makes the dimensions a graph input.
struct FillModel {
  std::optional<I32s> dims = I32s{2, 3};
  Tensor value = Tensor::from_vector<float>({5.0f}, {1});
  bool value_constant = true;
  TensorType output_type = TensorType::FLOAT32;
  // Differs from the default dims [2, 3], so the shape of the result shows which of the two the
  // importer used.
  Dims output_shape{4, 4};
};

// Adds the tensors in the order dims, value, y, whether they are constants or graph inputs, so y
// has index 2 in each model; the refusal checks rely on that.
TfliteBuilder fill_builder(const FillModel& m) {
  TfliteBuilder b;
  const int dims =
      m.dims ? int32_vector(b, "dims", *m.dims) : b.add_input("dims", {2}, TensorType::INT32);
  const int value = m.value_constant ? b.add_constant("value", m.value) : b.add_input("value", {1});
  const int y = b.add_tensor("y", m.output_shape, m.output_type);
  // The stored shape stands in only for dimensions known when running;
  // known ones the model declares as the fill makes them.
  if (m.dims) b.omit_shape(y);
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
  b.mark_output(y);
  return b;
}

TEST(Fill, TheValueFillsTheDimensionsInTheOutputsType) {
  struct Case {
    const char* label;
    FillModel model;
    Tensor expected;
    Lines printed;
  };
  FillModel int_output;
  // Two entries and a fraction in one case: the first entry, 2.5, is cut to 2 for the int32
  // output, and the 9.0 must have no effect.
  int_output.value = Tensor::from_vector<float>({2.5f, 9.0f}, {2});
  int_output.output_type = TensorType::INT32;
  FillModel unknown_dims;
  unknown_dims.dims.reset();
  // The expected warning has this run of 17 spaces in two places. The printed lines are compared
  // exactly, so the spaces count as part of the text.
  const std::string gap(17, ' ');
  const Case cases[] = {
      {"float value", {}, Tensor::full(DType::float32, {2, 3}, 5.0), {}},
      {"a fraction is cut toward zero; the first entry fills",
       int_output,
       Tensor::full(DType::int32, {2, 3}, 2),
       {}},
      {"dimensions known only when running take the output's shape",
       unknown_dims,
       Tensor::full(DType::float32, {4, 4}, 5.0),
       {"WARNING: Calculations are unable to provide" + gap +
        "output shape, using tensor shape, which may" + gap + "be incorrect in specific cases."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Imported imported = import_model(fill_builder(c.model));
    const NodeAttributes& y = imported.node("y");
    // No quantisation entries may appear here, because the outputs of these models have none; the
    // quantised fill below does carry them.
    EXPECT_EQ(y.keys(), (Names{"op", "datatype", "output_shape", "np_tensor"}));
    EXPECT_EQ(y.op(), "constant");
    EXPECT_EQ(y.output_shape(), Ints(c.expected.shape()));
    EXPECT_TRUE(y.tensor("np_tensor").equal(c.expected)) << y.tensor("np_tensor").to_string();
    // The cases with known dimensions expect no output at all, so a warning printed where it is
    // not needed fails the test as well.
    EXPECT_EQ(imported.printed, c.printed);
    EXPECT_TRUE(imported.loader->nxgraph.in_edges("y").empty());
  }
}

// A quantised fill holds stored values: the constant carries the output's
// quantisation, so that its integers mean what they mean in the model. A
// real fill of a quantised output is refused.
TEST(Fill, AQuantisedFillKeepsTheOutputsQuantisation) {
  const testkit::Quant quant{{0.5f}, {-40}, 0};
  TfliteBuilder b;
  const int dims = int32_vector(b, "dims", {2, 2});
  // The stored -40 equals the zero point, so it stands for the real value (-40 + 40) * 0.5 = 0. If
  // the constant lost its quantisation, the same integers would read as -40.
  const int value = b.add_constant("value", Tensor::from_vector<std::int8_t>({-40}, {1}), quant);
  const int y = b.add_tensor("y", {2, 2}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
  b.mark_output(y);
  const Imported imported = import_model(b);
  const NodeAttributes& record = imported.node("y");
  EXPECT_TRUE(record.tensor("np_tensor").equal(Tensor::full(DType::int8, {2, 2}, -40)));
  ASSERT_TRUE(record.has("zero_point"));
  EXPECT_EQ(record.tensor("zero_point").as_int64s(), (Ints{-40}));
  EXPECT_EQ(record.tensor("quant_scale").as_doubles(), (std::vector<double>{0.5}));

  TfliteBuilder real;
  const int real_dims = int32_vector(real, "dims", {2, 2});
  // The value 1.5 is a real number, while the int8 output holds stored values. Copying it as a
  // cast integer would change its meaning, so the node must be refused.
  const int real_value = real.add_constant("value", Tensor::from_vector<float>({1.5f}, {1}));
  const int z = real.add_tensor("z", {2, 2}, TensorType::INT8, quant);
  real.add_operator(BuiltinOperator::FILL, {real_dims, real_value}, {z});
  real.mark_output(z);
  expect_refused(real, "z", z, {"'z'", "its fill value is float32 but its quantised output int8"});
}

// The stored fill is copied into the output as it is, so it must be
// quantised as the output is: a value of another scale or zero point stands
// for another real value in the output, and the node is refused rather than
// guessed at. A value without quantisation of its own is stored like the
// output (the test above).
TEST(Fill, AValueQuantisedOtherwiseThanTheOutputIsRefused) {
  // With this quantisation a stored 10 stands for (10 + 40) * 0.5 = 25. Under the first case's
  // zero point of 0 it stands for 5, and under the second case's scale of 0.25 for 12.5, so
  // copying the integer unchanged would alter the fill in both.
  const testkit::Quant output_quant{{0.5f}, {-40}, 0};
  struct Case {
    const char* what;
    testkit::Quant value_quant;
    std::string line;
  };
  const Case cases[] = {
      {"another zero point", {{0.5f}, {0}, 0},
       "its fill value is quantised with scale [0.5] and zero point [0], its output with scale "
       "[0.5] and zero point [-40]; the fill must be quantised like the output"},
      {"another scale", {{0.25f}, {-40}, 0},
       "its fill value is quantised with scale [0.25] and zero point [-40], its output with "
       "scale [0.5] and zero point [-40]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    const int dims = int32_vector(b, "dims", {2, 2});
    const int value =
        b.add_constant("value", Tensor::from_vector<std::int8_t>({10}, {1}), c.value_quant);
    const int y = b.add_tensor("y", {2, 2}, TensorType::INT8, output_quant);
    b.add_operator(BuiltinOperator::FILL, {dims, value}, {y});
    b.mark_output(y);
    expect_refused(b, "y", y, {"'y'", c.line});
  }
}

TEST(Fill, DimensionsFromAShapeOperatorResolveWithoutAWarning) {
  TfliteBuilder b;
  const int x = b.add_input("x", {2, 5});
  const int shape = b.add_tensor("shape", {2}, TensorType::INT32);
  // The dimensions come from an operator and not from a stored constant, yet they are known at
  // import because x has a fixed shape. The FILL has to pick up the folded result of the SHAPE.
  b.add_operator(BuiltinOperator::SHAPE, {x}, {shape});
  const int value = b.add_constant("value", Tensor::from_vector<float>({1.5f}, {1}));
  const int y = b.add_tensor("y", {2, 5});
  b.add_operator(BuiltinOperator::FILL, {shape, value}, {y});
  const Imported imported = import_model(b);
  // The declared output shape is also [2, 5], so the result alone could not show where the
  // dimensions came from. The missing warning does, as it is printed when the output's declared
  // shape has to stand in.
  EXPECT_TRUE(imported.printed.empty());
  EXPECT_TRUE(
      imported.node("y").tensor("np_tensor").equal(Tensor::full(DType::float32, {2, 5}, 1.5)));
}

TEST(Fill, AnUnknownValueOrAnOversizedFillIsRefused) {
  FillModel unknown_value;
  unknown_value.value_constant = false;
  expect_refused(fill_builder(unknown_value), "y", 2,
                 {"Unable to calculate fill value for node y."});
  FillModel huge;
  // The product is 2^40 elements, far above the limit of 16777216 = 2^24. The refusal has to come
  // before the constant is allocated.
  huge.dims = I32s{1 << 20, 1 << 20};
  expect_refused(fill_builder(huge), "y", 2,
                 {"operator 0 (FILL) 'y'", "more than 16777216 elements"});
  FillModel negative;
  // The product would be -6, which an upper limit on the element count alone would let through, so
  // the sign of the dimensions needs a check of its own.
  negative.dims = I32s{2, -3};
  expect_refused(fill_builder(negative), "y", 2, {"[2, -3] hold a negative one"});
}

}  // namespace
}  // namespace bryndal::ops_slice_test
