// The tensor-name import graph, cut to the requested inputs and outputs by
// the rule every importer shares.

#include <algorithm>
#include <map>

#include "bryndal/import_trim.h"
#include "loader_support.h"

namespace bryndal {
namespace {

// ONNX graphs assign each name once: a graph input, an initialiser (which
// may also be listed as an input, its default value) or one output of one
// node. A second writer would leave the tensor-name graph one node for two
// values, and a consumer reading the one with the other's shape.
void refuse_second_writers(const onnx::GraphProto& graph, const ProtographLoader& loader) {
  std::map<std::string, std::string, std::less<>> writers;
  for (const auto& input : graph.input()) writers.emplace(input.name(), "a graph input");
  for (const auto& initializer : graph.initializer())
    writers.emplace(initializer.name(), "an initialiser");
  for (int i = 0; i < graph.node_size(); ++i) {
    const onnx::NodeProto& node = graph.node(i);
    const std::string position = " (node " + std::to_string(i + 1) + ")";
    for (const auto& produced : node.output()) {
      if (produced.empty()) continue;
      const auto [found, added] =
          writers.emplace(produced, protograph::node_text(node) + position);
      if (added) continue;
      raise_value_error(loader.node_label(node) + position + " writes '" + produced +
                            "', which " + found->second +
                            " already holds: each value of an ONNX graph has one producer",
                        produced);
    }
  }
}

}  // namespace

void ProtographLoader::generate_import_graph() {
  const onnx::GraphProto& graph = onnx_graph();
  refuse_second_writers(graph, *this);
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
