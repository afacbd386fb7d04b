// The tensor-name import graph and the cut to requested inputs and outputs.

#include <algorithm>
#include <set>

#include "loader_support.h"

namespace bryndal {
namespace {

using protograph::print_line;

bool all_are_nodes(const ModelGraph& graph, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return graph.has_node(name); });
}

// Every node from which one of `starts` can be reached; the starts
// themselves only when `include_starts`. One backward walk per side instead
// of a path test per pair of names.
std::set<std::string> upstream_of(const ModelGraph& graph, const std::vector<std::string>& starts,
                                  bool include_starts) {
  std::set<std::string> seen;
  std::vector<std::string> stack;
  for (const auto& start : starts) {
    if (include_starts) {
      if (seen.insert(start).second) stack.push_back(start);
    } else {
      for (const auto& producer : graph.predecessors(start))
        if (seen.insert(producer).second) stack.push_back(producer);
    }
  }
  while (!stack.empty()) {
    const std::string name = std::move(stack.back());
    stack.pop_back();
    for (const auto& producer : graph.predecessors(name))
      if (seen.insert(producer).second) stack.push_back(producer);
  }
  return seen;
}

}  // namespace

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

  // Outputs first: the input side is cut on what the output side kept.
  if (!trim_output_names.empty()) {
    if (!all_are_nodes(import_nxgraph, trim_output_names)) {
      print_line("WARNING: Provided output names do not exist in the graph, unable to trim "
                 "outputs.");
    } else {
      output_names = trim_output_names;
      const std::set<std::string> needed = upstream_of(import_nxgraph, output_names, true);
      std::vector<std::string> removal;
      for (const auto& name : import_nxgraph.node_names())
        if (!needed.count(name)) removal.push_back(name);
      import_nxgraph.remove_nodes_from(removal);
    }
  }

  if (!trim_input_names.empty()) {
    if (!all_are_nodes(import_nxgraph, trim_input_names)) {
      print_line("WARNING: Provided input names do not exist in the graph, unable to trim "
                 "inputs.");
    } else {
      input_names = trim_input_names;
      // Reachability alone decides: a tensor upstream of a requested input
      // goes even when it also feeds a node past the cut; that node then
      // fails with an error naming the tensor.
      const std::set<std::string> before = upstream_of(import_nxgraph, input_names, false);
      const std::set<std::string> kept(input_names.begin(), input_names.end());
      std::vector<std::string> removal;
      for (const auto& name : import_nxgraph.node_names())
        if (before.count(name) && !kept.count(name)) removal.push_back(name);
      import_nxgraph.remove_nodes_from(removal);
    }
  }
}

}  // namespace bryndal
