#pragma once

// Helpers of the planner tests: steps written with layer names, and the
// overlap checker run over every plan a test makes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bryndal/memory_plan.h"

namespace bryndal::plan_test {

using Names = std::vector<std::string>;
using NamedSteps = std::vector<Names>;
using NamedStarts = std::map<std::string, std::int64_t>;

// layer_blocks from (name, size) pairs in planning order.
inline LayerBlocks blocks_of(const std::vector<std::pair<std::string, std::int64_t>>& sizes) {
  LayerBlocks blocks;
  for (const auto& [name, size] : sizes) blocks.add(name, size);
  return blocks;
}

inline std::int64_t total_of(const LayerBlocks& blocks) {
  std::int64_t total = 0;
  for (auto size : blocks.sizes) total += size;
  return total;
}

inline std::size_t index_of(const LayerBlocks& blocks, const std::string& name) {
  for (std::size_t i = 0; i < blocks.count(); ++i)
    if (blocks.names[i] == name) return i;
  ADD_FAILURE() << "no layer " << name;
  return blocks.count();
}

inline LayerSteps steps_of(const LayerBlocks& blocks, const NamedSteps& named) {
  LayerSteps steps;
  for (const Names& step : named) {
    steps.emplace_back();
    for (const auto& name : step) steps.back().push_back(index_of(blocks, name));
  }
  return steps;
}

inline NamedSteps names_of(const LayerBlocks& blocks, const LayerSteps& steps) {
  NamedSteps named;
  for (const LayerStep& step : steps) {
    named.emplace_back();
    for (std::size_t layer : step) named.back().push_back(blocks.names.at(layer));
  }
  return named;
}

inline NamedStarts starts_by_name(const LayerBlocks& blocks, const BlockStarts& starts) {
  NamedStarts named;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (starts[i]) named[blocks.names.at(i)] = *starts[i];
  return named;
}

// Every plan a test makes goes through the overlap checker.
inline void expect_valid(const LayerSteps& steps, const LayerBlocks& blocks, std::int64_t total,
                         const BlockStarts& starts) {
  const auto problem = plan_problem(steps, blocks, total, starts);
  EXPECT_FALSE(problem.has_value()) << *problem;
}

}  // namespace bryndal::plan_test
