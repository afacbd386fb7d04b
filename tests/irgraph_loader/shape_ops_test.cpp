// Pooling and the shape handlers: Concat, Pad, Pack, ExpandDims, and the
// Reshape that Dropout and Flatten become.

#include "bryndal/rt.h"
#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace shape_ops_test {

// Builds small IR graphs in memory, runs the loader over them and checks the operator, attributes,
// output shape and edges that each pooling or shape node ends up with. Graphs that should convert
// go through imported, which hands back the finished result. Shapes that should be refused go
// through expect_shape_failure, which keeps the loader alive so that the half-built graph can be
// inspected after the throw. Refusals that are not shape errors, such as an unknown pooling type,
// run the loader under expect_error instead. Input shapes start with -1 for an open batch, which
// the expected output shapes show as 1.
void set_list(ir::NodeDef& node, const std::string& key, const Ints& values) {
  auto* list = (*node.mutable_attr())[key].mutable_list();
  // add_i appends, so a second call with the same key would lengthen the list instead of replacing
  // it.
  for (const std::int64_t v : values) list->add_i(v);
}

ImportResult imported(const IrGraph& g, std::string* out = nullptr) {
  auto loader = loader_for(g);
  ImportResult result;
  const std::string text = import_quietly(*loader, &result);
  if (out) *out = text;
  return result;
}

// A failed shape check: the error, a bare node and its edges; returns what
// was printed.
std::string expect_shape_failure(const IrGraph& g, const std::string& node,
                                 const std::vector<std::string>& inputs,
                                 const std::string& cause = {}) {
  auto loader = loader_for(g);
  // Capturing starts after the loader is built, so the returned text holds only what the run
  // printed.
  StdoutCapture capture;
  try {
    loader->run();
    // ADD_FAILURE does not stop the function, so the checks on the graph below still run. An
    // exception of another type is not caught here and fails the test by itself.
    ADD_FAILURE() << "no shape error at " << node;
  } catch (const rt::ShapePropagationError& error) {
    EXPECT_EQ(error.subject(), node);
    try {
      // Does nothing when the error carries no nested exception. Control then reaches the next
      // line, which accepts that only if the caller named no cause.
      std::rethrow_if_nested(error);
      EXPECT_TRUE(cause.empty()) << "expected the cause " << cause;
    } catch (const Error& nested) {
      // rfind from position 0 is a prefix test, so a cause may be just the start of the message.
      // An empty cause matches every nested message.
      EXPECT_EQ(std::string(nested.what()).rfind(cause, 0), 0u) << nested.what();
    }
  }
  EXPECT_TRUE(loader->nxgraph.node(node).empty());
  EXPECT_EQ(loader->nxgraph.predecessors(node), inputs);
  return capture.take();
}

