// The cleaning sequence and its rewrites of the imported graph: pad folding,
// clip to relu6, the quantised upsampling chain to resize, keep-dims
// reductions, and folded results to constants.

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "bryndal/graph_edit.h"
#include "bryndal/import_trim.h"
#include "bryndal/look_back_walk.h"
#include "bryndal/operation_names.h"
#include "bryndal/pad_fill.h"
#include "loader_support.h"

namespace bryndal {
namespace clean_passes_detail {

using protograph::op_of;
using protograph::text;

bool named_in(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// N, C, H, W: the layout passes that make it NHWC run later.
constexpr std::array<std::size_t, 2> kSpatialAxes{2, 3};

bool holds_scalar(const NodeAttributes& bound, double wanted) {
  // [] where the clip is of a value of rank 0, whose operands keep it.
  const Ints& shape = bound.output_shape();
  if (op_of(bound) != ops::kConstant || (shape != Ints{1} && !shape.empty())) return false;
  const Tensor& value = bound.tensor("np_tensor");
  return value.size() >= 1 && value.item_double(0) == wanted;
}

}  // namespace clean_passes_detail

std::string ProtographLoader::clean_graph() {
  // First: the passes below fold dequantise nodes into their readers, and
  // each assumes the tensor it reads has the one quantisation it states.
  CleaningGrowth growth(nxgraph);
  check_one_quant_per_tensor();
  hold_dequantised_bytes_quant();
  growth.run("reshapes and transposes that give inputs their layout",
             [&] { back_propagate_format(); });
  clean_pad();
  clean_clip_to_relu6();
  clean_expand_mul_to_resize_quant();
  qdq_resolver();
  growth.run("transposes between the model's NCHW layout and the file's NHWC",
             [&] { clean_nchw_to_nhwc(); });
  clean_transpose();
  growth.run("copies of a filter several layers share", [&] { clean_filters(); });
  growth.run("reshapes that keep the axes a reduction removes, as ones", [&] { clean_reduce_ops(); });
  clean_params();
  clean_constants();
  clean_quant_dequant();
  find_subgraph_inputs();
  prune_graph();
  return growth.line();
}

void ProtographLoader::clean_pad() {
  using namespace clean_passes_detail;
  // The pads go after the scan, which therefore sees every node.
  PendingEdits edits(nxgraph, output_names);
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != ops::kPad) continue;
    const auto consumer = single_consumer(nxgraph, name);
    if (!consumer) continue;
    NodeAttributes& conv = nxgraph.node(*consumer);
    // A transposed convolution's padding crops its output instead of
    // widening its input, so a pad in front of one stays.
    if (op_of(conv) != ops::kConv || conv.optional_ref("input") != name) continue;
    // The convolution pads with real zeros over height and width only, and
    // the pad's own value is gone once it is folded.
    const Ints& head = record->ints("head");
    const Ints& tail = record->ints("tail");
    if (head.size() != 4 || tail.size() != 4 || !pad_folds_into_convolution(*record, kSpatialAxes) ||
        named_in(output_names, name))
      continue;
    if (std::any_of(head.begin(), head.end(), [](std::int64_t p) { return p < 0; }) ||
        std::any_of(tail.begin(), tail.end(), [](std::int64_t p) { return p < 0; }))
      continue;
    Ints conv_head = conv.ints("head");
    Ints conv_tail = conv.ints("tail");
    conv_head.at(0) += head[2];
    conv_head.at(1) += head[3];
    conv_tail.at(0) += tail[2];
    conv_tail.at(1) += tail[3];
    conv.set("head", conv_head);
    conv.set("tail", conv_tail);
    edits.bypass(name, record->ref("input"));
  }
  edits.apply();
}

void ProtographLoader::clean_clip_to_relu6() {
  using namespace clean_passes_detail;
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != ops::kClip) continue;
    const std::string low = record->ref("min");
    const std::string high = record->ref("max");
    if (!holds_scalar(nxgraph.node(low), 0.0) || !holds_scalar(nxgraph.node(high), 6.0)) continue;
    record->set("op", text(ops::kRelu6));
    record->set("x", NodeRef{record->ref("input")});
    for (const char* key : {"input", "min", "max"}) record->erase(key);
    // The bounds stay for pruning to remove; one constant may serve as both
    // bounds only in a clip to [0, 0], and its edge goes once.
    unlink_operand(nxgraph, low, name);
    unlink_operand(nxgraph, high, name);
  }
}

