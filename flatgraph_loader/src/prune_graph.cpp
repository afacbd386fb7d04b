// Cleaning pass 5: only the model's outputs and what they are computed from
// stay.

#include <set>

#include "loader_support.h"

namespace bryndal {

void FlatgraphLoader::prune_graph() {
  std::set<std::string> explored;
  std::vector<std::string> stack(output_names.begin(), output_names.end());
  while (!stack.empty()) {
    const std::string name = std::move(stack.back());
    stack.pop_back();
    if (!explored.insert(name).second) continue;
    // An output whose producer was never imported keeps nothing.
    if (!nxgraph.has_node(name)) continue;
    for (const auto& producer : nxgraph.predecessors(name))
      if (!explored.count(producer)) stack.push_back(producer);
  }
  std::vector<std::string> removal;
  for (const auto& name : nxgraph.node_names())
    if (!explored.count(name)) removal.push_back(name);
  nxgraph.remove_nodes_from(removal);
}

}  // namespace bryndal
