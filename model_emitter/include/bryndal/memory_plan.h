#pragma once
#pragma GCC visibility push(default)

// The activation-memory planner: which Blocks of the runtime's activation
// memory each layer's output occupies, so that buffers whose contents are no
// longer needed are reused by later layers.
//
// Everything here is a pure function of its arguments: the graph, the order
// in which the layers are computed and the names to keep live go in; sizes,
// steps and a start Block per layer come out. Printing, the picture and the
// `block` keys are the exporter's business (memory_map).
//
// Both placement strategies are heuristics: finding the fewest Blocks for
// given lifetimes is NP-hard, and neither claims more than a good plan. The
// planner runs both and keeps the better.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/graph.h"

namespace bryndal {

// layer_blocks: the planned layers in planning order with their sizes in
// Blocks. Names and sizes run in parallel; a layer is named by its index.
struct LayerBlocks {
  std::vector<std::string> names;
  std::vector<std::int64_t> sizes;

  std::size_t count() const { return sizes.size(); }
  void add(std::string name, std::int64_t blocks) {
    names.push_back(std::move(name));
    sizes.push_back(blocks);
  }
};

// When a layer's buffer holds its contents: in the steps `first` to `last`,
// both included, and in no other. A step is one moment of execution.
struct LayerLifetime {
  std::size_t layer;  // an index into LayerBlocks
  std::size_t first;
  std::size_t last;
  bool operator==(const LayerLifetime&) const = default;
};

// layer_steps: the steps 0 .. step_count - 1 and the layers each must keep,
// told by each layer's first and last step. The steps naming a layer follow
// one another without a gap, so the two steps say them all, in space linear
// in the layers, where lists of the layers of every step grow with the
// square of a graph whose layers live long.
//
// The lifetimes go in the order the layers become live: by first step, and
// within one step in the order that step names them (layer k first, then
// the saved layers in their order). The order is part of the value: the
// greedy strategy gives ties to the earlier layer, and the picture its
// colours. A layer without a lifetime is named by no step.
struct LayerLifetimes {
  std::size_t step_count = 0;
  std::vector<LayerLifetime> lifetimes;
  bool operator==(const LayerLifetimes&) const = default;
};

// The plan: each layer's first Block, counted from 0 and without the reserved
// head; none for a layer that was not placed.
using BlockStarts = std::vector<std::optional<std::int64_t>>;

// A free range of Blocks, both ends included.
struct FreeRange {
  std::int64_t first;
  std::int64_t last;
  bool operator==(const FreeRange&) const = default;
};
// The free ranges of one step, disjoint and ascending.
using FreeList = std::vector<FreeRange>;

// Takes the Blocks start .. start + size - 1 out of the first range holding
// them all; returns false, leaving the list as it was, when none does.
bool carve_blocks(FreeList& open_blocks, std::int64_t start, std::int64_t size);

// Walks the steps in order; a layer gets its start in its first step,
// packed into the lowest free range, each range taking the largest layer
// that fits. A layer without a lifetime gets no start. A broken
// precondition (a size below 1, too few total Blocks, lifetimes out of
// order, past the last step or naming a layer twice) is a value error
// naming the layer.
BlockStarts greedy_step_map(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                            std::int64_t total_blocks);

// Places the layers by size, largest first (the first in planning order among
// equals), each at the lowest free range start that is free in every step of
// its lifetime: placing big buffers first lets the small ones fill the gaps.
// Fails like greedy_step_map when a layer cannot be placed.
BlockStarts largest_first_map(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                              std::int64_t total_blocks);

// A plan of fewer Blocks than `starts`, looked for while `starts` is above
// the lower bound: largest-first placements in other orders (every order of
// a few layers; else other orders among layers of equal size, the layers at
// the plan's top moved earlier, neighbours swapped). The number of orders
// tried is bounded by a count, not by time, so a graph gets the same plan
// every run; `starts` comes back when nothing smaller is found.
BlockStarts search_smaller_plan(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                                BlockStarts starts);

// The highest start + size of the placed layers; 0 for an empty plan.
std::int64_t plan_block_count(const BlockStarts& starts, const LayerBlocks& layer_blocks);

// The largest sum of sizes over the steps: no plan can use fewer Blocks.
std::int64_t min_blocks(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks);

// The overlap checker: the first thing wrong with a plan, or nothing. Every
// layer with a lifetime needs a start within 0 .. total_blocks - 1, and two
// layers live in one step may not share a Block. Its cost grows with the
// layers times their logarithm, so plans of any size are checked.
std::optional<std::string> plan_problem(const LayerLifetimes& layer_steps,
                                        const LayerBlocks& layer_blocks,
                                        std::int64_t total_blocks, const BlockStarts& starts);

// --- from the graph ---------------------------------------------------------

// The save_layers option resolved against the graph: names that are nodes,
// in order, a reshape replaced by its alias target; and the names that are no
// node, which the caller reports.
struct SavedLayers {
  std::vector<std::string> kept;
  std::vector<std::string> missing;
};
SavedLayers resolve_saved_layers(const ModelGraph& graph, const std::vector<std::string>& names);

// What the planner derives from the graph before placing anything.
struct PlanValues {
  LayerBlocks layer_blocks;
  std::int64_t total_blocks = 0;
  LayerLifetimes layer_steps;
};

// Sizes every planned layer (every node but constants, copies and reshapes)
// of `order` and builds the steps: cumulative ones (nothing is ever
// released) without opt_map, pruned ones with it. `outputs` and `saved`
// (already resolved) are node names; those that are no planned layer add
// nothing. A dimension not above 0, or a size that overflows 64 bits, is a
// value error naming the node.
PlanValues plan_values(const ModelGraph& graph, const std::vector<std::string>& order,
                       const std::vector<std::string>& outputs,
                       const std::vector<std::string>& saved, std::int64_t block_size,
                       bool opt_map);

// The chosen plan of a graph with everything the statistics and the picture
// need.
struct MemoryPlan {
  PlanValues values;
  BlockStarts starts;
  std::int64_t block_count = 0;     // without the reserved head
  std::int64_t opt_min_blocks = 0;  // the lower bound, for the statistics
  std::int64_t offset_blocks = 0;   // the reserved head
  bool largest_first = false;       // which strategy's plan was kept
};

// The whole planner: plan_values, the largest-first strategy (opt_map only)
// and the greedy one, the better plan kept (greedy on a tie), with opt_map a
// smaller plan searched for while it is above the lower bound, and the head
// of ceil((node count + 1) * 128 / block_size) Blocks.
MemoryPlan plan_memory(const ModelGraph& graph, const std::vector<std::string>& order,
                       const std::vector<std::string>& outputs,
                       const std::vector<std::string>& saved, std::int64_t block_size,
                       bool opt_map);

// The lines the planner prints with opt_map, in order.
std::vector<std::string> plan_statistics(const MemoryPlan& plan);

}  // namespace bryndal

#pragma GCC visibility pop
