// Real IR models written by MMdnn, read whole, and the driver's route to
// this importer.

#include "ir_fixtures.h"
#include "kit/conversion_fixtures.h"

namespace bryndal::ir_test {
namespace models_test {

// The bytes of a conversion as the host makes it, without memory mapping.
std::vector<std::uint8_t> converted_bytes(const std::string& model, std::string* printed) {
  StdoutCapture capture;
  BryndalOptimizer driver(model);
  std::vector<std::uint8_t> bytes = BryndalExporter(driver, "model", test::no_map()).run();
  *printed = capture.take();
  return bytes;
}

// Every weights entry belongs to an IR node of the graph, and every array is float32.
void expect_weights_of_the_graph(const IrgraphLoader& loader, const std::string& model) {
  EXPECT_FALSE(loader.weights.empty()) << model;
  for (const auto& [layer, arrays] : loader.weights) {
    const bool named = std::any_of(loader.graph->node().begin(), loader.graph->node().end(),
                                   [&](const ir::NodeDef& node) { return node.name() == layer; });
    EXPECT_TRUE(named) << model << ": " << layer;
    for (const auto& [key, array] : arrays)
      EXPECT_EQ(array.dtype(), DType::float32) << model << layer << key;
  }
}

TEST(IrModels, EverySharedModelLoadsWithItsWeights) {
  const std::vector<std::pair<std::string, std::string>> models = {
      {"tiny_ir", "prob"}, {"convnet_ir", "prob"}, {"mlp_ir", "prob"}};
  PrivateTemporaryDirectory tmp;
  for (const auto& [model, last] : models) {
    TestLoader loader(data_path(model));
    expect_weights_of_the_graph(loader, model);
    ImportResult result;
    const std::string out = import_quietly(loader, &result);
    EXPECT_EQ(out, "Model imported successfully\n") << model;
    EXPECT_EQ(result.inputs, (std::vector<std::string>{"data"})) << model;
    EXPECT_EQ(result.outputs, (std::vector<std::string>{last})) << model;
    const NodeAttributes& data = result.graph.node("data");
    EXPECT_EQ(data.op(), "external");
    EXPECT_EQ(data.output_shape().front(), 1) << model << ": the open batch becomes 1";
  }
  EXPECT_TRUE(tmp.files().empty()) << "nothing to log, no log file";
}

// The shared graphs with operations that have no handler: each is imported
// to the end with every such node warned about and logged, then refused in
// one error that names their count, the first and the one log file.
TEST(IrModels, GraphsWithUnsupportedNodesAreRefusedNamingTheFirstAndTheLog) {
  const struct {
    std::string model;
    std::vector<std::string> nodes;  // passed-through nodes, in file order
    std::string first_op;
  } cases[] = {
      {"branches_ir", {"lrn1"}, "LRN"},
      {"activations_ir", {"prelu1", "elu3", "max1"}, "PRelu"},
      {"deconv_scale_ir", {"deconv1", "deconv2", "scale_a", "scale_b"}, "ConvTranspose"},
  };
  for (const auto& c : cases) {
    {
      TestLoader loader(data_path(c.model));
      expect_weights_of_the_graph(loader, c.model);
    }
    PrivateTemporaryDirectory tmp;
    StdoutCapture capture;
    const Error error = testkit::error_of([&] { BryndalOptimizer driver(data_path(c.model)); });
    const std::string out = capture.take();
    const std::vector<std::string> logs = tmp.files();
    ASSERT_EQ(logs.size(), 1u) << c.model;
    const std::string& log = logs.front();
    EXPECT_EQ(error.kind(), ErrorKind::unsupported) << c.model;
    const std::size_t count = c.nodes.size();
    EXPECT_EQ(std::string(error.what()),
              std::to_string(count) + (count == 1 ? " IR node has" : " IR nodes have") +
                  " an operation without a handler and " + (count == 1 ? "was" : "were") +
                  " not converted, the first IR node '" + c.nodes.front() + "' (operation '" +
                  c.first_op + "'); each is described in the log " + log)
        << c.model;
    EXPECT_TRUE(out.starts_with("Unsupported IR nodes are logged in " + log + "\n")) << out;
    EXPECT_EQ(out.find("Model imported successfully"), std::string::npos) << out;
    const std::string records = file_text(log);
    for (const auto& node : c.nodes) {
      EXPECT_NE(out.find("WARNING: IR node '" + node + "'"), std::string::npos) << node;
      EXPECT_NE(records.find("Node name: " + node + "\n"), std::string::npos) << node;
    }
  }
}

// A graph file without its weights file, as a directory holding it and as
// a path prefix: after the warning, it converts with placeholder weights of
// the layers' shapes, and to the same bytes every time.
TEST(IrModels, AGraphWithoutWeightsConvertsWithPlaceholdersTheSameEveryTime) {
  ScratchDir dir;
  dir.write("only/tiny_ir.pb", file_text(data_path("tiny_ir.pb")));
  dir.write("net.pb", file_text(data_path("tiny_ir.pb")));
  PrivateTemporaryDirectory tmp;
  for (const std::string& model : {dir / "only", dir / "net"}) {
    std::string first_printed;
    std::string second_printed;
    const std::vector<std::uint8_t> first = converted_bytes(model, &first_printed);
    const std::vector<std::uint8_t> second = converted_bytes(model, &second_printed);
    EXPECT_EQ(first_printed,
              "Warning! No weights were found. Converting without weights.\n"
              "Model imported successfully\n")
        << model;
    EXPECT_EQ(first, second) << model;
    const testkit::VynFile file(first);
    ASSERT_TRUE(file.ok()) << file.problem();
    // The layers of the model with its weights, with placeholder values.
    EXPECT_EQ(file.layer("conv1").shape, (std::vector<std::int32_t>{1, 32, 32, 8}));
    EXPECT_EQ(file.layer("conv2_filter").shape, (std::vector<std::int32_t>{3, 3, 8, 1}));
    EXPECT_EQ(file.layer("fc_1_mul").type, vynx::Op::dense);
    EXPECT_EQ(file.layer("prob").shape, (std::vector<std::int32_t>{1, 4}));
    const std::vector<float>& filter = file.layer("conv2_filter").params.at(0)->data_f32;
    ASSERT_EQ(filter.size(), 72u);
    EXPECT_TRUE(std::all_of(filter.begin(), filter.end(),
                            [](float v) { return v >= 0.0f && v < 1.0f; }));
    EXPECT_GT(*std::max_element(filter.begin(), filter.end()),
              *std::min_element(filter.begin(), filter.end()));
    const std::vector<float>& dense_bias = file.layer("fc_1_bias").params.at(0)->data_f32;
    EXPECT_EQ(dense_bias, std::vector<float>(4, 0.0f)) << "a placeholder dense bias is zeros";
  }
  EXPECT_TRUE(tmp.files().empty());
}

TEST(IrModels, TheDriverSendsAnIrPrefixHereAndGetsDatatypes) {
  StdoutCapture capture;
  BryndalOptimizer driver(data_path("tiny_ir"));
  const std::string out = capture.take();
  EXPECT_TRUE(out.ends_with("Model imported successfully\n")) << out;
  EXPECT_EQ(driver.orig_inputs, (std::vector<std::string>{"data"}));
  EXPECT_EQ(driver.orig_outputs, (std::vector<std::string>{"prob"}));
  EXPECT_EQ(driver.qz_nx_graph.node("data").datatype(), DType::float32);

  // A constant's `dtype` becomes its `datatype`; other records are left as they are.
  ModelGraph graph;
  graph.add_node("k", NodeAttributes{{"op", std::string("constant")}, {"dtype", DType::int32}});
  graph.add_node("r", NodeAttributes{{"op", std::string("relu")}});
  add_datatype_keys(graph);
  EXPECT_EQ(graph.node("k").datatype(), DType::int32);
  EXPECT_FALSE(graph.node("r").has("datatype"));
}

// tiny_ir through the driver and the exporter, read back from the file:
// the convolutions, the depthwise one among them, keep their geometry.
TEST(IrModels, TinyIrConvertsToAModelFile) {
  const testkit::Converted converted = testkit::convert(data_path("tiny_ir"));
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("conv1").shape, (std::vector<std::int32_t>{1, 32, 32, 8}));
  EXPECT_EQ(file.layer("conv2_filter").shape, (std::vector<std::int32_t>{3, 3, 8, 1}));
  const auto* groups = testkit::VynFile::param(file.layer("conv2"), "groups");
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(file.layer("pool2").shape, (std::vector<std::int32_t>{1, 1, 1, 8}));
  // The fully connected layer's bias addition folds into its product.
  EXPECT_EQ(file.layer("fc_1_mul").type, vynx::Op::dense);
  EXPECT_EQ(file.layer("fc_1_mul").shape, (std::vector<std::int32_t>{1, 4}));
  EXPECT_EQ(file.layer("prob").shape, (std::vector<std::int32_t>{1, 4}));
}

TEST(IrModels, AnIrPrefixWithoutItsGraphFileIsRefusedClearly) {
  ScratchDir dir;
  dir.write("net.json", "{}");
  dir.write("net.npy", file_text(data_path("tiny_ir.npy")));
  expect_error([&] { BryndalOptimizer driver(dir / "net"); }, ErrorKind::unsupported,
               "Cannot convert " + (dir / "net") +
                   ": MMdnn IR import of a JSON graph is not "
                   "available in this version (it reads the graph file " +
                   (dir / "net") + ".pb)");
}

}  // namespace models_test
}  // namespace bryndal::ir_test
