// The shared one- and two-input bodies and the element-wise, activation,
// constant and tensor-shape handlers.

#include <cmath>
#include <functional>
#include <limits>

#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// Builds small ONNX graphs in memory with OnnxBuilder, runs them through the loader's node import
// and compares what lands in nxgraph: attributes, shapes, edges and folded values. Nodes are
// looked up by the name of their first output, and a value known at import is read from np_tensor.
// Models that must be refused go through error_of, which hands back the error so that its text or
// kind can be checked. Several tests copy a builder that imports well and add one bad node to the
// copy, so the error can only come from that node.
TEST(ProtographBodies, UnaryCopiesShapeTagAndCarriesTheFullShape) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 64, 56, 56})).input("big", dims_of({1, 2, 3, 4, 5}));
  b.input("bad", dims_of({2, 3, 4, 5, 6}));
  b.node("Relu", {"x"}, {"r"});
  b.node("Exp", {"big"}, {"e"});
  b.node("Sigmoid", {"e"}, {"s"});
  const auto loader = imported_nodes(b, {.input_format = "nchw"});
  const NodeAttributes& r = loader->nxgraph.node("r");
  EXPECT_EQ(r.keys(), (Names{"op", "x", "datatype", "format", "output_shape"}));
  EXPECT_EQ(r.text("format"), "nchw");
  EXPECT_EQ(r.output_shape(), (Ints{1, 64, 56, 56}));
  // Node s reads e, not the graph input, so this also proves that the five-dimensional base_shape
  // is passed on from node to node while output_shape holds the form without the leading 1.
  for (const char* name : {"e", "s"}) {
    EXPECT_EQ(loader->nxgraph.node(name).output_shape(), (Ints{2, 3, 4, 5})) << name;
    EXPECT_EQ(loader->nxgraph.node(name).ints("base_shape"), (Ints{1, 2, 3, 4, 5})) << name;
  }
  // The input 'bad' was already in b and imported without complaint above; a shape that cannot be
  // cut to four dimensions is refused only once a node uses it.
  OnnxBuilder five = b;
  five.node("Tanh", {"bad"}, {"t"});
  EXPECT_STREQ(error_of([&] { imported_nodes(five); }).what(),
               "model bytes: Tanh node 't': Unable to handle, 5-dim layer t, please trim the "
               "model before this node. Its shape [2, 3, 4, 5, 6] has more than four "
               "dimensions, and only a leading extent of 1 can be dropped; --subgraph-outputs "
               "can end the model before it");
}

TEST(ProtographBodies, BinaryShapesBroadcast) {
  // x is a graph input tagged "nchw" when four-dimensional, y a constant
  // ("none"); the node takes x's tag only when x already has its shape.
  const struct {
    Ints x;
    Ints y;
    // Shapes line up from the last axis and an extent of 1 stretches: {1, 8, 1, 1} with {1, 1, 4,
    // 4} gives {1, 8, 4, 4}. An unknown -1 against 1 stays -1.
    Ints shape;
    // In the fourth case x is four-dimensional and so tagged, but its {1, 8, 1, 1} differs from
    // the result's {1, 8, 4, 4}, and the tag is not taken over.
    const char* format;
  } cases[] = {
      {{1, 3, 8, 8}, {3, 1, 1}, {1, 3, 8, 8}, "nchw"},
      {{16, 1, 1}, {1, 16, 8, 8}, {1, 16, 8, 8}, "none"},
      // Broadcasts larger than either operand.
      {{1, 3}, {3, 1}, {3, 3}, "none"},
      {{1, 8, 1, 1}, {1, 1, 4, 4}, {1, 8, 4, 4}, "none"},
      {{-1, 3, 4, 4}, {1, 3, 4, 4}, {-1, 3, 4, 4}, "nchw"},
  };
  for (const auto& c : cases) {
    OnnxBuilder b;
    b.input("x", dims_of(c.x)).weights("y", c.y);
    b.node("Mul", {"x", "y"}, {"m"});
    const auto loader = imported_nodes(b, {.input_format = "nchw"});
    const NodeAttributes& m = loader->nxgraph.node("m");
    EXPECT_EQ(m.output_shape(), c.shape) << shape_to_string(c.x) << " * " << shape_to_string(c.y);
    EXPECT_EQ(m.text("format"), c.format) << shape_to_string(c.x) << " * " << shape_to_string(c.y);
  }
  // Extents 3 and 4 differ and neither is 1, so no broadcast exists; the error has to name the
  // node type and its output.
  OnnxBuilder bad;
  bad.input("x", dims_of({3})).input("y", dims_of({4}));
  bad.node("Add", {"x", "y"}, {"z"});
  EXPECT_NE(std::string(error_of([&] { imported_nodes(bad); }).what()).find("Add node 'z'"),
            std::string::npos);
}

