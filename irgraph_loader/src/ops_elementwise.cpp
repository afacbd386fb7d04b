// Handlers of the IR element-wise and activation operations: the one-input
// and two-input families with their one-line forwarders, AddN, Softmax and
// Log_softmax.

#include "bryndal/operation_names.h"
#include "ops_support.h"

namespace bryndal {

using irgraph::node_label;

namespace ir_elementwise {

constexpr std::size_t kUnaryInput = 0;
constexpr std::size_t kBinaryX = 0;
constexpr std::size_t kBinaryY = 1;
constexpr std::size_t kSoftmaxInput = 0;

// The operands' broadcast; shapes that do not broadcast fail as a shape
// check, so that the node is reported with its inputs.
Ints broadcast_or_fail(const Ints& x, const Ints& y) {
  try {
    return broadcast_shapes(x, y);
  } catch (const Error&) {
    irgraph::shape_assert(false, "operands of shapes " + shape_to_string(x) + " and " +
                                     shape_to_string(y) + " do not broadcast");
  }
  return {};
}

bool can_broadcast(const Ints& x, const Ints& y) {
  try {
    broadcast_shapes(x, y);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace ir_elementwise

// --- one input ---------------------------------------------------------------

void IrgraphLoader::import_unary(const ir::NodeDef& dnn_node, const std::string& op_name) {
  using namespace ir_elementwise;
  const std::string& name = dnn_node.name();
  const NodeAttributes& producer = get_node_from_graph(dnn_node, kUnaryInput);
  const std::string x = gen_name(dnn_node.input(static_cast<int>(kUnaryInput)));
  const Ints output_shape = irgraph::operand_shape(producer, dnn_node, "x");
  add_node_reading(
      nxgraph, name,
      NodeAttributes{{"op", op_name}, {"x", NodeRef{x}}, {"output_shape", output_shape}}, {x});
}

void IrgraphLoader::import_Abs(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kAbs); }
void IrgraphLoader::import_Cos(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kCos); }
void IrgraphLoader::import_Elu(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kElu); }
void IrgraphLoader::import_Exp(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kExp); }
void IrgraphLoader::import_Log(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kLog); }
void IrgraphLoader::import_Neg(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kNeg); }
void IrgraphLoader::import_Relu(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kRelu); }
void IrgraphLoader::import_Rsqrt(const ir::NodeDef& dnn_node) {
  import_unary(dnn_node, ops::kRsqrt);
}
void IrgraphLoader::import_Sin(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kSin); }
void IrgraphLoader::import_Tanh(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kTanh); }

void IrgraphLoader::import_Sigmoid(const ir::NodeDef& dnn_node) {
  import_unary(dnn_node, ops::kSigmoid);
}

// A square is x * x (the `sqr` node); only Sqrt is a square root.
void IrgraphLoader::import_Square(const ir::NodeDef& dnn_node) {
  import_unary(dnn_node, ops::kSqr);
}
void IrgraphLoader::import_Sqrt(const ir::NodeDef& dnn_node) { import_unary(dnn_node, ops::kSqrt); }

// The slope is the node's `alpha`, which the layer needs; without it the
// activation is unknown, so the node is refused rather than given a guess.
void IrgraphLoader::import_Leaky_relu(const ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  if (!dnn_node.attr().contains("alpha"))
    raise_value_error(node_label(name) + ": Leaky_relu carries no alpha, so its slope is unknown",
                      name);
  const double alpha = irgraph::attr_of(dnn_node, "alpha").f();
  import_unary(dnn_node, ops::kLeakyRelu);
  nxgraph.node(name).set("alpha", alpha);
}

// --- two inputs --------------------------------------------------------------

void IrgraphLoader::import_binary(const ir::NodeDef& dnn_node, const std::string& op_name) {
  using namespace ir_elementwise;
  const std::string& name = dnn_node.name();
  const Ints x_shape =
      irgraph::operand_shape(get_node_from_graph(dnn_node, kBinaryX), dnn_node, "x");
  const std::string x = gen_name(dnn_node.input(static_cast<int>(kBinaryX)));
  const Ints y_shape =
      irgraph::operand_shape(get_node_from_graph(dnn_node, kBinaryY), dnn_node, "y");
  const std::string y = gen_name(dnn_node.input(static_cast<int>(kBinaryY)));
  // The output is the operands' broadcast: the shape the IR records is
  // only a hint (often absent, open sizes read as 1), and the memory plan
  // sizes the node's buffer from this shape.
  Ints output_shape;
  if (!unsupported_nodes.empty() && !can_broadcast(x_shape, y_shape)) {
    // An operation passed through upstream gave an operand a shape it does
    // not have; the import goes on with the first operand's shape, so that
    // every unsupported node is reported before the import is refused.
    output_shape = x_shape;
  } else {
    irgraph::guarded_shape_check(*this, name, {x, y},
                                 [&] { output_shape = broadcast_or_fail(x_shape, y_shape); });
  }
  add_node_reading(nxgraph, name, NodeAttributes{{"op", op_name},
                                                 {"x", NodeRef{x}},
                                                 {"y", NodeRef{y}},
                                                 {"output_shape", output_shape}}, {x, y});
}

