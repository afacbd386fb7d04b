// A standalone int8 activation after a conv, depthwise conv or fully
// connected layer: TensorFlow Lite first stores the layer's sums at the
// layer's own quantisation, which saturates them at its ends, and then
// applies the activation. Where the layer's range ends before the
// activation's saturation, the file must keep that clamp; where it does
// not, the activation folds into the layer. Either way the file computes
// TensorFlow Lite's stored values.

#include <algorithm>
#include <cmath>
#include <map>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"

namespace bryndal::conv_passes_test::activation_saturation {
namespace {

using testkit::Array;
using testkit::Quant;
using testkit::TfliteBuilder;
using testkit::Values;
using testkit::VynFile;
using tflite::ActivationFunctionType;
using tflite::BuiltinOperator;
using tflite::TensorType;

constexpr float kInputScale = 1.0f / 16;
constexpr float kWeightScale = 1.0f / 64;
constexpr std::int8_t kWeight = 64;  // a tap of 1.0

enum class LayerKind { conv, depthwise, fully_connected };

struct Grid {
  float scale;
  std::int64_t zero;
};

struct Case {
  const char* name;
  LayerKind layer;
  BuiltinOperator activation;
  Grid layer_output;
  Grid activation_output;
  bool folds;  // whether the file holds one computing layer
};

// The input's stored values: the whole int8 range in steps of 5.
std::vector<std::int8_t> stored_inputs() {
  std::vector<std::int8_t> values;
  for (int v = -128; v <= 127; v += 5) values.push_back(static_cast<std::int8_t>(v));
  return values;
}

// x -> layer (one tap of 1.0, bias 0) -> z -> activation -> y, int8 throughout,
// over as many positions as there are input values.
TfliteBuilder layer_then_activation(const Case& c) {
  TfliteBuilder b;
  const auto count = static_cast<std::int32_t>(stored_inputs().size());
  const bool dense = c.layer == LayerKind::fully_connected;
  const std::vector<std::int32_t> shape =
      dense ? std::vector<std::int32_t>{count, 1} : std::vector<std::int32_t>{1, 1, count, 1};
  const auto quant = [](Grid g) { return Quant{{g.scale}, {g.zero}, 0}; };
  const int x = b.add_input("x", shape, TensorType::INT8, quant({kInputScale, 0}));
  const std::vector<std::int32_t> filter =
      dense ? std::vector<std::int32_t>{1, 1} : std::vector<std::int32_t>{1, 1, 1, 1};
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{kWeight}), filter,
                               TensorType::INT8, quant({kWeightScale, 0}));
  const int bias = b.add_constant("b", testkit::raw_bytes(std::vector<std::int32_t>{0}), {1},
                                  TensorType::INT32, quant({kInputScale * kWeightScale, 0}));
  const int z = b.add_tensor("z", shape, TensorType::INT8, quant(c.layer_output));
  switch (c.layer) {
    case LayerKind::conv:
      b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {z},
                     testkit::conv2d_options(tflite::Padding::VALID, 1, 1));
      break;
    case LayerKind::depthwise:
      b.add_operator(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, bias}, {z},
                     testkit::depthwise_conv2d_options(tflite::Padding::VALID, 1, 1, 1));
      break;
    case LayerKind::fully_connected:
      b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, bias}, {z},
                     testkit::fully_connected_options());
      break;
  }
  const int y = b.add_tensor("y", shape, TensorType::INT8, quant(c.activation_output));
  b.add_operator(c.activation, {z}, {y});
  b.mark_output(y);
  return b;
}

double stored_at(Grid g, double real) {
  return std::clamp(std::round(real / g.scale) + static_cast<double>(g.zero), -128.0, 127.0);
}

double activated(BuiltinOperator op, double v) {
  if (op == BuiltinOperator::RELU) return std::max(v, 0.0);
  if (op == BuiltinOperator::RELU6) return std::clamp(v, 0.0, 6.0);
  return std::clamp(v, 0.0, 1.0);
}

// TensorFlow Lite's stored output for one stored input: the layer's sum
// stored at its own grid, read back, activated and stored at the output's.
double reference(const Case& c, std::int8_t x) {
  const double sum = x * kInputScale * (kWeight * kWeightScale);
  const Grid z = c.layer_output;
  const double held = (stored_at(z, sum) - static_cast<double>(z.zero)) * z.scale;
  return stored_at(c.activation_output, activated(c.activation, held));
}

double apply_activation(const std::string& name, double v) {
  if (name == "relu") return std::max(v, 0.0);
  if (name == "relu6") return std::clamp(v, 0.0, 6.0);
  EXPECT_TRUE(name.empty() || name == "linear") << name;
  return v;
}

