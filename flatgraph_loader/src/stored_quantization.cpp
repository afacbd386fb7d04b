// Quantisations that TensorFlow Lite does not honour. Some kernels compute
// on the stored integers and never look at the output's scale or zero
// point, the convolutions add their int32 bias in input-times-filter units
// whatever scale and zero point the bias itself declares, and they take the
// filter's stored values as they are. The layers of the file
// honour every quantisation, so such a model would compute something else
// there: it is refused before its operator is imported.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <sstream>
#include <string_view>

#include "ops_conv_support.h"
#include "ops_layout.h"

namespace bryndal {
namespace {

using flatgraph::layout::quant_text;

// The operators whose kernels move, average, interpolate or compare stored
// values, with the inputs that hold the data (one entry each). An output
// quantised otherwise keeps the input's integers under other parameters.
struct StoredValueOperator {
  std::string_view name;
  std::size_t data_input;
};
constexpr std::array<StoredValueOperator, 21> kStoredValueOperators{{
    {"AVERAGE_POOL_2D", 0},
    {"MAX_POOL_2D", 0},
    {"RESIZE_BILINEAR", 0},
    {"RESIZE_NEAREST_NEIGHBOR", 0},
    {"RESHAPE", 0},
    {"SQUEEZE", 0},
    {"TRANSPOSE", 0},
    {"PAD", 0},
    {"PADV2", 0},
    {"SLICE", 0},
    {"STRIDED_SLICE", 0},
    {"SPLIT", 1},
    {"SPLIT_V", 0},
    {"MAXIMUM", 0},
    {"MAXIMUM", 1},
    {"MINIMUM", 0},
    {"MINIMUM", 1},
    {"DEPTH_TO_SPACE", 0},
    {"SPACE_TO_DEPTH", 0},
    {"TILE", 0},
    {"REVERSE_V2", 0},
}};

// The convolutions with an int32 bias: data, filter and bias inputs, and
// the filter's dimension of output channels.
struct BiasedOperator {
  std::string_view name;
  std::size_t data_input;
  std::size_t filter_input;
  std::size_t bias_input;
  std::int64_t output_channel_axis;
};
constexpr std::array<BiasedOperator, 4> kBiasedOperators{{
    {"CONV_2D", 0, 1, 2, 0},
    {"DEPTHWISE_CONV_2D", 0, 1, 2, 3},
    {"FULLY_CONNECTED", 0, 1, 2, 0},
    {"TRANSPOSE_CONV", 2, 1, 3, 0},
}};

// Two scales that differ by float rounding only stand for one scale; the
// bound is the one TensorFlow Lite allows between a bias scale and input
// times filter scale.
bool alike_scales(double a, double b) {
  return std::abs(a - b) <= 1e-6 * std::min(std::abs(a), std::abs(b));
}

bool is_quantised_integer(DType type) {
  return type == DType::int8 || type == DType::uint8 || type == DType::int16;
}

// The tensor's quantisation, or nothing when it has none.
std::optional<QuantParams> quantization_of(const FlatgraphLoader& loader, std::int32_t index) {
  NodeAttributes record;
  loader.copy_quantization(index, record);
  std::optional<QuantParams> quant = QuantParams::read(record);
  if (quant && quant->quant_scale.size() == 0) return std::nullopt;
  return quant;
}

// The same for a tensor of quantised integers only.
std::optional<QuantParams> integer_quantization(const FlatgraphLoader& loader,
                                                std::int32_t index) {
  if (index < 0 || !is_quantised_integer(loader.tensor_dtype(index))) return std::nullopt;
  return quantization_of(loader, index);
}

// A kernel that moves stored values: every output must be quantised like
// the data input it copies.
void refuse_requantised_stored_values(const FlatgraphLoader& loader, const tflite::Operator& op,
                                      std::size_t data_input, const std::string& input_text) {
  const std::optional<QuantParams> in =
      integer_quantization(loader, loader.input_tensor(op, data_input));
  if (!in) return;
  for (std::size_t j = 0; j < loader.output_count(op); ++j) {
    const std::int32_t output = loader.output_tensor(op, j);
    const std::optional<QuantParams> out = integer_quantization(loader, output);
    if (!out) continue;
    const std::vector<double> in_scales = in->quant_scale.as_doubles();
    const std::vector<double> out_scales = out->quant_scale.as_doubles();
    bool alike = in_scales.size() == out_scales.size() &&
                 in->zero_point.as_int64s() == out->zero_point.as_int64s();
    for (std::size_t i = 0; alike && i < in_scales.size(); ++i)
      alike = alike_scales(in_scales[i], out_scales[i]);
    if (alike) continue;
    const std::string& name = loader.tensor_name(output);
    const std::string& operation = loader.builtin_name(op);
    // The reason first: it must survive a line's cut, whatever the lists.
    raise_value_error(loader.operator_label(op) + " '" + name + "': " + operation +
                          " computes on the stored values, so the output must be quantised "
                          "like the input; its " + input_text + " is quantised with " +
                          quant_text(*in) + ", its output with " + quant_text(*out),
                      name);
  }
}

// TensorFlow Lite joins int16 tensors by copying their stored values; only
// int8 and uint8 inputs are requantised to the output.
void refuse_requantised_int16_concatenation(const FlatgraphLoader& loader,
                                            const tflite::Operator& op) {
  if (loader.output_count(op) == 0) return;
  const std::int32_t output = loader.output_tensor(op, 0);
  if (output < 0 || loader.tensor_dtype(output) != DType::int16) return;
  for (std::size_t i = 0; i < loader.input_count(op); ++i) {
    const std::int32_t input = loader.input_tensor(op, i);
    if (input < 0 || loader.tensor_dtype(input) != DType::int16) continue;
    refuse_requantised_stored_values(
        loader, op, i, "input " + std::to_string(i) + " ('" + loader.tensor_name(input) + "')");
  }
}

// TensorFlow Lite's integer convolutions multiply by the stored filter
// values as they are, so an int8 filter's zero point is taken as 0, and a
// filter's scales apply along its output channels whatever dimension the
// model names. The layers would honour both.
void refuse_unhonoured_filter_quantization(const FlatgraphLoader& loader,
                                           const tflite::Operator& op,
                                           const BiasedOperator& entry) {
  if (loader.input_count(op) <= entry.filter_input) return;
  const std::int32_t filter = loader.input_tensor(op, entry.filter_input);
  if (!integer_quantization(loader, loader.input_tensor(op, entry.data_input))) return;
  const std::optional<QuantParams> quant = integer_quantization(loader, filter);
  if (!quant) return;
  const std::string& name = loader.tensor_name(filter);
  const std::string label = loader.operator_label(op) + ": its filter '" + name + "'";
  if (loader.tensor_dtype(filter) == DType::int8) {
    const std::vector<std::int64_t> zero_points = quant->zero_point.as_int64s();
    const auto nonzero = std::find_if(zero_points.begin(), zero_points.end(),
                                      [](std::int64_t zero) { return zero != 0; });
    if (nonzero != zero_points.end()) {
      const auto channel = nonzero - zero_points.begin();
      raise_value_error(label + " is int8 with zero point " + std::to_string(*nonzero) +
                            (zero_points.size() > 1 ? " (channel " + std::to_string(channel) + ")"
                                                    : std::string()) +
                            "; TensorFlow Lite takes an int8 filter's zero point as 0",
                        name);
    }
  }
  const std::int64_t axis = quant->quant_axis.value_or(0);
  if (quant->quant_scale.size() > 1 && axis != entry.output_channel_axis) {
    raise_value_error(label + " has " + std::to_string(quant->quant_scale.size()) +
                          " scales along axis " + std::to_string(axis) +
                          "; TensorFlow Lite applies them along its output channels, axis " +
                          std::to_string(entry.output_channel_axis),
                      name);
  }
}

// The operator's int32 (int16: int64) bias tensor, where it has one.
std::optional<std::int32_t> integer_bias(const FlatgraphLoader& loader, const tflite::Operator& op,
                                         const BiasedOperator& entry) {
  if (loader.input_count(op) <= entry.bias_input) return std::nullopt;
  const std::int32_t bias_index = loader.input_tensor(op, entry.bias_input);
  if (bias_index < 0) return std::nullopt;
  const DType bias_type = loader.tensor_dtype(bias_index);
  if (bias_type != DType::int32 && bias_type != DType::int64) return std::nullopt;
  return bias_index;
}

// The integer convolutions add the stored int32 (int16: int64) bias as it
// is, so its zero point is taken as 0; the layers would subtract it.
void refuse_bias_zero_point(const FlatgraphLoader& loader, const tflite::Operator& op,
                            const BiasedOperator& entry) {
  const std::optional<std::int32_t> bias_index = integer_bias(loader, op, entry);
  if (!bias_index) return;
  if (!integer_quantization(loader, loader.input_tensor(op, entry.data_input))) return;
  const std::optional<QuantParams> bias = quantization_of(loader, *bias_index);
  if (!bias) return;
  const std::vector<std::int64_t> zero_points = bias->zero_point.as_int64s();
  const auto nonzero = std::find_if(zero_points.begin(), zero_points.end(),
                                    [](std::int64_t zero) { return zero != 0; });
  if (nonzero == zero_points.end()) return;
  const std::string& name = loader.tensor_name(*bias_index);
  raise_value_error(loader.operator_label(op) + ": its bias '" + name + "' has zero point " +
                        std::to_string(*nonzero) +
                        (zero_points.size() > 1
                             ? " (channel " + std::to_string(nonzero - zero_points.begin()) + ")"
                             : std::string()) +
                        "; " + loader.builtin_name(op) +
                        " adds the stored bias as it is, taking its zero point as 0",
                    name);
}

// A bias read against the units its convolution adds it in: input scale
// times filter scale, channel by channel.
struct BiasUnits {
  std::int32_t bias_index = -1;
  std::vector<double> bias_scales;
  // Input scale times filter scale on each channel (exact: both are float32).
  std::vector<double> products;
  std::size_t differing = 0;
  std::size_t first = 0;  // the first channel that differs
};

// Nothing where the bias has no quantisation to compare, or where its
// scales do not pair up with the filter's (left to the checks of the
// handler).
std::optional<BiasUnits> bias_units(const FlatgraphLoader& loader, const tflite::Operator& op,
                                    const BiasedOperator& entry) {
  const std::optional<std::int32_t> bias_index = integer_bias(loader, op, entry);
  if (!bias_index || loader.input_count(op) <= entry.filter_input) return std::nullopt;
  const std::optional<QuantParams> in =
      integer_quantization(loader, loader.input_tensor(op, entry.data_input));
  const std::optional<QuantParams> filter =
      integer_quantization(loader, loader.input_tensor(op, entry.filter_input));
  const std::optional<QuantParams> bias = quantization_of(loader, *bias_index);
  if (!in || !filter || !bias || in->quant_scale.size() != 1) return std::nullopt;
  const double in_scale = in->quant_scale.as_doubles().front();
  const std::vector<double> filter_scales = filter->quant_scale.as_doubles();
  BiasUnits units{*bias_index, bias->quant_scale.as_doubles(), {}, 0, 0};
  const std::vector<double>& bias_scales = units.bias_scales;
  if (filter_scales.empty() || bias_scales.empty() ||
      (filter_scales.size() != bias_scales.size() && filter_scales.size() != 1 &&
       bias_scales.size() != 1))
    return std::nullopt;
  const std::size_t count = std::max(filter_scales.size(), bias_scales.size());
  units.first = count;
  for (std::size_t c = 0; c < count; ++c) {
    const double filter_scale = filter_scales[filter_scales.size() == 1 ? 0 : c];
    units.products.push_back(in_scale * filter_scale);
    if (alike_scales(units.products.back(), bias_scales[bias_scales.size() == 1 ? 0 : c]))
      continue;
    ++units.differing;
    if (units.first == count) units.first = c;
  }
  return units;
}

// Zeros are zero in any units: TensorFlow's 16x8 converter writes one zero
// bias for every convolution of a model, in the units of one of them.
bool holds_zeros_only(const FlatgraphLoader& loader, std::int32_t index) {
  const auto found = loader.tensor_map.find(index);
  if (found == loader.tensor_map.end() || !loader.nxgraph.has_node(found->second)) return false;
  const NodeAttributes& record = loader.nxgraph.node(found->second);
  if (!record.has("np_tensor")) return false;
  const std::vector<std::int64_t> values = record.tensor("np_tensor").as_int64s();
  return std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v == 0; });
}

