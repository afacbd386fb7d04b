// The two placement strategies of the memory planner, the free-range carve
// they share, and the overlap checker that judges their plans.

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

namespace bryndal {
namespace {

constexpr std::size_t kNoStep = static_cast<std::size_t>(-1);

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
void check_sizes(const LayerBlocks& layer_blocks, std::int64_t total_blocks) {
  if (layer_blocks.names.size() != layer_blocks.sizes.size())
    raise_value_error("Memory planning needs one size per layer name");
  if (total_blocks < 0)
    raise_value_error("Memory planning needs a total of Blocks not below 0, not " +
                      std::to_string(total_blocks));
  for (std::size_t layer = 0; layer < layer_blocks.count(); ++layer)
    if (layer_blocks.sizes[layer] < 1) raise_unplaceable(layer_blocks, layer, "a size below 1");
}

void check_precondition(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                        std::int64_t total_blocks) {
  check_sizes(layer_blocks, total_blocks);
  std::vector<std::size_t> named_in(layer_blocks.count(), kNoStep);
  for (std::size_t k = 0; k < layer_steps.size(); ++k)
    for (std::size_t layer : layer_steps[k]) {
      if (layer >= layer_blocks.count())
        raise_lookup_error("Memory planning: step " + std::to_string(k) + " names layer " +
                           std::to_string(layer) + " of " +
                           std::to_string(layer_blocks.count()));
      if (named_in[layer] == k)
        raise_value_error("Memory planning: step " + std::to_string(k) + " names layer '" +
                              layer_blocks.names[layer] + "' twice",
                          layer_blocks.names[layer]);
      named_in[layer] = k;
    }
}

// The compact form must also hold together: a layer's runs ascending, apart
// and within the steps, and each begun in its first step's list, once.
void check_precondition(const StepRanges& ranges, const LayerBlocks& layer_blocks,
                        std::int64_t total_blocks) {
  check_sizes(layer_blocks, total_blocks);
  const std::size_t count = layer_blocks.count();
  if (ranges.runs.size() != count)
    raise_value_error("Memory planning needs the runs of steps of every layer");
  for (std::size_t layer = 0; layer < count; ++layer) {
    const std::vector<StepRun>& runs = ranges.runs[layer];
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (runs[i].first > runs[i].last || runs[i].last >= ranges.step_count() ||
          (i > 0 && runs[i].first <= runs[i - 1].last + 1))
        raise_value_error("Memory planning: the runs of steps of layer '" +
                              layer_blocks.names[layer] +
                              "' are out of order or past the last step",
                          layer_blocks.names[layer]);
  }
  std::vector<std::size_t> runs_begun(count, 0);
  for (std::size_t k = 0; k < ranges.step_count(); ++k)
    for (std::size_t layer : ranges.beginning[k]) {
      if (layer >= count)
        raise_lookup_error("Memory planning: step " + std::to_string(k) + " names layer " +
                           std::to_string(layer) + " of " + std::to_string(count));
      const std::vector<StepRun>& runs = ranges.runs[layer];
      if (runs_begun[layer] == runs.size() || runs[runs_begun[layer]].first != k)
        raise_value_error("Memory planning: step " + std::to_string(k) + " begins layer '" +
                              layer_blocks.names[layer] + "', whose steps do not begin there",
                          layer_blocks.names[layer]);
      ++runs_begun[layer];
    }
  for (std::size_t layer = 0; layer < count; ++layer)
    if (runs_begun[layer] != ranges.runs[layer].size())
      raise_value_error("Memory planning: no step begins a run of layer '" +
                            layer_blocks.names[layer] + "'",
                        layer_blocks.names[layer]);
}

std::int64_t last_block(std::int64_t start, std::int64_t size) { return start + size - 1; }

// The error of a step whose placed layers share Blocks: the step's free list
// is carved layer by layer in the step's order, and the first layer whose
// Blocks are gone already is named. Only a broken precondition gets here.
[[noreturn]] void raise_taken(const LayerSteps* layer_steps, std::size_t step_index,
                              std::size_t layer_found, const BlockStarts& starts,
                              const LayerBlocks& layer_blocks, std::int64_t total_blocks) {
  if (!layer_steps)
    raise_unplaceable(layer_blocks, layer_found,
                      blocks_text(*starts[layer_found], layer_blocks.sizes[layer_found]) +
                          " are taken by another layer of step " + std::to_string(step_index));
  FreeList open_blocks{{0, total_blocks}};
  for (std::size_t layer : (*layer_steps)[step_index]) {
    if (!starts[layer]) continue;
    if (!carve_blocks(open_blocks, *starts[layer], layer_blocks.sizes[layer]))
      raise_unplaceable(layer_blocks, layer,
                        blocks_text(*starts[layer], layer_blocks.sizes[layer]) +
                            " are taken by another layer of step " + std::to_string(step_index));
  }
  raise_value_error("Memory planning found layers sharing Blocks in step " +
                    std::to_string(step_index));
}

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

StepRanges step_ranges(const LayerSteps& layer_steps, std::size_t layer_count) {
  StepRanges ranges;
  ranges.runs.resize(layer_count);
  ranges.beginning.resize(layer_steps.size());
  for (std::size_t k = 0; k < layer_steps.size(); ++k)
    for (std::size_t layer : layer_steps[k]) {
      if (layer >= layer_count) continue;
      std::vector<StepRun>& runs = ranges.runs[layer];
      if (!runs.empty() && runs.back().last + 1 == k) {
        runs.back().last = k;
      } else if (runs.empty() || runs.back().last != k) {
        runs.push_back({k, k});
        ranges.beginning[k].push_back(layer);
      }
    }
  return ranges;
}

namespace {

// A step's free list is what is left of (0, total_blocks) once the placed
// layers of the step are carved out. From one step to the next it changes
// only by the layers released and those that become live, so one list is
// kept over the walk instead of one carved for every step. The lists, when
// given, only name the layer of a failed carve as the step's order would.
BlockStarts greedy_map(const StepRanges& ranges, const LayerBlocks& layer_blocks,
                       std::int64_t total_blocks, const LayerSteps* layer_steps) {
  const std::size_t count = layer_blocks.count();
  BlockStarts starts(count);
  StepFreeList open_blocks(layer_blocks, total_blocks);
  // The layers by the last step of a run, in one list: those of step k from
  // ending_begin[k] to ending_begin[k + 1].
  std::vector<std::size_t> ending_begin(ranges.step_count() + 1, 0);
  for (std::size_t layer = 0; layer < count; ++layer)
    for (const StepRun& run : ranges.runs[layer]) ++ending_begin[run.last + 1];
  for (std::size_t k = 0; k < ranges.step_count(); ++k) ending_begin[k + 1] += ending_begin[k];
  std::vector<std::size_t> ending(ending_begin.back());
  {
    std::vector<std::size_t> filled(ending_begin.begin(), ending_begin.end() - 1);
    for (std::size_t layer = 0; layer < count; ++layer)
      for (const StepRun& run : ranges.runs[layer]) ending[filled[run.last]++] = layer;
  }
  std::vector<char> carved(count, 0);  // taken out of open_blocks
  const auto take = [&](std::size_t layer) {
    carved[layer] = 1;
    return open_blocks.take(*starts[layer], last_block(*starts[layer], layer_blocks.sizes[layer]));
  };
  std::vector<std::size_t> unmapped_layers;  // of the step, kept for its room
  for (std::size_t k = 0; k < ranges.step_count(); ++k) {
    if (k > 0)
      for (std::size_t i = ending_begin[k - 1]; i < ending_begin[k]; ++i)
        if (const std::size_t layer = ending[i]; carved[layer]) {
          open_blocks.give_back(*starts[layer],
                                last_block(*starts[layer], layer_blocks.sizes[layer]));
          carved[layer] = 0;
        }
    unmapped_layers.clear();
    for (std::size_t layer : ranges.beginning[k]) {
      if (!starts[layer])
        unmapped_layers.push_back(layer);
      else if (!carved[layer] && !take(layer))
        raise_taken(layer_steps, k, layer, starts, layer_blocks, total_blocks);
    }

    if (unmapped_layers.size() == 1) {
      // The first pass puts a lone layer into the lowest range holding it.
      const std::size_t layer = unmapped_layers.front();
      const auto first = open_blocks.lowest_holding(layer_blocks.sizes[layer]);
      if (!first)
        raise_unplaceable(layer_blocks, layer,
                          "no free range of step " + std::to_string(k) + " holds it");
      starts[layer] = *first;
      take(layer);
    } else if (!unmapped_layers.empty()) {
      for (std::size_t layer :
           pack_passes(open_blocks.ranges(), unmapped_layers, k, starts, layer_blocks))
        if (!take(layer)) raise_taken(layer_steps, k, layer, starts, layer_blocks, total_blocks);
    }
  }
  return starts;
}

// A layer's candidates are the first Blocks of the free ranges of its steps
// that can hold it, and the lowest candidate free in all of them wins. That
// is the lowest Block b, 0 or right after a layer placed in one of those
// steps, such that b .. b + size - 1 meets no such layer; it is found by
// stepping past the taken Blocks that each tried start meets, since every
// start up to their end meets them too.
BlockStarts largest_first(const StepRanges& ranges, const LayerBlocks& layer_blocks,
                          std::int64_t total_blocks) {
  const std::size_t count = layer_blocks.count();
  const std::vector<std::vector<StepRun>>& runs_of = ranges.runs;
  // Largest first, the first in planning order among equals.
  std::vector<std::size_t> order(count);
  for (std::size_t layer = 0; layer < count; ++layer) order[layer] = layer;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return layer_blocks.sizes[a] > layer_blocks.sizes[b];
  });

