#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/memory_map_picture.h"
#include "bryndal/model_emitter.h"
#include "svm_head.h"

namespace bryndal {

// What one run builds and drops: the builder, the written layers and the
// index of each. Every append draws the next index at once, so an index is
// always the layer's position in the model's layer vector.
struct BryndalExporter::RunState {
  // `reserve`: the expected size of the file, so that the builder does not
  // copy the written part again each time it grows. `present`: whether the
  // store's pages are made present at once; not while values are given back
  // as they are copied in, which would hold both whole.
  explicit RunState(std::size_t reserve = 0, bool present = true) : builder(reserve, present) {}

  BetterBuilder builder{0};
  std::vector<LayerOffset> layers;
  LayersMap layers_map;
  // Graph name of a model input or output to the name its layer bears.
  std::map<std::string, std::string> rename_map;
  // Read whole before the first layer is written, so that a directory that
  // cannot be read leaves nothing half written; written after the graph's
  // layers.
  std::optional<emitter::SvmHead> svm_head;
  // Set only when the activation memory was planned.
  std::optional<std::uint32_t> block_count;
  // The memory map asked for with save_map, drawn once the file is complete.
  std::optional<PendingMemoryMap> map_picture;

  void append(const std::string& name, LayerOffset layer) {
    layers.push_back(layer);
    layers_map[name] = static_cast<std::uint32_t>(layers.size() - 1);
  }

  // Whether a layer already bears the name, or will: a written layer, or an
  // alternative name that a model input or output will bear.
  bool layer_name_taken(const std::string& name) const {
    if (layers_map.count(name)) return true;
    for (const auto& [node, alt] : rename_map)
      if (alt == name) return true;
    return false;
  }
};

}  // namespace bryndal
