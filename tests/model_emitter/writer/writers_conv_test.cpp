// The conv2d, deconv2d, pool2d, dense, linear, matmul, batchnorm and gru
// writers, called on hand-made nodes and read back from a finished buffer.

#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

using Writer = LayerOffset (BryndalExporter::*)(BetterBuilder&, ModelDriver&, const LayersMap&,
                                                const std::string&, NodeAttributes&,
                                                const AltName&);

// Producers sit at fixed layer indices, so inputs can be checked by value.
const LayersMap kLayers{{"x", 5}, {"w", 1}, {"b", 2}, {"mean", 1}, {"variance", 2},
                        {"offset", 0}, {"scale", 3}, {"eps", 4}, {"h", 6}, {"state", 7}};

// Calls one writer at a time, without run(), so neither optimisation nor validation takes part.
// Operands are resolved through kLayers alone: the driver has no nodes, and a test can use any
// name in that map without building a graph. The result is kept in file_, which raw() reads, so
// raw() is valid only after a write.
class WriterTest : public ::testing::Test {
 protected:
  // Writes the node as the only layer of a model and reads it back.
  vynx::LayerT write(Writer writer, NodeAttributes node, const AltName& alt_name = std::nullopt) {
    BetterBuilder builder;
    const LayerOffset layer = (exporter_.*writer)(builder, driver_, kLayers, "n", node, alt_name);
    // This replaces the file of the previous write, so a reference obtained from raw() must not be
    // used after the next call.
    file_ = std::make_unique<testkit::VynFile>(test::read_layers(builder, {layer}));
    EXPECT_TRUE(file_->ok()) << file_->problem();
    // The layer is returned by value and outlives the next write. The dense and linear test relies
    // on this when it holds two results at once.
    return file_->layer(0);
  }
  // The raw table of the last layer written, for presence tests.
  const vynx::Layer& raw() const { return *file_->model().layers()->Get(0); }

  FakeDriver driver_;
  // The exporter is built from driver_, so driver_ must stay declared before it: members are
  // initialised in order of declaration.
  BryndalExporter exporter_{driver_, "model", test::no_map()};
  std::unique_ptr<testkit::VynFile> file_;
};

// With kLayers the operands x, w and b become inputs 5, 1 and 2. The head and tail lists differ,
// so a writer that swapped them would be noticed. Each call returns a new node, which tests can
// strip of keys without affecting one another.
NodeAttributes conv_node() {
  return NodeAttributes{{"op", std::string("conv")},
                        {"input", NodeRef{"x"}},
                        {"filter", NodeRef{"w"}},
                        {"bias", NodeRef{"b"}},
                        {"dilation", Ints{1, 2, 2, 1}},
                        {"stride", Ints{1, 2, 2, 1}},
                        {"head", Ints{0, 1, 1, 0}},
                        {"tail", Ints{0, 0, 2, 0}},
                        {"groups", std::int64_t{1}},
                        {"activation", std::string("relu6")},
                        {"datatype", DType::int8},
                        {"format", std::string("nhwc")},
                        {"output_shape", Ints{1, 4, 4, 8}}};
}

TEST_F(WriterTest, ConvLayerCarriesItsGeometryActivationAndGroups) {
  NodeAttributes node = conv_node();
  QuantParams{Tensor::from_vector<float>({0.5f}, {1}), Tensor::from_vector<std::int64_t>({-1}, {1}),
              3}
      .write(node);
  const vynx::LayerT layer = write(&BryndalExporter::export_conv, node);
  EXPECT_EQ(layer.type, vynx::Op::conv2d);
  EXPECT_EQ(layer.name, "n");
  EXPECT_EQ(layer.shape, (I32s{1, 4, 4, 8}));
  // The order is part of the check: tail comes before head, and strides must be at index 3, where
  // the raw lookup further down expects it.
  EXPECT_EQ(param_names(layer),
            (Names{"activation", "groups", "dilations", "strides", "tail", "head"}));
  EXPECT_EQ(param_text(layer, "activation"), "relu6");
  const vynx::TensorT& groups = *testkit::VynFile::param(layer, "groups");
  EXPECT_EQ(groups.shape, I32s{1});
  // The integer attribute becomes a single int16 element, while the lists around it are stored as
  // shapes.
  EXPECT_EQ(groups.data_i16, std::vector<std::int16_t>{1});
  EXPECT_EQ(param_shape(layer, "dilations"), (I32s{1, 2, 2, 1}));
  EXPECT_EQ(param_shape(layer, "strides"), (I32s{1, 2, 2, 1}));
  EXPECT_EQ(param_shape(layer, "head"), (I32s{0, 1, 1, 0}));
  EXPECT_EQ(param_shape(layer, "tail"), (I32s{0, 0, 2, 0}));
  // Geometry is shape-carried: no data vector.
  const vynx::Tensor& strides = *raw().params()->Get(3);
  // In the raw table an absent vector is a null pointer, so this tells a missing data field from
  // an empty one.
  EXPECT_FALSE(strides.data_i16() || strides.data_i32() || strides.data_f32() || strides.data_str());
  EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{5, 1, 2}));
  EXPECT_EQ(layer.datatype, vynx::Datatype::I8);
  EXPECT_EQ(layer.scale, std::vector<float>{0.5f});
  EXPECT_EQ(layer.zero, std::vector<std::int32_t>{-1});
  EXPECT_EQ(layer.axis, 3);
}

