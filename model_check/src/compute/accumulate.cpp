// Bias, activation and rescaling after a convolution or a matrix product.

#include "compute/accumulate.h"

#include <cmath>
#include <limits>

#include "compute/fixed_point.h"

namespace bryndal::model_check::detail {
namespace {

// The weights' scale of output channel c.
double weight_scale(const TensorValues& weights, std::size_t c) {
  // One scale serves the whole tensor; otherwise there must be a scale for each channel, and at()
  // throws for a c beyond the list instead of reading past its end.
  return weights.quant.scale.size() == 1 ? weights.quant.scale[0] : weights.quant.scale.at(c);
}

}  // namespace

bool computes_on_integers(const Layer& layer, const TensorValues& data, const TensorValues& weights,
                          int channel_axis, std::size_t channels) {
  if (!per_tensor_quantised(layer) || !per_tensor_quantised(data) || !weights.quantised())
    return false;
  // 8-bit operands sum in int32 without overflow, 16-bit data by 8-bit
  // weights in int64, as the runtime sums them.
  const auto eight_bits = [](ElementType type) {
    return type == ElementType::int8 || type == ElementType::uint8;
  };
  // Of the 16-bit data only int16 by int8 weights passes. With uint8 weights, int16 data falls
  // back to real values, because sums_in_64_bits refuses the pair.
  if (!(eight_bits(data.type) || sums_in_64_bits(data, weights)) || !eight_bits(weights.type))
    return false;
  // Per-channel scales must lie on the caller's channel axis and number exactly `channels`, since
  // channel_rescale later asks weight_scale for every c below `channels`.
  if (weights.quant.scale.size() != 1 &&
      (weights.quant.axis != channel_axis || weights.quant.scale.size() != channels))
    return false;
  // rescaled_sums expresses the activation only as a range to clamp to. Tanh and sigmoid bend the
  // values inside the range, so they need the real-valued path.
  const Activation activation = activation_of(layer);
  return activation != Activation::tanh && activation != Activation::sigmoid;
}

bool sums_in_64_bits(const TensorValues& data, const TensorValues& weights) {
  return data.type == ElementType::int16 && weights.type == ElementType::int8;
}

std::vector<std::int32_t> centred_weights(const TensorValues& weights, int channel_axis) {
  std::vector<std::int32_t> out(weights.stored.size());
  if (weights.quant.zero_point.size() <= 1) {
    // An absent zero point counts as 0, so the stored weights then pass through unchanged.
    const std::int32_t zero = weights.quant.zero_point.empty() ? 0 : weights.quant.zero_point[0];
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = weights.stored[k] - zero;
    return out;
  }
  // The copy takes the caller's axis because computes_on_integers compares quant.axis only when
  // there are several scales. ChannelIndex then turns a flat index k into the channel whose zero
  // point applies.
  Quantisation along = weights.quant;
  along.axis = channel_axis;
  const ChannelIndex channel(weights.shape, along);
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = weights.stored[k] - weights.quant.zero_point[channel(k)];
  return out;
}

// All or nothing: a single value outside -32768..32767 gives nullopt, and weighted_sums then keeps
// the 32-bit operands. A uint8 weight of 255 with zero point 0 stays 255 and fits; with a zero
// point of -40000 it becomes 40255 and does not.
std::optional<std::vector<std::int16_t>> narrowed(const std::vector<std::int32_t>& values) {
  std::vector<std::int16_t> out(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (values[k] < std::numeric_limits<std::int16_t>::min() ||
        values[k] > std::numeric_limits<std::int16_t>::max())
      return std::nullopt;
    out[k] = static_cast<std::int16_t>(values[k]);
  }
  return out;
}

std::vector<std::int32_t> centred_data(const TensorValues& data) {
  std::vector<std::int32_t> out(data.stored.size());
  // Reads the first zero point without a check, so the data must be quantised per tensor;
  // weighted_sums establishes that through computes_on_integers before it calls this.
  const std::int32_t zero = data.quant.zero_point[0];
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = data.stored[k] - zero;
  return out;
}

TensorValues finish_float_sums(const Layer& layer, std::vector<float> sums, std::size_t channels,
                               const TensorValues* bias) {
  const Activation activation = activation_of(layer);
  if (bias) {
    const RealOperand b(*bias);
    // A single bias value is accepted here and shared by all channels, whereas channel_rescale
    // insists on one value per channel.
    if (b.size() != channels && b.size() != 1)
      not_computable(layer, "its bias holds " + std::to_string(b.size()) + " values for " +
                                std::to_string(channels) + " output channels");
    // The sums lie channels last, so c simply cycles: with 3 channels, k = 0, 1, 2, 3, 4 takes
    // bias 0, 1, 2, 0, 1. The bias goes in before the activation.
    for (std::size_t k = 0, c = 0; k < sums.size(); ++k, c = c + 1 == channels ? 0 : c + 1)
      sums[k] = apply_activation(activation, sums[k] + b[b.size() == 1 ? 0 : c]);
  } else if (activation != Activation::none) {
    for (float& value : sums) value = apply_activation(activation, value);
  }
  return finish_real(layer, std::move(sums));
}

namespace {

// Per output channel, the multiplier from sum units to the layer's scale
// and the bias in sum units.
struct ChannelRescale {
  std::vector<FixedMultiplier> multipliers;
  std::vector<std::int64_t> bias_sums;
};

ChannelRescale channel_rescale(const Layer& layer, std::size_t channels, const TensorValues& data,
                               const TensorValues& weights, const TensorValues* bias) {
  // The scales of the data and of the layer are read at index 0 only, which relies on both being
  // quantised per tensor.
  const double data_scale = data.quant.scale[0];
  const double out_scale = layer.quant.scale[0];
  std::vector<FixedMultiplier> multipliers(channels);
  std::vector<std::int64_t> bias_sums(channels, 0);
  std::vector<double> bias_reals;
  if (bias) {
    if (bias->count() != channels)
      not_computable(layer, "its bias holds " + std::to_string(bias->count()) + " values for " +
                                std::to_string(channels) + " output channels");
    bias_reals = bias->real_values();
  }
  for (std::size_t c = 0; c < channels; ++c) {
    // One unit of a sum is worth the data scale times the weight scale. With 0.5 and 0.02 a unit
    // is 0.01; for an output scale of 0.1 the multiplier is 0.1, so a sum of 250 (2.5 in real
    // terms) becomes 25 output steps.
    const double sum_scale = data_scale * weight_scale(weights, c);
    multipliers[c] = fixed_multiplier(sum_scale / out_scale);
    // Without a bias the zeros set above stand. With a sum scale of 0.01, a stored int32 bias of
    // 120 at scale 0.01 and zero point 0 is kept as it is; at scale 0.02 its real value 2.4 gives
    // 240 units, more than half a unit from 120, so 240 is used.
    if (!bias) continue;
    // An int32 bias is stored in sum units (its scale the data's times the
    // weights'); any other is brought to them.
    if (bias->type == ElementType::int32 &&
        (bias->quant.scale.empty() ||
         std::abs(bias_reals[c] / sum_scale - bias->stored[c]) <= 0.5))
      bias_sums[c] = bias->stored[c];
    else
      bias_sums[c] = static_cast<std::int64_t>(std::round(bias_reals[c] / sum_scale));
  }
  return {std::move(multipliers), std::move(bias_sums)};
}

// The sums plus the bias, each rescaled by `rescaled` (the 64-bit total and
// the channel's multiplier), then moved to the layer's zero point and
// clamped to its activation's range.
template <class Sum, class Rescaled>
TensorValues rescaled_sums(const Layer& layer, const std::vector<Sum>& sums, std::size_t channels,
                           const TensorValues& data, const TensorValues& weights,
                           const TensorValues* bias, Rescaled rescaled) {
  const ChannelRescale rescale = channel_rescale(layer, channels, data, weights, bias);
  const std::int32_t out_zero = layer.quant.zero_point[0];
  const Range range = activation_range(layer, activation_of(layer));
  std::vector<std::int32_t> stored(sums.size());
  for (std::size_t k = 0, c = 0; k < sums.size(); ++k, c = c + 1 == channels ? 0 : c + 1) {
    // The sum is widened before the bias is added, so an int32 sum cannot overflow in the
    // addition; any narrowing is left to `rescaled`.
    const std::int64_t total = static_cast<std::int64_t>(sums[k]) + rescale.bias_sums[c];
    // The order matters: the range is in stored units, so the zero point has to be added before
    // the clamp. A rescaled total of 25 with zero point -128 is stored as -103.
    stored[k] = saturate(rescaled(total, rescale.multipliers[c]) + out_zero, range);
  }
  return finish_stored(layer, std::move(stored));
}

}  // namespace

TensorValues finish_integer_sums(const Layer& layer, const std::vector<std::int32_t>& sums,
                                 std::size_t channels, const TensorValues& data,
                                 const TensorValues& weights, const TensorValues* bias) {
  // The total wraps to 32 bits as the runtime's int32 sum does.
  return rescaled_sums(layer, sums, channels, data, weights, bias,
                       [](std::int64_t total, FixedMultiplier m) {
                         // The cast keeps the low 32 bits, so a total of 2^31 turns into -2^31
                         // before it is multiplied.
                         return static_cast<std::int64_t>(
                             multiply_by_fixed(static_cast<std::int32_t>(total), m));
                       });
}

TensorValues finish_wide_sums(const Layer& layer, const std::vector<std::int64_t>& sums,
                              std::size_t channels, const TensorValues& data,
                              const TensorValues& weights, const TensorValues* bias) {
  // Here the total reaches the multiplication with all its 64 bits, with no wrap as in
  // finish_integer_sums.
  return rescaled_sums(layer, sums, channels, data, weights, bias, multiply_wide_by_fixed);
}

}  // namespace bryndal::model_check::detail
