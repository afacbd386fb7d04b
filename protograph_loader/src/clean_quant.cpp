// Quantised clean-ups: dequantise -> float operation -> quantise spellings
// of convolutions, additions and subtractions become one quantised node,
// and the quantisation of dequantised tensors settles on their producers.

#include <algorithm>

#include "bryndal/graph_rewire.h"
#include "loader_support.h"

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

}  // namespace clean_quant_detail

void ProtographLoader::qdq_resolver() {
  using namespace clean_quant_detail;
  std::vector<std::string> remove_nodes;
  std::vector<std::pair<std::string, std::string>> takeovers;
  for (const auto& [name, record] : nxgraph.nodes()) {
    const std::string_view op = op_of(*record);
    std::vector<std::string> keys;
    if (op == "conv" || op == "transpose_conv") {
      keys = {"input", "filter"};
      if (record->optional_ref("bias")) keys.push_back("bias");
    } else if (op == "add" || op == "sub") {
      keys = {"x", "y"};
    } else {
      continue;
    }
    const std::vector<Edge> out = nxgraph.out_edges(name);
    if (out.size() != 1) continue;
    const std::string quant = out.front().second;
    if (op_of(nxgraph.node(quant)) != "quant") continue;
    const bool all_dequantised = std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
      const auto operand = record->optional_ref(k);
      return operand && op_of(nxgraph.node(*operand)) == "dequant";
    });
    if (!all_dequantised) continue;

    std::vector<std::string> dequants;
    for (const auto& key : keys) {
      const std::string dequant = record->ref(key);
      const NodeAttributes& d = nxgraph.node(dequant);
      const std::string producer = d.ref("x");
      NodeAttributes& p = nxgraph.node(producer);
      for (const char* q : {"quant_scale", "zero_point", "quant_axis"})
        if (!p.has(q)) p.set(q, d.at(q));
      record->set(key, NodeRef{producer});
      // Two operands may read one dequantised tensor; the edge goes once.
      if (nxgraph.has_edge(dequant, name) && !references_node(*record, dequant))
        nxgraph.remove_edge(dequant, name);
      nxgraph.add_edge(producer, name);
      if (std::find(dequants.begin(), dequants.end(), dequant) == dequants.end())
        dequants.push_back(dequant);
    }
    const NodeAttributes& q = nxgraph.node(quant);
    record->set("datatype", q.at("datatype"));
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) record->set(key, q.at(key));
    nxgraph.remove_edge(name, quant);
    rewire_out_edges(nxgraph, quant, name);
    for (const auto& dequant : dequants)
      if (nxgraph.out_degree(dequant) == 0 && !in_list(output_names, dequant))
        remove_nodes.push_back(dequant);
    remove_nodes.push_back(quant);
    // The merged node delivers the quantised value, so it takes over the
    // name of a quantise node that is a model output: outputs keep the
    // names of the source.
    if (in_list(output_names, quant)) takeovers.emplace_back(name, quant);
  }
  nxgraph.remove_nodes_from(remove_nodes);
  for (const auto& [node, output] : takeovers) rename_node_and_references(nxgraph, node, output);
}

void ProtographLoader::clean_quant_dequant() {
  using namespace clean_quant_detail;
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != "dequant") continue;
    if (record->has("quant_axis") && record->integer("quant_axis") == 1 && per_tensor(*record))
      record->set("quant_axis", std::int64_t{0});
    NodeAttributes& producer = nxgraph.node(record->ref("x"));
    if (producer.has("quant_scale") && producer.has("zero_point")) continue;
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) producer.set(key, record->at(key));
  }
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != "quant") continue;
    if (record->has("quant_axis") && record->integer("quant_axis") == 1 && per_tensor(*record))
      record->set("quant_axis", std::int64_t{0});
  }
}

}  // namespace bryndal