// A height and width pair gets a 1 on either side, then the list is fitted to the output's rank.
// For rank 4, {2, 3} becomes {1, 2, 3, 1}, and {2, 2, 5} loses its 5 and becomes {1, 2, 2, 1}. For
// a two-dimensional output {2, 2} stays as it is, as does a list that already has four entries for
// rank 4.
TEST_F(WriterTest, ConvAndDeconvWidenTwoEntryListsOnly) {
  const struct {
    const char* label;
    Ints output_shape;
    Ints stride;
    I32s written;
  } cases[] = {
      {"one entry per output dimension", {1, 4, 4, 8}, {1, 2, 3, 1}, {1, 2, 3, 1}},
      {"height and width", {1, 4, 4, 8}, {2, 3}, {1, 2, 3, 1}},
      {"extra entries are dropped", {1, 4, 4, 8}, {2, 2, 5}, {1, 2, 2, 1}},
      {"a two-dimensional output keeps two", {4, 8}, {2, 2}, {2, 2}},
  };
  for (const Writer writer : {&BryndalExporter::export_conv, &BryndalExporter::export_transpose_conv}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      NodeAttributes node = conv_node();
      node.set("output_shape", c.output_shape);
      node.set("stride", c.stride);
      // The dilation gets the same list as the stride, so one expected column serves both
      // parameters.
      node.set("dilation", c.stride);
      const vynx::LayerT layer = write(writer, node);
      EXPECT_EQ(param_shape(layer, "strides"), c.written);
      // The deconv layer has no dilations parameter to read, so this check is limited to conv.
      if (writer == &BryndalExporter::export_conv) {
        EXPECT_EQ(param_shape(layer, "dilations"), c.written);
      }
    }
  }
}

TEST_F(WriterTest, ConvWithoutBiasOrPaddingOrActivation) {
  NodeAttributes node = conv_node();
  node.erase("bias");
  // Just tail is erased, yet head disappears from the layer too: padding is written when both
  // lists are present and otherwise left out.
  node.erase("tail");
  node.erase("activation");
  const vynx::LayerT layer = write(&BryndalExporter::export_conv, node);
  EXPECT_EQ(param_names(layer), (Names{"activation", "groups", "dilations", "strides"}));
  // A missing activation is still written out, as the text "linear".
  EXPECT_EQ(param_text(layer, "activation"), "linear");
  EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{5, 1}));

  // A bias set to None counts as no bias, the same as a missing key.
  node.set("bias", None{});
  EXPECT_EQ(write(&BryndalExporter::export_conv, node).inputs, (std::vector<std::uint32_t>{5, 1}));
}

// An absent bias is allowed, but one that names a node outside kLayers is not. Dropping it
// silently would give a layer with two inputs that looks valid and computes something else.
TEST_F(WriterTest, BiasNamingANodeWithoutLayerIsAnErrorNotADroppedInput) {
  for (const Writer writer : {&BryndalExporter::export_conv, &BryndalExporter::export_transpose_conv}) {
    NodeAttributes node = conv_node();
    node.set("bias", NodeRef{"skipped"});
    // The writer throws before it returns a layer, so there is nothing to read back and write() is
    // not used.
    BetterBuilder builder;
    expect_error([&] { (exporter_.*writer)(builder, driver_, kLayers, "n", node, std::nullopt); },
                 ErrorKind::lookup, "node 'n' reads 'skipped' through 'bias', which has no layer");
  }
}

