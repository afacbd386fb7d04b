#pragma once

// The last step that convolutions and fully connected layers share: the
// bias and the fused activation added to their accumulated sums, in float32
// for a float computation and in the integer arithmetic of a quantised one
// (the sum rescaled by a fixed-point multiplier per output channel).

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "compute/operands.h"

namespace bryndal::model_check::detail {

// Whether the layer computes on stored integers: 8-bit (or 16-bit) data
// quantised with one scale, 8-bit weights with one scale or one per output
// channel along `channel_axis`, a result quantised with one scale, and an
// activation that clamps. Otherwise it computes on real values.
bool computes_on_integers(const Layer& layer, const TensorValues& data, const TensorValues& weights,
                          int channel_axis, std::size_t channels);

// 16-bit data by 8-bit weights: the runtime sums those in 64 bits.
bool sums_in_64_bits(const TensorValues& data, const TensorValues& weights);

// What sums of products of operands of type T are held in: int32 for
// integer operands (centred 8-bit integers and their products fit in 16 and
// 32 bits), int64 for the 64-bit operands of 16-bit data, T itself otherwise.
template <class T>
using SumOf =
    std::conditional_t<std::is_integral_v<T>,
                       std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>, T>;

// Centred operands narrowed to 16 bits when every one fits (they do unless a
// zero point lies far outside the 8-bit range); their products and sums are
// those of the 32-bit operands, computed faster.
std::optional<std::vector<std::int16_t>> narrowed(const std::vector<std::int32_t>& values);

// The weights less their zero points, as accumulation operands.
std::vector<std::int32_t> centred_weights(const TensorValues& weights, int channel_axis);
// The data less its zero point.
std::vector<std::int32_t> centred_data(const TensorValues& data);

// Float32 sums (channels last, `channels` of them) plus the bias, through
// the activation, stored in the layer's form.
TensorValues finish_float_sums(const Layer& layer, std::vector<float> sums, std::size_t channels,
                               const TensorValues* bias);
// Integer sums of centred operands plus the bias in sum units, rescaled to
// the layer's quantisation and clamped to its activation's range.
TensorValues finish_integer_sums(const Layer& layer, const std::vector<std::int32_t>& sums,
                                 std::size_t channels, const TensorValues& data,
                                 const TensorValues& weights, const TensorValues* bias);
// The same for the 64-bit sums of 16-bit data, rescaled as the runtime
// rescales those (a 16-bit multiplier, halves rounded up).
TensorValues finish_wide_sums(const Layer& layer, const std::vector<std::int64_t>& sums,
                              std::size_t channels, const TensorValues& data,
                              const TensorValues& weights, const TensorValues* bias);

// The layer's result from sums of its data by its weights: `sums(x, w)`
// sums the centred stored integers (int16 or int32 operands, int32 sums; for
// 16-bit data int64 operands and sums) where the integers serve, and the
// real values (float32) otherwise.
template <class Sums>
TensorValues weighted_sums(const Layer& layer, const TensorValues& data, const TensorValues& weights,
                           int channel_axis, std::size_t channels, const TensorValues* bias,
                           Sums&& sums) {
  if (computes_on_integers(layer, data, weights, channel_axis, channels)) {
    const std::vector<std::int32_t> x = centred_data(data);
    const std::vector<std::int32_t> w = centred_weights(weights, channel_axis);
    if (sums_in_64_bits(data, weights)) {
      const std::vector<std::int64_t> wide_x(x.begin(), x.end()), wide_w(w.begin(), w.end());
      return finish_wide_sums(layer, sums(wide_x.data(), wide_w.data()), channels, data, weights,
                              bias);
    }
    const auto short_x = narrowed(x);
    const auto short_w = short_x ? narrowed(w) : std::nullopt;
    return finish_integer_sums(
        layer, short_w ? sums(short_x->data(), short_w->data()) : sums(x.data(), w.data()),
        channels, data, weights, bias);
  }
  const RealOperand x(data), w(weights);
  return finish_float_sums(layer, sums(x.data(), w.data()), channels, bias);
}

}  // namespace bryndal::model_check::detail