const BiasedOperator* biased_entry(const FlatgraphLoader& loader, const tflite::Operator& op) {
  const std::string& operation = loader.builtin_name(op);
  for (const BiasedOperator& entry : kBiasedOperators)
    if (entry.name == operation && loader.input_count(op) > entry.data_input) return &entry;
  return nullptr;
}

// The bias must be in input-times-filter units, channel by channel.
void refuse_bias_of_other_units(const FlatgraphLoader& loader, const tflite::Operator& op,
                                const BiasedOperator& entry) {
  const std::optional<BiasUnits> units = bias_units(loader, op, entry);
  if (!units || units->differing == 0 || holds_zeros_only(loader, units->bias_index)) return;
  // The line names the first channel that differs and counts the others, so
  // that it stays short whatever the number of channels.
  const std::vector<double>& bias_scales = units->bias_scales;
  const std::size_t count = units->products.size();
  const std::size_t first = units->first;
  std::ostringstream text;
  const std::string& name = loader.tensor_name(units->bias_index);
  text << loader.operator_label(op) << ": its bias '" << name << "' has scale "
       << bias_scales[bias_scales.size() == 1 ? 0 : first];
  if (count > 1) text << " on channel " << first;
  text << ", but input scale times filter scale is " << units->products[first];
  if (count > 1) text << " (" << units->differing << " of its " << count << " channels differ)";
  text << "; " << loader.builtin_name(op)
       << " adds the bias in those units, so its scale must be theirs";
  raise_value_error(text.str(), name);
}

}  // namespace

