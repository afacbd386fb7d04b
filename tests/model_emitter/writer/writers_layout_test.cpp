// The layout and reduction layer writers, called on hand-built nodes and
// read back from the finished buffer.

#include "layout_fixtures.h"

namespace bryndal::ops_layout_test {
namespace {

using test::FakeDriver;
using test::read_layers;

// Checks layout and reduction layer writers on nodes built by hand. A test fills a NodeAttributes,
// often through node_of, and hands it with a member pointer to write, which runs the writer on a
// new builder and returns the parsed buffer for the test to compare field by field. The fixture's
// layers_ map turns operand names into the numbers expected in a layer's inputs. Tests that expect
// an error call the exporter directly, because write needs a layer to finish the buffer with.
class LayoutWriters : public ::testing::Test {
 protected:
  using Writer = LayerOffset (BryndalExporter::*)(BetterBuilder&, ModelDriver&, const LayersMap&,
                                                  const std::string&, NodeAttributes&,
                                                  const AltName&);

  // Writes one layer and reads the buffer back.
  testkit::VynFile write(Writer writer, NodeAttributes& node,
                         const AltName& alt_name = std::nullopt, const std::string& name = "n") {
    // One builder per call, so the layer just written is always layer 0 of its own buffer and
    // cases cannot see each other's data.
    BetterBuilder builder(0);
    const LayerOffset layer = (exporter_.*writer)(builder, driver_, layers_, name, node, alt_name);
    testkit::VynFile file = read_layers(builder, {layer});
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(file.ok()) << file.problem();
    return file;
  }

  // The single input is "x", so a test that leaves it alone must find {7} as the layer's inputs.
  static NodeAttributes node_of(const std::string& op, Ints output_shape) {
    return NodeAttributes{{"op", op},
                          {"input", NodeRef{"x"}},
                          {"datatype", DType::float32},
                          {"output_shape", std::move(output_shape)}};
  }

