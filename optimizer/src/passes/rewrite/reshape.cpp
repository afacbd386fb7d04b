// Rewrites of data movement: transposes that only reshape, chains of
// reshapes, and concatenations wider than the runtime takes.

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bryndal/checked_size.h"
#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/look_back_walk.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "passes_support.h"

namespace bryndal {
namespace {

using passes::is_op;
using passes::single_consumer;

// The runtime's concat layer takes at most this many inputs.
constexpr std::size_t kMaxConcatInputs = 16;

// A transpose moves no element when the input axes of the output dimensions
// that are not 1 stay in increasing order: dimensions of size 1 may move
// freely, but two non-unit ones that swap places reorder the data.
// ([0, 3, 2, 1] with output [1, 5, 7, 1] moves only one non-unit
// dimension, yet swaps 5 and 7.) An unknown size (-1) counts as non-unit.
// The count of moved non-unit dimensions is kept as a first test, so no
// transpose is rewritten that the simpler rule would keep.
bool transpose_is_reshape(const Ints& axes, const Ints& output_shape) {
  const auto rank = static_cast<std::int64_t>(output_shape.size());
  if (static_cast<std::int64_t>(axes.size()) != rank) return false;
  int moved_non_unit = 0;
  for (std::int64_t i = 0; i < rank; ++i)
    if (axes[i] != i && output_shape[i] != 1) ++moved_non_unit;
  if (moved_non_unit > 1) return false;

  std::vector<bool> seen(static_cast<std::size_t>(rank), false);
  std::int64_t previous = -1;
  for (std::int64_t i = 0; i < rank; ++i) {
    const std::int64_t axis = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (axis < 0 || axis >= rank || seen[axis]) return false;  // not a permutation
    seen[axis] = true;
    if (output_shape[i] == 1) continue;
    if (axis < previous) return false;
    previous = axis;
  }
  return true;
}

// A reshape whose single consumer is a reshape reading it.
std::optional<std::string> reshape_consumer(const BryndalOptimizer& driver,
                                            const std::string& name,
                                            const NodeAttributes& record) {
  // A model output must keep its node.
  if (!is_op(record, ops::kReshape) || is_model_output(driver, name)) return std::nullopt;
  const auto consumer = single_consumer(driver.qz_nx_graph, name);
  if (!consumer) return std::nullopt;
  const NodeAttributes& next = driver.qz_nx_graph.node(*consumer);
  if (!is_op(next, ops::kReshape) || next.ref("input") != name) return std::nullopt;
  return consumer;
}

// The part concat names follow the rule c_split_<i>, lengthened by the same
// suffix while the name is taken.
std::string part_concat_name(const BryndalOptimizer& driver, const std::string& concat,
                             std::size_t group) {
  const std::string suffix = "_split_" + std::to_string(group);
  std::string name = concat + suffix;
  while (driver.qz_nx_graph.has_node(name) || driver.tensor_dict.count(name) != 0)
    name += suffix;
  return name;
}

Ints joined_shape(const ModelGraph& graph, const std::string& concat, const NodeRefs& members,
                  std::int64_t axis) {
  Ints shape = graph.node(members.front().name).output_shape();
  const auto rank = static_cast<std::int64_t>(shape.size());
  const std::int64_t at = axis < 0 ? axis + rank : axis;
  if (at < 0 || at >= rank)
    raise_value_error("concat '" + concat + "' joins along axis " + std::to_string(axis) +
                          ", which its input of shape " + shape_to_string(shape) + " does not have",
                      concat);
  for (std::size_t i = 1; i < members.size(); ++i) {
    const Ints& other = graph.node(members[i].name).output_shape();
    if (static_cast<std::int64_t>(other.size()) != rank)
      raise_value_error("concat '" + concat + "' joins inputs of different ranks", concat);
    const std::string label = "concat '" + concat + "'";
    shape[at] = checked_sum(shape[at], other[at], "the joined extent", SizeSite{label, concat});
  }
  return shape;
}

// Whether the concat's several scales run along the axis it joins: each
// part then holds its own run of them.
bool scales_along(const NodeAttributes& record, std::int64_t axis) {
  const std::optional<QuantParams> quant = QuantParams::read(record);
  if (!quant || quant->quant_scale.size() <= 1 || !quant->quant_axis) return false;
  const auto rank = static_cast<std::int64_t>(record.output_shape().size());
  const std::int64_t along = *quant->quant_axis;
  return (along < 0 ? along + rank : along) == (axis < 0 ? axis + rank : axis);
}

// The extent along the joined axis of the members of one part.
std::int64_t joined_extent(const ModelGraph& graph, const std::string& concat,
                           const NodeRefs& members, std::int64_t axis) {
  const Ints shape = joined_shape(graph, concat, members, axis);
  const auto rank = static_cast<std::int64_t>(shape.size());
  return shape[static_cast<std::size_t>(axis < 0 ? axis + rank : axis)];
}

// Splits one wide concat into part concats of at most kMaxConcatInputs
// values each. A producer named more than once keeps one edge to each node
// that still names it.
void split_concat(BryndalOptimizer& driver, const std::string& name, NodeAttributes& record) {
  ModelGraph& graph = driver.qz_nx_graph;
  const NodeRefs values = record.refs("values");
  const std::int64_t axis = record.integer("axis");
  const bool sliced = scales_along(record, axis);
  std::int64_t offset = 0;  // along the joined axis, of the group's first value
  // Every part is planned before the first one is added. Group numbers make
  // the planned names differ from one another.
  std::vector<std::pair<std::string, NodeAttributes>> parts;
  NodeRefs new_values;
  for (std::size_t group = 0; group * kMaxConcatInputs < values.size(); ++group) {
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(group * kMaxConcatInputs);
    const auto last = values.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(values.size(), (group + 1) * kMaxConcatInputs));
    const NodeRefs members(first, last);
    const std::int64_t extent = sliced ? joined_extent(graph, name, members, axis) : 0;
    if (members.size() == 1) {
      new_values.push_back(members.front());
      offset += extent;
      continue;
    }
    const std::string part = part_concat_name(driver, name, group);
    NodeAttributes part_record{{"op", std::string(ops::kConcat)},
                               {"values", members},
                               {"axis", axis},
                               {"output_shape", joined_shape(graph, name, members, axis)}};
    for (const char* key : {"datatype", "quant_scale", "zero_point", "quant_axis"})
      if (const Value* value = record.find(key)) part_record.set(key, *value);
    if (sliced) {
      const QuantParams quant = *QuantParams::read(record);
      const std::vector<SliceSpec> run{{offset, offset + extent, 1}};
      part_record.set("quant_scale", quant.quant_scale.slice(run));
      part_record.set("zero_point", quant.zero_point.slice(run));
      offset += extent;
    }
    parts.emplace_back(part, std::move(part_record));
    new_values.push_back(NodeRef{part});
  }