void FlatgraphLoader::check_stored_quantization(const tflite::Operator& op) const {
  const std::string& operation = builtin_name(op);
  if (operation == "CONCATENATION") refuse_requantised_int16_concatenation(*this, op);
  bool stored_values = false;
  for (const StoredValueOperator& entry : kStoredValueOperators) {
    if (entry.name != operation || input_count(op) <= entry.data_input) continue;
    stored_values = true;
    refuse_requantised_stored_values(*this, op, entry.data_input, "input");
  }
  if (stored_values) return;
  if (const BiasedOperator* entry = biased_entry(*this, op)) {
    const flatgraph::ConvOperands slots{entry->data_input, entry->filter_input, entry->bias_input,
                                        entry->output_channel_axis};
    flatgraph::refuse_unpaired_operand_types(*this, op, slots);
    refuse_unhonoured_filter_quantization(*this, op, *entry);
    refuse_bias_zero_point(*this, op, *entry);
    refuse_bias_of_other_units(*this, op, *entry);
    flatgraph::refuse_unrepresentable_rescale(*this, op, slots);
  }
}

namespace flatgraph {

std::optional<ReaderBias> reader_bias(const FlatgraphLoader& loader, const tflite::Operator& op,
                                      std::size_t position, const std::string& reader) {
  std::optional<std::string> model_bias = optional_input_node(loader, op, position);
  if (!model_bias) return std::nullopt;
  ReaderBias bias{*model_bias, std::nullopt};
  const BiasedOperator* entry = biased_entry(loader, op);
  if (!entry || entry->bias_input != position) return bias;
  const std::optional<BiasUnits> units = bias_units(loader, op, *entry);
  if (!units || units->differing == 0 || !holds_zeros_only(loader, units->bias_index))
    return bias;
  NodeAttributes own = loader.nxgraph.node(*model_bias);
  const auto count = static_cast<std::int64_t>(units->products.size());
  const DType zero_type = QuantParams::read(own)->zero_point.dtype();
  QuantParams{Tensor::from_vector<double>(units->products, {count}).astype(DType::float32),
              Tensor::zeros(zero_type, {count}), 0}
      .write(own);
  bias.name = free_node_name(loader, reader + "_bd_zero_bias");
  bias.own = std::move(own);
  return bias;
}

void add_reader_bias(FlatgraphLoader& loader, const std::optional<ReaderBias>& bias) {
  if (bias && bias->own) loader.nxgraph.add_node(bias->name, *bias->own);
}

}  // namespace flatgraph

}  // namespace bryndal