  // Members are initialised in declaration order, so the driver must stay above the exporter that
  // is constructed from it.
  FakeDriver driver_;
  BryndalExporter exporter_{driver_, "m", test::no_map()};
  // The numbers are neither consecutive nor in name order. Operands a, b, c must give {0, 5, 2}; a
  // writer that counted its operands would give {0, 1, 2}, and one that sorted them {0, 2, 5}.
  LayersMap layers_{{"x", 7}, {"a", 0}, {"b", 5}, {"c", 2}};
};

TEST_F(LayoutWriters, ConcatReadsEveryListedOperandInOrderAndCarriesTheJoinAxis) {
  struct Case {
    NodeRefs values;
    Value axis;
    std::vector<std::uint32_t> inputs;
    std::int16_t stored_axis;
  };
  // The second case keeps a repeated operand twice, {0, 0}, and accepts a real axis, 3.0 stored as
  // 3. The third stores -1 as it stands instead of resolving it to 3 against the four dimensions.
  // The last has no operands and cuts 1.9 down to 1 rather than rounding it to 2.
  const Case cases[] = {
      {{{"a"}, {"b"}, {"c"}}, std::int64_t{3}, {0, 5, 2}, 3},
      {{{"a"}, {"a"}}, 3.0, {0, 0}, 3},
      {{{"b"}}, std::int64_t{-1}, {5}, -1},
      {{}, 1.9, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.axis));
    NodeAttributes node{{"op", std::string("concat")},
                        {"values", c.values},
                        {"axis", c.axis},
                        {"datatype", DType::int8},
                        {"output_shape", Ints{1, 8, 8, 6}}};
    // The quantisation axis 2 differs from each join axis in the table, so a writer that mixed the
    // two up would fail below.
    QuantParams{Tensor::from_vector<float>({0.5f}, {1}),
                Tensor::from_vector<std::int64_t>({-1}, {1}), 2}
        .write(node);
    // Copied after the quantisation keys are in place, so the comparison at the end covers them
    // too. The writer gets the node by mutable reference and must leave it as it was.
    const NodeAttributes before = node;
    const auto file = write(&BryndalExporter::export_concat, node);
    const auto& layer = file.layer(0);
    EXPECT_EQ(layer.type, vynx::Op::concat);
    EXPECT_EQ(layer.shape, (I32s{1, 8, 8, 6}));
    EXPECT_EQ(layer.inputs, c.inputs);
    // Present even when empty.
    EXPECT_NE(file.model().layers()->Get(0)->inputs(), nullptr);
    // Comparing the whole name list also rules out extra parameters, which a lookup by name would
    // miss.
    EXPECT_EQ(param_names(layer), (Names{"axis"}));
    EXPECT_EQ(param(layer, "axis").shape, (I32s{1}));
    EXPECT_EQ(param(layer, "axis").data_i16, (std::vector<std::int16_t>{c.stored_axis}));
    // Layer.axis is the quantisation axis, not the join axis.
    EXPECT_EQ(layer.axis, 2);
    EXPECT_EQ(layer.zero, (I32s{-1}));
    EXPECT_EQ(node, before);
  }
}

// The node asks for keep_dims true and the file must still say 0. Axes come out in ascending order
// with duplicates kept and negative values unresolved: {3, -1, 1, 1} becomes {-1, 1, 1, 3}.
TEST_F(LayoutWriters, ReductionsWriteTheirOwnTypeWithSortedAxesAndKeepDimsZero) {
  struct Case {
    const char* op;
    Writer writer;
    vynx::Op type;
  };
  const Case cases[] = {
      {"max_reduce", &BryndalExporter::export_max_reduce, vynx::Op::reduce_max},
      {"mean_reduce", &BryndalExporter::export_mean_reduce, vynx::Op::reduce_mean},
      {"min_reduce", &BryndalExporter::export_min_reduce, vynx::Op::reduce_min},
      {"prod_reduce", &BryndalExporter::export_prod_reduce, vynx::Op::reduce_product},
      {"sum_reduce", &BryndalExporter::export_sum_reduce, vynx::Op::reduce_sum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // The writer is found under the node's op.
    EXPECT_EQ(BryndalExporter::builtin_writers().find(c.op), c.writer);
    NodeAttributes node = node_of(c.op, {1, 64});
    node.set("axes", Ints{3, -1, 1, 1});
    node.set("keep_dims", true);
    // The alternative name must replace the default "n" as the layer's name.
    const auto file = write(c.writer, node, std::string("renamed"));
    const auto& layer = file.layer(0);
    EXPECT_EQ(layer.type, c.type);
    EXPECT_EQ(layer.name, "renamed");
    EXPECT_EQ(layer.shape, (I32s{1, 64}));
    EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{7}));
    // The order counts: keep_dims is parameter 0 and axes parameter 1, which is the index used
    // with param_fields below.
    EXPECT_EQ(param_names(layer), (Names{"keep_dims", "axes"}));
    EXPECT_EQ(param(layer, "keep_dims").data_i16, (std::vector<std::int16_t>{0}));
    EXPECT_EQ(param(layer, "axes").shape, (I32s{-1, 1, 1, 3}));
    // The list travels in the parameter's shape field, so none of its data fields may be set.
    EXPECT_TRUE(param_fields(file, 0, 1).data.empty());
    // The sort happens in the node itself, not in a copy. Code that reads the axes after the
    // writer has run sees the sorted list.
    EXPECT_EQ(node.ints("axes"), (Ints{-1, 1, 1, 3}));
  }
}

