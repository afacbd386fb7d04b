#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "bryndal/error.h"
#include "bryndal/graph.h"

namespace bryndal {
namespace {

using Names = std::vector<std::string>;
using Edges = std::vector<Edge>;

NodeAttributes op(const std::string& name) { return NodeAttributes{{"op", name}}; }

// x -> a -> c, x -> b -> c, as a loader would build it.
ModelGraph diamond() {
  ModelGraph g;
  g.add_node("x", op("external"));
  g.add_node("a", op("relu"));
  g.add_node("b", op("tanh"));
  g.add_node("c", op("add"));
  g.add_edge("x", "a");
  g.add_edge("x", "b");
  g.add_edge("a", "c");
  g.add_edge("b", "c");
  return g;
}

TEST(ModelGraph, AddNodeAgainMergesKeysAndKeepsPlaceAndEdges) {
  ModelGraph g = diamond();
  g.node("a").set("alpha", 0.5);
  g.add_node("a", NodeAttributes{{"op", std::string("leaky_relu")}, {"beta", 2.0}});
  EXPECT_EQ(g.node_names(), (Names{"x", "a", "b", "c"}));
  EXPECT_EQ(g.node("a").keys(), (Names{"op", "alpha", "beta"}));
  EXPECT_EQ(g.node("a").op(), "leaky_relu");
  EXPECT_EQ(g.node("a").number("alpha"), 0.5);
  EXPECT_EQ(g.out_edges("a"), (Edges{{"a", "c"}}));
}

TEST(ModelGraph, EdgesAreUniqueAndCreateMissingEnds) {
  ModelGraph g;
  g.add_node("m", op("mul"));
  g.add_edge("p", "m");
  g.add_edge("p", "m");  // a mul of a node with itself: x and y name p
  EXPECT_EQ(g.in_edges("m"), (Edges{{"p", "m"}}));
  EXPECT_TRUE(g.has_node("p"));
  EXPECT_TRUE(g.node("p").empty());
  EXPECT_EQ(g.node_names(), (Names{"m", "p"}));
}

TEST(ModelGraph, ImportGraphEdgeDatumIsSetAgainInPlace) {
  ModelGraph g;
  g.add_edge("t0", "t1", "CONV_2D");
  g.add_edge("t0", "t2", "RELU");
  g.add_edge("t0", "t1", "ADD");
  EXPECT_EQ(g.edge_datum("t0", "t1"), "ADD");
  EXPECT_EQ(g.successors("t0"), (Names{"t1", "t2"}));
}

TEST(ModelGraph, RemoveEdgeAndAddAgainGoesLastInBothOrders) {
  ModelGraph g = diamond();
  g.remove_edge("x", "a");
  g.add_edge("x", "a");
  EXPECT_EQ(g.successors("x"), (Names{"b", "a"}));
  g.remove_edge("a", "c");
  g.add_edge("a", "c");
  EXPECT_EQ(g.predecessors("c"), (Names{"b", "a"}));
}

TEST(ModelGraph, RenameGoesLastAndRemakesEdgesLastAtNeighbours) {
  ModelGraph g;
  for (const char* name : {"p1", "p2", "n", "c1", "c2"}) g.add_node(name, op("relu"));
  g.node("c1").set("x", NodeRef{"n"});
  g.add_edge("p1", "n");
  g.add_edge("p2", "n");
  g.add_edge("p1", "c1");  // p1 feeds c1 before n is renamed
  g.add_edge("n", "c1");
  g.add_edge("n", "c2");
  g.add_edge("p2", "c1");

  relabel_nodes(g, {{"n", "m"}, {"c2", "c2"}});

  EXPECT_FALSE(g.has_node("n"));
  EXPECT_EQ(g.node_names(), (Names{"p1", "p2", "c1", "c2", "m"}));
  EXPECT_EQ(g.successors("m"), (Names{"c1", "c2"}));
  EXPECT_EQ(g.predecessors("m"), (Names{"p1", "p2"}));
  EXPECT_EQ(g.successors("p1"), (Names{"c1", "m"}));
  EXPECT_EQ(g.predecessors("c1"), (Names{"p1", "p2", "m"}));
  // Records are not touched: the consumer still names the old node.
  EXPECT_EQ(g.node("c1").ref("x"), "n");
}

TEST(ModelGraph, RenameOntoAnExistingNodeIsRefused) {
  ModelGraph g = diamond();
  EXPECT_THROW(g.rename_node("a", "b"), Error);
  EXPECT_THROW(g.rename_node("nope", "z"), Error);
  EXPECT_EQ(g.node_names(), (Names{"x", "a", "b", "c"}));
}

TEST(ModelGraph, RemoveNodeKeepsOtherRecordsAndDropsEdges) {
  ModelGraph g = diamond();
  g.node("c").set("x", NodeRef{"a"});
  g.remove_node("a");
  EXPECT_EQ(g.node("c").ref("x"), "a");
  EXPECT_EQ(g.predecessors("c"), (Names{"b"}));
  EXPECT_EQ(g.successors("x"), (Names{"b"}));
  // Removed and added again: last place, no edges.
  g.add_node("a", op("relu"));
  EXPECT_EQ(g.node_names(), (Names{"x", "b", "c", "a"}));
  EXPECT_EQ(g.in_degree("a"), 0u);
}

// A pass scans a snapshot while it removes and renames nodes: the names and
// records it has not reached yet stay readable, and the graph answers for
// what is there now.
TEST(ModelGraph, SnapshotKeepsRemovedAndRenamedRecordsReadableWhileItLives) {
  ModelGraph g = diamond();
  Names seen;
  {
    const auto snapshot = g.nodes();
    for (const auto& [name, record] : snapshot) {
      if (name == "x") {
        g.remove_node("a");
        g.rename_node("b", "b_renamed");
        g.node("b_renamed").set("op", std::string("sigmoid"));
      }
      seen.push_back(name + ":" + record->op() + (g.has_node(name) ? "" : " (gone)"));
    }
    const auto copy = snapshot;  // a copy keeps them too
    EXPECT_EQ(copy[1].first, "a");
    EXPECT_EQ(copy[1].second->op(), "relu");
  }
  EXPECT_EQ(seen, (Names{"x:external", "a:relu (gone)", "b:tanh (gone)", "c:add"}));
  EXPECT_EQ(g.node_names(), (Names{"x", "c", "b_renamed"}));
  const auto later = g.nodes();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].first, "b_renamed");
  EXPECT_EQ(later[2].second->op(), "sigmoid");
  // Without a snapshot a removal frees the record at once; a later snapshot
  // is unaffected by the ones before.
  g.remove_node("c");
  EXPECT_EQ(g.node_names(), (Names{"x", "b_renamed"}));
}