  BlockStarts starts(count);
  StepBlocks taken(ranges.step_count());
  std::vector<UnionCursor> unions;
  for (std::size_t layer : order) {
    // A layer that no step names needs no Blocks, like in the greedy plan.
    if (runs_of[layer].empty()) continue;
    const std::int64_t size = layer_blocks.sizes[layer];
    unions.clear();
    for (const StepRun& run : runs_of[layer])
      taken.unions_meeting(run, [&](const BlockRun* first, const BlockRun* end) {
        unions.push_back({first, end});
      });
    // The highest start whose Blocks end within (0, total_blocks).
    starts[layer] = lowest_free_start(unions, size, total_blocks - size + 1);
    if (!starts[layer])
      raise_unplaceable(layer_blocks, layer, "no start is free in every step naming it");
    for (const StepRun& run : runs_of[layer])
      taken.add(run, *starts[layer], last_block(*starts[layer], size));
  }
  return starts;
}

}  // namespace

BlockStarts greedy_step_map(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                            std::int64_t total_blocks) {
  check_precondition(layer_steps, layer_blocks, total_blocks);
  return greedy_map(step_ranges(layer_steps, layer_blocks.count()), layer_blocks, total_blocks,
                    &layer_steps);
}

BlockStarts greedy_step_map(const StepRanges& ranges, const LayerBlocks& layer_blocks,
                            std::int64_t total_blocks) {
  check_precondition(ranges, layer_blocks, total_blocks);
  return greedy_map(ranges, layer_blocks, total_blocks, nullptr);
}

