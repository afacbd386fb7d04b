#pragma once

// The oracle every converted case answers to: the layers of the written file
// fit their operands. A file that converted with exit 0 but holds a layer
// whose shape its inputs cannot make is a finding, whatever the input was.

#include <cstdint>
#include <string>
#include <vector>

namespace bryndal::mutation {

// The one place the tool asks whether a written graph is sound; empty when
// it is, else one line naming the layer and the shapes that disagree. It
// reads the file back and confirms what the file alone tells: inputs
// written before their readers, extents positive, parameter data filling
// its shape, and each layer's shape against its operands' by the layer
// rules the exporter checks its finished graph with (layer_shape_problem),
// fed from the file's own shapes and parameters.
std::string written_graph_problem(const std::vector<std::uint8_t>& file);

}  // namespace bryndal::mutation
