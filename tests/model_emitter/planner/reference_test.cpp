// The placement strategies, the lower bound and the overlap checker against
// the plain reference on many random step sets: planner-like steps (each
// layer live for one run of steps, saved layers in all of them, sizes with
// many ties), scattered lifetimes unlike the planner's, and too few Blocks;
// and steps whose taken Blocks break into many runs. Plans and errors must
// agree exactly. Then a graph-sized plan, which the reference could not make
// in reasonable time, to keep the strategies' and the checker's cost near
// linear.

#include <algorithm>
#include <chrono>
#include <random>

#include "bryndal/error.h"
#include "kit/emitter_fixture.h"
#include "plan_fixtures.h"
#include "reference_strategies.h"

namespace bryndal::reference_test {

using namespace plan_test;

struct StepSet {
  LayerBlocks blocks;
  LayerLifetimes steps;
  std::int64_t total = 0;
};

LayerBlocks random_blocks(std::mt19937& rng, std::size_t count, std::int64_t largest) {
  std::uniform_int_distribution<std::int64_t> size(1, largest);
  LayerBlocks blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.add("L" + std::to_string(i), size(rng));
  return blocks;
}

// Steps as the planner makes them: layer k is first in step k and live up
// to a later step, a few live to the end, the saved ones in every step (in
// step 0 after layer 0). The order of the others within a step is random.
StepSet planner_like(std::mt19937& rng, std::size_t count) {
  StepSet set;
  set.blocks = random_blocks(rng, count, std::uniform_int_distribution<std::int64_t>(1, 6)(rng));
  std::vector<std::size_t> last(count);
  std::vector<bool> saved(count, false);
  std::uniform_int_distribution<std::size_t> span(0, 4);
  std::uniform_int_distribution<int> percent(0, 99);
  for (std::size_t k = 0; k < count; ++k) {
    last[k] = std::min(count - 1, k + span(rng));
    if (percent(rng) < 10) last[k] = count - 1;
    saved[k] = percent(rng) < 5;
  }
  std::vector<std::size_t> saved_order;
  for (std::size_t k = 1; k < count; ++k)
    if (saved[k]) saved_order.push_back(k);
  std::shuffle(saved_order.begin(), saved_order.end(), rng);
  StepLists lists;
  for (std::size_t k = 0; k < count; ++k) {
    std::vector<std::size_t> step{k};
    std::vector<std::size_t> others;
    for (std::size_t j = 0; j < k; ++j)
      if (!saved[j] && k <= last[j]) others.push_back(j);
    for (std::size_t j : saved_order)
      if (j != k) others.push_back(j);
    if (k > 0) std::shuffle(others.begin(), others.end(), rng);
    step.insert(step.end(), others.begin(), others.end());
    lists.push_back(step);
  }
  set.steps = lifetimes_of(lists);
  set.total = total_of(set.blocks);
  return set;
}

// Lifetimes unlike the planner's: a random number of steps, each layer live
// from a random step to a random later one or in none, the layers that
// become live in one step in random order, and steps in which nothing is
// live.
StepSet scattered(std::mt19937& rng, std::size_t count) {
  StepSet set;
  set.blocks = random_blocks(rng, count, 4);
  std::uniform_int_distribution<std::size_t> steps(1, 2 * count);
  std::uniform_int_distribution<int> percent(0, 99);
  const std::size_t step_count = steps(rng);
  StepLists lists(step_count);
  for (std::size_t j = 0; j < count; ++j) {
    if (percent(rng) < 20) continue;
    const std::size_t first = std::uniform_int_distribution<std::size_t>(0, step_count - 1)(rng);
    const std::size_t last =
        std::uniform_int_distribution<std::size_t>(first, std::min(step_count - 1, first + 6))(rng);
    for (std::size_t k = first; k <= last; ++k) lists[k].push_back(j);
  }
  for (auto& step : lists) std::shuffle(step.begin(), step.end(), rng);
  // A shuffled step may name a layer live before after one becoming live;
  // lifetimes_of keeps only the order of those becoming live.
  set.steps = lifetimes_of(lists);
  set.total = total_of(set.blocks);
  return set;
}

// A plan, or the message of the error that ended the strategy.
struct Outcome {
  NamedStarts starts;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

template <typename Strategy>
Outcome outcome_of(const LayerBlocks& blocks, Strategy&& strategy) {
  try {
    return {starts_by_name(blocks, strategy()), ""};
  } catch (const Error& error) {
    return {{}, error.what()};
  }
}

void expect_as_reference(const StepSet& set) {
  const Outcome greedy = outcome_of(
      set.blocks, [&] { return greedy_step_map(set.steps, set.blocks, set.total); });
  EXPECT_EQ(greedy, outcome_of(set.blocks, [&] {
              return reference::greedy(set.steps, set.blocks, set.total);
            }));
  const Outcome largest = outcome_of(
      set.blocks, [&] { return largest_first_map(set.steps, set.blocks, set.total); });
  EXPECT_EQ(largest, outcome_of(set.blocks, [&] {
              return reference::largest_first(set.steps, set.blocks, set.total);
            }));
  EXPECT_EQ(min_blocks(set.steps, set.blocks), reference::min_blocks(set.steps, set.blocks));
  // A plan within too few Blocks may use Block total_blocks, which the free
  // list holds one beyond the sizes; only the planner's total is checked.
  if (set.total < total_of(set.blocks)) return;
  if (greedy.error.empty())
    expect_valid(set.steps, set.blocks, set.total,
                 greedy_step_map(set.steps, set.blocks, set.total));
  if (largest.error.empty())
    expect_valid(set.steps, set.blocks, set.total,
                 largest_first_map(set.steps, set.blocks, set.total));
}

TEST(StrategiesAgainstTheReference, PlannerLikeSteps) {
  for (unsigned seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    StepSet set = planner_like(rng, std::uniform_int_distribution<std::size_t>(0, 60)(rng));
    expect_as_reference(set);
    // Too few Blocks: both strategies stop at the same layer.
    set.total = set.total * std::uniform_int_distribution<std::int64_t>(1, 9)(rng) / 10;
    expect_as_reference(set);
  }
}

TEST(StrategiesAgainstTheReference, ScatteredLifetimes) {
  for (unsigned seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    StepSet set = scattered(rng, std::uniform_int_distribution<std::size_t>(1, 25)(rng));
    expect_as_reference(set);
    set.total = set.total * std::uniform_int_distribution<std::int64_t>(1, 9)(rng) / 10;
    expect_as_reference(set);
  }
}

// Plans with one layer moved to a random start: the checker finds a shared
// Block exactly when comparing every pair of every step does, and names the
// first step that has one.
TEST(StrategiesAgainstTheReference, TheCheckerFindsTheFirstSharedStep) {
  std::size_t broken = 0;
  for (unsigned seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const StepSet set = seed % 2 == 0
                            ? planner_like(rng, std::uniform_int_distribution<std::size_t>(1, 60)(rng))
                            : scattered(rng, std::uniform_int_distribution<std::size_t>(1, 25)(rng));
    BlockStarts starts = greedy_step_map(set.steps, set.blocks, set.total);
    for (int moves = 0; moves < 3; ++moves) {
      const std::size_t layer =
          std::uniform_int_distribution<std::size_t>(0, set.blocks.count() - 1)(rng);
      if (!starts[layer]) continue;
      starts[layer] = std::uniform_int_distribution<std::int64_t>(
          0, set.total - set.blocks.sizes[layer])(rng);
    }
    const std::optional<std::size_t> shared =
        reference::first_shared_step(set.steps, set.blocks, starts);
    const std::optional<std::string> problem =
        plan_problem(set.steps, set.blocks, set.total, starts);
    ASSERT_EQ(problem.has_value(), shared.has_value()) << problem.value_or("");
    if (!shared) continue;
    ++broken;
    const std::string ending = " share Blocks in step " + std::to_string(*shared);
    EXPECT_TRUE(problem->ends_with(ending)) << *problem;
  }
  EXPECT_GT(broken, 100u);
}

// Steps whose unions of taken Blocks break into many runs: pairs of layers of
// one size, the first of each named in step 0 only and the second in every
// step, leave every other range free in the later steps, where layers of the
// same size and smaller ones then fill the gaps one after another.
StepSet combed(std::size_t pairs, std::size_t step_count) {
  StepSet set;
  StepLists lists(step_count);
  const auto add = [&](const std::string& name, std::int64_t size) {
    set.blocks.add(name, size);
    return set.blocks.count() - 1;
  };
  for (std::size_t j = 0; j < pairs; ++j) {
    lists[0].push_back(add("P" + std::to_string(j), 2));
    const std::size_t kept = add("Q" + std::to_string(j), 2);
    for (std::vector<std::size_t>& step : lists) step.push_back(kept);
  }
  for (std::size_t j = 0; j < pairs; ++j) {
    std::vector<std::size_t>& step = lists[1 + j % (step_count - 1)];
    step.push_back(add("W" + std::to_string(j), j % 3 == 0 ? 2 : 1));
  }
  set.steps = lifetimes_of(lists);
  set.total = total_of(set.blocks);
  return set;
}

TEST(StrategiesAgainstTheReference, UnionsOfManyRuns) {
  for (const auto& [pairs, step_count] : std::vector<std::pair<std::size_t, std::size_t>>{
           {3, 2}, {40, 2}, {200, 2}, {60, 9}, {150, 33}}) {
    SCOPED_TRACE(std::to_string(pairs) + " pairs over " + std::to_string(step_count) + " steps");
    StepSet set = combed(pairs, step_count);
    expect_as_reference(set);
    set.total = 2 * pairs + 1;
    expect_as_reference(set);
  }
}

TEST(StrategiesAgainstTheReference, ALayerWithTwoLifetimesIsRefused) {
  const LayerBlocks blocks = blocks_of({{"A", 1}, {"B", 1}});
  const LayerLifetimes steps{2, {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}}};
  const std::string message = "Memory planning: layer 'B' has two lifetimes";
  test::expect_error([&] { greedy_step_map(steps, blocks, 2); }, ErrorKind::value, message);
  test::expect_error([&] { largest_first_map(steps, blocks, 2); }, ErrorKind::value, message);
}

TEST(StrategiesAgainstTheReference, LifetimesThatDoNotHoldTogetherAreRefused) {
  const LayerBlocks blocks = blocks_of({{"A", 1}, {"B", 1}});
  struct Case {
    const char* what;
    LayerLifetimes steps;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two lifetimes touching", {2, {{0, 0, 0}, {0, 1, 1}, {1, 1, 1}}},
       "Memory planning: layer 'A' has two lifetimes"},
      {"a lifetime past the steps", {2, {{0, 0, 2}, {1, 1, 1}}},
       "Memory planning: the lifetime of layer 'A', steps 0 to 2, does not lie within the 2 "
       "steps"},
      {"a lifetime ending before it begins", {2, {{0, 1, 0}, {1, 1, 1}}},
       "Memory planning: the lifetime of layer 'A', steps 1 to 0, does not lie within the 2 "
       "steps"},
      {"listed out of order", {2, {{1, 1, 1}, {0, 0, 1}}},
       "Memory planning: layer 'A' becomes live in step 0, listed after a layer of step 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::expect_error([&] { greedy_step_map(c.steps, blocks, 2); }, ErrorKind::value, c.error);
    test::expect_error([&] { largest_first_map(c.steps, blocks, 2); }, ErrorKind::value,
                       c.error);
  }
}

// Steps shaped like an unrolled recurrent layer: short-lived layers, one in
// three live to the end (the outputs of the time steps), and a few big ones.
// As lists of the layers of every step they would hold some 70 million
// names; as lifetimes both strategies and the checker take a fraction of a
// second.
TEST(StrategiesAgainstTheReference, AGraphSizedPlanStaysFast) {
  constexpr std::size_t kLayers = 20000;
  LayerBlocks blocks;
  LayerLifetimes steps;
  steps.step_count = kLayers;
  for (std::size_t k = 0; k < kLayers; ++k) {
    blocks.add("L" + std::to_string(k), k % 97 == 0 ? 8 : 1 + static_cast<std::int64_t>(k % 2));
    steps.lifetimes.push_back({k, k, k % 3 == 0 ? kLayers - 1 : std::min(kLayers - 1, k + 3)});
  }
  const std::int64_t total = total_of(blocks);
  const auto began = std::chrono::steady_clock::now();
  const std::int64_t lowest = min_blocks(steps, blocks);
  const BlockStarts greedy_plan = greedy_step_map(steps, blocks, total);
  const BlockStarts largest_plan = largest_first_map(steps, blocks, total);
  expect_valid(steps, blocks, total, greedy_plan);
  expect_valid(steps, blocks, total, largest_plan);
  // A layer moved onto the Blocks of one it lives beside is found.
  BlockStarts moved = greedy_plan;
  moved[kLayers - 1] = moved[kLayers - 3];
  const std::optional<std::string> problem = plan_problem(steps, blocks, total, moved);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(problem.has_value());
  EXPECT_TRUE(problem->ends_with("share Blocks in step " + std::to_string(kLayers - 1)))
      << *problem;
  const std::int64_t greedy = plan_block_count(greedy_plan, blocks);
  const std::int64_t largest = plan_block_count(largest_plan, blocks);
  EXPECT_GE(greedy, lowest);
  EXPECT_GE(largest, lowest);
  EXPECT_LE(greedy, total);
  EXPECT_LE(largest, total);
  // Some hundred times what it takes: only a cost growing with the square of
  // the layers gets near it.
  EXPECT_LT(seconds, 20.0);
}

}  // namespace bryndal::reference_test
