// The cleaning and layout passes on hand-built graphs: each case seeds the
// records a handler would leave, runs one pass and checks records, edges
// and, where data moves, the values.

#include <functional>

#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// The std::string is built first so that the variant holds text; a bare const char* is a pointer,
// which variant conversion rules can turn into another alternative, such as bool, or reject.
Value tag(const char* text) { return Value(std::string(text)); }

// A loader over a one-input model whose graph the test then fills itself.
std::unique_ptr<ProtographLoader> empty_loader() {
  // One name serves as both input and output, so the model is complete without a node. Tests then
  // write nxgraph, input_names and output_names directly and call single passes, which means a
  // record has to carry each attribute that the pass under test reads.
  OnnxBuilder b;
  b.input("unused", dims_of({1}));
  b.output("unused");
  auto loader = loader_for(b);
  return loader;
}

// An empty input leaves the "input" key out, for element-wise records whose operands go under "x"
// and "y" and are set by the caller. The format "none" marks an untagged node. The record holds
// references at most; the matching edge has to be added with link.
NodeAttributes activation(const char* op, const Ints& shape, const char* format,
                          const std::string& input = {}) {
  NodeAttributes record{{"op", tag(op)}};
  if (!input.empty()) record.set("input", NodeRef{input});
  record.set("datatype", DType::float32);
  record.set("format", tag(format));
  record.set("output_shape", shape);
  return record;
}

// Datatype and shape are read from the tensor, so the record cannot disagree with its data at the
// start. There is no quantisation here; a quant_axis later found on such a node was either set by
// the test or written by a pass.
NodeAttributes constant(const Tensor& value) {
  return {{"op", tag("constant")},
          {"datatype", value.dtype()},
          {"format", tag("none")},
          {"output_shape", Ints(value.shape())},
          {"np_tensor", value}};
}

// Each entry equals its flat index, so no two entries are alike and a wrong permutation shows up
// in the values even where the shape happens to match. For shape {2, 3} the entry at [1, 2] is 5.
Tensor iota(const Shape& shape) {
  std::vector<float> values(static_cast<std::size_t>(shape_size(shape)));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  return Tensor::from_vector(values, shape);
}

// Edges and NodeRef attributes are separate records of the same connection. A test that builds a
// reader sets the reference and calls link, and a pass that rewires a node has to change both; the
// tests check them through ref and predecessors.
void link(ModelGraph& g, const std::string& producer, const std::string& consumer) {
  g.add_edge(producer, consumer);
}

// Five passes run in sequence on one graph, and each builds on the state the previous one left:
// tags first, then conversion, which adds transposes around the conv, then their cancellation,
// then the filter and the padding. The expectations between the calls describe that intermediate
// state, so reordering the calls invalidates them.
TEST(OnnxLayout, ConvReluChainConvertsAndItsTransposesCancel) {
  auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("in0", activation("external", {1, 3, 8, 8}, "nchw"));
  g.add_node("w", constant(iota({4, 3, 3, 3})));
  NodeAttributes conv = activation("conv", {1, 4, 8, 8}, "nchw", "in0");
  conv.set("filter", NodeRef{"w"});
  conv.set("groups", std::int64_t{1});
  conv.set("head", Ints{1, 1});
  conv.set("tail", Ints{1, 1});
  g.add_node("c1", conv);
  link(g, "in0", "c1");
  link(g, "w", "c1");
  NodeAttributes relu = activation("relu", {1, 4, 8, 8}, "none");
  relu.set("x", NodeRef{"c1"});
  g.add_node("r1", relu);
  link(g, "c1", "r1");
  loader->input_names = {"in0"};
  loader->output_names = {"r1"};

  loader->back_propagate_format();
  EXPECT_EQ(g.node("r1").text("format"), "none") << "x never hands a tag to an untagged node";
  // The conversion wraps the tagged conv: a transpose before it, named after the node and the
  // attribute it feeds ("input"), and one after it that restores NCHW. The conv's own shape goes
  // from [1, 4, 8, 8] to [1, 8, 8, 4], while its reader still sees [1, 4, 8, 8].
  loader->clean_nchw_to_nhwc();
  EXPECT_TRUE(g.has_node("c1_pre_nchw_transpose_bd_input"));
  EXPECT_EQ(g.node("c1").output_shape(), (Ints{1, 8, 8, 4}));
  EXPECT_EQ(g.node("c1_post_nchw_transpose_bd").output_shape(), (Ints{1, 4, 8, 8}));
  loader->clean_transpose();
  // The input takes the NHWC shape and the conv reads it directly; the
  // relu reads NCHW data through the one transpose left.
  EXPECT_EQ(g.node("in0").output_shape(), (Ints{1, 8, 8, 3}));
  EXPECT_EQ(g.node("c1").ref("input"), "in0");
  EXPECT_FALSE(g.has_node("c1_pre_nchw_transpose_bd_input"));
  EXPECT_EQ(g.node("r1").ref("x"), "c1_post_nchw_transpose_bd");
  loader->clean_filters();
  // The permutation (2, 3, 1, 0) takes [4, 3, 3, 3] to [3, 3, 3, 4]. Three extents are equal, so
  // the shape would not reveal a swap among them; the value comparison on the next line does.
  EXPECT_EQ(g.node("w").output_shape(), (Ints{3, 3, 3, 4}));
  EXPECT_TRUE(g.node("w").tensor("np_tensor").equal(iota({4, 3, 3, 3}).transpose({2, 3, 1, 0})));
  loader->clean_params();
  // The two spatial entries {1, 1} widen to one entry for each NHWC dimension, with 0 for batch
  // and channels at the ends. This relies on the conv having been converted already, since the
  // channel entry comes last.
  EXPECT_EQ(g.node("c1").ints("head"), (Ints{0, 1, 1, 0}));
}

