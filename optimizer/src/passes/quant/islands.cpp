// Float islands in quantised models: a pool or an exponent that runs in
// floating point between a `dequant` and a `quant` reads and writes the
// quantised tensors instead, and a quantised sigmoid is spelt out as float
// arithmetic between a `dequant` and a `quant`.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bryndal/graph_edit.h"
#include "bryndal/look_back_walk.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "passes_quant_support.h"

namespace bryndal {
namespace quant_islands {

using quant_passes::datatype_of;

// The record carries an integer element type with a scale and a zero point
// as tensors: it holds stored integers whose real values the parameters
// give.
bool holds_quantised_integers(const NodeAttributes& record) {
  const std::optional<DType> type = datatype_of(record);
  const Value* scale = record.find("quant_scale");
  const Value* zero_point = record.find("zero_point");
  return type && is_integer(*type) && scale && std::holds_alternative<Tensor>(*scale) &&
         zero_point && std::holds_alternative<Tensor>(*zero_point);
}

// The node that `key` names, when the record names one that exists.
std::optional<std::string> operand_node(const ModelGraph& graph, const NodeAttributes& record,
                                        const char* key) {
  const Value* value = record.find(key);
  const auto* ref = value ? std::get_if<NodeRef>(value) : nullptr;
  if (!ref || !graph.has_node(ref->name)) return std::nullopt;
  return ref->name;
}

bool has_op(const ModelGraph& graph, const std::string& node, std::string_view op) {
  const std::string* text = graph.node(node).find_op();
  return text && *text == op;
}

// The dequant's input when removing the dequant keeps every value: the
// input holds the quantised integers the dequant turned into reals. A
// dequant of float16 data, or of integers without parameters, has nothing
// a quantised reader could take over.
std::optional<std::string> quantised_source(const ModelGraph& graph, const std::string& dequant) {
  const std::optional<std::string> source = operand_node(graph, graph.node(dequant), "x");
  if (!source || !holds_quantised_integers(graph.node(*source))) return std::nullopt;
  return source;
}

// The element type and quantisation of `from`, each tensor a copy of its
// own, written onto `to`.
void copy_quantisation(const NodeAttributes& from, NodeAttributes& to) {
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
    if (const Value* value = from.find(key)) to.set(key, *value);
  to.set("datatype", from.at("datatype"));
}

// --- quantised pooling -------------------------------------------------------

// dequant -> [reshape] -> pool -> [reshape] -> quant, each link the only
// consumer of the one before it, except that the dequant may feed others.
struct PoolIsland {
  std::string pool;
  std::string dequant;
  std::string source;  // what the dequant reads
  std::string quant;
  std::optional<std::string> input_reshape;
  std::optional<std::string> output_reshape;
};

std::optional<PoolIsland> match_pool_island(const BryndalOptimizer& driver,
                                            const std::string& pool) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!has_op(graph, pool, ops::kMaxPool) && !has_op(graph, pool, ops::kAvgPool))
    return std::nullopt;
  PoolIsland island{pool, {}, {}, {}, std::nullopt, std::nullopt};
  const std::optional<std::string> input = operand_node(graph, graph.node(pool), "input");
  const std::optional<std::string> output = single_consumer(graph, pool);
  if (!input || !output) return std::nullopt;
  if (!has_op(graph, *input, ops::kDequant) && !has_op(graph, *input, ops::kReshape))
    return std::nullopt;
  if (!has_op(graph, *output, ops::kQuant) && !has_op(graph, *output, ops::kReshape))
    return std::nullopt;

  island.dequant = *input;
  if (has_op(graph, *input, ops::kReshape)) {
    const std::optional<std::string> dequant = operand_node(graph, graph.node(*input), "input");
    if (!dequant || !has_op(graph, *dequant, ops::kDequant) || graph.out_degree(*input) != 1)
      return std::nullopt;
    island.input_reshape = *input;
    island.dequant = *dequant;
  }
  island.quant = *output;
  if (has_op(graph, *output, ops::kReshape)) {
    const std::optional<std::string> quant = single_consumer(graph, *output);
    if (!quant || !has_op(graph, *quant, ops::kQuant)) return std::nullopt;
    island.output_reshape = *output;
    island.quant = *quant;
  }

  const std::optional<std::string> source = quantised_source(graph, island.dequant);
  if (!source || !holds_quantised_integers(graph.node(island.quant))) return std::nullopt;
  island.source = *source;
  // The pool and the reshapes change their element type: a model output
  // among them would change what the model delivers.
  for (const std::optional<std::string>& changed :
       {std::optional<std::string>(pool), island.input_reshape, island.output_reshape})
    if (changed && is_model_output(driver, *changed)) return std::nullopt;
  return island;
}

