// The operand types, bias options and rescales of the four convolutions
// with a bias that TensorFlow Lite's kernels compute as defined convert,
// computing the values its kernels compute (built-in and reference alike,
// given below); the types they do not pair and the rescales they compute
// otherwise than the file's layers, or otherwise in their two sets, are
// refused in one line.

#include <optional>
#include <string>
#include <vector>

#include "kit/computed_layers.h"
#include "kit/error_capture.h"
#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {
namespace pairings {

using namespace ops_conv_test;
using tflite::TensorType;

constexpr TensorType F32 = TensorType::FLOAT32;
constexpr TensorType U8 = TensorType::UINT8;
constexpr TensorType I8 = TensorType::INT8;
constexpr TensorType I16 = TensorType::INT16;
constexpr TensorType I32 = TensorType::INT32;
constexpr TensorType I64 = TensorType::INT64;

struct OperandForm {
  BuiltinOperator op;
  TensorType data;
  TensorType filter;
  std::optional<TensorType> bias;
  TensorType output;
  float filter_scale = 0.25f;
  // A bias of zeros in the units of a filter scale of 0.25, as TensorFlow's
  // 16x8 converter shares one among convolutions of other scales.
  bool zero_bias = false;
  // The bias type the options name (`quantized_bias_type`), where set.
  std::optional<TensorType> bias_option = std::nullopt;
  // The bias's stored values in place of {10, -20}.
  std::vector<double> biases = {};
  // The data's and the output's scales in place of those of their types.
  float data_scale = 0.0f;
  float output_scale = 0.0f;
};

std::vector<std::uint8_t> stored(TensorType type, const std::vector<double>& values) {
  switch (type) {
    case U8: return testkit::raw_bytes(std::vector<std::uint8_t>(values.begin(), values.end()));
    case I8: return testkit::raw_bytes(std::vector<std::int8_t>(values.begin(), values.end()));
    case I16: return testkit::raw_bytes(std::vector<std::int16_t>(values.begin(), values.end()));
    case I32: return testkit::raw_bytes(std::vector<std::int32_t>(values.begin(), values.end()));
    case I64: return testkit::raw_bytes(std::vector<std::int64_t>(values.begin(), values.end()));
    default: return testkit::raw_bytes(std::vector<float>(values.begin(), values.end()));
  }
}

// The data's scale and zero point by its type (16-bit data spans the real
// range of the 8-bit ones), and its stored values.
std::optional<Quant> data_quant(TensorType type) {
  if (type == U8) return Quant{{0.5f}, {128}};
  if (type == I8) return Quant{{0.5f}, {0}};
  if (type == I16) return Quant{{0.5f / 256}, {0}};
  return std::nullopt;
}

testkit::Values data_values(TensorType type) {
  if (type == U8) return {0, 130, 255, 7};
  if (type == I8) return {-7, 12, 100, -128};
  if (type == I16) return {-3000, 1200, 32767, -32768};
  return {-3.5, 6, 50, -64};
}

std::optional<Quant> output_quant(TensorType type) {
  if (type == U8) return Quant{{32.0f}, {125}};
  if (type == I8) return Quant{{1.0f}, {-3}};
  if (type == I16) return Quant{{0.125f}, {0}};
  return std::nullopt;
}

// x [1, 1, 2, 2] (FULLY_CONNECTED: [2, 2]) -> OP with two output channels
// -> y. The uint8 filter holds values of 128 and more, which a kernel that
// reads its bytes as int8 takes for negative ones.
TfliteBuilder one_operator(const OperandForm& form) {
  TfliteBuilder b;
  const bool dense = form.op == BuiltinOperator::FULLY_CONNECTED;
  const Dims shape = dense ? Dims{2, 2} : Dims{1, 1, 2, 2};
  std::optional<Quant> in_quant = data_quant(form.data);
  if (in_quant && form.data_scale != 0.0f) in_quant->scale = {form.data_scale};
  std::optional<Quant> out_quant = output_quant(form.output);
  if (out_quant && form.output_scale != 0.0f) out_quant->scale = {form.output_scale};
  const int x = b.add_input("x", shape, form.data, in_quant);
  const Dims filter_shape = form.op == BuiltinOperator::DEPTHWISE_CONV_2D ? Dims{1, 1, 1, 2}
                            : dense                                        ? Dims{2, 2}
                                                                           : Dims{2, 1, 1, 2};
  std::vector<double> taps{3, -2, 5, 1};
  if (form.filter == U8) taps = {200, 3, 5, 130};
  if (form.filter == I16) taps = {300, -2, 5, 1};
  if (form.filter == F32) taps = {0.75, -0.5, 1.25, 0.25};
  taps.resize(form.op == BuiltinOperator::DEPTHWISE_CONV_2D ? 2 : 4);
  const std::optional<Quant> filter_quant =
      form.filter == F32 ? std::nullopt : std::optional<Quant>(Quant{{form.filter_scale}, {0}});
  const int w = b.add_constant("w", stored(form.filter, taps), filter_shape, form.filter,
                               filter_quant);
  int bias = -1;
  if (form.bias) {
    const float in_scale = in_quant ? in_quant->scale[0] : 1.0f;
    const float units = in_scale * (form.zero_bias ? 0.25f : form.filter_scale);
    std::vector<double> values{10, -20};
    if (*form.bias == F32) values = {2, -5};
    if (form.zero_bias) values = {0, 0};
    if (!form.biases.empty()) values = form.biases;
    bias = b.add_constant("b", stored(*form.bias, values), {2}, *form.bias,
                          *form.bias == F32 ? std::nullopt
                                            : std::optional<Quant>(Quant{{units}, {0}}));
  }
  const int y = b.add_tensor("y", shape, form.output, out_quant);
  std::vector<std::int32_t> inputs{x, w};
  if (bias >= 0 || dense) inputs.push_back(bias);
  switch (form.op) {
    case BuiltinOperator::FULLY_CONNECTED: {
      tflite::BuiltinOptionsUnion options = testkit::fully_connected_options();
      if (form.bias_option) options.AsFullyConnectedOptions()->quantized_bias_type = *form.bias_option;
      b.add_operator(form.op, inputs, {y}, options);
      break;
    }
    case BuiltinOperator::CONV_2D: {
      tflite::BuiltinOptionsUnion options = testkit::conv2d_options(Padding::VALID, 1, 1);
      if (form.bias_option) options.AsConv2DOptions()->quantized_bias_type = *form.bias_option;
      b.add_operator(form.op, inputs, {y}, options);
      break;
    }
    case BuiltinOperator::DEPTHWISE_CONV_2D:
      b.add_operator(form.op, inputs, {y},
                     testkit::depthwise_conv2d_options(Padding::VALID, 1, 1, 1));
      break;
    default: {
      const int out_shape = int32_constant(b, "out_shape", {1, 1, 2, 2}, {4});
      std::vector<std::int32_t> transposed{out_shape, w, x};
      if (bias >= 0) transposed.push_back(bias);
      tflite::BuiltinOptionsUnion options = transpose_conv_options(Padding::SAME, 1, 1);
      if (form.bias_option) options.AsTransposeConvOptions()->quantized_bias_type = *form.bias_option;
      b.add_operator(form.op, transposed, {y}, options);
    }
  }
  b.mark_output(y);
  return b;
}

// Scales whose product in float32, 0.17750093, lies just above their
// product in double.
constexpr float kEdgeA = 0.6405921f;
constexpr float kEdgeB = 0.27708885f;
constexpr float kEdgeOut = kEdgeA * kEdgeB;

struct PairingCase {
  std::string label;
  OperandForm form;
  // The stored (float: real) values TensorFlow Lite's kernels compute, or
  // the refusal.
  testkit::Values computed;
  std::string refusal;
};

TEST(KernelPairings, TypesAndRescalesTfliteComputesConvertTheOthersAreRefused) {
  const BuiltinOperator fc = BuiltinOperator::FULLY_CONNECTED;
  const BuiltinOperator conv = BuiltinOperator::CONV_2D;
  const BuiltinOperator depthwise = BuiltinOperator::DEPTHWISE_CONV_2D;
  const BuiltinOperator transposed = BuiltinOperator::TRANSPOSE_CONV;
  const std::vector<PairingCase> cases{
      // The forms the kernels pair.
      {"int16 dense into int16", {fc, I16, I8, I64, I16}, {-44, -54, 640, 512}, ""},
      {"int16 dense into int16, no bias", {fc, I16, I8, std::nullopt, I16},
       {-45, -54, 640, 512}, ""},
      {"int8 dense", {fc, I8, I8, I32, I8}, {-7, -8, 68, 41}, ""},
      {"uint8 dense", {fc, U8, U8, I32, U8}, {25, 123, 223, 66}, ""},
      {"uint8 dense into int16", {fc, U8, U8, I32, I16}, {-25584, -400, 25047, -15115}, ""},
      {"float dense", {fc, F32, F32, F32, F32}, {-3.625, -7.875, 71.5, 41.5}, ""},
      {"int16 convolution", {conv, I16, I8, I64, I16}, {-44, -54, 640, 512}, ""},
      {"uint8 convolution", {conv, U8, U8, I32, U8}, {25, 123, 223, 66}, ""},
      {"int16 depthwise", {depthwise, I16, I8, I64, I16}, {-35, -9, 384, 256}, ""},
      {"int8 depthwise", {depthwise, I8, I8, I32, I8}, {-4, -9, 36, 27}, ""},
      {"int16 transposed", {transposed, I16, I8, I64, I16}, {-44, -54, 640, 512}, ""},
      {"uint8 transposed", {transposed, U8, U8, I32, U8}, {25, 123, 223, 66}, ""},
      // Rescales both compute alike: a tiny one is 0 (the output its zero
      // point), a large one within the shift and the 16-bit results.
      {"int8, filter scale 1e-30", {conv, I8, I8, I32, I8, 1e-30f, true}, {-3, -3, -3, -3}, ""},
      {"16x8, filter scale 1e-30", {conv, I16, I8, I64, I16, 1e-30f, true}, {0, 0, 0, 0}, ""},
      {"int8, rescale 2^29", {conv, I8, I8, I32, I8, 1073741824.0f, true},
       {-128, 127, -3, -3}, ""},
      {"int8 dense, rescale 2^16", {fc, I8, I8, std::nullopt, I8, 131072.0f},
       {-128, -128, 127, 127}, ""},
      {"16x8, filter scale 2", {depthwise, I16, I8, I64, I16, 2.0f, true},
       {-281, -75, 3072, 2048}, ""},
      {"16x8, filter scale 2^16", {transposed, I16, I8, I64, I16, 65536.0f, true},
       {-32768, -32768, 32767, 32767}, ""},
      // The bias type the options name: the 16-bit kernels take an int32
      // bias where they name int32, keeping its sums in int32, and refuse a
      // bias of another type than they name; the 8-bit ones read no option.
      {"int16 convolution, int32 bias named",
       {.op = conv, .data = I16, .filter = I8, .bias = I32, .output = I16, .bias_option = I32},
       {-44, -54, 640, 512}, ""},
      {"int16 dense, int32 bias named",
       {.op = fc, .data = I16, .filter = I8, .bias = I32, .output = I16, .bias_option = I32},
       {-44, -54, 640, 512}, ""},
      {"int16 transposed, int32 bias named",
       {.op = transposed, .data = I16, .filter = I8, .bias = I32, .output = I16,
        .bias_option = I32},
       {-44, -54, 640, 512}, ""},
      {"int16 convolution, int64 bias named",
       {.op = conv, .data = I16, .filter = I8, .bias = I64, .output = I16, .bias_option = I64},
       {-44, -54, 640, 512}, ""},
      {"int16 dense, no bias, int32 named",
       {.op = fc, .data = I16, .filter = I8, .bias = std::nullopt, .output = I16,
        .bias_option = I32},
       {-45, -54, 640, 512}, ""},
      {"int8 convolution, int64 named", {.op = conv, .data = I8, .filter = I8, .bias = I32,
                                         .output = I8, .bias_option = I64},
       {-7, -8, 68, 41}, ""},
      {"uint8 dense into int16, int64 named",
       {.op = fc, .data = U8, .filter = U8, .bias = I32, .output = I16, .bias_option = I64},
       {-25584, -400, 25047, -15115}, ""},
      {"int16 convolution, int64 bias, int32 named",
       {.op = conv, .data = I16, .filter = I8, .bias = I64, .output = I16, .bias_option = I32},
       {},
       "operator 0 (CONV_2D): its input 'x' is int16, its filter 'w' int8, its bias 'b' int64 "
       "(its options' quantized_bias_type is int32) and its output 'y' int16; TensorFlow Lite's "
       "kernels do not pair these types"},
      {"int16 dense, int32 bias, int64 named",
       {.op = fc, .data = I16, .filter = I8, .bias = I32, .output = I16, .bias_option = I64},
       {}, "its bias 'b' int32 (its options' quantized_bias_type is int64) and"},
      {"int16 transposed, int64 bias, int32 named",
       {.op = transposed, .data = I16, .filter = I8, .bias = I64, .output = I16,
        .bias_option = I32},
       {}, "its bias 'b' int64 (its options' quantized_bias_type is int32) and"},
      // Without the option the convolutions read an int32 bias as int64
      // (tens of thousands of steps off), and the reference dense kernel
      // does where the built-in one reads it right; the depthwise one
      // refuses it.
      {"int16 convolution, int32 bias unnamed", {conv, I16, I8, I32, I16}, {},
       "operator 0 (CONV_2D): its input 'x' is int16, its filter 'w' int8, its bias 'b' int32 "
       "(its options name no quantized_bias_type) and its output 'y' int16; TensorFlow Lite's "
       "kernels do not pair these types"},
      {"int16 dense, int32 bias unnamed", {fc, I16, I8, I32, I16}, {},
       "its bias 'b' int32 (its options name no quantized_bias_type) and"},
      {"int16 depthwise, int32 bias", {depthwise, I16, I8, I32, I16}, {},
       "operator 0 (DEPTHWISE_CONV_2D): its input 'x' is int16, its filter 'w' int8, its bias "
       "'b' int32 and its output 'y' int16; TensorFlow Lite's kernels do not pair these types"},
      // Sums kept in int32 (an int32 bias; no bias where int32 is named, or
      // of the built-in dense kernel, whose reference one keeps 64 bits)
      // wrap once shifted past it, where the file's 16-bit layers keep 64
      // bits: refused past it, converted within it.
      {"16x8 convolution, int32 bias named, filter scale 2^16",
       {.op = conv, .data = I16, .filter = I8, .bias = I32, .output = I16,
        .filter_scale = 65536.0f, .zero_bias = true, .bias_option = I32},
       {-32768, -32768, 32767, 32767}, ""},
      {"16x8 convolution, int32 bias named, filter scale 2^19",
       {.op = conv, .data = I16, .filter = I8, .bias = I32, .output = I16,
        .filter_scale = 524288.0f, .zero_bias = true, .bias_option = I32},
       {},
       "operator 0 (CONV_2D): its output channel 0 rescales its sums by 8192 (input scale times "
       "filter scale over output scale), and sums of up to 163840 shifted left by 14 bits leave "
       "the int32 TensorFlow Lite's 16-bit kernels keep them in with an int32 bias"},
      {"16x8 dense, no bias, filter scale 2^16", {fc, I16, I8, std::nullopt, I16, 65536.0f},
       {-32768, -32768, 32767, 32767}, ""},
      {"16x8 dense, no bias, filter scale 2^19", {fc, I16, I8, std::nullopt, I16, 524288.0f},
       {}, "shifted left by 14 bits leave the int32 TensorFlow Lite's 16-bit kernels keep them "
           "in without a bias"},
      {"16x8 transposed, no bias, filter scale 2^19",
       {transposed, I16, I8, std::nullopt, I16, 524288.0f}, {-32768, -32768, 32767, 32767}, ""},
      {"16x8 transposed, no bias, int32 named, filter scale 2^19",
       {.op = transposed, .data = I16, .filter = I8, .bias = std::nullopt, .output = I16,
        .filter_scale = 524288.0f, .bias_option = I32},
       {}, "keep them in without a bias"},
      // Types the kernels accept and read otherwise.
      {"int16 dense into int8", {fc, I16, I8, I64, I8}, {},
       "operator 0 (FULLY_CONNECTED): its input 'x' is int16, its filter 'w' int8, its bias 'b' "
       "int64 and its output 'y' int8; TensorFlow Lite's kernels do not pair these types"},
      {"int8 dense into uint8", {fc, I8, I8, I32, U8}, {},
       "operator 0 (FULLY_CONNECTED): its input 'x' is int8, its filter 'w' int8, its bias 'b' "
       "int32 and its output 'y' uint8; TensorFlow Lite's kernels do not pair these types"},
      {"int8 dense into int16", {fc, I8, I8, I32, I16}, {}, "its output 'y' int16;"},
      {"int16 dense, int32 bias", {fc, I16, I8, I32, I16}, {}, "its bias 'b' int32"},
      {"uint8 dense, int8 filter", {fc, U8, I8, I32, U8}, {}, "its filter 'w' int8"},
      {"uint8 filter, float dense", {fc, F32, U8, F32, F32}, {}, "its filter 'w' uint8"},
      {"16x8 convolution, uint8 filter", {conv, I16, U8, I64, I16}, {},
       "operator 0 (CONV_2D): its input 'x' is int16, its filter 'w' uint8, its bias 'b' int64 "
       "and its output 'y' int16; TensorFlow Lite's kernels do not pair these types"},
      {"16x8 depthwise, uint8 filter", {depthwise, I16, U8, std::nullopt, I16}, {},
       "operator 0 (DEPTHWISE_CONV_2D): its input 'x' is int16, its filter 'w' uint8 and its "
       "output 'y' int16; TensorFlow Lite's kernels do not pair these types"},
      {"int16 convolution, int32 bias", {conv, I16, I8, I32, I16}, {}, "its bias 'b' int32"},
      {"int16 transposed, int32 bias", {transposed, I16, I8, I32, I16}, {},
       "its bias 'b' int32"},
      {"int8 convolution, int16 filter", {conv, I8, I16, I32, I8}, {}, "its filter 'w' int16"},
      {"int8 transposed, uint8 filter", {transposed, I8, U8, I32, I8}, {},
       "its filter 'w' uint8"},
      // Rescales the kernels compute otherwise.
      {"int8, filter scale 1e30", {conv, I8, I8, I32, I8, 1e30f, true}, {},
       "operator 0 (CONV_2D): its output channel 0 rescales its sums by 5e+29 (input scale "
       "times filter scale over output scale), past the 2^30 TensorFlow Lite's 8-bit kernels "
       "rescale by"},
      {"int8 dense, rescale 2^30", {fc, I8, I8, std::nullopt, I8, 2147483648.0f}, {},
       "past the 2^30"},
      {"int8 dense, rescale 2^21", {fc, I8, I8, std::nullopt, I8, 4194304.0f}, {},
       "operator 0 (FULLY_CONNECTED): its output channel 0 rescales its sums by 2.09715e+06 "
       "(input scale times filter scale over output scale), and sums of up to 640 shifted left "
       "by 22 bits leave int32, where TensorFlow Lite's two dense kernel sets compute different "
       "values"},
      {"16x8, filter scale 1e30", {conv, I16, I8, I64, I16, 1e30f, true}, {},
       "operator 0 (CONV_2D): its output channel 0 rescales its sums by 1.5625e+28 (input scale "
       "times filter scale over output scale), and sums of up to 163840 rescaled leave the "
       "int32 range TensorFlow Lite's 16-bit kernels keep"},
      {"16x8 transposed, filter scale 2^20", {transposed, I16, I8, I64, I16, 1048576.0f, true},
       {}, "rescaled leave the int32 range"},
      // 8-bit dense sums whose shift leaves int32 at a rescale of 1 and
      // more: the built-in kernel wraps them, the reference one does not.
      // A sum that leaves int32 itself wraps in both and in the layers.
      {"int8 dense, rescale 1, biases 2^30 - 1000",
       {.op = fc, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = 2.0f,
        .biases = {1073740824, -1073740824}},
       {127, -128, 127, -128}, ""},
      {"int8 dense, rescale 1, biases 2^30", {.op = fc, .data = I8, .filter = I8, .bias = I32,
                                              .output = I8, .filter_scale = 2.0f,
                                              .biases = {1073741824, -1073741824}},
       {}, "rescales its sums by 1 (input scale times filter scale over output scale), and sums "
           "of up to 1.07374e+09 shifted left by 1 bits leave int32"},
      {"int8 dense, rescale 1, biases at int32's ends",
       {.op = fc, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = 2.0f,
        .biases = {2147483647, -2147483648.0}},
       {}, "sums of up to 2.14748e+09 shifted left by 1 bits leave int32"},
      {"int8 dense, rescale 0.5, biases at int32's ends",
       {.op = fc, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = 1.0f,
        .biases = {2147483647, -2147483648.0}},
       {127, 127, -128, -128}, ""},
      {"int8 dense, rescale 2, biases at int32's ends",
       {.op = fc, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = 4.0f,
        .biases = {2147483647, -2147483648.0}},
       {}, "shifted left by 2 bits leave int32"},
      // Scales whose product is just below the output scale in double and
      // exactly it in float32: the kernels of uint8 data and the dense ones
      // of one filter scale take the float32 product, a rescale of 1 and a
      // shift of 1, where the layers shift by 0; the others rescale as the
      // layers do.
      {"int8 dense, rescale 1 in float32, biases 2^30 + 5",
       {.op = fc, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = kEdgeB,
        .biases = {1073741829, -1073741829}, .data_scale = kEdgeA, .output_scale = kEdgeOut},
       {},
       "operator 0 (FULLY_CONNECTED): its output channel 0 rescales its sums by 1 (input scale "
       "times filter scale over output scale), and sums of up to 1.07374e+09 shifted left by 1 "
       "bits leave int32, where TensorFlow Lite's two dense kernel sets compute different "
       "values"},
      {"int8 dense, rescale 1 in float32, biases 2^30 - 1000",
       {.op = fc, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = kEdgeB,
        .biases = {1073740824, -1073740824}, .data_scale = kEdgeA, .output_scale = kEdgeOut},
       {127, -128, 127, -128}, ""},
      {"uint8 dense, rescale 1 in float32, biases 2^30 + 5",
       {.op = fc, .data = U8, .filter = U8, .bias = I32, .output = U8, .filter_scale = kEdgeB,
        .biases = {1073741829, -1073741829}, .data_scale = kEdgeA, .output_scale = kEdgeOut},
       {}, "shifted left by 1 bits leave int32, where TensorFlow Lite's two dense kernel sets"},
      {"uint8 convolution, rescale 1 in float32, biases 2^30 + 5",
       {.op = conv, .data = U8, .filter = U8, .bias = I32, .output = U8, .filter_scale = kEdgeB,
        .biases = {1073741829, -1073741829}, .data_scale = kEdgeA, .output_scale = kEdgeOut},
       {},
       "operator 0 (CONV_2D): its output channel 0 rescales its sums by 1 (input scale times "
       "filter scale over output scale), which TensorFlow Lite's kernels, taking the scales' "
       "product in float32, shift by 1 bits and the file's layers by 0, and sums of up to "
       "1.07377e+09 leave int32 shifted left by 1 bits"},
      {"uint8 transposed, rescale 1 in float32, biases 2^30 + 5",
       {.op = transposed, .data = U8, .filter = U8, .bias = I32, .output = U8,
        .filter_scale = kEdgeB, .biases = {1073741829, -1073741829}, .data_scale = kEdgeA,
        .output_scale = kEdgeOut},
       {}, "taking the scales' product in float32, shift by 1 bits and the file's layers by 0"},
      {"uint8 convolution, rescale 1 in float32, biases 2^30 - 26000",
       {.op = conv, .data = U8, .filter = U8, .bias = I32, .output = U8, .filter_scale = kEdgeB,
        .biases = {1073715824, -1073715824}, .data_scale = kEdgeA, .output_scale = kEdgeOut},
       {255, 0, 255, 0}, ""},
      {"uint8 dense, rescale 1 in float32, biases 2^30 - 26000",
       {.op = fc, .data = U8, .filter = U8, .bias = I32, .output = U8, .filter_scale = kEdgeB,
        .biases = {1073715824, -1073715824}, .data_scale = kEdgeA, .output_scale = kEdgeOut},
       {255, 0, 255, 0}, ""},
      {"int8 convolution, rescale 1 in float32, biases 2^30 + 5",
       {.op = conv, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = kEdgeB,
        .biases = {1073741829, -1073741829}, .data_scale = kEdgeA, .output_scale = kEdgeOut},
       {127, -128, 127, -128}, ""},
      // Those scales move a bias near int32's ends by tens of units in the
      // layers, which take it in units of the product in double: the sums
      // the kernels wrap are not those the layers do.
      {"int8 convolution, rescale 1 in float32, biases at int32's ends",
       {.op = conv, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = kEdgeB,
        .biases = {2147483647, -2147483648.0}, .data_scale = kEdgeA, .output_scale = kEdgeOut},
       {},
       "operator 0 (CONV_2D): its output channel 0 rescales its sums by 1 (input scale times "
       "filter scale over output scale), and its bias 2147483647 on that channel, which the "
       "file's layers add as 2147483709 in those units, takes sums of up to 2.14748e+09 past "
       "int32 otherwise than TensorFlow Lite's kernels, which add it as stored"},
      {"int8 convolution, rescale 0.5, biases at int32's ends",
       {.op = conv, .data = I8, .filter = I8, .bias = I32, .output = I8, .filter_scale = 1.0f,
        .biases = {2147483647, -2147483648.0}},
       {127, 127, -128, -128}, ""},
      {"int8 depthwise, rescale 0.5, biases at int32's ends",
       {.op = depthwise, .data = I8, .filter = I8, .bias = I32, .output = I8,
        .filter_scale = 1.0f, .biases = {2147483647, -2147483648.0}},
       {127, 127, -128, -128}, ""},
      {"int8 depthwise, rescale 1 in float32, biases 2^30 + 5",
       {.op = depthwise, .data = I8, .filter = I8, .bias = I32, .output = I8,
        .filter_scale = kEdgeB, .biases = {1073741829, -1073741829}, .data_scale = kEdgeA,
        .output_scale = kEdgeOut},
       {127, -128, 127, -128}, ""},
  };
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.label);
    const TfliteBuilder b = one_operator(c.form);
    if (!c.refusal.empty()) {
      const std::string message = testkit::error_of([&] { convert(b); }).message();
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      continue;
    }
    // Each case is judged on its own: a refusal here fails it alone.
    std::optional<Converted> converted;
    try {
      converted = convert(b);
    } catch (const Error& error) {
      ADD_FAILURE() << error.message();
      continue;
    }
    if (!converted->file.ok()) {
      ADD_FAILURE() << converted->file.problem();
      continue;
    }
    const std::optional<testkit::Array> y =
        testkit::computed_layer(converted->file, {{"x", data_values(c.form.data)}}, "y");
    EXPECT_TRUE(y);
    if (y) {
      EXPECT_EQ(y->v, c.computed);
    }
  }
}

}  // namespace pairings
}  // namespace
}  // namespace bryndal