// The tag "nchw" names four dimensions, so it can pass to the 4-D reshape but not to the dense
// node of shape [1, 12]. Handing it on would make the conversion apply a four-axis permutation to
// two axes.
TEST(OnnxLayout, OnlyNodesOfTheTagsRankConvertAndReshapesKeepSourceOrder) {
  auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("in0", activation("external", {1, 12}, "none"));
  g.add_node("d", activation("dense", {1, 12}, "none"));
  link(g, "in0", "d");
  // reshape [1, 12] -> [1, 3, 2, 2] feeding a pooling: the pooling hands
  // "nchw" to the reshape, which hands nothing to the 2-D dense.
  g.add_node("rs", activation("reshape", {1, 3, 2, 2}, "none", "d"));
  link(g, "d", "rs");
  // A 2x2 window with stride 2 over the 2x2 plane leaves one position, hence [1, 3, 1, 1]. After
  // conversion the three channels move to the end, giving [1, 1, 1, 3].
  NodeAttributes pool = activation("max_pool", {1, 3, 1, 1}, "nchw", "rs");
  pool.set("size", Ints{2, 2});
  pool.set("stride", Ints{2, 2});
  g.add_node("p", pool);
  link(g, "rs", "p");
  loader->output_names = {"p"};
  loader->back_propagate_format();
  EXPECT_EQ(g.node("rs").text("format"), "nchw");
  EXPECT_EQ(g.node("d").text("format"), "none");
  loader->clean_nchw_to_nhwc();
  // The reshape still makes NCHW data of its source order; the pooling
  // reads it through a transpose.
  EXPECT_EQ(g.node("rs").output_shape(), (Ints{1, 3, 2, 2}));
  // The reshape keeps its shape although it carries the tag: permuting its target shape without
  // moving data would assign the 12 source values to the wrong channels. The reordering therefore
  // sits in a separate transpose in front of the pooling.
  EXPECT_EQ(g.node("p").ref("input"), "p_pre_nchw_transpose_bd_input");
  EXPECT_EQ(g.node("p").output_shape(), (Ints{1, 1, 1, 3}));
  EXPECT_FALSE(g.has_node("d_post_nchw_transpose_bd"));
}

TEST(OnnxLayout, ConvertedConstantsMoveTheirDataAndQuantisationAxes) {
  auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("in0", activation("external", {1, 2, 3, 4}, "nhwc"));
  const Tensor folded = iota({1, 2, 3, 4});
  // Overwriting the op gives a record that is an "add" by name but already holds its result in
  // np_tensor, as a folded node does. The conversion has to go by the presence of the tensor, not
  // by the op "constant", and permute the data itself.
  NodeAttributes held = constant(folded);
  held.set("op", tag("add"));
  held.set("format", tag("nchw"));
  // Two scales match the extent 2 of axis 1, the channels in NCHW. Under the permutation (0, 2, 3,
  // 1) old axis 1 lands at position 3, so quant_axis must become 3 together with the data;
  // otherwise the two scales would be laid along an axis of extent 3.
  held.set("quant_scale", Tensor::from_vector(std::vector<float>{0.5f, 0.25f}, Shape{2}));
  held.set("zero_point", Tensor::from_vector(std::vector<std::int32_t>{0, 0}, Shape{2}));
  held.set("quant_axis", std::int64_t{1});
  g.add_node("k", held);
  // A [2, 1, 1] bias broadcasts over the channels of the NCHW add.
  g.add_node("bias", constant(Tensor::from_vector(std::vector<float>{10.0f, 20.0f}, Shape{2, 1, 1})));
  NodeAttributes add = activation("add", {1, 2, 3, 4}, "nchw");
  add.set("x", NodeRef{"k"});
  add.set("y", NodeRef{"bias"});
  g.add_node("a", add);
  link(g, "k", "a");
  link(g, "bias", "a");
  loader->output_names = {"a"};
  loader->clean_nchw_to_nhwc();
  const NodeAttributes& k = g.node("k");
  EXPECT_EQ(k.output_shape(), (Ints{1, 3, 4, 2}));
  EXPECT_TRUE(k.tensor("np_tensor").equal(folded.transpose({0, 2, 3, 1})));
  EXPECT_EQ(k.integer("quant_axis"), 3);
  EXPECT_EQ(g.node("k_post_nchw_transpose_bd").integer("quant_axis"), 1)
      << "the transpose back delivers NCHW data";
  // Broadcasting aligns shapes from the right, so [2, 1, 1] means [1, 2, 1, 1] against NCHW. Read
  // unchanged against [1, 3, 4, 2] its 2 would meet the height of 3. Widening to four dimensions
  // first and permuting afterwards gives [1, 1, 1, 2]; the flat order stays 10, 20 because the
  // other extents are 1.
  const NodeAttributes& widened = g.node("a_pre_nchw_transpose_bd_y");
  EXPECT_EQ(widened.output_shape(), (Ints{1, 1, 1, 2}));
  EXPECT_EQ(widened.tensor("np_tensor").values<float>(), (std::vector<float>{10.0f, 20.0f}));
}

