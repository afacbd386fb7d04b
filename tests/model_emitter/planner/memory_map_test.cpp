// The planner on graphs: layer sizes, the reserved head, cumulative and
// pruned steps with outputs, saved layers and reshapes, the statistics lines,
// and the block keys an export writes.

#include <unistd.h>

#include <filesystem>

#include "bryndal/error.h"
#include "kit/emitter_fixture.h"
#include "plan_fixtures.h"

namespace bryndal::memory_map_test {

using namespace plan_test;
using test::FakeDriver;

// A node of `op` reading the given operands under the keys x, y, ... with an
// edge from each.
NodeAttributes& add_layer(FakeDriver& driver, const std::string& name, const std::string& op,
                          const Names& operands, Ints shape, DType type = DType::float32) {
  static const char* const kKeys[] = {"x", "y", "filter", "bias"};
  NodeAttributes& node = driver.qz_nx_graph.add_node(name, {{"op", op}});
  for (std::size_t i = 0; i < operands.size(); ++i) {
    node.set(kKeys[i], NodeRef{operands[i]});
    driver.qz_nx_graph.add_edge(operands[i], name);
  }
  node.set("datatype", type);
  node.set("output_shape", shape);
  return node;
}

NodeAttributes& add_reshape(FakeDriver& driver, const std::string& name, const std::string& input,
                            Ints shape) {
  NodeAttributes& node = driver.qz_nx_graph.add_node(
      name, {{"op", std::string("reshape")}, {"input", NodeRef{input}}, {"output_shape", shape}});
  driver.qz_nx_graph.add_edge(input, name);
  return node;
}

// Float32 elements of n Blocks.
Ints of_blocks(std::int64_t n) { return {n * 256}; }

// The planner's steps of the graph, to compare with lifetimes_named of the
// steps of a worked example.
NamedLifetimes steps_for(const FakeDriver& driver, bool opt_map, const Names& saved = {}) {
  const ModelGraph& graph = driver.qz_nx_graph;
  const PlanValues values =
      plan_values(graph, topological_sort(graph), driver.orig_outputs, saved, 1024, opt_map);
  EXPECT_EQ(values.layer_steps.step_count, values.layer_blocks.count());
  return names_of(values.layer_blocks, values.layer_steps);
}

// Runs the exporter's planner as an export does and checks its plan.
struct Planned {
  std::int64_t block_count;
  std::vector<std::string> lines;
};
Planned run_planner(FakeDriver& driver, bool opt_map = true, const Names& saved = {},
                    std::optional<std::string> save_map = std::nullopt) {
  BryndalExporter exporter(driver, "net", test::no_map());
  test::StdoutCapture capture;
  const std::int64_t count =
      exporter.memory_map(driver.qz_nx_graph, 1024, opt_map, save_map, saved);
  const auto lines = test::lines_of(capture.take());
  const ModelGraph& graph = driver.qz_nx_graph;
  const MemoryPlan plan = plan_memory(graph, topological_sort(graph), driver.orig_outputs,
                                      resolve_saved_layers(graph, saved).kept, 1024, opt_map);
  expect_valid(plan.values.layer_steps, plan.values.layer_blocks, plan.values.total_blocks,
               plan.starts);
  EXPECT_EQ(plan.block_count, count);
  return {count, lines};
}

// in -> A (a conv with two constants) -> B = relu(A) -> C = add(A, B).
class DiamondGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.add_input("in", of_blocks(3));
    driver_.add_constant("w", Tensor::zeros(DType::float32, {2}));
    driver_.add_constant("b", Tensor::zeros(DType::float32, {2}));
    add_layer(driver_, "A", "conv", {"in", "w", "b"}, of_blocks(2)).set("padding", std::string("same"));
    add_layer(driver_, "B", "relu", {"A"}, of_blocks(2));
    add_layer(driver_, "C", "add", {"A", "B"}, of_blocks(1));
    driver_.orig_outputs = {"C"};
  }
  FakeDriver driver_;
};

TEST_F(DiamondGraph, PrunedStepsReleaseBuffersAfterTheirLastReader) {
  EXPECT_EQ(steps_for(driver_, true), lifetimes_named(NamedSteps{{"in"}, {"A", "in"}, {"B", "A"}, {"C", "A", "B"}}));
  EXPECT_EQ(steps_for(driver_, true, {"in"}),
            lifetimes_named(NamedSteps{{"in"}, {"A", "in"}, {"B", "A", "in"}, {"C", "A", "B", "in"}}));
  EXPECT_EQ(steps_for(driver_, false),
            lifetimes_named(NamedSteps{{"in"}, {"in", "A"}, {"in", "A", "B"}, {"in", "A", "B", "C"}}));
}