// The node still has its dilation and groups keys, so the test shows that the deconv writer
// ignores them and does not merely lack them.
TEST_F(WriterTest, DeconvLayerHasNoDilationsOrGroups) {
  const vynx::LayerT layer = write(&BryndalExporter::export_transpose_conv, conv_node());
  EXPECT_EQ(layer.type, vynx::Op::deconv2d);
  EXPECT_EQ(param_names(layer), (Names{"activation", "strides", "tail", "head"}));
  EXPECT_EQ(param_text(layer, "activation"), "relu6");
  EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{5, 1, 2}));

  NodeAttributes bare = conv_node();
  // Removing head takes tail out of the layer as well, the same rule as for conv.
  bare.erase("head");
  bare.erase("activation");
  bare.erase("bias");
  const vynx::LayerT plain = write(&BryndalExporter::export_transpose_conv, bare);
  EXPECT_EQ(param_names(plain), (Names{"activation", "strides"}));
  EXPECT_EQ(param_text(plain, "activation"), "linear");
  EXPECT_EQ(plain.inputs, (std::vector<std::uint32_t>{5, 1}));
}

TEST_F(WriterTest, LayerBearsANonEmptyAlternativeName) {
  EXPECT_EQ(write(&BryndalExporter::export_conv, conv_node(), std::string("renamed")).name,
            "renamed");
  // An empty alternative name falls back to the node's own name, so a layer is never left nameless
  // by it.
  EXPECT_EQ(write(&BryndalExporter::export_conv, conv_node(), std::string()).name, "n");
}

NodeAttributes pool_node(const char* op, Ints size, Ints stride) {
  return NodeAttributes{{"op", std::string(op)},     {"input", NodeRef{"x"}},
                        {"size", std::move(size)},   {"stride", std::move(stride)},
                        {"head", Ints{0, 1, 1, 0}},  {"tail", Ints{0, 1, 1, 0}},
                        {"datatype", DType::float32}, {"output_shape", Ints{1, 7, 7, 64}}};
}

