// The search for a smaller plan than the two strategies found: both place
// by size and give ties to the planning order, and on some graphs another
// order among equal sizes, or two neighbours swapped in the size order,
// reaches the lower bound where theirs does not.
//
// Every order is placed as the largest-first strategy places its own, so a
// plan found is as valid as its plans are; an order is given up as soon as
// one of its layers would end at or beyond the best count so far, which keeps
// the many orders that do not help cheap. Only a plan strictly smaller than
// the best replaces it, so the result is never larger than the strategies'.
// The work is bounded by a count of orders tried rather than by time: the
// same graph gets the same plan on any machine.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>
#include <cstdio>

#include "bryndal/memory_plan.h"
#include "memory_plan_internal.h"

namespace bryndal {
namespace {

// Orders tried at most after the strategies' own: on a model of a few hundred
// layers, a few percent of its conversion.
constexpr int kOrderBudget = 120;
// Up to this many layers every order is tried instead (5! = 120 orders).
constexpr std::size_t kEveryOrderLayers = 5;

class PlanSearch {
 public:
  PlanSearch(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
             BlockStarts starts, int budget)
      : layer_steps_(layer_steps),
        layer_blocks_(layer_blocks),
        lower_bound_(min_blocks(layer_steps, layer_blocks)),
        best_(std::move(starts)),
        best_count_(plan_block_count(best_, layer_blocks)),
        budget_(budget) {
    lifetime_of_.resize(layer_blocks.count());
    for (const LayerLifetime& lifetime : layer_steps.lifetimes)
      lifetime_of_[lifetime.layer] = lifetime;
  }

  bool done() const { return best_count_ <= lower_bound_ || budget_ <= 0; }
  const BlockStarts& best() const { return best_; }
  BlockStarts take_best() { return std::move(best_); }

  // Places the layers in `order`; true when that made the best plan so far.
  bool try_order(const std::vector<std::size_t>& order) {
    if (done()) return false;
    --budget_;
    std::optional<BlockStarts> placed =
        planner::place_within(layer_steps_, layer_blocks_, order, best_count_ - 1);
    if (!placed) return false;
    best_ = std::move(*placed);
    best_count_ = plan_block_count(best_, layer_blocks_);
    return true;
  }

  // The size order with ties among equal sizes broken by `before` (a strict
  // weak order on lifetimes), then by planning order.
  template <typename Before>
  std::vector<std::size_t> size_order(Before before) const {
    std::vector<std::size_t> order = planner::largest_first_order(layer_blocks_);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (layer_blocks_.sizes[a] != layer_blocks_.sizes[b])
        return layer_blocks_.sizes[a] > layer_blocks_.sizes[b];
      return before(lifetime_of_[a], lifetime_of_[b]);
    });
    return order;
  }

  // The layers of the best plan whose Blocks reach its top, in `order`.
  std::vector<std::size_t> top_layers(const std::vector<std::size_t>& order) const {
    std::vector<std::size_t> tops;
    for (std::size_t layer : order)
      if (best_[layer] && *best_[layer] + layer_blocks_.sizes[layer] == best_count_)
        tops.push_back(layer);
    return tops;
  }

 private:
  const LayerLifetimes& layer_steps_;
  const LayerBlocks& layer_blocks_;
  std::vector<LayerLifetime> lifetime_of_;  // by layer; unused for a layer without one
  std::int64_t lower_bound_;
  BlockStarts best_;
  std::int64_t best_count_;
  int budget_;
};

std::size_t length(const LayerLifetime& lifetime) { return lifetime.last - lifetime.first; }

// `order` with the layer at `from` taken out and put in at `to` (before it).
std::vector<std::size_t> moved(std::vector<std::size_t> order, std::size_t from, std::size_t to) {
  const std::size_t layer = order[from];
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(from));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(to), layer);
  return order;
}

BlockStarts every_order(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                        BlockStarts starts) {
  PlanSearch search(layer_steps, layer_blocks, std::move(starts), 120);
  std::vector<std::size_t> order;
  for (const LayerLifetime& lifetime : layer_steps.lifetimes) order.push_back(lifetime.layer);
  std::sort(order.begin(), order.end());
  do search.try_order(order);
  while (!search.done() && std::next_permutation(order.begin(), order.end()));
  return search.take_best();
}

}  // namespace

BlockStarts search_smaller_plan(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                                BlockStarts starts) {
  if (layer_steps.lifetimes.size() <= kEveryOrderLayers)
    return every_order(layer_steps, layer_blocks, std::move(starts));
  PlanSearch search(layer_steps, layer_blocks, std::move(starts), kOrderBudget);
  if (search.done()) return search.take_best();

  // Other orders among equal sizes: the longer-lived first, the later-ending
  // first, the later-starting first. The strategies' own order (the first)
  // placed the plan given or a larger one, and is only where the moves below
  // start from unless a tie order does better.
  const std::vector<std::vector<std::size_t>> orders = {
      search.size_order([](const LayerLifetime&, const LayerLifetime&) { return false; }),
      search.size_order(
          [](const LayerLifetime& a, const LayerLifetime& b) { return length(a) > length(b); }),
      search.size_order(
          [](const LayerLifetime& a, const LayerLifetime& b) { return a.last > b.last; }),
      search.size_order(
          [](const LayerLifetime& a, const LayerLifetime& b) { return a.first > b.first; }),
  };
  std::vector<std::size_t> kept = orders.front();
  for (std::size_t k = 1; k < orders.size(); ++k)
    if (search.try_order(orders[k])) kept = orders[k];

  // A layer that reaches the top of the best plan is placed before the
  // layers that pushed it up: moved earlier in the kept order one place at a
  // time, the move kept once it makes a smaller plan, then again for the new
  // plan's top.
  for (bool improved = true; improved && !search.done();) {
    improved = false;
    for (std::size_t layer : search.top_layers(kept)) {
      const auto at =
          static_cast<std::size_t>(std::find(kept.begin(), kept.end(), layer) - kept.begin());
      for (std::size_t to = at; to-- > 0 && !improved && !search.done();) {
        std::vector<std::size_t> order = moved(kept, at, to);
        if (search.try_order(order)) {
          kept = std::move(order);
          improved = true;
        }
      }
      if (improved) break;
    }
  }

  // Neighbours swapped in the kept order, with what budget is left.
  for (std::size_t i = 0; i + 1 < kept.size() && !search.done(); ++i) {
    std::swap(kept[i], kept[i + 1]);
    if (!search.try_order(kept)) std::swap(kept[i], kept[i + 1]);
  }
  return search.take_best();
}

}  // namespace bryndal
