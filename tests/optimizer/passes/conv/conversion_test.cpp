// Whole conversions with the convolution folds in the sequence: a TFLite
// conv followed by a multiplication, an addition and a relu is written as
// one conv layer whose constants give the unfolded result, and the real
// models convert with no more layers than without these passes.

#include "conv_fixtures.h"
#include "kit/conversion_fixtures.h"

namespace bryndal::conv_passes_test::conversion_test {
namespace {

using testkit::TfliteBuilder;
using testkit::VynFile;
using passes_test::kRealTfliteModels;
using passes_test::real_model_test_name;
using tflite::BuiltinOperator;

const std::string kData = BRYNDAL_TEST_DATA;

// Returns the single string held by a layer's parameter. A missing parameter, or one with no
// string or several, is recorded as a failure without ending the test, and the empty result lets
// the caller's own comparison run.
std::string text_param(const vynx::LayerT& layer, const std::string& name) {
  const vynx::TensorT* param = VynFile::param(layer, name);
  if (!param || param->data_str.size() != 1) {
    ADD_FAILURE() << layer.name << " has no one-text parameter " << name;
    return {};
  }
  return param->data_str.front();
}

// The index is a layer's position in the file, as found in another layer's inputs. A layer without
// parameters throws at at(0); callers check the size before they index the data.
std::vector<float> constant_data(const VynFile& file, std::uint32_t index) {
  return file.layer(index).params.at(0)->data_f32;
}

// x [1, 1, 1, 2] -> CONV_2D (3 output channels) -> MUL k -> ADD a -> RELU.
TfliteBuilder conv_mul_add_relu(bool conv_bias) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 1, 1, 2});
  // TFLite filters are [O, H, W, I].
  const int w = b.add_constant("w", floats({0.5f, -1.0f, 2.0f, 0.25f, -0.75f, 1.5f}, {3, 1, 1, 2}));
  // In TFLite an input index of -1 stands for an optional tensor left out, so the conv has no
  // bias.
  const int bias = conv_bias ? b.add_constant("b", floats({1.0f, -2.0f, 0.5f}, {3})) : -1;
  const int conv = b.add_tensor("conv", {1, 1, 1, 3});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {conv},
                 testkit::conv2d_options(tflite::Padding::VALID, 1, 1));
  const int k = b.add_constant("k", floats({2.0f, -0.5f, 3.0f}, {3}));
  const int scaled = b.add_tensor("scaled", {1, 1, 1, 3});
  b.add_operator(BuiltinOperator::MUL, {conv, k}, {scaled},
                 testkit::options_of<tflite::MulOptionsT>());
  const int a = b.add_constant("a", floats({0.25f, 4.0f, -1.0f}, {3}));
  const int shifted = b.add_tensor("shifted", {1, 1, 1, 3});
  // The constant is the first operand here but the second in the multiplication above, so the
  // folds have to accept it on either side.
  b.add_operator(BuiltinOperator::ADD, {a, scaled}, {shifted},
                 testkit::options_of<tflite::AddOptionsT>());
  const int y = b.add_tensor("y", {1, 1, 1, 3});
  b.add_operator(BuiltinOperator::RELU, {shifted}, {y});
  b.mark_output(y);
  return b;
}

// relu((x . W + b) x k + a), from the fixture's own numbers.
Values unfolded(const Values& x, bool conv_bias) {
  // The same six weights as in the builder, one row per output channel. These numbers are written
  // out twice and must be changed together.
  const double w[3][2] = {{0.5, -1.0}, {2.0, 0.25}, {-0.75, 1.5}};
  const Values b = conv_bias ? Values{1.0, -2.0, 0.5} : Values{0, 0, 0};
  const Values k{2.0, -0.5, 3.0}, a{0.25, 4.0, -1.0};
  // For x = (1, 2) with the bias, channel 1 gives (2 + 0.5 - 2) x -0.5 + 4 = 3.75, while channel 0
  // gives (0.5 - 2 + 1) x 2 + 0.25 = -0.75, which the relu turns into 0.
  Values y(3);
  for (std::size_t o = 0; o < 3; ++o)
    y[o] = std::max(0.0, (x[0] * w[o][0] + x[1] * w[o][1] + b[o]) * k[o] + a[o]);
  return y;
}

