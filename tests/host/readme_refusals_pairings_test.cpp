// The refusals the README quotes of the operand types, quantisations and
// rescales TensorFlow Lite's kernels compute otherwise than the file's
// layers: an output requantised where the operator computes on stored
// values, a convolution's bias or filter quantised unlike its units, the
// types the kernels do not pair, the rescales they shift or wrap, and the
// quantised forms they compute by another formula. Each is the line a
// conversion of a small model prints; the rows join the others of the
// `refusals-tflite` block in readme_refusals_test.cpp, whose test checks
// them in README order.

#include <optional>
#include <utility>
#include <vector>

#include "host/readme_refusals.h"

namespace bryndal::host_test {
namespace readme_refusals {

// An int8 AVERAGE_POOL_2D, RESHAPE or MAXIMUM whose output has twice its
// input's scale.
RefusedModel requantising(BuiltinOperator op) {
  if (op == BuiltinOperator::MAXIMUM)
    return with_bound(op, TensorType::INT8, 0, Quant{{0.2f}, {0}});
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, Quant{{0.1f}, {0}});
  const Quant doubled{{0.2f}, {0}};
  int y;
  if (op == BuiltinOperator::AVERAGE_POOL_2D) {
    y = b.add_tensor("y", {1, 2, 2, 2}, TensorType::INT8, doubled);
    b.add_operator(op, {x}, {y}, testkit::pool2d_options(tflite::Padding::VALID, 2, 2, 2, 2));
  } else {
    const int shape = b.add_constant("shape", Tensor::from_vector<std::int32_t>({1, 32}, {2}));
    y = b.add_tensor("y", {1, 32}, TensorType::INT8, doubled);
    b.add_operator(op, {x, shape}, {y});
  }
  b.mark_output(y);
  return tflite_model(b);
}

// An int8 reduction over axis 1 of [1, 4, 2] whose output has the
// quantisation `out` (the input's is 0.1, zero point -3).
RefusedModel quantised_reduction(BuiltinOperator op, const Quant& out) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 2}, TensorType::INT8, Quant{{0.1f}, {-3}});
  const int axes = b.add_constant("axes", Tensor::from_vector<std::int32_t>({1}, {1}));
  const int y = b.add_tensor("y", {1, 2}, TensorType::INT8, out);
  b.add_operator(op, {x, axes}, {y}, testkit::options_of<tflite::ReducerOptionsT>());
  b.mark_output(y);
  return tflite_model(b);
}

RefusedModel quantised_log_softmax() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8}, TensorType::INT8, Quant{{0.1f}, {0}});
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, Quant{{16.0f / 256}, {127}});
  b.add_operator(BuiltinOperator::LOG_SOFTMAX, {x}, {y},
                 testkit::options_of<tflite::LogSoftmaxOptionsT>());
  b.mark_output(y);
  return tflite_model(b);
}

// a [1, 4] OP b -> y, of the types and quantisations given.
RefusedModel quantised_binary(BuiltinOperator op, TensorType data, TensorType out,
                              const Quant& a_quant, const Quant& b_quant, const Quant& y_quant) {
  TfliteBuilder b;
  const int a = b.add_input("a", {1, 4}, data, a_quant);
  const int c = b.add_input("b", {1, 4}, data, b_quant);
  const int y = b.add_tensor("y", {1, 4}, out, y_quant);
  tflite::BuiltinOptionsUnion options = testkit::options_of<tflite::MulOptionsT>();
  if (op == BuiltinOperator::ADD) options = testkit::options_of<tflite::AddOptionsT>();
  if (op == BuiltinOperator::SUB) options = testkit::options_of<tflite::SubOptionsT>();
  b.add_operator(op, {a, c}, {y}, std::move(options));
  b.mark_output(y);
  return tflite_model(b);
}