// The removed records stay while any snapshot lives, whichever snapshots
// came and went in between.
TEST(ModelGraph, RemovedRecordsStayUntilTheLastSnapshotEnds) {
  ModelGraph g = diamond();
  auto first = std::make_unique<NodeSnapshot<NodeAttributes>>(g.nodes());
  { const auto second = g.nodes(); }
  g.remove_node("a");
  EXPECT_EQ((*first)[1].first, "a");
  EXPECT_EQ((*first)[1].second->op(), "relu");
  {
    const auto third = g.nodes();
    first.reset();
    g.remove_node("b");
    EXPECT_EQ(third[1].first, "b");
    EXPECT_EQ(third[1].second->op(), "tanh");
  }
  EXPECT_EQ(g.node_names(), (Names{"x", "c"}));
}

// A graph moved from, or moved onto, is a plain graph of its own.
TEST(ModelGraph, MovedFromGraphIsEmptyAndUsable) {
  ModelGraph source = diamond();
  ModelGraph target = std::move(source);
  EXPECT_EQ(source.node_count(), 0u);
  EXPECT_FALSE(source.has_node("x"));
  EXPECT_TRUE(source.nodes().empty());
  EXPECT_TRUE(topological_sort(source).empty());
  source.add_edge("p", "q");
  EXPECT_EQ(source.node_names(), (Names{"p", "q"}));
  EXPECT_EQ(target.node_names(), (Names{"x", "a", "b", "c"}));
  target = std::move(source);
  EXPECT_EQ(target.successors("p"), (Names{"q"}));
  EXPECT_EQ(source.node_count(), 0u);
}

