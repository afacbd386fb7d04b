/*
 * Changes the edges of a model graph and the node names held in attribute records together,
 * because the two must agree. The free functions act on the graph at once, while PendingEdits
 * mostly queues removals and renames, so a pass can go on reading the graph until apply carries
 * them out. Names of model outputs get special care: when the node behind one is displaced or
 * folded away, the name passes to the node that now yields the result. A broken precondition
 * raises an assertion error that carries a node name.
 */
#include "bryndal/graph_edit.h"

#include <algorithm>
#include <variant>

#include "bryndal/error.h"

namespace bryndal {
namespace {

[[noreturn]] void broken_rule(const std::string& message, const std::string& node) {
  throw Error(ErrorKind::assertion, message, node);
}

}  // namespace

// A record can name nodes in two forms, a single NodeRef or a NodeRefs list; values of any other
// type are passed over.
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

// Replaces each occurrence, not just the first: moving a to c turns the list [a, b, a] into [c, b,
// c].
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
  if (!graph.has_node(previous_node) || !graph.has_node(new_node))
    broken_rule("cannot move the consumers of '" + previous_node + "' to '" + new_node +
                    "': both must be nodes",
                previous_node);
  if (previous_node == new_node)
    broken_rule("cannot move the consumers of '" + previous_node + "' onto itself", new_node);
  // If new_node were itself a consumer, the loop would give it an edge from itself.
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
  // The rename comes first, so the consumers are then found under new_name. Only direct consumers
  // are repointed: a record that names the node without an edge from it keeps the old name.
  graph.rename_node(node, new_name);
  for (const auto& [producer, consumer] : graph.out_edges(new_name))
    repoint_references(graph.node(consumer), node, new_name);
}

bool is_model_output(const ModelDriver& driver, std::string_view name) {
  return std::find(driver.orig_outputs.begin(), driver.orig_outputs.end(), name) !=
         driver.orig_outputs.end();
}

// With base "x" and both "x" and "x_1" taken, the result is "x_2". A name found only in
// tensor_dict counts as taken too.
std::string free_node_name(const ModelDriver& driver, const std::string& base) {
  const auto taken = [&](const std::string& candidate) {
    return driver.qz_nx_graph.has_node(candidate) || driver.tensor_dict.count(candidate) != 0;
  };
  std::string candidate = base;
  for (int k = 1; taken(candidate); ++k) candidate = base + "_" + std::to_string(k);
  return candidate;
}

std::string insert_after(ModelDriver& driver, const std::string& existing,
                         const std::string& name, const NodeAttributes& record,
                         const std::string& displaced_base) {
  ModelGraph& graph = driver.qz_nx_graph;
  if (graph.has_node(name))
    broken_rule("cannot insert '" + name + "' behind '" + existing + "': the name is taken", name);
  // Must come before the rewiring, which insists that both nodes exist.
  graph.add_node(name, record);
  rewire_out_edges(graph, existing, name);
  // Joined only after the consumers have moved; with this edge in place earlier, rewire_out_edges
  // would refuse name as one of the consumers of existing.
  graph.add_edge(existing, name);
  if (!is_model_output(driver, existing)) return name;

  const std::string displaced = free_node_name(driver, displaced_base);
  // The first rename frees the output's name and the second gives it to the inserted node. For
  // output "out", new node "n" and free name "d", the graph ends as d -> out, with "n" gone, so
  // callers must go on with the returned name.
  rename_node_and_references(graph, existing, displaced);
  rename_node_and_references(graph, name, existing);
  return existing;
}

// True only when absorbed is the sole reader of survivor, so a changed result of survivor reaches
// no other node and no model output.
bool can_fold_into(const ModelDriver& driver, const std::string& absorbed,
                   const std::string& survivor) {
  const ModelGraph& graph = driver.qz_nx_graph;
  if (!graph.has_node(survivor) || graph.out_degree(survivor) != 1) return false;
  return graph.out_edges(survivor).front().second == absorbed &&
         !is_model_output(driver, survivor);
}

void PendingEdits::remove_node(const std::string& name) {
  if (is_model_output(driver_, name))
    broken_rule("a pass tried to remove the model output '" + name + "'", name);
  nodes_.push_back(name);
}

void PendingEdits::remove_edge(const std::string& producer, const std::string& consumer) {
  edges_.emplace_back(producer, consumer);
}

// An operand with a single consumer is queued as a whole node; one that is shared or is a model
// output loses just this edge. Only the number of consumers is checked, so the caller must pass a
// real one.
void PendingEdits::release_operand(const std::string& operand, const std::string& consumer) {
  const ModelGraph& graph = driver_.qz_nx_graph;
  if (graph.out_degree(operand) == 1 && !is_model_output(driver_, operand))
    nodes_.push_back(operand);
  else
    edges_.emplace_back(operand, consumer);
}

// The edge goes at once, unlike in release_operand, so the degree read below no longer counts it.
// Callers clear the consumer's reference first: while the record still names the operand, perhaps
// for a second input, nothing changes.
void PendingEdits::drop_operand(const std::string& operand, const std::string& consumer) {
  ModelGraph& graph = driver_.qz_nx_graph;
  if (references_node(graph.node(consumer), operand)) return;
  graph.remove_edge(operand, consumer);
  if (graph.out_degree(operand) == 0 && !is_model_output(driver_, operand))
    nodes_.push_back(operand);
}

// Consumers move to survivor immediately, but absorbed stays in the graph until apply. If absorbed
// is a model output, survivor can take its name only once that node is gone, hence the queued
// rename.
void PendingEdits::absorb(const std::string& absorbed, const std::string& survivor) {
  if (is_model_output(driver_, survivor))
    broken_rule("cannot fold '" + absorbed + "' into the model output '" + survivor + "'",
                survivor);
  driver_.relabeled_names.emplace_back(absorbed, survivor);
  rewire_out_edges(driver_.qz_nx_graph, absorbed, survivor);
  nodes_.push_back(absorbed);
  if (is_model_output(driver_, absorbed)) renames_.emplace_back(survivor, absorbed);
}

void PendingEdits::fold(const std::string& absorbed, const std::string& survivor,
                        const std::vector<std::string>& constants) {
  std::vector<std::string> released;
  for (const std::string& constant : constants) {
    // The list may repeat a constant or contain survivor. A repeat would be queued twice, and
    // survivor has to outlive the fold.
    if (constant == survivor ||
        std::find(released.begin(), released.end(), constant) != released.end())
      continue;
    release_operand(constant, absorbed);
    released.push_back(constant);
  }
  absorb(absorbed, survivor);
}

bool PendingEdits::apply() {
  // Taken before the lists are cleared, after which there would be nothing left to report.
  const bool changed = !empty();
  ModelGraph& graph = driver_.qz_nx_graph;
  graph.remove_nodes_from(nodes_);
  graph.remove_edges_from(edges_);
  // Runs after the removals because each output name still belongs to the absorbed node until
  // then.
  for (const auto& [survivor, output] : renames_) rename_node_and_references(graph, survivor, output);
  nodes_.clear();
  edges_.clear();
  renames_.clear();
  return changed;
}

}  // namespace bryndal
