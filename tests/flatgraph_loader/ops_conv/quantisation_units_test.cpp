// The quantisations a convolution, pool or relu reads, converted through
// the driver and the exporter: a scale of 0 anywhere an operator reads one,
// which no layer of the file reads, is refused naming the tensor, and a
// bias shared by convolutions of other units converts only as zeros, which
// each reads in its own units.

#include <optional>
#include <string>
#include <vector>

#include "kit/computed_layers.h"
#include "kit/error_capture.h"
#include "kit/file_values.h"
#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

// A scale of 0 reads every stored value as 0, and no layer of the file
// reads a quantisation at scale 0: whichever tensor an operator reads at
// one (its input, filter, bias or output, one channel of several or the
// only scale) is refused naming the tensor; at positive scales the same
// models convert.
TEST(Conversion, ATensorWithAZeroScaleIsRefusedWhereverAnOperatorReadsIt) {
  const struct {
    const char* label;
    BuiltinOperator op;
    const char* tensor;
    const char* refusal;
  } cases[] = {
      {"a filter channel", BuiltinOperator::CONV_2D, "w",
       "tensor 'w' has a quantisation scale of 0 (entry 1 of 3), which the file cannot read: a "
       "scale must be positive"},
      {"a bias channel", BuiltinOperator::CONV_2D, "b",
       "tensor 'b' has a quantisation scale of 0 (entry 1 of 3)"},
      {"the convolution's input", BuiltinOperator::CONV_2D, "x",
       "tensor 'x' has a quantisation scale of 0, which"},
      {"the convolution's output", BuiltinOperator::CONV_2D, "y",
       "tensor 'y' has a quantisation scale of 0, which"},
      {"a pool's input", BuiltinOperator::MAX_POOL_2D, "x",
       "tensor 'x' has a quantisation scale of 0, which"},
      {"a pool's output", BuiltinOperator::AVERAGE_POOL_2D, "y",
       "tensor 'y' has a quantisation scale of 0, which"},
      {"a relu's output", BuiltinOperator::RELU, "y",
       "tensor 'y' has a quantisation scale of 0, which"},
  };
  for (const auto& c : cases) {
    for (const bool zero : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (zero ? "" : ", the control"));
      const auto scale = [&](const char* tensor, std::vector<float> scales) {
        if (zero && std::string(tensor) == c.tensor) scales[scales.size() > 1 ? 1 : 0] = 0.0f;
        return scales;
      };
      TfliteBuilder b;
      const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8,
                                Quant{scale("x", {0.5f}), {0}, 0});
      const bool conv = c.op == BuiltinOperator::CONV_2D;
      const std::int32_t channels = conv ? 3 : 2;
      // A pool's output is quantised like its input.
      const int y = b.add_tensor("y", {1, 4, 4, channels}, TensorType::INT8,
                                 conv ? Quant{scale("y", {0.75f}), {-3}, 0}
                                      : Quant{scale("y", {0.5f}), {0}, 0});
      if (conv) {
        std::vector<std::int8_t> weights(3 * 1 * 1 * 2, 7);
        const int w = b.add_constant("w", Tensor::from_vector<std::int8_t>(weights, {3, 1, 1, 2}),
                                     Quant{scale("w", {0.25f, 0.25f, 0.125f}), {0, 0, 0}, 0});
        const int bias =
            b.add_constant("b", Tensor::from_vector<std::int32_t>({4, 0, -4}, {3}),
                           Quant{scale("b", {0.125f, 0.125f, 0.0625f}), {0, 0, 0}, 0});
        b.add_operator(c.op, {x, w, bias}, {y}, testkit::conv2d_options(Padding::VALID, 1, 1));
      } else if (c.op == BuiltinOperator::RELU) {
        b.add_operator(c.op, {x}, {y});
      } else {
        b.add_operator(c.op, {x}, {y}, testkit::pool2d_options(Padding::VALID, 1, 1, 1, 1));
      }
      b.mark_output(y);
      if (!zero) {
        const Converted converted = convert(b);
        EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
        continue;
      }
      const std::string message = testkit::error_of([&] { convert(b); }).what();
      EXPECT_EQ(message.rfind(c.refusal, 0), 0u) << message;
    }
  }
}