TEST_F(DiamondGraph, GreedyWinsATieAndTheStatisticsArePrinted) {
  const Planned planned = run_planner(driver_);
  EXPECT_EQ(planned.block_count, 5);
  EXPECT_EQ(planned.lines, (Names{"Used Greedy Planning", "Max Blocks: 8", "Min Blocks: 5",
                                  "Current Blocks: 5", "Memory Saved: 37.50",
                                  "Percent Above Min: 0.00"}));
  // Six nodes: a head of ceil(7 / 8) = 1 Block before every buffer.
  const ModelGraph& graph = driver_.qz_nx_graph;
  EXPECT_EQ(graph.node("in").integer("block"), 1);
  EXPECT_EQ(graph.node("A").integer("block"), 4);
  EXPECT_EQ(graph.node("B").integer("block"), 1);
  EXPECT_EQ(graph.node("C").integer("block"), 3);
  EXPECT_FALSE(graph.node("w").has("block"));
  EXPECT_FALSE(graph.node("b").has("block"));
}

TEST_F(DiamondGraph, WithoutOptMapNothingIsSharedAndNothingPrinted) {
  const Planned planned = run_planner(driver_, false);
  EXPECT_EQ(planned.block_count, 8);
  EXPECT_TRUE(planned.lines.empty());
}

TEST_F(DiamondGraph, AMissingSavedLayerIsReportedAndDropped) {
  const Planned planned = run_planner(driver_, true, {"ghost", "in"});
  ASSERT_FALSE(planned.lines.empty());
  EXPECT_EQ(planned.lines.front(), "WARNING: specified saved layer 'ghost' is not in graph");
  EXPECT_EQ(planned.lines[1], "Used Greedy Planning");
  // in now lives in every step: 3 + 2 + 2 + 1 Blocks at the last.
  EXPECT_EQ(planned.block_count, 8);
  const Planned off = run_planner(driver_, false, {"ghost"});
  EXPECT_EQ(off.lines, Names{"WARNING: specified saved layer 'ghost' is not in graph"});
}

TEST(PlannerSteps, LargestFirstWinsWhenItNeedsFewerBlocks) {
  FakeDriver driver;
  driver.add_input("in", of_blocks(2));
  add_layer(driver, "A", "relu", {"in"}, of_blocks(3));
  add_layer(driver, "B", "relu", {"A"}, of_blocks(13));
  driver.orig_outputs = {"B"};
  const Planned planned = run_planner(driver);
  EXPECT_EQ(planned.block_count, 16);
  EXPECT_EQ(planned.lines, (Names{"Used Largest First Planning", "Max Blocks: 18",
                                  "Min Blocks: 16", "Current Blocks: 16", "Memory Saved: 11.11",
                                  "Percent Above Min: 0.00"}));
  // Four nodes: a head of 1.
  EXPECT_EQ(driver.qz_nx_graph.node("B").integer("block"), 1);
  EXPECT_EQ(driver.qz_nx_graph.node("A").integer("block"), 14);
}

TEST(PlannerSteps, OutputsSavedLayersAndReshapesKeepTheirBuffersLive) {
  // in -> A -> early (an output) ; A -> r1 -> r2 (reshapes) -> D -> E ; E -> out_r
  FakeDriver driver;
  driver.add_input("in", of_blocks(1));
  add_layer(driver, "A", "relu", {"in"}, of_blocks(1));
  add_layer(driver, "early", "relu", {"A"}, of_blocks(1));
  add_reshape(driver, "r1", "A", of_blocks(1));
  add_reshape(driver, "r2", "r1", of_blocks(1));
  add_layer(driver, "D", "relu", {"r2"}, of_blocks(1));
  add_layer(driver, "E", "relu", {"D"}, of_blocks(1));
  add_layer(driver, "late", "relu", {"E"}, of_blocks(1));
  add_reshape(driver, "out_r", "in", of_blocks(1));
  driver.orig_outputs = {"early", "out_r"};
  // Planning order: in, A, early, D, E, late. D reads A through two
  // reshapes; the output early lives from its step on; the reshaped output
  // keeps in live to the end.
  EXPECT_EQ(steps_for(driver, true),
            lifetimes_named(NamedSteps{{"in"},
                        {"A", "in"},
                        {"early", "A", "in"},
                        {"D", "A", "early", "in"},
                        {"E", "D", "early", "in"},
                        {"late", "E", "early", "in"}}));
  // A saved reshape keeps its target in every step, also before its own.
  EXPECT_EQ(steps_for(driver, true, resolve_saved_layers(driver.qz_nx_graph, {"r2"}).kept),
            lifetimes_named(NamedSteps{{"in", "A"},
                        {"A", "in"},
                        {"early", "A", "in"},
                        {"D", "A", "early", "in"},
                        {"E", "D", "early", "in", "A"},
                        {"late", "E", "early", "in", "A"}}));
  EXPECT_EQ(resolve_saved_layers(driver.qz_nx_graph, {"r2", "nope", "E"}).kept, (Names{"A", "E"}));
  run_planner(driver, true, {"r2", "late"});
  for (const char* reshape : {"r1", "r2", "out_r"})
    EXPECT_FALSE(driver.qz_nx_graph.node(reshape).has("block")) << reshape;
}

