// Quantisations that TensorFlow Lite does not honour. Some kernels compute
// on the stored integers and never look at the output's scale or zero
// point, and the convolutions add their int32 bias in input-times-filter
// units whatever scale the bias itself declares. The layers of the file
// honour every quantisation, so such a model would compute something else
// there: it is refused before its operator is imported.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <sstream>
#include <string_view>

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
constexpr std::array<StoredValueOperator, 20> kStoredValueOperators{{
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
}};

// The convolutions with an int32 bias: data, filter and bias inputs.
struct BiasedOperator {
  std::string_view name;
  std::size_t data_input;
  std::size_t filter_input;
  std::size_t bias_input;
};
constexpr std::array<BiasedOperator, 4> kBiasedOperators{{
    {"CONV_2D", 0, 1, 2},
    {"DEPTHWISE_CONV_2D", 0, 1, 2},
    {"FULLY_CONNECTED", 0, 1, 2},
    {"TRANSPOSE_CONV", 2, 1, 3},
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

}  // namespace

void FlatgraphLoader::check_stored_quantization(const tflite::Operator& op) const {
  const std::string& operation = builtin_name(op);
  const std::string label = operator_label(op);
  bool stored_values = false;
  for (const StoredValueOperator& entry : kStoredValueOperators) {
    if (entry.name != operation || input_count(op) <= entry.data_input) continue;
    stored_values = true;
    const std::optional<QuantParams> in =
        integer_quantization(*this, input_tensor(op, entry.data_input));
    if (!in) continue;
    for (std::size_t j = 0; j < output_count(op); ++j) {
      const std::int32_t output = output_tensor(op, j);
      const std::optional<QuantParams> out = integer_quantization(*this, output);
      if (!out) continue;
      const std::vector<double> in_scales = in->quant_scale.as_doubles();
      const std::vector<double> out_scales = out->quant_scale.as_doubles();
      bool alike = in_scales.size() == out_scales.size() &&
                   in->zero_point.as_int64s() == out->zero_point.as_int64s();
      for (std::size_t i = 0; alike && i < in_scales.size(); ++i)
        alike = alike_scales(in_scales[i], out_scales[i]);
      if (alike) continue;
      const std::string& name = tensor_name(output);
      raise_value_error(label + " '" + name + "': its input is quantised with " + quant_text(*in) +
                            ", its output with " + quant_text(*out) + "; " + operation +
                            " computes on the stored values, so the output must be quantised "
                            "like the input",
                        name);
    }
  }
  if (stored_values) return;

  for (const BiasedOperator& entry : kBiasedOperators) {
    if (entry.name != operation || input_count(op) <= entry.bias_input) continue;
    const std::int32_t bias_index = input_tensor(op, entry.bias_input);
    if (bias_index < 0) return;
    const DType bias_type = tensor_dtype(bias_index);
    if (bias_type != DType::int32 && bias_type != DType::int64) return;
    const std::optional<QuantParams> in =
        integer_quantization(*this, input_tensor(op, entry.data_input));
    const std::optional<QuantParams> filter =
        integer_quantization(*this, input_tensor(op, entry.filter_input));
    const std::optional<QuantParams> bias = quantization_of(*this, bias_index);
    if (!in || !filter || !bias || in->quant_scale.size() != 1) return;
    const double in_scale = in->quant_scale.as_doubles().front();
    const std::vector<double> filter_scales = filter->quant_scale.as_doubles();
    const std::vector<double> bias_scales = bias->quant_scale.as_doubles();
    // Scales that do not pair up are left to the checks of the handler.
    if (filter_scales.empty() || bias_scales.empty() ||
        (filter_scales.size() != bias_scales.size() && filter_scales.size() != 1 &&
         bias_scales.size() != 1))
      return;
    const std::size_t count = std::max(filter_scales.size(), bias_scales.size());
    std::vector<double> products;
    bool alike = true;
    for (std::size_t c = 0; c < count; ++c) {
      products.push_back(in_scale * filter_scales[filter_scales.size() == 1 ? 0 : c]);
      alike = alike && alike_scales(products.back(), bias_scales[bias_scales.size() == 1 ? 0 : c]);
    }
    if (alike) return;
    std::ostringstream expected;
    for (std::size_t c = 0; c < products.size(); ++c) expected << (c ? ", " : "") << products[c];
    const std::string& name = tensor_name(bias_index);
    raise_value_error(label + ": its bias '" + name + "' is quantised with " + quant_text(*bias) +
                          ", but input scale times filter scale is [" + expected.str() + "]; " +
                          operation + " adds the bias in those units, so its scale must be theirs",
                      name);
  }
}

}  // namespace bryndal
