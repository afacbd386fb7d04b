// Each layer family the writers emit, computed from a converted one-operator
// model and compared with numbers worked out by hand: the float32 layers in
// real arithmetic, the quantised ones in the stored integers the device
// holds (per-channel filter scales, requantising additions, softmax, joins
// of differing scales).

#include <cmath>

#include "kit/tflite_builder.h"
#include "model_check_fixture.h"

namespace bryndal::model_check_test {
namespace {

using testkit::Quant;
using testkit::TfliteBuilder;
using tflite::ActivationFunctionType;
using tflite::BuiltinOperator;
using tflite::Padding;
using tflite::TensorType;

template <class T>
int constant(TfliteBuilder& b, const std::string& name, const std::vector<T>& values,
             std::vector<std::int32_t> shape, TensorType type, std::optional<Quant> quant = {}) {
  return b.add_constant(name, testkit::raw_bytes(values), std::move(shape), type, std::move(quant));
}

struct FamilyCase {
  const char* what;
  std::function<void(TfliteBuilder&)> build;  // writes the output tensor "y"
  std::vector<Numbers> inputs;                // in file order; stored values when quantised
  Numbers want;                               // stored values when quantised
  double tolerance = 0.0;
};

std::vector<FamilyCase> family_cases() {
  std::vector<FamilyCase> cases;

  // x [1, 2, 2, 1] = 1..4 by a 2x2 VALID filter per output: [1, 0, 0, -1]
  // and [0.5] x 4, biases 0.5 and -1.
  cases.push_back({"float conv2d", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 2, 2, 1});
                     const int w = constant<float>(b, "w", {1, 0, 0, -1, 0.5f, 0.5f, 0.5f, 0.5f},
                                                   {2, 2, 2, 1}, TensorType::FLOAT32);
                     const int bias = constant<float>(b, "bias", {0.5f, -1}, {2}, TensorType::FLOAT32);
                     const int y = b.add_tensor("y", {1, 1, 1, 2});
                     b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                                    testkit::conv2d_options(Padding::VALID, 1, 1));
                     b.mark_output(y);
                   },
                   {{1, 2, 3, 4}}, {-2.5, 4.0}});

  // The same sums on stored integers: x scale 0.5 zero -1 (stored 1, 3, 5,
  // 7 are 1..4), filter scales 0.25 and 0.5 per output channel, int32
  // biases in sum units, the result of scale 0.25 zero 3 clamped by RELU:
  // -2.5 -> 0 -> stored 3; 4 -> stored 19.
  cases.push_back({"int8 conv2d, per-channel filter scales, fused relu", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 2, 2, 1}, TensorType::INT8, Quant{{0.5f}, {-1}});
                     const int w = constant<std::int8_t>(b, "w", {4, 0, 0, -4, 1, 1, 1, 1}, {2, 2, 2, 1},
                                                         TensorType::INT8, Quant{{0.25f, 0.5f}, {0, 0}, 0});
                     const int bias = constant<std::int32_t>(b, "bias", {4, -4}, {2}, TensorType::INT32,
                                                             Quant{{0.125f, 0.25f}, {0, 0}, 0});
                     const int y = b.add_tensor("y", {1, 1, 1, 2}, TensorType::INT8, Quant{{0.25f}, {3}});
                     b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                                    testkit::conv2d_options(Padding::VALID, 1, 1,
                                                            ActivationFunctionType::RELU));
                     b.mark_output(y);
                   },
                   {{1, 3, 5, 7}}, {3, 19}});

  // 16-bit data by 8-bit filters sum in 64 bits and rescale as the runtime
  // does: the multiplier kept to 15 bits of fraction, halves rounded up.
  // Channel 0 rescales -3 by 0.5: -1.5 -> -1 (not -2, half away from zero);
  // channel 1 rescales -1 by 0.50001, kept as 0.5: -0.5 -> 0 (not -1).
  cases.push_back({"int16 conv2d, 64-bit bias", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 1, 1, 2}, TensorType::INT16, Quant{{1.0f}, {0}});
                     const int w = constant<std::int8_t>(b, "w", {1, 0, 0, 1}, {2, 1, 1, 2}, TensorType::INT8,
                                                         Quant{{0.5f, 0.50001f}, {0, 0}, 0});
                     const int bias = constant<std::int64_t>(b, "bias", {0, 0}, {2}, TensorType::INT64,
                                                             Quant{{0.5f, 0.50001f}, {0, 0}, 0});
                     const int y = b.add_tensor("y", {1, 1, 1, 2}, TensorType::INT16, Quant{{1.0f}, {0}});
                     b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                                    testkit::conv2d_options(Padding::VALID, 1, 1));
                     b.mark_output(y);
                   },
                   {{-3, -1}}, {-1, 0}});

  // Two channels, 1..4 and 10..40, each by its own 2x2 taps [1, 0, 0, 1]
  // and [0, 1, 0, -1], biases 0 and 1.
  cases.push_back({"float depthwise conv2d", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 2, 2, 2});
                     const int w = constant<float>(b, "w", {1, 0, 0, 1, 0, 0, 1, -1}, {1, 2, 2, 2},
                                                   TensorType::FLOAT32);
                     const int bias = constant<float>(b, "bias", {0, 1}, {2}, TensorType::FLOAT32);
                     const int y = b.add_tensor("y", {1, 1, 1, 2});
                     b.add_operator(BuiltinOperator::DEPTHWISE_CONV_2D, {x, w, bias}, {y},
                                    testkit::depthwise_conv2d_options(Padding::VALID, 1, 1, 1));
                     b.mark_output(y);
                   },
                   {{1, 10, 2, 20, 3, 30, 4, 40}}, {5, -19}});

  // x (1, 2, 3) by weights [[1, 0, -1], [0.5, 0.5, 0.5]] plus biases 1 and
  // 0: -1 and 3, stored with scale 0.5 zero -10.
  cases.push_back({"int8 fully connected", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 3}, TensorType::INT8, Quant{{1.0f}, {0}});
                     const int w = constant<std::int8_t>(b, "w", {2, 0, -2, 1, 1, 1}, {2, 3},
                                                         TensorType::INT8, Quant{{0.5f}, {0}});
                     const int bias = constant<std::int32_t>(b, "bias", {2, 0}, {2}, TensorType::INT32,
                                                             Quant{{0.5f}, {0}});
                     const int y = b.add_tensor("y", {1, 2}, TensorType::INT8, Quant{{0.5f}, {-10}});
                     b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, bias}, {y},
                                    testkit::fully_connected_options());
                     b.mark_output(y);
                   },
                   {{1, 2, 3}}, {-12, -4}});

  // Stored 0..3 in channel 0 and -3..-6 in channel 1, zero point -1: the
  // means of the stored values are 1.5 and -4.5, rounded away from zero.
  for (const bool average : {true, false}) {
    cases.push_back({average ? "int8 average pool" : "int8 max pool",
                     [average](TfliteBuilder& b) {
                       const int x = b.add_input("x", {1, 2, 2, 2}, TensorType::INT8, Quant{{0.5f}, {-1}});
                       const int y = b.add_tensor("y", {1, 1, 1, 2}, TensorType::INT8, Quant{{0.5f}, {-1}});
                       b.add_operator(average ? BuiltinOperator::AVERAGE_POOL_2D
                                              : BuiltinOperator::MAX_POOL_2D,
                                      {x}, {y}, testkit::pool2d_options(Padding::VALID, 1, 1, 2, 2));
                       b.mark_output(y);
                     },
                     {{0, -3, 1, -4, 2, -5, 3, -6}}, average ? Numbers{2, -5} : Numbers{3, -3}});
  }
  // The runtime rounds the mean of the stored values, zero point and all:
  // stored -100, -101, -100, -101 from -128 average -100.5 -> -101, where
  // their centred mean 27.5 would round to 28 (-100); 5, 6, 5, 6 average
  // 5.5 -> 6 either way. From uint8's 128, stored 100, 101, 100, 101
  // average 100.5 -> 101, where the centred -27.5 would round to -28 (100).
  for (const bool unsigned_bytes : {false, true}) {
    cases.push_back({unsigned_bytes ? "uint8 average pool of a tie below the zero point"
                                    : "int8 average pool of a tie below zero",
                     [unsigned_bytes](TfliteBuilder& b) {
                       const TensorType type = unsigned_bytes ? TensorType::UINT8 : TensorType::INT8;
                       const Quant q{{0.5f}, {unsigned_bytes ? 128 : -128}};
                       const int x = b.add_input("x", {1, 2, 2, 2}, type, q);
                       const int y = b.add_tensor("y", {1, 1, 1, 2}, type, q);
                       b.add_operator(BuiltinOperator::AVERAGE_POOL_2D, {x}, {y},
                                      testkit::pool2d_options(Padding::VALID, 1, 1, 2, 2));
                       b.mark_output(y);
                     },
                     unsigned_bytes ? std::vector<Numbers>{{100, 200, 101, 201, 100, 200, 101, 201}}
                                    : std::vector<Numbers>{{-100, 5, -101, 6, -100, 5, -101, 6}},
                     unsigned_bytes ? Numbers{101, 201} : Numbers{-101, 6}});
  }

  // a scale 0.5 (1, -2) plus b scale 0.25 zero 2 (1, 2), stored with scale
  // 0.125 zero -5: 2 -> 11, 0 -> -5.
  cases.push_back({"int8 add of differing scales", [](TfliteBuilder& b) {
                     const int a = b.add_input("a", {1, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
                     const int c = b.add_input("b", {1, 2}, TensorType::INT8, Quant{{0.25f}, {2}});
                     const int y = b.add_tensor("y", {1, 2}, TensorType::INT8, Quant{{0.125f}, {-5}});
                     b.add_operator(BuiltinOperator::ADD, {a, c}, {y},
                                    testkit::options_of<tflite::AddOptionsT>());
                     b.mark_output(y);
                   },
                   {{2, -4}, {6, 10}}, {11, -5}});

  // The products 1 and -4, stored with scale 0.25 zero 1.
  cases.push_back({"int8 multiply", [](TfliteBuilder& b) {
                     const int a = b.add_input("a", {1, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
                     const int c = b.add_input("b", {1, 2}, TensorType::INT8, Quant{{0.25f}, {2}});
                     const int y = b.add_tensor("y", {1, 2}, TensorType::INT8, Quant{{0.25f}, {1}});
                     b.add_operator(BuiltinOperator::MUL, {a, c}, {y},
                                    testkit::options_of<tflite::MulOptionsT>());
                     b.mark_output(y);
                   },
                   {{2, -4}, {6, 10}}, {5, -15}});

  // Logits 0, 0, 1, 1: 1 / (2 + 2e) = 0.1345 and e / (2 + 2e) = 0.3655,
  // stored in 1/256 steps from -128: -94 and -34.
  cases.push_back({"int8 softmax", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{0.1f}, {0}});
                     const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{1.0f / 256}, {-128}});
                     b.add_operator(BuiltinOperator::SOFTMAX, {x}, {y},
                                    testkit::options_of<tflite::SoftmaxOptionsT>([](auto& o) { o.beta = 1.0f; }));
                     b.mark_output(y);
                   },
                   {{0, 0, 10, 10}}, {-94, -94, -34, -34}});

  // a (1, 2) of scale 0.5 and b (1, -2) of scale 0.25 joined at scale 0.5.
  cases.push_back({"int8 concat of differing scales", [](TfliteBuilder& b) {
                     const int a = b.add_input("a", {1, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
                     const int c = b.add_input("b", {1, 2}, TensorType::INT8, Quant{{0.25f}, {0}});
                     const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, Quant{{0.5f}, {0}});
                     b.add_operator(BuiltinOperator::CONCATENATION, {a, c}, {y},
                                    testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 1; }));
                     b.mark_output(y);
                   },
                   {{2, 4}, {4, -8}}, {2, 4, 2, -4}});

  // A row 0, 1 widened to four: the scale 1/2 puts the samples at 0, 0.5,
  // 1 and 1.5 (clamped to 1).
  cases.push_back({"float bilinear resize", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 1, 2, 1});
                     const int size = constant<std::int32_t>(b, "size", {1, 4}, {2}, TensorType::INT32);
                     const int y = b.add_tensor("y", {1, 1, 4, 1});
                     b.add_operator(BuiltinOperator::RESIZE_BILINEAR, {x, size}, {y},
                                    testkit::options_of<tflite::ResizeBilinearOptionsT>());
                     b.mark_output(y);
                   },
                   {{0, 1}}, {0, 0.5, 1, 1}});
  // An int16 row widened twice with half-pixel centers: the samples at
  // -0.25 (clamped to 0), 0.25, 0.75 and 1.25 (clamped to 1) blend the full
  // int16 range exactly, -32768 + 0.25 * 65535 = -16384.25 and so on.
  cases.push_back({"int16 bilinear resize", [](TfliteBuilder& b) {
                     const Quant q{{0.5f}, {0}};
                     const int x = b.add_input("x", {1, 1, 2, 1}, TensorType::INT16, q);
                     const int size = constant<std::int32_t>(b, "size", {1, 4}, {2}, TensorType::INT32);
                     const int y = b.add_tensor("y", {1, 1, 4, 1}, TensorType::INT16, q);
                     b.add_operator(BuiltinOperator::RESIZE_BILINEAR, {x, size}, {y},
                                    testkit::options_of<tflite::ResizeBilinearOptionsT>(
                                        [](auto& o) { o.half_pixel_centers = true; }));
                     b.mark_output(y);
                   },
                   {{-32768, 32767}}, {-32768, -16384, 16383, 32767}});
  // A 2 x 2 int16 square widened to 4 x 4 with half-pixel centers, at a
  // scale no power of two: the sample at (0.25, 0.25) weighs the stored
  // values by 9, 3, 3 and 1 sixteenths to 1435.5, a half step, rounded away
  // from zero to 1436 as TensorFlow Lite's kernels do; real values weighed
  // in float32 land below the half and round to 1435.
  cases.push_back({"int16 bilinear resize of a half step", [](TfliteBuilder& b) {
                     const Quant q{{0.00027549406f}, {0}};
                     const int x = b.add_input("x", {1, 2, 2, 1}, TensorType::INT16, q);
                     const int size = constant<std::int32_t>(b, "size", {4, 4}, {2}, TensorType::INT32);
                     const int y = b.add_tensor("y", {1, 4, 4, 1}, TensorType::INT16, q);
                     b.add_operator(BuiltinOperator::RESIZE_BILINEAR, {x, size}, {y},
                                    testkit::options_of<tflite::ResizeBilinearOptionsT>(
                                        [](auto& o) { o.half_pixel_centers = true; }));
                     b.mark_output(y);
                   },
                   {{2342, -1803, 1549, 2652}},
                   {2342, 1306, -767, -1803, 2144, 1436, 19, -689, 1747, 1695, 1591, 1538, 1549,
                    1825, 2376, 2652}});
  cases.push_back({"float nearest resize", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 1, 2, 1});
                     const int size = constant<std::int32_t>(b, "size", {1, 4}, {2}, TensorType::INT32);
                     const int y = b.add_tensor("y", {1, 1, 4, 1});
                     b.add_operator(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, {x, size}, {y},
                                    testkit::options_of<tflite::ResizeNearestNeighborOptionsT>());
                     b.mark_output(y);
                   },
                   {{3, 7}}, {3, 3, 7, 7}});

  // [1, 2, 3] = 0..5 transposed to [1, 3, 2], then flattened.
  cases.push_back({"float transpose and reshape", [](TfliteBuilder& b) {
                     const int x = b.add_input("x", {1, 2, 3});
                     const int perm = constant<std::int32_t>(b, "perm", {0, 2, 1}, {3}, TensorType::INT32);
                     const int t = b.add_tensor("t", {1, 3, 2});
                     b.add_operator(BuiltinOperator::TRANSPOSE, {x, perm}, {t},
                                    testkit::options_of<tflite::TransposeOptionsT>());
                     const int shape = constant<std::int32_t>(b, "shape", {6}, {1}, TensorType::INT32);
                     const int y = b.add_tensor("y", {6});
                     b.add_operator(BuiltinOperator::RESHAPE, {t, shape}, {y},
                                    testkit::options_of<tflite::ReshapeOptionsT>([](auto& o) { o.new_shape = {6}; }));
                     b.mark_output(y);
                   },
                   {{0, 1, 2, 3, 4, 5}}, {0, 3, 1, 4, 2, 5}});

  const Numbers x{-2, -0.5, 0.5, 7};
  const auto activation = [&](const char* what, BuiltinOperator op, tflite::BuiltinOptionsUnion options,
                              Numbers want) {
    cases.push_back({what, [op, options](TfliteBuilder& b) {
                       const int in = b.add_input("x", {1, 4});
                       const int y = b.add_tensor("y", {1, 4});
                       b.add_operator(op, {in}, {y}, options);
                       b.mark_output(y);
                     },
                     {x}, std::move(want), 1e-6});
  };
  activation("relu6", BuiltinOperator::RELU6, {}, {0, 0, 0.5, 6});
  activation("leaky relu", BuiltinOperator::LEAKY_RELU,
             testkit::options_of<tflite::LeakyReluOptionsT>([](auto& o) { o.alpha = 0.25f; }),
             {-0.5, -0.125, 0.5, 7});
  activation("sigmoid", BuiltinOperator::LOGISTIC, {},
             {1 / (1 + std::exp(2.0)), 1 / (1 + std::exp(0.5)), 1 / (1 + std::exp(-0.5)),
              1 / (1 + std::exp(-7.0))});
  activation("tanh", BuiltinOperator::TANH, {}, {std::tanh(-2.0), std::tanh(-0.5), std::tanh(0.5), std::tanh(7.0)});
  activation("hard swish", BuiltinOperator::HARD_SWISH, {}, {-2.0 / 6, -0.5 * 2.5 / 6, 0.5 * 3.5 / 6, 7});
  return cases;
}

