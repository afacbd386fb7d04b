/*
 * Edits a model graph for passes: inserts and renames nodes, puts output names back, folds an
 * activation into the layer before it and queues removals. The free functions change the driver's
 * graph at once. PendingEdits works in two stages: consumers move to their new producer
 * immediately, while queued nodes, queued edges and the renames of folded outputs wait for
 * apply(). A queued node therefore stays readable until then. Model outputs are checked for along
 * the way, because their names must go on leading to the right values.
 */
#include "bryndal/graph_edit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "bryndal/error.h"
#include "bryndal/operation_names.h"

namespace bryndal {
namespace {

[[noreturn]] void broken_rule(const std::string& message, const std::string& node) {
  throw Error(ErrorKind::assertion, message, node);
}

// The stored values of a quantised element type.
std::optional<std::pair<double, double>> stored_range(DType type) {
  switch (type) {
    case DType::int8: return std::pair{-128.0, 127.0};
    case DType::uint8: return std::pair{0.0, 255.0};
    case DType::int16: return std::pair{-32768.0, 32767.0};
    case DType::uint16: return std::pair{0.0, 65535.0};
    default: return std::nullopt;
  }
}

// Any op other than the three named is computed as a sigmoid, so callers must admit the four
// foldable activations only. Infinite inputs give the limits: a sigmoid yields 0 and 1.
double activated(std::string_view op, double v) {
  if (op == ops::kRelu) return std::max(v, 0.0);
  if (op == ops::kRelu6) return std::clamp(v, 0.0, 6.0);
  if (op == ops::kTanh) return std::tanh(v);
  return 1.0 / (1.0 + std::exp(-v));
}

// One quantisation: a single scale and zero point and the stored range.
struct OneQuant {
  double scale;
  double zero;
  std::pair<double, double> range;

