// The shared graph-edit helpers: consumer re-pointing, the insertion idiom,
// renaming with references, generated names, and the pending edits of a
// pass.

#include "pass_fixtures.h"

namespace bryndal::passes_test::graph_edit_test {
namespace {

// The consumers split three ways: c, d and g read only old, q and e read only new, and p reads
// both. Edges are listed in the order the nodes were added, which gives the two lists asserted
// before the call.
TEST(RewireOutEdges, MovesEveryConsumerInOrderWithEveryReference) {
  GraphFixture f;
  f.input("old", {1, 4}).input("new", {1, 4}).input("z", {1, 4});
  f.node("c", op("mul", {{"x", operand("old")}, {"y", operand("old")}}));
  // p already has an edge from new, so moving its old operand must merge into that edge instead of
  // adding a second one.
  f.node("p", op("add", {{"x", operand("new")}, {"y", operand("old")}, {"activation", std::string("old")}}));
  f.node("q", op("relu", {{"x", operand("new")}}));
  // d lists old at two positions, so each occurrence has to be replaced in place while the z
  // entries between them stay where they are.
  f.node("d", op("concat", {{"values", refs({"z", "old", "z", "old"})}, {"axis", std::int64_t{1}}}));
  f.node("e", op("concat", {{"values", refs({"z", "new"})}, {"axis", std::int64_t{1}}}));
  // The op type is spelled like the node on purpose: a plain text replacement over all attributes
  // would turn it into new.
  f.node("g", op("old", {{"x", operand("old")}}));
  auto d = f.driver();
  // new's consumers are p, q, e (p was added first as new's consumer).
  ASSERT_EQ(consumers(*d, "new"), (Names{"p", "q", "e"}));
  ASSERT_EQ(consumers(*d, "old"), (Names{"c", "p", "d", "g"}));
  // A copy, not a reference, so that the comparison after the call can show that a node which
  // never read old is left entirely unchanged.
  const NodeAttributes e_before = rec(*d, "e");

  d->rewire_out_edges("old", "new");

  EXPECT_TRUE(consumers(*d, "old").empty());
  // p keeps its place; c and d come last, in old's order.
  EXPECT_EQ(consumers(*d, "new"), (Names{"p", "q", "e", "c", "d", "g"}));
  EXPECT_EQ(rec(*d, "g").op(), "old");
  EXPECT_EQ(rec(*d, "g").ref("x"), "new");
  EXPECT_EQ(rec(*d, "c").ref("x"), "new");
  EXPECT_EQ(rec(*d, "c").ref("y"), "new");
  // c names new under both x and y, yet there is one edge per pair of nodes, so its producer is
  // listed once.
  EXPECT_EQ(producers(*d, "c"), (Names{"new"}));
  EXPECT_EQ(rec(*d, "p").ref("y"), "new");
  EXPECT_EQ(producers(*d, "p"), (Names{"new"}));
  // A parameter text that equals a node name is no operand.
  EXPECT_EQ(rec(*d, "p").text("activation"), "old");
  EXPECT_EQ(rec(*d, "d").refs("values"), refs({"z", "new", "z", "new"}));
  EXPECT_TRUE(rec(*d, "e") == e_before);
  // Rewiring leaves the old node in the graph without consumers; removing it is a separate step.
  EXPECT_TRUE(has(*d, "old"));
  expect_consistent(*d);
}

TEST(RewireOutEdges, NodeWithoutConsumersChangesNothing) {
  GraphFixture f;
  f.input("old", {1}).input("new", {1});
  auto d = f.driver();
  // Having nothing to move is no error, so a caller need not check for consumers first.
  d->rewire_out_edges("old", "new");
  EXPECT_TRUE(consumers(*d, "new").empty());
}

// The three refusals are a node rewired to itself, a target that itself reads the previous node (b
// would end up reading b, a cycle), and a target that is not in the graph.
TEST(RewireOutEdges, RefusesWhatNoCallerMayAsk) {
  GraphFixture f;
  f.input("a", {1});
  f.node("b", op("relu", {{"x", operand("a")}}));
  auto d = f.driver();
  const struct {
    const char* previous;
    const char* next;
  } cases[] = {{"a", "a"}, {"a", "b"}, {"a", "missing"}};
  for (const auto& c : cases) {
    try {
      d->rewire_out_edges(c.previous, c.next);
      ADD_FAILURE() << c.previous << " -> " << c.next;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::assertion) << error.what();
    }
  }
  // The refused calls must not have moved an edge before raising.
  EXPECT_EQ(consumers(*d, "a"), (Names{"b"}));
}

TEST(InsertAfter, NewNodeTakesTheConsumersAndKeepsReadingTheExistingOne) {
  GraphFixture f;
  f.input("x", {1, 4});
  f.node("a", op("relu", {{"x", operand("x")}}));
  f.node("c1", op("neg", {{"x", operand("a")}}));
  f.node("c2", op("concat", {{"values", refs({"a", "x"})}, {"axis", std::int64_t{1}}}));
  auto d = f.driver();
  // The new node's own operand already names a. Only the earlier consumers c1 and c2 may move to
  // it; if its own x were moved as well, it would read itself.
  const std::string name =
      insert_after(*d, "a", "a_next", op("abs", {{"x", operand("a")}}), "a_moved");
  EXPECT_EQ(name, "a_next");
  EXPECT_EQ(consumers(*d, "a"), (Names{"a_next"}));
  EXPECT_EQ(rec(*d, "a_next").ref("x"), "a");
  EXPECT_EQ(consumers(*d, "a_next"), (Names{"c1", "c2"}));
  EXPECT_EQ(rec(*d, "c2").refs("values"), refs({"a_next", "x"}));
  expect_consistent(*d);
}

// The node that now produces an output's value bears the output's name.
TEST(InsertAfter, AtAModelOutputTheInsertedNodeTakesTheOutputName) {
  GraphFixture f;
  f.input("x", {1, 4});
  f.node("a", op("relu", {{"x", operand("x")}}));
  f.node("c", op("neg", {{"x", operand("a")}}));
  f.output("a").output("c");
  auto d = f.driver();
  // Since a is a model output, the relu gives up its name and becomes a_1, while the abs requested
  // as a_next ends up as a. Callers must go on with the returned name, because no node a_next
  // exists afterwards.
  const std::string name = insert_after(*d, "a", "a_next", op("abs", {{"x", operand("a")}}), "a");
  EXPECT_EQ(name, "a");
  EXPECT_EQ(rec(*d, "a").op(), "abs");
  EXPECT_EQ(rec(*d, "a").ref("x"), "a_1");
  EXPECT_EQ(rec(*d, "a_1").op(), "relu");
  EXPECT_EQ(rec(*d, "c").ref("x"), "a");
  EXPECT_FALSE(has(*d, "a_next"));
  // The output list keeps its names and order, which is why the nodes are renamed around it.
  EXPECT_EQ(d->orig_outputs, (Names{"a", "c"}));
  expect_consistent(*d);
}

TEST(FreeNodeName, AvoidsNodesAndStoredValues) {
  GraphFixture f;
  f.input("n", {1}).input("n_1", {1});
  f.constant("gone", floats({1}, {1}));
  auto d = f.driver();
  d->qz_nx_graph.remove_node("gone");
  EXPECT_EQ(free_node_name(*d, "m"), "m");
  // Both n and n_1 are taken, so the suffix counts on to 2, whereas the unused m above comes back
  // without a suffix.
  EXPECT_EQ(free_node_name(*d, "n"), "n_2");
  // Its value outlives the node; a new node must not inherit it.
  EXPECT_EQ(free_node_name(*d, "gone"), "gone_1");
}

TEST(PendingEdits, OperandsGoOnlyWhenNothingElseNeedsThem) {
  GraphFixture f;
  f.constant("shared", floats({1}, {1})).constant("own", floats({1}, {1}));
  f.constant("out", floats({1}, {1}));
  f.node("a", op("neg", {{"x", operand("shared")}}));
  f.node("b", op("add", {{"x", operand("shared")}, {"y", operand("own")}}));
  f.node("c", op("neg", {{"x", operand("out")}}));
  f.output("out").output("a").output("b").output("c");
  auto d = f.driver();
  PendingEdits edits(*d);
  // Three releases with three outcomes: shared still has the reader a, own loses its only reader,
  // and out loses its only reader but is a model output.
  edits.release_operand("shared", "b");
  edits.release_operand("own", "b");
  edits.release_operand("out", "c");
  EXPECT_TRUE(edits.apply());
  EXPECT_TRUE(has(*d, "shared"));
  EXPECT_EQ(consumers(*d, "shared"), (Names{"a"}));
  EXPECT_FALSE(has(*d, "own"));
  EXPECT_TRUE(d->tensor_dict.count("own"));
  // A model output loses its edge but never its node.
  EXPECT_TRUE(has(*d, "out"));
  EXPECT_TRUE(consumers(*d, "out").empty());
  // The first apply() consumed the queued edits, so a second one has nothing to do and reports no
  // change.
  EXPECT_FALSE(edits.apply());
  // Releasing an output as an operand quietly keeps its node, but asking outright for its removal
  // is an error.
  EXPECT_THROW(edits.remove_node("out"), Error);
}

// Fusion: the absorbed output's consumers move to the survivor, which then
// takes the output's name, with every reference following the rename.
TEST(PendingEdits, AbsorbedOutputNameGoesToTheSurvivor) {
  GraphFixture f;
  f.input("x", {1, 4});
  f.node("s", op("relu", {{"x", operand("x")}}));
  f.node("m", op("neg", {{"x", operand("s")}}));
  f.node("after", op("concat", {{"values", refs({"m", "x"})}, {"axis", std::int64_t{1}}}));
  f.output("m").output("after");
  auto d = f.driver();
  PendingEdits edits(*d);
  // The first argument is the node that disappears, the second the one that survives. The relu s
  // therefore ends up under the name m, and the neg is gone.
  edits.absorb("m", "s");
  EXPECT_TRUE(edits.apply());
  EXPECT_FALSE(has(*d, "s"));
  EXPECT_EQ(rec(*d, "m").op(), "relu");
  EXPECT_EQ(rec(*d, "after").refs("values"), refs({"m", "x"}));
  // Each pair holds the new name first and the former name second.
  EXPECT_EQ(d->relabeled_names, (std::vector<std::pair<std::string, std::string>>{{"m", "s"}}));
  expect_consistent(*d);

  PendingEdits more(*d);
  // The survivor m already bears an output name and could not take after's as well. The refusal
  // comes from absorb() itself, before any apply().
  EXPECT_THROW(more.absorb("after", "m"), Error) << "a survivor that is an output";
}

}  // namespace
}  // namespace bryndal::passes_test::graph_edit_test
