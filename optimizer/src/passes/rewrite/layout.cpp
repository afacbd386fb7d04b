// Rewrites into the runtime's spatial layers: a mean over height and width
// as an average pooling, and the two concatenation chains that upscale by
// two as one nearest-neighbour resize.

#include <optional>
#include <vector>

#include "bryndal/graph_edit.h"
#include "bryndal/look_back_walk.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "passes_support.h"

namespace bryndal {
namespace {

using passes::is_op;
using passes::single_consumer;

constexpr const char* kReshapeSuffix = "_bd_avg_reshape";
constexpr const char* kPoolSuffix = "_bd_avg_pool";
constexpr std::int64_t kNearestMode = 0;

// A mean over H and W of an NHWC input, and that input's shape.
struct MeanMatch {
  std::string name;
  Ints input_shape;
};

std::vector<MeanMatch> find_spatial_means(const BryndalOptimizer& driver) {
  const ModelGraph& graph = driver.qz_nx_graph;
  std::vector<MeanMatch> matches;
  for (const auto& [name, record] : graph.nodes()) {
    if (!is_op(*record, ops::kMeanReduce) || record->output_shape().size() != 2 ||
        record->ints("axes") != Ints{1, 2})
      continue;
    if (graph.out_degree(name) == 0) {
      print_warning("Unable to change mean_reduce to avg_pool                     for an "
                    "output layer.");
      continue;
    }
    const Ints& input_shape = graph.node(record->ref("input")).output_shape();
    if (input_shape.size() != 4) continue;
    matches.push_back({name, input_shape});
  }
  return matches;
}

// Two entries that name one node: the self-concatenation of that node.
std::optional<std::string> self_concat_of(const NodeAttributes& record) {
  const NodeRefs& values = record.refs("values");
  if (values.size() != 2 || values[0].name != values[1].name) return std::nullopt;
  return values[0].name;
}

// The concat of `node` with itself along `axis`, when it is the single
// consumer of `node` and no model output (it would be removed).
std::optional<std::string> self_concat_after(const BryndalOptimizer& driver,
                                             const std::string& node, std::int64_t axis) {
  const auto concat = single_consumer(driver.qz_nx_graph, node);
  if (!concat || is_model_output(driver, *concat)) return std::nullopt;
  const NodeAttributes& record = driver.qz_nx_graph.node(*concat);
  if (!is_op(record, ops::kConcat)) return std::nullopt;
  const auto source = self_concat_of(record);
  if (!source || *source != node || record.integer("axis") != axis) return std::nullopt;
  return concat;
}

// The reshape that is the single consumer of `node`.
std::optional<std::string> reshape_after(const BryndalOptimizer& driver, const std::string& node) {
  const auto reshape = single_consumer(driver.qz_nx_graph, node);
  if (!reshape) return std::nullopt;
  const NodeAttributes& record = driver.qz_nx_graph.node(*reshape);
  if (!is_op(record, ops::kReshape) || record.ref("input") != node) return std::nullopt;
  return reshape;
}

// The last reshape's shape is exactly [N, 2H, 2W, C] of the input's
// [N, H, W, C]; a shape of another length is no upscaling, whatever its
// leading entries.
bool is_double_size(const Ints& input, const Ints& output) {
  return input.size() == 4 && output.size() == 4 && output[1] == 2 * input[1] &&
         output[2] == 2 * input[2] && output[3] == input[3] && output[0] == input[0];
}

Ints with_unit_at(Ints shape, std::size_t index) {
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(index), 1);
  return shape;
}

// A chain from `input` to the reshape `last`, whose other nodes go.
struct ResizeChain {
  std::string input;
  std::string last;
  std::vector<std::string> removed;
};

std::optional<ResizeChain> match_form1(const BryndalOptimizer& driver, const std::string& name,
                                       const NodeAttributes& record) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!is_op(record, ops::kConcat) || record.output_shape().size() != 4) return std::nullopt;
  const auto input = self_concat_of(record);
  if (!input || record.integer("axis") != 3 || is_model_output(driver, name)) return std::nullopt;
  const auto second = self_concat_after(driver, name, 2);
  if (!second) return std::nullopt;
  const auto last = reshape_after(driver, *second);
  if (!last ||
      !is_double_size(graph.node(*input).output_shape(), graph.node(*last).output_shape()))
    return std::nullopt;
  return ResizeChain{*input, *last, {name, *second}};
}

