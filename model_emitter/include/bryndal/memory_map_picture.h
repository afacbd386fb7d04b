#pragma once
#pragma GCC visibility push(default)

// The memory-map picture: a diagnostic PNG of a memory plan, time from left
// to right (one column per step) and the activation memory from top to bottom
// (Block 0 the top row), each live layer in a colour of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/memory_plan.h"

namespace bryndal {

class CreatedFiles;

using Colour = std::array<std::uint8_t, 3>;  // red, green, blue

// Pictures with more planned layers than this are not drawn.
inline constexpr std::size_t kMaxMapLayers = 768;

// One colour per layer, each channel from 20 to 254, no two alike, drawn in
// the order the layers become live (that of the lifetimes) from a generator
// seeded with 3: the same plan always gets the same colours.
std::vector<Colour> memory_map_colours(const LayerLifetimes& layer_steps,
                                       std::size_t layer_count);

// Draws the plan to `save_map`, or to "mem_map.png" inside it when it names a
// directory, printing "Saving Map..." and "Saved". A plan of more than
// kMaxMapLayers layers is only reported. The picture is written as every
// output is (bryndal/output_file.h): "-" is standard output, a device or a
// pipe is written into, a file is replaced whole, never half-written. A
// place that cannot be written is an io error naming it. With `created`,
// the temporary file is recorded there, and the picture when no file stood
// at its place before.
void save_memory_map(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                     const BlockStarts& starts, std::int64_t block_count,
                     const std::string& save_map, CreatedFiles* created = nullptr);

// The picture save_memory_map writes, as PNG bytes, printing "Saving Map...";
// nothing for a plan it only reports.
std::optional<std::vector<std::uint8_t>> draw_memory_map(const LayerLifetimes& layer_steps,
                                                         const LayerBlocks& layer_blocks,
                                                         const BlockStarts& starts,
                                                         std::int64_t block_count,
                                                         const std::string& save_map);

// The error of a picture that cannot be written to `target`.
Error memory_map_unwritten(const std::string& target, const std::string& failure);

// A plan's picture, kept so that it can be drawn after the model file is
// complete: a conversion that fails leaves no picture behind.
struct PendingMemoryMap {
  LayerLifetimes layer_steps;
  LayerBlocks layer_blocks;
  BlockStarts starts;
  std::int64_t block_count = 0;
  std::string save_map;
  CreatedFiles* created = nullptr;

  void save() const {
    save_memory_map(layer_steps, layer_blocks, starts, block_count, save_map, created);
  }
  std::optional<std::vector<std::uint8_t>> draw() const {
    return draw_memory_map(layer_steps, layer_blocks, starts, block_count, save_map);
  }
};

// Where save_memory_map writes for `save_map`.
std::string memory_map_target(const std::string& save_map);

}  // namespace bryndal

#pragma GCC visibility pop