// The permutations (0, 3, 1, 2) and (0, 2, 3, 1) undo each other: [1, 2, 3, 4] becomes [1, 4, 2,
// 3] and then [1, 2, 3, 4] again. The second transpose is a model output, so it cannot simply
// vanish; its name has to survive on the node whose data it delivered.
TEST(OnnxLayout, TransposeCancellationKeepsOutputNamesAndNamesNoRemovedNode) {
  auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("in0", activation("external", {1, 2, 3, 4}, "nhwc"));
  g.add_node("c", activation("relu", {1, 2, 3, 4}, "nhwc"));
  g.node("c").set("x", NodeRef{"in0"});
  link(g, "in0", "c");
  NodeAttributes post = activation("transpose", {1, 4, 2, 3}, "nchw", "c");
  post.set("axes", Ints{0, 3, 1, 2});
  g.add_node("post", post);
  link(g, "c", "post");
  NodeAttributes out = activation("transpose", {1, 2, 3, 4}, "nhwc", "post");
  out.set("axes", Ints{0, 2, 3, 1});
  g.add_node("y", out);
  link(g, "post", "y");
  // A reader of the output transpose and one of the first transpose.
  g.add_node("z", activation("sigmoid", {1, 2, 3, 4}, "nhwc"));
  g.node("z").set("x", NodeRef{"y"});
  link(g, "y", "z");
  g.add_node("w", activation("tanh", {1, 4, 2, 3}, "nchw"));
  g.node("w").set("x", NodeRef{"post"});
  link(g, "post", "w");
  loader->input_names = {"in0"};
  loader->output_names = {"y", "z", "w"};
  loader->clean_transpose();
  EXPECT_EQ(loader->output_names, (Names{"y", "z", "w"}));
  EXPECT_EQ(g.node("y").op(), "relu") << "the relu takes over the output name";
  EXPECT_EQ(g.node("z").ref("x"), "y");
  EXPECT_EQ(g.node("w").ref("x"), "post");
  // The first transpose stays because "w" still reads NCHW data from it. Its own input was called
  // "c", and since that node now goes by "y", the reference has to follow the rename.
  EXPECT_EQ(g.node("post").ref("input"), "y");
  // A sweep over the references in the remaining records catches one left pointing at "c" or at
  // the removed transpose, including under attribute keys the checks above do not name.
  for (const auto& [name, record] : g.nodes()) {
    for (const auto& [key, value] : *record) {
      if (const auto* ref = std::get_if<NodeRef>(&value)) {
        EXPECT_TRUE(g.has_node(ref->name)) << name << "." << key << " names " << ref->name;
      }
    }
  }
}