// A FlatBuffers vector can be absent or present with no elements, and a reader can tell the two
// apart. The param helper shows both as an empty list, so presence is checked separately, through
// the raw pointer or param_fields.
TEST_F(LayoutWriters, EmptyListsArePresentAndEmpty) {
  // No keep_dims is set here, yet axes is still looked up as parameter 1: the writer does not need
  // the key to write its flag.
  NodeAttributes reduction = node_of("sum_reduce", {});
  reduction.set("axes", Ints{});
  const auto reduced = write(&BryndalExporter::export_sum_reduce, reduction);
  EXPECT_NE(reduced.model().layers()->Get(0)->shape(), nullptr);
  EXPECT_TRUE(param_fields(reduced, 0, 1).shape);
  EXPECT_TRUE(param(reduced.layer(0), "axes").shape.empty());

  // An empty output shape gives a present but empty shape parameter and does not disturb the
  // inputs.
  NodeAttributes reshape = node_of("reshape", {});
  const auto reshaped = write(&BryndalExporter::export_reshape, reshape);
  EXPECT_TRUE(param_fields(reshaped, 0, 0).shape);
  EXPECT_TRUE(param_fields(reshaped, 0, 0).data.empty());
  EXPECT_EQ(reshaped.layer(0).inputs, (std::vector<std::uint32_t>{7}));
}

TEST_F(LayoutWriters, PadWritesHeadTailValueAndMarksAFusiblePad) {
  struct Case {
    const char* what;
    Value head;
    Value value;
    bool fusible;
    Names value_fields;
  };
  // The type of the fill picks the data field: an integer goes to data_i16, a real to data_f32,
  // and None leaves the value parameter without data. The last case gives head as an int32 tensor,
  // which must be stored just like the integer list.
  const Case cases[] = {
      {"integer fill", Ints{0, 1, 1, 0}, std::int64_t{0}, false, {"data_i16"}},
      {"real fill", Ints{0, 1, 1, 0}, 0.5, false, {"data_f32"}},
      {"no fill", Ints{0, 1, 1, 0}, None{}, false, {}},
      {"fusible", Ints{0, 1, 1, 0}, std::int64_t{0}, true, {"data_i16"}},
      {"head as an array",
       Tensor::from_vector<std::int32_t>({0, 1, 1, 0}, {4}),
       std::int64_t{0},
       false,
       {"data_i16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeAttributes node = node_of("pad", {1, 11, 11, 3});
    node.set("head", c.head);
    node.set("tail", Ints{0, 2, 2, 0});
    node.set("value", c.value);
    // The key is set to false on purpose of the check: its presence alone makes the writer add the
    // parameter, whatever it holds.
    if (c.fusible) node.set("fusible", false);
    const NodeAttributes before = node;
    const auto file = write(&BryndalExporter::export_pad, node);
    const auto& layer = file.layer(0);
    EXPECT_EQ(layer.type, vynx::Op::pad);
    EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{7}));
    // The marker comes last, so head, tail and value keep the indices 0, 1 and 2 with or without
    // it.
    EXPECT_EQ(param_names(layer), c.fusible ? (Names{"head", "tail", "value", "fusible"})
                                            : (Names{"head", "tail", "value"}));
    EXPECT_EQ(param(layer, "head").shape, (I32s{0, 1, 1, 0}));
    EXPECT_EQ(param(layer, "tail").shape, (I32s{0, 2, 2, 0}));
    EXPECT_TRUE(param_fields(file, 0, 0).data.empty());
    EXPECT_TRUE(param_fields(file, 0, 1).data.empty());
    EXPECT_EQ(param_fields(file, 0, 2).data, c.value_fields);
    if (c.value_fields == Names{"data_f32"}) {
      // 0.5 has an exact binary form, so comparing for equality is sound here.
      EXPECT_EQ(param(layer, "value").data_f32, std::vector<float>{0.5f});
    }
    if (c.fusible) {
      // The marker carries no payload, only a shape that is present and empty.
      EXPECT_TRUE(param_fields(file, 0, 3).shape);
      EXPECT_TRUE(param(layer, "fusible").shape.empty());
    }
    EXPECT_EQ(node, before);
  }
}

