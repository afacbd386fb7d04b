#pragma once

// What every layer computation reads and writes: an operand's real values as
// float32, a result stored in the layer's own form, and the geometry of
// broadcasting.

#include <cstdint>
#include <vector>

#include "compute/compute.h"
#include "compute/values.h"

namespace bryndal::model_check::detail {

// The real values of an operand as float32: the values of a float tensor as
// they stand, a quantised one's dequantised.
class RealOperand {
 public:
  explicit RealOperand(const TensorValues& values);
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }
  const Extents& shape() const { return values_->shape; }
  float operator[](std::size_t k) const { return data_[k]; }

 private:
  const TensorValues* values_;
  std::vector<float> owned_;
  const float* data_ = nullptr;
  std::size_t size_ = 0;
};

// The layer's result from real values: float32 for a float layer, stored
// with the layer's quantisation (rounded half away from zero, saturated)
// for a quantised one, rounded and saturated for another integer one.
TensorValues finish_real(const Layer& layer, std::vector<float> reals);
// The layer's result from integers already in its stored form.
TensorValues finish_stored(const Layer& layer, std::vector<std::int32_t> stored);

// Whether the operand is stored exactly as the layer stores its result: the
// same integer type, scales and zero points, so that moving stored values
// moves real ones.
bool stored_alike(const TensorValues& operand, const Layer& layer);
// One scale and zero point on an integer type.
bool per_tensor_quantised(const TensorValues& values);
bool per_tensor_quantised(const Layer& layer);

// The operand count the layer must have; else it cannot be computed.
void require_operands(const Layer& layer, Operands in, std::size_t low, std::size_t high);
// An operand of four extents (NHWC).
void require_rank(const Layer& layer, const TensorValues& operand, std::size_t rank,
                  const char* what);

// The row-major strides with which an operand of `shape` is read for each
// position of a result of `out`, extents aligned to the right: 0 along an
// extent of 1 that is broadcast. Empty when the operand does not broadcast.
std::vector<std::size_t> broadcast_strides(const Extents& shape, const Extents& out);

// Calls f(k, a, b) for every element k of a result of `out` with the
// offsets a and b of the two operands it reads.
template <class F>
void for_each_pair(const Extents& out, const std::vector<std::size_t>& sa,
                   const std::vector<std::size_t>& sb, F&& f) {
  const std::size_t rank = out.size();
  const std::size_t total = element_count(out);
  if (total == 0) return;
  if (rank == 0) {
    f(std::size_t{0}, std::size_t{0}, std::size_t{0});
    return;
  }
  const auto inner = static_cast<std::size_t>(out[rank - 1]);
  const std::size_t step_a = sa[rank - 1], step_b = sb[rank - 1];
  std::vector<std::size_t> at(rank, 0);
  std::size_t base_a = 0, base_b = 0;
  for (std::size_t k = 0; k < total; k += inner) {
    for (std::size_t i = 0; i < inner; ++i) f(k + i, base_a + i * step_a, base_b + i * step_b);
    for (std::size_t d = rank - 1; d-- > 0;) {
      base_a += sa[d];
      base_b += sb[d];
      if (++at[d] < static_cast<std::size_t>(out[d])) break;
      base_a -= sa[d] * at[d];
      base_b -= sb[d] * at[d];
      at[d] = 0;
    }
  }
}

// The fused activation a layer names ("activation"): none, relu, relu6,
// relu_n1_to_1, tanh or sigmoid.
enum class Activation { none, relu, relu6, relu_n1_to_1, tanh, sigmoid };
Activation activation_of(const Layer& layer);
float apply_activation(Activation activation, float x);
// The stored range of a quantised result under a clamping activation.
Range activation_range(const Layer& layer, Activation activation);
// The stored range of the layer's result under the clamp it applies: its
// fused activation's, or its own as a relu or relu6 layer. An activation
// the runtime does not know clamps nothing here (computing the layer
// refuses it).
Range clamped_range(const Layer& layer);

}  // namespace bryndal::model_check::detail
