// Constant shape folding and the Shape and Fill handlers.

#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace folding_test {

// Checks that values which shapes depend on can be worked out at import time. The first tests put
// hand-made records into a loader's graph and have `value_of` evaluate them, following references
// by node name down to stored constants. The later ones import whole IR graphs: Shape must become
// a stored constant, and Fill must fold its dims and value into one tensor, then drop the
// producers that nothing else reads. Plug-in handlers supply the ops those graphs need beyond the
// loader's own.
NodeAttributes constant(const Tensor& value) {
  return NodeAttributes{
      {"op", std::string("constant")}, {"np_tensor", value}, {"output_shape", value.shape()}};
}

Tensor i64(std::vector<std::int64_t> values, Shape shape) {
  return Tensor::from_vector<std::int64_t>(std::move(values), std::move(shape));
}

// `begin` and `end` pair with `axes` by position, not by axis number: axes {1, 0} with begin {1,
// 1} and end {3, 2} cut axis 1 to 1..3 and axis 0 to 1..2. No output shape is recorded, so the
// evaluator has to work from the input's value.
NodeAttributes slice_of(const std::string& input, Ints axes, Ints begin, Ints end) {
  return NodeAttributes{{"op", std::string("slice")},
                        {"input", NodeRef{input}},
                        {"axes", axes},
                        {"begin", begin},
                        {"end", end}};
}

// googletest builds a new fixture object for each test, so nodes one test adds, such as the cycle
// below, are not seen by another.
class IrFolding : public testing::Test {
 protected:
  void SetUp() override {
    loader = loader_for(IrGraph());
    graph().add_node("v", constant(i64({10, 20, 30, 40}, {4})));
    graph().add_node("m", constant(i64({1, 2, 3, 4, 5, 6}, {2, 3})));
    graph().add_node("pair", constant(i64({224, 224}, {2})));
    graph().add_node("one", constant(i64({1}, {1})));
    // A rank 0 scalar, unlike `one` of shape {1}: stacking two scalars gives shape {2}.
    graph().add_node("three", constant(Tensor::scalar<std::int64_t>(3)));
  }
  // Returns a reference, so nodes added through it are the ones `value_of` looks up.
  ModelGraph& graph() { return loader->nxgraph; }
  Tensor value(const NodeAttributes& record) { return loader->value_of(record); }

  std::unique_ptr<TestLoader> loader;
};

// The records under test need not be in the graph themselves; only the nodes they refer to must
// be. A stack entry either names a node through `input` or carries its value in `np_tensor`, and
// one case mixes both.
TEST_F(IrFolding, EvaluatorsGiveTheValuesOfTheirRecords) {
  struct Case {
    std::string what;
    NodeAttributes record;
    Tensor expected;
  };
  const std::vector<Case> cases = {
      {"constant", graph().node("v"), i64({10, 20, 30, 40}, {4})},
      {"shape_of",
       NodeAttributes{{"op", std::string("shape_of")}, {"output_shape", Ints{1, 224, 224, 3}}},
       i64({1, 224, 224, 3}, {4})},
      // The reshape gives its value its own shape.
      {"reshape",
       NodeAttributes{
           {"op", std::string("reshape")}, {"input", NodeRef{"m"}}, {"output_shape", Ints{6}}},
       i64({1, 2, 3, 4, 5, 6}, {6})},
      {"slice", slice_of("v", {0}, {1}, {3}), i64({20, 30}, {2})},
      {"slice from the end", slice_of("v", {0}, {-2}, {4}), i64({30, 40}, {2})},
      {"empty slice", slice_of("v", {0}, {1}, {0}), i64({}, {0})},
      {"slice clamped", slice_of("v", {0}, {1}, {9}), i64({20, 30, 40}, {3})},
      {"two axes", slice_of("m", {0, 1}, {0, 1}, {2, 3}), i64({2, 3, 5, 6}, {2, 2})},
      {"two axes listed in reverse", slice_of("m", {1, 0}, {1, 1}, {3, 2}), i64({5, 6}, {1, 2})},
      // Every listed axis is cut, also when the list is shorter than the rank.
      {"only axis 1 listed", slice_of("m", {1}, {1}, {3}), i64({2, 3, 5, 6}, {2, 2})},
      {"no axes", slice_of("m", {}, {}, {}), i64({1, 2, 3, 4, 5, 6}, {2, 3})},
      {"sub broadcasts",
       NodeAttributes{{"op", std::string("sub")}, {"x", NodeRef{"pair"}}, {"y", NodeRef{"one"}}},
       i64({223, 223}, {2})},
      {"stack of a reference and a stored value",
       NodeAttributes{{"op", std::string("stack")},
                      {"_values", RecordList{{NodeAttributes{{"input", NodeRef{"three"}}},
                                              NodeAttributes{{"np_tensor",
                                                              Tensor::scalar<std::int64_t>(5)}}}}},
                      {"axis", std::int64_t{0}}},
       i64({3, 5}, {2})},
      {"stack on the last axis",
       NodeAttributes{{"op", std::string("stack")},
                      {"_values", RecordList{{NodeAttributes{{"input", NodeRef{"pair"}}},
                                              NodeAttributes{{"input", NodeRef{"pair"}}}}}},
                      {"axis", std::int64_t{-1}}},
       i64({224, 224, 224, 224}, {2, 2})},
  };
  for (const Case& c : cases) {
    // For `v` of length 4, begin -2 counts from the end and means 2, giving 30 and 40; end 9 is
    // cut to 4; begin 1 with end 0 gives an empty tensor, not an error. Cutting only axis 1 of `m`
    // to 1..3 keeps both rows, hence 2, 3, 5, 6.
    const Tensor got = value(c.record);
    EXPECT_TRUE(got.equal(c.expected)) << c.what << ": " << got.to_string();
  }
}