void ProtographLoader::clean_expand_mul_to_resize_quant() {
  using namespace clean_passes_detail;
  // The reshape that heads a chain, and the chain behind it.
  struct Chain {
    std::string input, dequant, mul, second, quant;
  };
  const auto chain_from = [&](const std::string& first) -> std::optional<Chain> {
    const NodeAttributes& record = nxgraph.node(first);
    if (op_of(record) != ops::kReshape) return std::nullopt;
    const std::string input = record.ref("input");
    const NodeAttributes& source = nxgraph.node(input);
    const Ints in = source.output_shape();
    if (in.size() != 4) return std::nullopt;
    // The six-entry shape is held in full under `base_shape` by the
    // four-dimension limit.
    const Ints& reshaped = protograph::full_shape(record);
    if (reshaped != Ints{in[0], in[1], in[2], 1, in[3], 1}) return std::nullopt;
    const auto dequant = single_consumer(nxgraph, first);
    if (!dequant || op_of(nxgraph.node(*dequant)) != ops::kDequant) return std::nullopt;
    const auto mul = single_consumer(nxgraph, *dequant);
    if (!mul || op_of(nxgraph.node(*mul)) != ops::kMul) return std::nullopt;
    if (!protograph::expand_ones(nxgraph, nxgraph.node(*mul))) return std::nullopt;
    const auto second = single_consumer(nxgraph, *mul);
    if (!second || op_of(nxgraph.node(*second)) != ops::kReshape) return std::nullopt;
    if (nxgraph.node(*second).output_shape() != Ints{in[0], in[1], 2 * in[2], 2 * in[3]})
      return std::nullopt;
    const auto quant = single_consumer(nxgraph, *second);
    if (!quant || op_of(nxgraph.node(*quant)) != ops::kQuant) return std::nullopt;
    for (const std::string* n : {&first, &*dequant, &*mul, &*second})
      if (named_in(output_names, *n)) return std::nullopt;
    return Chain{input, *dequant, *mul, *second, *quant};
  };

  // The chains go in the order of a scan of the nodes that starts over
  // after each rewrite: the first reshape in node order that heads a chain
  // goes first. Whether a reshape heads a chain depends on the records and
  // edges of the reshape, its input and the four nodes behind it, and a
  // rewrite changes only the chain, its quantise node and the edges of the
  // chain's producers: so a reshape the scan has passed can head a chain
  // afterwards only within four edges upstream of those (or reading one of
  // them). Those are looked at again, earliest first, before the scan goes
  // on, and no rewrite costs a scan of the whole graph.
  const std::vector<std::string> order = nxgraph.node_names();
  std::unordered_map<std::string, std::size_t> position;  // made at the first rewrite
  LookBackWalk walk(order.size());
  bool untagged_source = false;
  while (const std::optional<std::size_t> at = walk.next()) {
    const std::string& first = order[*at];
    if (!nxgraph.has_node(first)) continue;
    const std::optional<Chain> chain = chain_from(first);
    if (!chain) continue;

    std::vector<std::string> touched{first, chain->dequant, chain->mul, chain->second,
                                     chain->quant, chain->input};
    for (const std::string* n : {&first, &chain->dequant, &chain->mul, &chain->second})
      for (const auto& producer : nxgraph.predecessors(*n)) touched.push_back(producer);
    std::set<std::string> near(touched.begin(), touched.end());
    for (const auto& n : touched)
      for (const auto& reader : nxgraph.successors(n)) near.insert(reader);
    std::vector<std::string> level(near.begin(), near.end());
    for (int hop = 0; hop < 4; ++hop) {
      std::vector<std::string> above;
      for (const auto& n : level)
        for (const auto& producer : nxgraph.predecessors(n))
          if (near.insert(producer).second) above.push_back(producer);
      level = std::move(above);
    }

    NodeAttributes& resize = nxgraph.node(chain->quant);
    resize.set("input", NodeRef{chain->input});
    resize.erase("x");
    resize.set("op", text(ops::kResize));
    resize.set("mode", std::int64_t{0});
    resize.set("align_corners", false);
    resize.set("half_pixel_centers", false);
    // A resize is NCHW by its meaning; when nothing has decided the layout
    // of its source, the source takes the resize's (below).
    const std::string source_format = nxgraph.node(chain->input).text("format");
    resize.set("format", text(source_format == "none" ? "nchw" : source_format));
    untagged_source = untagged_source || source_format == "none";
    for (const std::string* n : {&first, &chain->dequant, &chain->mul, &chain->second})
      nxgraph.remove_node(*n);
    nxgraph.add_edge(chain->input, chain->quant);
    if (position.empty())
      for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);
    for (const auto& n : near) {
      const auto found = position.find(n);
      if (found != position.end() && nxgraph.has_node(n)) walk.again(found->second);
    }
  }
  // The format pass ran before the chains were found; it only tags what is
  // still untagged, so running it again gives their sources the resize's
  // layout and leaves every other tag as it was.
  if (untagged_source) back_propagate_format();
}