// The average writer puts a 1 at each end of a list unless it has four entries: {3, 3} becomes {1,
// 3, 3, 1}, and {3, 3, 3} becomes {1, 3, 3, 3, 1}, because nothing is cut to the output's rank as
// it is for conv. The maximum writer stores its lists unchanged, so {3, 3} stays two entries long.
TEST_F(WriterTest, PoolingLayersDifferInTheirTextAndInWideningTheirLists) {
  const struct {
    Writer writer;
    const char* op;
    const char* pooling;
    Ints size, stride;
    I32s ksize, strides;
  } cases[] = {
      {&BryndalExporter::export_avg_pool, "avg_pool", "AVERAGE", {3, 3}, {2, 2}, {1, 3, 3, 1},
       {1, 2, 2, 1}},
      {&BryndalExporter::export_max_pool, "max_pool", "MAXIMUM", {3, 3}, {2, 2}, {3, 3}, {2, 2}},
      {&BryndalExporter::export_avg_pool, "avg_pool", "AVERAGE", {1, 3, 3, 1}, {2, 2},
       {1, 3, 3, 1}, {1, 2, 2, 1}},
      {&BryndalExporter::export_avg_pool, "avg_pool", "AVERAGE", {3, 3, 3}, {1, 2, 2, 1},
       {1, 3, 3, 3, 1}, {1, 2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + shape_to_string(c.size));
    const vynx::LayerT layer = write(c.writer, pool_node(c.op, c.size, c.stride));
    EXPECT_EQ(layer.type, vynx::Op::pool2d);
    EXPECT_EQ(param_names(layer), (Names{"pooling", "strides", "ksize", "tail", "head"}));
    EXPECT_EQ(param_text(layer, "pooling"), c.pooling);
    EXPECT_EQ(param_shape(layer, "ksize"), c.ksize);
    EXPECT_EQ(param_shape(layer, "strides"), c.strides);
    EXPECT_EQ(param_shape(layer, "head"), (I32s{0, 1, 1, 0}));
    EXPECT_EQ(layer.inputs, std::vector<std::uint32_t>{5});
  }
}

// Either padding list alone is not enough: the loop removes one at a time, and the remaining one
// must not be written in either case.
TEST_F(WriterTest, PoolingWithoutBothPaddingListsHasThreeParams) {
  for (const char* lone : {"head", "tail"}) {
    NodeAttributes node = pool_node("max_pool", {1, 2, 2, 1}, {1, 2, 2, 1});
    node.erase(lone);
    EXPECT_EQ(param_names(write(&BryndalExporter::export_max_pool, node)),
              (Names{"pooling", "strides", "ksize"}))
        << "without " << lone;
  }
  NodeAttributes orphan = pool_node("avg_pool", {1, 2, 2, 1}, {1, 2, 2, 1});
  // The input is mandatory, so a name that kLayers does not have is an error here too.
  orphan.set("input", NodeRef{"skipped"});
  BetterBuilder builder;
  expect_error(
      [&] { exporter_.export_avg_pool(builder, driver_, kLayers, "n", orphan, std::nullopt); },
      ErrorKind::lookup, "node 'n' reads 'skipped' through 'input'");
}

// Operands come from the keys A, B and bias, which kLayers resolves to 5, 2 and 3. The matmul test
// reuses this node and thereby gets a bias key that its writer has to ignore.
NodeAttributes dense_node(const char* op) {
  return NodeAttributes{{"op", std::string(op)}, {"A", NodeRef{"x"}}, {"B", NodeRef{"b"}},
                        {"bias", NodeRef{"scale"}}, {"datatype", DType::float32},
                        {"output_shape", Ints{1, 10}}};
}

TEST_F(WriterTest, DenseAndLinearDifferOnlyInTheirType) {
  const vynx::LayerT dense = write(&BryndalExporter::export_dense, dense_node("dense"));
  const vynx::LayerT linear = write(&BryndalExporter::export_linear, dense_node("linear"));
  EXPECT_EQ(dense.type, vynx::Op::dense);
  EXPECT_EQ(linear.type, vynx::Op::linear);
  for (const vynx::LayerT* layer : {&dense, &linear}) {
    EXPECT_EQ(layer->shape, (I32s{1, 10}));
    EXPECT_EQ(param_names(*layer), Names{"activation"});
    // This text is the default activation, not the layer type, which is why the dense layer has it
    // as well.
    EXPECT_EQ(param_text(*layer, "activation"), "linear");
    // Inputs follow the keys, not the indices.
    EXPECT_EQ(layer->inputs, (std::vector<std::uint32_t>{5, 2, 3}));
  }
  NodeAttributes relu6 = dense_node("dense");
  relu6.set("activation", std::string("relu6"));
  EXPECT_EQ(param_text(write(&BryndalExporter::export_dense, relu6), "activation"), "relu6");

  NodeAttributes no_bias = dense_node("linear");
  // Unlike conv, the linear writer requires a bias: leaving out the key is a lookup error, not a
  // layer with two inputs.
  no_bias.erase("bias");
  BetterBuilder builder;
  expect_error(
      [&] { exporter_.export_linear(builder, driver_, kLayers, "n", no_bias, std::nullopt); },
      ErrorKind::lookup, "node 'n' has no operand 'bias'");
}

// A false flag writes no parameter at all, so the presence of the name carries the meaning. When
// both flags are set, transpose_b comes first.
TEST_F(WriterTest, MatmulWritesOneParameterPerTransposedOperand) {
  const struct {
    bool a, b;
    Names params;
  } cases[] = {
      {false, false, {}},
      {true, false, {"transpose_a"}},
      {false, true, {"transpose_b"}},
      {true, true, {"transpose_b", "transpose_a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "transposeA " << c.a << ", transposeB " << c.b);
    NodeAttributes node = dense_node("matmul");
    node.set("transposeA", c.a);
    node.set("transposeB", c.b);
    const vynx::LayerT layer = write(&BryndalExporter::export_matmul, node);
    EXPECT_EQ(layer.type, vynx::Op::matmul);
    EXPECT_EQ(param_names(layer), c.params);
    for (const auto& name : c.params) EXPECT_EQ(param_text(layer, name), "true");
    // An empty params vector is written, not left out.
    EXPECT_NE(raw().params(), nullptr);
    // A bias key on a matmul is not an input.
    EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{5, 2}));
  }
}

// The operands resolve to x 5, mean 1, variance 2, offset 0, scale 3 and eps 4. These indices are
// not in rising order, so a writer that sorted them would fail. Epsilon is an input here, not a
// parameter as it is for rsqrt.
TEST_F(WriterTest, BatchNormalisationNamesItsSixOperandsInKeyOrder) {
  NodeAttributes node{{"op", std::string("batch_normalization")},
                      {"input", NodeRef{"x"}},
                      {"mean", NodeRef{"mean"}},
                      {"variance", NodeRef{"variance"}},
                      {"offset", NodeRef{"offset"}},
                      {"scale", NodeRef{"scale"}},
                      {"epsilon", NodeRef{"eps"}},
                      {"datatype", DType::float32},
                      {"quant_scale", Tensor::from_vector<float>({0.5f}, {1})},
                      {"output_shape", Ints{1, 4, 4, 8}}};
  vynx::LayerT layer = write(&BryndalExporter::export_batch_normalization, node);
  EXPECT_EQ(layer.type, vynx::Op::batchnorm);
  EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{5, 1, 2, 0, 3, 4}));
  // There is no params vector at all here, while matmul writes an empty one. The unpacked layer
  // would show both as empty, hence the raw table.
  EXPECT_EQ(raw().params(), nullptr);
  EXPECT_EQ(layer.datatype, vynx::Datatype::F32);
  // A scale without a zero point writes neither.
  EXPECT_TRUE(layer.scale.empty());

  // With a zero point present the pair is complete and both are written. The node can be extended
  // and used again because write() takes it by value.
  node.set("zero_point", Tensor::from_vector<std::int64_t>({0}, {1}));
  layer = write(&BryndalExporter::export_batch_normalization, node);
  EXPECT_EQ(layer.scale, std::vector<float>{0.5f});
  EXPECT_EQ(layer.zero, std::vector<std::int32_t>{0});
}

