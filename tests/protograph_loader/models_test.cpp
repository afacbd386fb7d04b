// Real ONNX exports (NCHW, from a training framework) converted end to end
// with memory mapping on and read back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/conversion_fixtures.h"
#include "onnx_conversion_checks.h"

namespace bryndal::onnx_test {
namespace {

struct OnnxModelCase {
  const char* file;
  std::vector<std::int32_t> input_shape;   // NHWC
  std::vector<std::int32_t> output_shape;  // NHWC where the source's is 4-D
};

const OnnxModelCase kOnnxModelCases[] = {
    {"bn_cnn.onnx", {1, 32, 32, 3}, {1, 10}},
    {"resize_cnn_opset11.onnx", {1, 16, 16, 3}, {1, 48, 80, 4}},
    {"resize_cnn_opset13.onnx", {1, 16, 16, 3}, {1, 48, 80, 4}},
};

TEST(OnnxModels, ExportsConvertKeepingNamesWithNhwcShapesAndFoldedLayers) {
  for (const OnnxModelCase& c : kOnnxModelCases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(BRYNDAL_TEST_DATA) + "/" + c.file;
    const testkit::Converted converted =
        testkit::convert(path, {}, {}, "model", ExporterOptions{});
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::Model& model = file.model();
    ASSERT_TRUE(model.inputs() && model.outputs());
    ASSERT_EQ(model.inputs()->size(), 1u);
    ASSERT_EQ(model.outputs()->size(), 1u);
    const auto& input = file.layer(model.inputs()->Get(0));
    const auto& output = file.layer(model.outputs()->Get(0));
    EXPECT_EQ(input.name, "input");
    EXPECT_EQ(input.shape, c.input_shape);
    EXPECT_EQ(output.name, "output");
    EXPECT_EQ(output.shape, c.output_shape);
    // Batch normalisation folds or becomes multiply and add; a clip becomes
    // an activation; transposes that meet cancel.
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      EXPECT_NE(file.layer(i).type, vynx::Op::batchnorm) << file.layer(i).name;
    }
    expect_no_shuffle_pairs(file);
    ASSERT_TRUE(model.block_count().has_value());
    EXPECT_GT(*model.block_count(), 0u);
  }
}

// A GRU unrolls into per-step dense layers without biases of their own;
// each gets a zero bias, so the whole model converts.
TEST(OnnxModels, UnrolledGruConvertsWithZeroBiasedDenseLayers) {
  const std::string path = std::string(BRYNDAL_TEST_DATA) + "/gru_small.onnx";
  const testkit::Converted converted = testkit::convert(path, {}, {}, "model", ExporterOptions{});
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::Model& model = file.model();
  ASSERT_TRUE(model.inputs() && model.outputs());
  std::vector<std::string> inputs, outputs;
  for (const auto index : *model.inputs()) inputs.push_back(file.layer(index).name);
  for (const auto index : *model.outputs()) outputs.push_back(file.layer(index).name);
  EXPECT_EQ(inputs, (std::vector<std::string>{"input", "h0"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{"output", "h_n"}));
  EXPECT_EQ(file.layer("output").shape, (std::vector<std::int32_t>{5, 1, 16}));
  EXPECT_EQ(file.layer("h_n").shape, (std::vector<std::int32_t>{1, 1, 16}));
  // Five steps of two products for each of the three gates.
  int dense = 0;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::LayerT& layer = file.layer(i);
    if (layer.type != vynx::Op::dense) continue;
    ++dense;
    ASSERT_EQ(layer.inputs.size(), 3u) << layer.name;
    const vynx::LayerT& bias = file.layer(layer.inputs[2]);
    EXPECT_EQ(bias.name, layer.name + "_zero_bias");
    EXPECT_EQ(bias.params.at(0)->data_f32, std::vector<float>(16, 0.0f)) << bias.name;
  }
  EXPECT_EQ(dense, 30);
}

}  // namespace
}  // namespace bryndal::onnx_test
