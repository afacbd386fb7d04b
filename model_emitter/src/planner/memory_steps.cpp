// The planner's view of the graph: the size of every planned layer, the
// steps (which layers must hold their contents while each layer is
// computed) as the layers' lifetimes, what the strategies require of them,
// the lower bound, and the choice between the two strategies' plans.

#include <algorithm>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/memory_plan.h"
#include "bryndal/operation_names.h"
#include "bryndal/tensor.h"
#include "memory_plan_internal.h"

namespace bryndal {
namespace {

using planner::bad_extent_text;
using planner::checked_add;
using planner::checked_mul;

constexpr std::size_t kNoLayer = static_cast<std::size_t>(-1);

// Constants and copies have no buffer in the activation memory, and a
// reshape shares the buffer of the node it reads.
bool is_planned_op(const std::string& op) {
  return op != ops::kConstant && op != ops::kCopy && op != ops::kReshape;
}

// The first node that is no reshape on the chain of `input` keys. A chain
// longer than the graph can only be a loop of reshapes.
std::string alias_target(const ModelGraph& graph, const std::string& reshape) {
  std::string name = reshape;
  for (std::size_t hops = 0; graph.node(name).op() == ops::kReshape; ++hops) {
    if (hops > graph.node_count())
      raise_value_error("reshape '" + reshape + "' reads itself through a chain of reshapes",
                        reshape);
    const NodeAttributes& node = graph.node(name);
    if (!node.has("input"))
      raise_lookup_error("reshape '" + name + "' has no input to share the buffer of", name);
    name = node.ref("input");
  }
  return name;
}

// Bytes per element as the runtime counts them: one for 8-bit integers, four
// for everything else, a record without a datatype included.
std::int64_t bytes_per_element(const NodeAttributes& node) {
  if (!node.has_value("datatype")) return 4;
  const DType type = node.datatype();
  return type == DType::int8 || type == DType::uint8 ? 1 : 4;
}

std::int64_t layer_size(const std::string& name, const NodeAttributes& node,
                        std::int64_t block_size) {
  if (!node.has("output_shape"))
    raise_lookup_error("node '" + name + "' has no output_shape to plan its buffer by", name);
  const std::string what = "node '" + name + "'";
  const Ints shape = node.output_shape();
  std::int64_t elements = 1;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] <= 0) raise_value_error(bad_extent_text(name, shape, axis), name);
    elements = checked_mul(elements, shape[axis], what, name);
  }
  return planner::blocks_for(checked_mul(elements, bytes_per_element(node), what, name),
                             block_size);
}

// The planned layers of the graph and how a name resolves to one of them.
// Names are kept as views: of `order`, of the records of the graph and of
// the planner's name lists, all of which outlive the planning.
class PlannedLayers {
 public:
  PlannedLayers(const ModelGraph& graph, std::size_t count) : graph_(graph) {
    resolved_.reserve(2 * count);
  }

  // Numbers the layers by the names added so far; the first of equal
  // names keeps its number.
  void add(std::string_view name) { resolved_.emplace(name, resolved_.size()); }

  // The layer whose buffer a reference to `name` reads: the layer itself,
  // the alias target of a reshape, or none for a node without a buffer.
  std::size_t resolve(std::string_view name) {
    if (auto found = resolved_.find(name); found != resolved_.end()) return found->second;
    // Any other name is resolved once. An alias target is no reshape, so
    // its entry, if any, is its own layer or none.
    std::size_t layer = kNoLayer;
    if (graph_.has_node(name) && graph_.node(name).op() == ops::kReshape)
      if (auto target = resolved_.find(alias_target(graph_, std::string(name)));
          target != resolved_.end())
        layer = target->second;
    resolved_.emplace(name, layer);
    return layer;
  }

 private:
  const ModelGraph& graph_;
  std::unordered_map<std::string_view, std::size_t> resolved_;
};

