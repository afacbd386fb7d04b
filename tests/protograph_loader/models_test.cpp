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

}  // namespace
}  // namespace bryndal::onnx_test
