// The tensor-name import graph, cut to the requested inputs and outputs by
// the rule every importer shares.

#include <algorithm>

#include "bryndal/import_trim.h"
#include "loader_support.h"

namespace bryndal {

void ProtographLoader::generate_import_graph() {
  const onnx::GraphProto& graph = onnx_graph();
  for (const auto& input : graph.input()) import_nxgraph.add_node(input.name());
  for (const auto& initializer : graph.initializer()) import_nxgraph.add_node(initializer.name());
  for (const auto& node : graph.node()) {
    for (const auto& produced : node.output()) {
      // ONNX writes an omitted optional input or output as the empty name.
      // Joining them all in one node would link unrelated tensors, so that
      // trimming at one would cut or keep the others.
      if (produced.empty()) continue;
      import_nxgraph.add_node(produced);
      for (const auto& consumed : node.input()) {
        if (consumed.empty()) continue;
        import_nxgraph.add_edge(consumed, produced, node.op_type());
      }
    }
  }

  trim_import_graph(import_nxgraph, trim_input_names, trim_output_names, input_names,
                    output_names);
}

// The import graph holds every tensor name the import can reach, so a made
// name never meets a node of the model made later.
NameReserved ProtographLoader::model_names() const {
  return [this](std::string_view candidate) { return import_nxgraph.has_node(candidate); };
}

std::string ProtographLoader::free_node_name(const std::string& base,
                                             const std::vector<std::string>& planned) const {
  return bryndal::free_node_name(nxgraph, base, [&](std::string_view candidate) {
    return import_nxgraph.has_node(candidate) ||
           std::find(planned.begin(), planned.end(), candidate) != planned.end();
  });
}

}  // namespace bryndal
