// Cleaning pass 4: a fused activation on anything but a convolution becomes
// a node of its own (a clamp to [-1, 1] the steps of a clamp). The node N
// moves to a pre-activation name P and a new activation node takes the name
// N, so every consumer and output name that held N reads the activated
// value without being touched.

#include <set>

#include "bryndal/graph_rewire.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {
namespace {

using flatgraph::op_of;

struct PendingActivation {
  std::string name;        // N, which the activation node takes over
  std::string preact;      // P
  std::string activation;  // also the activation node's op
  DType datatype;
  Ints output_shape;
};

// N + "_preact_bd", or a numbered variant when a node (or an earlier split
// of this pass) already holds that name: renaming onto an existing node
// would merge two nodes.
std::string free_preact_name(const ModelGraph& graph, const std::set<std::string>& planned,
                             const std::string& name) {
  return free_node_name(graph, name + "_preact_bd", [&](std::string_view candidate) {
    return planned.count(std::string(candidate)) != 0;
  });
}

}  // namespace

void FlatgraphLoader::expand_activations() {
  // Phase 1 only reads, so a record without its shape or type fails the pass
  // before anything changed.
  std::vector<PendingActivation> pending;
  std::set<std::string> planned;
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) == ops::kConv || !record->has("activation")) continue;
    const std::string& activation = record->text("activation");
    if (activation == ops::kNoActivation) continue;
    std::string preact = free_preact_name(nxgraph, planned, name);
    planned.insert(preact);
    pending.push_back(
        {name, std::move(preact), activation, record->datatype(), record->output_shape()});
  }

  std::vector<std::pair<std::string, std::string>> mapping;
  for (const auto& split : pending) {
    nxgraph.node(split.name).set("activation", std::string(ops::kNoActivation));
    mapping.emplace_back(split.name, split.preact);
  }
  relabel_nodes(nxgraph, mapping);

  for (const auto& split : pending) {
    // A clamp to [-1, 1] is no layer: its steps read P, and then P's
    // readers move to N.
    if (split.activation == ops::kReluN1To1Activation) {
      const std::vector<std::string> readers = nxgraph.successors(split.preact);
      const NodeAttributes quantisation = nxgraph.node(split.preact);
      flatgraph::add_clamp_to_one(*this, split.name, split.preact, split.output_shape,
                                  split.datatype, quantisation);
      move_consumers(nxgraph, readers, split.preact, split.name);
      continue;
    }
    const NodeAttributes& pre = nxgraph.node(split.preact);
    NodeAttributes record{{"op", split.activation},
                          {"x", NodeRef{split.preact}},
                          {"datatype", split.datatype},
                          {"output_shape", split.output_shape}};
    if (pre.has("quant_scale")) {
      for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
        if (pre.has(key)) record.set(key, pre.at(key));
    }
    nxgraph.add_node(split.name, record);
    // The readers already name N; only their edges move. The activation's
    // own edge comes last, so that it is not among them.
    rewire_out_edges(nxgraph, split.preact, split.name);
    nxgraph.add_edge(split.preact, split.name);
  }
}

}  // namespace bryndal
