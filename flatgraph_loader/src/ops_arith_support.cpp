// Shared steps of the arithmetic, activation and one-input handlers, and the
// quantisation-aware folding they use.

#include "bryndal/operation_names.h"
#include "ops_arith_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace bryndal::flatgraph {
namespace {

// The range a value of an integer type can hold, as the clamp bounds of a
// requantised result.
std::pair<double, double> integer_range(DType type) {
  // The argument of the lambda serves only to deduce T; its value is never read. For int8 the pair
  // is (-128.0, 127.0).
  const auto range = [](auto lowest) {
    using T = decltype(lowest);
    return std::pair<double, double>(static_cast<double>(std::numeric_limits<T>::min()),
                                     static_cast<double>(std::numeric_limits<T>::max()));
  };
  switch (type) {
    case DType::int8: return range(std::int8_t{});
    case DType::uint8: return range(std::uint8_t{});
    case DType::int16: return range(std::int16_t{});
    case DType::uint16: return range(std::uint16_t{});
    case DType::int32: return range(std::int32_t{});
    case DType::uint32: return range(std::uint32_t{});
    case DType::int64: return range(std::int64_t{});
    case DType::uint64: return range(std::uint64_t{});
    default: break;
  }
  // Reached for every type without a case above, floating-point ones included. quantize asks for
  // the range first, so a bad target type is refused before the scales are looked at.
  raise_value_error("quantised values cannot be of type " + std::string(dtype_name(type)));
}

// Scale (float64) and zero point (int64) shaped to broadcast against a tensor
// of `shape`: scalars for one pair, else laid along the quantised axis. The
// runtime's per-channel tensors are quantised along any axis (convolution
// filters along their first), so the pairs must not simply align with the
// last axis.
struct BroadcastQuant {
  Tensor scale;
  Tensor zero;
};

// Checks the pairs before shaping them, so dequantize and quantize can combine the result with a
// tensor elementwise without checking shapes again.
BroadcastQuant broadcast_quant(const Shape& shape, const QuantParams& quant,
                               const std::string& subject) {
  const std::int64_t count = quant.quant_scale.size();
  // Even a single pair must come as vectors of length 1; a rank 0 scale is refused here.
  if (quant.quant_scale.rank() != 1 || quant.zero_point.rank() != 1 ||
      quant.zero_point.size() != count) {
    raise_value_error("'" + subject + "' has quantisation scales of shape " +
                          shape_to_string(quant.quant_scale.shape()) + " and zero points of shape " +
                          shape_to_string(quant.zero_point.shape()) +
                          "; they must be two vectors of one length",
                      subject);
  }
  if (count == 0) raise_value_error("'" + subject + "' has no quantisation scale", subject);
  const Tensor scale = quant.quant_scale.astype(DType::float64);
  const Tensor zero = quant.zero_point.astype(DType::int64);
  // One pair returns before the axis is looked at, so quant_axis has no effect on it and a tensor
  // of rank 0 is accepted.
  if (count == 1) return {scale.reshape({}), zero.reshape({})};

  const auto rank = static_cast<std::int64_t>(shape.size());
  std::int64_t axis = quant.quant_axis.value_or(0);
  // A negative axis counts from the end: -1 on a rank 4 tensor becomes 3.
  if (axis < 0) axis += rank;
  // The bounds are tested before shape is indexed. A rank 0 tensor with several scales fails at
  // axis >= rank, since 0 >= 0. The message reports the axis as the model gave it, before
  // wrapping.
  if (axis < 0 || axis >= rank || shape[static_cast<std::size_t>(axis)] != count) {
    raise_value_error("'" + subject + "' has " + std::to_string(count) +
                          " per-channel quantisation scales along axis " +
                          std::to_string(quant.quant_axis.value_or(0)) + ", but its shape is " +
                          shape_to_string(shape),
                      subject);
  }
  // For shape [4, 3, 3, 8], axis 0 and 4 scales this gives [4, 1, 1, 1]. A plain vector of 4 would
  // be matched against the last axis, of length 8.
  Shape along(static_cast<std::size_t>(rank), 1);
  along[static_cast<std::size_t>(axis)] = count;
  return {scale.reshape(along), zero.reshape(along)};
}

}  // namespace