TEST(IrPool, PoolingTypesWindowsAndPadding) {
  struct Case {
    std::string type;
    bool global;
    std::string op;
    Ints size;
    // The positions the window has in the padded input at the stride.
    std::int64_t positions;
  };
  // The pads make 7 into 7 + 1 + 1 = 9. A window of 3 at stride 2 has (9 - 3) / 2 + 1 = 4
  // positions. Global pooling replaces the 3x3 kernel_shape with the input's 7x7 but keeps stride
  // and pads, giving (9 - 7) / 2 + 1 = 2.
  const std::vector<Case> cases = {
      {"MAX", false, "max_pool", {1, 3, 3, 1}, 4},
      {"AVG", false, "avg_pool", {1, 3, 3, 1}, 4},
      {"AVG", true, "avg_pool", {1, 7, 7, 1}, 2},
  };
  for (const Case& c : cases) {
    IrGraph g;
    g.input("x", {-1, 7, 7, 8});
    ir::NodeDef& pool = g.add("p", "Pool", {"x"}, Ints{-1, c.positions, c.positions, 8});
    (*pool.mutable_attr())["pooling_type"].set_s(c.type);
    (*pool.mutable_attr())["global_pooling"].set_b(c.global);
    set_list(pool, "kernel_shape", {1, 3, 3, 1});
    set_list(pool, "strides", {1, 2, 2, 1});
    // Four values for one side of all axes, then four for the other. Read as a pair per axis, the
    // same list would give a head of 0, 1, 0, 1 and fail the checks below.
    set_list(pool, "pads", {0, 1, 1, 0, 0, 1, 1, 0});
    const ImportResult result = imported(g);
    const NodeAttributes& p = result.graph.node("p");
    EXPECT_EQ(p.op(), c.op);
    EXPECT_EQ(p.ints("size"), c.size);
    EXPECT_EQ(p.ints("stride"), (Ints{1, 2, 2, 1}));
    // No dilations attribute is set, so ones are the default.
    EXPECT_EQ(p.ints("dilation"), (Ints{1, 1, 1, 1}));
    EXPECT_EQ(p.ints("head"), (Ints{0, 1, 1, 0}));
    EXPECT_EQ(p.ints("tail"), (Ints{0, 1, 1, 0}));
    EXPECT_EQ(p.output_shape(), (Ints{1, c.positions, c.positions, 8}));
  }
  // The type is matched with its case, and an empty one has no default.
  for (const std::string type : {"max", "Avg", ""}) {
    IrGraph g;
    g.input("x", {-1, 7, 7, 8});
    (*g.add("p", "Pool", {"x"}, Ints{-1, 4, 4, 8}).mutable_attr())["pooling_type"].set_s(type);
    auto loader = loader_for(g);
    StdoutCapture quiet;
    expect_error([&] { loader->run(); }, ErrorKind::value, "Unknown Pooling type");
  }
  IrGraph flat;
  flat.input("x", {-1, 224, 3});
  (*flat.add("p", "Pool", {"x"}, Ints{-1, 4, 4, 8}).mutable_attr())["pooling_type"].set_s("MAX");
  EXPECT_EQ(expect_shape_failure(flat, "p", {"x"}), "Input to AvgPool is not 4D\n");
}