TEST(LayerFamilies, EachFamilyComputesTheNumbersWorkedOutByHand) {
  for (const FamilyCase& c : family_cases()) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    c.build(b);
    const check::ModelFile file = checked(testkit::convert(b));
    const Numbers got = computed(file, c.inputs, "y");
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], c.tolerance) << i;
  }
}

// The stored values a layer's result can take: its type's, narrowed by the
// clamp of its fused activation or its own as a relu layer. A 16-bit
// layer's zero point 0 puts a ReLU's floor in the middle of its steps.
TEST(LayerFamilies, ALayerStatesTheStoredValuesItsClampLeaves) {
  struct ClampCase {
    const char* what;
    TensorType type;
    Quant quant;
    std::optional<ActivationFunctionType> fused;  // none: a RELU operator
    std::int64_t least, most;
  };
  const Quant sixteen{{1.0f / 1024}, {0}};
  const std::vector<ClampCase> cases = {
      {"int16, no activation", TensorType::INT16, sixteen, ActivationFunctionType::NONE, -32768, 32767},
      {"int16, relu", TensorType::INT16, sixteen, ActivationFunctionType::RELU, 0, 32767},
      {"int16, relu6", TensorType::INT16, sixteen, ActivationFunctionType::RELU6, 0, 6144},
      {"int16, a RELU operator", TensorType::INT16, sixteen, std::nullopt, 0, 32767},
      {"int8 from -128, relu", TensorType::INT8, Quant{{0.05f}, {-128}}, ActivationFunctionType::RELU, -128, 127},
      {"int8 from 0, relu6", TensorType::INT8, Quant{{0.05f}, {0}}, ActivationFunctionType::RELU6, 0, 120},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    const bool wide = c.type == TensorType::INT16;
    const int x = b.add_input("x", {1, 1, 1, 2}, c.type, c.quant);
    const int w = constant<std::int8_t>(b, "w", {1, 0, 0, 1}, {2, 1, 1, 2}, TensorType::INT8,
                                        Quant{{0.5f, 0.5f}, {0, 0}, 0});
    const float bias_scale = c.quant.scale[0] * 0.5f;
    const int bias = wide ? constant<std::int64_t>(b, "bias", {0, 0}, {2}, TensorType::INT64,
                                                   Quant{{bias_scale, bias_scale}, {0, 0}, 0})
                          : constant<std::int32_t>(b, "bias", {0, 0}, {2}, TensorType::INT32,
                                                   Quant{{bias_scale, bias_scale}, {0, 0}, 0});
    const int conv = b.add_tensor(c.fused ? "y" : "conv", {1, 1, 1, 2}, c.type, c.quant);
    b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {conv},
                   testkit::conv2d_options(Padding::VALID, 1, 1,
                                           c.fused.value_or(ActivationFunctionType::NONE)));
    int y = conv;
    if (!c.fused) {
      y = b.add_tensor("y", {1, 1, 1, 2}, c.type, c.quant);
      b.add_operator(BuiltinOperator::RELU, {conv}, {y});
    }
    b.mark_output(y);
    const check::ModelFile file = checked(testkit::convert(b));
    const check::FileLayer& layer = file.layers().at(*file.layer_index("y"));
    EXPECT_EQ(layer.least_stored, c.least);
    EXPECT_EQ(layer.most_stored, c.most);
  }
}