void IrgraphLoader::import_Add(const ir::NodeDef& dnn_node) { import_binary(dnn_node, ops::kAdd); }
void IrgraphLoader::import_AddV2(const ir::NodeDef& dnn_node) {
  import_binary(dnn_node, ops::kAdd);
}
void IrgraphLoader::import_BiasAdd(const ir::NodeDef& dnn_node) { import_Add(dnn_node); }
void IrgraphLoader::import_Div(const ir::NodeDef& dnn_node) { import_binary(dnn_node, ops::kDiv); }
void IrgraphLoader::import_Mul(const ir::NodeDef& dnn_node) { import_binary(dnn_node, ops::kMul); }
void IrgraphLoader::import_Sub(const ir::NodeDef& dnn_node) { import_binary(dnn_node, ops::kSub); }
void IrgraphLoader::import_Pow(const ir::NodeDef& dnn_node) { import_binary(dnn_node, ops::kPow); }

void IrgraphLoader::import_RealDiv(const ir::NodeDef& dnn_node) {
  import_binary(dnn_node, ops::kDiv);
}

// --- many inputs -------------------------------------------------------------

void IrgraphLoader::import_AddN(const ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  NodeRefs values;
  Ints output_shape;
  std::vector<Ints> shapes;
  // Every producer is imported before it is named, so that a producer listed
  // later enters the graph with its record and a pass-through is looked
  // through, as for input 0.
  for (int k = 0; k < dnn_node.input_size(); ++k) {
    const NodeAttributes& producer = get_node_from_graph(dnn_node, static_cast<std::size_t>(k));
    shapes.push_back(irgraph::operand_shape(producer, dnn_node, "values"));
    values.push_back(NodeRef{gen_name(dnn_node.input(k))});
  }
  std::vector<std::string> producers;
  for (const auto& value : values) producers.push_back(value.name);
  // The sum layer adds whole tensors: operands must agree in shape.
  irgraph::guarded_shape_check(*this, name, producers, [&] {
    for (const Ints& shape : shapes)
      irgraph::shape_assert(shape == shapes.front(),
                            "AddN operands of shapes " + shape_to_string(shapes.front()) +
                                " and " + shape_to_string(shape) + " differ");
  });
  if (!shapes.empty()) output_shape = shapes.front();
  add_node_reading(nxgraph, name,
                   NodeAttributes{{"op", std::string(ops::kAddN)},
                                  {"values", values},
                                  {"output_shape", output_shape}},
                   producers);
}

// --- softmax -----------------------------------------------------------------

void IrgraphLoader::add_softmax_node(const ir::NodeDef& dnn_node, const std::string& node_name) {
  using namespace ir_elementwise;
  const NodeAttributes& producer = get_node_from_graph(dnn_node, kSoftmaxInput);
  const std::string x = gen_name(dnn_node.input(static_cast<int>(kSoftmaxInput)));
  const Ints output_shape = irgraph::operand_shape(producer, dnn_node, "x");
  // IR activations are NHWC, and an IR softmax runs over the channels: the
  // last axis, whatever the rank.
  const std::int64_t last_axis =
      output_shape.empty() ? 0 : static_cast<std::int64_t>(output_shape.size()) - 1;
  add_node_reading(nxgraph, node_name, NodeAttributes{{"op", std::string(ops::kSoftmax)},
                                                      {"x", NodeRef{x}},
                                                      {"output_shape", output_shape},
                                                      {"axes", Ints{last_axis}}}, {x});
}

void IrgraphLoader::import_Softmax(const ir::NodeDef& dnn_node) {
  add_softmax_node(dnn_node, dnn_node.name());
}

// log(softmax(x)): a softmax under a name of its own, then the log layer
// under the IR name, which consumers and the output list reach.
void IrgraphLoader::import_Log_softmax(const ir::NodeDef& dnn_node) {
  using namespace ir_elementwise;
  const std::string& name = dnn_node.name();
  // The same on every import of the IR node, and marked as a node the
  // converter made.
  const std::string softmax = made_node_name(name, "_bd_softmax");
  add_softmax_node(dnn_node, softmax);
  const Ints output_shape = get_node_by_name(softmax).output_shape();
  add_node_reading(nxgraph, name, NodeAttributes{{"op", std::string(ops::kLog)},
                                                 {"x", NodeRef{softmax}},
                                                 {"output_shape", output_shape}}, {softmax});
}

}  // namespace bryndal
