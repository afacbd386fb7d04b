// Output pruning, the cleaning sequence and the whole import pipeline, up to
// the real models of the test data.

#include <algorithm>
#include <filesystem>
#include <optional>

#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

using Edges = std::vector<Edge>;

NodeAttributes node_of(const char* op, std::initializer_list<NodeAttributes::Entry> more = {}) {
  NodeAttributes record{{"op", text(op)}};
  for (const auto& [key, value] : more) record.set(key, value);
  return record;
}

// in -> a -> out1; in -> b (dead); k -> a; out2 fed by a.
void add_pruning_graph(ModelGraph& g) {
  for (const char* name : {"in", "unused", "k", "a", "b", "out1", "out2"}) g.add_node(name);
  g.add_edge("in", "a");
  g.add_edge("k", "a");
  g.add_edge("in", "b");
  g.add_edge("a", "out1");
  g.add_edge("a", "out2");
}

TEST(PruneGraph, KeepsExactlyWhatTheOutputsAreComputedFrom) {
  struct Case {
    const char* what;
    Names outputs;
    Names kept;
  };
  const std::vector<Case> cases{
      {"both outputs", {"out1", "out2"}, {"in", "k", "a", "out1", "out2"}},
      {"one output, twice", {"out2", "out2"}, {"in", "k", "a", "out2"}},
      {"an output that feeds another", {"a", "out1"}, {"in", "k", "a", "out1"}},
      {"an output without node", {"gone", "out1"}, {"in", "k", "a", "out1"}},
      {"no outputs", {}, {}},
  };
  for (const Case& c : cases) {
    const auto loader = empty_loader();
    add_pruning_graph(loader->nxgraph);
    loader->output_names = c.outputs;
    loader->input_names = {"in", "unused"};
    loader->prune_graph();
    EXPECT_EQ(loader->nxgraph.node_names(), c.kept) << c.what;
    EXPECT_EQ(loader->output_names, c.outputs) << c.what;
    EXPECT_EQ(loader->input_names, (Names{"in", "unused"})) << c.what;
  }
}

// All five passes on one graph: a folded add, a shared O, H, W, I filter, a
// pad in front of a convolution, an add with a fused relu6 and a dead branch.
TEST(CleanGraph, RunsTheFivePassesInOrderAndKeepsTheListsConsistent) {
  const auto loader = empty_loader();
  ModelGraph& g = loader->nxgraph;
  const Tensor filter = Tensor::from_vector<float>(std::vector<float>(2 * 3 * 3 * 3, 1.0f), {2, 3, 3, 3});
  g.add_node("x", node_of("external", {{"datatype", DType::float32}, {"output_shape", Ints{1, 8, 8, 3}}}));
  g.add_node("unused", node_of("external", {{"output_shape", Ints{1}}}));
  g.add_node("w", node_of("constant", {{"np_tensor", filter}, {"output_shape", Ints{2, 3, 3, 3}},
                                       {"quant_axis", std::int64_t{0}}}));
  g.add_node("k1", node_of("constant", {{"np_tensor", Tensor::from_vector<float>({1, 1}, {2})}}));
  g.add_node("k2", node_of("constant", {{"np_tensor", Tensor::from_vector<float>({2, 2}, {2})}}));
  g.add_node("folded", node_of("add", {{"x", NodeRef{"k1"}}, {"y", NodeRef{"k2"}},
                                       {"activation", text("relu")},
                                       {"np_tensor", Tensor::from_vector<float>({3, 3}, {2})},
                                       {"output_shape", Ints{2}}, {"datatype", DType::float32}}));
  g.add_node("pad", node_of("pad", {{"input", NodeRef{"x"}}, {"head", Ints{0, 1, 1, 0}},
                                    {"tail", Ints{0, 1, 1, 0}}, {"value", 0.0}}));
  g.add_node("c1", node_of("conv", {{"input", NodeRef{"pad"}}, {"filter", NodeRef{"w"}},
                                    {"bias", NodeRef{"folded"}}, {"head", Ints{0, 0, 0, 0}},
                                    {"tail", Ints{0, 0, 0, 0}}, {"activation", text("relu")},
                                    {"datatype", DType::float32}, {"output_shape", Ints{1, 8, 8, 2}}}));
  g.add_node("c2", node_of("conv", {{"input", NodeRef{"x"}}, {"filter", NodeRef{"w"}},
                                    {"head", Ints{0, 1, 1, 0}}, {"tail", Ints{0, 1, 1, 0}},
                                    {"datatype", DType::float32}, {"output_shape", Ints{1, 8, 8, 2}}}));
  g.add_node("sum", node_of("add", {{"x", NodeRef{"c1"}}, {"y", NodeRef{"c2"}},
                                    {"activation", text("relu6")}, {"datatype", DType::float32},
                                    {"output_shape", Ints{1, 8, 8, 2}}}));
  g.add_node("dead", node_of("tanh", {{"x", NodeRef{"c2"}}}));
  for (const auto& [from, to] : Edges{{"k1", "folded"}, {"k2", "folded"}, {"x", "pad"},
                                      {"pad", "c1"}, {"w", "c1"}, {"folded", "c1"}, {"x", "c2"},
                                      {"w", "c2"}, {"c1", "sum"}, {"c2", "sum"}, {"c2", "dead"}})
    g.add_edge(from, to);
  loader->input_names = {"x", "unused"};
  loader->output_names = {"sum"};

  const Lines printed = printed_by([&] { loader->clean_graph(); });
  EXPECT_EQ(printed,
            (Lines{"WARNING: Input unused has no node in the imported graph; it is left out of "
                   "the model inputs."}));
  EXPECT_EQ(g.node_names(), (Names{"x", "w", "folded", "c1", "c2", "sum_preact_bd", "sum"}));
  EXPECT_EQ(g.node("folded").op(), "constant");
  EXPECT_EQ(g.node("w").output_shape(), (Ints{3, 3, 3, 2}));
  EXPECT_EQ(g.node("w").integer("quant_axis"), 3);
  EXPECT_EQ(g.node("c1").ref("input"), "x");
  EXPECT_EQ(g.node("c1").ints("head"), (Ints{0, 1, 1, 0}));
  EXPECT_EQ(g.node("c1").text("activation"), "relu");
  EXPECT_EQ(g.node("sum").op(), "relu6");
  EXPECT_EQ(loader->input_names, (Names{"x"}));
  EXPECT_EQ(loader->output_names, (Names{"sum"}));
}