// Fed the values the whole computation gave its inputs, every layer alone
// computes what it computed within the whole.
TEST(LayerFamilies, ALayerAloneComputesWhatItComputesInTheWhole) {
  const check::ModelFile file = checked_path(std::string(BRYNDAL_TEST_DATA) + "/person_detect.tflite");
  Numbers pattern;
  for (int k = 0; k < 96 * 96; ++k) pattern.push_back((k * 37) % 256 - 128);
  std::map<std::string, check::TensorValues> inputs{
      {file.inputs()[0].name, input_values(file.inputs()[0], pattern)}};
  const std::vector<check::TensorValues> whole = file.compute(inputs);
  for (std::size_t i = 0; i < file.layers().size(); ++i) {
    const check::FileLayer& layer = file.layers()[i];
    if (layer.type == "input" || layer.type == "constant") continue;
    std::map<std::string, check::TensorValues> given;
    for (const std::size_t k : layer.inputs)
      if (file.layers()[k].type != "constant") given[file.layers()[k].name] = whole[k];
    EXPECT_EQ(file.compute_layer(i, given).stored, whole[i].stored) << layer.name;
  }
  // A float value given for a quantised layer is stored in its form.
  const check::FileLayer& first = file.layers().at(file.layers().size() - 1);
  std::map<std::string, check::TensorValues> reals;
  for (const std::size_t k : first.inputs) {
    const std::vector<double> real = whole[k].real_values();
    reals[file.layers()[k].name] =
        check::float_values(whole[k].shape, std::vector<float>(real.begin(), real.end()));
  }
  EXPECT_EQ(file.compute_layer(file.layers().size() - 1, reals).stored, whole.back().stored);
}

}  // namespace
}  // namespace bryndal::model_check_test