TEST(ProtographBodies, OnlyArithmeticOfConstantsFolds) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 8, 4, 4}));
  // a holds its channel number and c holds 10 everywhere, so a folded element tells which channel
  // it came from. With 16 elements per channel, flat index 16 is the first of channel 1 and 127
  // the last of channel 7.
  b.initializer(float_tensor("a", {1, 8, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7}));
  b.initializer(float_tensor("c", {1, 1, 4, 4}, std::vector<float>(16, 10.0f)));
  b.node("Add", {"a", "c"}, {"sum"});
  // One operand is itself a folded result, so folding has to chain: the last element is 7 + 10 +
  // 10 = 27.
  b.node("Add", {"sum", "c"}, {"again"});
  b.node("Sub", {"a", "c"}, {"diff"});
  b.node("Add", {"a", "x"}, {"mixed"});
  b.node("Add", {"x", "x"}, {"twice"});
  const auto loader = imported_nodes(b);
  const NodeAttributes& sum = loader->nxgraph.node("sum");
  // Folding adds the value but leaves the op name as it was.
  EXPECT_EQ(sum.op(), "add");
  EXPECT_EQ(sum.output_shape(), (Ints{1, 8, 4, 4}));
  // The folded value fills the shape the node declares.
  const Tensor& value = sum.tensor("np_tensor");
  EXPECT_EQ(value.shape(), (Shape{1, 8, 4, 4}));
  EXPECT_EQ(value.as_doubles()[16], 11.0);
  EXPECT_EQ(loader->nxgraph.node("again").tensor("np_tensor").as_doubles()[127], 27.0);
  // Subtraction shows that operand order survives folding: 1 - 10 = -9, not 9.
  EXPECT_EQ(loader->nxgraph.node("diff").tensor("np_tensor").as_doubles()[16], -9.0);
  // One operand is a graph input, so there is nothing to compute at import.
  EXPECT_FALSE(loader->nxgraph.node("mixed").has("np_tensor"));
  // Both operands are x, yet the graph keeps a single edge for the pair.
  EXPECT_EQ(loader->nxgraph.predecessors("twice"), (Names{"x"}));
}