// x [1, 8] -> OP -> y, of the types and quantisations given.
RefusedModel quantised_unary(BuiltinOperator op, TensorType data, TensorType out,
                             const Quant& x_quant, const Quant& y_quant) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8}, data, x_quant);
  const int y = b.add_tensor("y", {1, 8}, out, y_quant);
  tflite::BuiltinOptionsUnion options;
  if (op == BuiltinOperator::SOFTMAX)
    options = testkit::options_of<tflite::SoftmaxOptionsT>([](auto& o) { o.beta = 1.0f; });
  b.add_operator(op, {x}, {y}, std::move(options));
  b.mark_output(y);
  return tflite_model(b);
}

// int8 values into float32 ones: the int8 form computes the kernel's table
// between a dequantisation and a requantisation, which this one lacks.
RefusedModel quantised_gelu() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{0.1f}, {0}});
  const int y = b.add_tensor("y", {1, 4}, TensorType::FLOAT32);
  b.add_operator(BuiltinOperator::GELU, {x}, {y}, testkit::options_of<tflite::GeluOptionsT>());
  b.mark_output(y);
  return tflite_model(b);
}

// An int8 CONV_2D of two channels, 1x1, with the filter, bias and output
// quantised as given and the fused activation `code`.
RefusedModel int8_conv(const Quant& filter, const Quant& bias, const Quant& output,
                       tflite::ActivationFunctionType code = tflite::ActivationFunctionType::NONE) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 1, 1, 2}, TensorType::INT8, filter);
  const int b_index = b.add_constant("b", testkit::raw_bytes(std::vector<std::int32_t>{8, 8}),
                                     {2}, TensorType::INT32, bias);
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::INT8, output);
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, b_index}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1, code));
  b.mark_output(y);
  return tflite_model(b);
}

// Bias scale twice input scale times filter scale.
RefusedModel conv_bias_of_another_scale() {
  return int8_conv(Quant{{0.5f}, {0}}, Quant{{0.5f}, {0}}, Quant{{0.5f}, {0}});
}

// A bias zero point of 5 on channel 1, which TensorFlow Lite's kernels never read.
RefusedModel conv_bias_zero_point() {
  return int8_conv(Quant{{0.5f}, {0}}, Quant{{0.25f, 0.25f}, {0, 5}}, Quant{{0.5f}, {0}});
}

// A filter zero point of 3.
RefusedModel conv_filter_zero_point() {
  return int8_conv(Quant{{0.5f}, {3}}, Quant{{0.25f}, {0}}, Quant{{0.5f}, {0}});
}

// Per-channel filter scales along the input channels.
RefusedModel conv_filter_scales_along_inputs() {
  return int8_conv(Quant{{0.5f, 0.25f}, {0, 0}, 3}, Quant{{0.25f, 0.125f}, {0, 0}},
                   Quant{{0.5f}, {0}});
}

// An int16 FULLY_CONNECTED into int8, which TensorFlow Lite's kernels
// accept and compute otherwise than the types define.
RefusedModel int16_dense_into_int8() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2}, TensorType::INT16, Quant{{0.001f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 2}, TensorType::INT8, Quant{{0.25f}, {0}});
  const int y = b.add_tensor("y", {1, 2}, TensorType::INT8, Quant{{0.5f}, {0}});
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y},
                 testkit::fully_connected_options());
  b.mark_output(y);
  return tflite_model(b);
}

// An int16 CONV_2D of filter scale 1e30 and a bias of zeros in other units.
RefusedModel int16_conv_of_filter_scale_1e30() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT16, Quant{{0.001f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 1, 1, 2}, TensorType::INT8, Quant{{1e30f}, {0}});
  const int bias = b.add_constant("b", testkit::raw_bytes(std::vector<std::int64_t>{0, 0}), {2},
                                  TensorType::INT64, Quant{{0.00025f}, {0}});
  const int y = b.add_tensor("y", {1, 4, 4, 2}, TensorType::INT16, Quant{{0.001f}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// An 8-bit CONV_2D whose scales' product is its output scale in float32 and
// just below it in double, of the biases given.
RefusedModel conv_of_float32_rescale_of_one(TensorType type, std::vector<std::int32_t> biases) {
  constexpr float kData = 0.6405921f;
  constexpr float kFilter = 0.27708885f;
  const bool unsigned_data = type == TensorType::UINT8;
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, type, Quant{{kData}, {unsigned_data ? 128 : 0}});
  const std::vector<std::uint8_t> taps =
      unsigned_data ? testkit::raw_bytes(std::vector<std::uint8_t>{3, 1, 2, 4})
                    : testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4});
  const int w = b.add_constant("w", taps, {2, 1, 1, 2}, type, Quant{{kFilter}, {0}});
  const int bias = b.add_constant("b", testkit::raw_bytes(std::move(biases)), {2},
                                  TensorType::INT32, Quant{{kData * kFilter}, {0}});
  const int y = b.add_tensor("y", {1, 4, 4, 2}, type, Quant{{kData * kFilter}, {0}});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return tflite_model(b);
}

