// The tensor-level import graph, its trimming to requested inputs and
// outputs, and the (uncalled) cut of the model graph itself.

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

// Both warnings are compared as whole printed lines, so a change of wording in the loader has to
// be made here as well.
const char kOutputWarning[] =
    "WARNING: Provided output names do not exist in the graph, unable to trim outputs.";
const char kInputWarning[] =
    "WARNING: Provided input names do not exist in the graph, unable to trim inputs.";

// w, b (constants), x (input), CONV_2D -> c, RELU -> r, SOFTMAX -> s (output).
// The weights come first in the tensor table so that the input-first node
// order shows.
TfliteBuilder chain_model() {
  TfliteBuilder b;
  // The filter holds 4 * 3 * 3 * 3 = 108 values, four output channels of 3 by 3 over three input
  // channels, to match the declared shape.
  const int w = b.add_constant("w", floats(std::vector<float>(4 * 9 * 3, 0.5f)), {4, 3, 3, 3},
                               TensorType::FLOAT32);
  const int bias = b.add_constant("b", floats({0, 0, 0, 0}), {4}, TensorType::FLOAT32);
  const int x = b.add_input("x", {1, 8, 8, 3});
  const int c = b.add_tensor("c", {1, 8, 8, 4});
  const int r = b.add_tensor("r", {1, 8, 8, 4});
  const int s = b.add_tensor("s", {1, 8, 8, 4});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {c},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.add_operator(BuiltinOperator::RELU, {c}, {r});
  b.add_operator(BuiltinOperator::SOFTMAX, {r}, {s});
  b.mark_output(s);
  return b;
}

TEST(ImportGraph, TrimsToTheRequestedNames) {
  struct Case {
    const char* what;
    // No value means no trimming at all. Inside a request, an empty list leaves that side of the
    // graph untrimmed.
    std::optional<SubgraphNames> request;
    Names nodes;
    Names inputs;
    Names outputs;
    Lines printed;
  };
  // The output side is cut before the input side. Asking for input s and output r first cuts the
  // graph after r, which removes s; the input lookup then fails, prints its warning and leaves x
  // as the input. An unknown output name prints its own warning and keeps s as the output, while
  // the cut at c still goes ahead.
  const std::vector<Case> cases{
      {"no request", std::nullopt, {"x", "w", "b", "c", "r", "s"}, {"x"}, {"s"}, {}},
      {"both sides", SubgraphNames{{"c"}, {"r"}}, {"c", "r"}, {"c"}, {"r"}, {}},
      {"outputs only", SubgraphNames{{}, {"r"}}, {"x", "w", "b", "c", "r"}, {"x"}, {"r"}, {}},
      {"input removed by the output cut", SubgraphNames{{"s"}, {"r"}},
       {"x", "w", "b", "c", "r"}, {"x"}, {"r"}, {kInputWarning}},
      {"unknown output, input side still runs", SubgraphNames{{"c"}, {"nope"}},
       {"c", "r", "s"}, {"c"}, {"s"}, {kOutputWarning}},
      {"duplicates kept as requested", SubgraphNames{{}, {"r", "r"}},
       {"x", "w", "b", "c", "r"}, {"x"}, {"r", "r"}, {}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh loader because the call fills the graph and both name lists on it.
    const auto loader = loader_for(chain_model(), c.request);
    const Lines printed = printed_by([&] { loader->generate_import_graph(); });
    EXPECT_EQ(loader->import_nxgraph.node_names(), c.nodes) << c.what;
    EXPECT_EQ(loader->input_names, c.inputs) << c.what;
    EXPECT_EQ(loader->output_names, c.outputs) << c.what;
    EXPECT_EQ(printed, c.printed) << c.what;
  }
}

TEST(ImportGraph, EdgesRunFromEveryPresentInputToEveryOutputAndCarryTheOperatorName) {
  TfliteBuilder b;
  const int a = b.add_input("a", {1, 4});
  const int w = b.add_constant("w", floats({1, 2, 3, 4, 5, 6, 7, 8}), {2, 4}, TensorType::FLOAT32);
  const int fc = b.add_tensor("fc", {1, 2});
  // An index of -1 marks an optional input that is left out, here the bias. It must give no edge,
  // so fc ends up with two incoming edges and not three.
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {a, w, -1}, {fc},
                 testkit::fully_connected_options());
  const int p = b.add_input("p", {1, 2});
  const int q = b.add_input("q", {1, 2});
  const int o1 = b.add_tensor("o1", {1, 2});
  const int o2 = b.add_tensor("o2", {1, 2});
  // Three inputs and two outputs make six edges. The operator has no node of its own in this
  // graph; its name is carried on the edges.
  b.add_operator(BuiltinOperator::SELECT, {fc, p, q}, {o1, o2});
  b.mark_output(o1);
  b.mark_output(o2);
  const auto loader = loader_for(b);
  loader->generate_import_graph();
  const ModelGraph& g = loader->import_nxgraph;
  EXPECT_EQ(g.in_edges("fc"), (std::vector<Edge>{{"a", "fc"}, {"w", "fc"}}));
  EXPECT_EQ(g.edge_datum("w", "fc"), "FULLY_CONNECTED");
  EXPECT_EQ(names_of(g.in_edges("o1"), true), (Names{"fc", "p", "q"}));
  EXPECT_EQ(names_of(g.in_edges("o2"), true), (Names{"fc", "p", "q"}));
  EXPECT_EQ(g.edge_datum("q", "o2"), "SELECT");
}