TEST(ModelGraph, FailingAndTolerantRemovalsAndLookups) {
  struct Case {
    const char* what;
    std::function<void(ModelGraph&)> action;
    bool throws;
  };
  const std::vector<Case> cases = {
      {"lookup of a missing node", [](ModelGraph& g) { g.node("zz"); }, true},
      {"remove a missing node", [](ModelGraph& g) { g.remove_node("zz"); }, true},
      {"remove a missing edge", [](ModelGraph& g) { g.remove_edge("x", "c"); }, true},
      {"remove a list with a missing name and a repeat",
       [](ModelGraph& g) { g.remove_nodes_from({"zz", "a", "a"}); }, false},
      {"remove a list of edges with a missing one",
       [](ModelGraph& g) { g.remove_edges_from({{"x", "c"}, {"x", "a"}}); }, false},
      {"has_path with a missing end", [](ModelGraph& g) { has_path(g, "x", "zz"); }, true},
  };
  for (const auto& c : cases) {
    ModelGraph g = diamond();
    if (c.throws) {
      EXPECT_THROW(c.action(g), Error) << c.what;
    } else {
      EXPECT_NO_THROW(c.action(g)) << c.what;
    }
  }
  ModelGraph g = diamond();
  g.remove_nodes_from({"zz", "a", "a"});
  EXPECT_EQ(g.node_names(), (Names{"x", "b", "c"}));
  g.remove_edges_from({{"x", "c"}, {"x", "b"}});
  EXPECT_EQ(g.out_degree("x"), 0u);
}

TEST(ModelGraph, PathsAndIsolates) {
  ModelGraph g = diamond();
  g.add_node("lonely", op("add"));
  EXPECT_TRUE(has_path(g, "x", "c"));
  EXPECT_TRUE(has_path(g, "lonely", "lonely"));
  EXPECT_FALSE(has_path(g, "c", "x"));
  EXPECT_EQ(isolates(g), (Names{"lonely"}));
}

TEST(ModelGraph, TopologicalOrderIsKahnFifoInNodeOrder) {
  // Operator nodes are added before the constant they read; the constant
  // still comes right after the input, because every node without in-edges
  // seeds the queue in node order.
  ModelGraph g;
  g.add_node("x", op("external"));
  g.add_node("conv", op("conv"));
  g.add_node("relu", op("relu"));
  g.add_node("w", op("constant"));
  g.add_node("y", op("add"));
  g.add_edge("x", "conv");
  g.add_edge("w", "conv");
  g.add_edge("conv", "relu");
  g.add_edge("x", "y");
  g.add_edge("relu", "y");
  EXPECT_EQ(topological_sort(g), (Names{"x", "w", "conv", "relu", "y"}));

  g.add_edge("y", "conv");
  EXPECT_THROW(topological_sort(g), Error);
}

// A plain model of the graph's contract: nodes in order, each node's
// consumers and producers in the order their edges were added.
struct ReferenceGraph {
  Names order;
  std::map<std::string, std::pair<Names, Names>> ends;  // name -> (out, in)

  bool has(const std::string& name) const { return ends.count(name) != 0; }
  void add_node(const std::string& name) {
    if (has(name)) return;
    order.push_back(name);
    ends[name];
  }
  void add_edge(const std::string& from, const std::string& to) {
    add_node(from);
    add_node(to);
    Names& out = ends[from].first;
    if (std::find(out.begin(), out.end(), to) != out.end()) return;
    out.push_back(to);
    ends[to].second.push_back(from);
  }
  static void drop(Names& names, const std::string& name) { std::erase(names, name); }
  void remove_edge(const std::string& from, const std::string& to) {
    drop(ends[from].first, to);
    drop(ends[to].second, from);
  }
  void remove_node(const std::string& name) {
    for (const auto& to : ends[name].first) drop(ends[to].second, name);
    for (const auto& from : ends[name].second) drop(ends[from].first, name);
    ends.erase(name);
    drop(order, name);
  }
  void rename(const std::string& from, const std::string& to) {
    const auto [out, in] = ends[from];
    remove_node(from);
    add_node(to);
    for (const auto& next : out) add_edge(to, next == from ? to : next);
    for (const auto& previous : in)
      if (previous != from) add_edge(previous, to);
  }
};