// Head and tail are valid, which leaves the fill, a node reference instead of a number, as the one
// thing to refuse.
TEST_F(LayoutWriters, AFillTheTensorWriterCannotStoreIsRefused) {
  NodeAttributes node = node_of("pad", {3});
  node.set("head", Ints{1});
  node.set("tail", Ints{0});
  node.set("value", NodeRef{"x"});
  BetterBuilder builder(0);
  expect_error([&] { exporter_.export_pad(builder, driver_, layers_, "n", node); },
               ErrorKind::value, "Unsupported data type:");
}

TEST_F(LayoutWriters, ReshapeAndShuffleCarryTheirListAsTheOneParameter) {
  NodeAttributes reshape = node_of("reshape", {1, 7, 7, 64});
  reshape.set("shape", Ints{9, 9});  // an importer's own key, not read
  // An empty alternative name counts as none, so the layer falls back to "n".
  const auto reshaped = write(&BryndalExporter::export_reshape, reshape, std::string());
  EXPECT_EQ(reshaped.layer(0).type, vynx::Op::reshape);
  EXPECT_EQ(reshaped.layer(0).name, "n");
  EXPECT_EQ(param_names(reshaped.layer(0)), (Names{"shape"}));
  EXPECT_EQ(param(reshaped.layer(0), "shape").shape, (I32s{1, 7, 7, 64}));

  NodeAttributes transpose = node_of("transpose", {1, 64, 7, 7});
  // The order is the permutation itself; sorted, it would become {0, 1, 2, 3} and move nothing.
  transpose.set("axes", Ints{2, 0, 3, 1});
  const auto shuffled = write(&BryndalExporter::export_transpose, transpose);
  const auto& layer = shuffled.layer(0);
  EXPECT_EQ(layer.type, vynx::Op::shuffle);
  EXPECT_EQ(layer.shape, (I32s{1, 64, 7, 7}));
  EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(param_names(layer), (Names{"axes"}));
  // Not sorted, unlike a reduction's axes.
  EXPECT_EQ(param(layer, "axes").shape, (I32s{2, 0, 3, 1}));
  EXPECT_TRUE(param_fields(shuffled, 0, 0).data.empty());
}