// Max pooling with argmax is max pooling; its size and padding follow the
// padding mode.
TEST(IrPool, MaxPoolWithArgmaxComputesItsGeometry) {
  struct Case {
    std::string padding;
    Ints head, tail, output;
  };
  // No output shape is recorded on the node, so it has to come from the mode. SAME gives ceil(7 /
  // 2) = 4 positions, which need (4 - 1) * 2 + 2 = 8 values, and the one missing value goes to the
  // tail. VALID pads nothing and drops the remainder: (7 - 2) / 2 + 1 = 3.
  const std::vector<Case> cases = {
      {"SAME", {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 4, 4, 8}},
      {"VALID", {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 3, 8}},
  };
  for (const Case& c : cases) {
    IrGraph g;
    g.input("x", {-1, 7, 7, 8});
    ir::NodeDef& pool = g.add("p", "MaxPoolWithArgmax", {"x"});
    (*pool.mutable_attr())["padding"].set_s(c.padding);
    set_list(pool, "ksize", {1, 2, 2, 1});
    set_list(pool, "strides", {1, 2, 2, 1});
    const ImportResult result = imported(g);
    const NodeAttributes& p = result.graph.node("p");
    EXPECT_EQ(p.op(), "max_pool");
    EXPECT_EQ(p.ints("head"), c.head) << c.padding;
    EXPECT_EQ(p.ints("tail"), c.tail) << c.padding;
    EXPECT_EQ(p.output_shape(), c.output) << c.padding;
  }
  // An exact fit: 112 at stride 2 gives 56 positions, and (56 - 1) * 2 + 2 = 112 leaves nothing to
  // pad.
  const auto [sizes, pads] =
      IrgraphLoader::calc_hw_shape({112, 112}, {2, 2}, {1, 1}, {2, 2}, "SAME");
  EXPECT_EQ(sizes, (Ints{56, 56}));
  EXPECT_EQ(pads[0], (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_THROW(IrgraphLoader::calc_hw_shape({4, 4}, {2, 2}, {1, 1}, {1, 1}, "REFLECT"), Error);
}

TEST(IrShape, ConcatAxesAndChecks) {
  const auto graph = [](const Ints& a, const Ints& b, std::int64_t axis) {
    IrGraph g;
    g.input("a", a);
    g.input("b", b);
    (*g.add("c", "Concat", {"a", "b"}, Ints{-1, 8, 8, 48}).mutable_attr())["axis"].set_i(axis);
    return g;
  };
  // Both spellings must be stored as 3, and the channels add up to 16 + 32 = 48.
  for (const std::int64_t axis : {3, -1}) {
    const ImportResult result = imported(graph({-1, 8, 8, 16}, {-1, 8, 8, 32}, axis));
    const NodeAttributes& c = result.graph.node("c");
    EXPECT_EQ(c.integer("axis"), 3) << "a negative axis counts from the end";
    EXPECT_EQ(c.refs("values"), (NodeRefs{{"a"}, {"b"}}));
    EXPECT_EQ(c.output_shape(), (Ints{1, 8, 8, 48}));
  }
  // The second extents, 8 and 4, differ on an axis that is not being joined.
  expect_shape_failure(
      graph({-1, 8, 8, 16}, {-1, 4, 8, 16}, 3), "c", {"a", "b"},
      "The shapes of values[i] for all dimensions other than axis must be the same");
  // The shorter input comes first here and second in the next check, so the rank test must work in
  // either order.
  expect_shape_failure(graph({-1, 8, 16}, {-1, 8, 8, 16}, 2), "c", {"a", "b"},
                       "The rank of values[i] must all be the same");
  expect_shape_failure(graph({-1, 8, 8, 16}, {-1, 8, 8}, 1), "c", {"a", "b"},
                       "The rank of values[i] must all be the same");
  // Rank 4 has axes 0 to 3, so 4 is the first one past the end.
  expect_shape_failure(graph({-1, 8, 8, 16}, {-1, 8, 8, 16}, 4), "c", {"a", "b"}, "axis 4");
}

TEST(IrShape, PadReadsItsTableModeAndValue) {
  // rows is the shape of the constant table: one row per input dimension, holding the padding
  // before and after it.
  const auto graph = [](const Ints& input, const Ints& rows, const std::vector<int>& values,
                        const std::string& mode, float fill) {
    IrGraph g;
    g.input("x", input);
    g.ints("p", rows, values);
    ir::NodeDef& pad = g.add("xp", "Pad", {"x", "p"});
    (*pad.mutable_attr())["mode"].set_s(mode);
    (*pad.mutable_attr())["constant_values"].set_f(fill);
    return g;
  };
  {
    // The rows {1, 1} and {2, 3} give 112 + 1 + 1 = 114 and 112 + 2 + 3 = 117. The unequal pair
    // shows that head and tail are not swapped. An empty mode pads with a constant, as "CONSTANT"
    // does below.
    const ImportResult result =
        imported(graph({-1, 112, 112, 32}, {4, 2}, {0, 0, 1, 1, 2, 3, 0, 0}, "", 0.0f));
    const NodeAttributes& p = result.graph.node("xp");
    EXPECT_EQ(p.op(), "pad");
    EXPECT_EQ(p.ints("head"), (Ints{0, 1, 2, 0}));
    EXPECT_EQ(p.ints("tail"), (Ints{0, 1, 3, 0}));
    EXPECT_EQ(p.integer("value"), 0);
    EXPECT_EQ(p.output_shape(), (Ints{1, 114, 117, 32}));
    EXPECT_EQ(result.graph.node("x").output_shape(), (Ints{1, 112, 112, 32}));
    EXPECT_EQ(result.graph.predecessors("xp"), (std::vector<std::string>{"x", "p"}));
  }
  {
    const ImportResult result = imported(graph({-1, 10}, {2, 2}, {0, 0, 2, 1}, "CONSTANT", 0.5f));
    const NodeAttributes& p = result.graph.node("xp");
    EXPECT_EQ(p.ints("head"), (Ints{0, 2})) << "a 2-D pad";
    EXPECT_EQ(p.ints("tail"), (Ints{0, 1}));
    // 0.5 is exact in float and in double, so comparing for equality is sound.
    EXPECT_EQ(p.number("value"), 0.5);
    EXPECT_EQ(p.output_shape(), (Ints{1, 13}));
  }
  {
    auto loader = loader_for(graph({-1, 4, 4, 2}, {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}, "REFLECT", 0));
    StdoutCapture quiet;
    expect_error([&] { loader->run(); }, ErrorKind::value,
                 "IR node 'xp': pad mode 'REFLECT' is not supported");
  }
  // The table has four rows but the input only three dimensions.
  expect_shape_failure(graph({-1, 4, 4}, {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}, "", 0), "xp", {"x", "p"},
                       "Dimensions of padding and input do not match");
}

// A pad of another value than zero stays a layer before the convolution.
TEST(IrShape, ConvKeepsANonZeroPad) {
  IrGraph g;
  g.input("x", {-1, 4, 4, 1});
  g.ints("p", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
  (*g.add("xp", "Pad", {"x", "p"}).mutable_attr())["constant_values"].set_f(1.0f);
  ir::NodeDef& conv = g.add("c", "Conv", {"xp"}, Ints{-1, 4, 4, 1});
  // With no padding of its own the convolution could take a zero pad over and read x directly, so
  // the fill value of 1 is what keeps xp as its input.
  set_list(conv, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
  auto loader = loader_for(g);
  loader->weights = {{"c", {{"weights", Tensor::zeros(DType::float32, {3, 3, 1, 1})}}}};
  ImportResult result;
  import_quietly(*loader, &result);
  EXPECT_EQ(result.graph.node("c").ref("input"), "xp");
}

TEST(IrShape, PackReshapesOrFolds) {
  struct Case {
    std::vector<std::string> inputs;
    Ints shape;
    std::int64_t axis;
    std::vector<std::string> values;
    Ints output;
  };
  // Each {2, 3} input first gains an extent of 1 at the axis, and the concat joins along it: {1,
  // 2, 3} twice gives {2, 2, 3}. Axis -1 counts in the result's three dimensions, so it means 2.
  // With repeated inputs the suffix is one running count of name clashes, hence b_reshaped2 and
  // not b_reshaped1. The last case gets no reshapes and no fifth dimension: the inputs are joined
  // as they are, 8 + 8 = 16.
  const std::vector<Case> cases = {
      {{"a", "b"}, {2, 3}, 0, {"a_reshaped", "b_reshaped"}, {2, 2, 3}},
      {{"a", "b"}, {2, 3}, 2, {"a_reshaped", "b_reshaped"}, {2, 3, 2}},
      {{"a", "b"}, {2, 3}, -1, {"a_reshaped", "b_reshaped"}, {2, 3, 2}},
      {{"a", "a", "b", "b"},
       {2, 3},
       0,
       {"a_reshaped", "a_reshaped1", "b_reshaped", "b_reshaped2"},
       {4, 2, 3}},
      {{"a", "b"}, {1, 4, 4, 8}, 3, {"a", "b"}, {1, 4, 4, 16}},
  };
  for (const Case& c : cases) {
    IrGraph g;
    g.input("a", c.shape);
    g.input("b", c.shape);
    ir::NodeDef& pack = g.add("pk", "Pack", c.inputs);
    (*pack.mutable_attr())["axis"].set_i(c.axis);
    (*pack.mutable_attr())["N"].set_i(static_cast<std::int64_t>(c.inputs.size()));
    const ImportResult result = imported(g);
    const NodeAttributes& p = result.graph.node("pk");
    EXPECT_EQ(p.op(), "concat");
    NodeRefs refs;
    for (const auto& v : c.values) refs.push_back({v});
    EXPECT_EQ(p.refs("values"), refs) << c.axis;
    EXPECT_EQ(p.output_shape(), c.output) << c.axis;
  }
  IrGraph bad;
  bad.input("a", {2, 3});
  bad.input("b", {2, 3, 4});
  bad.add("pk", "Pack", {"a", "b"});
  expect_shape_failure(bad, "pk", {"a", "b"}, "The rank of values[i] must all be the same");
  // Listing a twice counts as two inputs, so an N of 3 disagrees. This is a value error, not a
  // shape error.
  IrGraph counted;
  counted.input("a", {2, 3});
  (*counted.add("pk", "Pack", {"a", "a"}).mutable_attr())["N"].set_i(3);
  auto loader = loader_for(counted);
  StdoutCapture quiet;
  expect_error([&] { loader->run(); }, ErrorKind::value, "IR node 'pk': N is 3 but 2 inputs");
}

TEST(IrShape, ExpandDimsInsertsAtTheAxis) {
  // A negative axis counts in the result's rank of 4, not the input's 3: -1 becomes 3 and appends,
  // -4 becomes 0 and prepends.
  const std::vector<std::pair<int, Ints>> cases = {
      {0, {1, 2, 7, 5}},  {1, {2, 1, 7, 5}},  {3, {2, 7, 5, 1}},
      {-1, {2, 7, 5, 1}}, {-2, {2, 7, 1, 5}}, {-4, {1, 2, 7, 5}},
  };
  for (const auto& [axis, shape] : cases) {
    IrGraph g;
    g.input("x", {2, 7, 5});
    g.ints("ax", {}, {axis});
    g.add("e", "ExpandDims", {"x", "ax"});
    const ImportResult result = imported(g);
    EXPECT_EQ(result.graph.node("e").ints("shape"), shape) << axis;
    EXPECT_TRUE(result.graph.node("e").boolean("maintain_format"));
    EXPECT_FALSE(result.graph.has_node("ax")) << "the axis constant has no edge";
  }
  IrGraph g;
  g.input("x", {2, 7, 5});
  // The result has axes 0 to 3, so 4 is out of range. The failed node keeps an edge from x alone,
  // since the axis constant gets none here either.
  g.ints("ax", {}, {4});
  g.add("e", "ExpandDims", {"x", "ax"});
  EXPECT_EQ(expect_shape_failure(g, "e", {"x"}), "Invalid axis in Expand Dims\n");
}

TEST(IrShape, DropoutAndFlattenBecomeReshapes) {
  IrGraph g;
  g.input("x", {-1, 7, 7, 64});
  g.add("d", "Dropout", {"x"}, Ints{-1, 7, 7, 64});
  // 7 * 7 * 64 = 3136, so the element count is kept. The 3000 recorded in the second graph does
  // not match it and is refused.
  g.add("f", "Flatten", {"d"}, Ints{-1, 3136});
  const ImportResult result = imported(g);
  EXPECT_EQ(result.graph.node("d").op(), "reshape");
  EXPECT_EQ(result.graph.node("d").ints("shape"), (Ints{1, 7, 7, 64}));
  EXPECT_EQ(result.graph.node("f").ints("shape"), (Ints{1, 3136}));
  // Flatten leaves maintain_format false, while the reshape made from ExpandDims sets it.
  EXPECT_FALSE(result.graph.node("f").boolean("maintain_format"));

  IrGraph bad;
  bad.input("x", {-1, 7, 7, 64});
  bad.add("f", "Flatten", {"x"}, Ints{-1, 3000});
  EXPECT_EQ(expect_shape_failure(bad, "f", {"x"}),
            "Invalid reshape, number of elements in reshape does not match original shape\n");
}

}  // namespace shape_ops_test
}  // namespace bryndal::ir_test
