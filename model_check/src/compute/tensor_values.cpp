// The values type of the interface and its helpers.

#include <cmath>

#include "bryndal/model_check.h"
#include "compute/values.h"

namespace bryndal::model_check {

// Builds tensor values and converts them between real and stored form. A tensor keeps its values
// in floats or in stored, as is_float decides from its type, and the other functions choose the
// list by that same test. real_values dequantises stored integers, and values_for goes the other
// way with rounding and saturation, so a round trip can lose precision.
const char* element_type_name(ElementType type) {
  switch (type) {
    case ElementType::int8: return "int8";
    case ElementType::uint8: return "uint8";
    case ElementType::int16: return "int16";
    case ElementType::uint16: return "uint16";
    case ElementType::int32: return "int32";
    case ElementType::uint32: return "uint32";
    case ElementType::int64: return "int64";
    case ElementType::uint64: return "uint64";
    case ElementType::float32: return "float32";
    case ElementType::float64: return "float64";
  }
  return "unknown";
}

bool is_float(ElementType type) {
  return type == ElementType::float32 || type == ElementType::float64;
}

std::size_t TensorValues::count() const { return is_float(type) ? floats.size() : stored.size(); }

bool TensorValues::quantised() const { return !is_float(type) && !quant.scale.empty(); }

bool FileTensor::quantised() const { return !is_float(type) && !quant.scale.empty(); }

std::vector<double> TensorValues::real_values() const {
  std::vector<double> out(count());
  if (is_float(type)) {
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = floats[k];
    return out;
  }
  if (quant.scale.empty()) {
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = stored[k];
    return out;
  }
  // With a single scale the index is 0 for every element, so this loop serves per-tensor and
  // per-channel quantisation alike. For shape [2, 3] with three scales on axis 1, element 5 uses
  // channel 2.
  const detail::ChannelIndex channel(shape, quant);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::size_t c = channel(k);
    // Widening to double before the subtraction keeps a large stored value less its zero point
    // from overflowing int32.
    out[k] = (static_cast<double>(stored[k]) - quant.zero_point[c]) * quant.scale[c];
  }
  return out;
}

// The type is not set here and stays at the default of TensorValues.
TensorValues float_values(std::vector<std::int64_t> shape, std::vector<float> values) {
  TensorValues out;
  out.shape = std::move(shape);
  out.floats = std::move(values);
  return out;
}

// Nothing is checked: the caller answers for values that fit the type and a count that fits the
// shape.
TensorValues stored_values(std::vector<std::int64_t> shape, ElementType type, Quantisation quant,
                           std::vector<std::int32_t> values) {
  TensorValues out;
  out.shape = std::move(shape);
  out.type = type;
  out.quant = std::move(quant);
  out.stored = std::move(values);
  return out;
}

TensorValues values_for(const FileTensor& tensor, std::span<const float> reals) {
  TensorValues out;
  out.shape = tensor.shape;
  out.type = tensor.type;
  out.quant = tensor.quant;
  if (is_float(tensor.type)) {
    out.floats.assign(reals.begin(), reals.end());
    return out;
  }
  out.stored.resize(reals.size());
  const detail::Range range = detail::range_of(tensor.type);
  if (tensor.quant.scale.empty()) {
    for (std::size_t k = 0; k < reals.size(); ++k)
      out.stored[k] = detail::saturate(std::round(static_cast<double>(reals[k])), range);
    return out;
  }
  // The channel follows from an element's flat position, so the reals must come in the tensor's
  // row-major order.
  const detail::ChannelIndex channel(tensor.shape, tensor.quant);
  for (std::size_t k = 0; k < reals.size(); ++k) {
    const std::size_t c = channel(k);
    out.stored[k] = detail::stored_of(reals[k], tensor.quant.scale[c], tensor.quant.zero_point[c], range);
  }
  return out;
}

}  // namespace bryndal::model_check
