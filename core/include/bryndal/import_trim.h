#pragma once
#pragma GCC visibility push(default)

// Rules every importer shares for cutting its graphs down to what the
// caller asked for. Kept free of any loader so that the TensorFlow Lite and
// ONNX importers trim and prune the same way.

#include <string>
#include <unordered_set>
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

}  // namespace bryndal

#pragma GCC visibility pop
