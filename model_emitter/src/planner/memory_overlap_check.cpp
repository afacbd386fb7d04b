// The overlap checker, which judges a plan independently of the strategy
// that made it.

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/memory_plan.h"
#include "memory_plan_internal.h"

namespace bryndal {

using planner::blocks_text;

// The steps are swept in order with the Blocks of the layers live in the
// current step, by first Block. As long as no two of them meet, they are
// disjoint, so a layer becoming live meets one of them exactly when it meets
// the one before or the one after its own first Block. That is a few
// lookups per layer, where comparing the layers of every step would cost the
// square of a graph whose layers live long.
std::optional<std::string> plan_problem(const LayerLifetimes& layer_steps,
                                        const LayerBlocks& layer_blocks,
                                        std::int64_t total_blocks, const BlockStarts& starts) {
  if (starts.size() != layer_blocks.count())
    return "the plan holds " + std::to_string(starts.size()) + " starts for " +
           std::to_string(layer_blocks.count()) + " layers";
  const std::size_t steps = layer_steps.step_count;
  std::vector<std::vector<std::size_t>> released_after(steps);
  std::size_t previous_first = 0;
  for (const LayerLifetime& lifetime : layer_steps.lifetimes) {
    if (lifetime.layer >= layer_blocks.count())
      return "a lifetime names layer " + std::to_string(lifetime.layer) +
             ", which does not exist";
    const std::string& name = layer_blocks.names[lifetime.layer];
    if (lifetime.first > lifetime.last || lifetime.last >= steps || lifetime.first < previous_first)
      return "the lifetime of layer '" + name + "' (steps " + std::to_string(lifetime.first) +
             " to " + std::to_string(lifetime.last) + ") is out of order or past the last step";
    previous_first = lifetime.first;
    const std::optional<std::int64_t>& start = starts[lifetime.layer];
    const std::int64_t size = layer_blocks.sizes[lifetime.layer];
    if (!start) return "layer '" + name + "' has no start";
    if (*start < 0 || size < 1 || *start > total_blocks - size)
      return "layer '" + name + "' at " + blocks_text(*start, size) + " lies outside Blocks 0-" +
             std::to_string(total_blocks - 1);
    released_after[lifetime.last].push_back(lifetime.layer);
  }

  const auto described = [&](std::size_t layer) {
    return "'" + layer_blocks.names[layer] + "' (" +
           blocks_text(*starts[layer], layer_blocks.sizes[layer]) + ")";
  };
  std::map<std::int64_t, std::size_t> live;  // first Block -> layer
  auto becoming_live = layer_steps.lifetimes.begin();
  for (std::size_t k = 0; k < steps; ++k) {
    if (k > 0)
      for (std::size_t layer : released_after[k - 1]) live.erase(*starts[layer]);
    for (; becoming_live != layer_steps.lifetimes.end() && becoming_live->first == k;
         ++becoming_live) {
      const std::size_t layer = becoming_live->layer;
      const std::int64_t first = *starts[layer];
      const std::int64_t last = planner::last_block(first, layer_blocks.sizes[layer]);
      const auto after = live.upper_bound(first);
      std::optional<std::string> pair;
      if (after != live.begin()) {
        const auto before = std::prev(after);
        if (planner::last_block(before->first, layer_blocks.sizes[before->second]) >= first)
          pair = described(before->second) + " and " + described(layer);
      }
      if (!pair && after != live.end() && after->first <= last)
        pair = described(layer) + " and " + described(after->second);
      if (pair) return "layers " + *pair + " share Blocks in step " + std::to_string(k);
      live.emplace(first, layer);
    }
  }
  return std::nullopt;
}

}  // namespace bryndal
