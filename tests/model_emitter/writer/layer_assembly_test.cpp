// generate_layer and the writer skeleton's shared steps.

#include "emitter_fixture.h"

namespace bryndal {
namespace {

Tensor scales(std::vector<float> values) {
  // The length is taken before the vector is moved into the tensor; read afterwards, it could be
  // that of an emptied vector.
  const auto n = static_cast<std::int64_t>(values.size());
  return Tensor::from_vector<float>(std::move(values), {n});
}

// Writes one layer from a record and reads it back.
vynx::LayerT layer_from(const NodeAttributes& node, IndexVectorOffset (*inputs)(BetterBuilder&) = nullptr) {
  BetterBuilder builder;
  const auto name = builder.CreateString("n");
  const auto shape = BryndalExporter::layer_shape(builder, "n", node);
  // The inputs come from a function and not as a ready offset, because offsets are valid only in
  // the builder that made them, and that builder is local. Offset 0 stands for a field that is not
  // written.
  const IndexVectorOffset in = inputs ? inputs(builder) : IndexVectorOffset(0);
  const auto offset = BryndalExporter::generate_layer(builder, node, vynx::Op::add, name, shape, in);
  auto file = test::read_layers(builder, {offset});
  EXPECT_TRUE(file.ok()) << file.problem();
  // ASSERT macros need a function that returns void, so a bad buffer is reported by the EXPECT
  // above and an empty layer is returned, which lets the caller's checks go on without reading a
  // broken file.
  return file.ok() ? file.layer(0) : vynx::LayerT{};
}

// The attributes in extra are laid over a plain node, and the other members are what the written
// layer must hold. An empty axis means that the field is absent, which is not the same as axis 0.
struct QuantCase {
  const char* label;
  NodeAttributes extra;
  std::vector<float> scale;
  std::vector<std::int32_t> zero;
  std::optional<std::int32_t> axis;
};

// Scale and zero point are written as a pair or not at all, while the axis depends only on its own
// key. With a scale and quant_axis 0 but no zero point, the layer has empty scale and zero lists
// and still has axis 0.
TEST(GenerateLayer, QuantisationFieldsOnlyWhenScaleAndZeroPointAreBothThere) {
  // Zero points of several integer types end up as int32 by value, not by bit pattern: uint8 128
  // stays 128 and does not become -128, while int8 -128 stays negative. One scale with four zero
  // points is accepted, since the lengths are not matched.
  const std::vector<QuantCase> cases = {
      {"per tensor, int64 zero point",
       {{"quant_scale", scales({0.5f})}, {"zero_point", Tensor::from_vector<std::int64_t>({3}, {1})}},
       {0.5f}, {3}, std::nullopt},
      {"scale without zero point keeps its axis", {{"quant_scale", scales({0.5f})}, {"quant_axis", std::int64_t{0}}},
       {}, {}, 0},
      {"zero point without scale", {{"zero_point", Tensor::from_vector<std::int32_t>({1}, {1})}}, {}, {},
       std::nullopt},
      {"per channel, first channel first",
       {{"quant_scale", scales({0.1f, 0.2f, 0.3f})},
        {"zero_point", Tensor::from_vector<std::int32_t>({0, 0, 0}, {3})},
        {"quant_axis", std::int64_t{3}}},
       {0.1f, 0.2f, 0.3f}, {0, 0, 0}, 3},
      {"counts are not compared",
       {{"quant_scale", scales({1.0f})}, {"zero_point", Tensor::from_vector<std::int32_t>({1, 2, 3, 4}, {4})}},
       {1.0f}, {1, 2, 3, 4}, std::nullopt},
      {"uint8 zero point keeps its value",
       {{"quant_scale", scales({1.0f})}, {"zero_point", Tensor::from_vector<std::uint8_t>({128}, {1})}},
       {1.0f}, {128}, std::nullopt},
      {"int8 zero point", {{"quant_scale", scales({1.0f})}, {"zero_point", Tensor::from_vector<std::int8_t>({-128}, {1})}},
       {1.0f}, {-128}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NodeAttributes node{{"output_shape", Ints{1, 4}}};
    node.update(c.extra);
    const auto layer = layer_from(node);
    EXPECT_EQ(layer.scale, c.scale);
    EXPECT_EQ(layer.zero, c.zero);
    EXPECT_EQ(layer.axis.has_value(), c.axis.has_value());
    // The presence check above does not stop the test, so this guard keeps an absent axis from
    // being dereferenced after the mismatch was reported.
    if (c.axis && layer.axis) {
      EXPECT_EQ(*layer.axis, *c.axis);
    }
  }
}

TEST(GenerateLayer, BlockAndDatatypeFollowKeyPresence) {
  const auto placed = layer_from({{"output_shape", Ints{1, 224, 224, 3}},
                                  {"block", std::int64_t{0}},
                                  {"datatype", DType::uint8}});
  EXPECT_EQ(placed.type, vynx::Op::add);
  EXPECT_EQ(placed.name, "n");
  EXPECT_EQ(placed.shape, (std::vector<std::int32_t>{1, 224, 224, 3}));
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(placed.block.has_value()) << "block 0 must be told from no block";
  EXPECT_EQ(*placed.block, 0u);
  EXPECT_EQ(placed.datatype, vynx::Datatype::U8);

  // A record with only a shape gives a layer without any of the optional fields. The dimension -1
  // is passed through unchanged and is not refused as a negative size.
  const auto bare = layer_from({{"output_shape", Ints{-1, 10}}});
  EXPECT_FALSE(bare.block.has_value());
  EXPECT_FALSE(bare.datatype.has_value());
  EXPECT_FALSE(bare.axis.has_value());
  EXPECT_TRUE(bare.scale.empty());
  EXPECT_EQ(bare.shape, (std::vector<std::int32_t>{-1, 10}));
}

// Two layers in one buffer differ only in name and in whether an inputs vector was given. Giving
// an empty vector still writes the field; leaving the argument out does not.
TEST(GenerateLayer, InputsFieldWrittenWhenGivenEvenEmpty) {
  BetterBuilder builder;
  const NodeAttributes node{{"output_shape", Ints{}}};
  const auto empty_name = builder.CreateString("empty");
  const auto shape = BryndalExporter::layer_shape(builder, "empty", node);
  const auto empty_inputs = BryndalExporter::index_vector(builder, {});
  const auto with_empty =
      BryndalExporter::generate_layer(builder, node, vynx::Op::concat, empty_name, shape, empty_inputs);
  const auto none_name = builder.CreateString("none");
  const auto without =
      BryndalExporter::generate_layer(builder, node, vynx::Op::concat, none_name, shape);
  auto file = test::read_layers(builder, {with_empty, without});
  ASSERT_TRUE(file.ok()) << file.problem();
  // The raw table is read because an unpacked layer shows an empty vector both for an absent field
  // and for one with no elements; only the pointer tells them apart.
  const auto& raw = *file.model().layers();
  ASSERT_NE(raw.Get(0)->inputs(), nullptr);
  EXPECT_EQ(raw.Get(0)->inputs()->size(), 0u);
  EXPECT_EQ(raw.Get(1)->inputs(), nullptr);
  ASSERT_NE(raw.Get(0)->shape(), nullptr) << "an empty shape is still written";
  EXPECT_EQ(raw.Get(1)->params(), nullptr);
}

// The error kind depends on the cause: an element type with no counterpart in the file is a lookup
// error, while a number out of range or an attribute of the wrong form is a value error.
TEST(GenerateLayer, RefusesValuesTheFileCannotHold) {
  struct Case {
    const char* label;
    NodeAttributes node;
    ErrorKind kind;
    const char* message;
  };
  // The integer cases would be silent without a range check: the low 32 bits of both 2^40 and 2^33
  // are zero, so a plain cast would give axis 0 or zero point 0, which look valid. Likewise 1e300
  // is far above the float32 maximum of about 3.4e38 and has no finite float32 value.
  const std::vector<Case> cases = {
      {"float16 datatype", {{"datatype", DType::float16}}, ErrorKind::lookup, "element type float16"},
      {"bool datatype", {{"datatype", DType::boolean}}, ErrorKind::lookup, "element type bool"},
      {"negative block", {{"block", std::int64_t{-1}}}, ErrorKind::value, "block of 'block' is -1"},
      {"axis beyond int32", {{"quant_axis", std::int64_t{1} << 40}}, ErrorKind::value, "quant_axis"},
      {"zero point beyond int32",
       {{"quant_scale", scales({1.0f})}, {"zero_point", Tensor::from_vector<std::int64_t>({1ll << 33}, {1})}},
       ErrorKind::value, "zero_point"},
      {"scale as a plain number", {{"quant_scale", 0.5}, {"zero_point", Tensor::from_vector<std::int32_t>({0}, {1})}},
       ErrorKind::value, "quant_scale must be a one-dimensional numeric tensor"},
      {"scale overflowing float32",
       {{"quant_scale", Tensor::from_vector<double>({1e300}, {1})}, {"zero_point", Tensor::from_vector<std::int32_t>({0}, {1})}},
       ErrorKind::value, "quant_scale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own builder, since an error thrown partway through a layer could leave a
    // table open, and FlatBuffers cannot start another string or table inside it.
    BetterBuilder builder;
    const auto name = builder.CreateString("n");
    // The shape comes from a separate valid record, so the rows can leave out output_shape and the
    // error can only come from generate_layer.
    const auto shape = BryndalExporter::layer_shape(builder, "n", {{"output_shape", Ints{}}});
    test::expect_error(
        [&] { BryndalExporter::generate_layer(builder, c.node, vynx::Op::add, name, shape); },
        c.kind, c.message);
  }
}

TEST(WriterSkeleton, NamesShapesAndInputs) {
  // The indices do not follow the order of the names, so the results show whether the order of the
  // operands is kept or the indices are sorted.
  LayersMap layers{{"a", 7}, {"b", 2}, {"c", 5}};
  const NodeAttributes node{{"x", NodeRef{"a"}},
                            {"values", NodeRefs{{"c"}, {"b"}, {"a"}}},
                            {"output_shape", Ints{2, 3}}};
  // Attribute names are resolved one by one and repeats are kept: x names a, which is layer 7, so
  // asking for x twice gives 7 twice. A list attribute is expanded in place: values gives c, b and
  // a as 5, 2 and 7, and x then adds another 7.
  EXPECT_EQ(BryndalExporter::operand_indices(layers, "n", node, {"x", "x"}),
            (std::vector<std::uint32_t>{7, 7}));
  EXPECT_EQ(BryndalExporter::operand_indices(layers, "n", node, {"values", "x"}),
            (std::vector<std::uint32_t>{5, 2, 7, 7}));

  BetterBuilder builder;
  const auto inputs = BryndalExporter::layer_inputs(builder, layers, "n", node, {"values"});
  const auto named = BryndalExporter::layer_name(builder, "n", std::string("renamed"));
  const auto unnamed = BryndalExporter::layer_name(builder, "n", std::string(""));
  const auto shape = BryndalExporter::layer_shape(builder, "n", node);
  // An empty record is enough here because the name, shape and inputs arrive as offsets;
  // generate_layer takes only the optional fields from the record.
  const auto first = BryndalExporter::generate_layer(builder, {}, vynx::Op::concat, named, shape, inputs);
  const auto second = BryndalExporter::generate_layer(builder, {}, vynx::Op::concat, unnamed, shape);
  auto file = test::read_layers(builder, {first, second});
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer(0).name, "renamed");
  EXPECT_EQ(file.layer(0).inputs, (std::vector<std::uint32_t>{5, 2, 7}));
  EXPECT_EQ(file.layer(1).name, "n") << "an empty alternative name counts as none";
  EXPECT_EQ(file.layer(1).shape, (std::vector<std::int32_t>{2, 3}));
}

TEST(WriterSkeleton, OperandsMustNameWrittenLayers) {
  // The one written layer has index 0, so a helper that took 0 for a missing operand would be
  // caught below.
  const LayersMap layers{{"input", 0}};
  const NodeAttributes node{{"input", NodeRef{"input"}},
                            {"filter", NodeRef{"skipped"}},
                            {"bias", NodeRef{"dropped"}},
                            {"none_bias", None{}},
                            {"activation", std::string("relu")}};
  // The first operand resolves and the second does not, so one good operand does not hide a bad
  // one. The error's subject is the node without a layer, not the conv that reads it.
  auto missing = test::expect_error(
      [&] { BryndalExporter::operand_indices(layers, "conv", node, {"input", "filter"}); },
      ErrorKind::lookup, "node 'conv' reads 'skipped' through 'filter', which has no layer");
  EXPECT_EQ(missing.subject(), "skipped");
  test::expect_error([&] { BryndalExporter::operand_indices(layers, "conv", node, {"scales"}); },
                     ErrorKind::lookup, "node 'conv' has no operand 'scales'");
  // The attribute exists but holds text and not a node reference, so the kind is value and not
  // lookup.
  test::expect_error([&] { BryndalExporter::operand_indices(layers, "conv", node, {"activation"}); },
                     ErrorKind::value, "operand 'activation' of node 'conv' holds relu");

  // An optional bias is left out only when the node names none; a named
  // bias whose node got no layer would otherwise vanish from the model.
  EXPECT_EQ(BryndalExporter::optional_operand_index(layers, "conv", node, "absent"), std::nullopt);
  // A key that holds None counts the same as a missing key, and neither is an error for an
  // optional operand.
  EXPECT_EQ(BryndalExporter::optional_operand_index(layers, "conv", node, "none_bias"), std::nullopt);
  // The result is an optional so that layer index 0 can be told from no operand.
  EXPECT_EQ(BryndalExporter::optional_operand_index(layers, "conv", node, "input"), 0u);
  test::expect_error([&] { BryndalExporter::optional_operand_index(layers, "conv", node, "bias"); },
                     ErrorKind::lookup, "node 'conv' reads 'dropped' through 'bias'");

  BetterBuilder builder;
  // The record has no output_shape key, which is an error, whereas an empty shape is valid and is
  // written as a vector without elements.
  test::expect_error([&] { BryndalExporter::layer_shape(builder, "conv", node); }, ErrorKind::lookup,
                     "node 'conv' has no output_shape");
}

}  // namespace
}  // namespace bryndal