TEST_F(IrFolding, ChainsEvaluateThroughAndBadOnesFail) {
  graph().add_node("shape", NodeAttributes{{"op", std::string("shape_of")},
                                           {"output_shape", Ints{1, 224, 224, 3}}});
  // Elements 1 and 2 of [1, 224, 224, 3] are [224, 224]; subtracting the one-element [1] gives
  // [223, 223], three records deep.
  graph().add_node("hw", slice_of("shape", {0}, {1}, {3}));
  const NodeAttributes sub{{"op", std::string("sub")}, {"x", NodeRef{"hw"}}, {"y", NodeRef{"one"}}};
  EXPECT_TRUE(value(sub).equal(i64({223, 223}, {2})));

  // References are names, so `a` can point at `b` before `b` exists. Following the pair without a
  // check would recurse forever; the error spells out the path back to its start.
  graph().add_node("a", NodeAttributes{{"op", std::string("reshape")}, {"input", NodeRef{"b"}}});
  graph().add_node("b", NodeAttributes{{"op", std::string("reshape")}, {"input", NodeRef{"a"}}});
  expect_error([&] { loader->value_of_node("a"); }, ErrorKind::value,
               "constant shape folding: node 'a' depends on its own value: a -> b -> a");
  // The evaluator is looked up as `get_value_` plus the op, so an op without one is a lookup
  // error. It surfaces here while the reshape evaluates its input.
  graph().add_node("odd", NodeAttributes{{"op", std::string("conv")}});
  expect_error(
      [&] {
        value(NodeAttributes{{"op", std::string("reshape")}, {"input", NodeRef{"odd"}}});
      },
      ErrorKind::lookup, "no handler named 'get_value_conv'");
  expect_error([&] { value(slice_of("gone", {0}, {0}, {1})); }, ErrorKind::assertion,
               "Graph doesn't contain required node: gone");
  // Rank 6, with every range below inside its axis, so the number of axes is the only thing left
  // to refuse.
  graph().add_node("six", constant(Tensor::zeros(DType::int64, {1, 1, 1, 1, 1, 2})));
  expect_error(
      [&] {
        value(slice_of("six", {0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}));
      },
      ErrorKind::value, "Axes goes too high, currently not handled");
  // `v` has rank 1, so axis 0 is its only one and 1 is the first beyond it.
  expect_error([&] { value(slice_of("v", {1}, {0}, {1})); }, ErrorKind::value,
               "slice: axis 1 is beyond");
}

TEST(IrShapeAndFill, ShapeRecordsTheStaticShapeAsAnInt32Constant) {
  IrGraph g;
  // The open batch size is recorded as 1, which is why the folded shape starts with 1.
  g.input("x", {-1, 224, 224, 3});
  g.add("s", "Shape", {"x"});
  auto loader = loader_for(g);
  for (const ir::NodeDef& node : g.graph.node())
    IrgraphLoader::handlers().call(*loader, node.op(), node);
  const NodeAttributes& s = loader->nxgraph.node("s");
  EXPECT_EQ(s.keys(),
            (std::vector<std::string>{"op", "np_tensor", "shape", "output_shape", "dtype"}));
  EXPECT_TRUE(
      s.tensor("np_tensor").equal(Tensor::from_vector<std::int32_t>({1, 224, 224, 3}, {4})));
  EXPECT_EQ(s.dtype("dtype"), DType::int32);
  // This is the shape of the shape list, four entries long, not the list itself.
  EXPECT_EQ(s.output_shape(), (Ints{4}));
  // The value is stored in the record, so `s` must not keep an edge from `x`.
  EXPECT_EQ(loader->nxgraph.in_degree("s"), 0u);
}

