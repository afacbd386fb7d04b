// The pending edits of an importer's cleaning pass: a graph and its output
// names, without a driver or a renaming record.

#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "bryndal/graph_edit.h"

namespace bryndal::graph_edit_core_test {
namespace {

using Names = std::vector<std::string>;

NodeAttributes reads(const std::string& op, const std::string& operand) {
  return NodeAttributes{{"op", op}, {"input", NodeRef{operand}}};
}

// x -> pad -> conv -> quant -> tail, each reading the one before under
// `input`, and conv reading a filter w.
ModelGraph chain() {
  ModelGraph g;
  g.add_node("x", NodeAttributes{{"op", std::string("external")}});
  g.add_node("w", NodeAttributes{{"op", std::string("constant")}});
  g.add_node("pad", reads("pad", "x"));
  g.add_node("conv", reads("conv", "pad"));
  g.node("conv").set("filter", NodeRef{"w"});
  g.add_node("quant", reads("quant", "conv"));
  g.add_node("tail", reads("relu", "quant"));
  g.add_edge("x", "pad");
  g.add_edge("pad", "conv");
  g.add_edge("w", "conv");
  g.add_edge("conv", "quant");
  g.add_edge("quant", "tail");
  return g;
}

// A pad folded into the convolution behind it: the convolution reads the
// pad's input at once, and the pad goes when the edits are applied.
TEST(ImporterEdits, BypassRepointsNowAndRemovesAfterTheScan) {
  ModelGraph g = chain();
  const Names outputs{"tail"};
  PendingEdits edits(g, outputs);
  edits.bypass("pad", "x");
  EXPECT_EQ(g.node("conv").ref("input"), "x");
  EXPECT_EQ(g.predecessors("conv"), (Names{"w", "x"}));
  EXPECT_TRUE(g.has_node("pad"));
  EXPECT_TRUE(g.successors("pad").empty());
  EXPECT_TRUE(edits.apply());
  EXPECT_FALSE(g.has_node("pad"));
  EXPECT_EQ(g.successors("x"), (Names{"conv"}));
  EXPECT_FALSE(edits.apply());
}

TEST(ImporterEdits, AnOutputIsNeverCutOutNorFoldedInto) {
  ModelGraph g = chain();
  const Names outputs{"pad", "conv"};
  PendingEdits edits(g, outputs);
  EXPECT_THROW(edits.bypass("pad", "x"), Error);
  EXPECT_THROW(edits.absorb("quant", "conv"), Error);
  EXPECT_THROW(edits.remove_node("pad"), Error);
  EXPECT_EQ(g.node("conv").ref("input"), "pad");
  EXPECT_EQ(g.successors("conv"), (Names{"quant"}));
  EXPECT_FALSE(edits.apply());
}

// A quantise node merged into its producer: its reader reads the producer,
// which takes over the output name once the quantise node is gone.
TEST(ImporterEdits, AbsorbedOutputPassesItsNameWithoutARenamingRecord) {
  ModelGraph g = chain();
  const Names outputs{"quant"};
  PendingEdits edits(g, outputs);
  edits.absorb("quant", "conv");
  EXPECT_EQ(g.node("tail").ref("input"), "conv");
  EXPECT_TRUE(edits.apply());
  EXPECT_FALSE(g.has_node("conv"));
  EXPECT_EQ(g.node("quant").op(), "conv");
  EXPECT_EQ(g.node("tail").ref("input"), "quant");
  EXPECT_EQ(g.predecessors("quant"), (Names{"pad", "w"}));
  EXPECT_EQ(g.successors("quant"), (Names{"tail"}));
}

// One dequantised tensor read by two operands, and by a second node: its
// edge goes with the last operand that lets go, its node with its last
// reader.
TEST(ImporterEdits, DroppedOperandGoesWithItsLastReader) {
  ModelGraph g;
  g.add_node("p", NodeAttributes{{"op", std::string("external")}});
  g.add_node("d", reads("dequant", "p"));
  g.add_node("m", NodeAttributes{{"op", std::string("add")}, {"x", NodeRef{"d"}},
                                 {"y", NodeRef{"d"}}});
  g.add_node("n", reads("neg", "d"));
  g.add_edge("p", "d");
  g.add_edge("d", "m");
  g.add_edge("d", "n");
  const Names outputs{"m", "n"};
  PendingEdits edits(g, outputs);
  g.node("m").set("x", NodeRef{"p"});
  edits.drop_operand("d", "m");
  EXPECT_TRUE(g.has_edge("d", "m")) << "y still names it";
  g.node("m").set("y", NodeRef{"p"});
  edits.drop_operand("d", "m");
  EXPECT_FALSE(g.has_edge("d", "m"));
  EXPECT_TRUE(g.has_edge("d", "n"));
  g.node("n").set("input", NodeRef{"p"});
  edits.drop_operand("d", "n");
  edits.apply();
  EXPECT_FALSE(g.has_node("d"));
  EXPECT_TRUE(g.successors("p").empty()) << "the caller adds the edges from p";
}

}  // namespace
}  // namespace bryndal::graph_edit_core_test