// x -> CONV_2D (w1) -> c1 -> CONV_2D (w2) -> c2, both reading one bias
// tensor in the units of the first, as TensorFlow's 16x8 converter writes
// a Keras model's zero biases. Each one-tap filter's scale keeps its
// layer's stored values exact: c1 = 3 x and c2 = 2 c1 as stored.
TfliteBuilder shared_bias_model(bool int16, std::int64_t bias_value) {
  TfliteBuilder b;
  const TensorType data = int16 ? TensorType::INT16 : TensorType::INT8;
  const TensorType bias_type = int16 ? TensorType::INT64 : TensorType::INT32;
  const int x = b.add_input("x", {1, 2, 2, 1}, data, Quant{{0.5f}, {0}, 0});
  const int w1 = b.add_constant("w1", testkit::raw_bytes(std::vector<std::int8_t>{3}),
                                {1, 1, 1, 1}, TensorType::INT8, Quant{{0.25f}, {0}, 0});
  const int w2 = b.add_constant("w2", testkit::raw_bytes(std::vector<std::int8_t>{2}),
                                {1, 1, 1, 1}, TensorType::INT8, Quant{{0.5f}, {0}, 0});
  const int bias =
      int16 ? b.add_constant("b", testkit::raw_bytes(std::vector<std::int64_t>{bias_value}), {1},
                             bias_type, Quant{{0.125f}, {0}, 0})
            : b.add_constant("b",
                             testkit::raw_bytes(std::vector<std::int32_t>{
                                 static_cast<std::int32_t>(bias_value)}),
                             {1}, bias_type, Quant{{0.125f}, {0}, 0});
  const int c1 = b.add_tensor("c1", {1, 2, 2, 1}, data, Quant{{0.125f}, {0}, 0});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w1, bias}, {c1},
                 testkit::conv2d_options(Padding::VALID, 1, 1));
  const int c2 = b.add_tensor("c2", {1, 2, 2, 1}, data, Quant{{0.0625f}, {0}, 0});
  b.add_operator(BuiltinOperator::CONV_2D, {c1, w2, bias}, {c2},
                 testkit::conv2d_options(Padding::VALID, 1, 1));
  b.mark_output(c2);
  return b;
}

// Zeros are zero in any units, so each convolution reads zeros in its own
// input-times-filter units; any other shared value would be read by the
// second convolution in units it does not declare, and is refused.
TEST(Conversion, ASharedZeroBiasIsReadByEachConvolutionInItsOwnUnits) {
  for (const bool int16 : {true, false}) {
    SCOPED_TRACE(int16 ? "int16" : "int8");
    const Converted converted = convert(shared_bias_model(int16, 0));
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& first = file.layer(file.layer("c1").inputs.at(2));
    const vynx::LayerT& second = file.layer(file.layer("c2").inputs.at(2));
    EXPECT_EQ(first.name, "b");
    EXPECT_NE(second.name, "b");
    EXPECT_EQ(first.scale, std::vector<float>{0.125f});
    EXPECT_EQ(second.scale, std::vector<float>{0.0625f});
    EXPECT_EQ(testkit::numbers_of(*second.params.at(0)), testkit::Values{0});
    const std::optional<testkit::Array> c2 =
        testkit::computed_layer(file, {{"x", {1, -2, 5, -7}}}, "c2");
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->v, (testkit::Values{6, -12, 30, -42}));

    EXPECT_EQ(
        testkit::error_of([&] { convert(shared_bias_model(int16, 8)); }).message(),
        "operator 1 (CONV_2D): its bias 'b' has scale 0.125, but input scale times filter scale "
        "is 0.0625; CONV_2D adds the bias in those units, so its scale must be theirs");
  }
}

}  // namespace
}  // namespace bryndal