TEST(ProtographConstantOps, ConstantForms) {
  // The typed value list is left empty and the six numbers are supplied as raw bytes instead, the
  // other way a TensorProto can store its data.
  onnx::TensorProto raw = float_tensor("t", {2, 3}, {});
  set_raw<float>(raw, {1, 2, 3, 4, 5, 6});
  const struct {
    const char* label;
    std::function<void(onnx::NodeProto&)> attributes;
    Tensor value;
  } cases[] = {
      {"tensor", [&](auto& n) { set_attribute(n, "value", raw); },
       Tensor::from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3})},
      // The single-value forms are scalars and keep rank 0.
      {"value_float", [](auto& n) { set_attribute(n, "value_float", 2.5f); },
       Tensor::from_vector<float>({2.5f}, {})},
      {"value_ints", [](auto& n) { set_attribute(n, "value_ints", Ints{4, 5}); },
       Tensor::from_vector<std::int64_t>({4, 5}, {2})},
      {"value_int", [](auto& n) { set_attribute(n, "value_int", std::int64_t{7}); },
       Tensor::from_vector<std::int64_t>({7}, {})},
      {"scalar tensor", [](auto& n) { set_attribute(n, "value", int64_tensor("t", {}, {9})); },
       Tensor::from_vector<std::int64_t>({9}, {})},
      {"five dims keep all", [](auto& n) {
         set_attribute(n, "value", float_tensor("t", {1, 2, 1, 1, 1}, {1, 2}));
       }, Tensor::from_vector<float>({1, 2}, {1, 2, 1, 1, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    // The setter works on the node inside the builder, so it has to run before the import below.
    c.attributes(b.node("Constant", {}, {"k"}));
    const auto loader = imported_nodes(b);
    const NodeAttributes& k = loader->nxgraph.node("k");
    EXPECT_EQ(k.keys(), (Names{"op", "datatype", "format", "output_shape", "np_tensor"}));
    EXPECT_TRUE(k.tensor("np_tensor").equal(c.value)) << k.tensor("np_tensor").to_string();
    // This covers both ends: a scalar gives an empty shape, and {1, 2, 1, 1, 1} keeps its leading
    // 1, unlike the Exp output in the first test.
    EXPECT_EQ(k.output_shape(), c.value.shape());
  }
  // With no value attribute in any form there is nothing to import, which is reported as a value
  // error.
  OnnxBuilder none;
  none.node("Constant", {}, {"k"});
  EXPECT_EQ(error_of([&] { imported_nodes(none); }).kind(), ErrorKind::value);
}

TEST(ProtographConstantOps, ConstantOfShape) {
  OnnxBuilder b;
  b.input("x", dims_of({2}), P::INT64);
  // Each -1 is replaced by the batch option, not just the first: with batch 2, {-1, 3, -1} becomes
  // {2, 3, 2}.
  b.initializer(int64_tensor("shape", {3}, {-1, 3, -1}));
  b.initializer(int64_tensor("empty", {0}, {}));
  // Each extent is modest, but the product is 2^60 elements. The three numbers do no harm as an
  // initializer; only a node that takes them as a shape must fail.
  b.initializer(int64_tensor("huge", {3}, {1 << 20, 1 << 20, 1 << 20}));
  // Without a value attribute the fill is float32 zero; the node after it shows that the attribute
  // decides both the number and the element type.
  b.node("ConstantOfShape", {"shape"}, {"zeros"});
  set_attribute(b.node("ConstantOfShape", {"shape"}, {"ones"}), "value",
                int64_tensor("v", {1}, {1}));
  b.node("ConstantOfShape", {"empty"}, {"scalar"});
  const auto loader = imported_nodes(b, {.batch = 2});
  const NodeAttributes& zeros = loader->nxgraph.node("zeros");
  EXPECT_TRUE(zeros.tensor("np_tensor").equal(Tensor::zeros(DType::float32, {2, 3, 2})));
  EXPECT_EQ(zeros.output_shape(), (Ints{2, 3, 2}));
  EXPECT_TRUE(loader->nxgraph.node("ones").tensor("np_tensor").equal(
      Tensor::full(DType::int64, {2, 3, 2}, 1)));
  // A shape list of length zero means a scalar, not an empty tensor.
  EXPECT_EQ(loader->nxgraph.node("scalar").output_shape(), Ints{});

  OnnxBuilder computed = b;
  computed.node("ConstantOfShape", {"x"}, {"c"});
  EXPECT_STREQ(error_of([&] { imported_nodes(computed); }).what(),
               "model bytes: ConstantOfShape node 'c': Unable to import ConstantOfShape, cannot "
               "determine shape: its input 'x' is computed at run time; it must be known at "
               "import");
  OnnxBuilder huge = b;
  huge.node("ConstantOfShape", {"huge"}, {"h"});
  EXPECT_NE(std::string(error_of([&] { imported_nodes(huge); }).what()).find("larger than any"),
            std::string::npos);
}

TEST(ProtographShapeOps, ConcatAndFlatten) {
  OnnxBuilder b;
  b.input("a", dims_of({1, 3, 4, 4})).input("b", dims_of({1, 5, 4, 4}));
  b.initializer(float_tensor("p", {1, 2}, {1, 2})).initializer(float_tensor("q", {1, 3}, {3, 4, 5}));
  b.weights("w5", {1, 2, 3, 4, 5}).weights("v5", {1, 2, 3, 4, 6});
  // Axis -3 in rank 4 is axis 1, and the node stores the resolved number; the channels add up to 3
  // + 5 = 8.
  set_attribute(b.node("Concat", {"a", "b"}, {"ab"}), "axis", std::int64_t{-3});
  set_attribute(b.node("Concat", {"p", "q"}, {"pq"}), "axis", std::int64_t{1});
  set_attribute(b.node("Concat", {"w5", "v5"}, {"wv"}), "axis", std::int64_t{-1});
  // Rank 4 allows axes up to 3. This node must stay the last one added, because RemoveLast below
  // takes it out again to leave a graph that imports.
  set_attribute(b.node("Concat", {"a", "b"}, {"bad_axis"}), "axis", std::int64_t{4});
  const Error error = error_of([&] { imported_nodes(b, {.input_format = "nchw"}); });
  EXPECT_NE(std::string(error.what()).find("axis 4 is outside a rank-4 shape"), std::string::npos);
  b.model().mutable_graph()->mutable_node()->RemoveLast();

  const auto loader = imported_nodes(b, {.input_format = "nchw"});
  const NodeAttributes& ab = loader->nxgraph.node("ab");
  EXPECT_EQ(ab.integer("axis"), 1);
  EXPECT_EQ(ab.output_shape(), (Ints{1, 8, 4, 4}));
  EXPECT_EQ(ab.text("format"), "nchw");
  EXPECT_TRUE(loader->nxgraph.node("pq").tensor("np_tensor").equal(
      Tensor::from_vector<float>({1, 2, 3, 4, 5}, {1, 5})));
  const NodeAttributes& wv = loader->nxgraph.node("wv");
  // Axis -1 is 4 in the model's five dimensions and 3 once the leading 1 is dropped, so the node
  // records both; along it 5 + 6 = 11.
  EXPECT_EQ(wv.ints("base_shape"), (Ints{1, 2, 3, 4, 11}));
  EXPECT_EQ(wv.output_shape(), (Ints{2, 3, 4, 11}));
  EXPECT_EQ(wv.integer("base_axis"), 4);
  EXPECT_EQ(wv.integer("axis"), 3);
  EXPECT_EQ(wv.tensor("np_tensor").shape(), (Shape{2, 3, 4, 11}));

  const struct {
    std::int64_t axis;
    // Extents before the axis multiply into the first number, the rest into the second. Axis 0
    // leaves an empty product of 1 in front, axis 4 (equal to the rank) leaves one behind, and -1
    // means 3: 2 * 3 * 4 = 24 and 5.
    Ints shape;
  } flattens[] = {{1, {2, 60}}, {0, {1, 120}}, {4, {120, 1}}, {-1, {24, 5}}};
  for (const auto& c : flattens) {
    OnnxBuilder f;
    f.weights("x", {2, 3, 4, 5});
    set_attribute(f.node("Flatten", {"x"}, {"y"}), "axis", c.axis);
    const auto flat = imported_nodes(f);
    const NodeAttributes& y = flat->nxgraph.node("y");
    EXPECT_EQ(y.op(), "reshape");
    EXPECT_EQ(y.output_shape(), c.shape) << c.axis;
    EXPECT_EQ(y.tensor("np_tensor").shape(), c.shape);
  }
  // A five-dimensional constant is held without its leading 1, but the
  // axis counts in the model's own shape.
  for (const auto& c : {std::pair<std::int64_t, Ints>{1, {1, 120}}, {2, {2, 60}}}) {
    OnnxBuilder f;
    f.weights("x", {1, 2, 3, 4, 5});
    // Axis 2 gives 1 * 2 = 2 and 3 * 4 * 5 = 60. Counted in the held shape {2, 3, 4, 5} it would
    // wrongly give {6, 20}.
    set_attribute(f.node("Flatten", {"x"}, {"y"}), "axis", c.first);
    EXPECT_EQ(imported_nodes(f)->nxgraph.node("y").output_shape(), c.second) << c.first;
  }
  OnnxBuilder open;
  // N and H fall on different sides of the default axis 1. Multiplying with -1 for H would make
  // the second side 3 * -1 * 4 = -12.
  open.input("x", {std::string("N"), std::int64_t{3}, std::string("H"), std::int64_t{4}});
  open.node("Flatten", {"x"}, {"y"});
  // An unknown extent makes its side unknown, never a negative size.
  EXPECT_EQ(imported_nodes(open, {.default_shape = Ints{1, 2}})->nxgraph.node("y").output_shape(),
            (Ints{-1, -1}));
}

TEST(ProtographActivations, CastClipIdentityLeakyRelu) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 4, 2, 2}));
  b.initializer(int64_tensor("i", {3}, {1, 2, 3}));
  b.initializer(float_tensor("six", {}, {6.0f}));
  set_attribute(b.node("Cast", {"i"}, {"f"}), "to", std::int64_t{P::FLOAT});
  auto& clip = b.node("Clip", {"x"}, {"clipped"});
  set_attribute(clip, "min", 0.0f);
  set_attribute(clip, "max", 6.0f);
  b.node("Clip", {"x"}, {"open"});
  b.input("hi", dims_of({1}));
  b.node("Clip", {"x", "", "hi"}, {"upper_only"});
  b.node("Identity", {"x"}, {"same_input"});
  b.node("Add", {"x", "x"}, {"sum"});
  b.node("Identity", {"sum"}, {"same_sum"});
  set_attribute(b.node("LeakyRelu", {"x"}, {"leaky"}), "alpha", 0.2f);
  b.node("LeakyRelu", {"x"}, {"leaky_default"});
  // Declared outside the lambda so that the graph can still be inspected after the printed lines
  // are collected.
  std::unique_ptr<ProtographLoader> loader;
  const Lines lines = printed_by([&] {
    // The import steps are spelled out here so that their output is captured. Nodes come last
    // because they refer to the inputs and constants brought in before them.
    loader = loader_for(b, {.input_format = "nchw"});
    loader->generate_import_graph();
    loader->import_inputs();
    loader->import_constants();
    loader->import_nodes();
  });
  const ModelGraph& g = loader->nxgraph;
  EXPECT_TRUE(g.node("f").tensor("np_tensor").equal(Tensor::from_vector<float>({1, 2, 3}, {3})));
  EXPECT_EQ(g.node("f").text("format"), "none");
  // Bounds given as attributes turn into constant nodes named after the clip, so the clip reads
  // them as ordinary inputs.
  EXPECT_EQ(g.predecessors("clipped"), (Names{"x", "clipped_bd_min", "clipped_bd_max"}));
  EXPECT_EQ(g.node("clipped_bd_max").tensor("np_tensor").as_doubles(), (std::vector<double>{6.0}));
  // All printed lines are compared. The min warning appears once although both 'open' and
  // 'upper_only' lack a lower bound.
  EXPECT_EQ(lines, (Lines{"WARNING: attribute min not detected. Using default values of negative "
                          "infinity.",
                          "WARNING: attribute max not detected. Using default values of positive "
                          "infinity."}));
  // An omitted bound input leaves that side open; a bound computed at run
  // time keeps the clip node, which no layer writes.
  EXPECT_EQ(g.predecessors("upper_only"), (Names{"x", "upper_only_bd_min", "hi"}));
  EXPECT_TRUE(std::isinf(g.node("upper_only_bd_min").tensor("np_tensor").as_doubles()[0]));
  // A copy of a graph input would be an input the model does not list.
  EXPECT_EQ(g.node("same_input").op(), "reshape");
  EXPECT_EQ(g.node("same_input").ref("input"), "x");
  // Identity of a computed node repeats that node: same_sum is a second add reading x, not a node
  // reading sum.
  EXPECT_EQ(g.node("same_sum").op(), "add");
  EXPECT_EQ(g.predecessors("same_sum"), (Names{"x"}));
  // The attribute is a 32-bit float widened to double, so the expected number takes the same
  // route; the double 0.2 would not match.
  EXPECT_DOUBLE_EQ(g.node("leaky").number("alpha"), static_cast<double>(0.2f));
  EXPECT_DOUBLE_EQ(g.node("leaky_default").number("alpha"), static_cast<double>(0.01f));
}