TEST(PlannerSteps, OnlyNodeReferencesCountAsReads) {
  FakeDriver driver;
  driver.add_input("in", of_blocks(1));
  add_layer(driver, "A", "relu", {"in"}, of_blocks(1));
  add_layer(driver, "B", "relu", {"A"}, of_blocks(1));
  add_layer(driver, "C", "relu", {"B"}, of_blocks(1));
  // A text parameter that happens to equal a layer's name keeps nothing live;
  // a reference under any key does, but only to a layer computed already.
  driver.qz_nx_graph.node("C").set("mode", std::string("A"));
  driver.qz_nx_graph.node("B").set("state", NodeRef{"in"});
  driver.qz_nx_graph.node("A").set("later", NodeRefs{{NodeRef{"C"}, NodeRef{"in"}}});
  driver.orig_outputs = {"C"};
  EXPECT_EQ(steps_for(driver, true), lifetimes_named(NamedSteps{{"in"}, {"A", "in"}, {"B", "A", "in"}, {"C", "B"}}));
}

// A copy reads its source where it stands in the order, after layers that
// need not read the source: the source must outlive them.
TEST(PlannerSteps, ACopySourceStaysLiveUntilTheCopyRuns) {
  FakeDriver driver;
  driver.add_input("in", of_blocks(1));
  driver.add_constant("state", Tensor::zeros(DType::float32, {256}));
  add_layer(driver, "A", "relu", {"in"}, of_blocks(1));
  add_layer(driver, "D", "relu", {"in"}, of_blocks(1));
  driver.orig_outputs = {"D"};
  ExporterOptions options = test::no_map();
  options.copy_layers = {{"A", "state"}};
  BryndalExporter exporter(driver, "net", options);
  exporter.add_copy();
  const ModelGraph& graph = driver.qz_nx_graph;
  EXPECT_EQ(topological_sort(graph), (Names{"in", "state", "A", "D", "bd_A_copy"}));
  EXPECT_EQ(steps_for(driver, true, exporter.options().save_layers),
            lifetimes_named(NamedSteps{{"in", "state"},
                        {"state", "in"},
                        {"A", "in", "state"},
                        {"D", "in", "A", "state"}}));
  run_planner(driver, true, exporter.options().save_layers);
}

