// The exporter's side of the activation-memory planner: the planner's
// printed lines, the `block` keys it leaves on the graph, and the picture.

#include <string>
#include <vector>

#include "bryndal/memory_map_picture.h"
#include "bryndal/memory_plan.h"
#include "emitter_internal.h"
#include "memory_plan_internal.h"

namespace bryndal {

// Plans the memory of `graph` for the given step order, writes each layer's first Block onto its
// node as `block`, and returns the plan's block count. The graph is changed in place, while
// `picture` and `figures` are optional outputs that may be null.
std::int64_t BryndalExporter::memory_map(ModelGraph& graph, const std::vector<std::string>& order,
                                         std::int64_t block_size, bool opt_map,
                                         const std::optional<std::string>& save_map,
                                         const std::vector<std::string>& save_layers,
                                         PendingMemoryMap* picture, PlanFigures* figures) const {
  // Resolved and reported before any sizing, which may stop the planner.
  const SavedLayers saved = resolve_saved_layers(graph, save_layers);
  // A missing name only warns; planning goes on with the names in `saved.kept`.
  for (const std::string& name : saved.missing)
    print_warning("specified saved layer '" + name + "' is not in graph");

  // The outputs come from the exporter's own `graph_`, not from the `graph` passed in.
  const MemoryPlan plan =
      plan_memory(graph, order, graph_.orig_outputs, saved.kept, block_size, opt_map);
  const LayerBlocks& layer_blocks = plan.values.layer_blocks;
  // Each layer needs a start here, as the optional is dereferenced unchecked. With start 3 and
  // `offset_blocks` 2, the node gets `block` 5.
  for (std::size_t layer = 0; layer < layer_blocks.count(); ++layer) {
    const std::string& name = layer_blocks.names[layer];
    graph.node(name).set("block", planner::checked_add(*plan.starts[layer], plan.offset_blocks,
                                                       "node '" + name + "'", name));
  }
  if (opt_map)
    for (const std::string& line : plan_statistics(plan)) print_line(line);
  if (figures) *figures = {plan.block_count, plan.opt_min_blocks, plan.values.total_blocks};
  // With `picture` the map is handed to the caller to save later, otherwise it is saved at once.
  // Both take the starts without `offset_blocks`, unlike the `block` keys.
  if (save_map && picture)
    *picture = PendingMemoryMap{plan.values.layer_steps, layer_blocks, plan.starts,
                                plan.block_count, *save_map};
  else if (save_map)
    save_memory_map(plan.values.layer_steps, layer_blocks, plan.starts, plan.block_count,
                    *save_map);
  return plan.block_count;
}

std::int64_t BryndalExporter::memory_map(ModelGraph& graph, std::int64_t block_size, bool opt_map,
                                         const std::optional<std::string>& save_map,
                                         const std::vector<std::string>& save_layers) const {
  // The topological order supplies the steps; `picture` and `figures` keep their default
  // arguments.
  return memory_map(graph, topological_sort(graph), block_size, opt_map, save_map, save_layers);
}

}  // namespace bryndal
