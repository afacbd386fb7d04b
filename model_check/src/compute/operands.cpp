// The operand and result helpers every layer computation shares.

#include "compute/operands.h"

#include <cctype>
#include <cmath>

#include "bryndal/error.h"
#include "bryndal/operation_names.h"

namespace bryndal::model_check::detail {

// Carries values between tensors and the layer computations, which work on float32 or on stored
// integers. RealOperand presents an operand as float32: a float tensor is viewed in place, so its
// TensorValues must outlive the view, while an integer one is converted into a buffer the view
// owns. Results go back through finish_real or finish_stored, which check the number of values
// against the layer's shape before they fill in its type and quantisation. The remaining helpers
// refuse operands that do not fit, work out broadcast strides, and express a fused activation
// either as a function on reals or as a narrower stored range.
RealOperand::RealOperand(const TensorValues& values) : values_(&values) {
  if (is_float(values.type)) {
    data_ = values.floats.data();
    size_ = values.floats.size();
    return;
  }
  owned_.resize(values.stored.size());
  if (values.quant.scale.empty()) {
    for (std::size_t k = 0; k < owned_.size(); ++k) owned_[k] = static_cast<float>(values.stored[k]);
  } else if (values.quant.scale.size() == 1) {
    const float scale = values.quant.scale[0];
    const std::int32_t zero = values.quant.zero_point[0];
    for (std::size_t k = 0; k < owned_.size(); ++k)
      owned_[k] = static_cast<float>(values.stored[k] - zero) * scale;
  } else {
    const ChannelIndex channel(values.shape, values.quant);
    for (std::size_t k = 0; k < owned_.size(); ++k) {
      const std::size_t c = channel(k);
      owned_[k] = static_cast<float>(values.stored[k] - values.quant.zero_point[c]) *
                  values.quant.scale[c];
    }
  }
  data_ = owned_.data();
  size_ = owned_.size();
}

namespace {

TensorValues result_frame(const Layer& layer) {
  TensorValues out;
  out.shape = layer.shape;
  out.type = layer.type;
  out.quant = layer.quant;
  return out;
}

// A negative extent leaves the shape open, so there is no count to compare with and any number of
// values passes.
void require_count(const Layer& layer, std::size_t count) {
  bool open = false;
  for (const std::int64_t extent : layer.shape) open = open || extent < 0;
  if (!open && count != element_count(layer.shape))
    not_computable(layer, "it computes " + std::to_string(count) + " values for a shape of " +
                              std::to_string(element_count(layer.shape)));
}

}  // namespace

TensorValues finish_real(const Layer& layer, std::vector<float> reals) {
  require_count(layer, reals.size());
  TensorValues out = result_frame(layer);
  if (is_float(layer.type)) {
    out.floats = std::move(reals);
    return out;
  }
  // Types other than the 8-bit and 16-bit ones get the int32 limits, because stored values are
  // held as int32.
  const Range range = range_of(layer.type);
  out.stored.resize(reals.size());
  if (layer.quant.scale.empty()) {
    // Without a scale the integers are the values themselves: 2.5 is stored as 3, -2.5 as -3, and
    // NaN as 0.
    for (std::size_t k = 0; k < reals.size(); ++k)
      out.stored[k] = saturate(std::round(static_cast<double>(reals[k])), range);
    return out;
  }
  if (layer.quant.scale.size() == 1) {
    const float scale = layer.quant.scale[0];
    const std::int32_t zero = layer.quant.zero_point[0];
    // With scale 0.5 and zero point 3, a real 1.25 becomes 2.5, rounds to 3 and is stored as 6.
    for (std::size_t k = 0; k < reals.size(); ++k)
      out.stored[k] = stored_of(reals[k], scale, zero, range);
    return out;
  }
  const ChannelIndex channel(layer.shape, layer.quant);
  for (std::size_t k = 0; k < reals.size(); ++k) {
    const std::size_t c = channel(k);
    out.stored[k] = stored_of(reals[k], layer.quant.scale[c], layer.quant.zero_point[c], range);
  }
  return out;
}

// The integers are taken over unchanged, with no saturation here, so the caller must already have
// brought them into the range of the layer's type.
TensorValues finish_stored(const Layer& layer, std::vector<std::int32_t> stored) {
  require_count(layer, stored.size());
  TensorValues out = result_frame(layer);
  out.stored = std::move(stored);
  return out;
}

bool stored_alike(const TensorValues& operand, const Layer& layer) {
  if (is_float(operand.type) || is_float(layer.type) || operand.type != layer.type) return false;
  // Two unquantised integer tensors of one type also compare alike, since their scale and zero
  // point lists are both empty.
  return operand.quant.scale == layer.quant.scale &&
         operand.quant.zero_point == layer.quant.zero_point;
}

bool per_tensor_quantised(const TensorValues& values) {
  return values.quantised() && values.quant.scale.size() == 1;
}

bool per_tensor_quantised(const Layer& layer) {
  return !is_float(layer.type) && layer.quant.scale.size() == 1;
}

void require_operands(const Layer& layer, Operands in, std::size_t low, std::size_t high) {
  if (in.size() >= low && in.size() <= high) return;
  const std::string wanted = low == high ? std::to_string(low)
                                         : std::to_string(low) + " to " + std::to_string(high);
  not_computable(layer, "it reads " + std::to_string(in.size()) + " layers, not " + wanted);
}

void require_rank(const Layer& layer, const TensorValues& operand, std::size_t rank,
                  const char* what) {
  if (operand.shape.size() == rank) return;
  not_computable(layer, std::string("its ") + what + " has " +
                            std::to_string(operand.shape.size()) + " extents, not " +
                            std::to_string(rank));
}

// Walks the extents from the right, so that the stride grows as in row-major order. A shape [3, 1]
// read for a result [2, 3, 4] gives {0, 1, 0}: the leading extent is missing and the last is
// repeated, so neither moves the offset.
std::vector<std::size_t> broadcast_strides(const Extents& shape, const Extents& out) {
  if (shape.size() > out.size()) return {};
  std::vector<std::size_t> strides(out.size(), 0);
  std::size_t stride = 1;
  const std::size_t lead = out.size() - shape.size();
  for (std::size_t d = shape.size(); d-- > 0;) {
    const std::int64_t extent = shape[d];
    if (extent != 1 && extent != out[lead + d]) return {};
    strides[lead + d] = extent == 1 ? 0 : stride;
    stride *= static_cast<std::size_t>(extent);
  }
  return strides;
}

Activation activation_of(const Layer& layer) {
  // The words of the graph's own activations (the operation of the name);
  // the runtime reads them in capitals too.
  struct Word {
    std::string_view text;
    Activation activation;
  };
  static constexpr Word kWords[] = {{ops::kNoActivation, Activation::none},
                                    {ops::kRelu, Activation::relu},
                                    {ops::kRelu6, Activation::relu6},
                                    {ops::kReluN1To1Activation, Activation::relu_n1_to_1},
                                    {ops::kTanh, Activation::tanh},
                                    {ops::kSigmoid, Activation::sigmoid}};
  const std::string name = param_text(layer, "activation", ops::kNoActivation);
  if (name.empty()) return Activation::none;
  const auto capitals = [](std::string_view text) {
    std::string upper(text);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  };
  // A name matches in the table's exact spelling or wholly in capitals; any other mix of cases
  // falls through to the refusal below.
  for (const Word& word : kWords)
    if (name == word.text || name == capitals(word.text)) return word.activation;
  // Older writers' spellings of two of them.
  if (name == "none" || name == "NONE") return Activation::none;
  if (name == "relu1") return Activation::relu_n1_to_1;
  not_computable(layer, "its fused activation '" + name + "' is none the runtime knows");
}

float apply_activation(Activation activation, float x) {
  switch (activation) {
    case Activation::none: return x;
    // The comparison is false for NaN, so relu turns NaN into 0, whereas the min and max of the
    // two cases below pass it on.
    case Activation::relu: return x > 0.0f ? x : 0.0f;
    case Activation::relu6: return std::min(std::max(x, 0.0f), 6.0f);
    case Activation::relu_n1_to_1: return std::min(std::max(x, -1.0f), 1.0f);
    case Activation::tanh: return std::tanh(x);
    case Activation::sigmoid: return 1.0f / (1.0f + std::exp(-x));
  }
  return x;
}

Range activation_range(const Layer& layer, Activation activation) {
  Range range = range_of(layer.type);
  // A single stored range can express a real bound only under one scale and zero point; otherwise
  // the type's full range is returned and the activation narrows nothing.
  if (layer.quant.scale.size() != 1) return range;
  const double scale = layer.quant.scale[0];
  const std::int64_t zero = layer.quant.zero_point[0];
  // Gives the stored integer of a real bound. For an int8 result with scale 0.0625 and zero point
  // -128, relu6 has at(6.0) = -128 + 96 = -32, so the range becomes -128 to -32.
  const auto at = [&](double real) { return zero + static_cast<std::int64_t>(std::round(real / scale)); };
  switch (activation) {
    case Activation::relu: range.low = std::max(range.low, zero); break;
    case Activation::relu6:
      range.low = std::max(range.low, zero);
      range.high = std::min(range.high, at(6.0));
      break;
    case Activation::relu_n1_to_1:
      range.low = std::max(range.low, at(-1.0));
      range.high = std::min(range.high, at(1.0));
      break;
    // tanh and sigmoid are curves rather than clamps, so like none they leave the type's range as
    // it is.
    default: break;
  }
  return range;
}

Range clamped_range(const Layer& layer) {
  Activation activation = Activation::none;
  // A relu or relu6 layer is its own clamp, and its "activation" parameter is not read.
  if (layer.op == vynx::Op::relu) {
    activation = Activation::relu;
  } else if (layer.op == vynx::Op::relu6) {
    activation = Activation::relu6;
  } else {
    try {
      activation = activation_of(layer);
    } catch (const Error&) {
    }
  }
  return activation_range(layer, activation);
}

}  // namespace bryndal::model_check::detail