  for (const auto& [part, part_record] : parts) {
    graph.add_node(part, part_record);
    for (const NodeRef& member : part_record.refs("values")) graph.add_edge(member.name, part);
  }
  record.set("values", new_values);
  for (const NodeRef& value : values)
    if (!references_node(record, value.name) && graph.has_edge(value.name, name))
      graph.remove_edge(value.name, name);
  for (const NodeRef& value : new_values) graph.add_edge(value.name, name);
}

}  // namespace

bool BryndalOptimizer::replace_transpose_reshape_optimization() {
  bool changed = false;
  for (const auto& [name, record] : qz_nx_graph.nodes()) {
    if (!is_op(*record, ops::kTranspose) ||
        !transpose_is_reshape(record->ints("axes"), record->output_shape()))
      continue;
    record->erase("axes");
    record->set("op", std::string(ops::kReshape));
    changed = true;
  }
  return changed;
}

bool BryndalOptimizer::remove_additional_reshape_optimization() {
  bool changed = false;
  // One walk in node order, collapsing each reshape as it is met. Whether a
  // reshape collapses depends on its own consumers; a collapse removes one
  // reshape and gives its consumer the reshape's input, so of the nodes the
  // walk has passed only the removed reshape's producers (whose consumers
  // changed) can collapse afterwards. Those are looked at again, earliest
  // first, before the walk goes on: the collapses, and their order, are
  // those of a scan started again from the beginning after each one.
  const auto order = qz_nx_graph.nodes();
  std::unordered_map<std::string_view, std::size_t> position;  // made at the first collapse
  LookBackWalk walk(order.size());
  while (const std::optional<std::size_t> at = walk.next()) {
    const std::string& name = order[*at].first;
    if (!qz_nx_graph.has_node(name)) continue;
    const NodeAttributes& record = qz_nx_graph.node(name);
    const auto consumer = reshape_consumer(*this, name, record);
    if (!consumer) continue;
    if (position.empty())
      for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i].first, i);
    for (const std::string& producer : qz_nx_graph.predecessors(name))
      if (const auto found = position.find(producer); found != position.end())
        walk.again(found->second);
    const std::string input = record.ref("input");
    qz_nx_graph.node(*consumer).set("input", NodeRef{input});
    qz_nx_graph.add_edge(input, *consumer);
    PendingEdits edits(*this);
    edits.remove_node(name);
    edits.apply();
    changed = true;
  }
  return changed;
}

bool BryndalOptimizer::concat_n_split_optimization() {
  bool changed = false;
  // One walk in node order, splitting each wide concat as it is met: the
  // splits, and their order, are those of a scan started again from the
  // beginning after each split. A split changes only the concat's own
  // record and adds part concats of at most kMaxConcatInputs values, which
  // no scan splits; but a concat of more than 256 values is still too wide
  // after one split, so its position is looked at again before the walk
  // goes on.
  const std::vector<std::string> order = qz_nx_graph.node_names();
  LookBackWalk walk(order.size());
  while (const std::optional<std::size_t> at = walk.next()) {
    NodeAttributes& record = qz_nx_graph.node(order[*at]);
    if (!is_op(record, ops::kConcat) || record.refs("values").size() <= kMaxConcatInputs) continue;
    split_concat(*this, order[*at], record);
    walk.again(*at);
    changed = true;
  }
  return changed;
}

}  // namespace bryndal
