// One-input and two-input element-wise operations, AddN, Softmax and
// Log_softmax.

#include "ops_fixtures.h"

namespace bryndal::ir_test {
namespace ops_elementwise_test {

using Names = std::vector<std::string>;

// The producer x is listed after f, so it must be imported on f's demand. The shape is derived
// from the input with an open size read as 1: {-1, 4, 4, 3} gives {1, 4, 4, 3}, and the recorded
// {-1, 99} has no effect.
TEST(IrUnary, EveryOperationGetsItsOwnNodeOverInputZero) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Abs", "abs"},   {"Cos", "cos"},     {"Elu", "elu"},         {"Exp", "exp"},
      {"Log", "log"},   {"Neg", "neg"},     {"Relu", "relu"},       {"Rsqrt", "rsqrt"},
      {"Sin", "sin"},   {"Tanh", "tanh"},   {"Sigmoid", "sigmoid"},
      // A square is x * x, never a square root.
      {"Square", "sqr"}, {"Sqrt", "sqrt"},
  };
  for (const auto& [ir_op, op] : cases) {
    IrGraph g;
    // Listed before its producer, with an output index, a control input
    // and a recorded shape that differs from the input's.
    g.add("f", ir_op, {"x:0", "^x"}, Ints{-1, 99});
    g.input("x", {-1, 4, 4, 3});
    const Outcome o = import_ok(g);
    const NodeAttributes& f = o.node("f");
    // Comparing vectors pins the order of the keys as well as the set of them.
    EXPECT_EQ(f.keys(), (Names{"op", "x", "output_shape"})) << ir_op;
    EXPECT_EQ(f.op(), op) << ir_op;
    EXPECT_EQ(f.ref("x"), "x");
    EXPECT_EQ(f.output_shape(), (Ints{1, 4, 4, 3}));
    EXPECT_EQ(names_of(o.graph()), (Names{"x", "f"}));
    // The data input x:0 and the control input ^x name one producer, and the graph holds one edge
    // for it.
    EXPECT_EQ(o.graph().predecessors("f"), Names{"x"});
  }
}

// The slope is read from the float attribute alpha and compared as a double. 0.25 is exact in
// binary, so the widening changes nothing; a slope such as 0.1f would not equal 0.1 here.
TEST(IrUnary, LeakyReluCarriesItsSlopeOrIsRefused) {
  IrGraph g;
  g.input("x", {1, 8});
  (*g.add("l", "Leaky_relu", {"x"}).mutable_attr())["alpha"].set_f(0.25f);
  const Outcome o = import_ok(g);
  EXPECT_EQ(o.node("l").keys(), (Names{"op", "x", "output_shape", "alpha"}));
  EXPECT_EQ(o.node("l").op(), "leaky_relu");
  EXPECT_DOUBLE_EQ(o.node("l").number("alpha"), 0.25);

  IrGraph h;
  h.input("x", {1, 8});
  h.add("l", "Leaky_relu", {"x"});
  expect_refusal(import_graph(h), "l", ErrorKind::value,
                 "IR node 'l': Leaky_relu carries no alpha");
}

// The reference must name x, the producer behind the identity, and not mid.
TEST(IrUnary, APassThroughOperandIsLookedThrough) {
  IrGraph g;
  g.input("x", {1, 8});
  g.add("mid", "Identity", {"x"});
  g.add("r", "Relu", {"mid"});
  const Outcome o = import_ok(g);
  EXPECT_EQ(o.node("r").ref("x"), "x");
  EXPECT_EQ(o.node("r").output_shape(), (Ints{1, 8}));
}

