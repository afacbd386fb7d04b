#pragma once

// The two placement strategies and the checker written the plain way, as a
// reference for the planner's own: the lifetimes are spelt out as the list
// of layers of every step, every step's free list is carved anew from the
// layers placed so far, and largest-first scans all layers for the next one
// and tests every candidate against every free list. Slow (the square of the
// steps' sizes and more), but short enough to check by reading. Errors are
// those of the planner, message for message.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/memory_plan.h"

namespace bryndal::plan_test::reference {

using LayerStep = std::vector<std::size_t>;

// The layers of every step, each step in the order the layers became live.
inline std::vector<LayerStep> step_lists(const LayerLifetimes& lifetimes) {
  std::vector<LayerStep> steps(lifetimes.step_count);
  for (const LayerLifetime& lifetime : lifetimes.lifetimes)
    for (std::size_t k = lifetime.first; k <= lifetime.last; ++k)
      steps.at(k).push_back(lifetime.layer);
  return steps;
}

[[noreturn]] inline void raise_unplaceable(const LayerBlocks& blocks, std::size_t layer,
                                           const std::string& why) {
  const std::string& name = blocks.names.at(layer);
  raise_value_error("Memory planning cannot place layer '" + name + "' (" +
                        std::to_string(blocks.sizes[layer]) + " Blocks): " + why,
                    name);
}

inline FreeList free_list_of(const LayerStep& step, std::size_t k, const BlockStarts& starts,
                             const LayerBlocks& blocks, std::int64_t total) {
  FreeList open_blocks{{0, total}};
  for (std::size_t layer : step) {
    if (!starts[layer]) continue;
    const std::int64_t start = *starts[layer];
    const std::int64_t size = blocks.sizes[layer];
    if (!carve_blocks(open_blocks, start, size))
      raise_unplaceable(blocks, layer,
                        "Blocks " + std::to_string(start) + "-" +
                            std::to_string(start + size - 1) +
                            " are taken by another layer of step " + std::to_string(k));
  }
  return open_blocks;
}

inline BlockStarts greedy(const LayerLifetimes& lifetimes, const LayerBlocks& blocks,
                          std::int64_t total) {
  const std::vector<LayerStep> steps = step_lists(lifetimes);
  BlockStarts starts(blocks.count());
  for (std::size_t k = 0; k < steps.size(); ++k) {
    FreeList open_blocks = free_list_of(steps[k], k, starts, blocks, total);
    std::vector<std::size_t> unmapped;
    for (std::size_t layer : steps[k])
      if (!starts[layer]) unmapped.push_back(layer);
    while (!unmapped.empty()) {
      FreeList remaining;
      bool placed_any = false;
      for (const FreeRange& range : open_blocks) {
        const std::int64_t room = range.last - range.first + 1;
        auto chosen = unmapped.end();
        for (auto it = unmapped.begin(); it != unmapped.end(); ++it)
          if (blocks.sizes[*it] <= room &&
              (chosen == unmapped.end() || blocks.sizes[*it] > blocks.sizes[*chosen]))
            chosen = it;
        if (chosen == unmapped.end()) {
          remaining.push_back(range);
          continue;
        }
        const std::int64_t size = blocks.sizes[*chosen];
        starts[*chosen] = range.first;
        unmapped.erase(chosen);
        placed_any = true;
        if (range.first + size <= range.last) remaining.push_back({range.first + size, range.last});
      }
      open_blocks = std::move(remaining);
      if (!placed_any)
        raise_unplaceable(blocks, unmapped.front(),
                          "no free range of step " + std::to_string(k) + " holds it");
    }
  }
  return starts;
}

inline BlockStarts largest_first(const LayerLifetimes& lifetimes, const LayerBlocks& blocks,
                                 std::int64_t total) {
  const std::vector<LayerStep> steps = step_lists(lifetimes);
  const std::size_t count = blocks.count();
  std::vector<std::vector<std::size_t>> steps_of(count);
  for (std::size_t k = 0; k < steps.size(); ++k)
    for (std::size_t layer : steps[k]) steps_of[layer].push_back(k);
  BlockStarts starts(count);
  std::vector<bool> attempted(count, false);
  for (std::size_t attempt = 0; attempt < count; ++attempt) {
    std::size_t largest = count;
    for (std::size_t layer = 0; layer < count; ++layer)
      if (!attempted[layer] && (largest == count || blocks.sizes[layer] > blocks.sizes[largest]))
        largest = layer;
    attempted[largest] = true;
    const std::int64_t size = blocks.sizes[largest];
    if (steps_of[largest].empty()) continue;
    std::vector<FreeList> lists;
    std::vector<std::int64_t> candidates;
    for (std::size_t k : steps_of[largest]) {
      FreeList open_blocks = free_list_of(steps[k], k, starts, blocks, total);
      for (const FreeRange& range : open_blocks)
        if (range.last - range.first + 1 >= size &&
            std::find(candidates.begin(), candidates.end(), range.first) == candidates.end())
          candidates.push_back(range.first);
      lists.push_back(std::move(open_blocks));
    }
    std::sort(candidates.begin(), candidates.end());
    for (std::int64_t p : candidates) {
      const bool fits = std::all_of(lists.begin(), lists.end(), [&](const FreeList& list) {
        return std::any_of(list.begin(), list.end(), [&](const FreeRange& r) {
          return r.first <= p && p + size - 1 <= r.last;
        });
      });
      if (fits) {
        starts[largest] = p;
        break;
      }
    }
    if (!starts[largest])
      raise_unplaceable(blocks, largest, "no start is free in every step naming it");
  }
  return starts;
}

inline std::int64_t min_blocks(const LayerLifetimes& lifetimes, const LayerBlocks& blocks) {
  std::int64_t lowest = 0;
  for (const LayerStep& step : step_lists(lifetimes)) {
    std::int64_t sum = 0;
    for (std::size_t layer : step) sum += blocks.sizes[layer];
    lowest = std::max(lowest, sum);
  }
  return lowest;
}

// The first step in which two layers share a Block, comparing every pair of
// the step; none when no step has such a pair.
inline std::optional<std::size_t> first_shared_step(const LayerLifetimes& lifetimes,
                                                    const LayerBlocks& blocks,
                                                    const BlockStarts& starts) {
  const std::vector<LayerStep> steps = step_lists(lifetimes);
  for (std::size_t k = 0; k < steps.size(); ++k)
    for (std::size_t i = 0; i < steps[k].size(); ++i)
      for (std::size_t j = i + 1; j < steps[k].size(); ++j) {
        const std::int64_t a = *starts[steps[k][i]];
        const std::int64_t b = *starts[steps[k][j]];
        if (a < b + blocks.sizes[steps[k][j]] && b < a + blocks.sizes[steps[k][i]]) return k;
      }
  return std::nullopt;
}

}  // namespace bryndal::plan_test::reference
