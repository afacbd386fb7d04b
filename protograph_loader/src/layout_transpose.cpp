// Layout pass 7: transposes that undo each other are cut out, transposes
// that every reader of a model input applies alike are folded into the
// input's shape, and producers that now deliver a model output's value take
// over its name.
//
// Model inputs and outputs keep the names of the source: a producer takes
// over an output name (its readers re-pointed), a pair whose producer is
// itself a model input or output stays, and no transpose that names a model
// output, or hands its name on, is removed or folded.

#include <algorithm>

#include "bryndal/graph_rewire.h"
#include "loader_support.h"

namespace bryndal {
namespace layout_transpose_detail {

using protograph::op_of;

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool cancels(const Ints& first, const Ints& second) {
  if (first.size() != second.size()) return false;
  for (std::size_t i = 0; i < second.size(); ++i) {
    const auto a = static_cast<std::size_t>(second[i]);
    if (a >= first.size() || first[a] != static_cast<std::int64_t>(i)) return false;
  }
  return true;
}

}  // namespace layout_transpose_detail

void ProtographLoader::clean_transpose() {
  using namespace layout_transpose_detail;
  // Producer -> the output name it takes over at the end.
  std::vector<std::pair<std::string, std::string>> relabel;
  const auto taking_over = [&](const std::string& name) {
    return std::any_of(relabel.begin(), relabel.end(),
                       [&](const auto& entry) { return entry.first == name; });
  };
  const auto keeps_name = [&](const std::string& name) {
    return listed(input_names, name) || listed(output_names, name) || taking_over(name);
  };

  bool removed_transpose = true;
  while (removed_transpose) {
    removed_transpose = false;
    for (const std::string& first : topological_sort(nxgraph)) {
      if (op_of(nxgraph.node(first)) != "transpose") continue;
      const std::string producer = nxgraph.node(first).ref("input");
      const Ints first_axes = nxgraph.node(first).ints("axes");
      for (const auto& [from, second] : nxgraph.out_edges(first)) {
        const NodeAttributes& partner = nxgraph.node(second);
        if (op_of(partner) != "transpose" || !cancels(first_axes, partner.ints("axes"))) continue;
        if (partner.ref("input") != first) continue;
        const bool output = listed(output_names, second);
        if (output && keeps_name(producer)) continue;
        removed_transpose = true;
        if (output) relabel.emplace_back(producer, second);
        rewire_out_edges(nxgraph, second, producer);
        nxgraph.remove_node(second);
        if (nxgraph.out_degree(first) == 0 && !keeps_name(first)) nxgraph.remove_node(first);
      }
      if (removed_transpose) break;
    }
  }

  std::vector<std::string> remove_nodes;
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != "external") continue;
    const std::vector<Edge> readers = nxgraph.out_edges(name);
    if (readers.empty()) continue;
    const NodeAttributes& lead = nxgraph.node(readers.front().second);
    if (op_of(lead) != "transpose") continue;
    const Ints axes = lead.ints("axes");
    const bool same = std::all_of(readers.begin(), readers.end(), [&](const Edge& edge) {
      const NodeAttributes& reader = nxgraph.node(edge.second);
      return op_of(reader) == "transpose" && reader.ints("axes") == axes &&
             reader.ref("input") == name && !keeps_name(edge.second);
    });
    const Ints& shape = record->output_shape();
    if (!same || axes.size() != shape.size()) continue;
    Ints folded;
    for (const std::int64_t a : axes) folded.push_back(shape.at(static_cast<std::size_t>(a)));
    record->set("output_shape", folded);
    for (const auto& [input, transpose] : readers) {
      rewire_out_edges(nxgraph, transpose, name);
      remove_nodes.push_back(transpose);
    }
  }
  nxgraph.remove_nodes_from(remove_nodes);

  for (const auto& [producer, output] : relabel)
    if (nxgraph.has_node(producer)) rename_node_and_references(nxgraph, producer, output);
}

}  // namespace bryndal