// The file computed in real values, each layer storing its result at its
// own grid; returns the stored values of y.
Values computed_stored(const VynFile& file, const std::vector<std::int8_t>& stored) {
  const auto real_of = [](const vynx::LayerT& layer, Values values) {
    if (!layer.scale.empty())
      for (double& v : values) v = (v - layer.zero.at(0)) * layer.scale.at(0);
    return values;
  };
  const auto input_of = [&](const vynx::LayerT& layer) {
    return real_of(layer, Values(stored.begin(), stored.end()));
  };
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    // Constants come as stored; every other input already holds reals.
    std::vector<Array> reals;
    for (std::size_t k = 0; k < layer.inputs.size(); ++k) {
      const vynx::LayerT& producer = file.layer(layer.inputs[k]);
      Array value = in(k);
      if (producer.type == vynx::Op::constant) value.v = real_of(producer, value.v);
      reals.push_back(std::move(value));
    }
    const auto real_in = [&](std::size_t k) -> const Array& { return reals.at(k); };
    if (layer.type == vynx::Op::dense) {
      testkit::multiply_matrices(layer, real_in(0), real_in(1), &real_in(2), out);
    } else if (!testkit::compute_float_layer(layer, real_in, out)) {
      return false;
    }
    const vynx::TensorT* activation = VynFile::param(layer, "activation");
    const std::string name =
        activation && !activation->data_str.empty() ? activation->data_str.front() : "";
    for (double& v : out.v) v = testkit::stored_real(layer, apply_activation(name, v));
    return true;
  };
  Array y = testkit::compute_layers(file, "y", input_of, compute_layer);
  const vynx::LayerT& last = file.layer("y");
  for (double& v : y.v) v = std::round(v / last.scale.at(0)) + last.zero.at(0);
  return y.v;
}

std::size_t computing_layers(const VynFile& file) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    if (file.layer(i).type != vynx::Op::constant && file.layer(i).type != vynx::Op::input) ++count;
  return count;
}

// Layer grids: [-0.25, 0.248] ends before every activation's saturation;
// [-1.75, 14.2] reaches past it in steps coarser than the activation's;
// zero point -128 and half the activation's step reach it in finer steps.
constexpr Grid kNarrow{1.0f / 512, 0};
constexpr Grid kCoarse{1.0f / 16, -100};
constexpr Grid kRelu{8.0f / 255, -128};
constexpr Grid kRelu6{6.0f / 255, -128};
constexpr Grid kToOne{1.0f / 255, -128};
// Activation grids of zero point 0, and the layer grids that fold into them.
constexpr Grid kReluFromZero{1.0f / 16, 0};
constexpr Grid kRelu6FromZero{6.0f / 127, 0};
constexpr Grid kToOneFromZero{1.0f / 127, 0};
constexpr Grid kFineForRelu{1.0f / 32, -128};
constexpr Grid kFineForRelu6{3.0f / 127, -128};
constexpr Grid kFineForToOne{1.0f / 254, -128};

const Case kCases[] = {
    {"conv_relu_narrow", LayerKind::conv, BuiltinOperator::RELU, kNarrow, kRelu, false},
    {"conv_relu6_narrow", LayerKind::conv, BuiltinOperator::RELU6, kNarrow, kRelu6, false},
    {"conv_relu_0_to_1_narrow", LayerKind::conv, BuiltinOperator::RELU_0_TO_1, kNarrow, kToOne,
     false},
    {"depthwise_relu6_narrow", LayerKind::depthwise, BuiltinOperator::RELU6, kNarrow, kRelu6,
     false},
    {"fully_connected_relu_narrow", LayerKind::fully_connected, BuiltinOperator::RELU, kNarrow,
     kRelu, false},
    {"fully_connected_relu6_narrow", LayerKind::fully_connected, BuiltinOperator::RELU6, kNarrow,
     kRelu6, false},
    // The layer's rounding to its coarser steps shows in the activation's.
    {"conv_relu_coarse", LayerKind::conv, BuiltinOperator::RELU, kCoarse, kRelu, false},
    {"fully_connected_relu6_coarse", LayerKind::fully_connected, BuiltinOperator::RELU6, kCoarse,
     kRelu6, false},
    {"conv_relu_fine", LayerKind::conv, BuiltinOperator::RELU, kFineForRelu, kReluFromZero, true},
    {"conv_relu6_fine", LayerKind::conv, BuiltinOperator::RELU6, kFineForRelu6, kRelu6FromZero,
     true},
    {"depthwise_relu_0_to_1_fine", LayerKind::depthwise, BuiltinOperator::RELU_0_TO_1,
     kFineForToOne, kToOneFromZero, true},
    {"fully_connected_relu6_fine", LayerKind::fully_connected, BuiltinOperator::RELU6,
     kFineForRelu6, kRelu6FromZero, true},
    {"conv_relu_alike", LayerKind::conv, BuiltinOperator::RELU, kRelu, kRelu, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ActivationSaturation : public ::testing::TestWithParam<Case> {};

TEST_P(ActivationSaturation, FileStoresWhatTheModelStores) {
  const Case& c = GetParam();
  const testkit::Converted converted = testkit::convert(layer_then_activation(c));
  const VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(computing_layers(file), c.folds ? 1u : 2u);
  const std::vector<std::int8_t> inputs = stored_inputs();
  const Values got = computed_stored(file, inputs);
  ASSERT_EQ(got.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // A fold rounds once where the model rounds twice: one step at most.
    EXPECT_NEAR(got[i], reference(c, inputs[i]), c.folds ? 1.0 : 0.0)
        << "stored input " << int(inputs[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivationSaturation, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bryndal::conv_passes_test::activation_saturation
