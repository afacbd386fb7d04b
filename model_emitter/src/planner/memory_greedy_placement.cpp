// The greedy strategy: the steps are walked in order, and the layers that
// become live in a step are packed into what that step leaves free.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/memory_plan.h"
#include "memory_plan_internal.h"

namespace bryndal {
namespace {

using planner::last_block;
using planner::raise_unplaceable;

// The free list of the step being walked, kept up to date as layers become
// live and are released instead of being carved anew for every step. Besides
// the ranges by first Block it files every range under the number of layer
// sizes it can hold, so that the lowest range holding a size is found in
// logarithmic time.
class StepFreeList {
 public:
  StepFreeList(const LayerBlocks& layer_blocks, std::int64_t total_blocks)
      : sizes_(layer_blocks.sizes) {
    std::sort(sizes_.begin(), sizes_.end());
    sizes_.erase(std::unique(sizes_.begin(), sizes_.end()), sizes_.end());
    firsts_.resize(sizes_.size() + 1);
    leaves_ = std::max<std::size_t>(sizes_.size(), 1);
    lowest_.assign(2 * leaves_, kNone);
    add_range(0, total_blocks);
  }

  // Takes first..last out of the range holding them all; false, leaving the
  // list as it was, when no range does.
  bool take(std::int64_t first, std::int64_t last) {
    auto it = ranges_.upper_bound(first);
    if (it == ranges_.begin()) return false;
    --it;
    const FreeRange range{it->first, it->second};
    if (range.last < last) return false;
    remove_range(it);
    if (range.first < first) add_range(range.first, first - 1);
    if (last < range.last) add_range(last + 1, range.last);
    return true;
  }

  // Gives back first..last, which no range holds, joining the ranges beside.
  void give_back(std::int64_t first, std::int64_t last) {
    auto next = ranges_.lower_bound(first);
    if (next != ranges_.begin()) {
      auto before = std::prev(next);
      if (before->second == first - 1) {
        first = before->first;
        remove_range(before);
      }
    }
    if (next != ranges_.end() && next->first - 1 == last) {
      last = next->second;
      remove_range(next);
    }
    add_range(first, last);
  }

  // The first Block of the lowest range holding `size` Blocks, the size of
  // one of the layers.
  std::optional<std::int64_t> lowest_holding(std::int64_t size) const {
    // A range filed under more sizes than there are sizes below `size`
    // holds `size`.
    const auto below = std::lower_bound(sizes_.begin(), sizes_.end(), size) - sizes_.begin();
    std::int64_t best = kNone;
    std::size_t lo = static_cast<std::size_t>(below) + leaves_;
    std::size_t hi = sizes_.size() + leaves_;
    for (; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) best = std::min(best, lowest_[lo++]);
      if (hi & 1) best = std::min(best, lowest_[--hi]);
    }
    if (best == kNone) return std::nullopt;
    return best;
  }

  FreeList ranges() const {
    FreeList list;
    list.reserve(ranges_.size());
    for (const auto& [first, last] : ranges_) list.push_back({first, last});
    return list;
  }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  using Ranges = std::map<std::int64_t, std::int64_t>;
  using Firsts = std::set<std::int64_t>;

  // How many of the layer sizes the range first..last holds.
  std::size_t sizes_held(std::int64_t first, std::int64_t last) const {
    const std::int64_t room = last - first + 1;
    return static_cast<std::size_t>(std::upper_bound(sizes_.begin(), sizes_.end(), room) -
                                    sizes_.begin());
  }

  // The entries of ranges taken out are kept for the ranges added next: the
  // list changes by a few ranges a step, which then need no allocation.
  void add_range(std::int64_t first, std::int64_t last) {
    if (spare_ranges_.empty()) {
      ranges_.emplace(first, last);
    } else {
      Ranges::node_type entry = std::move(spare_ranges_.back());
      spare_ranges_.pop_back();
      entry.key() = first;
      entry.mapped() = last;
      ranges_.insert(std::move(entry));
    }
    const std::size_t held = sizes_held(first, last);
    if (held == 0) return;
    if (spare_firsts_.empty()) {
      firsts_[held].insert(first);
    } else {
      Firsts::node_type entry = std::move(spare_firsts_.back());
      spare_firsts_.pop_back();
      entry.value() = first;
      firsts_[held].insert(std::move(entry));
    }
    update(held);
  }

  void remove_range(Ranges::iterator it) {
    const std::size_t held = sizes_held(it->first, it->second);
    if (held != 0) {
      spare_firsts_.push_back(firsts_[held].extract(it->first));
      update(held);
    }
    spare_ranges_.push_back(ranges_.extract(it));
  }

  // The ranges holding `held` sizes are leaf held - 1 of the minimum tree.
  void update(std::size_t held) {
    std::size_t node = held - 1 + leaves_;
    lowest_[node] = firsts_[held].empty() ? kNone : *firsts_[held].begin();
    for (node /= 2; node >= 1; node /= 2)
      lowest_[node] = std::min(lowest_[2 * node], lowest_[2 * node + 1]);
  }

