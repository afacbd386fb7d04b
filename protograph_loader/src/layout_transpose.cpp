// Layout pass 7: transposes that undo each other are cut out, transposes
// that every reader of an NHWC model input applies alike are folded into the
// input's shape, and producers that now deliver a model output's value take
// over its name.
//
// Model inputs and outputs keep the names of the source: a producer takes
// over an output name (its readers re-pointed), a pair whose producer is
// itself a model input or output stays, and no transpose that names a model
// output, or hands its name on, is removed or folded.

#include <algorithm>
#include <unordered_map>

#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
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

// The order of topological_sort (Kahn's algorithm, ready nodes first in
// first out), produced one node at a time over a graph that changes between
// steps. A rewrite that leaves the order before some produced node as it was
// goes back to just before that node instead of sorting the whole graph
// again: the steps since are undone from their log, so the cost is the part
// walked twice.
class ReadyWalk {
 public:
  explicit ReadyWalk(const ModelGraph& graph) : graph_(graph) { restart(); }

  // Starts again from the current graph, as a fresh sort would.
  void restart() {
    order_.clear();
    released_.clear();
    queued_before_.clear();
    pending_.clear();
    position_.clear();
    produced_ = 0;
    pending_.reserve(graph_.node_count());
    position_.reserve(graph_.node_count());
    // The sort refuses a cycle, and its order starts with the nodes that
    // are ready at once, in node order.
    for (const auto& name : topological_sort(graph_)) {
      const std::size_t count = graph_.in_degree(name);
      pending_.emplace(name, static_cast<std::ptrdiff_t>(count));
      if (count == 0) queue(name);
    }
  }

  // The next node of the order, or nothing past its end.
  std::optional<std::string> next() {
    if (produced_ == order_.size()) return std::nullopt;
    const std::string name = order_[produced_];
    queued_before_.push_back(order_.size());
    std::vector<std::string> successors = graph_.successors(name);
    for (const auto& successor : successors)
      if (--pending_.at(successor) == 0) queue(successor);
    released_.push_back(std::move(successors));
    ++produced_;
    return name;
  }

  // Whether `name` was produced since the last restart.
  bool produced(const std::string& name) const {
    const auto found = position_.find(name);
    return found != position_.end() && found->second < produced_;
  }

  // Back to just before the produced node `name`: the nodes ready then, and
  // their pending in-edge counts, are restored.
  void rewind_to(const std::string& name) {
    const std::size_t step = position_.at(name);
    while (produced_ > step) {
      --produced_;
      for (const auto& successor : released_[produced_]) ++pending_[successor];
    }
    for (std::size_t i = queued_before_[step]; i < order_.size(); ++i) position_.erase(order_[i]);
    order_.resize(queued_before_[step]);
    released_.resize(step);
    queued_before_.resize(step);
  }

  // A node's in-edge count changed by `delta` while none of the producers it
  // gained or lost was produced.
  void in_degree_changed(const std::string& name, std::ptrdiff_t delta) {
    pending_.at(name) += delta;
  }

 private:
  void queue(const std::string& name) {
    position_[name] = order_.size();
    order_.push_back(name);
  }

