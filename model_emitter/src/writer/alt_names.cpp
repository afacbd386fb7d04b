// Alternative names for the model's inputs and outputs.

#include <map>

#include "emitter_internal.h"
#include "run_state.h"

namespace bryndal {
namespace {

struct NameList {
  const char* label;  // "input" or "output"
  const std::vector<std::string>& wanted;
  const std::vector<std::string>& nodes;
};

// Whether the wanted names may stand for the model's nodes. The two tests
// of the count and of clashes with node names each print one line; the two
// further tests keep two layers from bearing one name: one alternative name
// for two different nodes, within the list or across the lists.
bool names_accepted(const NameList& list, const ModelGraph& graph,
                    const std::map<std::string, std::string>& renamed) {
  const std::string label = list.label;
  bool valid = true;
  if (list.wanted.size() != list.nodes.size()) {
    print_line("Number of alternative " + label +
               " names does not match number of " + label +
               " nodes in model. Using default.");
    valid = false;
  }
  for (const auto& name : list.wanted) {
    if (graph.has_node(name)) {
      print_line("Alternative " + label + " name " + name +
                 " already exists in the model. Using default.");
      return false;
    }
  }
  if (!valid) return false;

  std::map<std::string, std::string> node_of;
  for (std::size_t i = 0; i < list.wanted.size(); ++i) {
    const std::string& name = list.wanted[i];
    const std::string& node = list.nodes[i];
    auto [it, added] = node_of.emplace(name, node);
    if (!added && it->second != node) {
      print_line("Alternative " + label + " name " + name +
                 " is given for two different nodes. Using default.");
      return false;
    }
    for (const auto& [other_node, other_name] : renamed) {
      if (other_name == name && other_node != node) {
        print_line("Alternative " + label + " name " + name +
                   " is already the name of another layer. Using default.");
        return false;
      }
    }
  }
  return true;
}

// The effective names: the accepted list, else a copy of the model's own.
std::vector<std::string> apply(const NameList& list, const ModelGraph& graph,
                               std::map<std::string, std::string>& rename_map) {
  // An empty list means none: the model's own names, without a message.
  if (!list.wanted.empty() && names_accepted(list, graph, rename_map)) {
    for (std::size_t i = 0; i < list.nodes.size(); ++i) rename_map[list.nodes[i]] = list.wanted[i];
    return list.wanted;
  }
  return list.nodes;
}

}  // namespace

void BryndalExporter::apply_alternative_names(RunState& state) {
  const ModelGraph& graph = graph_.qz_nx_graph;
  // Outputs come second, so a node that is both an input and an output bears
  // its output name.
  input_names_ = apply({"input", options_.input_names, graph_.orig_inputs}, graph, state.rename_map);
  output_names_ =
      apply({"output", options_.output_names, graph_.orig_outputs}, graph, state.rename_map);
}

}  // namespace bryndal
