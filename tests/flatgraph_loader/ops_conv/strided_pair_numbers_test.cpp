// The first convolutions of a downsampling residual block, computed from the
// written file: two 1x1 stride-2 int8 convolutions read one input, one with
// a fused RELU and per-channel filter scales, the other linear with one
// scale. Each must store what TensorFlow Lite's int8 kernel stores.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;
using testkit::Array;
using testkit::Values;

struct StridedConv {
  std::string name;
  int outputs;
  std::vector<float> filter_scales;  // one, or one per output channel
  ActivationFunctionType activation;
  Quant output;
};

constexpr int kSize = 5;      // odd: the last row and column are skipped
constexpr int kChannels = 6;
const Quant kInput{{0.05f}, {-3}, 0};

std::int8_t filter_value(int o, int i) { return static_cast<std::int8_t>((o * 37 + i * 11) % 200 - 100); }
std::int32_t bias_value(int o) { return (o % 3 - 1) * 150; }
std::int8_t input_value(int flat) { return static_cast<std::int8_t>((flat * 53) % 256 - 128); }

float filter_scale(const StridedConv& conv, int o) {
  return conv.filter_scales.size() == 1 ? conv.filter_scales[0]
                                        : conv.filter_scales[static_cast<std::size_t>(o)];
}

// TensorFlow Lite's int8 CONV_2D of a 1x1 filter, stride 2, VALID: the
// integer sum of (x - zero) w plus the bias, scaled by the input's and the
// channel's filter scale, clamped by the fused activation and stored with
// the output's scale and zero (half away from zero, clamped to int8).
Values tflite_strided_conv(const StridedConv& conv) {
  const int out = (kSize - 1) / 2 + 1;
  Values y;
  for (int oy = 0; oy < out; ++oy)
    for (int ox = 0; ox < out; ++ox)
      for (int o = 0; o < conv.outputs; ++o) {
        double sum = bias_value(o);
        for (int i = 0; i < kChannels; ++i) {
          const int flat = ((2 * oy) * kSize + 2 * ox) * kChannels + i;
          sum += (input_value(flat) - kInput.zero_point[0]) * static_cast<double>(filter_value(o, i));
        }
        double real = sum * static_cast<double>(kInput.scale[0]) *
                      static_cast<double>(filter_scale(conv, o));
        if (conv.activation == ActivationFunctionType::RELU) real = std::max(real, 0.0);
        const double stored = std::round(real / static_cast<double>(conv.output.scale[0])) +
                              static_cast<double>(conv.output.zero_point[0]);
        y.push_back(std::clamp(stored, -128.0, 127.0));
      }
  return y;
}

// Real values of a producer's stored ones: one scale, or one per channel of
// the last axis (a filter's outputs, a bias).
Array real_values(const vynx::LayerT& producer, Array stored) {
  const std::size_t scales = producer.scale.size();
  if (scales == 0) return stored;
  for (std::size_t k = 0; k < stored.v.size(); ++k) {
    const std::size_t c = scales == 1 ? 0 : k % scales;
    const double zero = producer.zero.size() == 1 ? producer.zero[0] : producer.zero.at(c);
    stored.v[k] = (stored.v[k] - zero) * static_cast<double>(producer.scale[c]);
  }
  return stored;
}

// The file's conv2d layer `name`, its inputs read with their producers'
// quantisation and its result stored with its own.
Values file_conv(const testkit::VynFile& file, const std::string& name) {
  const auto compute_layer = [&](const vynx::LayerT& layer, auto in, Array& out) {
    if (layer.type != vynx::Op::conv2d) return false;
    const auto operand = [&](std::size_t k) {
      return real_values(file.layer(layer.inputs.at(k)), in(k));
    };
    const Array bias = operand(2);
    testkit::convolve(layer, operand(0), operand(1), &bias, out);
    const bool relu = param_text(layer, "activation") == "relu";
    EXPECT_EQ(layer.scale.size(), 1u) << layer.name;
    EXPECT_EQ(layer.zero.size(), 1u) << layer.name;
    for (double& value : out.v) {
      if (relu) value = std::max(value, 0.0);
      value = std::clamp(std::round(value / static_cast<double>(layer.scale.at(0))) + layer.zero.at(0),
                         -128.0, 127.0);
    }
    return true;
  };
  const auto input_of = [&](const vynx::LayerT&) {
    Values x(static_cast<std::size_t>(kSize * kSize * kChannels));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = input_value(static_cast<int>(i));
    return x;
  };
  return testkit::compute_layers(file, name, input_of, compute_layer).v;
}

TEST(StridedPairNumbers, TwoStrideTwoPointwiseConvsOfOneInputStoreWhatTfliteStores) {
  const std::vector<StridedConv> convs{
      {"relu_branch", 4, {0.004f, 0.0025f, 0.006f, 0.003f}, ActivationFunctionType::RELU,
       Quant{{0.04f}, {-128}, 0}},
      {"shortcut", 8, {0.005f}, ActivationFunctionType::NONE, Quant{{0.06f}, {-9}, 0}},
  };
  TfliteBuilder b;
  const int x = b.add_input("x", {1, kSize, kSize, kChannels}, TensorType::INT8, kInput);
  for (const StridedConv& conv : convs) {
    std::vector<std::int8_t> filter;
    std::vector<std::int32_t> bias;
    std::vector<float> bias_scales;
    for (int o = 0; o < conv.outputs; ++o) {
      for (int i = 0; i < kChannels; ++i) filter.push_back(filter_value(o, i));
      bias.push_back(bias_value(o));
      bias_scales.push_back(kInput.scale[0] * filter_scale(conv, o));
    }
    const int w = b.add_constant(
        conv.name + "_w", testkit::raw_bytes(filter), {conv.outputs, 1, 1, kChannels},
        TensorType::INT8,
        Quant{conv.filter_scales, std::vector<std::int64_t>(conv.filter_scales.size(), 0), 0});
    const int bias_tensor = b.add_constant(
        conv.name + "_b", testkit::raw_bytes(bias), {conv.outputs}, TensorType::INT32,
        Quant{bias_scales, std::vector<std::int64_t>(bias_scales.size(), 0), 0});
    const int y = b.add_tensor(conv.name, {1, 3, 3, conv.outputs}, TensorType::INT8, conv.output);
    b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias_tensor}, {y},
                   testkit::conv2d_options(Padding::VALID, 2, 2, conv.activation));
    b.mark_output(y);
  }
  const Converted converted = convert(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  for (const StridedConv& conv : convs) {
    SCOPED_TRACE(conv.name);
    const Values want = tflite_strided_conv(conv);
    const Values got = file_conv(converted.file, conv.name);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_EQ(worst, 0.0);
  }
}

}  // namespace
}  // namespace bryndal