TEST(ImportGraph, InputTrimmingRemovesEverythingUpstreamOfARequestedInput) {
  // a -> RELU -> t -> RELU -> d -> ADD(d, k) -> out; a and d requested.
  TfliteBuilder b;
  const int a = b.add_input("a", {4});
  const int t = b.add_tensor("t", {4});
  const int d = b.add_tensor("d", {4});
  const int k = b.add_constant("k", floats({1, 1, 1, 1}), {4}, TensorType::FLOAT32);
  const int out = b.add_tensor("out", {4});
  b.add_operator(BuiltinOperator::RELU, {a}, {t});
  b.add_operator(BuiltinOperator::RELU, {t}, {d});
  b.add_operator(BuiltinOperator::ADD, {d, k}, {out});
  b.mark_output(out);
  // The empty output list leaves out as the model's output, so this test sees the input cut by
  // itself.
  const auto loader = loader_for(b, SubgraphNames{{"a", "d"}, {}});
  loader->generate_import_graph();
  // Cutting at d removes t, which did nothing but lead to d. The input a lies upstream of d too,
  // but it stays because it was requested itself, and k stays because it feeds the ADD directly.
  EXPECT_EQ(loader->import_nxgraph.node_names(), (Names{"a", "d", "k", "out"}));
  EXPECT_EQ(loader->input_names, (Names{"a", "d"}));
  EXPECT_EQ(loader->output_names, (Names{"out"}));
}

TEST(FindSubgraph, MakesARequestedNodeAnExternalWithOnlyItsOutputKeys) {
  // The model bytes only serve to open the loader. The pass works on nxgraph, which is filled by
  // hand below, so the import steps are not run.
  const auto loader = loader_for(chain_model(), SubgraphNames{{"c"}, {"r"}});
  ModelGraph& g = loader->nxgraph;
  g.add_node("x", {{"op", text("external")}});
  g.add_node("w", {{"op", text("constant")}});
  // The node mixes attributes that describe its output with ones that belong to the convolution.
  // Only the first kind still makes sense once the node is an external input.
  g.add_node("c", {{"op", text("conv")},
                   {"input", NodeRef{"x"}},
                   {"filter", NodeRef{"w"}},
                   {"datatype", DType::int8},
                   {"output_shape", Ints{1, 8, 8, 4}},
                   {"stride", Ints{1, 1, 1, 1}},
                   {"quant_axis", std::int64_t{0}},
                   {"format", text("nhwc")}});
  g.add_node("r", {{"op", text("relu")}, {"x", NodeRef{"c"}}});
  g.add_edge("x", "c");
  g.add_edge("w", "c");
  g.add_edge("c", "r");
  // These earlier names differ from the requested ones, so the checks at the end can tell that the
  // pass replaced them.
  loader->input_names = {"x"};
  loader->output_names = {"s"};
  EXPECT_EQ(printed_by([&] { loader->find_subgraph(); }), Lines{});
  EXPECT_EQ(g.node("c").keys(), (Names{"op", "datatype", "output_shape", "quant_axis", "format"}));
  EXPECT_EQ(g.node("c").op(), "external");
  EXPECT_TRUE(g.in_edges("c").empty());
  // The cut takes away the edges into c but leaves x and w as nodes without consumers. Trimming
  // the import graph, by contrast, drops such nodes.
  EXPECT_EQ(g.node_names(), (Names{"x", "w", "c", "r"}));
  EXPECT_EQ(loader->input_names, (Names{"c"}));
  EXPECT_EQ(loader->output_names, (Names{"r"}));
}

TEST(FindSubgraph, AMissingNameChangesNothing) {
  // Here c and r do exist, and the single missing name is enough to call off the whole cut.
  // Nothing may be changed before all names have been looked up.
  const auto loader = loader_for(chain_model(), SubgraphNames{{"c"}, {"r", "gone"}});
  loader->nxgraph.add_node("c", {{"op", text("conv")}});
  loader->nxgraph.add_node("r", {{"op", text("relu")}});
  loader->output_names = {"s"};
  // The printed message has a run of 17 spaces in the middle of its text. Building it here keeps
  // the count visible, and the comparison needs it exact.
  const std::string gap(17, ' ');
  EXPECT_EQ(printed_by([&] { loader->find_subgraph(); }),
            (Lines{"WARNING: Cannot find all provided subgraph input" + gap +
                   "and output names in the graph, using full graph."}));
  EXPECT_EQ(loader->nxgraph.node("c").op(), "conv");
  EXPECT_EQ(loader->output_names, (Names{"s"}));
  EXPECT_TRUE(loader->input_names.empty());
}

}  // namespace
}  // namespace bryndal::loader_test