// Calls `visit` with the node references of a record in key order. Only
// references count: parameters are plain text and never keep a layer live.
template <typename Visit>
void each_reference(const NodeAttributes& node, Visit&& visit) {
  for (const auto& [key, value] : node) {
    if (const auto* ref = std::get_if<NodeRef>(&value)) visit(std::string_view(ref->name));
    if (const auto* refs = std::get_if<NodeRefs>(&value))
      for (const NodeRef& each : *refs) visit(std::string_view(each.name));
  }
}

}  // namespace

SavedLayers resolve_saved_layers(const ModelGraph& graph, const std::vector<std::string>& names) {
  SavedLayers saved;
  for (const std::string& name : names) {
    if (!graph.has_node(name)) {
      saved.missing.push_back(name);
      continue;
    }
    saved.kept.push_back(graph.node(name).op() == ops::kReshape ? alias_target(graph, name) : name);
  }
  return saved;
}

PlanValues plan_values(const ModelGraph& graph, const std::vector<std::string>& order,
                       const std::vector<std::string>& outputs,
                       const std::vector<std::string>& saved, std::int64_t block_size,
                       bool opt_map) {
  if (block_size < 1) raise_value_error("The block size must be above 0, not " +
                                        std::to_string(block_size));
  PlanValues values;
  PlannedLayers layers(graph, order.size());
  // The references of every layer's record, taken while the record is at
  // hand: those of layer k from reference_begin[k] to reference_begin[k + 1].
  std::vector<std::string_view> references;
  std::vector<std::size_t> reference_begin{0};
  reference_begin.reserve(order.size() + 1);
  // A copy runs where it stands in the order and reads its source then, so
  // its references count as reads of the layer computed last before it.
  std::vector<std::vector<std::string_view>> copy_reads;
  copy_reads.reserve(order.size());
  for (const std::string& name : order) {
    const NodeAttributes& node = graph.node(name);
    const std::string& op = node.op();
    if (op == ops::kCopy && !copy_reads.empty())
      each_reference(node, [&](std::string_view ref) { copy_reads.back().push_back(ref); });
    if (!is_planned_op(op)) continue;
    const std::int64_t size = layer_size(name, node, block_size);
    values.total_blocks = checked_add(values.total_blocks, size, "the graph", name);
    values.layer_blocks.add(name, size);
    layers.add(name);
    each_reference(node, [&](std::string_view ref) { references.push_back(ref); });
    reference_begin.push_back(references.size());
    copy_reads.emplace_back();
  }

  const std::size_t count = values.layer_blocks.count();
  LayerLifetimes& lifetimes = values.layer_steps;
  lifetimes.step_count = count;
  lifetimes.lifetimes.reserve(count);
  if (!opt_map) {
    // Nothing is ever released: step k names layers 0 to k.
    for (std::size_t k = 0; k < count; ++k) lifetimes.lifetimes.push_back({k, k, count - 1});
    return values;
  }

  std::vector<std::size_t> saved_layers;
  saved_layers.reserve(saved.size());
  for (const std::string& name : saved) saved_layers.push_back(layers.resolve(name));
  std::vector<std::size_t> output_layers;
  output_layers.reserve(outputs.size());
  for (const std::string& name : outputs) output_layers.push_back(layers.resolve(name));
  // The layers each layer reads in the order of its record, then those its
  // copies read. A reference only to a layer computed by then counts: an
  // operand always is, and a parameter naming a later layer keeps nothing.
  // They are gathered from the last layer back into one list, layer k's
  // from read_begin[k] to read_begin[k - 1] (the list's end for k = 0).
  std::vector<std::size_t> read_list;
  read_list.reserve(2 * count);
  std::vector<std::size_t> read_begin(count);
  for (std::size_t k = count; k-- > 0;) {
    read_begin[k] = read_list.size();
    const auto add_if_computed = [&](std::string_view ref) {
      const std::size_t layer = layers.resolve(ref);
      if (layer != kNoLayer && layer <= k) read_list.push_back(layer);
    };
    for (std::size_t i = reference_begin[k]; i < reference_begin[k + 1]; ++i)
      add_if_computed(references[i]);
    for (std::string_view ref : copy_reads[k]) add_if_computed(ref);
  }
  const auto reads = [&](std::size_t k) {
    const auto first = read_list.begin() + static_cast<std::ptrdiff_t>(read_begin[k]);
    const auto last = k == 0 ? read_list.end()
                             : read_list.begin() + static_cast<std::ptrdiff_t>(read_begin[k - 1]);
    return std::ranges::subrange(first, last);
  };

  // A layer is live from its own step to the last step that reads it, an
  // output to the end, a saved layer in every step. Step 0 names layer 0 and
  // then the saved layers in their order; every later step adds only its own
  // layer, unless that is a saved one.
  std::vector<std::size_t> last_read(count);
  for (std::size_t k = 0; k < count; ++k) {
    last_read[k] = k;  // no step before k reads layer k
    for (std::size_t layer : reads(k)) last_read[layer] = std::max(last_read[layer], k);
  }
  for (std::size_t layer : output_layers)
    if (layer != kNoLayer) last_read[layer] = count - 1;
  // Layer 0 and the saved layers become live in step 0, in this order.
  std::vector<char> kept(count, 0);
  for (std::size_t layer : saved_layers)
    if (layer != kNoLayer) kept[layer] = 1;
  const auto lifetime = [&](std::size_t k) {
    return kept[k] ? LayerLifetime{k, 0, count - 1} : LayerLifetime{k, k, last_read[k]};
  };
  if (count > 0) lifetimes.lifetimes.push_back(lifetime(0));
  std::vector<char> listed(count, 0);
  for (std::size_t layer : saved_layers) {
    if (layer == kNoLayer || layer == 0 || listed[layer]) continue;
    listed[layer] = 1;
    lifetimes.lifetimes.push_back(lifetime(layer));
  }
  for (std::size_t k = 1; k < count; ++k)
    if (!kept[k]) lifetimes.lifetimes.push_back(lifetime(k));
  return values;
}

