#pragma once
#pragma GCC visibility push(default)

// The graph edits every rewrite makes (the optimisation passes and the
// importers' cleaning passes alike), in one place, so that the edges, the
// operand references in the records, the model's output names and the
// renaming record stay in step.
//
// Rules that hold for all of them:
// - A node reads its operands from the references in its record (a NodeRef,
//   or the NodeRefs of a concatenation's `values`); its in-edges mirror
//   them. Only typed references are operands: a text value that happens to
//   equal a node name (an `activation` "relu", a `format` "nhwc") is a
//   parameter and is never re-pointed.
// - A pass collects its removals and renames in a PendingEdits while it
//   scans, and makes them with apply() after the scan, so no scan sees a
//   node disappear or change its name. A pass whose walk must see each
//   rewrite at once applies after each rewrite instead.
// - Every model output name must still name the node that produces that
//   output, with the same shape, when a pass returns; the optimiser's pass
//   sequence checks this after each pass. A pass keeps an output alive in
//   one of two ways: the node that takes over the output's value takes over
//   its name (absorb(), insert_after()), or the pass leaves the pattern
//   alone. PendingEdits refuses (assertion error) to remove an output node.
// - `tensor_dict` entries are never removed: a constant that loses its node
//   keeps its value under its name.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/driver.h"
#include "bryndal/graph.h"
#include "bryndal/graph_rewire.h"

namespace bryndal {

bool is_model_output(const ModelDriver& driver, std::string_view name);

// A name for a node a pass generates: `base` when neither a node nor a
// tensor_dict entry bears it, else the first free `base_1`, `base_2`, ...
std::string free_node_name(const ModelDriver& driver, const std::string& base);

// add_made_node in the driver's graph, under free_node_name(driver, base):
// the node with an edge from each of `operands`; returns the name it took.
std::string add_made_node(ModelDriver& driver, const std::string& base, NodeAttributes record,
                          const std::vector<std::string>& operands);

// Insertion: adds the node `name` with `record`, whose operand already names
// `existing`, behind `existing`. Every consumer of `existing` moves onto it
// and it becomes the only consumer of `existing`. When `existing` is a
// model output, the inserted node now produces the output's value, so it
// takes over the output's name and `existing` is renamed to
// free_node_name(`displaced_base`). Returns the inserted node's final name.
// `name` must be free (use free_node_name).
std::string insert_after(ModelDriver& driver, const std::string& existing,
                         const std::string& name, const NodeAttributes& record,
                         const std::string& displaced_base);

// The one place a model output keeps its source's name. A pass may hand
// an output's value to another node by naming that node in orig_outputs
// (a node added behind the output, the input a quantise node is folded
// into, the add that batch normalisation becomes). Given the names the
// outputs bore before the pass, by position, each output now produced by a
// node of another name takes its name back: the node that bore it (when it
// is still there) is renamed to free_node_name(`name`_`op`), and the
// producer is renamed to the output's name, references of its consumers
// included, with its tensor_dict entry copied and a relabeled_names entry.
// A producer that bears a name of its own among the model's inputs or the
// outputs before the pass, or an output name that is also an input name,
// is left as it is: renaming either would take a name from the other list.
// The pass sequence calls this after every pass.
void keep_output_names(ModelDriver& driver, const std::vector<std::string>& names);

// Folding: a node that reads `survivor` (a multiplication, an addition, a
// batch normalisation or an activation behind a convolution or dense layer)
// is folded into it by rewriting the survivor's constants or parameters, and
// then disappears. This answers the two questions every fold asks before it
// changes anything: `absorbed` is the only consumer of `survivor` (the
// survivor's output changes, and no other reader may see that), and
// `survivor` is no model output (its listed values would change, and taking
// over an absorbed output's name would leave its own name dangling).
// PendingEdits::fold does the bookkeeping once the constants are rewritten.
bool can_fold_into(const ModelDriver& driver, const std::string& absorbed,
                   const std::string& survivor);

// The removals and renames one pass collects during its scan.
class PendingEdits {
 public:
  // An optimisation pass: the driver's graph and model outputs; fusions are
  // recorded in its relabeled_names.
  explicit PendingEdits(ModelDriver& driver)
      : graph_(driver.qz_nx_graph), outputs_(driver.orig_outputs),
        relabeled_(&driver.relabeled_names) {}
  // An importer's cleaning pass: its graph and output names. An import keeps
  // no renaming record, so fusions are recorded nowhere.
  PendingEdits(ModelGraph& graph, const std::vector<std::string>& outputs)
      : graph_(graph), outputs_(outputs) {}
  // The output names are read at each edit, so they must outlive the edits.
  PendingEdits(ModelGraph& graph, std::vector<std::string>&& outputs) = delete;