// A uint8 one of biases near 2^30.
RefusedModel uint8_conv_of_float32_rescale_of_one() {
  return conv_of_float32_rescale_of_one(TensorType::UINT8, {1073741829, -1073741829});
}

// An int8 one of a bias at int32's top, which the file's layers add 62
// units higher.
RefusedModel int8_conv_of_bias_at_the_top() {
  return conv_of_float32_rescale_of_one(TensorType::INT8, {2147483647, 0});
}

// An int16 FULLY_CONNECTED without a bias at a rescale of 2^13.
RefusedModel int16_dense_of_rescale_2_to_13() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2}, TensorType::INT16, Quant{{0.001f}, {0}});
  const int w = b.add_constant("w", testkit::raw_bytes(std::vector<std::int8_t>{3, 1, 2, 4}),
                               {2, 2}, TensorType::INT8, Quant{{0.25f}, {0}});
  const int y = b.add_tensor("y", {1, 2}, TensorType::INT16, Quant{{0.00025f / 8192}, {0}});
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y},
                 testkit::fully_connected_options());
  b.mark_output(y);
  return tflite_model(b);
}

// A SAME TRANSPOSE_CONV of 2 rows at stride 2 asked for 5.
RefusedModel transpose_conv_of_misfit_output() {
  TfliteBuilder b;
  const int shape = b.add_constant("shape", Tensor::from_vector<std::int32_t>({1, 5, 5, 1}, {4}));
  const int w = b.add_constant("w", Tensor::full(DType::float32, {1, 3, 3, 1}, 0.5));
  const int x = b.add_input("x", {1, 2, 2, 1});
  const int y = b.add_tensor("y", {1, 5, 5, 1});
  b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x}, {y},
                 testkit::options_of<tflite::TransposeConvOptionsT>([](auto& o) {
                   o.padding = tflite::Padding::SAME;
                   o.stride_w = 2;
                   o.stride_h = 2;
                 }));
  b.mark_output(y);
  return tflite_model(b);
}

// int16 inputs joined under another scale than the second one's.
RefusedModel int16_concatenation_of_other_scales() {
  TfliteBuilder b;
  const int a = b.add_input("a", {1, 4}, TensorType::INT16, Quant{{0.001f}, {0}});
  const int c = b.add_input("c", {1, 4}, TensorType::INT16, Quant{{0.002f}, {0}});
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT16, Quant{{0.001f}, {0}});
  b.add_operator(BuiltinOperator::CONCATENATION, {a, c}, {y},
                 testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 1; }));
  b.mark_output(y);
  return tflite_model(b);
}

