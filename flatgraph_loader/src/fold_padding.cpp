// Cleaning pass 3: an explicit zero pad of the spatial dimensions in front
// of a convolution becomes part of the convolution's own padding.

#include <algorithm>
#include <array>
#include <optional>

#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/pad_fill.h"
#include "loader_support.h"

namespace bryndal {
namespace {

using flatgraph::op_of;

// N, H, W, C: only H and W may be padded by a convolution.
constexpr std::size_t kRank = 4;
constexpr std::array<std::size_t, 2> kSpatialAxes{1, 2};

const Ints* ints_at(const NodeAttributes& record, std::string_view key) {
  const Value* value = record.find(key);
  return value ? std::get_if<Ints>(value) : nullptr;
}

struct PadFold {
  std::string pad;
  std::string conv;
  std::string source;  // what the pad reads
};

// The fold is sound only when the convolution would pad the same way (the
// shared rule: a real zero fill over height and width only) and the pad
// feeds the convolution's data input, not its filter or bias.
std::optional<PadFold> match_pad_into_conv(const ModelGraph& graph, const std::string& pad) {
  const NodeAttributes& record = graph.node(pad);
  if (graph.out_degree(pad) != 1) return std::nullopt;
  const std::string conv = graph.successors(pad).front();
  const NodeAttributes& consumer = graph.node(conv);
  if (op_of(consumer) != ops::kConv || consumer.optional_ref("input") != pad) return std::nullopt;
  const auto source = record.optional_ref("input");
  if (!source || !graph.has_node(*source)) return std::nullopt;

  const Ints* head = ints_at(record, "head");
  const Ints* tail = ints_at(record, "tail");
  const Ints* conv_head = ints_at(consumer, "head");
  const Ints* conv_tail = ints_at(consumer, "tail");
  if (!head || !tail || !conv_head || !conv_tail) return std::nullopt;
  for (const Ints* amounts : {head, tail, conv_head, conv_tail})
    if (amounts->size() != kRank) return std::nullopt;
  if (!pad_folds_into_convolution(record, kSpatialAxes)) return std::nullopt;
  return PadFold{pad, conv, *source};
}

}  // namespace

void FlatgraphLoader::fold_padding() {
  // Removal waits for the walk, so every pad is looked at with the node set
  // unchanged.
  PendingEdits edits(nxgraph, output_names);
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != ops::kPad) continue;
    // A pad that is itself a model output keeps its node.
    if (std::find(output_names.begin(), output_names.end(), name) != output_names.end()) continue;
    const auto fold = match_pad_into_conv(nxgraph, name);
    if (!fold) continue;
    const Ints& head = record->ints("head");
    const Ints& tail = record->ints("tail");
    NodeAttributes& conv = nxgraph.node(fold->conv);
    auto& conv_head = std::get<Ints>(conv.at("head"));
    auto& conv_tail = std::get<Ints>(conv.at("tail"));
    for (std::size_t i = 0; i < kRank; ++i) {
      conv_head[i] += head[i];
      conv_tail[i] += tail[i];
    }
    edits.bypass(name, fold->source);
  }
  edits.apply();
}

}  // namespace bryndal
