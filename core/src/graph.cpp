/*
 * Keeps a directed graph of named nodes and the operations that edit, walk and sort it. The store
 * owns the records in `order`, by time of insertion with null gaps where nodes were removed, and a
 * hash index finds them by name. An edge is written twice, in the producer's `out` list with its
 * datum and in the consumer's `in` list, and both sides must change together. Records stay at one
 * address while the vector around them grows or is compacted, so edges and snapshots point
 * straight at them. The free functions at the end build on these operations.
 */
#include "bryndal/graph.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "graph_store.h"

namespace bryndal {
namespace {

[[noreturn]] void missing_node(std::string_view name) {
  raise_lookup_error("node '" + std::string(name) + "' is not in the graph", std::string(name));
}

// A list this long keeps an index by name; a shorter one is scanned.
constexpr std::size_t kIndexedLength = 16;

}  // namespace

namespace graph_store {

template <class Entry>
Entry* Adjacency<Entry>::find(std::string_view node) {
  return const_cast<Entry*>(std::as_const(*this).find(node));
}

template <class Entry>
const Entry* Adjacency<Entry>::find(std::string_view node) const {
  // Once built, the index is the sole way in; it maps a name to a position in slots_, so a slot
  // may not move without the index being rebuilt.
  if (index_) {
    const auto found = index_->find(node);
    return found == index_->end() ? nullptr : &slots_[found->second].entry;
  }
  for (const Slot& slot : slots_)
    if (slot.used && slot.entry.node == node) return &slot.entry;
  return nullptr;
}

// Does not look for an entry of the same name, so the caller must have ruled one out, as add_edge
// does. The index appears with the 17th live entry.
template <class Entry>
void Adjacency<Entry>::add(Entry entry) {
  slots_.push_back(Slot{std::move(entry)});
  ++size_;
  if (index_) index_->emplace(slots_.back().entry.node, slots_.size() - 1);
  else if (size_ > kIndexedLength) build_index();
}

template <class Entry>
bool Adjacency<Entry>::remove(std::string_view node) {
  std::size_t slot = slots_.size();
  if (index_) {
    const auto found = index_->find(node);
    if (found == index_->end()) return false;
    slot = found->second;
    index_->erase(found);
  } else {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].used && slots_[i].entry.node == node) {
        slot = i;
        break;
      }
    }
    if (slot == slots_.size()) return false;
  }
  --size_;
  if (slot + 1 == slots_.size()) {
    slots_.pop_back();
  } else {
    // A slot in the middle is blanked rather than erased, because erasing it would shift the later
    // slots away from the positions the index holds.
    slots_[slot] = Slot{Entry{}, false};
  }
  // Squeezes once blank slots outnumber live ones: with 5 slots and 2 live, 3 > 2 does it. That
  // keeps scans short and spreads the cost of moving entries over many removals.
  if (slots_.size() - size_ > size_) squeeze();
  return true;
}

template <class Entry>
void Adjacency<Entry>::squeeze() {
  std::erase_if(slots_, [](const Slot& slot) { return !slot.used; });
  if (index_) build_index();
}

template <class Entry>
void Adjacency<Entry>::build_index() {
  index_ = std::make_unique<NameMap<std::size_t>>();
  index_->reserve(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].used) index_->emplace(slots_[i].entry.node, i);
}

template class Adjacency<Adjacent>;
template class Adjacency<Producer>;

// A hash of 0 marks an empty slot, so a name that really hashes to 0 is given 1 instead.
std::size_t NameIndex::hash_of(std::string_view name) {
  const std::size_t hash = std::hash<std::string_view>{}(name);
  return hash == 0 ? 1 : hash;
}

// Linear probing from the home slot, giving either the slot that holds the name or the first empty
// one, where it would go. The mask needs a power-of-two table, and the loop needs at least one
// empty slot to end; insert() ensures that by keeping half the table free. Hashes are compared
// first, so names are read only when they agree.
std::size_t NameIndex::locate(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  while (slots_[slot].hash != 0 &&
         (slots_[slot].hash != hash || slots_[slot].node->name != name))
    slot = (slot + 1) & mask;
  return slot;
}

Node* NameIndex::find(std::string_view name) const {
  // Before the first insert there are no slots, and the mask in locate() would wrap around.
  if (size_ == 0) return nullptr;
  return slots_[locate(name, hash_of(name))].node;
}

// The name must not be in the index yet: a second insert would overwrite its slot and still count
// it. With 16 slots the ninth name makes 18 > 16, so the table doubles before the probe, whose
// result would not survive growing.
void NameIndex::insert(Node* node) {
  if (2 * (size_ + 1) > slots_.size()) grow();
  const std::size_t hash = hash_of(node->name);
  slots_[locate(node->name, hash)] = Slot{hash, node};
  ++size_;
}