  // Queues a node for removal with all its edges. A model output must not be
  // queued (assertion error): its name would dangle.
  void remove_node(const std::string& name);
  void remove_edge(const std::string& producer, const std::string& consumer);

  // `consumer` no longer needs `operand` (it is being folded or removed):
  // when `consumer` is the only consumer of `operand` and `operand` is no
  // model output, `operand` is queued for removal; otherwise only the edge
  // operand -> consumer is. So a constant shared with other nodes stays.
  void release_operand(const std::string& operand, const std::string& consumer);

  // `consumer` has stopped naming `operand` in its record: the edge goes at
  // once (unless the record still names it under another key), and
  // `operand` is queued when it has no consumer left and is no model output.
  // Operands shared by several rewritten nodes are thus removed once the
  // last of them lets go.
  void drop_operand(const std::string& operand, const std::string& consumer);

  // Bypass: `removed` sits between `producer` and its consumers (a pad
  // folded into the convolution behind it, a transpose cancelled by the one
  // before it) and goes. Its consumers move to `producer` now
  // (rewire_out_edges: `producer` must not read `removed`), and `removed`
  // is queued for removal, so it must be no model output (assertion error).
  // The caller has already made whatever change of the consumers' own
  // parameters stands for `removed`.
  void bypass(const std::string& removed, const std::string& producer);

  // Fusion: `absorbed` is folded into `survivor`, the node that feeds it.
  // Its consumers move to the survivor now (rewire_out_edges), the entry
  // absorbed -> survivor goes into relabeled_names (in a pass of the
  // optimiser), and `absorbed` is queued for removal. When `absorbed` is a
  // model output, the survivor takes over its name in apply(), after the
  // removals. The survivor must not be a model output itself (its own
  // output would change; assertion error): check before.
  void absorb(const std::string& absorbed, const std::string& survivor);

  // The whole bookkeeping of a fold that can_fold_into allowed, made after
  // the caller has rewritten the survivor's constants: each of `constants`
  // (the operands of `absorbed` other than the survivor, such as a
  // multiplier or the five constants of a batch normalisation) is released
  // (release_operand: removed when it fed `absorbed` alone, else it stays
  // for its other readers, and its tensor_dict entry stays either way), and
  // `absorbed` is absorbed into `survivor` (consumers re-pointed now,
  // relabeled_names entry, removal queued, name take-over of an absorbed
  // model output in apply()). A constant listed twice is released once.
  void fold(const std::string& absorbed, const std::string& survivor,
            const std::vector<std::string>& constants);

  // Removes the queued nodes (absent ones skipped), then the queued edges,
  // then gives each survivor of an absorbed output that output's name,
  // references of its consumers included. Returns whether anything was
  // queued. The queues are empty afterwards.
  bool apply();

  bool empty() const { return nodes_.empty() && edges_.empty() && renames_.empty(); }

 private:
  bool is_output(std::string_view name) const;

  ModelGraph& graph_;
  const std::vector<std::string>& outputs_;
  std::vector<std::pair<std::string, std::string>>* relabeled_ = nullptr;
  std::vector<std::string> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::pair<std::string, std::string>> renames_;  // survivor, output name
};

// Fuses the activation node `activation` (relu, relu6, tanh or sigmoid; any
// other op is left) into `layer`, the conv or dense node that feeds it, when
// can_fold_into allows: the layer takes the op as its `activation` and, when
// the activation node is quantised, its scale and zero point (the fused
// output is the activation's), and `activation` is absorbed into it. A
// quantised layer whose own range saturates the activation's input sooner
// than the activation's quantisation does, or whose steps are coarser than
// the activation's, keeps the activation apart.
// Returns whether the fold was queued.
bool absorb_activation(ModelDriver& driver, PendingEdits& edits, const std::string& activation,
                       const std::string& layer);

}  // namespace bryndal

#pragma GCC visibility pop