  const ModelGraph& graph_;
  std::vector<std::string> order_;  // produced, then ready
  std::size_t produced_ = 0;
  std::vector<std::vector<std::string>> released_;  // per step: the successors counted down
  std::vector<std::size_t> queued_before_;          // per step: the order's length before it
  std::unordered_map<std::string, std::ptrdiff_t> pending_;
  std::unordered_map<std::string, std::size_t> position_;
};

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

  // The pairs go in the order of a scan that sorts the graph again after
  // each transpose that loses a partner and starts over: the first transpose
  // in that order with a partner to cut loses all of them. A cut changes the
  // order only from the producer on (its readers move to the producer, and
  // nodes before it neither change nor feed what changed), and only the
  // producer can gain a partner (readers re-pointed to it), while the growing
  // list of kept names only takes partners away: so the walk goes back to
  // just before the producer, which the restarted scan would reach first
  // with the same result.
  // No transpose, no pair (a cycle was refused by the sort of an earlier
  // pass): a model without one skips the walk.
  const auto records = nxgraph.nodes();
  const bool any_transpose = std::any_of(records.begin(), records.end(), [](const auto& entry) {
    return op_of(*entry.second) == ops::kTranspose;
  });
  if (any_transpose) {
    ReadyWalk walk(nxgraph);
    while (const auto next = walk.next()) {
      const std::string& first = *next;
      if (op_of(nxgraph.node(first)) != ops::kTranspose) continue;
      const std::string producer = nxgraph.node(first).ref("input");
      const Ints first_axes = nxgraph.node(first).ints("axes");
      // With the edge, the producer came before this transpose in the order.
      const bool feeds = nxgraph.has_node(producer) && nxgraph.has_edge(producer, first);
      std::vector<std::pair<std::string, std::ptrdiff_t>> in_degree_changes;
      bool removed_transpose = false;
      for (const auto& [from, second] : nxgraph.out_edges(first)) {
        const NodeAttributes& partner = nxgraph.node(second);
        if (op_of(partner) != ops::kTranspose || !cancels(first_axes, partner.ints("axes")))
          continue;
        if (partner.ref("input") != first) continue;
        const bool output = listed(output_names, second);
        if (output && keeps_name(producer)) continue;
        removed_transpose = true;
        if (output) relabel.emplace_back(producer, second);
        const std::vector<std::string> readers = nxgraph.successors(second);
        const auto count_in_edges = [&](std::ptrdiff_t sign) {
          for (const auto& reader : readers)
            in_degree_changes.emplace_back(
                reader, sign * static_cast<std::ptrdiff_t>(nxgraph.in_degree(reader)));
        };
        count_in_edges(-1);
        // Cut at once, not queued: the walk goes on over the changed graph,
        // and an output's name passes to the producer only at the end.
        rewire_out_edges(nxgraph, second, producer);
        count_in_edges(+1);
        nxgraph.remove_node(second);
        if (nxgraph.out_degree(first) == 0 && !keeps_name(first)) nxgraph.remove_node(first);
      }
      if (!removed_transpose) continue;
      if (feeds && walk.produced(producer)) {
        for (const auto& [reader, delta] : in_degree_changes) walk.in_degree_changed(reader, delta);
        walk.rewind_to(producer);
      } else {
        walk.restart();
      }
    }
  }

  // The folded transposes go after the scan of the inputs. Only an input
  // the layout rule makes NHWC folds: its layer is then declared, and fed,
  // in the order its readers take. Any other input keeps the model's own
  // data, and a transpose of the model that reads it stays a layer.
  PendingEdits edits(nxgraph, output_names);
  for (const auto& [name, record] : nxgraph.nodes()) {
    if (op_of(*record) != ops::kExternal || !listed(nhwc_inputs_, name)) continue;
    const std::vector<Edge> readers = nxgraph.out_edges(name);
    if (readers.empty()) continue;
    const NodeAttributes& lead = nxgraph.node(readers.front().second);
    if (op_of(lead) != ops::kTranspose) continue;
    const Ints axes = lead.ints("axes");
    const bool same = std::all_of(readers.begin(), readers.end(), [&](const Edge& edge) {
      const NodeAttributes& reader = nxgraph.node(edge.second);
      return op_of(reader) == ops::kTranspose && reader.ints("axes") == axes &&
             reader.ref("input") == name && !keeps_name(edge.second);
    });
    const Ints shape = record->output_shape();
    if (!same || axes.size() != shape.size()) continue;
    Ints folded;
    for (const std::int64_t a : axes) folded.push_back(shape.at(static_cast<std::size_t>(a)));
    record->set("output_shape", folded);
    // The caller feeds the file: the new order is said, not left to be found.
    if (axes == Ints{0, 2, 3, 1}) {
      record->set("format", protograph::text("nhwc"));
      print_line("input '" + name + "': NCHW " + shape_to_string(shape) + " is NHWC " +
                 shape_to_string(folded) + " in the file; feed it channels last");
    }
    for (const auto& [input, transpose] : readers) edits.bypass(transpose, name);
  }
  edits.apply();

  for (const auto& [producer, output] : relabel)
    if (nxgraph.has_node(producer)) rename_node_and_references(nxgraph, producer, output);
}

}  // namespace bryndal