TEST_F(LayoutWriters, ResizeWritesModeAndFlagsAsIntegers) {
  struct Case {
    Value mode;
    Value align_corners;
    Value half_pixel_centers;
    std::vector<std::int16_t> stored;
  };
  // The mode is converted to an integer, so 1.9 and true both give 1. The flags are judged by
  // truth instead: 0, None and an empty string give 0, while 2.5 gives 1 and not 2.
  const Case cases[] = {
      {std::int64_t{1}, false, true, {1, 0, 1}},
      {std::int64_t{0}, true, true, {0, 1, 1}},
      {1.9, std::int64_t{0}, None{}, {1, 0, 0}},
      {true, std::string(), 2.5, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.mode));
    NodeAttributes node = node_of("resize", {1, 448, 448, 3});
    node.set("mode", c.mode);
    node.set("align_corners", c.align_corners);
    node.set("half_pixel_centers", c.half_pixel_centers);
    const auto file = write(&BryndalExporter::export_resize, node);
    const auto& layer = file.layer(0);
    EXPECT_EQ(layer.type, vynx::Op::resize);
    EXPECT_EQ(layer.shape, (I32s{1, 448, 448, 3}));
    EXPECT_EQ(layer.inputs, (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(param_names(layer), (Names{"mode", "align_corners", "half_pixel_centers"}));
    // Values are gathered in parameter order, so one comparison checks both the numbers and their
    // places.
    std::vector<std::int16_t> stored;
    for (const auto& p : layer.params) {
      EXPECT_EQ(p->shape, (I32s{1}));
      stored.insert(stored.end(), p->data_i16.begin(), p->data_i16.end());
    }
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(LayoutWriters, SliceStridesDefaultToOnePerListedAxis) {
  struct Case {
    const char* what;
    // Two levels of absence: nullopt leaves the key out of the node, while None sets the key to a
    // value that holds nothing.
    std::optional<Value> strides;
    bool strides_shape;
    I32s stored;
  };
  // Only a missing key brings in the default, one 1 for each of the two axes. An empty list is
  // stored as empty, and None yields a parameter with no shape field at all.
  const Case cases[] = {
      {"absent", std::nullopt, true, {1, 1}},
      {"given", Ints{1, 2}, true, {1, 2}},
      {"empty", Ints{}, true, {}},
      {"none", None{}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeAttributes node = node_of("slice", {1, 2, 2, 3});
    node.set("axes", Ints{1, 2});
    node.set("begin", Ints{0, 0});
    // Begin and end are stored under the names head and tail, and the -1 is passed through without
    // being resolved against a dimension.
    node.set("end", Ints{2, -1});
    if (c.strides) node.set("strides", *c.strides);
    const NodeAttributes before = node;
    const auto file = write(&BryndalExporter::export_slice, node);
    const auto& layer = file.layer(0);
    EXPECT_EQ(layer.type, vynx::Op::slice);
    EXPECT_EQ(param_names(layer), (Names{"axes", "head", "tail", "strides"}));
    EXPECT_EQ(param(layer, "axes").shape, (I32s{1, 2}));
    EXPECT_EQ(param(layer, "head").shape, (I32s{0, 0}));
    EXPECT_EQ(param(layer, "tail").shape, (I32s{2, -1}));
    EXPECT_EQ(param_fields(file, 0, 3).shape, c.strides_shape);
    EXPECT_EQ(param(layer, "strides").shape, c.stored);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(param_fields(file, 0, i).data.empty());
    // For the absent case this also shows that the default strides are not written back into the
    // node.
    EXPECT_EQ(node, before);
  }
}

TEST_F(LayoutWriters, MissingKeysAndUnwrittenOperandsAreLookupErrorsNamingTheNode) {
  struct Case {
    const char* what;
    Writer writer;
    NodeAttributes node;
    std::string message;
  };
  NodeAttributes no_axes = node_of("mean_reduce", {1});
  NodeAttributes no_flag = node_of("resize", {1, 2, 2, 1});
  // Two of the three resize keys are set, so the error has to name the one that is left.
  no_flag.set("mode", std::int64_t{0});
  no_flag.set("align_corners", false);
  NodeAttributes unwritten = node_of("transpose", {2, 1});
  // This name has no entry in layers_, which is how an operand without a written layer looks to a
  // writer.
  unwritten.set("input", NodeRef{"skipped"});
  unwritten.set("axes", Ints{1, 0});
  NodeAttributes no_values{
      {"op", std::string("concat")}, {"axis", std::int64_t{0}}, {"output_shape", Ints{2}}};
  const Case cases[] = {
      {"no axes", &BryndalExporter::export_mean_reduce, no_axes, "node 'n' has no 'axes'"},
      {"no flag", &BryndalExporter::export_resize, no_flag, "node 'n' has no 'half_pixel_centers'"},
      {"unwritten input", &BryndalExporter::export_transpose, unwritten,
       "node 'n' reads 'skipped'"},
      {"no values", &BryndalExporter::export_concat, no_values, "node 'n' has no operand 'values'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is const and the writers take a mutable node, so each call works on a copy.
    NodeAttributes node = c.node;
    BetterBuilder builder(0);
    // Default arguments do not apply through a member pointer, so the alternative name is passed
    // explicitly, unlike in the direct export_pad call above.
    expect_error([&] { (exporter_.*c.writer)(builder, driver_, layers_, "n", node, std::nullopt); },
                 ErrorKind::lookup, c.message);
  }
}

}  // namespace
}  // namespace bryndal::ops_layout_test
