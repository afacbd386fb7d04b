// Quantised clean-ups: dequantise -> float operation -> quantise spellings
// of convolutions, additions and subtractions become one quantised node,
// and the quantisation of dequantised tensors settles on their producers.

#include <algorithm>
#include <map>

#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"
#include "quant_support.h"

namespace bryndal {
namespace clean_quant_detail {

using protograph::op_of;

bool in_list(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A per-tensor scale applies along any axis; only then may the axis be
// renumbered without moving the scales.
bool per_tensor(const NodeAttributes& record) {
  const Value* scale = record.find("quant_scale");
  const auto* tensor = scale ? std::get_if<Tensor>(scale) : nullptr;
  return tensor && tensor->size() <= 1;
}

// A quantised convolution reads its weights at one scale per output
// channel: the filter axis 0 of a convolution, 1 of a transposed one.
// Scales along another axis (input channels, a kernel row or column) are
// the model's too, but only a dequantised filter computes them as the
// model does, so such a convolution stays in float between its dequantise
// and quantise nodes.
bool filter_scales_fit_quantised_conv(const ModelGraph& graph, const NodeAttributes& conv) {
  const NodeAttributes& filter = graph.node(conv.ref("filter"));
  if (per_tensor(filter)) return true;
  const std::int64_t output_axis = op_of(conv) == ops::kTransposeConv ? 1 : 0;
  return filter.has("quant_axis") && filter.integer("quant_axis") == output_axis;
}

}  // namespace clean_quant_detail

// The file gives a tensor one scale and zero point, and every reader takes
// its values under them. A dequantise node that reads the stored integers
// under other parameters than the tensor holds (its producer's own, or
// those the first dequantise node states) means other real values. No layer
// can express that: a requantising quant keeps real values, while reading
// the same bytes at another scale changes them. So the model is refused
// before the dequantise nodes are folded into their readers.
void ProtographLoader::check_one_quant_per_tensor() const {
  using protograph::TensorQuant;
  struct Stated {
    std::string reader;  // empty: the producer holds the quantisation
    TensorQuant quant;
  };
  std::map<std::string, Stated> stated;
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (protograph::op_of(*record) != ops::kDequant) continue;
    const std::optional<TensorQuant> read = protograph::held_quant(*record);
    if (!read) continue;
    const std::string& tensor = record->ref("x");
    auto first = stated.find(tensor);
    if (first == stated.end()) {
      const std::optional<TensorQuant> held = protograph::held_quant(nxgraph.node(tensor));
      first = stated.emplace(tensor, held ? Stated{"", *held} : Stated{name, *read}).first;
    }
    protograph::require_finite_scales(first->second.quant,
                                      first->second.reader.empty() ? tensor : first->second.reader);
    protograph::require_finite_scales(*read, name);
    if (protograph::same_quant(first->second.quant, *read)) continue;
    const std::string before =
        first->second.reader.empty() ? "it holds " : "'" + first->second.reader + "' reads it with ";
    raise_value_error(source_label_ + ": tensor '" + tensor +
                          "' is read with two quantisations: " + before +
                          protograph::quant_text(first->second.quant) + ", '" + name +
                          "' reads it with " + protograph::quant_text(*read) +
                          "; a tensor can hold only one quantisation",
                      tensor);
  }
}

// A dequantise node that reads a Relu, max pool, slice, pad, reshape,
// transpose or concatenation of stored integers that holds no quantisation
// (their bytes come from a graph input that holds none) states the
// quantisation of the bytes themselves: it goes back to where they start,
// so the file reads the input under it, and a Relu on the way must be one
// of real values. After check_one_quant_per_tensor: the dequantise nodes
// agree by then.
void ProtographLoader::hold_dequantised_bytes_quant() {
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (protograph::op_of(*record) != ops::kDequant) continue;
    std::optional<protograph::TensorQuant> read = protograph::held_quant(*record);
    const std::string_view producer = protograph::op_of(nxgraph.node(record->ref("x")));
    // A graph input or a constant read directly takes its quantisation in
    // clean_quant_dequant.
    if (!read || producer == ops::kExternal || producer == ops::kConstant) continue;
    // One scale runs along no axis; 0 is what clean_quant_dequant writes.
    if (read->per_tensor()) read->axis = 0;
    protograph::hold_stored_quant(nxgraph, record->ref("x"), *read, source_label_);
  }
}

void ProtographLoader::qdq_resolver() {
  using namespace clean_quant_detail;
  // The quantise nodes, and the dequantise nodes left without readers, go
  // after the scan; a later match still sees them, without out-edges.
  PendingEdits edits(nxgraph, output_names);
  for (const auto& [name, record] : nxgraph.nodes()) {
    const std::string_view op = op_of(*record);
    std::vector<std::string> keys;
    if (op == ops::kConv || op == ops::kTransposeConv) {
      keys = {"input", "filter"};
      if (record->optional_ref("bias")) keys.push_back("bias");
    } else if (op == ops::kAdd || op == ops::kSub) {
      keys = {"x", "y"};
    } else {
      continue;
    }
    const std::vector<Edge> out = nxgraph.out_edges(name);
    if (out.size() != 1) continue;
    const std::string quant = out.front().second;
    if (op_of(nxgraph.node(quant)) != ops::kQuant) continue;
    // The merged node would deliver the quantised value under its own
    // name, and could not take over the quantise node's name without
    // losing its own.
    if (in_list(output_names, name)) continue;
    const bool all_dequantised = std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
      const auto operand = record->optional_ref(k);
      return operand && op_of(nxgraph.node(*operand)) == ops::kDequant;
    });
    if (!all_dequantised) continue;
    if ((op == ops::kConv || op == ops::kTransposeConv) &&
        !filter_scales_fit_quantised_conv(nxgraph, *record))
      continue;

    for (const auto& key : keys) {
      const std::string dequant = record->ref(key);
      const NodeAttributes& d = nxgraph.node(dequant);
      const std::string producer = d.ref("x");
      NodeAttributes& p = nxgraph.node(producer);
      for (const char* q : {"quant_scale", "zero_point", "quant_axis"})
        if (!p.has(q)) p.set(q, d.at(q));
      record->set(key, NodeRef{producer});
      // Two operands may read one dequantised tensor: its edge goes with the
      // last of them, and the node once no match reads it.
      edits.drop_operand(dequant, name);
      nxgraph.add_edge(producer, name);
    }
    const NodeAttributes& q = nxgraph.node(quant);
    record->set("datatype", q.at("datatype"));
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) record->set(key, q.at(key));
    // The merged node delivers the quantised value, so it takes over the
    // name of a quantise node that is a model output (after the removals):
    // outputs keep the names of the source.
    edits.absorb(quant, name);
  }
  edits.apply();
}

void ProtographLoader::clean_quant_dequant() {
  using namespace clean_quant_detail;
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != ops::kDequant) continue;
    if (record->has("quant_axis") && record->integer("quant_axis") == 1 && per_tensor(*record))
      record->set("quant_axis", std::int64_t{0});
    NodeAttributes& producer = nxgraph.node(record->ref("x"));
    if (producer.has("quant_scale") && producer.has("zero_point")) continue;
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) producer.set(key, record->at(key));
    if (!per_tensor(*record) && record->has("quant_axis"))
      producer.set("quant_axis",
                   protograph::source_axis(producer, *record, record->integer("quant_axis")));
  }
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != ops::kQuant) continue;
    if (record->has("quant_axis") && record->integer("quant_axis") == 1 && per_tensor(*record))
      record->set("quant_axis", std::int64_t{0});
  }
}

}  // namespace bryndal
