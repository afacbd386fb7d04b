// The largest-first strategy: the layers are placed by size, the biggest
// first, each at the lowest start free in every step of its lifetime.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/memory_plan.h"
#include "memory_plan_internal.h"

namespace bryndal {
namespace {

using planner::last_block;
using planner::raise_unplaceable;

// Steps first .. last of a lifetime, both included.
struct StepRun {
  std::size_t first;
  std::size_t last;
};

// A run of Blocks, both ends included.
struct BlockRun {
  std::int64_t first;
  std::int64_t last;
};

// The first run at or after `from`, of ascending runs, that ends at or after
// `block`. A union mostly holds a few runs and the start moves little, so a
// few steps are tried before a binary search of the rest.
template <typename Run>
Run* first_ending_from(Run* from, Run* end, std::int64_t block) {
  for (int steps = 0; steps < 4; ++steps, ++from)
    if (from == end || from->last >= block) return from;
  return std::lower_bound(from, end, block,
                          [](const BlockRun& run, std::int64_t b) { return run.last < b; });
}

// The Blocks of the placed layers over the steps, for the largest-first
// strategy: which Blocks a layer finds taken in some step of a run of steps.
// A segment tree over the steps whose nodes keep two unions of Blocks, as
// disjoint runs joined where they touch: `whole`, of the layers named in
// every step of the node, and `any`, of the layers named in some step of it
// (a layer named in every step of a node is in no union below that node).
// A union is a sorted slice of one shared pool: most hold a few runs, and a
// layer placed into a gap of its steps mostly lies within runs a union has
// already. A slice that runs out of room moves to the end of the pool, with
// twice the room.
class StepBlocks {
 public:
  explicit StepBlocks(std::size_t steps) {
    while (leaves_ < steps) {
      leaves_ *= 2;
      ++height_;
    }
    nodes_.resize(2 * leaves_);
  }

  void add(const StepRun& run, std::int64_t first, std::int64_t last) {
    each_cover(run, [&](std::size_t node) {
      unite(nodes_[node].any, first, last);
      unite(nodes_[node].whole, first, last);
    });
    // `any` of a node holds that of its children, so once a node's holds
    // first..last, so do those of all nodes above it. The ancestors of the
    // first and the last leaf are walked upwards, each path until then.
    const std::size_t l = run.first + leaves_;
    const std::size_t r = run.last + 1 + leaves_;
    bool left_held = false;
    bool right_held = false;
    for (std::size_t level = 1; level <= height_ && !(left_held && right_held); ++level) {
      const bool left = !left_held && ((l >> level) << level) != l;
      if (left) left_held = !unite(nodes_[l >> level].any, first, last);
      if ((r - 1) >> level == l >> level) {
        // One path from here up: a node held on either path holds it.
        if (left_held || right_held) break;
        if (!left && ((r >> level) << level) != r)
          right_held = !unite(nodes_[(r - 1) >> level].any, first, last);
        continue;
      }
      if (!right_held && ((r >> level) << level) != r)
        right_held = !unite(nodes_[(r - 1) >> level].any, first, last);
    }
  }

  // Passes `keep` the runs (first and end) of the unions whose Blocks are
  // taken in some step of `run`: `whole` of the nodes holding part of the
  // run, `any` of those within it; empty unions are left out. They stay
  // valid until the next add.
  template <typename Keep>
  void unions_meeting(const StepRun& run, Keep&& keep) const {
    const auto keep_runs = [&](const Slice& slice) {
      const BlockRun* const first = pool_.data() + slice.offset;
      if (slice.size != 0) keep(first, first + slice.size);
    };
    each_partial(run, [&](std::size_t node) { keep_runs(nodes_[node].whole); });
    each_cover(run, [&](std::size_t node) { keep_runs(nodes_[node].any); });
  }

 private:
  struct Slice {
    std::size_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t room = 0;
  };
  struct Node {
    Slice whole;
    Slice any;
  };

