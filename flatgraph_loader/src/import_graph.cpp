// The tensor-level import graph and the cut to requested inputs and outputs.

#include <algorithm>
#include <set>

#include "loader_support.h"

namespace bryndal {
namespace {

using flatgraph::print_line;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool all_are_nodes(const ModelGraph& graph, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return graph.has_node(name); });
}

// Every node from which one of `starts` can be reached, the starts included
// when `include_starts`; one backward walk instead of a path test per pair.
std::set<std::string> upstream_of(const ModelGraph& graph, const std::vector<std::string>& starts,
                                  bool include_starts) {
  std::set<std::string> seen;
  std::vector<std::string> stack;
  for (const auto& start : starts) {
    if (include_starts && seen.insert(start).second) stack.push_back(start);
    if (!include_starts) {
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

void FlatgraphLoader::generate_import_graph() {
  if (const auto* inputs = tflite_graph->inputs()) {
    for (const std::int32_t index : *inputs) {
      import_nxgraph.add_node(tensor_name(index));
      input_names.push_back(tensor_name(index));
    }
  }
  if (const auto* outputs = tflite_graph->outputs()) {
    for (const std::int32_t index : *outputs) output_names.push_back(tensor_name(index));
  }
  for (std::size_t t = 0; t < tensor_count(); ++t)
    import_nxgraph.add_node(tensor_name(static_cast<std::int64_t>(t)));
  for (std::size_t o = 0; o < operator_count(); ++o) {
    const tflite::Operator& op = operator_at(static_cast<std::int64_t>(o));
    for (std::size_t j = 0; j < output_count(op); ++j) {
      const std::string& produced = tensor_name(output_tensor(op, j));
      for (std::size_t i = 0; i < input_count(op); ++i) {
        const std::int32_t index = input_tensor(op, i);
        if (index < 0) continue;  // an omitted optional input
        import_nxgraph.add_edge(tensor_name(index), produced, builtin_name(op));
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
      // goes even when it also feeds an operator past the cut. Such an
      // operator then fails with an error naming the missing tensor.
      const std::set<std::string> before = upstream_of(import_nxgraph, input_names, false);
      std::vector<std::string> removal;
      for (const auto& name : import_nxgraph.node_names())
        if (before.count(name) && !contains(input_names, name)) removal.push_back(name);
      import_nxgraph.remove_nodes_from(removal);
    }
  }
}

void FlatgraphLoader::find_subgraph() {
  if (!all_are_nodes(nxgraph, trim_input_names) || !all_are_nodes(nxgraph, trim_output_names)) {
    print_line("WARNING: Cannot find all provided subgraph input                 and output "
               "names in the graph, using full graph.");
    return;
  }
  if (!trim_input_names.empty()) input_names = trim_input_names;
  static const std::set<std::string, std::less<>> kInputKeys{
      "op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format"};
  for (const auto& name : input_names) {
    // A model input whose node output trimming removed has nothing to cut.
    if (!nxgraph.has_node(name)) continue;
    NodeAttributes& record = nxgraph.node(name);
    if (flatgraph::op_of(record) == "external") continue;
    record.set("op", std::string("external"));
    for (const auto& key : record.keys())
      if (!kInputKeys.count(key)) record.erase(key);
    nxgraph.remove_edges_from(nxgraph.in_edges(name));
  }
  if (!trim_output_names.empty()) output_names = trim_output_names;
}

}  // namespace bryndal
