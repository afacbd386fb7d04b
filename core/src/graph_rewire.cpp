#include "bryndal/graph_rewire.h"

#include <variant>

#include "bryndal/error.h"

namespace bryndal {

bool references_node(const NodeAttributes& record, std::string_view node) {
  for (const auto& [key, value] : record) {
    if (const auto* ref = std::get_if<NodeRef>(&value); ref && ref->name == node) return true;
    if (const auto* refs = std::get_if<NodeRefs>(&value)) {
      for (const NodeRef& each : *refs)
        if (each.name == node) return true;
    }
  }
  return false;
}

void repoint_references(NodeAttributes& record, const std::string& from, const std::string& to) {
  for (auto& [key, value] : record) {
    if (auto* ref = std::get_if<NodeRef>(&value); ref && ref->name == from) ref->name = to;
    if (auto* refs = std::get_if<NodeRefs>(&value)) {
      for (NodeRef& each : *refs)
        if (each.name == from) each.name = to;
    }
  }
}

void rewire_out_edges(ModelGraph& graph, const std::string& previous_node,
                      const std::string& new_node) {
  const auto broken_rule = [](const std::string& message, const std::string& node) {
    throw Error(ErrorKind::assertion, message, node);
  };
  if (!graph.has_node(previous_node) || !graph.has_node(new_node))
    broken_rule("cannot move the consumers of '" + previous_node + "' to '" + new_node +
                    "': both must be nodes",
                previous_node);
  if (previous_node == new_node)
    broken_rule("cannot move the consumers of '" + previous_node + "' onto itself", new_node);
  if (graph.has_edge(previous_node, new_node))
    broken_rule("cannot move the consumers of '" + previous_node + "' to '" + new_node +
                    "', which is one of them",
                new_node);
  // The list is taken first: the edges made and removed below must not
  // change which consumers move or in which order.
  for (const auto& [producer, consumer] : graph.out_edges(previous_node)) {
    // Added before the old edge goes, so a consumer that already reads the
    // new node keeps that edge in its place and ends with exactly one.
    graph.add_edge(new_node, consumer);
    repoint_references(graph.node(consumer), previous_node, new_node);
    graph.remove_edge(previous_node, consumer);
  }
}

void rename_node_and_references(ModelGraph& graph, const std::string& node,
                                const std::string& new_name) {
  graph.rename_node(node, new_name);
  for (const auto& [producer, consumer] : graph.out_edges(new_name))
    repoint_references(graph.node(consumer), node, new_name);
}

}  // namespace bryndal
