// Real models of the test data, converted with the host's defaults and
// computed through the evaluator, against outputs computed elsewhere: ONNX
// Runtime's for the ONNX models, the reference model's for the IR graph, an
// independent evaluation of the written file (dequantise, compute in
// float64, requantise) for the int8 TensorFlow Lite model.

#include <algorithm>
#include <cmath>

#include "model_check_fixture.h"

namespace bryndal::model_check_test {
namespace {

// Outputs within `relative` of the reference's largest magnitude.
void expect_within_range(const Numbers& got, const NpyArray& want, double relative) {
  ASSERT_EQ(got.size(), want.values.size());
  double largest = 0;
  for (const float v : want.values) largest = std::max(largest, std::abs(static_cast<double>(v)));
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want.values[i], relative * largest) << "output element " << i;
}

struct ReferenceCase {
  const char* model;   // in the test data
  const char* prefix;  // of its reference input and output
  double relative;
};

TEST(RealModels, ConvertedModelsComputeTheirReferenceOutputs) {
  const ReferenceCase cases[] = {
      // Float32 against ONNX Runtime's float32: the order of the sums.
      {"bn_cnn.onnx", "bn_cnn", 1e-5},
      // Quantise-dequantise pairs computed on stored integers: within one
      // step of the int8 output (scale about 0.04 of a range of about 8).
      {"qdq_cnn.onnx", "qdq_cnn", 1e-2},
      {"convnet_ir", "convnet_ir", 1e-5},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.model);
    const check::ModelFile file = checked_path(std::string(BRYNDAL_TEST_DATA) + "/" + c.model);
    const NpyArray input = read_npy(std::string(c.prefix) + ".input_0.npy");
    const NpyArray output = read_npy(std::string(c.prefix) + ".output_0.npy");
    ASSERT_EQ(file.inputs().size(), 1u);
    // An input the file holds in its model's order is fed as it stands; one
    // moved to NHWC is fed channels last.
    const std::vector<float> fed =
        file.inputs()[0].shape == input.shape ? input.values : channels_last(input);
    ASSERT_EQ(file.outputs().size(), 1u);
    const Numbers got = computed(file, {Numbers(fed.begin(), fed.end())}, file.outputs()[0].name);
    expect_within_range(got, output, c.relative);
  }
}

// person_detect (int8, 28 convolutions) on a fixed input pattern. The
// independent evaluation stores 84 and -84; the integer kernels, whose
// fixed-point rescaling rounds a few sums the other way, may differ by a
// step.
TEST(RealModels, AnInt8ModelComputesWithinAStepOfAnIndependentEvaluation) {
  const check::ModelFile file = checked_path(std::string(BRYNDAL_TEST_DATA) + "/person_detect.tflite");
  ASSERT_EQ(file.inputs().size(), 1u);
  EXPECT_EQ(file.inputs()[0].type, check::ElementType::int8);
  EXPECT_EQ(file.inputs()[0].layout, "NHWC");
  ASSERT_EQ(file.inputs()[0].quant.scale.size(), 1u);
  EXPECT_EQ(file.inputs()[0].quant.zero_point, (std::vector<std::int32_t>{-1}));
  Numbers pattern;
  for (int k = 0; k < 96 * 96; ++k) pattern.push_back((k * 37) % 256 - 128);
  const Numbers got = computed(file, {pattern}, file.outputs()[0].name);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0], 84, 1);
  EXPECT_NEAR(got[1], -84, 1);
}

// A computation that keeps only some layers gives those the values of the
// whole computation and lets every other go: the check computes the
// outputs of each input without every layer's values in memory.
TEST(RealModels, ALayersKeptAreTheWholeComputationsAndNoOtherIsHeld) {
  const check::ModelFile file = checked_path(std::string(BRYNDAL_TEST_DATA) + "/person_detect.tflite");
  Numbers pattern;
  for (int k = 0; k < 96 * 96; ++k) pattern.push_back((k * 37) % 256 - 128);
  const std::map<std::string, check::TensorValues> given = {
      {file.inputs()[0].name, input_values(file.inputs()[0], pattern)}};
  const std::vector<check::TensorValues> whole = file.compute(given);
  std::vector<bool> kept(file.layers().size());
  const std::size_t inner = file.layers().size() / 2;
  kept[inner] = kept[file.outputs()[0].layer] = true;
  const std::vector<check::TensorValues> some = file.compute(given, kept);
  ASSERT_EQ(some.size(), whole.size());
  for (std::size_t i = 0; i < some.size(); ++i) {
    SCOPED_TRACE(file.layers()[i].name);
    if (kept[i]) {
      EXPECT_EQ(numbers_of(some[i]), numbers_of(whole[i]));
      EXPECT_GT(some[i].count(), 0u);
    } else {
      EXPECT_TRUE(some[i].floats.empty() && some[i].stored.empty());
    }
  }
}

}  // namespace
}  // namespace bryndal::model_check_test
