#pragma once
#pragma GCC visibility push(default)

// Rules every importer shares for cutting its graphs down to what the
// caller asked for. Kept free of any loader so that the TensorFlow Lite and
// ONNX importers trim and prune the same way.

#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bryndal/graph.h"

namespace bryndal {

// Whether every name is a node of the graph (true for no names).
bool all_are_nodes(const ModelGraph& graph, const std::vector<std::string>& names);

// Cuts a loader's tensor-name import graph: first to what the trim outputs
// are computed from (they become `output_names`), then of everything
// upstream of the trim inputs (they become `input_names`). Reachability
// alone decides, so a tensor upstream of a trim input goes even when it also
// feeds a node past the cut. A side whose names are not all nodes is left
// untrimmed with a warning line; an empty list trims nothing.
void trim_import_graph(ModelGraph& import_graph, const std::vector<std::string>& trim_input_names,
                       const std::vector<std::string>& trim_output_names,
                       std::vector<std::string>& input_names,
                       std::vector<std::string>& output_names);

// The outputs and every node they are computed from (an output without a
// node is listed, and keeps nothing). Asked only whether it holds a name.
std::unordered_set<std::string> computed_from(const ModelGraph& graph,
                                              const std::vector<std::string>& output_names);

// Keeps the outputs and every node they are computed from, removing the
// rest in one step. An output without a node keeps nothing.
void prune_to_outputs(ModelGraph& graph, const std::vector<std::string>& output_names);

// The nodes an importer's cleaning steps add (a fused activation made a
// layer of its own, a filter copied for each reader) that the cleaned graph
// keeps, counted by what they are for, so that a cleaned graph larger than
// the imported one says why.
class CleaningGrowth {
 public:
  explicit CleaningGrowth(const ModelGraph& graph);

  // Runs one cleaning step; the nodes it adds count under `made`
  // ("fused activations as layers of their own").
  template <typename Step>
  void run(const char* made, Step&& step) {
    std::set<std::string> before = names();
    step();
    added(made, before);
  }

  // "The cleaning added 2 nodes (fused activations as layers of their own:
  // 1, copies of shared filters: 1) and removed 1", when the cleaned graph
  // has more nodes than the imported one; else nothing to say.
  std::string line() const;

 private:
  std::set<std::string> names() const;
  void added(const char* made, const std::set<std::string>& before);

  const ModelGraph& graph_;
  std::set<std::string> imported_;
  std::vector<std::pair<const char*, std::vector<std::string>>> added_;
};

}  // namespace bryndal

#pragma GCC visibility pop