std::vector<Refusal> tflite_pairing_refusals() {
  return {
      {"computes on the stored values, so the output must be quantised like the input",
       {[] { return requantising(BuiltinOperator::AVERAGE_POOL_2D); },
        [] { return requantising(BuiltinOperator::RESHAPE); },
        [] { return requantising(BuiltinOperator::MAXIMUM); },
        int16_concatenation_of_other_scales}},
      {"adds the bias in those units, so its scale must be theirs",
       {conv_bias_of_another_scale}},
      {"adds the stored bias as it is, taking its zero point as 0", {conv_bias_zero_point}},
      {"takes an int8 filter's zero point as 0", {conv_filter_zero_point}},
      {"applies them along its output channels", {conv_filter_scales_along_inputs}},
      {"TensorFlow Lite's kernels do not pair these types", {int16_dense_into_int8}},
      {"past the 2^30 TensorFlow Lite's 8-bit kernels rescale by",
       {[] {
         return int8_conv(Quant{{1e30f}, {0}}, Quant{{5e29f}, {0}}, Quant{{0.5f}, {0}});
       }}},
      {"leave int32 shifted left by", {uint8_conv_of_float32_rescale_of_one}},
      {"past int32 otherwise than TensorFlow Lite's kernels, which add it as stored",
       {int8_conv_of_bias_at_the_top}},
      {"rescaled leave the int32 range", {int16_conv_of_filter_scale_1e30}},
      {"TensorFlow Lite's 16-bit kernels keep them in", {int16_dense_of_rescale_2_to_13}},
      {"pad it as for an input of", {transpose_conv_of_misfit_output}},
      {"its layers compute on float32 values", {quantised_gelu}},
      {"is not supported: its output is quantised",
       {[] { return quantised_reduction(BuiltinOperator::REDUCE_MAX, {{0.2f}, {0}}); },
        [] { return quantised_reduction(BuiltinOperator::REDUCE_MIN, {{0.2f}, {0}}); },
        [] { return quantised_reduction(BuiltinOperator::SUM, {{0.1f}, {-3}}); }}},
      {"requantises after every factor",
       {[] { return quantised_reduction(BuiltinOperator::REDUCE_PROD, {{0.2f}, {0}}); }}},
      {"form of LOG_SOFTMAX is not supported", {quantised_log_softmax}},
      {"TensorFlow Lite's kernels do not pair these types",
       {[] {
          return quantised_binary(BuiltinOperator::ADD, TensorType::UINT8, TensorType::INT8,
                                  {{0.05f}, {128}}, {{0.04f}, {100}}, {{0.1f}, {-5}});
        },
        [] {
          return quantised_unary(BuiltinOperator::NEG, TensorType::INT8, TensorType::INT8,
                                 {{0.05f}, {3}}, {{0.1f}, {-5}});
        }}},
      {"where TensorFlow Lite's 16-bit kernels wrap them",
       {[] {
         return quantised_binary(BuiltinOperator::MUL, TensorType::INT16, TensorType::INT16,
                                 {{1.0f / 256}, {0}}, {{1.0f / 256}, {0}},
                                 {{1.0f / 65536}, {0}});
       }}},
      {"TensorFlow Lite's built-in 8-bit kernels keep",
       {[] {
         return quantised_binary(BuiltinOperator::ADD, TensorType::INT8, TensorType::INT8,
                                 {{0.5f}, {0}}, {{0.25f}, {0}}, {{1.0f / 1024}, {0}});
       }}},
      {"where TensorFlow Lite's 8-bit kernels compute other values",
       {[] {
         return quantised_binary(BuiltinOperator::SUB, TensorType::INT8, TensorType::INT8,
                                 {{0.5f}, {0}}, {{0.25f}, {0}}, {{1.0f / 1048576}, {0}});
       }}},
      {"where TensorFlow Lite's two kernel sets compute different values",
       {[] {
         return quantised_unary(BuiltinOperator::SOFTMAX, TensorType::INT8, TensorType::INT16,
                                {{0.05f}, {3}}, {{1.0f / 65536}, {-32768}});
       }}},
      {"compute different sums",
       {[] { return quantised_reduction(BuiltinOperator::SUM, {{0.4f}, {7}}); }}},
      {"store a softmax in steps of",
       {[] {
         return quantised_unary(BuiltinOperator::SOFTMAX, TensorType::UINT8, TensorType::UINT8,
                                {{0.05f}, {128}}, {{0.1f}, {120}});
       }}},
      {"int16 kernels compute from zero point 0 into steps of 2^-15",
       {[] {
         return quantised_unary(BuiltinOperator::TANH, TensorType::INT16, TensorType::INT16,
                                {{1e-4f}, {0}}, {{1.0f / 4096}, {0}});
       }}},
  };
}

}  // namespace readme_refusals
}  // namespace bryndal::host_test