// Random additions, removals and renames over a few hundred names keep the
// lookups, orders and adjacency of the model, including in a graph moved
// from one object to another and in the object left behind.
TEST(ModelGraph, RandomEditsKeepLookupsAndOrdersOfAPlainModel) {
  std::mt19937 random(33);
  Names universe;
  for (int i = 0; i < 300; ++i)
    universe.push_back(i % 3 ? "n" + std::to_string(i)
                             : "a_rather_long_tensor_name_of_step_" + std::to_string(i));
  auto pick = [&] { return universe[random() % universe.size()]; };
  ModelGraph graph;
  ReferenceGraph reference;
  auto agree = [&](const ModelGraph& g) {
    ASSERT_EQ(g.node_names(), reference.order);
    for (const auto& name : universe) {
      ASSERT_EQ(g.has_node(name), reference.has(name)) << name;
      if (!reference.has(name)) continue;
      ASSERT_EQ(g.node(name).text("op"), "op_" + name);
      ASSERT_EQ(g.successors(name), reference.ends.at(name).first) << name;
      ASSERT_EQ(g.predecessors(name), reference.ends.at(name).second) << name;
    }
  };
  for (int step = 0; step < 30000; ++step) {
    const std::string a = pick(), b = pick();
    switch (random() % 6) {
      case 0:
      case 1:
        graph.add_edge(a, b);
        reference.add_edge(a, b);
        break;
      case 2:
        graph.add_node(a);
        reference.add_node(a);
        break;
      case 3:
        if (reference.has(a)) {
          graph.remove_node(a);
          reference.remove_node(a);
        }
        break;
      case 4:
        if (reference.has(a) && reference.has(b) && graph.has_edge(a, b)) {
          graph.remove_edge(a, b);
          reference.remove_edge(a, b);
        }
        break;
      default:
        if (reference.has(a) && !reference.has(b)) {
          graph.rename_node(a, b);
          reference.rename(a, b);
          graph.node(b).set("op", "op_" + b);
        }
        break;
    }
    for (const auto& name : {a, b})
      if (reference.has(name)) graph.node(name).set("op", "op_" + name);
    if (step % 3000 == 0) agree(graph);
  }
  agree(graph);
  ModelGraph moved = std::move(graph);
  agree(moved);
  graph = ModelGraph();
  EXPECT_FALSE(graph.has_node(universe[0]));
  graph.add_edge("p", "q");
  EXPECT_EQ(graph.successors("p"), (Names{"q"}));
  // A chain sorts in order however its names were placed in the index.
  ModelGraph chain;
  Names expected;
  for (int i = 0; i < 5000; ++i) expected.push_back("layer_" + std::to_string(i * 7919 % 5000));
  for (std::size_t i = 1; i < expected.size(); ++i) chain.add_edge(expected[i - 1], expected[i]);
  EXPECT_EQ(topological_sort(chain), expected);
}

TEST(NodeAttributes, KeysIterateInFirstSetOrderAndValuesAreTyped) {
  NodeAttributes r{{"op", std::string("conv")}, {"stride", Ints{1, 2, 2, 1}}};
  r.set("input", NodeRef{"x"});
  r.set("op", std::string("transpose_conv"));
  r.set("bias", None{});
  EXPECT_EQ(r.keys(), (Names{"op", "stride", "input", "bias"}));
  EXPECT_EQ(r.op(), "transpose_conv");
  EXPECT_EQ(r.ints("stride"), (Ints{1, 2, 2, 1}));
  EXPECT_EQ(r.ref("input"), "x");
  EXPECT_THROW(r.text("input"), Error);  // a reference is not text
  EXPECT_THROW(r.ints("missing"), Error);
  EXPECT_TRUE(r.erase("stride"));
  EXPECT_FALSE(r.erase("stride"));
  EXPECT_EQ(r.keys(), (Names{"op", "input", "bias"}));
}

