// The tensor-level import graph and the cut to requested inputs and outputs.

#include <set>

#include "bryndal/import_trim.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

// Nodes are tensors and edges run from an operator's input to its output, labelled with the
// operator's name. Later steps read a tensor missing from this graph as trimmed away and skip it.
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
  // Tensors that no operator touches need a node too, or the import of constants would pass over
  // them.
  for (std::size_t t = 0; t < tensor_count(); ++t)
    import_nxgraph.add_node(tensor_name(static_cast<std::int64_t>(t)));
  for (std::size_t o = 0; o < operator_count(); ++o) {
    const tflite::Operator& op = operator_at(static_cast<std::int64_t>(o));
    for (std::size_t j = 0; j < output_count(op); ++j) {
      const std::string& produced = tensor_name(output_tensor(op, j));
      // Each input is joined to each output, so an operator with three inputs, one of them
      // omitted, and two outputs adds four edges.
      for (std::size_t i = 0; i < input_count(op); ++i) {
        const std::int32_t index = input_tensor(op, i);
        if (index < 0) continue;  // an omitted optional input
        import_nxgraph.add_edge(tensor_name(index), produced, builtin_name(op));
      }
    }
  }

  trim_import_graph(import_nxgraph, trim_input_names, trim_output_names, input_names,
                    output_names);
}

// Cuts the layer graph at the requested inputs by turning their nodes into external ones. The
// names are checked before anything changes, so one unknown name leaves the graph whole.
void FlatgraphLoader::find_subgraph() {
  if (!all_are_nodes(nxgraph, trim_input_names) || !all_are_nodes(nxgraph, trim_output_names)) {
    print_warning("Cannot find all provided subgraph input                 and output "
                  "names in the graph, using full graph.");
    return;
  }
  if (!trim_input_names.empty()) input_names = trim_input_names;
  // What describes the tensor itself stays; operands and parameters of the former operation go.
  static const std::set<std::string, std::less<>> kInputKeys{
      "op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format"};
  for (const auto& name : input_names) {
    // A model input whose node output trimming removed has nothing to cut.
    if (!nxgraph.has_node(name)) continue;
    NodeAttributes& record = nxgraph.node(name);
    if (flatgraph::op_of(record) == ops::kExternal) continue;
    record.set("op", std::string(ops::kExternal));
    for (const auto& key : record.keys())
      if (!kInputKeys.count(key)) record.erase(key);
    // The erased record no longer refers to its producers, so the edges from them must go too.
    nxgraph.remove_edges_from(nxgraph.in_edges(name));
  }
  if (!trim_output_names.empty()) output_names = trim_output_names;
}

}  // namespace bryndal
