// Cleaning pass 4 on hand-built graphs: fused activations of nodes other
// than convolutions become nodes of their own under the original name.

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

using Edges = std::vector<Edge>;

// a, b -> add y (activation) -> c1, c2.
void add_activated_add(ModelGraph& g, const char* activation, bool quantised = false) {
  g.add_node("a", {{"op", text("external")}});
  g.add_node("b", {{"op", text("constant")}});
  g.add_node("y", {{"op", text("add")},
                   {"x", NodeRef{"a"}},
                   {"y", NodeRef{"b"}},
                   {"activation", text(activation)},
                   {"datatype", quantised ? DType::int8 : DType::float32},
                   {"output_shape", Ints{1, 8, 8, 16}}});
  // These three attributes are set after the others, so they come last in the key order that the
  // quantisation test compares. A scale of 0.25 with a zero point of -5 makes a stored -5 stand
  // for a real 0.
  if (quantised) {
    g.node("y").set("quant_scale", Tensor::from_vector<float>({0.25f}, {1}));
    g.node("y").set("zero_point", Tensor::from_vector<std::int64_t>({-5}, {1}));
    g.node("y").set("quant_axis", std::int64_t{0});
  }
  g.add_node("c1", {{"op", text("tanh")}, {"x", NodeRef{"y"}}});
  g.add_node("c2", {{"op", text("sub")}, {"x", NodeRef{"a"}}, {"y", NodeRef{"y"}}});
  // Edges are added by hand beside the NodeRef attributes. The pass has to keep both in step, so
  // the tests check references and edges separately.
  g.add_edge("a", "y");
  g.add_edge("b", "y");
  g.add_edge("y", "c1");
  g.add_edge("a", "c2");
  g.add_edge("y", "c2");
}

TEST(ExpandActivations, SplitsTheActivationOffUnderTheNodesOwnName) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  add_activated_add(g, "relu6");
  loader->output_names = {"y"};
  // The pass runs inside this assertion, so the checks below depend on it. An empty list means it
  // splits without printing a line.
  EXPECT_EQ(printed_by([&] { loader->expand_activations(); }), Lines{});

  // The add moves to the new name with its operands and both incoming edges. Its activation
  // becomes linear, a value that WhichNodesAreSplit shows is not split, so the activation is not
  // applied twice.
  const NodeAttributes& pre = g.node("y_preact_bd");
  EXPECT_EQ(pre.op(), "add");
  EXPECT_EQ(pre.text("activation"), "linear");
  EXPECT_EQ(pre.ref("x"), "a");
  EXPECT_EQ(g.in_edges("y_preact_bd"), (Edges{{"a", "y_preact_bd"}, {"b", "y_preact_bd"}}));
  EXPECT_EQ(g.out_edges("y_preact_bd"), (Edges{{"y_preact_bd", "y"}}));

  const NodeAttributes& act = g.node("y");
  // The key list is exact and ordered. The add's second operand and its activation attribute must
  // not turn up on the new unary node.
  EXPECT_EQ(act.keys(), (Names{"op", "x", "datatype", "output_shape"}));
  EXPECT_EQ(act.op(), "relu6");
  EXPECT_EQ(act.ref("x"), "y_preact_bd");
  EXPECT_EQ(act.datatype(), DType::float32);
  EXPECT_EQ(act.output_shape(), (Ints{1, 8, 8, 16}));
  EXPECT_EQ(g.out_edges("y"), (Edges{{"y", "c1"}, {"y", "c2"}}));
  EXPECT_EQ(g.in_edges("y"), (Edges{{"y_preact_bd", "y"}}));
  // Consumers and output names still say y, which now is the activated value.
  EXPECT_EQ(g.node("c2").ref("y"), "y");
  EXPECT_EQ(g.in_edges("c2"), (Edges{{"a", "c2"}, {"y", "c2"}}));
  EXPECT_EQ(loader->output_names, (Names{"y"}));
}

TEST(ExpandActivations, TheActivationNodeCarriesTheSameQuantisation) {
  const auto loader = empty_loader();
  add_activated_add(loader->nxgraph, "relu", true);
  loader->expand_activations();
  const NodeAttributes& act = loader->nxgraph.node("y");
  const NodeAttributes& pre = loader->nxgraph.node("y_preact_bd");
  EXPECT_EQ(act.keys(), (Names{"op", "x", "datatype", "output_shape", "quant_scale", "zero_point",
                               "quant_axis"}));
  // The two nodes are compared with each other: the activation must read its input and write its
  // output on the same integer scale, or the stored values would change meaning between them.
  EXPECT_TRUE(act.tensor("quant_scale").equal(pre.tensor("quant_scale")));
  EXPECT_TRUE(act.tensor("zero_point").equal(pre.tensor("zero_point")));
  EXPECT_EQ(act.integer("quant_axis"), 0);
  EXPECT_EQ(act.datatype(), DType::int8);
}