TEST(PlannerSizes, BytesPerElementAndRoundingUp) {
  struct Case {
    const char* what;
    Ints shape;
    std::optional<DType> type;
    std::int64_t blocks;
  };
  const std::vector<Case> cases = {
      {"float32 of 1024 elements", {1, 16, 16, 4}, DType::float32, 4},
      {"int8 of 1024 elements", {1, 16, 16, 4}, DType::int8, 1},
      {"uint8 of 1025 elements", {1025}, DType::uint8, 2},
      {"float16 counts 4 bytes", {256}, DType::float16, 1},
      {"int64 counts 4 bytes", {300}, DType::int64, 2},
      {"the empty shape", {}, DType::float32, 1},
      {"no datatype counts 4 bytes", {257}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    FakeDriver driver;
    NodeAttributes& node = driver.add_input("x", c.shape);
    if (c.type) node.set("datatype", *c.type); else node.erase("datatype");
    const PlanValues values =
        plan_values(driver.qz_nx_graph, {"x"}, {}, {}, 1024, true);
    EXPECT_EQ(values.layer_blocks.sizes, std::vector<std::int64_t>{c.blocks}) << c.what;
    EXPECT_EQ(values.total_blocks, c.blocks) << c.what;
  }
}

TEST(PlannerSizes, BadShapesStopThePlannerBeforeAnyBlockIsWritten) {
  // An open extent is the default shape's to give; an empty or negative one
  // was made by the layers before, and the default shape is not to blame.
  const std::pair<Ints, std::string> cases[] = {
      {{1, 0, 3},
       "Found an empty extent for output shape in node bad: axis 1 of [1, 0, 3] is 0, so the node "
       "makes no values: a crop before it (a pad or slice that removes more than there is) or "
       "an input shape too small for the layers before it made it so"},
      {{1, 4, -2},
       "Found negative value for output shape in node bad: axis 2 of [1, 4, -2] is -2, so the "
       "node makes no values"},
      {{-1, 224, 224, 3},
       "Found negative value for output shape in node bad: axis 0 of [-1, 224, 224, 3] is -1, an "
       "extent the input shape left open. Check that you are using the correct default shape."},
  };
  for (const auto& [shape, message] : cases) {
    FakeDriver driver;
    driver.add_input("in", of_blocks(1));
    add_layer(driver, "bad", "relu", {"in"}, shape);
    BryndalExporter exporter(driver, "net", test::no_map());
    test::StdoutCapture capture;
    const Error error = test::expect_error(
        [&] { exporter.memory_map(driver.qz_nx_graph, 1024, true, std::nullopt, {}); },
        ErrorKind::value, message);
    EXPECT_EQ(error.subject(), "bad");
    EXPECT_EQ(capture.take(), "");
    EXPECT_FALSE(driver.qz_nx_graph.node("in").has("block"));
  }
  // Sizes of a hostile model are refused, never wrapped into a small plan.
  FakeDriver driver;
  driver.add_input("huge", {std::int64_t{1} << 40, std::int64_t{1} << 40});
  test::expect_error([&] { plan_values(driver.qz_nx_graph, {"huge"}, {}, {}, 1024, true); },
                     ErrorKind::value, "The activation memory of node 'huge' is too large to plan");
  FakeDriver wide;
  wide.add_input("a", {std::int64_t{1} << 60});
  wide.add_input("b", {std::int64_t{1} << 60});
  test::expect_error([&] { plan_values(wide.qz_nx_graph, {"a", "b"}, {}, {}, 1, true); },
                     ErrorKind::value, "The activation memory of the graph is too large to plan");
}

TEST(PlannerHead, OneEighthBlockPerNodeRoundedUp) {
  for (const auto& [nodes, head] : std::vector<std::pair<int, std::int64_t>>{{7, 1}, {8, 2}, {16, 3}}) {
    FakeDriver driver;
    driver.add_input("in", of_blocks(1));
    for (int i = 1; i < nodes; ++i)
      driver.add_constant("k" + std::to_string(i), Tensor::zeros(DType::float32, {1}));
    const ModelGraph& graph = driver.qz_nx_graph;
    const MemoryPlan plan = plan_memory(graph, topological_sort(graph), {}, {}, 1024, true);
    EXPECT_EQ(plan.offset_blocks, head) << nodes;
    EXPECT_EQ(plan.block_count, 1) << "the head is not counted";
  }
}

TEST(PlannerHead, AGraphWithoutPlannedLayers) {
  FakeDriver driver;
  driver.add_constant("k", Tensor::zeros(DType::float32, {1}));
  const Planned planned = run_planner(driver);
  EXPECT_EQ(planned.block_count, 0);
  EXPECT_EQ(planned.lines, (Names{"Used Greedy Planning", "Max Blocks: 0", "Min Blocks: 0",
                                  "Current Blocks: 0", "Memory Saved: 0.00",
                                  "Percent Above Min: 0.00"}));
  EXPECT_FALSE(driver.qz_nx_graph.node("k").has("block"));
}

// The default export plans: the Model table carries the count and size, and
// every planned layer its block above the head.
TEST_F(DiamondGraph, ADefaultExportWritesTheBlocks) {
  ExporterOptions options;
  options.user_ops = {test::plugin_with_writers({
      {"export_conv", test::unary_writer(vynx::Op::conv2d)},
      {"export_relu", test::unary_writer(vynx::Op::relu)},
      {"export_add", test::unary_writer(vynx::Op::add)},
  })};
  const auto dir = std::filesystem::temp_directory_path() / ("planner_run_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  options.save_map = dir.string();
  BryndalExporter exporter(driver_, "net", options);
  test::StdoutCapture capture;
  testkit::VynFile file(exporter.run());
  const auto lines = test::lines_of(capture.take());
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.unpacked().block_count, 5u);
  EXPECT_EQ(file.unpacked().block_size, 1024u);
  EXPECT_EQ(file.layer("in").block, 1u);
  EXPECT_EQ(file.layer("A").block, 4u);
  EXPECT_EQ(file.layer("C").block, 3u);
  EXPECT_FALSE(file.layer("w").block.has_value());
  EXPECT_EQ(lines.front(), "Used Greedy Planning");
  EXPECT_EQ(lines.back(), "Saved");
  EXPECT_TRUE(std::filesystem::exists(dir / "mem_map.png"));
  std::filesystem::remove_all(dir);
}

}  // namespace bryndal::memory_map_test
