// Real IR models written by MMdnn, read whole, and the driver's route to
// this importer.

#include "ir_fixtures.h"
#include "kit/conversion_fixtures.h"

namespace bryndal::ir_test {
namespace models_test {

// The log path quoted by the summary warning, so that a test that cannot
// reach its loader still removes the file.
void remove_quoted_log(const std::string& out) {
  const std::size_t at = out.find("(details in ");
  if (at == std::string::npos) return;
  const std::size_t start = at + std::string("(details in ").size();
  std::error_code error;
  std::filesystem::remove(out.substr(start, out.find(')', start) - start), error);
}

TEST(IrModels, EverySharedModelLoadsWithItsWeights) {
  const std::vector<std::pair<std::string, std::string>> models = {
      {"tiny_ir", "prob"}, {"convnet_ir", "prob"},      {"branches_ir", "prob"},
      {"mlp_ir", "prob"},  {"activations_ir", "fc1_1"}, {"deconv_scale_ir", "fc_out_1"},
  };
  for (const auto& [model, last] : models) {
    // Until Concat has a handler, its pass-through keeps one operand's
    // shape, which the reshape after it rightly refuses.
    if (model == "branches_ir" && !IrgraphLoader::handlers().contains("Concat")) continue;
    TestLoader loader(data_path(model));
    EXPECT_FALSE(loader.weights.empty()) << model;
    // Every weights entry belongs to an IR node of the graph.
    for (const auto& [layer, arrays] : loader.weights) {
      const bool named = std::any_of(loader.graph->node().begin(), loader.graph->node().end(),
                                     [&](const ir::NodeDef& node) { return node.name() == layer; });
      EXPECT_TRUE(named) << model << ": " << layer;
      for (const auto& [key, array] : arrays)
        EXPECT_EQ(array.dtype(), DType::float32) << model << layer << key;
    }
    ImportResult result;
    const std::string out = import_quietly(loader, &result);
    EXPECT_TRUE(out.ends_with("Model imported successfully\n")) << model;
    EXPECT_EQ(result.inputs, (std::vector<std::string>{"data"})) << model;
    EXPECT_EQ(result.outputs, (std::vector<std::string>{last})) << model;
    const NodeAttributes& data = result.graph.node("data");
    EXPECT_EQ(data.op(), "external");
    EXPECT_EQ(data.output_shape().front(), 1) << model << ": the open batch becomes 1";
  }
}

TEST(IrModels, TheDriverSendsAnIrPrefixHereAndGetsDatatypes) {
  StdoutCapture capture;
  BryndalOptimizer driver(data_path("tiny_ir"));
  const std::string out = capture.take();
  remove_quoted_log(out);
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
  remove_quoted_log(converted.printed);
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
