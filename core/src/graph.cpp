#include "bryndal/graph.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "bryndal/error.h"

namespace bryndal {
namespace {

[[noreturn]] void missing_node(std::string_view name) {
  raise_lookup_error("node '" + std::string(name) + "' is not in the graph", std::string(name));
}

}  // namespace

ModelGraph::Node* ModelGraph::find_entry(std::string_view name) {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &*it->second;
}

const ModelGraph::Node* ModelGraph::find_entry(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &*it->second;
}

ModelGraph::Node& ModelGraph::entry(std::string_view name) {
  if (Node* node = find_entry(name)) return *node;
  missing_node(name);
}

const ModelGraph::Node& ModelGraph::entry(std::string_view name) const {
  if (const Node* node = find_entry(name)) return *node;
  missing_node(name);
}

NodeAttributes& ModelGraph::add_node(const std::string& name, const NodeAttributes& attrs) {
  if (Node* existing = find_entry(name)) {
    existing->attrs.update(attrs);
    return existing->attrs;
  }
  nodes_.push_back(Node{name, attrs, {}, {}});
  index_.emplace(name, std::prev(nodes_.end()));
  return nodes_.back().attrs;
}

void ModelGraph::add_edge(const std::string& producer, const std::string& consumer,
                          std::optional<std::string> datum) {
  if (!has_node(producer)) add_node(producer);
  if (!has_node(consumer)) add_node(consumer);
  Node& from = entry(producer);
  for (auto& adjacent : from.out) {
    if (adjacent.node == consumer) {
      if (datum) adjacent.datum = *datum;
      return;
    }
  }
  from.out.push_back(Adjacent{consumer, datum.value_or(std::string())});
  entry(consumer).in.push_back(producer);
}

void ModelGraph::remove_node(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) missing_node(name);
  Node& node = *it->second;
  for (const auto& adjacent : node.out) {
    if (adjacent.node == name) continue;
    auto& in = entry(adjacent.node).in;
    in.erase(std::remove(in.begin(), in.end(), name), in.end());
  }
  for (const auto& producer : node.in) {
    if (producer == name) continue;
    auto& out = entry(producer).out;
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const Adjacent& a) { return a.node == name; }),
              out.end());
  }
  nodes_.erase(it->second);
  index_.erase(it);
}

void ModelGraph::remove_nodes_from(const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (has_node(name)) remove_node(name);
}

void ModelGraph::remove_edge(const std::string& producer, const std::string& consumer) {
  if (!has_edge(producer, consumer))
    raise_lookup_error("edge " + producer + " -> " + consumer + " is not in the graph", producer);
  auto& out = entry(producer).out;
  out.erase(std::find_if(out.begin(), out.end(),
                         [&](const Adjacent& a) { return a.node == consumer; }));
  auto& in = entry(consumer).in;
  in.erase(std::find(in.begin(), in.end(), producer));
}

void ModelGraph::remove_edges_from(const std::vector<Edge>& edges) {
  for (const auto& [producer, consumer] : edges)
    if (has_edge(producer, consumer)) remove_edge(producer, consumer);
}

bool ModelGraph::has_node(std::string_view name) const { return find_entry(name) != nullptr; }

bool ModelGraph::has_edge(const std::string& producer, const std::string& consumer) const {
  const Node* from = find_entry(producer);
  if (!from) return false;
  return std::any_of(from->out.begin(), from->out.end(),
                     [&](const Adjacent& a) { return a.node == consumer; });
}

NodeAttributes& ModelGraph::node(std::string_view name) { return entry(name).attrs; }

const NodeAttributes& ModelGraph::node(std::string_view name) const { return entry(name).attrs; }

std::vector<std::string> ModelGraph::node_names() const {
  std::vector<std::string> names;
  names.reserve(nodes_.size());
  for (const auto& node : nodes_) names.push_back(node.name);
  return names;
}

std::vector<std::pair<std::string, NodeAttributes*>> ModelGraph::nodes() {
  std::vector<std::pair<std::string, NodeAttributes*>> result;
  result.reserve(nodes_.size());
  for (auto& node : nodes_) result.emplace_back(node.name, &node.attrs);
  return result;
}

std::vector<std::pair<std::string, const NodeAttributes*>> ModelGraph::nodes() const {
  std::vector<std::pair<std::string, const NodeAttributes*>> result;
  result.reserve(nodes_.size());
  for (const auto& node : nodes_) result.emplace_back(node.name, &node.attrs);
  return result;
}

std::vector<Edge> ModelGraph::out_edges(std::string_view name) const {
  const Node& node = entry(name);
  std::vector<Edge> edges;
  for (const auto& adjacent : node.out) edges.emplace_back(node.name, adjacent.node);
  return edges;
}

