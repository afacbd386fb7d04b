// The driver with the real TensorFlow Lite loader behind it.

#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"
#include "driver_fixtures.h"
#include "kit/tflite_builder.h"

namespace bryndal {
namespace {

using namespace driver_test;
using Names = std::vector<std::string>;

// Input x, passed through as an output, and a constant k that is an
// output too: a model whose import needs no operator handler.
std::vector<std::uint8_t> passthrough_model() {
  // The builder assembles a complete model in memory, so this case needs no data file.
  testkit::TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int k = b.add_constant("k", testkit::raw_bytes<float>({1, 2, 3, 4}), {4},
                               tflite::TensorType::FLOAT32);
  // The marks are made in the order that the test later expects in orig_outputs: x, then k.
  b.mark_output(x);
  b.mark_output(k);
  return b.finish();
}

// Every constant's data sits in tensor_dict under a node of the graph, and
// no record keeps its own copy.
void expect_constants_handed_over(const BryndalOptimizer& driver) {
  for (const std::string& name : driver.qz_nx_graph.node_names())
    EXPECT_FALSE(driver.qz_nx_graph.node(name).has("np_tensor")) << name;
  // This loop goes from the dictionary to the graph, so it catches data left behind under a name
  // that has no node.
  for (const auto& entry : driver.tensor_dict)
    EXPECT_TRUE(driver.qz_nx_graph.has_node(entry.first)) << entry.first;
}

TEST(TfliteImport, BytesAndPathGiveTheSameGraph) {
  const std::vector<std::uint8_t> model = passthrough_model();
  ScratchDir dir;
  // The file holds the same bytes that the first driver gets, so a difference between the two can
  // come only from the form of the input.
  dir.write("pass.tflite", std::string(model.begin(), model.end()));

  ::testing::internal::CaptureStdout();
  BryndalOptimizer from_bytes(make_model_bytes(model));
  BryndalOptimizer from_path(dir / "pass.tflite");
  ::testing::internal::GetCapturedStdout();

  for (const BryndalOptimizer* driver : {&from_bytes, &from_path}) {
    EXPECT_EQ(driver->orig_inputs, Names{"x"});
    // x is input and output at once, so it stands in both lists, yet the graph holds it as one
    // node.
    EXPECT_EQ(driver->orig_outputs, (Names{"x", "k"}));
    EXPECT_EQ(driver->qz_nx_graph.node_names(), (Names{"x", "k"}));
    EXPECT_EQ(driver->qz_nx_graph.node("x").op(), "external");
    EXPECT_EQ(driver->qz_nx_graph.node("k").op(), "constant");
    // An assertion, because at("k") below would throw on an empty dictionary.
    ASSERT_EQ(driver->tensor_dict.size(), 1u);
    EXPECT_TRUE(driver->tensor_dict.at("k").equal(Tensor::from_vector<float>({1, 2, 3, 4}, {4})));
    expect_constants_handed_over(*driver);
    // Construction imports without optimizing; the flag is true after optimize(), as the last test
    // checks.
    EXPECT_FALSE(driver->optimized);
  }
}

TEST(TfliteImport, BadBytesFailInTheLoader) {
  try {
    BryndalOptimizer driver(make_model_bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // Without this line a constructor that accepted the bytes would let the test pass, since the
    // checks sit in the handler.
    FAIL() << "constructed from bytes that are no model";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::value) << error.what();
    EXPECT_EQ(std::string(error.what()).find("Incorrect model format"), std::string::npos);
  }
}

TEST(TfliteImport, RealModelFileConvertsThroughTheSequence) {
  ::testing::internal::CaptureStdout();
  const std::string path = BRYNDAL_TEST_DATA "/simple_add_model.tflite";
  BryndalOptimizer driver{ModelInput{path}};
  driver.optimize();
  ::testing::internal::GetCapturedStdout();
  // The original ends are kept as names, so the nodes must still be found under them after
  // optimize() has changed the graph.
  for (const std::string& name : driver.orig_inputs) EXPECT_TRUE(driver.qz_nx_graph.has_node(name));
  for (const std::string& name : driver.orig_outputs)
    EXPECT_TRUE(driver.qz_nx_graph.has_node(name));
  expect_constants_handed_over(driver);
  EXPECT_TRUE(driver.optimized);
}

}  // namespace
}  // namespace bryndal