void rewrite_pool_island(BryndalOptimizer& driver, const PoolIsland& island,
                         PendingEdits& edits) {
  ModelGraph& graph = driver.qz_nx_graph;
  const NodeAttributes& quant = graph.node(island.quant);
  copy_quantisation(quant, graph.node(island.pool));
  if (island.output_reshape) copy_quantisation(quant, graph.node(*island.output_reshape));
  // The quant's consumers (and, for a model output, its name) pass to the
  // last node of the island.
  edits.absorb(island.quant, island.output_reshape.value_or(island.pool));

  // The first reader of the dequant's data reads the stored integers; an
  // input reshape shares their buffer and so takes their element type and
  // quantisation.
  const std::string reader = island.input_reshape.value_or(island.pool);
  NodeAttributes& record = graph.node(reader);
  record.set("input", NodeRef{island.source});
  if (island.input_reshape) copy_quantisation(graph.node(island.source), record);
  graph.add_edge(island.source, reader);
  // A dequant that others still read stays for them.
  edits.drop_operand(island.dequant, reader);
}

// --- quantised exponent ------------------------------------------------------

// dequant -> float32 exp -> quant, directly, the quant the exp's only
// consumer.
struct ExpIsland {
  std::string exp;
  std::string dequant;
  std::string source;
  std::string quant;
};

std::optional<ExpIsland> match_exp_island(const BryndalOptimizer& driver,
                                          const std::string& exp) {
  const ModelGraph& graph = driver.qz_nx_graph;
  // An exp without an element type (IR graphs carry none) is not known to
  // be float and is left alone.
  if (!has_op(graph, exp, ops::kExp) || datatype_of(graph.node(exp)) != DType::float32)
    return std::nullopt;
  const std::optional<std::string> dequant = operand_node(graph, graph.node(exp), "x");
  if (!dequant || !has_op(graph, *dequant, ops::kDequant)) return std::nullopt;
  const std::optional<std::string> quant = single_consumer(graph, exp);
  if (!quant || !has_op(graph, *quant, ops::kQuant)) return std::nullopt;
  const std::optional<std::string> source = quantised_source(graph, *dequant);
  if (!source || !holds_quantised_integers(graph.node(*quant))) return std::nullopt;
  // The exp's own value turns quantised: not when the model delivers it.
  if (is_model_output(driver, exp)) return std::nullopt;
  return ExpIsland{exp, *dequant, *source, *quant};
}

void rewrite_exp_island(BryndalOptimizer& driver, const ExpIsland& island,
                        PendingEdits& edits) {
  ModelGraph& graph = driver.qz_nx_graph;
  NodeAttributes& exp = graph.node(island.exp);
  copy_quantisation(graph.node(island.quant), exp);
  exp.set("x", NodeRef{island.source});
  graph.add_edge(island.source, island.exp);
  edits.drop_operand(island.dequant, island.exp);
  edits.absorb(island.quant, island.exp);
}

// --- sigmoid expansion -------------------------------------------------------

constexpr const char* kDequantSuffix = "_bd_sig_expand_dequant";
constexpr const char* kMinusOneSuffix = "_bd_sig_expand_minus_one";
constexpr const char* kNegSuffix = "_bd_sig_expand_neg";
constexpr const char* kExpSuffix = "_bd_sig_expand_exp";
constexpr const char* kOneSuffix = "_bd_sig_expand_one";
constexpr const char* kAddSuffix = "_bd_sig_expand_add";
constexpr const char* kDivSuffix = "_bd_sig_expand_div";

bool is_expandable_sigmoid(const ModelGraph& graph, const std::string& name) {
  const NodeAttributes& record = graph.node(name);
  if (!has_op(graph, name, ops::kSigmoid) || !record.has("quant_scale")) return false;
  const Value* shape = record.find("output_shape");
  return operand_node(graph, record, "x") && shape && std::holds_alternative<Ints>(*shape) &&
         graph.has_edge(record.ref("x"), name);
}

// Adds a float32 node reading `x` (and `y`) under a free name made from
// `base`, with the edges from its operands; returns its name.
std::string add_float_node(BryndalOptimizer& driver, const std::string& base, const char* op,
                           const std::string& x, const std::optional<std::string>& y,
                           const Ints& shape) {
  NodeAttributes record{{"op", std::string(op)}, {"x", NodeRef{x}}};
  if (y) record.set("y", NodeRef{*y});
  record.set("datatype", DType::float32);
  record.set("output_shape", shape);
  std::vector<std::string> operands{x};
  if (y) operands.push_back(*y);
  return add_made_node(driver, base, std::move(record), operands);
}

