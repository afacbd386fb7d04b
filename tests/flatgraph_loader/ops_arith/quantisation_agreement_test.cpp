// A tensor's quantisation pairs each scale with a zero point, one pair for
// the whole tensor or one for each slice along its quantised dimension.
// Counts that do not pair up, or do not fit that dimension, were written as
// layers whose scales fit none of their values (found by the mutation runs);
// they are refused where the importer reads them, naming the tensor, and no
// file is made.

#include <algorithm>
#include <functional>

#include "arith_fixtures.h"
#include "kit/error_capture.h"
#include "kit/float_layers.h"

namespace bryndal {
namespace {

using namespace arith_test;
using tflite::ActivationFunctionType;
using tflite::Padding;

struct Case {
  const char* label;
  std::function<void(TfliteBuilder&)> build;  // marks its own inputs and output
  const char* message;                        // the whole line
};

std::string refusal(const TfliteBuilder& b) {
  const Error error = testkit::error_of([&] { convert_fixture(b); });
  const std::string message = error.what();
  EXPECT_EQ(error.kind(), ErrorKind::value) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

// x [1, 4, 4, 2] -> AVERAGE_POOL_2D 1x1 -> y, int8 throughout; either
// tensor may carry a quantisation of its own.
void pool(TfliteBuilder& b, const Quant& x_quant, const Quant& y_quant,
          std::vector<std::int32_t> y_shape = {1, 4, 4, 2}) {
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, x_quant);
  const int y = b.add_tensor("y", std::move(y_shape), TensorType::INT8, y_quant);
  b.add_operator(BuiltinOperator::AVERAGE_POOL_2D, {x}, {y},
                 testkit::pool2d_options(Padding::VALID, 1, 1, 1, 1));
  b.mark_output(y);
}

// x [1, 4] + k [4] -> ADD -> y, int8, with k's quantisation as given.
void add_constant(TfliteBuilder& b, const Quant& k_quant, std::vector<std::int32_t> k_shape) {
  const Quant per_tensor{{0.5f}, {0}, 0};
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, per_tensor);
  std::int32_t count = 1;
  for (const std::int32_t extent : k_shape) count *= extent;
  const int k = b.add_constant("k", raw_bytes(std::vector<std::int8_t>(count, 1)),
                               std::move(k_shape), TensorType::INT8, k_quant);
  const int y = b.add_tensor("y", {1, 4}, TensorType::INT8, per_tensor);
  b.add_operator(BuiltinOperator::ADD, {x, k}, {y});
  b.mark_output(y);
}

TEST(TfliteQuantisationAgreement, ScalesThatDoNotFitTheirZeroPointsOrAxisAreRefused) {
  const Quant per_tensor{{0.5f}, {0}, 0};
  const Case cases[] = {
      {"a graph input with one scale and two zero points",
       [&](TfliteBuilder& b) { pool(b, Quant{{0.5f}, {0, 1}, 0}, per_tensor); },
       "tensor 'x' has quantisation scales of shape [1] and zero points of shape [2]; they must "
       "be two vectors of one length"},
      {"an operator output with four scales and one zero point",
       [&](TfliteBuilder& b) { pool(b, per_tensor, Quant{{1, 2, 3, 4}, {0}, 3}); },
       "tensor 'y' has quantisation scales of shape [4] and zero points of shape [1]; they must "
       "be two vectors of one length"},
      {"a constant with one scale and four zero points",
       [](TfliteBuilder& b) { add_constant(b, Quant{{0.5f}, {0, 0, 0, 0}, 0}, {4}); },
       "tensor 'k' has quantisation scales of shape [1] and zero points of shape [4]; they must "
       "be two vectors of one length"},
      {"scales for more channels than the quantised dimension has",
       [&](TfliteBuilder& b) { pool(b, per_tensor, Quant{{1, 2, 3}, {0, 0, 0}, 3}); },
       "tensor 'y' has 3 per-channel quantisation scales along axis 3, but its shape is "
       "[1, 4, 4, 2]"},
      {"scales along a dimension of another extent",
       [&](TfliteBuilder& b) { pool(b, per_tensor, Quant{{1, 2}, {0, 0}, 1}); },
       "tensor 'y' has 2 per-channel quantisation scales along axis 1, but its shape is "
       "[1, 4, 4, 2]"},
      {"an undeclared output counted on the shape its operator makes",
       [&](TfliteBuilder& b) {
         pool(b, per_tensor, Quant{{1, 2, 3}, {0, 0, 0}, 3});
         b.omit_shape(1);  // y
       },
       "tensor 'y' has 3 per-channel quantisation scales along axis 3, but its shape is "
       "[1, 4, 4, 2]"},
      {"a dimension the tensor lacks and a count none of its extents has",
       [](TfliteBuilder& b) { add_constant(b, Quant{{1, 2, 3}, {0, 0, 0}, 3}, {4}); },
       "tensor 'k' has 3 per-channel quantisation scales along axis 3, but its shape is [4]"},
      {"a dimension the tensor lacks and two extents of the count",
       [&](TfliteBuilder& b) { pool(b, per_tensor, Quant{{1, 2, 3, 4}, {0, 0, 0, 0}, 7}); },
       "tensor 'y' has 4 per-channel quantisation scales along axis 7, but its shape is "
       "[1, 4, 4, 2]"},
      {"a negative dimension",
       [&](TfliteBuilder& b) { pool(b, per_tensor, Quant{{1, 2, 3, 4}, {0, 0, 0, 0}, -1}); },
       "tensor 'y' has 4 per-channel quantisation scales along axis -1, but its shape is "
       "[1, 4, 4, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    c.build(b);
    EXPECT_EQ(refusal(b), c.message);
  }
}

// What converters write converts: a bias quantised per channel names its
// filter's channel dimension (3) on its own single one, which the file
// writes as that one (0), the only axis the runtime can read its scales
// along; a shape the model leaves out is counted on the one the operator
// makes.
TEST(TfliteQuantisationAgreement, ConvertersOwnPerChannelFormsStillConvert) {
  TfliteBuilder b;
  const Quant per_tensor{{0.5f}, {0}, 0};
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, per_tensor);
  const int w = b.add_constant("w", raw_bytes(std::vector<std::int8_t>(3 * 2, 1)), {3, 1, 1, 2},
                               TensorType::INT8, Quant{{0.5f, 0.25f, 0.125f}, {0, 0, 0}, 0});
  const std::vector<std::int32_t> offsets{1, -30, 300};
  const int bias = b.add_constant("bias", raw_bytes(offsets), {3}, TensorType::INT32,
                                  Quant{{0.25f, 0.125f, 0.0625f}, {0, 0, 0}, 3});
  const int y = b.add_tensor("y", {1, 1, 1, 1}, TensorType::INT8,
                             Quant{{1.0f, 2.0f, 4.0f}, {0, 1, 2}, 3});
  b.omit_shape(y);
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(Padding::SAME, 1, 1));
  b.mark_output(y);
  const Converted converted = convert_fixture(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  EXPECT_EQ(converted.file.layer("y").shape, (std::vector<std::int32_t>{1, 4, 4, 3}));
  EXPECT_EQ(converted.file.layer("y").scale, (std::vector<float>{1.0f, 2.0f, 4.0f}));
  EXPECT_EQ(converted.file.layer("bias").scale, (std::vector<float>{0.25f, 0.125f, 0.0625f}));
  EXPECT_EQ(converted.file.layer("bias").axis, 0);
  EXPECT_EQ(converted.file.layer("y").axis, 3);

  // Computed as TensorFlow Lite computes it: the bias added in input times
  // filter units, each channel requantised by its own scales.
  testkit::Values input(32);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<double>(i * 7 % 61) - 30;
  const testkit::Values got = testkit::stored_layer_values(converted.file, {{"x", input}}, "y");
  ASSERT_EQ(got.size(), 16u * 3u);
  const double multiplier[] = {0.5 * 0.5 / 1.0, 0.5 * 0.25 / 2.0, 0.5 * 0.125 / 4.0};
  for (std::size_t at = 0; at < 16; ++at)
    for (std::size_t c = 0; c < 3; ++c) {
      const double sum = input[2 * at] + input[2 * at + 1] + offsets[c];
      EXPECT_EQ(got[3 * at + c],
                std::clamp(std::round(sum * multiplier[c]) + static_cast<double>(c), -128.0, 127.0))
          << "at " << at << ", channel " << c;
    }
}

// A scale vector present but empty beside a zero point: the mutation run's
// "0 scales and 1 zero points", which the builder's object API cannot write.
TEST(TfliteQuantisationAgreement, AZeroPointWithoutItsScaleIsRefusedOnImport) {
  const auto bytes = write_raw_model(
      {{"x", std::vector<std::int32_t>{1, 4}, TensorType::INT8, std::nullopt,
        RawQuant{std::vector<float>{}, std::vector<std::int64_t>{0}, 0}}},
      {0}, {});
  const auto loader = loader_for(bytes);
  const Error error = testkit::error_of([&] { printed_by([&] { import_all(*loader); }); });
  EXPECT_EQ(error.kind(), ErrorKind::value);
  EXPECT_EQ(std::string(error.what()),
            "tensor 'x' has quantisation scales of shape [0] and zero points of shape [1]; they "
            "must be two vectors of one length");
  EXPECT_EQ(error.subject(), "x");
}

}  // namespace
}  // namespace bryndal