  // The nodes that hold some steps of the run and some outside it: the
  // ancestors of its first and last leaves not within it, each once.
  template <typename Visit>
  void each_partial(const StepRun& run, Visit&& visit) const {
    const std::size_t l = run.first + leaves_;
    const std::size_t r = run.last + 1 + leaves_;
    for (std::size_t level = 1; level <= height_; ++level) {
      const bool left = ((l >> level) << level) != l;
      if (left) visit(l >> level);
      if (((r >> level) << level) != r && (!left || (r - 1) >> level != l >> level))
        visit((r - 1) >> level);
    }
  }

  // The highest nodes within the run, from the outside in.
  template <typename Visit>
  void each_cover(const StepRun& run, Visit&& visit) const {
    for (std::size_t l = run.first + leaves_, r = run.last + 1 + leaves_; l < r; l /= 2, r /= 2) {
      if (l & 1) visit(l++);
      if (r & 1) visit(--r);
    }
  }

  // Adds first..last to the union; false when it held them all already.
  bool unite(Slice& slice, std::int64_t first, std::int64_t last) {
    BlockRun* const begin = pool_.data() + slice.offset;
    BlockRun* const end = begin + slice.size;
    // The first run that ends at or after the Block before `first`: the
    // runs before it neither meet nor touch first..last.
    BlockRun* it = first_ending_from(begin, end, first - 1);
    if (it == end || last + 1 < it->first) {
      insert(slice, static_cast<std::size_t>(it - begin), BlockRun{first, last});
      return true;
    }
    // `it` meets or touches first..last, and so may the runs after it.
    if (it->first <= first && last <= it->last) return false;
    it->first = std::min(it->first, first);
    if (it->last >= last) return true;
    BlockRun* past = it + 1;
    while (past != end && past->first <= last + 1) ++past;
    it->last = std::max(last, (past - 1)->last);
    std::copy(past, end, it + 1);
    slice.size -= static_cast<std::uint32_t>(past - (it + 1));
    return true;
  }

  void insert(Slice& slice, std::size_t at, const BlockRun& run) {
    if (slice.size == slice.room) {
      const std::size_t offset = pool_.size();
      const std::uint32_t room = std::max<std::uint32_t>(2, 2 * slice.room);
      pool_.resize(offset + room);
      std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(slice.offset), slice.size,
                  pool_.begin() + static_cast<std::ptrdiff_t>(offset));
      slice.offset = offset;
      slice.room = room;
    }
    BlockRun* const begin = pool_.data() + slice.offset;
    std::copy_backward(begin + at, begin + slice.size, begin + slice.size + 1);
    begin[at] = run;
    ++slice.size;
  }

