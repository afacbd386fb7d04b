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
struct RetiredNodes;  // the records a graph keeps for its live snapshots

// Counts one snapshot among those keeping a graph's removed records.
class SnapshotHold {
 public:
  SnapshotHold() = default;
  explicit SnapshotHold(std::shared_ptr<RetiredNodes> retired);
  SnapshotHold(const SnapshotHold& other);
  SnapshotHold(SnapshotHold&& other) noexcept = default;
  SnapshotHold& operator=(const SnapshotHold&) = delete;
  SnapshotHold& operator=(SnapshotHold&&) = delete;
  ~SnapshotHold();

 private:
  std::shared_ptr<RetiredNodes> retired_;
};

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
  explicit NodeSnapshot(SnapshotHold hold) : hold_(std::move(hold)) {}

  std::vector<Item> items_;
  SnapshotHold hold_;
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
  ModelGraph() = default;
  ModelGraph(const ModelGraph&) = delete;
  ModelGraph& operator=(const ModelGraph&) = delete;
  ModelGraph(ModelGraph&&) noexcept = default;
  ModelGraph& operator=(ModelGraph&&) noexcept = default;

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
  std::size_t node_count() const { return index_.size(); }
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
  friend struct RetiredNodes;

  struct Node;
  // The ends keep their records' addresses too, so walking and removing
  // edges needs no lookups by name.
  struct Adjacent {  // an out-edge: the consumer and the edge's datum
    std::string node;
    std::string datum;
    Node* record = nullptr;
  };
  struct Producer {  // an in-edge: the producer
    std::string node;
    Node* record = nullptr;
  };
  // The nodes at one end of a node's edges, each once, in the order their
  // edges were added. A removal leaves a gap, squeezed out once the gaps
  // outnumber the entries, and a long list keeps an index by name: adding,
  // finding and removing take constant time however many edges a node has
  // (a weight read by every step of an unrolled sequence, a concatenation
  // of all of them). Defined for Adjacent and Producer in graph.cpp.
  template <class Entry>
  class Adjacency {
   public:
    Entry* find(std::string_view node);
    const Entry* find(std::string_view node) const;
    void add(Entry entry);  // its node must not be in the list
    bool remove(std::string_view node);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    template <class Visit>
    void each(Visit&& visit) const {
      for (const Slot& slot : slots_)
        if (slot.used) visit(slot.entry);
    }

   private:
    struct Slot {
      Entry entry;
      bool used = true;
    };
    void squeeze();
    void build_index();

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    std::unique_ptr<NameMap<std::size_t>> index_;  // entry by name, for long lists
  };
  struct Node {
    // The record first: a scan reads its op in the cache line it walks the list by.
    NodeAttributes attrs;
    std::string name;
    Adjacency<Adjacent> out;
    Adjacency<Producer> in;
    // Scratch of topological_sort: the in-edges not yet counted down. The
    // graph is never shared between threads.
    mutable std::size_t pending = 0;
    std::size_t place = 0;  // its slot in order_
  };

  // The records by name: open addressing with linear probing over slots of
  // (hash, record), so a lookup reads one slot and the record it names
  // rather than a chain of buckets, keys and list entries. Removal shifts
  // the following slots back, leaving no tombstones.
  class NameIndex {
   public:
    NameIndex() = default;
    NameIndex(NameIndex&& other) noexcept
        : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0)) {
      other.slots_.clear();
    }
    NameIndex& operator=(NameIndex&& other) noexcept {
      slots_ = std::move(other.slots_);
      other.slots_.clear();
      size_ = std::exchange(other.size_, 0);
      return *this;
    }
    Node* find(std::string_view name) const;
    void insert(Node* node);  // its name must not be in the index
    bool erase(std::string_view name);
    std::size_t size() const { return size_; }

   private:
    struct Slot {
      std::size_t hash = 0;  // 0: empty (a name hashing to 0 is stored as 1)
      Node* node = nullptr;
    };
    static std::size_t hash_of(std::string_view name);
    std::size_t locate(std::string_view name, std::size_t hash) const;  // its slot or an empty one
    void grow();

    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::size_t size_ = 0;
  };

  Node& entry(std::string_view name);
  const Node& entry(std::string_view name) const;
  Node* find_entry(std::string_view name);
  const Node* find_entry(std::string_view name) const;

  template <class Attrs, class Records>
  NodeSnapshot<Attrs> snapshot(Records& records) const;
  // Takes the node's record out of the node order: kept among the retired
  // records while a snapshot lives, destroyed otherwise.
  void retire(Node* node);

  // The records in node order, each at its own address. A removal leaves an
  // empty slot, squeezed out once the empty slots outnumber the records, so
  // a scan reads the records' addresses one after another rather than
  // following a chain of links.
  std::vector<std::unique_ptr<Node>> order_;
  NameIndex index_;
  // Shared with the snapshots taken: how many live and the records removed
  // while they do. Made by the first snapshot.
  mutable std::shared_ptr<RetiredNodes> retired_;
};

// Applies each entry of the map in order; an entry whose names are equal
// changes nothing.
void relabel_nodes(ModelGraph& graph, const std::vector<std::pair<std::string, std::string>>& mapping);

// Kahn's algorithm seeded with every node without in-edges in node order,
// first in first out, successors in out-edge order: deterministic, and it
// puts inputs and constants first. Fails on a cycle.
std::vector<std::string> topological_sort(const ModelGraph& graph);

// A node always reaches itself. Fails if either name is not a node.
bool has_path(const ModelGraph& graph, const std::string& from, const std::string& to);

// Nodes with neither in- nor out-edges, in node order.
std::vector<std::string> isolates(const ModelGraph& graph);

// What every importer's run returns.
struct ImportResult {
  ModelGraph graph;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

}  // namespace bryndal

#pragma GCC visibility pop