bool NameIndex::erase(std::string_view name) {
  if (size_ == 0) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = locate(name, hash_of(name));
  if (slots_[hole].hash == 0) return false;
  // Shift back each following slot of the run that may take the hole: one
  // whose home slot is not cyclically after the hole.
  for (std::size_t next = (hole + 1) & mask; slots_[next].hash != 0; next = (next + 1) & mask) {
    const std::size_t home = slots_[next].hash & mask;
    // Compares distances from `next`, modulo the table size. With the hole at 3 and next at 4, an
    // entry with home 3 moves (1 >= 1), but one with home 4 stays (0 < 1), as a probe for it
    // starts after the hole. Leaving a gap instead would end probes early and lose names further
    // along the run.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
  --size_;
  return true;
}

void NameIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
  const std::size_t mask = slots_.size() - 1;
  // The stored hashes are reused, and no names are compared because the old entries are already
  // distinct.
  for (const Slot& slot : old) {
    if (slot.hash == 0) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].hash != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace graph_store

using graph_store::Adjacent;
using graph_store::Node;
using graph_store::Producer;
using graph_store::RetiredNodes;

Node& ModelGraph::Store::entry(std::string_view name) {
  if (Node* node = index.find(name)) return *node;
  missing_node(name);
}

// Snapshots alive at the same time share one holder, and the store keeps just a weak reference to
// it. Removed records therefore live until the last of those snapshots is gone, and are not kept
// at all when there is none.
std::shared_ptr<RetiredNodes> ModelGraph::Store::hold_for_snapshot() {
  std::shared_ptr<RetiredNodes> held = retired.lock();
  if (!held) {
    held = std::make_shared<RetiredNodes>();
    retired = held;
  }
  return held;
}

// The node must already be out of the index: index.size() is taken as the count of live nodes, and
// probing reads names through the records.
void ModelGraph::Store::retire(Node* node) {
  std::unique_ptr<Node> record = std::move(order[node->place]);
  while (!order.empty() && !order.back()) order.pop_back();
  // Compacts when gaps exceed the live nodes: 10 places with 4 live gives 10 > 8. Places shift, so
  // each record is renumbered, or a later retire() would take out the wrong one.
  if (order.size() > 2 * index.size()) {
    std::erase(order, nullptr);
    for (std::size_t place = 0; place < order.size(); ++place) order[place]->place = place;
  }
  if (const std::shared_ptr<RetiredNodes> held = retired.lock()) {
    // Its edges go with it: a held record is only read for its name and attributes.
    record->out = {};
    record->in = {};
    held->nodes.push_back(std::move(record));
  }
}

ModelGraph::ModelGraph() = default;
ModelGraph::ModelGraph(ModelGraph&& other) noexcept = default;
ModelGraph& ModelGraph::operator=(ModelGraph&& other) noexcept = default;
ModelGraph::~ModelGraph() = default;

std::size_t ModelGraph::node_count() const { return store().index.size(); }

// An existing node keeps its place and edges, and the given attributes are merged into its own.
// The returned reference outlasts later additions, since growing `order` moves pointers and not
// records.
NodeAttributes& ModelGraph::add_node(const std::string& name, NodeAttributes attrs) {
  // Every stage of a conversion adds nodes or edges as it goes (an import
  // does little else): a host's stop request is seen here before anything
  // changes, within a fraction of a second of a long stage.
  check_stopped();
  Store& graph = store();
  if (Node* existing = graph.index.find(name)) {
    existing->attrs.update(attrs);
    return existing->attrs;
  }
  graph.order.push_back(std::make_unique<Node>(Node{std::move(attrs), name, {}, {}}));
  Node* node = graph.order.back().get();
  node->place = graph.order.size() - 1;
  graph.index.insert(node);
  return node->attrs;
}

// Missing ends are created, the producer first. For an edge that exists, a given datum replaces
// the old one and an absent datum leaves it alone; a new edge without one gets an empty string.
void ModelGraph::add_edge(const std::string& producer, const std::string& consumer,
                          std::optional<std::string> datum) {
  check_stopped();
  Store& graph = store();
  Node* from = graph.index.find(producer);
  if (!from) {
    add_node(producer);
    // add_node has just appended the record, so it is the last one in `order`. Looking up the
    // consumer afterwards lets a self-loop on a new name find this same record.
    from = graph.order.back().get();
  }
  Node* to = graph.index.find(consumer);
  if (!to) {
    add_node(consumer);
    to = graph.order.back().get();
  }
  if (Adjacent* existing = from->out.find(consumer)) {
    if (datum) existing->datum = *datum;
    return;
  }
  from->out.add(Adjacent{consumer, datum.value_or(std::string()), to});
  to->in.add(Producer{producer, from});
}

void ModelGraph::remove_node(const std::string& name) {
  Store& graph = store();
  Node* node = graph.index.find(name);
  if (!node) missing_node(name);
  node->out.each([&](const Adjacent& adjacent) {
    // A self-loop is skipped, as removing it would alter a list of this node that is being walked;
    // it goes with the record anyway.
    if (adjacent.record != node) adjacent.record->in.remove(name);
  });
  node->in.each([&](const Producer& producer) {
    if (producer.record != node) producer.record->out.remove(name);
  });
  graph.index.erase(name);
  graph.retire(node);
}

void ModelGraph::remove_nodes_from(const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (has_node(name)) remove_node(name);
}

void ModelGraph::remove_edge(const std::string& producer, const std::string& consumer) {
  Node* from = store().index.find(producer);
  const Adjacent* edge = from ? from->out.find(consumer) : nullptr;
  if (!edge)
    raise_lookup_error("edge " + producer + " -> " + consumer + " is not in the graph", producer);
  // Read before the removal, which destroys the entry `edge` points to.
  Node* to = edge->record;
  from->out.remove(consumer);
  to->in.remove(producer);
}

void ModelGraph::remove_edges_from(const std::vector<Edge>& edges) {
  for (const auto& [producer, consumer] : edges)
    if (has_edge(producer, consumer)) remove_edge(producer, consumer);
}

bool ModelGraph::has_node(std::string_view name) const { return store().index.find(name) != nullptr; }

bool ModelGraph::has_edge(const std::string& producer, const std::string& consumer) const {
  const Node* from = store().index.find(producer);
  return from && from->out.find(consumer) != nullptr;
}

NodeAttributes& ModelGraph::node(std::string_view name) { return store().entry(name).attrs; }

const NodeAttributes& ModelGraph::node(std::string_view name) const { return store().entry(name).attrs; }

std::vector<std::string> ModelGraph::node_names() const {
  std::vector<std::string> names;
  names.reserve(node_count());
  for (const auto& node : store().order)
    if (node) names.push_back(node->name);
  return names;
}

// The items point at the live attributes and copy none, so later changes to a node show through.
// Nodes added later are not in it, and those removed meanwhile stay readable through the holder,
// which has to exist before any removal for retire() to find it.
NodeSnapshot<NodeAttributes> ModelGraph::nodes() {
  Store& graph = store();
  NodeSnapshot<NodeAttributes> result{graph.hold_for_snapshot()};
  result.items_.reserve(graph.index.size());
  for (const auto& node : graph.order)
    if (node) result.items_.emplace_back(node->name, &node->attrs);
  return result;
}

NodeSnapshot<const NodeAttributes> ModelGraph::nodes() const {
  Store& graph = store();
  NodeSnapshot<const NodeAttributes> result{graph.hold_for_snapshot()};
  result.items_.reserve(graph.index.size());
  for (const auto& node : graph.order)
    if (node) result.items_.emplace_back(node->name, &node->attrs);
  return result;
}

std::vector<Edge> ModelGraph::out_edges(std::string_view name) const {
  const Node& node = store().entry(name);
  std::vector<Edge> edges;
  edges.reserve(node.out.size());
  node.out.each([&](const Adjacent& adjacent) { edges.emplace_back(node.name, adjacent.node); });
  return edges;
}

std::vector<Edge> ModelGraph::in_edges(std::string_view name) const {
  const Node& node = store().entry(name);
  std::vector<Edge> edges;
  edges.reserve(node.in.size());
  node.in.each([&](const Producer& producer) { edges.emplace_back(producer.node, node.name); });
  return edges;
}

std::vector<std::string> ModelGraph::predecessors(std::string_view name) const {
  const Node& node = store().entry(name);
  std::vector<std::string> result;
  result.reserve(node.in.size());
  node.in.each([&](const Producer& producer) { result.push_back(producer.node); });
  return result;
}

std::vector<std::string> ModelGraph::successors(std::string_view name) const {
  const Node& node = store().entry(name);
  std::vector<std::string> result;
  result.reserve(node.out.size());
  node.out.each([&](const Adjacent& adjacent) { result.push_back(adjacent.node); });
  return result;
}

std::size_t ModelGraph::out_degree(std::string_view name) const { return store().entry(name).out.size(); }

std::size_t ModelGraph::in_degree(std::string_view name) const { return store().entry(name).in.size(); }

// The reference points into the producer's edge list, so copy the text before changing that
// producer's edges.
const std::string& ModelGraph::edge_datum(const std::string& producer,
                                          const std::string& consumer) const {
  if (const Adjacent* adjacent = store().entry(producer).out.find(consumer)) return adjacent->datum;
  raise_lookup_error("edge " + producer + " -> " + consumer + " is not in the graph", producer);
}

void ModelGraph::rename_node(const std::string& old_name, const std::string& new_name) {
  if (old_name == new_name) return;
  if (!has_node(old_name)) missing_node(old_name);
  // Both checks come before the first change, so an unknown old name or a taken new one leaves the
  // graph as it was.
  if (has_node(new_name))
    raise_value_error("cannot rename node '" + old_name + "' to '" + new_name +
                          "': that name is already a node",
                      new_name);
  // The rename is a removal and a fresh insertion, so everything is copied out first. The node
  // ends up last in `order`, and its edges are added anew at the ends of its neighbours' lists.
  Node& old_node = store().entry(old_name);
  NodeAttributes attrs = old_node.attrs;
  std::vector<Adjacent> out;
  out.reserve(old_node.out.size());
  old_node.out.each([&](const Adjacent& adjacent) { out.push_back(adjacent); });
  std::vector<std::string> in = predecessors(old_name);
  std::vector<std::string> in_data;
  in_data.reserve(in.size());
  // The datum of an incoming edge is stored with the producer, and remove_node would discard it.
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
  // Pairs apply one after another and see earlier results: a to b, then b to c, turns a into c.
  // Swapping two existing names fails at the first pair, since its target is taken.
  for (const auto& [old_name, new_name] : mapping) graph.rename_node(old_name, new_name);
}

// Passes sort the graph again after each change, so this walks the records
// directly: no lookups by name, no copied adjacency lists, and the pending
// in-degrees kept in the records' scratch field.
std::optional<std::string> single_consumer(const ModelGraph& graph, std::string_view node) {
  // Two or more consumers, or none, give nullopt; a self-loop counts as a consumer.
  if (graph.out_degree(node) != 1) return std::nullopt;
  return graph.out_edges(node).front().second;
}

// Counts down the unread inputs of each node and queues it when none remain. For a->b, a->c and
// b->c the counts start at 0, 1 and 2; a releases b, then b releases c. Nodes ready from the start
// come in insertion order. The counts live in the shared records even though the graph is const,
// so two sorts of one graph must not overlap.
std::vector<std::string> topological_sort(const ModelGraph& graph) {
  check_stopped();
  std::vector<const Node*> order;  // first in first out: the ready queue, then the result
  order.reserve(graph.node_count());
  for (const auto& node : graph.store().order) {
    if (!node) continue;
    node->pending = node->in.size();
    if (node->in.empty()) order.push_back(node.get());
  }
  for (std::size_t next = 0; next < order.size(); ++next) {
    order[next]->out.each([&](const Adjacent& adjacent) {
      const Node* consumer = adjacent.record;
      if (--consumer->pending == 0) order.push_back(consumer);
    });
  }
  // Nodes on a cycle, or behind one, never count down to 0 and are missing from the queue.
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
  // Names are marked when pushed, so each is expanded at most once and a cycle cannot keep the
  // search going. The start is tested too, so a node has a path to itself without any edge.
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

// The edges follow the order of `operands`; a repeated operand still gives one edge, and an
// operand not yet in the graph becomes a node.
NodeAttributes& add_node_reading(ModelGraph& graph, const std::string& name,
                                 NodeAttributes record, const std::vector<std::string>& operands) {
  NodeAttributes& added = graph.add_node(name, std::move(record));
  for (const std::string& operand : operands) graph.add_edge(operand, name);
  return added;
}

void add_operand(ModelGraph& graph, const std::string& name, const std::string& key,
                 const std::string& operand) {
  // Comes first because it raises for an unknown `name`, before add_edge could create that node.
  // An edge belonging to a value replaced under `key` is not removed here.
  graph.node(name).set(key, NodeRef{operand});
  graph.add_edge(operand, name);
}

std::vector<std::string> operand_names(const NodeRefs& values) {
  std::vector<std::string> names;
  names.reserve(values.size());
  for (const NodeRef& value : values) names.push_back(value.name);
  return names;
}

std::string add_made_node(ModelGraph& graph, const std::string& base, NodeAttributes record,
                          const std::vector<std::string>& operands, const NameReserved& reserved) {
  std::string name = free_node_name(graph, base, reserved);
  add_node_reading(graph, name, std::move(record), operands);
  return name;
}

// Tries the base, then _1, _2 and so on: with "conv" and "conv_1" taken it gives "conv_2". It ends
// only when `taken` refuses a candidate.
std::string first_free_name(const std::string& base, const NameReserved& taken) {
  std::string candidate = base;
  for (int k = 1; taken(candidate); ++k) candidate = base + "_" + std::to_string(k);
  return candidate;
}

// Nothing is claimed by the answer: until a node of that name is added, the same call gives it
// again. `reserved` may be empty, and is then not called.
std::string free_node_name(const ModelGraph& graph, const std::string& base,
                           const NameReserved& reserved) {
  return first_free_name(base, [&](std::string_view candidate) {
    return graph.has_node(candidate) || (reserved && reserved(candidate));
  });
}

}  // namespace bryndal