  std::size_t leaves_ = 1;
  std::size_t height_ = 0;
  std::vector<Node> nodes_;
  std::vector<BlockRun> pool_;
};

// The runs of one union a layer must avoid, from the first that may still
// meet a tried start: the runs before `at` end before it.
struct UnionCursor {
  const BlockRun* at;
  const BlockRun* end;
};

// The lowest start up to `highest` whose `size` Blocks meet no run of the
// unions; none when there is none. The unions are visited in turn: one whose
// runs meet the Blocks of the tried start moves it past them, since every
// start up to their end meets them too, and the start holds once every
// union in a row has found it free. The start only grows, and so do the
// cursors.
std::optional<std::int64_t> lowest_free_start(std::vector<UnionCursor>& unions, std::int64_t size,
                                              std::int64_t highest) {
  if (highest < 0) return std::nullopt;
  std::int64_t start = 0;
  const std::size_t count = unions.size();
  std::size_t free_in = 0;  // unions in a row that found `start` free
  for (std::size_t i = 0; free_in < count; i = i + 1 == count ? 0 : i + 1) {
    UnionCursor& cursor = unions[i];
    cursor.at = first_ending_from(cursor.at, cursor.end, start);
    if (cursor.at == cursor.end || cursor.at->first > last_block(start, size)) {
      ++free_in;
      continue;
    }
    // Past each run met; the next run ends beyond the new start, which its
    // gap keeps free.
    do {
      if (cursor.at->last >= highest) return std::nullopt;
      start = cursor.at->last + 1;
      ++cursor.at;
    } while (cursor.at != cursor.end && cursor.at->first <= last_block(start, size));
    free_in = 1;
  }
  return start;
}

// A layer's candidates are the first Blocks of the free ranges of its steps
// that can hold it, and the lowest candidate free in all of them wins. That
// is the lowest Block b, 0 or right after a layer placed in one of those
// steps, such that b .. b + size - 1 meets no such layer; it is found by
// stepping past the taken Blocks that each tried start meets, since every
// start up to their end meets them too. The layers are placed in `order`;
// the first that cannot be placed within the first `limit` Blocks is
// returned with the starts so far.
struct OrderedPlacement {
  BlockStarts starts;
  std::optional<std::size_t> unplaced;
};

OrderedPlacement place_in_order(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                                const std::vector<std::size_t>& order, std::int64_t limit) {
  const std::size_t count = layer_blocks.count();
  // The steps of every layer; none for a layer without a lifetime.
  std::vector<std::optional<StepRun>> steps_of(count);
  for (const LayerLifetime& lifetime : layer_steps.lifetimes)
    steps_of[lifetime.layer] = StepRun{lifetime.first, lifetime.last};

  OrderedPlacement placed{BlockStarts(count), std::nullopt};
  StepBlocks taken(layer_steps.step_count);
  std::vector<UnionCursor> unions;
  for (std::size_t layer : order) {
    // A layer that no step names needs no Blocks, like in the greedy plan.
    if (!steps_of[layer]) continue;
    const StepRun& run = *steps_of[layer];
    const std::int64_t size = layer_blocks.sizes[layer];
    unions.clear();
    taken.unions_meeting(run, [&](const BlockRun* first, const BlockRun* end) {
      unions.push_back({first, end});
    });
    // The highest start whose Blocks end within the first `limit`.
    placed.starts[layer] = lowest_free_start(unions, size, limit - size);
    if (!placed.starts[layer]) {
      placed.unplaced = layer;
      return placed;
    }
    taken.add(run, *placed.starts[layer], last_block(*placed.starts[layer], size));
  }
  return placed;
}

}  // namespace

std::vector<std::size_t> planner::largest_first_order(const LayerBlocks& layer_blocks) {
  std::vector<std::size_t> order(layer_blocks.count());
  for (std::size_t layer = 0; layer < order.size(); ++layer) order[layer] = layer;
  // Largest first, the first in planning order among equals.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return layer_blocks.sizes[a] > layer_blocks.sizes[b];
  });
  return order;
}

std::optional<BlockStarts> planner::place_within(const LayerLifetimes& layer_steps,
                                                 const LayerBlocks& layer_blocks,
                                                 const std::vector<std::size_t>& order,
                                                 std::int64_t limit) {
  OrderedPlacement placed = place_in_order(layer_steps, layer_blocks, order, limit);
  if (placed.unplaced) return std::nullopt;
  return std::move(placed.starts);
}

BlockStarts largest_first_map(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                              std::int64_t total_blocks) {
  planner::check_strategy_input(layer_steps, layer_blocks, total_blocks);
  // A layer may end on Block total_blocks itself, as the free list of the
  // greedy strategy holds one Block beyond the total; with the total of all
  // sizes, which the planner gives, no placement comes near it.
  OrderedPlacement placed =
      place_in_order(layer_steps, layer_blocks, planner::largest_first_order(layer_blocks),
                     total_blocks + 1);
  if (placed.unplaced)
    raise_unplaceable(layer_blocks, *placed.unplaced, "no start is free in every step naming it");
  return std::move(placed.starts);
}

}  // namespace bryndal
