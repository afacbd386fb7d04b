#pragma once
#pragma GCC visibility push(default)

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bryndal/attributes.h"

namespace bryndal {

using Edge = std::pair<std::string, std::string>;  // (producer, consumer)

// A map keyed by names that is looked up by a string_view or a literal
// without a std::string made first.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};
template <class T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

class ModelGraph;

// The nodes of a graph in node order, as (name, record) pairs, taken at one
// moment and safe to hold while the graph changes: a node removed (or
// renamed) while a snapshot lives keeps its record, name and attributes until
// the last snapshot ends, so a scan can still read the name of a node an
// earlier step removed (and ask the graph whether it is there) without each
// snapshot copying every name.
template <class Attrs>
class NodeSnapshot {
 public:
  using Item = std::pair<const std::string&, Attrs*>;
  using const_iterator = typename std::vector<Item>::const_iterator;

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Item& operator[](std::size_t index) const { return items_[index]; }
  const Item& front() const { return items_.front(); }
  const Item& back() const { return items_.back(); }

 private:
  friend class ModelGraph;
  explicit NodeSnapshot(std::shared_ptr<const void> hold) : hold_(std::move(hold)) {}

  std::vector<Item> items_;
  std::shared_ptr<const void> hold_;  // keeps the records removed while it lives
};

// The directed graph of one model, keyed by node name.
//
// Order is part of the contract: nodes iterate in insertion order (a re-added
// or renamed node goes last), and each node's in- and out-edges iterate in the
// order they were added. Every scan of the converter follows these orders, so
// the same model always converts to the same file. Records live at stable
// addresses: a reference obtained from node() stays valid until that node is
// removed or renamed.
//
// The same container serves as a loader's import graph of tensor names; there
// each edge carries a datum (the operator's name).
class ModelGraph {
 public:
  ModelGraph();
  ModelGraph(const ModelGraph&) = delete;
  ModelGraph& operator=(const ModelGraph&) = delete;
  ModelGraph(ModelGraph&& other) noexcept;
  ModelGraph& operator=(ModelGraph&& other) noexcept;
  ~ModelGraph();

  // Adds the node last; for an existing node, sets the given keys in its
  // record and keeps its place, edges and other keys.
  NodeAttributes& add_node(const std::string& name, NodeAttributes attrs = {});
  // Adds the edge last in both orders; an existing edge keeps its place (its
  // datum is set again). Ends that are not nodes yet are added, empty.
  void add_edge(const std::string& producer, const std::string& consumer,
                std::optional<std::string> datum = std::nullopt);

  void remove_node(const std::string& name);                     // fails when absent
  void remove_nodes_from(const std::vector<std::string>& names);  // skips absent
  void remove_edge(const std::string& producer, const std::string& consumer);  // fails when absent
  void remove_edges_from(const std::vector<Edge>& edges);         // skips absent

  bool has_node(std::string_view name) const;
  bool has_edge(const std::string& producer, const std::string& consumer) const;
  std::size_t node_count() const;
  NodeAttributes& node(std::string_view name);
  const NodeAttributes& node(std::string_view name) const;

  // Snapshots, safe to hold while the graph changes.
  std::vector<std::string> node_names() const;
  NodeSnapshot<NodeAttributes> nodes();
  NodeSnapshot<const NodeAttributes> nodes() const;
  std::vector<Edge> out_edges(std::string_view name) const;
  std::vector<Edge> in_edges(std::string_view name) const;
  std::vector<std::string> predecessors(std::string_view name) const;
  std::vector<std::string> successors(std::string_view name) const;
  std::size_t out_degree(std::string_view name) const;
  std::size_t in_degree(std::string_view name) const;
  // The datum of an import-graph edge (empty when none was given).
  const std::string& edge_datum(const std::string& producer, const std::string& consumer) const;

  // Renames one node under the rename rules: the node goes last, its
  // out-edges are re-made in order (last among each consumer's in-edges),
  // then its in-edges (last among each producer's out-edges). Records are not
  // touched. Renaming onto an existing node is refused.
  void rename_node(const std::string& old_name, const std::string& new_name);

 private:
  friend std::vector<std::string> topological_sort(const ModelGraph& graph);

  // The records in node order, their index by name, their edge lists and
  // what the live snapshots hold, all kept in the graph's sources. Made on
  // first use, so an empty or moved-from graph is a valid empty graph.
  struct Store;
  Store& store() const;

  mutable std::unique_ptr<Store> store_;
};

// Applies each entry of the map in order; an entry whose names are equal
// changes nothing.
// The head of the node's single out-edge, or nothing when it has none or
// several: the one question every fusion asks before it absorbs a node.
std::optional<std::string> single_consumer(const ModelGraph& graph, std::string_view node);

void relabel_nodes(ModelGraph& graph, const std::vector<std::pair<std::string, std::string>>& mapping);

// Kahn's algorithm seeded with every node without in-edges in node order,
// first in first out, successors in out-edge order: deterministic, and it
// puts inputs and constants first. Fails on a cycle.
std::vector<std::string> topological_sort(const ModelGraph& graph);

// A node always reaches itself. Fails if either name is not a node.
bool has_path(const ModelGraph& graph, const std::string& from, const std::string& to);

// Nodes with neither in- nor out-edges, in node order.
std::vector<std::string> isolates(const ModelGraph& graph);

// Whether a name is spoken for beyond the graph's own nodes: a tensor of the
// model whose node comes later, a value the driver keeps, a name a handler
// has chosen for a node it has not added yet.
using NameReserved = std::function<bool(std::string_view)>;

// The numbering every name the converter makes follows: `base` when
// `taken` does not hold it, else the first of `base_1`, `base_2`, ... that
// it does not hold.
std::string first_free_name(const std::string& base, const NameReserved& taken);

// The one way the converter names a node it makes (a constant of a
// lowering, a helper of a rewrite): first_free_name of `base` among the
// nodes of `graph` and the names `reserved` holds. A made node must never
// merge into a node of the model, nor take a name that a later node of the
// model will bear.
std::string free_node_name(const ModelGraph& graph, const std::string& base,
                           const NameReserved& reserved = {});

// The one way an importer makes a node: adds `name` with `record` (as
// ModelGraph::add_node does) and then an edge from each of `operands` in
// the order given, so that the node's in-edges mirror the references its
// record holds. The operands name nodes made before, or names the graph
// adds, empty, until their own node comes (ModelGraph::add_edge). Returns
// the node's record.
NodeAttributes& add_node_reading(ModelGraph& graph, const std::string& name,
                                 NodeAttributes record, const std::vector<std::string>& operands);

// The same for a node the converter makes, under free_node_name(graph,
// base, reserved); returns the name it took.
std::string add_made_node(ModelGraph& graph, const std::string& base, NodeAttributes record,
                          const std::vector<std::string>& operands,
                          const NameReserved& reserved = {});

// An operand the node `name` gains after it was made (a bias attached
// once it is known): its record names `operand` under `key` and an edge
// from `operand` comes last among its in-edges.
void add_operand(ModelGraph& graph, const std::string& name, const std::string& key,
                 const std::string& operand);

// The node names of a list operand (a concatenation's `values`), in order,
// for add_node_reading.
std::vector<std::string> operand_names(const NodeRefs& values);

// What every importer's run returns.
struct ImportResult {
  ModelGraph graph;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

}  // namespace bryndal

#pragma GCC visibility pop