void ProtographLoader::clean_reduce_ops() {
  using namespace clean_passes_detail;
  // One scan: a rewrite renames its own node, which then goes last with no
  // `keep_dims`, and adds a reshape behind it, so a scan started over would
  // find nothing before the next node either and nothing in the two at the
  // end. The records of the nodes still ahead are not touched.
  for (const auto& [name, record] : nxgraph.nodes()) {
    const std::string_view op = op_of(*record);
    const bool reduces = op == ops::kMaxReduce || op == ops::kMeanReduce ||
                         op == ops::kMinReduce || op == ops::kProdReduce ||
                         op == ops::kSumReduce;
    if (!reduces || !record->has("keep_dims")) continue;
    if (!record->boolean("keep_dims")) {
      record->erase("keep_dims");
      continue;
    }
    // "max_reduce" gives "_max_reduction_bd".
    const std::string kind(op.substr(0, op.find('_')));
    const std::string reducer = free_node_name(name + "_" + kind + "_reduction_bd");
    const std::string kept = name;
    nxgraph.rename_node(kept, reducer);
    NodeAttributes& reduction = nxgraph.node(reducer);
    Ints reduced = reduction.output_shape();
    Ints axes = reduction.ints("axes");
    std::sort(axes.begin(), axes.end());
    for (auto it = axes.rbegin(); it != axes.rend(); ++it)
      reduced.erase(reduced.begin() + *it);
    NodeAttributes reshape{{"op", text(ops::kReshape)},
                           {"input", NodeRef{reducer}},
                           {"datatype", reduction.at("datatype")},
                           {"format", reduction.at("format")},
                           {"output_shape", reduction.output_shape()}};
    // Readers and outputs read the value under the reshape's name, so the
    // quantisation of that value goes with it.
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
      if (const Value* held = reduction.find(key)) reshape.set(key, *held);
    reduction.set("output_shape", reduced);
    reduction.erase("keep_dims");
    reduction.set("format", text("none"));
    nxgraph.add_node(kept, reshape);
    // The rename left the readers naming the old name, which is now the
    // reshape's: only their edges move. The reshape's own edge comes last,
    // so that it is not among them.
    rewire_out_edges(nxgraph, reducer, kept);
    nxgraph.add_edge(reducer, kept);
  }
}

void protograph::settle_as_constant(ModelGraph& graph, const std::string& name) {
  static const std::set<std::string, std::less<>> kKeep{
      "datatype", "format", "np_tensor", "output_shape", "op", "quant_scale", "zero_point",
      "quant_axis"};
  NodeAttributes& record = graph.node(name);
  record.set("op", protograph::text(ops::kConstant));
  for (const auto& key : record.keys())
    if (!kKeep.count(key)) record.erase(key);
  graph.remove_edges_from(graph.in_edges(name));
}

void ProtographLoader::clean_constants() {
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (protograph::op_of(*record) == ops::kConstant || !record->has("np_tensor")) continue;
    protograph::settle_as_constant(nxgraph, name);
  }
}

}  // namespace bryndal
