// The two placement strategies of the memory planner, the free-range carve
// they share, and the overlap checker that judges their plans.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/memory_plan.h"

namespace bryndal {
namespace {

// Turns a start and a size into an inclusive range for messages: start 3 and size 2 read as
// "Blocks 3-4".
std::string blocks_text(std::int64_t start, std::int64_t size) {
  return "Blocks " + std::to_string(start) + "-" + std::to_string(start + size - 1);
}

[[noreturn]] void raise_unplaceable(const LayerBlocks& layer_blocks, std::size_t layer,
                                    const std::string& why) {
  const std::string& name = layer_blocks.names.at(layer);
  raise_value_error("Memory planning cannot place layer '" + name + "' (" +
                        std::to_string(layer_blocks.sizes[layer]) + " Blocks): " + why,
                    name);
}

// The strategies end on any input: a value outside their precondition is
// refused here, and every later failure to place a layer is an error too,
// never an endless pass or an overlap.
void check_precondition(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                        std::int64_t total_blocks) {
  // Checked before anything else, since the later loops and messages use one index for both names
  // and sizes.
  if (layer_blocks.names.size() != layer_blocks.sizes.size())
    raise_value_error("Memory planning needs one size per layer name");
  if (total_blocks < 0)
    raise_value_error("Memory planning needs a total of Blocks not below 0, not " +
                      std::to_string(total_blocks));
  // The free-range arithmetic relies on sizes of at least 1: with size 0 the inclusive end would
  // lie before the start.
  for (std::size_t layer = 0; layer < layer_blocks.count(); ++layer)
    if (layer_blocks.sizes[layer] < 1) raise_unplaceable(layer_blocks, layer, "a size below 1");
  // Both strategies index sizes and starts with these numbers unchecked, so a bad one has to stop
  // here.
  for (std::size_t k = 0; k < layer_steps.size(); ++k)
    for (std::size_t layer : layer_steps[k])
      if (layer >= layer_blocks.count())
        raise_lookup_error("Memory planning: step " + std::to_string(k) + " names layer " +
                           std::to_string(layer) + " of " +
                           std::to_string(layer_blocks.count()));
}

// A fresh free list of one step with the placed layers of the step carved
// out. A placed layer whose Blocks are taken already shares them with
// another layer of the step: only a broken precondition gets there.
FreeList free_list_of(const LayerStep& step, std::size_t step_index, const BlockStarts& starts,
                      const LayerBlocks& layer_blocks, std::int64_t total_blocks) {
  FreeList open_blocks{{0, total_blocks}};
  for (std::size_t layer : step) {
    // Layers without a start take no room yet; the caller still has to place them around the ones
    // carved here.
    if (!starts[layer]) continue;
    if (!carve_blocks(open_blocks, *starts[layer], layer_blocks.sizes[layer]))
      raise_unplaceable(layer_blocks, layer,
                        blocks_text(*starts[layer], layer_blocks.sizes[layer]) +
                            " are taken by another layer of step " + std::to_string(step_index));
  }
  return open_blocks;
}

}  // namespace

// Removes the run of `size` Blocks at `start` from the one free range that holds it whole, and
// puts back what is left on either side. Carving start 3, size 4 out of 0-9 leaves 0-2 and 7-9.
// When no single range holds the run, the list stays unchanged and the result is false.
bool carve_blocks(FreeList& open_blocks, std::int64_t start, std::int64_t size) {
  const std::int64_t end = start + size - 1;
  for (auto it = open_blocks.begin(); it != open_blocks.end(); ++it) {
    if (it->first > start || end > it->last) continue;
    // A copy, because erase invalidates the iterator and both remainders are computed from the old
    // bounds.
    const FreeRange range = *it;
    it = open_blocks.erase(it);
    // The upper remainder goes in first and the lower one is then inserted in front of it, which
    // keeps the list in ascending order. Both strategies prefer low Blocks and the greedy one
    // relies on this order to find them.
    if (end < range.last) it = open_blocks.insert(it, FreeRange{end + 1, range.last});
    if (start > range.first) open_blocks.insert(it, FreeRange{range.first, start - 1});
    return true;
  }
  return false;
}

// Walks the steps in order and places each layer in the first step that names it; the start then
// holds for all later steps. A layer should therefore be live over consecutive steps: if it
// returns after a gap, its Blocks may have gone to another layer, which free_list_of refuses.
BlockStarts greedy_step_map(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                            std::int64_t total_blocks) {
  check_precondition(layer_steps, layer_blocks, total_blocks);
  BlockStarts starts(layer_blocks.count());
  for (std::size_t k = 0; k < layer_steps.size(); ++k) {
    const LayerStep& step = layer_steps[k];
    // Rebuilding the list for each step is what allows reuse: the Blocks of a layer that this step
    // no longer names are simply not carved out.
    FreeList open_blocks = free_list_of(step, k, starts, layer_blocks, total_blocks);
    std::vector<std::size_t> unmapped_layers;
    for (std::size_t layer : step)
      if (!starts[layer]) unmapped_layers.push_back(layer);

    // Each pass gives every free range at most one layer, the largest that fits. With one range
    // 0-9 and sizes 3, 5 and 2, the first pass puts 5 at Block 0 and leaves 5-9, the second puts 3
    // at 5 and leaves 8-9, and the third puts 2 at 8.
    while (!unmapped_layers.empty()) {
      // A pass visits the ranges as they were when it began: a remainder
      // waits for the next pass, which starts again at the lowest range.
      FreeList remaining;
      bool placed_any = false;
      for (const FreeRange& range : open_blocks) {
        const std::int64_t room = range.last - range.first + 1;
        auto chosen = unmapped_layers.end();
        for (auto it = unmapped_layers.begin(); it != unmapped_layers.end(); ++it) {
          const std::int64_t size = layer_blocks.sizes[*it];
          // Strictly larger, so the first of equal sizes wins.
          if (size <= room && (chosen == unmapped_layers.end() || size > layer_blocks.sizes[*chosen]))
            chosen = it;
        }
        if (chosen == unmapped_layers.end()) {
          remaining.push_back(range);
          continue;
        }
        // Size and start are read before the erase, which invalidates `chosen`.
        const std::int64_t size = layer_blocks.sizes[*chosen];
        starts[*chosen] = range.first;
        unmapped_layers.erase(chosen);
        placed_any = true;
        if (range.first + size <= range.last) remaining.push_back({range.first + size, range.last});
      }
      open_blocks = std::move(remaining);
      // A pass without a placement would leave the same ranges and layers for the next one, so it
      // ends in an error; any other pass shortens the waiting list, which bounds the loop.
      if (!placed_any)
        raise_unplaceable(layer_blocks, unmapped_layers.front(),
                          "no free range of step " + std::to_string(k) + " holds it");
    }
  }
  return starts;
}

// Places layers by falling size instead of by step, each at the lowest start that is free in all
// the steps naming it. Large layers thus choose while the space is least divided, and small ones
// fill the gaps.
BlockStarts largest_first_map(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                              std::int64_t total_blocks) {
  check_precondition(layer_steps, layer_blocks, total_blocks);
  const std::size_t count = layer_blocks.count();
  // The inverse of layer_steps: for each layer, the steps in which its Blocks must be free.
  std::vector<std::vector<std::size_t>> steps_of(count);
  for (std::size_t k = 0; k < layer_steps.size(); ++k)
    for (std::size_t layer : layer_steps[k]) steps_of[layer].push_back(k);

  BlockStarts starts(count);
  // Kept apart from `starts` because a layer that no step names never gets a start; without its
  // own mark it would be picked again and again.
  std::vector<bool> attempted(count, false);
  for (std::size_t attempt = 0; attempt < count; ++attempt) {
    // `count` stands for "none found yet". The strict comparison lets the lower index win among
    // equal sizes, so the plan is deterministic.
    std::size_t largest_layer = count;
    for (std::size_t layer = 0; layer < count; ++layer)
      if (!attempted[layer] &&
          (largest_layer == count || layer_blocks.sizes[layer] > layer_blocks.sizes[largest_layer]))
        largest_layer = layer;
    attempted[largest_layer] = true;
    const std::int64_t size = layer_blocks.sizes[largest_layer];
    // A layer that no step names needs no Blocks, like in the greedy plan.
    if (steps_of[largest_layer].empty()) continue;

    std::vector<FreeList> layer_step_blocks;
    std::vector<std::int64_t> start_positions;
    // Only the beginnings of free ranges need testing, since the lowest start common to all steps
    // is where a free range of one of them begins. With size 3 and free ranges 0-9 in one step and
    // 4-9 in another, the candidates are 0 and 4; 0 fails in the second step and 4 is taken.
    for (std::size_t k : steps_of[largest_layer]) {
      FreeList open_blocks = free_list_of(layer_steps[k], k, starts, layer_blocks, total_blocks);
      for (const FreeRange& range : open_blocks)
        if (range.last - range.first + 1 >= size &&
            std::find(start_positions.begin(), start_positions.end(), range.first) ==
                start_positions.end())
          start_positions.push_back(range.first);
      layer_step_blocks.push_back(std::move(open_blocks));
    }
    // Ascending order makes the first fitting candidate the lowest one.
    std::sort(start_positions.begin(), start_positions.end());
    // A lone candidate is tested as well: the test cannot fail under the
    // precondition, and outside it an untested start could overlap.
    for (std::int64_t p : start_positions) {
      const bool fits = std::all_of(
          layer_step_blocks.begin(), layer_step_blocks.end(), [&](const FreeList& open_blocks) {
            return std::any_of(open_blocks.begin(), open_blocks.end(), [&](const FreeRange& r) {
              return r.first <= p && p + size - 1 <= r.last;
            });
          });
      if (fits) {
        starts[largest_layer] = p;
        break;
      }
    }
    if (!starts[largest_layer])
      raise_unplaceable(layer_blocks, largest_layer, "no start is free in every step naming it");
  }
  return starts;
}

// One past the highest Block in use: a layer at start 4 with size 3 gives 7. Layers without a
// start are left out, and a plan that places nothing gives 0.
std::int64_t plan_block_count(const BlockStarts& starts, const LayerBlocks& layer_blocks) {
  std::int64_t count = 0;
  for (std::size_t layer = 0; layer < starts.size() && layer < layer_blocks.count(); ++layer)
    if (starts[layer]) count = std::max(count, *starts[layer] + layer_blocks.sizes[layer]);
  return count;
}

// Layers of one step cannot share Blocks, so no plan can be smaller than the largest sum of sizes
// in a step. If A=2 and B=3 share one step and B=3 and C=1 the next, the sums are 5 and 4 and the
// bound is 5.
std::int64_t min_blocks(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks) {
  std::int64_t lowest = 0;
  for (const LayerStep& step : layer_steps) {
    std::int64_t sum = 0;
    for (std::size_t layer : step) sum += layer_blocks.sizes.at(layer);
    lowest = std::max(lowest, sum);
  }
  return lowest;
}

// Judges a plan from its starts alone, whichever strategy made it, and describes the first problem
// found; nullopt means none. A layer that no step names is not looked at, so it may lack a start.
std::optional<std::string> plan_problem(const LayerSteps& layer_steps,
                                        const LayerBlocks& layer_blocks,
                                        std::int64_t total_blocks, const BlockStarts& starts) {
  if (starts.size() != layer_blocks.count())
    return "the plan holds " + std::to_string(starts.size()) + " starts for " +
           std::to_string(layer_blocks.count()) + " layers";
  struct Run {
    std::int64_t start;
    std::int64_t size;
    std::size_t layer;
  };
  for (std::size_t k = 0; k < layer_steps.size(); ++k) {
    std::vector<Run> runs;
    for (std::size_t layer : layer_steps[k]) {
      if (layer >= layer_blocks.count())
        return "step " + std::to_string(k) + " names layer " + std::to_string(layer) +
               ", which does not exist";
      const std::string& name = layer_blocks.names[layer];
      const std::int64_t size = layer_blocks.sizes[layer];
      if (!starts[layer]) return "layer '" + name + "' has no start";
      if (*starts[layer] < 0 || *starts[layer] + size > total_blocks)
        return "layer '" + name + "' at " + blocks_text(*starts[layer], size) +
               " lies outside Blocks 0-" + std::to_string(total_blocks - 1);
      runs.push_back({*starts[layer], size, layer});
    }
    // Once sorted by start, comparing neighbours is enough: if a run reaches into any later one,
    // it also reaches into the next, which starts no later.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run& a, const Run& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < runs.size(); ++i) {
      const Run& before = runs[i - 1];
      const Run& after = runs[i];
      // Runs that merely touch are allowed: after start 0 and size 4, a start of 4 passes, while 3
      // would share Block 3. A layer named twice in one step is reported as sharing with itself.
      if (after.start < before.start + before.size)
        return "layers '" + layer_blocks.names[before.layer] + "' (" +
               blocks_text(before.start, before.size) + ") and '" +
               layer_blocks.names[after.layer] + "' (" + blocks_text(after.start, after.size) +
               ") share Blocks in step " + std::to_string(k);
    }
  }
  return std::nullopt;
}

}  // namespace bryndal