TEST(ImportPipeline, AModelWithoutOperatorsRunsEveryStageAndPrintsBothCounts) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  b.add_constant("k", floats({1, 2}), {2}, TensorType::FLOAT32);
  b.mark_output(x);
  ImportResult result;
  const Lines printed = printed_by([&] { result = loader_for(b)->run(); });
  EXPECT_EQ(printed, (Lines{"Imported model has 2 nodes", "Cleaned model has 1 nodes"}));
  EXPECT_EQ(result.graph.node_names(), (Names{"x"}));
  EXPECT_EQ(result.inputs, (Names{"x"}));
  EXPECT_EQ(result.outputs, (Names{"x"}));
}

// The error a model's import ends in, if any, and the lines it printed.
std::pair<std::optional<Error>, Lines> refusal_and_lines(TfliteBuilder& b) {
  const auto loader = loader_for(b);
  std::optional<Error> failure;
  Lines printed = printed_by([&] {
    try {
      loader->run();
    } catch (const Error& error) {
      failure = error;
    }
  });
  return {failure, printed};
}

// A model without one of its outputs is never handed on: the application
// would get fewer results than the model computes.
TEST(ImportPipeline, AnOutputWithoutNodeIsRefusedNamingWhatShouldHaveMadeIt) {
  struct Case {
    const char* what;
    bool unsupported_producer;
    const char* message;
    Lines printed;
  };
  const std::vector<Case> cases{
      // Refused before anything is imported, with every such operator.
      {"made by an operator without a handler", true,
       "model bytes: 1 operator type has no converter here: REVERSE_SEQUENCE (1 node, 'y': it "
       "reads 'x'); "
       "--subgraph-outputs can end the model before it (--list-operators lists what converts)",
       {}},
      {"made by no operator", false,
       "model bytes: model output 'y' was not imported: no operator of the model makes it",
       {"Imported model has 2 nodes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 2, 2, 4});
    const int w = b.add_constant("w", floats({1, 2, 3, 4}), {4}, TensorType::FLOAT32);
    const int y = b.add_tensor("y", {1, 4, 4, 1});
    if (c.unsupported_producer) b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {x, w}, {y});
    b.mark_output(x);
    b.mark_output(y);
    const auto [failure, printed] = refusal_and_lines(b);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), ErrorKind::value);
    EXPECT_EQ(std::string(failure->what()), c.message);
    EXPECT_EQ(failure->subject(), "y");
    EXPECT_EQ(printed, c.printed);
  }
}

// One run names every operator type an output needs that has no converter,
// with its count and first node; one no output needs is only reported.
TEST(ImportPipeline, EveryUnsupportedOperatorIsNamedInOneLine) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int a = b.add_tensor("a", {1, 4});
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {x}, {a});
  const int c = b.add_tensor("c", {1, 4});
  b.add_custom_operator("MyPostProcess", {a}, {c});
  const int d = b.add_tensor("d", {1, 4});
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {c}, {d});
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(BuiltinOperator::RELU, {d}, {y});
  const int unused = b.add_tensor("unused", {1, 4});
  b.add_operator(BuiltinOperator::SVDF, {x}, {unused});
  b.mark_output(y);
  const auto [failure, printed] = refusal_and_lines(b);
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::string(failure->what()),
            "model bytes: 2 operator types have no converter here: REVERSE_SEQUENCE (2 nodes, the "
            "first 'a': it reads 'x'), CUSTOM 'MyPostProcess' (1 node, 'c': it reads 'a'); "
            "--subgraph-outputs can end the model before them (--list-operators lists what "
            "converts)");
  EXPECT_EQ(failure->subject(), "a");
  EXPECT_TRUE(printed.empty());
}

