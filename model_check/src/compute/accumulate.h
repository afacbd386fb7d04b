#pragma once

// The last step that convolutions and fully connected layers share: the
// bias and the fused activation added to their accumulated sums, in float32
// for a float computation and in the integer arithmetic of a quantised one
// (the sum rescaled by a fixed-point multiplier per output channel).

#include <cstdint>
#include <optional>
#include <vector>

#include "compute/operands.h"

namespace bryndal::model_check::detail {

// Whether the layer computes on stored integers: its data operand and its
// result quantised with one scale, its weights quantised with one scale or
// one per output channel along `channel_axis`, and an activation that
// clamps. Otherwise it computes on real values.
bool computes_on_integers(const Layer& layer, const TensorValues& data, const TensorValues& weights,
                          int channel_axis, std::size_t channels);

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

}  // namespace bryndal::model_check::detail
