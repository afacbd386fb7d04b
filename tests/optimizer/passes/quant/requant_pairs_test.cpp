// Quantised TFLite models converted whole under uint8 activations and read
// back: the quants that only move values between int8 and uint8 (a model's
// QUANTIZE behind a layer that turned uint8, the requantisation of a
// concatenation's input) fold into their neighbours, and the file still
// computes the model's values.

#include <algorithm>
#include <cmath>
#include <map>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"

namespace bryndal::quant_rewrite_test::requant_pairs {
namespace {

using testkit::Array;
using testkit::Quant;
using testkit::TfliteBuilder;
using testkit::Values;
using testkit::VynFile;
using tflite::BuiltinOperator;
using tflite::TensorType;
using vynx::Datatype;

OptimizerOptions uint8_activations() {
  OptimizerOptions options;
  options.activation_datatype = "uint8";
  return options;
}

// Computes the file in real values, each layer's result held as its stored
// form holds it: inputs and constants from their stored integers, 1x1
// convolutions of one channel, quants, and concatenations along the last
// axis. The inputs are given as stored integers.
Array compute(const VynFile& file, const std::map<std::string, Values>& stored_inputs,
              const std::string& wanted) {
  const auto real_of = [](const vynx::LayerT& layer, Values stored) {
    if (!layer.scale.empty())
      for (double& v : stored) v = (v - layer.zero.at(0)) * layer.scale.at(0);
    return stored;
  };
  const auto input_of = [&](const vynx::LayerT& layer) {
    return real_of(layer, stored_inputs.at(layer.name));
  };
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    switch (layer.type) {
      case vynx::Op::conv2d: {
        const double tap = real_of(file.layer(layer.inputs.at(1)),
                                   testkit::numbers_of(*file.layer(layer.inputs.at(1)).params.at(0)))
                               .at(0);
        for (std::size_t i = 0; i < out.v.size(); ++i) out.v[i] = in(0).v.at(i) * tap;
        break;
      }
      case vynx::Op::quant:
        out.v = in(0).v;
        break;
      case vynx::Op::concat: {
        std::size_t at = 0;
        const std::size_t rows = out.v.size() / static_cast<std::size_t>(layer.shape.back());
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t k = 0; k < layer.inputs.size(); ++k) {
            const Array& part = in(k);
            const std::size_t width = static_cast<std::size_t>(part.shape.back());
            for (std::size_t c = 0; c < width; ++c) out.v[at++] = part.v.at(r * width + c);
          }
        break;
      }
      default:
        return false;
    }
    for (double& v : out.v) v = testkit::stored_real(layer, v);
    return true;
  };
  return testkit::compute_layers(file, wanted, input_of, compute_layer);
}

std::size_t quant_count(const VynFile& file) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    count += file.layer(i).type == vynx::Op::quant;
  return count;
}

void expect_values(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << "at " << i;
}

// An int8 convolution whose output the model's QUANTIZE turns into uint8
// of the same scale: once the convolution itself is uint8, that quant would
// store every value as it reads it. It goes, and the convolution delivers
// the output under the output's name.
TEST(RequantisingPairs, AModelOutputQuantIntoTheFormItReadsGoes) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 1}, TensorType::INT8, Quant{{0.5f}, {-1}});
  const int w = b.add_constant("w", Tensor::from_vector<std::int8_t>({2}, {1, 1, 1, 1}),
                               Quant{{0.25f}, {0}});
  const int c = b.add_tensor("c", {1, 2, 2, 1}, TensorType::INT8, Quant{{0.25f}, {-3}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {c},
                 testkit::conv2d_options(tflite::Padding::VALID, 1, 1));
  const int y = b.add_tensor("y", {1, 2, 2, 1}, TensorType::UINT8, Quant{{0.25f}, {125}});
  b.add_operator(BuiltinOperator::QUANTIZE, {c}, {y});
  b.mark_output(y);

  const Values x_stored{-5, 0, 7, 20};
  // The model: c = round(x real x 0.5 / 0.25) - 3, y = c + 128, read at
  // scale 0.25 and zero point 125.
  Values want;
  for (const double q : x_stored) {
    const double c_stored = std::round((q + 1) * 0.5 * 2 * 0.25 / 0.25) - 3;
    want.push_back((c_stored + 128 - 125) * 0.25);
  }

  const testkit::Converted converted = testkit::convert(b, uint8_activations());
  const VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(quant_count(file), 0u);
  const vynx::LayerT& out = file.layer(file.unpacked().outputs.at(0));
  EXPECT_EQ(out.name, "y");
  EXPECT_EQ(out.type, vynx::Op::conv2d);
  EXPECT_EQ(out.datatype, Datatype::U8);
  EXPECT_EQ(out.scale, std::vector<float>{0.25f});
  EXPECT_EQ(out.zero, std::vector<std::int32_t>{125});
  expect_values(compute(file, {{"x", x_stored}}, "y").v, want);
}

// uint8 x -> QUANTIZE xi (int8, the same scale) -> a convolution, and a
// concatenation of the convolution and xi. Under uint8 activations the
// concatenation turns uint8 and xi reaches it through a quant back into
// uint8: x to int8 to uint8, the values of x. The pair folds and the
// concatenation reads x itself; the convolution still reads xi.
TEST(RequantisingPairs, AQuantReadingAQuantThatOnlyMovesItsTypeFolds) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 1}, TensorType::UINT8, Quant{{0.5f}, {128}});
  const int xi = b.add_tensor("xi", {1, 2, 2, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::QUANTIZE, {x}, {xi});
  const int w = b.add_constant("w", Tensor::from_vector<std::int8_t>({2}, {1, 1, 1, 1}),
                               Quant{{0.25f}, {0}});
  const int c = b.add_tensor("c", {1, 2, 2, 1}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {xi, w, -1}, {c},
                 testkit::conv2d_options(tflite::Padding::VALID, 1, 1));
  const int cat = b.add_tensor("cat", {1, 2, 2, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::CONCATENATION, {c, xi}, {cat},
                 testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 3; }));
  b.mark_output(cat);

  const Values x_stored{100, 128, 140, 254};
  // The model: xi = x - 128 at scale 0.5; c = round(xi real x 0.5 / 0.5);
  // cat holds c and xi, both at scale 0.5 and zero point 0.
  Values want;
  for (const double q : x_stored) {
    const double xi_real = (q - 128) * 0.5;
    want.push_back(std::round(xi_real * 0.5 / 0.5) * 0.5);
    want.push_back(xi_real);
  }

  const testkit::Converted converted = testkit::convert(b, uint8_activations());
  const VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::LayerT& layer = file.layer(i);
    if (layer.type != vynx::Op::quant) continue;
    EXPECT_NE(file.layer(layer.inputs.at(0)).type, vynx::Op::quant) << layer.name;
  }
  const vynx::LayerT& joined = file.layer("cat");
  EXPECT_EQ(joined.datatype, Datatype::U8);
  EXPECT_EQ(joined.inputs, testkit::indices_of(file, {"c", "x"}));
  EXPECT_EQ(file.layer("c").inputs.at(0), *file.layer_index("xi"));
  expect_values(compute(file, {{"x", x_stored}}, "cat").v, want);
}

}  // namespace
}  // namespace bryndal::quant_rewrite_test::requant_pairs