MemoryPlan plan_memory(const ModelGraph& graph, const std::vector<std::string>& order,
                       const std::vector<std::string>& outputs,
                       const std::vector<std::string>& saved, std::int64_t block_size,
                       bool opt_map) {
  MemoryPlan plan;
  plan.values = plan_values(graph, order, outputs, saved, block_size, opt_map);
  const PlanValues& v = plan.values;

  BlockStarts largest_first;
  std::int64_t largest_first_count = 0;
  if (opt_map) {
    largest_first = largest_first_map(v.layer_steps, v.layer_blocks, v.total_blocks);
    largest_first_count = plan_block_count(largest_first, v.layer_blocks);
  }
  plan.starts = greedy_step_map(v.layer_steps, v.layer_blocks, v.total_blocks);
  plan.block_count = plan_block_count(plan.starts, v.layer_blocks);
  // A tie keeps the greedy plan.
  if (opt_map && plan.block_count > largest_first_count) {
    plan.starts = std::move(largest_first);
    plan.block_count = largest_first_count;
    plan.largest_first = true;
  }
  for (std::size_t layer = 0; layer < plan.starts.size(); ++layer)
    if (!plan.starts[layer])
      raise_value_error("Memory planning left layer '" + v.layer_blocks.names[layer] +
                            "' without a buffer",
                        v.layer_blocks.names[layer]);

  plan.opt_min_blocks = min_blocks(v.layer_steps, v.layer_blocks);
  // Above the bound, other placement orders may reach it; what they find is
  // a largest-first plan in another order.
  if (opt_map && plan.block_count > plan.opt_min_blocks) {
    plan.starts = search_smaller_plan(v.layer_steps, v.layer_blocks, std::move(plan.starts));
    const std::int64_t found = plan_block_count(plan.starts, v.layer_blocks);
    if (found < plan.block_count) {
      plan.block_count = found;
      plan.largest_first = true;
    }
  }
  const auto nodes = static_cast<std::int64_t>(graph.node_count());
  plan.offset_blocks =
      planner::blocks_for(checked_mul(nodes + 1, 128, "the graph's header", ""), block_size);
  return plan;
}