// The key h reads the node state (7), while the node called h (6) feeds r_h, so mixing up keys and
// node names would change the inputs. The indices of w and mean are both 1, and both entries must
// be kept. Datatype, scale, zero point and axis are set on the node precisely to show that none of
// them reaches the layer.
TEST_F(WriterTest, GruLayerCarriesInputsAndBlockOnly) {
  NodeAttributes node{{"op", std::string("cudnn_gru")},
                      {"input", NodeRef{"x"}},
                      {"h", NodeRef{"state"}},
                      {"w_ir", NodeRef{"w"}},
                      {"b_ir", NodeRef{"b"}},
                      {"w_h", NodeRef{"mean"}},
                      {"b_wh", NodeRef{"offset"}},
                      {"r_h", NodeRef{"h"}},
                      {"b_rh", NodeRef{"eps"}},
                      {"datatype", DType::int8},
                      {"quant_scale", Tensor::from_vector<float>({0.5f}, {1})},
                      {"zero_point", Tensor::from_vector<std::int64_t>({0}, {1})},
                      {"quant_axis", std::int64_t{0}},
                      {"block", std::int64_t{7}},
                      {"output_shape", Ints{1, 16}}};
  vynx::LayerT layer = write(&BryndalExporter::export_cudnn_gru, node);
  EXPECT_EQ(layer.type, vynx::Op::gru);
  EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{5, 7, 1, 2, 1, 0, 6, 4}));
  EXPECT_EQ(layer.block, 7u);
  EXPECT_FALSE(layer.datatype.has_value());
  EXPECT_FALSE(layer.axis.has_value());
  EXPECT_TRUE(layer.scale.empty());
  EXPECT_EQ(raw().params(), nullptr);

  node.erase("block");
  // Without the key the field is absent, which a reader can tell from a block of 0.
  EXPECT_FALSE(write(&BryndalExporter::export_cudnn_gru, node).block.has_value());
}

// The tests above call the writers directly and would still pass if an operation were missing from
// the table, so its entries are checked here by op name.
TEST(WriterTable, EveryOperationOfTheFamilyHasItsBuiltInWriter) {
  for (const char* op : {"conv", "transpose_conv", "avg_pool", "max_pool", "dense", "linear",
                         "matmul", "batch_normalization", "cudnn_gru"})
    EXPECT_TRUE(BryndalExporter::builtin_writers().contains(op)) << op;
}

}  // namespace
}  // namespace bryndal
