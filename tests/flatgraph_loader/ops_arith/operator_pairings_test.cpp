// The operand types and rescales of the quantised operators without a
// filter (element-wise, pools, reductions, joins, softmax, activations,
// quantise steps, reshapes and moves): the forms TensorFlow Lite's kernels
// compute as defined convert, computing within a step of what both its
// kernel sets compute (the built-in set's values below, which
// tests/python/tflite_pairings.py makes again from the same models); the
// forms they compute otherwise, or on which the two sets disagree, are
// refused in one line.

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arith_fixtures.h"
#include "kit/computed_layers.h"
#include "kit/error_capture.h"

namespace bryndal {
namespace {
namespace operator_pairings {

using namespace arith_test;
using tflite::TensorType;

constexpr TensorType F32 = TensorType::FLOAT32;
constexpr TensorType U8 = TensorType::UINT8;
constexpr TensorType I8 = TensorType::INT8;
constexpr TensorType I16 = TensorType::INT16;

// 2^-15 is the step with which int16 values span -1 to just under 1, as the TANH forms need. In
// the int16 MUL forms, input scales of 1/256 have the product 2^-16, so an output step of kStep15
// rescales by 0.5 and one of kStep16 by 1.
const double kStep15 = std::ldexp(1.0, -15);
const double kStep16 = std::ldexp(1.0, -16);

// One operator to build: its types, plus whatever departs from the default quantisations and
// values. The override maps are keyed by tensor name, "a" and "b" for two data inputs, "x" for
// one, "y" for the output. Constant operands such as axes or a permutation are not listed in data;
// one_operator adds them.
struct Form {
  BuiltinOperator op;
  std::vector<TensorType> data;  // one or two data inputs
  TensorType output;
  // Overrides of the quantisations of the inputs (a or x, b) and output.
  std::map<std::string, std::pair<double, std::int64_t>> quant = {};
  // Overrides of the inputs' stored values.
  std::map<std::string, testkit::Values> values = {};
};

// The quantisations of the first and second data input and of the output,
// by type: 16-bit steps span the 8-bit ones' real range.
std::optional<std::pair<double, std::int64_t>> first_quant(TensorType t) {
  // Shows the shared range: uint8 starts at (0 - 128) x 0.05 = -6.4, and int16 at -32768 x 0.05 /
  // 256 = -6.4 too. Float has no parameters and gives nullopt.
  if (t == U8) return std::pair{0.05, 128};
  if (t == I8) return std::pair{0.05, 3};
  if (t == I16) return std::pair{0.05 / 256, 0};
  return std::nullopt;
}
std::optional<std::pair<double, std::int64_t>> second_quant(TensorType t) {
  // Scale and zero point differ from the first input's in the 8-bit types, so swapping the two
  // operands' parameters would change the results.
  if (t == U8) return std::pair{0.04, 100};
  if (t == I8) return std::pair{0.04, -2};
  if (t == I16) return std::pair{0.04 / 256, 0};
  return std::nullopt;
}
std::optional<std::pair<double, std::int64_t>> output_quant(TensorType t) {
  // The step is coarse enough for the sum of both inputs. In uint8 the largest sum is 6.35 + 6.2 =
  // 12.55 and the output reaches (255 - 120) x 0.1 = 13.5. Products can go past it and saturate,
  // which the uint8 MUL case shows with its zeros.
  if (t == U8) return std::pair{0.1, 120};
  if (t == I8) return std::pair{0.1, -5};
  if (t == I16) return std::pair{0.1 / 256, 0};
  return std::nullopt;
}

// Eight values, one per element of the [1, 2, 2, 2] inputs. The integer rows include both ends of
// the type, so that saturation and offsets are exercised; the float row holds real values.
testkit::Values stored_values(TensorType t) {
  if (t == U8) return {0, 255, 128, 7, 200, 64, 1, 254};
  if (t == I8) return {-128, 127, 0, -7, 100, -64, 1, -1};
  if (t == I16) return {-32768, 32767, 0, -3000, 12000, -64, 1, 20000};
  return {-3.5, 6, 0.25, -1, 2, 0, 1.5, -0.75};
}

// These operators work on stored integers without rescaling, so their output must have the input's
// quantisation. For the int8 average pool, the first channel's -128, 0, 100 and 1 average to
// -6.75, stored as -7. CONCATENATION is not among them: its output has its own step, and its
// inputs are rescaled into it.
bool moves_stored_values(BuiltinOperator op) {
  return op == BuiltinOperator::AVERAGE_POOL_2D || op == BuiltinOperator::MAX_POOL_2D ||
         op == BuiltinOperator::REDUCE_MAX || op == BuiltinOperator::RESHAPE ||
         op == BuiltinOperator::TRANSPOSE;
}

// The shapes follow from the options one_operator sets and must change together with them:
// reductions over axes 1 and 2 and 2x2 pools leave [1, 1, 1, 2], and joining on axis 3 gives 2 + 2
// = 4 channels. TRANSPOSE can use the default, because moving the last axis of [1, 2, 2, 2]
// forward gives the same shape.
std::vector<std::int32_t> output_shape(BuiltinOperator op) {
  switch (op) {
    case BuiltinOperator::MEAN:
    case BuiltinOperator::SUM:
    case BuiltinOperator::REDUCE_MAX:
    case BuiltinOperator::AVERAGE_POOL_2D:
    case BuiltinOperator::MAX_POOL_2D: return {1, 1, 1, 2};
    case BuiltinOperator::CONCATENATION: return {1, 2, 2, 4};
    case BuiltinOperator::RESHAPE: return {2, 4};
    default: return {1, 2, 2, 2};
  }
}

// One scale and one zero point make the quantisation per tensor. The scale is narrowed to float
// here, so steps such as 0.05 reach the model rounded. nullopt passes through and leaves a float
// tensor without parameters.
std::optional<Quant> quant_of(const std::optional<std::pair<double, std::int64_t>>& q) {
  if (!q) return std::nullopt;
  return Quant{{static_cast<float>(q->first)}, {q->second}};
}

// These names tie the parts together: they are the tensor names in the model, the keys of the
// override maps and of the computed inputs, and the names that the expected refusals quote.
std::vector<std::string> data_names(const Form& form) {
  return form.data.size() == 2 ? std::vector<std::string>{"a", "b"}
                               : std::vector<std::string>{"x"};
}

// The data inputs [1, 2, 2, 2] -> OP -> y, as the script builds them.
TfliteBuilder one_operator(const Form& form) {
  TfliteBuilder b;
  const std::vector<std::string> names = data_names(form);
  std::vector<std::int32_t> inputs;
  // An override by name wins; otherwise the position decides between the two default
  // quantisations, so an ADD's inputs differ even when they share a type.
  for (std::size_t i = 0; i < form.data.size(); ++i) {
    const auto found = form.quant.find(names[i]);
    const auto quant = found != form.quant.end()
                           ? std::optional(found->second)
                           : (i == 0 ? first_quant(form.data[i]) : second_quant(form.data[i]));
    inputs.push_back(b.add_input(names[i], {1, 2, 2, 2}, form.data[i], quant_of(quant)));
  }
  const auto found = form.quant.find("y");
  // The order matters: an explicit "y" first, then the first input's quantisation for operators
  // that keep stored values, then the default for the output type. The middle choice goes by the
  // input's type, so in the refused int16 RESHAPE into int8 the two sides share parameters and
  // differ in type alone.
  const auto out = found != form.quant.end() ? std::optional(found->second)
                   : moves_stored_values(form.op) ? first_quant(form.data[0])
                                                  : output_quant(form.output);
  const int y = b.add_tensor("y", output_shape(form.op), form.output, quant_of(out));
  tflite::BuiltinOptionsUnion options;
  // Besides choosing options, some cases append a constant operand to inputs. They follow the data
  // inputs, where TensorFlow Lite expects them, so the switch has to run before add_operator.
  switch (form.op) {
    case BuiltinOperator::ADD: options = testkit::options_of<tflite::AddOptionsT>(); break;
    case BuiltinOperator::SUB: options = testkit::options_of<tflite::SubOptionsT>(); break;
    case BuiltinOperator::MUL: options = testkit::options_of<tflite::MulOptionsT>(); break;
    case BuiltinOperator::MEAN:
    case BuiltinOperator::SUM:
    case BuiltinOperator::REDUCE_MAX:
      inputs.push_back(testkit::int32_constant(b, "axes", {1, 2}, {2}));
      // keep_dims leaves the reduced axes in place with extent 1, as the rank 4 output shape
      // requires.
      options = testkit::options_of<tflite::ReducerOptionsT>([](auto& o) { o.keep_dims = true; });
      break;
    case BuiltinOperator::AVERAGE_POOL_2D:
    case BuiltinOperator::MAX_POOL_2D:
      // One 2x2 window covers the whole 2x2 plane, so each channel gives one value.
      options = testkit::pool2d_options(tflite::Padding::VALID, 2, 2, 2, 2);
      break;
    case BuiltinOperator::CONCATENATION:
      options = testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 3; });
      break;
    case BuiltinOperator::SOFTMAX:
      options = testkit::options_of<tflite::SoftmaxOptionsT>([](auto& o) { o.beta = 1.0f; });
      break;
    case BuiltinOperator::RESHAPE:
      inputs.push_back(testkit::int32_constant(b, "shape", {2, 4}, {2}));
      options = testkit::options_of<tflite::ReshapeOptionsT>(
          [](auto& o) { o.new_shape = {2, 4}; });
      break;
    case BuiltinOperator::TRANSPOSE:
      // Moves the channels ahead of the rows and columns. The uint8 values 0, 255, 128, 7, 200,
      // 64, 1, 254 come out as 0, 128, 200, 1 and then 255, 7, 64, 254.
      inputs.push_back(testkit::int32_constant(b, "perm", {0, 3, 1, 2}, {4}));
      break;
    // The remaining operators, such as QUANTIZE, TANH or NEG, are added with empty options.
    default: break;
  }
  b.add_operator(form.op, inputs, {y}, std::move(options));
  b.mark_output(y);
  return b;
}

// A row expects one of two outcomes. An empty refusal means the form converts and computed is
// compared; otherwise computed stays empty and is not looked at.
struct PairingCase {
  std::string label;
  Form form;
  // The built-in kernels' stored (float: real) values, which the reference
  // kernels' lie within a step of; or the refusal.
  testkit::Values computed;
  // A fragment to be found in the message, not the whole of it, so some rows give the end of the
  // sentence alone.
  std::string refusal = "";
};

// A std::string and not a literal, so that the rows can join it to their own text with +.
const std::string kUnpaired = "; TensorFlow Lite's kernels do not pair these types";

// Converting forms come first, then refusals by type, then refusals by rescale. In the rows, the
// second braces list the data types, followed by the output type, the quantisation overrides and
// the value overrides. A form that changes sides must swap its refusal for computed values, or the
// reverse.
std::vector<PairingCase> cases() {
  using B = BuiltinOperator;
  // To trace a value, take uint8 ADD: a's 0 means -6.4, b's first value 254 means 6.16, and -0.24
  // / 0.1 + 120 = 117.6 is stored as 118. Refusals are traced in the same way: in int8 ADD at 2^10
  // the extremes are -64 and -32, and 96 x 1024 = 98304 steps leave int16. In int8 SUB, twice the
  // larger input scale over the output scale and 2^20 is 0.5 at 2^19, which converts, and 2 at
  // 2^21, which does not.
  return {
      // The forms the kernels pair, and rescales both sets compute alike.
      {"uint8 ADD", {B::ADD, {U8, U8}, U8}, {118, 144, 106, 99, 119, 99, 118, 143}},
      {"int8 ADD", {B::ADD, {I8, I8}, I8}, {-70, 58, -31, 31, 42, -38, 46, -57}},
      {"int16 ADD", {B::ADD, {I16, I16}, I16}, {-8384, 16384, -26, 3300, 4800, -32, 13107, -3107}},
      {"int8 SUB", {B::SUB, {I8, I8}, I8}, {-71, 56, 18, -51, 46, -39, -58, 43}},
      {"uint8 MUL", {B::MUL, {U8, U8}, U8}, {0, 0, 120, 0, 0, 84, 0, 0}},
      {"int8 MUL at 2^16, zero point 0",
       {B::MUL,
        {I8, I8},
        I8,
        {{"a", {0.5, 0}}, {"b", {0.25, 0}}, {"y", {0.125 / 65536, 0}}},
        {{"a", {1, -1, 2, 0, 3, -2, 1, 0}}, {"b", {1, 1, -1, 5, 0, 1, -1, 0}}}},
       {127, -128, -128, 0, 0, -128, -128, 0}},
      {"int16 MUL at 0.5",
       {B::MUL,
        {I16, I16},
        I16,
        {{"a", {1.0 / 256, 0}}, {"b", {1.0 / 256, 0}}, {"y", {kStep15, 0}}}},
       {-32768, 16384, 0, -32768, -32768, 0, 16384, -32768}},
      {"int8 SUB at 2^19",
       {B::SUB,
        {I8, I8},
        I8,
        {{"a", {0.5, 0}}, {"b", {0.25, 0}}, {"y", {1.0 / 524288, 0}}},
        {{"a", {0, 1, -1, 0, 2, 0, 0, 1}}, {"b", {0, 2, -2, 1, 4, 0, 0, 1}}}},
       {0, 0, 0, -128, 0, 0, 0, 127}},
      {"uint8 MEAN", {B::MEAN, {U8}, U8}, {97, 129}},
      {"int8 MEAN", {B::MEAN, {I8}, I8}, {-10, 0}},
      {"int16 MEAN", {B::MEAN, {I16}, I16}, {-2596, 6213}},
      {"uint8 SUM", {B::SUM, {U8}, U8, {{"y", {0.4, 100}}}}, {77, 109}},
      {"int8 REDUCE_MAX", {B::REDUCE_MAX, {I8}, I8}, {100, 127}},
      {"int8 AVERAGE_POOL_2D", {B::AVERAGE_POOL_2D, {I8}, I8}, {-7, 14}},
      {"int16 MAX_POOL_2D", {B::MAX_POOL_2D, {I16}, I16}, {12000, 32767}},
      {"uint8 CONCATENATION",
       {B::CONCATENATION, {U8, U8}, U8},
       {56, 184, 182, 80, 120, 59, 106, 160, 156, 88, 83, 131, 56, 183, 182, 80}},
      {"uint8 SOFTMAX", {B::SOFTMAX, {U8}, U8, {{"y", {1.0 / 256, 0}}}},
       {0, 255, 255, 1, 255, 0, 0, 255}},
      {"int8 SOFTMAX", {B::SOFTMAX, {I8}, I8, {{"y", {1.0 / 256, -128}}}},
       {-128, 127, 22, -22, 127, -128, 6, -6}},
      {"int8 LOGISTIC", {B::LOGISTIC, {I8}, I8, {{"y", {1.0 / 256, -128}}}},
       {-128, 127, -10, -31, 126, -119, -6, -13}},
      {"uint8 TANH", {B::TANH, {U8}, U8, {{"y", {1.0 / 128, 128}}}},
       {0, 255, 128, 0, 255, 0, 0, 255}},
      // The table's tanh, where the function's rounded value lies two steps
      // off at 0.7.
      {"int16 TANH",
       {B::TANH,
        {I16},
        I16,
        {{"x", {1e-4, 0}}, {"y", {kStep15, 0}}},
        {{"x", {-32768, 32767, 7000, -7000, 9000, 12345, -20000, 4}}}},
       {-32675, 32675, 19802, -19802, 23472, 27652, -31589, 13}},
      {"uint8 to int8 QUANTIZE", {B::QUANTIZE, {U8}, I8}, {-69, 59, -5, -65, 31, -37, -68, 58}},
      {"int16 to int8 QUANTIZE", {B::QUANTIZE, {I16}, I8}, {-69, 59, -5, -11, 18, -5, -5, 34}},
      {"float to int16 QUANTIZE", {B::QUANTIZE, {F32}, I16},
       {-8960, 15360, 640, -2560, 5120, 0, 3840, -1920}},
      {"int8 DEQUANTIZE", {B::DEQUANTIZE, {I8}, F32},
       {-6.55, 6.2, -0.15, -0.5, 4.85, -3.35, -0.1, -0.2}},
      {"int16 RESHAPE", {B::RESHAPE, {I16}, I16}, {-32768, 32767, 0, -3000, 12000, -64, 1, 20000}},
      {"uint8 TRANSPOSE", {B::TRANSPOSE, {U8}, U8}, {0, 128, 200, 1, 255, 7, 64, 254}},
      // Types the kernels accept and compute otherwise (ADD and SUB store the
      // sum in the inputs' type at the output's zero point; MEAN rescales by
      // the input type's offsets; NEG negates stored values; int16 EXP and
      // an int16 MUL into 8 bits some hundred steps off), or refuse.
      {"uint8 ADD into int8", {B::ADD, {U8, U8}, I8}, {},
       "operator 0 (ADD): its input 'a' is uint8 and its output 'y' int8" + kUnpaired},
      {"uint8 ADD into int16", {B::ADD, {U8, U8}, I16}, {}, "its output 'y' int16" + kUnpaired},
      {"int8 ADD into uint8", {B::ADD, {I8, I8}, U8}, {},
       "its input 'a' is int8 and its output 'y' uint8" + kUnpaired},
      {"int8 ADD into int16", {B::ADD, {I8, I8}, I16, {{"y", {0.001, 0}}}}, {},
       "its input 'a' is int8 and its output 'y' int16" + kUnpaired},
      {"int8 SUB into uint8", {B::SUB, {I8, I8}, U8}, {},
       "operator 0 (SUB): its input 'a' is int8 and its output 'y' uint8" + kUnpaired},
      {"int8 SUB into int16", {B::SUB, {I8, I8}, I16, {{"y", {0.001, 0}}}}, {},
       "its output 'y' int16" + kUnpaired},
      {"uint8 and int8 ADD", {B::ADD, {U8, I8}, U8}, {},
       "operator 0 (ADD): its input 'a' is uint8, its input 'b' int8 and its output 'y' uint8" +
           kUnpaired},
      {"int8 MEAN into uint8", {B::MEAN, {I8}, U8}, {},
       "operator 0 (MEAN): its input 'x' is int8 and its output 'y' uint8" + kUnpaired},
      {"uint8 MEAN into int8", {B::MEAN, {U8}, I8}, {},
       "its input 'x' is uint8 and its output 'y' int8" + kUnpaired},
      {"int8 MEAN into int16", {B::MEAN, {I8}, I16}, {}, "its output 'y' int16" + kUnpaired},
      {"int16 MUL into int8", {B::MUL, {I16, I16}, I8}, {},
       "operator 0 (MUL): its input 'a' is int16 and its output 'y' int8" + kUnpaired},
      {"int8 NEG", {B::NEG, {I8}, I8}, {},
       "operator 0 (NEG): its input 'x' is int8 and its output 'y' int8" + kUnpaired},
      {"int16 EXP", {B::EXP, {I16}, I16}, {},
       "operator 0 (EXP): its input 'x' is int16 and its output 'y' int16" + kUnpaired},
      {"uint8 CONCATENATION into int8", {B::CONCATENATION, {U8, U8}, I8}, {},
       "operator 0 (CONCATENATION): its input 'a' is uint8 and its output 'y' int8" + kUnpaired},
      {"int8 DEQUANTIZE into int8", {B::DEQUANTIZE, {I8}, I8}, {},
       "operator 0 (DEQUANTIZE): its input 'x' is int8 and its output 'y' int8" + kUnpaired},
      {"int8 QUANTIZE into int16", {B::QUANTIZE, {I8}, I16}, {},
       "operator 0 (QUANTIZE): its input 'x' is int8 and its output 'y' int16" + kUnpaired},
      {"int16 RESHAPE into int8", {B::RESHAPE, {I16}, I8}, {},
       "operator 0 (RESHAPE): its input 'x' is int16 and its output 'y' int8" + kUnpaired},
      {"uint8 LOGISTIC into int8", {B::LOGISTIC, {U8}, I8, {{"y", {1.0 / 256, -128}}}}, {},
       "operator 0 (LOGISTIC): its input 'x' is uint8 and its output 'y' int8" + kUnpaired},
      // A softmax of int16 data into uint8 holds no softmax in either set.
      {"int16 SOFTMAX into uint8", {B::SOFTMAX, {I16}, U8, {{"y", {1.0 / 256, 0}}}}, {},
       "operator 0 (SOFTMAX): its input 'x' is int16 and its output 'y' uint8" + kUnpaired},
      // Rescales the kernels compute otherwise than the layers, or on which
      // the two sets disagree.
      {"int16 MUL at 1",
       {B::MUL,
        {I16, I16},
        I16,
        {{"a", {1.0 / 256, 0}}, {"b", {1.0 / 256, 0}}, {"y", {kStep16, 0}}}},
       {},
       "operator 0 (MUL): its output 'y' rescales the product by 1 (the input scales' product "
       "over the output scale), and products of up to 1.07374e+09 shifted left by 1 bit leave "
       "int32, where TensorFlow Lite's 16-bit kernels wrap them"},
      {"int8 MUL at 2^30",
       {B::MUL,
        {I8, I8},
        I8,
        {{"a", {0.5, 0}}, {"b", {0.25, 0}}, {"y", {0.125 / 1073741824.0, 0}}}},
       {},
       "operator 0 (MUL): its output 'y' rescales the product by 1.07374e+09 (the input scales' "
       "product over the output scale), past the 2^30 TensorFlow Lite's 8-bit kernels rescale by"},
      {"uint8 MUL at 2, zero point 128",
       {B::MUL, {U8, U8}, U8, {{"a", {0.5, 128}}, {"b", {0.25, 128}}, {"y", {0.0625, 128}}}},
       {},
       "rescales the product by 2 (the input scales' product over the output scale), and "
       "rescaled products of up to 32768 with its zero point leave the int16 range TensorFlow "
       "Lite's built-in 8-bit kernels keep, where its two kernel sets compute different values"},
      {"int8 ADD at 2^10",
       {B::ADD, {I8, I8}, I8, {{"a", {0.5, 0}}, {"b", {0.25, 0}}, {"y", {1.0 / 1024, 0}}}},
       {},
       "operator 0 (ADD): its output 'y' takes sums of up to 98304 of its steps with its zero "
       "point, past the int16 range TensorFlow Lite's built-in 8-bit kernels keep, where its two "
       "kernel sets compute different values"},
      // At 2^20 TensorFlow Lite's kernels abort; past it both compute
      // values such as {-1, 1, 1, -1, 1, -1, -1, 1} where the differences
      // saturate at -128 and 127.
      {"int8 SUB at 2^21",
       {B::SUB, {I8, I8}, I8, {{"a", {0.5, 0}}, {"b", {0.25, 0}}, {"y", {1.0 / 2097152, 0}}}},
       {},
       "operator 0 (SUB): its output 'y' rescales the difference by 2 (twice the larger input "
       "scale over the output scale and 2^20), 1 or more, where TensorFlow Lite's 8-bit kernels "
       "compute other values"},
      {"uint8 SOFTMAX into other steps", {B::SOFTMAX, {U8}, U8}, {},
       "operator 0 (SOFTMAX): its output 'y' is uint8 of scale 0.1 and zero point 120; "
       "TensorFlow Lite's uint8 kernels store a softmax in steps of 2^-8 from zero point 0 only"},
      {"int8 SOFTMAX into int16", {B::SOFTMAX, {I8}, I16, {{"y", {kStep16, -32768}}}}, {},
       "operator 0 (SOFTMAX): its input 'x' is int8 and its output 'y' int16, where TensorFlow "
       "Lite's two kernel sets compute different values"},
      {"int16 TANH at 2^-12", {B::TANH, {I16}, I16, {{"x", {1.0 / 4096, 0}}, {"y", {kStep15, 0}}}},
       {},
       "operator 0 (TANH): its int16 input 'x' has the scale 2^-12, where TensorFlow Lite's two "
       "kernel sets compute different values"},
      {"int16 TANH into other steps", {B::TANH, {I16}, I16, {{"x", {1e-4, 0}}}}, {},
       "operator 0 (TANH): its int16 input 'x' has zero point 0 and its output 'y' scale "
       "0.000390625 and zero point 0; TensorFlow Lite's int16 kernels compute from zero point 0 "
       "into steps of 2^-15 of zero point 0 only"},
      {"int8 SUM", {B::SUM, {I8}, I8, {{"y", {0.4, 7}}}}, {},
       "operator 0 (SUM): its input 'x' and its output 'y' are int8, where TensorFlow Lite's two "
       "kernel sets compute different sums"},
  };
}

// Takes every row through the conversion. Rows with a refusal end at its message; the others have
// their converted layer computed on the stored inputs and compared with the kernels' values.
TEST(OperatorPairings, TypesAndRescalesTfliteComputesConvertTheOthersAreRefused) {
  for (const PairingCase& c : cases()) {
    SCOPED_TRACE(c.label);
    const TfliteBuilder b = one_operator(c.form);
    if (!c.refusal.empty()) {
      // The whole conversion runs inside the capture, so the refusal may come from any stage of
      // it, as long as it is a value error on a single line.
      const Error error = testkit::error_of([&] { convert_fixture(b); });
      const std::string message = error.message();
      EXPECT_EQ(error.kind(), ErrorKind::value);
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      continue;
    }
    const Converted converted = convert_fixture(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    std::map<std::string, testkit::Values> inputs;
    const std::vector<std::string> names = data_names(c.form);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto given = c.form.values.find(names[i]);
      testkit::Values values = stored_values(c.form.data[i]);
      // The second input gets the default values in reverse, so that the operands differ: uint8 0
      // in a meets 254 in b. If both held the same list, a SUB would mix up its operands far less
      // visibly. Overrides are used in the order given.
      if (i == 1) values = testkit::Values(values.rbegin(), values.rend());
      inputs[names[i]] = given != c.form.values.end() ? given->second : values;
    }
    // Runs the layer as written to the converted file, so the comparison covers the exported
    // types, scales and zero points as well as the choice of layer.
    const std::optional<testkit::Array> y = testkit::computed_layer(converted.file, inputs, "y");
    // The result is optional and is dereferenced right below, and the loop indexes both lists by
    // the expected size, so both checks must end the test when they fail.
    ASSERT_TRUE(y);
    ASSERT_EQ(y->v.size(), c.computed.size());
    // Within a step of the kernels' values (float: of a millionth).
    const double allowance = c.form.output == F32 ? 1e-6 : 1.0;
    // One step absorbs a different rounding but not a different method. In int16 TANH, the input
    // 7000 means 0.7, whose tanh times 2^15 rounds to 19804; the kernels' table gives 19802, so a
    // layer computing the plain function would fail here.
    for (std::size_t k = 0; k < c.computed.size(); ++k)
      EXPECT_LE(std::abs(y->v[k] - c.computed[k]), allowance) << "at " << k << ": " << y->v[k];
  }
}

}  // namespace operator_pairings
}  // namespace
}  // namespace bryndal
