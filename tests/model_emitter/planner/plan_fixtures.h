#pragma once

// Helpers of the planner tests: steps written with layer names, and the
// overlap checker run over every plan a test makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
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

// Steps as lists of layer indices, the way the worked examples are told.
using StepLists = std::vector<std::vector<std::size_t>>;

// The lifetimes that the step lists tell: a layer becomes live in the first
// step that names it, in that step's order, and stays live while the steps
// go on naming it. Lists in which a layer leaves a step out and comes back,
// or a step names a layer twice, have no such form: a test failure.
inline LayerLifetimes lifetimes_of(const StepLists& steps) {
  LayerLifetimes lifetimes;
  lifetimes.step_count = steps.size();
  std::map<std::size_t, std::size_t> entry_of;  // layer -> index of its lifetime
  for (std::size_t k = 0; k < steps.size(); ++k)
    for (std::size_t layer : steps[k]) {
      const auto [found, added] = entry_of.emplace(layer, lifetimes.lifetimes.size());
      if (added) {
        lifetimes.lifetimes.push_back({layer, k, k});
        continue;
      }
      LayerLifetime& lifetime = lifetimes.lifetimes[found->second];
      if (lifetime.last + 1 != k)
        ADD_FAILURE() << "layer " << layer << " is named again in step " << k
                      << " after step " << lifetime.last;
      lifetime.last = k;
    }
  return lifetimes;
}

inline StepLists lists_of(const LayerBlocks& blocks, const NamedSteps& named) {
  StepLists steps;
  for (const Names& step : named) {
    steps.emplace_back();
    for (const auto& name : step) steps.back().push_back(index_of(blocks, name));
  }
  return steps;
}

inline LayerLifetimes steps_of(const LayerBlocks& blocks, const NamedSteps& named) {
  return lifetimes_of(lists_of(blocks, named));
}

// A lifetime with the layer's name, to compare the planner's steps with
// worked examples.
struct NamedLifetime {
  std::string name;
  std::size_t first;
  std::size_t last;
  bool operator==(const NamedLifetime&) const = default;
  friend void PrintTo(const NamedLifetime& lifetime, std::ostream* out) {
    *out << lifetime.name << " " << lifetime.first << "-" << lifetime.last;
  }
};
using NamedLifetimes = std::vector<NamedLifetime>;

inline NamedLifetimes names_of(const LayerBlocks& blocks, const LayerLifetimes& lifetimes) {
  NamedLifetimes named;
  for (const LayerLifetime& lifetime : lifetimes.lifetimes)
    named.push_back({blocks.names.at(lifetime.layer), lifetime.first, lifetime.last});
  return named;
}

// The lifetimes of named steps, told by the names alone.
inline NamedLifetimes lifetimes_named(const NamedSteps& named) {
  LayerBlocks blocks;
  for (const Names& step : named)
    for (const auto& name : step)
      if (std::find(blocks.names.begin(), blocks.names.end(), name) == blocks.names.end())
        blocks.add(name, 1);
  return names_of(blocks, steps_of(blocks, named));
}

inline NamedStarts starts_by_name(const LayerBlocks& blocks, const BlockStarts& starts) {
  NamedStarts named;
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (starts[i]) named[blocks.names.at(i)] = *starts[i];
  return named;
}

// Every plan a test makes goes through the overlap checker.
inline void expect_valid(const LayerLifetimes& steps, const LayerBlocks& blocks, std::int64_t total,
                         const BlockStarts& starts) {
  const auto problem = plan_problem(steps, blocks, total, starts);
  EXPECT_FALSE(problem.has_value()) << *problem;
}

}  // namespace bryndal::plan_test