TEST(ConvFoldConversion, ConvMulAddReluIsWrittenAsOneConvLayer) {
  for (const bool conv_bias : {false, true}) {
    SCOPED_TRACE(conv_bias ? "conv with a bias" : "conv without a bias");
    const testkit::Converted converted = testkit::convert(conv_mul_add_relu(conv_bias));
    const VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    std::vector<std::string> computing;
    for (std::size_t i = 0; i < file.layer_count(); ++i)
      if (file.layer(i).type != vynx::Op::constant && file.layer(i).type != vynx::Op::input)
        computing.push_back(file.layer(i).name);
    // The one remaining layer bears the name of the relu's output, the graph's marked output, and
    // not that of the original conv.
    EXPECT_EQ(computing, (Names{"y"}));
    const vynx::LayerT& conv = file.layer("y");
    ASSERT_EQ(conv.type, vynx::Op::conv2d);
    EXPECT_EQ(text_param(conv, "activation"), "relu");
    // Three inputs are expected even when the conv began without a bias, since the added constant
    // has to go somewhere. With a bias, channel 0 should hold 1 x 2 + 0.25 = 2.25; without one,
    // just 0.25.
    ASSERT_EQ(conv.inputs.size(), 3u);
    const std::vector<float> filter = constant_data(file, conv.inputs[1]);
    const std::vector<float> bias = constant_data(file, conv.inputs[2]);
    ASSERT_EQ(filter.size(), 6u);
    ASSERT_EQ(bias.size(), 3u);
    // Each input drives one channel below zero, channel 0 for the first two and channel 2 for the
    // third, so a lost relu would show.
    for (const Values& x : {Values{1.0, 2.0}, Values{-3.0, 0.5}, Values{0.25, -4.0}}) {
      Values folded(3);
      // The written filter has its output axis last, unlike the TFLite constant: weights of the
      // first input channel are at 0 to 2, those of the second at 3 to 5.
      for (std::size_t o = 0; o < 3; ++o)
        folded[o] = std::max(0.0, x[0] * filter[o] + x[1] * filter[3 + o] + bias[o]);
      expect_close(folded, unfolded(x, conv_bias), "x = " + std::to_string(x[0]) + ", " +
                                                     std::to_string(x[1]));
    }
  }
}

// The sequence without the passes of this family, as conversions were
// before them.
DriverSetup without_conv_passes() {
  // Matched by exact name: a pass whose name is not in this list stays in the baseline without any
  // warning.
  const Names family{"shared_filter_split_optimization", "shared_bias_split_optimization",
                     "conv_add_zero_bias", "conv_mul_fold_optimization",
                     "conv_add_bias_optimization", "conv_batchnorm_folding_optimization",
                     "panel_shuffle_optimization", "conv_activation_folding_optimization",
                     "transpose_conv_rotation_optimization", "batchnorm_removal_optimization",
                     "conv_padding_slice_optimization", "fold_padding_optimization"};
  DriverSetup setup;
  // Steps are emptied and not erased, so the sequence keeps its length and names.
  for (PassStep& step : setup.passes)
    if (std::find(family.begin(), family.end(), step.name) != family.end()) step.pass = {};
  return setup;
}

// Gives no count both when the conversion throws an Error and when the written file cannot be read
// back; any other exception reaches the test.
std::optional<std::size_t> layer_count(const std::string& path, DriverSetup setup) {
  test::StdoutCapture capture;
  try {
    BryndalOptimizer driver(path, {}, std::move(setup));
    BryndalExporter exporter(driver, "model", test::no_map());
    const VynFile file(exporter.run());
    if (!file.ok()) return std::nullopt;
    return file.layer_count();
  } catch (const Error&) {
    return std::nullopt;
  }
}

class RealModelLayers : public ::testing::TestWithParam<const char*> {};

TEST_P(RealModelLayers, NoMoreLayersThanWithoutTheConvPasses) {
  const std::string path = kData + "/" + GetParam();
  const auto before = layer_count(path, without_conv_passes());
  // Without a baseline there is nothing to compare. FAIL and GTEST_SKIP both return from the test,
  // so the empty value is not read below.
  if (!before) {
    if (!passes_test::known_not_to_convert(GetParam())) FAIL() << "does not convert";
    GTEST_SKIP() << "does not convert without these passes either";
  }
  const auto after = layer_count(path, DriverSetup{});
  ASSERT_TRUE(after.has_value()) << "no longer converts";
  // Equality is allowed, as a model may hold nothing for these passes to fold.
  EXPECT_LE(*after, *before);
}

INSTANTIATE_TEST_SUITE_P(
    Models, RealModelLayers,
    ::testing::ValuesIn(kRealTfliteModels), real_model_test_name);

}  // namespace
}  // namespace bryndal::conv_passes_test::conversion_test
