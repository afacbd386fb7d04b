#pragma once

// The machinery behind ModelGraph: the records in node order, their index by
// name, each node's edge lists, and the records that live snapshots keep.
// Private to the graph's sources.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/graph.h"

namespace bryndal::graph_store {

struct Node;

// The ends keep their records' addresses too, so walking and removing edges
// needs no lookups by name.
struct Adjacent {  // an out-edge: the consumer and the edge's datum
  std::string node;
  std::string datum;
  Node* record = nullptr;
};
struct Producer {  // an in-edge: the producer
  std::string node;
  Node* record = nullptr;
};

// The nodes at one end of a node's edges, each once, in the order their edges
// were added. A removal leaves a gap, squeezed out once the gaps outnumber the
// entries, and a long list keeps an index by name: adding, finding and
// removing take constant time however many edges a node has (a weight read by
// every step of an unrolled sequence, a concatenation of all of them).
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
  std::size_t place = 0;  // its slot in the node order
};

// The records by name: open addressing with linear probing over slots of
// (hash, record), so a lookup reads one slot and the record it names rather
// than a chain of buckets, keys and list entries. Removal shifts the
// following slots back, leaving no tombstones.
class NameIndex {
 public:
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

// The records removed while a snapshot lives. The snapshots own it; the graph
// only watches it, so the records go when the last snapshot does.
struct RetiredNodes {
  std::vector<std::unique_ptr<Node>> nodes;
};

}  // namespace bryndal::graph_store

namespace bryndal {

struct ModelGraph::Store {
  // The records in node order, each at its own address. A removal leaves an
  // empty slot, squeezed out once the empty slots outnumber the records, so
  // a scan reads the records' addresses one after another rather than
  // following a chain of links.
  std::vector<std::unique_ptr<graph_store::Node>> order;
  graph_store::NameIndex index;
  // Shared by the live snapshots; expired when there are none.
  std::weak_ptr<graph_store::RetiredNodes> retired;

  graph_store::Node& entry(std::string_view name);
  // The records for a new snapshot, and what it holds while it lives.
  std::shared_ptr<graph_store::RetiredNodes> hold_for_snapshot();
  // Takes the node's record out of the node order: kept among the retired
  // records while a snapshot lives, destroyed otherwise.
  void retire(graph_store::Node* node);
};

inline ModelGraph::Store& ModelGraph::store() const {
  if (!store_) store_ = std::make_unique<Store>();
  return *store_;
}

}  // namespace bryndal
