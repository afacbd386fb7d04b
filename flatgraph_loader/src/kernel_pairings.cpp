// What TensorFlow Lite's convolution kernels compute as their operands'
// types and quantisations define, and what they compute otherwise. They
// accept operand types they do not pair and read the operands another way
// (a uint8 filter of int8 or int16 data as int8 bytes, an int32 bias of
// int16 data as int64 unless the operator's options name int32 as its
// bias type, an int8 or uint8 sum into an output of the other 8-bit type
// or of int16 by other offsets), and they rescale a sum by a fixed-point
// multiplier whose shift and result have bounds the layers of the file do
// not share. Such an operator is refused before it converts to a layer
// that computes something else.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "ops_conv_support.h"

namespace bryndal::flatgraph {
namespace {

// What a form asks of the bias type the operator's options name
// (`quantized_bias_type`, which CONV_2D, FULLY_CONNECTED and
// TRANSPOSE_CONV carry and TensorFlow's converter sets where it writes
// int32 biases of 16-bit data).
enum class BiasOption {
  // The kernels of 8-bit data read no such option.
  unread,
  // None named, or the bias's own type.
  none_or_bias,
  // The bias's own type, named.
  bias,
};

// The operand types of quantised data the kernels compute as defined. A
// bias may be omitted in any of them, whatever the options name.
struct PairedTypes {
  DType data;
  DType filter;
  DType bias;
  DType output;
  BiasOption option;
  // The one operator of this form, or empty for all four.
  std::string_view only;
};
constexpr std::array<PairedTypes, 5> kPairedTypes{{
    {DType::uint8, DType::uint8, DType::int32, DType::uint8, BiasOption::unread, ""},
    {DType::int8, DType::int8, DType::int32, DType::int8, BiasOption::unread, ""},
    // The 16-bit kernels refuse a bias of another type than the options
    // name. Without the option they read an int32 bias as int64, but for
    // the built-in dense kernel, which the reference one then departs from.
    {DType::int16, DType::int8, DType::int64, DType::int16, BiasOption::none_or_bias, ""},
    {DType::int16, DType::int8, DType::int32, DType::int16, BiasOption::bias, ""},
    // The dense kernel also rescales uint8 sums into int16.
    {DType::uint8, DType::uint8, DType::int32, DType::int16, BiasOption::unread,
     "FULLY_CONNECTED"},
}};

// The bias type the operator's options name, or nothing where they name
// none (the schema's default, FLOAT32) or the operator has no such option.
std::optional<tflite::TensorType> named_bias_type(const tflite::Operator& op) {
  std::optional<tflite::TensorType> named;
  if (const auto* options = op.builtin_options_as<tflite::Conv2DOptions>())
    named = options->quantized_bias_type();
  else if (const auto* options = op.builtin_options_as<tflite::FullyConnectedOptions>())
    named = options->quantized_bias_type();
  else if (const auto* options = op.builtin_options_as<tflite::TransposeConvOptions>())
    named = options->quantized_bias_type();
  if (named == tflite::TensorType::FLOAT32) return std::nullopt;
  return named;
}

// Whether the options' bias type is `bias`, the bias's type.
bool names_type(std::optional<tflite::TensorType> named, DType bias) {
  if (!named) return false;
  const auto& types = tflite_type_map();
  const auto found = types.find(static_cast<std::int32_t>(*named));
  return found != types.end() && found->second == bias;
}

// The operators whose options hold a bias type.
bool operation_names_bias_type(const FlatgraphLoader& loader, const tflite::Operator& op) {
  const std::string& operation = loader.builtin_name(op);
  return operation == "CONV_2D" || operation == "FULLY_CONNECTED" ||
         operation == "TRANSPOSE_CONV";
}

// The options' bias type as the line names operand types.
std::string named_type_text(tflite::TensorType named) {
  const auto& types = tflite_type_map();
  const auto found = types.find(static_cast<std::int32_t>(named));
  if (found != types.end()) return std::string(dtype_name(found->second));
  const char* spelled = tflite::EnumNameTensorType(named);
  return spelled && *spelled ? spelled : "code " + std::to_string(static_cast<int>(named));
}

bool option_fits(BiasOption wanted, std::optional<tflite::TensorType> named, DType bias) {
  switch (wanted) {
    case BiasOption::unread: return true;
    case BiasOption::none_or_bias: return !named || names_type(named, bias);
    case BiasOption::bias: return names_type(named, bias);
  }
  return false;
}

std::optional<DType> type_at(const FlatgraphLoader& loader, const tflite::Operator& op,
                             std::size_t position) {
  if (loader.input_count(op) <= position) return std::nullopt;
  const std::int32_t index = loader.input_tensor(op, position);
  if (index < 0) return std::nullopt;
  return loader.tensor_dtype(index);
}

// The stored values of a constant operand, or nothing.
std::optional<std::vector<std::int64_t>> constant_values(const FlatgraphLoader& loader,
                                                         std::int32_t index) {
  const auto found = loader.tensor_map.find(index);
  if (found == loader.tensor_map.end() || !loader.nxgraph.has_node(found->second))
    return std::nullopt;
  const NodeAttributes& record = loader.nxgraph.node(found->second);
  if (!record.has("np_tensor")) return std::nullopt;
  return record.tensor("np_tensor").as_int64s();
}

std::optional<QuantParams> quantization_at(const FlatgraphLoader& loader, std::int32_t index) {
  if (index < 0) return std::nullopt;
  NodeAttributes record;
  loader.copy_quantization(index, record);
  std::optional<QuantParams> quant = QuantParams::read(record);
  if (quant && quant->quant_scale.size() == 0) return std::nullopt;
  return quant;
}

// Per output channel, the largest |sum| of the data and the filter: every
// datum `span` steps from its zero point against the channel's filter taps
// less their zero point; and the channel's stored bias (0 without one). A
// filter that is no constant is taken at its widest; nothing where its
// shape is unknown.
struct ChannelSums {
  std::vector<double> products;
  std::vector<double> biases;
};
ChannelSums largest_sums(const FlatgraphLoader& loader, const tflite::Operator& op,
                         const ConvOperands& slots, double span,
                         const std::vector<std::int64_t>& filter_zero_points) {
  const std::int32_t filter = loader.input_tensor(op, slots.filter);
  const Ints shape = loader.tensor_shape(filter);
  const auto axis = static_cast<std::size_t>(slots.output_channel_axis);
  std::int64_t count = 1;
  for (const std::int64_t extent : shape) count = extent > 0 ? count * extent : -1;
  if (axis >= shape.size() || count <= 0) return {};
  const auto channels = static_cast<std::size_t>(shape[axis]);
  const auto zero_of = [&](std::size_t c) {
    if (filter_zero_points.empty()) return 0.0;
    return static_cast<double>(filter_zero_points[filter_zero_points.size() == channels ? c : 0]);
  };
  std::vector<double> taps(channels, 0.0);
  const std::optional<std::vector<std::int64_t>> values = constant_values(loader, filter);
  if (values && values->size() == static_cast<std::size_t>(count)) {
    // Row-major: an element's channel is its index over the product of the
    // extents after the axis, modulo the axis's extent.
    std::int64_t inner = 1;
    for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
    for (std::size_t k = 0; k < values->size(); ++k) {
      const auto c = static_cast<std::size_t>((static_cast<std::int64_t>(k) / inner) % shape[axis]);
      taps[c] += std::abs(static_cast<double>((*values)[k]) - zero_of(c));
    }
  } else {
    std::fill(taps.begin(), taps.end(),
              255.0 * static_cast<double>(count) / static_cast<double>(channels));
  }
  const std::int32_t bias =
      loader.input_count(op) > slots.bias ? loader.input_tensor(op, slots.bias) : -1;
  const std::optional<std::vector<std::int64_t>> biases =
      bias >= 0 ? constant_values(loader, bias) : std::nullopt;
  ChannelSums sums{std::vector<double>(channels), std::vector<double>(channels, 0.0)};
  for (std::size_t c = 0; c < channels; ++c) {
    if (biases && !biases->empty())
      sums.biases[c] = static_cast<double>((*biases)[biases->size() == channels ? c : 0]);
    sums.products[c] = span * taps[c];
  }
  return sums;
}

// The bias the file's layers add, in units of input scale times filter
// scale: the stored one where it lies within half a unit of its real
// value in them, the real value rounded otherwise. A bias scale that is
// the float32 product of the two moves a bias near int32's ends by tens of
// units.
double layers_bias(double stored, double bias_scale, double sum_scale) {
  const double taken = stored * bias_scale / sum_scale;
  return std::abs(taken - stored) <= 0.5 ? stored : std::round(taken);
}

// The power of two of a multiplier held as a 31-bit fraction in [0.5, 1)
// times 2^shift, as the kernels hold it: a fraction that rounds to 1 moves
// up one.
int left_shift(double multiplier) {
  int shift = 0;
  const double fraction = std::frexp(multiplier, &shift);
  if (std::llround(fraction * 2147483648.0) == 2147483648LL) ++shift;
  return shift;
}

}  // namespace

void refuse_unpaired_operand_types(const FlatgraphLoader& loader, const tflite::Operator& op,
                                   const ConvOperands& slots) {
  const std::optional<DType> data = type_at(loader, op, slots.data);
  const std::optional<DType> filter = type_at(loader, op, slots.filter);
  if (!data || !filter || loader.output_count(op) == 0) return;
  const std::optional<DType> bias = type_at(loader, op, slots.bias);
  const std::int32_t output_index = loader.output_tensor(op, 0);
  const DType output = loader.tensor_dtype(output_index);
  const std::optional<tflite::TensorType> named = named_bias_type(op);
  if (*data == DType::float32) {
    // Of float data only the filter's type is read: the kernels compute a
    // float32 or int8 (hybrid) filter as defined, read a uint8 or int16 one
    // otherwise, and refuse a float model's other types, which the layers
    // compute as defined.
    if (*filter != DType::uint8 && *filter != DType::int16) return;
  } else if (*data != DType::uint8 && *data != DType::int8 && *data != DType::int16) {
    // Data no kernel of these operators takes is left to the handlers.
    return;
  } else {
    const std::string& operation = loader.builtin_name(op);
    for (const PairedTypes& form : kPairedTypes) {
      if (!form.only.empty() && form.only != operation) continue;
      if (form.data == *data && form.filter == *filter && form.output == output &&
          (!bias || (form.bias == *bias && option_fits(form.option, named, *bias))))
        return;
    }
  }
  const auto quoted = [&](std::size_t position) {
    return "'" + loader.tensor_name(loader.input_tensor(op, position)) + "'";
  };
  std::ostringstream text;
  text << loader.operator_label(op) << ": its input " << quoted(slots.data) << " is "
       << dtype_name(*data) << ", its filter " << quoted(slots.filter) << " "
       << dtype_name(*filter);
  if (bias) {
    text << ", its bias " << quoted(slots.bias) << " " << dtype_name(*bias);
    // The 16-bit kernels read the option; it tells which bias they take.
    if (*data == DType::int16 && named && !names_type(named, *bias))
      text << " (its options' quantized_bias_type is " << named_type_text(*named) << ")";
    else if (*data == DType::int16 && *bias == DType::int32 && !named &&
             operation_names_bias_type(loader, op))
      text << " (its options name no quantized_bias_type)";
  }
  const std::string& name = loader.tensor_name(output_index);
  text << " and its output '" << name << "' " << dtype_name(output)
       << "; TensorFlow Lite's kernels do not pair these types";
  raise_value_error(text.str(), name);
}

void refuse_unrepresentable_rescale(const FlatgraphLoader& loader, const tflite::Operator& op,
                                    const ConvOperands& slots) {
  if (loader.input_count(op) <= std::max(slots.data, slots.filter) ||
      loader.output_count(op) == 0)
    return;
  const std::int32_t data = loader.input_tensor(op, slots.data);
  const std::int32_t output = loader.output_tensor(op, 0);
  if (data < 0 || output < 0) return;
  const DType type = loader.tensor_dtype(data);
  if (type != DType::int8 && type != DType::uint8 && type != DType::int16) return;
  const std::optional<QuantParams> in = quantization_at(loader, data);
  const std::optional<QuantParams> filter =
      quantization_at(loader, loader.input_tensor(op, slots.filter));
  const std::optional<QuantParams> out = quantization_at(loader, output);
  if (!in || !filter || !out || in->quant_scale.size() != 1 || out->quant_scale.size() != 1)
    return;
  const double in_scale = in->quant_scale.as_doubles().front();
  const double out_scale = out->quant_scale.as_doubles().front();
  const std::vector<double> filter_scales = filter->quant_scale.as_doubles();
  if (out_scale == 0.0) return;
  const bool dense = loader.builtin_name(op) == "FULLY_CONNECTED";
  // The kernels of uint8 data and the dense ones of a filter of one scale
  // take the product of the input's and the filter's scales in float32,
  // the others in double as the file's layers do. Where the two round to
  // either side of a power of two they shift by different bits.
  const bool float_product = filter_scales.size() == 1 && (type == DType::uint8 || dense);
  // The 16-bit kernels keep their sums in int32 with an int32 bias, and
  // without a bias where the options name int32 (the dense built-in
  // kernel without a bias whatever they name), where the file's 16-bit
  // layers keep 64 bits.
  const std::optional<DType> bias = type_at(loader, op, slots.bias);
  const std::optional<tflite::TensorType> named = named_bias_type(op);
  const bool int32_sums =
      type == DType::int16 && (bias ? *bias == DType::int32
                                    : dense || named == tflite::TensorType::INT32);
  // The data's widest distance from its zero point.
  const std::vector<std::int64_t> data_zeros = in->zero_point.as_int64s();
  const std::int64_t data_zero = data_zeros.empty() ? 0 : data_zeros.front();
  const double span = type == DType::int16  ? 32768.0
                      : type == DType::int8 ? static_cast<double>(std::max<std::int64_t>(
                                                  128 + data_zero, 127 - data_zero))
                                            : static_cast<double>(std::max<std::int64_t>(
                                                  data_zero, 255 - data_zero));
  // Per output channel, or the one scale for all of them.
  const ChannelSums sums = largest_sums(loader, op, slots, span, filter->zero_point.as_int64s());
  const std::size_t channels = std::max(filter_scales.size(), sums.products.size());
  const std::optional<QuantParams> bias_quant =
      bias ? quantization_at(loader, loader.input_tensor(op, slots.bias)) : std::nullopt;
  const std::vector<double> bias_scales =
      bias_quant ? bias_quant->quant_scale.as_doubles() : std::vector<double>{};
  const std::string& name = loader.tensor_name(output);
  for (std::size_t c = 0; c < channels; ++c) {
    if (filter_scales.size() != 1 && c >= filter_scales.size()) break;
    const double filter_scale = filter_scales[filter_scales.size() == 1 ? 0 : c];
    const double multiplier = in_scale * filter_scale / out_scale;
    if (!std::isfinite(multiplier) || multiplier == 0.0) continue;
    const double kernels_multiplier =
        float_product ? static_cast<double>(static_cast<float>(in_scale) *
                                            static_cast<float>(filter_scale)) /
                            out_scale
                      : multiplier;
    const int layers_shift = left_shift(multiplier);
    const int kernels_shift = left_shift(kernels_multiplier);
    const int shift = std::max(layers_shift, kernels_shift);
    const bool summed = c < sums.products.size();
    const double stored_bias = summed ? sums.biases[c] : 0.0;
    const double sum = summed ? sums.products[c] + std::abs(stored_bias) : 0.0;
    std::ostringstream text;
    text << loader.operator_label(op) << ": its output channel " << c << " rescales its sums by "
         << multiplier << " (input scale times filter scale over output scale)";
    if (type != DType::int16) {
      // The multiplier is a 31-bit fraction times 2^shift; the kernels
      // shift the 32-bit sum left by the shift, which overflows past 30
      // bits, where the file's layers hold the shift at 30.
      if (shift > 30) {
        text << ", past the 2^30 TensorFlow Lite's 8-bit kernels rescale by";
        raise_value_error(text.str(), name);
      }
      // A sum that leaves int32, or does once shifted, wraps. The built-in
      // dense kernel wraps the shifted sum and the reference one does not.
      // The others wrap as the layers do where they shift by the same bits
      // and add the same bias; where they do not, the two wrap apart.
      const double taken = bias_scales.empty() || stored_bias == 0.0
                               ? stored_bias
                               : layers_bias(stored_bias,
                                             bias_scales[bias_scales.size() == 1 ? 0 : c],
                                             in_scale * filter_scale);
      const double layers_sum = summed ? sums.products[c] + std::abs(taken) : 0.0;
      if (dense && kernels_shift > 0 && std::ldexp(sum, kernels_shift) >= 2147483648.0) {
        text << ", and sums of up to " << sum << " shifted left by " << kernels_shift
             << " bits leave int32, where TensorFlow Lite's two dense kernel sets compute "
                "different values";
        raise_value_error(text.str(), name);
      }
      const bool wraps = std::ldexp(sum, std::max(kernels_shift, 0)) >= 2147483648.0 ||
                         std::ldexp(layers_sum, std::max(layers_shift, 0)) >= 2147483648.0;
      if (!wraps || (layers_shift == kernels_shift && taken == stored_bias)) continue;
      if (layers_shift != kernels_shift) {
        text << ", which TensorFlow Lite's kernels, taking the scales' product in float32, "
                "shift by "
             << kernels_shift << " bits and the file's layers by " << layers_shift
             << ", and sums of up to " << std::max(sum, layers_sum)
             << " leave int32 shifted left by " << shift << " bits";
      } else {
        text << ", and its bias " << static_cast<std::int64_t>(stored_bias)
             << " on that channel, which the file's layers add as "
             << static_cast<std::int64_t>(taken) << " in those units, takes sums of up to "
             << std::max(sum, layers_sum)
             << " past int32 otherwise than TensorFlow Lite's kernels, which add it as stored";
      }
      raise_value_error(text.str(), name);
    }
    if (int32_sums) {
      // As 8-bit sums, but the file's 16-bit layers neither wrap the sum
      // nor its shifted value.
      const int left = std::max(kernels_shift, 0);
      if (std::ldexp(sum, left) < 2147483648.0) continue;
      text << ", and sums of up to " << sum;
      if (left > 0) text << " shifted left by " << left << " bits";
      text << " leave the int32 TensorFlow Lite's 16-bit kernels keep them in "
           << (bias ? "with an int32 bias" : "without a bias");
      raise_value_error(text.str(), name);
    }
    // The 16-bit kernels rescale the 64-bit sum and keep 32 bits of the
    // result before they clamp it, where the file's layers clamp the whole
    // result: a sum that can leave int32 once rescaled wraps in the one
    // and saturates in the other.
    if (sum * multiplier < 2147483648.0) continue;
    text << ", and sums of up to " << sum
         << " rescaled leave the int32 range TensorFlow Lite's 16-bit kernels keep";
    raise_value_error(text.str(), name);
  }
}

}  // namespace bryndal::flatgraph
