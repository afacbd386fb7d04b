/*
 * Moves consumers from one producer to another, cuts single operands and renames nodes. A read is
 * held twice, as an edge of the graph and as a reference in the consumer's record, and these
 * functions keep the two in step. The moving functions check their preconditions in full before
 * hand_over makes the first change, so a refused move leaves the graph untouched.
 */
#include "bryndal/graph_rewire.h"

#include <string_view>
#include <unordered_set>
#include <variant>

#include "bryndal/error.h"

namespace bryndal {

// Looks at single references and reference lists; a plain string that happens to equal the name
// does not count.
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

// Replaces each occurrence, so a record that reads the same node through two keys is repointed in
// both.
void repoint_references(NodeAttributes& record, const std::string& from, const std::string& to) {
  for (auto& [key, value] : record) {
    if (auto* ref = std::get_if<NodeRef>(&value); ref && ref->name == from) ref->name = to;
    if (auto* refs = std::get_if<NodeRefs>(&value)) {
      for (NodeRef& each : *refs)
        if (each.name == from) each.name = to;
    }
  }
}

namespace {

[[noreturn]] void broken_rule(const std::string& message, const std::string& node) {
  throw Error(ErrorKind::assertion, message, node);
}

void check_move(const ModelGraph& graph, const std::string& previous_node,
                const std::string& new_node) {
  if (!graph.has_node(previous_node) || !graph.has_node(new_node))
    broken_rule("cannot move the consumers of '" + previous_node + "' to '" + new_node +
                    "': both must be nodes",
                previous_node);
  if (previous_node == new_node)
    broken_rule("cannot move the consumers of '" + previous_node + "' onto itself", new_node);
}

// The move itself, once the preconditions hold. The list is a copy taken
// first: the edges made and removed below must not change which consumers
// move or in which order.
void hand_over(ModelGraph& graph, const std::vector<std::string>& consumers,
               const std::string& previous_node, const std::string& new_node) {
  for (const std::string& consumer : consumers) {
    // Added before the old edge goes, so a consumer that already reads the
    // new node keeps that edge in its place and ends with exactly one.
    graph.add_edge(new_node, consumer);
    repoint_references(graph.node(consumer), previous_node, new_node);
    graph.remove_edge(previous_node, consumer);
  }
}

}  // namespace

void rewire_out_edges(ModelGraph& graph, const std::string& previous_node,
                      const std::string& new_node) {
  check_move(graph, previous_node, new_node);
  // Moving the new node along with the other consumers would make it read itself.
  if (graph.has_edge(previous_node, new_node))
    broken_rule("cannot move the consumers of '" + previous_node + "' to '" + new_node +
                    "', which is one of them",
                new_node);
  hand_over(graph, graph.successors(previous_node), previous_node, new_node);
}

// Moves a chosen part of the consumers; those not listed go on reading the previous node.
void move_consumers(ModelGraph& graph, const std::vector<std::string>& consumers,
                    const std::string& previous_node, const std::string& new_node) {
  check_move(graph, previous_node, new_node);
  std::unordered_set<std::string_view> seen;
  for (const std::string& consumer : consumers) {
    if (consumer == new_node)
      broken_rule("cannot move '" + new_node + "' among the consumers of '" + previous_node +
                      "' onto itself",
                  new_node);
    if (!graph.has_node(consumer) || !graph.has_edge(previous_node, consumer))
      broken_rule("cannot move '" + consumer + "' to '" + new_node + "': it is no consumer of '" +
                      previous_node + "'",
                  consumer);
    // By a second turn the old edge would already be gone, so a duplicate is refused up front.
    if (!seen.insert(consumer).second)
      broken_rule("cannot move '" + consumer + "' to '" + new_node + "' twice", consumer);
  }
  hand_over(graph, consumers, previous_node, new_node);
}

// The edge stands for all of a consumer's reads of the operand. If x fed two keys and one was
// cleared, the other still needs the edge, and the result is false.
bool unlink_operand(ModelGraph& graph, const std::string& operand, const std::string& consumer) {
  if (references_node(graph.node(consumer), operand) || !graph.has_edge(operand, consumer))
    return false;
  graph.remove_edge(operand, consumer);
  return true;
}

void rename_node_and_references(ModelGraph& graph, const std::string& node,
                                const std::string& new_name) {
  graph.rename_node(node, new_name);
  // The edges are looked up under the new name, which the graph already uses, while the consumers'
  // records still hold the old one. Consumers are found by edge, so a record that names the node
  // without an edge from it is not updated.
  for (const auto& [producer, consumer] : graph.out_edges(new_name))
    repoint_references(graph.node(consumer), node, new_name);
}

}  // namespace bryndal