// A plug-in dims producer that writes `_values`, as no handler here does.
std::function<IrHandlerSignature> dims_handler(IrgraphLoader& loader,
                                               std::vector<std::int64_t> extents) {
  // The handler runs after this function has returned, so `extents` is captured by value. The
  // loader is held by reference and must outlive the handler.
  return [&loader, extents](const ir::NodeDef& node) {
    RecordList entries;
    // Each extent becomes its own one-element entry: {2, 3, 4} makes three entries and an output
    // shape of {3}, the rank 1 that Fill asks of its dims.
    for (const std::int64_t extent : extents)
      entries.items.push_back(
          NodeAttributes{{"op", std::string("constant")},
                         {"np_tensor", Tensor::from_vector<std::int64_t>({extent}, {1})}});
    loader.nxgraph.add_node(
        node.name(),
        NodeAttributes{{"op", std::string("pack")},
                       {"_values", entries},
                       {"output_shape", Ints{static_cast<std::int64_t>(extents.size())}}});
    // Records the edges from the inputs, so that `shared` counts `dims` among its readers until
    // the fold removes it.
    for (const auto& input : node.input())
      loader.nxgraph.add_edge(loader.gen_name(input), node.name());
  };
}

TEST(IrShapeAndFill, FillFoldsItsDimsAndRemovesOnlyWhatNothingElseReads) {
  IrGraph g;
  g.input("x", {1, 4});
  g.floats("seed", {1}, {1.0f});
  g.add("shared", "Relu", {"seed"});
  g.add("keeper", "Relu", {"shared"});
  g.add("dims", "Dims", {"shared"});
  // Imported as a one-element vector, which Fill still accepts as a scalar.
  g.ints("value", {}, {7});
  g.add("fill", "Fill", {"dims", "value"});
  g.add("out", "Relu", {"fill"});
  auto loader = loader_for(g, {plugin([](IrgraphLoader& l, LambdaImporter& p) {
                             // Handlers are registered under `import_` plus the IR op, so these
                             // serve the Dims and Relu nodes above.
                             p.handlers["import_Dims"] = dims_handler(l, {2, 3, 4});
                             p.handlers["import_Relu"] = unary_handler(l, "relu");
                           })});
  ImportResult result;
  import_quietly(*loader, &result);
  const NodeAttributes& fill = result.graph.node("fill");
  // The packed entries 2, 3 and 4 have become the fill's static shape, 24 elements in all.
  EXPECT_EQ(fill.output_shape(), (Ints{2, 3, 4}));
  EXPECT_EQ(fill.ints("shape"), (Ints{2, 3, 4}));
  EXPECT_TRUE(fill.tensor("np_tensor").equal(Tensor::full(DType::float32, {2, 3, 4}, 7.0)));
  // The value was int32, the fill is float32, and `dtype` names the fill's type.
  EXPECT_EQ(fill.dtype("dtype"), DType::float32);
  // Nothing but the fill read `dims` and `value`, so both go once their values are folded in.
  EXPECT_FALSE(result.graph.has_node("dims"));
  EXPECT_FALSE(result.graph.has_node("value"));
  // `shared` feeds `keeper` too, so it and its constant stay.
  EXPECT_TRUE(result.graph.has_node("shared"));
  EXPECT_TRUE(result.graph.has_node("seed"));
  EXPECT_EQ(result.graph.node("keeper").ref("x"), "shared");
  EXPECT_EQ(result.graph.predecessors("out"), (std::vector<std::string>{"fill"}));
  // `keeper` and `out` are the nodes that feed nothing; `shared` stays but is no output, as
  // `keeper` reads it.
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"keeper", "out"}));
}

TEST(IrShapeAndFill, FillChecksItsInputs) {
  {
    // Used as the output shape of the dims record, making it rank 2. The record holds no values at
    // all, so the expected message depends on the recorded shape alone.
    const Ints dims{2, 2};
    const std::string message = "Fill dims must be 1D (IR node 'fill')";
    IrGraph g;
    g.add("dims", "Dims");
    g.ints("value", {}, {1});
    g.add("fill", "Fill", {"dims", "value"});
    auto loader = loader_for(
        g, {plugin([dims](IrgraphLoader& l, LambdaImporter& p) {
          // Copies `dims` into the handler, which is called after the enclosing plug-in callback
          // has finished.
          p.handlers["import_Dims"] = [&l, dims](const ir::NodeDef& node) {
            l.nxgraph.add_node(node.name(),
                               NodeAttributes{{"op", std::string("pack")}, {"output_shape", dims}});
          };
        })});
    expect_error([&] { import_quietly(*loader); }, ErrorKind::assertion, message);
  }
  IrGraph g;
  // These dims have rank 1 and pass the check above, which leaves the two-element value as the
  // reason to refuse.
  g.floats("dims", {2}, {1.0f, 2.0f});
  g.floats("value", {2}, {1.0f, 2.0f});
  g.add("fill", "Fill", {"dims", "value"});
  auto loader = loader_for(g);
  expect_error([&] { import_quietly(*loader); }, ErrorKind::assertion,
               "Fill value must be a scalar (IR node 'fill')");
}

}  // namespace folding_test
}  // namespace bryndal::ir_test
