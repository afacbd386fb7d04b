// The helpers every importer makes nodes with: a free name for a node the
// converter makes, a node added with its operands' edges, and the hard
// swish chain both importers lower.

#include <gtest/gtest.h>

#include <set>

#include "bryndal/graph.h"
#include "bryndal/lowerings.h"
#include "bryndal/tensor.h"

namespace bryndal {
namespace {

using Names = std::vector<std::string>;
using Edges = std::vector<Edge>;

TEST(MadeNodes, AFreeNameIsTheBaseOrTheFirstFreeNumberedOne) {
  ModelGraph g;
  g.add_node("y_bd_3");
  const std::set<std::string, std::less<>> model{"y_bd_3_1", "z"};
  const NameReserved reserved = [&](std::string_view name) { return model.count(name) != 0; };
  const struct {
    const char* base;
    const char* name;
  } cases[] = {
      {"y_bd_6", "y_bd_6"},      // free
      {"y_bd_3", "y_bd_3_2"},    // a node, and the first number a later tensor of the model
      {"z", "z_1"},              // a tensor of the model whose node comes later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(free_node_name(g, c.base, reserved), c.name);
  }
  EXPECT_EQ(free_node_name(g, "y_bd_3"), "y_bd_3_1");
}

TEST(MadeNodes, ANodeComesWithAnEdgeFromEachOperandInOrder) {
  ModelGraph g;
  g.add_node("x");
  g.add_node("w");
  NodeAttributes& added = add_node_reading(
      g, "y", {{"op", std::string("mul")}, {"x", NodeRef{"x"}}, {"y", NodeRef{"w"}}}, {"w", "x"});
  EXPECT_EQ(added.op(), "mul");
  EXPECT_EQ(g.in_edges("y"), (Edges{{"w", "y"}, {"x", "y"}}));
  // An operand named twice is one edge; one without a node yet gets an
  // empty one, which its own add fills later.
  add_node_reading(g, "s", {{"op", std::string("add")}}, {"y", "y", "later"});
  EXPECT_EQ(g.in_edges("s"), (Edges{{"y", "s"}, {"later", "s"}}));
  EXPECT_EQ(g.node_names(), (Names{"x", "w", "y", "s", "later"}));

  EXPECT_EQ(add_made_node(g, "y", {{"op", std::string("relu")}}, {"x"}), "y_1");
  EXPECT_EQ(g.node("y_1").op(), "relu");
  EXPECT_EQ(g.predecessors("y_1"), (Names{"x"}));

  add_operand(g, "y_1", "bias", "w");
  EXPECT_EQ(g.node("y_1").ref("bias"), "w");
  EXPECT_EQ(g.predecessors("y_1"), (Names{"x", "w"}));
}

// The chain's records as each importer made them before it was shared: the
// ONNX ones carry a layout tag, the TensorFlow Lite ones none.
TEST(MadeNodes, HardSwishIsOneChainWithOrWithoutLayoutTags) {
  for (const bool tagged : {false, true}) {
    SCOPED_TRACE(tagged ? "tagged" : "untagged");
    ModelGraph g;
    g.add_node("x", {{"op", std::string("external")}});
    const std::optional<Value> format =
        tagged ? std::optional<Value>(std::string("nchw")) : std::nullopt;
    // A tensor of the model bears the first name of the chain.
    lower_hard_swish(g, "h", "x", {1, 4}, format,
                     [](std::string_view name) { return name == "h_bd_3"; });
    EXPECT_EQ(g.node_names(),
              (Names{"x", "h_bd_3_1", "h_bd_plus_3", "h_bd_relu6", "h_bd_6", "h_bd_div6", "h"}));
    const NodeAttributes& three = g.node("h_bd_3_1");
    EXPECT_EQ(three.keys(), tagged ? (Names{"op", "output_shape", "datatype", "format", "np_tensor"})
                                   : (Names{"op", "output_shape", "datatype", "np_tensor"}));
    EXPECT_EQ(three.tensor("np_tensor").as_doubles(), std::vector<double>{3.0});
    EXPECT_EQ(g.node("h_bd_6").tensor("np_tensor").as_doubles(), std::vector<double>{6.0});
    const struct {
      const char* name;
      const char* op;
      Names operands;
    } steps[] = {{"h_bd_plus_3", "add", {"x", "h_bd_3_1"}},
                 {"h_bd_relu6", "relu6", {"h_bd_plus_3"}},
                 {"h_bd_div6", "div", {"h_bd_relu6", "h_bd_6"}},
                 {"h", "mul", {"x", "h_bd_div6"}}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const NodeAttributes& record = g.node(step.name);
      EXPECT_EQ(record.op(), step.op);
      EXPECT_EQ(g.predecessors(step.name), step.operands);
      EXPECT_EQ(record.ref("x"), step.operands[0]);
      EXPECT_EQ(record.output_shape(), (Ints{1, 4}));
      EXPECT_EQ(record.datatype(), DType::float32);
      EXPECT_EQ(record.has("format"), tagged);
      if (tagged) {
        EXPECT_EQ(record.text("format"), "nchw");
      }
    }
  }
}

}  // namespace
}  // namespace bryndal
