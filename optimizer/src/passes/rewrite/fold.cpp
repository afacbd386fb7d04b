// Passes that compute with constants: folding of unary and binary nodes of
// constants, and the flattening of vector constants.
//
// No fold computes on quantised values: their stored integers are not the
// numbers the model means, and the result would need requantising to the
// node's own parameters. A node with a quantised operand or output stays.

#include <algorithm>

#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "passes_support.h"

namespace bryndal {
namespace {

using passes::constant_value;
using passes::is_op;
using passes::is_quantised;

// The constant operand under `key`, or null when that operand is no constant
// or its values are stored quantised.
const NodeAttributes* plain_constant(const BryndalOptimizer& driver, const NodeAttributes& record,
                                     std::string_view key) {
  const std::string& name = record.ref(key);
  const NodeAttributes& operand = driver.qz_nx_graph.node(name);
  if (!is_op(operand, ops::kConstant)) return nullptr;
  if (is_quantised(operand, constant_value(driver, name).dtype())) return nullptr;
  return &operand;
}

// Turns the node into a constant holding `value`. Its shape is the value's:
// broadcasting can give a shape that neither operand has. A constant reads
// nothing, and its operands may be removed, so its operand keys go: a key
// naming a removed node would mislead every later pass that follows
// references.
void become_constant(BryndalOptimizer& driver, const std::string& name, NodeAttributes& record,
                     Tensor value) {
  for (const char* key : {"x", "y", "input"}) record.erase(key);
  record.set("output_shape", Ints(value.shape()));
  record.set("op", std::string(ops::kConstant));
  driver.tensor_dict.insert_or_assign(name, std::move(value));
}

bool fold_rsqrt(BryndalOptimizer& driver, const std::string& name, NodeAttributes& record,
                PendingEdits& edits) {
  if (is_quantised(record) || !plain_constant(driver, record, "x")) return false;
  const std::string x = record.ref("x");
  // No epsilon: the sequence adds it only to rsqrt nodes that stay.
  become_constant(driver, name, record, constant_value(driver, x).rsqrt());
  edits.release_operand(x, name);
  return true;
}

bool fold_arithmetic(BryndalOptimizer& driver, const std::string& name, NodeAttributes& record,
                     PendingEdits& edits) {
  // Both operands are looked up before either is tested.
  const NodeAttributes* x_node = plain_constant(driver, record, "x");
  const NodeAttributes* y_node = plain_constant(driver, record, "y");
  if (!x_node || !y_node || is_quantised(record)) return false;
  const std::string x = record.ref("x");
  const std::string y = record.ref("y");
  const Tensor& x_value = constant_value(driver, x);
  const Tensor& y_value = constant_value(driver, y);
  const std::string& op = record.op();
  Tensor value = op == ops::kAdd   ? add(x_value, y_value)
                 : op == ops::kSub ? subtract(x_value, y_value)
                               : multiply(x_value, y_value);
  become_constant(driver, name, record, std::move(value));
  edits.release_operand(x, name);
  edits.release_operand(y, name);
  return true;
}

bool fold_reshape(BryndalOptimizer& driver, const std::string& name, NodeAttributes& record,
                  PendingEdits& edits) {
  if (is_quantised(record) || !plain_constant(driver, record, "input")) return false;
  const std::string input = record.ref("input");
  become_constant(driver, name, record, constant_value(driver, input).reshape(record.output_shape()));
  edits.release_operand(input, name);
  return true;
}

// Squishing [1, ..., 1, n] to [n] (or [] to [1]) changes no element-wise
// result only when the one non-unit entry is the last, so that it keeps
// broadcasting against the channel axis, and when every consumer's output
// has at least as many axes as the new and the old shape, so that the
// dropped leading ones added none.
bool squish_keeps_broadcast(const ModelGraph& graph, const std::string& name, const Ints& shape) {
  for (std::size_t i = 0; i + 1 < shape.size(); ++i)
    if (shape[i] != 1) return false;
  const std::size_t rank = std::max<std::size_t>(shape.size(), 1);
  for (const auto& [producer, consumer] : graph.out_edges(name)) {
    const Value* out = graph.node(consumer).find("output_shape");
    const auto* consumer_shape = out ? std::get_if<Ints>(out) : nullptr;
    if (!consumer_shape || consumer_shape->size() < rank) return false;
  }
  return true;
}

}  // namespace

bool BryndalOptimizer::const_unary_binary_optimization() {
  bool changed = false;
  // Repeated until a scan folds nothing, so a chain collapses into one
  // constant whatever the order its nodes were added in.
  for (bool keep_going = true; keep_going;) {
    keep_going = false;
    PendingEdits edits(*this);
    for (const auto& [name, record] : qz_nx_graph.nodes()) {
      const std::string& op = record->op();
      if (op == ops::kRsqrt)
        keep_going |= fold_rsqrt(*this, name, *record, edits);
      else if (op == ops::kAdd || op == ops::kSub || op == ops::kMul)
        keep_going |= fold_arithmetic(*this, name, *record, edits);
      else if (op == ops::kReshape)
        keep_going |= fold_reshape(*this, name, *record, edits);
    }
    edits.apply();
    changed |= keep_going;
  }
  return changed;
}

bool BryndalOptimizer::squish_constants_optimization() {
  std::vector<std::string> filters;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!is_op(*record, ops::kConv)) continue;
    const std::string& filter = record->ref("filter");
    if (std::find(filters.begin(), filters.end(), filter) == filters.end())
      filters.push_back(filter);
  }

  bool changed = false;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    const Ints shape = record->output_shape();
    if (!is_op(*record, ops::kConstant) || shape.size() == 1 ||
        std::find(filters.begin(), filters.end(), name) != filters.end())
      continue;
    std::int64_t non_one_count = 0;
    std::int64_t non_one_size = 1;
    for (const std::int64_t dim : shape) {
      if (dim == 1) continue;
      non_one_size = dim;
      ++non_one_count;
    }
    if (non_one_count > 1) continue;
    const auto out = qz_nx_graph.out_edges(name);
    const bool elementwise_only = std::all_of(out.begin(), out.end(), [&](const Edge& edge) {
      const std::string& op = qz_nx_graph.node(edge.second).op();
      return op == ops::kAdd || op == ops::kMul || op == ops::kSub || op == ops::kDiv;
    });
    if (!elementwise_only || !squish_keeps_broadcast(qz_nx_graph, name, shape)) continue;
    tensor_dict.insert_or_assign(name, passes::constant_value(*this, name).reshape({non_one_size}));
    record->set("output_shape", Ints{non_one_size});
    changed = true;
  }
  return changed;
}

}  // namespace bryndal