std::optional<ResizeChain> match_form2(const BryndalOptimizer& driver, const std::string& name,
                                       const NodeAttributes& record) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!is_op(record, ops::kReshape)) return std::nullopt;
  const std::string input = record.ref("input");
  const Ints& input_shape = graph.node(input).output_shape();
  if (input_shape.size() != 4 || record.output_shape() != with_unit_at(input_shape, 3) ||
      is_model_output(driver, name))
    return std::nullopt;
  const auto first = self_concat_after(driver, name, 3);
  if (!first) return std::nullopt;
  const auto middle = reshape_after(driver, *first);
  if (!middle || is_model_output(driver, *middle)) return std::nullopt;
  const Ints& first_shape = graph.node(*first).output_shape();
  if (first_shape.size() < 2 ||
      graph.node(*middle).output_shape() != with_unit_at(first_shape, 2))
    return std::nullopt;
  const auto second = self_concat_after(driver, *middle, 2);
  if (!second) return std::nullopt;
  const auto last = reshape_after(driver, *second);
  if (!last || !is_double_size(input_shape, graph.node(*last).output_shape()))
    return std::nullopt;
  return ResizeChain{input, *last, {name, *first, *middle, *second}};
}

using ChainMatcher = std::optional<ResizeChain> (*)(const BryndalOptimizer&, const std::string&,
                                                    const NodeAttributes&);

// The last reshape becomes the resize and keeps its name, shape, type and
// quantisation, so its consumers and a model output naming it stay right.
//
// One walk in node order, rewriting each chain as it is met: the chains, and
// their order, are those of a scan started again from the beginning after
// each rewrite, since a rewrite makes no node head a chain that did not.
// Every link of a chain is the single consumer of the one before, of a
// given op; a rewrite only removes the links between the input and the last
// reshape, which turns into a resize, the op of no link. The input trades
// its removed reader for the resize, and no other node gains a reader. So
// no position is marked again, and the walk never goes back; no rewrite
// adds or renames a node.
bool replace_resize_chains(BryndalOptimizer& driver, ChainMatcher match) {
  bool changed = false;
  ModelGraph& graph = driver.qz_nx_graph;
  const std::vector<std::string> order = graph.node_names();
  LookBackWalk walk(order.size());
  while (const std::optional<std::size_t> at = walk.next()) {
    const std::string& name = order[*at];
    if (!graph.has_node(name)) continue;
    const auto chain = match(driver, name, graph.node(name));
    if (!chain) continue;
    NodeAttributes& last = graph.node(chain->last);
    last.set("op", std::string(ops::kResize));
    last.set("input", NodeRef{chain->input});
    last.set("mode", kNearestMode);
    last.set("align_corners", false);
    last.set("half_pixel_centers", false);
    graph.add_edge(chain->input, chain->last);
    PendingEdits edits(driver);
    for (const std::string& node : chain->removed) edits.remove_node(node);
    edits.apply();
    changed = true;
  }
  return changed;
}

}  // namespace

bool BryndalOptimizer::mean_reduce_to_avg_pool_optimization() {
  const std::vector<MeanMatch> matches = find_spatial_means(*this);
  for (const MeanMatch& match : matches) {
    NodeAttributes& pool = qz_nx_graph.node(match.name);
    const Ints& in = match.input_shape;
    pool.set("op", std::string(ops::kAvgPool));
    pool.erase("axes");
    pool.set("stride", Ints{1, 1, 1, 1});
    pool.set("dilation", Ints{1, 1, 1, 1});
    pool.set("size", Ints{1, in[1], in[2], 1});
    pool.set("output_shape", Ints{in[0], 1, 1, in[3]});
    // Scales along the mean's [N, C] run along the pooling's N or C.
    if (const Value* axis = pool.find("quant_axis"))
      if (const auto* a = std::get_if<std::int64_t>(axis); a && *a >= -2 && *a <= 1)
        pool.set("quant_axis", std::int64_t{(*a < 0 ? *a + 2 : *a) == 1 ? 3 : 0});
  }
  // The reshapes come after every node that was there, in match order.
  for (const MeanMatch& match : matches) {
    const NodeAttributes& pool = qz_nx_graph.node(match.name);
    NodeAttributes reshape{{"op", std::string(ops::kReshape)},
                           {"input", NodeRef{match.name}},
                           {"output_shape", Ints{match.input_shape[0], match.input_shape[3]}}};
    if (const Value* datatype = pool.find("datatype")) reshape.set("datatype", *datatype);
    if (pool.has("quant_scale")) {
      for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
        if (const Value* value = pool.find(key)) reshape.set(key, *value);
      // And back along the reshape's [N, C].
      if (const Value* axis = reshape.find("quant_axis"))
        if (const auto* a = std::get_if<std::int64_t>(axis); a && *a == 3)
          reshape.set("quant_axis", std::int64_t{1});
    }
    insert_after(*this, match.name, free_node_name(*this, match.name + kReshapeSuffix), reshape,
                 match.name + kPoolSuffix);
  }
  return !matches.empty();
}

bool BryndalOptimizer::concat_to_resize_optimization_form1() {
  return replace_resize_chains(*this, match_form1);
}

bool BryndalOptimizer::concat_to_resize_optimization_form2() {
  return replace_resize_chains(*this, match_form2);
}

}  // namespace bryndal