// The record keeps its op at hand; every way of changing the entry must show
// in op() and find_op() at once.
TEST(NodeAttributes, OpFollowsEveryChangeOfItsEntry) {
  NodeAttributes r{{"op", std::string("conv")}, {"input", NodeRef{"x"}}};
  EXPECT_EQ(r.op(), "conv");
  r.set("op", std::string("relu"));
  EXPECT_EQ(r.op(), "relu");
  r.at("op") = std::string("tanh");  // written through a mutable reference
  EXPECT_EQ(r.op(), "tanh");
  *r.find("op") = std::string("add");
  EXPECT_EQ(*r.find_op(), "add");
  for (auto& [key, value] : r)
    if (key == "op") value = std::string("mul");
  EXPECT_EQ(r.op(), "mul");
  NodeAttributes copy = r;
  copy.set("op", std::string("sub"));
  EXPECT_EQ(r.op(), "mul");
  EXPECT_EQ(copy.op(), "sub");
  r.update(NodeAttributes{{"op", std::string("div")}});
  EXPECT_EQ(r.op(), "div");

  r.set("op", std::int64_t{3});  // not text: op() fails as text() does
  EXPECT_EQ(r.find_op(), nullptr);
  EXPECT_THROW(r.op(), Error);
  r.set("op", std::string("concat"));
  EXPECT_TRUE(r.erase("op"));
  EXPECT_EQ(r.find_op(), nullptr);
  EXPECT_THROW(r.op(), Error);
  EXPECT_EQ(NodeAttributes{}.find_op(), nullptr);
}

// Each record keeps its own op text: no table shared between records, graphs
// or conversions holds it, so a graph of many distinct operation names leaves
// nothing behind, and a record's op stays readable whatever happens to the
// record it was copied from.
TEST(NodeAttributes, OpTextBelongsToItsRecord) {
  std::vector<NodeAttributes> records;
  {
    ModelGraph graph;
    for (int i = 0; i < 3; ++i)
      graph.add_node("n" + std::to_string(i), {{"op", "op_" + std::to_string(i)}});
    for (const auto& [name, record] : graph.nodes()) records.push_back(*record);
  }  // the graph and its records are gone
  NodeAttributes moved = std::move(records[2]);
  EXPECT_EQ(records[0].op(), "op_0");
  EXPECT_EQ(*records[1].find_op(), "op_1");
  EXPECT_EQ(moved.op(), "op_2");

  NodeAttributes a{{"op", std::string("conv")}};
  NodeAttributes b{{"op", std::string("conv")}};
  EXPECT_NE(&a.op(), &b.op());
  a.set("op", std::string("relu"));
  EXPECT_EQ(b.op(), "conv");
}

TEST(NodeAttributes, OptionalBiasReadsAbsentAndNoneAsNoBias) {
  NodeAttributes absent{{"op", std::string("conv")}};
  NodeAttributes none{{"bias", None{}}};
  NodeAttributes named{{"bias", NodeRef{"b"}}};
  EXPECT_EQ(absent.optional_ref("bias"), std::nullopt);
  EXPECT_EQ(none.optional_ref("bias"), std::nullopt);
  EXPECT_EQ(named.optional_ref("bias"), "b");
}

TEST(NodeAttributes, IntegerAcceptsBooleansNumberAcceptsIntegers) {
  NodeAttributes r{{"hard", true}, {"axis", std::int64_t{3}}, {"alpha", 0.25}};
  EXPECT_EQ(r.integer("hard"), 1);
  EXPECT_EQ(r.number("axis"), 3.0);
  EXPECT_EQ(r.number("alpha"), 0.25);
  EXPECT_THROW(r.integer("alpha"), Error);
}

}  // namespace
}  // namespace bryndal