namespace planner {

void raise_unplaceable(const LayerBlocks& layer_blocks, std::size_t layer,
                       const std::string& why) {
  const std::string& name = layer_blocks.names.at(layer);
  raise_value_error("Memory planning cannot place layer '" + name + "' (" +
                        std::to_string(layer_blocks.sizes[layer]) + " Blocks): " + why,
                    name);
}

void check_strategy_input(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                          std::int64_t total_blocks) {
  if (layer_blocks.names.size() != layer_blocks.sizes.size())
    raise_value_error("Memory planning needs one size per layer name");
  if (total_blocks < 0)
    raise_value_error("Memory planning needs a total of Blocks not below 0, not " +
                      std::to_string(total_blocks));
  const std::size_t count = layer_blocks.count();
  for (std::size_t layer = 0; layer < count; ++layer)
    if (layer_blocks.sizes[layer] < 1) raise_unplaceable(layer_blocks, layer, "a size below 1");
  std::vector<char> listed(count, 0);
  std::size_t previous_first = 0;
  for (const LayerLifetime& lifetime : layer_steps.lifetimes) {
    if (lifetime.layer >= count)
      raise_lookup_error("Memory planning: a lifetime names layer " +
                         std::to_string(lifetime.layer) + " of " + std::to_string(count));
    const std::string& name = layer_blocks.names[lifetime.layer];
    if (listed[lifetime.layer])
      raise_value_error("Memory planning: layer '" + name + "' has two lifetimes", name);
    listed[lifetime.layer] = 1;
    if (lifetime.first > lifetime.last || lifetime.last >= layer_steps.step_count)
      raise_value_error("Memory planning: the lifetime of layer '" + name + "', steps " +
                            std::to_string(lifetime.first) + " to " +
                            std::to_string(lifetime.last) + ", does not lie within the " +
                            std::to_string(layer_steps.step_count) + " steps",
                        name);
    if (lifetime.first < previous_first)
      raise_value_error("Memory planning: layer '" + name + "' becomes live in step " +
                            std::to_string(lifetime.first) + ", listed after a layer of step " +
                            std::to_string(previous_first),
                        name);
    previous_first = lifetime.first;
  }
}

}  // namespace planner

std::int64_t plan_block_count(const BlockStarts& starts, const LayerBlocks& layer_blocks) {
  std::int64_t count = 0;
  for (std::size_t layer = 0; layer < starts.size() && layer < layer_blocks.count(); ++layer)
    if (starts[layer]) count = std::max(count, *starts[layer] + layer_blocks.sizes[layer]);
  return count;
}

// The sum of a step is that of the step before, plus the sizes of the
// layers becoming live there, less those of the layers released after the
// step before.
std::int64_t min_blocks(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks) {
  std::vector<std::int64_t> change(layer_steps.step_count + 1, 0);
  for (const LayerLifetime& lifetime : layer_steps.lifetimes) {
    change.at(lifetime.first) += layer_blocks.sizes.at(lifetime.layer);
    change.at(lifetime.last + 1) -= layer_blocks.sizes.at(lifetime.layer);
  }
  std::int64_t lowest = 0;
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < layer_steps.step_count; ++k) {
    sum += change[k];
    lowest = std::max(lowest, sum);
  }
  return lowest;
}

namespace planner {

// An extent of -1 is one the input shape left open, which the default shape
// would have given; any other extent below 1 was made by the layers before
// it, a crop that removes more than there is or an input too small for
// them, and the default shape is not the cause.
std::string bad_extent_text(const std::string& name, const Ints& shape, std::size_t axis) {
  // An extent of 0 is no negative value: the line says what it is.
  const std::string what = shape[axis] == 0 ? "an empty extent" : "negative value";
  const std::string found = "Found " + what + " for output shape in node " + name + ": axis " +
                            std::to_string(axis) + " of " + shape_to_string(shape) + " is " +
                            std::to_string(shape[axis]);
  if (shape[axis] == -1)
    return found + ", an extent the input shape left open. Check that you are using the correct "
                   "default shape.";
  return found + ", so the node makes no values: a crop before it (a pad or slice that removes "
                 "more than there is) or an input shape too small for the layers before it made "
                 "it so";
}

}  // namespace planner

}  // namespace bryndal
