// SPLIT, SPLIT_V and UNPACK: one piece per output, each with its own output
// tensor's type and quantisation, folded when the data is constant, and the
// counts and sizes that cannot tile the axis refused.

#include "slice_fixtures.h"

namespace bryndal::ops_slice_test {
namespace {

// The defaults cut the 6 elements of axis 3 into three pieces of 2. `axis` may be negative and is
// passed on as it stands, so the importer has to resolve it.
struct SplitModel {
  BuiltinOperator op = BuiltinOperator::SPLIT;
  Dims input{1, 10, 10, 6};
  int axis = 3;
  int outputs = 3;
  I32s sizes{};  // SPLIT_V only
  bool constant_input = false;
  // Left at NONE, an UNPACK gets options made from `axis` and `outputs`, while the other operators
  // are added with none.
  tflite::BuiltinOptionsUnion options{};
};

// The output tensors are t0, t1, ...; it returns their indices.
std::vector<int> add_outputs(TfliteBuilder& b, int count) {
  std::vector<int> outputs;
  for (int k = 0; k < count; ++k)
    outputs.push_back(b.add_tensor("t" + std::to_string(k), {}, TensorType::INT32));
  return outputs;
}

TfliteBuilder split_builder(const SplitModel& m, std::vector<int>* output_indices = nullptr) {
  TfliteBuilder b;
  const Shape shape(m.input.begin(), m.input.end());
  const int x = m.constant_input ? b.add_constant("x", iota_int32(shape))
                                 : b.add_input("x", m.input, TensorType::INT32);
  // The axis tensor is added for UNPACK too, which reads its axis from the options. That keeps t0
  // at index 2 for both SPLIT and UNPACK; SPLIT_V adds its sizes as well and has t0 at 3. The
  // refusal test relies on these numbers.
  const int axis = int32_constant(b, "axis", {m.axis}, {});
  std::vector<std::int32_t> inputs;
  // The operators order their inputs differently: SPLIT takes the axis before the data, SPLIT_V
  // the data, the sizes and then the axis.
  if (m.op == BuiltinOperator::SPLIT) {
    inputs = {axis, x};
  } else if (m.op == BuiltinOperator::SPLIT_V) {
    inputs = {x, int32_vector(b, "sizes", m.sizes), axis};
  } else {
    inputs = {x};
  }
  const std::vector<int> outputs = add_outputs(b, m.outputs);
  tflite::BuiltinOptionsUnion options = m.options;
  if (options.type == tflite::BuiltinOptions::NONE && m.op == BuiltinOperator::UNPACK)
    options = unpack_options(m.axis, m.outputs);
  b.add_operator(m.op, inputs, std::vector<std::int32_t>(outputs.begin(), outputs.end()),
                 std::move(options));
  for (const int output : outputs) b.mark_output(output);
  if (output_indices) *output_indices = outputs;
  return b;
}

// On a rank-4 input axis -1 is axis 3, so both runs must give the same nodes. The stored count of
// 2 would give pieces of 3; the three outputs give 6 / 3 = 2, and piece k runs from 2k to 2k + 2.
TEST(Split, EqualPiecesAlongTheAxisOneNodePerOutput) {
  for (const int axis : {3, -1}) {
    SCOPED_TRACE(axis);
    SplitModel m;
    m.axis = axis;
    // The stored count of splits is not what decides the pieces.
    m.options = split_options(2);
    std::vector<int> outputs;
    const Imported imported = import_model(split_builder(m, &outputs));
    for (int k = 0; k < 3; ++k) {
      const std::string name = "t" + std::to_string(k);
      const NodeAttributes expected{{"op", text("slice")},
                                    {"input", NodeRef{"x"}},
                                    {"axes", Ints{0, 1, 2, 3}},
                                    {"begin", Ints{0, 0, 0, 2 * k}},
                                    {"end", Ints{1, 10, 10, 2 * k + 2}},
                                    {"datatype", DType::int32},
                                    {"output_shape", Ints{1, 10, 10, 2}}};
      EXPECT_EQ(imported.node(name), expected) << name;
      EXPECT_EQ(imported.producers(name), (Names{"x"}));
      // Each output tensor must map to its own piece, or a later reader of t1 would get the data
      // of another.
      EXPECT_EQ(imported.loader->tensor_map.at(outputs[static_cast<std::size_t>(k)]), name);
    }
    EXPECT_TRUE(imported.loader->nxgraph.out_edges("axis").empty());
  }
}

// The first output has the input's scale and zero point, so it can hold the stored integers
// unchanged: columns 0 and 1 of both rows, 1, 2, 5, 6. The second has no quantisation, so it stays
// a plain slice with no folded value.
TEST(Split, ConstantDataFoldsEachPieceWithItsOwnQuantisation) {
  TfliteBuilder b;
  const int x =
      b.add_constant("x", int32s({1, 2, 3, 4, 5, 6, 7, 8}, {2, 4}), testkit::Quant{{0.5f}, {1}, 0});
  const int axis = int32_constant(b, "axis", {1}, {});
  const int t0 = b.add_tensor("t0", {2, 2}, TensorType::INT32, testkit::Quant{{0.5f}, {1}, 0});
  const int t1 = b.add_tensor("t1", {2, 2}, TensorType::INT32);
  b.add_operator(BuiltinOperator::SPLIT, {axis, x}, {t0, t1}, split_options(2));
  b.mark_output(t0);
  b.mark_output(t1);
  const Imported imported = import_model(b);
  const NodeAttributes& first = imported.node("t0");
  EXPECT_TRUE(first.has("quant_scale"));
  EXPECT_TRUE(first.tensor("np_tensor").equal(int32s({1, 2, 5, 6}, {2, 2})));
  // A piece quantised unlike the stored value cannot hold it as it is.
  const NodeAttributes& second = imported.node("t1");
  EXPECT_FALSE(second.has("quant_scale"));
  EXPECT_FALSE(second.has("np_tensor"));
  EXPECT_EQ(second.op(), "slice");
}

// The -1 stands for what the other sizes leave, 10 - 3 - 2 = 5. Laid end to end the pieces begin
// at 0, 3 and 8. Axis -2 of a rank-3 input is axis 1, so both runs agree.
TEST(SplitV, SizesLaidEndToEndWithOneInferred) {
  for (const int axis : {1, -2}) {
    SCOPED_TRACE(axis);
    SplitModel m;
    m.op = BuiltinOperator::SPLIT_V;
    m.input = {1, 10, 4};
    m.axis = axis;
    m.sizes = {3, -1, 2};
    m.constant_input = true;
    const Imported imported = import_model(split_builder(m));
    const Ints begins[] = {{0, 0, 0}, {0, 3, 0}, {0, 8, 0}};
    const Ints ends[] = {{1, 3, 4}, {1, 8, 4}, {1, 10, 4}};
    const Ints shapes[] = {{1, 3, 4}, {1, 5, 4}, {1, 2, 4}};
    for (std::size_t k = 0; k < 3; ++k) {
      const NodeAttributes& piece = imported.node("t" + std::to_string(k));
      EXPECT_EQ(piece.ints("begin"), begins[k]);
      EXPECT_EQ(piece.ints("end"), ends[k]);
      EXPECT_EQ(piece.output_shape(), shapes[k]);
      EXPECT_EQ(Ints(piece.tensor("np_tensor").shape()), shapes[k]);
    }
    // The middle piece is compared with a direct slice of the same data, 3 to 8 on axis 1, which
    // checks that the inferred size moves the values and not just the bounds.
    EXPECT_TRUE(imported.node("t1")
                    .tensor("np_tensor")
                    .equal(iota_int32({1, 10, 4}).slice({{0, 1, 1}, {3, 8, 1}})));
    // The sizes constant keeps its -1.
    EXPECT_EQ(imported.node("sizes").tensor("np_tensor").as_int64s(), (Ints{3, -1, 2}));
  }
}

TEST(SplitAndUnpack, CountsAndSizesThatCannotTileTheAxisAreRefused) {
  struct Case {
    const char* label;
    SplitModel model;
    std::vector<std::string> message;
  };
  // Keeps the default input [1, 10, 10, 6], so the sizes in its cases are measured against an axis
  // of 6.
  const auto split = [](int axis, int outputs) {
    SplitModel m;
    m.axis = axis;
    m.outputs = outputs;
    return m;
  };
  const auto split_v = [](I32s sizes, int outputs) {
    SplitModel m;
    m.op = BuiltinOperator::SPLIT_V;
    m.input = {1, 5};
    m.axis = 1;
    m.sizes = std::move(sizes);
    m.outputs = outputs;
    return m;
  };
  const auto unpack = [](int axis, int outputs) {
    SplitModel m;
    m.op = BuiltinOperator::UNPACK;
    m.input = {2, 4};
    m.axis = axis;
    m.outputs = outputs;
    return m;
  };
  // Several cases pass one check to reach another. Sizes 7 and -2 add up to 5, so only the sign
  // gives them away. Sizes 2 and 3 also add up to 5, but there are three outputs. Sizes 4 and 3
  // already pass 5, so the -1 would have to be -2. An UNPACK of 4 into 2 divides evenly, yet each
  // piece would hold two elements where UNPACK keeps one.
  const Case cases[] = {
      {"four pieces of six", split(3, 4), {"Cannot split node into equal segments."}},
      {"an axis below -rank", split(-5, 3), {"split axis -5 names no dimension of a rank-4"}},
      {"two -1 sizes", split_v({-1, -1}, 2), {"more than one of its split sizes is -1"}},
      {"sizes short of the axis", split_v({2, 2}, 2), {"[2, 2] do not add up to the axis's 5"}},
      {"sizes past the axis", split_v({4, -1, 3}, 3), {"do not add up to the axis's 5"}},
      {"more outputs than sizes", split_v({2, 3}, 3), {"3 outputs but 2 split sizes"}},
      {"a negative size", split_v({7, -2}, 2), {"its split size -2 is negative"}},
      {"three pieces of four", unpack(1, 3), {"Cannot split node into equal segments."}},
      {"fewer outputs than the axis", unpack(1, 2), {"2 outputs for an axis of 4"}},
      {"an unpack axis below -rank", unpack(-3, 2), {"unpack axis -3 names no dimension"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TfliteBuilder b = split_builder(c.model);
    // The index of t0: SPLIT_V has the sizes tensor in front of it, the others do not.
    expect_refused(b, "t0", c.model.op == BuiltinOperator::SPLIT_V ? 3 : 2, c.message);
  }
}

TEST(SplitAndUnpack, AnOperatorWithoutOutputsIsRefusedNotDividedBy) {
  // The dispatch passes such an operator over; the handlers refuse it too.
  for (const BuiltinOperator op : {BuiltinOperator::SPLIT, BuiltinOperator::UNPACK}) {
    SplitModel m;
    m.op = op;
    m.outputs = 0;
    // `import_all` must get through the model without an error first. The handler is then called
    // directly on operator 0, and there the missing outputs have to raise a value error that names
    // the operator, since the piece length would be a division by 0.
    const auto loader = loader_for(split_builder(m));
    import_all(*loader);
    const std::string label =
        op == BuiltinOperator::SPLIT ? "operator 0 (SPLIT)" : "operator 0 (UNPACK)";
    test::expect_error(
        [&] {
          if (op == BuiltinOperator::SPLIT)
            loader->import_SPLIT(loader->operator_at(0));
          else
            loader->import_UNPACK(loader->operator_at(0));
        },
        ErrorKind::value, label);
  }
}

// Piece k keeps k to k + 1 on axis 1, so the slice has shape [1, 1, 4] and the reshape drops that
// axis to give [1, 4]. The reshape takes the output's name and the slice the name with `_bd_slice`
// added, so readers of t0 get the value without the axis.
TEST(Unpack, EachOutputIsASliceAndAReshapeThatDropsTheAxis) {
  for (const int axis : {1, -2}) {
    SCOPED_TRACE(axis);
    SplitModel m;
    m.op = BuiltinOperator::UNPACK;
    m.input = {1, 3, 4};
    m.axis = axis;
    std::vector<int> outputs;
    const Imported imported = import_model(split_builder(m, &outputs));
    for (std::int64_t k = 0; k < 3; ++k) {
      const std::string name = "t" + std::to_string(k);
      const NodeAttributes slice{{"op", text("slice")},          {"input", NodeRef{"x"}},
                                 {"axes", Ints{0, 1, 2}},        {"begin", Ints{0, k, 0}},
                                 {"end", Ints{1, k + 1, 4}},     {"datatype", DType::int32},
                                 {"output_shape", Ints{1, 1, 4}}};
      EXPECT_EQ(imported.node(name + "_bd_slice"), slice);
      const NodeAttributes reshape{{"op", text("reshape")},
                                   {"input", NodeRef{name + "_bd_slice"}},
                                   {"datatype", DType::int32},
                                   {"format", text("none")},
                                   {"output_shape", Ints{1, 4}}};
      EXPECT_EQ(imported.node(name), reshape);
      EXPECT_EQ(imported.producers(name), (Names{name + "_bd_slice"}));
      EXPECT_EQ(imported.loader->tensor_map.at(outputs[static_cast<std::size_t>(k)]), name);
    }
    // All three slices read x directly, in the order of the outputs; none is chained behind
    // another.
    EXPECT_EQ(imported.loader->nxgraph.successors("x"),
              (Names{"t0_bd_slice", "t1_bd_slice", "t2_bd_slice"}));
  }
}

// The input is the rows 0, 1, 2 and 3, 4, 5, and unpacking axis 1 gives its columns: {0, 3}, {1,
// 4} and {2, 5}. After the full run the reshapes have become constants, so the slices have no
// reader and must be gone from the graph.
TEST(Unpack, ConstantDataEndsAsConstantsWithTheSlicesPruned) {
  SplitModel m;
  m.op = BuiltinOperator::UNPACK;
  m.input = {2, 3};
  m.axis = 1;
  m.constant_input = true;
  const ImportResult result = run_import(split_builder(m));
  const Tensor expected[] = {int32s({0, 3}, {2}), int32s({1, 4}, {2}), int32s({2, 5}, {2})};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string name = "t" + std::to_string(k);
    EXPECT_FALSE(result.graph.has_node(name + "_bd_slice"));
    EXPECT_EQ(result.graph.node(name).op(), "constant");
    EXPECT_EQ(result.graph.node(name).output_shape(), (Ints{2}));
    EXPECT_TRUE(result.graph.node(name).tensor("np_tensor").equal(expected[k]));
  }
}

TEST(Unpack, APieceNameTheModelHoldsAlreadyGetsAFreeOne) {
  SplitModel m;
  m.op = BuiltinOperator::UNPACK;
  m.input = {2, 3};
  m.axis = 0;
  m.outputs = 2;
  // The extra input is added after the builder has finished, so its index comes last and the
  // indices the operator already holds stay valid.
  TfliteBuilder b = split_builder(m);
  // A tensor of the model named like the first piece's slice.
  const int other = b.add_input("t0_bd_slice", {1});
  (void)other;
  const Imported imported = import_model(b);
  EXPECT_EQ(imported.node("t0_bd_slice").op(), "external");
  // The model's own tensor keeps its name and the slice moves to the name with `_1` added. The
  // reshape must refer to the new name; with the old one it would read the unrelated input.
  EXPECT_EQ(imported.node("t0").ref("input"), "t0_bd_slice_1");
  EXPECT_EQ(imported.node("t0_bd_slice_1").op(), "slice");
}

}  // namespace
}  // namespace bryndal::ops_slice_test