// Each case gives "w" two readers, one direct and one through the dequantise node, so a pass that
// permuted once per convolution would do it twice. For the first case, (2, 3, 1, 0) applied twice
// would turn [8, 3, 3, 3] into [3, 8, 3, 3] instead of [3, 3, 3, 8].
TEST(OnnxLayout, FiltersTakeTheWritersLayoutOnce) {
  struct Case {
    const char* label;
    const char* op;
    std::int64_t groups;
    Shape filter;
    Ints perm;
  };
  const Case cases[] = {
      {"groups 1 -> [kH, kW, C, M]", "conv", 1, {8, 3, 3, 3}, {2, 3, 1, 0}},
      {"depthwise -> [kH, kW, C*M, 1]", "conv", 8, {8, 1, 3, 3}, {2, 3, 0, 1}},
      {"grouped -> [kH, kW, M, C/g]", "conv", 2, {8, 2, 3, 3}, {2, 3, 0, 1}},
      {"transposed -> [kH, kW, C, M]", "transpose_conv", 1, {16, 8, 4, 4}, {2, 3, 0, 1}},
  };
  for (const Case& c : cases) {
    auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    NodeAttributes weights = constant(iota(c.filter));
    weights.set("quant_axis", std::int64_t{0});
    // The scales run along axis 0 of the stored filter, and both the constant and its dequantise
    // node record that axis, so the pass has to move the number in both places.
    g.add_node("w", weights);
    // Two convolutions and a dequantise node read the one constant.
    NodeAttributes dq{{"op", tag("dequant")}, {"x", NodeRef{"w"}}, {"quant_axis", std::int64_t{0}},
                      {"output_shape", Ints(c.filter)}};
    g.add_node("dq", dq);
    link(g, "w", "dq");
    for (const char* name : {"c1", "c2"}) {
      NodeAttributes conv{{"op", tag(c.op)}, {"filter", NodeRef{name == std::string("c1") ? "w" : "dq"}},
                          {"groups", c.groups}, {"format", tag("nhwc")}};
      g.add_node(name, conv);
      link(g, name == std::string("c1") ? "w" : "dq", name);
    }
    loader->clean_filters();
    const Tensor expected = iota(c.filter).transpose(c.perm);
    EXPECT_TRUE(g.node("w").tensor("np_tensor").equal(expected)) << c.label;
    EXPECT_EQ(g.node("w").output_shape(), Ints(expected.shape())) << c.label;
    EXPECT_EQ(g.node("dq").output_shape(), Ints(expected.shape())) << c.label;
    // The new axis is the position of 0 in the permutation: (2, 3, 1, 0) holds it at index 3, (2,
    // 3, 0, 1) at index 2. A further case with another permutation would need this choice
    // extended.
    const std::int64_t axis = c.perm == Ints{2, 3, 1, 0} ? 3 : 2;
    EXPECT_EQ(g.node("w").integer("quant_axis"), axis) << c.label;
    EXPECT_EQ(g.node("dq").integer("quant_axis"), axis) << c.label;
  }
}

// A dilated transposed convolution's filter behind a dequantise node: the
// stored integers spread apart with stored zeros between them, which stand
// for 0 only at a zero point of 0.
TEST(OnnxLayout, ADilatedQuantisedTransposedFilterSpreadsOnlyAtZeroPointZero) {
  for (const std::int64_t zero : {0, 5}) {
    SCOPED_TRACE(zero);
    auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    // With dilation {2, 3} the 2x2 kernel spreads to (2 - 1) * 2 + 1 = 3 rows and (2 - 1) * 3 + 1
    // = 4 columns: 1 0 0 2, a row of zeros, then 3 0 0 4. With both leading extents 1, moving the
    // kernel axes to the front gives [3, 4, 1, 1] in the same flat order.
    const Tensor stored = Tensor::from_vector<std::int8_t>({1, 2, 3, 4}, {1, 1, 2, 2});
    g.add_node("w", constant(stored));
    const auto zero_point = static_cast<std::int8_t>(zero);
    g.add_node("dq", {{"op", tag("dequant")},
                      {"x", NodeRef{"w"}},
                      {"quant_scale", Tensor::from_vector<float>({0.5f}, {1})},
                      {"zero_point", Tensor::from_vector<std::int8_t>({zero_point}, {1})},
                      {"quant_axis", std::int64_t{0}},
                      {"output_shape", Ints{1, 1, 2, 2}}});
    link(g, "w", "dq");
    g.add_node("d", {{"op", tag("transpose_conv")},
                     {"filter", NodeRef{"dq"}},
                     {"dilation", Ints{2, 3}},
                     {"groups", std::int64_t{1}},
                     {"format", tag("nhwc")}});
    link(g, "dq", "d");
    // At zero point 5 and scale 0.5 an inserted 0 would stand for (0 - 5) * 0.5 = -2.5, which
    // would add weights the model does not have. The pass must throw here rather than spread the
    // filter.
    if (zero != 0) {
      const Error error = error_of([&] { loader->clean_filters(); });
      EXPECT_NE(std::string(error.what()).find("whose zero point is not 0"), std::string::npos)
          << error.what();
      continue;
    }
    loader->clean_filters();
    const Tensor expected =
        Tensor::from_vector<std::int8_t>({1, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 4}, {3, 4, 1, 1});
    EXPECT_TRUE(g.node("w").tensor("np_tensor").equal(expected))
        << g.node("w").tensor("np_tensor").to_string();
    EXPECT_EQ(g.node("dq").output_shape(), (Ints{3, 4, 1, 1}));
    // The spread filter now carries the dilation in its data, so the attribute has to return to 1;
    // leaving {2, 3} in place would space the weights apart a second time.
    EXPECT_EQ(g.node("d").ints("dilation"), (Ints{1, 1}));
  }
}

