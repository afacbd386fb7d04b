#pragma once

// What the host tells its user once a model file is written: where it went,
// what to feed it and what it gives back, what it is made of and how much
// memory it needs.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "bryndal/graph.h"
#include "bryndal/model_emitter.h"

namespace bryndal::host {

// The lines after a written model file: "Wrote PATH (N bytes)", then its
// inputs and outputs (name, shape, layout, element type, quantisation),
// layers by kind, weights and activation memory. `inputs` and `outputs` are
// the graph's names of the file's inputs and outputs, in the file's order:
// their nodes tell the layout.
void print_conversion_summary(std::ostream& out, const std::string& path_label,
                              std::span<const std::uint8_t> file, const ModelGraph& graph,
                              const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs,
                              const std::optional<PlanFigures>& plan);

// The graph, one line per node in layer order (constants after the other
// layers): name, operation, shape and element type, long names shortened in
// the middle, and the totals.
void print_graph_nodes(std::ostream& out, const ModelGraph& graph);

// `text` at most `width` characters long: the middle of a longer one gives
// way to "...".
std::string shortened(const std::string& text, std::size_t width);

}  // namespace bryndal::host