// Of the ops listed, conv alone keeps a real activation fused; transpose_conv is split like the
// rest. An activation of linear and a missing one both count as nothing to split.
TEST(ExpandActivations, WhichNodesAreSplit) {
  struct Case {
    const char* op;
    // Empty means the attribute is left off the node altogether, which is a different input from
    // an explicit linear.
    std::optional<const char*> activation;
    bool split;
  };
  const Case cases[] = {{"linear", "relu", true},      {"conv", "relu", false},
                        {"transpose_conv", "relu6", true}, {"avg_pool", "tanh", true},
                        {"add", "linear", false},      {"add", std::nullopt, false}};
  for (const Case& c : cases) {
    const auto loader = empty_loader();
    ModelGraph& g = loader->nxgraph;
    // The node has no operands and no edges, so after a split the sole edge expected is the one
    // from the new node to n.
    g.add_node("n", {{"op", text(c.op)}, {"datatype", DType::float32}, {"output_shape", Ints{4}}});
    if (c.activation) g.node("n").set("activation", text(*c.activation));
    loader->expand_activations();
    EXPECT_EQ(g.has_node("n_preact_bd"), c.split) << c.op;
    // Dereferencing the activation is sound because each case with split set also gives one. The
    // case without an activation takes the other branch.
    EXPECT_EQ(g.node("n").op(), c.split ? *c.activation : c.op);
    if (c.split) {
      EXPECT_EQ(g.out_edges("n_preact_bd"), (Edges{{"n_preact_bd", "n"}}));
    }
  }
}

TEST(ExpandActivations, ChainedActivationsAreBothSplit) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  g.add_node("in", {{"op", text("external")}});
  // Both operands name the same node, yet one edge stands for the two of them.
  g.add_node("s", {{"op", text("add")}, {"x", NodeRef{"in"}}, {"y", NodeRef{"in"}},
                   {"activation", text("relu")}, {"datatype", DType::float32},
                   {"output_shape", Ints{4}}});
  g.add_node("m", {{"op", text("mul")}, {"x", NodeRef{"s"}}, {"y", NodeRef{"in"}},
                   {"activation", text("tanh")}, {"datatype", DType::float32},
                   {"output_shape", Ints{4}}});
  g.add_edge("in", "s");
  g.add_edge("s", "m");
  g.add_edge("in", "m");
  loader->expand_activations();
  // The renamed arithmetic nodes hold the places that s and m had, and the activation nodes follow
  // them. Code that walks the nodes in this order meets m_preact_bd before s, which it reads.
  EXPECT_EQ(g.node_names(), (Names{"in", "s_preact_bd", "m_preact_bd", "s", "m"}));
  EXPECT_EQ(g.node("m_preact_bd").ref("x"), "s");
  // The edge from s was added before the one from in, but it is listed second after the pass.
  // Operand order must therefore be read from the x and y references, not from the edge order.
  EXPECT_EQ(g.in_edges("m_preact_bd"), (Edges{{"in", "m_preact_bd"}, {"s", "m_preact_bd"}}));
  EXPECT_EQ(g.node("s").op(), "relu");
  EXPECT_EQ(g.node("m").op(), "tanh");
  EXPECT_TRUE(g.out_edges("m").empty());
}

TEST(ExpandActivations, ATakenPreactivationNameIsNotMergedInto) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  add_activated_add(g, "relu");
  // This unrelated constant occupies the name that the split would pick first. Writing the add
  // there would overwrite the constant, so the pass has to find a free name, here with _1
  // appended.
  g.add_node("y_preact_bd", {{"op", text("constant")}, {"output_shape", Ints{1}}});
  loader->expand_activations();
  EXPECT_EQ(g.node("y_preact_bd").op(), "constant");
  EXPECT_TRUE(g.in_edges("y_preact_bd").empty());
  EXPECT_EQ(g.node("y_preact_bd_1").op(), "add");
  // The reference must follow the name actually chosen. Pointing at y_preact_bd would feed the
  // constant to the activation.
  EXPECT_EQ(g.node("y").ref("x"), "y_preact_bd_1");
  EXPECT_EQ(g.out_edges("y_preact_bd_1"), (Edges{{"y_preact_bd_1", "y"}}));
}

}  // namespace
}  // namespace bryndal::loader_test
