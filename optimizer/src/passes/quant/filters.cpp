// Convolution filters re-quantised per tensor or per output channel, with
// their int32 biases rescaled to the new filter scales.
//
// Every conversion keeps the real values, (stored - zero point) x scale, as
// far as rounding to the new grid allows: stored values are rounded half to
// even and saturate at the type's range instead of wrapping.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "passes_quant_support.h"

namespace bryndal {
namespace quant_filters {

using quant_passes::datatype_of;
using quant_passes::saturate_round;

bool is_one_entry(const Tensor& tensor) { return tensor.rank() == 1 && tensor.size() == 1; }

// Entry c of a list of one or per-channel values.
template <class T>
T entry(const std::vector<T>& values, std::int64_t channel) {
  return values.size() == 1 ? values.front() : values.at(static_cast<std::size_t>(channel));
}

double entry_of(const std::vector<std::int64_t>& values, std::size_t channel) {
  return static_cast<double>(entry(values, static_cast<std::int64_t>(channel)));
}

// The channel of each element of a [H, W, I, O] or depthwise [H, W, O, 1]
// filter: the position on `axis` (3 or 2) of a row-major index.
std::int64_t channel_of(std::int64_t flat, const Shape& shape, std::size_t axis) {
  std::int64_t inner = 1;
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  return (flat / inner) % shape[axis];
}

// The conv's int32 bias, when it is quantised and laid out one value per
// channel, so that it can be rescaled with its filter.
struct BiasOperand {
  std::string name;
  std::vector<double> values;
  std::vector<double> scales;
  std::vector<std::int64_t> zero_points;
  Tensor zero_point;
};

std::optional<BiasOperand> quantised_bias(const BryndalOptimizer& driver,
                                          const NodeAttributes& conv, std::int64_t channels) {
  const std::optional<std::string> bias = conv.optional_ref("bias");
  if (!bias || !driver.qz_nx_graph.has_node(*bias)) return std::nullopt;
  const NodeAttributes& record = driver.qz_nx_graph.node(*bias);
  const auto stored = driver.tensor_dict.find(*bias);
  const std::optional<QuantParams> quant = QuantParams::read(record);
  if (stored == driver.tensor_dict.end() || !quant || !is_integer(stored->second.dtype()))
    return std::nullopt;
  BiasOperand found{*bias, stored->second.as_doubles(), quant->quant_scale.as_doubles(),
                    quant->zero_point.as_int64s(), quant->zero_point};
  const auto fits = [&](std::size_t count) {
    return count == 1 || count == static_cast<std::size_t>(channels);
  };
  if (found.values.size() != static_cast<std::size_t>(channels) || found.scales.empty() ||
      found.zero_points.empty() || !fits(found.scales.size()) || !fits(found.zero_points.size()))
    return std::nullopt;
  return found;
}

// Biases are int32. A bias whose rescaled values leave that range (an int64
// bias of 16-bit activations) keeps int64 instead of saturating: the writer
// then refuses it by name rather than storing wrong values.
Tensor bias_values(const std::vector<double>& rounded) {
  const auto count = static_cast<std::int64_t>(rounded.size());
  std::vector<std::int64_t> values;
  bool fits = true;
  for (double value : rounded) {
    const double kept = std::clamp(value, -9.2e18, 9.2e18);
    values.push_back(static_cast<std::int64_t>(kept));
    fits = fits && kept >= std::numeric_limits<std::int32_t>::min() &&
           kept <= std::numeric_limits<std::int32_t>::max();
  }
  const Tensor wide = Tensor::from_vector<std::int64_t>(std::move(values), {count});
  return fits ? wide.astype(DType::int32) : wide;
}

// rint((b - zero point_c) x factor_c) + new zero point, per channel.
Tensor rescaled_bias(const BiasOperand& bias, const std::vector<double>& factors,
                     const std::vector<std::int64_t>& new_zero_points) {
  std::vector<double> rounded;
  for (std::size_t c = 0; c < bias.values.size(); ++c) {
    const double real = bias.values[c] - entry_of(bias.zero_points, c);
    rounded.push_back(std::nearbyint(real * factors[c]) + entry_of(new_zero_points, c));
  }
  return bias_values(rounded);
}

void check_filter_scales(const std::string& filter, const std::vector<double>& scales) {
  for (double scale : scales)
    if (!std::isfinite(scale))
      raise_value_error("Model contains NaN/Inf scale values (node '" + filter + "')", filter);
  for (double scale : scales)
    if (scale <= 0)
      raise_value_error("Model contains Negative/Zero scale values (node '" + filter + "')", filter);
}

}  // namespace quant_filters

bool BryndalOptimizer::to_tensor_quant() {
  using namespace quant_filters;
  bool changed = false;
  for (const auto& [name, conv] : qz_nx_graph.nodes()) {
    if (conv->op() != ops::kConv) continue;
    if (conv->integer("groups") != 1 && !force_quant_tensor) continue;
    const std::string& filter = conv->ref("filter");
    NodeAttributes& weights = qz_nx_graph.node(filter);
    if (weights.op() != ops::kConstant || datatype_of(weights) != DType::int8) continue;
    const std::optional<QuantParams> quant = QuantParams::read(weights);
    if (!quant) continue;

    const std::vector<std::int64_t> zero_points = quant->zero_point.as_int64s();
    const std::vector<double> scales = quant->quant_scale.as_doubles();
    std::vector<std::size_t> correct;
    std::vector<std::size_t> pruned;
    for (std::size_t c = 0; c < zero_points.size(); ++c)
      if (zero_points[c] == 0) correct.push_back(c);
    if (zero_points.size() - correct.size() >= 2) {
      print_line("[warning] irregular per-channel weights observed, might due to insufficient "
                 "training for QAT");
      print_line("Trying to convert (pruning) ill-conditioned weights " + filter);
      for (std::size_t c = 0; c < zero_points.size(); ++c)
        if (zero_points[c] != 0) pruned.push_back(c);
    }
    check_filter_scales(filter, scales);
    if (is_one_entry(quant->zero_point) && is_one_entry(quant->quant_scale)) continue;

    // Everything is checked before the first change.
    const auto stored = tensor_dict.find(filter);
    if (stored == tensor_dict.end() || stored->second.rank() != 4) continue;
    const Shape& shape = stored->second.shape();
    const bool depthwise = shape[3] == 1;
    const std::size_t axis = depthwise ? 2 : 3;
    const std::int64_t channels = shape[axis];
    const auto per_channel = [&](std::size_t count) {
      return count == 1 || count == static_cast<std::size_t>(channels);
    };
    if (!per_channel(scales.size()) || !per_channel(zero_points.size())) {
      print_warning("filter " + filter + " has " + std::to_string(scales.size()) +
                    " scales and " + std::to_string(zero_points.size()) +
                    " zero points for " + std::to_string(channels) +
                    " channels; it stays quantised per channel.");
      continue;
    }
    if (force_quant_tensor && correct.empty()) {
      print_warning("filter " + filter +
                    " has no channel with zero point 0; it stays quantised per channel.");
      continue;
    }
    const std::optional<BiasOperand> bias = quantised_bias(*this, *conv, channels);

    double scale_max = 0;
    if (force_quant_tensor) {
      for (std::size_t c : correct) scale_max = std::max(scale_max, entry(scales, c));
    } else {
      scale_max = *std::max_element(scales.begin(), scales.end());
    }
    // Tied channels share one bias scale under the bias convention: the
    // first of them is taken.
    std::int64_t max_channel = 0;
    for (std::int64_t c = 0; c < channels; ++c)
      if (entry(scales, c) == scale_max) {
        max_channel = c;
        break;
      }

    std::vector<float> ratios;
    for (std::int64_t c = 0; c < channels; ++c)
      ratios.push_back(static_cast<float>(entry(scales, c) / scale_max));
    const bool zero_pruned = force_quant_tensor && !depthwise;
    const std::vector<std::int64_t> values = stored->second.as_int64s();
    std::vector<std::int8_t> rescaled(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::int64_t c = channel_of(static_cast<std::int64_t>(i), shape, axis);
      if (zero_pruned &&
          std::find(pruned.begin(), pruned.end(), static_cast<std::size_t>(c)) != pruned.end())
        continue;
      // A channel's own zero point is taken out: the new one is 0 for all.
      const auto real = static_cast<float>(values[i] - entry(zero_points, c));
      rescaled[i] = static_cast<std::int8_t>(saturate_round(real * ratios[c], DType::int8));
    }
    tensor_dict.insert_or_assign(filter, Tensor::from_vector<std::int8_t>(std::move(rescaled), shape));
    weights.set("zero_point", Tensor::from_vector<std::uint8_t>({0}, {1}));
    weights.set("quant_scale", Tensor::from_vector<float>({static_cast<float>(scale_max)}, {1}));
    changed = true;

    if (!bias) continue;
    const double bias_scale = entry(bias->scales, max_channel);
    std::vector<double> bias_ratios;
    for (std::int64_t c = 0; c < channels; ++c)
      bias_ratios.push_back(static_cast<float>(entry(bias->scales, c) / bias_scale));
    const std::int64_t bias_zero = bias->zero_points.front();
    tensor_dict.insert_or_assign(bias->name, rescaled_bias(*bias, bias_ratios, {bias_zero}));
    NodeAttributes& bias_record = qz_nx_graph.node(bias->name);
    bias_record.set("quant_scale", Tensor::from_vector<float>({static_cast<float>(bias_scale)}, {1}));
    bias_record.set("zero_point",
                    Tensor::from_vector<std::int64_t>({bias_zero}, {1}).astype(bias->zero_point.dtype()));
  }
  return changed;
}

namespace quant_filters {

// The factor that stretches a channel over the symmetric int8 range of
// filters, -127 to 127, without any product leaving it: the side with the
// larger magnitude reaches 127. An all-zero channel keeps factor 1, and with
// it its scale.
double channel_factor(std::int64_t low, std::int64_t high) {
  const std::int64_t magnitude = std::max(high, -low);
  return magnitude == 0 ? 1.0 : 127.0 / static_cast<double>(magnitude);
}

}  // namespace quant_filters

bool BryndalOptimizer::to_channel_quant() {
  using namespace quant_filters;
  bool changed = false;
  for (const auto& [name, conv] : qz_nx_graph.nodes()) {
    if (conv->op() != ops::kConv || conv->integer("groups") != 1) continue;
    const std::string& filter = conv->ref("filter");
    const auto stored = tensor_dict.find(filter);
    if (stored == tensor_dict.end() || stored->second.rank() != 4) continue;
    const Shape shape = stored->second.shape();
    const std::int64_t channels = shape[3];
    if (channels == 1) continue;
    NodeAttributes& weights = qz_nx_graph.node(filter);
    const std::optional<QuantParams> quant = QuantParams::read(weights);
    if (!quant) continue;
    if (!is_one_entry(quant->zero_point) && !is_one_entry(quant->quant_scale)) continue;
    if (weights.op() != ops::kConstant || datatype_of(weights) != DType::int8) continue;
    const std::vector<std::int64_t> zero_points = quant->zero_point.as_int64s();
    const std::vector<double> scales = quant->quant_scale.as_doubles();
    const auto per_channel = [&](std::size_t count) {
      return count == 1 || count == static_cast<std::size_t>(channels);
    };
    // A zero point per channel beside one scale is taken as it is; anything
    // else cannot be read channel by channel.
    if (!per_channel(zero_points.size()) || !per_channel(scales.size())) continue;

    const std::vector<std::int64_t> values = stored->second.as_int64s();
    std::vector<std::int64_t> low(channels, 0);
    std::vector<std::int64_t> high(channels, 0);
    std::vector<bool> seen(channels, false);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto c = static_cast<std::size_t>(static_cast<std::int64_t>(i) % channels);
      low[c] = seen[c] ? std::min(low[c], values[i]) : values[i];
      high[c] = seen[c] ? std::max(high[c], values[i]) : values[i];
      seen[c] = true;
    }
    std::vector<double> factors;
    for (std::int64_t c = 0; c < channels; ++c)
      // A channel with a zero point other than 0 is left as it is: stretching
      // around 0 would move its real values.
      factors.push_back(entry(zero_points, c) != 0 ? 1.0 : channel_factor(low[c], high[c]));
    const std::optional<BiasOperand> bias = quantised_bias(*this, *conv, channels);

    std::vector<std::int8_t> rescaled(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto c = static_cast<std::size_t>(static_cast<std::int64_t>(i) % channels);
      rescaled[i] = static_cast<std::int8_t>(
          saturate_round(static_cast<double>(values[i]) * factors[c], DType::int8));
    }
    std::vector<float> new_scales;
    std::vector<std::int16_t> new_zero_points;
    for (std::int64_t c = 0; c < channels; ++c) {
      new_scales.push_back(static_cast<float>(entry(scales, c)) / static_cast<float>(factors[c]));
      new_zero_points.push_back(static_cast<std::int16_t>(entry(zero_points, c)));
    }
    tensor_dict.insert_or_assign(filter, Tensor::from_vector<std::int8_t>(std::move(rescaled), shape));
    weights.set("zero_point", Tensor::from_vector<std::int16_t>(std::move(new_zero_points), {channels}));
    weights.set("quant_scale", Tensor::from_vector<float>(std::move(new_scales), {channels}));
    // The scales run along the output channels, the filter's last axis.
    weights.set("quant_axis", std::int64_t{3});
    changed = true;

    if (!bias) continue;
    // The bias keeps its real values at input scale x new filter scale.
    std::vector<float> bias_scales;
    std::vector<std::int64_t> bias_zero_points;
    for (std::int64_t c = 0; c < channels; ++c) {
      bias_scales.push_back(static_cast<float>(entry(bias->scales, c)) /
                            static_cast<float>(factors[c]));
      bias_zero_points.push_back(entry(bias->zero_points, c));
    }
    tensor_dict.insert_or_assign(bias->name, rescaled_bias(*bias, factors, bias_zero_points));
    NodeAttributes& bias_record = qz_nx_graph.node(bias->name);
    bias_record.set("quant_scale", Tensor::from_vector<float>(std::move(bias_scales), {channels}));
    bias_record.set("zero_point", Tensor::from_vector<std::int64_t>(std::move(bias_zero_points),
                                                                    {channels})
                                      .astype(bias->zero_point.dtype()));
    bias_record.set("quant_axis", std::int64_t{0});
  }
  return changed;
}

}  // namespace bryndal