// Activations fused into their operators become layers of their own: the
// cleaned graph is larger than the imported one, and a line says why.
TEST(ImportPipeline, ACleanedGraphLargerThanTheImportedOneSaysWhy) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_input("y", {1, 4});
  const int sum = b.add_tensor("sum", {1, 4});
  tflite::AddOptionsT options;
  options.fused_activation_function = tflite::ActivationFunctionType::RELU;
  tflite::BuiltinOptionsUnion fused;
  fused.Set(options);
  b.add_operator(BuiltinOperator::ADD, {x, y}, {sum}, fused);
  b.mark_output(sum);
  const Lines printed = printed_by([&] { loader_for(b)->run(); });
  EXPECT_EQ(printed, (Lines{"Imported model has 3 nodes", "Cleaned model has 4 nodes",
                            "The cleaning added 1 node (fused activations as layers of their own: "
                            "1)"}));
}

TEST(ImportPipeline, AnInputNoOutputDependsOnIsLeftOutWithItsWarning) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int unused = b.add_input("unused", {1, 4});
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(BuiltinOperator::RELU, {x}, {y});
  const int z = b.add_tensor("z", {1, 4});
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {unused}, {z});
  b.mark_output(y);
  const auto loader = loader_for(b);
  ImportResult result;
  const Lines printed = printed_by([&] { result = loader->run(); });
  EXPECT_EQ(printed,
            (Lines{"Operation REVERSE_SEQUENCE not supported", "Imported model has 3 nodes",
                   "WARNING: Input unused has no node in the imported graph; it is left out of "
                   "the model inputs.",
                   "Cleaned model has 2 nodes"}));
  EXPECT_EQ(result.inputs, (Names{"x"}));
  EXPECT_EQ(result.outputs, (Names{"y"}));
  EXPECT_EQ(result.graph.node_names(), (Names{"x", "y"}));
  EXPECT_THROW(loader->run(), Error);
}

// The cleaning passes keep what an output needs; should one lose an output
// all the same, the import stops rather than hand on a model without it.
TEST(CleanGraph, AnOutputLostWhileCleaningIsRefused) {
  const auto loader = empty_loader();
  loader->nxgraph.add_node("x", node_of("external", {{"output_shape", Ints{1}}}));
  loader->input_names = {"x"};
  loader->output_names = {"x", "never_made"};
  try {
    printed_by([&] { loader->clean_graph(); });
    ADD_FAILURE() << "cleaned";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::assertion);
    EXPECT_NE(std::string(error.what()).find("model output 'never_made' was lost"),
              std::string::npos)
        << error.what();
  }
}

// Each model of the test data imports: every operator is reported (no
// converting handler is built yet), nothing crashes, and the lists handed
// over name only nodes of the graph.
TEST(ImportPipeline, EveryModelOfTheTestDataImports) {
  std::vector<std::filesystem::path> models;
  for (const auto& entry : std::filesystem::directory_iterator(BRYNDAL_TEST_DATA))
    if (entry.path().extension() == ".tflite") models.push_back(entry.path());
  std::sort(models.begin(), models.end());
  ASSERT_FALSE(models.empty());
  for (const auto& path : models) {
    SCOPED_TRACE(path.filename().string());
    std::unique_ptr<FlatgraphLoader> loader;
    ImportResult result;
    Lines printed;
    std::optional<std::string> failure;
    printed = printed_by([&] {
      try {
        loader = std::make_unique<FlatgraphLoader>(path.string());
        result = loader->run();
      } catch (const Error& error) {
        failure = error.what();
      }
    });
    const auto reports = std::count_if(printed.begin(), printed.end(), [](const auto& line) {
      return line.starts_with("Operation ") && line.ends_with(" not supported");
    });
    if (failure) {
      // Only a model with an operator without a converter may stop: before
      // the import, naming every such operator, or once one is reported,
      // naming the tensor its consumer could not read or the model output
      // it would have made.
      if (failure->find("no converter here") != std::string::npos) continue;
      EXPECT_GT(reports, 0) << *failure;
      EXPECT_TRUE(failure->find("tensor") != std::string::npos ||
                  failure->find("model output") != std::string::npos)
          << *failure;
      continue;
    }
    EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                            [](const auto& line) { return line.starts_with("Imported model has "); }),
              1);
    // The last line counts the cleaned graph, or says what the cleaning
    // added after it.
    const auto cleaned = std::find(printed.begin(), printed.end(),
                                   "Cleaned model has " +
                                       std::to_string(result.graph.node_count()) + " nodes");
    ASSERT_NE(cleaned, printed.end());
    EXPECT_LE(printed.end() - cleaned, 2);
    if (printed.end() - cleaned == 2) {
      EXPECT_TRUE(printed.back().starts_with("The cleaning added "));
    }
    for (const auto& name : result.inputs) EXPECT_TRUE(result.graph.has_node(name)) << name;
    for (const auto& name : result.outputs) EXPECT_TRUE(result.graph.has_node(name)) << name;
  }
}

}  // namespace
}  // namespace bryndal::loader_test