HandlerOutput handler_output(const FlatgraphLoader& loader, const tflite::Operator& op) {
  HandlerOutput out;
  out.tensor_id = loader.output_tensor(op, 0);
  out.name = loader.tensor_name(out.tensor_id);
  out.datatype = loader.tensor_dtype(out.tensor_id);
  if (loader.nxgraph.has_node(out.name)) {
    raise_value_error(loader.operator_label(op) + ": its output tensor '" + out.name +
                          "' already holds a value (a graph input, a stored constant or an "
                          "earlier operator's output), so the operator cannot produce it",
                      out.name);
  }
  return out;
}

void add_handler_node(FlatgraphLoader& loader, const HandlerOutput& out,
                      const NodeAttributes& record, std::initializer_list<std::string> operands) {
  add_node_reading(loader.nxgraph, out.name, record, operands);
  // Mapped only after the node is added, so an exception from add_node_reading leaves the output
  // tensor without an entry.
  loader.tensor_map[out.tensor_id] = out.name;
}

Ints broadcast_shape(const FlatgraphLoader& loader, const tflite::Operator& op, const Ints& x,
                     const Ints& y, const std::string& name) {
  try {
    return loader.calc_binary_shape(x, y);
  } catch (const Error& error) {
    // Keeps the error's kind but puts the operator in front of its message and makes `name` the
    // subject, since calc_binary_shape is given only the two shapes.
    throw Error(error.kind(), loader.operator_label(op) + ": " + error.message(), name);
  }
}

void report_not_folded(const FlatgraphLoader& loader, const tflite::Operator& op) {
  print_line(fill_message(loader.calc_not_implemented_message, loader.builtin_name(op)));
}

void refuse_quantised_form(const FlatgraphLoader& loader, const tflite::Operator& op,
                           std::initializer_list<DType> converted) {
  // The element type alone decides, whether or not the tensor carries scales. int32 is not listed,
  // so an int32 bias does not cause a refusal.
  const auto quantised = [](DType type) {
    return type == DType::int8 || type == DType::uint8 || type == DType::int16;
  };
  std::vector<std::int32_t> tensors;
  for (std::size_t i = 0; i < loader.input_count(op); ++i)
    tensors.push_back(loader.input_tensor(op, i));
  for (std::size_t j = 0; j < loader.output_count(op); ++j)
    tensors.push_back(loader.output_tensor(op, j));
  for (const std::int32_t index : tensors) {
    // A negative index marks an optional input that was left out, so there is no tensor whose type
    // could be read.
    if (index < 0) continue;
    const DType type = loader.tensor_dtype(index);
    if (!quantised(type) || std::find(converted.begin(), converted.end(), type) != converted.end())
      continue;
    const std::string& name = loader.tensor_name(loader.output_tensor(op, 0));
    throw Error(ErrorKind::unsupported,
                loader.operator_label(op) + " '" + name + "': " + loader.builtin_name(op) +
                    " is not supported in its quantised form (" + std::string(dtype_name(type)) +
                    ")",
                name);
  }
}

// Gives nothing for a floating-point type even if the record has scales, and nothing for an empty
// scale vector, which broadcast_quant would refuse.
std::optional<QuantParams> integer_quant(const NodeAttributes& record, DType type) {
  if (!is_integer(type)) return std::nullopt;
  std::optional<QuantParams> quant = QuantParams::read(record);
  if (!quant || quant->quant_scale.size() == 0) return std::nullopt;
  return quant;
}

FoldOperand fold_operand(const NodeAttributes& record) {
  const Tensor& value = record.tensor("np_tensor");
  // The element type of the stored data decides whether the quantisation applies, not the datatype
  // in the record.
  return {value, integer_quant(record, value.dtype())};
}

