// What TensorFlow Lite's kernels of the operators without a filter compute
// as their operands' types define, and what they compute otherwise. They
// accept types they do not pair and read the operands another way: ADD and
// SUB retype their output to their inputs' type and store the sum there
// with the output's zero point, MEAN and SUM rescale 8-bit data into an
// output of the other 8-bit type or of int16 by offsets of their input's
// type, NEG negates stored values, a SOFTMAX of int16 data stores int16
// steps into an 8-bit output. Such an operator is refused before it
// converts to a layer that computes something else; so are the rescales
// and quantisations the kernels compute otherwise or on which their two
// sets disagree (MUL, 8-bit ADD and SUB, SOFTMAX, int16 TANH and LOGISTIC,
// an int8 SUM).

#include "operator_pairings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

namespace bryndal::flatgraph {
namespace {

// The type of the data and the type of the result of one form the kernels
// compute as defined.
struct TypePair {
  DType data;
  DType output;
};

constexpr std::array<TypePair, 3> kSameType{{
    {DType::uint8, DType::uint8}, {DType::int8, DType::int8}, {DType::int16, DType::int16}}};
constexpr std::array<TypePair, 2> kSame8Bit{{
    {DType::uint8, DType::uint8}, {DType::int8, DType::int8}}};
constexpr std::array<TypePair, 2> kSameSigned{{
    {DType::int8, DType::int8}, {DType::int16, DType::int16}}};
constexpr std::array<TypePair, 1> kInt8Only{{{DType::int8, DType::int8}}};
// The 8-bit kernels also rescale into int16; int16 data has an int16 result.
constexpr std::array<TypePair, 5> kSoftmax{{{DType::uint8, DType::uint8},
                                            {DType::int8, DType::int8},
                                            {DType::uint8, DType::int16},
                                            {DType::int8, DType::int16},
                                            {DType::int16, DType::int16}}};
// A quantise step also requantises int32 steps into int16 and int8.
constexpr std::array<TypePair, 12> kQuantize{{{DType::float32, DType::uint8},
                                              {DType::float32, DType::int8},
                                              {DType::float32, DType::int16},
                                              {DType::uint8, DType::uint8},
                                              {DType::uint8, DType::int8},
                                              {DType::int8, DType::uint8},
                                              {DType::int8, DType::int8},
                                              {DType::int16, DType::int8},
                                              {DType::int16, DType::int16},
                                              {DType::int16, DType::int32},
                                              {DType::int32, DType::int16},
                                              {DType::int32, DType::int8}}};
constexpr std::array<TypePair, 3> kDequantize{{{DType::uint8, DType::float32},
                                               {DType::int8, DType::float32},
                                               {DType::int16, DType::float32}}};
// No quantised form: NEG negates the stored values, whatever their
// quantisation. (The operators whose kernels take no quantised data at all,
// SIN, COS, FLOOR, SQUARE, POW and ADD_N, are left to their handlers: the
// file computes what they define.)
constexpr std::span<const TypePair> kNoQuantisedForm{};

// Which inputs hold the operator's data; the others (axes, shapes,
// paddings, indices, conditions) are read as they stand.
enum class DataInputs { all, first, second, first_and_third, second_and_third };

struct OperatorForms {
  std::string_view name;
  DataInputs inputs;
  std::span<const TypePair> forms;
};

constexpr std::array<OperatorForms, 57> kOperatorForms{{
    // Element-wise arithmetic and selection.
    {"ADD", DataInputs::all, kSameType},
    {"SUB", DataInputs::all, kSameType},
    {"MUL", DataInputs::all, kSameType},
    {"DIV", DataInputs::all, kSameSigned},
    {"SQUARED_DIFFERENCE", DataInputs::all, kInt8Only},
    {"MAXIMUM", DataInputs::all, kSameType},
    {"MINIMUM", DataInputs::all, kSameType},
    {"PRELU", DataInputs::all, kSame8Bit},
    {"SELECT", DataInputs::second_and_third, kSameType},
    {"SELECT_V2", DataInputs::second_and_third, kSameType},
    // Activations and one-input functions.
    {"LOGISTIC", DataInputs::first, kSameType},
    {"TANH", DataInputs::first, kSameType},
    {"RELU", DataInputs::first, kSameType},
    {"RELU6", DataInputs::first, kSameType},
    {"LEAKY_RELU", DataInputs::first, kSameType},
    {"RELU_N1_TO_1", DataInputs::first, kSame8Bit},
    {"RELU_0_TO_1", DataInputs::first, kSame8Bit},
    {"HARD_SWISH", DataInputs::first, kSame8Bit},
    {"GELU", DataInputs::first, kSame8Bit},
    {"ELU", DataInputs::first, kInt8Only},
    {"EXP", DataInputs::first, kInt8Only},
    {"ABS", DataInputs::first, kSameSigned},
    {"RSQRT", DataInputs::first, kSameSigned},
    {"SQRT", DataInputs::first, kSameSigned},
    {"LOG", DataInputs::first, kSameSigned},
    {"NEG", DataInputs::first, kNoQuantisedForm},
    {"L2_NORMALIZATION", DataInputs::first, kSame8Bit},
    {"SOFTMAX", DataInputs::first, kSoftmax},
    {"LOG_SOFTMAX", DataInputs::first, kSame8Bit},
    {"QUANTIZE", DataInputs::first, kQuantize},
    {"DEQUANTIZE", DataInputs::first, kDequantize},
    // Pools and reductions.
    {"AVERAGE_POOL_2D", DataInputs::first, kSameType},
    {"MAX_POOL_2D", DataInputs::first, kSameType},
    {"MEAN", DataInputs::first, kSameType},
    {"SUM", DataInputs::first, kSameType},
    {"REDUCE_MAX", DataInputs::first, kSameType},
    {"REDUCE_MIN", DataInputs::first, kSameType},
    {"REDUCE_PROD", DataInputs::first, kSameType},
    // Joins, reshapes and the moves of stored values.
    {"CONCATENATION", DataInputs::all, kSameType},
    {"PACK", DataInputs::all, kSameType},
    {"UNPACK", DataInputs::first, kSameType},
    {"RESHAPE", DataInputs::first, kSameType},
    {"SQUEEZE", DataInputs::first, kSameType},
    {"EXPAND_DIMS", DataInputs::first, kSameType},
    {"TRANSPOSE", DataInputs::first, kSameType},
    {"PAD", DataInputs::first, kSameType},
    {"PADV2", DataInputs::first_and_third, kSameType},
    {"SLICE", DataInputs::first, kSameType},
    {"STRIDED_SLICE", DataInputs::first, kSameType},
    {"SPLIT", DataInputs::second, kSameType},
    {"SPLIT_V", DataInputs::first, kSameType},
    {"GATHER", DataInputs::first, kSameType},
    {"TILE", DataInputs::first, kSameType},
    {"REVERSE_V2", DataInputs::first, kSameType},
    {"DEPTH_TO_SPACE", DataInputs::first, kSameType},
    {"SPACE_TO_DEPTH", DataInputs::first, kSameType},
    {"RESIZE_BILINEAR", DataInputs::first, kSameType},
}};

// The three moves left out of the table above for its width.
constexpr std::array<OperatorForms, 3> kMoreOperatorForms{{
    {"RESIZE_NEAREST_NEIGHBOR", DataInputs::first, kSameType},
    {"BATCH_TO_SPACE_ND", DataInputs::first, kSameType},
    {"SPACE_TO_BATCH_ND", DataInputs::first, kSameType},
}};

const OperatorForms* forms_of(std::string_view operation) {
  for (const OperatorForms& entry : kOperatorForms)
    if (entry.name == operation) return &entry;
  for (const OperatorForms& entry : kMoreOperatorForms)
    if (entry.name == operation) return &entry;
  return nullptr;
}

bool is_data_input(DataInputs inputs, std::size_t position) {
  switch (inputs) {
    case DataInputs::all: return true;
    case DataInputs::first: return position == 0;
    case DataInputs::second: return position == 1;
    case DataInputs::first_and_third: return position == 0 || position == 2;
    case DataInputs::second_and_third: return position == 1 || position == 2;
  }
  return false;
}

bool is_quantised_type(DType type) {
  return type == DType::uint8 || type == DType::int8 || type == DType::int16;
}

struct Operand {
  std::int32_t index;
  DType type;
};

std::vector<Operand> data_operands(const FlatgraphLoader& loader, const tflite::Operator& op,
                                   DataInputs inputs) {
  std::vector<Operand> operands;
  for (std::size_t i = 0; i < loader.input_count(op); ++i) {
    const std::int32_t index = loader.input_tensor(op, i);
    if (index < 0 || !is_data_input(inputs, i)) continue;
    operands.push_back({index, loader.tensor_dtype(index)});
  }
  return operands;
}

std::string quoted(const FlatgraphLoader& loader, std::int32_t index) {
  return "'" + loader.tensor_name(index) + "'";
}

std::optional<QuantParams> single_quantization(const FlatgraphLoader& loader,
                                               std::int32_t index) {
  if (index < 0) return std::nullopt;
  NodeAttributes record;
  loader.copy_quantization(index, record);
  std::optional<QuantParams> quant = QuantParams::read(record);
  if (!quant || quant->quant_scale.size() != 1 || quant->zero_point.size() != 1)
    return std::nullopt;
  return quant;
}

// The stored range of an operand less its zero point, and its scale.
struct Centred {
  double low = 0.0;
  double high = 0.0;
  double scale = 0.0;
  double span() const { return std::max(-low, high); }
};

std::optional<Centred> centred_range(const FlatgraphLoader& loader, std::int32_t index) {
  const std::optional<QuantParams> quant = single_quantization(loader, index);
  if (!quant) return std::nullopt;
  const double zero = static_cast<double>(quant->zero_point.as_int64s().front());
  const double scale = quant->quant_scale.as_doubles().front();
  if (!(scale > 0.0) || !std::isfinite(scale)) return std::nullopt;
  switch (loader.tensor_dtype(index)) {
    case DType::uint8: return Centred{0.0 - zero, 255.0 - zero, scale};
    case DType::int8: return Centred{-128.0 - zero, 127.0 - zero, scale};
    case DType::int16: return Centred{-32768.0 - zero, 32767.0 - zero, scale};
    default: return std::nullopt;
  }
}

}  // namespace

void refuse_unpaired_operator_types(const FlatgraphLoader& loader, const tflite::Operator& op) {
  const OperatorForms* entry = forms_of(loader.builtin_name(op));
  if (!entry || loader.output_count(op) == 0) return;
  const std::vector<Operand> inputs = data_operands(loader, op, entry->inputs);
  if (inputs.empty()) return;
  std::vector<Operand> outputs;
  for (std::size_t j = 0; j < loader.output_count(op); ++j) {
    const std::int32_t index = loader.output_tensor(op, j);
    if (index >= 0) outputs.push_back({index, loader.tensor_dtype(index)});
  }
  // Only quantised data or results are the table's: a float or plain
  // integer operator is left to its handler.
  const auto quantised = [](const Operand& operand) { return is_quantised_type(operand.type); };
  if (std::none_of(inputs.begin(), inputs.end(), quantised) &&
      std::none_of(outputs.begin(), outputs.end(), quantised))
    return;
  // The data inputs share one type, and every output is of the form's.
  const auto other_input = std::find_if(inputs.begin(), inputs.end(), [&](const Operand& o) {
    return o.type != inputs.front().type;
  });
  const Operand* unpaired_output = nullptr;
  if (other_input == inputs.end()) {
    for (const Operand& output : outputs) {
      const bool paired = std::any_of(entry->forms.begin(), entry->forms.end(),
                                      [&](const TypePair& form) {
                                        return form.data == inputs.front().type &&
                                               form.output == output.type;
                                      });
      if (!paired) {
        unpaired_output = &output;
        break;
      }
    }
    if (!unpaired_output) return;
  }
  // The line names the first input, the first input of another type, and
  // the output that does not pair with them.
  std::ostringstream text;
  text << loader.operator_label(op) << ": its input " << quoted(loader, inputs.front().index)
       << " is " << dtype_name(inputs.front().type);
  if (other_input != inputs.end())
    text << ", its input " << quoted(loader, other_input->index) << " "
         << dtype_name(other_input->type);
  const Operand& output = unpaired_output ? *unpaired_output : outputs.front();
  const std::string& name = loader.tensor_name(output.index);
  text << " and its output '" << name << "' " << dtype_name(output.type)
       << "; TensorFlow Lite's kernels do not pair these types";
  raise_value_error(text.str(), name);
}

namespace {

// TensorFlow Lite's 16-bit tanh and sigmoid read a table from data of zero
// point 0 into steps of 2^-15 of zero point 0, and refuse other
// quantisations. At an input scale of 2^-12 (tanh: or 2^-11) the built-in
// kernels compute by another formula, some steps from the table the
// reference kernels and the file's layers read.
void refuse_unpaired_int16_activation(const FlatgraphLoader& loader, const tflite::Operator& op,
                                      bool tanh) {
  if (loader.input_count(op) < 1 || loader.output_count(op) == 0) return;
  const std::int32_t input = loader.input_tensor(op, 0);
  const std::int32_t output = loader.output_tensor(op, 0);
  if (input < 0 || output < 0 || loader.tensor_dtype(input) != DType::int16 ||
      loader.tensor_dtype(output) != DType::int16)
    return;
  const std::optional<QuantParams> in = single_quantization(loader, input);
  const std::optional<QuantParams> out = single_quantization(loader, output);
  if (!in || !out) return;
  const double in_scale = in->quant_scale.as_doubles().front();
  const double out_scale = out->quant_scale.as_doubles().front();
  const std::int64_t in_zero = in->zero_point.as_int64s().front();
  const std::int64_t out_zero = out->zero_point.as_int64s().front();
  const std::string& name = loader.tensor_name(output);
  std::ostringstream text;
  text << loader.operator_label(op) << ": ";
  if (in_zero != 0 || out_zero != 0 || out_scale != std::ldexp(1.0, -15)) {
    text << "its int16 input " << quoted(loader, input) << " has zero point " << in_zero
         << " and its output '" << name << "' scale " << out_scale << " and zero point "
         << out_zero << "; TensorFlow Lite's int16 kernels compute from zero point 0 into steps "
            "of 2^-15 of zero point 0 only";
    raise_value_error(text.str(), name);
  }
  int exponent = 0;
  if (std::frexp(in_scale, &exponent) != 0.5) return;
  if (exponent - 1 != -12 && (!tanh || exponent - 1 != -11)) return;
  text << "its int16 input " << quoted(loader, input) << " has the scale 2^" << exponent - 1
       << ", where TensorFlow Lite's two kernel sets compute different values";
  raise_value_error(text.str(), name);
}

// TensorFlow Lite's softmax kernels store their result in fixed steps
// whatever the output's quantisation says (uint8: of 1/256 from 0; int8
// and int16 refuse other steps); into int16 from 8-bit data its two kernel
// sets compute values 2^15 steps apart.
void refuse_unpaired_softmax_output(const FlatgraphLoader& loader, const tflite::Operator& op) {
  if (loader.input_count(op) < 1 || loader.output_count(op) == 0) return;
  const std::int32_t input = loader.input_tensor(op, 0);
  const std::int32_t output = loader.output_tensor(op, 0);
  if (input < 0 || output < 0) return;
  const DType data = loader.tensor_dtype(input);
  const DType type = loader.tensor_dtype(output);
  if (!is_quantised_type(data) || !is_quantised_type(type)) return;
  const std::string& name = loader.tensor_name(output);
  std::ostringstream text;
  text << loader.operator_label(op) << ": ";
  if (type == DType::int16 && data != DType::int16) {
    text << "its input " << quoted(loader, input) << " is " << dtype_name(data)
         << " and its output '" << name
         << "' int16, where TensorFlow Lite's two kernel sets compute different values";
    raise_value_error(text.str(), name);
  }
  const std::optional<QuantParams> out = single_quantization(loader, output);
  if (!out) return;
  const double scale = out->quant_scale.as_doubles().front();
  const std::int64_t zero = out->zero_point.as_int64s().front();
  const double step = type == DType::int16 ? std::ldexp(1.0, -15) : std::ldexp(1.0, -8);
  const std::int64_t floor = type == DType::int8 ? -128 : 0;
  if (scale == step && zero == floor) return;
  text << "its output '" << name << "' is " << dtype_name(type) << " of scale " << scale
       << " and zero point " << zero << "; TensorFlow Lite's " << dtype_name(type)
       << " kernels store a softmax in steps of 2^" << (type == DType::int16 ? -15 : -8)
       << " from zero point " << floor << " only";
  raise_value_error(text.str(), name);
}

// TensorFlow Lite's two kernel sets sum int8 data to different values.
void refuse_int8_sum(const FlatgraphLoader& loader, const tflite::Operator& op) {
  if (loader.input_count(op) < 1 || loader.output_count(op) == 0) return;
  const std::int32_t input = loader.input_tensor(op, 0);
  const std::int32_t output = loader.output_tensor(op, 0);
  if (input < 0 || output < 0 || loader.tensor_dtype(input) != DType::int8 ||
      loader.tensor_dtype(output) != DType::int8)
    return;
  const std::string& name = loader.tensor_name(output);
  raise_value_error(loader.operator_label(op) + ": its input " + quoted(loader, input) +
                        " and its output '" + name +
                        "' are int8, where TensorFlow Lite's two kernel sets compute different "
                        "sums",
                    name);
}

}  // namespace

void refuse_unrepresentable_operator_rescale(const FlatgraphLoader& loader,
                                             const tflite::Operator& op) {
  const std::string& operation = loader.builtin_name(op);
  if (operation == "TANH" || operation == "LOGISTIC") {
    refuse_unpaired_int16_activation(loader, op, operation == "TANH");
    return;
  }
  if (operation == "SOFTMAX") {
    refuse_unpaired_softmax_output(loader, op);
    return;
  }
  if (operation == "SUM") {
    refuse_int8_sum(loader, op);
    return;
  }
  const bool product = operation == "MUL";
  if ((!product && operation != "ADD" && operation != "SUB") || loader.input_count(op) < 2 ||
      loader.output_count(op) == 0)
    return;
  const std::int32_t output = loader.output_tensor(op, 0);
  if (output < 0) return;
  const DType type = loader.tensor_dtype(output);
  std::array<Centred, 2> operands{};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int32_t index = loader.input_tensor(op, i);
    if (index < 0 || loader.tensor_dtype(index) != type) return;
    const std::optional<Centred> centred = centred_range(loader, index);
    if (!centred) return;
    operands[i] = *centred;
  }
  const std::optional<QuantParams> out = single_quantization(loader, output);
  if (!is_quantised_type(type) || !out) return;
  const double out_scale = out->quant_scale.as_doubles().front();
  const double out_zero = static_cast<double>(out->zero_point.as_int64s().front());
  if (!(out_scale > 0.0) || !std::isfinite(out_scale)) return;
  const Centred& a = operands[0];
  const Centred& b = operands[1];
  const std::string& name = loader.tensor_name(output);
  std::ostringstream text;
  text << loader.operator_label(op) << ": its output '" << name << "' ";
  if (!product) {
    if (type == DType::int16) return;
    if (operation == "SUB") {
      // Both kernel sets rescale the difference, shifted left by 20 bits,
      // by twice the larger input scale over the output scale and 2^20;
      // from a rescale of 1 on they compute other values than the layers.
      const double rescale = 2.0 * std::max(a.scale, b.scale) / (out_scale * 1048576.0);
      if (rescale < 1.0) return;
      text << "rescales the difference by " << rescale
           << " (twice the larger input scale over the output scale and 2^20), 1 or more, "
              "where TensorFlow Lite's 8-bit kernels compute other values";
      raise_value_error(text.str(), name);
    }
    // The built-in 8-bit kernels keep the sum in output steps in 16 bits
    // with the output's zero point; the reference kernels and the file's
    // layers keep 32.
    const double largest = (a.high * a.scale + b.high * b.scale) / out_scale;
    const double smallest = (a.low * a.scale + b.low * b.scale) / out_scale;
    const double steps = std::max(largest, -smallest) + std::abs(out_zero);
    if (steps <= 32767.0) return;
    text << "takes sums of up to " << steps
         << " of its steps with its zero point, past the int16 range TensorFlow Lite's "
            "built-in 8-bit kernels keep, where its two kernel sets compute different values";
    raise_value_error(text.str(), name);
  }
  const double multiplier = a.scale * b.scale / out_scale;
  if (!std::isfinite(multiplier) || multiplier == 0.0) return;
  int shift = 0;
  const double fraction = std::frexp(multiplier, &shift);
  if (std::llround(fraction * 2147483648.0) == 2147483648LL) ++shift;
  // The extreme products of the centred data.
  const std::array<double, 4> corners{a.low * b.low, a.low * b.high, a.high * b.low,
                                      a.high * b.high};
  const double largest = *std::max_element(corners.begin(), corners.end());
  const double smallest = *std::min_element(corners.begin(), corners.end());
  text << "rescales the product by " << multiplier
       << " (the input scales' product over the output scale)";
  if (type == DType::int16) {
    // The product is shifted left by the multiplier's exponent in 32 bits,
    // where it wraps; the file's layers rescale it whole.
    const int left = std::max(shift, 0);
    if (std::ldexp(largest, left) <= 2147483647.0 && std::ldexp(smallest, left) >= -2147483648.0)
      return;
    text << ", and products of up to " << std::max(largest, -smallest) << " shifted left by "
         << left << (left == 1 ? " bit" : " bits")
         << " leave int32, where TensorFlow Lite's 16-bit kernels wrap them";
    raise_value_error(text.str(), name);
  }
  if (shift > 30) {
    text << ", past the 2^30 TensorFlow Lite's 8-bit kernels rescale by";
    raise_value_error(text.str(), name);
  }
  // The built-in 8-bit kernels hold the rescaled product at the ends of
  // int16 and add the output's zero point there, which wraps a value the
  // zero point moves past an end.
  const double high = largest * multiplier + out_zero;
  const double low = smallest * multiplier + out_zero;
  if ((out_zero <= 0.0 || high <= 32767.0) && (out_zero >= 0.0 || low >= -32768.0)) return;
  const double reach = out_zero > 0.0 ? largest * multiplier : -smallest * multiplier;
  text << ", and rescaled products of up to " << reach
       << " with its zero point leave the int16 range TensorFlow Lite's built-in 8-bit "
          "kernels keep, where its two kernel sets compute different values";
  raise_value_error(text.str(), name);
}

}  // namespace bryndal::flatgraph