// Shapes are aligned from the last axis and a size of 1 stretches to the other operand's size.
// {-1, 25, 25, 8} with {-1, 8} first becomes [1, 25, 25, 8] and [1, 8], then [1, 25, 25, 8]; {2,
// 1} with {1, 3} gives {2, 3}, where both sides stretch.
TEST(IrBinary, OperandsKeepTheirPlacesAndTheShapeIsTheirBroadcast) {
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"Add", "add"}, {"AddV2", "add"}, {"BiasAdd", "add"}, {"Div", "div"},
      {"RealDiv", "div"}, {"Mul", "mul"}, {"Sub", "sub"},   {"Pow", "pow"},
  };
  struct Case {
    Ints x;
    Ints y;
    Ints shape;
  };
  // The recorded shape is ignored: often absent, open sizes read as 1.
  const std::vector<Case> shapes = {
      {{-1, 8, 8, 16}, {16}, {1, 8, 8, 16}},
      {{16}, {-1, 8, 8, 16}, {1, 8, 8, 16}},
      {{-1, 25, 25, 8}, {-1, 8}, {1, 25, 25, 8}},
      {{2, 1}, {1, 3}, {2, 3}},
  };
  for (const auto& [ir_op, op] : ops) {
    for (const auto& c : shapes) {
      IrGraph g;
      // The node comes before its operands, and b is listed before a. The expected order a, b, s
      // therefore follows from operands being imported in operand order, not in file order. The
      // third operand c must get neither a key nor an edge.
      g.add("s", ir_op, {"a", "b:0", "c"}, Ints{-1, 1});
      g.input("b", c.y);
      g.input("a", c.x);
      g.input("c", {7});
      const Outcome o = import_ok(g);
      const NodeAttributes& s = o.node("s");
      EXPECT_EQ(s.keys(), (Names{"op", "x", "y", "output_shape"}));
      EXPECT_EQ(s.op(), op);
      EXPECT_EQ(s.ref("x"), "a");
      EXPECT_EQ(s.ref("y"), "b");
      EXPECT_EQ(s.output_shape(), c.shape) << ir_op;
      EXPECT_EQ(o.graph().predecessors("s"), (Names{"a", "b"}));
      EXPECT_EQ(names_of(o.graph()), (Names{"a", "b", "s"})) << "producers first; c is unread";
    }
  }
}

// Edges are kept per producer, references per operand. A multiply of a by itself has two
// references but an in-degree of 1, so the number of edges does not tell how many operands a node
// reads.
TEST(IrBinary, OneProducerTwiceGivesOneEdge) {
  IrGraph g;
  g.input("a", {1, 4});
  g.add("m", "Mul", {"a", "a:0"});
  const Outcome o = import_ok(g);
  EXPECT_EQ(o.node("m").ref("x"), "a");
  EXPECT_EQ(o.node("m").ref("y"), "a");
  EXPECT_EQ(o.graph().in_degree("m"), 1u);
}

// The two failures leave different graphs. Shapes 3 and 4 clash after s and its edges were added,
// so s stays with an empty record; a missing operand stops the import before s is added at all.
TEST(IrBinary, OperandsThatDoNotBroadcastOrAMissingOperandFail) {
  IrGraph g;
  g.input("a", {1, 3});
  g.input("b", {1, 4});
  g.add("s", "Sub", {"a", "b"});
  expect_shape_failure(import_graph(g), "s", {"a", "b"},
                       "operands of shapes [1, 3] and [1, 4] do not broadcast");

  IrGraph h;
  h.input("a", {1, 3});
  h.add("s", "Add", {"a"});
  expect_refusal(import_graph(h), "s", ErrorKind::assertion,
                 "Bad index for accessing dnn node s op input 1");
}