  // With scale 0.5, zero point 10 and int8, 3.2 is stored as round(6.4) + 10 = 16, while 100 would
  // give 210 and saturates at 127.
  double stored(double real) const {
    return std::clamp(std::round(real / scale) + zero, range.first, range.second);
  }
};

// Gives nothing for per-channel parameters (several scales), for a type without a stored range and
// for an unusable scale; the negated comparison also rejects NaN.
std::optional<OneQuant> one_quant(std::optional<DType> type, const QuantParams& params) {
  if (!type || params.quant_scale.size() != 1 || params.zero_point.size() != 1)
    return std::nullopt;
  const auto range = stored_range(*type);
  const double scale = params.quant_scale.as_doubles().front();
  if (!range || !(scale > 0) || !std::isfinite(scale)) return std::nullopt;
  return OneQuant{scale, static_cast<double>(params.zero_point.as_int64s().front()), *range};
}

// Unfused, the layer first stores its sums at its own quantisation, which
// rounds them to its steps and saturates them at the ends of its range, and
// the activation reads those; fused, the runtime applies the activation to
// the sums and stores at the activation's quantisation alone. The two agree
// to one step of the activation where the layer's steps are no coarser
// than the activation's and the activation stores the same value for the
// layer's extremes as for its own limits (the activation being monotonic,
// every value in between then agrees too).
bool keeps_saturation(const NodeAttributes& layer, const NodeAttributes& activation,
                      const std::string& op) {
  const auto fused = QuantParams::read(activation);
  const auto own = QuantParams::read(layer);
  // Without quantisation parameters on both records there are no two quantisations to compare, and
  // the fold is allowed.
  if (!fused || !own) return true;
  const auto type_of = [](const NodeAttributes& record) -> std::optional<DType> {
    if (!record.has_value("datatype")) return std::nullopt;
    return record.datatype();
  };
  // An activation that records no type of its own keeps its input's.
  const std::optional<DType> layer_type = type_of(layer);
  const std::optional<DType> activation_type =
      activation.has_value("datatype") ? type_of(activation) : layer_type;
  const auto same_tensor = [](const Tensor& a, const Tensor& b) {
    return a.as_doubles() == b.as_doubles();
  };
  // Equal parameters are accepted before one_quant is asked, so per-channel layers, which it turns
  // down, can still fold here.
  if (layer_type && layer_type == activation_type &&
      same_tensor(own->quant_scale, fused->quant_scale) &&
      same_tensor(own->zero_point, fused->zero_point))
    return true;
  const auto from = one_quant(layer_type, *own);
  const auto to = one_quant(activation_type, *fused);
  if (!from || !to) return false;
  // Scales that differ by float rounding only are one step.
  if (from->scale > to->scale * (1 + 1e-6)) return false;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The real values at the ends of the layer's stored range. For int8 at scale 0.02 and zero point
  // 0 they are -2.56 and 2.54. A relu stored as int8 at scale 0.05 and zero point -128 puts 2.54
  // at 51 - 128 = -77 but its own upper limit at 127, so that fold is refused.
  const double lowest = from->scale * (from->range.first - from->zero);
  const double highest = from->scale * (from->range.second - from->zero);
  return to->stored(activated(op, lowest)) == to->stored(activated(op, -kInf)) &&
         to->stored(activated(op, highest)) == to->stored(activated(op, kInf));
}

}  // namespace

bool is_model_output(const ModelDriver& driver, std::string_view name) {
  return std::find(driver.orig_outputs.begin(), driver.orig_outputs.end(), name) !=
         driver.orig_outputs.end();
}

// The name must be free among the stored tensors as well as the nodes, since a tensor's entry can
// outlive its node.
std::string free_node_name(const ModelDriver& driver, const std::string& base) {
  return free_node_name(driver.qz_nx_graph, base, [&](std::string_view candidate) {
    return driver.tensor_dict.count(std::string(candidate)) != 0;
  });
}

// Returns the name actually used, which differs from the base when that was taken; callers must
// refer to the node by it.
std::string add_made_node(ModelDriver& driver, const std::string& base, NodeAttributes record,
                          const std::vector<std::string>& operands) {
  const std::string name = free_node_name(driver, base);
  add_node_reading(driver.qz_nx_graph, name, std::move(record), operands);
  return name;
}

// Puts a new node between a node and all its consumers, and returns the name the new node ends up
// with. That is the existing name when the existing node was a model output, so the output now
// delivers the new node's value.
std::string insert_after(ModelDriver& driver, const std::string& existing,
                         const std::string& name, const NodeAttributes& record,
                         const std::string& displaced_base) {
  ModelGraph& graph = driver.qz_nx_graph;
  if (graph.has_node(name))
    broken_rule("cannot insert '" + name + "' behind '" + existing + "': the name is taken", name);
  graph.add_node(name, record);
  // Must come before the edge from existing to name: rewire_out_edges throws when the new node is
  // already a consumer of the old one.
  rewire_out_edges(graph, existing, name);
  graph.add_edge(existing, name);
  if (!is_model_output(driver, existing)) return name;

  const std::string displaced = free_node_name(driver, displaced_base);
  // The old node gives up its name first, so that the new one can take it. This rename also
  // repoints the new node's own reference to its operand.
  rename_node_and_references(graph, existing, displaced);
  rename_node_and_references(graph, name, existing);
  return existing;
}

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Renames a node and copies its stored value, if it has one, under the new
// name (the old entry stays: entries are never removed).
void rename_with_value(ModelDriver& driver, const std::string& from, const std::string& to) {
  rename_node_and_references(driver.qz_nx_graph, from, to);
  const auto value = driver.tensor_dict.find(from);
  if (value != driver.tensor_dict.end()) {
    Tensor kept = value->second;
    driver.tensor_dict.insert_or_assign(to, std::move(kept));
  }
}

}  // namespace

// Gives the i-th model output the i-th wanted name; surplus entries on either side are left alone.
void keep_output_names(ModelDriver& driver, const std::vector<std::string>& names) {
  ModelGraph& graph = driver.qz_nx_graph;
  for (std::size_t i = 0; i < names.size() && i < driver.orig_outputs.size(); ++i) {
    const std::string name = names[i];
    // A copy, because the replace at the end overwrites the very entries it searches with this
    // value.
    const std::string producer = driver.orig_outputs[i];
    if (producer == name || !graph.has_node(producer)) continue;
    // Graph inputs keep their names, and a producer whose present name is itself wanted is not
    // renamed.
    if (listed(driver.orig_inputs, producer) || listed(names, producer) ||
        listed(driver.orig_inputs, name))
      continue;
    // Another node holding the wanted name is moved aside first: a relu called 'out' becomes
    // 'out_relu', or a free variant of it.
    if (graph.has_node(name))
      rename_with_value(driver, name,
                        free_node_name(driver, name + "_" + graph.node(name).op()));
    rename_with_value(driver, producer, name);
    driver.relabeled_names.emplace_back(producer, name);
    // One node may serve several outputs, so each entry that names it has to follow.
    std::replace(driver.orig_outputs.begin(), driver.orig_outputs.end(), producer, name);
  }
}