std::string add_float_constant(BryndalOptimizer& driver, const std::string& base, float value) {
  const std::string name = free_node_name(driver, base);
  driver.qz_nx_graph.add_node(name, {{"op", std::string(ops::kConstant)},
                                     {"datatype", DType::float32},
                                     {"output_shape", Ints{1}}});
  driver.tensor_dict.insert_or_assign(name, Tensor::from_vector<float>({value}, {1}));
  return name;
}

// The sigmoid S of input I becomes I -> dequant -> 1 / (1 + exp(-v)) ->
// quant, the quant being S itself, so its consumers and its output name
// hold. The form never divides two infinities: exp(-v) overflows to
// infinity only for very negative v, where 1 / (1 + inf) is the exact 0,
// while exp(v) / (exp(v) + 1) gives NaN once exp(v) overflows (v > 88 in
// float32).
void expand_sigmoid(BryndalOptimizer& driver, const std::string& sigmoid) {
  ModelGraph& graph = driver.qz_nx_graph;
  const std::string input = graph.node(sigmoid).ref("x");
  const Ints shape = graph.node(sigmoid).output_shape();
  graph.remove_edge(input, sigmoid);
  const std::string dequant =
      add_float_node(driver, sigmoid + kDequantSuffix, ops::kDequant, input, std::nullopt, shape);
  const std::string minus_one = add_float_constant(driver, sigmoid + kMinusOneSuffix, -1.0f);
  const std::string neg =
      add_float_node(driver, sigmoid + kNegSuffix, ops::kMul, dequant, minus_one, shape);
  const std::string exp =
      add_float_node(driver, sigmoid + kExpSuffix, ops::kExp, neg, std::nullopt, shape);
  const std::string one = add_float_constant(driver, sigmoid + kOneSuffix, 1.0f);
  const std::string add = add_float_node(driver, sigmoid + kAddSuffix, ops::kAdd, exp, one, shape);
  const std::string div = add_float_node(driver, sigmoid + kDivSuffix, ops::kDiv, one, add, shape);
  NodeAttributes& record = graph.node(sigmoid);
  record.set("x", NodeRef{div});
  record.set("op", std::string(ops::kQuant));
  graph.add_edge(div, sigmoid);
}

}  // namespace quant_islands

bool BryndalOptimizer::quantize_pool() {
  using namespace quant_islands;
  // One scan: a rewrite changes records and edges only, so the pools after
  // it see its effect (a dequant shared by two pools goes with the second).
  PendingEdits edits(*this);
  for (const auto& node : qz_nx_graph.nodes())
    if (const std::optional<PoolIsland> island = match_pool_island(*this, node.first))
      rewrite_pool_island(*this, *island, edits);
  return edits.apply();
}

bool BryndalOptimizer::sigmoid_expansion_optimization() {
  using namespace quant_islands;
  bool changed = false;
  // One scan. An expansion changes only its own sigmoid (which becomes the
  // quant) and the edges into it and into the nodes it adds, none of them a
  // sigmoid: so no node before it can become expandable, and scanning on
  // finds what a scan started again would.
  for (const auto& node : qz_nx_graph.nodes()) {
    if (!is_expandable_sigmoid(qz_nx_graph, node.first)) continue;
    expand_sigmoid(*this, node.first);
    changed = true;
  }
  return changed;
}

bool BryndalOptimizer::quantize_dequant_ops_optimization() {
  using namespace quant_islands;
  bool changed = false;
  // One walk in node order, rewriting each island as it is met: the
  // islands, and their order, are those of a scan started again from the
  // beginning after each rewrite, since a rewrite makes no node match that
  // did not. The exp takes the quant's integer type and is no float exp any
  // more (also when it takes over an output's name and moves last); the
  // source and the dequant gain or lose a reader, but are no exps; a dequant
  // that read the quant reads the exp, which now has the quant's element
  // type and quantisation. So no position is marked again, and the walk
  // never goes back.
  const std::vector<std::string> order = qz_nx_graph.node_names();
  LookBackWalk walk(order.size());
  while (const std::optional<std::size_t> at = walk.next()) {
    if (!qz_nx_graph.has_node(order[*at])) continue;
    const std::optional<ExpIsland> island = match_exp_island(*this, order[*at]);
    if (!island) continue;
    PendingEdits edits(*this);
    rewrite_exp_island(*this, *island, edits);
    edits.apply();
    changed = true;
  }
  return changed;
}

}  // namespace bryndal