  std::vector<std::int64_t> sizes_;  // the distinct layer sizes, ascending
  Ranges ranges_;                    // first Block -> last Block
  std::vector<Firsts> firsts_;       // first Blocks by the number of sizes held
  std::size_t leaves_ = 1;
  std::vector<std::int64_t> lowest_;  // the lowest of firsts_[1 ..], as a minimum tree
  std::vector<Ranges::node_type> spare_ranges_;
  std::vector<Firsts::node_type> spare_firsts_;
};

// The greedy passes over a step's free list for the step's layers without a
// start. A pass visits the ranges as they were when it began, each range
// taking the largest layer that fits (the first of equal sizes); a remainder
// waits for the next pass, which starts again at the lowest range. Returns
// the layers in the order placed.
std::vector<std::size_t> pack_passes(FreeList open_blocks, std::vector<std::size_t> unmapped_layers,
                                     std::size_t step_index, BlockStarts& starts,
                                     const LayerBlocks& layer_blocks) {
  std::vector<std::size_t> placed;
  while (!unmapped_layers.empty()) {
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
      const std::int64_t size = layer_blocks.sizes[*chosen];
      starts[*chosen] = range.first;
      placed.push_back(*chosen);
      unmapped_layers.erase(chosen);
      placed_any = true;
      if (range.first + size <= range.last) remaining.push_back({range.first + size, range.last});
    }
    open_blocks = std::move(remaining);
    if (!placed_any)
      raise_unplaceable(layer_blocks, unmapped_layers.front(),
                        "no free range of step " + std::to_string(step_index) + " holds it");
  }
  return placed;
}

// A layer is placed in the first step of its lifetime and keeps its Blocks
// to the end of it. A step's free list is what is left of (0, total_blocks)
// once the layers live in the step are carved out: from one step to the next
// it changes only by the layers released and those that become live, so one
// list is kept over the walk instead of one carved for every step.
BlockStarts greedy_map(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                       std::int64_t total_blocks) {
  const std::vector<LayerLifetime>& lifetimes = layer_steps.lifetimes;
  BlockStarts starts(layer_blocks.count());
  StepFreeList open_blocks(layer_blocks, total_blocks);
  // The layers by the last step of their lifetime, in one list: those
  // released after step k from released_begin[k] to released_begin[k + 1].
  std::vector<std::size_t> released_begin(layer_steps.step_count + 1, 0);
  for (const LayerLifetime& lifetime : lifetimes) ++released_begin[lifetime.last + 1];
  for (std::size_t k = 0; k < layer_steps.step_count; ++k)
    released_begin[k + 1] += released_begin[k];
  std::vector<std::size_t> released(lifetimes.size());
  {
    std::vector<std::size_t> filled(released_begin.begin(), released_begin.end() - 1);
    for (const LayerLifetime& lifetime : lifetimes)
      released[filled[lifetime.last]++] = lifetime.layer;
  }
  const auto blocks_of = [&](std::size_t layer) {
    return FreeRange{*starts[layer], last_block(*starts[layer], layer_blocks.sizes[layer])};
  };
  std::vector<std::size_t> unmapped_layers;  // of the step, kept for its room
  auto becoming_live = lifetimes.begin();
  for (std::size_t k = 0; k < layer_steps.step_count; ++k) {
    if (k > 0)
      for (std::size_t i = released_begin[k - 1]; i < released_begin[k]; ++i) {
        const FreeRange blocks = blocks_of(released[i]);
        open_blocks.give_back(blocks.first, blocks.last);
      }
    unmapped_layers.clear();
    for (; becoming_live != lifetimes.end() && becoming_live->first == k; ++becoming_live)
      unmapped_layers.push_back(becoming_live->layer);

    if (unmapped_layers.size() == 1) {
      // The first pass puts a lone layer into the lowest range holding it.
      const std::size_t layer = unmapped_layers.front();
      const auto first = open_blocks.lowest_holding(layer_blocks.sizes[layer]);
      if (!first)
        raise_unplaceable(layer_blocks, layer,
                          "no free range of step " + std::to_string(k) + " holds it");
      starts[layer] = *first;
      open_blocks.take(blocks_of(layer).first, blocks_of(layer).last);
    } else if (!unmapped_layers.empty()) {
      // The passes place every layer within the free ranges, apart from one
      // another, so every take succeeds.
      for (std::size_t layer :
           pack_passes(open_blocks.ranges(), unmapped_layers, k, starts, layer_blocks))
        open_blocks.take(blocks_of(layer).first, blocks_of(layer).last);
    }
  }
  return starts;
}

}  // namespace

bool carve_blocks(FreeList& open_blocks, std::int64_t start, std::int64_t size) {
  const std::int64_t end = start + size - 1;
  for (auto it = open_blocks.begin(); it != open_blocks.end(); ++it) {
    if (it->first > start || end > it->last) continue;
    const FreeRange range = *it;
    it = open_blocks.erase(it);
    if (end < range.last) it = open_blocks.insert(it, FreeRange{end + 1, range.last});
    if (start > range.first) open_blocks.insert(it, FreeRange{range.first, start - 1});
    return true;
  }
  return false;
}

BlockStarts greedy_step_map(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                            std::int64_t total_blocks) {
  planner::check_strategy_input(layer_steps, layer_blocks, total_blocks);
  return greedy_map(layer_steps, layer_blocks, total_blocks);
}

}  // namespace bryndal