// The absorbed node must be the survivor's sole reader. Any other reader, or the model output,
// would otherwise receive the folded result in place of the survivor's own.
bool can_fold_into(const ModelDriver& driver, const std::string& absorbed,
                   const std::string& survivor) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!graph.has_node(survivor) || graph.out_degree(survivor) != 1) return false;
  return graph.out_edges(survivor).front().second == absorbed &&
         !is_model_output(driver, survivor);
}

// All checks come before the first change, so a false return leaves the graph and the queue as
// they were.
bool absorb_activation(ModelDriver& driver, PendingEdits& edits, const std::string& activation,
                       const std::string& layer) {
  const NodeAttributes& candidate = driver.qz_nx_graph.node(activation);
  const std::string& op = candidate.op();
  if (op != ops::kRelu && op != ops::kTanh && op != ops::kSigmoid && op != ops::kRelu6)
    return false;
  if (!can_fold_into(driver, activation, layer)) return false;
  if (!keeps_saturation(driver.qz_nx_graph.node(layer), candidate, op)) return false;
  NodeAttributes& record = driver.qz_nx_graph.node(layer);
  record.set("activation", op);
  // The fused layer stores at the activation's quantisation, so those parameters replace its own;
  // if the activation has none, the layer's stay.
  if (const auto params = QuantParams::read(candidate)) params->write(record);
  edits.absorb(activation, layer);
  return true;
}

bool PendingEdits::is_output(std::string_view name) const {
  return std::find(outputs_.begin(), outputs_.end(), name) != outputs_.end();
}

void PendingEdits::remove_node(const std::string& name) {
  if (is_output(name))
    broken_rule("a pass tried to remove the model output '" + name + "'", name);
  nodes_.push_back(name);
}

void PendingEdits::remove_edge(const std::string& producer, const std::string& consumer) {
  edges_.emplace_back(producer, consumer);
}

// Counts readers in the graph as it stands: edges already queued still count until apply(). An
// operand with one reader goes as a node, otherwise just the edge goes.
void PendingEdits::release_operand(const std::string& operand, const std::string& consumer) {
  if (graph_.out_degree(operand) == 1 && !is_output(operand))
    nodes_.push_back(operand);
  else
    edges_.emplace_back(operand, consumer);
}

// Call this after the consumer's record has stopped naming the operand; while any reference
// remains it does nothing. The edge goes at once, hence the test for zero readers where
// release_operand tests for one.
void PendingEdits::drop_operand(const std::string& operand, const std::string& consumer) {
  if (references_node(graph_.node(consumer), operand)) return;
  unlink_operand(graph_, operand, consumer);
  if (graph_.out_degree(operand) == 0 && !is_output(operand)) nodes_.push_back(operand);
}

// The consumers read the producer from here on, though the removed node stays until apply(). The
// producer must not itself be a consumer of the removed node.
void PendingEdits::bypass(const std::string& removed, const std::string& producer) {
  if (is_output(removed))
    broken_rule("a pass tried to cut out the model output '" + removed + "'", removed);
  rewire_out_edges(graph_, removed, producer);
  nodes_.push_back(removed);
}

void PendingEdits::absorb(const std::string& absorbed, const std::string& survivor) {
  if (is_output(survivor))
    broken_rule("cannot fold '" + absorbed + "' into the model output '" + survivor + "'",
                survivor);
  if (relabeled_) relabeled_->emplace_back(absorbed, survivor);
  rewire_out_edges(graph_, absorbed, survivor);
  nodes_.push_back(absorbed);
  // The survivor inherits the output's name, but not until apply(), because the absorbed node
  // still holds it.
  if (is_output(absorbed)) renames_.emplace_back(survivor, absorbed);
}

void PendingEdits::fold(const std::string& absorbed, const std::string& survivor,
                        const std::vector<std::string>& constants) {
  std::vector<std::string> released;
  for (const std::string& constant : constants) {
    // A constant listed twice is released once. The survivor is passed over, since releasing it
    // could queue the very node that has to remain.
    if (constant == survivor ||
        std::find(released.begin(), released.end(), constant) != released.end())
      continue;
    release_operand(constant, absorbed);
    released.push_back(constant);
  }
  absorb(absorbed, survivor);
}

bool PendingEdits::apply() {
  // Read before the queues are cleared. Edits made directly on the graph, such as an edge cut by
  // drop_operand, do not queue anything by themselves.
  const bool changed = !empty();
  graph_.remove_nodes_from(nodes_);
  graph_.remove_edges_from(edges_);
  // Renames follow the removals, which free the output names the survivors take.
  for (const auto& [survivor, output] : renames_) rename_node_and_references(graph_, survivor, output);
  nodes_.clear();
  edges_.clear();
  renames_.clear();
  return changed;
}

}  // namespace bryndal
