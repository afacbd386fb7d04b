// Input references: name clean-up, record lookup, aliases, identities and
// the parts of splitting nodes.

#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace resolve_test {

NodeAttributes record(const std::string& op, Ints shape = {1}) {
  return NodeAttributes{{"op", op}, {"output_shape", shape}};
}

TEST(IrResolve, GenNameCleansEveryReferenceForm) {
  IrGraph g;
  auto loader = loader_for(g);
  loader->nxgraph.add_node("a", record("conv"));
  loader->nxgraph.add_node("i", NodeAttributes{{"op", std::string("idn")}, {"x", NodeRef{"a"}}});
  loader->nxgraph.add_node("s", record("slice"));
  loader->nxgraph.add_node("s:2", record("slice"));
  loader->node_alias = {{"old", "a"}, {"old2", "i"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "a"},
      {"a:0", "a"},
      {"w/read", "w"},
      {"w/read:0", "w"},
      {"^a", "a"},
      {"w/reader", "w/reader"},
      {"missing:3", "missing"},
      {"i", "a"},        // an identity is looked through
      {"old", "a"},      // aliases apply to the reference as written
      {"old:0", "old"},  // ... and so not once it carries an index
      {"old2", "a"},     // an alias onto an identity reaches its source
      {"s:2", "s:2"},    // output 2 of a splitting node reaches its own part
      {"s:1", "s"},      // a part that does not exist falls back to the node
      {"s:0", "s"},
  };
  for (const auto& [reference, expected] : cases)
    EXPECT_EQ(loader->gen_name(reference), expected) << reference;
  EXPECT_EQ(loader->nxgraph.node_count(), 4u) << "gen_name never adds nodes";
}

TEST(IrResolve, RecordLookupFollowsReadAliasIdentityAndParts) {
  IrGraph g;
  ir::NodeDef& consumer = g.add("c", "Custom", {"w/read", "i:0", "old:0", "s:1", "nothing"});
  auto loader = loader_for(g);
  NodeAttributes& w = loader->nxgraph.add_node("w", record("constant", {2}));
  NodeAttributes& a = loader->nxgraph.add_node("a", record("conv", {3}));
  loader->nxgraph.add_node("i", NodeAttributes{{"op", std::string("idn")}, {"x", NodeRef{"a"}}});
  NodeAttributes& b = loader->nxgraph.add_node("b", record("relu"));
  NodeAttributes& part = loader->nxgraph.add_node("s:1", record("slice", {4}));
  loader->nxgraph.add_node("s", record("slice", {5}));
  loader->node_alias = {{"old", "b"}};

  EXPECT_EQ(&loader->get_node_by_name("w/read"), &w);
  EXPECT_EQ(&loader->get_node_from_graph(consumer, 0), &w);
  EXPECT_EQ(&loader->get_node_from_graph(consumer, 1), &a);
  EXPECT_EQ(&loader->get_node_from_graph(consumer, 2), &b) << "the alias applies to the cut name";
  EXPECT_EQ(&loader->get_node_from_graph(consumer, 3), &part);
  EXPECT_EQ(loader->gen_name(consumer.input(3)), "s:1") << "name and record agree";
  expect_error([&] { loader->get_node_from_graph(consumer, 4); }, ErrorKind::assertion,
               "Graph doesn't contain required node: nothing");
  expect_error([&] { loader->get_node_from_graph(consumer, 5); }, ErrorKind::assertion,
               "Bad index for accessing dnn node c op input 5");
}

// A further output of a splitting node reaches that part through the whole
// import: the consumer reads part 1, not part 0.
TEST(IrResolve, ConsumersOfSplitPartsReachTheirPart) {
  IrGraph g;
  g.input("x", {1, 4});
  g.add("split", "Split2", {"x"});
  g.add("second", "Relu", {"split:1"});
  g.add("first", "Relu", {"split"});
  auto loader = loader_for(
      g, {plugin([](IrgraphLoader& l, LambdaImporter& p) {
        p.handlers["import_Split2"] = [&l](const ir::NodeDef& node) {
          for (const std::string part : {"split", "split:1"}) {
            l.nxgraph.add_node(
                part, NodeAttributes{{"op", std::string("slice")}, {"output_shape", Ints{1, 2}}});
            l.nxgraph.add_edge(l.gen_name(node.input(0)), part);
          }
        };
        p.handlers["import_Relu"] = unary_handler(l, "relu");
      })});
  ImportResult result;
  import_quietly(*loader, &result);
  EXPECT_EQ(result.graph.node("second").ref("x"), "split:1");
  EXPECT_EQ(result.graph.predecessors("second"), (std::vector<std::string>{"split:1"}));
  EXPECT_EQ(result.graph.node("first").ref("x"), "split");
  EXPECT_EQ(result.outputs, (std::vector<std::string>{"second", "first"}))
      << "the split is consumed, through its part too";
}

}  // namespace resolve_test
}  // namespace bryndal::ir_test
