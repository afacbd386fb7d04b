// The search for a smaller plan than the strategies': the cases it is for
// (a chain, a tie among equal sizes, a layer at the top placed earlier, a
// graph of a few layers every order of which is tried), that a plan at the bound is left alone, and that
// it gives the same plan every time.

#include "kit/emitter_fixture.h"
#include "plan_fixtures.h"

namespace bryndal::plan_search_test {

using namespace plan_test;
using test::FakeDriver;

struct SearchCase {
  const char* what;
  std::vector<std::int64_t> sizes;
  // Layer k becomes live in step k and lives to last[k].
  std::vector<std::size_t> last;
  std::int64_t largest_first;  // Blocks of the largest-first plan
  std::int64_t searched;       // Blocks of the plan the search finds
};

LayerBlocks blocks_of(const SearchCase& c) {
  LayerBlocks blocks;
  for (std::size_t k = 0; k < c.sizes.size(); ++k) blocks.add("L" + std::to_string(k), c.sizes[k]);
  return blocks;
}

LayerLifetimes lifetimes_of(const SearchCase& c) {
  LayerLifetimes steps;
  steps.step_count = c.sizes.size();
  for (std::size_t k = 0; k < c.sizes.size(); ++k) steps.lifetimes.push_back({k, k, c.last[k]});
  return steps;
}

const std::vector<SearchCase> kCases = {
    // Channels 3, 4, 4, 2, 6, 1 of a chain of 16x16 float32 maps: the layers
    // of size 4 taken in planning order leave no room below the 2-Block one;
    // the later-ending first, they do.
    {"a chain of six", {3, 4, 4, 2, 6, 1}, {1, 2, 3, 4, 5, 5}, 10, 8},
    // Of the two layers of 4 Blocks the later-starting one must go first.
    {"a tie among equal sizes", {1, 2, 4, 4, 2, 3, 2, 2}, {1, 2, 2, 4, 6, 7, 6, 7}, 8, 7},
    // No tie order helps; the 1-Block layer at the top, placed before the
    // layers of 2 Blocks, does.
    {"a layer at the top placed earlier", {4, 1, 2, 1, 4, 2, 1, 2, 4}, {2, 3, 4, 4, 6, 5, 8, 8, 8},
     8, 7},
    // The chain without its last layer: few enough layers for every order.
    {"a chain of five", {3, 4, 4, 2, 6}, {1, 2, 3, 4, 4}, 10, 8},
};

TEST(PlanSearch, ReachesTheLowerBoundWhereLargestFirstDoesNot) {
  for (const SearchCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const LayerBlocks blocks = blocks_of(c);
    const LayerLifetimes steps = lifetimes_of(c);
    const std::int64_t total = total_of(blocks);
    const BlockStarts given = largest_first_map(steps, blocks, total);
    EXPECT_EQ(plan_block_count(given, blocks), c.largest_first);
    EXPECT_EQ(min_blocks(steps, blocks), c.searched);
    const BlockStarts found = search_smaller_plan(steps, blocks, given);
    EXPECT_EQ(plan_block_count(found, blocks), c.searched);
    expect_valid(steps, blocks, total, found);
    // The same plan every time.
    EXPECT_EQ(search_smaller_plan(steps, blocks, given), found);
  }
}

TEST(PlanSearch, APlanAtTheBoundComesBackAsItWas) {
  for (const SearchCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const LayerBlocks blocks = blocks_of(c);
    const LayerLifetimes steps = lifetimes_of(c);
    const BlockStarts best = search_smaller_plan(
        steps, blocks, largest_first_map(steps, blocks, total_of(blocks)));
    EXPECT_EQ(search_smaller_plan(steps, blocks, best), best);
  }
}

// in -> A -> B -> C -> D -> E, each a map of the given Blocks: the chain of
// five convolutions end to end, with the lines a conversion prints.
TEST(PlanSearch, TheChainOfFiveConvolutionsIsPlannedAtItsBound) {
  FakeDriver driver;
  driver.add_input("in", {3 * 256});
  std::string previous = "in";
  const std::vector<std::pair<std::string, std::int64_t>> layers = {
      {"A", 4}, {"B", 4}, {"C", 2}, {"D", 6}, {"E", 1}};
  for (const auto& [name, size] : layers) {
    NodeAttributes& node = driver.qz_nx_graph.add_node(name, {{"op", std::string("relu")}});
    node.set("x", NodeRef{previous});
    node.set("datatype", DType::float32);
    node.set("output_shape", Ints{size * 256});
    driver.qz_nx_graph.add_edge(previous, name);
    previous = name;
  }
  driver.orig_outputs = {"E"};
  BryndalExporter exporter(driver, "net", test::no_map());
  test::StdoutCapture capture;
  EXPECT_EQ(exporter.memory_map(driver.qz_nx_graph, 1024, true, std::nullopt, {}), 8);
  EXPECT_EQ(test::lines_of(capture.take()),
            (Names{"Used Largest First Planning", "Max Blocks: 20", "Min Blocks: 8",
                   "Current Blocks: 8", "Memory Saved: 60.00", "Percent Above Min: 0.00"}));
}

}  // namespace bryndal::plan_search_test
