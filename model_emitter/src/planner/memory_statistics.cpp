// The planner's statistics lines: how far the kept plan is from the
// unplanned total and from the lower bound.

#include <cstdio>
#include <string>
#include <vector>

#include "bryndal/memory_plan.h"

namespace bryndal {
namespace {

// The value is rounded, not cut, and the whole line must fit 63 characters, since snprintf ends it
// there.
std::string two_decimals(const char* label, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: %.2f", label, value);
  return text;
}

}  // namespace

std::vector<std::string> plan_statistics(const MemoryPlan& plan) {
  const auto total = static_cast<double>(plan.values.total_blocks);
  const auto count = static_cast<double>(plan.block_count);
  const auto lowest = static_cast<double>(plan.opt_min_blocks);
  // The counts were made doubles so that this keeps its fraction: 25 of 40 Blocks gives 15 / 40 *
  // 100 = 37.5. An empty plan gives 0 instead of dividing by zero.
  const double saved = plan.values.total_blocks == 0 ? 0.0 : (total - count) / total * 100;
  // With 25 Blocks against a bound of 20 this is 125 - 100 = 25; a plan at the bound gives 0.
  const double above_min = plan.opt_min_blocks == 0 ? 0.0 : count / lowest * 100 - 100;
  return {
      plan.largest_first ? "Used Largest First Planning" : "Used Greedy Planning",
      "Max Blocks: " + std::to_string(plan.values.total_blocks),
      "Min Blocks: " + std::to_string(plan.opt_min_blocks),
      "Current Blocks: " + std::to_string(plan.block_count),
      two_decimals("Memory Saved", saved),
      two_decimals("Percent Above Min", above_min),
  };
}

}  // namespace bryndal