std::vector<Edge> ModelGraph::in_edges(std::string_view name) const {
  const Node& node = entry(name);
  std::vector<Edge> edges;
  for (const auto& producer : node.in) edges.emplace_back(producer, node.name);
  return edges;
}

std::vector<std::string> ModelGraph::predecessors(std::string_view name) const {
  return entry(name).in;
}

std::vector<std::string> ModelGraph::successors(std::string_view name) const {
  std::vector<std::string> result;
  for (const auto& adjacent : entry(name).out) result.push_back(adjacent.node);
  return result;
}

std::size_t ModelGraph::out_degree(std::string_view name) const { return entry(name).out.size(); }

std::size_t ModelGraph::in_degree(std::string_view name) const { return entry(name).in.size(); }

const std::string& ModelGraph::edge_datum(const std::string& producer,
                                          const std::string& consumer) const {
  for (const auto& adjacent : entry(producer).out)
    if (adjacent.node == consumer) return adjacent.datum;
  raise_lookup_error("edge " + producer + " -> " + consumer + " is not in the graph", producer);
}

void ModelGraph::rename_node(const std::string& old_name, const std::string& new_name) {
  if (old_name == new_name) return;
  if (!has_node(old_name)) missing_node(old_name);
  if (has_node(new_name))
    raise_value_error("cannot rename node '" + old_name + "' to '" + new_name +
                          "': that name is already a node",
                      new_name);
  Node& old_node = entry(old_name);
  NodeAttributes attrs = old_node.attrs;
  std::vector<Adjacent> out = old_node.out;
  std::vector<std::string> in = old_node.in;
  std::vector<std::string> in_data;
  for (const auto& producer : in) in_data.push_back(edge_datum(producer, old_name));
  remove_node(old_name);
  add_node(new_name, attrs);
  for (const auto& adjacent : out) {
    const std::string& consumer = adjacent.node == old_name ? new_name : adjacent.node;
    add_edge(new_name, consumer, adjacent.datum);
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == old_name) continue;  // a self-loop was re-made with the out-edges
    add_edge(in[i], new_name, in_data[i]);
  }
}

void relabel_nodes(ModelGraph& graph,
                   const std::vector<std::pair<std::string, std::string>>& mapping) {
  for (const auto& [old_name, new_name] : mapping) graph.rename_node(old_name, new_name);
}

// Passes sort the graph again after each change, so this walks the records
// directly: one name lookup per edge, no copied adjacency lists, and the
// pending in-degrees in a flat table found by record address.
std::vector<std::string> topological_sort(const ModelGraph& graph) {
  using Node = ModelGraph::Node;
  std::vector<const Node*> by_address;
  by_address.reserve(graph.nodes_.size());
  for (const Node& node : graph.nodes_) by_address.push_back(&node);
  std::sort(by_address.begin(), by_address.end(), std::less<const Node*>());
  std::vector<std::size_t> pending(by_address.size());
  for (std::size_t i = 0; i < by_address.size(); ++i) pending[i] = by_address[i]->in.size();

  std::vector<const Node*> order;  // first in first out: the ready queue, then the result
  order.reserve(graph.nodes_.size());
  for (const Node& node : graph.nodes_)
    if (node.in.empty()) order.push_back(&node);
  for (std::size_t next = 0; next < order.size(); ++next) {
    for (const auto& adjacent : order[next]->out) {
      const Node* consumer = &*graph.index_.find(adjacent.node)->second;
      const auto slot = std::lower_bound(by_address.begin(), by_address.end(), consumer,
                                         std::less<const Node*>()) - by_address.begin();
      if (--pending[static_cast<std::size_t>(slot)] == 0) order.push_back(consumer);
    }
  }
  if (order.size() != graph.node_count())
    raise_value_error("graph contains a cycle; no topological order exists");
  std::vector<std::string> names;
  names.reserve(order.size());
  for (const Node* node : order) names.push_back(node->name);
  return names;
}

bool has_path(const ModelGraph& graph, const std::string& from, const std::string& to) {
  if (!graph.has_node(from)) missing_node(from);
  if (!graph.has_node(to)) missing_node(to);
  std::unordered_set<std::string> seen{from};
  std::vector<std::string> stack{from};
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (name == to) return true;
    for (const auto& next : graph.successors(name))
      if (seen.insert(next).second) stack.push_back(next);
  }
  return false;
}

std::vector<std::string> isolates(const ModelGraph& graph) {
  std::vector<std::string> result;
  for (const auto& name : graph.node_names())
    if (graph.in_degree(name) == 0 && graph.out_degree(name) == 0) result.push_back(name);
  return result;
}

}  // namespace bryndal
