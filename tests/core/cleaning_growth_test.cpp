#include <gtest/gtest.h>

#include "bryndal/import_trim.h"

namespace bryndal {
namespace {

// A cleaning that adds and removes: the line counts what the cleaned graph
// kept of each step's nodes, and what left it.
TEST(CleaningGrowth, SaysWhatTheCleaningAddedThatTheGraphKept) {
  ModelGraph graph;
  for (const char* name : {"x", "conv", "pool"}) graph.add_node(name);
  CleaningGrowth growth(graph);
  growth.run("fused activations as layers of their own", [&] {
    graph.add_node("conv_relu");
    graph.add_node("pool_relu");
  });
  // Made and removed again: no part of what the graph grew by.
  growth.run("transposes", [&] {
    graph.add_node("t0");
    graph.add_node("t1");
  });
  graph.remove_node("t0");
  graph.remove_node("t1");
  graph.remove_node("pool");
  graph.add_node("made_elsewhere");
  EXPECT_EQ(growth.line(),
            "The cleaning added 3 nodes (fused activations as layers of their own: 2, other: 1) "
            "and removed 1");
}

TEST(CleaningGrowth, SaysNothingOfAGraphThatDidNotGrow) {
  ModelGraph graph;
  for (const char* name : {"x", "y"}) graph.add_node(name);
  CleaningGrowth growth(graph);
  growth.run("transposes", [&] { graph.add_node("t"); });
  graph.remove_node("y");
  EXPECT_EQ(growth.line(), "");
}

}  // namespace
}  // namespace bryndal