// The line names the convolution and its filter, and says why the file
// cannot hold it; a filter computed at run time is no quantised filter.
TEST(OnnxLayout, AComputedFilterIsAValueError) {
  const struct {
    const char* label;
    const char* op;
    const char* filter_op;  // the node the convolution reads as its filter
    bool dequantised;       // read through a dequantise node named "dq"
    const char* expected;
  } cases[] = {
      {"computed filter", "conv", "reshape", false,
       "model bytes: The convolution 'c' reads its filter "
       "'f' from a graph input or a computed value, not from a constant of the model, so the "
       "file cannot hold its weights"},
      {"graph input", "transpose_conv", "external", false,
       "model bytes: The transposed convolution 'c' reads "
       "its filter 'f' from a graph input or a computed value, not from a constant of the "
       "model, so the file cannot hold its weights"},
      {"dequantised computed values", "conv", "reshape", true,
       "model bytes: The convolution 'c' reads its filter "
       "'f' from a graph input or a computed value, not from a constant of the model, so the "
       "file cannot hold its weights"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    // The record has a valid filter shape but no np_tensor, so the missing constant data is what
    // the pass refuses. With a dequantise node between them, the message still names "f", the
    // source of the values, rather than "dq". No edges are linked in this graph, so the pass has
    // to find the source through the references.
    g.add_node("f", activation(c.filter_op, {4, 3, 3, 3}, "none"));
    std::string filter = "f";
    if (c.dequantised) {
      g.add_node("dq", {{"op", tag("dequant")}, {"x", NodeRef{"f"}},
                        {"quant_axis", std::int64_t{0}}, {"output_shape", Ints{4, 3, 3, 3}}});
      filter = "dq";
    }
    g.add_node("c", {{"op", tag(c.op)}, {"filter", NodeRef{filter}}, {"groups", std::int64_t{1}}});
    const Error error = error_of([&] { loader->clean_filters(); });
    EXPECT_STREQ(error.what(), c.expected);
  }
}

// Here head and tail have one entry for each NCHW dimension, unlike the convolution's own two
// spatial entries. The fill value is in stored units when a zero point is given, and an empty
// zero_point means a float pad.
struct PadCase {
  const char* label;
  const char* consumer;
  Ints head;
  Ints tail;
  double value;
  bool is_output;
  bool folds;
  std::optional<std::int64_t> zero_point = std::nullopt;  // a uint8 pad's
};

// A pad may be folded if the convolution's implicit padding yields the same numbers: a fill
// standing for 0, and spatial axes alone. With scale 0.5 and zero point 128, a stored 128 is (128
// - 128) * 0.5 = 0, while a stored 0 is -64 and has to stay an explicit pad.
TEST(OnnxClean, PadFoldsOnlyWhereTheConvolutionComputesTheSame) {
  const PadCase cases[] = {
      {"spatial zeros", "conv", {0, 0, 1, 2}, {0, 0, 3, 0}, 0.0, false, true},
      {"transposed convolution", "transpose_conv", {0, 0, 1, 1}, {0, 0, 1, 1}, 0.0, false, false},
      {"non-zero fill", "conv", {0, 0, 1, 1}, {0, 0, 1, 1}, 1.0, false, false},
      {"channel padding", "conv", {0, 1, 1, 1}, {0, 0, 1, 1}, 0.0, false, false},
      {"model output", "conv", {0, 0, 1, 1}, {0, 0, 1, 1}, 0.0, true, false},
      // A quantised convolution pads with the zero point.
      {"uint8, the zero point", "conv", {0, 0, 1, 2}, {0, 0, 3, 0}, 128.0, false, true, 128},
      {"uint8, stored 0 of zero point 128", "conv", {0, 0, 1, 1}, {0, 0, 1, 1}, 0.0, false,
       false, 128},
  };
  for (const PadCase& c : cases) {
    auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    g.add_node("in0", activation("external", {1, 3, 8, 8}, "nchw"));
    NodeAttributes pad = activation("pad", {1, 3, 10, 10}, "nchw", "in0");
    pad.set("head", c.head);
    pad.set("tail", c.tail);
    pad.set("value", c.value);
    if (c.zero_point) {
      pad.set("datatype", DType::uint8);
      pad.set("quant_scale", Tensor::from_vector<float>({0.5f}, {1}));
      pad.set("zero_point", Tensor::from_vector<std::int64_t>({*c.zero_point}, {1}));
    }
    g.add_node("pad", pad);
    link(g, "in0", "pad");
    NodeAttributes conv = activation(c.consumer, {1, 4, 8, 8}, "nchw", "pad");
    // The convolution starts with padding of its own, uneven between head and tail, so folding has
    // to add to it rather than replace it: head {1 + 1, 1 + 2} = {2, 3} and tail {0 + 3, 0 + 0} =
    // {3, 0}. The cases that fold share the same pad, which is why these results can be fixed in
    // the checks below.
    conv.set("head", Ints{1, 1});
    conv.set("tail", Ints{0, 0});
    g.add_node("c", conv);
    link(g, "pad", "c");
    // Listing "pad" as an output makes its value visible outside the graph, so the node must
    // remain even though its zeros could be folded arithmetically.
    loader->output_names = c.is_output ? Names{"c", "pad"} : Names{"c"};
    loader->clean_pad();
    EXPECT_EQ(!g.has_node("pad"), c.folds) << c.label;
    if (c.folds) {
      EXPECT_EQ(g.node("c").ref("input"), "in0") << c.label;
      EXPECT_EQ(g.node("c").ints("head"), (Ints{2, 3})) << c.label;
      EXPECT_EQ(g.node("c").ints("tail"), (Ints{3, 0})) << c.label;
      EXPECT_EQ(g.predecessors("c"), (Names{"in0"})) << c.label;
    } else {
      EXPECT_EQ(g.node("c").ints("head"), (Ints{1, 1})) << c.label;
    }
  }
}

// Reducing axes 2 and 1 of [1, 4, 4, 256] without keeping them gives [1, 256], and a reshape
// restores [1, 1, 1, 256]. The reshape takes over the name "r", so the reader needs no rewiring,
// and the mean moves to a derived name.
TEST(OnnxClean, KeepDimsMeanSplitsAndItsReshapeCarriesTheQuantisation) {
  auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("in0", activation("external", {1, 4, 4, 256}, "nhwc"));
  NodeAttributes mean = activation("mean_reduce", {1, 1, 1, 256}, "nhwc", "in0");
  mean.set("axes", Ints{2, 1});
  mean.set("keep_dims", true);
  mean.set("quant_scale", Tensor::from_vector(std::vector<float>{0.5f}, Shape{1}));
  mean.set("zero_point", Tensor::from_vector(std::vector<std::int32_t>{3}, Shape{1}));
  mean.set("quant_axis", std::int64_t{0});
  g.add_node("r", mean);
  link(g, "in0", "r");
  g.add_node("s", activation("sigmoid", {1, 1, 1, 256}, "nhwc"));
  g.node("s").set("x", NodeRef{"r"});
  link(g, "r", "s");
  loader->output_names = {"s"};
  loader->clean_reduce_ops();
  const NodeAttributes& reducer = g.node("r_mean_reduction_bd");
  EXPECT_EQ(reducer.output_shape(), (Ints{1, 256}));
  EXPECT_FALSE(reducer.has("keep_dims"));
  const NodeAttributes& reshape = g.node("r");
  EXPECT_EQ(reshape.op(), "reshape");
  EXPECT_EQ(reshape.output_shape(), (Ints{1, 1, 1, 256}));
  // The reshape now delivers the value that readers know as "r", so the scale and zero point have
  // to be found on it; a reader looking up its operand's quantisation would otherwise see none.
  EXPECT_TRUE(reshape.has("quant_scale") && reshape.has("zero_point"));
  EXPECT_EQ(g.node("s").ref("x"), "r");
  EXPECT_EQ(g.predecessors("s"), (Names{"r"}));
  EXPECT_EQ(g.predecessors("r"), (Names{"r_mean_reduction_bd"}));
}

// ONNX lets a graph input share its name with an initialiser, which then acts as its default
// value. Such a name must not be reported as an input the caller has to feed, and its data must
// stay attached to the node.
TEST(OnnxClean, AnInitialiserListedAsInputStaysAConstant) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 4})).input("W", dims_of({4, 3}));
  b.weights("W", {4, 3});
  b.node("MatMul", {"x", "W"}, {"y"});
  b.output("y");
  const ImportResult result = import(b);
  EXPECT_EQ(result.inputs, (Names{"x"}));
  EXPECT_EQ(result.graph.node("W").op(), "constant");
  EXPECT_TRUE(result.graph.node("W").has("np_tensor"));
}