Tensor dequantize(const Tensor& stored, const QuantParams& quant, const std::string& subject) {
  const BroadcastQuant params = broadcast_quant(stored.shape(), quant, subject);
  // The difference in int64 and the product in float64, so that neither the
  // zero point nor the scale loses precision before the final conversion.
  const Tensor difference = subtract(stored.astype(DType::int64), params.zero);
  return multiply(difference.astype(DType::float64), params.scale);
}

Tensor quantize(const Tensor& real, const QuantParams& quant, DType type,
                const std::string& subject) {
  const auto [lowest, highest] = integer_range(type);
  const BroadcastQuant params = broadcast_quant(real.shape(), quant, subject);
  // Checked before the division below, where a zero scale would give infinities or NaN.
  for (const double scale : params.scale.as_doubles()) {
    if (!std::isfinite(scale) || scale <= 0.0) {
      raise_value_error("quantisation scale " + std::to_string(scale) + " of '" + subject +
                            "' is not a positive finite number",
                        subject);
    }
  }
  const Tensor ratio = divide(real.astype(DType::float64), params.scale);
  std::vector<double> rounded = ratio.as_doubles();
  // Rounded before the zero point is added, because the order changes halves. A ratio of -2.5 with
  // zero point 10 gives -3 + 10 = 7, whereas rounding the sum 7.5 would give 8.
  for (double& value : rounded) value = std::round(value);
  const Tensor shifted = add(Tensor::from_vector<double>(std::move(rounded), ratio.shape()),
                             params.zero.astype(DType::float64));
  // Clipped while still float64, because the narrower type may not hold the value. For int8, real
  // 100 at scale 0.5 and zero point 10 gives 210, stored as 127.
  return shifted.clip(lowest, highest).astype(type);
}

// One quantised participant is enough, since stored integers with different scales are not
// comparable: 20 means 10 at scale 0.5 but 2 at scale 0.1.
bool folds_in_real_numbers(std::initializer_list<const FoldOperand*> operands,
                           const std::optional<QuantParams>& out_quant) {
  if (out_quant) return true;
  for (const FoldOperand* operand : operands)
    if (operand->quant) return true;
  return false;
}

Tensor real_value(const FoldOperand& operand, const std::string& subject) {
  if (operand.quant) return dequantize(operand.value, *operand.quant, subject);
  return operand.value.astype(DType::float64);
}

Tensor as_datatype(const Tensor& value, DType datatype) {
  return value.dtype() == datatype ? value : value.astype(datatype);
}

Tensor stored_result(const Tensor& real, const std::optional<QuantParams>& out_quant,
                     DType datatype, const std::string& subject) {
  // Both conditions matter: parameters on a floating-point output are ignored, and an integer
  // output without them is only converted.
  if (out_quant && is_integer(datatype)) return quantize(real, *out_quant, datatype, subject);
  return as_datatype(real, datatype);
}

// The bounds are compared with the elements as they are, so a fold in real numbers must apply the
// activation before stored_result. At scale 0.5 and zero point 0, the relu6 limit of 6 is stored
// as 12.
Tensor apply_activation(const Tensor& value, std::string_view activation) {
  if (activation == ops::kNoActivation) return value;
  if (activation == ops::kTanh) return value.tanh();
  // The bounds are rank 0 tensors of the value's own element type, so they broadcast to any shape
  // and both operands have one type.
  const Tensor zero = Tensor::zeros(value.dtype(), {});
  if (activation == ops::kRelu) return maximum(value, zero);
  if (activation == ops::kRelu6)
    return minimum(maximum(value, zero), Tensor::full(value.dtype(), {}, 6.0));
  if (activation == ops::kReluN1To1Activation)
    return minimum(maximum(value, Tensor::full(value.dtype(), {}, -1.0)),
                   Tensor::full(value.dtype(), {}, 1.0));
  raise_value_error("no rule folds the activation '" + std::string(activation) + "'");
}

void store_folded(NodeAttributes& record, Tensor value) {
  // The shape is read first because the next line moves the value away.
  record.set("output_shape", Ints(value.shape()));
  record.set("np_tensor", std::move(value));
}

}  // namespace bryndal::flatgraph