TEST(ProtographActivations, HardSwishChain) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 8, 4, 4}));
  b.input("q", dims_of({1, 8, 4, 4}), P::INT8);
  // Hard swish is x * relu6(x + 3) / 6, so the float input expands into add, relu6, divide and
  // multiply; x = 1 gives 1 * 4 / 6.
  b.node("TFL_HARD_SWISH", {"x"}, {"h"});
  b.node("TFL_HARD_SWISH", {"q"}, {"hq"});
  const auto loader = imported_nodes(b);
  const ModelGraph& g = loader->nxgraph;
  // The order counts: inputs first, then each helper ahead of the node that reads it, with the
  // final multiply keeping the output name h.
  EXPECT_EQ(g.node_names(), (Names{"x", "q", "h_bd_3", "h_bd_plus_3", "h_bd_relu6", "h_bd_6",
                                   "h_bd_div6", "h", "hq"}));
  EXPECT_EQ(g.node("h").op(), "mul");
  EXPECT_EQ(g.predecessors("h"), (Names{"x", "h_bd_div6"}));
  EXPECT_EQ(g.predecessors("h_bd_div6"), (Names{"h_bd_relu6", "h_bd_6"}));
  EXPECT_EQ(g.node("h_bd_6").tensor("np_tensor").as_doubles(), (std::vector<double>{6.0}));
  EXPECT_EQ(g.successors("x"), (Names{"h_bd_plus_3", "h"}));
  // The INT8 input is not expanded; one swish node with its hard flag set stands for the whole
  // function.
  EXPECT_EQ(g.node("hq").op(), "swish");
  EXPECT_EQ(g.node("hq").integer("hard"), 1);
}