BlockStarts largest_first_map(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks,
                              std::int64_t total_blocks) {
  check_precondition(layer_steps, layer_blocks, total_blocks);
  return largest_first(step_ranges(layer_steps, layer_blocks.count()), layer_blocks, total_blocks);
}

BlockStarts largest_first_map(const StepRanges& ranges, const LayerBlocks& layer_blocks,
                              std::int64_t total_blocks) {
  check_precondition(ranges, layer_blocks, total_blocks);
  return largest_first(ranges, layer_blocks, total_blocks);
}

std::int64_t plan_block_count(const BlockStarts& starts, const LayerBlocks& layer_blocks) {
  std::int64_t count = 0;
  for (std::size_t layer = 0; layer < starts.size() && layer < layer_blocks.count(); ++layer)
    if (starts[layer]) count = std::max(count, *starts[layer] + layer_blocks.sizes[layer]);
  return count;
}

// The sum of a step is that of the step before, plus the sizes of the runs
// beginning there, less those of the runs ending before it.
std::int64_t min_blocks(const StepRanges& ranges, const LayerBlocks& layer_blocks) {
  std::vector<std::int64_t> change(ranges.step_count() + 1, 0);
  for (std::size_t layer = 0; layer < ranges.runs.size(); ++layer)
    for (const StepRun& run : ranges.runs[layer]) {
      change[run.first] += layer_blocks.sizes.at(layer);
      change[run.last + 1] -= layer_blocks.sizes.at(layer);
    }
  std::int64_t lowest = 0;
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < ranges.step_count(); ++k) {
    sum += change[k];
    lowest = std::max(lowest, sum);
  }
  return lowest;
}

std::int64_t min_blocks(const LayerSteps& layer_steps, const LayerBlocks& layer_blocks) {
  std::int64_t lowest = 0;
  for (const LayerStep& step : layer_steps) {
    std::int64_t sum = 0;
    for (std::size_t layer : step) sum += layer_blocks.sizes.at(layer);
    lowest = std::max(lowest, sum);
  }
  return lowest;
}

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
    std::stable_sort(runs.begin(), runs.end(),
                     [](const Run& a, const Run& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < runs.size(); ++i) {
      const Run& before = runs[i - 1];
      const Run& after = runs[i];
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
