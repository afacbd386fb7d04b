// Requantising quant nodes that change nothing. The uint8 activations and
// the requantisation of byte-moving inputs can leave a quant that only moves
// its input between int8 and uint8 (same scales, zero points 128 apart)
// behind or in front of another quant, and a quant into the very form it
// reads. A chain of two quants becomes one where that computes the same,
// and a quant into its input's own form goes.

#include <optional>
#include <string>
#include <vector>

#include "bryndal/byte_moving_layers.h"
#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "passes_quant_support.h"

namespace bryndal {
namespace requant_pairs {

using quant_passes::datatype_of;
using quant_passes::is_8bit;

bool is_quant(const ModelGraph& graph, const std::string& name) {
  const std::string* op = graph.node(name).find_op();
  return op && *op == ops::kQuant;
}

std::int64_t axis_of(const NodeAttributes& record) {
  const Value* axis = record.find("quant_axis");
  const auto* value = axis ? std::get_if<std::int64_t>(axis) : nullptr;
  return value ? *value : 0;
}

// Whether every stored value of `from` stands for the same real value once
// it is stored in `to`'s form, with nothing rounded or clamped: the same
// scales (along the same axis), and the same zero points in the same
// element type, or zero points 128 apart between int8 and uint8, whose
// ranges then map onto each other.
bool moves_exactly(const NodeAttributes& from, const NodeAttributes& to) {
  if (!quantised_integer(from) || !quantised_integer(to)) return false;
  const Tensor& from_scale = from.tensor("quant_scale");
  if (from_scale.as_doubles() != to.tensor("quant_scale").as_doubles()) return false;
  if (from_scale.size() > 1 && axis_of(from) != axis_of(to)) return false;
  const DType from_type = *datatype_of(from);
  const DType to_type = *datatype_of(to);
  std::int64_t shift = 0;
  if (from_type != to_type) {
    if (!is_8bit(from_type) || !is_8bit(to_type)) return false;
    shift = to_type == DType::uint8 ? 128 : -128;
  }
  const std::vector<std::int64_t> from_zero = from.tensor("zero_point").as_int64s();
  const std::vector<std::int64_t> to_zero = to.tensor("zero_point").as_int64s();
  if (from_zero.size() != to_zero.size()) return false;
  for (std::size_t i = 0; i < from_zero.size(); ++i)
    if (from_zero[i] + shift != to_zero[i]) return false;
  return true;
}

// The node `last` (a quant reading the quant `middle`) may read instead:
// `middle`'s own input, when one of the two steps only moves values
// exactly, so that skipping `middle` rounds and clamps as the chain does.
std::optional<std::string> chain_source(const ModelGraph& graph, const std::string& last) {
  const std::optional<std::string> middle = graph.node(last).optional_ref("x");
  if (!middle || !is_quant(graph, *middle)) return std::nullopt;
  const std::optional<std::string> first = graph.node(*middle).optional_ref("x");
  if (!first) return std::nullopt;
  const NodeAttributes& m = graph.node(*middle);
  if (!moves_exactly(graph.node(*first), m) && !moves_exactly(m, graph.node(last)))
    return std::nullopt;
  return first;
}

// Whether the quant `name` stores its input's values as its input does:
// it can go, and its readers read the input.
bool stores_as_it_reads(const ModelGraph& graph, const std::string& name) {
  const std::optional<std::string> input = graph.node(name).optional_ref("x");
  if (!input) return false;
  const NodeAttributes& source = graph.node(*input);
  const NodeAttributes& quant = graph.node(name);
  return datatype_of(source) == datatype_of(quant) && moves_exactly(source, quant);
}

// Whether `source` can deliver a model output under the output's name: a
// graph input and another output keep their own names, and a constant's
// value is held under its name.
bool can_take_output_name(const BryndalOptimizer& driver, const std::string& source) {
  const std::string* op = driver.qz_nx_graph.node(source).find_op();
  return op && *op != ops::kExternal && *op != ops::kConstant && !is_model_output(driver, source);
}

}  // namespace requant_pairs

bool BryndalOptimizer::fold_requantising_pairs() {
  using namespace requant_pairs;
  bool changed = false;
  // In topological order a chain of several quants folds from its start,
  // each quant reading the first input once the one before it folded.
  for (const std::string& name : topological_sort(qz_nx_graph)) {
    if (!qz_nx_graph.has_node(name) || !is_quant(qz_nx_graph, name)) continue;
    PendingEdits edits(*this);
    if (const std::optional<std::string> source = chain_source(qz_nx_graph, name)) {
      const std::string middle = qz_nx_graph.node(name).ref("x");
      qz_nx_graph.node(name).set("x", NodeRef{*source});
      qz_nx_graph.add_edge(*source, name);
      // The middle quant stays for its other readers, or as an output.
      edits.drop_operand(middle, name);
      changed = true;
    }
    if (stores_as_it_reads(qz_nx_graph, name)) {
      const std::string source = qz_nx_graph.node(name).ref("x");
      if (!is_model_output(*this, name)) {
        edits.bypass(name, source);
        changed = true;
      } else if (can_take_output_name(*this, source)) {
        // The output keeps its name: the source delivers it under it.
        edits.absorb(name, source);
        changed = true;
      }
    }
    edits.apply();
  }
  return changed;
}

}  // namespace bryndal
