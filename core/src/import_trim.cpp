// Trimming of a loader's import graph and pruning of its model graph, the
// same for every importer.

#include "bryndal/import_trim.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "bryndal/output_lines.h"

namespace bryndal {
namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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

bool all_are_nodes(const ModelGraph& graph, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return graph.has_node(name); });
}

void trim_import_graph(ModelGraph& import_nxgraph, const std::vector<std::string>& trim_input_names,
                       const std::vector<std::string>& trim_output_names,
                       std::vector<std::string>& input_names,
                       std::vector<std::string>& output_names) {
  // Outputs first: the input side is cut on what the output side kept.
  if (!trim_output_names.empty()) {
    if (!all_are_nodes(import_nxgraph, trim_output_names)) {
      print_warning("Provided output names do not exist in the graph, unable to trim "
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
      print_warning("Provided input names do not exist in the graph, unable to trim "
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

std::unordered_set<std::string> computed_from(const ModelGraph& nxgraph,
                                              const std::vector<std::string>& output_names) {
  std::unordered_set<std::string> explored;
  explored.reserve(nxgraph.node_count());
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
  return explored;
}

void prune_to_outputs(ModelGraph& nxgraph, const std::vector<std::string>& output_names) {
  const std::unordered_set<std::string> explored = computed_from(nxgraph, output_names);
  std::vector<std::string> removal;
  for (const auto& node : nxgraph.nodes())
    if (!explored.count(node.first)) removal.push_back(node.first);
  nxgraph.remove_nodes_from(removal);
}

CleaningGrowth::CleaningGrowth(const ModelGraph& graph) : graph_(graph), imported_(names()) {}

std::set<std::string> CleaningGrowth::names() const {
  std::set<std::string> all;
  for (const auto& [name, record] : graph_.nodes()) all.insert(name);
  return all;
}

void CleaningGrowth::added(const char* made, const std::set<std::string>& before) {
  std::vector<std::string> made_now;
  for (const auto& [name, record] : graph_.nodes())
    if (!before.count(name) && !imported_.count(name)) made_now.push_back(name);
  if (made_now.empty()) return;
  for (auto& [what, names] : added_)
    if (std::string_view(what) == made) {
      names.insert(names.end(), made_now.begin(), made_now.end());
      return;
    }
  added_.emplace_back(made, std::move(made_now));
}

std::string CleaningGrowth::line() const {
  const std::size_t cleaned = graph_.node_count();
  if (cleaned <= imported_.size()) return {};
  // What a later step removed again is no part of the growth.
  std::size_t kept_new = 0;
  std::string why;
  std::set<std::string> counted;
  for (const auto& [what, names] : added_) {
    std::size_t kept = 0;
    for (const std::string& name : names)
      if (graph_.has_node(name) && counted.insert(name).second) ++kept;
    if (kept == 0) continue;
    kept_new += kept;
    why += (why.empty() ? "" : ", ") + std::string(what) + ": " + std::to_string(kept);
  }
  std::size_t removed = 0;
  for (const std::string& name : imported_) removed += graph_.has_node(name) ? 0 : 1;
  // A node no counted step made is said without a reason rather than with
  // a wrong one.
  const std::size_t made = cleaned + removed - imported_.size();
  if (made > kept_new)
    why += (why.empty() ? "" : ", ") + std::string("other: ") + std::to_string(made - kept_new);
  return "The cleaning added " + std::to_string(made) + (made == 1 ? " node (" : " nodes (") +
         why + ")" + (removed ? " and removed " + std::to_string(removed) : "");
}

}  // namespace bryndal