// Clip(0, 6) becomes one relu6 layer, and any other clip to bounds known at
// import, whether inputs, attributes or left open, layers of relu, relu6
// and arithmetic; one whose bound is computed at run time is refused at its
// node.
TEST(OnnxClean, ClipToZeroAndSixBecomesRelu6AndOtherClipsAreRefused) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> clip;
    const char* refusal;  // nullptr: becomes relu6; "": layers without a clip
  } cases[] = {
      {"inputs 0 and 6", [](OnnxBuilder& b) {
         b.initializer(float_tensor("lo", {}, {0.0f})).initializer(float_tensor("hi", {}, {6.0f}));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, nullptr},
      // Bounds folded from constants, not yet constant nodes themselves.
      {"folded 0 and 6", [](OnnxBuilder& b) {
         b.initializer(int64_tensor("zero", {}, {0}));
         b.initializer(float_tensor("three", {}, {3.0f}));
         // Both bounds are results of nodes: the cast turns integer 0 into 0.0 and the addition
         // gives 3 + 3 = 6. Recognising relu6 therefore depends on folding having produced these
         // values by the time the clip is examined.
         set_attribute(b.node("Cast", {"zero"}, {"lo"}), "to", std::int64_t{P::FLOAT});
         b.node("Add", {"three", "three"}, {"hi"});
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, nullptr},
      {"inputs 0 and 6.5", [](OnnxBuilder& b) {
         b.initializer(float_tensor("lo", {}, {0.0f})).initializer(float_tensor("hi", {}, {6.5f}));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, ""},
      {"open lower bound", [](OnnxBuilder& b) {
         b.initializer(float_tensor("hi", {}, {6.0f}));
         // An empty input name is how ONNX leaves out an optional input, so the clip has no lower
         // bound. Values below 0 pass through unchanged, and relu6, which would raise them to 0,
         // is not equivalent.
         b.node("Clip", {"x", "", "hi"}, {"y"});
       }, ""},
      {"attributes", [](OnnxBuilder& b) {
         auto& clip = b.node("Clip", {"x"}, {"y"});
         set_attribute(clip, "min", -1.0f);
         set_attribute(clip, "max", 1.0f);
       }, ""},
      {"computed bound", [](OnnxBuilder& b) {
         b.input("hi", dims_of({1}));
         b.initializer(float_tensor("lo", {}, {0.0f}));
         b.node("Clip", {"x", "lo", "hi"}, {"y"});
       }, "a clip to [0, a value computed at run time]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of({1, 4}));
    c.clip(b);
    b.output("y");
    // The pointer is tested before a std::string is made from it, since constructing one from
    // nullptr is undefined. The empty string must also be handled before the plain pointer test
    // below, which it would pass as well.
    if (c.refusal && std::string(c.refusal).empty()) {
      const testkit::Converted converted = testkit::convert(b.bytes());
      EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
      EXPECT_NE(converted.file.layer("y").type, vynx::Op::relu6);
      continue;
    }
    if (c.refusal) {
      // The clip reaches the export, which finds no writer for it.
      const Error error = error_of([&] { testkit::convert(b.bytes()); });
      EXPECT_EQ(error.kind(), ErrorKind::unsupported);
      EXPECT_EQ(std::string(error.what()),
                std::string("model bytes: Clip node 'y': ") + c.refusal +
                    " cannot be written: clip has no layer, and only Clip(0, 6) becomes relu6");
      continue;
    }
    const ImportResult result = import(b);
    const NodeAttributes& y = result.graph.node("y");
    EXPECT_EQ(y.op(), "relu6");
    EXPECT_EQ(y.ref("x"), "x");
    // Once the bounds are implied by relu6, the node reads x alone, and a bound that no other node
    // uses must not linger in the graph as an orphan.
    EXPECT_FALSE(result.graph.has_node("lo"));
    EXPECT_EQ(result.graph.predecessors("y"), (Names{"x"}));
  }
}

// A cast of values computed at run time has no layer either. Both are left
// in the imported graph: the export decides, where a plug-in may write them.
TEST(OnnxClean, CastOfComputedValuesIsRefusedAtItsNode) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 4}));
  set_attribute(b.node("Cast", {"x"}, {"y"}), "to", std::int64_t{P::INT32});
  b.output("y");
  EXPECT_EQ(import(b).graph.node("y").op(), "cast");
  const Error error = error_of([&] { testkit::convert(b.bytes()); });
  EXPECT_EQ(error.kind(), ErrorKind::unsupported);
  // The message gives the source type as float32 although x is declared without one, so the text
  // depends on the builder's default element type as well as on the "to" attribute.
  EXPECT_EQ(std::string(error.what()),
            "model bytes: Cast node 'y': a cast of values computed at run time from float32 to "
            "int32 cannot be written: cast has no layer");
}

}  // namespace
}  // namespace bryndal::onnx_test

