// Moving some of a node's consumers, and letting go of one operand: the
// re-pointing helpers an insertion in front of some readers and an operand
// rewrite use.

#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "bryndal/graph_rewire.h"

namespace bryndal::graph_rewire_test {
namespace {

using Names = std::vector<std::string>;

NodeAttributes reads(const std::string& op, const std::string& key, const std::string& operand) {
  return NodeAttributes{{"op", op}, {key, NodeRef{operand}}};
}

// x feeds a, b (a concatenation naming it twice) and c; d, a dequantise node
// put behind x, reads it too.
ModelGraph readers_of_x() {
  ModelGraph g;
  g.add_node("x", NodeAttributes{{"op", std::string("external")}});
  g.add_node("a", reads("relu", "x", "x"));
  g.add_node("b", NodeAttributes{{"op", std::string("concat")},
                                 {"values", NodeRefs{NodeRef{"x"}, NodeRef{"a"}, NodeRef{"x"}}}});
  g.add_node("c", reads("neg", "x", "x"));
  g.add_node("d", reads("dequant", "x", "x"));
  for (const char* consumer : {"a", "b", "c"}) g.add_edge("x", consumer);
  g.add_edge("a", "b");
  g.add_edge("x", "d");
  return g;
}

TEST(MoveConsumers, MovesOnlyTheListedConsumersInListOrder) {
  ModelGraph g = readers_of_x();
  move_consumers(g, {"c", "b"}, "x", "d");
  EXPECT_EQ(g.successors("x"), (Names{"a", "d"}));
  EXPECT_EQ(g.successors("d"), (Names{"c", "b"}));
  EXPECT_EQ(g.node("c").ref("x"), "d");
  EXPECT_EQ(g.node("b").refs("values"), (NodeRefs{NodeRef{"d"}, NodeRef{"a"}, NodeRef{"d"}}));
  EXPECT_EQ(g.predecessors("b"), (Names{"a", "d"}));
  // The ones not listed, and the inserted node itself, still read x.
  EXPECT_EQ(g.node("a").ref("x"), "x");
  EXPECT_EQ(g.node("d").ref("x"), "x");
}

// Every refusal comes before the first change, so a bad name late in the
// list leaves the earlier consumers where they were.
TEST(MoveConsumers, RefusesWhatWouldBreakTheGraphAndChangesNothing) {
  const struct {
    const char* why;
    Names consumers;
    const char* from;
    const char* to;
  } cases[] = {
      {"onto itself", {"a"}, "x", "x"},
      {"the new node would read itself", {"a", "d"}, "x", "d"},
      {"not a consumer", {"a", "b"}, "a", "d"},
      {"no such consumer", {"a", "missing"}, "x", "d"},
      {"listed twice", {"a", "c", "a"}, "x", "d"},
      {"no such new node", {"a"}, "x", "missing"},
      {"no such old node", {"a"}, "missing", "d"},
  };
  for (const auto& c : cases) {
    ModelGraph g = readers_of_x();
    try {
      move_consumers(g, c.consumers, c.from, c.to);
      ADD_FAILURE() << c.why;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::assertion) << c.why << ": " << error.what();
    }
    EXPECT_EQ(g.successors("x"), (Names{"a", "b", "c", "d"})) << c.why;
    EXPECT_EQ(g.node("a").ref("x"), "x") << c.why;
    EXPECT_TRUE(g.successors("d").empty()) << c.why;
  }
}

// A multiplication of p by itself holds one edge for its two operands.
TEST(UnlinkOperand, EdgeGoesWithTheLastKeyThatNamesTheOperand) {
  ModelGraph g;
  g.add_node("p", NodeAttributes{{"op", std::string("external")}});
  g.add_node("q", NodeAttributes{{"op", std::string("external")}});
  g.add_node("m", NodeAttributes{{"op", std::string("mul")}, {"x", NodeRef{"p"}},
                                 {"y", NodeRef{"p"}}});
  g.add_edge("p", "m");
  g.node("m").set("x", NodeRef{"q"});
  g.add_edge("q", "m");
  EXPECT_FALSE(unlink_operand(g, "p", "m"));
  EXPECT_TRUE(g.has_edge("p", "m"));
  g.node("m").set("y", NodeRef{"q"});
  EXPECT_TRUE(unlink_operand(g, "p", "m"));
  EXPECT_EQ(g.predecessors("m"), (Names{"q"}));
  EXPECT_FALSE(unlink_operand(g, "p", "m")) << "an edge already gone";
}

}  // namespace
}  // namespace bryndal::graph_rewire_test
