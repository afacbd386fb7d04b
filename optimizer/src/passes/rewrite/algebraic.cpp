// Algebraic rewrites: a square power as a product, a PReLU without slopes
// as a ReLU, relu then min(6) as one ReLU6, and the max(v, eps) guard of an
// rsqrt as the rsqrt's own epsilon.
//
// The constants these passes compare (2, 0, 6, the epsilon) are read as real
// numbers: a constant whose values are stored quantised is matched only
// where its stored value is known to be its real value.

#include <algorithm>
#include <cmath>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "passes_support.h"

namespace bryndal {
namespace {

using passes::constant_value;
using passes::is_op;
using passes::scalar_constant;
using passes::single_consumer;

// With every zero point 0, a stored zero is a real zero whatever the scale;
// other zero points make a stored zero some other slope.
bool all_slopes_zero(const NodeAttributes& slope_node, const Tensor& slopes) {
  if (passes::is_quantised(slope_node, slopes.dtype())) {
    const Value* zero_point = slope_node.find("zero_point");
    const auto* zeros = zero_point ? std::get_if<Tensor>(zero_point) : nullptr;
    if (!zeros) return false;
    for (const std::int64_t zero : zeros->as_int64s())
      if (zero != 0) return false;
  }
  // `!= 0` as the model's framework tests it: -0.0 is zero, NaN is not.
  const std::vector<double> values = slopes.as_doubles();
  return std::all_of(values.begin(), values.end(), [](double v) { return !(v != 0.0); });
}

// A relu whose only consumer is a min with the constant 6.
struct Relu6Match {
  std::string relu;
  std::string min;
  std::string six;
};

std::vector<Relu6Match> find_relu6_pairs(const BryndalOptimizer& driver) {
  const ModelGraph& graph = driver.qz_nx_graph;
  std::vector<Relu6Match> matches;
  for (const auto& [name, record] : graph.nodes()) {
    if (!is_op(*record, ops::kRelu)) continue;
    // An output relu must keep giving the unclipped value.
    if (is_model_output(driver, name)) continue;
    const auto min = single_consumer(graph, name);
    if (!min) continue;
    const NodeAttributes& min_record = graph.node(*min);
    if (!is_op(min_record, ops::kMin)) continue;
    std::string other;
    if (min_record.ref("x") == name)
      other = min_record.ref("y");
    else if (min_record.ref("y") == name)
      other = min_record.ref("x");
    else
      raise_value_error("Node " + name + " does not exist as an input to the min node " + *min,
                        *min);
    graph.node(other);  // an operand that names no node is a lookup error
    const auto bound = scalar_constant(driver, other);
    if (!bound || *bound != 6.0) continue;
    matches.push_back({name, *min, other});
  }
  return matches;
}

}  // namespace

bool BryndalOptimizer::pow_to_mult_optimization() {
  PendingEdits edits(*this);
  bool changed = false;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!is_op(*record, ops::kPow)) continue;
    const std::string base = record->ref("x");
    const std::string exponent = record->ref("y");
    const auto power = scalar_constant(*this, exponent);
    if (!power || *power != 2.0) continue;
    record->set("op", std::string(ops::kMul));
    record->set("y", NodeRef{base});
    edits.drop_operand(exponent, name);
    changed = true;
  }
  edits.apply();
  return changed;
}

bool BryndalOptimizer::prelu_to_relu_optimization() {
  PendingEdits edits(*this);
  bool changed = false;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!is_op(*record, ops::kPrelu)) continue;
    const std::string slope = record->ref("scales");
    const NodeAttributes& slope_node = qz_nx_graph.node(slope);
    if (!is_op(slope_node, ops::kConstant) ||
        !all_slopes_zero(slope_node, constant_value(*this, slope)))
      continue;
    record->set("op", std::string(ops::kRelu));
    record->erase("scales");
    edits.drop_operand(slope, name);
    changed = true;
  }
  edits.apply();
  return changed;
}

bool BryndalOptimizer::relu6_optimization() {
  // Every pair is found before the first one changes, so a malformed min
  // stops the pass with the graph untouched.
  const std::vector<Relu6Match> matches = find_relu6_pairs(*this);
  PendingEdits edits(*this);
  for (const Relu6Match& match : matches) {
    qz_nx_graph.node(match.relu).set("op", std::string(ops::kRelu6));
    edits.release_operand(match.six, match.min);
    edits.absorb(match.min, match.relu);
  }
  return edits.apply();
}

bool BryndalOptimizer::rsqrt_eps_optimization() {
  PendingEdits edits(*this);
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!is_op(*record, ops::kMax) || is_model_output(*this, name)) continue;
    const auto consumer = single_consumer(qz_nx_graph, name);
    if (!consumer) continue;
    NodeAttributes& rsqrt = qz_nx_graph.node(*consumer);
    if (!is_op(rsqrt, ops::kRsqrt)) continue;
    const std::string guard = record->ref("y");
    const std::string value = record->ref("x");
    const auto epsilon = scalar_constant(*this, guard);
    if (!epsilon) continue;
    // A plain real number: the layer writer takes no other form of a scalar.
    rsqrt.set("epsilon", *epsilon);
    edits.bypass(name, value);
    edits.release_operand(guard, name);
  }
  return edits.apply();
}

}  // namespace bryndal