namespace bryndal::onnx_test {
namespace {

// One scale together with quant_axis 1 is the combination that clean_quant_dequant renumbers; a
// caller that wants per-channel quantisation replaces both quant_scale and zero_point, whose
// lengths have to match.
NodeAttributes quantiser(const char* op, const std::string& x, float scale) {
  return {{"op", Value(std::string(op))},
          {"x", NodeRef{x}},
          {"quant_scale", Tensor::from_vector(std::vector<float>{scale}, Shape{1})},
          {"zero_point", Tensor::from_vector(std::vector<std::int32_t>{0}, Shape{1})},
          {"quant_axis", std::int64_t{1}},
          {"datatype", DType::int8},
          {"format", Value(std::string("none"))},
          {"output_shape", Ints{1, 4}}};
}

// x + x through one dequantise node, then a quantise node that is a model
// output: the sum reads the quantised tensor once and keeps the output's
// name.
TEST(OnnxClean, QdqAdditionOfOneTensorWithItselfResolvesUnderTheOutputName) {
  auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("q_in", quantiser("quant", "in0", 0.5f));
  g.add_node("d", quantiser("dequant", "q_in", 0.5f));
  link(g, "q_in", "d");
  NodeAttributes add = activation("add", {1, 4}, "none");
  add.set("x", NodeRef{"d"});
  add.set("y", NodeRef{"d"});
  g.add_node("sum", add);
  // One edge stands for both operands, since x and y name the same node. The pass has to redirect
  // both references to "q_in" but leave a single predecessor.
  link(g, "d", "sum");
  g.add_node("q_out", quantiser("quant", "sum", 0.25f));
  link(g, "sum", "q_out");
  loader->output_names = {"q_out"};
  loader->qdq_resolver();
  EXPECT_EQ(loader->output_names, (Names{"q_out"}));
  ASSERT_TRUE(g.has_node("q_out"));
  // The add absorbs the quantise node behind it: it takes the name "q_out" and the output scale
  // 0.25, not the input scale 0.5. The names "d" and "sum" disappear, so nothing may refer to them
  // afterwards.
  const NodeAttributes& sum = g.node("q_out");
  EXPECT_EQ(sum.op(), "add");
  EXPECT_EQ(sum.ref("x"), "q_in");
  EXPECT_EQ(sum.ref("y"), "q_in");
  EXPECT_EQ(sum.tensor("quant_scale").values<float>(), (std::vector<float>{0.25f}));
  EXPECT_EQ(g.predecessors("q_out"), (Names{"q_in"}));
  EXPECT_FALSE(g.has_node("d"));
  EXPECT_FALSE(g.has_node("sum"));
}

// A float result that is itself a model output keeps delivering floats under
// its name, whether or not the quantise node behind it is an output too:
// the pattern is left alone.
TEST(OnnxClean, QdqLeavesAnOperationThatIsAModelOutput) {
  for (const Names& outputs : {Names{"sum"}, Names{"sum", "q_out"}}) {
    SCOPED_TRACE(testing::PrintToString(outputs));
    auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    g.add_node("q_in", quantiser("quant", "in0", 0.5f));
    g.add_node("d", quantiser("dequant", "q_in", 0.5f));
    link(g, "q_in", "d");
    NodeAttributes add = activation("add", {1, 4}, "none");
    add.set("x", NodeRef{"d"});
    add.set("y", NodeRef{"d"});
    g.add_node("sum", add);
    link(g, "d", "sum");
    g.add_node("q_out", quantiser("quant", "sum", 0.25f));
    link(g, "sum", "q_out");
    loader->output_names = outputs;
    loader->qdq_resolver();
    EXPECT_EQ(loader->output_names, outputs);
    // The local record still holds what was put into the graph, so comparing against it covers the
    // attributes together, including references that should still name "d" and a quantisation that
    // must not have been added.
    EXPECT_TRUE(g.node("sum") == add);
    EXPECT_EQ(g.node("q_out").op(), "quant");
    EXPECT_EQ(g.predecessors("q_out"), (Names{"sum"}));
    EXPECT_EQ(g.predecessors("sum"), (Names{"d"}));
  }
}

// Only a per-tensor axis is renumbered: per-channel scales stay on the axis
// they describe.
TEST(OnnxClean, QuantisationAxisOneBecomesZeroOnlyForOneScale) {
  auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("w", constant(iota({3, 2})));
  NodeAttributes per_channel = quantiser("dequant", "w", 0.5f);
  // Two scales along axis 1 fit the [3, 2] constant, whose second extent is 2. Renumbering this
  // axis to 0 would set two scales against three rows.
  per_channel.set("quant_scale", Tensor::from_vector(std::vector<float>{0.5f, 0.25f}, Shape{2}));
  per_channel.set("zero_point", Tensor::from_vector(std::vector<std::int32_t>{0, 0}, Shape{2}));
  g.add_node("dw", per_channel);
  link(g, "w", "dw");
  g.add_node("v", constant(iota({2})));
  g.add_node("dv", quantiser("dequant", "v", 0.5f));
  link(g, "v", "dv");
  loader->clean_quant_dequant();
  EXPECT_EQ(g.node("dw").integer("quant_axis"), 1);
  EXPECT_EQ(g.node("w").integer("quant_axis"), 1);
  EXPECT_EQ(g.node("dv").integer("quant_axis"), 0);
  // The constant was built without a quant_axis, so the value found here was written by the pass
  // from its dequantise node. For the one-dimensional v, axis 1 does not exist, whereas 0 is
  // valid, and with a single scale the choice of axis does not change the values.
  EXPECT_EQ(g.node("v").integer("quant_axis"), 0);
}

}  // namespace
}  // namespace bryndal::onnx_test