// Values keep operand order and repeats, a, b, c, a, while the edges hold a once. The identity is
// still a node of the graph, placed after the c it reads, although the sum refers to c directly.
TEST(IrAddN, ListsEveryOperandAndImportsEachBeforeNamingIt) {
  IrGraph g;
  g.input("a", {1, 8, 8, 16});
  g.add("s", "AddN", {"a", "b:0", "id", "a:0"});
  // Listed after the sum: imported on its demand, the identity looked
  // through.
  g.input("b", {1, 8, 8, 16});
  g.input("c", {1, 8, 8, 16});
  g.add("id", "Identity", {"c"});
  const Outcome o = import_ok(g);
  const NodeAttributes& s = o.node("s");
  EXPECT_EQ(s.keys(), (Names{"op", "values", "output_shape"}));
  EXPECT_EQ(s.op(), "add_n");
  EXPECT_EQ(s.refs("values"), (NodeRefs{{"a"}, {"b"}, {"c"}, {"a"}}));
  EXPECT_EQ(s.output_shape(), (Ints{1, 8, 8, 16}));
  EXPECT_EQ(o.graph().predecessors("s"), (Names{"a", "b", "c"}));
  EXPECT_EQ(names_of(o.graph()), (Names{"a", "b", "c", "id", "s"}));

  // The last axes differ, 8 against 4. Both operands are imported and linked before the shapes are
  // compared, which is why the failed node has edges from a and b.
  IrGraph h;
  h.input("a", {1, 8});
  h.input("b", {1, 4});
  h.add("s", "AddN", {"a", "b"});
  expect_shape_failure(import_graph(h), "s", {"a", "b"}, "AddN operands of shapes");
}

// IR activations are NHWC: the softmax runs over the last axis.
TEST(IrSoftmax, RunsOverTheLastAxis) {
  // The axis is the input's rank less one: rank 4 gives 3 and rank 1 gives 0. The recorded shape
  // below has rank 4 in each case, so an axis taken from it would be wrong for the inputs of rank
  // 1, 2 and 3.
  const std::vector<std::pair<Ints, Ints>> cases = {
      {{-1, 1001}, {1}}, {{-1, 7, 7, 21}, {3}}, {{-1, 5, 10}, {2}}, {{6}, {0}}};
  for (const auto& [shape, axes] : cases) {
    IrGraph g;
    g.add("p", "Softmax", {"logits:0"}, Ints{-1, 1, 1, 1001});
    g.input("logits", shape);
    const Outcome o = import_ok(g);
    const NodeAttributes& p = o.node("p");
    EXPECT_EQ(p.keys(), (Names{"op", "x", "output_shape", "axes"}));
    EXPECT_EQ(p.op(), "softmax");
    EXPECT_EQ(p.ref("x"), "logits");
    EXPECT_EQ(p.ints("axes"), axes);
    EXPECT_EQ(names_of(o.graph()), (Names{"logits", "p"}));
  }
}

// The softmax gets a derived name and the log keeps the IR name q. Consumers look their operand up
// by IR name, so r reads the log without knowing that a second node exists.
TEST(IrSoftmax, LogSoftmaxIsASoftmaxThenALog) {
  IrGraph g;
  g.input("a", {-1, 10});
  g.add("q", "Log_softmax", {"a"});
  g.add("r", "Relu", {"q"});
  const Outcome o = import_ok(g);
  EXPECT_EQ(names_of(o.graph()), (Names{"a", "q_bd_softmax", "q", "r"}));
  const NodeAttributes& inner = o.node("q_bd_softmax");
  EXPECT_EQ(inner.op(), "softmax");
  EXPECT_EQ(inner.ref("x"), "a");
  EXPECT_EQ(inner.ints("axes"), (Ints{1}));
  const NodeAttributes& log = o.node("q");
  EXPECT_EQ(log.keys(), (Names{"op", "x", "output_shape"}));
  EXPECT_EQ(log.op(), "log");
  EXPECT_EQ(log.ref("x"), "q_bd_softmax");
  EXPECT_EQ(log.output_shape(), (Ints{1, 10}));
  EXPECT_EQ(o.node("r").ref("x"), "q");
  EXPECT_EQ(o.result->outputs, Names{"r"});
}

// Operands are counted from zero, so a node with no inputs fails on input 0, before p is added to
// the graph.
TEST(IrSoftmax, NoInputIsABadIndex) {
  IrGraph g;
  g.add("p", "Softmax");
  expect_refusal(import_graph(g), "p", ErrorKind::assertion,
                 "Bad index for accessing dnn node p op input 0");
}

}  // namespace ops_elementwise_test
}  // namespace bryndal::ir_test