TEST(ProtographConstantOps, ExpandGatherMod) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 8, 1, 4}));
  b.input("d", dims_of({4, 5, 6}));
  b.initializer(int64_tensor("target", {4}, {1, 1, 3, 1}));
  b.initializer(float_tensor("m", {2, 2}, {1, 2, 3, 4}));
  b.initializer(int64_tensor("one", {1}, {1}));
  b.initializer(int64_tensor("last", {}, {-1}));
  b.initializer(int64_tensor("pair", {2}, {0, 2}));
  b.initializer(int64_tensor("minus7", {1}, {-7}));
  b.initializer(int64_tensor("three", {1}, {3}));
  b.initializer(float_tensor("f", {2}, {-7.5f, 7.5f}));
  b.initializer(float_tensor("g", {1}, {2.0f}));
  // Expand becomes a multiplication by a constant of ones in the target's shape, so {1, 8, 1, 4}
  // with {1, 1, 3, 1} gives {1, 8, 3, 4}.
  b.node("Expand", {"x", "target"}, {"e"});
  // On constants Gather is folded. Index 1 picks row {3, 4} on the default axis 0, and column {2,
  // 4} on axis -1; the one-element index keeps an extent of 1 in both.
  b.node("Gather", {"m", "one"}, {"row"});
  set_attribute(b.node("Gather", {"m", "one"}, {"column"}), "axis", std::int64_t{-1});
  // On run-time data one index becomes a slice plus a node giving the final shape. Index -1 on an
  // extent of 4 is 3, hence begin 3 and end 4 on that axis and the full range elsewhere.
  b.node("Gather", {"d", "last"}, {"sliced"});
  set_attribute(b.node("Gather", {"d", "one"}, {"middle"}), "axis", std::int64_t{1});
  // Integer Mod takes the sign of the divisor: -7 mod 3 is 2. With fmod set the result follows the
  // dividend, so -7.5 by 2 gives -1.5.
  b.node("Mod", {"minus7", "three"}, {"mod"});
  set_attribute(b.node("Mod", {"f", "g"}, {"fmod"}), "fmod", std::int64_t{1});
  const auto loader = imported_nodes(b);
  const ModelGraph& g = loader->nxgraph;
  // The product's shape is the broadcast, larger than the target itself.
  EXPECT_EQ(g.node("e").output_shape(), (Ints{1, 8, 3, 4}));
  EXPECT_EQ(g.node("e_bd_ones").output_shape(), (Ints{1, 1, 3, 1}));
  EXPECT_EQ(g.node("e").ref("y"), "e_bd_ones");
  EXPECT_TRUE(g.node("row").tensor("np_tensor").equal(Tensor::from_vector<float>({3, 4}, {1, 2})));
  EXPECT_TRUE(g.node("column").tensor("np_tensor").equal(Tensor::from_vector<float>({2, 4}, {2, 1})));
  const NodeAttributes& slice = g.node("sliced_slice");
  EXPECT_EQ(slice.ints("begin"), (Ints{3, 0, 0}));
  EXPECT_EQ(slice.ints("end"), (Ints{4, 5, 6}));
  // A scalar index removes the axis; a one-element vector keeps it.
  EXPECT_EQ(g.node("sliced").output_shape(), (Ints{5, 6}));
  EXPECT_EQ(g.node("middle_slice").ints("begin"), (Ints{0, 1, 0}));
  EXPECT_EQ(g.node("middle").output_shape(), (Ints{4, 1, 6}));
  EXPECT_TRUE(g.node("mod").tensor("np_tensor").equal(Tensor::from_vector<std::int64_t>({2}, {1})));
  EXPECT_TRUE(g.node("fmod").tensor("np_tensor").equal(Tensor::from_vector<float>({-1.5f, 1.5f}, {2})));

  const struct {
    const char* label;
    Names inputs;
    const char* op_type;
    // Matched as a part of the full error text, so an entry may give only the words that tell its
    // cause.
    std::string message;
  } refused[] = {
      {"gather of several indices", {"d", "pair"}, "Gather", "more than one index"},
      {"computed indices", {"m", "x"}, "Gather",
       "Gather node 'refused': Unable to determine Gather op output: its indices 'x' are "
       "computed at run time; they must be known at import"},
      {"computed dividend", {"x", "three"}, "Mod", "Mod of values computed at run time"},
      {"zero divisor", {"three", "zero"}, "Mod", "integer Mod by zero"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh copy, since a refused node left in the builder would make the
    // next case fail for the wrong reason.
    OnnxBuilder r = b;
    r.initializer(int64_tensor("zero", {1}, {0}));
    r.node(c.op_type, c.inputs, {"refused"});
    EXPECT_NE(std::string(error_of([&] { imported_nodes(r); }).what()).find(c.message),
              std::string::npos);
  }
}

}  // namespace
}  // namespace bryndal::onnx_test
