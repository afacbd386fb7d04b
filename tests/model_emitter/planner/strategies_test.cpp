// The free-range carve and the two placement strategies on the worked
// examples, their tie rules, and how they end when the precondition breaks.

#include <functional>

#include "bryndal/error.h"
#include "kit/emitter_fixture.h"
#include "plan_fixtures.h"

namespace bryndal::strategies_test {

using namespace plan_test;

TEST(CarveBlocks, SplitsTheRangeHoldingTheLayer) {
  struct Case {
    std::int64_t start, size;
    FreeList expected;
  };
  const std::vector<Case> cases = {
      {3, 2, {{0, 2}, {5, 9}}}, {0, 3, {{3, 9}}}, {7, 3, {{0, 6}}}, {0, 10, {}}};
  for (const Case& c : cases) {
    FreeList list{{0, 9}};
    EXPECT_TRUE(carve_blocks(list, c.start, c.size)) << c.start;
    EXPECT_EQ(list, c.expected) << c.start;
  }
  // The first range that holds the layer is the one split; one that holds
  // only part of it is not.
  FreeList list{{0, 2}, {5, 9}};
  EXPECT_TRUE(carve_blocks(list, 6, 2));
  EXPECT_EQ(list, (FreeList{{0, 2}, {5, 5}, {8, 9}}));
  EXPECT_FALSE(carve_blocks(list, 2, 2));
  EXPECT_EQ(list, (FreeList{{0, 2}, {5, 5}, {8, 9}}));
}

using Strategy =
    std::function<BlockStarts(const LayerLifetimes&, const LayerBlocks&, std::int64_t)>;

const Strategy kGreedy = [](const LayerLifetimes& steps, const LayerBlocks& blocks,
                            std::int64_t total) { return greedy_step_map(steps, blocks, total); };
const Strategy kLargestFirst = [](const LayerLifetimes& steps, const LayerBlocks& blocks,
                                  std::int64_t total) {
  return largest_first_map(steps, blocks, total);
};

struct WorkedExample {
  const char* what;
  std::vector<std::pair<std::string, std::int64_t>> sizes;  // planning order
  NamedSteps steps;
  NamedStarts greedy;
  NamedStarts largest_first;
};

const std::vector<WorkedExample> kExamples = {
    {"cumulative steps", {{"A", 4}, {"B", 2}, {"C", 3}}, {{"A"}, {"A", "B"}, {"A", "B", "C"}},
     {{"A", 0}, {"B", 4}, {"C", 6}}, {{"A", 0}, {"C", 4}, {"B", 7}}},
    // B fills (0, 1) of the free range (0, 2); C goes into the remainder.
    {"pruned steps", {{"in", 3}, {"A", 2}, {"B", 2}, {"C", 1}},
     {{"in"}, {"A", "in"}, {"B", "A"}, {"C", "A", "B"}},
     {{"in", 0}, {"A", 3}, {"B", 0}, {"C", 2}}, {{"in", 0}, {"A", 3}, {"B", 0}, {"C", 2}}},
    {"a chain with a big last layer", {{"in", 2}, {"A", 3}, {"B", 13}},
     {{"in"}, {"A", "in"}, {"B", "A"}},
     {{"in", 0}, {"A", 2}, {"B", 5}}, {{"B", 0}, {"A", 13}, {"in", 0}}},
    // Greedy: the remainder (3, 3) is not visited again in the pass that
    // placed X, so Y goes to 6. Largest-first puts Y into (3, 3).
    {"a remainder waits for the next pass", {{"P", 4}, {"Q", 2}, {"X", 3}, {"Y", 1}},
     {{"P"}, {"Q", "P"}, {"X", "Y", "Q"}},
     {{"P", 0}, {"Q", 4}, {"X", 0}, {"Y", 6}}, {{"P", 0}, {"X", 0}, {"Q", 4}, {"Y", 3}}},
    // Equal sizes go to the first in the step (greedy) or in planning order
    // (largest-first).
    {"ties", {{"L0", 2}, {"S1", 5}, {"S2", 5}, {"S3", 1}}, {{"S1", "L0", "S2", "S3"}},
     {{"S1", 0}, {"S2", 5}, {"L0", 10}, {"S3", 12}},
     {{"S1", 0}, {"S2", 5}, {"L0", 10}, {"S3", 12}}},
    {"a layer right after the bigger one", {{"A", 1}, {"B", 4}}, {{"B", "A"}},
     {{"B", 0}, {"A", 4}}, {{"B", 0}, {"A", 4}}},
    {"no layers", {}, {}, {}, {}},
};

TEST(PlacementStrategies, WorkedExamples) {
  for (const WorkedExample& example : kExamples) {
    SCOPED_TRACE(example.what);
    const LayerBlocks blocks = blocks_of(example.sizes);
    const LayerLifetimes steps = steps_of(blocks, example.steps);
    const std::int64_t total = total_of(blocks);
    const LayerLifetimes steps_before = steps;
    const BlockStarts greedy = greedy_step_map(steps, blocks, total);
    EXPECT_EQ(starts_by_name(blocks, greedy), example.greedy);
    expect_valid(steps, blocks, total, greedy);
    const BlockStarts largest = largest_first_map(steps, blocks, total);
    EXPECT_EQ(starts_by_name(blocks, largest), example.largest_first);
    expect_valid(steps, blocks, total, largest);
    EXPECT_EQ(steps, steps_before) << "a strategy changed its steps";
  }
}

TEST(PlacementStrategies, BlockCountsOfTheWorkedExamples) {
  const auto counts = [](std::size_t example) {
    const LayerBlocks blocks = blocks_of(kExamples[example].sizes);
    const LayerLifetimes steps = steps_of(blocks, kExamples[example].steps);
    const std::int64_t total = total_of(blocks);
    return std::pair{plan_block_count(greedy_step_map(steps, blocks, total), blocks),
                     plan_block_count(largest_first_map(steps, blocks, total), blocks)};
  };
  EXPECT_EQ(counts(0), (std::pair<std::int64_t, std::int64_t>{9, 9}));
  EXPECT_EQ(counts(1), (std::pair<std::int64_t, std::int64_t>{5, 5}));
  EXPECT_EQ(counts(2), (std::pair<std::int64_t, std::int64_t>{18, 16}));
  EXPECT_EQ(counts(3), (std::pair<std::int64_t, std::int64_t>{7, 6}));
  EXPECT_EQ(counts(6), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST(PlacementStrategies, ALayerNamedInNoStepGetsNoStart) {
  const LayerBlocks blocks = blocks_of({{"A", 2}, {"idle", 3}});
  const LayerLifetimes steps = steps_of(blocks, {{"A"}});
  for (const Strategy& strategy : {kGreedy, kLargestFirst}) {
    const BlockStarts starts = strategy(steps, blocks, 5);
    EXPECT_EQ(starts_by_name(blocks, starts), (NamedStarts{{"A", 0}}));
    expect_valid(steps, blocks, 5, starts);
  }
}

// Outside the precondition both strategies end, with an error naming the
// layer they cannot place, and never hand out overlapping Blocks.
TEST(PlacementStrategies, ABrokenPreconditionEndsWithAnErrorNamingTheLayer) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::int64_t>> sizes;
    NamedSteps steps;
    std::int64_t total;
    std::string greedy_error;   // empty: a valid plan
    std::string largest_error;  // empty: a valid plan
  };
  const std::vector<Case> cases = {
      {"a size of 0", {{"A", 1}, {"empty", 0}}, {{"A"}, {"empty", "A"}}, 1,
       "Memory planning cannot place layer 'empty' (0 Blocks): a size below 1",
       "Memory planning cannot place layer 'empty' (0 Blocks): a size below 1"},
      {"too few Blocks", {{"A", 2}, {"B", 2}}, {{"A"}, {"B", "A"}}, 2,
       "Memory planning cannot place layer 'B' (2 Blocks): no free range of step 1 holds it",
       "Memory planning cannot place layer 'B' (2 Blocks): no start is free in every step"},
      // A layer keeps its Blocks for its whole lifetime: steps that name A,
      // then not, then again (which lifetimes cannot tell) would let B take
      // A's Blocks in the pause. With A live throughout, B goes beside it.
      {"a layer live throughout", {{"A", 1}, {"B", 1}}, {{"A"}, {"A", "B"}, {"A", "B"}}, 2, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LayerBlocks blocks = blocks_of(c.sizes);
    const LayerLifetimes steps = steps_of(blocks, c.steps);
    const std::vector<std::pair<Strategy, std::string>> runs = {
        {kGreedy, c.greedy_error}, {kLargestFirst, c.largest_error}};
    for (const auto& [strategy, error] : runs) {
      if (error.empty()) {
        expect_valid(steps, blocks, c.total, strategy(steps, blocks, c.total));
        continue;
      }
      const Error raised = test::expect_error([&] { strategy(steps, blocks, c.total); },
                                              ErrorKind::value, error);
      EXPECT_EQ(raised.subject(), error.substr(error.find('\'') + 1,
                                               error.find('\'', error.find('\'') + 1) -
                                                   error.find('\'') - 1));
    }
  }
  const LayerBlocks one = blocks_of({{"A", 1}});
  const LayerLifetimes past_the_layers{1, {{0, 0, 0}, {1, 0, 0}}};
  for (const Strategy& strategy : {kGreedy, kLargestFirst})
    test::expect_error([&] { strategy(past_the_layers, one, 1); }, ErrorKind::lookup,
                       "Memory planning: a lifetime names layer 1 of 1");
}

TEST(PlanChecker, NamesWhatIsWrong) {
  const LayerBlocks blocks = blocks_of({{"A", 2}, {"B", 2}});
  const LayerLifetimes steps = steps_of(blocks, {{"A"}, {"B", "A"}});
  EXPECT_EQ(plan_problem(steps, blocks, 4, {0, 2}), std::nullopt);
  EXPECT_EQ(plan_problem(steps, blocks, 4, {0, 1}),
            "layers 'A' (Blocks 0-1) and 'B' (Blocks 1-2) share Blocks in step 1");
  EXPECT_EQ(plan_problem(steps, blocks, 4, {0, std::nullopt}), "layer 'B' has no start");
  EXPECT_EQ(plan_problem(steps, blocks, 4, {0, 3}),
            "layer 'B' at Blocks 3-4 lies outside Blocks 0-3");
  EXPECT_EQ(plan_problem(steps, blocks, 4, {0}), "the plan holds 1 starts for 2 layers");
  // Layers that are never live together may share Blocks.
  EXPECT_EQ(plan_problem(steps_of(blocks, {{"A"}, {"B"}}), blocks, 4, {0, 0}), std::nullopt);
  // So may a layer without a lifetime, which needs no start.
  EXPECT_EQ(plan_problem(steps_of(blocks, {{"A"}}), blocks, 4, {0, std::nullopt}), std::nullopt);
  // Lifetimes the strategies would refuse are named as the problem.
  EXPECT_EQ(plan_problem(LayerLifetimes{2, {{0, 0, 1}, {1, 1, 2}}}, blocks, 4, {0, 2}),
            "the lifetime of layer 'B' (steps 1 to 2) is out of order or past the last step");
  EXPECT_EQ(plan_problem(LayerLifetimes{2, {{0, 1, 1}, {1, 0, 1}}}, blocks, 4, {0, 2}),
            "the lifetime of layer 'B' (steps 0 to 1) is out of order or past the last step");
  EXPECT_EQ(plan_problem(LayerLifetimes{2, {{2, 0, 1}}}, blocks, 4, {0, 2}),
            "a lifetime names layer 2, which does not exist");
}

}  // namespace bryndal::strategies_test
